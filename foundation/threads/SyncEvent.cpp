#include "foundation/threads/SyncEvent.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "foundation/base/Error.h"
#include "foundation/time/Timer.h"
#include "foundation/threads/Thread.h"

namespace Kolm {

namespace {

constexpr uint64_t SliceTicks = 100000;  // 100 ms

void closeFd(int& fd) {
    if (fd > 0) close(fd);
    fd = -1;
}

// Descriptor 0 means "no descriptor" throughout the foundation. When
// standard input is closed, a new pipe may well get 0; move it away.
bool avoidZero(int& fd) {
    if (fd != 0) return true;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    close(fd);
    fd = moved;
    return true;
}

// Polls one descriptor for input for one slice of the timer: 1 ready,
// 0 nothing before the slice ended, -1 an error condition or a failed poll.
int pollSlice(int fd, const Timer& timer) {
    pollfd entry{fd, POLLIN | POLLPRI, 0};
    uint64_t slice = std::min(timer.restTicks(), SliceTicks);
    int rc = poll(&entry, 1, static_cast<int>((slice + 999) / 1000));
    if (rc > 0) return (entry.revents & (POLLERR | POLLNVAL)) ? -1 : 1;
    if (rc == 0) return 0;
    return (errno == EINTR || errno == EAGAIN) ? 0 : -1;
}

}  // namespace

syncEventData::syncEventData(bool set) {
    int rc = pthread_mutex_init(&m_mutex, nullptr);
    if (rc != 0) throw Error().lastSysErr(String("Can't create event"), rc);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        int err = errno;
        pthread_mutex_destroy(&m_mutex);
        throw Error().lastSysErr(String("Can't create event"), err);
    }
    m_read = fds[0];
    m_write = fds[1];
    if (!avoidZero(m_read) || !avoidZero(m_write) || !setPipeFlags(m_read) || !setPipeFlags(m_write)) {
        int err = errno;
        closeFd(m_read);
        closeFd(m_write);
        pthread_mutex_destroy(&m_mutex);
        throw Error().lastSysErr(String("Can't create event"), err);
    }
    if (set) Set();
}

syncEventData::~syncEventData() {
    pthread_mutex_lock(&m_mutex);
    closeFd(m_read);
    closeFd(m_write);
    pthread_mutex_unlock(&m_mutex);
    pthread_mutex_destroy(&m_mutex);
}

bool syncEventData::setPipeFlags(int fd) {
    int fdFlags = fcntl(fd, F_GETFD);
    if (fdFlags < 0 || fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) < 0) return false;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFL, (flags | O_NONBLOCK) & ~O_ASYNC) >= 0;
}

bool syncEventData::xIsSet() {
    pollfd entry{m_read, POLLIN | POLLPRI, 0};
    return poll(&entry, 1, 0) > 0 && !(entry.revents & (POLLERR | POLLNVAL));
}

void syncEventData::Set() {
    pthread_mutex_lock(&m_mutex);
    if (m_write <= 0) {
        pthread_mutex_unlock(&m_mutex);
        throw errObjectIsClosed("syncEventData::Set");
    }
    if (!xIsSet()) {
        const uint32_t token = 0;
        // The pipe is empty and non-blocking, so four bytes always fit.
        ssize_t written;
        do written = write(m_write, &token, sizeof token);
        while (written < 0 && errno == EINTR);
    }
    pthread_mutex_unlock(&m_mutex);
}

void syncEventData::Reset() {
    pthread_mutex_lock(&m_mutex);
    uint32_t token;
    // The write end may be gone (handed to a child): a closed pipe reads as
    // end of file, which also ends the drain.
    while (xIsSet()) {
        ssize_t got = read(m_read, &token, sizeof token);
        if (got <= 0 && !(got < 0 && errno == EINTR)) break;
    }
    pthread_mutex_unlock(&m_mutex);
}

bool syncEventData::Wait(const Timer& timer) {
    for (;;) {
        Thread::testStop();
        int ready = pollSlice(m_read, timer);
        if (ready != 0) return ready > 0;
        if (timer.isDue()) return false;
    }
}

bool syncEventData::msgsInPipe() { return xIsSet(); }

void syncEventData::closeWriteEnd() {
    pthread_mutex_lock(&m_mutex);
    if (m_write > 0) close(m_write);
    m_write = 0;
    pthread_mutex_unlock(&m_mutex);
}

syncEventData& SyncEvent::xData() const {
    if (!get()) throw errObjectIsClosed("SyncEvent");
    return *get();
}

}  // namespace Kolm
