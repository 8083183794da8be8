// Costs of the message queues: a post stores a reference (no copy of the
// message), a record post copies into a preallocated slot, and a synchronous
// round trip to another thread costs a few event writes and wake-ups rather
// than a polling slice.
#include <chrono>
#include <cstdio>
#include <thread>

#include "foundation/time/Timer.h"
#include "foundation/threads/ObjectQueue.h"

using namespace Kolm;

namespace {

// Smallest message type, carried through the queues by Ref.
struct BenchMsg : ObjectQueue::AbstractMsg {
    int value = 0;
};

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void report(const char* what, double seconds, long n) {
    std::printf("%-52s %10.2f us/op\n", what, seconds * 1e6 / static_cast<double>(n));
}

}  // namespace

int main() {
    constexpr long Posts = 100000;
    {
        ObjectQueue queue(-1);
        // One message object is reused for every post, so the loop times post and peek without any
        // message allocation.
        Ref<ObjectQueue::AbstractMsg> msg(new BenchMsg);
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < Posts; ++i) {
            queue.post(msg, Timer(0.0));
            queue.peekMsg();
        }
        report("ObjectQueue post + peek, one thread", seconds(start), Posts);
    }
    {
        Queue queue(64);
        Queue::Msg record;
        record.code = 1;
        Queue::Msg out;
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < Posts; ++i) {
            queue.postMsg(record, Timer(0.0));
            queue.peekMsg(out);
        }
        report("Queue postMsg + peekMsg, one thread", seconds(start), Posts);
    }
    constexpr long Sends = 5000;
    {
        ObjectQueue queue(1);
        SyncEvent stop(false);
        // Completes each message it takes with an empty Error. The loop ends only when waitMsg
        // throws an Error, which is caught.
        std::thread receiver([&] {
            try {
                for (;;) queue.waitMsg(stop, Infinity())->setSendResult(Error(), nullptr);
            } catch (const Error&) {
            }
        });
        const auto start = std::chrono::steady_clock::now();
        // A new BenchMsg is allocated every round, so the round-trip figure includes that
        // allocation.
        for (long i = 0; i < Sends; ++i) queue.send(Ref<ObjectQueue::AbstractMsg>(new BenchMsg), Timer(10.0));
        report("ObjectQueue synchronous send round trip", seconds(start), Sends);
        // Set only after timing ends, so stopping the receiver is not counted.
        stop.Set();
        receiver.join();
    }
    {
        Queue queue(8);
        std::thread receiver([&] {
            Queue::Msg m;
            for (;;) {
                // A one second wait that expires just loops again; the receiver leaves only on the
                // sentinel below.
                if (!queue.waitMsg(m, Timer(1.0))) continue;
                // A negative code is the stop sentinel, posted by the main thread after timing.
                if (m.code < 0) return;
                m.setSendResult(Error());
            }
        });
        Queue::Msg m;
        m.code = 1;
        const auto start = std::chrono::steady_clock::now();
        // Each round is one sendMsg that the receiver completes with setSendResult.
        for (long i = 0; i < Sends; ++i) queue.sendMsg(m, Timer(10.0));
        report("Queue synchronous send round trip", seconds(start), Sends);
        m.code = -1;
        queue.postMsg(m, Timer(1.0));
        receiver.join();
    }
    return 0;
}
