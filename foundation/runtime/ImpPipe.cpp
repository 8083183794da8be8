#include "foundation/runtime/ImpPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/base/Error.h"
#include "foundation/base/String.h"
#include "foundation/threads/Thread.h"
#include "foundation/time/Timer.h"

namespace Kolm {

namespace {

constexpr uint64_t PollSliceTicks = 100000;  // 100 ms: how often a waiting reader checks for a stop request

// Bytes of a UTF-8 sequence that starts with `lead` (1 for anything that
// is not a lead byte of a longer sequence).
size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// A cut after `size` bytes of `text`, moved back so that it does not split
// a UTF-8 sequence; an invalid tail is cut where it stands.
size_t characterBoundary(const char* text, size_t size) {
    for (size_t back = 1; back <= 3 && back < size; ++back) {
        const auto c = static_cast<unsigned char>(text[size - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        return sequenceLength(c) > back ? size - back : size;
    }
    return size;
}

}  // namespace

ImpPipe::ImpPipe(const char* name, Descriptor readEnd)
    : m_name(name), m_fd(std::move(readEnd)), m_buf(new char[Capacity + 1]) {
    m_buf[0] = 0;
    if (m_fd.get() < 0) {
        m_broken = true;
        return;
    }
    const int flags = fcntl(m_fd.get(), F_GETFL);
    if (flags < 0 || fcntl(m_fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        throw Error().lastSysErr(String("Process::commenceRead() Pipe Broken"));
}

ImpPipe::~ImpPipe() = default;

const char* ImpPipe::name() const { return m_name; }

int ImpPipe::event() const { return m_fd.get(); }

bool ImpPipe::broken() const { return m_broken; }

void ImpPipe::xRestoreHeld() {
    if (!m_holding) return;
    m_buf[m_heldAt] = m_heldByte;
    m_holding = false;
}

void ImpPipe::xCompact() {
    if (m_read == 0) return;
    std::memmove(m_buf.get(), m_buf.get() + m_read, m_write - m_read);
    m_write -= m_read;
    m_scan = m_scan > m_read ? m_scan - m_read : 0;
    m_read = 0;
}

bool ImpPipe::aioResult() {
    xRestoreHeld();
    if (m_broken) return false;
    xCompact();
    bool got = false;
    while (m_write < Capacity) {
        const ssize_t n = ::read(m_fd.get(), m_buf.get() + m_write, Capacity - m_write);
        if (n > 0) {
            m_write += static_cast<size_t>(n);
            got = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // End of file, or a read that can never succeed again: either way
        // no more input will come.
        m_broken = true;
        m_fd.reset();
        return true;
    }
    return got;
}

char* ImpPipe::xNextLine(size_t* length, bool flushRest) {
    xRestoreHeld();
    char* const b = m_buf.get();
    if (m_inTerminator) {
        while (m_read < m_write && b[m_read] == '\r') ++m_read;
        if (m_read < m_write) {
            if (b[m_read] == '\n') ++m_read;
            m_inTerminator = false;
        } else if (m_broken || flushRest) {
            m_inTerminator = false;
        } else {
            return nullptr;  // the terminator may go on in the next read
        }
    }
    m_scan = std::max(m_scan, m_read);
    for (size_t i = m_scan; i < m_write; ++i) {
        if (b[i] != '\n' && b[i] != '\r') continue;
        char* line = b + m_read;
        *length = i - m_read;
        size_t next = i + 1;
        if (b[i] == '\r') {
            while (next < m_write && b[next] == '\r') ++next;
            if (next < m_write) {
                if (b[next] == '\n') ++next;
            } else if (!m_broken) {
                m_inTerminator = true;
            }
        }
        b[i] = 0;
        m_read = m_scan = next;
        return line;
    }
    m_scan = m_write;
    const size_t available = m_write - m_read;
    if (available >= MaxLine) {
        size_t piece = MaxLine;
        if (Internal::multiByteIsUTF8()) piece = characterBoundary(b + m_read, piece);
        char* line = b + m_read;
        *length = piece;
        m_read += piece;
        m_heldAt = m_read;
        m_heldByte = b[m_read];
        m_holding = true;
        b[m_read] = 0;
        m_scan = m_read;
        return line;
    }
    if ((m_broken || flushRest) && available > 0) {
        char* line = b + m_read;
        *length = available;
        b[m_write] = 0;  // the buffer keeps one byte behind Capacity for this
        m_read = m_scan = m_write;
        return line;
    }
    return nullptr;
}

char* ImpPipe::aioPeekLine(size_t* length) {
    if (char* line = xNextLine(length, false)) return line;
    if (m_broken) return nullptr;
    aioResult();
    return xNextLine(length, false);
}

char* ImpPipe::takeRest(size_t* length) { return xNextLine(length, true); }

char* ImpPipe::readLine(size_t* length, const Timer& timer) {
    for (;;) {
        if (char* line = aioPeekLine(length)) return line;
        if (m_broken || timer.isDue()) return nullptr;
        Thread::testStop();
        pollfd entry{m_fd.get(), POLLIN, 0};
        const uint64_t slice = std::min(timer.restTicks(), PollSliceTicks);
        if (poll(&entry, 1, static_cast<int>((slice + 999) / 1000)) < 0 && errno != EINTR)
            throw Error().lastSysErr(String("ImpPipe::readLine poll"));
    }
}

char* ImpPipe::readLine(size_t* length) { return readLine(length, Infinity()); }

}  // namespace Kolm
