// The process log: console and directory output, rotation, sweeping of old
// files, redirection of the standard descriptors and the in-memory history.
#include "foundation/log/OutLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/time/DateTime.h"
#include "foundation/time/Timer.h"

namespace Kolm {

namespace {

constexpr const char* kFileSuffix = ".log.txt";
constexpr const char* kBatchSuffix = ".batch.log.txt";
constexpr const char* kDefaultDir = "/tmp/tarnwick.logs";

// Writes the whole text with as few calls as the descriptor allows (one
// normally); a failure throws so the caller can drop the line.
void writeAll(int fd, const char* bytes, size_t count) {
    while (count > 0) {
        ssize_t written = ::write(fd, bytes, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            throw Error().lastSysErr(String(LatinConst("write log line")), err);
        }
        bytes += written;
        count -= static_cast<size_t>(written);
    }
}

void writeConsole(int fd, const String& line) {
    Buffer<char, 256> bytes = line.toLocalMultiByte();
    writeAll(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
}

void writeFile(int fd, const String& line) { writeAll(fd, line.constData(), static_cast<size_t>(line.byteSize())); }

String decimal(long long value) { return String(LatinConst("%1")).a(value, "d"); }

// Text and line number of a message source, as the composed line shows them.
String placed(const String* where, const int* line, const String& msg) {
    if (!where) return msg;
    String text(*where);
    if (line) {
        text += Char('(');
        text += decimal(*line);
        text += LatinConst(")");
    }
    text += LatinConst(" : ");
    text += msg;
    return text;
}

[[noreturn]] void throwSys(const char* context, const String& path, int err) {
    Error error;
    error.lastSysErr(String(LatinConst(context)), err);
    error << path;
    throw error;
}

// Creates every missing directory of the path, private to the user. Failures
// are left to the open that follows, which reports them.
void mkDirTree(const std::string& dir) {
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        ::mkdir(dir.substr(0, pos).c_str(), 0700);
    }
}

// The source name made fit to be the first part of a file name inside the
// log directory: '/' would climb out of it (or into a subdirectory), a
// control character or a zero byte would make a name the shell and the
// system calls read differently, and a leading '.' would hide the file or,
// as "." and "..", name a directory. Each of these bytes becomes '_'; they
// never occur inside a UTF-8 sequence, so the rest of the text is kept.
String safeFileBase(const String& name) {
    std::string bytes = name.toStdString();
    for (char& c : bytes) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || u < 0x20 || u == 0x7F) c = '_';
    }
    if (!bytes.empty() && bytes[0] == '.') bytes[0] = '_';
    return String(bytes);
}

// Opens the log directory, creating it when missing. A directory that is a
// symbolic link, not a directory at all, or another user's is refused
// (`refused` set, no descriptor): writing and deleting log files there would
// act on someone else's behalf. The default directory lives in a shared place
// and is kept private to the user; any other one just gets the owner's
// rights it needs.
OutLog::Fd openLogDir(const Path& dir, bool keepPrivate, bool& refused) {
    refused = false;
    std::string name = dir.localName();
    mkDirTree(name);
    OutLog::Fd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        int err = errno;
        if (err == ELOOP || err == ENOTDIR) {
            refused = true;
            return OutLog::Fd();
        }
        throwSys("open log directory", dir, err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throwSys("open log directory", dir, errno);
    if (st.st_uid != ::geteuid()) {
        refused = true;
        return OutLog::Fd();
    }
    mode_t mode = st.st_mode & 07777;
    mode_t wanted = keepPrivate ? 0700 : (mode | S_IRWXU);
    if (mode != wanted) ::fchmod(fd.get(), wanted);  // errors ignored: the open of the file tells
    return fd;
}

// Opens a file for appending without following a link in its last component
// and without waiting on a FIFO that nobody reads.
OutLog::Fd openForAppend(int dirFd, const std::string& name, bool truncate, mode_t mode, bool regularOnly,
                         const Path& shownAs) {
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (truncate ? O_TRUNC : 0);
    OutLog::Fd fd(::openat(dirFd, name.c_str(), flags, mode));
    if (fd.get() < 0) throwSys("open log file", shownAs, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throwSys("open log file", shownAs, errno);
    if (regularOnly && !S_ISREG(st.st_mode))
        throw errAccessDenied(String(LatinConst("open log file : not a regular file : ")) + shownAs);
    int status = ::fcntl(fd.get(), F_GETFL);
    if (status >= 0) ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) ::fchmod(fd.get(), (st.st_mode & 07777) | S_IWUSR);
    return fd;
}

bool samePlace(const Path& a, const Path& b) {
    char* realA = ::realpath(a.toStdString().c_str(), nullptr);
    char* realB = ::realpath(b.toStdString().c_str(), nullptr);
    bool same = realA && realB ? std::string(realA) == realB : a == b;
    std::free(realA);
    std::free(realB);
    return same;
}

// The descriptor `fd` put back to what `saved` holds (closed when nothing
// was open there before).
void putBack(OutLog::Fd& saved, int fd) {
    if (saved.get() >= 0)
        ::dup2(saved.get(), fd);
    else
        ::close(fd);
    saved.reset();
}

}  // namespace

// ---------------------------------------------------------------------------
// Clock

TimeStamp OutLog::Clock::now() const { return TimeStamp::now(); }

int64_t OutLog::Clock::tick() const { return Timer::tick(); }

const OutLog::Clock& OutLog::xClock() const {
    static const Clock systemClock;
    return m_clock ? *m_clock : systemClock;
}

// ---------------------------------------------------------------------------
// Construction

OutLog::OutLog()
    : m_promptDebug(LatinConst(".trace")),
      m_promptInfo(LatinConst(".info")),
      m_promptWarning(LatinConst(".Warning")),
      m_promptError(LatinConst(".ERROR")) {
    m_stdOut = getStdHandle(1) > 0 ? 1 : -1;
    m_stdErr = getStdHandle(2) > 0 ? 2 : -1;
    m_out = m_stdOut;
    m_err = m_stdErr;
}

OutLog::~OutLog() {
    try {
        if (m_sysRedirected) xSysRestore();
        if (m_redirected) xRestore();
    } catch (...) {
        // Nothing is left to report to: the log is going away.
    }
}

Path OutLog::defaultLogDir() { return Path(LatinConst(kDefaultDir)); }

// ---------------------------------------------------------------------------
// Writing

void OutLog::printError(const String& msg) { xPrint(true, LogError, 0, nullptr, nullptr, msg); }
void OutLog::printError(const String& where, const String& msg) { xPrint(true, LogError, 0, &where, nullptr, msg); }
void OutLog::printError(const String& where, int line, const String& msg) {
    xPrint(true, LogError, 0, &where, &line, msg);
}
void OutLog::printError(const Error& error, const String& extra) { xPrintError(false, nullptr, nullptr, error, extra); }
void OutLog::printError(const String& where, const Error& error, const String& extra) {
    xPrintError(false, &where, nullptr, error, extra);
}
void OutLog::printError(const String& where, int line, const Error& error, const String& extra) {
    xPrintError(false, &where, &line, error, extra);
}
void OutLog::printError(const wchar_t* msg) {
    try {
        printError(String(msg));
    } catch (...) {
        // A text that cannot be converted is lost like any unwritable line.
    }
}

void OutLog::printWarning(const String& msg) { xPrint(true, LogWarning, 0, nullptr, nullptr, msg); }
void OutLog::printWarning(const String& where, const String& msg) { xPrint(true, LogWarning, 0, &where, nullptr, msg); }
void OutLog::printWarning(const String& where, int line, const String& msg) {
    xPrint(true, LogWarning, 0, &where, &line, msg);
}
void OutLog::printWarning(const Error& error, const String& extra) { xPrintError(true, nullptr, nullptr, error, extra); }
void OutLog::printWarning(const String& where, const Error& error, const String& extra) {
    xPrintError(true, &where, nullptr, error, extra);
}
void OutLog::printWarning(const String& where, int line, const Error& error, const String& extra) {
    xPrintError(true, &where, &line, error, extra);
}
void OutLog::printWarning(const wchar_t* msg) {
    try {
        printWarning(String(msg));
    } catch (...) {
    }
}

void OutLog::printInfo(const String& msg) { xPrint(false, LogInfo, 0, nullptr, nullptr, msg); }
void OutLog::printInfo(const String& where, const String& msg) { xPrint(false, LogInfo, 0, &where, nullptr, msg); }
void OutLog::printInfo(const String& where, int line, const String& msg) {
    xPrint(false, LogInfo, 0, &where, &line, msg);
}

void OutLog::printDebug(int level, const String& msg) { xPrint(false, LogDebug, level, nullptr, nullptr, msg); }
void OutLog::printDebug(int level, const String& where, const String& msg) {
    xPrint(false, LogDebug, level, &where, nullptr, msg);
}
void OutLog::printDebug(int level, const String& where, int line, const String& msg) {
    xPrint(false, LogDebug, level, &where, &line, msg);
}

void OutLog::xPrint(bool toError, LogType type, int level, const String* where, const int* line,
                    const String& msg) noexcept {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (level > m_debugLevel) return;
        xWrite(toError, type, level, placed(where, line, msg));
    } catch (...) {
        // Writing to the log never throws; the line is lost.
    }
}

void OutLog::xPrintError(bool warning, const String* where, const int* line, const Error& error,
                         const String& extra) noexcept {
    try {
        String text;
        formatErrMsg(text, error, extra);
        if (error.code() != 0)
            xPrint(true, warning ? LogWarning : LogError, 0, where, line, text);
        else
            xPrint(false, LogInfo, 0, where, line, text);
    } catch (...) {
    }
}

void OutLog::xWrite(bool toError, LogType type, int level, const String& message) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (level > m_debugLevel) return;
    const bool useError = toError || m_printToStdErr;
    const TimeStamp now = xClock().now();

    if (m_redirected) {
        // A failed rotation or sweep must not cost the line: it goes to
        // whatever output is left (the console when the log file is gone).
        try {
            struct stat st {};
            if (m_logFile.get() >= 0 && ::fstat(m_logFile.get(), &st) == 0 && st.st_size > m_sizeLimit) xRotate(now);
        } catch (...) {
        }
        if (m_redirected) xSweepFiles(now);
    }

    const bool bare = type == LogInfo && message.isEmpty();
    if (m_redirected && m_copyToConsole) {
        int console = useError ? m_conErr : m_conOut;
        // While descriptors 1 and 2 point at the log file, a copy written
        // there would just double the line: the saved originals are the
        // console then.
        if (console >= 0 && m_sysRedirected && m_sysRedirectPath.isEmpty())
            console = useError ? m_savedErr.get() : m_savedOut.get();
        if (console >= 0) {
            try {
                String copy = bare ? String() : xPrefix(false, type, level, now);
                copy += message;
                copy += Char('\n');
                writeConsole(console, copy);
            } catch (...) {
                // A lost console copy does not stop the line in the file.
            }
        }
    }

    String line = bare ? String() : xPrefix(m_redirected, type, level, now);
    line += message;
    const int target = useError ? m_err : m_out;
    if (target >= 0) {
        String withEnd = line;
        withEnd += Char('\n');
        if (m_redirected)
            writeFile(target, withEnd);
        else
            writeConsole(target, withEnd);
    }

    m_history.push_back(HistoryEntry{line, static_cast<int64_t>(now.asTime_t()), type});
    ++m_historySize;
    xTrimHistory();
}

String OutLog::xPrefix(bool forFile, LogType type, int level, const TimeStamp& now) const {
    String prefix;
    if (forFile ? m_timeInFile : m_timeOnConsole) {
        // Formatting the local time costs more than the write itself; lines
        // come many to a second, so the text of the last second is kept.
        const long second = now.asTime_t();
        if (second != m_timeTextSecond || m_timeText.isNull()) {
            m_timeText = now.local().asString(ISODateTime);
            m_timeTextSecond = second;
        }
        prefix += m_timeText;
    }
    if (!forFile && level >= 0 && m_showSource) {
        prefix += Char('.');
        prefix += m_sourceName;
    }
    switch (type) {
        case LogError:
            prefix += m_promptError;
            break;
        case LogWarning:
            prefix += m_promptWarning;
            break;
        case LogInfo:
            prefix += m_promptInfo;
            break;
        case LogDebug:
            // Comments and assertions carry their own marks and no separator.
            if (level == -1) return prefix + String(LatinConst("// "));
            if (level < -1) return prefix + String(LatinConst("+ASSERT"));
            if (!m_promptDebug.isEmpty()) {
                prefix += m_promptDebug;
                prefix += Char('.');
                prefix += decimal(level);
            }
            break;
        default:
            break;
    }
    if (!prefix.isEmpty() && level >= 0) prefix += LatinConst(" : ");
    return prefix;
}

void OutLog::xTrimHistory() {
    while (m_historySize > m_historyLimit && !m_history.empty()) {
        m_history.pop_front();
        --m_historySize;
    }
}

// ---------------------------------------------------------------------------
// Directory output

// Log files are named after the source, or after the directory itself when
// no source is set, and always live inside the directory, whatever the
// name holds.
String OutLog::xFileBaseName(const Path& dir) const {
    if (!m_sourceName.isEmpty()) return safeFileBase(m_sourceName);
    String name = dir.fileName();
    return name.isEmpty() ? String(LatinConst("log")) : safeFileBase(name);
}

void OutLog::redirect(bool truncate, const Path& dir) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    xRedirect(truncate, dir);
}

void OutLog::xRedirect(bool truncate, const Path& dir) {
    // A zero byte inside is refused before the path is used anywhere: the
    // system calls would act on the part before it.
    if (!dir.isEmpty()) (void)dir.localName();
    Path wanted = m_logDir;
    if (m_logDir.isEmpty() || (!dir.isEmpty() && !samePlace(dir, m_logDir)))
        wanted = dir.isEmpty() ? defaultLogDir() : dir;

    // Rotation and sweeping find the directory by name later, perhaps after
    // the program changed its working directory.
    if (!wanted.startsWith(String(LatinConst("/")))) wanted = Path::currentDir() / wanted;
    const bool isDefault = wanted == defaultLogDir();
    bool refused = false;
    Path actual = wanted;
    Fd dirFd = openLogDir(actual, isDefault, refused);
    if (refused) {
        actual = Path(String(wanted) + String(std::string("-") + std::to_string(::geteuid())));
        dirFd = openLogDir(actual, isDefault, refused);
        if (refused)
            throw errAccessDenied(String(LatinConst("log directory is a link or belongs to another user : ")) + actual);
    }

    String fileName = xFileBaseName(actual).asLower() + String(LatinConst(kFileSuffix));
    Path filePath = actual / fileName;
    Fd file = openForAppend(dirFd.get(), fileName.toStdString(), truncate, 0600, true, filePath);

    // Descriptors 1 and 2 aimed at the old file follow the log to the new one.
    const bool redoSys = m_sysRedirected && m_sysRedirectPath.isEmpty();
    if (redoSys) xSysRestore();
    if (m_redirected) xRestore();
    m_conOut = m_out;
    m_conErr = m_err;
    m_logFile = std::move(file);
    m_out = m_err = m_logFile.get();
    m_logDir = actual;
    m_currentFile = filePath;
    m_redirected = true;
    if (redoSys) xSysRedirect(Path(), false);
}

void OutLog::restore() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    xRestore();
}

void OutLog::xRestore() {
    if (!m_redirected) throw Error(Error::ObjectIsClosed, "OutLog is not redirected");
    m_out = m_stdOut;
    m_err = m_stdErr;
    m_conOut = m_conErr = -1;
    m_logFile.reset();
    m_redirected = false;
}

bool OutLog::isRedirected() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_redirected;
}

Path OutLog::logDir() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_logDir;
}

Path OutLog::currentFile() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_redirected ? m_currentFile : Path();
}

void OutLog::xRotate(const TimeStamp& now) {
    const bool redoSys = m_sysRedirected && m_sysRedirectPath.isEmpty();
    if (redoSys) xSysRestore();
    const Path dir = m_logDir;
    const std::string current = m_currentFile.toStdString();
    xRestore();

    // Several rotations within one second get numbered names instead of
    // replacing each other: every renamed file keeps its lines.
    const std::string stamp =
        (xFileBaseName(dir) + String(LatinConst(".")) + now.local().asString(FileNameDateTime)).toStdString();
    bool moved = false;
    for (int n = 0; n < 1000 && !moved; ++n) {
        std::string name = stamp + (n ? "-" + std::to_string(n) : std::string()) + kBatchSuffix;
        std::string target = (dir / String(name)).toStdString();
        if (::renameat2(AT_FDCWD, current.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            moved = true;
        } else if (errno == EINVAL || errno == ENOSYS) {
            // A file system without the no-replace switch: look first.
            if (::access(target.c_str(), F_OK) == 0) continue;
            moved = ::rename(current.c_str(), target.c_str()) == 0;
            if (!moved) break;
        } else if (errno != EEXIST) {
            break;
        }
    }
    // Without a move the current file is kept and appended to, rather than
    // truncated with its lines.
    xRedirect(moved, dir);
    if (redoSys && !m_sysRedirected) xSysRedirect(Path(), false);
}

void OutLog::xSweepFiles(const TimeStamp& now) {
    const int64_t tick = xClock().tick();
    if (tick < m_nextSweep) return;
    m_nextSweep = tick + static_cast<int64_t>(SweepInterval) * static_cast<int64_t>(Timer::ticksInSec());

    int dirFd = ::open(m_logDir.toStdString().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return;
    DIR* listing = ::fdopendir(dirFd);
    if (!listing) {
        ::close(dirFd);
        return;
    }
    const long oldest = now.asTime_t() - m_ageLimit;
    const std::string suffix = kBatchSuffix;
    while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_mtime < oldest) ::unlinkat(dirFd, name.c_str(), 0);  // errors ignored
    }
    ::closedir(listing);
}

// ---------------------------------------------------------------------------
// Standard descriptors

void OutLog::sysRedirect(const Path& file, bool truncate) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    xSysRedirect(file, truncate);
}

void OutLog::xSysRedirect(const Path& file, bool truncate) {
    if (!m_redirected && file.isEmpty())
        throw Error(Error::InvalidArgument, "Output is not redirected and file name is empty");
    Fd opened;
    if (!file.isEmpty()) {
        if (file == Path(LatinConst("CONOUT$"))) {
            // The console device of the system this name comes from: here
            // the process's terminal.
            opened.reset(::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY));
            if (opened.get() < 0) throwSys("open console", file, errno);
        } else {
            opened = openForAppend(AT_FDCWD, file.localName(), truncate, 0644, false, file);
        }
    }
    if (m_sysRedirected) xSysRestore();

    const int target = opened.get() >= 0 ? opened.get() : m_logFile.get();
    std::fflush(stdout);
    std::fflush(stderr);
    Fd savedOut(::fcntl(1, F_DUPFD_CLOEXEC, 3));
    Fd savedErr(::fcntl(2, F_DUPFD_CLOEXEC, 3));
    if (::dup2(target, 1) < 0 || ::dup2(target, 2) < 0) {
        int err = errno;
        putBack(savedOut, 1);
        putBack(savedErr, 2);
        throwSys("redirect standard output", file, err);
    }
    m_savedOut = std::move(savedOut);
    m_savedErr = std::move(savedErr);
    m_sysRedirectPath = file;
    m_sysRedirected = true;
}

void OutLog::sysRestore() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    xSysRestore();
}

void OutLog::xSysRestore() {
    if (!m_sysRedirected) throw Error(Error::ObjectIsClosed, "System output is not redirected");
    std::fflush(stdout);
    std::fflush(stderr);
    putBack(m_savedOut, 1);
    putBack(m_savedErr, 2);
    m_sysRedirectPath = Path();
    m_sysRedirected = false;
}

bool OutLog::isSysRedirected() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_sysRedirected;
}

void OutLog::xEnterDaemonMode() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_sysRedirected) xSysRestore();
    if (m_redirected) xRestore();
    m_copyToConsole = false;
    // The process's own descriptors stay open: closing 1 and 2 would hand
    // their numbers to the next file opened, which stray prints would then
    // write into. The log just stops using them.
    m_stdOut = m_stdErr = -1;
    m_out = m_err = -1;
}

// ---------------------------------------------------------------------------
// Settings

void OutLog::setBatchOptions(long long sizeLimit, long ageLimitSeconds) {
    if (sizeLimit < 0 || ageLimitSeconds < 0) throw errInvalidArgument("OutLog::setBatchOptions");
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_sizeLimit = sizeLimit;
    m_ageLimit = ageLimitSeconds;
}

long long OutLog::sizeLimit() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_sizeLimit;
}

long OutLog::ageLimit() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_ageLimit;
}

void OutLog::setDebugLevel(int level) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_debugLevel = level;
}

int OutLog::debugLevel() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_debugLevel;
}

void OutLog::printToStdErr(bool on) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_printToStdErr = on;
}

bool OutLog::isPrintToStdErr() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_printToStdErr;
}

// The second option is accepted for hosts that pass it and has no effect.
void OutLog::setDupOptions(bool copyToConsole, bool) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_copyToConsole = copyToConsole;
}

void OutLog::setPromptOptions(bool showSource, bool timeInFile, bool timeOnConsole) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_showSource = showSource;
    m_timeInFile = timeInFile;
    m_timeOnConsole = timeOnConsole;
}

void OutLog::setPrompt(const String& text, LogType type) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    switch (type) {
        case LogError: m_promptError = text; break;
        case LogWarning: m_promptWarning = text; break;
        case LogInfo: m_promptInfo = text; break;
        case LogDebug: m_promptDebug = text; break;
        case LogSource: m_sourceName = text; break;
        default: throw errInvalidArgument("OutLog::setPrompt");
    }
}

String OutLog::prompt(LogType type) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    switch (type) {
        case LogError: return m_promptError;
        case LogWarning: return m_promptWarning;
        case LogInfo: return m_promptInfo;
        case LogDebug: return m_promptDebug;
        case LogSource: return m_sourceName;
        default: throw errInvalidArgument("OutLog::prompt");
    }
}

// Hosts name their source in the system's event log with this; Linux has no
// such log, so the log's own files and the console are all there is.
void OutLog::setEventLogSource(const String&) {}

int OutLog::historyLimit() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_historyLimit;
}

void OutLog::setHistoryLimit(int limit) {
    if (limit < 0) throw errInvalidArgument("OutLog::setHistoryLimit");
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_historyLimit = limit;
    xTrimHistory();
}

void OutLog::fetchHistory(std::list<HistoryEntry>& out, long from, long to) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const HistoryEntry& entry : m_history) {
        if (from > 0 && entry.time < from) continue;
        if (to > 0 && entry.time > to) break;
        out.push_back(entry);
    }
}

void OutLog::setup(const OutLogSetup& record) {
    if (record.sizeLimit < 0 || record.ageLimitDays < 0) throw errInvalidArgument("OutLog::setup");
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!record.logDir.isEmpty()) xRedirect(record.truncateLog, record.useLogDir ? Path(record.logDir) : defaultLogDir());
    if (!record.sysRedirectFile.isEmpty()) xSysRedirect(Path(record.sysRedirectFile), record.truncateSysRedirect);
    m_sizeLimit = record.sizeLimit;
    m_ageLimit = record.ageLimitDays * 86400L;
    m_debugLevel = record.debugLevel;
    m_printToStdErr = record.printToStdErr;
}

void OutLog::setClock(const Ref<Clock>& clock) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_clock = clock;
    // Ticks of different clocks don't compare: the next write sweeps.
    m_nextSweep = 0;
}

String OutLog::formatFileSize(long long bytes) {
    constexpr long long KB = 1024LL, MB = KB * 1024, GB = MB * 1024, TB = GB * 1024;
    const double n = static_cast<double>(bytes);
    if (bytes >= TB) return String(LatinConst("%1 TB")).a(n / static_cast<double>(TB), "%.2f");
    if (bytes >= GB) return String(LatinConst("%1 GB")).a(n / static_cast<double>(GB), "%.2f");
    if (bytes >= MB) return String(LatinConst("%1 MB")).a(n / static_cast<double>(MB), "%.2f");
    if (bytes < KB) return String(LatinConst("%1 B")).a(bytes, "d");
    return String(LatinConst("%1 KB")).a(n / static_cast<double>(KB), "%.2f");
}

// ---------------------------------------------------------------------------
// Free functions

int getStdHandle(int fd) {
    if (fd != 1 && fd != 2) return -1;
    return ::write(fd, "", 0) == 0 ? fd : 0;
}

}  // namespace Kolm
