#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/base/Buffer.h"
#include "foundation/base/Error.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"
#include "foundation/base/String.h"
#include "foundation/net/IpAddr.h"
#include "foundation/net/NetParams.h"
#include "foundation/threads/ObjectQueue.h"
#include "foundation/threads/SyncBatch.h"
#include "foundation/time/Timer.h"

namespace Kolm {

class NetThread;
class NetThreadInternal;
class NetConnection;
class NetListener;
class NetDatagram;
class SSLSession;

// The user-visible end of one IPv4 socket run by a network thread. The
// operating-system side (descriptor, TLS session, receive buffer) lives in
// the SocketInternal the network thread hands over with attachInternal; a
// socket without one is offline.
class KOLM_API NetSocket {
public:
    enum SocketKind : int { KindConnection = 1, KindListener = 2, KindDatagram = 3 };
    enum Spot : int {
        spotSetupConnect = 0,
        spotSetupListen = 1,
        spotSetupDatagram = 2,
        spotAccept = 3,
        spotReceive = 4,
        spotKeepAlive = 5,
        spotHttp = 6,
    };
    enum SendMode : int {
        SendAsIs = 0,      // the bytes as given
        SendFramed = 1,    // 8 reserved bytes at the front get the packet header
        SendSkipHeader = 2 // 8 reserved bytes at the front are skipped
    };

    static constexpr uint32_t PacketSignature = 0xEEEEFF01u;
    static constexpr uint32_t GreetingSignature = 0xEEBBFF01u;
    static constexpr int HeaderSize = 8;

    class SocketInternal;

    NetSocket(SocketKind kind, bool deleteOnDetach, double tickSeconds, bool packetFraming);
    virtual ~NetSocket();
    NetSocket(const NetSocket&) = delete;
    NetSocket& operator=(const NetSocket&) = delete;

    // Handlers run by the network thread.
    virtual void onAttached() = 0;
    virtual void onDetached() = 0;
    virtual void onTimer() = 0;
    virtual void onSessionMsg(const Queue::Msg& msg) = 0;
    virtual void onEvent(int index) = 0;
    virtual void onError(Spot spot, const Error& error) = 0;
    virtual bool keepOnProtocolError() { return false; }
    virtual void onThreadTimer() {}
    virtual void attachInternal(const Ref<SocketInternal>& part, bool accepted) = 0;
    virtual void onReceive(const IpAddr& from, Buffer<char, 1024>& data) = 0;

    bool isOnline() const;
    IpAddr address() const;
    int getThreadID() const;
    int id() const { return m_id; }
    SocketKind kind() const { return m_kind; }
    bool deleteOnDetach() const { return m_deleteOnDetach; }
    bool packetFraming() const { return m_packetFraming; }
    NetThread* thread() const { return m_thread.load(std::memory_order_acquire); }

    void setEventBatch(const SyncBatch& batch);
    SyncBatch eventBatch() const;
    double tickTimer() const;
    void setTickTimer(double seconds);
    // Whether the tick is due (restarts it); the network thread asks.
    bool tickDue();
    double tickRestSeconds() const;
    void setNaigle(bool on);

    // Sockets whose flag is set come after the others in the poll set.
    bool ordering() const { return m_ordering; }
    void setOrdering(bool later) { m_ordering = later; }

    NetConnection& castConnection();
    NetListener& castListener();
    NetDatagram& castDatagramm();

    // Sends through the internal part; on the network thread only (from a
    // handler). Offline: errNetConnOffline "NetSocket::send".
    void send(const char* data, int length, const Timer& timer, SendMode mode = SendAsIs,
              const IpAddr* to = nullptr);
    // One framed packet: header and payload.
    void sendPacket(const char* payload, int length, const Timer& timer);

    static bool isSendError(const Error& error);
    [[noreturn]] static void suicide();
    static int xSelect(int n, int* descriptors, int milliseconds);
    static String spotName(Spot spot);

    // The internal part (may be empty).
    Ref<SocketInternal> internalPart() const;

protected:
    // For attachInternal implementations: keeps (or drops) the part.
    void storeInternal(const Ref<SocketInternal>& part);

private:
    friend class NetThreadInternal;
    Ref<SocketInternal> m_internal;
    int32_t m_id;
    SocketKind m_kind;
    mutable std::recursive_mutex m_mutex;
    std::atomic<NetThread*> m_thread{nullptr};
    SyncBatch m_batch;
    Timer m_tick;
    bool m_ordering = false;
    bool m_deleteOnDetach;
    bool m_packetFraming;
};

// A TCP connection: outgoing (connected by its network thread) or accepted
// by a listener.
class KOLM_API NetConnection : public NetSocket {
public:
    NetConnection(const NetParams::Connection& params, bool deleteOnDetach, bool packetFraming);
    const NetParams::Connection& params() const { return m_params; }
    void setParams(const NetParams::Connection& params) { m_params = params; }
    void attachInternal(const Ref<SocketInternal>& part, bool accepted) override;

private:
    NetParams::Connection m_params;
};

// A TCP listener: every accepted peer becomes the connection socket that
// newConnection() makes.
class KOLM_API NetListener : public NetSocket {
public:
    NetListener(const NetParams::Listener& params, bool deleteOnDetach, bool packetFraming);
    const NetParams::Listener& params() const { return m_params; }
    void attachInternal(const Ref<SocketInternal>& part, bool accepted) override;
    // The socket for a new peer and the thread to run it (null: this one).
    // The socket should delete itself on detach.
    virtual NetConnection* newConnection(NetThread*& thread) = 0;

private:
    NetParams::Listener m_params;
};

class KOLM_API NetDatagram : public NetSocket {
public:
    NetDatagram(const NetParams::Datagram& params, bool deleteOnDetach);
    const NetParams::Datagram& params() const { return m_params; }
    void attachInternal(const Ref<SocketInternal>& part, bool accepted) override;

private:
    NetParams::Datagram m_params;
};

// The operating-system side of a socket, used only by its network thread.
class KOLM_API NetSocket::SocketInternal {
public:
    enum Kind : int { Connection = 1, Listener = 2, Datagram = 3 };

    // Outgoing connection: resolves, connects (through the proxy when one
    // is set) and starts the TLS handshake when the settings ask for it.
    SocketInternal(const String& target, const NetParams::Connection& params, bool packetFraming);
    // Listener.
    explicit SocketInternal(const NetParams::Listener& params);
    // Datagram socket.
    SocketInternal(const NetParams::Datagram& params, bool flag);
    // Accepted connection from a readable listening descriptor.
    SocketInternal(int listenFd, const NetParams::Listener& params, bool packetFraming);
    ~SocketInternal();
    SocketInternal(const SocketInternal&) = delete;
    SocketInternal& operator=(const SocketInternal&) = delete;

    int descriptor() const { return m_fd; }
    Kind kind() const { return m_kind; }
    bool accepted() const { return m_accepted; }
    const IpAddr& localAddr() const { return m_local; }
    const IpAddr& peerAddr() const { return m_peer; }
    int accessFlags() const { return m_access; }
    bool hasSession() const { return m_session != nullptr; }
    SSLSession* session() const { return m_session.get(); }
    // The events the network thread polls for (input, plus output while a
    // TLS handshake waits to write); 0 while reading is paused.
    short pollEvents() const;
    // Whether input is held back for a while (a peer that sent too little
    // to decide on); the rest in milliseconds, 0 when not paused.
    int pauseRestMs() const;
    // True while a TLS handshake is under way.
    bool handshaking() const { return m_handshaking; }
    // False until a TLS session (if any) is established and, on accepted
    // connections, the peer's choice of TLS or plain text is settled.
    bool sslNegotiated() const { return m_sslNegotiated; }
    // Called on every round: a handshake or a negotiation that outlives its
    // deadline throws (after reporting to the socket).
    void checkDeadlines(NetSocket* socket);

    void sendData(const IpAddr* to, const char* data, int length, const Timer& timer, SendMode mode);
    // Runs one input event: accept on a listener, read on the others.
    void actionNetEvent(NetSocket* socket);
    // One framed packet (header and payload).
    void sendPacket(const char* payload, int length, const Timer& timer);
    Error actionSendKeepAlive(const Timer& timer);
    void actionFrocessBuffered(NetSocket* socket);
    void doBufferData() { m_buffered = true; }
    bool bufferedData() const { return m_buffered; }
    bool waitForIO(const Timer& timer, bool forRead, bool verbose);
    void doTCPShutdown(int how);
    void CloseSocket();
    Error bind(const IpAddr& endpoint);
    Error SetKeepAlive(double seconds);
    Error SetNaigle(bool on);
    Error setRecvBufSize(int size);
    Error setSendBufSize(int size);
    Error SetMCMembership(bool join, unsigned group);
    Error SetMCOptions(bool loop, int ttl);

    // A finished client handshake clears the flag; the network thread then
    // answers a connect request that waited for it.
    bool clientHandshakePending() const { return m_handshaking && !m_accepted; }

    static int createSocket(bool stream);
    static void convertSockToNonInherited(int fd);
    static void setSocketToNonBlock(int fd, bool on);
    static IpAddr getAddress(int fd);
    static IpAddr getPeerAddress(int fd);
    static void directConnect(int fd, const IpAddr& endpoint, const Timer& timer);
    static void proxyConnect(int fd, const IpAddr& proxy, const Timer& timer, const String& target,
                             const String& user, const String& password);
    // request 0: connect, else UDP associate. Returns the bound endpoint.
    static IpAddr doProxyReq(int request, int fd, const String& target, const String& user,
                             const String& password, const Timer& timer);
    static void recvBuffer(int fd, char* buffer, int size, const Timer& timer);
    static void shotSendBuffer(int fd, const char* data, int length);
    static void listen(int fd, int port, int backlog, bool loopbackOnly);
    static IpAddr bind(int fd, const IpAddr& endpoint);
    static int selectEx(int n, int* descriptors, int milliseconds);
    static bool isSendError(const Error& error);
    static int32_t nextConnectionID();

    // The framed packet stage: takes every complete packet off the front of
    // `buffer` and hands its payload to `deliver`. `state` is -n while an
    // n-byte header is awaited, n while an n-byte payload is. A wrong
    // signature is errNetProtocolViolated "packet signature violated"; a
    // length below 0 or above maxPayload is errNetProtocolViolated "packet
    // length out of range" (before anything is allocated for it).
    static void processFramed(Buffer<char, 1024>& buffer, int32_t& state, int maxPayload,
                              const std::function<void(Buffer<char, 1024>&)>& deliver);

private:
    void xInitCommon();
    void xConnect(const String& target, const NetParams::Connection& params, bool packetFraming);
    void xSetupForReading(bool disableNaigle, double keepAlive);
    void xStartClientTLS(const String& target, const NetParams::SSL& settings, const Timer& timer);
    bool xNegotiate(NetSocket* socket);
    void xHandshakeStep(NetSocket* socket);
    void xReceive(NetSocket* socket);
    void xPacketStage(NetSocket* socket, const IpAddr& from);
    void xAccept(NetSocket* socket);
    void xQuietClose();
    int xPeek(char* data, int size);
    void xPause(int ms);

    int m_fd = -1;
    std::unique_ptr<SSLSession> m_session;
    IpAddr m_local;
    IpAddr m_peer;
    Buffer<char, 1024> m_recv;
    int32_t m_packetState = -HeaderSize;
    int32_t m_recvSize = 1023;
    int32_t m_access = 0;
    bool m_protocolNegotiated = true;
    bool m_sslNegotiated = true;
    bool m_buffered = false;
    Kind m_kind = Connection;
    bool m_accepted = false;
    bool m_peerClosed = false;
    bool m_packetFraming = false;
    bool m_handshaking = false;
    bool m_handshakeWantsWrite = false;
    int32_t m_maxPacket = NetParams::DefaultMaxPacket;
    int64_t m_deadlineTick = 0;   // negotiation or handshake deadline (0: none)
    int64_t m_pauseUntilTick = 0; // input held back until then
    NetParams::Listener* m_listenerParams = nullptr;  // accepted: the listener's, copied
    std::unique_ptr<NetParams::Listener> m_ownListenerParams;
    std::vector<char> m_sendScratch;
};

}  // namespace Kolm
