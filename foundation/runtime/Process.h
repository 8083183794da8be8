#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/base/Descriptor.h"
#include "foundation/base/Error.h"
#include "foundation/base/Export.h"
#include "foundation/base/String.h"
#include "foundation/base/VarMap.h"
#include "foundation/files/Path.h"
#include "foundation/runtime/ImpPipe.h"
#include "foundation/threads/SyncEvent.h"

namespace Kolm {

class Environ;
class Timer;

namespace ppProc {
// A wait found no child to wait for: someone else reaped it.
extern KOLM_API const Error errWaitChildFailed;
}  // namespace ppProc

// A child program started from a command line, its standard input, output
// and error connected to pipes of this process.
//
// The command line is split into words (see splitCommandLine) and the
// program is started directly with them as its arguments: no shell ever
// sees the text, so nothing in it is interpreted beyond the quoting. The
// program is looked up in the PATH the child will have, before the fork.
// Every failure of the child's set-up (working directory, priority, process
// group, standard handles, exec) comes back as an error of the constructor.
//
// A Process belongs to one thread. A child still running when the object
// is destroyed is killed (with its process group, when it has its own) and
// reaped, so no zombie is left behind.
class KOLM_API Process {
public:
    struct KOLM_API ForkParams {
        // The child's whole environment; null inherits this process's.
        const VarMap* environment = nullptr;
        bool newProcessGroup = false;
        // The child's nice value, MinPriority to MaxPriority; 0 leaves the
        // inherited one. Raising priority (a negative value) needs the right
        // to do so, else the spawn fails.
        int32_t priority = 0;
        // The child writes to this process's own standard output / error
        // instead of the pipes.
        bool keepStdout = false;
        bool keepStderr = false;
    };

    struct KOLM_API CommandResult {
        String output;
        String errors;
        int status = -1;
    };

    // The pipes between the two processes. Every descriptor is close-on-exec
    // from the moment it exists and numbered above 2, so neither a
    // concurrent spawn nor the child's own redirection can pick up the wrong
    // one. With merged output there is no error pipe: the child's standard
    // error goes to the output pipe.
    struct KOLM_API PipeLinkage {
        explicit PipeLinkage(bool mergeStderr);

        Descriptor childIn, parentIn;    // standard input: the child reads
        Descriptor parentOut, childOut;  // standard output: the parent reads
        Descriptor parentErr, childErr;  // standard error (none when merged)
    };

    // Variables of the child's environment map that steer the spawn; both
    // stay in the child's environment.
    static constexpr LatinConst envMOLT_WorktDir = "TK_MOLT_WORK_DIR";
    static constexpr LatinConst envMOLT_Priority = "TK_MOLT_PRIORITY";
    static constexpr int MinPriority = -20;
    static constexpr int MaxPriority = 19;
    // Seconds the parent waits for the child to reach its program.
    static constexpr double ExecTimeout = 30.0;
    // How long executeCommand gives a child between SIGTERM and SIGKILL.
    static constexpr double TermGrace = 1.0;

    // Calls on a process whose child is gone.
    static const Error errDetached;

    Process(const String& commandLine, const ForkParams& params, bool mergeStderr);
    ~Process();

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Writes everything to the child's standard input. A child that is gone
    // gives the system error (EPIPE), never a signal to this process.
    void writeInput(const char* data, size_t size);
    void closeStdin();

    // The child's exit status: its exit code, or 128 + the signal number
    // when a signal ended it. Polls (soon at first, then every 50 ms) until the child ends;
    // errTimeout "Process::waitExit" when the timer runs out first.
    int waitExit(const Timer& timer);
    // True while the child has not ended (false when it cannot be waited
    // for any more).
    bool isRunning();
    pid_t procID() const { return m_pid; }

    // SIGTERM / SIGKILL to the child's process group when it has its own,
    // else to the child; the system error on failure, errDetached once the
    // child has been reaped.
    Error sendSigTerm();
    // Seconds since the last sendSigTerm, -1 when none.
    double sigTermTime() const;
    Error terminate();
    // Binds the child to the processors whose bits are set in `mask`.
    Error setAffinity(unsigned mask);

    ImpPipe& output() { return *m_out; }
    // Null when standard error was merged into the output.
    ImpPipe* errors() { return m_err.get(); }

    // Starts a program that is not this process's child (it is handed over
    // to the system at once) in a process group of its own.
    static Error spawnDetached(const String& commandLine, const ForkParams& params);
    // Not available on this platform: errNotSupported.
    static Error spawnXSudo(const String& commandLine);
    static Error spawnXSudo(const String& commandLine, const ForkParams& params);

    // Runs a command to its end and collects its output and error lines,
    // each followed by "\n". Standard input is closed at once. A line that
    // is not valid text becomes "<* decoding STDOUT failed *>" (STDERR for
    // the error pipe); the other lines are kept. When `cancel` is set
    // (errInterrupted) or the limit is reached (errTimeout "command
    // execution time limit reached") the child's group gets SIGTERM and,
    // TermGrace seconds later, SIGKILL.
    static CommandResult executeCommand(const String& commandLine, const SyncEvent& cancel, const Timer& limit,
                                        const Environ* environment, bool mergeStderr);

    // `name` when it names an existing file; else, for a name without a
    // directory part, the first directory of the ':'-separated list that
    // holds it; else the empty path.
    static Path findInPath(const String& name, const String& pathList);

    // The words of a command line. Blanks separate words; double and single
    // quotes group (quoted pieces and plain text next to each other form one
    // word); a backslash followed by a double quote stands for a double
    // quote, except inside single quotes, where every character stands for
    // itself. An unclosed quote throws "process spawn failed : parse command
    // line failed".
    static StringList splitCommandLine(const String& commandLine);
    // A word quoted so that splitCommandLine gives it back unchanged.
    static String quoteArgument(const String& word);

private:
    void xReap(int waitStatus);

    Descriptor m_stdin;
    std::unique_ptr<ImpPipe> m_out;
    std::unique_ptr<ImpPipe> m_err;
    pid_t m_pid = 0;
    pid_t m_group = 0;  // the group to signal, 0 when the child shares ours
    int m_status = -1;
    bool m_reaped = false;
    int64_t m_termTick = -1;
};

}  // namespace Kolm
