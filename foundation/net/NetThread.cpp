/*
 * Runs the network thread: a NetThreadInternal owns the attached NetSocket list and loops over
 * poll() on its system queue, its session queue, each socket's SyncBatch handles and each socket's
 * own descriptor. NetThread is the caller-facing handle. On the home thread its calls run the
 * matching do* worker directly. From other threads they become system messages (sendSysMsg blocks
 * for the worker's result) or session messages carrying the socket id. The socket list changes
 * only on the network thread under the exclusive list lock. Sockets views in other threads hold
 * shared access for their lifetime. A synchronous connect waits on m_handshakes until the loop
 * reports how the TLS handshake ended.
 */
#include "foundation/net/NetThread.h"

#include <errno.h>

#include <algorithm>
#include <cstring>

#include "foundation/net/SSLContext.h"

namespace Kolm {

namespace {

// A synchronous connect whose TLS handshake is still under way.
const int HandshakePending = Error::Pending;

// Only code, param and object are set; data starts empty, and callers append to it afterwards.
Queue::Msg sysMsg(int code, int param = 0, void* object = nullptr) {
    Queue::Msg msg;
    msg.code = code;
    msg.param = param;
    msg.object = object;
    return msg;
}

// What a handler threw, if anything. An error with code 0 is a failure too
// (a quiet close), so the flag, not the code, tells whether it threw.
struct Outcome {
    // Set only when an Error was caught; other exception types are not caught by guarded and pass
    // through to the caller.
    bool failed = false;
    Error error;
};

template <class F>
Outcome guarded(F&& f) {
    Outcome o;
    try {
        f();
    } catch (const Error& e) {
        o.failed = true;
        o.error = e;
    }
    return o;
}

}  // namespace

// ----------------------------------------------------------------- NetThread

NetThread::NetThread(const String& name, const NetParams::Thread& params)
    : m_params(params), m_id(NetThreadInternal::nextThreadID()) {
    m_internal = std::make_unique<NetThreadInternal>(this, name, params);
    m_internal->run();
    setPriority(params.priority);
}

// Destroying the internal part stops the loop and lets go of every socket still attached; see
// ~NetThreadInternal.
NetThread::~NetThread() { shutdown(); }

// After this, calls through liveInternal throw errShutdown, while inHomeThread, isRunning and
// threadName answer false or an empty name.
void NetThread::shutdown() { m_internal.reset(); }

static NetThreadInternal& liveInternal(const std::unique_ptr<NetThreadInternal>& p) {
    if (!p) throw errShutdown("NetThread");
    return *p;
}

int NetThread::attach(NetSocket* socket) { return liveInternal(m_internal).attachSocket(socket); }

void NetThread::kill(int id) { liveInternal(m_internal).detachSocket(id); }

// Asynchronous: no result is asked for, so another thread's request is only posted and setup
// errors reach the socket through onError.
void NetThread::connectA(int id, const String& target) { liveInternal(m_internal).connect(id, target, nullptr); }

void NetThread::connectB(int id, const String& target) {
    Error result;
    NetThreadInternal& t = liveInternal(m_internal);
    t.connect(id, target, &result);
    if (result.code()) throw result;
    // The handshake only advances inside the loop, so the home thread cannot wait for it. Other
    // callers block until xHandshakeResult fills in the entry doConnect registered, or throw
    // errTimeout after sendSystemMsgTO.
    if (!t.inHomeThread()) t.waitHandshake(id, Timer(NetThreadInternal::sendSystemMsgTO));
}

void NetThread::listen(int id) {
    Error result;
    liveInternal(m_internal).listen(id, &result);
    if (result.code()) throw result;
}

// The 4-byte socket id goes at the end of the data; main strips it again before dispatch. Nothing
// is reported: shutdown or a full queue silently drops the message. The home thread posts with a
// zero timer so it never blocks on a queue that only it empties.
void NetThread::postSessionMsg(int id, const Queue::Msg& msg, const Timer& timer) {
    NetThreadInternal& t = liveInternal(m_internal);
    if (t.shuttingDown()) return;
    Queue::Msg copy = msg;
    copy.data.insert(copy.data.size(), reinterpret_cast<const char*>(&id), 4);
    try {
        t.postMsg(t.sessionQueue(), copy, t.inHomeThread() ? Timer(0.0) : timer);
    } catch (const Error&) {
        // Dropped: no room in time.
    }
}

// On the home thread the handler runs at once and its error is thrown here. Elsewhere the caller
// blocks until the loop has run doSessionMsg and set the result.
void NetThread::sendSessionMsg(int id, const Queue::Msg& msg, const Timer& timer) {
    NetThreadInternal& t = liveInternal(m_internal);
    if (t.inHomeThread()) {
        Error e = t.doSessionMsg(id, msg);
        if (e.code()) throw e;
        return;
    }
    if (t.shuttingDown()) throw errShutdown("NetThread::sendSessionMsg");
    Queue::Msg copy = msg;
    copy.data.insert(copy.data.size(), reinterpret_cast<const char*>(&id), 4);
    Error e = t.sendMsg(t.sessionQueue(), copy, timer);
    if (e.code()) throw e;
}

void NetThread::postBroadcastMsg(const Queue::Msg& msg, const Timer& timer) {
    // The ids are gathered inside the view's scope so the shared list lock is released before any
    // posting; a socket that leaves meanwhile just gets a message that doSessionMsg rejects.
    std::vector<int> ids;
    {
        Sockets view = sockets(timer);
        for (int i = 0; i < view.size(); ++i) ids.push_back(view[i]->id());
    }
    for (int id : ids) postSessionMsg(id, msg, timer);
}

bool NetThread::sendFenceMessage(const Timer& timer) { return liveInternal(m_internal).sendFenceMessage(timer); }

NetThread::Sockets NetThread::sockets(const Timer& timer) const { return Sockets(this, timer); }

bool NetThread::inHomeThread() const { return m_internal && m_internal->inHomeThread(); }

String NetThread::threadName() const { return m_internal ? m_internal->name() : String(); }

bool NetThread::isRunning() const { return m_internal && m_internal->isRunning(); }

void NetThread::setPriority(int priority) {
    if (m_internal) m_internal->setPriority(static_cast<TPriorityShift>(priority));
}

// ------------------------------------------------------------------- Sockets

NetThread::Sockets::Sockets(const NetThread* thread, const Timer& timer) {
    NetThreadInternal* t = thread ? thread->internal() : nullptr;
    if (!t) return;
    // Only the network thread changes the list, so a view taken there needs no lock. Other threads
    // hold shared access until the view is destroyed, and timing out on it throws errTimeout.
    if (!t->inHomeThread()) {
        m_lock = t->listLock();
        if (!m_lock.GetShareAccess(timer)) throw errTimeout("NetThread::Sockets()");
        m_locked = true;
    }
    m_list = t->list();
}

NetThread::Sockets::Sockets(const Sockets& other) : m_list(other.m_list), m_lock(other.m_lock) {
    // A copy takes its own share of the lock so that each view's destructor frees exactly one.
    if (other.m_locked) {
        if (!m_lock.GetShareAccess(Timer())) throw errGeneralSystemFailure("NetThread::Sockets. zLock.getRead");
        m_locked = true;
    }
}

NetThread::Sockets::~Sockets() {
    if (m_locked) m_lock.FreeShareAccess();
}

int NetThread::Sockets::size() const { return static_cast<int>(m_list.size()); }

NetSocket* NetThread::Sockets::operator[](int index) const { return m_list.at(static_cast<size_t>(index)); }

// Linear scan by socket id; -1 when no socket in the view has it.
int NetThread::Sockets::find(int id) const {
    for (size_t i = 0; i < m_list.size(); ++i)
        if (m_list[i]->id() == id) return static_cast<int>(i);
    return -1;
}

NetSocket& NetThread::Sockets::socket(int id) const {
    int i = find(id);
    if (i < 0) throw errInvalidArgument("Sockets::socket. bad index");
    return *m_list[static_cast<size_t>(i)];
}

NetConnection& NetThread::Sockets::connection(int id) const { return socket(id).castConnection(); }
NetListener& NetThread::Sockets::listener(int id) const { return socket(id).castListener(); }
NetDatagram& NetThread::Sockets::datagram(int id) const { return socket(id).castDatagramm(); }

// --------------------------------------------------------- NetThreadInternal

NetThreadInternal::NetThreadInternal(NetThread* owner, const String& name, const NetParams::Thread& params)
    : Thread(name, static_cast<unsigned long>(std::max(params.stackSize, 0))),
      m_owner(owner),
      m_sysQueue(static_cast<unsigned>(std::max(params.systemQueueLength, 2))),
      m_sessionQueue(static_cast<unsigned>(std::max(params.queueLength, 2))) {}

// Shutdown escalates. SysShutdown is posted first, with a zero timer on the home thread so it
// cannot block itself. After 2 s the stop flag is set directly. After 2 more seconds the wait ends
// and a thread still running is terminated.
NetThreadInternal::~NetThreadInternal() {
    if (isRunning()) {
        if (!shuttingDown()) {
            try {
                postSysMsg(sysMsg(SysShutdown), inHomeThread() ? Timer(0.0) : Timer());
            } catch (const Error&) {
            }
        }
        Timer grace(2.0);
        bool flagged = false;
        // Example: the loop exits after 3 s, so the first grace expiry sets m_shutdown and
        // restarts the timer, and the second is never reached.
        while (isRunning()) {
            if (grace.isDue()) {
                if (flagged) break;
                m_shutdown.store(1, std::memory_order_release);
                flagged = true;
                grace = Timer(2.0);
            }
            Thread::sleep(Timer(0.05));
        }
    }
    if (isRunning())
        terminate(0xEEEE);
    else
        try {
            waitExit(Timer(5.0));
        } catch (const Error&) {
        }
    // Whatever is still attached is let go of like at shutdown.
    for (NetSocket* s : m_sockets) {
        s->m_thread.store(nullptr, std::memory_order_release);
        if (s->deleteOnDetach()) delete s;
    }
    m_sockets.clear();
}

int NetThreadInternal::xFind(int id) const {
    for (size_t i = 0; i < m_sockets.size(); ++i)
        if (m_sockets[i]->id() == id) return static_cast<int>(i);
    return -1;
}

NetSocket* NetThreadInternal::xSocket(int id) const {
    int i = xFind(id);
    return i < 0 ? nullptr : m_sockets[static_cast<size_t>(i)];
}

void NetThreadInternal::postMsg(Queue& queue, const Queue::Msg& msg, const Timer& timer) { queue.postMsg(msg, timer); }

Error NetThreadInternal::sendMsg(Queue& queue, const Queue::Msg& msg, const Timer& timer) {
    return queue.sendMsg(msg, timer);
}

void NetThreadInternal::postSysMsg(const Queue::Msg& msg, const Timer& timer) { postMsg(m_sysQueue, msg, timer); }

// Unlike postSysMsg, this refuses outright once shutdown has begun instead of queueing a message
// nobody will answer.
Error NetThreadInternal::sendSysMsg(const Queue::Msg& msg, const Timer& timer) {
    if (shuttingDown()) throw errShutdown("NetThread");
    return sendMsg(m_sysQueue, msg, timer);
}

// The socket travels as the message object; its id is returned only when the worker reported no
// error.
int NetThreadInternal::attachSocket(NetSocket* socket) {
    Error e = inHomeThread() ? doAttachSocket(socket) : sendSysMsg(sysMsg(SysAttach, 0, socket), Timer(sendSystemMsgTO));
    if (e.code()) throw e;
    return socket->id();
}

void NetThreadInternal::detachSocket(int id) {
    if (inHomeThread()) {
        doDetachSocket(id, true);
        return;
    }
    Error e = sendSysMsg(sysMsg(SysDetach, id), Timer(sendSystemMsgTO));
    if (e.code()) throw e;
}

// The message layout is param = socket id, data = 4-byte length then the target bytes without a
// terminator, e.g. "host:80" gives n = 7 and 11 bytes. The object is non-null only when a result
// is wanted, and the loop reads that as "a synchronous connect".
void NetThreadInternal::connect(int id, const String& target, Error* result) {
    if (inHomeThread()) {
        Error e = doConnect(id, target);
        if (result) *result = e;
        return;
    }
    Queue::Msg msg = sysMsg(SysConnect, id, result ? this : nullptr);
    const char* text = target.isNull() ? "" : target.c_str();
    const int32_t n = static_cast<int32_t>(std::strlen(text));
    msg.data.insert(0, reinterpret_cast<const char*>(&n), 4);
    msg.data.insert(4, text, n);
    if (result) {
        *result = sendSysMsg(msg, Timer(sendSystemMsgTO));
    } else if (!shuttingDown()) {
        try {
            postSysMsg(msg, Timer());
        } catch (const Error&) {
        }
    }
}

void NetThreadInternal::listen(int id, Error* result) {
    Error e = inHomeThread() ? doListen(id) : sendSysMsg(sysMsg(SysListen, id), Timer(sendSystemMsgTO));
    if (result) *result = e;
}

// True once the loop has answered the SysFence message. On the home thread it is false, since the
// loop cannot wait for itself.
bool NetThreadInternal::sendFenceMessage(const Timer& timer) {
    if (inHomeThread()) return false;
    try {
        return sendSysMsg(sysMsg(SysFence), timer).code() == 0;
    } catch (const Error&) {
        return false;
    }
}

// No entry means nothing to wait for (an asynchronous connect, or no TLS handshake), so it returns
// at once. A finished entry is consumed and its error thrown; a pending one is rechecked every 100
// ms until the timer is due.
void NetThreadInternal::waitHandshake(int id, const Timer& timer) {
    std::unique_lock lock(m_handshakeMutex);
    for (;;) {
        auto it = m_handshakes.find(id);
        if (it == m_handshakes.end()) return;
        if (it->second.code() != HandshakePending) {
            Error e = it->second;
            m_handshakes.erase(it);
            if (e.code()) throw e;
            return;
        }
        if (timer.isDue()) throw errTimeout("NetThread::connectB");
        m_handshakeDone.wait_for(lock, std::chrono::milliseconds(100));
    }
}

// Only the first result for a pending entry counts; later reports and unknown ids are ignored. The
// entry is removed only by the waiter.
void NetThreadInternal::xHandshakeResult(int id, const Error& result) {
    std::lock_guard lock(m_handshakeMutex);
    auto it = m_handshakes.find(id);
    if (it == m_handshakes.end() || it->second.code() != HandshakePending) return;
    it->second = result;
    m_handshakeDone.notify_all();
}

// --- workers (network thread)

Error NetThreadInternal::doAttachSocket(NetSocket* socket) {
    if (!socket) return errObjectIsClosed("doAttachSocket");
    // Every change to m_sockets happens under exclusive access so that Sockets views on other
    // threads never see a half-changed list.
    if (!m_listLock.GetExclusiveAccess(Timer())) return errTimeout("WriteLocker.lock");
    if (static_cast<int>(m_sockets.size()) >= NetThread::MaxSockets) {
        m_listLock.FreeExclusiveAccess();
        return errNetMaxAttachedCliantReached();
    }
    // A socket id may be attached only once per thread.
    if (xFind(socket->id()) >= 0) {
        m_listLock.FreeExclusiveAccess();
        return errObjectIsOpened("doAttachSocket");
    }
    m_sockets.push_back(socket);
    // The socket is published before any handler runs, so handlers already see thread() and the
    // list entry that doDatagram looks up by id.
    socket->m_thread.store(m_owner, std::memory_order_release);
    m_listLock.FreeExclusiveAccess();

    const int id = socket->id();
    bool reachedInternal = false;
    Outcome o = guarded([&] {
        if (socket->kind() == NetSocket::KindDatagram) {
            Error d = doDatagram(id);
            if (d.code()) throw d;
        }
        socket->onAttached();
        // Only a connection that already carries an internal part, such as one built for an
        // accepted peer, is handed it here with accepted = true.
        if (socket->kind() == NetSocket::KindConnection) {
            Ref<NetSocket::SocketInternal> part = socket->internalPart();
            if (part) {
                reachedInternal = true;
                socket->attachInternal(part, true);
            }
        }
    });
    Error e = o.error;
    // A handler that threw an error with code 0 still counts as a failure, so the caller gets a
    // non-zero error.
    if (o.failed && !e.code()) e = errObjectIsClosed("doAttachSocket");
    // Rollback: the socket leaves the list and loses its thread, and gets onDetached only if
    // attachInternal was reached.
    if (o.failed) {
        // Not deleted here: the caller still owns a socket it could not attach.
        if (!m_listLock.GetExclusiveAccess(Timer())) return e;
        if (int i = xFind(id); i >= 0) m_sockets.erase(m_sockets.begin() + i);
        socket->m_thread.store(nullptr, std::memory_order_release);
        m_listLock.FreeExclusiveAccess();
        if (reachedInternal) {
            try {
                socket->onDetached();
            } catch (const Error&) {
            }
        }
    }
    return e;
}

// Order matters: onDetached first, then the internal part is dropped, then any connectB waiter
// gets errObjectIsClosed, then the socket leaves the list and is deleted if it owns itself.
// Handler errors are swallowed; an unknown id does nothing.
void NetThreadInternal::doDetachSocket(int id, bool notify) {
    NetSocket* socket = xSocket(id);
    if (!socket) return;
    if (notify) {
        try {
            socket->onDetached();
        } catch (const Error&) {
        }
        if (socket->internalPart()) {
            try {
                socket->attachInternal(Ref<NetSocket::SocketInternal>(), false);
            } catch (const Error&) {
            }
        }
    }
    xHandshakeResult(id, errObjectIsClosed("connection detached"));
    if (m_listLock.GetExclusiveAccess(Timer())) {
        if (int i = xFind(id); i >= 0) m_sockets.erase(m_sockets.begin() + i);
        m_listLock.FreeExclusiveAccess();
    }
    socket->m_thread.store(nullptr, std::memory_order_release);
    if (socket->deleteOnDetach()) delete socket;
}

// If onError itself throws, that error replaces the original as the result.
Error NetThreadInternal::callOnError(int id, NetSocket::Spot spot, const Error& error) {
    NetSocket* socket = xSocket(id);
    if (!socket) return error;
    try {
        socket->onError(spot, error);
    } catch (const Error& e) {
        return e;
    }
    return error;
}

Error NetThreadInternal::doConnect(int id, const String& target) {
    NetSocket* socket = xSocket(id);
    if (!socket) return errInvalidArgument("Sockets::socket. bad index");
    // Placeholder values only; they are overwritten from the connection's own params before use.
    NetParams::Connection params(NetParams::ConnectionRuntime(NetParams::SocketRuntime(0, 0, false), 0),
                                 NetParams::SocketConst(0, 0), 0);
    bool framing = false;
    // Any earlier internal part is dropped first, so reconnecting starts offline. A socket that is
    // not a connection fails the cast and is detached.
    Outcome o = guarded([&] {
        NetConnection& conn = socket->castConnection();
        params = conn.params();
        framing = conn.packetFraming();
        conn.attachInternal(Ref<NetSocket::SocketInternal>(), false);
    });
    if (o.failed) {
        doDetachSocket(id, true);
        return o.error;
    }
    // An empty target just leaves the socket offline and succeeds.
    if (target.isEmpty()) return Error();
    Ref<NetSocket::SocketInternal> part;
    try {
        // The SocketInternal constructor resolves and connects on this thread. Its failure goes
        // through onError with spotSetupConnect, and the socket stays attached.
        part = Ref<NetSocket::SocketInternal>(new NetSocket::SocketInternal(target, params, framing));
    } catch (const Error& failure) {
        return callOnError(id, NetSocket::spotSetupConnect, failure);
    }
    // The pending entry is registered before attachInternal, and only for a synchronous connect
    // whose TLS handshake is still running; anything else leaves waitHandshake nothing to wait
    // for.
    if (part->clientHandshakePending() && m_connectWaited) {
        std::lock_guard lock(m_handshakeMutex);
        m_handshakes[id] = Error(HandshakePending);
    }
    o = guarded([&] { socket->attachInternal(part, false); });
    if (o.failed) {
        xHandshakeResult(id, o.error);
        doDetachSocket(id, true);
    }
    return o.error;
}

// Same shape as doConnect: a socket that is not a listener is detached; a setup failure goes to
// onError and the socket stays.
Error NetThreadInternal::doListen(int id) {
    NetSocket* socket = xSocket(id);
    if (!socket) return errInvalidArgument("Sockets::socket. bad index");
    NetParams::Listener params(0);
    Outcome o = guarded([&] { params = socket->castListener().params(); });
    if (o.failed) {
        doDetachSocket(id, true);
        return o.error;
    }
    Ref<NetSocket::SocketInternal> part;
    try {
        part = Ref<NetSocket::SocketInternal>(new NetSocket::SocketInternal(params));
    } catch (const Error& failure) {
        return callOnError(id, NetSocket::spotSetupListen, failure);
    }
    o = guarded([&] { socket->attachInternal(part, false); });
    if (o.failed) doDetachSocket(id, true);
    return o.error;
}

// Called from doAttachSocket, so it does not detach on failure; the caller's rollback does that.
Error NetThreadInternal::doDatagram(int id) {
    NetSocket* socket = xSocket(id);
    if (!socket) return errInvalidArgument("Sockets::socket. bad index");
    NetParams::Datagram params(0);
    Outcome o = guarded([&] { params = socket->castDatagramm().params(); });
    if (o.failed) return o.error;
    Ref<NetSocket::SocketInternal> part;
    try {
        part = Ref<NetSocket::SocketInternal>(new NetSocket::SocketInternal(params, false));
    } catch (const Error& failure) {
        return callOnError(id, NetSocket::spotSetupDatagram, failure);
    }
    return guarded([&] { socket->attachInternal(part, false); }).error;
}

// A failing handler always loses its internal part. A quiet close (code 0) is reported as success
// with the socket attached but offline; any other error detaches it.
Error NetThreadInternal::doSessionMsg(int id, const Queue::Msg& msg) {
    NetSocket* socket = xSocket(id);
    if (!socket) return errInvalidArgument("Sockets::socket. bad index");
    Outcome o = guarded([&] { socket->onSessionMsg(msg); });
    if (!o.failed) return Error();
    Error e = o.error;
    guarded([&] { socket->attachInternal(Ref<NetSocket::SocketInternal>(), false); });
    if (e.code() == 0) return Error();
    doDetachSocket(id, true);
    return e;
}

void NetThreadInternal::doShutdown() {
    while (!m_sockets.empty()) doDetachSocket(m_sockets.back()->id(), true);
    m_shutdown.store(1, std::memory_order_release);
}

// --- main loop

void NetThreadInternal::xBuildPollSet(int& waitMs) {
    // m_entries runs parallel to m_poll. In each Entry, -2 marks the system queue, -3 the session
    // queue, -1 a socket's own descriptor, and a value of 0 or more is that index in the socket's
    // SyncBatch.
    m_poll.clear();
    m_entries.clear();
    m_poll.push_back(pollfd{m_sysQueue.recvMsgEvent().WH(), POLLIN, 0});
    m_entries.push_back(Entry{0, -2});
    m_poll.push_back(pollfd{m_sessionQueue.recvMsgEvent().WH(), POLLIN, 0});
    m_entries.push_back(Entry{0, -3});

    // The wait starts from the second timer's rest and is lowered to the nearest socket tick;
    // buffered data lowers it to 0 so that data is handled without sleeping.
    double waitSeconds = m_secondTimer.restSeconds();
    int pauseMs = -1;
    // Every handle gets its place: poll takes any number, so no socket has
    // to sit out a round for lack of room.
    for (int group = 0; group < 2; ++group)
        for (NetSocket* s : m_sockets) {
            if (s->ordering() != (group == 1)) continue;
            SyncBatch batch = s->eventBatch();
            for (unsigned i = 0; i < batch.count; ++i) {
                // A batch entry with no events asked for is polled for input.
                m_poll.push_back(pollfd{batch.entries[i].fd, batch.entries[i].events ? batch.entries[i].events : short(POLLIN), 0});
                m_entries.push_back(Entry{s->id(), static_cast<int>(i)});
            }
        }
    for (int group = 0; group < 2; ++group)
        for (NetSocket* s : m_sockets) {
            if (s->ordering() != (group == 1)) continue;
            waitSeconds = std::min(waitSeconds, s->tickRestSeconds());
            Ref<NetSocket::SocketInternal> part = s->internalPart();
            if (!part || part->descriptor() < 0) continue;
            // A paused socket is left out of the poll set entirely, and its remaining pause bounds
            // the wait.
            if (int rest = part->pauseRestMs(); rest > 0) {
                pauseMs = pauseMs < 0 ? rest : std::min(pauseMs, rest);
                continue;
            }
            m_poll.push_back(pollfd{part->descriptor(), part->pollEvents(), 0});
            m_entries.push_back(Entry{s->id(), -1});
            if (part->bufferedData()) waitSeconds = 0;
        }
    if (shuttingDown()) {
        waitMs = 0;
        return;
    }
    // Example: 0.25 s gives 250 ms, then 253, then the cap gives 100. 0.05 s gives 50, and a 30 ms
    // pause brings it to 30.
    waitMs = static_cast<int>(std::min(waitSeconds * 1000.0, 1000.0));
    if (waitMs > 100) waitMs += 3;
    if (pauseMs >= 0) waitMs = std::min(waitMs, pauseMs);
    // Waits stay short so a stop request is seen in time.
    waitMs = std::min(waitMs, 100);
}

// Moving a served socket to the end puts its handles later in the next round's poll set, within
// its ordering group.
void NetThreadInternal::xMoveToEnd(int id) {
    int i = xFind(id);
    if (i < 0 || i == static_cast<int>(m_sockets.size()) - 1) return;
    if (!m_listLock.GetExclusiveAccess(Timer())) return;
    NetSocket* s = m_sockets[static_cast<size_t>(i)];
    m_sockets.erase(m_sockets.begin() + i);
    m_sockets.push_back(s);
    m_listLock.FreeExclusiveAccess();
}

// A client whose TLS was not yet negotiated has its connect fail: onError gets spotSetupConnect (a
// peer close with code 0 becomes NetSslIOError), and the socket stays attached offline. Otherwise
// the part is dropped. The socket is then kept only on a quiet close, or on a protocol violation
// it asks to keep, and never when accepted.
void NetThreadInternal::xHandlerFailed(int id, const Error& error) {
    NetSocket* socket = xSocket(id);
    if (!socket) return;
    Ref<NetSocket::SocketInternal> part = socket->internalPart();
    const bool accepted = part && part->accepted();
    if (part && !accepted && !part->sslNegotiated()) {
        // A client handshake that failed: the connect fails, the socket
        // stays attached and offline like after any failed connect.
        Error failure = error.code() ? error : Error(Error::NetSslIOError, "TLS handshake failed: peer closed");
        callOnError(id, NetSocket::spotSetupConnect, failure);
        guarded([&] { socket->attachInternal(Ref<NetSocket::SocketInternal>(), false); });
        xHandshakeResult(id, failure);
        return;
    }
    guarded([&] { socket->attachInternal(Ref<NetSocket::SocketInternal>(), false); });
    const bool keep = error.code() == 0 || (error.code() == Error::NetProtocolViolated && socket->keepOnProtocolError());
    // An accepted connection cannot be connected again: once closed it only
    // takes up a place, so it leaves the thread.
    if (keep && !accepted) return;
    doDetachSocket(id, true);
}

void NetThreadInternal::xServe(NetSocket* socket, int batchIndex, bool) {
    const int id = socket->id();
    // A batch event runs onEvent and never touches the internal part; a descriptor event runs the
    // part's accept or read.
    Ref<NetSocket::SocketInternal> part = batchIndex >= 0 ? Ref<NetSocket::SocketInternal>() : socket->internalPart();
    Outcome o = guarded([&] {
        if (batchIndex >= 0)
            socket->onEvent(batchIndex);
        else if (part)
            part->actionNetEvent(socket);
    });
    // A client handshake that finished in this event has made its connect
    // succeed, even when the same event then ends in a close by the peer.
    if (part && !part->handshaking() && part->sslNegotiated()) xHandshakeResult(id, Error());
    if (o.failed) {
        xHandlerFailed(id, o.error);
        return;
    }
    xMoveToEnd(id);
}

// setSendResult answers the thread blocked in sendMsg; posted messages simply drop it.
void NetThreadInternal::xSysMessage(const Queue::Msg& msg) {
    Error result;
    switch (msg.code) {
        case SysShutdown:
            doShutdown();
            break;
        case SysDetach:
            doDetachSocket(msg.param, true);
            break;
        case SysAttach:
            result = doAttachSocket(static_cast<NetSocket*>(msg.object));
            break;
        case SysConnect: {
            int32_t n = 0;
            if (msg.data.size() >= 4) std::memcpy(&n, msg.data.constData(), 4);
            // The stated length is clamped to the bytes actually present: 8 bytes of data claiming
            // 100 gives 4, and a negative length gives 0.
            n = std::clamp(n, 0, std::max(msg.data.size() - 4, 0));
            std::string text(msg.data.constCharPtr() ? msg.data.constCharPtr() + 4 : "", static_cast<size_t>(n));
            // Only a synchronous connect waits for the end of its handshake.
            m_connectWaited = msg.object != nullptr;
            result = doConnect(msg.param, String(text.c_str()));
            m_connectWaited = false;
            break;
        }
        case SysListen:
            result = doListen(msg.param);
            break;
        case SysDatagram:
            result = doDatagram(msg.param);
            break;
        case SysFence:
            break;
        default:
            result = errInvalidArgument("NetThread: unknown system message");
    }
    msg.setSendResult(result);
}

// One round is: build the poll set, poll, honour stop requests, run due socket ticks and the
// thread timer, then serve every ready entry. After that, deadlines and buffered input are handled
// for every socket.
int NetThreadInternal::main() {
    for (;;) {
        int waitMs = 0;
        xBuildPollSet(waitMs);
        int ready = ::poll(m_poll.data(), m_poll.size(), waitMs);
        // A poll error is treated as nothing ready, and the round carries on.
        if (ready < 0) ready = 0;  // interrupted: a new round
        Thread::testStop();

        if (!shuttingDown()) {
            bool restart = false;
            for (int i = static_cast<int>(m_sockets.size()) - 1; i >= 0 && !restart; --i) {
                // Lists are walked from the back and the index is rechecked, because a failing
                // handler can detach sockets and shrink the list.
                if (i >= static_cast<int>(m_sockets.size())) continue;
                NetSocket* s = m_sockets[static_cast<size_t>(i)];
                if (!s->tickDue()) continue;
                const int id = s->id();
                Outcome o = guarded([&] { s->onTimer(); });
                if (o.failed) {
                    xHandlerFailed(id, o.error);
                    // A tick failure with a non-zero code ends the round before the thread timer
                    // and any ready handles are served; those are polled again next round.
                    restart = o.error.code() != 0;
                }
            }
            if (!restart && m_secondTimer.isTime(m_secondTimer.period())) {
                for (int i = static_cast<int>(m_sockets.size()) - 1; i >= 0; --i) {
                    if (i >= static_cast<int>(m_sockets.size())) continue;
                    NetSocket* s = m_sockets[static_cast<size_t>(i)];
                    const int id = s->id();
                    Outcome o = guarded([&] { s->onThreadTimer(); });
                    if (o.failed) xHandlerFailed(id, o.error);
                }
            }
            if (restart) continue;
        }

        if (ready > 0) {
            // Note every ready entry first: serving one may change the list.
            std::vector<std::pair<Entry, bool>> hits;
            // Ready entries are copied out first because serving one can detach sockets and
            // rebuild the list.
            for (size_t i = 0; i < m_poll.size(); ++i)
                if (m_poll[i].revents) hits.emplace_back(m_entries[i], (m_poll[i].revents & (POLLERR | POLLNVAL)) != 0);
            for (const auto& [entry, errorMark] : hits) {
                if (entry.batchIndex == -2) {
                    Queue::Msg msg;
                    // At most one queue message is handled per ready event, so queues are drained
                    // over several rounds.
                    if (m_sysQueue.peekMsg(msg)) xSysMessage(msg);
                } else if (entry.batchIndex == -3) {
                    Queue::Msg msg;
                    if (m_sessionQueue.peekMsg(msg)) {
                        int32_t id = 0;
                        const int n = msg.data.size();
                        // Strips the trailing socket id added by the session send paths; a message
                        // shorter than 4 bytes is dispatched with id 0.
                        if (n >= 4) {
                            std::memcpy(&id, msg.data.constData() + n - 4, 4);
                            msg.data.resize(n - 4);
                        }
                        msg.setSendResult(doSessionMsg(id, msg));
                    }
                } else if (NetSocket* s = xSocket(entry.socketId)) {
                    xServe(s, entry.batchIndex, errorMark);
                }
            }
        } else if (shuttingDown()) {
            SSLContext::freeThreadData();
            return 0;
        }

        if (!shuttingDown()) {
            for (int i = static_cast<int>(m_sockets.size()) - 1; i >= 0; --i) {
                if (i >= static_cast<int>(m_sockets.size())) continue;
                NetSocket* s = m_sockets[static_cast<size_t>(i)];
                Ref<NetSocket::SocketInternal> part = s->internalPart();
                if (!part) continue;
                const int id = s->id();
                // A handshake or negotiation past its deadline throws here and goes through
                // xHandlerFailed like any other handler failure.
                Outcome o = guarded([&] {
                    part->checkDeadlines(s);
                    part->actionFrocessBuffered(s);
                });
                if (o.failed) xHandlerFailed(id, o.error);
            }
        }
    }
}

}  // namespace Kolm
