#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <memory>
#include <vector>

#include <poll.h>

#include "foundation/base/Error.h"
#include "foundation/base/Export.h"
#include "foundation/base/String.h"
#include "foundation/net/NetParams.h"
#include "foundation/net/NetSocket.h"
#include "foundation/threads/ObjectQueue.h"
#include "foundation/threads/SyncRWLock.h"
#include "foundation/threads/Thread.h"
#include "foundation/time/Timer.h"

namespace Kolm {

class NetThreadInternal;

// One worker thread that owns up to MaxSockets sockets and does all their
// input and output. Requests from other threads travel as messages; a
// request made on the network thread itself (from a handler) runs inline.
class KOLM_API NetThread {
public:
    static constexpr int MaxSockets = 48;

    // A read view of a thread's socket list; from other threads it holds
    // shared access to the list for its lifetime.
    class KOLM_API Sockets {
    public:
        Sockets(const NetThread* thread, const Timer& timer);
        Sockets(const Sockets& other);
        Sockets& operator=(const Sockets&) = delete;
        virtual ~Sockets();
        virtual int size() const;
        virtual NetSocket* operator[](int index) const;
        virtual int find(int id) const;
        virtual NetSocket& socket(int id) const;
        virtual NetConnection& connection(int id) const;
        virtual NetListener& listener(int id) const;
        virtual NetDatagram& datagram(int id) const;

    private:
        bool m_locked = false;
        std::vector<NetSocket*> m_list;
        SyncRWLock m_lock;
    };

    NetThread(const String& name, const NetParams::Thread& params);
    ~NetThread();
    NetThread(const NetThread&) = delete;
    NetThread& operator=(const NetThread&) = delete;

    void shutdown();
    int id() const { return m_id; }

    int attach(NetSocket* socket);
    void kill(int id);
    void connectA(int id, const String& target);
    void connectB(int id, const String& target);
    void listen(int id);
    void postSessionMsg(int id, const Queue::Msg& msg, const Timer& timer);
    void sendSessionMsg(int id, const Queue::Msg& msg, const Timer& timer);
    void postBroadcastMsg(const Queue::Msg& msg, const Timer& timer);
    bool sendFenceMessage(const Timer& timer);

    Sockets sockets(const Timer& timer) const;
    bool inHomeThread() const;
    String threadName() const;
    bool isRunning() const;
    void setPriority(int priority);

    NetThreadInternal* internal() const { return m_internal.get(); }

private:
    NetParams::Thread m_params;
    std::unique_ptr<NetThreadInternal> m_internal;
    int32_t m_id;
};

// The thread itself.
class KOLM_API NetThreadInternal : public Thread {
public:
    enum SysCode : int {
        SysShutdown = 0,
        SysDetach = 1,
        SysAttach = 2,
        SysConnect = 3,
        SysListen = 4,
        SysDatagram = 5,
        SysFence = 6,
    };
    static constexpr double sendSystemMsgTO = Timer::InfiniteSeconds;

    NetThreadInternal(NetThread* owner, const String& name, const NetParams::Thread& params);
    ~NetThreadInternal() override;

    static int32_t nextThreadID() { return NetSocket::SocketInternal::nextConnectionID(); }

    int attachSocket(NetSocket* socket);
    void detachSocket(int id);
    void connect(int id, const String& target, Error* result);
    void listen(int id, Error* result);
    bool sendFenceMessage(const Timer& timer);
    void postSysMsg(const Queue::Msg& msg, const Timer& timer);
    Error sendSysMsg(const Queue::Msg& msg, const Timer& timer);
    void postMsg(Queue& queue, const Queue::Msg& msg, const Timer& timer);
    Error sendMsg(Queue& queue, const Queue::Msg& msg, const Timer& timer);

    Error doAttachSocket(NetSocket* socket);
    void doDetachSocket(int id, bool notify);
    Error doConnect(int id, const String& target);
    Error doListen(int id);
    Error doDatagram(int id);
    Error doSessionMsg(int id, const Queue::Msg& msg);
    void doShutdown();
    Error callOnError(int id, NetSocket::Spot spot, const Error& error);

    bool inHomeThread() const { return handle() != 0 && pthread_equal(handle(), Thread::getCurrentID()); }
    bool shuttingDown() const { return m_shutdown.load(std::memory_order_acquire) != 0; }
    Queue& sessionQueue() { return m_sessionQueue; }
    const SyncRWLock& listLock() const { return m_listLock; }
    // The list as the network thread sees it (no lock there).
    const std::vector<NetSocket*>& list() const { return m_sockets; }
    // Waits for the end of the client handshake that a connect to `id`
    // started (nothing when none did) and throws its failure.
    void waitHandshake(int id, const Timer& timer);

protected:
    int main() override;

private:
    struct Entry {
        int socketId;
        int batchIndex;  // -1: the socket's descriptor
    };
    int xFind(int id) const;
    NetSocket* xSocket(int id) const;
    void xBuildPollSet(int& waitMs);
    void xServe(NetSocket* socket, int batchIndex, bool errorMark);
    void xHandlerFailed(int id, const Error& error);
    void xMoveToEnd(int id);
    void xSysMessage(const Queue::Msg& msg);
    void xHandshakeResult(int id, const Error& result);

    NetThread* m_owner;
    Queue m_sysQueue;
    Queue m_sessionQueue;
    std::vector<NetSocket*> m_sockets;
    std::atomic<int32_t> m_shutdown{0};
    SyncRWLock m_listLock;
    // The poll set, kept between rounds.
    std::vector<pollfd> m_poll;
    std::vector<Entry> m_entries;
    Timer m_secondTimer{1.0};
    // Client handshakes under way, by socket: the result (code 6035 while
    // pending) that a synchronous connect waits for.
    std::mutex m_handshakeMutex;
    std::condition_variable m_handshakeDone;
    std::map<int, Error> m_handshakes;
    bool m_connectWaited = false;  // the connect being carried out is synchronous
};

}  // namespace Kolm
