/*
 * Tests the File wrapper over POSIX descriptors against independent observers: shell commands,
 * /proc and Python child processes. The tests cover open modes and the permission bits they
 * create, close-on-exec, and descriptor ownership across copy and move. They also cover whole-file
 * reads, including files without a usable size, splitting text at a separator, and byte-range
 * locks as seen from another process. Last come file times and the binary record layout for
 * strings and errors. Tests that touch the disk work inside a TempDir.
 */
#include "foundation/files/File.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "foundation/base/Error.h"
#include "foundation/time/TimeStamp.h"
#include "tests/support/ShellOracle.h"
#include "tests/support/Thrown.h"

using namespace Kolm;
using TestSupport::thrown;
using ShellOracle::q;
using ShellOracle::TempDir;

namespace {

// Turns String into std::string for gtest comparisons.
std::string str(const String& s) { return s.toStdString(); }


// Reads a file's bytes with the standard library alone, independently of File, so written contents
// can be checked.
std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Script run by Locker, taking path, start, length and mode as arguments. It tries a non-blocking
// exclusive lockf and prints held if that is refused, otherwise locked. In hold mode it keeps the
// lock until its stdin reaches end of file. Python's lockf takes length before start.
const char* const kLocker = R"(
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
start, length = int(sys.argv[2]), int(sys.argv[3])
try:
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, length, start)
except OSError:
    print("held", flush=True)
    sys.exit(0)
print("locked", flush=True)
if sys.argv[4] == "hold":
    sys.stdin.read()
)";

// Another process taking a classic record lock with python's fcntl.lockf:
// "hold" keeps it until released, "probe" only reports whether it could.
class Locker {
public:
    // Spawns the script with pipes on its stdin and stdout and blocks until the first line
    // arrives, so the lock is already taken or refused when the constructor returns.
    Locker(const std::string& path, long long start, long long length, const char* mode) {
        int in[2], out[2];
        // O_CLOEXEC keeps the parent's pipe ends out of the child. adddup2 places the child's ends
        // on 0 and 1, and copies made by dup2 do not carry close-on-exec.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args = {"python3", "-c", kLocker, path, std::to_string(start), std::to_string(length), mode};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&m_pid, "python3", &actions, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends. Without closing out[1], the read loop could never see
        // end of file if the child exited without printing a newline.
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') m_answer += c;
        close(out[0]);
    }
    ~Locker() { release(); }
    const std::string& answer() const { return m_answer; }
    // Closing the write end gives a holding child end of file, so it exits and its lock goes away;
    // waitpid then reaps it. The -1 markers make a second call, from the destructor, do nothing.
    void release() {
        if (m_stdin >= 0) close(m_stdin);
        m_stdin = -1;
        if (m_pid > 0) waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    std::string m_answer;
};

}  // namespace

TEST(FileOpen, ModesCreateTruncateAndFailures) {
    TempDir dir;
    Path p(String(dir / "f"));
    {
        File f(p, 26);  // create, write, truncate
        EXPECT_EQ(f.write("hello", 5), 5u);
    }
    // The umask can only be read by setting it, so it is set to 0 and restored. The file is
    // expected with 0664 minus the mask bits; a mask of 022 gives 644.
    const mode_t mask = umask(0);
    umask(mask);
    char expected[8];
    snprintf(expected, sizeof expected, "%o", 0664 & ~mask);
    EXPECT_EQ(dir.sh("stat -c %a f"), expected);
    {
        // Opening without Truncate keeps the five bytes, and seeking to the end then writing
        // appends.
        File f(p, File::Read | File::Write);  // keeps the contents
        EXPECT_EQ(f.size(), 5);
        f.seek(0, File::FromEnd);
        f.write("!", 1);
    }
    EXPECT_EQ(bytesOf(dir / "f"), "hello!");
    { File f(p, File::Write | File::Truncate); }
    EXPECT_EQ(bytesOf(dir / "f"), "");

    // A missing file opened for reading fails with the errno value as its code, and the text
    // includes the path.
    Error e = thrown([&] { File f(Path(String(dir / "none")), File::Read); });
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_NE(str(e.text()).find(dir / "none"), std::string::npos);
    // Create alone is refused, and Write without Create does not make the file.
    EXPECT_EQ(thrown([&] { File f(p, File::Create); }).code(), 6005);
    EXPECT_EQ(thrown([&] { File f(Path(String(dir / "none")), File::Write); }).code(), ENOENT);
}

// Descriptors must not leak into programs started meanwhile: a child lists
// its own descriptors and must not see ours, except the inheritable one.
TEST(FileOpen, DescriptorsAreCloseOnExec) {
    TempDir dir;
    std::vector<File> padding;
    for (int i = 0; i < 6; ++i) padding.emplace_back(Path(String(dir / ("p" + std::to_string(i)))), 26);
    File f(Path(String(dir / "f")), 26);
    File copy = f;
    // Only this duplicate is made inheritable; f, its copy and the padding files must stay
    // invisible to the child.
    const int inheritable = File::dup(f.handle(), true);
    // The ls child lists its own /proc/self/fd, so only descriptors that survived exec appear.
    const auto listed = ShellOracle::lines(ShellOracle::out("ls -1 /proc/self/fd"));
    const std::set<std::string> seen(listed.begin(), listed.end());
    EXPECT_EQ(seen.count(std::to_string(f.handle())), 0u);
    EXPECT_EQ(seen.count(std::to_string(copy.handle())), 0u);
    EXPECT_EQ(seen.count(std::to_string(padding.back().handle())), 0u);
    EXPECT_EQ(seen.count(std::to_string(inheritable)), 1u);
    File::close(inheritable);

    // dup hands 0 and -1 back unchanged, while an unknown descriptor fails with EBADF.
    EXPECT_EQ(File::dup(0, false), 0);
    EXPECT_EQ(File::dup(-1, false), -1);
    File::close(0);
    File::close(-1);
    EXPECT_EQ(thrown([] { File::dup(987654, false); }).code(), EBADF);
}

// Copies duplicate the descriptor, so each File closes its own, and a moved-from File is left
// closed.
TEST(FileOpen, CopiesOwnTheirOwnDescriptor) {
    TempDir dir;
    File a(Path(String(dir / "f")), 26);
    File b = a;
    EXPECT_NE(a.handle(), b.handle());
    a.close();
    EXPECT_FALSE(a.isOpen());
    b.write("x", 1);  // still usable after the other closed
    File c;
    c = b;
    File moved = std::move(c);
    EXPECT_FALSE(c.isOpen());
    moved.write("y", 1);
    b.close();
    moved.close();
    // b and its duplicate share one file offset, so the second write lands after the first.
    EXPECT_EQ(bytesOf(dir / "f"), "xy");
}

TEST(FileData, ReadWriteSeekResizeAndWholeFiles) {
    TempDir dir;
    dir.sh("head -c 300000 /dev/urandom > big");
    File big(Path(String(dir / "big")), File::Read);
    Buffer<char, 2048> all = big.readAll();
    // readAll must return every byte of the large file and leave the position at its end.
    ASSERT_EQ(all.size(), 300000);
    EXPECT_EQ(std::string(all.constData(), 300000), bytesOf(dir / "big"));
    EXPECT_EQ(big.tell(), 300000);
    big.seek(100, File::FromStart);
    Buffer<char, 2048> part = big.readBuffer(10);
    EXPECT_EQ(std::string(part.constData(), 10), bytesOf(dir / "big").substr(100, 10));
    EXPECT_EQ(big.seek(-5, File::FromEnd), 299995);
    // A read past the end returns a buffer shrunk to the bytes actually read, here 5, and the next
    // read returns an empty one.
    EXPECT_EQ(big.readBuffer(100).size(), 5);  // shrunk to what was there
    EXPECT_EQ(big.readBuffer(100).size(), 0);

    File f(Path(String(dir / "f")), File::Create | File::Read | File::Write);
    Buffer<char, 2048> data(5000);
    for (int i = 0; i < 5000; ++i) data.data()[i] = static_cast<char>(i * 7);
    f.writeBuffer(data);
    EXPECT_EQ(f.size(), 5000);
    // seek returns the new position: 5000 minus 10.
    EXPECT_EQ(f.seek(-10, File::FromCurrent), 4990);
    // The truncation shows on disk at once, as stat reports.
    f.resize(100);
    EXPECT_EQ(dir.sh("stat -c %s f"), "100");
    f.flush();
    // The position is still 4990, beyond the new size, yet readAll returns the first 100 bytes, so
    // it reads from the start of the file.
    EXPECT_EQ(std::string(f.readAll().constData(), 100), std::string(data.constData(), 100));
    // A negative absolute seek fails with the system's EINVAL.
    EXPECT_EQ(thrown([&] { f.seek(-1, File::FromStart); }).code(), EINVAL);
    File readOnly(Path(String(dir / "f")), File::Read);
    // Writing through a read-only descriptor fails with EBADF.
    EXPECT_EQ(thrown([&] { readOnly.write("x", 1); }).code(), EBADF);
}

// Their size says 0 or nothing at all; the data is still all read.
TEST(FileData, WholeFilesWithoutATrueSize) {
    // This /proc file reports no usable size, yet readAll must return its contents, including the
    // mapping of the running test binary.
    File proc(Path("/proc/self/maps"), File::Read);
    Buffer<char, 2048> maps = proc.readAll();
    ASSERT_GT(maps.size(), 0);
    const std::string seen(maps.constData(), static_cast<size_t>(maps.size()));
    EXPECT_NE(seen.find("pelto_tests"), std::string::npos);

    TempDir dir;
    // The writer must not hold the shell's output open, or sh() never returns.
    dir.sh("mkfifo fifo && (seq 1 20000 > fifo &) >/dev/null 2>&1");
    // Opening the fifo pairs with the background writer, and readAll reads until end of file, when
    // seq exits.
    File fifo(Path(String(dir / "fifo")), File::Read);
    Buffer<char, 2048> data = fifo.readAll();
    // A trailing newline is appended to the oracle output, since the fifo received seq's last
    // newline.
    EXPECT_EQ(std::string(data.constData(), static_cast<size_t>(data.size())), ShellOracle::out("seq 1 20000") + "\n");
}

// The cases show that a final separator ends the last line without adding an empty one, an empty
// file gives no lines, a carriage return stays in the line, and multibyte UTF-8 survives.
TEST(FileData, TextLinesSplitAtTheSeparator) {
    TempDir dir;
    const struct {
        const char* bytes;
        size_t size;
        char separator;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\nb\n", 4, '\n', {"a", "b"}},
        {"a\n\nb", 4, '\n', {"a", "", "b"}},
        {"", 0, '\n', {}},
        {"\n", 1, '\n', {""}},
        {"x;yä;", 6, ';', {"x", "yä"}},
        {"a\r\nb", 4, '\n', {"a\r", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bytes, c.size));
        {
            std::ofstream out(dir / "t", std::ios::binary | std::ios::trunc);
            out.write(c.bytes, static_cast<std::streamsize>(c.size));
        }
        File f(Path(String(dir / "t")), File::Read);
        // Both decoding modes must give the same lines for these inputs.
        for (bool utf8 : {true, false}) {
            StringList lines = f.readAsText(utf8, c.separator);
            std::vector<std::string> got;
            for (const String& l : lines) got.push_back(str(l));
            EXPECT_EQ(got, c.lines);
        }
    }
}

TEST(FileLock, RangesAgainstAnotherProcess) {
    TempDir dir;
    dir.sh("head -c 100 /dev/zero > f");
    const std::string path = dir / "f";
    File f(Path(String(path)), File::Read | File::Write);
    {
        // The other process holds bytes 0 to 9. Our range from 5 overlaps and fails with EAGAIN or
        // EACCES, either of which POSIX allows, while the range starting at 10 is free.
        Locker other(path, 0, 10, "hold");
        ASSERT_EQ(other.answer(), "locked");
        Error e = thrown([&] { f.lock(5, 10); });
        EXPECT_TRUE(e.code() == EAGAIN || e.code() == EACCES) << e.code();
        f.lock(10, 10);  // next to it: free
        EXPECT_THROW(f.lock(0, -1), Error);
    }
    // Ours now: the other process can neither take it nor a range to the end.
    EXPECT_EQ(Locker(path, 15, 1, "probe").answer(), "held");
    EXPECT_EQ(Locker(path, 0, 10, "probe").answer(), "locked");
    f.unlock(10, 10);
    EXPECT_EQ(Locker(path, 15, 1, "probe").answer(), "locked");

    // -1 reaches past the current end: growth of the file is covered too.
    f.lock(50, -1);
    // The probe lies far beyond the 100-byte file but inside the range locked to the end.
    EXPECT_EQ(Locker(path, 5000, 1, "probe").answer(), "held");
    f.unlock(50, -1);
    EXPECT_EQ(Locker(path, 5000, 1, "probe").answer(), "locked");
    // A zero length is refused with 6005, not taken as "to the end" as in fcntl.
    EXPECT_EQ(thrown([&] { f.lock(0, 0); }).code(), 6005);
}

// Closing an unrelated descriptor of the same file must not drop a lock, and
// a second File of the same process is kept out like another process is.
TEST(FileLock, BelongsToTheOpenFile) {
    TempDir dir;
    dir.sh("head -c 100 /dev/zero > f");
    const std::string path = dir / "f";
    File f(Path(String(path)), File::Read | File::Write);
    f.lock(0, 10);
    {
        File other(Path(String(path)), File::Read | File::Write);
        // With classic fcntl record locks, a second descriptor in the same process would be
        // granted the lock, and closing it would drop f's lock. The test requires neither.
        EXPECT_THROW(other.lock(0, 1), Error);
    }
    EXPECT_EQ(Locker(path, 0, 1, "probe").answer(), "held");
    // Closing f releases its lock.
    f.close();
    EXPECT_EQ(Locker(path, 0, 1, "probe").answer(), "locked");
}

TEST(FileTimes, AgreeWithStatAndTheClock) {
    TempDir dir;
    // Sets fixed access and modification times in epoch seconds so they can be compared exactly.
    dir.sh("printf x > f && touch -a -d @1000000000 f && touch -m -d @1100000000 f");
    File f(Path(String(dir / "f")), File::Read);
    long access = 0, modification = 0;
    f.ftimes(&access, &modification);
    EXPECT_EQ(std::to_string(access) + " " + std::to_string(modification), dir.sh("stat -c '%X %Y' f"));
    EXPECT_EQ(f.ftAccess(), 1000000000);
    EXPECT_EQ(f.ftWrite(), 1100000000);
    // fromFTime and toFTime pass these values through unchanged, and ftimeToLocal adds the current
    // UTC offset.
    EXPECT_EQ(File::fromFTime(123), 123);
    EXPECT_EQ(File::toFTime(123), 123);
    EXPECT_EQ(File::ftimeToLocal(1000) - 1000, TimeStamp::utcDeltaSecNow());
    // The clock reads taken before and after must bracket ftimeNow's UTC value.
    const long before = static_cast<long>(time(nullptr));
    const long now = File::ftimeNow(true);
    const long after = static_cast<long>(time(nullptr));
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    // ftimeNow(false) gives local time, which differs from UTC by the current offset.
    EXPECT_EQ(File::ftimeNow(false) - File::ftimeNow(true), TimeStamp::utcDeltaSecNow());
}

// python's struct module writes the same records independently.
TEST(FileRecords, StringAndErrorRecordsMatchTheLayout) {
    TempDir dir;
    {
        File out(Path(String(dir / "ours")), 26);
        // Writes a null String, an empty one, a non-ASCII one and two Errors.
        out << String() << String("") << String("héllo") << Error(6005, "bad €") << Error(-7, String());
    }
    // Python builds the same records: each string is a little-endian int32 byte count and an int32
    // character count followed by its UTF-8 bytes, with -1 and -1 for a null string, and an Error
    // is its int32 code followed by its text as such a string. héllo therefore gives 6 bytes and 5
    // characters.
    ShellOracle::out("python3 -c " + q(R"(
import struct, sys
def s(t):
    if t is None: return struct.pack('<ii', -1, -1)
    b = t.encode('utf-8')
    return struct.pack('<ii', len(b), len(t)) + b
data = s(None) + s('') + s('héllo') + struct.pack('<i', 6005) + s('bad €') + struct.pack('<i', -7) + s(None)
open(sys.argv[1], 'wb').write(data)
)") + " " + q(dir / "theirs"));
    EXPECT_EQ(bytesOf(dir / "ours"), bytesOf(dir / "theirs"));

    // Reading Python's file back must keep null and empty apart and restore the character count; a
    // further read past the end throws 6099.
    File in(Path(String(dir / "theirs")), File::Read);
    String a, b, c;
    Error e1, e2;
    in >> a >> b >> c >> e1 >> e2;
    EXPECT_TRUE(a.isNull());
    EXPECT_FALSE(b.isNull());
    EXPECT_TRUE(b.isEmpty());
    EXPECT_EQ(str(c), "héllo");
    EXPECT_EQ(c.length(), 5);
    EXPECT_EQ(e1.code(), 6005);
    EXPECT_EQ(str(e1.text()), "bad €");
    EXPECT_EQ(e2.code(), -7);
    EXPECT_TRUE(e2.text().isNull());
    EXPECT_EQ(thrown([&] { in >> a; }).code(), 6099);
}

TEST(FileRecords, DamagedRecordsAreRefused) {
    TempDir dir;
    const struct {
        const char* name;
        std::string bytes;
        int code;
    } cases[] = {
        {"cut header", std::string("\x05\x00\x00\x00\x05", 5), 6099},
        {"cut text", std::string("\x05\x00\x00\x00\x05\x00\x00\x00" "abc", 11), 6099},
        {"huge count", std::string("\xff\xff\xff\x7f\x01\x00\x00\x00" "abc", 11), 6099},
        {"wrong char count", std::string("\x03\x00\x00\x00\x02\x00\x00\x00" "abc", 11), 6008},
        {"not utf-8", std::string("\x02\x00\x00\x00\x01\x00\x00\x00" "\xC3\x28", 10), 6008},
    };
    for (const auto& c : cases) {
        {
            std::ofstream out(dir / "r", std::ios::binary | std::ios::trunc);
            out << c.bytes;
        }
        File in(Path(String(dir / "r")), File::Read);
        String s;
        EXPECT_EQ(thrown([&] { in >> s; }).code(), c.code) << c.name;
    }
}

// A program started with its standard input closed gets descriptor 0 from
// its first open. That is a file like any other: it must be usable, copied,
// moved and closed, and free again afterwards. Run in a child, whose
// descriptor 0 can be closed without disturbing the test runner; the exit
// status names the first check that failed.
TEST(FileOpen, DescriptorZeroIsAnOrdinaryFile) {
    TempDir dir;
    const Path path(String(dir / "f"));
    // fork, so the child can close descriptor 0 without touching the test runner's stdin.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(0);
        // Each passed check raises step, starting at 10, so the exit status names the first check
        // that failed; 99 means an exception, and 0 means success.
        int step = 10;
        try {
            {
                File f(path, File::Create | File::Read | File::Write);
                if (f.handle() != 0 || !f.isOpen()) _exit(step);
                ++step;
                if (f.write("abc", 3) != 3) _exit(step);
                ++step;
                f.seek(0, File::FromStart);
                char got[3] = {};
                if (f.read(got, 3) != 3 || std::string(got, 3) != "abc") _exit(step);
                ++step;
                File copy = f;  // a duplicate, not a second "no file"
                if (copy.handle() <= 0 || copy.handle() == f.handle()) _exit(step);
                ++step;
                File assigned;
                assigned = f;
                if (assigned.handle() <= 0) _exit(step);
                ++step;
                f.close();
                // After f closes, descriptor 0 must really be closed, because the copies hold
                // descriptors of their own.
                if (fcntl(0, F_GETFD) != -1 || errno != EBADF) _exit(step);
                ++step;
            }
            {
                File reopened(path, File::Read);  // 0 is free again
                if (reopened.handle() != 0) _exit(step);
                ++step;
                File moved = std::move(reopened);
                if (reopened.isOpen() || moved.handle() != 0) _exit(step);
                ++step;
                File target(path, File::Read);
                target = std::move(moved);  // drops its own descriptor, takes 0
                if (target.handle() != 0) _exit(step);
                ++step;
            }
            // The destructor closed it.
            if (fcntl(0, F_GETFD) != -1 || errno != EBADF) _exit(step);
        } catch (...) {
            _exit(99);
        }
        _exit(0);
    }
    int status = 0;
    // The child must exit normally, with status 0.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
