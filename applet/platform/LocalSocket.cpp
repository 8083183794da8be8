/*
 * Wraps one AF_UNIX stream descriptor. listen and connect build the address with fillAddress and
 * turn each system failure into an Error; accept and connect refuse peers of other users. sendAll,
 * readLine and readAvailable move data with non-blocking calls and short polls. readLine may read
 * past the end of a line; the surplus waits in pending_, which readAvailable hands out first, so
 * both readers must be used through the same object.
 */
#include "applet/platform/LocalSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace Applet {

namespace {

bool fillAddress(const std::string& path, sockaddr_un& address, Error* error) {
    address = {};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path of exactly sizeof sun_path bytes is
    // refused too.
    if (path.size() >= sizeof address.sun_path) {
        if (error)
            *error = Error(kFileErrorDomain, ENAMETOOLONG,
                           {{kErrorDescriptionKey, "The socket path \u201C" + path + "\u201D is too long."}});
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

Error systemError(int code, const std::string& what) {
    return Error(kFileErrorDomain, code, {{kErrorDescriptionKey, what + ": " + std::strerror(code)}});
}

} // namespace

LocalSocket::~LocalSocket() {
    close();
}

// The buffered bytes travel with the descriptor, and other is left at -1 so its destructor closes
// nothing.
LocalSocket::LocalSocket(LocalSocket&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) {
    other.fd_ = -1;
}

LocalSocket& LocalSocket::operator=(LocalSocket&& other) noexcept {
    if (this != &other) {
        // The descriptor this object held is closed first, and its unread pending_ is replaced.
        close();
        fd_ = other.fd_;
        pending_ = std::move(other.pending_);
        other.fd_ = -1;
    }
    return *this;
}

void LocalSocket::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

LocalSocket LocalSocket::listen(const std::string& path, Error* error) {
    sockaddr_un address;
    if (!fillAddress(path, address, error))
        return {};
    // Non-blocking, so accept on it returns an invalid socket instead of waiting when no peer is
    // queued.
    LocalSocket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) {
        if (error)
            *error = systemError(errno, "socket");
        return {};
    }
    // At most two binds. A probe that connects means a live owner, and the loop gives up with
    // EADDRINUSE. A probe that fails means the file is left over, so it is unlinked and bind is
    // tried once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            if (::listen(socket.fd(), 16) != 0) {
                if (error)
                    *error = systemError(errno, "listen " + path);
                return {};
            }
            return socket;
        }
        if (errno != EADDRINUSE || attempt > 0)
            break;
        // Someone's socket file is there: keep it when its owner still answers.
        LocalSocket probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe.valid() && ::connect(probe.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // Set again so that the error reported below names the occupied address and not what
            // the probe left in errno.
            errno = EADDRINUSE;
            break;
        }
        unlink(path.c_str());
    }
    if (error)
        *error = systemError(errno, "bind " + path);
    return {};
}

LocalSocket LocalSocket::connect(const std::string& path, Error* error) {
    sockaddr_un address;
    if (!fillAddress(path, address, error))
        return {};
    LocalSocket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        if (error)
            *error = systemError(errno, "socket");
        return {};
    }
    if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (error)
            *error = systemError(errno, "connect " + path);
        return {};
    }
    if (!socket.peerIsSameUser()) {
        if (error)
            *error = systemError(EPERM, "the peer at " + path + " runs as another user");
        return {};
    }
    return socket;
}

LocalSocket LocalSocket::accept() const {
    for (;;) {
        // A peer of another user is closed as its LocalSocket goes out of scope, and the next
        // waiting one is taken. An empty queue or an error ends the loop with an invalid socket.
        LocalSocket peer(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer.valid())
            return {};
        if (peer.peerIsSameUser())
            return peer;
    }
}

bool LocalSocket::peerIsSameUser() const {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == getuid();
}

bool LocalSocket::sendAll(const std::string& data, double timeoutSeconds, Error* error) const {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(timeoutSeconds));
    size_t sent = 0;
    while (sent < data.size()) {
        // Never blocking in send itself: a peer that stops reading would hold
        // us there for good, whatever the deadline says.
        ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto now = Clock::now();
            if (now >= deadline) {
                if (error)
                    *error = Error(kFileErrorDomain, ETIMEDOUT,
                                   {{kErrorDescriptionKey, "The peer took no more data in time (" +
                                                               std::to_string(sent) + " of " +
                                                               std::to_string(data.size()) + " bytes sent)."}});
                return false;
            }
            // Sliced like every other wait here, so the deadline is seen even
            // when no wake-up comes.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, static_cast<int>(left > 100 ? 100 : left)) < 0 && errno != EINTR) {
                if (error)
                    *error = systemError(errno, "poll");
                return false;
            }
            continue;
        }
        if (error)
            *error = systemError(n < 0 ? errno : EPIPE, "send");
        return false;
    }
    return true;
}

bool LocalSocket::readLine(std::string& line, double timeoutSeconds) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(timeoutSeconds));
    for (;;) {
        auto end = pending_.find('\n');
        if (end != std::string::npos) {
            // Example: with pending_ holding "ok\nnone", the line is "ok" and "none" stays for the
            // next call.
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        // Truncated to whole milliseconds, so with 0.4 ms left the read gives up instead of
        // polling for 0 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left > 100 ? 100 : left));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0) {
            char buffer[4096];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            // Zero bytes means the peer closed its end. EAGAIN or EINTR after poll reported
            // readiness only repeats the wait.
            if (n == 0)
                return false;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return false;
            if (n > 0)
                pending_.append(buffer, static_cast<size_t>(n));
        }
    }
}

bool LocalSocket::readAvailable(std::string& into, size_t limit) {
    into += pending_;
    pending_.clear();
    while (into.size() < limit) {
        char buffer[65536];
        // With no limit each read may fill the whole buffer; otherwise it asks for no more than
        // the room left below limit.
        size_t room = limit == std::string::npos ? sizeof buffer : std::min(sizeof buffer, limit - into.size());
        ssize_t n = ::recv(fd_, buffer, room, MSG_DONTWAIT);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return false;
        // Nothing more to read right now counts as success; any other error does not.
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    return true;
}

} // namespace Applet
