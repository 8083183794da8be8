#include "engine/writer/WrtImageBase.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/frames/FrameInfo.h"
#include "foundation/base/Descriptor.h"
#include "foundation/base/Error.h"
#include "foundation/base/String.h"

namespace Pelto {

namespace {

using Kolm::Descriptor;

[[noreturn]] void throwWriteFailure(const Kolm::Path& path, int err) {
    Kolm::Error error;
    error.lastSysErr(Kolm::String("write image file"), err != 0 ? err : EIO);
    // Appended as it stands, so a relative path reads like an absolute one.
    error.appendText(Kolm::String(" : ") + path, 0);
    throw error;
}

// 0, or the error number of the write that failed.
int writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        data += n;
        size -= size_t(n);
    }
    return 0;
}

// The permissions a plain create would give: 0666 less the umask. The umask
// is read from the kernel's status file, because reading it with umask()
// changes it for every thread of the process for a moment.
mode_t newFileMode() {
    mode_t mask = 022;
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = mode_t(value) & 0777;
                break;
            }
        }
        std::fclose(status);
    }
    return 0666 & ~mask;
}

// A hidden name beside the target that says what it belongs to, short
// enough for any name-length limit.
std::string temporaryName(const std::string& base) {
    static std::atomic<uint64_t> counter{0};
    uint64_t random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != ssize_t(sizeof random))
        random = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (uint64_t(::getpid()) << 32);
    random ^= counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random));
    return "." + base.substr(0, 200) + suffix;
}

}  // namespace

// ---------------------------------------------------------------------------
// OutputFile

namespace {
constexpr size_t OutputBufferSize = 256 * 1024;
}

WrtImageBase::OutputFile::OutputFile(const Kolm::Path& path) : m_path(path) {
    std::string target = path.localName();
    if (target.empty()) throwWriteFailure(path, ENOENT);

    // A link stays a link: the file it names is the one replaced.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = ::realpath(target.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }
    m_existing = ::stat(target.c_str(), &st) == 0;
    m_buffer.reset(new uint8_t[OutputBufferSize]);
    if (m_existing && !S_ISREG(st.st_mode)) {
        // Devices and pipes take the bytes as they come: there is no file
        // there to keep.
        m_file.reset(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
        if (m_file.get() < 0) throwWriteFailure(path, errno);
        return;
    }
    // A file the caller may not write stays as it is, as it would with a
    // write in place, even though the directory would allow replacing it.
    if (m_existing && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) throwWriteFailure(path, errno);
    m_mode = st.st_mode & 07777;
    m_uid = st.st_uid;
    m_gid = st.st_gid;

    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/")
                                                                                        : target.substr(0, slash);
    m_base = slash == std::string::npos ? target : target.substr(slash + 1);
    // Both names are taken relative to one opened directory, so the
    // temporary lands beside the target even if the path changes meanwhile.
    m_directory.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (m_directory.get() < 0) throwWriteFailure(path, errno);

    // Created exclusively and private to the user while it is incomplete;
    // a name already taken (a leftover, a concurrent writer) is never
    // reused.
    for (int attempt = 0; attempt < 100 && m_file.get() < 0; ++attempt) {
        m_temporary = temporaryName(m_base);
        m_file.reset(::openat(m_directory.get(), m_temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (m_file.get() < 0 && errno != EEXIST) throwWriteFailure(path, errno);
    }
    if (m_file.get() < 0) throwWriteFailure(path, EEXIST);
}

WrtImageBase::OutputFile::~OutputFile() {
    if (!m_temporary.empty() && m_directory.get() >= 0) {
        m_file.reset();
        ::unlinkat(m_directory.get(), m_temporary.c_str(), 0);
    }
}

bool WrtImageBase::OutputFile::write(const void* bytes, size_t count) noexcept {
    if (m_error != 0) return false;
    if (m_buffered + count > OutputBufferSize) {
        if (!xFlush()) return false;
        // Large blocks go straight to the file.
        if (count >= OutputBufferSize) {
            m_error = writeAll(m_file.get(), static_cast<const uint8_t*>(bytes), count);
            return m_error == 0;
        }
    }
    if (count) std::memcpy(m_buffer.get() + m_buffered, bytes, count);
    m_buffered += count;
    return true;
}

bool WrtImageBase::OutputFile::xFlush() noexcept {
    if (m_error == 0 && m_buffered > 0) m_error = writeAll(m_file.get(), m_buffer.get(), m_buffered);
    m_buffered = 0;
    return m_error == 0;
}

void WrtImageBase::OutputFile::throwFailure() const { throwWriteFailure(m_path, m_error); }

void WrtImageBase::OutputFile::commit() {
    int err = xFlush() ? 0 : m_error;
    if (m_temporary.empty()) {
        if (err == 0) err = m_file.close();
        if (err != 0) throwWriteFailure(m_path, err);
        return;
    }
    if (err == 0) {
        // The new file takes the old one's owner (possible for root only) and
        // permissions; a new name gets what a plain create would give. A
        // failure here leaves a private file, which is no reason to fail.
        if (m_existing && (m_uid != ::geteuid() || m_gid != ::getegid()))
            (void)::fchown(m_file.get(), uid_t(m_uid), gid_t(m_gid));
        (void)::fchmod(m_file.get(), m_existing ? mode_t(m_mode) : newFileMode());
        // The bytes reach the disk before the name does: after a crash the
        // name holds either the old file or the whole new one. A file
        // system that cannot sync (EINVAL) has nothing to wait for.
        if (::fsync(m_file.get()) != 0 && errno != EINVAL) err = errno;
    }
    if (err == 0) err = m_file.close();
    if (err == 0 && ::renameat(m_directory.get(), m_temporary.c_str(), m_directory.get(), m_base.c_str()) != 0)
        err = errno;
    if (err != 0) throwWriteFailure(m_path, err);  // the destructor removes the temporary
    m_temporary.clear();
    // Makes the rename itself durable; should this fail, the old file or
    // the new one is there all the same.
    (void)::fsync(m_directory.get());
}

// ---------------------------------------------------------------------------
// WrtImageBase

WrtImageBase::WrtImageBase(bool alpha, const char* formatName, bool acceptsAlpha)
    : m_alpha(alpha), m_formatName(formatName), m_acceptsAlpha(acceptsAlpha) {}

WrtImageBase::~WrtImageBase() = default;

Kolm::Ref<IFrameInfo> WrtImageBase::defaultWriteFormat() const {
    // With alpha the description names the rgba row, so a host can convert
    // any frame to exactly this description.
    const bool alpha = m_alpha && m_acceptsAlpha;
    const uint8_t bits = alpha ? 32 : 24;
    return Kolm::Ref<IFrameInfo>(new FrameInfo(0, 0, 0, alpha ? RGBA : RGB24, IFrameInfo::RGB, -1, 1.0,
                                               alpha ? 4 : 3, 1, &bits));
}

void WrtImageBase::appendFrame(Kolm::Ref<IFrame> frame) {
    if (m_frame)
        throw Kolm::Error(Kolm::String("Attempt to append extra frame to %1 writer").a(m_formatName));
    m_frame = frame;
}

void WrtImageBase::xCheckFormat(const IFrame& frame) const {
    bool ok = frame.variant() == 0 && frame.planeCount() == 1;
    if (ok) {
        const int channels = frame.channelCount();
        const int bits = frame.planeBitsPerSample(0);
        ok = (channels == 3 && bits == 24) || ((m_acceptsAlpha || m_dropAlpha) && channels == 4 && bits == 32);
    }
    if (ok) return;
    if (m_acceptsAlpha)
        throw Kolm::Error(
            Kolm::String("Wrong image format, %1-writer supports only packed 24/32-bit RGB").a(m_formatName));
    throw Kolm::Error(Kolm::String("Wrong image format, %1-writer supports only packed 24-bit RGB").a(m_formatName));
}

void WrtImageBase::writeToFile(const Kolm::Path& path) {
    // Returning quietly would leave the host believing a file was written.
    if (!m_frame) throw Kolm::errObjectIsClosed(Kolm::String("%1 writer: no frame to write").a(m_formatName));
    const IFrame& frame = *m_frame;
    xCheckFormat(frame);
    Picture picture{frame.constData(0), frame.width(), frame.height(), frame.channelCount(), frame.lineStripe(0),
                    m_dropAlpha && frame.channelCount() == 4};
    // Rows are read at the frame's own line size; one shorter than a packed
    // row would make the encoder read past the row.
    if (picture.width <= 0 || picture.height <= 0)
        throw Kolm::errInvalidArgument(Kolm::String("%1 writer: the frame is empty (%2 x %3)")
                                           .a(m_formatName)
                                           .a(picture.width, "d")
                                           .a(picture.height, "d"));
    if (int64_t(picture.lineSize) < int64_t(picture.width) * picture.channels)
        throw Kolm::errInvalidArgument(Kolm::String("%1 writer: the frame's rows are shorter than its width")
                                           .a(m_formatName));
    OutputFile output(path);
    xEncode(picture, output);
    output.commit();
}

void WrtImageBase::replaceFile(const Kolm::Path& path, const uint8_t* data, size_t size) {
    OutputFile output(path);
    output.write(data, size);
    output.commit();
}

}  // namespace Pelto
