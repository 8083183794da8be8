#include "foundation/threads/ObjectQueue.h"

#include <poll.h>

#include <algorithm>

#include "foundation/time/Timer.h"
#include "foundation/threads/SyncBatch.h"
#include "foundation/threads/Thread.h"

namespace Kolm {

namespace {

// Waits for the first of two events: 1 or 2 names the event that is set
// (the first one wins a tie), -1 or -2 one that reports an error
// condition, 0 the deadline passed.
int waitEither(const SyncEvent& first, const SyncEvent& second, const Timer& timer) {
    pollfd entries[2];
    unsigned count = 2;
    const int handles[2] = {first.WH(), second.WH()};
    EventBatchInit(entries, count, handles, 2);
    unsigned index = 0;
    const int ready = EventBatchWait(index, entries, count, timer);
    if (ready == 0) return 0;
    const int which = static_cast<int>(index) + 1;
    return ready > 0 ? which : -which;
}

// Gives back every send semaphore taken so far, however the send ends.
class SemaMultiLock {
public:
    ~SemaMultiLock() {
        for (const SyncSema* sema : m_taken) sema->Release();
    }
    void lock(const SyncSema& sema, const Timer& timer) {
        if (!sema.Get(timer)) throw errTimeout("SemaMultiLock.lock");
        m_taken.push_back(&sema);
    }

private:
    std::vector<const SyncSema*> m_taken;
};

class SemaLock {
public:
    SemaLock(const SyncSema& sema, const Timer& timer) : m_sema(sema) {
        if (!m_sema.Get(timer)) throw errTimeout("SemaLock.lock");
    }
    ~SemaLock() { m_sema.Release(); }
    SemaLock(const SemaLock&) = delete;
    SemaLock& operator=(const SemaLock&) = delete;

private:
    const SyncSema& m_sema;
};

uint32_t nextTicket(int32_t& counter) {
    // Ticket 0 means "never sent", so the counter skips it when it wraps.
    counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + 1);
    if (counter == 0) counter = 1;
    return static_cast<uint32_t>(counter);
}

}  // namespace

// Holds the queue mutex; leaving always goes through the release rule, so
// the events never disagree with the list once the lock is given back.
class ObjectQueue::Lock {
public:
    explicit Lock(ObjectQueue& queue) : m_queue(queue) { m_queue.m_mutex.Lock(); }
    ~Lock() { m_queue.xRelease(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    ObjectQueue& m_queue;
};

// ---------------------------------------------------------------------------
// AbstractMsg

ObjectQueue::AbstractMsg::~AbstractMsg() = default;

bool ObjectQueue::AbstractMsg::isSent() const {
    std::lock_guard<std::mutex> guard(m_tokensMutex);
    return !m_tokens.empty();
}

ObjectQueue* ObjectQueue::AbstractMsg::xOnlyQueue(const char* what) const {
    std::lock_guard<std::mutex> guard(m_tokensMutex);
    if (m_tokens.empty()) throw errLogicAlgorithm("setSendResult() message has not been sent");
    if (m_tokens.size() != 1) throw errLogicAlgorithm(what);
    return const_cast<ObjectQueue*>(m_tokens.begin()->first);
}

bool ObjectQueue::AbstractMsg::hasResultSet(const ObjectQueue* queue) const {
    std::lock_guard<std::mutex> guard(m_tokensMutex);
    if (!queue) {
        // A message that was only posted has no answer to look for.
        if (m_tokens.empty()) return false;
        if (m_tokens.size() != 1) throw errLogicAlgorithm("hasResultSet: zSendTockens.size()!=1");
        return m_tokens.begin()->second.results > 0;
    }
    const auto it = m_tokens.find(queue);
    return it != m_tokens.end() && it->second.results > 0;
}

void ObjectQueue::AbstractMsg::setSendResult(const Error& result, ObjectQueue* queue) {
    ObjectQueue* target = queue ? queue : xOnlyQueue("zSendTockens.size()!=1");
    Lock lock(*target);
    std::lock_guard<std::mutex> guard(m_tokensMutex);
    const auto it = m_tokens.find(target);
    if (it == m_tokens.end() || it->second.ticket == 0)
        throw errLogicAlgorithm("setSendResult() message has not been sent");
    // Only the send in flight takes an answer; a later send has a new ticket.
    if (it->second.ticket != static_cast<uint32_t>(target->m_sendCounter)) return;
    ++it->second.results;
    target->m_sendResult = result;
    target->m_resultEvent.Set();
}

bool ObjectQueue::AbstractMsg::setSendResultIfUnanswered(const Error& result, ObjectQueue& queue) {
    // One locked section for the test and the answer: the receiver's own
    // answer can't slip in between and be overwritten.
    Lock lock(queue);
    std::lock_guard<std::mutex> guard(m_tokensMutex);
    const auto it = m_tokens.find(&queue);
    if (it == m_tokens.end() || it->second.ticket == 0) return false;
    if (it->second.ticket != static_cast<uint32_t>(queue.m_sendCounter) || it->second.results > 0) return false;
    ++it->second.results;
    queue.m_sendResult = result;
    queue.m_resultEvent.Set();
    return true;
}

// ---------------------------------------------------------------------------
// ObjectQueue

ObjectQueue::ObjectQueue(int capacity) : m_capacity(capacity) {}

ObjectQueue::~ObjectQueue() = default;

void ObjectQueue::xRelease() {
    try {
        if (m_size > 0) m_msgEvent.Set();
        if (m_capacity > 0 && m_size < m_capacity) m_spaceEvent.Set();
    } catch (...) {
        // An event that cannot be written must not keep the queue locked.
    }
    m_mutex.Unlock();
}

int ObjectQueue::size() const {
    MutexLocker lock(m_mutex);
    return m_size;
}

void ObjectQueue::post(const MsgRef& msg, const Timer& timer) {
    if (!msg) throw errInvalidArgument("ObjectQueue::post");
    // A queue that admits nothing would otherwise hold an unlimited post
    // for ever.
    if (m_capacity == 0) throw errTimeout("ObjectQueue::post");
    for (;;) {
        {
            Lock lock(*this);
            if (m_capacity < 0 || m_size < m_capacity) {
                m_list.push_back(msg);
                ++m_size;
                return;
            }
            m_spaceEvent.Reset();
        }
        if (!m_spaceEvent.Wait(timer)) throw errTimeout("ObjectQueue::post");
    }
}

void ObjectQueue::post(const MsgRef& msg, SyncEvent& interrupt, const Timer& timer) {
    if (!msg) throw errInvalidArgument("ObjectQueue::post");
    if (m_capacity == 0) throw errTimeout("ObjectQueue::post");
    for (;;) {
        {
            Lock lock(*this);
            if (m_capacity < 0 || m_size < m_capacity) {
                m_list.push_back(msg);
                ++m_size;
                return;
            }
            m_spaceEvent.Reset();
        }
        switch (waitEither(m_spaceEvent, interrupt, timer)) {
            case 1:
                break;
            case 2:
                throw errInterrupted("ObjectQueue::post");
            case 0:
                throw errTimeout("ObjectQueue::post");
            default:
                throw errGeneralSystemFailure("ObjectQueue::post");
        }
    }
}

Error ObjectQueue::send(const MsgRef& msg, const Timer& timer) { return doSend(msg, nullptr, timer, nullptr); }

Error ObjectQueue::send(const MsgRef& msg, SyncEvent& interrupt, const Timer& timer, Thread* receiver) {
    return doSend(msg, &interrupt, timer, receiver);
}

Error ObjectQueue::multiSend(int n, ObjectQueue** queues, const MsgRef& msg, const Timer& timer) {
    return doMultiSend(msg, nullptr, timer, n, queues, nullptr);
}

Error ObjectQueue::multiSend(int n, ObjectQueue** queues, const MsgRef& msg, SyncEvent& interrupt,
                             const Timer& timer, Thread** receivers) {
    return doMultiSend(msg, &interrupt, timer, n, queues, receivers);
}

Error ObjectQueue::doSend(const MsgRef& msg, SyncEvent* interrupt, const Timer& timer, Thread* receiver) {
    ObjectQueue* self = this;
    return doMultiSend(msg, interrupt, timer, 1, &self, receiver ? &receiver : nullptr);
}

Error ObjectQueue::doMultiSend(const MsgRef& msg, SyncEvent* interrupt, const Timer& timer, int n,
                               ObjectQueue** queues, Thread** receivers) {
    if (!msg) throw errInvalidArgument("ObjectQueue::doMultiSend: no message");
    if (n <= 0 || !queues) throw errInvalidArgument("ObjectQueue::doMultiSend: no queue");
    for (int i = 0; i < n; ++i) {
        if (!queues[i]) throw errInvalidArgument("ObjectQueue::doMultiSend: no queue");
        // The same queue twice would wait for its own send semaphore.
        for (int j = 0; j < i; ++j)
            if (queues[j] == queues[i]) throw errInvalidArgument("ObjectQueue::doMultiSend: queue listed twice");
    }

    // 1. One send in flight per queue.
    SemaMultiLock semas;
    for (int i = 0; i < n; ++i) semas.lock(queues[i]->m_sendSema, timer);

    // 2. A new ticket per queue; an answer to an older send no longer counts.
    AbstractMsg& message = *msg;
    for (int i = 0; i < n; ++i) {
        ObjectQueue& queue = *queues[i];
        Lock lock(queue);
        std::lock_guard<std::mutex> guard(message.m_tokensMutex);
        AbstractMsg::SendToken& token = message.m_tokens[&queue];
        token.ticket = nextTicket(queue.m_sendCounter);
        token.results = 0;
        message.m_tokenCount = static_cast<int32_t>(message.m_tokens.size());
        queue.m_resultEvent.Reset();
    }

    // 3. Deliver.
    for (int i = 0; i < n; ++i) {
        if (interrupt)
            queues[i]->post(msg, *interrupt, timer);
        else
            queues[i]->post(msg, timer);
    }

    // 4. Collect every answer. With receiver threads the waits are cut into
    // short slices so that a receiver that ended without answering is
    // noticed even when the caller's deadline is unlimited.
    const bool watch = receivers != nullptr;
    for (;;) {
        try {
            for (int i = 0; i < n; ++i) {
                const Timer slice = watch ? Timer(std::min(timer.restSeconds(), 0.1 / n)) : timer;
                SyncEvent& result = queues[i]->m_resultEvent;
                if (!interrupt) {
                    if (!result.Wait(slice)) throw errTimeout("ObjectQueue::doMultiSend");
                    continue;
                }
                switch (waitEither(*interrupt, result, slice)) {
                    case 2:
                        break;
                    case 1:
                        throw errInterrupted("ObjectQueue::doMultiSend");
                    case 0:
                        throw errTimeout("ObjectQueue::doMultiSend");
                    default:
                        throw errGeneralSystemFailure("ObjectQueue::doMultiSend");
                }
            }
            break;
        } catch (const Error& e) {
            if (!watch || e.code() != Error::Timeout || timer.isDue()) throw;
            bool abandoned = false;
            for (int i = 0; i < n; ++i)
                if (receivers[i] && !receivers[i]->isRunning()) abandoned = true;
            if (!abandoned) continue;
            // A receiver may have answered just before it ended.
            bool allAnswered = true;
            for (int i = 0; i < n; ++i)
                if (!queues[i]->m_resultEvent.msgsInPipe()) allAnswered = false;
            if (!allAnswered) throw errObjectIsClosed("directSendMsg() thread was abandoned");
            break;
        }
    }

    // 5. The first failing queue in the given order decides. When all
    // succeed, the first answer is returned whole: a success may carry a
    // note for the sender ("End-of-File").
    Error result;
    for (int i = 0; i < n; ++i) {
        ObjectQueue& queue = *queues[i];
        Lock lock(queue);
        if (i == 0) result = queue.m_sendResult;
        if (queue.m_sendResult.code() != 0) {
            result = queue.m_sendResult;
            break;
        }
    }
    return result;
}

ObjectQueue::MsgRef ObjectQueue::peekMsg() {
    MsgRef msg;
    Lock lock(*this);
    if (!m_list.empty()) {
        msg = std::move(m_list.front());
        m_list.pop_front();
        --m_size;
    }
    // Reset as soon as the list is empty, so that the event never claims a
    // message that is gone.
    if (m_list.empty()) m_msgEvent.Reset();
    return msg;
}

ObjectQueue::MsgRef ObjectQueue::waitMsg(const Timer& timer) {
    for (;;) {
        if (!m_msgEvent.Wait(timer)) throw errTimeout("ObjectQueue::waitMsg(1)");
        // Another receiver may have taken it first.
        if (MsgRef msg = peekMsg()) return msg;
    }
}

ObjectQueue::MsgRef ObjectQueue::waitMsg(SyncEvent& interrupt, const Timer& timer) {
    for (;;) {
        switch (select(interrupt, timer)) {
            case 0:
                throw errTimeout("ObjectQueue::waitMsg(2)");
            case 2:
                throw errInterrupted();
            case -2:
                throw errGeneralSystemFailure("ObjectQueue::waitMsg(2)");
            default:
                break;
        }
        if (MsgRef msg = peekMsg()) return msg;
        // An error condition on the message event with nothing queued must
        // not spin until the deadline.
        if (timer.isDue()) throw errTimeout("ObjectQueue::waitMsg(2)");
    }
}

bool ObjectQueue::select(Timer timer) { return m_msgEvent.Wait(timer); }

int ObjectQueue::select(SyncEvent& interrupt, Timer timer) { return waitEither(m_msgEvent, interrupt, timer); }

void ObjectQueue::flush() {
    std::deque<MsgRef> dropped;
    {
        Lock lock(*this);
        dropped.swap(m_list);
        m_size = 0;
        m_msgEvent.Reset();
    }
    // The messages' destructors run outside the queue mutex.
}

// ---------------------------------------------------------------------------
// Queue

void Queue::Msg::setSendResult(const Error& result) const {
    Queue* queue = replyQueue;
    if (!queue) return;
    MutexLocker lock(queue->m_resultMutex);
    if (ticket != queue->m_sendCounter) return;  // a later send superseded this one
    queue->m_sendResult = result;
    queue->m_resultEvent.Set();
}

Queue::Queue(unsigned capacity)
    : m_capacity(capacity), m_ring(capacity), m_slotSema(capacity < 2 ? 0u : capacity - 1) {}

Queue::~Queue() = default;

bool Queue::xTakeSlot(const Timer& timer) {
    // A ring below two slots can never hold a record: say so at once rather
    // than holding an unlimited wait for ever.
    if (m_capacity < 2) return false;
    return m_slotSema.Get(timer);
}

void Queue::xPut(const Msg& msg) {
    m_ring[m_writePos] = msg;
    m_writePos = (m_writePos + 1) % m_capacity;
    m_msgEvent.Set();
}

void Queue::postMsg(const Msg& msg, const Timer& timer) {
    if (!xTakeSlot(timer)) throw errTimeout("Queue::postMsg");
    MutexLocker lock(m_ringMutex);
    msg.replyQueue = nullptr;
    msg.ticket = 0;
    xPut(msg);
}

Error Queue::sendMsg(const Msg& msg, const Timer& timer) {
    SemaLock send(m_sendSema, timer);
    {
        MutexLocker lock(m_resultMutex);
        msg.replyQueue = this;
        ++m_sendCounter;
        if (m_sendCounter == 0) ++m_sendCounter;  // 0 stays "no send"
        msg.ticket = m_sendCounter;
    }
    if (!xTakeSlot(timer)) throw errTimeout("Queue::PostMessageWait");
    {
        MutexLocker lock(m_ringMutex);
        m_resultEvent.Reset();
        xPut(msg);
    }
    if (!m_resultEvent.Wait(timer)) throw errTimeout("Queue::sendMsg");
    MutexLocker lock(m_resultMutex);
    return m_sendResult;
}

bool Queue::peekMsg(Msg& msg) {
    MutexLocker lock(m_ringMutex);
    bool taken = false;
    if (m_capacity > 0 && m_readPos != m_writePos) {
        msg = m_ring[m_readPos];
        m_ring[m_readPos] = Msg();  // the slot lets go of the payload
        m_readPos = (m_readPos + 1) % m_capacity;
        m_slotSema.Release();
        taken = true;
    }
    if (m_readPos == m_writePos) m_msgEvent.Reset();
    return taken;
}

bool Queue::waitMsg(Msg& msg, const Timer& timer) {
    do {
        if (m_msgEvent.Wait(timer) && peekMsg(msg)) return true;
    } while (!timer.isDue());
    return false;
}

int Queue::waitMsg(Msg& msg, const SyncEvent& interrupt, const Timer& timer) {
    do {
        const int ready = waitEither(m_msgEvent, interrupt, timer);
        if (ready == 1 && peekMsg(msg)) return 1;
        if (ready == 2) return 2;
    } while (!timer.isDue());
    return 0;
}

unsigned Queue::depth() {
    if (m_capacity == 0) return 0;
    MutexLocker lock(m_ringMutex);
    return (m_writePos + m_capacity - m_readPos) % m_capacity;
}

}  // namespace Kolm
