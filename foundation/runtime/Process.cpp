#include "foundation/runtime/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/base/Environ.h"
#include "foundation/threads/Thread.h"
#include "foundation/time/Timer.h"

extern char** environ;

namespace Kolm {

namespace ppProc {
const Error errWaitChildFailed(2, "invalid child process");
}  // namespace ppProc

const Error Process::errDetached(Error::ObjectIsClosed, "Class detached from process");

namespace {

// What the child reports through the status pipe when its set-up fails.
enum SpawnStatus : unsigned char {
    StatusDupFailed = 1,
    StatusGroupFailed = 2,
    StatusExecFailed = 3,
    StatusSubForkFailed = 4,
    StatusChdirFailed = 5,
    StatusParseFailed = 6,
    StatusPriorityFailed = 7,
};

// execvp's search list when the environment has no PATH.
constexpr const char* DefaultSearchPath = "/bin:/usr/bin";
constexpr double WaitPollSeconds = 0.05;
constexpr double FirstWaitPollSeconds = 0.001;
// Rounds of executeCommand's wait: the longest it takes to notice that a
// child whose pipes a grandchild keeps open has ended.
constexpr int CommandRoundMs = 100;
// Lines executeCommand takes from a pipe before it looks at the child, the
// limit and the cancel event again.
constexpr int RoundLines = 4096;

// Everything the child needs, prepared before the fork: between fork and
// exec the child of a multi-threaded process may only make
// async-signal-safe calls, so it must not allocate, convert text or log.
struct SpawnPlan {
    String commandLine;  // trimmed, for messages
    String programWord;  // the first word as written, for messages
    std::string program;  // what execve gets
    std::vector<std::string> args;
    std::vector<char*> argv;
    bool ownEnvironment = false;
    std::vector<std::string> env;
    std::vector<char*> envp;
    std::string workDir;
    String workDirText;
    int priority = 0;
    bool newGroup = false;
    bool keepOut = false;
    bool keepErr = false;
};

Error spawnFailure(SpawnStatus status, const SpawnPlan& plan) {
    String text("process spawn failed");
    switch (status) {
        case StatusDupFailed: text += " : std handles dup error"; break;
        case StatusGroupFailed: text += " : set process group error"; break;
        case StatusExecFailed: text += String(" : exec command failed :  <") + plan.programWord + ">"; break;
        case StatusSubForkFailed: text += String(" : sub-fork failed :  <") + plan.programWord + ">"; break;
        case StatusChdirFailed: text += String(" : set child directory failed :  <") + plan.workDirText + ">"; break;
        case StatusParseFailed: text += String(" : parse command line failed :  <") + plan.commandLine + ">"; break;
        case StatusPriorityFailed: text += String(" : set child priority failed :  <%1>").a(plan.priority); break;
    }
    return Error(text);
}

Error parseFailure(const String& commandLine) {
    SpawnPlan plan;
    plan.commandLine = commandLine;
    return spawnFailure(StatusParseFailed, plan);
}

// Bytes of a text for the system; a zero byte inside would silently cut it.
std::string localBytes(const String& text, const SpawnPlan& plan) {
    std::string bytes = text.toStdString();
    if (bytes.find('\0') != std::string::npos) throw parseFailure(plan.commandLine);
    return bytes;
}

// A descriptor moved above the standard ones, so that the child's
// redirection onto 0, 1 and 2 can never overwrite it (a host that closed
// its standard input gets 0 from the next pipe).
void moveAboveStd(Descriptor& fd, const char* context) {
    if (fd.get() > 2) return;
    const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) throw Error().lastSysErr(String(context));
    fd.reset(moved);
}

void makePipe(Descriptor& readEnd, Descriptor& writeEnd, const char* context) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw Error().lastSysErr(String(context));
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    moveAboveStd(readEnd, context);
    moveAboveStd(writeEnd, context);
}

bool isExecutableFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program execvp would run for `word` with `searchPath`; empty when
// there is none. A word with a slash is a path and used as it is.
std::string findProgram(const std::string& word, const std::string& searchPath) {
    if (word.find('/') != std::string::npos) return word;
    size_t start = 0;
    for (;;) {
        const size_t end = searchPath.find(':', start);
        std::string dir = searchPath.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty()) dir = ".";  // an empty entry means the working directory, as for execvp
        const std::string candidate = dir + "/" + word;
        if (isExecutableFile(candidate)) return candidate;
        if (end == std::string::npos) return std::string();
        start = end + 1;
    }
}

// A nice value: a decimal integer inside the range setpriority accepts.
int parsePriority(const String& text) {
    const std::string digits = text.trim().toStdString();
    size_t i = (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) ? 1 : 0;
    bool valid = i < digits.size() && digits.size() - i <= 3;
    for (size_t j = i; valid && j < digits.size(); ++j) valid = digits[j] >= '0' && digits[j] <= '9';
    const int value = valid ? std::atoi(digits.c_str()) : 0;
    if (!valid || value < Process::MinPriority || value > Process::MaxPriority)
        throw errInvalidArgument("Priority has had incorrect format") << text;
    return value;
}

SpawnPlan prepare(const String& commandLine, const Process::ForkParams& params) {
    SpawnPlan plan;
    plan.commandLine = commandLine.trim();
    const StringList words = Process::splitCommandLine(plan.commandLine);
    if (words.empty() || words.front().isEmpty()) throw errInvalidArgument("Exe-image is empty");
    plan.programWord = words.front();

    const VarMap* map = params.environment;
    std::string searchPath = DefaultSearchPath;
    if (map) {
        const String path = map->value(String("PATH"));
        if (!path.isEmpty()) searchPath = localBytes(path, plan);
    } else if (const char* inherited = std::getenv("PATH")) {
        searchPath = inherited;
    }

    if (params.priority < Process::MinPriority || params.priority > Process::MaxPriority)
        throw errInvalidArgument("Priority has had incorrect format") << String("%1").a(params.priority);
    plan.priority = params.priority;
    if (map) {
        const String priority = map->value(String(Process::envMOLT_Priority));
        if (!priority.isEmpty()) plan.priority = parsePriority(priority);
        plan.workDirText = map->value(String(Process::envMOLT_WorktDir));
        plan.workDir = localBytes(plan.workDirText, plan);
    }

    for (const String& word : words) plan.args.push_back(localBytes(word, plan));
    plan.program = findProgram(plan.args.front(), searchPath);
    if (plan.program.empty()) throw spawnFailure(StatusExecFailed, plan);
    for (std::string& arg : plan.args) plan.argv.push_back(arg.data());
    plan.argv.push_back(nullptr);

    if (map) {
        plan.ownEnvironment = true;
        for (const auto& [name, value] : map->vars()) {
            if (name.isEmpty() || name.contains(Char('=')))
                throw errInvalidArgument("Environment variable name is not valid") << name;
            plan.env.push_back(localBytes(name, plan) + "=" + localBytes(value, plan));
        }
        for (std::string& entry : plan.env) plan.envp.push_back(entry.data());
        plan.envp.push_back(nullptr);
    }
    plan.newGroup = params.newProcessGroup;
    plan.keepOut = params.keepStdout;
    plan.keepErr = params.keepStderr;
    return plan;
}

// The child between fork and exec: async-signal-safe calls only, on data
// prepared by the parent. Any failure is reported as one status byte.
[[noreturn]] void childMain(const SpawnPlan& plan, const int stdFds[3], int statusFd, bool detached) noexcept {
    unsigned char status = 0;
    do {
        if (!plan.workDir.empty() && chdir(plan.workDir.c_str()) != 0) {
            status = StatusChdirFailed;
            break;
        }
        if (detached) {
            // _Fork, unlike fork, runs no handlers: safe in this child.
            const pid_t grandchild = _Fork();
            if (grandchild < 0) {
                status = StatusSubForkFailed;
                break;
            }
            if (grandchild > 0) _exit(0);
        }
        if (plan.newGroup && setpgid(0, 0) != 0) {
            status = StatusGroupFailed;
            break;
        }
        if (plan.priority != 0 && setpriority(PRIO_PROCESS, 0, plan.priority) != 0) {
            status = StatusPriorityFailed;
            break;
        }
        if (stdFds) {
            for (int target = 0; target < 3 && status == 0; ++target)
                if (stdFds[target] >= 0 && dup2(stdFds[target], target) < 0) status = StatusDupFailed;
            if (status != 0) break;
        }
        // Descriptors a host opened without close-on-exec stay out of the
        // child too; the status pipe stays open until the exec itself.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(plan.program.c_str(), plan.argv.data(), plan.ownEnvironment ? plan.envp.data() : environ);
        status = StatusExecFailed;
    } while (false);
    const ssize_t written = write(statusFd, &status, 1);
    (void)written;
    _exit(127);
}

void reapBlocking(pid_t pid) {
    int ignored;
    while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
}

// The child's report: its status byte, 0 once the exec closed the pipe, -1
// when neither came within the time-out.
int awaitStatus(int fd) {
    Timer limit(Process::ExecTimeout);
    for (;;) {
        unsigned char status;
        const ssize_t got = read(fd, &status, 1);
        if (got == 1) return status;
        if (got == 0) return 0;
        if (errno != EINTR && errno != EAGAIN) return 0;  // cannot happen to a pipe we own
        if (limit.isDue()) return -1;
        pollfd entry{fd, POLLIN, 0};
        const int ms = static_cast<int>(std::min<uint64_t>(limit.restTicks() / 1000 + 1, 100));
        poll(&entry, 1, ms);
    }
}

// Forks and starts the planned program; returns the child's pid (the
// intermediate child's, already reaped, for a detached spawn).
pid_t spawn(const SpawnPlan& plan, const Process::PipeLinkage* link, bool detached) {
    Descriptor statusRead, statusWrite;
    makePipe(statusRead, statusWrite, "signal pipe() failed");
    // Non-blocking: the deadline is kept by polling.
    fcntl(statusRead.get(), F_SETFL, fcntl(statusRead.get(), F_GETFL) | O_NONBLOCK);
    int stdFds[3] = {-1, -1, -1};
    if (link) {
        stdFds[0] = link->childIn.get();
        if (!plan.keepOut) stdFds[1] = link->childOut.get();
        if (!plan.keepErr) stdFds[2] = link->childErr.get() >= 0 ? link->childErr.get() : link->childOut.get();
    }
    const pid_t pid = fork();
    if (pid < 0) throw Error().lastSysErr(String("fork() failed"));
    if (pid == 0) childMain(plan, link ? stdFds : nullptr, statusWrite.get(), detached);
    statusWrite.reset();
    if (detached) reapBlocking(pid);  // the intermediate child ends at once
    const int status = awaitStatus(statusRead.get());
    if (status < 0) {
        if (!detached) {
            kill(pid, SIGKILL);
            reapBlocking(pid);
        }
        throw errTimeout("Exec process timeout");
    }
    if (status > 0) {
        if (!detached) reapBlocking(pid);
        throw spawnFailure(static_cast<SpawnStatus>(status), plan);
    }
    return pid;
}

// A child's output is text: a line that is not UTF-8 is marked as such
// rather than kept byte for byte the way a file name is.
void appendLine(String& text, const char* line, size_t length, const char* failure) {
    try {
        text += String(reinterpret_cast<const unsigned char*>(line), static_cast<int>(length));
    } catch (const Error&) {
        text += failure;
    }
    text += Char('\n');
}

}  // namespace

Process::PipeLinkage::PipeLinkage(bool mergeStderr) {
    makePipe(childIn, parentIn, "Process::PipeLinkage::PipeLinkage Create stdin pipe failed");
    makePipe(parentOut, childOut, "Create Overlap pipe failed");
    if (!mergeStderr) makePipe(parentErr, childErr, "Create Overlap pipe failed");
}

Process::Process(const String& commandLine, const ForkParams& params, bool mergeStderr) {
    const SpawnPlan plan = prepare(commandLine, params);
    PipeLinkage link(mergeStderr);
    m_pid = spawn(plan, &link, false);
    m_group = plan.newGroup ? m_pid : 0;
    try {
        m_stdin = std::move(link.parentIn);
        m_out = std::make_unique<ImpPipe>("stdout", std::move(link.parentOut));
        if (!mergeStderr) m_err = std::make_unique<ImpPipe>("stderr", std::move(link.parentErr));
    } catch (...) {
        kill(m_group ? -m_group : m_pid, SIGKILL);
        reapBlocking(m_pid);
        throw;
    }
}

Process::~Process() {
    if (m_pid == 0 || m_reaped) return;
    if (m_group == 0 || kill(-m_group, SIGKILL) != 0) kill(m_pid, SIGKILL);
    reapBlocking(m_pid);
}

void Process::xReap(int waitStatus) {
    m_reaped = true;
    if (WIFEXITED(waitStatus))
        m_status = WEXITSTATUS(waitStatus);
    else if (WIFSIGNALED(waitStatus))
        m_status = 128 + WTERMSIG(waitStatus);
}

void Process::writeInput(const char* data, size_t size) {
    if (m_stdin.get() < 0) throw errObjectIsClosed("Process::writeInput");
    // A child that has gone raises SIGPIPE on this write, which would end
    // the whole host process. Block it for this thread and take back the
    // one the write raised, so only the error remains.
    sigset_t pipeSignal, saved;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
    sigset_t pending;
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    int failure = 0;
    while (size > 0) {
        const ssize_t n = ::write(m_stdin.get(), data, size);
        if (n >= 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (errno != EINTR) {
            failure = errno;
            break;
        }
    }
    if (failure == EPIPE && !alreadyPending) {
        const timespec none{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (failure != 0) throw Error().lastSysErr(String("Process::writeInput"), failure);
}

void Process::closeStdin() { m_stdin.reset(); }

int Process::waitExit(const Timer& timer) {
    if (m_pid == 0) throw errDetached;
    double pause = FirstWaitPollSeconds;
    for (;;) {
        if (m_reaped) {
            if (m_status == -1) throw ppProc::errWaitChildFailed;
            return m_status;
        }
        int waitStatus = 0;
        const pid_t r = waitpid(m_pid, &waitStatus, WNOHANG);
        if (r == m_pid) {
            xReap(waitStatus);
            continue;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == ECHILD) {
                // Someone else reaped it; the pid may already be reused, so
                // it is never signalled again.
                m_reaped = true;
                m_status = -1;
                continue;
            }
            throw Error().lastSysErr(String("Process::waitExit"));
        }
        if (timer.isDue()) throw errTimeout("Process::waitExit");
        // Most children asked about are about to end: look again soon,
        // then every WaitPollSeconds.
        Thread::sleep(Timer(std::min(pause, timer.restSeconds())));
        pause = std::min(pause * 2, WaitPollSeconds);
    }
}

bool Process::isRunning() {
    if (m_pid == 0 || m_reaped) return false;
    try {
        waitExit(Timer(0.0));
        return false;
    } catch (const Error& e) {
        return e.code() == Error::Timeout;
    }
}

Error Process::sendSigTerm() {
    if (m_pid == 0 || m_reaped) return errDetached;
    if (kill(m_group ? -m_group : m_pid, SIGTERM) != 0) return Error().lastSysErr(String("Process::sendSigTerm"));
    m_termTick = Timer::tick();
    return Error();
}

double Process::sigTermTime() const {
    if (m_termTick < 0) return -1;
    return static_cast<double>(Timer::tick() - m_termTick) / static_cast<double>(Timer::ticksInSec());
}

Error Process::terminate() {
    if (m_pid == 0 || m_reaped) return errDetached;
    if (kill(m_group ? -m_group : m_pid, SIGKILL) != 0) return Error().lastSysErr(String("Process::terminate"));
    return Error();
}

Error Process::setAffinity(unsigned mask) {
    if (m_pid == 0 || m_reaped) return errDetached;
    if (mask == 0) return errInvalidArgument("Process::setAffinity: no processor selected");
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned cpu = 0; cpu < sizeof mask * 8; ++cpu)
        if (mask & (1u << cpu)) CPU_SET(cpu, &set);
    if (sched_setaffinity(m_pid, sizeof set, &set) != 0) return Error().lastSysErr(String("Process::setAffinity"));
    return Error();
}

Error Process::spawnDetached(const String& commandLine, const ForkParams& params) {
    try {
        SpawnPlan plan = prepare(commandLine, params);
        plan.newGroup = true;
        spawn(plan, nullptr, true);
        return Error();
    } catch (const Error& e) {
        return e;
    }
}

Error Process::spawnXSudo(const String&) { return errNotSupported("XSudo does not supported under Linux"); }

Error Process::spawnXSudo(const String& commandLine, const ForkParams&) { return spawnXSudo(commandLine); }

Process::CommandResult Process::executeCommand(const String& commandLine, const SyncEvent& cancel, const Timer& limit,
                                               const Environ* environment, bool mergeStderr) {
    ForkParams params;
    params.environment = environment;
    params.newProcessGroup = true;
    Process child(commandLine, params, mergeStderr);
    child.closeStdin();

    CommandResult result;
    ImpPipe* const pipes[2] = {&child.output(), child.errors()};
    String* const texts[2] = {&result.output, &result.errors};
    const char* const failures[2] = {"<* decoding STDOUT failed *>", "<* decoding STDERR failed *>"};
    // Takes up to RoundLines complete lines from each pipe; true when a pipe
    // may hold more. The bound keeps a child that writes faster than it is
    // read from holding the loop away from the limit and cancel checks.
    auto collect = [&] {
        bool more = false;
        for (int i = 0; i < 2; ++i) {
            if (!pipes[i]) continue;
            size_t length;
            int taken = 0;
            for (; taken < RoundLines; ++taken) {
                char* line = pipes[i]->aioPeekLine(&length);
                if (!line) break;
                appendLine(*texts[i], line, length, failures[i]);
            }
            more = more || taken == RoundLines;
        }
        return more;
    };

    for (;;) {
        const bool more = collect();
        if (!child.isRunning()) {
            // Everything the child wrote before it ended is in the pipes now,
            // and an unterminated tail is all of its last line. A grandchild
            // that inherited the pipes may go on writing: the limit holds.
            while (collect() && !limit.isDue()) {
            }
            for (int i = 0; i < 2; ++i) {
                size_t length;
                if (pipes[i])
                    if (char* line = pipes[i]->takeRest(&length)) appendLine(*texts[i], line, length, failures[i]);
            }
            result.status = child.waitExit(Infinity());
            return result;
        }
        const bool cancelled = cancel.get() && cancel.msgsInPipe();
        if (cancelled || limit.isDue()) {
            child.sendSigTerm();
            Timer grace(TermGrace);
            while (child.isRunning() && !grace.isDue()) {
                // Keep the pipes flowing, so a child that writes while it
                // shuts down is not stuck on a full pipe.
                for (ImpPipe* pipe : pipes) {
                    size_t length;
                    for (int n = 0; pipe && n < RoundLines && pipe->aioPeekLine(&length); ++n) {
                    }
                }
                Thread::sleep(Timer(std::min(WaitPollSeconds, grace.restSeconds())));
            }
            if (child.isRunning()) {
                child.terminate();
                child.waitExit(Infinity());
            }
            if (cancelled) throw errInterrupted();
            throw errTimeout("command execution time limit reached");
        }
        if (more) continue;
        pollfd entries[3];
        nfds_t count = 0;
        if (cancel.get()) entries[count++] = pollfd{cancel.WH(), POLLIN, 0};
        for (ImpPipe* pipe : pipes)
            if (pipe && pipe->event() >= 0) entries[count++] = pollfd{pipe->event(), POLLIN, 0};
        const uint64_t restMs = limit.restTicks() / 1000 + 1;
        poll(entries, count, static_cast<int>(std::min<uint64_t>(restMs, CommandRoundMs)));
    }
}

Path Process::findInPath(const String& name, const String& pathList) {
    if (name.isEmpty()) return Path();
    const Path direct(name);
    if (direct.isFile()) return direct;
    if (name.contains(Char('/'))) return Path();
    for (const String& dir : pathList.split(Char(':'), String::SkipEmpty)) {
        const Path candidate = Path(dir) / name;
        if (candidate.isFile()) return candidate;
    }
    return Path();
}

StringList Process::splitCommandLine(const String& commandLine) {
    const char* text = commandLine.constData();
    const size_t size = static_cast<size_t>(commandLine.byteSize());
    StringList words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                word += c;
            continue;
        }
        if (c == '\\' && i + 1 < size && text[i + 1] == '"') {
            word += '"';
            inWord = true;
            ++i;
            continue;
        }
        if (quote == '"') {
            if (c == '"')
                quote = 0;
            else
                word += c;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            if (inWord) words.emplace_back(word.data(), static_cast<int>(word.size()));
            word.clear();
            inWord = false;
            continue;
        }
        if (c == '"' || c == '\'')
            quote = c;
        else
            word += c;
        inWord = true;
    }
    if (quote) throw parseFailure(commandLine);
    if (inWord) words.emplace_back(word.data(), static_cast<int>(word.size()));
    return words;
}

String Process::quoteArgument(const String& word) {
    const std::string bytes = word.toStdString();
    const bool plain = !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               (c != 0 && std::strchr("_-./:=@%+,", c));
    });
    if (plain) return word;
    // Single quotes keep everything but themselves; a single quote is closed,
    // given inside double quotes and reopened.
    std::string quoted = "'";
    for (char c : bytes) {
        if (c == '\'')
            quoted += "'\"'\"'";
        else
            quoted += c;
    }
    quoted += '\'';
    return String(quoted.data(), static_cast<int>(quoted.size()));
}

}  // namespace Kolm
