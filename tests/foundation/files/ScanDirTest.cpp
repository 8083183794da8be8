/*
 * Checks ScanDir's scanning, comparing (xorDirs), copying, removing and moving against what find,
 * diff, stat and Python report for the same trees, each built in its own temporary directory.
 * makeTree builds reproducible trees from a seed, and collect flattens a scanned tree into sets of
 * paths in find's form. Callbacks count how often ScanDir consults them, and stop work on a chosen
 * call. The two callback kinds stop in opposite ways: countCalls stops by returning true, which
 * makes scan, copy and remove throw 6009, while logXor stops by returning false, which makes
 * xorDirs return false.
 */
#include "foundation/files/ScanDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundation/base/Error.h"
#include "tests/support/ShellOracle.h"
#include "tests/support/Thrown.h"

using namespace Kolm;
using TestSupport::thrown;
using ShellOracle::q;
using ShellOracle::TempDir;

namespace {

// Converts to std::string so results compare directly with shell output in gtest assertions.
std::string str(const String& s) { return s.toStdString(); }


// A reproducible tree: nested directories, files of many sizes, some named
// *.txt, empty directories, and (optionally) links inside the tree.
void makeTree(const std::string& root, int seed, bool links) {
    // The script gets root, seed and link flag as arguments, and the quoted 'EOF' keeps the shell
    // from expanding it. The same seed always gives the same tree: up to three levels below the
    // root, files of 0 to 3000 bytes, and sometimes an empty directory. Every directory gets at
    // least file f0, so the link lfile always has a target. ldir is a relative link to a real
    // directory holding one file.
    ShellOracle::out("python3 - " + q(root) + " " + std::to_string(seed) + " " + (links ? "1" : "0") + " <<'EOF'\n" + R"(
import os, random, sys
root, seed, links = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
rnd = random.Random(seed)
def fill(d, depth):
    os.makedirs(d, exist_ok=True)
    for i in range(rnd.randint(1, 6)):
        ext = rnd.choice([".txt", ".bin", "", ".txt.gz"])
        with open(os.path.join(d, "f%d%s" % (i, ext)), "wb") as f:
            f.write(bytes(rnd.getrandbits(8) for _ in range(rnd.randint(0, 3000))))
    if depth < 3:
        for i in range(rnd.randint(0, 3)):
            fill(os.path.join(d, "d%d" % i), depth + 1)
    if rnd.random() < 0.3:
        os.makedirs(os.path.join(d, "empty"), exist_ok=True)
fill(root, 0)
if links:
    os.symlink("f0" + [e for e in ["", ".txt", ".bin", ".txt.gz"] if os.path.exists(os.path.join(root, "f0" + e))][0], os.path.join(root, "lfile"))
    os.makedirs(os.path.join(root, "ldir_target"), exist_ok=True)
    open(os.path.join(root, "ldir_target", "inside"), "w").write("x")
    os.symlink("ldir_target", os.path.join(root, "ldir"))
)" + "\nEOF");
}

// A set makes the comparison ignore the order and repeats in the tool's output.
std::set<std::string> findLines(const std::string& command) {
    auto lines = ShellOracle::lines(ShellOracle::out(command));
    return std::set<std::string>(lines.begin(), lines.end());
}

// relativeName starts with "/", and the root alone is "/", so dropping the first character gives
// find's %P form, for example "/d0/f1.txt" becomes "d0/f1.txt".
void collect(const ScanDir& dir, std::set<std::string>& files, std::set<std::string>& dirs) {
    for (const ScanFile& f : dir.files()) files.insert(str(f.relativeName(dir)).substr(1));
    for (const ScanDir* sub : dir.subDirs()) {
        dirs.insert(str(sub->relativeName()).substr(1));
        collect(*sub, files, dirs);
    }
}

// With stopAt at -1 the count, which starts at 1, never matches, so the callback only counts.
struct CallCounter {
    int calls = 0;
    int stopAt = -1;
};

// Returns true exactly on the stopAt-th consultation; ScanDir then gives up and throws 6009.
bool countCalls(void* data) {
    auto* c = static_cast<CallCounter*>(data);
    return ++c->calls == c->stopAt;
}

}  // namespace

TEST(ScanDirScan, AgreesWithFind) {
    TempDir dir;
    makeTree(dir / "t", 7, true);
    const std::string t = q(dir / "t");

    // Recursive scan with pattern "*" should list every entry, including links.
    ScanDir tree(Path(String(dir / "t")), true, String("*"));
    std::set<std::string> files, dirs;
    collect(tree, files, dirs);
    // find does not follow links either: a link to a directory is no directory.
    EXPECT_EQ(files, findLines("find " + t + " -mindepth 1 ! -type d -printf '%P\\n'"));
    EXPECT_EQ(dirs, findLines("find " + t + " -mindepth 1 -type d -printf '%P\\n'"));
    // The link to a directory is listed among the files and flagged as a link, not entered.
    EXPECT_TRUE(tree.findChildFile("ldir")->isSymLink());

    // Each real file becomes "path size mtime mode", in the same layout as find's '%P %s %Ts %m'.
    std::set<std::string> sizes;
    std::function<void(const ScanDir&)> walk = [&](const ScanDir& d) {
        for (const ScanFile& f : d.files())
            if (!f.isSymLink()) {
                char mode[16];
                // The mask keeps only permission bits, and %o prints them without a leading zero,
                // as find's %m does (0644 gives "644").
                snprintf(mode, sizeof mode, "%o", f.mode & 07777);
                sizes.insert(str(f.relativeName(d)).substr(1) + " " + std::to_string(f.size) + " " + std::to_string(f.mTime) +
                             " " + mode);
            }
        for (const ScanDir* s : d.subDirs()) walk(*s);
    };
    walk(tree);
    // find -type f skips links, matching the isSymLink filter above.
    const auto expected = ShellOracle::lines(ShellOracle::out("find " + t + " -type f -printf '%P %s %Ts %m\\n'"));
    EXPECT_EQ(sizes, std::set<std::string>(expected.begin(), expected.end()));

    // A pattern keeps every directory but only the files that match.
    ScanDir txt(Path(String(dir / "t")), true, String("*.txt"));
    files.clear();
    dirs.clear();
    collect(txt, files, dirs);
    EXPECT_EQ(files, findLines("find " + t + " -mindepth 1 ! -type d -name '*.txt' -printf '%P\\n'"));
    EXPECT_EQ(dirs, findLines("find " + t + " -mindepth 1 -type d -printf '%P\\n'"));

    // Non-recursive scan. The expected list has no -name test, so "*.*" must also keep top-level
    // names without a dot, such as f0.
    ScanDir flat(Path(String(dir / "t")), false, String("*.*"));
    files.clear();
    dirs.clear();
    collect(flat, files, dirs);
    EXPECT_EQ(files, findLines("find " + t + " -mindepth 1 -maxdepth 1 ! -type d -printf '%P\\n'"));
    EXPECT_EQ(dirs, findLines("find " + t + " -mindepth 1 -maxdepth 1 -type d -printf '%P\\n'"));
    // Subdirectories are listed but not entered, so each one holds nothing.
    for (const ScanDir* sub : flat.subDirs()) EXPECT_TRUE(sub->isEmpty());
}

TEST(ScanDirScan, TotalsAndLookups) {
    TempDir dir;
    makeTree(dir / "t", 11, false);
    const std::string t = q(dir / "t");
    // An empty pattern keeps every file: stat().files must equal find's count of regular files
    // (seed 11 makes no links).
    ScanDir tree(Path(String(dir / "t")), true, String());
    const ScanDir::Stat s = tree.stat();
    auto number = [](const std::string& command) { return std::stoll(ShellOracle::out(command)); };
    EXPECT_EQ(s.files, number("find " + t + " -type f | wc -l"));
    // awk's s+0 prints 0 when there are no files, so the comparison still gets a number.
    EXPECT_EQ(s.bytes, number("find " + t + " -type f -printf '%s\\n' | awk '{s+=$1} END {print s+0}'"));
    EXPECT_EQ(s.rootBytes, number("find " + t + " -maxdepth 1 -type f -printf '%s\\n' | awk '{s+=$1} END {print s+0}'"));
    // dirs does not count the root itself, hence -mindepth 1.
    EXPECT_EQ(s.dirs, number("find " + t + " -mindepth 1 -type d | wc -l"));
    // No comparison has run, so no directory is counted as compared.
    EXPECT_EQ(s.cmpDirs, 0);

    ASSERT_FALSE(tree.subDirs().empty());
    ScanDir* sub = tree.subDirs().front();
    // A subdirectory's full path is the root path, "/" and its name.
    EXPECT_EQ(str(sub->fullPath()), dir / "t/" + str(sub->name()));
    EXPECT_EQ(str(sub->relativeName()), "/" + str(sub->name()));
    EXPECT_EQ(str(tree.relativeName()), "/");
    EXPECT_EQ(sub->root(), &tree);
    EXPECT_EQ(tree.findChildDir(sub->name()), sub);
    EXPECT_EQ(tree.findChildDir("nothing"), nullptr);
    ASSERT_FALSE(tree.files().empty());
    const String name = tree.files().front().name;
    EXPECT_EQ(tree.findChildFile(name), &tree.files().front());
    // Lookups compare names exactly; the upper-case form of an existing name finds nothing.
    EXPECT_EQ(tree.findChildFile(name.asUpper()), nullptr);  // exact case only
    EXPECT_EQ(str(tree.files().front().fullName(tree)), dir / "t/" + str(name));
}

TEST(ScanDirScan, ErrorsLinksAndInterruption) {
    TempDir dir;
    // t/a holds a file, a link to its parent and a link two levels up; t also holds a file whose
    // name is the single byte 0xFF.
    dir.sh("mkdir -p t/a && printf x > t/a/f && ln -s .. t/a/up && ln -s ../.. t/a/outside && printf x > t/$(printf '\\377')");
    // Links to directories above are entries, so the cycle ends at once. A
    // name that is not UTF-8 is listed with its bytes and reached by them.
    ScanDir tree(Path(String(dir / "t")));
    // The one-argument constructor does not scan; scan fills the tree afterwards.
    tree.scan(true, String());
    // Only the odd-named file is at the top; a is a directory.
    ASSERT_EQ(tree.files().size(), 1u);
    const Path odd = tree.files().front().fullName(tree);
    EXPECT_EQ(odd.localName(), dir / "t/\377");
    EXPECT_TRUE(odd.isFile());
    EXPECT_EQ(odd.fileSize(), 1);
    ScanDir* a = tree.findChildDir("a");
    ASSERT_NE(a, nullptr);
    // f plus the two links make three files, and because the links are not entered, a has no
    // subdirectories.
    EXPECT_EQ(a->files().size(), 3u);
    EXPECT_TRUE(a->findChildFile("up")->isSymLink());
    EXPECT_TRUE(a->subDirs().empty());

    // An empty path is refused with code 6007 before anything is opened.
    Error e = thrown([] { ScanDir(Path(""), true, String()); });
    EXPECT_EQ(e.code(), 6007);
    EXPECT_EQ(str(e.text()), "scan dir is empty");
    // A missing directory yields the errno itself, with the failing step named in the text.
    e = thrown([&] { ScanDir(Path(String(dir / "none")), true, String()); });
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_NE(str(e.text()).find("scan.opendir"), std::string::npos);

    CallCounter stop;
    stop.stopAt = 1;
    ScanDir s(Path(String(dir / "t")));
    // Stopping on the very first consultation throws 6009 and leaves the tree without entries.
    EXPECT_EQ(thrown([&] { s.scan(true, String(), countCalls, true, false, &stop); }).code(), 6009);
    EXPECT_TRUE(s.isEmpty());

    // Once for the directory and once per 128 entries.
    dir.sh("mkdir many && cd many && seq 1 300 | xargs touch");
    CallCounter count;
    ScanDir many(Path(String(dir / "many")));
    many.scan(false, String(), countCalls, false, false, &count);
    EXPECT_EQ(many.files().size(), 300u);
    // 300 entries give one call for the directory plus one each after 128 and 256 entries: 1 + 2 =
    // 3.
    EXPECT_EQ(count.calls, 3);
}

// A link is an entry whatever it leads to: nowhere, into a loop, or to a
// place gone meanwhile. Its own status stands in for the missing target's,
// and such a tree is copied and removed like any other.
TEST(ScanDirScan, LinksLeadingNowhereAreEntries) {
    TempDir dir;
    // A dangling link, two links pointing at each other, a link deep in the tree to a missing
    // place, and one working link to f.
    dir.sh("mkdir -p t/sub/deeper && printf x > t/f && ln -s nowhere t/dangling && ln -s loop2 t/loop1 && ln -s loop1 t/loop2"
           " && ln -s ../../gone t/sub/deeper/dead && ln -s f t/alive");
    const std::string t = q(dir / "t");
    // Both error modes must produce the same tree, since none of these links counts as an error.
    for (const bool ignoreErrors : {false, true}) {
        SCOPED_TRACE(ignoreErrors);
        ScanDir tree(Path(String(dir / "t")));
        tree.scan(true, String(), nullptr, ignoreErrors);
        std::set<std::string> files, dirs;
        collect(tree, files, dirs);
        EXPECT_EQ(files, findLines("find " + t + " -mindepth 1 ! -type d -printf '%P\\n'"));
        EXPECT_EQ(dirs, findLines("find " + t + " -mindepth 1 -type d -printf '%P\\n'"));
        std::set<std::string> links;
        std::function<void(const ScanDir&)> walk = [&](const ScanDir& d) {
            for (const ScanFile& f : d.files())
                if (f.isSymLink()) links.insert(str(f.relativeName(d)).substr(1) + " " + std::to_string(f.size));
            for (const ScanDir* s : d.subDirs()) walk(*s);
        };
        walk(tree);
        // The size of what a link leads to, or the link's own where it
        // leads nowhere.
        EXPECT_EQ(links, findLines("python3 -c " + q(R"(
import os, sys
for r, ds, fs in os.walk(sys.argv[1]):
    for f in ds + fs:
        p = os.path.join(r, f)
        if os.path.islink(p):
            size = os.stat(p).st_size if os.path.exists(p) else os.lstat(p).st_size
            print(os.path.relpath(p, sys.argv[1]), size)
)") + " " + t));
    }

    // A recursive copy must recreate every link with the same target text, dangling ones included.
    ScanDir tree(Path(String(dir / "t")), true, String());
    tree.copy(Path(String(dir / "copy")), true);
    EXPECT_EQ(dir.sh("cd t && find . -type l -printf '%p %l\\n' | sort"), dir.sh("cd copy && find . -type l -printf '%p %l\\n' | sort"));
    // Removal deletes the tree on disk and also empties the ScanDir.
    tree.remove(false);
    EXPECT_FALSE(Path(String(dir / "t")).exists());
    EXPECT_TRUE(tree.isEmpty());
    ScanDir copy(Path(String(dir / "copy")), true, String());
    copy.remove(true);
    // Both trees are gone and nothing else was left in the temporary directory.
    EXPECT_EQ(dir.sh("ls -A"), "");
}

namespace {

// Names here keep their leading "/", as relativeName gives them; calls and stopAt work as in
// CallCounter.
struct XorLog {
    std::set<std::string> onlyA, onlyB, differ, equalDirs;
    int calls = 0;
    int stopAt = -1;
};

// Sorts each report by which pointers are set: a pair of files goes to differ only when unequal, a
// single file or directory goes to its side, and a pair of directories goes to equalDirs. Returns
// false on the stopAt-th call, which makes xorDirs stop and return false.
bool logXor(void* data, bool equal, ScanDir*, ScanDir* node, ScanFile* file, ScanDir*, ScanDir* otherNode,
            ScanFile* otherFile) {
    auto* log = static_cast<XorLog*>(data);
    ++log->calls;
    if (file && otherFile) {
        if (!equal) log->differ.insert(str(file->relativeName(*node)));
    } else if (file) {
        log->onlyA.insert(str(file->relativeName(*node)));
    } else if (otherFile) {
        log->onlyB.insert(str(otherFile->relativeName(*otherNode)));
    } else if (node && otherNode) {
        // A pair of directories is only ever reported as equal.
        EXPECT_TRUE(equal);
        log->equalDirs.insert(str(node->relativeName()));
    } else if (node) {
        log->onlyA.insert(str(node->relativeName()));
    } else {
        log->onlyB.insert(str(otherNode->relativeName()));
    }
    return log->calls != log->stopAt;
}

}  // namespace

// Differences in contents are made as differences in size, so diff -rq and
// a size comparison must name the same things.
TEST(ScanDirXor, AgreesWithDiff) {
    TempDir dir;
    makeTree(dir / "A", 3, false);
    // B starts as a copy of A; cp -r without -p gives new modification times, which is why the
    // comparisons below use size only.
    dir.sh("cp -r A B");
    // Grows a quarter of B's files, deletes a sixth, and adds files and directories on one side or
    // both. dirs[0][2:] drops the "B/" prefix; with no subdirectories the name becomes
    // "B//added.txt", still in B's root.
    ShellOracle::out("cd " + q(dir.path()) + " && python3 - <<'EOF'\n" + R"(
import os, random
rnd = random.Random(5)
files = sorted(os.path.join(r, f) for r, _, fs in os.walk("B") for f in fs)
dirs = sorted(r for r, _, _ in os.walk("B") if r != "B")
for f in rnd.sample(files, len(files) // 4):
    open(f, "ab").write(b"grown")
for f in rnd.sample(files, len(files) // 6):
    if os.path.exists(f): os.remove(f)
os.makedirs("B/newdir/deeper"); open("B/newdir/deeper/n", "w").write("n")
open("B/" + (dirs[0][2:] if dirs else "") + "/added.txt", "w").write("added")
open("A/only_in_a", "w").write("a")
os.makedirs("A/emptyA"); os.makedirs("A/both_empty"); os.makedirs("B/both_empty")
)" + "\nEOF");
    XorLog expected;
    // Turns diff -rq lines into the same path form as logXor. "Only in A/d0: x" gives "/d0/x", and
    // "Only in A: only_in_a" gives "/only_in_a".
    for (const std::string& line : ShellOracle::lines(ShellOracle::run("cd " + q(dir.path()) + " && diff -rq A B").out)) {
        if (line.rfind("Only in ", 0) == 0) {
            const size_t colon = line.find(": ");
            std::string where = line.substr(8, colon - 8);
            std::string name = line.substr(colon + 2);
            std::string rel = where.substr(1) + "/" + name;
            (where[0] == 'A' ? expected.onlyA : expected.onlyB).insert(rel);
        } else if (line.rfind("Files ", 0) == 0) {
            // Skipping "Files A" leaves the path after the tree letter: "Files A/d0/f1.txt and
            // B/d0/f1.txt differ" gives "/d0/f1.txt".
            expected.differ.insert(line.substr(7, line.find(" and ") - 7));
        } else {
            // Any other diff output, such as a file on one side facing a directory on the other,
            // fails the test.
            ADD_FAILURE() << line;
        }
    }
    // Guards against a seed whose changes produce no differing files, which would make the check
    // pass trivially.
    ASSERT_FALSE(expected.differ.empty());

    ScanDir a(Path(String(dir / "A")), true, String());
    ScanDir b(Path(String(dir / "B")), true, String());
    XorLog got;
    // Flag 2 compares sizes only. diff names a directory found on one side without listing its
    // contents, and onlyA/onlyB must match that.
    EXPECT_TRUE(a.xorDirs(b, 2, logXor, &got));
    EXPECT_EQ(got.onlyA, expected.onlyA);
    EXPECT_EQ(got.onlyB, expected.onlyB);
    EXPECT_EQ(got.differ, expected.differ);
    // Empty directories on both sides are reported as an equal pair.
    EXPECT_EQ(got.equalDirs.count("/both_empty"), 1u);

    // What is left are the differences, or what lies in a directory only one
    // side has.
    auto reported = [&](const std::string& path, const std::set<std::string>& only) {
        if (got.differ.count(path) || only.count(path)) return true;
        for (const std::string& d : only)
            if (path.rfind(d + "/", 0) == 0) return true;
        return false;
    };
    std::set<std::string> leftFiles, leftDirs;
    collect(a, leftFiles, leftDirs);
    // xorDirs removes equal entries from both trees, so whatever file remains in A must have been
    // reported.
    for (const std::string& f : leftFiles) EXPECT_TRUE(reported("/" + f, got.onlyA)) << f;
    // The equal empty directory was also removed from the tree.
    EXPECT_EQ(leftDirs.count("both_empty"), 0u);
    leftFiles.clear();
    leftDirs.clear();
    collect(b, leftFiles, leftDirs);
    for (const std::string& f : leftFiles) EXPECT_TRUE(reported("/" + f, got.onlyB)) << f;
    EXPECT_EQ(leftDirs.count("both_empty"), 0u);
}

TEST(ScanDirXor, FlagsDecideEqualityAndTheCallbackCanStop) {
    TempDir dir;
    // "same" has equal contents but times 1000 and 2000; "size" has 2 and 3 bytes with equal
    // times.
    dir.sh("mkdir A B && printf 1234 > A/same && printf 1234 > B/same && touch -d @1000 A/same && touch -d @2000 B/same"
           " && printf 12 > A/size && printf 123 > B/size && touch -d @1000 A/size B/size");
    struct Case {
        unsigned flags;
        bool sameEqual;
    } cases[] = {{0, true}, {2, true}, {1, false}, {3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        ScanDir a(Path(String(dir / "A")), false, String());
        ScanDir b(Path(String(dir / "B")), false, String());
        XorLog log;
        a.xorDirs(b, c.flags, logXor, &log);
        EXPECT_EQ(log.differ.count("/same"), c.sameEqual ? 0u : 1u);
        // Equal files are removed from the tree, so the lookup fails exactly when "same" was
        // equal.
        EXPECT_EQ(a.findChildFile("same") == nullptr, c.sameEqual);
        if (!c.sameEqual) {
            // Only B's copy is marked newer, because its time is 2000 against A's 1000.
            EXPECT_EQ(a.findChildFile("same")->cmpFlags, unsigned(ScanFile::CmpMatched | ScanFile::CmpSameSize));
            EXPECT_EQ(b.findChildFile("same")->cmpFlags,
                      unsigned(ScanFile::CmpMatched | ScanFile::CmpSameSize | ScanFile::CmpNewer));
        }
        const bool sizeCounts = c.flags & 2;
        EXPECT_EQ(log.differ.count("/size"), sizeCounts ? 1u : 0u);
        if (sizeCounts) {
            // Sizes differ but times agree, so only the matched and same-time bits are set.
            EXPECT_EQ(a.findChildFile("size")->cmpFlags, unsigned(ScanFile::CmpMatched | ScanFile::CmpSameTime));
            a.xResetCmpFlags();
            // xResetCmpFlags clears the bits left by the comparison.
            EXPECT_EQ(a.findChildFile("size")->cmpFlags, 0u);
        }
    }
    // Without a callback the trees are still reduced to their differences.
    ScanDir a(Path(String(dir / "A")), false, String());
    ScanDir b(Path(String(dir / "B")), false, String());
    // With sizes compared, "same" is removed and only "size" is left in A.
    EXPECT_TRUE(a.xorDirs(b, 2));
    EXPECT_EQ(a.files().size(), 1u);

    // One tree, or a tree and its own part, cannot be compared.
    EXPECT_EQ(thrown([&] { a.xorDirs(a, 2); }).code(), 6005);

    // Adds two matching subdirectories so that recursive comparison has directory pairs to report.
    dir.sh("mkdir A/x A/y B/x B/y");
    ScanDir c(Path(String(dir / "A")), true, String());
    ScanDir d(Path(String(dir / "B")), true, String());
    XorLog stop;
    stop.stopAt = 1;
    // The callback stops on its first call; xorDirs returns false and is not consulted again.
    EXPECT_FALSE(c.xorDirs(d, 2, logXor, &stop));
    EXPECT_EQ(stop.calls, 1);
    EXPECT_EQ(c.stat().cmpDirs, 1);  // the pair reported before stopping
    // Comparing a tree with one of its own subdirectories is refused with the same code.
    EXPECT_EQ(thrown([&] { c.xorDirs(*c.findChildDir("x"), 2); }).code(), 6005);
}

TEST(ScanDirCopy, AgreesWithDiffAndOverwrites) {
    TempDir dir;
    makeTree(dir / "src", 21, true);
    // dst already holds a stale "known" and an extra "keep", to show what the copy overwrites and
    // what it leaves.
    dir.sh("printf fresh > src/known && chmod 0750 src/known && mkdir dst && printf stale > dst/known && printf stale > dst/keep");
    ScanDir src(Path(String(dir / "src")), true, String());
    src.copy(Path(String(dir / "dst")), true);
    // After the copy, the only difference from src is the extra file already in dst.
    EXPECT_EQ(ShellOracle::run("diff -r " + q(dir / "src") + " " + q(dir / "dst")).out, "Only in " + dir / "dst: keep\n");
    // The source's permission bits are carried over to the overwritten file.
    EXPECT_EQ(dir.sh("stat -c %a dst/known"), "750");
    EXPECT_EQ(dir.sh("readlink dst/ldir"), "ldir_target");

    ScanDir top(Path(String(dir / "src")), true, String());
    CallCounter count;
    // A non-recursive copy writes the top-level entries only.
    top.copy(Path(String(dir / "flat")), false, countCalls, &count);
    EXPECT_EQ(dir.sh("find flat -mindepth 1 -type d | wc -l"), "0");
    EXPECT_EQ(dir.sh("find flat -mindepth 1 | wc -l"), std::to_string(top.files().size()));
    // Once for the directory, once per file, and once per block of each file
    // whose contents are copied (every one here fits one block).
    const auto links = std::count_if(top.files().begin(), top.files().end(), [](const ScanFile& f) { return f.isSymLink(); });
    // Links are asked about once, with no block, so each link subtracts one; for example, four
    // files including one link give 1 + 8 - 1 = 8.
    EXPECT_EQ(count.calls, 1 + 2 * static_cast<int>(top.files().size()) - static_cast<int>(links));
}

TEST(ScanDirRemove, LinksAreRemovedNotFollowed) {
    TempDir dir;
    // The tree holds links to a directory and a file outside it, a read-only file, and a read-only
    // directory holding a read-only file.
    dir.sh("mkdir -p outside/deep t/a/b && printf keep > outside/deep/k && printf keep > outside/f && printf x > t/a/b/x"
           " && ln -s ../../outside t/a/lnk && ln -s ../outside/f t/flnk && printf ro > t/ro && chmod 0444 t/ro t/a/b/x"
           " && chmod 0555 t/a/b");
    ScanDir tree(Path(String(dir / "t")), true, String());
    // With true, removal gets through the read-only file and the 0555 directory.
    tree.remove(true);
    EXPECT_FALSE(Path(String(dir / "t")).exists());
    EXPECT_TRUE(tree.isEmpty());
    // Everything outside remains, and the mode of the linked file is unchanged.
    EXPECT_EQ(dir.sh("find outside | sort | tr '\\n' ' '; stat -c %a outside/f"),
              "outside outside/deep outside/deep/k outside/f 644");
}

// A tree named through a link: removing it removes the link only.
TEST(ScanDirRemove, RootThatIsALinkIsRemovedAsALink) {
    TempDir dir;
    dir.sh("mkdir -p real/sub && printf keep > real/k && printf keep > real/sub/s && ln -s real alias");
    ScanDir tree(Path(String(dir / "alias")), true, String());
    // Scanning goes through the root link: the two files in real are counted.
    EXPECT_EQ(tree.stat().files, 2);
    tree.remove(true);
    // Only the link alias is gone; real and its contents remain.
    EXPECT_EQ(dir.sh("find . | sort | tr '\\n' ' '"), ". ./real ./real/k ./real/sub ./real/sub/s ");
}

TEST(ScanDirRemove, InterruptionLeavesTheRest) {
    TempDir dir;
    dir.sh("mkdir -p t/sub && touch t/1 t/2 t/3 t/sub/s");
    ScanDir tree(Path(String(dir / "t")), true, String());
    CallCounter stop;
    stop.stopAt = 2;  // the first consultation is before any file
    EXPECT_EQ(thrown([&] { tree.remove(false, countCalls, &stop); }).code(), 6009);
    // Five of six paths remain (t, sub, s and two files), so one file was removed before the
    // second consultation stopped the work.
    EXPECT_EQ(dir.sh("find t | wc -l"), "5");
    // The tree no longer lists the removed file.
    EXPECT_EQ(tree.files().size(), 2u);
    // A second removal finishes what the interrupted one left.
    tree.remove(false);
    EXPECT_FALSE(Path(String(dir / "t")).exists());
}

// The callback reaches every level of a tree: a long copy or removal of a
// deep tree can be stopped anywhere, and what is done stays done.
TEST(ScanDirInterrupt, CopyAndRemoveAskAtEveryLevel) {
    TempDir dir;
    dir.sh("mkdir -p t/a/b && printf 1 > t/f && printf 2 > t/a/g && printf 3 > t/a/b/h");
    ScanDir tree(Path(String(dir / "t")), true, String());
    // Copying asks once per directory, once per block and once per file.
    CallCounter copies;
    tree.copy(Path(String(dir / "all")), true, countCalls, &copies);
    // Three directories, three files and three one-block contents make 9.
    EXPECT_EQ(copies.calls, 9);
    EXPECT_EQ(ShellOracle::run("diff -r " + q(dir / "t") + " " + q(dir / "all")).status, 0);
    CallCounter stopCopy;
    // Order is t, f's block and f, a, g's block and g, then a/b as call 7.
    stopCopy.stopAt = 7;  // on entering a/b
    EXPECT_EQ(thrown([&] { tree.copy(Path(String(dir / "part")), true, countCalls, &stopCopy); }).code(), 6009);
    // a/b exists but h does not, so a directory is created before its consultation and what was
    // copied stays.
    EXPECT_EQ(dir.sh("cd part && find . | sort | tr '\\n' ' '"), ". ./a ./a/b ./a/g ./f ");

    // Removing asks once per directory and once per file.
    CallCounter removals;
    ScanDir all(Path(String(dir / "all")), true, String());
    all.remove(false, countCalls, &removals);
    // Three directories and three files make 6.
    EXPECT_EQ(removals.calls, 6);
    EXPECT_FALSE(Path(String(dir / "all")).exists());
    CallCounter stopRemove;
    // Order is t, f, a, g, then a/b as call 5: files go before subdirectories.
    stopRemove.stopAt = 5;  // on entering a/b
    EXPECT_EQ(thrown([&] { tree.remove(false, countCalls, &stopRemove); }).code(), 6009);
    EXPECT_EQ(dir.sh("cd t && find . | sort | tr '\\n' ' '"), ". ./a ./a/b ./a/b/h ");
    // The tree drops what was removed; only h is left in it.
    EXPECT_EQ(tree.stat().files, 1);
    tree.remove(false);
    EXPECT_FALSE(Path(String(dir / "t")).exists());
}

namespace {

// Puts a link to `outside` in the place of the directory t/a once the
// callback has been asked `at` times.
struct Swapper {
    std::string root;
    int at = 0;
    int calls = 0;
    bool swapped = false;
};

// On the at-th call, renames t/a to moved and puts a link to ../outside in its place; swapped
// records that both steps succeeded. It always returns false, so it never interrupts the removal.
bool swapDirForLink(void* data) {
    auto* s = static_cast<Swapper*>(data);
    if (++s->calls == s->at) {
        const std::string a = s->root + "/t/a";
        s->swapped = rename(a.c_str(), (s->root + "/moved").c_str()) == 0 && symlink("../outside", a.c_str()) == 0;
    }
    return false;
}

}  // namespace

// A directory replaced by a link while the tree is removed: the removal
// keeps working in the directory it opened and never follows the link, so
// nothing outside the tree is touched.
TEST(ScanDirRemove, ADirectorySwappedForALinkIsNotFollowed) {
    const struct {
        const char* name;
        int at;
        int code;              // what remove throws, 0 for nothing
        const char* leftOver;  // of the tree, besides outside/
    } cases[] = {
        // Before a is opened: the link in its place is removed as a link.
        {"on entering", 3, 0, "./moved ./moved/g1 ./moved/g2 "},
        // After a is opened: its files go from where it was moved to, and
        // the link is not taken for it.
        {"after its first file", 4, ENOTDIR, "./moved ./t ./t/a "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.sh("mkdir -p outside t/a && printf 1 > t/f && printf 1 > t/a/g1 && printf 2 > t/a/g2"
               " && printf keep > outside/g1 && printf keep > outside/g2 && printf keep > outside/f");
        ScanDir tree(Path(String(dir / "t")), true, String());
        Swapper swap;
        swap.root = dir.path();
        swap.at = c.at;
        if (c.code)
            EXPECT_EQ(thrown([&] { tree.remove(false, swapDirForLink, &swap); }).code(), c.code);
        else
            tree.remove(false, swapDirForLink, &swap);
        EXPECT_TRUE(swap.swapped);
        // The files in outside, which the link points at, are all still intact.
        EXPECT_EQ(dir.sh("cat outside/f outside/g1 outside/g2"), "keepkeepkeep");
        // outside is excluded; only what is left of the tree and of the moved directory is
        // compared.
        EXPECT_EQ(dir.sh("find . ! -path './outside*' | sort | tr '\\n' ' '"), std::string(". ") + c.leftOver);
    }
}

TEST(ScanDirMove, RenamesOrMovesPieceByPiece) {
    TempDir dir;
    makeTree(dir / "t", 31, true);
    dir.sh("cp -a t reference");
    ScanDir tree(Path(String(dir / "t")), true, String());
    // Moving updates the tree's own full path to the new place.
    tree.move(Path(String(dir / "moved")));
    EXPECT_FALSE(Path(String(dir / "t")).exists());
    EXPECT_EQ(str(tree.fullPath()), dir / "moved");
    // cp -a kept a reference, so the moved tree must match it exactly.
    EXPECT_EQ(ShellOracle::run("diff -r " + q(dir / "reference") + " " + q(dir / "moved")).status, 0);

    // Into an existing directory: the contents are merged in.
    dir.sh("mkdir -p into/moved2 && printf old > into/moved2/extra");
    ScanDir again(Path(String(dir / "moved")), true, String());
    // Also makes a subdirectory that the moved tree has (or "x" if it has none), so the merge must
    // enter an existing directory.
    dir.sh("mkdir -p into/moved2/" + str(again.subDirs().empty() ? String("x") : again.subDirs().front()->name()));
    again.move(Path(String(dir / "into/moved2")));
    EXPECT_FALSE(Path(String(dir / "moved")).exists());
    // The result is the reference tree plus the file already there.
    EXPECT_EQ(ShellOracle::run("diff -r " + q(dir / "reference") + " " + q(dir / "into/moved2")).out,
              "Only in " + dir / "into/moved2: extra\n");

    // Moving a tree into itself is refused before anything is touched.
    ScanDir self(Path(String(dir / "into")), true, String());
    // The target lies inside the tree itself, so the move is refused with EINVAL.
    Error e = thrown([&] { self.move(Path(String(dir / "into/moved2/inner"))); });
    EXPECT_EQ(e.code(), EINVAL);
    // diff still reports the extra file, and it still exists, so nothing was moved.
    EXPECT_EQ(ShellOracle::run("diff -r " + q(dir / "reference") + " " + q(dir / "into/moved2")).status, 1);
    EXPECT_TRUE(Path(String(dir / "into/moved2/extra")).exists());
}

TEST(ScanDirMove, AcrossFileSystems) {
    struct stat tmp {}, shm {};
    // A rename cannot join two file systems; without separate devices this case cannot be shown.
    if (stat("/tmp", &tmp) != 0 || stat("/dev/shm", &shm) != 0 || tmp.st_dev == shm.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another file system than /tmp";
    TempDir dir;
    // mkdtemp fills in the X characters of the buffer in place.
    char other[] = "/dev/shm/pelto-move-XXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    const std::string target = std::string(other) + "/moved";
    makeTree(dir / "t", 41, true);
    // Gives the top-level f0 file a fixed time, so keeping its time can be checked after the move.
    dir.sh("cp -a t reference && touch -d @1234567890 t/f0*");
    const std::string time = dir.sh("stat -c %Y t/f0*");
    ScanDir tree(Path(String(dir / "t")), true, String());
    tree.move(Path(String(target)));
    EXPECT_FALSE(Path(String(dir / "t")).exists());
    EXPECT_EQ(ShellOracle::run("diff -r " + q(dir / "reference") + " " + q(target)).status, 0);
    EXPECT_EQ(ShellOracle::out("stat -c %Y " + q(target) + "/f0*"), time);
    // The directory link arrives as a link with its relative target unchanged.
    EXPECT_EQ(ShellOracle::out("readlink " + q(target + "/ldir")), "ldir_target");
    // The directory on the other file system is outside TempDir, so it is removed here.
    ShellOracle::run("rm -rf " + q(other));
}
