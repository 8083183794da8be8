#include "foundation/files/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/base/Error.h"
#include "foundation/time/TimeStamp.h"

namespace Kolm {

namespace {

[[noreturn]] void throwSys(const String& context, const char* operation = nullptr, int errNo = 0) {
    Error e;
    e.lastSysErr(context, errNo);
    if (operation) e.appendText(String(operation), 2);
    throw e;
}

// Records are little-endian whatever the host.
void putInt32(unsigned char* out, int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

int32_t getInt32(const unsigned char* in) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in[i]) << (8 * i);
    return static_cast<int32_t>(v);
}

// Records are read in slices, so a damaged byte count makes the read fail at
// the end of the data instead of allocating whatever the count claims.
constexpr unsigned long RecordSlice = 65536;

}  // namespace

// Inside a File only -1 means "no descriptor": a process started with its
// standard input closed gets 0 from its first open, and that descriptor must
// be duplicated and closed like any other.
File::File(const File& other) : m_fd(xDuplicate(other.m_fd)) {}

File& File::operator=(const File& other) {
    if (this == &other) return *this;
    const int fresh = xDuplicate(other.m_fd);
    try {
        close();
    } catch (...) {
        if (fresh != InvalidHandle) ::close(fresh);
        throw;
    }
    m_fd = fresh;
    return *this;
}

File::File(File&& other) noexcept : m_fd(other.m_fd) { other.m_fd = InvalidHandle; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (m_fd != InvalidHandle) ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = InvalidHandle;
    }
    return *this;
}

File::~File() {
    if (m_fd != InvalidHandle) ::close(m_fd);
}

void File::open(const Path& path, int mode) {
    close();
    int flags = O_CLOEXEC;
    if ((mode & Read) && (mode & Write))
        flags |= O_RDWR;
    else if (mode & Write)
        flags |= O_WRONLY;
    else if (mode & Read)
        flags |= O_RDONLY;
    else
        throw errInvalidArgument("File::open: neither reading nor writing asked") << path;
    if (mode & Create) flags |= O_CREAT;
    if (mode & Truncate) flags |= O_TRUNC;
    const int fd = ::open(path.localName().c_str(), flags, 0664);
    if (fd < 0) throwSys(path);
    m_fd = fd;
}

void File::openExclusive(const Path& path, int permissions) {
    close();
    const int fd = ::open(path.localName().c_str(), O_CLOEXEC | O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(permissions));
    if (fd < 0) throwSys(path);
    m_fd = fd;
}

void File::close() {
    const int fd = m_fd;
    m_fd = InvalidHandle;
    xClose(fd);
}

void File::close(int fd) {
    if (fd == 0) return;
    xClose(fd);
}

int File::dup(int fd, bool inheritable) {
    if (fd == 0 || fd == InvalidHandle) return fd;
    return xDuplicate(fd, inheritable);
}

void File::xClose(int fd) {
    if (fd == InvalidHandle) return;
    // Linux releases the descriptor even when close reports EINTR, so it is
    // never retried (that could close a descriptor another thread just got).
    if (::close(fd) != 0 && errno != EINTR) throwSys(String());
}

int File::xDuplicate(int fd, bool inheritable) {
    if (fd == InvalidHandle) return fd;
    const int fresh = ::fcntl(fd, inheritable ? F_DUPFD : F_DUPFD_CLOEXEC, 0);
    if (fresh < 0) throwSys(String());
    return fresh;
}

unsigned long File::read(void* to, unsigned long n) {
    for (;;) {
        const ssize_t got = ::read(m_fd, to, n);
        if (got >= 0) return static_cast<unsigned long>(got);
        if (errno != EINTR) throwSys(String());
    }
}

unsigned long File::write(const void* from, unsigned long n) {
    for (;;) {
        const ssize_t put = ::write(m_fd, from, n);
        if (put >= 0) return static_cast<unsigned long>(put);
        if (errno != EINTR) throwSys(String());
    }
}

Buffer<char, 2048> File::readBuffer(unsigned long n) {
    if (n > static_cast<unsigned long>(INT_MAX - 1)) throw errBufferTooSmall("File::readBuffer: more than a buffer holds");
    Buffer<char, 2048> buffer(static_cast<int>(n));
    const unsigned long got = n ? read(buffer.data(), n) : 0;
    buffer.resize(static_cast<int>(got));
    return buffer;
}

// Reads until the data ends rather than trusting the size: files of /proc
// report a size of 0, pipes have none, and a file may grow meanwhile. The
// size only sets the first allocation. A descriptor that cannot seek (a pipe)
// is read from where it stands.
Buffer<char, 2048> File::readAll() {
    try {
        seek(0, FromStart);
    } catch (const Error& e) {
        if (e.code() != ESPIPE) throw;
    }
    const long long expected = size();
    if (expected > INT_MAX - 1) throw errBufferTooSmall("File::readAll: more than a buffer holds");
    Buffer<char, 2048> buffer;
    buffer.resize(static_cast<int>(expected) + 1);
    long long done = 0;
    for (;;) {
        if (done == buffer.size()) {
            if (buffer.size() >= INT_MAX / 2) throw errBufferTooSmall("File::readAll: more than a buffer holds");
            buffer.resize(std::max(buffer.size() * 2, 4096));
        }
        const unsigned long got = read(buffer.data() + done, static_cast<unsigned long>(buffer.size() - done));
        if (got == 0) break;
        done += static_cast<long long>(got);
    }
    buffer.resize(static_cast<int>(done));
    return buffer;
}

void File::writeBuffer(const Buffer<char, 2048>& buffer) {
    if (buffer.isEmpty()) return;
    xWriteExact(buffer.constData(), static_cast<unsigned long>(buffer.size()));
}

StringList File::readAsText(bool utf8, char separator) {
    Buffer<char, 2048> all = readAll();
    StringList lines;
    const char* p = all.constData();
    const int n = all.size();
    int start = 0;
    auto take = [&](int from, int to) {
        lines.push_back(utf8 ? String(p + from, to - from) : String::fromLocalMultiByte(p + from, to - from));
    };
    for (int i = 0; i < n; ++i) {
        if (p[i] != separator) continue;
        take(start, i);
        start = i + 1;
    }
    if (start < n) take(start, n);
    return lines;
}

long long File::seek(long long offset, SeekMode mode) {
    int whence = SEEK_SET;
    if (mode == FromEnd)
        whence = SEEK_END;
    else if (mode == FromCurrent)
        whence = SEEK_CUR;
    const off_t at = ::lseek(m_fd, static_cast<off_t>(offset), whence);
    if (at < 0) throwSys(String(), "seek");
    return static_cast<long long>(at);
}

long long File::tell() { return seek(0, FromCurrent); }

long long File::size() {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) throwSys(String(), "size");
    return static_cast<long long>(st.st_size);
}

void File::resize(long long newSize) {
    int rc;
    do rc = ::ftruncate(m_fd, static_cast<off_t>(newSize));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) throwSys(String(), "resize");
}

void File::flush() {
    if (::fsync(m_fd) != 0) throwSys(String(), "flush");
}

// Open-file-description locks: owned by the open file rather than by the
// process, so they survive the closing of other descriptors of the same file
// and conflict with the classic record locks of other processes.
void File::xLock(short type, long long start, long long length) {
    if (length == 0 || length < -1) throw errInvalidArgument("File::lock: invalid length") << static_cast<int>(length);
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(start);
    range.l_len = length == -1 ? 0 : static_cast<off_t>(length);
    range.l_pid = 0;
    int rc;
    do rc = ::fcntl(m_fd, F_OFD_SETLK, &range);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) throwSys(String(), type == F_UNLCK ? "unlock" : "lock");
}

void File::lock(long long start, long long length) { xLock(F_WRLCK, start, length); }
void File::unlock(long long start, long long length) { xLock(F_UNLCK, start, length); }

void File::ftimes(long* access, long* modification) {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) throwSys(String(), "ftimes");
    if (access) *access = static_cast<long>(st.st_atime);
    if (modification) *modification = static_cast<long>(st.st_mtime);
}

long File::ftWrite() {
    long t = 0;
    ftimes(nullptr, &t);
    return t;
}

long File::ftAccess() {
    long t = 0;
    ftimes(&t, nullptr);
    return t;
}

long File::ftimeToLocal(long t) { return t + TimeStamp::utcDeltaSecNow(); }

long File::ftimeNow(bool utc) {
    const long now = static_cast<long>(::time(nullptr));
    return utc ? now : now + TimeStamp::utcDeltaSecNow();
}

void File::xReadExact(void* to, unsigned long n) {
    unsigned long done = 0;
    while (done < n) {
        const unsigned long got = read(static_cast<char*>(to) + done, n - done);
        if (got == 0) throw errEOF();
        done += got;
    }
}

void File::xWriteExact(const void* from, unsigned long n) {
    unsigned long done = 0;
    while (done < n) {
        const unsigned long put = write(static_cast<const char*>(from) + done, n - done);
        if (put == 0) throw errEOF();
        done += put;
    }
}

File& File::operator<<(const String& text) {
    unsigned char head[8];
    putInt32(head, text.isNull() ? -1 : text.byteSize());
    putInt32(head + 4, text.isNull() ? -1 : text.length());
    // Header and bytes in one write where possible, so a record is not left
    // half-written by a failure between two calls.
    std::string record(reinterpret_cast<const char*>(head), sizeof head);
    record.append(text.constData(), static_cast<size_t>(text.byteSize()));
    xWriteExact(record.data(), record.size());
    return *this;
}

File& File::operator<<(const Error& error) {
    unsigned char code[4];
    putInt32(code, error.code());
    xWriteExact(code, sizeof code);
    return *this << error.text();
}

// The stored character count is checked, not trusted: a String whose count
// disagrees with its bytes would make every later position wrong.
File& File::operator>>(String& text) {
    unsigned char head[8];
    xReadExact(head, sizeof head);
    const int32_t bytes = getInt32(head);
    const int32_t chars = getInt32(head + 4);
    if (bytes < 0) {
        text = String();
        return *this;
    }
    if (bytes == 0) {
        text = String("");
        return *this;
    }
    std::string data;
    while (data.size() < static_cast<size_t>(bytes)) {
        const size_t slice = std::min<size_t>(RecordSlice, static_cast<size_t>(bytes) - data.size());
        const size_t at = data.size();
        data.resize(at + slice);
        xReadExact(data.data() + at, slice);
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    if (!Internal::checkUTf8(p, bytes)) throw errFormatError("File: String record is not UTF-8");
    int32_t counted = 0;
    for (int32_t i = 0; i < bytes; ++i)
        if ((p[i] & 0xC0) != 0x80) ++counted;
    if (counted != chars) throw errFormatError("File: String record has a wrong character count");
    text = String(p, StrCur(bytes, chars));
    return *this;
}

File& File::operator>>(Error& error) {
    unsigned char code[4];
    xReadExact(code, sizeof code);
    String text;
    *this >> text;
    error = Error(getInt32(code), text);
    return *this;
}

}  // namespace Kolm
