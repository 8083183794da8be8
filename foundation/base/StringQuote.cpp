#include <cstring>
#include <string>

#include "foundation/base/String.h"

namespace Kolm {

namespace {

// Every character that gets replaced is ASCII, so the text can be walked
// byte by byte without breaking a UTF-8 sequence, and each replacement adds
// as many characters as bytes. One pass gives the same result as replacing
// the characters one kind after another in the documented order, because
// no replacement is looked at again.
template <typename Replace>
String& quoteBytes(String& text, Replace replacement) {
    const char* bytes = text.constData();
    int n = text.byteSize();
    std::string out;
    bool changed = false;
    for (int i = 0; i < n; ++i) {
        const char* r = replacement(bytes[i]);
        if (r) {
            if (!changed) {
                out.reserve(static_cast<size_t>(n) + 16);
                out.assign(bytes, static_cast<size_t>(i));
                changed = true;
            }
            out.append(r);
        } else if (changed) {
            out.push_back(bytes[i]);
        }
    }
    if (!changed) return text;
    int added = static_cast<int>(out.size()) - n;
    text = String(reinterpret_cast<const unsigned char*>(out.data()),
                  StrCur(static_cast<int32_t>(out.size()), text.length() + added));
    return text;
}

// A backslash followed by each ASCII character, as zero-terminated texts.
struct EscapePairs {
    char text[128][3];
    constexpr EscapePairs() : text{} {
        for (int i = 0; i < 128; ++i) {
            text[i][0] = '\\';
            text[i][1] = static_cast<char>(i);
            text[i][2] = 0;
        }
    }
};
constexpr EscapePairs gl_escapePairs;

}  // namespace

String& String::quoteHTML() {
    return quoteBytes(*this, [](char c) -> const char* {
        switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '\0': return "&#00;";
        default: return nullptr;
        }
    });
}

String& String::quoteJSON() {
    return quoteBytes(*this, [](char c) -> const char* {
        switch (c) {
        case '\\': return "\\\\";
        case '\b': return "\\b";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\f': return "\\f";
        case '"': return "\\\"";
        default: return nullptr;
        }
    });
}

// Escapes characters for a shell's double-quoted or bare words. Processes
// are started from argument vectors in this library: nothing here may be
// used to build command text for a shell.
String& String::quoteBash(int flags) {
    struct Group {
        int flag;
        const char* chars;
    };
    static constexpr Group groups[] = {
        {1, "\\"}, {2, "'"}, {4, "\""}, {8, "*?;|><"}, {16, "!~`/$(){}[]"},
    };
    return quoteBytes(*this, [flags](char c) -> const char* {
        if (c == 0 || static_cast<unsigned char>(c) >= 0x80) return nullptr;
        for (const Group& g : groups)
            if ((flags & g.flag) && std::strchr(g.chars, c)) return gl_escapePairs.text[static_cast<unsigned char>(c)];
        return nullptr;
    });
}

}  // namespace Kolm
