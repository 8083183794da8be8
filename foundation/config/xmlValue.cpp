/*
 * Implements each typed configuration value: turning XML text into the value, the value back into
 * text, and writing the value as an element. xmlProtoValue::zLoadValue and zLoadNull decide from
 * the layer level and the lock whether text applies, then convert it through the type's zFromStr.
 * Loads at level 0 or -1 also copy the result into the global-layer value through zFixGlobal.
 * zStoreNode writes either a schema line or, when zNeedSave reports a difference, an element built
 * from zToStr. A conversion that returns false becomes an error thrown by zLoadValue.
 */
#include "foundation/config/xmlValue.h"

#include <cmath>
#include <cstdint>

#include "foundation/base/BinExport.h"
#include "foundation/base/NumberParse.h"
#include "foundation/config/ConfigParser.h"
#include "foundation/time/DateTime.h"

namespace Kolm {

namespace {

// Bad text is quoted in the error so that the reader of a log can find it;
// a long text is cut, since the whole of a huge value helps nobody.
constexpr int QuotedTextMax = 80;

// A 100-character text shows its first 80 characters plus "...", so 83 characters appear between
// the quotes.
String quotedValue(const String& text) {
    String shown = text.length() > QuotedTextMax ? text.left(QuotedTextMax) + String("...") : text;
    return String("value \"%1\"").a(shown);
}

// Empty text is false, so a bare "0x" is refused. Only ASCII hex digits pass, so a sign, a space
// or a second prefix never reaches the number parser.
bool isHexDigits(const String& text) {
    if (text.isEmpty()) return false;
    for (StringReader r = text.begin(); !r.atEnd();) {
        const Char c = r.next();
        const uint32_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F'))) return false;
    }
    return true;
}

// The C parsers read a zero-terminated text: a text that holds a zero
// character would be cut there, so it is refused first.
bool plainText(const String& text) { return !text.contains(Char(0)); }

// Negating after the cast to unsigned avoids signed overflow: -5 gives 5, and the most negative
// long long gives 2^63.
unsigned long long magnitude(long long v) {
    return v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
}

}  // namespace

// ------------------------------------------------------------ xmlProtoValue

xmlProtoValue::xmlProtoValue(xmlContainer* parent, const String& name, bool hasDefault)
    : xmlNode(parent, name), m_hasDefault(hasDefault) {}

// Only a value without a default can fail here; one with a default always passes.
void xmlProtoValue::zCheckValued() const {
    if (!m_hasDefault && !m_valued) throw zErrNodeValueAbsent() << xFullXMLPath();
}

void xmlProtoValue::zLoadValue(const String& text, int level) {
    // Level 0 applies even to a locked node; every other level skips a locked node silently,
    // leaving its value as it was.
    if (level != 0 && xIsLocked()) return;
    if (!zFromStr(text)) {
        Error error(Error::XmlCfgTypeConverError, String("Convert data to <%1> failed").a(zTypeName()));
        error << xFullXMLPath();
        // A secret's text is kept out of the error; only its path is named.
        if (!m_secret) error << quotedValue(text);
        throw error;
    }
    // Levels 0 and -1 both count as the global layer. Copying the value there lets zNeedSave later
    // compare personal changes against it instead of against the default.
    if (level <= 0) {
        m_hasGlobal = true;
        zFixGlobal();
    }
    m_valued = true;
}

// An empty element must obey the same rules as one with text: without them
// a personal file could clear a locked text with <name/>.
void xmlProtoValue::zLoadNull(int level) {
    // A type that takes no null ignores an empty element and keeps its previous value. For a
    // string, zLoadAsNull also marks the value as given.
    if (!zTakesNull() || (level != 0 && xIsLocked())) return;
    zLoadAsNull();
    if (level <= 0) {
        m_hasGlobal = true;
        zFixGlobal();
    }
}

// The lock is copied along with the value flags, so an assigned node keeps the other node's lock
// state.
void xmlProtoValue::zCopyFlags(const xmlProtoValue& other) {
    m_hasDefault = other.m_hasDefault;
    m_valued = other.m_valued;
    m_hasGlobal = other.m_hasGlobal;
    m_secret = other.m_secret;
    m_lock = other.m_lock;
}

// Text is never escaped: text that would need it goes into a CDATA section.
// A CDATA section cannot hold "]]>" itself, so that sequence is split over
// two sections, which a reader joins back into the same text. Nor can it
// keep a carriage return: every XML reader turns one (and a CR LF pair)
// into a line feed, even there, so it travels as a character reference
// between two sections.
void xmlProtoValue::zStoreNode(int indent, String& out, bool schema, bool force) const {
    // One tab per level of indent.
    const String tabs(Char('\t'), indent);
    // Schema output lists every value, whatever its lock or save state, with the default inside an
    // XML comment.
    if (schema) {
        out += tabs;
        if (m_hasDefault)
            out += String("<%1 type=\"%2\"><!--%3--></%1>\n").a(m_name).a(zTypeName()).a(zDefaultStr());
        else
            out += String("<%1 type=\"%2\" />\n").a(m_name).a(zTypeName());
        return;
    }
    // A locked node is never written, even when force is set.
    if (xIsLocked()) return;
    // zNeedSave returns 1 when the value differs, 0 when it equals the default and -1 when it
    // equals the global value; only 1 is written unless force is set.
    if (!force && zNeedSave() < 1) return;
    String text = zToStr();
    out += tabs;
    if (ConfigParser::needCDATA(text)) {
        // This replacement must come first, because the carriage-return replacement inserts "]]>"
        // itself, which must stay intact. "a]]>b" is written as <![CDATA[a]]]]><![CDATA[>b]]>.
        text.replace(String("]]>"), String("]]]]><![CDATA[>"));
        // "a\rb" is written as <![CDATA[a]]>&#13;<![CDATA[b]]>.
        text.replace(String("\r"), String("]]>&#13;<![CDATA["));
        out += String("<%1><![CDATA[%2]]></%1>\n").a(m_name).a(text);
    } else {
        out += String("<%1>%2</%1>\n").a(m_name).a(text);
    }
}

// ------------------------------------------------------------------ xmlInt

bool xmlInt::zFromStr(const String& text) {
    const String t = text.trim();
    if (!plainText(t)) return false;
    bool ok = false;
    if (t.startsWith(String("0x"), false)) {
        const String digits = t.mid(2);
        if (!isHexDigits(digits)) return false;
        // Accepted up to UINT32_MAX and kept as a bit pattern, so "0xFFFFFFFF" becomes -1.
        const unsigned long long v = bytearrayToUnsLongLong(digits.c_str(), 16, &ok);
        if (!ok || v > UINT32_MAX) return false;
        m_value = static_cast<int>(static_cast<uint32_t>(v));
        return true;
    }
    const long long v = bytearrayToLongLong(t.c_str(), 10, &ok);
    // The decimal range runs from INT32_MIN to UINT32_MAX. "4294967295" becomes -1, and
    // "4294967296" is refused.
    if (!ok || v < INT32_MIN || v > static_cast<long long>(UINT32_MAX)) return false;
    m_value = v > INT32_MAX ? static_cast<int>(static_cast<uint32_t>(v)) : static_cast<int>(v);
    return true;
}

// %d writes the signed form, so a value read as "0xFFFFFFFF" is stored back as "-1".
String xmlInt::zToStr() const { return String("%1").a(m_value, "%d"); }
String xmlInt::zDefaultStr() const { return String("%1").a(m_default, "%d"); }

unsigned int xmlInt::xAsUnsigned() const {
    const int v = xValue();
    if (v < 0) throw zNodeError(Error::InvalidArgument, "xmlConfig. Value is negative");
    return static_cast<unsigned int>(v);
}

short xmlInt::xAsShort() const {
    const int v = xValue();
    // A magnitude below 65536 passes and is cast through uint16_t: 40000 becomes -25536, while
    // -70000 throws.
    if (magnitude(v) >= 65536) throw zNodeError(Error::InvalidArgument, "xmlConfig. Value is too big");
    return static_cast<short>(static_cast<uint16_t>(v));
}

// ---------------------------------------------------------------- xmlInt64

bool xmlInt64::zFromStr(const String& text) {
    const String t = text.trim();
    if (!plainText(t)) return false;
    bool ok = false;
    // Decimal only; a "0x" prefix is not accepted for 64-bit values.
    const long long v = bytearrayToLongLong(t.c_str(), 10, &ok);
    if (!ok) return false;
    m_value = v;
    return true;
}

String xmlInt64::zToStr() const { return String("%1").a(m_value); }
String xmlInt64::zDefaultStr() const { return String("%1").a(m_default); }

unsigned long long xmlInt64::xAsUnsigned() const {
    const long long v = xValue();
    if (v < 0) throw zNodeError(Error::InvalidArgument, "xmlConfig. Value is negative");
    return static_cast<unsigned long long>(v);
}

int xmlInt64::xAsInt() const {
    const long long v = xValue();
    // The same bit-pattern rule at 32 bits: 3000000000 becomes -1294967296, while 2^32 throws.
    if (magnitude(v) >= (1ULL << 32)) throw zNodeError(Error::InvalidArgument, "xmlConfig. Value is too big");
    return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long long>(v)));
}

// ----------------------------------------------------------------- xmlBool

bool xmlBool::zFromStr(const String& text) {
    const String t = text.trim();
    bool ok = false;
    // The trimmed text goes to the parser with its byte length; text that is rejected leaves the
    // value unchanged.
    const bool v = Internal::toBool(reinterpret_cast<const unsigned char*>(t.constData()), t.size(), &ok);
    if (!ok) return false;
    m_value = v;
    return true;
}

String xmlBool::zToStr() const { return String(m_value ? "true" : "false"); }
String xmlBool::zDefaultStr() const { return String(m_default ? "true" : "false"); }

// --------------------------------------------------------------- xmlDouble

bool xmlDouble::zFromStr(const String& text) {
    const String t = text.trim();
    // Empty text is no number and is refused.
    if (t.isEmpty()) return false;
    bool ok = false;
    const double v = Internal::stringToDouble(reinterpret_cast<const unsigned char*>(t.constData()), t.size(), &ok, false);
    if (!ok) return false;
    m_value = v;
    return true;
}

String xmlDouble::zToStr() const { return String("%1").a(m_value, "%.24g"); }
// The default is shown with only 6 significant digits, so a schema comment can be shorter than the
// stored text of the same number.
String xmlDouble::zDefaultStr() const { return String("%1").a(m_default, "%.6g"); }

// --------------------------------------------------------------- xmlString

bool xmlString::zFromStr(const String& text) {
    // The text is not trimmed, so surrounding white space is kept and written back.
    m_value = text;
    return true;
}

// A null string is written as an empty element text.
String xmlString::zToStr() const { return m_value.isNull() ? String("") : m_value; }
String xmlString::zDefaultStr() const { return m_default.isNull() ? String("") : m_default; }

void xmlString::zLoadAsNull() {
    m_value = String("");
    m_valued = true;
}

// ------------------------------------------------------------ xmlTimeStamp

bool xmlTimeStamp::zFromStr(const String& text) {
    const String t = text.trim();
    // Empty text is the null time stamp and counts as success. A parse that yields a null stamp
    // otherwise counts as a failure, as a parse error does.
    if (t.isEmpty()) {
        m_value = TimeStamp();
        return true;
    }
    try {
        m_value = TimeStamp::fromISOStr(t);
    } catch (const Error&) {
        return false;
    }
    return !m_value.isNull();
}

String xmlTimeStamp::zStampText(const TimeStamp& stamp) {
    if (stamp.isNull()) return String("");
    const double sec = stamp.milleniumSec();
    // A time on a whole second is written without milliseconds, and any fraction selects the
    // millisecond form.
    const bool whole = sec == std::floor(sec);
    return stamp.utc().asString(whole ? ISODateTime : ISODateTimeMillis) + String("Z");
}

String xmlTimeStamp::zToStr() const { return zStampText(m_value); }
String xmlTimeStamp::zDefaultStr() const { return zStampText(m_default); }

// --------------------------------------------------------------- xmlBinary

bool xmlBinary::zFromStr(const String& text) {
    const String t = text.trim();
    // A trimmed text of odd byte length is refused before decoding.
    if (t.byteSize() % 2 != 0) return false;
    try {
        Bytes bytes;
        if (!t.isEmpty()) {
            // The buffer is sized for the largest possible result, then shrunk to the number of
            // bytes actually decoded.
            bytes.resize(binImportNeededLen(BinBase64, t.byteSize()));
            bytes.resize(binImport(BinBase64, bytes.data(), bytes.size(), t));
        }
        // The value changes only after decoding succeeds; empty text gives empty bytes.
        m_value = bytes;
    } catch (const Error&) {
        return false;
    }
    return true;
}

String xmlBinary::zToStr() const { return binExport(BinBase64, m_value.constData(), m_value.size()); }
String xmlBinary::zDefaultStr() const { return binExport(BinBase64, m_default.constData(), m_default.size()); }

xmlBinary::Bytes& xmlBinary::dataIn() {
    // The value counts as given as soon as the bytes are handed out, even if the caller leaves
    // them unchanged.
    m_valued = true;
    return m_value;
}

// ----------------------------------------------------------- xmlIpAddrMask

bool xmlIpAddrMask::zFromStr(const String& text) {
    try {
        // A parse failure is caught and reported as false, leaving the previous network in place.
        m_value = IpAddrMask::fromStr(text.trim());
    } catch (const Error&) {
        return false;
    }
    return true;
}

String xmlIpAddrMask::zToStr() const { return m_value.asStr(); }
String xmlIpAddrMask::zDefaultStr() const { return m_default.asStr(); }

}  // namespace Kolm
