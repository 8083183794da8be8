#include "applet/platform/LocalSocket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace fs = std::filesystem;
using Applet::LocalSocket;

namespace {

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "applet-socket-XXXXXX").string();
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
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(99);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LocalSocketTest, AStaleSocketIsReplacedButALiveOneIsKept) {
    TempDir dir;
    std::string path = dir.path + "/name.sock";
    {
        LocalSocket first = LocalSocket::listen(path, nullptr);
        ASSERT_TRUE(first.valid());
        Applet::Error error;
        EXPECT_FALSE(LocalSocket::listen(path, &error).valid());
        EXPECT_EQ(error.code(), EADDRINUSE);
    }
    // The owner is gone but its file is still there.
    ASSERT_TRUE(fs::exists(path));
    LocalSocket second = LocalSocket::listen(path, nullptr);
    ASSERT_TRUE(second.valid());
    LocalSocket client = LocalSocket::connect(path, nullptr);
    ASSERT_TRUE(client.valid());
    LocalSocket served = second.accept();
    ASSERT_TRUE(served.valid());
    ASSERT_TRUE(client.sendAll("one\ntwo\n"));
    std::string line;
    ASSERT_TRUE(served.readLine(line, 5));
    EXPECT_EQ(line, "one");
    ASSERT_TRUE(served.readLine(line, 5));
    EXPECT_EQ(line, "two");
    EXPECT_FALSE(served.readLine(line, 0.05)); // nothing more: times out
}

TEST(LocalSocketTest, PeersOfAnotherUserAreRefusedBothWays) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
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
