/*
 * Gathers small writes into a 4 MiB buffer and sends pieces of 64 KiB or more straight to the
 * descriptor, flushing the buffer first so bytes keep their order. "-" means standard output,
 * which is never closed here. Gathered bytes reach the target only through xFlush, so they are
 * lost unless finish() runs.
 */
#include "cli/RawOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/CommandLine.h"
#include "foundation/base/Error.h"
#include "foundation/base/String.h"

namespace PeltoCli {

namespace {

constexpr size_t kBufferSize = size_t(4) << 20;
// Pieces this large go out straight from the caller's memory: copying a
// picture plane into the buffer first costs more than the extra write call.
constexpr size_t kDirectSize = size_t(64) << 10;

}  // namespace

RawOutput::RawOutput(const std::string& target) : m_name(target), m_buffer(kBufferSize) {
    if (target == "-") {
        m_fd = STDOUT_FILENO;
        return;
    }
    m_fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (m_fd < 0) throw Kolm::Error().lastSysErr(CommandLine::toText("open raw output : " + target));
    m_ownsFd = true;
}

RawOutput::~RawOutput() {
    if (m_ownsFd && m_fd >= 0) ::close(m_fd);
}

void RawOutput::put(const uint8_t* data, size_t size) {
    if (size >= kDirectSize) {
        // A whole plane or frame goes straight out, after what is gathered.
        xFlush();
        xWrite(data, size);
        return;
    }
    // Any piece here is below 64 KiB, so after a flush it always fits in the 4 MiB buffer.
    if (m_used + size > m_buffer.size()) xFlush();
    std::memcpy(m_buffer.data() + m_used, data, size);
    m_used += size;
}

void RawOutput::putPlane(const uint8_t* data, int stride, size_t rowBytes, int rows) {
    if (rows <= 0 || rowBytes == 0) return;
    // A 1920-pixel RGBA plane with stride 7680 goes out as one put; with stride 7744 each
    // 7680-byte row is gathered separately, leaving out the padding.
    if (size_t(stride) == rowBytes) {
        put(data, rowBytes * size_t(rows));
        return;
    }
    for (int y = 0; y < rows; ++y) put(data + size_t(y) * size_t(stride), rowBytes);
}

void RawOutput::finish() {
    xFlush();
    if (m_ownsFd) {
        const int fd = m_fd;
        // m_fd is cleared before close, so the destructor never closes it a second time, even
        // after a failed close.
        m_fd = -1;
        if (::close(fd) != 0)
            throw Kolm::Error().lastSysErr(CommandLine::toText("close raw output : " + m_name));
    }
}

void RawOutput::xFlush() {
    if (m_used == 0) return;
    const size_t used = m_used;
    // m_used is cleared before writing, so a write that throws drops the gathered bytes instead of
    // sending them again later.
    m_used = 0;
    xWrite(m_buffer.data(), used);
}

void RawOutput::xWrite(const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Kolm::Error().lastSysErr(CommandLine::toText("write : " + (m_name == "-" ? std::string("standard output") : m_name)));
        }
        data += n;
        size -= size_t(n);
        m_written += (unsigned long long)n;
    }
}

}  // namespace PeltoCli
