// Costs of the synchronization pieces: an uncontended busy lock is a few
// atomic operations, a contended one sleeps instead of spinning (so CPU
// time stays close to wall time divided by the cores in use), Ref copies and
// releases stay cheap, appending to a Buffer reallocates O(log n) times, and
// a set event wakes its waiters well within a slice.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "foundation/time/Timer.h"
#include "foundation/base/Buffer.h"
#include "foundation/base/Ref.h"
#include "foundation/base/BusyLock.h"
#include "foundation/threads/SyncEvent.h"
#include "foundation/threads/SyncSimpleEvent.h"

using namespace Kolm;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Adds user and system CPU time of the whole process. The microsecond parts are summed before
// dividing, so 1 s 400000 us user plus 0 s 700000 us system gives 1 + 0 + 1.1 = 2.1 s.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <class F>
void measure(const char* what, long rounds, F f) {
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < rounds; ++i) f(i);
    std::printf("%-48s %10.1f ns/op\n", what, seconds(start) * 1e9 / rounds);
}

struct Object {
    virtual ~Object() = default;
};

}  // namespace

int main() {
    // Counters the BusyLock works on, starting at zero; the uncontended and contended measurements
    // share them.
    std::atomic<int32_t> waiters{0}, busy{0};
    // Each round takes and releases the lock with no other thread present.
    measure("busy lock, uncontended", 2000000, [&](long) { BusyLock lock(waiters, busy); });

    Ref<Object> shared(new Object);
    measure("Ref copy and release", 2000000, [&](long) { Ref<Object> copy = shared; });
    // Includes one allocation and one destruction of an Object per round.
    measure("Ref create and release", 500000, [&](long) { Ref<Object> fresh(new Object); });

    // Frames and packets pass node to node in Refs on several threads at
    // once: copies and releases of one shared object, and of each thread's
    // own object, per thread count.
    for (bool sameObject : {true, false}) {
        for (int threadCount : {1, 2, 4, 8}) {
            constexpr long Rounds = 1000000;
            auto start = std::chrono::steady_clock::now();
            std::vector<std::thread> threads;
            for (int t = 0; t < threadCount; ++t)
                threads.emplace_back([&] {
                    Ref<Object> own(new Object);
                    // Chooses between every thread hitting the one shared count and each thread
                    // using its own object.
                    const Ref<Object>& source = sameObject ? shared : own;
                    for (long i = 0; i < Rounds; ++i) {
                        Ref<Object> copy = source;
                        Ref<Object> view = copy.cast<Object>();
                    }
                });
            for (auto& th : threads) th.join();
            char label[96];
            std::snprintf(label, sizeof label, "Ref copy+cast+release, %s object, %d threads",
                          sameObject ? "one" : "own", threadCount);
            // Divides wall time by all rounds of all threads: 4 threads × 1000000 rounds in 0.2 s
            // gives 50 ns/op.
            std::printf("%-48s %10.1f ns/op (all threads)\n", label, seconds(start) * 1e9 / (Rounds * threadCount));
        }
    }

    {
        constexpr int Threads = 4;
        constexpr long Rounds = 200000;
        // Only the BusyLock guards this counter.
        long counter = 0;
        double cpu = cpuSeconds();
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t)
            threads.emplace_back([&] {
                for (long i = 0; i < Rounds; ++i) {
                    BusyLock lock(waiters, busy);
                    ++counter;
                }
            });
        for (auto& th : threads) th.join();
        double wall = seconds(start);
        // CPU over wall time shows how many cores were busy: 0.8 s of CPU over 0.4 s of wall time
        // prints 2.00.
        std::printf("%-48s %10.1f ns/op  cpu/wall %.2f (%u cores)\n", "busy lock, 4 threads contending",
                    wall * 1e9 / (Threads * Rounds), (cpuSeconds() - cpu) / wall, std::thread::hardware_concurrency());
    }

    {
        Buffer<char, 1024> b;
        int reallocations = 0;
        int capacity = b.capacity();
        for (int i = 0; i < 10000000; ++i) {
            b.push_back('x');
            // Each change of capacity counts as one reallocation.
            if (b.capacity() != capacity) {
                ++reallocations;
                capacity = b.capacity();
            }
        }
        std::printf("%-48s %10d reallocations for 10^7 elements\n", "Buffer append one by one", reallocations);
    }
    measure("Buffer<char, 2048> copy of shared contents", 1000000, [&](long) {
        // Built once on the first call; each round only copies it.
        static const Buffer<char, 2048> big(std::string(100000, 'b').c_str(), 100000);
        Buffer<char, 2048> copy = big;
    });

    {
        SyncEvent pollable(false);
        SyncSimpleEvent simple(false);
        double worst = 0;
        for (int round = 0; round < 50; ++round) {
            // The waiter raises this flag just before Wait, and the main thread then sleeps 2 ms
            // so the waiter is inside Wait when Set happens.
            std::atomic<bool> waiting{false};
            double woke = 0;
            std::chrono::steady_clock::time_point setAt;
            std::thread waiter([&] {
                waiting = true;
                simple.Wait(Infinity());
                // Read after join, which orders this write before the main thread's read.
                woke = seconds(setAt);
            });
            while (!waiting) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            setAt = std::chrono::steady_clock::now();
            simple.Set();
            waiter.join();
            // Resetting the event lets the next round's waiter block again instead of returning at
            // once.
            simple.Reset();
            if (woke > worst) worst = woke;
        }
        std::printf("%-48s %10.3f ms worst of 50\n", "simple event wake-up latency", worst * 1e3);
    }
    return 0;
}
