#pragma once

#include <cstdint>
#include <list>
#include <mutex>

#include "foundation/base/Descriptor.h"
#include "foundation/base/Export.h"
#include "foundation/base/Error.h"
#include "foundation/files/Path.h"
#include "foundation/time/TimeStamp.h"
#include "foundation/base/Ref.h"
#include "foundation/base/String.h"

namespace Kolm {

// What a configuration record tells the log, by role. The XML configuration
// fills one of these from its own keys and hands it to OutLog::setup.
struct KOLM_API OutLogSetup {
    // Directory for the log files; empty leaves the log on the console.
    String logDir;
    // Off: redirect to the default directory instead of logDir.
    bool useLogDir = true;
    bool truncateLog = false;
    // File that the process's standard output and error are pointed at;
    // empty leaves them alone.
    String sysRedirectFile;
    bool truncateSysRedirect = false;
    long long sizeLimit = 1048576;
    long ageLimitDays = 3;
    int debugLevel = 0;
    bool printToStdErr = false;
};

// The process log. By default information and debug lines go to standard
// output and errors and warnings to standard error; redirected, every line
// goes to one current file in a log directory, with a copy on the console.
// The current file is renamed aside when it grows past the size limit, and
// renamed files older than the age limit are deleted.
//
// Every public operation holds one recursive mutex for its whole duration,
// so lines of different threads never interleave and a rotation (which
// redirects from inside a write) cannot race another write. The print
// operations never throw: a line that cannot be written is lost.
class KOLM_API OutLog {
public:
    enum LogType : int32_t { LogError = 1, LogWarning = 2, LogInfo = 4, LogDebug = 8, LogSource = 16 };

    struct HistoryEntry {
        String line;     // as written, without its line end
        int64_t time;    // seconds since 1970, UTC
        LogType type;
    };

    // Where the log takes its time from: the wall clock for line prefixes,
    // file names, file ages and history, and a monotonic tick for the sweep
    // interval. Tests hand the log a clock they can move.
    class KOLM_API Clock {
    public:
        virtual ~Clock() = default;
        virtual TimeStamp now() const;
        // Microseconds of a clock that never goes back.
        virtual int64_t tick() const;
    };

    static constexpr long long DefaultSizeLimit = 1048576;
    static constexpr long DefaultAgeLimit = 259200;
    static constexpr int DefaultHistoryLimit = 1000;
    // Seconds between two sweeps of the log directory.
    static constexpr int SweepInterval = 60;

    OutLog();
    ~OutLog();
    OutLog(const OutLog&) = delete;
    OutLog& operator=(const OutLog&) = delete;

    // Writing. The Error forms log an error (a warning) when the error's code
    // is not 0 and information when it is.
    void printError(const String& msg);
    void printError(const wchar_t* msg);
    void printError(const String& where, const String& msg);
    void printError(const String& where, int line, const String& msg);
    void printError(const Error& error, const String& extra = String());
    void printError(const String& where, const Error& error, const String& extra = String());
    void printError(const String& where, int line, const Error& error, const String& extra = String());

    void printWarning(const String& msg);
    void printWarning(const wchar_t* msg);
    void printWarning(const String& where, const String& msg);
    void printWarning(const String& where, int line, const String& msg);
    void printWarning(const Error& error, const String& extra = String());
    void printWarning(const String& where, const Error& error, const String& extra = String());
    void printWarning(const String& where, int line, const Error& error, const String& extra = String());

    void printInfo(const String& msg);
    void printInfo(const String& where, const String& msg);
    void printInfo(const String& where, int line, const String& msg);

    // Level -1 is a diagnostic comment, below -1 an assertion.
    void printDebug(int level, const String& msg);
    void printDebug(int level, const String& where, const String& msg);
    void printDebug(int level, const String& where, int line, const String& msg);

    // Redirection into a log directory. An empty dir keeps the directory
    // already in use, or takes the default one.
    void redirect(bool truncate, const Path& dir = Path());
    void restore();
    bool isRedirected() const;
    // The directory and current file in use (null while never redirected).
    Path logDir() const;
    Path currentFile() const;

    // Points the process's descriptors 1 and 2 at `file`, or at the log's
    // current file when `file` is empty, so that children and libraries
    // writing to them land there too.
    void sysRedirect(const Path& file, bool truncate);
    void sysRestore();
    bool isSysRedirected() const;

    void setBatchOptions(long long sizeLimit, long ageLimitSeconds);
    long long sizeLimit() const;
    long ageLimit() const;
    void setDebugLevel(int level);
    int debugLevel() const;
    void printToStdErr(bool on);
    bool isPrintToStdErr() const;
    // The second switch is kept for callers written for other systems.
    void setDupOptions(bool copyToConsole, bool unused);
    void setPromptOptions(bool showSource, bool timeInFile, bool timeOnConsole);
    void setPrompt(const String& text, LogType type);
    String prompt(LogType type) const;
    // There is no system event log here; the source is ignored.
    void setEventLogSource(const String& source);
    int historyLimit() const;
    void setHistoryLimit(int limit);
    // Appends the entries, oldest first, from the first one stamped at or
    // after `from` (when > 0) up to the last one stamped at or before `to`
    // (when > 0).
    void fetchHistory(std::list<HistoryEntry>& out, long from, long to) const;
    void setup(const OutLogSetup& record);
    // A null clock puts the system clock back.
    void setClock(const Ref<Clock>& clock);

    static String formatFileSize(long long bytes);
    // The default log directory.
    static Path defaultLogDir();

    // Undoes both redirections and stops writing to the console: used before
    // a process detaches from its terminal.
    void xEnterDaemonMode();

    // The owner of the log's descriptors.
    using Fd = Descriptor;

private:

    void xPrint(bool toError, LogType type, int level, const String* where, const int* line, const String& msg) noexcept;
    void xPrintError(bool warning, const String* where, const int* line, const Error& error, const String& extra) noexcept;
    void xWrite(bool toError, LogType type, int level, const String& message);
    String xPrefix(bool forFile, LogType type, int level, const TimeStamp& now) const;
    void xRedirect(bool truncate, const Path& dir);
    void xRestore();
    void xSysRedirect(const Path& file, bool truncate);
    void xSysRestore();
    void xRotate(const TimeStamp& now);
    void xSweepFiles(const TimeStamp& now);
    void xTrimHistory();
    String xFileBaseName(const Path& dir) const;
    const Clock& xClock() const;

    // Descriptors 1 and 2 as found at construction (-1: no console).
    int m_stdOut = -1;
    int m_stdErr = -1;
    // The console outputs kept while the log is redirected, for the copies.
    int m_conOut = -1;
    int m_conErr = -1;
    Fd m_logFile;
    // Where information/debug and error/warning lines go right now (not
    // owned: a console descriptor or the log file).
    int m_out = -1;
    int m_err = -1;

    Path m_sysRedirectPath;
    bool m_sysRedirected = false;
    Fd m_savedOut;
    Fd m_savedErr;

    Path m_logDir;
    Path m_currentFile;
    long long m_sizeLimit = DefaultSizeLimit;
    long m_ageLimit = DefaultAgeLimit;
    // Tick at which the next sweep is due; 0 makes the first one run at the
    // first write, so short-lived programs clean up too.
    int64_t m_nextSweep = 0;
    int m_debugLevel = 0;

    String m_promptDebug;
    String m_promptInfo;
    String m_promptWarning;
    String m_promptError;
    String m_sourceName;

    // The local time text of the last line's second (see xPrefix).
    mutable String m_timeText;
    mutable long m_timeTextSecond = 0;

    std::list<HistoryEntry> m_history;
    int m_historySize = 0;
    int m_historyLimit = DefaultHistoryLimit;

    bool m_copyToConsole = true;
    bool m_showSource = true;
    bool m_timeInFile = true;
    bool m_timeOnConsole = false;
    bool m_printToStdErr = false;
    bool m_redirected = false;

    Ref<Clock> m_clock;
    mutable std::recursive_mutex m_mutex;
};

// For 1 or 2: the descriptor when a zero-length write to it succeeds, else 0.
// Any other value gives -1.
KOLM_API int getStdHandle(int fd);

}  // namespace Kolm
