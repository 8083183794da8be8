#include "foundation/files/Path.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "foundation/base/Error.h"
#include "foundation/files/File.h"
#include "foundation/base/Environ.h"

extern char* program_invocation_short_name;

namespace Kolm {

namespace {

// The user-local configuration directory chosen by the host, null until set.
String& userConfigOverride() {
    static String* dir = new String();
    return *dir;
}

// Where the name the host gave this program comes from; the foundation's
// start-up points it at the log's source name. Files sit below the log, so
// the log is asked through this pointer instead of being included here.
std::atomic<Path::ProgramNameSource> s_programNameSource{nullptr};

[[noreturn]] void throwSys(const String& context, const char* operation, int errNo = 0) {
    Error e;
    e.lastSysErr(context, errNo);
    if (operation) e.appendText(String(operation), 2);
    throw e;
}

Path fromLocal(const char* bytes) { return Path(String::fromLocalMultiByte(bytes)); }

// The file-creation mask, read without changing it (umask(2) can only be
// read by setting it, which would race with files created on other threads).
mode_t processUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022;
}

// The name the host gave this program (the log's source name, once the
// foundation runs); without one, the name the program was started with.
String programName() {
    if (Path::ProgramNameSource source = s_programNameSource.load()) {
        String name = source();
        if (!name.isEmpty()) return name;
    }
    const char* program = program_invocation_short_name;
    return program ? String::fromLocalMultiByte(program) : String();
}

}  // namespace

bool fileStat(struct stat& out, const Path* path) {
    if (!path || path->isEmpty()) return false;
    try {
        return ::stat(path->localName().c_str(), &out) == 0;
    } catch (const Error&) {
        return false;
    }
}

bool fileLStat(struct stat& out, const Path* path) {
    if (!path || path->isEmpty()) return false;
    try {
        return ::lstat(path->localName().c_str(), &out) == 0;
    } catch (const Error&) {
        return false;
    }
}

String Path::normalize(const String& text) {
    // A name on this system is taken byte for byte: a backslash is an
    // ordinary character and blanks belong to the name ("t.mp3 " and
    // "out\put.png" are files of their own), so neither is rewritten. Only
    // a trailing slash goes, which names the same directory either way.
    if (text.isEmpty()) return text;
    String result = text;
    const int length = result.length();
    if (length > 1 && result.at(length - 1) == Char('/')) result.chop(1);
    return result;
}

// Names given as bytes are read as the system's names are: a name that is
// not UTF-8 still names its file.
Path::Path(const String& text) : String(normalize(text)) {}
Path::Path(const LatinConst& text) : String(normalize(String(text))) {}
Path::Path(const char* text) : String(normalize(String::fromLocalMultiByte(text))) {}
Path::Path(const wchar_t* text) : String(normalize(String(text))) {}

std::string Path::localName() const {
    Buffer<char, 256> bytes;
    toLocalMultiByte(bytes);
    std::string name(bytes.size() ? bytes.constData() : "", static_cast<size_t>(bytes.size()));
    if (name.find('\0') != std::string::npos) throw errInvalidArgument("Path holds a zero character") << *this;
    return name;
}

// The constants are built once on first use (thread-safe statics) and never
// destroyed, so they stay usable from other static destructors.
const String& Path::slash() {
    static const String* s = new String("/");
    return *s;
}
const String& Path::backSlash() {
    static const String* s = new String("\\");
    return *s;
}
const String& Path::dot() {
    static const String* s = new String(".");
    return *s;
}
const String& Path::colon() {
    static const String* s = new String(":");
    return *s;
}
const String& Path::devider() {
    static const String* s = new String(":");
    return *s;
}
const Path& Path::root() {
    static const Path* p = new Path("/");
    return *p;
}
const Path& Path::tmpDir() {
    static const Path* p = new Path("/tmp");
    return *p;
}

Path Path::operator/(const String& other) const {
    String joined = *this;
    if (!joined.isEmpty() && !hasTrailSlash() && !other.isEmpty() && other.at(0) != Char('/')) joined += Char('/');
    joined += other;
    return Path(joined);
}

Path& Path::operator/=(const String& other) { return *this = *this / other; }

String Path::fileName(bool withExtension) const {
    if (isEmpty()) return String();
    StringReader slashAt = lastIndexOf(Char('/'));
    String name = slashAt.found() ? mid(slashAt.cur.chars + 1) : String(*this);
    if (withExtension) return name;
    StringReader dotAt = name.lastIndexOf(Char('.'));
    return dotAt.found() ? name.mid(0, dotAt.cur.chars) : name;
}

String Path::fileExt() const {
    String name = fileName(true);
    StringReader dotAt = name.lastIndexOf(Char('.'));
    return dotAt.found() ? name.mid(dotAt.cur.chars + 1) : String();
}

Path Path::filePath() const {
    StringReader slashAt = lastIndexOf(Char('/'));
    if (!slashAt.found()) return Path();
    // "/x" lies in the empty path, not in no path at all.
    if (slashAt.cur.chars == 0) return Path(String(""));
    return Path(mid(0, slashAt.cur.chars));
}

bool Path::hasTrailSlash() const { return !isEmpty() && at(length() - 1) == Char('/'); }

Path Path::resolveAbsolute() const {
    char* real = ::realpath(localName().c_str(), nullptr);
    if (!real) throwSys(*this, "resolveAbsolute:realpath");
    Path result;
    try {
        result = fromLocal(real);
    } catch (...) {
        std::free(real);
        throw;
    }
    std::free(real);
    return result;
}

String Path::toWinSlashes() const {
    String out = *this;
    if (out.contains(Char('/'))) out.replace(slash(), backSlash());
    return out;
}

String Path::replaceSpecChars(const String& text, char ch) {
    if (text.isNull()) return text;
    std::u32string chars = text.toUtf32();
    for (char32_t& c : chars) {
        switch (c) {
            case '%': case '*': case ':': case ';': case '<': case '>': case '?': case '|':
                c = static_cast<unsigned char>(ch);
                break;
            default:
                break;
        }
    }
    return String::fromUtf32(reinterpret_cast<const unsigned int*>(chars.data()), static_cast<int>(chars.size()));
}

bool Path::exists() const {
    struct stat st {};
    return fileStat(st, this);
}

bool Path::isDir() const {
    struct stat st {};
    return fileStat(st, this) && S_ISDIR(st.st_mode);
}

bool Path::isFile() const {
    struct stat st {};
    return fileStat(st, this) && S_ISREG(st.st_mode);
}

bool Path::isSymLink() const {
    struct stat st {};
    return fileLStat(st, this) && S_ISLNK(st.st_mode);
}

int64_t Path::fileSize() const {
    struct stat st {};
    if (::stat(localName().c_str(), &st) != 0) throwSys(*this, "fileSize");
    return static_cast<int64_t>(st.st_size);
}

void Path::getTime(long* access, long* modification) const {
    struct stat st {};
    if (::stat(localName().c_str(), &st) != 0) throwSys(*this, "getTime:fileStat");
    if (access) *access = static_cast<long>(st.st_atime);
    if (modification) *modification = static_cast<long>(st.st_mtime);
}

// Asks the system by trying, so that every reason (permissions, a read-only
// mount, an immutable file) counts. The open must not block: opening a FIFO
// for writing waits for a reader unless it is non-blocking.
bool Path::isReadOnly() const {
    if (isEmpty()) return false;
    const std::string name = localName();
    int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    const int openErr = errno;
    // A FIFO nobody reads yet refuses a non-blocking writer, but is writable.
    if (openErr == ENXIO) return false;
    // A directory can never be opened for writing; whether entries may be
    // written into it is what "read-only" means for it.
    if (openErr == EISDIR) return ::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0;
    if (exists()) return true;
    throwSys(*this, nullptr, openErr);
}

bool Path::isExecutable() const {
    if (isEmpty()) return false;
    struct stat st {};
    if (::stat(localName().c_str(), &st) != 0) throwSys(*this, "isExecutable:stat");
    return (st.st_mode & 0111) != 0;
}

int64_t Path::spaceTotal() const {
    struct statvfs vfs {};
    if (::statvfs(localName().c_str(), &vfs) != 0) throwSys(String(), "spaceTotal:statvfs");
    return static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
}

int64_t Path::spaceFree() const {
    struct statvfs vfs {};
    if (::statvfs(localName().c_str(), &vfs) != 0) throwSys(String(), "statvfs:statvfs");
    return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

bool Path::compareRealPath(const Path& a, const Path& b) {
    if (a.isEmpty() || b.isEmpty()) return a.isEmpty() == b.isEmpty();
    return a.resolveAbsolute().toStdString() == b.resolveAbsolute().toStdString();
}

void Path::mkDir(bool ignoreExisting) const {
    if (::mkdir(localName().c_str(), 0775) == 0) return;
    if (ignoreExisting && errno == EEXIST) return;
    throwSys(*this, "mkdir");
}

void Path::mkDirTree() const {
    if (isNull()) throw errInvalidArgument("Path is empty");
    if (isDir()) return;
    // Every level is attempted and its failure ignored: a level may exist
    // already or be made by someone else meanwhile; only the end result
    // counts.
    const std::string name = localName();
    for (size_t i = 1; i < name.size(); ++i) {
        if (name[i] != '/') continue;
        ::mkdir(name.substr(0, i).c_str(), 0775);
    }
    ::mkdir(name.c_str(), 0775);
    if (!isDir()) throw Error(errGeneralSystemFailure("cannot create dir: ")) << *this;
}

void Path::delFile() const {
    if (::unlink(localName().c_str()) != 0) throwSys(*this, "unlink");
}

void Path::delDir() const {
    if (isSymLink()) {
        delFile();
        return;
    }
    if (::rmdir(localName().c_str()) != 0) throwSys(*this, "rmdir");
}

void Path::move(const Path& to) const {
    if (::rename(localName().c_str(), to.localName().c_str()) == 0) return;
    Error e;
    e.lastSysErr(String("rename"));
    e.appendText(String(":"), 2);
    e.appendText(*this, 2);
    e.appendText(String("->"), 2);
    e.appendText(to, 2);
    throw e;
}

namespace {

// Removes what a failed copy left at `to`, as long as the name still leads
// to the file written (not through a link, not to a file put there since);
// otherwise the copied part is at least emptied out.
void discardPartialCopy(const Path& to, int fd) {
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && fileLStat(named, &to) && named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
        ::unlink(to.localName().c_str()) == 0)
        return;
    if (::ftruncate(fd, 0) != 0) {
        // Nothing more can be done; the original failure is what is reported.
    }
}

}  // namespace

// The target is owner-only (0600) from its creation until the last byte is
// in: a private source must not be readable through its copy while the copy
// is made, nor through what an interrupted copy leaves behind. The source's
// bits are given last. A copy that fails removes its partial target; one
// the caller interrupts leaves it.
void Path::copyFile(const Path& to, bool overwrite, bool (*interrupt)(void*), void* data) const {
    if (!overwrite && to.exists()) throw errObjectIsOpened("Path::copyFile: exists()") << to;

    File source(*this, File::Read);
    struct stat from {};
    if (::fstat(source.handle(), &from) != 0) throwSys(*this, "copyFile:fstat");
    // Opening a directory for reading succeeds; refuse it before the target
    // is touched.
    if (S_ISDIR(from.st_mode)) throwSys(*this, "copyFile", EISDIR);

    // A new target is created exclusively, so a file that appears after the
    // check above is still never overwritten without leave. An existing one
    // (overwrite) is truncated only after making sure it is a regular file
    // and not the source itself, which truncating would destroy; until then
    // it stays as it was. It is made private while still empty.
    File target;
    bool existing = false;
    try {
        target.openExclusive(to, S_IRUSR | S_IWUSR);
    } catch (const Error& e) {
        if (e.code() != EEXIST) throw;
        if (!overwrite) throw errObjectIsOpened("Path::copyFile: exists()") << to;
        target.open(to, File::Write);
        struct stat st {};
        if (::fstat(target.handle(), &st) != 0) throwSys(to, "copyFile:fstat");
        if (st.st_dev == from.st_dev && st.st_ino == from.st_ino)
            throw errInvalidArgument("Path::copyFile: source and target are the same file") << to;
        if (!S_ISREG(st.st_mode)) throwSys(to, "copyFile", EINVAL);
        target.resize(0);
        existing = true;
    }

    // The size taken at the start bounds the copy, and a short read ends it:
    // a file that grows or shrinks meanwhile cannot make this loop forever.
    bool interrupted = false;
    try {
        if (existing && ::fchmod(target.handle(), S_IRUSR | S_IWUSR) != 0) throwSys(to, "copyFile:fchmod");
        int64_t left = static_cast<int64_t>(from.st_size);
        std::string block(static_cast<size_t>(CopyBlockSize), '\0');
        do {
            const unsigned long want = static_cast<unsigned long>(std::min<int64_t>(left, CopyBlockSize));
            const unsigned long got = want ? source.read(block.data(), want) : 0;
            unsigned long written = 0;
            while (written < got) {
                const ssize_t n = ::write(target.handle(), block.data() + written, got - written);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) throwSys(to, "copyFile:written!=toCopy", n < 0 ? 0 : EIO);
                written += static_cast<unsigned long>(n);
            }
            left -= static_cast<int64_t>(got);
            if (interrupt && interrupt(data)) {
                interrupted = true;
                throw errInterrupted();
            }
            if (got < want) break;
        } while (left > 0);
        if (::fchmod(target.handle(), from.st_mode & CopiedModeBits) != 0) throwSys(to, "copyFile:fchmod");
    } catch (...) {
        if (!interrupted) discardPartialCopy(to, target.handle());
        throw;
    }
}

void Path::symLink(const Path& link) const {
    if (::symlink(localName().c_str(), link.localName().c_str()) == 0) return;
    Error e;
    e.lastSysErr(*this);
    e.appendText(String("->"), 2);
    e.appendText(link, 2);
    e.appendText(String("symLink"), 2);
    throw e;
}

void Path::setTime(long access, long modification) const {
    const std::string name = localName();
    if (access == 0 || modification == 0) {
        struct stat st {};
        if (::stat(name.c_str(), &st) != 0) throwSys(*this, "setTime:stat");
        if (access == 0) access = static_cast<long>(st.st_atime);
        if (modification == 0) modification = static_cast<long>(st.st_mtime);
    }
    struct utimbuf times {};
    times.actime = access;
    times.modtime = modification;
    if (::utime(name.c_str(), &times) != 0) throwSys(*this, "setTime:utime");
}

void Path::setReadOnly(bool readOnly) const {
    const std::string name = localName();
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) throwSys(*this, "setReadOnly:stat");
    mode_t mode = st.st_mode & 07777;
    // Making a file writable again grants what `chmod +w` grants: the write
    // bits the process's umask allows, never a world-writable file behind
    // the user's back.
    mode = readOnly ? (mode & ~0222) : (mode | (0222 & ~processUmask()));
    if (::chmod(name.c_str(), mode) != 0) throwSys(*this, "setReadOnly:chmod");
}

void Path::setExecutable(bool executable) const {
    const std::string name = localName();
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) throwSys(*this, nullptr);
    mode_t mode = st.st_mode & 07777;
    mode = executable ? (mode | 0111) : (mode & ~0111);
    if (::chmod(name.c_str(), mode) != 0) throwSys(*this, "setExecutable:chmod");
}

void Path::setCurrentDir() const {
    if (::chdir(localName().c_str()) != 0) throwSys(*this, "chdir");
}

Path Path::currentDir() {
    // getcwd with a null buffer allocates what the path needs, so deep
    // working directories are not cut off.
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) throwSys(String("currentDir:getcwd"), nullptr);
    Path result;
    try {
        result = fromLocal(cwd);
    } catch (...) {
        std::free(cwd);
        throw;
    }
    std::free(cwd);
    return result;
}

Path Path::homeDir() {
    String home = Environ(true).value(String("HOME"));
    if (home.isEmpty()) throw Error(Error::FileNotFound, "Environment for user directory is not defined") << "HOME";
    Path resolved = Path(home).resolveAbsolute();
    if (!resolved.isDir()) throw Error(Error::FileNotFound, "User directory point to invalid place") << resolved;
    return resolved;
}

// readlink cuts a long name off silently, so a result that fills the buffer
// is read again with a larger one.
Path Path::myselfExePath() {
    std::string buffer(1024, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) throwSys(String(), "myselfExePath:_NSGetExecutablePath");
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return fromLocal(buffer.c_str());
        }
        buffer.resize(buffer.size() * 2);
    }
}

void Path::setUserLocalConfigDir(const String& dir) { userConfigOverride() = dir; }

void Path::setProgramNameSource(ProgramNameSource source) { s_programNameSource.store(source); }

// A configured directory that does not exist yet is returned as given (the
// caller is about to create it); only existing places are resolved.
Path Path::userLocalConfigDir() {
    const Path override(userConfigOverride());
    if (!override.isEmpty()) {
        Path resolved = override.exists() ? override.resolveAbsolute() : override;
        if (!resolved.isEmpty()) return resolved;
    }
    String home = Environ(true).value(String("HOME"));
    if (home.isEmpty()) throw Error(Error::FileNotFound, "Environment for user local data is not defined") << "HOME";
    Path base = Path(home).resolveAbsolute();
    return base / programName();
}

bool Path::isWildcardMatch(const String& text, const String& pattern) {
    Buffer<char, 256> textBytes, patternBytes;
    text.toLocalMultiByte(textBytes);
    pattern.toLocalMultiByte(patternBytes);
    const int result = ::fnmatch(patternBytes.size() ? patternBytes.constData() : "",
                                 textBytes.size() ? textBytes.constData() : "", 0);
    if (result == 0) return true;
    if (result == FNM_NOMATCH) return false;
    throw Error(result, String("Wildcard test failed. expr: %1 - %2").a(pattern).a(text));
}

}  // namespace Kolm
