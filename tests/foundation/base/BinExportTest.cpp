/*
 * Tests the five binary-to-text bases of the Kolm bin functions (Base16, Base32, Base32-Crockford,
 * Base64 and Base64Alt) in both directions. Fixed texts, base names and length estimates, output
 * buffers that are too short, refused input, reads past the end of the text, and a random round
 * trip against Python's base64 module are each checked in turn. exportText and importText wrap the
 * pointer-and-length calls so that each case compares plain std::string values. Errors are caught
 * through thrown and checked by both their code and their exact message text.
 */
#include "foundation/base/BinExport.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/base/Error.h"
#include "tests/support/PythonOracle.h"
#include "tests/support/ShellOracle.h"
#include "tests/support/Thrown.h"

namespace {

using Kolm::BinBase;
using Kolm::Error;
using Kolm::String;
using TestSupport::thrown;

// Every base the loops cover. AgreesWithPythonBothWays writes its columns in this order and reads
// them back in this order, and the Python encoder and decoder lists are indexed by column, so all
// three orders must agree.
const BinBase AllBases[] = {Kolm::BinBase16, Kolm::BinBase32, Kolm::BinBase32Crockford, Kolm::BinBase64, Kolm::BinBase64Alt};

std::string exportText(BinBase base, const std::string& bytes) {
    // Converts the encoded String to std::string so that expectations compare plain text.
    return Kolm::binExport(base, bytes.data(), static_cast<int>(bytes.size())).toStdString();
}

std::string importText(BinBase base, const std::string& text) {
    // Decoded data is never longer than its text in these bases, so text.size() + 1 bytes is
    // always enough room. The returned count, not a terminator, marks where the data ends.
    std::vector<char> out(text.size() + 1);
    const int n = Kolm::binImport(base, out.data(), static_cast<int>(out.size()), text.data(), static_cast<int>(text.size()));
    return std::string(out.data(), static_cast<size_t>(n));
}

TEST(BinExport, KnownTextsBothWays) {
    struct Case {
        BinBase base;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {Kolm::BinBase16, std::string("\x01\xAB", 2), "01AB"},
        {Kolm::BinBase16, "", ""},
        {Kolm::BinBase64, "abc", "YWJj"},
        {Kolm::BinBase64, "a", "YQ=="},
        {Kolm::BinBase64, "ab", "YWI="},
        {Kolm::BinBase64Alt, "a", "YQ~~"},
        {Kolm::BinBase64Alt, std::string("\xFB\xFF", 2), "-_8~"},
        {Kolm::BinBase64, std::string("\xFB\xFF", 2), "+/8="},
        {Kolm::BinBase32, "f", "MY======"},
        {Kolm::BinBase32, "foobar", "MZXW6YTBOI======"},
        {Kolm::BinBase32Crockford, "f", "CR~~~~~~"},
        {Kolm::BinBase32Crockford, "fooba", "CSQPYRK1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Kolm::baseName(c.base).toStdString() + " " + c.text);
        // Each case is checked both ways. For example, "a" in Base64 becomes YQ with two = pads,
        // and Base64Alt writes the same group with ~ pads and uses - and _ where Base64 uses + and
        // /.
        EXPECT_EQ(exportText(c.base, c.bytes), c.text);
        EXPECT_EQ(importText(c.base, c.text), c.bytes);
    }
}

TEST(BinExport, NamesAndSizes) {
    // The names are listed by enum value, because each one is looked up as names[base].
    const char* names[] = {"Base16", "Base32", "Base32-Crockford", "Base64", "Base64Alt"};
    for (BinBase base : AllBases) EXPECT_EQ(Kolm::baseName(base).toStdString(), names[base]);
    // Five is one past the last base, so it is refused as an invalid argument. The two length
    // functions put their own names in the error text.
    EXPECT_EQ(thrown([] { Kolm::baseName(static_cast<BinBase>(5)); }).code(), Error::InvalidArgument);
    EXPECT_EQ(thrown([] { Kolm::binExportNeededLen(static_cast<BinBase>(-1), 1); }).text().toStdString(), "binExportNeededLen");
    EXPECT_EQ(thrown([] { Kolm::binImportNeededLen(static_cast<BinBase>(9), 4); }).text().toStdString(), "binImportNeededLen");

    struct Case {
        BinBase base;
        int bytes;
        int exportLen;
    };
    // These lengths follow a terminator rule. A text ending in a full group gets no extra room: 5
    // Base32 bytes give 8 and 3 Base64 bytes give 4. A padded last group adds one: 6 Base32 bytes
    // give 16 + 1 = 17 and 4 Base64 bytes give 8 + 1 = 9. Base16 is always exactly 2n.
    const Case sizes[] = {{Kolm::BinBase16, 7, 14}, {Kolm::BinBase32, 5, 8},   {Kolm::BinBase32, 6, 17},
                          {Kolm::BinBase32Crockford, 1, 9}, {Kolm::BinBase64, 3, 4}, {Kolm::BinBase64Alt, 4, 9},
                          {Kolm::BinBase64, 0, 0}};
    for (const Case& c : sizes) EXPECT_EQ(Kolm::binExportNeededLen(c.base, c.bytes), c.exportLen) << c.base << " " << c.bytes;
    // Import lengths are estimates from the text length alone. For example, 8 Base64 characters
    // reserve 6 bytes even when padding makes the data shorter.
    EXPECT_EQ(Kolm::binImportNeededLen(Kolm::BinBase16, 6), 3);
    EXPECT_EQ(Kolm::binImportNeededLen(Kolm::BinBase32, 16), 10);
    EXPECT_EQ(Kolm::binImportNeededLen(Kolm::BinBase64, 8), 6);
    // Sizes that do not fit an int are refused rather than wrapped.
    EXPECT_EQ(thrown([] { Kolm::binExportNeededLen(Kolm::BinBase16, 0x40000000); }).code(), Error::InvalidArgument);
    // Base16 at 0x40000000 bytes would need 2^31 characters, one past the largest int. A negative
    // byte count is refused with the same code.
    EXPECT_EQ(thrown([] { Kolm::binExportNeededLen(Kolm::BinBase64, -1); }).code(), Error::InvalidArgument);
}

TEST(BinExport, ExportWritesZeroOnlyWhenRoomAndRefusesShortBuffers) {
    char out[16];
    std::memset(out, 'x', sizeof out);
    // Base16 needs exactly 2n: no room for the zero, so the byte after stays.
    EXPECT_EQ(Kolm::binExport(Kolm::BinBase16, out, 4, "\x01\xAB", 2), 4);
    EXPECT_EQ(out[4], 'x');
    // With five bytes of room, the four Base64 characters leave space for a terminator, so the
    // buffer can be read as a C string.
    EXPECT_EQ(Kolm::binExport(Kolm::BinBase64, out, 5, "a", 1), 4);
    EXPECT_STREQ(out, "YQ==");

    for (BinBase base : AllBases) {
        // Each base gets one byte less than its own needed length for 7 bytes. It must fail with
        // BufferTooSmall and a message that names the base.
        const int needed = Kolm::binExportNeededLen(base, 7);
        std::vector<char> buffer(static_cast<size_t>(needed));
        const Error e = thrown([&] { Kolm::binExport(base, buffer.data(), needed - 1, "1234567", 7); });
        EXPECT_EQ(e.code(), Error::BufferTooSmall);
        EXPECT_EQ(e.text().toStdString(), "binExportGeneric() : Buffer for " + Kolm::baseName(base).toStdString() + " too small");
    }
}

TEST(BinExport, ImportReadsEveryAcceptedSpelling) {
    struct Case {
        BinBase base;
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {Kolm::BinBase16, "01ab", std::string("\x01\xAB", 2)},
        {Kolm::BinBase32, "my======", "f"},
        {Kolm::BinBase32, "mZxW6ytBoI======", "foobar"},
        {Kolm::BinBase32Crockford, "csqpyrk1", "fooba"},
        // Crockford: I and L read as 1, O as 0, either case.
        {Kolm::BinBase32Crockford, "OIL1oil1", std::string("\x00\x42\x10\x04\x21", 5)},
        {Kolm::BinBase32Crockford, "01110111", std::string("\x00\x42\x10\x04\x21", 5)},
        // Bits beyond the last byte are ignored, as other decoders do.
        {Kolm::BinBase64, "YR==", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Case is ignored on import. For Crockford, the confusable letters map to digits, so
        // OIL1oil1 and 01110111 give the same five bytes.
        EXPECT_EQ(importText(c.base, c.text), c.bytes);
    }
}

TEST(BinExport, ImportRefusesBadTextWithoutWriting) {
    struct Case {
        BinBase base;
        const char* text;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {Kolm::BinBase64, "YQ=", Error::InvalidArgument, "sting data in Base64 has bad length"},
        {Kolm::BinBase16, "ABC", Error::InvalidArgument, "sting data in Base16 has bad length"},
        {Kolm::BinBase32, "MY=====", Error::InvalidArgument, "sting data in Base32 has bad length"},
        {Kolm::BinBase64, "Y!==", Error::InvalidArgument, "Invalid Base64 character : !"},
        {Kolm::BinBase64, "Y-==", Error::InvalidArgument, "Invalid Base64 character : -"},
        {Kolm::BinBase64Alt, "YQ==", Error::InvalidArgument, "Invalid Base64Alt character : ="},
        {Kolm::BinBase32Crockford, "UUUUUUUU", Error::InvalidArgument, "Invalid Base32-Crockford character : U"},
        {Kolm::BinBase32, "MY000000", Error::InvalidArgument, "Invalid Base32 character : 0"},
        {Kolm::BinBase16, "0G", Error::InvalidArgument, "Invalid Base16 character : G"},
        {Kolm::BinBase16, "\x01" "0", Error::InvalidArgument, "Invalid Base16 character : 0x01"},
        {Kolm::BinBase16, "\xC3\xA4", Error::InvalidArgument, "Invalid Base16 character : 0xC3"},
        // Padding anywhere but at the end of the last group.
        {Kolm::BinBase64, "YQ==YWJj", Error::InvalidArgument, "Invalid Base64 padding at 2"},
        {Kolm::BinBase64, "YQ=j", Error::InvalidArgument, "Invalid Base64 padding at 2"},
        {Kolm::BinBase64, "====", Error::InvalidArgument, "Invalid Base64 padding at 0"},
        {Kolm::BinBase64, "Y===", Error::InvalidArgument, "Invalid Base64 padding at 1"},
        {Kolm::BinBase32, "MZX=====", Error::InvalidArgument, "Invalid Base32 padding at 3"},
        {Kolm::BinBase32Crockford, "C~~~~~~~", Error::InvalidArgument, "Invalid Base32-Crockford padding at 1"},
    };
    // Every refusal must leave all 16 bytes of out as 'x', so a failure writes nothing, wherever
    // the bad character or padding sits.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char out[16];
        std::memset(out, 'x', sizeof out);
        // The length comes from strlen. The 0x01 and 0xC3 cases show that non-printing bytes are
        // reported in hex in the message.
        const Error e = thrown([&] { Kolm::binImport(c.base, out, sizeof out, c.text, static_cast<int>(std::strlen(c.text))); });
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.text().toStdString(), c.message);
        EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, 'x'));
    }

    // Too little room: the decoded length counts, not the reserve estimate.
    char two[2];
    // YWI= decodes to two bytes, which fit in two even though the estimate for four characters is
    // three. YWJj decodes to three bytes and is refused.
    EXPECT_EQ(Kolm::binImport(Kolm::BinBase64, two, 2, "YWI=", 4), 2);
    const Error small = thrown([&] { Kolm::binImport(Kolm::BinBase64, two, 2, "YWJj", 4); });
    EXPECT_EQ(small.code(), Error::BufferTooSmall);
    EXPECT_EQ(small.text().toStdString(), "binImportGeneric() : Buffer for Base64 too small");

    // The String overload refuses text that is not plain ASCII with its own message, not the
    // per-character one.
    const Error wide = thrown([&] { Kolm::binImport(Kolm::BinBase16, two, 2, String("\xC3\xA4\xC3\xA4")); });
    EXPECT_EQ(wide.code(), Error::InvalidArgument);
    EXPECT_EQ(wide.text().toStdString(), "binImport() bad string for Base16");
    // ff decodes to one byte, and an empty String decodes to zero bytes without error.
    EXPECT_EQ(Kolm::binImport(Kolm::BinBase16, two, 2, String("ff")), 1);
    EXPECT_EQ(Kolm::binImport(Kolm::BinBase16, two, 2, String()), 0);
}

// A text that ends exactly where readable memory ends: a read past the given
// length faults, in the plain build as well as under the sanitizers.
TEST(BinExport, ImportNeverReadsPastItsText) {
    // Two pages are mapped and the second is made inaccessible. Any byte read past a text placed
    // against it then faults at once.
    const long page = sysconf(_SC_PAGESIZE);
    void* map = mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char* guard = static_cast<char*>(map) + page;
    ASSERT_EQ(mprotect(guard, static_cast<size_t>(page), PROT_NONE), 0);
    // Some texts are invalid for some bases, such as a character after padding or padding inside a
    // group, so the error paths also run against the guard page.
    const char* texts[] = {"YWJjYQ==", "MZXW6YTBOI======", "01AB", "YWJjYQ=x", "MZXW6YT=", "MZ======", "YQ~~"};
    for (BinBase base : AllBases) {
        for (const char* text : texts) {
            const size_t len = std::strlen(text);
            char* at = guard - len;
            std::memcpy(at, text, len);  // no terminator: the next byte is the guard page
            char out[16];
            // Errors are expected for texts that do not fit a base. Only a fault counts as a
            // failure here.
            try {
                Kolm::binImport(base, out, sizeof out, at, static_cast<int>(len));
            } catch (const Error&) {
            }
        }
    }
    munmap(map, static_cast<size_t>(2 * page));
}

// Random bytes of every length 0-300 in all five bases against Python's
// base64 module: Python checks and decodes our texts, and we decode its.
// Crockford's alphabet is RFC 4648 Base32 with other letters, so Python's
// encoder with a translation table is its oracle.
TEST(BinExport, AgreesWithPythonBothWays) {
    ShellOracle::TempDir dir;
    // A fixed seed gives the same 301 byte strings, lengths 0 to 300, on every run, so a failure
    // can be reproduced.
    std::mt19937 random(4242);
    std::vector<std::string> data;
    {
        std::ofstream cases(dir / "cases.txt");
        for (int n = 0; n <= 300; ++n) {
            std::string bytes(static_cast<size_t>(n), '\0');
            for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
            data.push_back(bytes);
            std::string hex;
            char two[3];
            for (unsigned char b : bytes) {
                std::snprintf(two, sizeof two, "%02x", b);
                hex += two;
            }
            // Empty data and empty texts are written as - because Python's split() drops empty
            // fields, which would shift the columns.
            cases << (hex.empty() ? "-" : hex);
            for (BinBase base : AllBases) {
                const std::string text = exportText(base, bytes);
                cases << ' ' << (text.empty() ? "-" : text);
            }
            cases << '\n';
        }
    }
    // For each line, the script decodes our text in every base and compares it with the data. It
    // then prints ok or MISMATCH, a colon, and its own encoding, with - for an empty one.
    const std::string script = R"PY(
import base64, sys
rfc = b"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567="
crock = b"0123456789ABCDEFGHJKMNPQRSTVWXYZ~"
to_crock = bytes.maketrans(rfc, crock)
from_crock = bytes.maketrans(crock, rfc)
def undash(s): return b"" if s == "-" else s.encode()
encoders = [
    base64.b16encode,
    base64.b32encode,
    lambda b: base64.b32encode(b).translate(to_crock),
    base64.b64encode,
    lambda b: base64.urlsafe_b64encode(b).replace(b"=", b"~"),
]
decoders = [
    base64.b16decode,
    base64.b32decode,
    lambda t: base64.b32decode(t.translate(from_crock)),
    lambda t: base64.b64decode(t, validate=True),
    lambda t: base64.urlsafe_b64decode(t.replace(b"~", b"=")),
]
for line in open(sys.argv[1] if len(sys.argv) > 1 else "CASES"):
    fields = line.split()
    data = undash(fields[0])
    data = bytes.fromhex(data.decode())
    out = []
    for i, text in enumerate(fields[1:]):
        ok = "ok" if decoders[i](undash(text)) == data else "MISMATCH"
        theirs = encoders[i](data).decode() or "-"
        out.append(ok + ":" + theirs)
    print(" ".join(out))
)PY";
    std::string withPath = script;
    // The placeholder "CASES", quotes included, is seven characters long and is replaced by the
    // quoted path of the cases file. The script uses it when no argument is passed.
    withPath.replace(withPath.find("\"CASES\""), 7, "\"" + (dir / "cases.txt") + "\"");
    const std::vector<std::string> lines = PythonOracle::run(withPath);
    // One output line is expected for each data row.
    ASSERT_EQ(lines.size(), data.size());
    for (size_t n = 0; n < lines.size(); ++n) {
        std::istringstream fields(lines[n]);
        for (BinBase base : AllBases) {
            std::string field;
            fields >> field;
            SCOPED_TRACE("length " + std::to_string(n) + " " + Kolm::baseName(base).toStdString());
            // A field that does not start with ok: means Python did not get the data back from our
            // text. ASSERT then stops the test.
            ASSERT_EQ(field.substr(0, 3), "ok:") << "Python did not decode our text back to the data";
            std::string theirs = field.substr(3);
            if (theirs == "-") theirs.clear();
            // Our export must equal Python's text exactly, padding included, and our import must
            // read Python's text back to the data.
            EXPECT_EQ(exportText(base, data[n]), theirs);
            EXPECT_EQ(importText(base, theirs), data[n]);
        }
    }
}

}  // namespace
