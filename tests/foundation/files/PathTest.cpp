/*
 * Checks Path against outside judges: shell commands run in a temporary directory (stat, realpath,
 * df, readlink, bash pattern matching), plus direct system calls. Text handling is driven by
 * tables of input and expected output. Queries and changes act on real entries made by
 * TempDir::sh, and failures are caught with thrown() and checked for error code and message text.
 * The copyFile tests pass probe callbacks that count blocks, shrink the source or record the
 * target's mode between blocks. Tests that change process-wide state (environment, umask, current
 * directory, foundation init, resource limits) restore it with guards, explicit calls or a forked
 * child.
 */
#include "foundation/files/Path.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/base/Error.h"
#include "foundation/runtime/Kolm.h"
#include "foundation/log/OutLog.h"
#include "tests/support/ShellOracle.h"
#include "tests/support/Thrown.h"

using namespace Kolm;
using TestSupport::thrown;
using ShellOracle::q;
using ShellOracle::TempDir;

namespace {

// Turns a Kolm String into std::string so EXPECT_EQ can compare and print it as plain text.
std::string str(const String& s) { return s.toStdString(); }


// Compares the last tail.size() bytes of text with tail. The size check comes first so the
// subtraction cannot wrap. An empty tail always matches.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Restores an environment variable when the test ends.
class EnvGuard {
public:
    // Records whether the variable was set at all, not just its value, so the destructor can unset
    // it again rather than leave it set to an empty string.
    explicit EnvGuard(const char* name) : m_name(name) {
        const char* v = getenv(name);
        m_had = v != nullptr;
        if (v) m_value = v;
    }
    ~EnvGuard() {
        if (m_had)
            setenv(m_name, m_value.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name passed in must outlive the guard; a string literal
    // does.
    const char* m_name;
    bool m_had;
    std::string m_value;
};

}  // namespace

// The normal form drops one trailing slash but keeps a lone "/" ("a//" gives "a/", "C:/" gives
// "C:"). It resolves neither "." nor "..", and a null String stays distinct from the empty path.
TEST(PathText, NormalFormJoiningAndParts) {
    const struct {
        const char* in;
        const char* normal;
    } forms[] = {
        // Names are bytes here: blanks and backslashes belong to them.
        {" C:\\data\\ ", " C:\\data\\ "}, {"t.mp3 ", "t.mp3 "}, {" t.mp3", " t.mp3"}, {"out\\put.png", "out\\put.png"},
        {"/", "/"}, {"C:", "C:"}, {"C:/", "C:"}, {"a//", "a/"}, {"dir/ ", "dir/ "},
        {"/a/./b/../c/", "/a/./b/../c"}, {"\t/x y/\n", "\t/x y/\n"}, {"", ""}, {"x", "x"},
    };
    for (const auto& f : forms) EXPECT_EQ(str(Path(f.in)), f.normal) << '"' << f.in << '"';
    EXPECT_TRUE(Path(String()).isNull());
    // The wide-string constructor keeps backslashes as bytes, the trailing one included, since
    // only '/' counts as a separator.
    EXPECT_EQ(str(Path(L"\\w\\ide\\")), "\\w\\ide\\");

    const struct {
        const char* base;
        const char* add;
        const char* joined;
    } joins[] = {
        {"/", "etc", "/etc"}, {"/a", "/b", "/a/b"}, {"/a", "b/", "/a/b"}, {"", "b", "b"}, {"a", "", "a"}, {"C:/", "x", "C:/x"},
    };
    // Joining never lets a leading slash of the added part replace the base ("/a" + "/b" gives
    // "/a/b"). It drops a trailing slash of the added part, returns the other side when either is
    // empty, and keeps the slash of "C:/".
    for (const auto& j : joins) EXPECT_EQ(str(Path(j.base) / String(j.add)), j.joined) << j.base << " + " << j.add;
    Path p("/usr");
    // In-place joining behaves like operator/.
    p /= "lib";
    EXPECT_EQ(str(p), "/usr/lib");

    // fileName(false) drops only the part after the last dot ("libx.so.1" gives "libx.so"). A
    // leading dot counts as one (".profile" has an empty bare name). A dot inside a directory name
    // does not ("/a/b.c/d" has no extension).
    const struct {
        const char* path;
        const char* name;
        const char* bare;
        const char* ext;  // null: the null string
        const char* dir;  // null: the null path
    } parts[] = {
        {"/usr/lib/libx.so.1", "libx.so.1", "libx.so", "1", "/usr/lib"},
        {".profile", ".profile", "", "profile", nullptr},
        {"README", "README", "README", nullptr, nullptr},
        {"/x", "x", "x", nullptr, ""},
        {"dir/", "dir", "dir", nullptr, nullptr},
        {"/a/b.c/d", "d", "d", nullptr, "/a/b.c"},
    };
    for (const auto& c : parts) {
        SCOPED_TRACE(c.path);
        Path path(c.path);
        EXPECT_EQ(str(path.fileName()), c.name);
        EXPECT_EQ(str(path.fileName(false)), c.bare);
        if (c.ext)
            EXPECT_EQ(str(path.fileExt()), c.ext);
        else
            EXPECT_TRUE(path.fileExt().isNull());
        // Null and empty directories differ: "/x" gives a non-null empty directory, while a name
        // without any slash gives the null path.
        if (c.dir) {
            EXPECT_FALSE(path.filePath().isNull());
            EXPECT_EQ(str(path.filePath()), c.dir);
        } else {
            EXPECT_TRUE(path.filePath().isNull());
        }
    }
    // An empty path has a null file name, not an empty one.
    EXPECT_TRUE(Path("").fileName().isNull());
    // Root keeps its slash after normalising, so it reports a trailing slash.
    EXPECT_TRUE(Path("/").hasTrailSlash());
    EXPECT_FALSE(Path("/a").hasTrailSlash());
}

TEST(PathText, ConstantsSlashesAndSpecialCharacters) {
    EXPECT_EQ(str(Path::slash()), "/");
    EXPECT_EQ(str(Path::backSlash()), "\\");
    EXPECT_EQ(str(Path::dot()), ".");
    EXPECT_EQ(str(Path::colon()), ":");
    // On this platform the list separator and the colon are the same character.
    EXPECT_EQ(str(Path::devider()), ":");
    EXPECT_EQ(str(Path::root()), "/");
    EXPECT_EQ(str(Path::tmpDir()), "/tmp");
    EXPECT_EQ(str(Path("/a/b c/d").toWinSlashes()), "\\a\\b c\\d");
    // A POSIX path comes back unchanged from toUNC with these flags.
    EXPECT_EQ(str(Path("/a/b").toUNC(true, false)), "/a/b");
    // Each of % * : ; < > ? | becomes the given character, while both kinds of slash and non-ASCII
    // bytes stay as they are.
    EXPECT_EQ(str(Path::replaceSpecChars(String("a%b*c:d;e<f>g?h|i/j\\kä"), '_')), "a_b_c_d_e_f_g_h_i/j\\kä");
}

// bash's own pattern matching ([[ text == pattern ]] in the C locale) decides
// every case; fnmatch without flags must agree with it.
TEST(PathWildcard, AgreesWithBashPatternMatching) {
    // The cases cover case sensitivity, '*' crossing '/', leading dots, both negation forms,
    // classes, escapes, a lone '[', and empty text or pattern.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"photo.JPG", "*.jpg"}, {"photo.jpg", "*.jpg"}, {"a/b/c.txt", "*.txt"}, {"a/b", "a?b"},
        {".hidden", "*"}, {".hidden", "?hidden"}, {"abc", "a[bx]c"}, {"abc", "a[!b]c"},
        {"abc", "a[^b]c"}, {"a-c", "a[a-]c"}, {"a]c", "a[]]c"}, {"abc", "a[a-c]c"},
        {"aXc", "a[[:upper:]]c"}, {"a1c", "a[[:alpha:]]c"}, {"a*c", "a\\*c"}, {"abc", "a\\*c"},
        {"a[c", "a[c"}, {"", "*"}, {"", ""}, {"x", ""}, {"abc", "*b*"}, {"abc", "*?*?*?*?"},
        {"ab", "a*b*"}, {"file.tar.gz", "*.*.gz"}, {"READ ME", "READ?ME"}, {"a\\b", "a\\\\b"},
        {"report-2024.txt", "report-[0-9][0-9][0-9][0-9].txt"}, {"x.TXT", "*.[tT][xX][tT]"},
    };
    TempDir dir;
    {
        // Pairs are written NUL-separated so blanks and backslashes survive, and the block closes
        // the stream so the file is complete before bash reads it.
        std::ofstream f(dir / "cases", std::ios::binary);
        for (const auto& [text, pattern] : cases) f << text << '\0' << pattern << '\0';
    }
    // The unquoted $p on the right of == is taken as a pattern. IFS= and -r keep blanks and
    // backslashes intact, and read -d '' stops at each NUL.
    const std::string script = "while IFS= read -r -d '' t && IFS= read -r -d '' p; do "
                               "if [[ $t == $p ]]; then echo 1; else echo 0; fi; done < " +
                               q(dir / "cases");
    // LC_ALL=C makes ranges and classes follow byte values on both sides.
    const auto answers = ShellOracle::lines(ShellOracle::out("LC_ALL=C bash -c " + q(script)));
    // ASSERT stops the test if bash gave a different number of answers, because the indices below
    // would then pair wrong cases.
    ASSERT_EQ(answers.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(Path::isWildcardMatch(String(cases[i].first), String(cases[i].second)), answers[i] == "1")
            << "text '" << cases[i].first << "' pattern '" << cases[i].second << "'";
}

TEST(PathQueries, KindsOfEntries) {
    TempDir dir;
    // Makes one entry of each kind: directory, file, links to each, a dangling link and a FIFO.
    dir.sh("mkdir d && printf abc > f && ln -s f lf && ln -s d ld && ln -s missing dangling && mkfifo fifo");
    const struct {
        const char* name;
        bool exists, isDir, isFile, isLink;
    } kinds[] = {
        {"d", true, true, false, false},           {"f", true, false, true, false},
        {"lf", true, false, true, true},           {"ld", true, true, false, true},
        {"dangling", false, false, false, true},   {"fifo", true, false, false, false},
        {"none", false, false, false, false},
    };
    // exists, isDir and isFile follow links, while isSymLink looks at the entry itself. A FIFO
    // exists but is neither file nor directory.
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        Path p(String(dir / k.name));
        EXPECT_EQ(p.exists(), k.exists);
        EXPECT_EQ(p.isDir(), k.isDir);
        EXPECT_EQ(p.isFile(), k.isFile);
        EXPECT_EQ(p.isSymLink(), k.isLink);
        struct stat st {};
        // fileStat follows links and so fails on the dangling one, while fileLStat succeeds for
        // any entry that is there, link or not.
        EXPECT_EQ(fileStat(st, &p), k.exists);
        EXPECT_EQ(fileLStat(st, &p), k.exists || k.isLink);
    }
    // A null and an empty path both answer false to every query instead of throwing.
    for (const Path& empty : {Path(), Path("")}) {
        EXPECT_FALSE(empty.isReadOnly());
        EXPECT_FALSE(empty.isExecutable());
        EXPECT_FALSE(empty.exists());
        EXPECT_FALSE(empty.isDir());
        EXPECT_FALSE(empty.isFile());
        EXPECT_FALSE(empty.isSymLink());
    }
    struct stat st {};
    // A null Path pointer makes fileStat return false.
    EXPECT_FALSE(fileStat(st, nullptr));
}

TEST(PathQueries, SizeTimesAndModesAgreeWithStat) {
    TempDir dir;
    // Sets a known size, access time 1000000000, modification time 1200000000 and mode 0640
    // through the shell.
    dir.sh("head -c 12345 /dev/zero > f && touch -a -d @1000000000 f && touch -m -d @1200000000 f && chmod 0640 f");
    Path f(String(dir / "f"));
    EXPECT_EQ(f.fileSize(), std::stoll(dir.sh("stat -c %s f")));
    long access = 0, modification = 0;
    f.getTime(&access, &modification);
    EXPECT_EQ(std::to_string(access) + " " + std::to_string(modification), dir.sh("stat -c '%X %Y' f"));
    // Null output pointers are accepted and simply not filled.
    f.getTime(nullptr, nullptr);

    EXPECT_FALSE(f.isExecutable());
    // setExecutable(true) adds an execute bit for owner, group and others: 0640 becomes 0751.
    // Clearing it again and setting read-only removes the write bits, giving 0440.
    f.setExecutable(true);
    EXPECT_EQ(dir.sh("stat -c %a f"), "751");
    EXPECT_TRUE(f.isExecutable());
    f.setExecutable(false);
    f.setReadOnly(true);
    EXPECT_EQ(dir.sh("stat -c %a f"), "440");
    // Writable again as `chmod +w` makes it, under the same umask.
    f.setReadOnly(false);
    // Making the file writable must match what `chmod +w` does on a copy, which depends on the
    // umask.
    EXPECT_EQ(dir.sh("stat -c %a f"), dir.sh("cp f g && chmod 0440 g && chmod +w g && stat -c %a g"));
    EXPECT_EQ(thrown([] { Path(String("/proc/nonexistent-entry/x")).setReadOnly(false); }).code(), ENOENT);
    // `chmod +w` adds only write bits the umask allows: from 0440, umask 0 gives 0662, umask 002
    // gives 0660 and umask 077 gives 0640.
    for (int mask : {0, 002, 077}) {
        const mode_t saved = umask(static_cast<mode_t>(mask));
        f.setReadOnly(true);
        f.setReadOnly(false);
        const std::string ours = dir.sh("stat -c %a f");
        const std::string theirs = dir.sh("chmod 0440 g && chmod +w g && stat -c %a g");
        // The umask is put back before the check, so a failed expectation cannot leave it changed
        // for later tests.
        umask(saved);
        EXPECT_EQ(ours, theirs) << "umask " << mask;
    }
    // Resets the mode under the test's own umask before the time checks.
    f.setReadOnly(true);
    f.setReadOnly(false);

    // The first argument sets the access time and the second the modification time; a 0 in either
    // one leaves that time as it was.
    f.setTime(1300000000, 0);  // 0 keeps the modification time
    EXPECT_EQ(dir.sh("stat -c '%X %Y' f"), "1300000000 1200000000");
    f.setTime(0, 1400000000);
    EXPECT_EQ(dir.sh("stat -c '%X %Y' f"), "1300000000 1400000000");

    Path none(String(dir / "none"));
    // Each call on a missing entry must throw ENOENT, with a text that names the path and ends
    // with the method and the failing call. setTime reads the old times through stat only when one
    // argument is 0; with both given it goes straight to utime.
    const struct {
        const char* suffix;
        std::function<void()> call;
    } failures[] = {
        {": fileSize", [&] { none.fileSize(); }},
        {": getTime:fileStat", [&] { none.getTime(nullptr, nullptr); }},
        {": isExecutable:stat", [&] { none.isExecutable(); }},
        {": setTime:stat", [&] { none.setTime(0, 5); }},
        {": setTime:utime", [&] { none.setTime(5, 5); }},
        {": setReadOnly:stat", [&] { none.setReadOnly(true); }},
        {": resolveAbsolute:realpath", [&] { none.resolveAbsolute(); }},
        {": unlink", [&] { none.delFile(); }},
        {": rmdir", [&] { none.delDir(); }},
        {": chdir", [&] { none.setCurrentDir(); }},
    };
    for (const auto& c : failures) {
        Error e = thrown(c.call);
        EXPECT_EQ(e.code(), ENOENT) << c.suffix;
        EXPECT_TRUE(endsWith(str(e.text()), c.suffix)) << str(e.text());
        EXPECT_NE(str(e.text()).find(dir / "none"), std::string::npos) << str(e.text());
    }
}

// Whether a write would be allowed is the system's question: `test -w`
// answers it through access(2), for root and everybody else alike.
TEST(PathQueries, ReadOnlyAsTheSystemSeesIt) {
    TempDir dir;
    dir.sh("printf x > w && printf x > r && chmod 0444 r && mkdir d && mkfifo fifo");
    for (const char* name : {"w", "r", "d", "fifo"}) {
        // Exit status 0 from `test -w` means writable.
        const bool writable = ShellOracle::run("test -w " + q(dir / name)).status == 0;
        // A FIFO without a reader must be answered without waiting for one.
        EXPECT_EQ(Path(String(dir / name)).isReadOnly(), !writable) << name;
    }
    // A missing entry throws rather than answering false.
    Error e = thrown([&] { Path(String(dir / "none")).isReadOnly(); });
    EXPECT_EQ(e.code(), ENOENT);
}

TEST(PathQueries, SpaceAgreesWithDf) {
    TempDir dir;
    Path p(String(dir.path()));
    const int64_t total = p.spaceTotal();
    const int64_t free = p.spaceFree();
    // df -B1 prints the size and avail columns in bytes; the pipeline keeps its last line and
    // splits it into two numbers.
    const auto df = ShellOracle::lines(ShellOracle::out("df -B1 --output=size,avail " + q(dir.path()) + " | tail -n 1 | tr -s ' ' '\\n' | sed '/^$/d'"));
    ASSERT_EQ(df.size(), 2u);
    EXPECT_EQ(total, std::stoll(df[0]));
    // Others write to the same disk meanwhile: free space only roughly agrees.
    EXPECT_NEAR(static_cast<double>(free), static_cast<double>(std::stoll(df[1])), 512.0 * 1024 * 1024);
    EXPECT_LE(free, total);
    Error e = thrown([&] { Path(String(dir / "none")).spaceTotal(); });
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_TRUE(endsWith(str(e.text()), "spaceTotal:statvfs"));
    // spaceFree reports its failure with a different suffix than spaceTotal.
    EXPECT_TRUE(endsWith(str(thrown([&] { Path(String(dir / "none")).spaceFree(); }).text()), "statvfs:statvfs"));
}

TEST(PathQueries, RealPathsAgreeWithRealpath) {
    TempDir dir;
    // lb points to a/b, and a/b/up points back to a, so "lb/up" resolves to dir/a.
    dir.sh("mkdir -p a/b && ln -s a/b lb && ln -s .. a/b/up");
    const char* forms[] = {"a/b", "lb", "a/./b/../b", "lb/up", "a//b/"};
    for (const char* form : forms) {
        Path p(String(dir / form));
        // dir.sh runs inside the temporary directory, so realpath gets the relative form.
        EXPECT_EQ(str(p.resolveAbsolute()), dir.sh("realpath " + q(form))) << form;
    }
    // Paths match when they resolve to the same place. A null path matches an empty one but never
    // a real directory, in either order.
    EXPECT_TRUE(Path::compareRealPath(Path(String(dir / "lb")), Path(String(dir / "a/b/"))));
    EXPECT_FALSE(Path::compareRealPath(Path(String(dir / "lb/up")), Path(String(dir / "a/b"))));
    EXPECT_TRUE(Path::compareRealPath(Path(), Path("")));
    EXPECT_FALSE(Path::compareRealPath(Path(), Path(String(dir.path()))));
    EXPECT_FALSE(Path::compareRealPath(Path(String(dir.path())), Path("")));

    // The current directory is saved and set back afterwards so later tests do not run from the
    // temporary directory.
    const Path before = Path::currentDir();
    Path(String(dir / "lb")).setCurrentDir();
    // getcwd names the real place; `pwd -P` in the same directory agrees.
    EXPECT_EQ(str(Path::currentDir()), ShellOracle::out("cd " + q(dir / "lb") + " && pwd -P"));
    before.setCurrentDir();
    EXPECT_EQ(str(Path::currentDir()), str(before));
}

TEST(PathChanges, DirectoriesAndTrees) {
    TempDir dir;
    Path d(String(dir / "d"));
    // mkDir(true) accepts an existing directory, while mkDir(false) throws EEXIST with a text
    // ending ": mkdir".
    d.mkDir(false);
    EXPECT_EQ(dir.sh("stat -c %F d"), "directory");
    d.mkDir(true);  // already there: quiet
    Error e = thrown([&] { d.mkDir(false); });
    EXPECT_EQ(e.code(), EEXIST);
    EXPECT_TRUE(endsWith(str(e.text()), ": mkdir")) << str(e.text());

    Path tree(String(dir / "t/a/b/c"));
    // Creates every missing level. A second call on the finished tree must not throw.
    tree.mkDirTree();
    EXPECT_EQ(dir.sh("find t -type d | sort | tr '\\n' ' '"), "t t/a t/a/b t/a/b/c ");
    tree.mkDirTree();

    dir.sh("printf x > file");
    // A file standing in the way of a level gives code 6000 with the full path in the text; a null
    // path gives 6005.
    e = thrown([&] { Path(String(dir / "file/sub/x")).mkDirTree(); });
    EXPECT_EQ(e.code(), 6000);
    EXPECT_EQ(str(e.text()), "cannot create dir: " + dir / "file/sub/x");
    EXPECT_EQ(thrown([] { Path().mkDirTree(); }).code(), 6005);

    // A link to a directory is removed itself; the directory stays.
    dir.sh("mkdir target && printf keep > target/k && ln -s target link");
    Path(String(dir / "link")).delDir();
    EXPECT_EQ(dir.sh("ls target; test ! -e link && echo gone"), "k\ngone");
    // delDir removes only an empty leaf; a non-empty directory throws ENOTEMPTY.
    Path(String(dir / "t/a/b/c")).delDir();
    EXPECT_FALSE(Path(String(dir / "t/a/b/c")).exists());
    e = thrown([&] { Path(String(dir / "t")).delDir(); });
    EXPECT_EQ(e.code(), ENOTEMPTY);
}

TEST(PathChanges, MoveAndSymLink) {
    TempDir dir;
    dir.sh("printf data > a");
    Path a(String(dir / "a")), b(String(dir / "b"));
    // A second move finds the source gone. Its text is the system's message for errno 2, taken
    // from Python's os.strerror, then " : rename : " and both paths.
    a.move(b);
    EXPECT_EQ(dir.sh("cat b; echo; test ! -e a && echo moved"), "data\nmoved");
    Error e = thrown([&] { a.move(b); });
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_EQ(str(e.text()), ShellOracle::out("python3 -c 'import os; print(os.strerror(2))'") + " : rename : " + dir / "a" +
                                 " -> " + dir / "b");

    // The receiver is the link's target and the argument is the new link. Making it again throws
    // EEXIST.
    b.symLink(Path(String(dir / "l")));
    EXPECT_EQ(dir.sh("readlink l"), dir / "b");
    e = thrown([&] { b.symLink(Path(String(dir / "l"))); });
    EXPECT_EQ(e.code(), EEXIST);
    EXPECT_TRUE(endsWith(str(e.text()), dir / "b -> " + dir / "l : symLink")) << str(e.text());
}

namespace {

// copyFile calls the callback with this struct between blocks; a true return interrupts the copy.
struct CopyProbe {
    int calls = 0;
    int stopAt = -1;          // interrupt on this call
    std::string shrinkPath;   // truncated on the first call
    off_t shrinkTo = 0;
};

// On the first call it may truncate the source to imitate a file shrinking during the copy. It
// returns true only on call stopAt, so the default -1 never interrupts.
bool copyProbe(void* data) {
    auto* probe = static_cast<CopyProbe*>(data);
    ++probe->calls;
    if (probe->calls == 1 && !probe->shrinkPath.empty()) {
        EXPECT_EQ(truncate(probe->shrinkPath.c_str(), probe->shrinkTo), 0);
    }
    return probe->calls == probe->stopAt;
}

}  // namespace

TEST(PathCopyFile, ContentsModesAndOverwriteRules) {
    TempDir dir;
    // A 200000-byte random source with mode 0751, an empty file, and a target already holding
    // "old".
    dir.sh("head -c 200000 /dev/urandom > src && chmod 0751 src && : > empty && printf old > dst");
    Path src(String(dir / "src"));
    CopyProbe probe;
    // The copy must match byte for byte and carry the source's mode.
    src.copyFile(Path(String(dir / "copy")), false, copyProbe, &probe);
    EXPECT_EQ(dir.sh("cmp src copy && stat -c %a copy"), "751");
    EXPECT_EQ(probe.calls, 4);  // 65536-byte blocks: 3 full and one of 3392

    CopyProbe once;
    // Even an empty source makes one callback call.
    Path(String(dir / "empty")).copyFile(Path(String(dir / "empty2")), false, copyProbe, &once);
    EXPECT_EQ(once.calls, 1);
    EXPECT_EQ(dir.sh("stat -c %s empty2"), "0");

    // Without overwrite an existing target gives 6006 and keeps its contents; with overwrite it is
    // replaced.
    Error e = thrown([&] { src.copyFile(Path(String(dir / "dst")), false); });
    EXPECT_EQ(e.code(), 6006);
    EXPECT_EQ(str(e.text()), "Path::copyFile: exists() " + dir / "dst");
    EXPECT_EQ(dir.sh("cat dst"), "old");
    src.copyFile(Path(String(dir / "dst")), true);
    EXPECT_EQ(dir.sh("cmp src dst && echo same"), "same");

    // Copying a file onto itself (here through a link) must not truncate it.
    dir.sh("ln -s src alias");
    e = thrown([&] { src.copyFile(Path(String(dir / "alias")), true); });
    // Refused with code 6005 and the source size unchanged.
    EXPECT_EQ(e.code(), 6005);
    EXPECT_EQ(dir.sh("stat -c %s src"), "200000");

    dir.sh("mkdir sub");
    // A directory source throws EISDIR and a missing one ENOENT; neither leaves a target behind.
    e = thrown([&] { Path(String(dir / "sub")).copyFile(Path(String(dir / "subcopy")), true); });
    EXPECT_EQ(e.code(), EISDIR);
    EXPECT_FALSE(Path(String(dir / "subcopy")).exists());
    EXPECT_EQ(thrown([&] { Path(String(dir / "none")).copyFile(Path(String(dir / "x")), true); }).code(), ENOENT);
    EXPECT_FALSE(Path(String(dir / "x")).exists());
}

TEST(PathCopyFile, InterruptionAndAShrinkingSource) {
    TempDir dir;
    dir.sh("head -c 200000 /dev/urandom > src");
    CopyProbe stop;
    // Stopping after the first block throws 6009 and leaves exactly one 65536-byte block in the
    // target.
    stop.stopAt = 1;
    Error e = thrown([&] { Path(String(dir / "src")).copyFile(Path(String(dir / "part")), true, copyProbe, &stop); });
    EXPECT_EQ(e.code(), 6009);
    EXPECT_EQ(dir.sh("stat -c %s part"), "65536");  // the partial target stays

    CopyProbe shrink;
    shrink.shrinkPath = dir / "src";
    // The first block (65536 bytes) is already read when the source drops to 70000, so the copy
    // ends at the new end after 4464 more bytes, without error.
    shrink.shrinkTo = 70000;
    Path(String(dir / "src")).copyFile(Path(String(dir / "short")), true, copyProbe, &shrink);
    EXPECT_EQ(dir.sh("cmp src short && stat -c %s short"), "70000");
}

namespace {

// Records the target's permission bits at every block of a copy.
struct ModeProbe {
    std::string target;
    std::vector<std::string> seen;
    int stopAt = -1;
};

// Stores the target's permission bits in octal, or "none" while it does not exist. Four octal
// digits and the terminator fit in the 8-byte buffer.
bool modeProbe(void* data) {
    auto* probe = static_cast<ModeProbe*>(data);
    struct stat st {};
    char mode[8] = "none";
    if (stat(probe->target.c_str(), &st) == 0) snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    probe->seen.push_back(mode);
    return static_cast<int>(probe->seen.size()) == probe->stopAt;
}

// The umask of the process for the time of a test.
class UmaskGuard {
public:
    // umask returns the previous mask, which the destructor puts back.
    explicit UmaskGuard(mode_t mask) : m_old(umask(mask)) {}
    ~UmaskGuard() { umask(m_old); }

private:
    mode_t m_old;
};

}  // namespace

// A private file must not be readable by others through its copy, neither
// while the copy is made nor when it is cut short: the target stays
// owner-only until the copy is complete, and gets the source's bits last.
TEST(PathCopyFile, TargetStaysPrivateUntilComplete) {
    // Under umask 022 a plainly created file would be readable by all, so the 600 seen below comes
    // from copyFile.
    UmaskGuard mask(022);
    TempDir dir;
    dir.sh("head -c 200000 /dev/urandom > src && printf old > existing && chmod 0644 existing");
    const struct {
        const char* name;
        const char* sourceMode;
        const char* target;
        bool overwrite;
    } cases[] = {
        {"new target", "600", "new", false},
        {"new target, overwrite allowed", "640", "new2", true},
        {"existing target overwritten", "600", "existing", true},
        {"executable source", "750", "new3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.sh(std::string("chmod ") + c.sourceMode + " src");
        ModeProbe probe;
        probe.target = dir / c.target;
        Path(String(dir / "src")).copyFile(Path(String(probe.target)), c.overwrite, modeProbe, &probe);
        // 200000 bytes give four callback calls, and the target is 0600 at each one, including the
        // 0644 file that is overwritten. Only at the end does it carry the source's bits.
        EXPECT_EQ(probe.seen, std::vector<std::string>(4, "600"));
        EXPECT_EQ(dir.sh(std::string("cmp src ") + c.target + " && stat -c %a " + c.target), c.sourceMode);
    }

    // An interrupted copy is left behind, owner-only.
    dir.sh("chmod 0644 src");
    ModeProbe stop;
    stop.target = dir / "part";
    // Stopping at the second call leaves two blocks (131072 bytes), still 0600 although the source
    // is 0644.
    stop.stopAt = 2;
    EXPECT_EQ(thrown([&] { Path(String(dir / "src")).copyFile(Path(String(stop.target)), false, modeProbe, &stop); }).code(),
              6009);
    EXPECT_EQ(dir.sh("stat -c '%s %a' part"), "131072 600");
}

// A copy that fails half-way (here: the file-size limit, as a full disk
// would) leaves no partial target behind, whether it was new or replaced an
// old file. The limit is set in a child so the test runner keeps its own.
TEST(PathCopyFile, AFailedWriteRemovesThePartialTarget) {
    TempDir dir;
    dir.sh("head -c 200000 /dev/urandom > src && printf old > existing");
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite);
        const std::string target = dir / (overwrite ? "existing" : "new");
        // The child alone takes the 100000-byte file-size limit.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
            // child.
            signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit = {100000, 100000};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(90);
            try {
                Path(String(dir / "src")).copyFile(Path(String(target)), overwrite);
            } catch (const Error& e) {
                const std::string text = e.text().toStdString();
                // Exit codes 91 to 93 tell the failure kinds apart; 0 only when an EFBIG error
                // names the target.
                _exit(e.code() == EFBIG && text.find(target) != std::string::npos ? 0 : 91);
            } catch (...) {
                _exit(92);
            }
            // _exit skips the test runner's exit handlers in the forked copy.
            _exit(93);  // nothing thrown
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // The target is gone in both rounds, so even an overwritten file loses its old contents.
        EXPECT_FALSE(Path(String(target)).exists());
    }
    // Only src remains, so no temporary file is left behind either.
    EXPECT_EQ(dir.sh("ls"), "src");
}

TEST(PathPlaces, HomeConfigAndExecutable) {
    EnvGuard home("HOME");
    TempDir dir;
    dir.sh("mkdir h && ln -s h hl && printf x > f");
    // HOME points through a link and ends in a slash; homeDir must return the resolved real
    // directory.
    setenv("HOME", (dir / "hl/").c_str(), 1);
    EXPECT_EQ(str(Path::homeDir()), dir.sh("realpath h"));
    EXPECT_EQ(str(Path::userLocalConfigDir()), dir.sh("realpath h") + "/" + program_invocation_short_name);

    // Once the foundation runs, the name the host gave the log decides.
    Kolm::init(true, Kolm::InterfaceVersion);
    const String before = out().prompt(OutLog::LogSource);
    out().setPrompt(String("HostApp"), OutLog::LogSource);
    EXPECT_EQ(str(Path::userLocalConfigDir()), dir.sh("realpath h") + "/HostApp");
    out().setPrompt(before, OutLog::LogSource);
    Kolm::done();

    // A set directory that exists is resolved, one that does not exist is kept as given, and a
    // null String clears the setting.
    Path::setUserLocalConfigDir(String(dir / "hl"));
    EXPECT_EQ(str(Path::userLocalConfigDir()), dir.sh("realpath h"));
    Path::setUserLocalConfigDir(String(dir / "not/yet"));
    EXPECT_EQ(str(Path::userLocalConfigDir()), dir / "not/yet");
    Path::setUserLocalConfigDir(String());

    // HOME naming a file, and HOME unset, both throw code 2, each with its own text.
    setenv("HOME", (dir / "f").c_str(), 1);
    Error e = thrown([] { Path::homeDir(); });
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(str(e.text()), "User directory point to invalid place " + dir / "f");
    unsetenv("HOME");
    e = thrown([] { Path::homeDir(); });
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(str(e.text()), "Environment for user directory is not defined : HOME");
    e = thrown([] { Path::userLocalConfigDir(); });
    EXPECT_EQ(str(e.text()), "Environment for user local data is not defined : HOME");

    // Another process names this one's executable.
    EXPECT_EQ(str(Path::myselfExePath()), ShellOracle::out("readlink /proc/$PPID/exe"));
}

// A zero byte inside a path would make the system act on the part before it.
TEST(PathSafety, ZeroByteInsideIsRefused) {
    TempDir dir;
    dir.sh("printf keep > a");
    // The String is built with an explicit length so the zero byte stays inside it. delFile must
    // refuse with 6005 and leave the file "a" untouched.
    const std::string bytes = dir / std::string("a\0b", 3);
    Path p(String(reinterpret_cast<const unsigned char*>(bytes.data()),
                  StrCur(static_cast<int32_t>(bytes.size()), static_cast<int32_t>(bytes.size()))));
    EXPECT_EQ(thrown([&] { p.delFile(); }).code(), 6005);
    EXPECT_FALSE(p.exists());
    EXPECT_EQ(dir.sh("cat a"), "keep");
}

// A name longer than a first guess of a buffer must come back whole: the test
// program runs itself again from a deep directory and reports what it saw.
TEST(PathPlaces, ExecutableBehindALongPath) {
    // In the child run the test only prints what myselfExePath returns, for the parent to check.
    if (getenv("PELTO_PATH_DEEP_CHILD")) {
        std::printf("EXE=%s\n", str(Path::myselfExePath()).c_str());
        return;
    }
    TempDir dir;
    std::string deep = dir.path();
    while (deep.size() < 1500) deep += "/a-rather-long-directory-name-" + std::to_string(deep.size());
    ShellOracle::out("mkdir -p " + q(deep));
    const std::string self = str(Path::myselfExePath());
    const std::string copy = deep + "/pelto_tests";
    // Makes a hard link and falls back to a full copy when linking fails.
    ShellOracle::out("ln " + q(self) + " " + q(copy) + " 2>/dev/null || cp " + q(self) + " " + q(copy));
    // The child runs only this test, from the deep copy.
    const std::string out = ShellOracle::out("PELTO_PATH_DEEP_CHILD=1 " + q(copy) +
                                             " --gtest_filter=PathPlaces.ExecutableBehindALongPath");
    // The child must report the copy's full deep path, not a shortened one.
    EXPECT_NE(out.find("EXE=" + copy + "\n"), std::string::npos) << out.substr(0, 400);
}
