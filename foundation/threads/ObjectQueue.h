#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/base/Export.h"
#include "foundation/base/Error.h"
#include "foundation/base/Buffer.h"
#include "foundation/base/Ref.h"
#include "foundation/threads/SyncEvent.h"
#include "foundation/threads/SyncMutex.h"
#include "foundation/threads/SyncSema.h"
#include "foundation/threads/SyncSimpleEvent.h"

namespace Kolm {

class Thread;
class Timer;

// The inbox of a threaded worker: a first-in first-out list of shared message
// objects with an optional capacity. Messages are posted (fire and forget) or
// sent synchronously to one or several queues at once; a synchronous send
// waits until every receiver has answered with setSendResult and returns the
// first failing answer (or code 0).
//
// Waiting is done on pollable events, so a receiver can wait for a message
// and an interrupting event (a panic, a stop request) in one call. Any
// number of threads may post, send and receive.
//
// Every synchronous send to a queue is one ticket: the queue's counter names
// the send in flight and only an answer carrying that ticket is accepted, so
// a late answer to a send that already timed out cannot be mistaken for the
// answer to the next one.
class KOLM_API ObjectQueue {
public:
    class KOLM_API AbstractMsg {
    public:
        // What one queue knows about this message: the ticket of the send
        // that delivered it (0 = never sent there) and how many answers the
        // receiver gave.
        struct SendToken {
            uint32_t ticket = 0;
            int32_t results = 0;
        };

        AbstractMsg() = default;
        virtual ~AbstractMsg();

        AbstractMsg(const AbstractMsg&) = delete;
        AbstractMsg& operator=(const AbstractMsg&) = delete;

        // True once the message was sent synchronously to some queue.
        bool isSent() const;
        // Whether the receiver of `queue` has answered; a null queue means
        // the only queue the message was sent to (errLogicAlgorithm when
        // there is not exactly one).
        bool hasResultSet(const ObjectQueue* queue = nullptr) const;
        // The receiver's answer to a synchronous send. A null queue means the
        // only queue the message was sent to. An answer to a send that a
        // later send has superseded is dropped.
        void setSendResult(const Error& result, ObjectQueue* queue = nullptr);
        // Answers the send in flight to `queue` with `result` unless its
        // receiver already did; true when this call gave the answer. A
        // message only posted there, or whose send a later one superseded,
        // is left alone. Receivers use it after a handler returns, so that
        // every send gets exactly one answer even from a handler that forgot.
        bool setSendResultIfUnanswered(const Error& result, ObjectQueue& queue);

    private:
        friend class ObjectQueue;

        ObjectQueue* xOnlyQueue(const char* what) const;

        // The token map is shared by every queue the message went to, and
        // their receivers may answer at the same time: the map's shape is
        // guarded here, a token's ticket by its queue's mutex.
        mutable std::mutex m_tokensMutex;
        std::map<const ObjectQueue*, SendToken> m_tokens;
        int32_t m_tokenCount = 0;
    };

    using MsgRef = Ref<AbstractMsg>;

    // capacity < 0: unbounded; n > 0: at most n queued messages; 0: no
    // message is ever admitted.
    explicit ObjectQueue(int capacity);
    // Drops every queued message without telling anybody.
    ~ObjectQueue();

    ObjectQueue(const ObjectQueue&) = delete;
    ObjectQueue& operator=(const ObjectQueue&) = delete;

    // Appends; waits while the queue is full. errTimeout "ObjectQueue::post"
    // when no room is made in time, errInterrupted when `interrupt` is set
    // first.
    void post(const MsgRef& msg, const Timer& timer);
    void post(const MsgRef& msg, SyncEvent& interrupt, const Timer& timer);

    // Synchronous sends: the answer of the receiver(s) as a value. With
    // receiver threads, a receiver that ends without answering is noticed
    // within about 0.1 s (errObjectIsClosed) even with an unlimited timer.
    Error send(const MsgRef& msg, const Timer& timer);
    Error send(const MsgRef& msg, SyncEvent& interrupt, const Timer& timer, Thread* receiver);
    // Several queues at once. Callers that send to overlapping sets keep one
    // order of queues, since each queue admits one send at a time.
    static Error multiSend(int n, ObjectQueue** queues, const MsgRef& msg, const Timer& timer);
    static Error multiSend(int n, ObjectQueue** queues, const MsgRef& msg, SyncEvent& interrupt, const Timer& timer,
                           Thread** receivers);
    Error doSend(const MsgRef& msg, SyncEvent* interrupt, const Timer& timer, Thread* receiver);
    static Error doMultiSend(const MsgRef& msg, SyncEvent* interrupt, const Timer& timer, int n, ObjectQueue** queues,
                             Thread** receivers);

    // Takes the head without waiting; empty when nothing is queued.
    MsgRef peekMsg();
    // errTimeout "ObjectQueue::waitMsg(1)" when nothing arrives in time.
    MsgRef waitMsg(const Timer& timer);
    // errTimeout "ObjectQueue::waitMsg(2)", or errInterrupted when the
    // interrupt is set. A queued message wins over a set interrupt.
    MsgRef waitMsg(SyncEvent& interrupt, const Timer& timer);

    // Whether a message is queued before the deadline (nothing is taken).
    bool select(Timer timer);
    // 1 a message is queued, 2 the interrupt is set, -1/-2 an error condition
    // on the message or interrupt event, 0 the deadline passed.
    int select(SyncEvent& interrupt, Timer timer);

    void flush();

    int capacity() const { return m_capacity; }
    int size() const;

private:
    class Lock;

    void xRelease();  // the one way out of the queue mutex

    const int32_t m_capacity;
    std::deque<MsgRef> m_list;
    int32_t m_size = 0;
    SyncMutex m_mutex;
    SyncEvent m_spaceEvent{true};
    SyncEvent m_msgEvent{false};
    SyncSema m_sendSema{1};
    SyncEvent m_resultEvent{false};
    Error m_sendResult;
    int32_t m_sendCounter = 0;
};

// The inbox of the network thread: a fixed ring of plain records copied in
// and out by value, with the same post/send split as ObjectQueue. The ring
// holds at most capacity - 1 records.
class KOLM_API Queue {
public:
    struct KOLM_API Msg {
        int32_t code = 0;
        int32_t param = 0;
        void* object = nullptr;  // agreed between sender and receiver
        Buffer<char, 128> data;
        // Written by sendMsg: the ticket of the send and the queue to answer.
        // Null for posted records.
        mutable int32_t ticket = 0;
        mutable Queue* replyQueue = nullptr;

        // The receiver's answer; dropped for posted records and for a send
        // that has been superseded by a later one.
        void setSendResult(const Error& result) const;
    };

    explicit Queue(unsigned capacity);
    ~Queue();

    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // errTimeout "Queue::postMsg" when no slot frees in time.
    void postMsg(const Msg& msg, const Timer& timer);
    Error sendMsg(const Msg& msg, const Timer& timer);

    bool peekMsg(Msg& msg);
    bool waitMsg(Msg& msg, const Timer& timer);
    // 0 nothing before the deadline, 1 a record was taken, 2 the interrupt
    // is set.
    int waitMsg(Msg& msg, const SyncEvent& interrupt, const Timer& timer);

    // For receivers that wait on it in their own event batch.
    SyncEvent& recvMsgEvent() { return m_msgEvent; }
    unsigned depth();
    unsigned capacity() const { return m_capacity; }

private:
    bool xTakeSlot(const Timer& timer);
    void xPut(const Msg& msg);

    const unsigned m_capacity;
    std::vector<Msg> m_ring;
    SyncMutex m_ringMutex;
    SyncEvent m_msgEvent{false};
    SyncSema m_slotSema;
    SyncSema m_sendSema{1};
    SyncSimpleEvent m_resultEvent{false};
    Error m_sendResult;          // under m_resultMutex
    int32_t m_sendCounter = 0;   // under m_resultMutex
    SyncMutex m_resultMutex;
    uint32_t m_writePos = 0;     // under m_ringMutex
    uint32_t m_readPos = 0;      // under m_ringMutex
};

}  // namespace Kolm
