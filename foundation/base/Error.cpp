/*
 * Backs the Error class with a fixed table of codes and default messages, which knownIndex
 * searches. Messages grow through appendText, which decides on each call whether a space, a colon
 * or nothing joins the old text and the new; every streamed value goes through it. formatErrMsg
 * renders code and text into a log line using the shared default texts. lastSysErr turns an errno
 * value into an error and restores errno before returning.
 */
#include "foundation/base/Error.h"

#include <cerrno>
#include <cstring>

namespace Kolm {

namespace {

struct KnownError {
    int32_t code;
    const char* message;
};

// The code table; its messages are the classes' default texts.
constexpr KnownError gl_arrKnownErrors[] = {
    {0, "success"},
    {1, "unspecified"},
    {2, "Object not found"},
    {13, "Access is denied"},
    {35, "Operation is progress"},
    {6000, "General system failure"},
    {6001, "Invalid character"},
    {6002, "Buffer too small to contain all data"},
    {6003, "Memory allocation failed"},
    {6004, "Operation timed out"},
    {6005, "Invalid argument value"},
    {6006, "Object is already opened/existed"},
    {6007, "Object is closed"},
    {6008, "String has bad format"},
    {6009, "Interrupted"},
    {6010, "Conversion failed"},
    {6011, "Session was shouted down"},
    {6012, "Feature is not supported"},
    {6013, "Out of range"},
    {6014, "Algorithm logic error"},
    {6099, "End-of-file reached"},
    {6100, "net: Connection suicided"},
    {6101, "net: get connection failed"},
    {6102, "net: connection is off line"},
    {6103, "net: limit of connection number per thread reached"},
    {6104, "net: port not specified in adress string"},
    {6105, "net: host not found"},
    {6106, "Protocol violation"},
    {6110, "Send data error"},
    {6120, "SSL IO error"},
    {6201, "xml.cfg: mandatory node or node-data missed"},
    {6202, "xml.cfg: syntax parsing error"},
    {6203, "xml.cfg: data type conversion failed"},
    {6302, "sqe.find: only one file is not threated as sequence"},
    {6303, "sqe.find: sequence format is invalid"},
    {6401, "sql.port: bind data failed"},
    {6402, "sql.port: query exec failed"},
    {6403, "sql.port: connection failed"},
    {6666, "Logic error"},
};
constexpr int gl_nKnownErrors = sizeof(gl_arrKnownErrors) / sizeof(gl_arrKnownErrors[0]);

// Linear search; a code with no entry gives -1, which callers turn into null or an empty text.
int knownIndex(int code) {
    for (int i = 0; i < gl_nKnownErrors; ++i)
        if (gl_arrKnownErrors[i].code == code) return i;
    return -1;
}

// These characters already mark a boundary, so in mode 2 a space joins the texts instead of a
// colon when either side ends or starts with one.
bool isSeparator(uint32_t c) {
    switch (c) {
        case '"': case '\'': case '(': case ')': case '*': case ',': case '-': case '.': case '/':
        case ':': case ';': case '<': case '=': case '>': case '[': case '\\': case ']': case '{': case '}':
            return true;
        default:
            return false;
    }
}

// Last (or first) character that is not whitespace, or EndMarker when the
// text is nothing but whitespace.
Char lastNonSpace(const String& s) {
    StringReader r = s.end();
    for (Char c = r.prev(); !c.isEnd(); c = r.prev())
        if (!Internal::isSpace(c)) return c;
    return Char(Char::EndMarker);
}

Char firstNonSpace(const String& s) {
    StringReader r = s.begin();
    for (Char c = r.next(); !c.isEnd(); c = r.next())
        if (!Internal::isSpace(c)) return c;
    return Char(Char::EndMarker);
}

}  // namespace

Error::Error(const char* text) : m_code(1), m_text(text) {}
Error::Error(const wchar_t* text) : m_code(1), m_text(text ? String(text) : String()) {}
Error::Error(const String& text) : m_code(1), m_text(text) {}
Error::Error(int code, const char* text) : m_code(code), m_text(text) {}
Error::Error(int code, const wchar_t* text) : m_code(code), m_text(text ? String(text) : String()) {}
Error::Error(int code, const String& text) : m_code(code), m_text(text) {}

const char* Error::what() const noexcept {
    try {
        // c_str() may have to give a piece of a shared text its own
        // terminator, which allocates.
        if (!m_text.isEmpty()) return m_text.c_str();
    } catch (...) {
        return "Kolm::Error (text unavailable)";
    }
    // what() never returns null: a code outside the table with no text yields an empty string.
    const char* message = defaultMessage(m_code);
    return message ? message : "";
}

const char* Error::defaultMessage(int code) {
    int i = knownIndex(code);
    return i < 0 ? nullptr : gl_arrKnownErrors[i].message;
}

Error Error::err(ErrorCodes code) {
    const char* message = defaultMessage(code);
    // Only table codes get past this check; code 0 is in the table, so errNoError() carries
    // "success".
    if (!message) throw Error(LogicError, "Logic error");
    return Error(code, message);
}

// The new text is always trimmed; whether a space is still needed depends
// only on what the message ends with, because a leading blank of the new
// text is trimmed away and would otherwise glue the two texts together.
Error& Error::appendText(const String& text, int mode) {
    // Runs before the empty check, so even appending nothing marks a success as failed.
    if (m_code == 0) m_code = 1;
    if (text.isEmpty()) return *this;
    if (mode == 0) {
        m_text.append(text);
        return *this;
    }
    String trimmed = text.trim();
    if (trimmed.isEmpty()) return *this;
    if (m_text.isEmpty()) {
        m_text = trimmed;
        return *this;
    }
    // m_text is known to be non-empty here, so prev() yields its last character.
    bool endsBlank = Internal::isSpace(m_text.end().prev());
    bool colon = false;
    if (mode == 2) {
        Char last = lastNonSpace(m_text);
        Char first = firstNonSpace(text);
        // Example: "open failed" plus "disk full" gives "open failed : disk full". Plus " /tmp/x"
        // gives "open failed /tmp/x", because '/' is a separator. A message that already ends in a
        // blank gets ": ", so only one space stands before the colon.
        colon = !(last.isEnd() || isSeparator(last) || isSeparator(first));
    }
    if (colon)
        m_text.append(String(endsBlank ? ": " : " : "));
    else if (!endsBlank)
        m_text.append(Char(' '));
    m_text.append(trimmed);
    return *this;
}

// Numbers use mode 1, so they always follow after a single space, never a colon.
Error& Error::operator<<(int value) { return appendText(String("%1").a(value), 1); }

const String& Error::wellKnownErrorsText() const {
    // Built once on first use and kept for the life of the process. Entries for 6100, 6120 and
    // 6666 stay empty, so formatErrMsg shows those codes by number.
    static const String* texts = [] {
        String* t = new String[gl_nKnownErrors];
        for (int i = 0; i < gl_nKnownErrors; ++i) {
            int code = gl_arrKnownErrors[i].code;
            if (code != NetSuicide && code != NetSslIOError && code != LogicError) t[i] = String(gl_arrKnownErrors[i].message);
        }
        return t;
    }();
    int i = knownIndex(m_code);
    return i < 0 ? String::empty() : texts[i];
}

String Error::formatMsg(const String& extra) const {
    String out;
    formatErrMsg(out, *this, extra);
    return out;
}

void formatErrMsg(String& out, const Error& error, const String& extra) {
    const String& text = error.text();
    if (error.code() == 0) {
        if (text.isEmpty()) {
            out += "{Success}";
            return;
        }
        out += text;
    } else {
        out += "{";
        // Examples for code 2: the text "Object not found: a.txt" already holds the default
        // message and prints as "{Object not found: a.txt}", while the text "open" prints as
        // "{code:(Object not found), 'open'}". Code 6100 with text "x" has no shared text and
        // prints as "{code:6100, 'x'}".
        const String& known = error.wellKnownErrorsText();
        if (error.code() == 1) {
            out += text.isEmpty() ? String("unspecified") : text;
            out += "}";
        } else if (!known.isEmpty()) {
            if (text.contains(known)) {
                out += text;
                out += "}";
            } else {
                out += "code:(";
                out += known;
                out += "), '";
                out += text;
                out += "'}";
            }
        } else {
            out += String("code:%1, '").a(error.code());
            out += text;
            out += "'}";
        }
    }
    if (!extra.isEmpty()) {
        out += " - ";
        out += extra;
    }
}

Error& Error::lastSysErr(const String& context, int errNo) {
    // Captured first, because strerror_r, the text conversion and allocation may all change errno,
    // which is put back before returning.
    int saved = errNo != 0 ? errNo : errno;
    // Even with no error number, the error is a failure with code FormatError and a fixed text,
    // never success.
    if (saved == 0) {
        m_code = FormatError;
        m_text = String("last system error is zero. Strange.");
    } else {
        m_code = saved;
        char buffer[256];
        // GNU strerror_r may return a static string instead of filling buffer.
        const char* message = strerror_r(saved, buffer, sizeof buffer);
        try {
            m_text = String::fromLocalMultiByte(message);
        } catch (const Error&) {
            // A message that the local encoding cannot convert falls back to the bare number.
            m_text = String("%1").a(saved);
        }
    }
    // The context follows in mode 2, so " : " joins it unless a separator already stands at the
    // seam.
    appendText(context, 2);
    errno = saved;
    return *this;
}

// Shares lastSysErr's handling unchanged.
Error& Error::lastNetErr(const String& context, int errNo) { return lastSysErr(context, errNo); }

}  // namespace Kolm
