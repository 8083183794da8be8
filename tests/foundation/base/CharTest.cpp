#include "foundation/base/Char.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/base/Error.h"
#include "foundation/base/UnicodeTables.h"

using Kolm::Char;
using Kolm::UnicodeTables;

namespace {

const char* const DerivedAge = "/usr/share/unicode/DerivedAge.txt";

bool haveTool(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Python's unicodedata is the oracle. Its data is older than the tables', so
// code points assigned after its version are left out; code points that are
// unassigned in both are kept. Consecutive code points with the same
// properties (mappings as distances) are written as one range:
//   first last category bidi combining mirrored digit decimal lower upper title fold tag
// where a mapping is the distance to the result, or '-' when the result is
// longer than one code point.
const char* const PythonOracle = R"(
import sys, unicodedata
def ver(s): return tuple(int(p) for p in s.split(".")[:2])
limit = ver(unicodedata.unidata_version)
age = [None] * 0x110000
with open(sys.argv[1], encoding="utf-8") as f:
    for line in f:
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        rng, v = [p.strip() for p in line.split(";")]
        a, _, b = rng.partition("..")
        a = int(a, 16); b = int(b, 16) if b else a
        for c in range(a, b + 1):
            age[c] = ver(v)
def delta(s, c):
    return str(ord(s) - c) if len(s) == 1 else "-"
def tag(ch):
    d = unicodedata.decomposition(ch)
    if d.startswith("<"):
        return d[1:d.index(">")]
    if d or unicodedata.normalize("NFD", ch) != ch:
        return "canonical"
    return "none"
def emit(run):
    if run and run[2] is not None:
        sys.stdout.write("%x %x %s %s %d %d %d %d %s %s %s %s %s\n" % ((run[0], run[1]) + run[2]))
run = None
for c in range(0x110000):
    key = None
    if age[c] is None or age[c] <= limit:
        ch = chr(c)
        key = (unicodedata.category(ch), unicodedata.bidirectional(ch) or "-",
               unicodedata.combining(ch), unicodedata.mirrored(ch),
               unicodedata.digit(ch, -1), unicodedata.decimal(ch, -1),
               delta(ch.lower(), c), delta(ch.upper(), c), delta(ch.title(), c),
               delta(ch.casefold(), c), tag(ch))
    if run and key == run[2] and c == run[1] + 1:
        run[1] = c
        continue
    emit(run)
    run = [c, c, key]
emit(run)
)";

struct Mismatches {
    int count = 0;
    std::string examples;

    void add(unsigned cp, const char* what, const std::string& got, const std::string& want) {
        if (++count > 20)
            return;
        char head[64];
        std::snprintf(head, sizeof head, "U+%04X %s: ", cp, what);
        examples += head + got + " (expected " + want + ")\n";
    }
};

std::string hex(uint32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", cp);
    return buf;
}

// The expected result of a single-code-point mapping: the distance Python
// reports, or the code point itself when Python's result is longer.
uint32_t expectedMapping(uint32_t cp, const char* delta) {
    if (std::strcmp(delta, "-") == 0)
        return cp;
    return cp + static_cast<uint32_t>(std::atoi(delta));
}

std::string errorText(const Kolm::Error& e) { return e.text().toStdString(); }

}  // namespace

TEST(CharTest, PropertiesMatchPythonUnicodedata) {
    struct stat st;
    if (::stat(DerivedAge, &st) != 0)
        GTEST_SKIP() << "no " << DerivedAge;
    if (!haveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";

    char scriptPath[] = "/tmp/char-oracle-XXXXXX";
    int fd = ::mkstemp(scriptPath);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, PythonOracle, std::strlen(PythonOracle)),
              static_cast<ssize_t>(std::strlen(PythonOracle)));
    ::close(fd);
    std::string cmd = std::string("python3 ") + scriptPath + " " + DerivedAge;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);

    Mismatches bad;
    unsigned compared = 0;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        unsigned first, last;
        int combining, mirrored, digit, decimal;
        char cat[8], bidi[8], lower[16], upper[16], title[16], fold[16], tag[16];
        if (std::sscanf(line, "%x %x %7s %7s %d %d %d %d %15s %15s %15s %15s %15s", &first, &last,
                        cat, bidi, &combining, &mirrored, &digit, &decimal, lower, upper, title,
                        fold, tag) != 13) {
            bad.add(0, "oracle line", line, "13 fields");
            continue;
        }
        for (uint32_t cp = first; cp <= last; ++cp) {
            ++compared;
            auto check = [&](const char* what, const std::string& got, const std::string& want) {
                if (got != want)
                    bad.add(cp, what, got, want);
            };
            auto checkInt = [&](const char* what, long got, long want) {
                if (got != want)
                    bad.add(cp, what, std::to_string(got), std::to_string(want));
            };
            auto checkBool = [&](const char* what, bool got, bool want) {
                if (got != want)
                    bad.add(cp, what, got ? "true" : "false", want ? "true" : "false");
            };
            auto checkMap = [&](const char* what, uint32_t got, const char* delta) {
                uint32_t want = expectedMapping(cp, delta);
                if (got != want)
                    bad.add(cp, what, hex(got), hex(want));
            };

            check("category", UnicodeTables::categoryName(Char::category(cp)), cat);
            if (std::strcmp(bidi, "-") != 0)  // Python has no class for unassigned code points
                check("direction", UnicodeTables::directionName(Char::direction(cp)), bidi);
            checkInt("combining class", Char::combiningClass(cp), combining);
            checkBool("mirrored", Char::hasMirrored(cp), mirrored != 0);
            checkInt("digit value", Char::digitValue(cp), digit);
            if (decimal >= 0)
                checkInt("digit value of a decimal digit", Char::digitValue(cp), decimal);
            checkMap("lower", Char(cp).lower().unicode(), lower);
            checkMap("upper", Char(cp).upper().unicode(), upper);
            checkMap("title", Char::toTitleCase(cp), title);
            checkMap("folded", Char::toCaseFolded(cp), fold);
            check("decomposition", UnicodeTables::decompositionTagName(Char::decompositionTag(cp)),
                  tag);

            // The class tests are ranges of the category numbering; the
            // oracle's category letter says which one must hold.
            const char major = cat[0];
            checkBool("isMark", Char::isMark(cp), major == 'M');
            checkBool("isNumber", Char::isNumber_helper(cp), major == 'N');
            checkBool("isSpace", Char::isSpace_helper(cp), major == 'Z');
            checkBool("isLetter", Char::isLetter_helper(cp), major == 'L');
            checkBool("isLetterOrNumber", Char::isLetterOrNumber_helper(cp),
                      major == 'L' || major == 'N');
            checkBool("isPunct", Char::isPunct(cp), major == 'P');
            checkBool("isSymbol", Char::isSymbol(cp), major == 'S');
            checkBool("isPrint", Char::isPrint(cp), major != 'C');
        }
    }
    int status = ::pclose(pipe);
    ::unlink(scriptPath);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the Python oracle failed";
    EXPECT_GT(compared, 1000000u);  // nearly the whole code space is comparable
    EXPECT_EQ(bad.count, 0) << bad.count << " differences, first ones:\n" << bad.examples;
}

// Mirror pairs are symmetric and only mirrored characters have one.
TEST(CharTest, MirroredCharacters) {
    EXPECT_EQ(Char::mirroredChar('('), uint32_t(')'));
    EXPECT_EQ(Char::mirroredChar(0x226A), 0x226Bu);  // MUCH LESS-THAN
    EXPECT_EQ(Char::mirroredChar('A'), uint32_t('A'));
    EXPECT_TRUE(Char::hasMirrored(0x2211));  // N-ARY SUMMATION: mirrored, no mirror glyph
    EXPECT_EQ(Char::mirroredChar(0x2211), 0x2211u);
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        uint32_t m = Char::mirroredChar(cp);
        if (m == cp)
            continue;
        ASSERT_TRUE(Char::hasMirrored(cp)) << hex(cp);
        ASSERT_EQ(Char::mirroredChar(m), cp) << hex(cp);
    }
}

TEST(CharTest, RulesOfTheCharType) {
    // Beyond the Unicode range every query gives its fallback, the end
    // marker included.
    for (uint32_t cp : {0x110000u, 0x1FFFFFu, uint32_t(Char::EndMarker), 0xFFFFFFFFu}) {
        SCOPED_TRACE(hex(cp));
        EXPECT_EQ(Char::category(cp), Char::Other_NotAssigned);
        EXPECT_EQ(Char::direction(cp), 0);
        EXPECT_EQ(Char::joiningType(cp), 0);
        EXPECT_EQ(Char::joining(cp), 0);
        EXPECT_EQ(Char::combiningClass(cp), 0);
        EXPECT_EQ(Char::mirroredChar(cp), cp);
        EXPECT_FALSE(Char::hasMirrored(cp));
        EXPECT_EQ(Char::digitValue(cp), -1);
        EXPECT_EQ(Char::decompositionTag(cp), 0);
        EXPECT_EQ(Char::unicodeVersion(cp), 0);
        EXPECT_EQ(Char::toLower(cp), cp);
        EXPECT_EQ(Char::toUpper(cp), cp);
        EXPECT_EQ(Char::toTitleCase(cp), cp);
        EXPECT_EQ(Char::toCaseFolded(cp), cp);
        EXPECT_EQ(Char(cp).lower().unicode(), cp);
        EXPECT_EQ(Char(cp).upper().unicode(), cp);
        EXPECT_FALSE(Char::isMark(cp) || Char::isNumber_helper(cp) || Char::isSpace_helper(cp) ||
                     Char::isLetter_helper(cp) || Char::isLetterOrNumber_helper(cp) ||
                     Char::isPunct(cp) || Char::isSymbol(cp) || Char::isPrint(cp));
    }

    // Mappings longer than one code point leave the character alone; a
    // single code point too far away for a delta comes from the list.
    struct Mapping {
        uint32_t cp;
        uint32_t lower, upper, title;
    };
    const Mapping mappings[] = {
        {0x00DF, 0x00DF, 0x00DF, 0x00DF},  // ß: upper and title are "SS", "Ss"
        {0x0130, 0x0130, 0x0130, 0x0130},  // İ: lower is i + combining dot
        {0x0149, 0x0149, 0x0149, 0x0149},  // ŉ: upper is ʼN
        {0x1F80, 0x1F80, 0x1F80, 0x1F88},  // ᾀ: upper is two letters, title one
        {0x01C6, 0x01C6, 0x01C4, 0x01C5},  // ǆ: three case forms
        {0xA7AE, 0x026A, 0xA7AE, 0xA7AE},  // Ɪ: lower is 42308 code points away
        {0x026A, 0x026A, 0xA7AE, 0xA7AE},
        {0x1E9E, 0x00DF, 0x1E9E, 0x1E9E},  // ẞ
        {0x10400, 0x10428, 0x10400, 0x10400},  // Deseret, beyond 16 bits
        {0x03A3, 0x03C3, 0x03A3, 0x03A3},  // Σ alone lowers to medial sigma
        {'a', 'a', 'A', 'A'},
    };
    for (const Mapping& m : mappings) {
        SCOPED_TRACE(hex(m.cp));
        EXPECT_EQ(Char(m.cp).lower().unicode(), m.lower);
        EXPECT_EQ(Char(m.cp).upper().unicode(), m.upper);
        EXPECT_EQ(Char::toTitleCase(m.cp), m.title);
    }

    // Digit values: decimal digits of any script and other digit characters.
    EXPECT_EQ(Char::digitValue('7'), 7);
    EXPECT_EQ(Char::digitValue(0x0663), 3);   // ARABIC-INDIC DIGIT THREE
    EXPECT_EQ(Char::digitValue(0x00B2), 2);   // SUPERSCRIPT TWO
    EXPECT_EQ(Char::digitValue(0x00BD), -1);  // ½ is a number, not a digit
    EXPECT_EQ(Char::digitValue('x'), -1);

    EXPECT_EQ(Char::currentUnicodeVersion(), UnicodeTables::CurrentVersion);
    EXPECT_EQ(Char::unicodeVersion(0x1FAE8), Char::currentUnicodeVersion());
    EXPECT_TRUE(Char(Char::EndMarker).isEnd());
}

TEST(CharTest, Utf8Encoding) {
    struct Case {
        uint32_t cp;
        const char* bytes;
    };
    const Case cases[] = {
        {0x0, "\x00"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD800, "\xED\xA0\x80"},  // surrogates are written like any value
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x110000, "\xF4\x90\x80\x80"},
        {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.cp));
        unsigned char out[4] = {};
        int n = Char(c.cp).utf8(out);
        int expected = c.cp == 0 ? 1 : static_cast<int>(std::strlen(c.bytes));
        ASSERT_EQ(n, expected);
        EXPECT_EQ(std::memcmp(out, c.bytes, static_cast<size_t>(n)), 0);
    }

    for (uint32_t cp : {0x200000u, uint32_t(Char::EndMarker), 0xFFFFFFFFu}) {
        unsigned char out[4];
        try {
            Char(cp).utf8(out);
            ADD_FAILURE() << hex(cp) << " was written";
        } catch (const Kolm::errBadCharacter& e) {
            EXPECT_EQ(e.code(), 6001);
            EXPECT_EQ(errorText(e), "Char::utf8()");
        }
    }

    // Every scalar value must decode back through the C library's UTF-8
    // decoder to itself, using exactly the bytes written.
    locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (!utf8)
        GTEST_SKIP() << "no C.UTF-8 locale";
    locale_t previous = ::uselocale(utf8);
    int failures = 0;
    for (uint32_t cp = 1; cp <= 0x10FFFF && failures < 5; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;  // not scalar values: the decoder refuses them
        unsigned char out[4];
        int n = Char(cp).utf8(out);
        std::mbstate_t state{};
        wchar_t wc = 0;
        size_t used = std::mbrtowc(&wc, reinterpret_cast<const char*>(out), static_cast<size_t>(n),
                                   &state);
        if (used != static_cast<size_t>(n) || static_cast<uint32_t>(wc) != cp) {
            ++failures;
            ADD_FAILURE() << hex(cp) << " decodes as " << hex(static_cast<uint32_t>(wc));
        }
    }
    ::uselocale(previous);
    ::freelocale(utf8);
}

TEST(CharTest, SingleByteConversions) {
    // Every ASCII character converts both ways through the C library.
    for (int c = 0; c < 0x80; ++c) {
        EXPECT_EQ(Char(static_cast<uint32_t>(c)).toAscii(), static_cast<char>(c));
        EXPECT_EQ(Char::fromAscii(static_cast<char>(c)).unicode(), static_cast<uint32_t>(c));
    }
    EXPECT_EQ(Char(Char::EndMarker).toAscii(), 0);

    struct Refused {
        uint32_t cp;
        const char* number;
    };
    for (const Refused& r : {Refused{0xE9, "233"}, Refused{0x20AC, "8364"},
                             Refused{0x110000, "1114112"}}) {
        try {
            Char(r.cp).toAscii();
            ADD_FAILURE() << hex(r.cp) << " converted";
        } catch (const Kolm::Error& e) {
            EXPECT_EQ(e.code(), 1);
            std::string text = errorText(e);
            EXPECT_EQ(text.rfind("toAscii()", 0), 0u) << text;
            EXPECT_NE(text.find(r.number), std::string::npos) << text;
        }
    }
    for (unsigned byte : {0x80u, 0xE9u, 0xFFu}) {
        try {
            Char::fromAscii(static_cast<char>(byte));
            ADD_FAILURE() << byte << " converted";
        } catch (const Kolm::Error& e) {
            EXPECT_EQ(e.code(), 1);
            std::string text = errorText(e);
            EXPECT_EQ(text.rfind("fromAscii()", 0), 0u) << text;
            EXPECT_NE(text.find(std::to_string(byte)), std::string::npos) << text;
        }
    }
}
