#pragma once

#include <string>

namespace PeltoCli {

// Builds one JSON object on a line. Texts are UTF-8 and escaped as JSON
// requires; keys are written in the order they are added.
class JsonText {
public:
    JsonText& beginObject();
    JsonText& endObject();
    JsonText& beginArray(const char* key);
    JsonText& endArray();
    JsonText& add(const char* key, const std::string& value);
    JsonText& add(const char* key, long long value);
    // The shortest text that reads back as the same double; null for NaN
    // and the infinities, which JSON cannot carry.
    JsonText& addNumber(const char* key, double value);

    const std::string& text() const { return m_text; }

    static std::string quote(const std::string& utf8);

private:
    void xKey(const char* key);

    std::string m_text;
    bool m_needComma = false;
};

}  // namespace PeltoCli
