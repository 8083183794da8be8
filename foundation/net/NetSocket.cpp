/*
 * Implements the socket objects owners see (connection, listener, datagram) and SocketInternal,
 * which owns the descriptor and makes the system calls. A front object holds its internal part in
 * a Ref guarded by m_mutex and hands that reference to sends, which then run without the lock.
 * Incoming work enters through actionNetEvent, checkDeadlines and actionFrocessBuffered, with
 * pollEvents telling what to wait for: listeners accept, accepted connections pass greeting, TLS
 * detection and host-based access checks, then any TLS handshake, and xReceive hands data to the
 * owner, cut into framed packets when framing is on. Failures on this path are reported through
 * onError and end with quietClose, which unwinds with code 0.
 */
#include "foundation/net/NetSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "foundation/log/OutLog.h"
#include "foundation/runtime/Print.h"
#include "foundation/net/NetThread.h"
#include "foundation/net/SSLContext.h"
#include "foundation/threads/Thread.h"

namespace Kolm {

namespace {

// Shared by all threads; fetch_add hands out 1, 2, 3 and so on, each value once.
std::atomic<int32_t> gl_nextID{1};

// How much one readable event may read before the thread moves on to the
// other sockets; the rest waits for the next round.
constexpr int MaxReadPerEvent = 256 * 1024;

// The stored address is already in network order and goes in unchanged; only the port is
// converted.
sockaddr_in toSockAddr(const IpAddr& endpoint) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = endpoint.address();
    sa.sin_port = htons(endpoint.port());
    return sa;
}

IpAddr fromSockAddr(const sockaddr_in& sa) { return IpAddr(sa.sin_addr.s_addr, ntohs(sa.sin_port)); }

Error netError(const String& context, int err = 0) {
    Error e;
    e.lastNetErr(context, err);
    return e;
}

// Little-endian whatever the host order: bytes 01 02 00 00 read as 0x0201 = 513.
uint32_t readLE32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void writeLE32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Quiet close: the cause needs no further report.
[[noreturn]] void quietClose() { throw Error(0); }

}  // namespace

// ---------------------------------------------------------------- NetSocket

NetSocket::NetSocket(SocketKind kind, bool deleteOnDetach, double tickSeconds, bool packetFraming)
    : m_id(SocketInternal::nextConnectionID()),
      m_kind(kind),
      m_tick(tickSeconds),
      m_deleteOnDetach(deleteOnDetach),
      m_packetFraming(packetFraming) {}

NetSocket::~NetSocket() = default;

// Online means an internal part is attached; like every access to m_internal, the check takes
// m_mutex.
bool NetSocket::isOnline() const {
    std::lock_guard lock(m_mutex);
    return !m_internal.isNull();
}

// The reference is returned under the lock, so the send paths can use it after the lock is
// released and do not hold m_mutex during blocking I/O.
Ref<NetSocket::SocketInternal> NetSocket::internalPart() const {
    std::lock_guard lock(m_mutex);
    return m_internal;
}

void NetSocket::storeInternal(const Ref<SocketInternal>& part) {
    std::lock_guard lock(m_mutex);
    m_internal = part;
}

IpAddr NetSocket::address() const {
    std::lock_guard lock(m_mutex);
    // A detached socket has no local address; this throws rather than returning 0.0.0.0.
    if (!m_internal) throw errNetConnOffline("NetSocket::address");
    return m_internal->localAddr();
}

int NetSocket::getThreadID() const {
    NetThread* t = thread();
    if (!t) throw errNetConnOffline("NetSocket::getThreadID");
    return t->id();
}

void NetSocket::setEventBatch(const SyncBatch& batch) {
    std::lock_guard lock(m_mutex);
    m_batch.Copy(batch);
}

SyncBatch NetSocket::eventBatch() const {
    std::lock_guard lock(m_mutex);
    SyncBatch copy;
    copy.Copy(m_batch);
    return copy;
}

// m_tick is read under m_mutex because setTickTimer may replace it from another thread.
double NetSocket::tickTimer() const {
    std::lock_guard lock(m_mutex);
    return Timer::ticksToSec(m_tick.period());
}

void NetSocket::setTickTimer(double seconds) {
    std::lock_guard lock(m_mutex);
    m_tick = Timer(seconds);
}

bool NetSocket::tickDue() {
    std::lock_guard lock(m_mutex);
    return m_tick.isTime(m_tick.period());
}

double NetSocket::tickRestSeconds() const {
    std::lock_guard lock(m_mutex);
    return m_tick.restSeconds();
}

void NetSocket::setNaigle(bool on) {
    std::lock_guard lock(m_mutex);
    if (!m_internal) throw errNetConnOffline("NetSocket::setNaigle");
    Error e = m_internal->SetNaigle(on);
    if (e.code()) throw e;
}

// The kind set at construction is checked before the downcast, so a wrong cast throws instead of
// yielding a reference of the wrong type.
NetConnection& NetSocket::castConnection() {
    if (m_kind != KindConnection) throw errInvalidArgument("NetSocket::castConnection");
    return static_cast<NetConnection&>(*this);
}

NetListener& NetSocket::castListener() {
    if (m_kind != KindListener) throw errInvalidArgument("NetSocket::castListener");
    return static_cast<NetListener&>(*this);
}

NetDatagram& NetSocket::castDatagramm() {
    if (m_kind != KindDatagram) throw errInvalidArgument("NetSocket::castDatagramm");
    return static_cast<NetDatagram&>(*this);
}

// The offline check and the send use the same reference, so a detach on another thread after the
// check does not change which part sends.
void NetSocket::send(const char* data, int length, const Timer& timer, SendMode mode, const IpAddr* to) {
    Ref<SocketInternal> part = internalPart();
    if (!part) throw errNetConnOffline("NetSocket::send");
    part->sendData(to, data, length, timer, mode);
}

// A negative length is refused before the socket is looked at; the internal sendPacket adds the
// header itself.
void NetSocket::sendPacket(const char* payload, int length, const Timer& timer) {
    if (length < 0) throw errInvalidArgument("NetSocket::sendPacket");
    Ref<SocketInternal> part = internalPart();
    if (!part) throw errNetConnOffline("NetSocket::send");
    part->sendPacket(payload, length, timer);
}

bool NetSocket::isSendError(const Error& error) { return SocketInternal::isSendError(error); }

void NetSocket::suicide() { throw errNetSuicide(); }

int NetSocket::xSelect(int n, int* descriptors, int milliseconds) {
    return SocketInternal::selectEx(n, descriptors, milliseconds);
}

String NetSocket::spotName(Spot spot) {
    static const char* const names[] = {"spotSetupConnect", "spotSetupListen", "spotSetupDatagram", "spotAccept",
                                        "spotReceive",      "spotKeepAlive",   "spotHttp"};
    if (spot < 0 || spot > spotHttp) return String("");
    return String(names[spot]);
}

// The tick period of a connection is its run-time socket timer.
NetConnection::NetConnection(const NetParams::Connection& params, bool deleteOnDetach, bool packetFraming)
    : NetSocket(KindConnection, deleteOnDetach, params.runtime.socket.timer, packetFraming), m_params(params) {}

// All three kinds store the part the same way; the flag is not used here.
void NetConnection::attachInternal(const Ref<SocketInternal>& part, bool) { storeInternal(part); }

NetListener::NetListener(const NetParams::Listener& params, bool deleteOnDetach, bool packetFraming)
    : NetSocket(KindListener, deleteOnDetach, params.timer, packetFraming), m_params(params) {}

void NetListener::attachInternal(const Ref<SocketInternal>& part, bool) { storeInternal(part); }

NetDatagram::NetDatagram(const NetParams::Datagram& params, bool deleteOnDetach)
    : NetSocket(KindDatagram, deleteOnDetach, params.timer, false), m_params(params) {}

void NetDatagram::attachInternal(const Ref<SocketInternal>& part, bool) { storeInternal(part); }

// ----------------------------------------------------------- SocketInternal

int32_t NetSocket::SocketInternal::nextConnectionID() { return gl_nextID.fetch_add(1); }

// If marking the descriptor close-on-exec fails, it is closed before rethrowing, so no descriptor
// is left open.
int NetSocket::SocketInternal::createSocket(bool stream) {
    int fd = ::socket(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0) throw netError("Can not create socket");
    try {
        convertSockToNonInherited(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

// FD_CLOEXEC keeps the socket out of programs started with exec; the other descriptor flags are
// kept.
void NetSocket::SocketInternal::convertSockToNonInherited(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        Error e;
        e.lastSysErr("convertSockToNonInherited() failed");
        throw e;
    }
}

void NetSocket::SocketInternal::setSocketToNonBlock(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) throw netError("Set setSocketToNonBlock Failed");
    // O_ASYNC is always cleared and O_NONBLOCK is set only when `on`; the other status flags are
    // kept.
    flags &= ~(O_NONBLOCK | O_ASYNC);
    if (on) flags |= O_NONBLOCK;
    if (fcntl(fd, F_SETFL, flags) < 0) throw netError("Set setSocketToNonBlock Failed");
}

IpAddr NetSocket::SocketInternal::getAddress(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) throw netError("getsockname()");
    return fromSockAddr(sa);
}

IpAddr NetSocket::SocketInternal::getPeerAddress(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) throw netError("getpeername()");
    return fromSockAddr(sa);
}

// Connects without blocking the thread: an immediate success returns at once, and EINPROGRESS is
// followed by waits for writability.
void NetSocket::SocketInternal::directConnect(int fd, const IpAddr& endpoint, const Timer& timer) {
    setSocketToNonBlock(fd, true);
    sockaddr_in sa = toSockAddr(endpoint);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return;
    if (errno != EINPROGRESS) throw netError("connect() " + endpoint.asStr());
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        // Each wait lasts the timer's remaining ticks divided by 1000, at most 100, so stop
        // requests and the deadline are checked at least that often even when no limit is set.
        int ms = static_cast<int>(std::min<uint64_t>(timer.restTicks() / 1000, 100));
        int r = ::poll(&p, 1, ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw netError("select()");
        }
        if (r == 0) {
            // Only an idle slice with the timer due ends in a timeout; Thread::testStop lets a
            // stopping thread leave the wait.
            if (timer.isDue()) throw errTimeout("directConnect()");
            Thread::testStop();
            continue;
        }
        if (!(p.revents & (POLLOUT | POLLERR | POLLHUP))) throw Error("Strange bug");
        int err = 0;
        socklen_t len = sizeof err;
        // Writability alone does not mean success: SO_ERROR holds the result of the pending
        // connect, and a nonzero value is thrown with the endpoint in the text.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) throw netError("getsockopt()");
        if (err) throw netError("connect() " + endpoint.asStr(), err);
        return;
    }
}

// Reads exactly `size` bytes from a non-blocking socket during the proxy exchange; a peer that
// closes before then is an error.
void NetSocket::SocketInternal::recvBuffer(int fd, char* buffer, int size, const Timer& timer) {
    int got = 0;
    while (got < size) {
        ssize_t r = ::recv(fd, buffer + got, static_cast<size_t>(size - got), 0);
        if (r > 0) {
            got += static_cast<int>(r);
            continue;
        }
        if (r == 0) throw Error("proxy-server closed session");
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw netError("recv()");
        // With nothing ready, a due timer throws a timeout; otherwise the poll below waits at most
        // 10 ms and the loop tries recv again, so the poll result itself is not needed.
        if (timer.isDue()) throw errTimeout("SocketInternal::recvBuffer()");
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<uint64_t>(timer.restTicks() / 1000 + 1, 10)));
    }
}

// Sends all of `data` without waiting: MSG_NOSIGNAL turns a broken peer into an error instead of a
// signal, and a full send buffer (EAGAIN) fails at once rather than stalling the setup.
void NetSocket::SocketInternal::shotSendBuffer(int fd, const char* data, int length) {
    while (length > 0) {
        ssize_t r = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (r > 0) {
            data += r;
            length -= static_cast<int>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw errNetSendDataError("shotSendBuffer() failed");
        Error e = netError(String());
        e.appendText("send() while setup session");
        throw e;
    }
}

void NetSocket::SocketInternal::proxyConnect(int fd, const IpAddr& proxy, const Timer& timer, const String& target,
                                             const String& user, const String& password) {
    // Any Error from the connect or the proxy exchange gets "Connect to proxy server failed"
    // appended and keeps its code.
    try {
        directConnect(fd, proxy, timer);
        doProxyReq(0, fd, target, user, password, timer);
    } catch (Error& e) {
        e.appendText("Connect to proxy server failed");
        throw;
    }
}

// A SOCKS5 client exchange: method selection, an optional user/password sub-negotiation, a request
// for `target` by name, then the proxy's reply with its bound address. `request` 0 asks for a
// connect (command 1); any other value sends command 3.
IpAddr NetSocket::SocketInternal::doProxyReq(int request, int fd, const String& target, const String& user,
                                             const String& password, const Timer& timer) {
    const std::string userBytes(user.isNull() ? "" : user.c_str());
    const std::string passBytes(password.isNull() ? "" : password.c_str());
    unsigned char reply[4];
    // With a password, methods 0 (none) and 2 (user/password) are offered; without one, only
    // method 0.
    if (!passBytes.empty()) {
        const char greet[] = {5, 2, 0, 2};
        shotSendBuffer(fd, greet, 4);
    } else {
        const char greet[] = {5, 1, 0};
        shotSendBuffer(fd, greet, 3);
    }
    recvBuffer(fd, reinterpret_cast<char*>(reply), 2, timer);
    // The reply holds the version byte and the method the proxy chose.
    if (reply[0] != 5) throw Error("Proxy server version is incorrect");
    if (reply[1] == 2) {
        // Each field goes out with a one-byte length, so 250 bytes stays below the 255 limit; an
        // empty user name is refused too.
        if (userBytes.empty() || userBytes.size() > 250) throw errInvalidArgument("proxy userName is too long");
        if (passBytes.size() > 250) throw errInvalidArgument("proxy password is too long");
        std::string auth;
        // Sub-negotiation version 1, then the length-prefixed user name and password.
        auth.push_back(1);
        auth.push_back(static_cast<char>(userBytes.size()));
        auth += userBytes;
        auth.push_back(static_cast<char>(passBytes.size()));
        auth += passBytes;
        shotSendBuffer(fd, auth.data(), static_cast<int>(auth.size()));
        recvBuffer(fd, reinterpret_cast<char*>(reply), 2, timer);
        if (reply[0] != 1) throw errNetProtocolViolated("authReply.version!=1");
        if (reply[1] != 0) throw errInvalidArgument("Proxy server refused User/Password");
    } else if (reply[1] == 255) {
        throw Error("Can't negotiate ProxyServer authentication method");
    } else if (reply[1] != 0) {
        // A method we did not offer: the proxy does not speak the protocol.
        throw errNetProtocolViolated("Proxy server chose a method that was not offered");
    }

    // The target is split at its first colon and the host is sent as a domain name (address type
    // 3), so the proxy, not this process, resolves it.
    const std::string t(target.isNull() ? "" : target.c_str());
    const size_t colon = t.find(':');
    const std::string host = t.substr(0, colon);
    if (host.empty() || host.size() > 250) throw errInvalidArgument("host name is invalid") << target;
    unsigned long port = 0;
    {
        const std::string portText = colon == std::string::npos ? std::string() : t.substr(colon + 1);
        // Only one to five digits reach std::stoul, so it cannot throw; "70000" passes the digit
        // test and is then refused by the range check.
        bool ok = !portText.empty() && portText.size() <= 5;
        for (char c : portText) ok = ok && c >= '0' && c <= '9';
        if (ok) port = std::stoul(portText);
        if (!ok || port > 65535) throw errInvalidArgument("Port is invalid") << target;
    }
    std::string req;
    req.push_back(5);
    req.push_back(request == 0 ? 1 : 3);
    req.push_back(0);
    req.push_back(3);
    req.push_back(static_cast<char>(host.size()));
    req += host;
    // Port in network byte order: 443 goes out as 0x01 0xBB.
    req.push_back(static_cast<char>((port >> 8) & 0xFF));
    req.push_back(static_cast<char>(port & 0xFF));
    shotSendBuffer(fd, req.data(), static_cast<int>(req.size()));

    try {
        // A failure while waiting for the reply keeps its code but gets a text naming the proxy
        // connection.
        recvBuffer(fd, reinterpret_cast<char*>(reply), 4, timer);
    } catch (const Error& e) {
        throw Error(e.code(), "Proxy connection timed out");
    }
    if (reply[0] != 5) throw Error("Proxy server version is incorrect");
    static const char* const replies[] = {
        "ProxyServer said: general failure",
        "ProxyServer said: connection not allowed by ruleset",
        "ProxyServer said: network unreachable",
        "ProxyServer said: host unreachable",
        "ProxyServer said: connection refused by destination host",
        "ProxyServer said: TTL expired",
        "ProxyServer said: command not supported / protocol error",
        "ProxyServer said: address type not supported",
    };
    // Reply codes 1 to 8 map to replies[code - 1]; any other nonzero code is reported as unknown,
    // and both carry NetConnOffline.
    if (reply[1] >= 1 && reply[1] <= 8) throw Error(Error::NetConnOffline, replies[reply[1] - 1]);
    if (reply[1] != 0) throw Error(Error::NetConnOffline, "Unknown proxy server error");

    // The bound address: its length depends on the type, and every length
    // comes from the peer, so each is read into a buffer of fixed size.
    unsigned char addr[256];
    IpAddr bound;
    switch (reply[3]) {
        case 1:
            recvBuffer(fd, reinterpret_cast<char*>(addr), 4, timer);
            bound = IpAddr(addr[0], addr[1], addr[2], addr[3], 0);
            break;
        case 3: {
            recvBuffer(fd, reinterpret_cast<char*>(addr), 1, timer);
            const int n = addr[0];
            // A domain length is one byte, at most 255, so the 256-byte buffer always holds it;
            // length 0 reads nothing more.
            if (n) recvBuffer(fd, reinterpret_cast<char*>(addr), n, timer);
            break;
        }
        case 4:
            recvBuffer(fd, reinterpret_cast<char*>(addr), 16, timer);
            break;
        default:
            throw errNetProtocolViolated("Proxy server replied with an unknown address type");
    }
    // The two port bytes always follow the address, high byte first.
    recvBuffer(fd, reinterpret_cast<char*>(addr), 2, timer);
    bound.setPort(static_cast<unsigned short>(addr[0] << 8 | addr[1]));
    return bound;
}

void NetSocket::SocketInternal::listen(int fd, int port, int backlog, bool loopbackOnly) {
    int on = 1;
    // SO_REUSEADDR lets the port be bound again while connections from an earlier listener still
    // linger.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) throw netError("setsockopt(SO_REUSEADDR) failed.");
    IpAddr endpoint(loopbackOnly ? IpAddr::Loopback : IpAddr::AnyAddress, static_cast<unsigned short>(port));
    sockaddr_in sa = toSockAddr(endpoint);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
        throw netError(String("Bind socket failed. Port:%1").a(port));
    if (::listen(fd, backlog) < 0) throw netError(String("listen() socket failed. Port:%1").a(port));
}

IpAddr NetSocket::SocketInternal::bind(int fd, const IpAddr& endpoint) {
    sockaddr_in sa = toSockAddr(endpoint);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
        throw netError(String("Bind socket failed. Port:%1").a(int(endpoint.port())));
    // The bound address is read back with getsockname, so binding port 0 returns the port the
    // system picked.
    return getAddress(fd);
}

// Error-returning form of bind; m_local changes only on success.
Error NetSocket::SocketInternal::bind(const IpAddr& endpoint) {
    try {
        m_local = bind(m_fd, endpoint);
        return Error();
    } catch (const Error& e) {
        return e;
    }
}

// Waits for any of `n` descriptors to become readable; a negative timeout waits without limit.
// Returns 0 on timeout, i+1 for the first descriptor with an event, or -(i+1) when that descriptor
// has a pending socket error: with the third one failing, -3.
int NetSocket::SocketInternal::selectEx(int n, int* descriptors, int milliseconds) {
    std::vector<pollfd> set(static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) set[static_cast<size_t>(i)] = pollfd{descriptors[i], POLLIN, 0};
    int r;
    // EINTR restarts the wait with the full timeout.
    do r = ::poll(set.data(), set.size(), milliseconds < 0 ? -1 : milliseconds);
    while (r < 0 && errno == EINTR);
    if (r < 0) throw netError("select()");
    if (r == 0) return 0;
    for (int i = 0; i < n; ++i) {
        if (!set[static_cast<size_t>(i)].revents) continue;
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(descriptors[i], SOL_SOCKET, SO_ERROR, &err, &len);
        return err ? -(i + 1) : i + 1;
    }
    throw Error("Strange select() bug");
}

// The errno values that mean the peer or path is gone, plus the library's own timeout and offline
// codes, count as send errors; every other code does not.
bool NetSocket::SocketInternal::isSendError(const Error& error) {
    switch (error.code()) {
        case EPIPE: case EDESTADDRREQ: case ECONNRESET: case ENOBUFS: case ENOTCONN:
        case Error::Timeout: case Error::NetConnOffline:
            return true;
        default:
            return false;
    }
}

// --- construction

void NetSocket::SocketInternal::xInitCommon() {}

// A receive size below 1 becomes 1023.
NetSocket::SocketInternal::SocketInternal(const String& target, const NetParams::Connection& params,
                                          bool packetFraming)
    : m_recvSize(params.socket.recvBufferSize < 1 ? 1023 : params.socket.recvBufferSize),
      m_kind(Connection),
      m_packetFraming(packetFraming),
      m_maxPacket(params.maxPacket) {
    // Everything happens in the constructor, so a failed connect leaves no object behind.
    xConnect(target, params, packetFraming);
}

// Resolves the proxy when one is set, otherwise the target; with a proxy, the target travels to it
// by name. Buffer and Nagle settings are best effort with their errors ignored; any failure
// afterwards closes the descriptor before rethrowing.
void NetSocket::SocketInternal::xConnect(const String& target, const NetParams::Connection& params, bool) {
    // One timer covers lookup, connect, proxy exchange and the TLS deadline, so connectTimeOut
    // bounds the whole setup.
    Timer timer(params.connectTimeOut);
    const bool viaProxy = params.proxy.isSet();
    IpAddr endpoint = IpAddr::forwardDNSLookup(viaProxy ? params.proxy.address : target, timer);
    m_fd = createSocket(true);
    try {
        (void)setSendBufSize(params.socket.sendBufferSize);
        (void)setRecvBufSize(params.socket.recvBufferSize);
        (void)SetNaigle(!params.runtime.socket.disableNaigle);
        if (viaProxy)
            proxyConnect(m_fd, endpoint, timer, target, params.proxy.user, params.proxy.password);
        else
            directConnect(m_fd, endpoint, timer);
        // Reading setup comes after the connect because it reads the peer address, which exists
        // only once connected.
        xSetupForReading(params.runtime.socket.disableNaigle, params.runtime.keepAlive);

        SSLContext* ctx = SSLContext::get();
        if (ctx) {
            // With a context, a mode above 0 starts TLS; the handshake itself runs later on the
            // event path.
            if (ctx->sslMode(params.ssl) > 0) xStartClientTLS(target, params.ssl, timer);
        } else if (SSLContext::modeOf(params.ssl.mode, String()) == 2) {
            // The connection insists on TLS but the process has no context:
            // that must not turn into a plain connection.
            throw Error(Error::NetSslIOError, "Setup SSL session failed. Fall-back to non-SSL is disabled")
                << target << " sslError: no TLS context";
        }
    } catch (...) {
        CloseSocket();
        throw;
    }
}

// Only prepares the session: m_handshaking keeps sendData from sending and routes the next events
// to xHandshakeStep. The session is given the host part of `target`.
void NetSocket::SocketInternal::xStartClientTLS(const String& target, const NetParams::SSL& settings,
                                                const Timer& timer) {
    SSLContext* ctx = SSLContext::get();
    try {
        m_session = ctx->newSession(false, m_fd, settings, IpAddr::splitAddrStr(target, nullptr));
    } catch (const Error& e) {
        throw Error(Error::NetSslIOError, "Setup SSL session failed. Fall-back to non-SSL is disabled")
            << target << String(" sslError:") + e.text();
    }
    m_handshaking = true;
    // The client speaks first: the first step runs as soon as the socket
    // can be written.
    m_handshakeWantsWrite = true;
    m_sslNegotiated = false;
    // An unlimited timer still gets a 30-second handshake deadline; otherwise the handshake must
    // end when the connect timer would.
    m_deadlineTick = timer.isUnlimited() ? Timer::tick() + 30 * int64_t(Timer::ticksInSec())
                                         : Timer::tick() + int64_t(timer.restTicks());
}

// Buffer sizes are set before listening; the descriptor is then made non-blocking, so an accept on
// it never stalls the thread.
NetSocket::SocketInternal::SocketInternal(const NetParams::Listener& params) : m_kind(Listener) {
    m_fd = createSocket(true);
    try {
        (void)setRecvBufSize(params.socket.recvBufferSize);
        (void)setSendBufSize(params.socket.sendBufferSize);
        listen(m_fd, params.port, params.backlog, params.loopbackOnly);
        setSocketToNonBlock(m_fd, true);
        // m_local is read back, so a listener on port 0 knows its real port.
        m_local = getAddress(m_fd);
    } catch (...) {
        CloseSocket();
        throw;
    }
}

NetSocket::SocketInternal::SocketInternal(const NetParams::Datagram& params, bool)
    : m_recvSize(65535), m_kind(Datagram) {
    m_fd = createSocket(false);
    try {
        (void)setSendBufSize(params.sendBufferSize);
        (void)setRecvBufSize(params.recvBufferSize);
        // A negative port leaves the socket unbound.
        if (params.port >= 0) m_local = bind(m_fd, IpAddr(IpAddr::AnyAddress, static_cast<unsigned short>(params.port)));
        setSocketToNonBlock(m_fd, true);
        // A multicast group (network order) is joined on any interface; a failed join is fatal,
        // while the loop and TTL settings are best effort.
        if (params.multicastGroup) {
            Error e = SetMCMembership(true, params.multicastGroup);
            if (e.code()) throw e;
            (void)SetMCOptions(params.multicastLoop, params.multicastTTL);
        }
    } catch (...) {
        CloseSocket();
        throw;
    }
}

// Takes one pending connection from `listenFd`. The listener settings are copied into storage
// owned by this part, so m_listenerParams stays valid for the whole negotiation whatever becomes
// of the listener.
NetSocket::SocketInternal::SocketInternal(int listenFd, const NetParams::Listener& params, bool packetFraming)
    : m_recvSize(params.socket.recvBufferSize <= 0 ? 1023 : params.socket.recvBufferSize),
      m_protocolNegotiated(false),
      m_sslNegotiated(false),
      m_kind(Connection),
      m_accepted(true),
      m_packetFraming(packetFraming),
      m_maxPacket(params.maxPacket),
      m_ownListenerParams(std::make_unique<NetParams::Listener>(params)) {
    m_listenerParams = m_ownListenerParams.get();
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd;
    // EINTR retries the accept; any other failure, EAGAIN included when nothing is pending,
    // throws.
    do fd = ::accept(listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw netError("accept()");
    m_fd = fd;
    try {
        // The access flags are fixed from the peer address at accept time; xAccept refuses a peer
        // whose flags are 0 before it is attached anywhere.
        m_access = params.hba.accessFor(fromSockAddr(sa));
        // Accepted descriptors are made close-on-exec here, since accept itself does not set the
        // flag.
        convertSockToNonInherited(m_fd);
        xSetupForReading(params.disableNaigle, params.keepAlive);
    } catch (...) {
        CloseSocket();
        throw;
    }
    // Greeting and TLS detection must finish within this time.
    m_deadlineTick = Timer::tick() + static_cast<int64_t>(Timer::secsToTicks(params.negotiateTimeOut));
    // Without framing there is no greeting to look for.
    if (!m_packetFraming) m_protocolNegotiated = true;
}

// The TLS session is released before its descriptor is closed.
NetSocket::SocketInternal::~SocketInternal() {
    m_session.reset();
    CloseSocket();
}

// Leaves the descriptor non-blocking and caches both ends' addresses; Nagle and keep-alive
// failures are ignored.
void NetSocket::SocketInternal::xSetupForReading(bool disableNaigle, double keepAlive) {
    (void)SetNaigle(!disableNaigle);
    setSocketToNonBlock(m_fd, true);
    (void)SetKeepAlive(keepAlive);
    m_peer = getPeerAddress(m_fd);
    m_local = getAddress(m_fd);
}

// --- options

Error NetSocket::SocketInternal::setRecvBufSize(int size) {
    // A negative size is refused without touching the socket. After setting, the size the system
    // actually applied is read back, and only a smaller one draws a warning.
    if (size < 0) return Error(Error::InvalidArgument);
    if (setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0) return netError("Can't set SOCK_RECV_BUF_SIZE option");
    int have = 0;
    socklen_t len = sizeof have;
    getsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &have, &len);
    if (have < size) printWarning(String("Set_RECV_BufSize() : requested %1, but has %2").a(size).a(have));
    return Error();
}

Error NetSocket::SocketInternal::setSendBufSize(int size) {
    if (size < 0) return Error(Error::InvalidArgument);
    if (setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) < 0) return netError("Can't set SOCK_SEND_BUF_SIZE option");
    int have = 0;
    socklen_t len = sizeof have;
    getsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &have, &len);
    if (have < size) printWarning(String("Set_SEND_BufSize() : requested %1, but has %2").a(size).a(have));
    return Error();
}

Error NetSocket::SocketInternal::SetNaigle(bool on) {
    // `on` means Nagle's algorithm stays active, so TCP_NODELAY gets the opposite value. A
    // datagram socket refuses this TCP option, and for it that failure is ignored.
    int noDelay = on ? 0 : 1;
    if (setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) < 0 && m_kind != Datagram)
        return netError("Can't change Naigle option");
    return Error();
}

Error NetSocket::SocketInternal::SetKeepAlive(double seconds) {
    // Only a period of at least one second and below the infinite value turns SO_KEEPALIVE on,
    // while 0.5 or NoLimit turn it off; the period itself is not handed to the system.
    int on = seconds >= 1 && seconds < Timer::InfiniteSeconds ? 1 : 0;
    if (setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0) return netError("Can't change SO_KEEPALIVE option");
    return Error();
}

Error NetSocket::SocketInternal::SetMCMembership(bool join, unsigned group) {
    ip_mreq req{};
    // `group` is taken in network order, as in the parameter record.
    req.imr_multiaddr.s_addr = group;
    req.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(m_fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &req, sizeof req) < 0)
        return netError("NetSocket::SocketInternal::SetMCMembership");
    return Error();
}

Error NetSocket::SocketInternal::SetMCOptions(bool loop, int ttl) {
    // Both multicast options take a single byte.
    unsigned char l = loop ? 1 : 0, t = static_cast<unsigned char>(ttl);
    if (setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_LOOP, &l, 1) < 0 ||
        setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_TTL, &t, 1) < 0)
        return netError("NetSocket::SocketInternal::SetMCOptions");
    return Error();
}

void NetSocket::SocketInternal::doTCPShutdown(int how) {
    // shutdown is skipped once the descriptor is closed (-1).
    if (m_fd >= 0) ::shutdown(m_fd, how);
}

void NetSocket::SocketInternal::CloseSocket() {
    // Setting -1 makes a second call, such as the destructor's after an earlier close, do nothing.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

// --- waiting

bool NetSocket::SocketInternal::waitForIO(const Timer& timer, bool forRead, bool) {
    // Waits in slices of at most 100 (the remaining ticks divided by 1000): true when the
    // descriptor is ready, false when a slice ends first or an interrupted wait finds the timer
    // due, so callers loop and check their own deadline. POLLERR or POLLNVAL throws
    // NetConnOffline.
    for (;;) {
        pollfd p{m_fd, static_cast<short>(forRead ? POLLIN : POLLOUT), 0};
        int ms = static_cast<int>(std::min<uint64_t>(timer.restTicks() / 1000, 100));
        int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) {
            if (timer.isDue()) return false;
            continue;
        }
        if (r < 0 || (r > 0 && (p.revents & (POLLERR | POLLNVAL))))
            throw Error(Error::NetConnOffline, String("SocketInternal::waitForIO poll() error. poll res %1. (errno:%3), pollEventErr %2")
                                                   .a(r).a(int(p.revents)).a(errno));
        return r > 0;
    }
}

short NetSocket::SocketInternal::pollEvents() const {
    // A closed or paused part asks for no events, which is what makes xPause hold input back;
    // POLLOUT is added only while the handshake waits to write.
    if (m_fd < 0 || pauseRestMs() > 0) return 0;
    return static_cast<short>(POLLIN | (m_handshaking && m_handshakeWantsWrite ? POLLOUT : 0));
}

int NetSocket::SocketInternal::pauseRestMs() const {
    if (!m_pauseUntilTick) return 0;
    int64_t rest = m_pauseUntilTick - Timer::tick();
    // Rounded up to whole units of 1000 ticks: 1500 ticks left gives 2, so a pause is never
    // reported as over early.
    return rest > 0 ? static_cast<int>((rest + 999) / 1000) : 0;
}

// The pause end is ms*1000 ticks ahead, matching the division in pauseRestMs.
void NetSocket::SocketInternal::xPause(int ms) { m_pauseUntilTick = Timer::tick() + int64_t(ms) * 1000; }

void NetSocket::SocketInternal::checkDeadlines(NetSocket* socket) {
    // 0 means no deadline. A deadline found passed after negotiation and handshake have completed
    // is just cleared.
    if (!m_deadlineTick || Timer::tick() < m_deadlineTick) return;
    if (m_protocolNegotiated && m_sslNegotiated && !m_handshaking) {
        m_deadlineTick = 0;
        return;
    }
    Error e(Error::Timeout, m_handshaking ? "SSL establish session timeout" : "Peer did not finish negotiating in time");
    // An accepted connection reports the timeout to its owner and closes quietly; an outgoing one
    // throws the timeout to the caller.
    if (m_accepted) socket->onError(spotAccept, e);
    if (m_accepted) quietClose();
    throw e;
}

// --- sending

void NetSocket::SocketInternal::sendData(const IpAddr* to, const char* data, int length, const Timer& timer,
                                         SendMode mode) {
    // SendAsIs sends the bytes unchanged. The other modes need room for a header at the front of
    // `data`: SendFramed copies the buffer and writes the signature and payload length there (a
    // 100-byte buffer announces 100 - HeaderSize), while any other mode skips those bytes and
    // sends the rest.
    std::vector<char> framed;
    int firstCode = 0;
    try {
        if (mode != SendAsIs) {
            if (length < HeaderSize) throw errInvalidArgument("sendData: no room for the packet header");
            if (mode == SendFramed) {
                framed.assign(data, data + length);
                writeLE32(framed.data(), PacketSignature);
                writeLE32(framed.data() + 4, static_cast<uint32_t>(length - HeaderSize));
                data = framed.data();
            } else {
                data += HeaderSize;
                length -= HeaderSize;
            }
        }
        // No application data may go out while the TLS handshake runs.
        if (m_handshaking) throw Error(Error::NetConnOffline, "TLS handshake not finished");
        // The remaining time at the start is kept only for the timeout message.
        const uint32_t restMs = static_cast<uint32_t>(timer.restTicks() / 1000);
        const int size = length;
        int sent = 0, tries = 0;
        while (sent < size) {
            ++tries;
            ssize_t r;
            // TLS goes through the session, a given destination through sendto and everything else
            // through send; MSG_NOSIGNAL keeps a dead peer from raising a signal.
            if (m_session) {
                r = m_session->sslSend(data + sent, size - sent, timer);
            } else if (to) {
                sockaddr_in sa = toSockAddr(*to);
                r = ::sendto(m_fd, data + sent, static_cast<size_t>(size - sent), MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            } else {
                r = ::send(m_fd, data + sent, static_cast<size_t>(size - sent), MSG_NOSIGNAL);
            }
            if (r > 0) {
                sent += static_cast<int>(r);
                continue;
            }
            if (r == 0) throw Error(Error::GeneralSystemFailure, "NetSocket::SocketInternal::sendData : send() return 0");
            if (errno == EINTR) continue;
            // A full send buffer waits for writability until the timer is due, then throws a
            // timeout that counts tries and bytes sent.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (timer.isDue())
                    throw Error(Error::Timeout, String("SocketInternal::sendData timeout after %1 msec. tried %2 times. size %3 sent %4.")
                                                    .a(static_cast<long long>(restMs)).a(tries).a(size).a(sent));
                waitForIO(timer, false, false);
                continue;
            }
            Error e = netError((to ? *to : m_peer).asStr());
            // On a hard error a connection's write side is shut down so the peer sees the stream
            // end.
            if (m_kind == Connection) doTCPShutdown(SHUT_WR);
            throw e;
        }
    } catch (const Error& e) {
        firstCode = e.code();
        Error out(Error::NetSendDataError, e.text());
        out.appendText(String(": send subCode: %1, peer: %2").a(firstCode).a(m_peer.asStr()), 0);
        throw out;
    }
}

// Builds header and payload in one buffer kept across calls: for a 100-byte payload it holds
// HeaderSize + 100 bytes and the length field says 100. It is sent as is because the header is
// already written.
void NetSocket::SocketInternal::sendPacket(const char* payload, int length, const Timer& timer) {
    // One buffer kept for the life of the socket: header and payload leave
    // in one send without an allocation per packet.
    m_sendScratch.resize(static_cast<size_t>(length) + HeaderSize);
    // A zero-length payload copies nothing and yields a header-only packet.
    if (length) std::memcpy(m_sendScratch.data() + HeaderSize, payload, static_cast<size_t>(length));
    writeLE32(m_sendScratch.data(), PacketSignature);
    writeLE32(m_sendScratch.data() + 4, static_cast<uint32_t>(length));
    sendData(nullptr, m_sendScratch.data(), static_cast<int>(m_sendScratch.size()), timer, SendAsIs);
}

// A keep-alive is a framed packet with no payload: SendFramed writes length 0, which the
// receiver's processFramed delivers as an empty packet. Errors are returned, not thrown.
Error NetSocket::SocketInternal::actionSendKeepAlive(const Timer& timer) {
    try {
        char header[HeaderSize] = {};
        sendData(nullptr, header, HeaderSize, timer, SendFramed);
        return Error();
    } catch (const Error& e) {
        return e;
    }
}

// --- receiving

int NetSocket::SocketInternal::xPeek(char* data, int size) {
    // Looks at pending bytes without consuming them: EAGAIN gives 0, an orderly close marks the
    // peer closed and ends quietly, and other errors throw.
    ssize_t r;
    do r = ::recv(m_fd, data, static_cast<size_t>(size), MSG_PEEK);
    while (r < 0 && errno == EINTR);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (r < 0) throw netError("recv(MSG_PEEK)");
    if (r == 0) {
        m_peerClosed = true;
        quietClose();
    }
    return static_cast<int>(r);
}

// Greeting and TLS detection on an accepted connection. False while the
// peer has not sent enough to decide.
bool NetSocket::SocketInternal::xNegotiate(NetSocket* socket) {
    // Two stages on an accepted connection, each done once: first the optional greeting, then TLS
    // detection under the access rules. Input too short to decide pauses the part for 20 ms and
    // returns false, so a later event tries again.
    const NetParams::Listener& lp = *m_listenerParams;
    if (!m_protocolNegotiated) {
        char head[HeaderSize];
        int n = xPeek(head, HeaderSize);
        if (n < HeaderSize) {
            // Too little to tell a greeting from a packet: hold input back
            // for a moment instead of polling a readable descriptor in a loop.
            xPause(20);
            return false;
        }
        // A greeting is consumed and answered; any other first bytes stay in place for the receive
        // path.
        if (readLE32(head) == GreetingSignature) {
            ::recv(m_fd, head, HeaderSize, 0);
            SSLContext* ctx = SSLContext::get();
            int tlsMode = ctx ? ctx->sslMode(lp.ssl) : 0;
            int caps;
            // Without a context or any certificate, only plain is offered. Otherwise mode 0 or 1
            // offers plain (bit 0) and mode 1 or 2 offers TLS (bit 1); bits 2 and 3 tell what the
            // host-based rules allow.
            if (!ctx || (!ctx->hasServerCert() && lp.ssl.certFile.isEmpty()))
                caps = 1;
            else
                caps = (tlsMode <= 1 ? 1 : 0) | (tlsMode >= 1 ? 2 : 0);
            if (m_access & 1) caps |= 4;
            if (m_access & 2) caps |= 8;
            char answer[HeaderSize];
            writeLE32(answer, GreetingSignature);
            // The answer's second word is 1 plus the capabilities times 65536: mode 1 with a
            // certificate and access Any gives caps 15 and the word 983041.
            writeLE32(answer + 4, 1u + static_cast<uint32_t>(caps) * 65536u);
            shotSendBuffer(m_fd, answer, HeaderSize);
        }
        m_protocolNegotiated = true;
    }
    if (!m_sslNegotiated) {
        SSLContext* ctx = SSLContext::get();
        const int mode = ctx ? ctx->sslMode(lp.ssl) : 0;
        if (mode == 0) {
            // No TLS on this listener (or none in the process): nothing is
            // peeked, so a plain client's first message may be as short as it
            // likes; the access rules alone decide.
            if (!(m_access & 1)) {
                socket->onError(spotAccept, Error(Error::AccessDenied, "Non-SSL connections are disabled by HBA rules"));
                quietClose();
            }
            m_sslNegotiated = true;
            return true;
        }
        char head[128];
        int n = xPeek(head, sizeof head);
        // Every TLS handshake starts with a record of type 22 (or 0x80 for
        // the old hello form): any other first byte is a plain client, known
        // at once. Only a possible hello needs the bytes the detection reads.
        const bool mayBeHello = n > 0 && (static_cast<unsigned char>(head[0]) == 22 ||
                                          static_cast<unsigned char>(head[0]) == 0x80);
        // Nothing yet, or a possible hello shorter than 11 bytes, waits for more input.
        if (n <= 0 || (mayBeHello && n < 11)) {
            xPause(20);
            return false;
        }
        const bool hello = mayBeHello && SSLContext::discoverSSLHello(head, n);
        if (hello && mode != 0) {
            if (!(m_access & 2)) {
                socket->onError(spotAccept, Error(Error::AccessDenied, "SSL connections are disabled by HBA rules"));
                quietClose();
            }
            try {
                // A server session on the same descriptor; the handshake starts on the following
                // events.
                m_session = ctx->newSession(true, m_fd, lp.ssl, String());
            } catch (const Error& e) {
                socket->onError(spotAccept, Error(Error::NetSslIOError, "SSL accept failed: ") << e.formatMsg());
                quietClose();
            }
            m_handshaking = true;
            // The negotiate deadline is replaced by three seconds for the handshake.
            m_deadlineTick = Timer::tick() + 3 * int64_t(Timer::ticksInSec());
            return false;  // the handshake runs on the next events
        }
        if (hello) {
            socket->onError(spotAccept, Error(Error::AccessDenied, "SSL connections are disabled"));
            quietClose();
        }
        // A listener in mode 2 refuses a client that did not open with a hello.
        if (mode == 2) {
            socket->onError(spotAccept, Error(Error::AccessDenied, "Only SSL connections are permitted"));
            quietClose();
        }
        // A plain client also needs access bit 0 from the host-based rules.
        if (!(m_access & 1)) {
            socket->onError(spotAccept, Error(Error::AccessDenied, "Non-SSL connections are disabled by HBA rules"));
            quietClose();
        }
        m_sslNegotiated = true;
    }
    return true;
}

void NetSocket::SocketInternal::xHandshakeStep(NetSocket* socket) {
    // One step of the TLS handshake per event. A failure drops the session; an accepted connection
    // reports it and closes quietly, while an outgoing one rethrows.
    SSLSession::Step step;
    try {
        step = m_session->handshake();
    } catch (const Error& e) {
        m_session.reset();
        m_handshaking = false;
        if (m_accepted) {
            socket->onError(spotAccept, Error(Error::NetSslIOError, "SSL accept failed: ") << e.formatMsg());
            quietClose();
        }
        throw;
    }
    // WantWrite makes pollEvents ask for writability until the next step.
    m_handshakeWantsWrite = step == SSLSession::WantWrite;
    // Completion clears the deadline and marks TLS as negotiated.
    if (step == SSLSession::Done) {
        m_handshaking = false;
        m_sslNegotiated = true;
        m_deadlineTick = 0;
    }
}

void NetSocket::SocketInternal::actionNetEvent(NetSocket* socket) {
    // Any event ends a pause.
    m_pauseUntilTick = 0;
    if (m_kind == Listener) {
        xAccept(socket);
        return;
    }
    // Negotiation runs only for accepted connections, only until both stages are done and never
    // during a handshake; once it succeeds, the negotiate deadline is cleared.
    if (m_accepted && !m_handshaking && (!m_protocolNegotiated || !m_sslNegotiated)) {
        if (!xNegotiate(socket)) return;
        m_deadlineTick = 0;
    }
    if (m_handshaking) {
        xHandshakeStep(socket);
        if (m_handshaking) return;
        // A client handshake has finished: whatever came with it is read now.
    }
    xReceive(socket);
}

// Reads until the descriptor is drained or MaxReadPerEvent bytes have been read, passing each
// chunk to xPacketStage right away.
void NetSocket::SocketInternal::xReceive(NetSocket* socket) {
    int total = 0;
    for (;;) {
        int have = m_recv.size();
        // The buffer grows by the full receive size when empty and by half of it when bytes are
        // already waiting: with 65536 that is 65536 first, then 32768 while a partial packet is
        // held; a size of 0 or less grows by 1024.
        int grow = m_recvSize <= 0 ? 1024 : (have > 0 ? std::max(m_recvSize / 2, 1) : m_recvSize);
        m_recv.resize(have + grow);
        IpAddr from = m_peer;
        ssize_t r;
        if (m_session) {
            try {
                // A negative result from the session means no more data for now; code 0 means the
                // peer closed and is passed up unreported; other errors are reported and close
                // quietly.
                r = m_session->sslRecv(m_recv.data() + have, grow);
            } catch (const Error& e) {
                m_recv.resize(have);
                if (e.code() == 0) {
                    m_peerClosed = true;
                    throw;
                }
                socket->onError(spotReceive, e);
                quietClose();
            }
            if (r < 0) {
                m_recv.resize(have);
                break;
            }
        } else if (m_kind == Datagram) {
            sockaddr_in sa{};
            socklen_t len = sizeof sa;
            do r = ::recvfrom(m_fd, m_recv.data() + have, static_cast<size_t>(grow), 0, reinterpret_cast<sockaddr*>(&sa), &len);
            while (r < 0 && errno == EINTR);
            // Each datagram's sender becomes the source passed on; connections always pass the
            // peer.
            if (r >= 0) from = fromSockAddr(sa);
        } else {
            do r = ::recv(m_fd, m_recv.data() + have, static_cast<size_t>(grow), 0);
            while (r < 0 && errno == EINTR);
        }
        if (r < 0) {
            m_recv.resize(have);
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            socket->onError(spotReceive, netError("recv()"));
            quietClose();
        }
        // Zero bytes end a stream connection, but on a datagram socket they are an empty datagram
        // and are delivered.
        if (r == 0 && m_kind != Datagram) {
            m_recv.resize(have);
            m_peerClosed = true;
            quietClose();
        }
        m_recv.resize(have + static_cast<int>(r));
        total += static_cast<int>(r);
        try {
            // A framing error is reported to the owner before it unwinds, so the owner learns why
            // its peer is dropped.
            xPacketStage(socket, from);
        } catch (const Error& e) {
            // The owner learns why its peer is being closed.
            if (e.code() == Error::NetProtocolViolated) socket->onError(spotReceive, e);
            throw;
        }
        // Leave the rest for the next round so the other sockets get served.
        if (total >= MaxReadPerEvent) {
            // Bytes the session has already decrypted can remain past the limit; m_buffered lets
            // actionFrocessBuffered read them in a later round without waiting for the descriptor.
            if (m_session && m_session->pending() > 0) m_buffered = true;
            break;
        }
    }
}

void NetSocket::SocketInternal::xPacketStage(NetSocket* socket, const IpAddr& from) {
    // Without framing, and always for datagrams, whatever arrived is delivered in one piece and
    // the buffer is emptied.
    if (!m_packetFraming || m_kind == Datagram) {
        socket->onReceive(from, m_recv);
        m_recv.clear();
        return;
    }
    processFramed(m_recv, m_packetState, m_maxPacket, [&](Buffer<char, 1024>& payload) { socket->onReceive(from, payload); });
}

// Cuts `buffer` into packets. A `state` below zero means a header of -state bytes is awaited;
// above zero, a payload of that many bytes. Signature and length are checked before any payload is
// awaited, so a peer cannot announce more than maxPayload. Example: a header announcing 100 sets
// state to 100; once 100 bytes are present they are delivered and state returns to -HeaderSize.
void NetSocket::SocketInternal::processFramed(Buffer<char, 1024>& buffer, int32_t& state, int maxPayload,
                                              const std::function<void(Buffer<char, 1024>&)>& deliver) {
    for (;;) {
        const int need = state < 0 ? -state : state;
        if (buffer.size() < need) return;
        int delta, at;
        if (state < 0) {
            const char* p = buffer.constCharPtr();
            if (readLE32(p) != PacketSignature) throw errNetProtocolViolated("packet signature violated");
            const int32_t length = static_cast<int32_t>(readLE32(p + 4));
            if (length < 0 || length > maxPayload)
                throw errNetProtocolViolated("packet length out of range") << length;
            delta = -HeaderSize;
            at = HeaderSize;
            // The header is removed from the front, so the payload starts at position 0.
            buffer.move(delta, at);
            // Length 0 is delivered at once, and the loop goes on with the next header.
            if (length == 0) {
                // A keep-alive: delivered as an empty packet.
                Buffer<char, 1024> empty;
                deliver(empty);
                continue;
            }
            state = length;
            continue;
        }
        const int length = state;
        // The state is reset before delivery, so a throwing callback still leaves the stream
        // expecting a header.
        state = -HeaderSize;
        {
            // A view into the receive buffer where it can be one: no copy
            // and no allocation per packet. The view is gone before the
            // buffer moves on, so that needs no copy either.
            struct Drop {
                Buffer<char, 1024>& buffer;
                int length;
                // The destructor removes the payload bytes even when deliver throws.
                ~Drop() {
                    int d = -length, a = length;
                    buffer.move(d, a);
                }
            };
            Drop drop{buffer, length};
            Buffer<char, 1024> payload = buffer.part(0, length);
            deliver(payload);
        }
    }
}

// Finishes reads left over by the per-event limit. A peer close seen earlier ends the part here;
// during a handshake nothing is read.
void NetSocket::SocketInternal::actionFrocessBuffered(NetSocket* socket) {
    if (!m_buffered) return;
    m_buffered = false;
    if (m_peerClosed) quietClose();
    if (m_handshaking) return;
    xReceive(socket);
}

// Accepts one connection for a listener: newConnection supplies the owner object and may choose
// the thread, otherwise the listener's own thread takes it. A peer the access rules refuse
// entirely is dropped and reported; on any failure the connection object is detached, deleted, and
// the error reported to the listener.
void NetSocket::SocketInternal::xAccept(NetSocket* socket) {
    NetListener& listener = socket->castListener();
    NetThread* thread = nullptr;
    NetConnection* conn = nullptr;
    try {
        conn = listener.newConnection(thread);
        if (!conn) throw errObjectIsClosed("newConnection");
        if (!thread) thread = socket->thread();
        // The constructor performs the accept itself and fixes the peer's access flags.
        Ref<SocketInternal> part(new SocketInternal(m_fd, listener.params(), conn->packetFraming()));
        if (part->accessFlags() == 0) {
            // No rule lets this peer in, plain or TLS: it is closed before
            // it can send anything, and never reaches a connection socket.
            const String peer = part->peerAddr().asStr();
            part = Ref<SocketInternal>();
            delete conn;
            conn = nullptr;
            socket->onError(spotAccept, Error(Error::AccessDenied, "Connection refused by HBA rules") << peer);
            return;
        }
        conn->attachInternal(part, true);
        // The part is attached to the connection before the thread takes it over.
        thread->attach(conn);
    } catch (const Error& e) {
        if (conn) {
            conn->attachInternal(Ref<SocketInternal>(), false);
            delete conn;
        }
        socket->onError(spotAccept, e);
    }
}

}  // namespace Kolm
