/*
 * Builds JSON text by appending to a single string. Each add or begin call first writes a comma
 * when a value precedes it at the same level, tracked by m_needComma, and then its key when one is
 * given. quote escapes every text and replaces bytes that are not well-formed UTF-8. Callers must
 * pair begin and end calls themselves, because nothing here checks the nesting.
 */
#include "cli/JsonText.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace PeltoCli {

namespace {

// Length of the well-formed UTF-8 sequence starting at text[i], 0 for none.
size_t sequenceLength(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    // The lead ranges and narrowed second-byte bounds reject overlong forms (C0, C1, E0 80..9F, F0
    // 80..8F), surrogates (ED A0..BF) and code points above U+10FFFF (F4 90..BF, F5..FF).
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
    // The length is checked against the text before any continuation byte is read.
    if (length == 0 || i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return length;
}

}  // namespace

std::string JsonText::quote(const std::string& utf8) {
    std::string out = "\"";
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x80) {
            // A file name need not be UTF-8, which JSON text must be: a stray
            // byte is written as the lone surrogate U+DC00 + byte, which
            // readers such as Python's turn back into the byte.
            const size_t length = sequenceLength(utf8, i);
            if (length == 0) {
                char code[8];
                std::snprintf(code, sizeof code, "\\udc%02x", c);
                out += code;
            } else {
                out.append(utf8, i, length);
                i += length - 1;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char code[8];
                    std::snprintf(code, sizeof code, "\\u%04x", c);
                    out += code;
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

void JsonText::xKey(const char* key) {
    if (m_needComma) m_text += ", ";
    // A null key writes a bare value, as array elements need.
    if (key) m_text += quote(key) + ": ";
    m_needComma = true;
}

JsonText& JsonText::beginObject() {
    // beginObject takes no key, so objects go only at the top level or inside arrays; it still
    // writes a separating comma.
    if (m_needComma) m_text += ", ";
    m_text += "{";
    // Cleared after an opening bracket, so the first member gets no comma.
    m_needComma = false;
    return *this;
}

JsonText& JsonText::endObject() {
    m_text += "}";
    m_needComma = true;
    return *this;
}

JsonText& JsonText::beginArray(const char* key) {
    xKey(key);
    m_text += "[";
    m_needComma = false;
    return *this;
}

JsonText& JsonText::endArray() {
    m_text += "]";
    m_needComma = true;
    return *this;
}

JsonText& JsonText::add(const char* key, const std::string& value) {
    xKey(key);
    m_text += quote(value);
    return *this;
}

JsonText& JsonText::addNumber(const char* key, double value) {
    xKey(key);
    if (!std::isfinite(value)) {
        m_text += "null";
        return *this;
    }
    char digits[64];
    // to_chars without a format gives the round-trip shortest form: 0.1 gives "0.1" and 25.0 gives
    // "25".
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    m_text.append(digits, end.ptr);
    return *this;
}

JsonText& JsonText::add(const char* key, long long value) {
    xKey(key);
    m_text += std::to_string(value);
    return *this;
}

}  // namespace PeltoCli
