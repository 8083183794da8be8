#pragma once

#include "applet/platform/Error.h"

#include <string>

namespace Applet {

// Owner of one local (AF_UNIX stream) socket descriptor. Every peer is
// checked to run as the same user as this process.
class LocalSocket {
public:
    LocalSocket() = default;
    explicit LocalSocket(int fd) : fd_(fd) {}
    ~LocalSocket();
    LocalSocket(LocalSocket&& other) noexcept;
    LocalSocket& operator=(LocalSocket&& other) noexcept;
    LocalSocket(const LocalSocket&) = delete;
    LocalSocket& operator=(const LocalSocket&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Listens at path. A socket file left behind by an owner that died is
    // replaced; one that a live process still serves is not (EADDRINUSE).
    static LocalSocket listen(const std::string& path, Error* error);
    // Connects to path; an invalid socket when nobody listens there or the
    // listener belongs to another user.
    static LocalSocket connect(const std::string& path, Error* error);

    // Takes one waiting connection of a listening socket, if any; refuses
    // peers of other users.
    LocalSocket accept() const;

    bool peerIsSameUser() const;
    // Sends everything, waiting at most timeoutSeconds in all for the peer to
    // take it. False when the peer is gone, on error, or when the time ran out
    // (a peer that stopped reading); error, when given, says which.
    bool sendAll(const std::string& data, double timeoutSeconds, Error* error = nullptr) const;
    // One '\n'-terminated line without its end, waiting at most timeout
    // seconds; false on end of stream, error or time-out.
    bool readLine(std::string& line, double timeoutSeconds);
    // Whatever is readable now, appended, but no more once into holds limit
    // bytes; returns false at end of stream or on error.
    bool readAvailable(std::string& into, size_t limit = std::string::npos);

private:
    void close();

    int fd_ = -1;
    std::string pending_;
};

} // namespace Applet
