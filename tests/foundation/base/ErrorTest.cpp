/*
 * Exercises the Error exception class and its per-code subclasses: each subclass's code and
 * default message, the constructors, catching through std::exception, how appended text is joined
 * with separators, the rendered message, and errors built from errno values. Texts are compared as
 * std::string through str. The table of subclasses is built with CLASS_CASE, so each row holds the
 * class built without arguments and built with the text "given".
 */
#include "foundation/base/Error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>

using namespace Kolm;

namespace {

std::string str(const String& s) { return s.toStdString(); }

// The instances are stored as Error values, so only what the base class carries is compared.
struct ClassCase {
    const char* name;
    Error made;       // built without arguments
    Error withText;   // built from a text
    int code;
    const char* message;
};

// The stringized class name labels each failure message.
#define CLASS_CASE(Cls, code, message) {#Cls, Cls(), Cls("given"), code, message}

}  // namespace

TEST(ErrorValues, EveryClassCarriesItsCodeAndDefaultText) {
    const ClassCase cases[] = {
        CLASS_CASE(errNoError, 0, "success"),
        CLASS_CASE(errDefault, 1, "unspecified"),
        CLASS_CASE(errFileNotFound, 2, "Object not found"),
        CLASS_CASE(errAccessDenied, 13, "Access is denied"),
        CLASS_CASE(errPending, 35, "Operation is progress"),
        CLASS_CASE(errGeneralSystemFailure, 6000, "General system failure"),
        CLASS_CASE(errBadCharacter, 6001, "Invalid character"),
        CLASS_CASE(errBufferTooSmall, 6002, "Buffer too small to contain all data"),
        CLASS_CASE(errMemAllocFailed, 6003, "Memory allocation failed"),
        CLASS_CASE(errTimeout, 6004, "Operation timed out"),
        CLASS_CASE(errInvalidArgument, 6005, "Invalid argument value"),
        CLASS_CASE(errObjectIsOpened, 6006, "Object is already opened/existed"),
        CLASS_CASE(errObjectIsClosed, 6007, "Object is closed"),
        CLASS_CASE(errFormatError, 6008, "String has bad format"),
        CLASS_CASE(errInterrupted, 6009, "Interrupted"),
        CLASS_CASE(errTextConvert, 6010, "Conversion failed"),
        CLASS_CASE(errShutdown, 6011, "Session was shouted down"),
        CLASS_CASE(errNotSupported, 6012, "Feature is not supported"),
        CLASS_CASE(errOutOfRange, 6013, "Out of range"),
        CLASS_CASE(errLogicAlgorithm, 6014, "Algorithm logic error"),
        CLASS_CASE(errEOF, 6099, "End-of-file reached"),
        CLASS_CASE(errNetSuicide, 6100, "net: Connection suicided"),
        CLASS_CASE(errNetGetConnFailed, 6101, "net: get connection failed"),
        CLASS_CASE(errNetConnOffline, 6102, "net: connection is off line"),
        CLASS_CASE(errNetMaxAttachedCliantReached, 6103, "net: limit of connection number per thread reached"),
        CLASS_CASE(errNetServicePortNotSpeciied, 6104, "net: port not specified in adress string"),
        CLASS_CASE(errNetHostNotFound, 6105, "net: host not found"),
        CLASS_CASE(errNetProtocolViolated, 6106, "Protocol violation"),
        CLASS_CASE(errNetSendDataError, 6110, "Send data error"),
        CLASS_CASE(errNetSslIOError, 6120, "SSL IO error"),
        CLASS_CASE(errXmlCfgNodeMissed, 6201, "xml.cfg: mandatory node or node-data missed"),
        CLASS_CASE(errXmlCfgParseError, 6202, "xml.cfg: syntax parsing error"),
        CLASS_CASE(errXmlCfgTypeConverError, 6203, "xml.cfg: data type conversion failed"),
        CLASS_CASE(errSeqFindOnlyOneFile, 6302, "sqe.find: only one file is not threated as sequence"),
        CLASS_CASE(errSeqFindFormatInvalid, 6303, "sqe.find: sequence format is invalid"),
        CLASS_CASE(errSQLBindError, 6401, "sql.port: bind data failed"),
        CLASS_CASE(errSQLExecError, 6402, "sql.port: query exec failed"),
        CLASS_CASE(errSQLConnectError, 6403, "sql.port: connection failed"),
    };
    for (const ClassCase& c : cases) {
        EXPECT_EQ(c.made.code(), c.code) << c.name;
        EXPECT_EQ(str(c.made.text()), c.message) << c.name;
        EXPECT_EQ(c.withText.code(), c.code) << c.name;
        EXPECT_EQ(str(c.withText.text()), "given") << c.name;
        // Error::err with the same number must give the subclass's code and message, so the codes
        // and texts agree in both places.
        Error viaErr = Error::err(static_cast<Error::ErrorCodes>(c.code));
        EXPECT_EQ(viaErr.code(), c.code) << c.name;
        EXPECT_EQ(str(viaErr.text()), c.message) << c.name;
        // Codes 6100 and 6120 have a default message but no well-known text; every other listed
        // code returns its message from wellKnownErrorsText.
        bool hidden = c.code == 6100 || c.code == 6120;
        EXPECT_EQ(c.made.wellKnownErrorsText().isNull(), hidden) << c.name;
        if (!hidden) {
            EXPECT_EQ(str(c.made.wellKnownErrorsText()), c.message) << c.name;
        }
    }
    EXPECT_EQ(str(Error::err(Error::LogicError).text()), "Logic error");
    EXPECT_TRUE(Error(6666).wellKnownErrorsText().isNull());
    EXPECT_TRUE(Error(4242).wellKnownErrorsText().isNull());

    // An unknown code is not turned into an error with that code: err throws code 6666 with the
    // text "Logic error" instead.
    try {
        Error::err(static_cast<Error::ErrorCodes>(4242));
        FAIL() << "no throw";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), 6666);
        EXPECT_EQ(str(e.text()), "Logic error");
    }
}

TEST(ErrorValues, Constructors) {
    // Constructors taking only a code keep the text null, constructors taking only a text use code
    // 1, and a wide text comes back as UTF-8, here "é" as C3 A9.
    EXPECT_EQ(Error().code(), 0);
    EXPECT_TRUE(Error().text().isNull());
    EXPECT_EQ(Error(35).code(), 35);
    EXPECT_TRUE(Error(35).text().isNull());
    EXPECT_EQ(Error("x").code(), 1);
    EXPECT_EQ(Error(L"w\u00e9").code(), 1);
    EXPECT_EQ(str(Error(L"w\u00e9").text()), "w\xC3\xA9");
    EXPECT_EQ(Error(String("s")).code(), 1);
    EXPECT_EQ(Error(7, "t").code(), 7);
    EXPECT_EQ(str(Error(7, L"t").text()), "t");

    // Thrown as a subclass, caught as Error.
    try {
        throw errTimeout("Thread::waitExit");
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), 6004);
        EXPECT_EQ(str(e.text()), "Thread::waitExit");
    }
}

// Code that knows only the standard exceptions still catches every error of
// the library and reads its text; a handler for Error placed first keeps
// taking it, with code and text intact.
TEST(ErrorValues, CaughtAsStandardExceptions) {
    // Both checks run at compile time, so the inheritance from std::exception can never be lost
    // silently.
    static_assert(std::is_base_of_v<std::exception, Error>);
    static_assert(std::is_base_of_v<std::exception, errMemAllocFailed>);
    // what() gives the text; with no text it gives the message of a known code, and an empty
    // string for an unknown code such as 7777.
    const struct {
        std::function<void()> thrower;
        int code;
        const char* what;
    } cases[] = {
        {[] { throw errFileNotFound(); }, 2, "Object not found"},
        {[] { throw errInvalidArgument("bad value"); }, 6005, "bad value"},
        {[] { throw Error(6003); }, 6003, "Memory allocation failed"},  // no text: the code's message
        {[] { throw Error(7777); }, 7777, ""},
        {[] { throw Error(1, String("a longer text that lives in a shared buffer").part(StrCur(2, 2), StrCur(6, 6))); },
         1, "longer"},
        {[] { throw Error("x") << "more"; }, 1, "x : more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.thrower();
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.what);
            const Error* error = dynamic_cast<const Error*>(&e);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->code(), c.code);
        }
        // The Error handler is placed first; caughtAs 1 means it took the exception with its code
        // intact, 2 means it fell through to the std::exception handler.
        int caughtAs = 0;
        try {
            c.thrower();
        } catch (const Error& e) {
            caughtAs = e.code() == c.code ? 1 : -1;
        } catch (const std::exception&) {
            caughtAs = 2;
        }
        EXPECT_EQ(caughtAs, 1);
    }
    // Copies and assignments keep code and text.
    Error a(6005, "first");
    Error b = a;
    // Appending with << joins with " : ", and assigning back gives a the combined text "first :
    // second".
    b << "second";
    a = b;
    EXPECT_EQ(a.code(), 6005);
    EXPECT_STREQ(a.what(), "first : second");
}

// Mode 2 inserts " : " unless the old text ends, or the new text starts, with a separator, and
// trims blanks around the new text; mode 1 joins with one blank; mode 0 appends as given. For
// example "a " plus "b" in mode 2 gives "a : b", since a blank is not a separator. Null or
// all-blank text leaves the text alone, and appending to a code-0 error sets code 1.
TEST(ErrorText, AppendModesAndSeparators) {
    struct Case {
        const char* what;
        Error start;
        const char* text;
        int mode;
        int code;
        const char* want;
    } cases[] = {
        {"fresh error", Error(), "x", 2, 1, "x"},
        {"colon", Error(5, "a"), "b", 2, 5, "a : b"},
        {"ends with separator", Error(5, "a:"), "b", 2, 5, "a: b"},
        {"starts with separator", Error(5, "a"), " (b)", 2, 5, "a (b)"},
        {"mode 1", Error(5, "a"), "b", 1, 5, "a b"},
        {"mode 0", Error(5, "a"), " b ", 0, 5, "a b "},
        {"empty text", Error(5, ""), "  b  ", 2, 5, "b"},
        {"trailing blank kept once", Error(5, "a "), "b", 2, 5, "a : b"},
        {"blank both", Error(5, "a "), " b", 1, 5, "a b"},
        {"separator behind blank", Error(5, "a - "), "b", 2, 5, "a - b"},
        {"all blank text", Error(5, "a"), "   ", 2, 5, "a"},
        {"null text", Error(5, "a"), nullptr, 2, 5, "a"},
        {"null on success", Error(), nullptr, 2, 1, ""},
        {"unicode blank", Error(5, "a"), "\xE2\x80\x83z", 2, 5, "a : z"},
        {"quote", Error(5, "file"), "'x'", 2, 5, "file 'x'"},
    };
    for (Case& c : cases) {
        Error e = c.start;
        e.appendText(c.text ? String(c.text) : String(), c.mode);
        EXPECT_EQ(e.code(), c.code) << c.what;
        EXPECT_EQ(str(e.text()), c.want) << c.what;
    }

    Error bracket(6005, "Invalid bracket");
    // A Char appended with << is joined like mode 2.
    bracket << Char('x');
    EXPECT_EQ(str(bracket.text()), "Invalid bracket : x");

    Error e(1, "Thread::WaitExit failed: pthread_join returned");
    // An integer is joined with a single blank instead of a colon.
    e << 22;
    EXPECT_EQ(str(e.text()), "Thread::WaitExit failed: pthread_join returned 22");
    Error big(1, "size");
    // An unsigned char is written as the number 7, and the largest size_t and a negative int64_t
    // are written in full.
    big << static_cast<size_t>(18446744073709551615ULL) << static_cast<int64_t>(-5) << static_cast<unsigned char>(7);
    EXPECT_EQ(str(big.text()), "size 18446744073709551615 -5 7");
    Error f(1, "bitsPerPlane");
    // Strings and a plain char are each joined with " : ", unlike the unsigned char above, which
    // is written as a number.
    f << LatinConst("plane") << String("more") << 'c';
    EXPECT_EQ(str(f.text()), "bitsPerPlane : plane : more : c");
}

// Code 0 renders as "{Success}" and drops the extra, or as its text and extra without braces. A
// known code shows "{message}" alone, or "{code:(message), 'text'}" when a text is given, unless
// the text already contains the message. An unknown or hidden code shows its number. A non-empty
// extra follows after " - ", and formatErrMsg appends the same rendering to an existing string.
TEST(ErrorText, Rendering) {
    struct Case {
        const char* what;
        Error e;
        const char* extra;
        const char* want;
    } cases[] = {
        {"success", Error(), "y", "{Success}"},
        {"success with text", Error(0, "ok"), "y", "ok - y"},
        {"default class", errFileNotFound(), "", "{Object not found}"},
        {"class with text", errFileNotFound("a.txt"), "", "{code:(Object not found), 'a.txt'}"},
        {"text contains default", Error(2, "Object not found : a.txt"), "", "{Object not found : a.txt}"},
        {"unknown code", Error(42, "x"), "", "{code:42, 'x'}"},
        {"unknown code extra", Error(42, "x"), "y", "{code:42, 'x'} - y"},
        {"unspecified", Error(1), "", "{unspecified}"},
        {"code 1 text", Error(1, "broken"), "", "{broken}"},
        {"hidden default", errNetSuicide(), "", "{code:6100, 'net: Connection suicided'}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(str(c.e.formatMsg(String(c.extra))), c.want) << c.what;
        String out("log: ");
        formatErrMsg(out, c.e, String(c.extra));
        EXPECT_EQ(str(out), std::string("log: ") + c.want) << c.what;
    }
}

TEST(ErrorSystem, LastSysErrAndLastNetErr) {
    Error e;
    // With an explicit code the text is strerror of that code, then " : " and the given text.
    e.lastSysErr(String("open"), 2);
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(str(e.text()), std::string(std::strerror(2)) + " : open");

    errno = EACCES;
    Error current;
    // Without a code errno is read, and it must still hold the same value afterwards.
    current.lastSysErr(String("chmod"));
    EXPECT_EQ(current.code(), EACCES);
    EXPECT_EQ(errno, EACCES);  // building the error leaves errno alone
    EXPECT_EQ(str(current.text()), std::string(std::strerror(EACCES)) + " : chmod");

    errno = 0;
    Error zero;
    // A zero errno becomes code 6008 with a fixed text.
    zero.lastSysErr(String("probe"));
    EXPECT_EQ(zero.code(), 6008);
    // The text ends with a full stop, a separator, so no colon is added.
    EXPECT_EQ(str(zero.text()), "last system error is zero. Strange. probe");

    Error net;
    net.lastNetErr(String("connect"), ECONNREFUSED);
    EXPECT_EQ(net.code(), ECONNREFUSED);
    EXPECT_EQ(str(net.text()), std::string(std::strerror(ECONNREFUSED)) + " : connect");

    Error bare;
    // An empty text leaves just the strerror message, with no separator.
    bare.lastSysErr(String(), 13);
    EXPECT_EQ(str(bare.text()), std::strerror(13));
}
