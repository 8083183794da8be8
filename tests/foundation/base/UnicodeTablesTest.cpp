#include "foundation/base/UnicodeTables.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ShellOracle.h"

using Kolm::UnicodeTables;

namespace {

using ShellOracle::TempDir;
using ShellOracle::readFile;

const char* const UnicodeDataDir = "/usr/share/unicode";

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool haveTool(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Runs a shell command and returns its standard output; exitCode gets the
// command's exit status (-1 when it could not be started).
std::string runCommand(const std::string& cmd, int& exitCode) {
    std::string output;
    exitCode = -1;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe)
        return output;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        output.append(buf, n);
    int status = ::pclose(pipe);
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

// Collects differences so that one broken table reports a few examples and a
// count rather than a million failures.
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

// Values from Perl's own copy of the Unicode Character Database, as
// inversion maps: each entry holds from its start up to the next start.
struct InversionMap {
    std::vector<std::pair<unsigned, std::string>> entries;

    const std::string& at(unsigned cp) const {
        size_t lo = 0, hi = entries.size();
        while (hi - lo > 1) {
            size_t mid = (lo + hi) / 2;
            if (entries[mid].first <= cp)
                lo = mid;
            else
                hi = mid;
        }
        return entries[lo].second;
    }
};

const char* const PerlOracle = R"(
use strict; use warnings;
use Unicode::UCD qw(prop_invmap prop_value_aliases);
my ($major) = Unicode::UCD::UnicodeVersion() =~ /^(\d+)/;
printf "version %x %s\n", $major, Unicode::UCD::UnicodeVersion();
for my $p (["script", "Script", 0], ["linebreak", "Line_Break", 1],
           ["joiningtype", "Joining_Type", 1], ["age", "Age", 0]) {
    my ($tag, $prop, $short) = @$p;
    my ($starts, $values) = prop_invmap($prop);
    for my $i (0 .. $#$starts) {
        my $v = $values->[$i];
        if ($short) { my @names = prop_value_aliases($prop, $v); $v = $names[0] if @names; }
        printf "%s %x %s\n", $tag, $starts->[$i], $v;
    }
}
)";

}  // namespace

// The committed tables must be exactly what the committed generator makes of
// the system's Unicode data, so neither can change without the other.
TEST(UnicodeTablesTest, CommittedTablesMatchTheirGenerator) {
    if (!exists(std::string(UnicodeDataDir) + "/UnicodeData.txt"))
        GTEST_SKIP() << "no Unicode data in " << UnicodeDataDir;
    if (!haveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string source = PELTO_TEST_SOURCE_DIR;
    int rc = 0;
    std::string out = runCommand("python3 '" + source + "/scripts/gen-unicode-tables.py' --data '" +
                                     UnicodeDataDir + "' --out-dir '" + tmp.path() + "' 2>&1",
                                 rc);
    ASSERT_EQ(rc, 0) << out;
    for (const char* name : {"UnicodeTables.h", "UnicodeTables.cpp"}) {
        std::string committed = readFile(source + "/foundation/base/" + name);
        std::string generated = readFile(tmp.path() + "/" + name);
        ASSERT_FALSE(generated.empty()) << name;
        EXPECT_TRUE(committed == generated)
            << name << " differs from the generator's output: run scripts/gen-unicode-tables.py";
    }
}

TEST(UnicodeTablesTest, LayoutAndLookupPaths) {
    EXPECT_EQ(sizeof(Kolm::UnicodeProperties), 22u);

    // The 16-bit entry point must land on the same record as the general one
    // for every code unit, surrogates included.
    for (unsigned u = 0; u <= 0xFFFF; ++u)
        ASSERT_EQ(UnicodeTables::properties(static_cast<unsigned short>(u)),
                  UnicodeTables::properties(u))
            << std::hex << u;

    // Both stages: the last low-range block, the first high-range block and
    // the last code point, next to the first value beyond the range.
    EXPECT_STREQ(UnicodeTables::scriptName(UnicodeTables::script(0x11000)), "Brahmi");
    EXPECT_STREQ(UnicodeTables::categoryName(UnicodeTables::category(0x10FFFD)), "Co");
    EXPECT_STREQ(UnicodeTables::categoryName(UnicodeTables::category(0x10FFFF)), "Cn");
    const Kolm::UnicodeProperties* beyond = UnicodeTables::properties(0x110000u);
    EXPECT_EQ(beyond, UnicodeTables::properties(0xFFFFFFFFu));
    EXPECT_STREQ(UnicodeTables::categoryName(beyond->category), "Cn");
    EXPECT_EQ(beyond->digitValue, -1);
    EXPECT_EQ(beyond->unicodeVersion, 0);
}

// Every special-case reference of every code point must land on a
// well-formed sequence: a length of 1 to 3 and code points in range.
TEST(UnicodeTablesTest, SpecialCaseReferencesAreWellFormed) {
    Mismatches bad;
    int references = 0;
    for (unsigned cp = 0; cp <= UnicodeTables::MaxCodePoint; ++cp) {
        const Kolm::UnicodeProperties* p = UnicodeTables::properties(cp);
        for (uint16_t field : {p->lowerCase, p->upperCase, p->titleCase, p->caseFolded}) {
            if (!(field & 1))
                continue;
            ++references;
            const uint32_t* seq = UnicodeTables::specialCase(static_cast<short>(field >> 1));
            if (!seq || seq[0] < 1 || seq[0] > 3) {
                bad.add(cp, "special case", seq ? std::to_string(seq[0]) : "null", "1..3");
                continue;
            }
            for (uint32_t i = 1; i <= seq[0]; ++i)
                if (seq[i] > UnicodeTables::MaxCodePoint)
                    bad.add(cp, "special case", std::to_string(seq[i]), "a code point");
        }
    }
    EXPECT_GT(references, 100);  // the full mappings (ß, ﬁ, ...) all go through the list
    EXPECT_EQ(bad.count, 0) << bad.examples;
    EXPECT_EQ(UnicodeTables::specialCase(-1), nullptr);
    EXPECT_EQ(UnicodeTables::specialCase(32767), nullptr);
}

// Script, line-break class, joining type and age against Perl's copy of the
// Unicode data (an older version): compared where that copy knows the
// character.
TEST(UnicodeTablesTest, ScriptLineBreakJoiningAndAgeMatchPerl) {
    if (!haveTool("perl"))
        GTEST_SKIP() << "perl is not installed";
    int rc = 0;
    std::string out = runCommand("perl -e '" + std::string(PerlOracle) + "'", rc);
    ASSERT_EQ(rc, 0) << out;

    std::map<std::string, InversionMap> maps;
    std::istringstream lines(out);
    std::string tag, start, value;
    while (lines >> tag >> start >> value)
        maps[tag].entries.emplace_back(std::stoul(start, nullptr, 16), value);
    for (const char* name : {"script", "linebreak", "joiningtype", "age"})
        ASSERT_FALSE(maps[name].entries.empty()) << name;

    // Line-break classes the newer data changed for characters the older
    // one already had.
    std::map<unsigned, std::string> changedLater;
    if (maps["version"].entries.at(0).first < 15)
        changedLater = {{0x1DCD, "GL"}, {0x1DFC, "GL"}, {0x2057, "PO"}};

    Mismatches bad;
    int compared = 0;
    for (unsigned cp = 0; cp <= UnicodeTables::MaxCodePoint; ++cp) {
        const std::string& age = maps["age"].at(cp);
        if (age == "Unassigned") {
            // Unknown to the older data: either still unassigned or new.
            int v = UnicodeTables::unicodeVersion(cp);
            if (v != UnicodeTables::Version_Unassigned && v != UnicodeTables::CurrentVersion)
                bad.add(cp, "age", UnicodeTables::versionName(v), "unassigned or the newest");
            continue;
        }
        ++compared;
        auto check = [&](const char* what, const char* got, const std::string& want) {
            if (want != got)
                bad.add(cp, what, got, want);
        };
        check("age", UnicodeTables::versionName(UnicodeTables::unicodeVersion(cp)), age);
        check("script", UnicodeTables::scriptName(UnicodeTables::script(cp)), maps["script"].at(cp));
        auto later = changedLater.find(cp);
        check("line break", UnicodeTables::lineBreakClassName(UnicodeTables::lineBreakClass(cp)),
              later != changedLater.end() ? later->second : maps["linebreak"].at(cp));
        check("joining type", UnicodeTables::joiningTypeName(UnicodeTables::joiningType(cp)),
              maps["joiningtype"].at(cp));
    }
    EXPECT_GT(compared, 250000);
    EXPECT_EQ(bad.count, 0) << bad.count << " differences, first ones:\n" << bad.examples;
}

// What the oracles above cannot show: the coarse joining classes, the
// defaults the data gives unassigned code points, and the newest version.
TEST(UnicodeTablesTest, DerivedValuesAndDefaults) {
    struct Case {
        unsigned cp;
        int joining;
        const char* direction;
        const char* version;  // "" for unassigned
    };
    const Case cases[] = {
        {0x0627, UnicodeTables::Right, "AL", "1.1"},          // ARABIC LETTER ALEF
        {0x0628, UnicodeTables::Dual, "AL", "1.1"},           // ARABIC LETTER BEH
        {0x0640, UnicodeTables::Center, "AL", "1.1"},         // ARABIC TATWEEL joins both sides
        {0x10ACD, UnicodeTables::OtherJoining, "R", "7.0"},   // left-joining counts as other
        {0x0301, UnicodeTables::OtherJoining, "NSM", "1.1"},  // transparent
        {0x05FF, UnicodeTables::OtherJoining, "R", ""},       // unassigned in the Hebrew block
        {0x07BF, UnicodeTables::OtherJoining, "AL", ""},      // unassigned in the Thaana block
        {0x20C5, UnicodeTables::OtherJoining, "ET", ""},      // unassigned currency symbol
        {0x0378, UnicodeTables::OtherJoining, "L", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << c.cp);
        EXPECT_EQ(UnicodeTables::joining(c.cp), c.joining);
        EXPECT_STREQ(UnicodeTables::directionName(UnicodeTables::direction(c.cp)), c.direction);
        EXPECT_STREQ(UnicodeTables::versionName(UnicodeTables::unicodeVersion(c.cp)), c.version);
    }
    EXPECT_STREQ(UnicodeTables::scriptName(UnicodeTables::script(0x0378)), "Unknown");
    EXPECT_STREQ(UnicodeTables::versionName(UnicodeTables::unicodeVersion(0x1FAE8)),  // SHAKING FACE
                 UnicodeTables::versionName(UnicodeTables::CurrentVersion));
    EXPECT_STREQ(UnicodeTables::versionName(UnicodeTables::CurrentVersion), "15.0");
    EXPECT_STREQ(UnicodeTables::scriptName(-1), "");
    EXPECT_STREQ(UnicodeTables::lineBreakClassName(64), "");
}
