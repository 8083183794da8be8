/*
 * Exercises Process end to end against a helper child program whose subcommands (args, fds, env,
 * exit, sleep, cat, flood, noeol, bytes, closeout, grandchild, ignoreterm) report what they see or
 * misbehave on purpose. A test builds the command with childCommand, reads a pipe to its end with
 * allLines under one 20-second deadline, then reaps with waitExit. Several tests finish by asking
 * the kernel, through childrenOfThisProcess, whether any child is left, so each test has to reap
 * or destroy every child it starts. The groups cover splitting and quoting command lines, spawning
 * and its set-up errors, a child's exit and signals, executeCommand's capture, time limit and
 * cancel, and findInPath.
 */
#include "foundation/runtime/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/Environ.h"
#include "foundation/files/File.h"
#include "foundation/time/Timer.h"
#include "tests/support/ShellOracle.h"
#include "tests/support/Thrown.h"

namespace {

using Kolm::Process;
using Kolm::String;
using Kolm::Timer;
using TestSupport::thrown;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// True in AddressSanitizer or ThreadSanitizer builds, where the spawn storm cuts each thread's
// spawns from 200 to 25 so it stays inside its time bound.
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

// The test child with its arguments, each quoted for the command line.
String childCommand(const std::vector<std::string>& args) {
    // The child's own path is quoted as well, so a build directory containing spaces still splits
    // into a single program word.
    String line = Process::quoteArgument(String(PELTO_TEST_CHILD));
    for (const std::string& arg : args) line += String(" ") + Process::quoteArgument(String(arg));
    return line;
}

// Uses steady_clock, so changes to the system clock can't move the time bounds the tests assert.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Children of this process as the kernel lists them, over all its threads.
std::set<pid_t> childrenOfThisProcess() {
    std::set<pid_t> children;
    // Each thread has its own children file, and a child forked by one spawner thread is listed
    // only under that thread's task entry, so every task has to be read to see them all.
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) throw std::runtime_error("no /proc/self/task");
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        // A children file that can't be opened just reads no pids, so that task adds nothing to
        // the set.
        std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
        pid_t pid;
        while (list >> pid) children.insert(pid);
    }
    closedir(tasks);
    return children;
}

// Compared before and after the spawn storm: a descriptor that a spawn leaves open in this process
// changes the count.
int openDescriptorCount() {
    DIR* dir = opendir("/proc/self/fd");
    int count = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count - 1;  // the listing's own
}

// Every line of a pipe up to its end (bounded, so a hang fails).
std::vector<std::string> allLines(Kolm::ImpPipe& pipe) {
    std::vector<std::string> lines;
    // One deadline covers the whole read, not each line, so a child that trickles output slowly
    // still can't hold the test past 20 s.
    Timer deadline(20.0);
    size_t length;
    while (char* line = pipe.readLine(&length, deadline)) lines.emplace_back(line, length);
    // The loop can also end because the deadline ran out; requiring a broken pipe makes that case
    // a failure instead of a silently short list.
    EXPECT_TRUE(pipe.broken()) << "pipe still open after 20 s";
    return lines;
}

// Pipes show in /proc/<pid>/fd as "pipe:[inode]", so this inode is what the child's listing is
// matched against; a failed fstat gives "?", which matches no listed line.
std::string inodeOf(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return "?";
    return std::to_string(st.st_ino);
}

std::string text(const String& s) { return s.toStdString(); }

// --- command lines ---------------------------------------------------------

TEST(ProcessCommandLine, WordsFollowTheQuotingRules) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"  prog  a\tb  ", {"prog", "a", "b"}},
        {R"(prog "b c" 'd e')", {"prog", "b c", "d e"}},
        {R"(prog f\"g "h\"i" 'j\"k')", {"prog", "f\"g", "h\"i", "j\\\"k"}},
        {R"(prog x"y z"'w' "" '')", {"prog", "xy zw", "", ""}},
        {R"(prog back\slash "it's" 'say "hi"')", {"prog", "back\\slash", "it's", "say \"hi\""}},
        {"prog \"line\nbreak\"", {"prog", "line\nbreak"}},
        {"", {}},
    };
    // Each case shows one rule. Spaces and tabs separate words. Inside double quotes a backslash
    // escapes a quote, while single quotes keep the backslash. A backslash before an ordinary
    // character stays. Quoted and unquoted parts next to each other join into one word. Empty
    // quotes give an empty word, a quoted newline is kept, and an empty line gives no words.
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const String& word : Process::splitCommandLine(String(c.line))) got.push_back(text(word));
        EXPECT_EQ(got, c.words) << c.line;
    }
    // An unclosed quote throws, and the message carries the whole input line inside angle
    // brackets.
    const Kolm::Error open = thrown([] { Process::splitCommandLine(String("prog 'unclosed")); });
    EXPECT_EQ(text(open.text()), "process spawn failed : parse command line failed :  <prog 'unclosed>");
}

// What a caller quotes arrives in the child byte for byte: the child
// prints each argument in hex.
TEST(ProcessCommandLine, QuotedArgumentsArriveByteForByte) {
    // Spaces, quotes, backslashes (one at the very end), control characters, non-ASCII bytes, an
    // empty argument, shell metacharacters and a leading dash: each could be altered if the
    // quoting went wrong.
    const std::vector<std::string> args = {
        "with space",  "\"double\"",   "'single'",          "back\\slash",   "ends with\\",   "\\\"",
        "new\nline",   "tab\there",    "\xc3\xbcnic\xc3\xb6" "de \xe2\x82\xac", "",  "$HOME `x` *",
        "it's \"both\" \\'", "-dash",  "\r\n",
    };
    // After "args", the child prints one hex line for each argument it received.
    std::vector<std::string> all = {"args"};
    all.insert(all.end(), args.begin(), args.end());
    Process child(childCommand(all), Process::ForkParams(), false);
    const std::vector<std::string> lines = allLines(child.output());
    EXPECT_EQ(child.waitExit(Timer(20.0)), 0);
    // Exactly one line per argument shows that none was split, merged or dropped, the empty one
    // included.
    ASSERT_EQ(lines.size(), args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        std::string decoded;
        // Hex keeps a newline or carriage return inside an argument from breaking the line count.
        // Each pair of digits is decoded back into one byte.
        for (size_t j = 0; j + 1 < lines[i].size(); j += 2)
            decoded += static_cast<char>(std::stoi(lines[i].substr(j, 2), nullptr, 16));
        EXPECT_EQ(decoded, args[i]) << "argument " << i;
    }
}

// --- spawning ---------------------------------------------------------------

// Eight threads spawn children with pipes while others open and close
// files. Each child lists its descriptors: exactly 0, 1 and 2, and 1 and 2
// are the very pipes its own Process reads. Afterwards no child is left and
// no descriptor has leaked.
TEST(ProcessSpawn, StormGivesEveryChildExactlyItsOwnPipes) {
    constexpr int Spawners = 8;
    const int perThread = Sanitized ? 25 : 200;
    // Gives each churner a file of its own to create over and over while the spawns run.
    ShellOracle::TempDir dir;
    const int descriptorsBefore = openDescriptorCount();
    std::atomic<bool> stop{false};
    std::mutex problemsMutex;
    std::vector<std::string> problems;
    // Worker threads record failures under a lock and keep at most ten, so a failure that repeats
    // doesn't flood the output. They are reported on the main thread after the joins.
    auto problem = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(problemsMutex);
        if (problems.size() < 10) problems.push_back(what);
    };

    std::vector<std::thread> churners;
    for (int t = 0; t < 2; ++t)
        churners.emplace_back([&, t] {
            const Kolm::Path path(String((dir / ("churn" + std::to_string(t))).c_str()));
            while (!stop.load()) {
                // Opening and closing files in a tight race with the spawns: a host descriptor
                // that slipped into a child would show up as a fourth line in its listing.
                Kolm::File file(path, Kolm::File::Create | Kolm::File::Write);
                int raw = ::open("/dev/null", O_RDONLY);  // a careless host descriptor, inheritable
                if (raw >= 0) ::close(raw);
                // Churn, not a busy loop: the spawners need the processors.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    std::vector<std::thread> spawners;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < Spawners; ++t)
        spawners.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                try {
                    Process child(childCommand({"fds"}), Process::ForkParams(), false);
                    // Inodes of the two read ends this Process holds. For inode 1234, the child's
                    // descriptor 1 must list as "1 pipe:[1234]".
                    const std::string out = inodeOf(child.output().event());
                    const std::string err = inodeOf(child.errors()->event());
                    const std::vector<std::string> lines = allLines(child.output());
                    if (child.waitExit(Timer(20.0)) != 0) problem("child failed");
                    // Stdin must be a pipe, yet neither of the output pipes, and stdout and stderr
                    // must be exactly this Process's pipes. Anything else means the child got
                    // another spawner's pipe or an extra descriptor.
                    const bool own = lines.size() == 3 && lines[0].rfind("0 pipe:[", 0) == 0 &&
                                     lines[0] != "0 pipe:[" + out + "]" && lines[0] != "0 pipe:[" + err + "]" &&
                                     lines[1] == "1 pipe:[" + out + "]" && lines[2] == "2 pipe:[" + err + "]";
                    if (!own) {
                        std::string all;
                        for (const std::string& line : lines) all += line + "; ";
                        problem("child saw " + all + " expected out " + out + " err " + err);
                    }
                } catch (const Kolm::Error& e) {
                    problem(std::string("spawn failed: ") + e.what());
                }
            }
        });
    for (std::thread& t : spawners) t.join();
    // Churners stop only after every spawner has finished, so the churn covers the whole storm.
    stop = true;
    for (std::thread& t : churners) t.join();
    const double elapsed = secondsSince(start);

    for (const std::string& p : problems) ADD_FAILURE() << p;
    // Every Process in the storm must have been reaped, leaving neither a live child nor a zombie.
    EXPECT_TRUE(childrenOfThisProcess().empty());
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    EXPECT_LT(elapsed, 120.0);
}

TEST(ProcessSpawn, SetUpFailuresAreErrorsOfTheSpawn) {
    ShellOracle::TempDir dir;
    const std::string notExecutable = dir / "plain.txt";
    // The file exists but has no execute permission, so it is found and then the exec itself
    // fails.
    ShellOracle::out("echo data > " + ShellOracle::q(notExecutable));
    Kolm::VarMap badDir;
    // Points the child's working directory at a path that doesn't exist, so the spawn fails after
    // the fork, while setting up the child.
    badDir.add(String(Process::envMOLT_WorktDir), String("/nonexistent/dir"), 0);
    Process::ForkParams inBadDir;
    inBadDir.environment = &badDir;

    struct Case {
        String command;
        Process::ForkParams params;
        int code;
        std::string message;
    } cases[] = {
        {String("/nonexistent/prog arg"), {}, 1, "process spawn failed : exec command failed :  </nonexistent/prog>"},
        {String("pelto-no-such-program-anywhere"), {}, 1,
         "process spawn failed : exec command failed :  <pelto-no-such-program-anywhere>"},
        // Found, but the exec itself fails: the reason comes from the child.
        {Process::quoteArgument(String(notExecutable.c_str())), {}, 1,
         "process spawn failed : exec command failed :  <" + notExecutable + ">"},
        {childCommand({"exit", "0"}), inBadDir, 1, "process spawn failed : set child directory failed :  </nonexistent/dir>"},
        {String("   "), {}, 6005, "Exe-image is empty"},
        {String("'' arg"), {}, 6005, "Exe-image is empty"},
    };
    for (const Case& c : cases) {
        // Every failure surfaces from the Process constructor as an exception with a code and
        // message. Failures in exec and directory set-up give code 1. An empty program word,
        // whether blank or written as '', gives 6005.
        const Kolm::Error e = thrown([&] { Process child(c.command, c.params, false); });
        EXPECT_EQ(e.code(), c.code) << text(c.command);
        EXPECT_EQ(text(e.text()), c.message);
    }
    // Failed spawns leave no child behind, including those whose exec failed inside the forked
    // child.
    EXPECT_TRUE(childrenOfThisProcess().empty());
}

TEST(ProcessSpawn, PriorityOutOfRangeOrMalformedIsRefused) {
    // A non-number, a fraction, trailing junk, and values outside the usual nice range of -20 to
    // 19 are each refused with code 6005.
    for (const char* value : {"abc", "3.5", "20", "-21", "1000", "7x"}) {
        Kolm::VarMap env;
        env.add(String(Process::envMOLT_Priority), String(value), 0);
        Process::ForkParams params;
        params.environment = &env;
        const Kolm::Error e = thrown([&] { Process child(childCommand({"exit", "0"}), params, false); });
        EXPECT_EQ(e.code(), 6005) << value;
        EXPECT_EQ(text(e.text()).rfind("Priority has had incorrect format", 0), 0u) << text(e.text());
        // The message ends with the rejected value exactly as it was given.
        EXPECT_TRUE(text(e.text()).ends_with(std::string(" ") + value)) << text(e.text());
    }
    Process::ForkParams params;
    // The priority field of ForkParams is checked like the environment variable, and 40 is refused
    // with the same message.
    params.priority = 40;
    const Kolm::Error e = thrown([&] { Process child(childCommand({"exit", "0"}), params, false); });
    EXPECT_EQ(text(e.text()), "Priority has had incorrect format : 40");
    EXPECT_TRUE(childrenOfThisProcess().empty());
}

// With an environment map the child gets exactly the map, the working
// directory and nice value it names, and the program is found along the
// map's PATH.
TEST(ProcessSpawn, EnvironmentMapSetsEnvironmentDirectoryAndPriority) {
    ShellOracle::TempDir dir;
    // Splitting the child's path into directory and base name lets the test name it bare, so it
    // can be found only through the map's PATH.
    const std::string childDir = ShellOracle::out("dirname " + ShellOracle::q(PELTO_TEST_CHILD));
    const std::string childName = ShellOracle::out("basename " + ShellOracle::q(PELTO_TEST_CHILD));
    const int ownNice = getpriority(PRIO_PROCESS, 0);
    // An unprivileged process can raise its nice value but not lower it, so the test asks for at
    // least 7 and never below its own value. With its own nice at 10 it asks for 10.
    const int wanted = std::max(ownNice, 7);
    Kolm::VarMap env;
    env.add(String("PATH"), String((childDir + ":/usr/bin:/bin").c_str()), 0);
    // Spaces and quotes inside a value check that environment values reach the child unsplit.
    env.add(String("SPACED"), String("a b  \"c\""), 0);
    env.add(String(Process::envMOLT_WorktDir), String(dir.path().c_str()), 0);
    env.add(String(Process::envMOLT_Priority), String(std::to_string(wanted).c_str()), 0);
    Process::ForkParams params;
    params.environment = &env;
    Process child(String((childName + " env").c_str()), params, false);
    std::vector<std::string> lines = allLines(child.output());
    EXPECT_EQ(child.waitExit(Timer(20.0)), 0);

    std::set<std::string> seenEnv, wantedEnv;
    // The wanted set holds every map entry, the working-directory and priority variables too, so
    // those must reach the child's environment as well.
    for (const auto& [name, value] : env.vars()) wantedEnv.insert(text(name) + "=" + text(value));
    std::string cwd, nice, group;
    for (const std::string& line : lines) {
        if (line.rfind("env ", 0) == 0) seenEnv.insert(line.substr(4));
        if (line.rfind("cwd ", 0) == 0) cwd = line.substr(4);
        if (line.rfind("nice ", 0) == 0) nice = line.substr(5);
        if (line.rfind("pgid ", 0) == 0) group = line;
    }
    EXPECT_EQ(seenEnv, wantedEnv);
    // realpath, because the child reports its resolved working directory and the temp directory
    // may sit behind a symlink.
    EXPECT_EQ(cwd, ShellOracle::out("realpath " + ShellOracle::q(dir.path())));
    EXPECT_EQ(nice, std::to_string(wanted));
    // No new group was asked for: the child stays in ours.
    EXPECT_EQ(group, "pgid " + std::to_string(getpgid(0)) + " pid " + std::to_string(child.procID()));
}

// --- the child's life --------------------------------------------------------

TEST(ProcessLife, ExitStatusSignalsAndDetachedCalls) {
    {
        // An ordinary exit comes back as its code, here 7.
        Process child(childCommand({"exit", "7"}), Process::ForkParams(), false);
        EXPECT_EQ(child.waitExit(Timer(20.0)), 7);
        EXPECT_FALSE(child.isRunning());
        // Once reaped the pid may belong to someone else: no more signals.
        EXPECT_EQ(text(child.sendSigTerm().text()), "Class detached from process");
        EXPECT_EQ(child.terminate().code(), 6007);
    }
    {
        Process::ForkParams params;
        // Even in a new process group the child receives SIGTERM, and its status reads 128 plus
        // the signal number.
        params.newProcessGroup = true;
        Process child(childCommand({"sleep", "30"}), params, false);
        EXPECT_TRUE(child.isRunning());
        // -1 until a SIGTERM has been sent.
        EXPECT_EQ(child.sigTermTime(), -1);
        EXPECT_EQ(child.sendSigTerm().code(), 0);
        EXPECT_GE(child.sigTermTime(), 0);
        EXPECT_LT(child.sigTermTime(), 20);
        EXPECT_EQ(child.waitExit(Timer(20.0)), 128 + SIGTERM);
    }
    {
        Process child(childCommand({"sleep", "30"}), Process::ForkParams(), false);
        // terminate kills outright: the status is 128 + 9.
        EXPECT_EQ(child.terminate().code(), 0);
        EXPECT_EQ(child.waitExit(Timer(20.0)), 128 + SIGKILL);
    }
    EXPECT_EQ(Process::spawnXSudo(String("/bin/true")).code(), 6012);
}

TEST(ProcessLife, WaitExitKeepsItsDeadline) {
    Process child(childCommand({"sleep", "30"}), Process::ForkParams(), false);
    const auto start = std::chrono::steady_clock::now();
    // Past the deadline, waitExit throws Timeout with its own name as the text, and the child
    // keeps running.
    const Kolm::Error e = thrown([&] { child.waitExit(Timer(0.3)); });
    const double elapsed = secondsSince(start);
    EXPECT_EQ(e.code(), Kolm::Error::Timeout);
    EXPECT_EQ(text(e.text()), "Process::waitExit");
    // The lower bound allows 10 ms of timer rounding just under the 0.3 s limit.
    EXPECT_GE(elapsed, 0.29);
    EXPECT_LE(elapsed, 0.3 + 0.05 + 1.0);  // one poll, and a margin for a loaded machine
}

// A child still running when its Process goes is killed and reaped.
TEST(ProcessLife, DestroyingARunningChildLeavesNoZombie) {
    pid_t pid;
    const auto start = std::chrono::steady_clock::now();
    {
        Process child(childCommand({"sleep", "30"}), Process::ForkParams(), false);
        pid = child.procID();
        // Checked inside the scope, while the Process still exists, so the pid is known to have
        // been a live child.
        ASSERT_TRUE(childrenOfThisProcess().count(pid));
    }
    // Destruction well under the child's 30 s sleep shows it killed the child rather than waiting
    // for it.
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_FALSE(childrenOfThisProcess().count(pid));
    // A zombie keeps its /proc entry, so a missing stat file means the child was both killed and
    // reaped.
    EXPECT_FALSE(std::ifstream("/proc/" + std::to_string(pid) + "/stat").good());
}

// Writing to a child that has gone gives an error, not SIGPIPE (which
// would end the test process).
TEST(ProcessLife, InputReachesTheChildAndAGoneChildIsAnError) {
    // The default action is restored so that a stray SIGPIPE would end the process and show up,
    // instead of being hidden by an ignore.
    signal(SIGPIPE, SIG_DFL);
    Process child(childCommand({"cat"}), Process::ForkParams(), true);
    const std::string big(200000, 'z');
    std::thread reader;
    std::vector<std::string> lines;
    // The reader runs on its own thread because cat echoes as it reads. Without a reader, its
    // output pipe would fill, cat would stop reading, and writeInput would block.
    reader = std::thread([&] { lines = allLines(child.output()); });
    child.writeInput("hello\n", 6);
    child.writeInput(big.data(), big.size());  // more than the pipe holds: written in parts
    child.writeInput("\n", 1);
    child.closeStdin();
    reader.join();
    EXPECT_EQ(child.waitExit(Timer(20.0)), 0);
    ASSERT_EQ(lines.size(), 5u);  // hello, then the long line in pieces
    EXPECT_EQ(lines[0], "hello");
    // The pieces add up to the whole long line, so nothing is lost where it was cut.
    EXPECT_EQ(lines[1].size() + lines[2].size() + lines[3].size() + lines[4].size(), big.size());

    Process gone(childCommand({"exit", "0"}), Process::ForkParams(), false);
    // Once this child is reaped, its stdin pipe has no reader left.
    gone.waitExit(Timer(20.0));
    const Kolm::Error e = thrown([&] { gone.writeInput("late\n", 5); });
    // The error code is EPIPE, the errno of a write to a pipe with no reader.
    EXPECT_EQ(e.code(), EPIPE);
    sigset_t pending;
    sigpending(&pending);
    // No SIGPIPE may be left pending either, as it would be if the signal had only been blocked
    // instead of never raised.
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(ProcessLife, DetachedSpawnIsNotOurChild) {
    ShellOracle::TempDir dir;
    const std::string marker = dir / "marker";
    // Success is an Error with code 0, not an exception.
    const Kolm::Error started = Process::spawnDetached(
        String("/usr/bin/touch ") + Process::quoteArgument(String(marker.c_str())), Process::ForkParams());
    EXPECT_EQ(started.code(), 0) << started.what();
    // The detached process is not listed as a child of this process, so nothing here has to reap
    // it.
    EXPECT_TRUE(childrenOfThisProcess().empty());
    Timer deadline(20.0);
    while (access(marker.c_str(), F_OK) != 0 && !deadline.isDue()) usleep(10000);
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);

    const Kolm::Error failed = Process::spawnDetached(String("/nonexistent/prog"), Process::ForkParams());
    EXPECT_EQ(text(failed.text()), "process spawn failed : exec command failed :  </nonexistent/prog>");
    // /etc exists but is a directory, so the exec fails in the child, and the parent still returns
    // the same message.
    const Kolm::Error failedInChild = Process::spawnDetached(String("/etc"), Process::ForkParams());
    EXPECT_EQ(text(failedInChild.text()), "process spawn failed : exec command failed :  </etc>");
}

// --- executeCommand ----------------------------------------------------------

std::string floodLine(const char* stream, long index) {
    // The flood line format: stream name, index, then index % 181 x's, so lines differ in length.
    // Index 200 gives "out 200 " followed by 19 x's.
    return std::string(stream) + " " + std::to_string(index) + " " + std::string(static_cast<size_t>(index % 181), 'x') + "\n";
}

std::string expectedFlood(const char* stream, long bytes) {
    std::string all;
    // Whole lines are added until the total reaches bytes, so the last line may run past it.
    for (long i = 0; static_cast<long>(all.size()) < bytes; ++i) all += floodLine(stream, i);
    return all;
}

TEST(ProcessExecute, FloodOnBothStreamsIsKeptWhole) {
    // 10 MiB on each stream, far more than a pipe holds, so both pipes have to be drained at the
    // same time.
    const long bytes = 10L << 20;
    Kolm::SyncEvent cancel(false);
    const auto start = std::chrono::steady_clock::now();
    const Process::CommandResult r = Process::executeCommand(childCommand({"flood", std::to_string(bytes)}), cancel,
                                                             Timer(60.0), nullptr, false);
    const double elapsed = secondsSince(start);
    EXPECT_EQ(r.status, 0);
    const std::string out = text(r.output), err = text(r.errors);
    // The sizes are compared first for a readable failure. EXPECT_TRUE on the full strings avoids
    // printing megabytes if they differ.
    EXPECT_EQ(out.size(), expectedFlood("out", bytes).size());
    EXPECT_TRUE(out == expectedFlood("out", bytes));
    EXPECT_TRUE(err == expectedFlood("err", bytes));
    EXPECT_LT(elapsed, 60.0);
}

// Merged, both streams come through one pipe; each stream's lines keep
// their order (the child writes whole bursts of lines at once).
TEST(ProcessExecute, MergedFloodKeepsEveryLineOfBothStreams) {
    const long bytes = 2L << 20;
    const Process::CommandResult r = Process::executeCommand(childCommand({"flood", std::to_string(bytes)}),
                                                             Kolm::SyncEvent(false), Timer(60.0), nullptr, true);
    EXPECT_EQ(r.status, 0);
    // When merged, stderr arrives through the output pipe, so the errors field stays empty.
    EXPECT_TRUE(r.errors.isEmpty());
    std::string out, err;
    std::istringstream lines(text(r.output));
    // Lines are sorted back to their stream by the prefix the child gave them, then compared with
    // each stream's expected flood.
    for (std::string line; std::getline(lines, line);) (line.rfind("out ", 0) == 0 ? out : err) += line + "\n";
    EXPECT_TRUE(out == expectedFlood("out", bytes));
    EXPECT_TRUE(err == expectedFlood("err", bytes));
}

// Output that never ends a line comes back in pieces, cut between
// characters, nothing lost; and a line that is not text is reported as
// such while the lines around it are kept.
TEST(ProcessExecute, UnendedAndUndecodableOutputIsKept) {
    const long bytes = 200000;
    const Process::CommandResult r = Process::executeCommand(childCommand({"noeol", std::to_string(bytes)}),
                                                             Kolm::SyncEvent(false), Timer(60.0), nullptr, false);
    EXPECT_EQ(r.status, 0);
    std::string joined;
    std::istringstream lines(text(r.output));
    int pieces = 0;
    for (std::string piece; std::getline(lines, piece); ++pieces) {
        // Each piece of an unended line is at most MaxLine bytes.
        EXPECT_LE(piece.size(), Kolm::ImpPipe::MaxLine);
        joined += piece;
    }
    // At least 4 pieces shows the long output really was cut rather than returned whole.
    EXPECT_GE(pieces, 4);
    std::string expected;
    while (static_cast<long>(expected.size()) < bytes) expected += "abcde\xe2\x82\xac";
    expected.resize(bytes);
    EXPECT_TRUE(joined == expected) << joined.size() << " of " << bytes << " bytes";

    // "ok", a lone continuation byte, "end": hex for the child to write raw.
    const Process::CommandResult bad = Process::executeCommand(childCommand({"bytes", "6f6b0a800a656e64"}),
                                                               Kolm::SyncEvent(false), Timer(20.0), nullptr, false);
    // Only the undecodable line is replaced by a marker; the lines before and after it arrive
    // unchanged.
    EXPECT_EQ(text(bad.output), "ok\n<* decoding STDOUT failed *>\nend\n");
}

TEST(ProcessExecute, ChildClosingItsOutputEarlyIsFollowedToItsEnd) {
    const Process::CommandResult r =
        Process::executeCommand(childCommand({"closeout"}), Kolm::SyncEvent(false), Timer(20.0), nullptr, false);
    // After the child closes its stdout early, capture continues on stderr until the child exits,
    // and its status 3 comes back.
    EXPECT_EQ(text(r.output), "before\n");
    EXPECT_EQ(text(r.errors), "after\n");
    EXPECT_EQ(r.status, 3);
}

// The child ends but a grandchild keeps the pipes open: what the child
// wrote comes back at once, the unterminated tail included, instead of
// waiting for pipes that stay open.
TEST(ProcessExecute, GrandchildHoldingThePipesDoesNotHoldTheResult) {
    const auto start = std::chrono::steady_clock::now();
    const Process::CommandResult r =
        Process::executeCommand(childCommand({"grandchild"}), Kolm::SyncEvent(false), Timer(20.0), nullptr, false);
    const double elapsed = secondsSince(start);
    // The child writes the grandchild's pid to stderr, so the test can kill the grandchild and not
    // leave it running.
    const pid_t grandchild = std::atoi(text(r.errors).c_str());
    if (grandchild > 0) kill(grandchild, SIGKILL);
    // The unterminated tail comes back with a newline added, like the complete line before it.
    EXPECT_EQ(text(r.output), "first line\nunterminated\n");
    EXPECT_EQ(r.status, 5);
    EXPECT_LT(elapsed, 10.0);
}

// A child that ignores SIGTERM is killed after the grace second: the call
// ends about limit + grace after it started, and leaves nothing behind.
TEST(ProcessExecute, TimeLimitEndsAChildThatIgnoresSigterm) {
    const auto start = std::chrono::steady_clock::now();
    const Kolm::Error e = thrown([] {
        Process::executeCommand(childCommand({"ignoreterm"}), Kolm::SyncEvent(false), Timer(1.0), nullptr, false);
    });
    const double elapsed = secondsSince(start);
    EXPECT_EQ(e.code(), Kolm::Error::Timeout);
    EXPECT_EQ(text(e.text()), "command execution time limit reached");
    // The call lasts at least the 1 s limit plus TermGrace, less 50 ms, because SIGKILL comes only
    // after the grace period.
    EXPECT_GE(elapsed, 1.0 + Process::TermGrace - 0.05);
    EXPECT_LT(elapsed, 1.0 + Process::TermGrace + 3.0);
    EXPECT_TRUE(childrenOfThisProcess().empty());
}

TEST(ProcessExecute, CancelEventInterrupts) {
    Kolm::SyncEvent cancel(false);
    // Sets the cancel event after 200 ms, while executeCommand is waiting on a child that sleeps
    // 30 s.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel.Set();
    });
    const auto start = std::chrono::steady_clock::now();
    const Kolm::Error e = thrown(
        [&] { Process::executeCommand(childCommand({"sleep", "30"}), cancel, Timer(60.0), nullptr, false); });
    canceller.join();
    // Cancelling throws Interrupted and, as checked next, kills and reaps the child.
    EXPECT_EQ(e.code(), Kolm::Error::Interrupted);
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_TRUE(childrenOfThisProcess().empty());
}

// --- findInPath ----------------------------------------------------------------

TEST(ProcessFindInPath, FirstDirectoryHoldingTheNameWins) {
    ShellOracle::TempDir dir;
    // tool exists in both a and b, so the search order decides which one is found.
    dir.sh("mkdir a b && touch a/tool b/tool b/other");
    // A directory that doesn't exist and an empty entry come first in the list, to show both are
    // skipped.
    const std::string list = "/nonexistent::" + (dir / "a") + ":" + (dir / "b");
    struct Case {
        std::string name;
        std::string found;
    } cases[] = {
        {"tool", dir / "a/tool"},
        {"other", dir / "b/other"},
        {"missing", ""},
        {dir / "b/tool", dir / "b/tool"},  // an existing file as it is
        {"nodir/tool", ""},                // a directory part that does not exist
        {"", ""},
    };
    // A bare name is looked up in each directory in order. A name containing a slash is used as it
    // stands if the file exists and is not searched for otherwise. An empty name finds nothing.
    for (const Case& c : cases)
        EXPECT_EQ(text(Process::findInPath(String(c.name.c_str()), String(list.c_str()))), c.found) << c.name;
}

}  // namespace
