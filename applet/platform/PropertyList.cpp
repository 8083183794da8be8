/*
 * Implements a tree of property-list values and an expat-based XML reader for it. Each node keeps
 * a type tag with scalar fields and a vector of children in items_. For dictionaries a parallel
 * keys_ vector holds the keys, with keys_[i] naming items_[i]. Destruction, copying and moving
 * walk the tree with explicit work lists, so a deep tree costs heap space rather than stack
 * frames. PropertyListReader keeps one Frame per open element, and closing an element hands its
 * converted value to the parent frame.
 */
#include "applet/platform/PropertyList.h"

#include <expat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace Applet {

PropertyList::~PropertyList() {
    if (items_.empty())
        return;
    // Children are unhooked onto a work list before they die, so each one
    // is destroyed with no children of its own left.
    std::vector<PropertyList> doomed = std::move(items_);
    // A moved-from vector is valid but not guaranteed empty; clear makes sure this object has
    // nothing left to destroy.
    items_.clear();
    while (!doomed.empty()) {
        // Each popped node hands its children to the work list before it is destroyed at the end
        // of the iteration, so its destructor finds no children and returns at once.
        PropertyList last = std::move(doomed.back());
        doomed.pop_back();
        for (PropertyList& child : last.items_)
            doomed.push_back(std::move(child));
        last.items_.clear();
    }
}

void PropertyList::copyScalars(const PropertyList& other) {
    type_ = other.type_;
    text_ = other.text_;
    integer_ = other.integer_;
    real_ = other.real_;
    boolean_ = other.boolean_;
    keys_ = other.keys_;
}

PropertyList::PropertyList(const PropertyList& other) {
    // A work list of (from, to) pairs instead of recursion. A child's slot is
    // made before its pair is queued and its parent's list never grows
    // again, so the pointers stay valid.
    std::vector<std::pair<const PropertyList*, PropertyList*>> work{{&other, this}};
    while (!work.empty()) {
        auto [from, to] = work.back();
        work.pop_back();
        // copyScalars also copies keys_, so a dictionary's keys and values stay paired.
        to->copyScalars(*from);
        to->items_.resize(from->items_.size());
        for (size_t i = 0; i < from->items_.size(); ++i)
            work.emplace_back(&from->items_[i], &to->items_[i]);
    }
}

PropertyList& PropertyList::operator=(const PropertyList& other) {
    // Copy then move: the copy is built with the work list, and the move assignment tears the old
    // tree down flat.
    if (this != &other)
        *this = PropertyList(other);
    return *this;
}

PropertyList& PropertyList::operator=(PropertyList&& other) noexcept {
    if (this != &other) {
        // The old children go through the destructor's flat teardown; other
        // may even be one of them, so it is taken over first.
        PropertyList old = std::move(*this);
        type_ = other.type_;
        text_ = std::move(other.text_);
        integer_ = other.integer_;
        real_ = other.real_;
        boolean_ = other.boolean_;
        items_ = std::move(other.items_);
        keys_ = std::move(other.keys_);
    }
    return *this;
}

PropertyList PropertyList::string(std::string text) {
    PropertyList v;
    // Only the text is set. The type stays the one a fresh value starts with, and the reader
    // overwrites it for date and data values.
    v.text_ = std::move(text);
    return v;
}

PropertyList PropertyList::integer(long long value) {
    PropertyList v;
    v.type_ = Type::Integer;
    v.integer_ = value;
    // The decimal text is kept alongside the number: integer(-42) stores -42 and "-42".
    v.text_ = std::to_string(value);
    return v;
}

PropertyList PropertyList::real(double value) {
    PropertyList v;
    v.type_ = Type::Real;
    v.real_ = value;
    return v;
}

PropertyList PropertyList::boolean(bool value) {
    PropertyList v;
    v.type_ = Type::Boolean;
    v.boolean_ = value;
    return v;
}

PropertyList PropertyList::array() {
    PropertyList v;
    v.type_ = Type::Array;
    return v;
}

PropertyList PropertyList::dictionary() {
    PropertyList v;
    v.type_ = Type::Dictionary;
    return v;
}

long long PropertyList::integerValue() const {
    switch (type_) {
    case Type::Integer: return integer_;
    case Type::Real: return static_cast<long long>(real_);
    case Type::Boolean: return boolean_ ? 1 : 0;
    // Parsed as a decimal prefix: "12abc" gives 12 and "abc" gives 0.
    case Type::String: return std::strtoll(text_.c_str(), nullptr, 10);
    default: return 0;
    }
}

double PropertyList::realValue() const {
    switch (type_) {
    case Type::Integer: return static_cast<double>(integer_);
    case Type::Real: return real_;
    case Type::Boolean: return boolean_ ? 1 : 0;
    case Type::String: return std::strtod(text_.c_str(), nullptr);
    default: return 0;
    }
}

bool PropertyList::boolValue() const {
    switch (type_) {
    case Type::Boolean: return boolean_;
    case Type::Integer: return integer_ != 0;
    case Type::Real: return real_ != 0;
    case Type::String: {
        // Skips leading blanks, one sign and leading zeros, then looks at one character. "  -007"
        // and "yes" are true; "000", "0.5", "no" and an empty string are false.
        size_t i = 0;
        while (i < text_.size() && std::isspace(static_cast<unsigned char>(text_[i])))
            ++i;
        if (i < text_.size() && (text_[i] == '+' || text_[i] == '-'))
            ++i;
        while (i < text_.size() && text_[i] == '0')
            ++i;
        if (i == text_.size())
            return false;
        char c = text_[i];
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    default: return false;
    }
}

const PropertyList* PropertyList::find(const std::string& key) const {
    if (type_ != Type::Dictionary)
        return nullptr;
    // Linear search. keys_ and items_ share indexes, so a key's position is its value's.
    for (size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] == key)
            return &items_[i];
    return nullptr;
}

void PropertyList::append(PropertyList value) {
    items_.push_back(std::move(value));
}

void PropertyList::set(const std::string& key, PropertyList value) {
    // An existing key keeps its position and only its value changes. A new key goes to the end, so
    // set never creates duplicates.
    for (size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] == key) {
            items_[i] = std::move(value);
            return;
        }
    keys_.push_back(key);
    items_.push_back(std::move(value));
}

// Builds values bottom-up while expat walks the document: every open element
// has a frame; closing it turns the frame into a value for its parent.
class PropertyListReader {
public:
    std::optional<PropertyList> parse(std::string_view xml, std::string* why) {
        std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                           &XML_ParserFree);
        if (!parser) {
            fail("out of memory");
            return report(why);
        }
        parser_ = parser.get();
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &PropertyListReader::onStart, &PropertyListReader::onEnd);
        XML_SetCharacterDataHandler(parser_, &PropertyListReader::onText);
        // The whole document is parsed in one final call. An error this reader raised itself takes
        // precedence over expat's message for the stop it caused.
        if (XML_Parse(parser_, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_ERROR &&
            error_.empty())
            error_ = std::string(XML_ErrorString(XML_GetErrorCode(parser_))) + " at line " +
                     std::to_string(XML_GetCurrentLineNumber(parser_));
        if (error_.empty() && !root_)
            error_ = "no value in the property list";
        return report(why);
    }

private:
    // One open element: its name, the character data delivered while it was the innermost element,
    // and for arrays and dictionaries the value being filled.
    struct Frame {
        std::string element;
        std::string text;
        PropertyList value;
        std::optional<std::string> pendingKey; // dictionaries: the key waiting for its value
    };

    std::optional<PropertyList> report(std::string* why) {
        if (!error_.empty()) {
            if (why)
                *why = error_;
            return std::nullopt;
        }
        return std::move(root_);
    }

    // The first failure wins and later ones are dropped. XML_StopParser is non-resumable, yet
    // expat may still deliver events it had already read, and start and end ignore them once
    // error_ is set.
    void fail(const std::string& what) {
        if (error_.empty()) {
            error_ = what;
            if (parser_)
                error_ += " at line " + std::to_string(XML_GetCurrentLineNumber(parser_));
        }
        if (parser_)
            XML_StopParser(parser_, XML_FALSE);
    }

    static void onStart(void* self, const XML_Char* name, const XML_Char**) {
        static_cast<PropertyListReader*>(self)->start(name);
    }
    static void onEnd(void* self, const XML_Char* name) {
        static_cast<PropertyListReader*>(self)->end(name);
    }
    static void onText(void* self, const XML_Char* text, int length) {
        auto* reader = static_cast<PropertyListReader*>(self);
        // Text outside any element is dropped. Inside, it goes to the innermost frame, where a
        // <string> may receive it in several pieces.
        if (!reader->stack_.empty())
            reader->stack_.back().text.append(text, static_cast<size_t>(length));
    }

    void start(const std::string& name) {
        if (!error_.empty())
            return; // stopping: expat may still report what it already read
        if (stack_.empty() && name != "plist")
            return fail("the document is not a property list");
        // Only <plist>, <array> and <dict> may hold elements, so <string><b/></string> fails here.
        if (!stack_.empty() && stack_.back().element != "plist" && stack_.back().element != "array" &&
            stack_.back().element != "dict")
            return fail("<" + name + "> inside <" + stack_.back().element + ">");
        // Frames live on the heap and expat keeps no stack per level either,
        // but an absurd depth is still refused rather than walked.
        if (stack_.size() > PropertyList::kMaxDepth)
            return fail("values nested more than " + std::to_string(PropertyList::kMaxDepth) + " levels deep");
        Frame frame;
        frame.element = name;
        // Scalar elements keep a default value; convert builds theirs from the text when they
        // close.
        if (name == "array")
            frame.value = PropertyList::array();
        else if (name == "dict")
            frame.value = PropertyList::dictionary();
        stack_.push_back(std::move(frame));
    }

    void end(const std::string& name) {
        if (!error_.empty() || stack_.empty())
            return;
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        if (name == "plist") {
            if (frame.pendingKey)
                fail("key without value");
            return;
        }
        if (frame.element == "dict" && frame.pendingKey)
            return fail("key \u201C" + *frame.pendingKey + "\u201D without a value");
        if (stack_.empty())
            return fail("value outside <plist>");
        Frame& parent = stack_.back();
        if (name == "key") {
            if (parent.element != "dict" || parent.pendingKey)
                return fail("misplaced <key>");
            // The key keeps its text untrimmed, so "<key> a </key>" gives the key " a ".
            parent.pendingKey = frame.text;
            return;
        }
        std::optional<PropertyList> value = convert(frame);
        if (!value)
            return;
        // Where the value goes depends on the parent: under the key waiting in a dictionary, at
        // the end of an array, or as the single root under <plist>.
        if (parent.element == "dict") {
            if (!parent.pendingKey)
                return fail("dictionary value without a key");
            parent.value.set(*parent.pendingKey, std::move(*value));
            parent.pendingKey.reset();
        } else if (parent.element == "array") {
            parent.value.append(std::move(*value));
        } else {
            if (root_)
                return fail("more than one value in <plist>");
            root_ = std::move(*value);
        }
    }

    std::optional<PropertyList> convert(Frame& frame) {
        const std::string& e = frame.element;
        if (e == "array" || e == "dict")
            return std::move(frame.value);
        // String text is kept exactly, spaces included; every other scalar is trimmed first.
        if (e == "string")
            return PropertyList::string(std::move(frame.text));
        std::string text = trimmed(frame.text);
        if (e == "integer") {
            errno = 0;
            char* end = nullptr;
            long long v = std::strtoll(text.c_str(), &end, 10);
            // Empty text, trailing characters and values outside long long fail: " 42 " gives 42,
            // while "4x" and "" fail.
            if (text.empty() || *end != 0 || errno == ERANGE) {
                fail("bad integer \u201C" + text + "\u201D");
                return std::nullopt;
            }
            return PropertyList::integer(v);
        }
        if (e == "real") {
            char* end = nullptr;
            double v = std::strtod(text.c_str(), &end);
            // Empty text or trailing characters fail: "1.5e3" gives 1500, "1.5x" fails.
            if (text.empty() || *end != 0) {
                fail("bad real \u201C" + text + "\u201D");
                return std::nullopt;
            }
            return PropertyList::real(v);
        }
        // The element's name is the value, and any text inside is ignored.
        if (e == "true" || e == "false")
            return PropertyList::boolean(e == "true");
        if (e == "date" || e == "data") {
            // Dates and data keep their trimmed text and are only tagged with their type; nothing
            // is decoded.
            PropertyList v = PropertyList::string(text);
            v.type_ = e == "date" ? PropertyList::Type::Date : PropertyList::Type::Data;
            return v;
        }
        fail("unknown element <" + e + ">");
        return std::nullopt;
    }

    static std::string trimmed(const std::string& s) {
        size_t b = 0, e = s.size();
        while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
            ++b;
        while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
            --e;
        return s.substr(b, e - b);
    }

    XML_Parser parser_ = nullptr;
    std::vector<Frame> stack_;
    std::optional<PropertyList> root_;
    std::string error_;
};

std::optional<PropertyList> PropertyList::parse(std::string_view xml, std::string* why) {
    return PropertyListReader().parse(xml, why);
}

std::optional<PropertyList> PropertyList::readFile(const std::string& path, std::string* why) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // The file is read whole before parsing. An empty file also lands here, because copying a
    // stream that yields no characters sets failbit on content.
    if (!in || !(content << in.rdbuf())) {
        if (why)
            *why = "cannot read " + path;
        return std::nullopt;
    }
    return parse(content.str(), why);
}

} // namespace Applet
