/*
 * Checks Environ and VarMap against the entries a spawned `/usr/bin/env -0` prints, so the child's
 * own view of its environment is the oracle. envOfChild runs the tool with a given or the current
 * environment and parses its NUL-separated output into a map, and asStd turns a VarMap into the
 * same map type for comparison. The tests set and unset variables of the running process around
 * their checks.
 */
#include "foundation/base/Environ.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "foundation/base/Error.h"

using namespace Kolm;

namespace {

// Runs `env -0` with the given environment (null: ours) and returns the
// entries it prints, as the system's own tool sees them.
std::map<std::string, std::string> envOfChild(char* const* envp) {
    // The write end becomes the child's stdout, and the child closes its copy of the read end.
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char arg0[] = "env", arg1[] = "-0";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/usr/bin/env", &actions, nullptr, argv, envp ? envp : environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its write end before reading, or read never sees end of file while a
    // writer stays open.
    close(fds[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn");
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::map<std::string, std::string> entries;
    size_t start = 0;
    // Entries are split at each NUL; one with no '=' or an empty name is dropped.
    while (start < out.size()) {
        size_t end = out.find('\0', start);
        std::string entry = out.substr(start, end - start);
        size_t eq = entry.find('=');
        // Only the first '=' splits, so "A=b=c" gives name "A" and value "b=c".
        if (eq != std::string::npos && eq > 0) entries[entry.substr(0, eq)] = entry.substr(eq + 1);
        start = end + 1;
    }
    return entries;
}

std::map<std::string, std::string> asStd(const VarMap& map) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : map.vars()) out[name.toStdString()] = value.toStdString();
    return out;
}

}  // namespace

TEST(Environ, HoldsWhatAChildProcessSees) {
    setenv("PELTO_ENV_TEST", "va lue=with;marks", 1);
    // Built with true, the map must equal the child's environment exactly; built with false it
    // starts empty.
    Environ env(true);
    EXPECT_EQ(env.value("PELTO_ENV_TEST").toStdString(), "va lue=with;marks");
    EXPECT_EQ(asStd(env), envOfChild(nullptr));
    unsetenv("PELTO_ENV_TEST");
    EXPECT_EQ(Environ(false).count(), 0);
}

TEST(Environ, ExpansionFlagsApplyToTheProcessEnvironment) {
    setenv("PELTO_ENV_REF", "%PATH%", 1);
    Environ env(false);
    env.add("PATH", "/p", 0);
    // With flag 0 the reference stays literal text; flag 2 below expands it while entries are
    // read.
    env.appendCurrent(0);
    EXPECT_EQ(env.value("PELTO_ENV_REF").toStdString(), "%PATH%");
    Environ expanded(false);
    expanded.appendCurrent(2);
    // Entries are read in the environment's order, so the result depends on
    // whether PATH came first; either way the reference is gone.
    EXPECT_EQ(expanded.value("PELTO_ENV_REF").toStdString().find('%'), std::string::npos);
    unsetenv("PELTO_ENV_REF");
}

TEST(Environ, BlockIsAnEnvironmentForExec) {
    // An empty value and non-ASCII text are included so that both survive the trip into a real
    // environment.
    VarMap map(String("ZED=last;ALPHA=first word;UTF=äö€;EMPTY="), Char(';'));
    Buffer<char, 256> block;
    // One pointer per entry plus a trailing null, which posix_spawn needs to find the end of envp.
    std::vector<const char*> pointers(static_cast<size_t>(map.count()) + 1, nullptr);
    map.toLocalMultiByte(block, pointers.data(), Char(0));
    auto seen = envOfChild(const_cast<char* const*>(pointers.data()));
    EXPECT_EQ(seen, asStd(map));
}
