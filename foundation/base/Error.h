#pragma once

#include <cstdint>
#include <exception>
#include <type_traits>

#include "foundation/base/Export.h"
#include "foundation/base/String.h"

namespace Kolm {

// Every failure of the library: a code and a message, thrown by value and
// caught as Error&. Code 0 is success, 1 an unspecified failure, small
// numbers are the operating system's error numbers and 6000 and above are
// the library's own codes.
//
// It is a std::exception too, so code that knows only the standard
// exceptions (a host's last-resort handler, a test framework) still catches
// it and reads its text through what(); handlers for Error keep coming
// first wherever both are caught.
class KOLM_API Error : public std::exception {
public:
    enum ErrorCodes : int32_t {
        NoError = 0,
        Default = 1,
        FileNotFound = 2,
        AccessDenied = 13,
        Pending = 35,
        GeneralSystemFailure = 6000,
        BadCharacter = 6001,
        BufferTooSmall = 6002,
        MemAllocFailed = 6003,
        Timeout = 6004,
        InvalidArgument = 6005,
        ObjectIsOpened = 6006,
        ObjectIsClosed = 6007,
        FormatError = 6008,
        Interrupted = 6009,
        TextConvert = 6010,
        Shutdown = 6011,
        NotSupported = 6012,
        OutOfRange = 6013,
        LogicAlgorithm = 6014,
        EndOfFile = 6099,
        NetSuicide = 6100,
        NetGetConnFailed = 6101,
        NetConnOffline = 6102,
        NetMaxAttachedCliantReached = 6103,
        NetServicePortNotSpeciied = 6104,
        NetHostNotFound = 6105,
        NetProtocolViolated = 6106,
        NetSendDataError = 6110,
        NetSslIOError = 6120,
        XmlCfgNodeMissed = 6201,
        XmlCfgParseError = 6202,
        XmlCfgTypeConverError = 6203,
        SeqFindOnlyOneFile = 6302,
        SeqFindFormatInvalid = 6303,
        SQLBindError = 6401,
        SQLExecError = 6402,
        SQLConnectError = 6403,
        LogicError = 6666,
    };

    Error() : m_code(0) {}
    explicit Error(int code) : m_code(code) {}
    explicit Error(const char* text);
    explicit Error(const wchar_t* text);
    explicit Error(const String& text);
    Error(int code, const char* text);
    Error(int code, const wchar_t* text);
    Error(int code, const String& text);

    int code() const { return m_code; }
    const String& text() const { return m_text; }
    // The text as a C string; the code's default message when the text is
    // empty (an Error(int) carries none). Valid until the error changes.
    const char* what() const noexcept override;
    void setCode(int code) { m_code = code; }

    // A new error with the code and its default message; a code outside the
    // table throws Error(6666, "Logic error") instead.
    static Error err(ErrorCodes code);
    // The default message of a code; null for codes without one.
    static const char* defaultMessage(int code);

    // Appends text to the message. Mode 0 appends as is; mode 1 puts a
    // space between the two texts; mode 2 puts " : " between them unless
    // either side already has a separator there. Any text turns a success
    // code into 1.
    Error& appendText(const String& text, int mode = 2);
    Error& operator<<(const String& text) { return appendText(text, 2); }
    Error& operator<<(const LatinConst& text) { return appendText(String(text), 2); }
    Error& operator<<(const char* text) { return appendText(String(text), 2); }
    Error& operator<<(Char c) { return appendText(String(c, 1), 2); }
    Error& operator<<(char c) { return appendText(String(Char(static_cast<unsigned char>(c)), 1), 2); }
    Error& operator<<(int value);
    // Other integer types stream as numbers too (without this, unsigned and
    // 64-bit values would be ambiguous between int and char).
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, int>)
    Error& operator<<(T value) {
        if constexpr (std::is_signed_v<T>)
            return appendText(String("%1").a(static_cast<long long>(value)), 1);
        else
            return appendText(String("%1").a(static_cast<unsigned long long>(value)), 1);
    }

    // The default message of the code as a shared string; null for codes
    // 6100, 6120, 6666 and every code outside the table.
    const String& wellKnownErrorsText() const;
    // The error rendered for a log line, e.g. "{Object not found}".
    String formatMsg(const String& extra = String()) const;

    // This error becomes the operating system's error `err` (0: the calling
    // thread's errno) with its message and `context` appended. errno is left
    // as it was.
    Error& lastSysErr(const String& context = String(), int err = 0);
    Error& lastNetErr(const String& context = String(), int err = 0);

private:
    int32_t m_code;
    String m_text;
};

KOLM_API void formatErrMsg(String& out, const Error& error, const String& extra);

// The error classes: each sets its code, and its default message unless it
// is given a text.
#define KOLM_ERROR_CLASS(Name, Code)                                              \
    class KOLM_API Name : public Error {                                          \
    public:                                                                       \
        Name() : Error(Error::err(Code)) {}                                       \
        explicit Name(const char* text) : Error(Code, text) {}                    \
        explicit Name(const String& text) : Error(Code, text) {}                  \
    };

KOLM_ERROR_CLASS(errNoError, Error::NoError)
KOLM_ERROR_CLASS(errDefault, Error::Default)
KOLM_ERROR_CLASS(errFileNotFound, Error::FileNotFound)
KOLM_ERROR_CLASS(errAccessDenied, Error::AccessDenied)
KOLM_ERROR_CLASS(errPending, Error::Pending)
KOLM_ERROR_CLASS(errGeneralSystemFailure, Error::GeneralSystemFailure)
KOLM_ERROR_CLASS(errBadCharacter, Error::BadCharacter)
KOLM_ERROR_CLASS(errBufferTooSmall, Error::BufferTooSmall)
KOLM_ERROR_CLASS(errMemAllocFailed, Error::MemAllocFailed)
KOLM_ERROR_CLASS(errTimeout, Error::Timeout)
KOLM_ERROR_CLASS(errInvalidArgument, Error::InvalidArgument)
KOLM_ERROR_CLASS(errObjectIsOpened, Error::ObjectIsOpened)
KOLM_ERROR_CLASS(errObjectIsClosed, Error::ObjectIsClosed)
KOLM_ERROR_CLASS(errFormatError, Error::FormatError)
KOLM_ERROR_CLASS(errInterrupted, Error::Interrupted)
KOLM_ERROR_CLASS(errTextConvert, Error::TextConvert)
KOLM_ERROR_CLASS(errShutdown, Error::Shutdown)
KOLM_ERROR_CLASS(errNotSupported, Error::NotSupported)
KOLM_ERROR_CLASS(errOutOfRange, Error::OutOfRange)
KOLM_ERROR_CLASS(errLogicAlgorithm, Error::LogicAlgorithm)
KOLM_ERROR_CLASS(errEOF, Error::EndOfFile)
KOLM_ERROR_CLASS(errNetSuicide, Error::NetSuicide)
KOLM_ERROR_CLASS(errNetGetConnFailed, Error::NetGetConnFailed)
KOLM_ERROR_CLASS(errNetConnOffline, Error::NetConnOffline)
KOLM_ERROR_CLASS(errNetMaxAttachedCliantReached, Error::NetMaxAttachedCliantReached)
KOLM_ERROR_CLASS(errNetServicePortNotSpeciied, Error::NetServicePortNotSpeciied)
KOLM_ERROR_CLASS(errNetHostNotFound, Error::NetHostNotFound)
KOLM_ERROR_CLASS(errNetProtocolViolated, Error::NetProtocolViolated)
KOLM_ERROR_CLASS(errNetSendDataError, Error::NetSendDataError)
KOLM_ERROR_CLASS(errNetSslIOError, Error::NetSslIOError)
KOLM_ERROR_CLASS(errXmlCfgNodeMissed, Error::XmlCfgNodeMissed)
KOLM_ERROR_CLASS(errXmlCfgParseError, Error::XmlCfgParseError)
KOLM_ERROR_CLASS(errXmlCfgTypeConverError, Error::XmlCfgTypeConverError)
KOLM_ERROR_CLASS(errSeqFindOnlyOneFile, Error::SeqFindOnlyOneFile)
KOLM_ERROR_CLASS(errSeqFindFormatInvalid, Error::SeqFindFormatInvalid)
KOLM_ERROR_CLASS(errSQLBindError, Error::SQLBindError)
KOLM_ERROR_CLASS(errSQLExecError, Error::SQLExecError)
KOLM_ERROR_CLASS(errSQLConnectError, Error::SQLConnectError)

#undef KOLM_ERROR_CLASS

}  // namespace Kolm
