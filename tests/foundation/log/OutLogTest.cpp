/*
 * Checks how OutLog formats lines for the console, redirects them into files in a private
 * directory, rotates and sweeps those files, points descriptors 1 and 2 at a file, and keeps a
 * history, including use from several threads and at process level. Each test builds its own
 * OutLog and drives it only through its public calls. A TestClock given through setClock makes
 * timestamps and the sweep timer depend on the test alone. dateOracle formats the expected local
 * times with the external date command, and ZoneGuard fixes TZ so those times differ from UTC.
 * capture collects whatever a body writes to stdout and stderr.
 */
#include "foundation/log/OutLog.h"
#include "foundation/runtime/Print.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/runtime/Kolm.h"
#include "tests/support/ShellOracle.h"

namespace {

using ShellOracle::TempDir;
using ShellOracle::readFile;

using Kolm::Error;
using Kolm::OutLog;
using Kolm::Path;
using Kolm::String;
using Kolm::TimeStamp;
namespace fs = std::filesystem;

// A clock the test moves by hand: wall time and the monotonic tick advance
// together.
class TestClock : public OutLog::Clock {
public:
    // Wall time starts at the given Unix seconds, and the tick starts at the value in m_tick.
    explicit TestClock(long unixSeconds) : m_time(TimeStamp::fromTime_t(unixSeconds)) {}
    TimeStamp now() const override { return m_time; }
    int64_t tick() const override { return m_tick; }
    // Keeps both clocks in step: advancing 40 seconds adds 40.0 to the TimeStamp and 40,000,000 to
    // the tick, so code that stamps lines with now() and times intervals with tick() sees the same
    // elapsed time.
    void advance(long seconds) {
        m_time += static_cast<double>(seconds);
        m_tick += static_cast<int64_t>(seconds) * 1000000;
    }
    long unixTime() const { return m_time.asTime_t(); }

private:
    TimeStamp m_time;
    // Starts at 1,000,000, which is one second in the units advance uses.
    int64_t m_tick = 1000000;
};

// Returned as a Ref so the test can keep advancing the same clock that OutLog holds after
// setClock.
Kolm::Ref<TestClock> makeClock(long unixSeconds) { return Kolm::Ref<TestClock>(new TestClock(unixSeconds)); }

// Returns bare file names, directories and links included, sorted so comparisons with expected
// vectors do not depend on the order the directory is read in.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The C library's `date` formats local time independently of DateTime.
std::string dateOracle(long unixSeconds, const char* format) {
    // The format reaches the shell as one word, so it must contain no spaces; the formats used
    // below have none.
    std::string command = "date -d @" + std::to_string(unixSeconds) + " +" + format;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[128] = {};
    // If the pipe cannot be opened or yields nothing, the result is an empty text and the
    // comparison that uses it fails.
    std::string text = pipe && std::fgets(buffer, sizeof buffer, pipe) ? buffer : "";
    if (pipe) ::pclose(pipe);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Sets both access and modification time; AT_SYMLINK_NOFOLLOW changes a link's own times, not its
// target's. A failed ASSERT here only returns from this helper.
void setMTime(const std::string& path, long unixSeconds) {
    timespec times[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Overwrites the file with one line, then backdates it so the sweep sees it as old.
void touch(const std::string& path, long unixSeconds) {
    std::ofstream(path) << "old lines\n";
    setMTime(path, unixSeconds);
}

// Sets TZ for the test and puts it back afterwards.
class ZoneGuard {
public:
    // tzset makes the C library read the new TZ at once rather than keep the zone it loaded
    // before.
    explicit ZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ")) m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Calls tzset again after restoring, so later tests format times in the original zone.
    ~ZoneGuard() {
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was unset, so the destructor unsets it rather than setting it to an empty
    // value.
    std::optional<std::string> m_old;
};

struct Captured {
    std::string out;
    std::string err;
};

// Both streams are captured only around body, so the returned texts hold just what body wrote.
Captured capture(const std::function<void()>& body) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    body();
    Captured c;
    c.err = testing::internal::GetCapturedStderr();
    c.out = testing::internal::GetCapturedStdout();
    return c;
}

// 2024-03-05 10:11:12 UTC
constexpr long kFixedTime = 1709633472;

// Each case runs on a fresh OutLog so settings never carry over. A default console line is "."
// plus the source name plus "." plus the type's prompt, then " : " and the text; errors and
// warnings go to stderr, information and debug lines to stdout.
TEST(OutLog, ConsoleLineForms) {
    struct Case {
        const char* name;
        std::function<void(OutLog&)> run;
        const char* out;
        const char* err;
    } cases[] = {
        {"error", [](OutLog& l) { l.printError(String("x")); }, "", "..ERROR : x\n"},
        {"empty info is an empty line", [](OutLog& l) { l.printInfo(String("")); }, "\n", ""},
        {"source name in the prompt",
         [](OutLog& l) {
             // Setting the LogSource prompt fills the empty slot between the first two dots.
             l.setPrompt("MyApp", OutLog::LogSource);
             l.printWarning(String("text"));
         },
         "", ".MyApp.Warning : text\n"},
        {"place and line", [](OutLog& l) { l.printInfo("where", 12, "msg"); }, "..info : where(12) : msg\n", ""},
        {"place", [](OutLog& l) { l.printWarning("place", "msg"); }, "", "..Warning : place : msg\n"},
        {"debug above the level is dropped",
         [](OutLog& l) {
             // Level 3 is above the set level 2, so the line is dropped and neither stream
             // receives anything.
             l.setDebugLevel(2);
             l.printDebug(3, "x");
         },
         "", ""},
        // The first '.' is the empty source name's, as for every console line.
        {"debug at the level",
         [](OutLog& l) {
             l.setDebugLevel(3);
             l.printDebug(3, "x");
         },
         "..trace.3 : x\n", ""},
        {"debug without source",
         [](OutLog& l) {
             // With the first prompt option off, the empty source and its dot disappear, leaving a
             // single leading dot.
             l.setPromptOptions(false, true, false);
             l.printDebug(0, "x");
         },
         ".trace.0 : x\n", ""},
        {"comment", [](OutLog& l) { l.printDebug(-1, "comment"); }, "// comment\n", ""},
        {"assertion", [](OutLog& l) { l.printDebug(-2, "src/x", 42, "text"); }, "+ASSERTsrc/x(42) : text\n", ""},
        {"error value with extra",
         [](OutLog& l) { l.printError(Kolm::errFileNotFound("a.txt"), "extra"); },
         "", "..ERROR : {code:(Object not found), 'a.txt'} - extra\n"},
        {"error value with place and line",
         [](OutLog& l) { l.printError("w", 7, Kolm::errTimeout()); },
         "", "..ERROR : w(7) : {Operation timed out}\n"},
        {"success is information", [](OutLog& l) { l.printWarning("place", Error()); }, "..info : place : {Success}\n", ""},
        {"everything to standard error",
         [](OutLog& l) {
             // Redirects even information lines to stderr.
             l.printToStdErr(true);
             l.printInfo(String("i"));
         },
         "", "..info : i\n"},
        {"without source",
         [](OutLog& l) {
             l.setPromptOptions(false, true, false);
             l.printError(String("x"));
         },
         "", ".ERROR : x\n"},
        {"nothing before the text, no separator",
         [](OutLog& l) {
             // With no source and an empty debug prompt nothing comes before the text, so the " :
             // " separator is left out as well.
             l.setPromptOptions(false, true, false);
             l.setPrompt("", OutLog::LogDebug);
             l.printDebug(0, "x");
         },
         "x\n", ""},
        {"wide text", [](OutLog& l) { l.printError(L"wide \u00e9"); }, "", "..ERROR : wide \xc3\xa9\n"},
    };
    for (const Case& c : cases) {
        OutLog log;
        Captured got = capture([&] { c.run(log); });
        EXPECT_EQ(got.out, c.out) << c.name;
        EXPECT_EQ(got.err, c.err) << c.name;
    }
}

// The clock fixes the instant, and the zone decides which local hour and minute the console must
// show.
TEST(OutLog, ConsoleTimeIsLocalTimeOfTheClock) {
    ZoneGuard zone("America/St_Johns");  // -03:30: a zone mix-up shows
    OutLog log;
    log.setClock(makeClock(kFixedTime));
    log.setPromptOptions(true, true, true);
    Captured got = capture([&] { log.printInfo(String("x")); });
    // The time is followed directly by the usual prompt, with no space between them.
    EXPECT_EQ(got.out, dateOracle(kFixedTime, "%Y-%m-%dT%H:%M:%S") + "..info : x\n");
}

// In the file, lines carry the time but not the source name, while the console copies keep the
// source. Warnings are copied to stderr and the other lines to stdout.
TEST(OutLog, RedirectedLinesGoToTheFileWithACopyOnTheConsole) {
    ZoneGuard zone("Asia/Kolkata");
    TempDir dir;
    OutLog log;
    log.setClock(makeClock(kFixedTime));
    log.setPrompt("MyApp", OutLog::LogSource);
    log.redirect(false, Path(dir.path().c_str()));
    EXPECT_TRUE(log.isRedirected());
    // The file name is the source name in lower case plus ".log.txt".
    EXPECT_EQ(log.currentFile().toStdString(), dir / "myapp.log.txt");
    const std::string time = dateOracle(kFixedTime, "%Y-%m-%dT%H:%M:%S");

    Captured copy = capture([&] {
        log.printWarning(String("text"));
        log.printInfo(String("info"));
        log.printDebug(-1, "comment");
        // In the file this empty line gets no timestamp: the expected text below has a bare
        // newline after the comment line.
        log.printInfo(String(""));
    });
    EXPECT_EQ(copy.err, ".MyApp.Warning : text\n");
    EXPECT_EQ(copy.out, ".MyApp.info : info\n// comment\n\n");

    // With these dup options even an error gets no console copy, yet it still reaches the file.
    log.setDupOptions(false, true);
    Captured none = capture([&] { log.printError(String("e")); });
    EXPECT_EQ(none.err, "");
    EXPECT_EQ(readFile(dir / "myapp.log.txt"),
              time + ".Warning : text\n" + time + ".info : info\n" + time + "// comment\n\n" + time + ".ERROR : e\n");

    // After restore, lines go to the console again. A second restore throws with the code and text
    // checked below.
    log.restore();
    EXPECT_FALSE(log.isRedirected());
    Captured back = capture([&] { log.printError(String("x")); });
    EXPECT_EQ(back.err, ".MyApp.ERROR : x\n");
    try {
        log.restore();
        FAIL() << "restore without a redirection";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), 6007);
        EXPECT_EQ(e.text(), String("OutLog is not redirected"));
    }
}

// Directory handling: creating, switching, keeping, truncating and resolving relative paths.
TEST(OutLog, RedirectChoosesTheDirectory) {
    TempDir dir;
    const std::string a = dir / "a", b = dir / "deep/er/b";
    OutLog log;
    // No console copies, so nothing needs capturing in this test.
    log.setDupOptions(false, false);
    log.redirect(false, Path(a.c_str()));
    // Without a source name the file is named after the directory and lives
    // inside it, not beside it.
    EXPECT_EQ(log.currentFile().toStdString(), a + "/a.log.txt");
    // Only the directory itself appears; no file is created beside it.
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"a"});
    struct stat st {};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    // The directory gets exactly mode 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((a + "/a.log.txt").c_str(), &st), 0);
    // The group and other write bits must be clear on the log file.
    EXPECT_EQ(st.st_mode & 0022, 0u) << "nobody else may write the log";

    log.printInfo(String("one"));
    // Switching directories leaves the old file in place, as the final check on a shows.
    log.redirect(false, Path(b.c_str()));  // a missing tree is created
    EXPECT_EQ(log.currentFile().toStdString(), b + "/b.log.txt");
    log.printInfo(String("two"));
    log.redirect(false, Path());  // empty keeps the directory in use
    EXPECT_EQ(log.logDir().toStdString(), b);
    log.printInfo(String("three"));
    EXPECT_NE(readFile(b + "/b.log.txt").find("three"), std::string::npos);
    EXPECT_NE(readFile(b + "/b.log.txt").find("two"), std::string::npos);
    // b/../b names the same directory. The true first argument empties the reopened file, so "two"
    // and "three" are gone.
    log.redirect(true, Path((b + "/../b").c_str()));  // the same place: truncated
    EXPECT_EQ(log.logDir().toStdString(), b);
    EXPECT_EQ(readFile(b + "/b.log.txt"), "");
    EXPECT_NE(readFile(a + "/a.log.txt").find("one"), std::string::npos);

    // A relative directory is kept as the absolute place it named.
    const fs::path cwd = fs::current_path();
    // The relative name is resolved against the working directory at the time of the call. The
    // working directory is restored before the check, so the stored path must not depend on it
    // afterwards.
    fs::current_path(dir.path());
    log.redirect(false, Path("rel"));
    fs::current_path(cwd);
    EXPECT_EQ(log.logDir().toStdString(), dir / "rel");
}

// A refused directory is replaced by the same path with "-" and the effective uid appended; for
// example with uid 1000, ".../link" becomes ".../link-1000".
TEST(OutLog, UnsafeLogDirectoriesAreRefused) {
    TempDir dir;
    const std::string uid = std::to_string(::geteuid());

    // A directory that is a link: the log goes to its own directory instead.
    const std::string target = dir / "target", link = dir / "link";
    fs::create_directory(target);
    fs::create_directory_symlink(target, link);
    OutLog log;
    log.setDupOptions(false, false);
    log.redirect(false, Path(link.c_str()));
    EXPECT_EQ(log.logDir().toStdString(), link + "-" + uid);
    log.printInfo(String("x"));
    // Nothing was written into the link's target.
    EXPECT_TRUE(fs::is_empty(target));

    // A current file that is a link is not followed.
    const std::string trap = dir / "trap", victim = dir / "victim.txt";
    fs::create_directory(trap);
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, trap + "/trap.log.txt");
    OutLog other;
    // Redirect throws instead of opening through the link, stays unredirected and leaves the
    // link's target unchanged.
    EXPECT_THROW(other.redirect(true, Path(trap.c_str())), Error);
    EXPECT_FALSE(other.isRedirected());
    EXPECT_EQ(readFile(victim), "keep");

    // Another user's directory.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
    const std::string foreign = dir / "foreign";
    fs::create_directory(foreign);
    // Gives the directory to a different user and group id than the process's.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    OutLog third;
    third.redirect(false, Path(foreign.c_str()));
    EXPECT_EQ(third.logDir().toStdString(), foreign + "-" + uid);
    // Same fallback as for the link, and nothing is written into the foreign directory.
    EXPECT_TRUE(fs::is_empty(foreign));
}

// Every byte of `bytes` as a text, zero bytes included (the plain
// constructors stop at a zero byte).
String bytesText(const std::string& bytes) {
    // The byte count is given explicitly so zero bytes stay in the text.
    const int32_t n = static_cast<int32_t>(bytes.size());
    return String(reinterpret_cast<const unsigned char*>(bytes.data()), Kolm::StrCur(n, n));
}

// Whatever the source name holds, the current and the renamed files are
// made inside the log directory: '/' and control characters become '_', and
// so does a leading '.', so a name never climbs out, never names the
// directory itself and never hides the file.
TEST(OutLog, LogFilesStayInsideTheirDirectoryWhateverTheSourceName) {
    const struct {
        std::string source;
        const char* current;  // the renamed file has the same name before lower-casing
    } cases[] = {
        {"../escaped", "_._escaped"},
        {"..", "_."},
        {".", "_"},
        {".Hidden", "_hidden"},
        {"/tmp/abs", "_tmp_abs"},
        {"a/../../b", "a_.._.._b"},
        {std::string("nul\0/x", 6), "nul__x"},
        {"line\nbreak\x7f", "line_break_"},
        {"Name with spaces", "name with spaces"},
    };
    // The renamed file's stamp uses underscores and dots, in the local time of the clock.
    const std::string stamp = dateOracle(kFixedTime, "%Y-%m-%d_%H.%M.%S");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current);
        TempDir top;
        const std::string dir = top / "logs";
        auto clock = makeClock(kFixedTime);
        OutLog log;
        log.setClock(clock);
        log.setDupOptions(false, false);
        // A size limit of 10 bytes means the first line already exceeds it, so the second write
        // rotates.
        log.setBatchOptions(10, 259200);
        log.setPrompt(bytesText(c.source), OutLog::LogSource);
        log.redirect(false, Path(dir.c_str()));
        EXPECT_EQ(log.currentFile().toStdString(), dir + "/" + c.current + ".log.txt");
        log.printInfo(String("first line, long enough to rotate"));
        log.printInfo(String("second line"));  // rotates
        // Nothing appears beside "logs", whatever the source name.
        EXPECT_EQ(listDir(top.path()), std::vector<std::string>{"logs"});
        std::vector<std::string> files = listDir(dir);
        ASSERT_EQ(files.size(), 2u);
        // files[0] is the renamed file: after the shared prefix the stamp's digit sorts before the
        // "l" of ".log.txt", and where the case differs the renamed file keeps the upper case,
        // which sorts first.
        EXPECT_EQ(files[1], std::string(c.current) + ".log.txt");
        EXPECT_NE(files[0].find(".batch.log.txt"), std::string::npos) << files[0];
        std::string renamed = files[0];
        // Only the current file's name is lowered, so the renamed name is lowered here before it
        // is compared.
        for (char& ch : renamed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(renamed, std::string(c.current) + "." + stamp + ".batch.log.txt");
        EXPECT_NE(readFile(dir + "/" + files[1]).find("second line"), std::string::npos);
    }
}

// A path with a zero byte inside is refused: the system calls would act on
// the part before it and the call would report success.
TEST(OutLog, PathsWithAZeroByteAreRefused) {
    TempDir dir;
    const std::string cut = dir / "cut";
    const Path withZero(bytesText(cut + std::string("\0rest", 5)));
    // Confirms the Path kept all the bytes: the directory name plus the zero byte and "rest".
    ASSERT_EQ(withZero.byteSize(), static_cast<int>(cut.size() + 5));
    OutLog log;
    log.setDupOptions(false, false);
    // redirect and sysRedirect must both throw code 6005 for such a path.
    for (const auto& call : {std::function<void()>([&] { log.redirect(false, withZero); }),
                             std::function<void()>([&] { log.sysRedirect(withZero, false); })}) {
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), 6005);
        }
    }
    EXPECT_FALSE(log.isRedirected());
    EXPECT_FALSE(log.isSysRedirected());
    // Neither call created anything, not even the part before the zero byte.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Without a directory the log picks a default under /tmp, or that path with "-uid" appended. lstat
// checks that it is a real directory rather than a link, owned by this user, with mode 0700.
TEST(OutLog, DefaultDirectoryIsPrivate) {
    OutLog log;
    log.redirect(false, Path());
    const std::string dir = log.logDir().toStdString();
    const std::string uid = std::to_string(::geteuid());
    EXPECT_TRUE(dir == "/tmp/tarnwick.logs" || dir == "/tmp/tarnwick.logs-" + uid) << dir;
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Without a source name, the file is named after the directory's last component.
    EXPECT_EQ(log.currentFile().toStdString(), dir + "/" + fs::path(dir).filename().string() + ".log.txt");
}

// Every descriptor OutLog opens must carry FD_CLOEXEC so that programs started later do not
// inherit it.
TEST(OutLog, DescriptorsAreCloseOnExec) {
    TempDir dir;
    auto openFds = [] {
        std::set<int> fds;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) fds.insert(std::stoi(entry.path().filename()));
        return fds;
    };
    std::set<int> before;
    // Only descriptors that are still valid count; the listing's own descriptor is already closed.
    for (int fd : openFds())
        if (::fcntl(fd, F_GETFD) >= 0) before.insert(fd);
    OutLog log;
    log.redirect(false, Path(dir.path().c_str()));
    log.sysRedirect(Path((dir / "sys.txt").c_str()), false);
    int fresh = 0;
    for (int fd : openFds()) {
        if (before.count(fd) || fd <= 2) continue;
        int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) continue;  // the listing's own descriptor, closed by now
        ++fresh;
        EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
    }
    // Restored only after counting, so the saved copies of 1 and 2 are still open when counted.
    log.sysRestore();
    EXPECT_GE(fresh, 3);  // the log file and the saved 1 and 2
}

TEST(OutLog, RotatedFilesAreSweptOnceOlderThanTheAgeLimit) {
    ZoneGuard zone("Australia/Adelaide");
    TempDir dir;
    // Real time is used because rotated files get real modification times. Advancing the clock
    // from the real present ages them against the clock.
    const long start = static_cast<long>(std::time(nullptr));
    auto clock = makeClock(start);
    OutLog log;
    log.setClock(clock);
    log.setPrompt("MyApp", OutLog::LogSource);
    log.setDupOptions(false, false);
    // The size limit is 100 bytes and the age limit is 259,200 seconds, which is 3 days.
    log.setBatchOptions(100, 259200);
    log.redirect(false, Path(dir.path().c_str()));
    const std::string current = dir / "myapp.log.txt";
    // The renamed name keeps the source's case; a second rotation in the same second adds "-1".
    const std::string renamed = dir / ("MyApp." + dateOracle(start, "%Y-%m-%d_%H.%M.%S") + ".batch.log.txt");
    const std::string renamedAgain = dir / ("MyApp." + dateOracle(start, "%Y-%m-%d_%H.%M.%S") + "-1.batch.log.txt");

    // 40 bytes a line: the third line takes the file past 100 bytes, the
    // fourth write finds it too large and rotates first.
    const String line("012345678901");
    // Each line is the 19-character time, 8 bytes of ".info : ", 12 digits and a newline: 40
    // bytes.
    for (int i = 0; i < 3; ++i) log.printInfo(line);
    EXPECT_FALSE(fs::exists(renamed));
    const std::string full = readFile(current);
    // 120 bytes is already over the limit, but rotation only happens on the next write.
    EXPECT_EQ(full.size(), 120u);
    log.printInfo(String("fresh"));
    EXPECT_EQ(readFile(renamed), full);
    const std::string time = dateOracle(start, "%Y-%m-%dT%H:%M:%S");
    EXPECT_EQ(readFile(current), time + ".info : fresh\n");

    // A second rotation within the same second keeps the first renamed file.
    for (int i = 0; i < 2; ++i) log.printInfo(line);
    // Before this write the file holds 33 bytes of "fresh" plus 80, which is 113 bytes, so this
    // write rotates. The clock has not moved, so the stamp repeats and "-1" is used.
    log.printInfo(String("fresher"));
    EXPECT_EQ(readFile(renamed), full);
    EXPECT_TRUE(fs::exists(renamedAgain));
    EXPECT_EQ(readFile(current), time + ".info : fresher\n");

    // Not yet older than the limit: kept.
    clock->advance(259200 - 30);
    log.printInfo(String("still young"));
    EXPECT_TRUE(fs::exists(renamed));
    // Older now, but the last sweep was less than a minute ago.
    clock->advance(40);
    log.printInfo(String("timer not due"));
    EXPECT_TRUE(fs::exists(renamed));
    // 61 seconds since the last sweep, so this write sweeps both renamed files.
    clock->advance(21);
    log.printInfo(String("swept"));
    EXPECT_FALSE(fs::exists(renamed));
    EXPECT_FALSE(fs::exists(renamedAgain));
    EXPECT_TRUE(fs::exists(current));
}

// Only regular files ending in ".batch.log.txt" and older than the age limit are removed, whatever
// their prefix. A 4-day file goes and a 2-day file stays, which puts the default limit between
// those two ages. Directories, links, other suffixes and the current file survive.
TEST(OutLog, SweepTouchesOnlyOldRenamedFiles) {
    TempDir dir;
    const long now = static_cast<long>(std::time(nullptr));
    const long day = 86400;
    touch(dir / "old.batch.log.txt", now - 4 * day);
    touch(dir / "Other.2020-01-01_00.00.00.batch.log.txt", now - 400 * day);
    touch(dir / "recent.batch.log.txt", now - 2 * day);
    touch(dir / "old.txt", now - 10 * day);
    touch(dir / "old.batch.log.txt.keep", now - 10 * day);
    fs::create_directory(dir / "dir.batch.log.txt");
    setMTime(dir / "dir.batch.log.txt", now - 10 * day);
    const std::string outside = dir.path() + "-outside.batch.log.txt";
    touch(outside, now - 10 * day);
    fs::create_symlink(outside, dir / "link.batch.log.txt");
    touch(dir / "sweep.log.txt", now - 10 * day);  // the current file itself

    OutLog log;
    log.setClock(makeClock(now));
    log.setPrompt("sweep", OutLog::LogSource);
    log.setDupOptions(false, false);
    log.redirect(false, Path(dir.path().c_str()));
    // The first write sweeps at once; the timer starts out due.
    log.printInfo(String("first write sweeps"));
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"dir.batch.log.txt", "link.batch.log.txt", "old.batch.log.txt.keep",
                                                             "old.txt", "recent.batch.log.txt", "sweep.log.txt"}));
    EXPECT_TRUE(fs::exists(outside));
    // The link's target lives beside the temporary directory, so it has to be removed here.
    fs::remove(outside);
}

// An empty path sends descriptors 1 and 2 to the log's current file, so output from child
// processes lands between OutLog's own lines.
TEST(OutLog, SysRedirectSendsChildOutputToTheLogFile) {
    TempDir dir;
    OutLog log;
    log.setPrompt("Child", OutLog::LogSource);
    // With these prompt options the file lines carry no time, which keeps the expected file text
    // fixed.
    log.setPromptOptions(true, false, false);
    // A large size limit so no rotation happens in this first part.
    log.setBatchOptions(1 << 20, 259200);
    log.redirect(false, Path(dir.path().c_str()));
    const std::string file = dir / "child.log.txt";

    Captured console = capture([&] {
        log.sysRedirect(Path(), false);
        EXPECT_TRUE(log.isSysRedirected());
        log.printInfo(String("before"));
        EXPECT_EQ(std::system("/bin/sh -c 'echo child-out; echo child-err >&2'"), 0);
        log.printInfo(String("after"));
        log.sysRestore();
        EXPECT_FALSE(log.isSysRedirected());
        // A raw write after sysRestore reaches the captured stdout, which shows descriptor 1 is
        // back.
        EXPECT_EQ(::write(1, "back\n", 5), 5);
    });
    // Each line once in the file; the console copies reach the console, not
    // the file that descriptors 1 and 2 point at.
    EXPECT_EQ(readFile(file), ".info : before\nchild-out\nchild-err\n.info : after\n");
    EXPECT_EQ(console.out, ".Child.info : before\n.Child.info : after\nback\n");
    EXPECT_EQ(console.err, "");

    // After a rotation the standard descriptors follow the log to the fresh
    // current file.
    log.setBatchOptions(10, 259200);
    capture([&] {
        log.sysRedirect(Path(), false);
        log.printInfo(String("rotates next"));
        log.printInfo(String("fresh"));
        EXPECT_EQ(std::system("echo child-again"), 0);
        log.sysRestore();
    });
    EXPECT_EQ(readFile(file), ".info : fresh\nchild-again\n");
}

TEST(OutLog, SysRedirectToANamedFile) {
    TempDir dir;
    const std::string file = dir / "out.txt";
    std::ofstream(file) << "stale\n";
    OutLog log;
    Captured console = capture([&] {
        // true empties the named file, so "stale" is gone from the result.
        log.sysRedirect(Path(file.c_str()), true);
        log.printError(String("to the file"));
        EXPECT_EQ(std::system("echo from-child"), 0);
        log.sysRestore();
        log.printInfo(String("console again"));
    });
    EXPECT_EQ(readFile(file), "..ERROR : to the file\nfrom-child\n");
    EXPECT_EQ(console.out, "..info : console again\n");

    // An empty path is refused while the log is not redirected, and sysRestore is refused without
    // a sysRedirect.
    struct Case {
        std::function<void()> call;
        int code;
        const char* text;
    } errors[] = {
        {[&] { log.sysRedirect(Path(), false); }, 6005, "Output is not redirected and file name is empty"},
        {[&] { log.sysRestore(); }, 6007, "System output is not redirected"},
    };
    for (const Case& c : errors) {
        try {
            c.call();
            ADD_FAILURE() << c.text;
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.text(), String(c.text));
        }
    }
    // A file in a missing directory is refused and leaves nothing redirected.
    EXPECT_THROW(log.sysRedirect(Path((dir / "missing/x.txt").c_str()), false), Error);
    EXPECT_FALSE(log.isSysRedirected());
}

// Writes to /dev/full fail, but printInfo must not throw; afterwards the history holds only the
// later "kept" line.
TEST(OutLog, WritingNeverThrowsAndLosesOnlyTheFailedLine) {
    OutLog log;
    capture([&] {
        log.sysRedirect(Path("/dev/full"), false);
        EXPECT_NO_THROW(log.printInfo(String("lost")));
        log.sysRestore();
        log.printInfo(String("kept"));
    });
    std::list<OutLog::HistoryEntry> history;
    log.fetchHistory(history, 0, 0);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history.front().line, String("..info : kept"));

    // Without a console at start the output stays closed: lines are skipped
    // but still remembered.
    int saved = ::dup(1);
    ::close(1);
    OutLog blind;
    // Queried while closed, but compared only after descriptor 1 is restored, so the test's own
    // output is not lost.
    const int closedHandle = Kolm::getStdHandle(1);
    ::dup2(saved, 1);
    ::close(saved);
    EXPECT_EQ(closedHandle, 0);
    EXPECT_EQ(Kolm::getStdHandle(1), 1);
    EXPECT_EQ(Kolm::getStdHandle(0), -1);
    // blind keeps its output closed even though descriptor 1 is back, yet it still records the
    // line in its history.
    Captured got = capture([&] { blind.printInfo(String("nowhere")); });
    EXPECT_EQ(got.out, "");
    history.clear();
    blind.fetchHistory(history, 0, 0);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history.front().line, String("..info : nowhere"));
}

// 1001 info lines plus one error make 1002 entries. A limit of 1000 keeps the newest, so "0" and
// "1" are dropped and the front is "2", stamped kFixedTime + 2 because the clock moves one second
// per line.
TEST(OutLog, HistoryKeepsTheNewestLines) {
    OutLog log;
    auto clock = makeClock(kFixedTime);
    log.setClock(clock);
    log.setPromptOptions(false, false, false);
    EXPECT_EQ(log.historyLimit(), 1000);
    capture([&] {
        for (int i = 0; i < 1001; ++i) {
            // "%1" with a(i, "d") gives i in decimal.
            log.printInfo(String("%1").a(i, "d"));
            clock->advance(1);
        }
        log.printError(String("bad"));
    });
    std::list<OutLog::HistoryEntry> all;
    log.fetchHistory(all, 0, 0);
    ASSERT_EQ(all.size(), 1000u);
    EXPECT_EQ(all.front().line, String(".info : 2"));
    EXPECT_EQ(all.front().time, kFixedTime + 2);
    EXPECT_EQ(all.front().type, OutLog::LogInfo);
    EXPECT_EQ(all.back().line, String(".ERROR : bad"));
    EXPECT_EQ(all.back().type, OutLog::LogError);

    std::list<OutLog::HistoryEntry> window;
    // Both window bounds are inclusive: seconds 10 to 12 give three lines.
    log.fetchHistory(window, kFixedTime + 10, kFixedTime + 12);
    ASSERT_EQ(window.size(), 3u);
    EXPECT_EQ(window.front().line, String(".info : 10"));
    EXPECT_EQ(window.back().line, String(".info : 12"));

    // Lowering the limit trims the oldest lines at once, leaving "1000" and "bad"; a negative
    // limit throws.
    log.setHistoryLimit(2);
    std::list<OutLog::HistoryEntry> two;
    log.fetchHistory(two, 0, 0);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two.front().line, String(".info : 1000"));
    EXPECT_THROW(log.setHistoryLimit(-1), Error);
}

// Every type's prompt reads back as set. Each refused call throws InvalidArgument with the
// method's name as its text.
TEST(OutLog, SettingsAndTheirErrors) {
    OutLog log;
    for (auto type : {OutLog::LogError, OutLog::LogWarning, OutLog::LogInfo, OutLog::LogDebug, OutLog::LogSource}) {
        log.setPrompt(String("p%1").a(static_cast<int>(type), "d"), type);
        EXPECT_EQ(log.prompt(type), String("p%1").a(static_cast<int>(type), "d"));
    }
    struct Case {
        std::function<void()> call;
        const char* text;
    } bad[] = {
        {[&] { log.setPrompt("x", OutLog::LogType(3)); }, "OutLog::setPrompt"},
        {[&] { log.prompt(OutLog::LogType(32)); }, "OutLog::prompt"},
        {[&] { log.setBatchOptions(-1, 10); }, "OutLog::setBatchOptions"},
    };
    for (const Case& c : bad) {
        try {
            c.call();
            ADD_FAILURE() << c.text;
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), Error::InvalidArgument);
            EXPECT_EQ(e.text(), String(c.text));
        }
    }
}

// setup applies the record as a whole: logDir redirects, sysRedirectFile redirects descriptors 1
// and 2, which is why sysRestore follows inside capture, and 2 days become 172,800 seconds.
TEST(OutLog, SetupAppliesARecord) {
    TempDir dir;
    OutLog log;
    Kolm::OutLogSetup record;
    record.logDir = String(dir.path().c_str());
    record.sysRedirectFile = String((dir / "sys.txt").c_str());
    record.sizeLimit = 5000;
    record.ageLimitDays = 2;
    record.debugLevel = 4;
    record.printToStdErr = true;
    capture([&] {
        log.setup(record);
        log.sysRestore();
    });
    EXPECT_TRUE(log.isRedirected());
    EXPECT_EQ(log.logDir().toStdString(), dir.path());
    EXPECT_TRUE(fs::exists(dir / "sys.txt"));
    EXPECT_EQ(log.sizeLimit(), 5000);
    EXPECT_EQ(log.ageLimit(), 2 * 86400);
    EXPECT_EQ(log.debugLevel(), 4);
    EXPECT_TRUE(log.isPrintToStdErr());

    OutLog other;
    record.ageLimitDays = -1;
    // A negative day count throws before anything is applied, so the log stays unredirected.
    EXPECT_THROW(other.setup(record), Error);
    EXPECT_FALSE(other.isRedirected()) << "a bad record changes nothing";
}

// Below 1024 the size is shown in plain bytes; above that, with two decimals in powers of 1024.
// For example 1536 / 1024 = 1.50 KB, and 1649267441664 is 1.5 × 1024^4, so 1.50 TB.
TEST(OutLog, FileSizes) {
    struct Case {
        long long bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048576, "1.00 MB"},
        {1073741824, "1.00 GB"},
        {1649267441664LL, "1.50 TB"},
    };
    for (const Case& c : cases) EXPECT_EQ(OutLog::formatFileSize(c.bytes), String(c.text)) << c.bytes;
}

// Four threads write 250 lines each to one file. Every line must parse whole, each thread's
// numbers must follow in order, and the total must be 1000, so any mixed or lost line fails.
TEST(OutLog, LinesOfManyThreadsNeverInterleave) {
    TempDir dir;
    OutLog log;
    log.setDupOptions(false, false);
    log.setPromptOptions(false, false, false);
    log.redirect(false, Path(dir.path().c_str()));
    constexpr int kThreads = 4, kLines = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kLines; ++i) log.printInfo(String("thread %1 line %2 ----------").a(t, "d").a(i, "d"));
        });
    for (auto& thread : threads) thread.join();

    std::istringstream lines(readFile(log.currentFile().toStdString()));
    std::vector<int> next(kThreads, 0);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        int t = -1, i = -1;
        // sscanf returns 2 only when the whole pattern matched and both numbers were read.
        ASSERT_EQ(std::sscanf(line.c_str(), ".info : thread %d line %d ----------", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// xEnterDaemonMode undoes both redirections and stops console output, yet descriptor 2 stays open:
// the raw write still arrives.
TEST(OutLog, DaemonModeUndoesRedirectionsAndLeavesTheConsole) {
    TempDir dir;
    OutLog log;
    Captured got = capture([&] {
        log.redirect(false, Path(dir.path().c_str()));
        log.sysRedirect(Path(), false);
        log.xEnterDaemonMode();
        EXPECT_FALSE(log.isRedirected());
        EXPECT_FALSE(log.isSysRedirected());
        log.printError(String("silent"));
        EXPECT_EQ(::write(2, "fd2\n", 4), 4);
    });
    EXPECT_EQ(got.err, "fd2\n");
}

// The process log of a started module, and the reports routed through it.
TEST(OutLog, ProcessLogFollowsTheModule) {
    // Requires that no module is running yet; before init, reports go nowhere.
    ASSERT_EQ(Kolm::Internals::internals, nullptr);
    Captured before = capture([] { Kolm::printError(String("nobody hears")); });
    EXPECT_EQ(before.err, "");

    Kolm::init(true, Kolm::InterfaceVersion);
    // After init, out() is the log held by the module's internals.
    EXPECT_EQ(&Kolm::out(), &Kolm::Internals::internals->out);
    Captured started = capture([] {
        Kolm::printError(String("x"));
        Kolm::printInfo("where", 3, "y");
        // With true the report prints as a comment with the tail appended; with false it prints in
        // assertion form.
        Kolm::kolmDbgReport(true, "file.cpp", 7, "message", "tail");
        Kolm::kolmDbgReport(false, "file.cpp", 7, "message", nullptr);
    });
    EXPECT_EQ(started.err, "..ERROR : x\n");
    EXPECT_EQ(started.out, "..info : where(3) : y\n// messagetail\n+ASSERTfile.cpp(7) : message\n");
    Kolm::done();

    // After done, out() throws ObjectIsClosed with the text checked below.
    try {
        Kolm::out();
        FAIL() << "out() without a started module";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), Error::ObjectIsClosed);
        EXPECT_EQ(e.text(), String("!Internals::internals"));
    }
}

}  // namespace
