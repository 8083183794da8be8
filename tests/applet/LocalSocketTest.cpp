/*
 * Exercises LocalSocket on real Unix-domain sockets. It covers replacing a stale socket file while
 * refusing a live one, line reading with a timeout, and sendAll against peers that stall, read
 * slowly or disappear. It also checks that peers owned by another user are refused. Socket pairs
 * with shrunken buffers make send block after a few kilobytes. Forked children that switch user
 * supply the foreign peer, and that test is skipped unless the process runs as root.
 */
#include "applet/platform/LocalSocket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace fs = std::filesystem;
using Applet::LocalSocket;

namespace {

// Makes a unique directory under the system temp path and removes it with all its contents on
// destruction, ignoring errors so the destructor never throws.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "applet-socket-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX suffix in place, which is why pattern must be a writable
        // buffer.
        path = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string path;
};

// Runs body in a child process as the unprivileged user "nobody" and
// returns its exit status.
int asNobody(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        // The group is dropped first because once the user is no longer root, setgid would be
        // refused.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(99);
        // _exit keeps the forked copy from running the parent's exit handlers and test-framework
        // teardown.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 marks a child that did not exit normally; real exit statuses run from 0 to 255, so the
    // two cannot be confused.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LocalSocketTest, AStaleSocketIsReplacedButALiveOneIsKept) {
    TempDir dir;
    std::string path = dir.path + "/name.sock";
    {
        LocalSocket first = LocalSocket::listen(path, nullptr);
        ASSERT_TRUE(first.valid());
        Applet::Error error;
        // While the first listener is alive, a second listen on the same path must fail with
        // EADDRINUSE instead of taking the path over.
        EXPECT_FALSE(LocalSocket::listen(path, &error).valid());
        EXPECT_EQ(error.code(), EADDRINUSE);
    }
    // The owner is gone but its file is still there.
    ASSERT_TRUE(fs::exists(path));
    // listen has to tell this leftover file apart from a live socket and take the path over.
    LocalSocket second = LocalSocket::listen(path, nullptr);
    ASSERT_TRUE(second.valid());
    LocalSocket client = LocalSocket::connect(path, nullptr);
    ASSERT_TRUE(client.valid());
    LocalSocket served = second.accept();
    ASSERT_TRUE(served.valid());
    // Both lines arrive in one write, so readLine must keep the bytes after the first newline for
    // the next call.
    ASSERT_TRUE(client.sendAll("one\ntwo\n", 5));
    std::string line;
    ASSERT_TRUE(served.readLine(line, 5));
    EXPECT_EQ(line, "one");
    ASSERT_TRUE(served.readLine(line, 5));
    EXPECT_EQ(line, "two");
    EXPECT_FALSE(served.readLine(line, 0.05)); // nothing more: times out
}

// Two connected sockets with small buffers, so a few hundred kilobytes
// are far more than the peer holds unread.
struct SmallPair {
    SmallPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        int small = 4096;
        // The small sizes keep the buffers far below the half megabyte or megabyte the tests push
        // through them.
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // Assigning an empty LocalSocket to either member closes that end, which the tests use to
        // make a peer vanish.
        sender = LocalSocket(fds[0]);
        reader = LocalSocket(fds[1]);
    }
    LocalSocket sender;
    LocalSocket reader;
};

// Sums user and system CPU time for the calling thread only, so the sender's cost is measured
// apart from the main thread.
double threadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(LocalSocketTest, SendAllGivesUpOnAPeerThatStopsReading) {
    SmallPair pair;
    // One megabyte that the reader never reads, far more than the shrunken buffers can hold.
    const std::string data(1 << 20, 'x');
    auto sending = std::async(std::launch::async, [&] {
        Applet::Error error;
        double cpuBefore = threadCpuSeconds();
        auto started = std::chrono::steady_clock::now();
        bool sent = pair.sender.sendAll(data, 0.5, &error);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return std::make_tuple(sent, error, wall, threadCpuSeconds() - cpuBefore);
    });
    // A sender stuck for good is freed by closing the reading end, so that
    // the failure shows as a failed check, not as a hung test.
    if (sending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "sendAll is still waiting for a peer that never reads";
        pair.reader = LocalSocket();
    }
    auto [sent, error, wall, cpu] = sending.get();
    EXPECT_FALSE(sent);
    EXPECT_EQ(error.domain(), Applet::kFileErrorDomain);
    EXPECT_EQ(error.code(), ETIMEDOUT);
    EXPECT_NE(error.localizedDescription().find("in time"), std::string::npos) << error.localizedDescription();
    // sendAll must use up its whole 0.5 second budget before giving up.
    EXPECT_GE(wall, 0.5);
    // Waiting is done in poll, not by spinning on send.
    EXPECT_LT(cpu, wall / 2) << "cpu " << cpu << " s in " << wall << " s";
}

TEST(LocalSocketTest, SendAllDeliversEverythingToAPeerThatReadsSlowly) {
    SmallPair pair;
    std::string data;
    // Running counters make the content distinct, so a lost or reordered chunk shows up in the
    // comparison.
    for (int i = 0; data.size() < (512u << 10); ++i)
        data += std::to_string(i) + ',';
    std::thread reading([&] {
        std::string received;
        while (received.size() < data.size()) {
            pollfd p{pair.reader.fd(), POLLIN, 0};
            // Waits up to 100 ms for data, then drains whatever has arrived; a false result from
            // readAvailable ends the loop, and the comparison below then catches any shortfall.
            poll(&p, 1, 100);
            if (!pair.reader.readAvailable(received))
                break;
        }
        EXPECT_EQ(received, data);
    });
    Applet::Error error;
    EXPECT_TRUE(pair.sender.sendAll(data, 60, &error)) << error.localizedDescription();
    reading.join();
}

TEST(LocalSocketTest, SendAllFailsAtOnceWhenThePeerIsGone) {
    SmallPair pair;
    // Closing the reading end before sending makes the failure EPIPE right away instead of a
    // timeout.
    pair.reader = LocalSocket();
    Applet::Error error;
    EXPECT_FALSE(pair.sender.sendAll("lost\n", 60, &error));
    EXPECT_EQ(error.code(), EPIPE);
}

TEST(LocalSocketTest, PeersOfAnotherUserAreRefusedBothWays) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    // The directory and socket are opened to everyone so the unprivileged child can reach the
    // file, which means any refusal must come from the peer check and not from file modes.
    chmod(dir.path.c_str(), 0777);
    std::string path = dir.path + "/name.sock";
    LocalSocket listener = LocalSocket::listen(path, nullptr);
    ASSERT_TRUE(listener.valid());
    chmod(path.c_str(), 0777);

    // Another user's connection reaches the socket but is never accepted.
    EXPECT_EQ(asNobody([&] {
                  // The listener runs as root, so the client refuses it too.
                  return LocalSocket::connect(path, nullptr).valid() ? 1 : 0;
              }),
              0);
    EXPECT_FALSE(listener.accept().valid());

    // And a listener of another user is refused by our client.
    std::string theirs = dir.path + "/theirs.sock";
    // The child reports over this pipe whether its listen succeeded, so the parent connects only
    // after the socket exists.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(99);
        LocalSocket other = LocalSocket::listen(theirs, nullptr);
        if (write(ready[1], other.valid() ? "y" : "n", 1) != 1)
            _exit(98);
        // Keeps the child's listener alive until the SIGKILL below.
        sleep(30); // until killed
        _exit(0);
    }
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    EXPECT_EQ(answer, 'y');
    Applet::Error error;
    EXPECT_FALSE(LocalSocket::connect(theirs, &error).valid());
    EXPECT_EQ(error.code(), EPERM);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace
