#include "cli/JsonText.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace PeltoCli {

std::string JsonText::quote(const std::string& utf8) {
    std::string out = "\"";
    for (unsigned char c : utf8) {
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
    if (key) m_text += quote(key) + ": ";
    m_needComma = true;
}

JsonText& JsonText::beginObject() {
    if (m_needComma) m_text += ", ";
    m_text += "{";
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
