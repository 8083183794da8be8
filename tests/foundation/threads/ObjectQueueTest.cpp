/*
 * Tests ObjectQueue and Queue. ObjectQueue is a bounded or unbounded FIFO of reference-counted
 * messages, and Queue is a ring of plain records. Posts wait for room until a timer or an
 * interrupt ends the wait; waitMsg, peekMsg and select take or look for the head. send posts and
 * blocks until the receiver answers with setSendResult; multiSend does this over several queues.
 * Receivers run in FnThread, whose main runs a lambda, and failureOf turns a thrown Error into
 * code and text for comparison. Further cases cover abandoned receivers, stale answers to
 * timed-out sends, fallback answers and concurrent senders.
 */
#include "foundation/threads/ObjectQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/Error.h"
#include "foundation/time/Timer.h"
#include "foundation/threads/SyncEvent.h"
#include "foundation/threads/Thread.h"
#include "tests/foundation/threads/WaitBounds.h"

using namespace Kolm;
using waitbounds::Stopwatch;

namespace {

// The int serves as the message's identity and, in answerAll, as the answer code.
struct TestMsg : ObjectQueue::AbstractMsg {
    explicit TestMsg(int v) : value(v) {}
    int value;
};

Ref<ObjectQueue::AbstractMsg> msg(int value) { return Ref<ObjectQueue::AbstractMsg>(new TestMsg(value)); }

// A null Ref reads as -1. The static_cast relies on every message in these tests being a TestMsg.
int valueOf(const Ref<ObjectQueue::AbstractMsg>& m) { return m ? static_cast<TestMsg&>(*m).value : -1; }

class FnThread : public Thread {
public:
    explicit FnThread(std::function<int()> body) : Thread(String("queue.test"), 0), m_body(std::move(body)) {}
    // goRest() runs in the derived destructor, before m_body is destroyed.
    ~FnThread() override { goRest(); }

protected:
    int main() override { return m_body(); }

private:
    std::function<int()> m_body;
};

struct Failure {
    int code = 0;
    std::string text;
};

// Returns code 0 and "(no error)" when the call returns normally, so success compares as code 0.
Failure failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& e) {
        return {e.code(), e.text().c_str()};
    }
    return {0, "(no error)"};
}

// Answers every message of `queue` with the code the message carries, until a
// message with value -1 arrives (answered too) or the stop event is set.
int answerAll(ObjectQueue& queue, SyncEvent& stop) {
    for (;;) {
        Ref<ObjectQueue::AbstractMsg> m;
        try {
            // Any Error from waitMsg, such as the one raised once stop is set, ends the loop.
            m = queue.waitMsg(stop, Infinity());
        } catch (const Error&) {
            return 0;
        }
        const int value = valueOf(m);
        // A positive value becomes the answer's code, so a sender of 1042 gets 1042 back. Zero or
        // less answers with an empty Error; -1 is answered and then ends the loop.
        m->setSendResult(value > 0 ? Error(value, "answer") : Error(), &queue);
        if (value == -1) return 0;
    }
}

}  // namespace

TEST(ObjectQueue, PostAgainstCapacity) {
    struct Case {
        int capacity;
        int preload;
        bool admitted;  // a further post with a 50 ms timer
    };
    // Each preload fits the capacity, so the posts with Timer(0.0) succeed; only the extra post is
    // tested.
    const Case cases[] = {
        {-1, 1000, true},  // unbounded never blocks
        {3, 2, true},
        {1, 1, false},
        {3, 3, false},
        {0, 0, false},  // admits nothing, and says so without waiting
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        ObjectQueue queue(c.capacity);
        for (int i = 0; i < c.preload; ++i) queue.post(msg(i), Timer(0.0));
        Stopwatch watch;
        const Failure f = failureOf([&] { queue.post(msg(99), Timer(0.05)); });
        if (c.admitted) {
            EXPECT_EQ(f.code, 0);
            EXPECT_EQ(queue.size(), c.preload + 1);
            continue;
        }
        EXPECT_EQ(f.code, Error::Timeout);
        EXPECT_EQ(f.text, "ObjectQueue::post");
        if (c.capacity > 0) {
            waitbounds::expectDeadlineHonoured(watch.seconds(), 0.05);
            // peekMsg removes the head (message 0), which makes room, so the next post succeeds.
            EXPECT_EQ(valueOf(queue.peekMsg()), 0);
            EXPECT_NO_THROW(queue.post(msg(99), Timer(0.05)));
        } else {
            // A capacity of 0 fails at once instead of waiting out the 50 ms.
            EXPECT_LT(watch.seconds(), 0.05);
        }
    }
}

TEST(ObjectQueue, PeekIsFifoAndKeepsMessageEventTrue) {
    ObjectQueue queue(-1);
    // An empty queue yields a null Ref, not an exception.
    EXPECT_TRUE(queue.peekMsg().isNull());
    EXPECT_FALSE(queue.select(Timer(0.0)));

    for (int i = 1; i <= 3; ++i) queue.post(msg(i), Timer(0.0));
    EXPECT_TRUE(queue.select(Timer(0.0)));
    // peekMsg takes the message it returns, so the following waitMsg gets 2, not 1.
    EXPECT_EQ(valueOf(queue.peekMsg()), 1);
    EXPECT_EQ(valueOf(queue.waitMsg(Timer(0.0))), 2);
    EXPECT_TRUE(queue.select(Timer(0.0)));
    EXPECT_EQ(valueOf(queue.peekMsg()), 3);
    // The last message taken: nothing may claim there is one.
    EXPECT_FALSE(queue.select(Timer(0.0)));

    queue.post(msg(4), Timer(0.0));
    queue.post(msg(5), Timer(0.0));
    queue.flush();
    EXPECT_EQ(queue.size(), 0);
    EXPECT_FALSE(queue.select(Timer(0.0)));
}

TEST(ObjectQueue, QueueHoldsItsOwnReference) {
    ObjectQueue queue(-1);
    Ref<ObjectQueue::AbstractMsg> m = msg(7);
    queue.post(m, Timer(0.0));
    // Two references: m itself and the one the queue holds.
    EXPECT_EQ(m.useCount(), 2);
    {
        ObjectQueue doomed(-1);
        doomed.post(m, Timer(0.0));
        EXPECT_EQ(m.useCount(), 3);
    }
    EXPECT_EQ(m.useCount(), 2);  // a destroyed queue lets go of what it held
    queue.flush();
    EXPECT_EQ(m.useCount(), 1);
    // Posting a null Ref is rejected with InvalidArgument.
    EXPECT_EQ(failureOf([&] { queue.post(Ref<ObjectQueue::AbstractMsg>(), Timer(0.0)); }).code,
              Error::InvalidArgument);
}

TEST(ObjectQueue, WaitWithInterrupt) {
    struct Case {
        bool queued;
        bool interrupted;
        int select;
        // select returns 1 for a message, 2 for a set interrupt, 0 on time-out.
        int code;  // of waitMsg(interrupt, timer); 0 = the message came
        const char* text;
    };
    const Case cases[] = {
        {true, true, 1, 0, nullptr},  // a queued message wins over a set interrupt
        {true, false, 1, 0, nullptr},
        {false, true, 2, Error::Interrupted, nullptr},
        {false, false, 0, Error::Timeout, "ObjectQueue::waitMsg(2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.queued) + "/" + std::to_string(c.interrupted));
        ObjectQueue queue(1);
        SyncEvent interrupt(c.interrupted);
        if (c.queued) queue.post(msg(5), Timer(0.0));
        EXPECT_EQ(queue.select(interrupt, Timer(0.02)), c.select);
        Ref<ObjectQueue::AbstractMsg> got;
        const Failure f = failureOf([&] { got = queue.waitMsg(interrupt, Timer(0.02)); });
        EXPECT_EQ(f.code, c.code);
        if (c.code == 0) {
            EXPECT_EQ(valueOf(got), 5);
        }
        if (c.text) {
            EXPECT_EQ(f.text, c.text);
        }
    }
    ObjectQueue empty(1);
    // The time-out text tells the overloads apart: "(1)" without an interrupt, "(2)" with one.
    EXPECT_EQ(failureOf([&] { empty.waitMsg(Timer(0.02)); }).text, "ObjectQueue::waitMsg(1)");
}

TEST(ObjectQueue, InterruptReleasesPostOnFullQueue) {
    ObjectQueue queue(1);
    SyncEvent interrupt(false);
    queue.post(msg(1), Timer(0.0));
    std::thread setter([&] {
        // Sets the interrupt after 50 ms, while the post blocks on the full queue with no time
        // limit.
        Thread::sleep(Timer(0.05));
        interrupt.Set();
    });
    const Failure f = failureOf([&] { queue.post(msg(2), interrupt, Infinity()); });
    setter.join();
    EXPECT_EQ(f.code, Error::Interrupted);
    EXPECT_EQ(f.text, "ObjectQueue::post");
    // The interrupted post adds nothing.
    EXPECT_EQ(queue.size(), 1);
}

TEST(ObjectQueue, PostWaitsForRoomMadeByReceiver) {
    // A capacity of 2 against 200 posts makes the producer block again and again. A sum of 1+…+200
    // = 20100 shows each message arrived exactly once.
    ObjectQueue queue(2);
    std::atomic<int> sum{0};
    FnThread receiver([&] {
        for (int i = 0; i < 200; ++i) sum += valueOf(queue.waitMsg(Timer(5.0)));
        return 0;
    });
    receiver.run();
    for (int i = 1; i <= 200; ++i) queue.post(msg(i), Timer(5.0));
    receiver.waitExit(Timer(10.0));
    EXPECT_EQ(sum.load(), 200 * 201 / 2);
}

TEST(ObjectQueue, SendReturnsFirstFailingAnswerInQueueOrder) {
    struct Case {
        int first;   // code each receiver answers with
        int second;
        int expected;
    };
    // Case {6007, 6005} expects 6007: queue a comes first, so its failure wins even though both
    // fail.
    const Case cases[] = {{0, 0, 0}, {0, 6005, 6005}, {6007, 6005, 6007}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "/" + std::to_string(c.second));
        ObjectQueue a(1), b(1);
        auto answerWith = [](ObjectQueue& q, int code) {
            return [&q, code] {
                Ref<ObjectQueue::AbstractMsg> m = q.waitMsg(Timer(5.0));
                m->setSendResult(code ? Error(code, String("from %1").a(code)) : Error(), &q);
                return 0;
            };
        };
        FnThread ra(answerWith(a, c.first)), rb(answerWith(b, c.second));
        ra.run();
        rb.run();
        ObjectQueue* queues[] = {&a, &b};
        Thread* receivers[] = {&ra, &rb};
        SyncEvent interrupt(false);
        Ref<ObjectQueue::AbstractMsg> m = msg(1);
        // The same message goes to both queues; the receivers are passed so the send can watch
        // those threads.
        const Error result = ObjectQueue::multiSend(2, queues, m, interrupt, Timer(5.0), receivers);
        EXPECT_EQ(result.code(), c.expected);
        if (c.expected) {
            EXPECT_EQ(std::string(result.text().c_str()), "from " + std::to_string(c.expected));
        }
        // After multiSend the message counts as sent and holds a result for each queue.
        EXPECT_TRUE(m->isSent());
        EXPECT_TRUE(m->hasResultSet(&a));
        EXPECT_TRUE(m->hasResultSet(&b));
    }
}

TEST(ObjectQueue, InterruptIsTestedBeforeAnAnswer) {
    ObjectQueue queue(1);
    SyncEvent interrupt(false);
    FnThread receiver([&] {
        Ref<ObjectQueue::AbstractMsg> m = queue.waitMsg(Timer(5.0));
        // The interrupt is set before the answer; send still reports Interrupted, so the interrupt
        // is tested first.
        interrupt.Set();
        m->setSendResult(Error(), nullptr);
        return 0;
    });
    receiver.run();
    const Failure f = failureOf([&] { queue.send(msg(1), interrupt, Timer(5.0), &receiver); });
    EXPECT_EQ(f.code, Error::Interrupted);
    EXPECT_EQ(f.text, "ObjectQueue::doMultiSend");
}

TEST(ObjectQueue, AbandonedReceiverIsNoticedWithinASlice) {
    ObjectQueue queue(1);
    SyncEvent interrupt(false);
    std::atomic<double> endedAt{0.0};
    Stopwatch watch;
    FnThread receiver([&] {
        queue.waitMsg(Timer(5.0));  // takes the message, never answers
        Thread::sleep(Timer(0.05));
        endedAt = watch.seconds();
        return 0;
    });
    receiver.run();
    const Failure f = failureOf([&] { queue.send(msg(1), interrupt, Infinity(), &receiver); });
    EXPECT_EQ(f.code, Error::ObjectIsClosed);
    EXPECT_EQ(f.text, "directSendMsg() thread was abandoned");
    EXPECT_GE(watch.seconds(), endedAt.load());
    // The receiver ends 50 ms after taking the message unanswered. send, despite having no time
    // limit, must notice within one wait slice plus margin and throw ObjectIsClosed.
    EXPECT_LE(watch.seconds() - endedAt.load(), 0.1 + waitbounds::Slice + waitbounds::Margin);

    // A receiver that answers and then ends is no abandonment.
    FnThread polite([&] {
        queue.waitMsg(Timer(5.0))->setSendResult(Error(6005, "bye"), nullptr);
        return 0;
    });
    polite.run();
    // An answer given before the thread ends is returned, not reported as abandonment.
    EXPECT_EQ(queue.send(msg(2), interrupt, Infinity(), &polite).code(), 6005);

    // A receiver that never ran is abandoned at once, not waited for.
    FnThread idle([] { return 0; });
    queue.flush();
    // idle is never run, so the infinite send must fail with ObjectIsClosed.
    EXPECT_EQ(failureOf([&] { queue.send(msg(3), interrupt, Infinity(), &idle); }).code, Error::ObjectIsClosed);
}

TEST(ObjectQueue, SetSendResultMisuse) {
    ObjectQueue a(-1), b(-1);
    Ref<ObjectQueue::AbstractMsg> posted = msg(1);
    a.post(posted, Timer(0.0));
    // Posting does not mark a message as sent, so setSendResult throws with or without a queue.
    EXPECT_FALSE(posted->isSent());
    EXPECT_FALSE(posted->hasResultSet(nullptr));
    EXPECT_EQ(failureOf([&] { posted->setSendResult(Error(), nullptr); }).text,
              "setSendResult() message has not been sent");
    EXPECT_EQ(failureOf([&] { posted->setSendResult(Error(), &a); }).text, "setSendResult() message has not been sent");

    // Sent to two queues (both sends time out unanswered): a null queue is
    // ambiguous.
    Ref<ObjectQueue::AbstractMsg> both = msg(2);
    ObjectQueue* queues[] = {&a, &b};
    // With nobody receiving, both sends time out, yet the message stays recorded as sent to two
    // queues; a null queue then cannot choose one.
    EXPECT_EQ(failureOf([&] { ObjectQueue::multiSend(2, queues, both, Timer(0.01)); }).code, Error::Timeout);
    const Failure f = failureOf([&] { both->setSendResult(Error(), nullptr); });
    EXPECT_EQ(f.code, Error::LogicAlgorithm);
    EXPECT_EQ(f.text, "zSendTockens.size()!=1");
    EXPECT_EQ(failureOf([&] { both->hasResultSet(nullptr); }).text, "hasResultSet: zSendTockens.size()!=1");
    ObjectQueue* twice[] = {&a, &a};
    // Listing the same queue twice is rejected with InvalidArgument.
    EXPECT_EQ(failureOf([&] { ObjectQueue::multiSend(2, twice, both, Timer(0.01)); }).code, Error::InvalidArgument);
}

TEST(ObjectQueue, LateAnswerToSupersededSendIsDropped) {
    ObjectQueue queue(-1);
    Ref<ObjectQueue::AbstractMsg> first = msg(1);
    Stopwatch watch;
    // The message stays queued after the time-out and is the first the later receiver takes.
    const Failure f = failureOf([&] { queue.send(first, Timer(0.05)); });
    EXPECT_EQ(f.code, Error::Timeout);
    EXPECT_EQ(f.text, "ObjectQueue::doMultiSend");
    waitbounds::expectDeadlineHonoured(watch.seconds(), 0.05);

    // The timed-out send freed the queue for the next one; the receiver
    // answers the stale message first, then the current one.
    FnThread receiver([&] {
        Ref<ObjectQueue::AbstractMsg> stale = queue.waitMsg(Timer(5.0));
        Ref<ObjectQueue::AbstractMsg> current = queue.waitMsg(Timer(5.0));
        stale->setSendResult(Error(6001, "stale"), nullptr);
        // The stale answer is dropped, so no result is recorded for it.
        EXPECT_FALSE(stale->hasResultSet(nullptr));
        current->setSendResult(Error(6005, "current"), nullptr);
        return 0;
    });
    receiver.run();
    const Error result = queue.send(msg(2), Timer(5.0));
    EXPECT_EQ(result.code(), 6005);
    EXPECT_EQ(std::string(result.text().c_str()), "current");
    receiver.waitExit(Timer(5.0));
}

// Several producers send synchronously to one receiver at once; each must get
// the answer to its own message, never a neighbour's.
TEST(ObjectQueue, ConcurrentSendersEachGetTheirOwnAnswer) {
    constexpr int Producers = 4;
    constexpr int Sends = 50;
    ObjectQueue queue(1);
    SyncEvent stop(false);
    FnThread receiver([&] { return answerAll(queue, stop); });
    receiver.run();

    std::atomic<int> wrong{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < Producers; ++p) {
        producers.emplace_back([&, p] {
            SyncEvent never(false);
            for (int i = 0; i < Sends; ++i) {
                // Values are unique per send, e.g. producer 2's eighth send is 2008; answerAll
                // echoes the value, so any mix-up shows as a mismatch.
                const int value = 1 + p * 1000 + i;
                // never is never set, so only an answer or the 30 s timer ends each send.
                const Error answer = queue.send(msg(value), never, Timer(30.0), &receiver);
                if (answer.code() != value) ++wrong;
            }
        });
    }
    for (std::thread& t : producers) t.join();
    // Set only after every producer has its answers; answerAll then ends on the Error from
    // waitMsg.
    stop.Set();
    receiver.waitExit(Timer(5.0));
    EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------------------
// Queue: the record ring

TEST(Queue, RingHoldsCapacityMinusOne) {
    struct Case {
        unsigned capacity;
        unsigned admitted;
    };
    // A ring of capacity n holds n-1 records, e.g. 8 holds 7; capacities 1 and 0 hold none.
    const Case cases[] = {{8, 7}, {2, 1}, {1, 0}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        Queue queue(c.capacity);
        Queue::Msg m;
        for (unsigned i = 0; i < c.admitted; ++i) {
            m.code = static_cast<int>(i);
            queue.postMsg(m, Timer(0.0));
        }
        EXPECT_EQ(queue.depth(), c.admitted);
        Stopwatch watch;
        const Failure f = failureOf([&] { queue.postMsg(m, Timer(0.05)); });
        EXPECT_EQ(f.code, Error::Timeout);
        EXPECT_EQ(f.text, "Queue::postMsg");
        // Cases that admit nothing only check the error.
        if (c.admitted == 0) continue;
        waitbounds::expectDeadlineHonoured(watch.seconds(), 0.05);
        Queue::Msg out;
        // peekMsg copies out and removes the head, freeing one slot for the next post.
        ASSERT_TRUE(queue.peekMsg(out));
        EXPECT_EQ(out.code, 0);
        EXPECT_NO_THROW(queue.postMsg(m, Timer(0.0)));
    }
}

TEST(Queue, RecordsKeepOrderAndPayloadAcrossWraps) {
    Queue queue(4);
    int token = 0;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 3; ++i) {
            Queue::Msg m;
            m.code = round * 10 + i;
            m.param = -m.code;
            m.object = &token;
            // The third record's 300 chars exceed the 128-char inline storage. Three records per
            // round in a four-slot ring make the positions wrap across five rounds.
            const std::string payload(i == 2 ? 300 : 5, static_cast<char>('a' + i));  // one beyond inline storage
            m.data = Buffer<char, 128>(payload.data(), static_cast<int>(payload.size()));
            queue.postMsg(m, Timer(0.0));
        }
        EXPECT_EQ(queue.depth(), 3u);
        EXPECT_TRUE(queue.recvMsgEvent().msgsInPipe());
        for (int i = 0; i < 3; ++i) {
            Queue::Msg out;
            ASSERT_TRUE(queue.waitMsg(out, Timer(0.0)));
            EXPECT_EQ(out.code, round * 10 + i);
            EXPECT_EQ(out.param, -out.code);
            EXPECT_EQ(out.object, &token);
            // A posted record carries no reply queue.
            EXPECT_EQ(out.replyQueue, nullptr);
            ASSERT_EQ(out.data.size(), i == 2 ? 300 : 5);
            EXPECT_EQ(out.data[0], 'a' + i);
        }
        EXPECT_FALSE(queue.recvMsgEvent().msgsInPipe());
        Queue::Msg none;
        EXPECT_FALSE(queue.peekMsg(none));
    }
}

TEST(Queue, WaitWithInterrupt) {
    Queue queue(4);
    SyncEvent interrupt(false);
    Queue::Msg out;
    Stopwatch watch;
    // waitMsg returns 0 on time-out, 2 when interrupted, and 1 for a message, which is checked
    // before the interrupt.
    EXPECT_EQ(queue.waitMsg(out, interrupt, Timer(0.05)), 0);
    waitbounds::expectDeadlineHonoured(watch.seconds(), 0.05);
    interrupt.Set();
    EXPECT_EQ(queue.waitMsg(out, interrupt, Timer(0.05)), 2);
    Queue::Msg m;
    m.code = 9;
    queue.postMsg(m, Timer(0.0));
    EXPECT_EQ(queue.waitMsg(out, interrupt, Timer(0.05)), 1);  // the message is placed first
    EXPECT_EQ(out.code, 9);
    EXPECT_FALSE(queue.waitMsg(out, Timer(0.02)));
}

TEST(Queue, SendIsAnsweredAndStaleAnswersAreDropped) {
    Queue queue(4);
    // Nobody answers: the send times out and leaves its record queued.
    Queue::Msg first;
    first.code = 1;
    // The timed-out record stays queued, so the receiver takes it first.
    EXPECT_EQ(failureOf([&] { queue.sendMsg(first, Timer(0.05)); }).text, "Queue::sendMsg");

    FnThread receiver([&] {
        Queue::Msg stale, current;
        if (!queue.waitMsg(stale, Timer(5.0)) || !queue.waitMsg(current, Timer(5.0))) return 1;
        // The stale answer is dropped; the second sender sees only "current".
        stale.setSendResult(Error(6001, "stale"));
        current.setSendResult(Error(current.code, "current"));
        return 0;
    });
    receiver.run();
    Queue::Msg second;
    second.code = 6005;
    const Error result = queue.sendMsg(second, Timer(5.0));
    EXPECT_EQ(result.code(), 6005);
    EXPECT_EQ(std::string(result.text().c_str()), "current");
    receiver.waitExit(Timer(5.0));

    // A posted record has nobody to answer.
    Queue::Msg posted;
    queue.postMsg(posted, Timer(0.0));
    Queue::Msg out;
    ASSERT_TRUE(queue.peekMsg(out));
    // Unlike ObjectQueue, answering a posted record does not throw.
    EXPECT_NO_THROW(out.setSendResult(Error(1)));
}

TEST(Queue, ConcurrentSendersEachGetTheirOwnAnswer) {
    constexpr int Producers = 4;
    constexpr int Sends = 50;
    // A capacity of 3 leaves two slots, so senders contend for room.
    Queue queue(3);
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        Queue::Msg m;
        while (!done) {
            // The 50 ms wait lets the receiver notice done.
            if (queue.waitMsg(m, Timer(0.05))) m.setSendResult(Error(m.code));
        }
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < Producers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < Sends; ++i) {
                Queue::Msg m;
                m.code = 1 + p * 1000 + i;
                if (queue.sendMsg(m, Timer(30.0)).code() != m.code) ++wrong;
            }
        });
    }
    for (std::thread& t : producers) t.join();
    done = true;
    receiver.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A receiver's fallback answer reaches only a send that is still waiting
// and unanswered; it never overwrites an answer or reaches another send.
TEST(ObjectQueue, FallbackAnswerOnlyForAnUnansweredSend) {
    const Error fallback(6014, "handler forgot");
    struct Case {
        const char* name;
        bool receiverAnswers;
        bool fallbackGiven;
        int senderSees;
    };
    const Case cases[] = {
        {"unanswered", false, true, 6014},
        {"answered by the handler", true, false, 6005},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectQueue queue(-1);
        // given starts opposite to the expected result, so a call that never happens fails the
        // check.
        bool given = !c.fallbackGiven;
        FnThread receiver([&] {
            Ref<ObjectQueue::AbstractMsg> m = queue.waitMsg(Timer(5.0));
            if (c.receiverAnswers) m->setSendResult(Error(6005, "handled"), &queue);
            // True only when this call supplied the answer.
            given = m->setSendResultIfUnanswered(fallback, queue);
            // A second fallback finds the answer already given.
            if (m->setSendResultIfUnanswered(fallback, queue)) given = !given;
            return 0;
        });
        receiver.run();
        const Error result = queue.send(msg(1), Timer(5.0));
        receiver.waitExit(Timer(5.0));
        EXPECT_EQ(result.code(), c.senderSees);
        EXPECT_EQ(given, c.fallbackGiven);
    }

    // Only posted: nobody waits, nothing is answered, nothing is thrown.
    ObjectQueue queue(-1);
    Ref<ObjectQueue::AbstractMsg> posted = msg(2);
    queue.post(posted, Timer(0.0));
    // A posted message has no waiting sender, so the fallback returns false.
    EXPECT_FALSE(queue.waitMsg(Timer(1.0))->setSendResultIfUnanswered(fallback, queue));
    EXPECT_FALSE(posted->hasResultSet(&queue));

    // A send that timed out and was superseded by a newer one: the fallback
    // for the stale message must not answer the newer send.
    Ref<ObjectQueue::AbstractMsg> stale = msg(3);
    EXPECT_EQ(failureOf([&] { queue.send(stale, Timer(0.01)); }).code, Error::Timeout);
    FnThread receiver([&] {
        Ref<ObjectQueue::AbstractMsg> first = queue.waitMsg(Timer(5.0));
        Ref<ObjectQueue::AbstractMsg> current = queue.waitMsg(Timer(5.0));
        // The fallback for the stale message must not answer the newer send, which has to see
        // 6013.
        EXPECT_FALSE(first->setSendResultIfUnanswered(fallback, queue));
        current->setSendResult(Error(6013, "current"), &queue);
        return 0;
    });
    receiver.run();
    EXPECT_EQ(queue.send(msg(4), Timer(5.0)).code(), 6013);
    receiver.waitExit(Timer(5.0));
}
