#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Applet {

// One value of an XML property list: a string, number, boolean, date or data
// (both kept as their text), array or dictionary. Dictionaries keep their keys
// in document order.
//
// Values are copied and destroyed without recursion, so however deep a tree
// is, its depth never turns into depth of the call stack.
class PropertyList {
public:
    enum class Type { String, Integer, Real, Boolean, Date, Data, Array, Dictionary };

    // How deeply parse() lets arrays and dictionaries nest. Real documents
    // nest a handful of levels; ten thousand leaves room for any generated
    // one while a document built only to be deep is refused with a clear
    // reason before it costs much memory or time.
    static constexpr size_t kMaxDepth = 10000;

    PropertyList() = default; // an empty string
    ~PropertyList();
    PropertyList(const PropertyList& other);
    PropertyList& operator=(const PropertyList& other);
    PropertyList(PropertyList&&) noexcept = default;
    PropertyList& operator=(PropertyList&& other) noexcept;
    static PropertyList string(std::string text);
    static PropertyList integer(long long value);
    static PropertyList real(double value);
    static PropertyList boolean(bool value);
    static PropertyList array();
    static PropertyList dictionary();

    // Reads a whole document ("<plist>" with one value inside). On failure
    // returns nothing and, when why is given, says what was wrong.
    static std::optional<PropertyList> parse(std::string_view xml, std::string* why = nullptr);
    static std::optional<PropertyList> readFile(const std::string& path, std::string* why = nullptr);

    Type type() const { return type_; }
    bool isString() const { return type_ == Type::String; }
    bool isArray() const { return type_ == Type::Array; }
    bool isDictionary() const { return type_ == Type::Dictionary; }

    const std::string& text() const { return text_; }
    long long integerValue() const;
    double realValue() const;
    // The value read as a yes/no: booleans as they are, numbers when not zero,
    // strings that start with Y, y, T, t or a non-zero digit (after blanks,
    // a sign and leading zeros) are true; everything else is false.
    bool boolValue() const;

    const std::vector<PropertyList>& items() const { return items_; }
    const std::vector<std::string>& keys() const { return keys_; }
    // The value under key in a dictionary, or null.
    const PropertyList* find(const std::string& key) const;

    void append(PropertyList value);
    void set(const std::string& key, PropertyList value);

private:
    // Everything but the children.
    void copyScalars(const PropertyList& other);

    Type type_ = Type::String;
    std::string text_;
    long long integer_ = 0;
    double real_ = 0;
    bool boolean_ = false;
    std::vector<PropertyList> items_;
    std::vector<std::string> keys_; // parallel to items_ for dictionaries

    friend class PropertyListReader;
};

} // namespace Applet
