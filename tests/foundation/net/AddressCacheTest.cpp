/*
 * Drives AddressCache through a FakeNames lookup function that each test controls, and checks how
 * results are cached and timed. It checks that forward results are kept in memory and also fill a
 * reverse table, and that callers stop waiting when their Timer runs out while one lookup keeps
 * going for all of them. It checks that names failing three times are refused for a black-list
 * period, that old results refresh in the background, that failed entries stay within a bound, and
 * that destroying the cache does not wait for a stuck lookup. Each test builds its Settings with
 * settingsFor, so the lookup lambda holds a shared_ptr and keeps the fake alive.
 */
#include "foundation/net/AddressCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/Error.h"
#include "tests/support/Thrown.h"

using Kolm::AddressCache;
using Kolm::Error;
using Kolm::IpAddr;
using Kolm::IpAddrList;
using Kolm::String;
using Kolm::Timer;
using TestSupport::thrown;

namespace {

// Converts a Kolm String to std::string so gtest can compare it with literals and print it when a
// check fails.
std::string str(const String& s) { return s.toStdString(); }

// Seconds from start to now on the steady clock, as a double, so waits can be checked against
// fractional bounds such as 0.29.
double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A name service the test controls: fixed answers, a gate that holds every
// lookup until opened, and a count of lookups. Shared with the cache's
// lookup function, so it outlives a cache whose lookups are left running.
struct FakeNames {
    std::mutex mutex;
    std::condition_variable opened;
    // Starts open, so lookups answer at once until a test calls setGate(false).
    bool open = true;
    std::map<std::string, IpAddrList> answers;
    // calls is raised before the gate, so a held lookup already counts; finished is raised after
    // the gate, whether the lookup then returns or throws.
    std::atomic<int> calls{0};
    std::atomic<int> finished{0};

    // Runs on whatever thread the cache calls it from. It reads the answer map only after passing
    // the gate, so an answer changed while a lookup is held is the one that lookup returns.
    IpAddrList lookup(const String& hostPort) {
        ++calls;
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [&] { return open; });
        auto it = answers.find(str(hostPort));
        ++finished;
        // Unknown names fail with NetHostNotFound and the key attached; the cache's error texts
        // checked below begin with this text and key.
        if (it == answers.end()) throw Error(Error::NetHostNotFound, "Name not known") << hostPort;
        return it->second;
    }
    // notify_all under the lock wakes every held lookup to recheck open; closing the gate holds
    // only lookups that reach the wait afterwards.
    void setGate(bool value) {
        std::lock_guard<std::mutex> lock(mutex);
        open = value;
        opened.notify_all();
    }
    // Replaces any earlier answer, which is how tests make a name move or recover.
    void answer(const std::string& name, IpAddrList list) {
        std::lock_guard<std::mutex> lock(mutex);
        answers[name] = std::move(list);
    }
    void forget(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        answers.erase(name);
    }
};

// The lambda copies the shared_ptr, so the FakeNames lives as long as anything holding the lookup
// function; all other Settings fields keep their defaults.
AddressCache::Settings settingsFor(const std::shared_ptr<FakeNames>& names) {
    AddressCache::Settings settings;
    settings.lookup = [names](const String& hostPort) { return names->lookup(hostPort); };
    return settings;
}

// Polls `done` until it holds or 20 s pass.
template <class F>
bool eventually(F done) {
    // A condition that already holds returns at once; otherwise it polls every 5 ms and gives up
    // with false after 20 seconds.
    auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (since(start) > 20.0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Reads the Threads: line of the Linux status file; substr(8) drops the label and stoi skips the
// whitespace before the count. Returns -1 if there is no such line.
int threadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

}  // namespace

TEST(AddressCacheTest, ResolvesOnceAndKeepsTheReverseTable) {
    auto names = std::make_shared<FakeNames>();
    names->answer("a.test:80", {IpAddr(10, 0, 0, 1, 80), IpAddr(10, 0, 0, 2, 80)});
    names->answer("b.test:80", {IpAddr(10, 0, 0, 2, 80)});
    AddressCache cache(settingsFor(names));

    // Nothing has been resolved yet, so reverse resolution falls back to the endpoint's own text.
    EXPECT_EQ(str(cache.reverseResolve(IpAddr(10, 0, 0, 2, 80))), "10.0.0.2:80");
    EXPECT_EQ(cache.forwradResolve("a.test:80", Timer(20.0)), IpAddr(10, 0, 0, 1, 80));
    // From memory now: no lookup, no wait even with a test-only timer.
    EXPECT_EQ(cache.forwradResolve("a.test:80", Timer(0.0)), IpAddr(10, 0, 0, 1, 80));
    // Two forward resolves of the same key, but only one call into the fake.
    EXPECT_EQ(names->calls, 1);
    EXPECT_EQ(str(cache.reverseResolve(IpAddr(10, 0, 0, 1, 80))), "a.test:80");
    EXPECT_EQ(str(cache.reverseResolve(IpAddr(10, 0, 0, 2, 80))), "a.test:80");
    // Reverse entries are per endpoint: port 81 differs, so its own text comes back.
    EXPECT_EQ(str(cache.reverseResolve(IpAddr(10, 0, 0, 2, 81))), "10.0.0.2:81");

    // The key is the text as given: another spelling is another lookup.
    EXPECT_THROW(cache.forwradResolve("A.test:80", Timer(20.0)), Error);
    EXPECT_EQ(names->calls, 2);

    // The last name an endpoint came from wins.
    EXPECT_EQ(cache.forwradResolve("b.test:80", Timer(20.0)), IpAddr(10, 0, 0, 2, 80));
    EXPECT_EQ(str(cache.reverseResolve(IpAddr(10, 0, 0, 2, 80))), "b.test:80");
    EXPECT_EQ(str(cache.reverseResolve(IpAddr(10, 0, 0, 1, 80))), "a.test:80");
}

// With the gate closed the lookup cannot finish, so the outcome depends only on the caller's
// Timer.
TEST(AddressCacheTest, CallersWaitNoLongerThanTheirTimers) {
    auto names = std::make_shared<FakeNames>();
    names->answer("slow.test:80", {IpAddr(10, 1, 1, 1, 80)});
    names->setGate(false);
    AddressCache cache(settingsFor(names));

    auto start = std::chrono::steady_clock::now();
    // thrown runs the lambda and hands back the Error it threw.
    Error e = thrown([&] { cache.forwradResolve("slow.test:80", Timer(0.3)); });
    double waited = since(start);
    EXPECT_EQ(e.code(), Error::NetHostNotFound);
    EXPECT_EQ(str(e.text()), " Resolve timeout");
    // At least the 0.3 s timer less a little clock slack, and far below the lookup, which is still
    // held.
    EXPECT_GE(waited, 0.29);
    EXPECT_LT(waited, 5.0);
    // A zero timer gives up at once with the same code; the final call count shows it started no
    // second lookup.
    EXPECT_EQ(thrown([&] { cache.forwradResolve("slow.test:80", Timer(0.0)); }).code(), Error::NetHostNotFound);

    // Many callers share the one lookup that is still running.
    std::vector<std::thread> callers;
    std::atomic<int> served{0};
    // Six threads ask for the same key while the single lookup is held. Opening the gate lets it
    // finish, and each thread must get its address, whether it waited or came after the result was
    // stored.
    for (int i = 0; i < 6; ++i)
        callers.emplace_back([&] {
            try {
                if (cache.forwradResolve("slow.test:80", Timer(20.0)) == IpAddr(10, 1, 1, 1, 80)) ++served;
            } catch (const Error&) {
            }
        });
    names->setGate(true);
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(served, 6);
    EXPECT_EQ(names->calls, 1);
}

// With a one-second period, each of three failures in a row reaches the lookup; the fourth call is
// refused from the black list without one.
TEST(AddressCacheTest, NamesThatKeepFailingAreBlackListedForAWhile) {
    auto names = std::make_shared<FakeNames>();
    AddressCache::Settings settings = settingsFor(names);
    settings.blackListSeconds = 1.0;
    AddressCache cache(settings);

    for (int attempt = 1; attempt <= 3; ++attempt) {
        Error e = thrown([&] { cache.forwradResolve("bad.test:80", Timer(20.0)); });
        EXPECT_EQ(e.code(), Error::NetHostNotFound);
        EXPECT_EQ(str(e.text()), "Name not known : bad.test:80 : (Resolve failed)");
        EXPECT_EQ(names->calls, attempt);
    }
    auto listed = std::chrono::steady_clock::now();
    Error e = thrown([&] { cache.forwradResolve("bad.test:80", Timer(20.0)); });
    EXPECT_EQ(e.code(), Error::NetHostNotFound);
    // The remaining time is printed with one decimal and may already be below 1.0, hence 1.0 or
    // 0.d.
    EXPECT_TRUE(std::regex_match(str(e.text()), std::regex(R"(Name not known : bad\.test:80 : \(In black list for (1\.0|0\.\d) sec\))")))
        << str(e.text());
    EXPECT_EQ(names->calls, 3);

    // Once the period is over the name is looked up again, for real.
    names->answer("bad.test:80", {IpAddr(10, 2, 2, 2, 80)});
    bool resolved = eventually([&] {
        try {
            return cache.forwradResolve("bad.test:80", Timer(20.0)) == IpAddr(10, 2, 2, 2, 80);
        } catch (const Error& e) {
            EXPECT_TRUE(e.text().contains("(In black list for")) << str(e.text());
            return false;
        }
    });
    EXPECT_TRUE(resolved);
    EXPECT_GE(since(listed), 0.9);
    EXPECT_EQ(names->calls, 4);
}

// After three failures under default settings, the fourth error's remaining time must lie in (170,
// 180] seconds.
TEST(AddressCacheTest, BlackListPeriodIsThreeMinutes) {
    auto names = std::make_shared<FakeNames>();
    AddressCache cache(settingsFor(names));
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_THROW(cache.forwradResolve("x.test:1", Timer(20.0)), Error);
    std::smatch m;
    std::string text = str(thrown([&] { cache.forwradResolve("x.test:1", Timer(20.0)); }).text());
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\(In black list for (\d+\.\d) sec\)$)"))) << text;
    EXPECT_GT(std::stod(m[1]), 170.0);
    EXPECT_LE(std::stod(m[1]), 180.0);
}

// refreshSeconds 0.2 makes a stored result old after 0.2 s; zero-timer calls must still be
// answered from memory.
TEST(AddressCacheTest, OldResultsAreRefreshedWithoutMakingCallersWait) {
    auto names = std::make_shared<FakeNames>();
    names->answer("moving.test:80", {IpAddr(10, 3, 0, 1, 80)});
    AddressCache::Settings settings = settingsFor(names);
    settings.refreshSeconds = 0.2;
    AddressCache cache(settings);
    EXPECT_EQ(cache.forwradResolve("moving.test:80", Timer(20.0)), IpAddr(10, 3, 0, 1, 80));

    // The name moves: zero-timer calls keep being served and pick up the
    // new address once a background refresh has run.
    names->answer("moving.test:80", {IpAddr(10, 3, 0, 2, 80)});
    EXPECT_TRUE(eventually([&] { return cache.forwradResolve("moving.test:80", Timer(0.0)) == IpAddr(10, 3, 0, 2, 80); }));
    // The refresh also entered the new endpoint in the reverse table.
    EXPECT_EQ(str(cache.reverseResolve(IpAddr(10, 3, 0, 2, 80))), "moving.test:80");

    // A refresh that fails keeps the old result in service.
    names->forget("moving.test:80");
    // With the gate open, finished catches up with calls as lookups complete, so this is the
    // baseline for the failing refreshes below.
    int before = names->calls;
    EXPECT_TRUE(eventually([&] {
        EXPECT_EQ(cache.forwradResolve("moving.test:80", Timer(0.0)), IpAddr(10, 3, 0, 2, 80));
        return names->finished >= before + 2;
    }));
    EXPECT_EQ(cache.forwradResolve("moving.test:80", Timer(0.0)), IpAddr(10, 3, 0, 2, 80));
}

// With the bound lowered to 16, 300 distinct failing names must not grow the cache past it, and
// the resolved name must survive.
TEST(AddressCacheTest, FailedNamesAreForgottenBeyondTheBound) {
    auto names = std::make_shared<FakeNames>();
    names->answer("good.test:80", {IpAddr(10, 4, 0, 1, 80)});
    AddressCache::Settings settings = settingsFor(names);
    settings.maxFailedEntries = 16;
    AddressCache cache(settings);
    EXPECT_EQ(cache.forwradResolve("good.test:80", Timer(20.0)), IpAddr(10, 4, 0, 1, 80));

    for (int i = 0; i < 300; ++i) {
        // A new name on each pass, so each fails once and reaches the lookup.
        EXPECT_THROW(cache.forwradResolve(String("bad%1.test:80").a(i), Timer(20.0)), Error);
        // One resolved entry, 16 failed ones, and room for one more.
        EXPECT_LE(cache.size(), 1u + 16u + 1u);
    }
    // Resolved names are kept.
    int calls = names->calls;
    EXPECT_EQ(cache.forwradResolve("good.test:80", Timer(0.0)), IpAddr(10, 4, 0, 1, 80));
    // No new lookup: the good entry was kept and served from memory.
    EXPECT_EQ(names->calls, calls);
    // The default bound is in place too.
    EXPECT_EQ(AddressCache::Settings().maxFailedEntries, AddressCache::MaxFailedEntries);
}

TEST(AddressCacheTest, ClosingDoesNotWaitForHangingLookups) {
    auto names = std::make_shared<FakeNames>();
    names->answer("stuck.test:80", {IpAddr(10, 5, 0, 1, 80)});
    names->setGate(false);
    // Taken before the cache exists, as the baseline the thread count must fall back to.
    int threadsBefore = threadCount();

    auto cache = std::make_unique<AddressCache>([&] {
        AddressCache::Settings settings = settingsFor(names);
        settings.closeWaitSeconds = 0.2;
        return settings;
    }());
    // A caller still waits when the cache goes away.
    std::atomic<int> callerCode{-1};
    std::thread caller([&] {
        try {
            cache->forwradResolve("stuck.test:80", Timer(20.0));
            callerCode = 0;
        } catch (const Error& e) {
            callerCode = e.code();
        }
    });
    // Waits until the lookup is inside the fake, so the cache is destroyed while it runs and the
    // caller waits.
    ASSERT_TRUE(eventually([&] { return names->calls == 1; }));

    auto start = std::chrono::steady_clock::now();
    cache.reset();
    // closeWaitSeconds 0.2 let destruction return long before the held lookup could end.
    EXPECT_LT(since(start), 5.0);

    // The lookup ends later, reports into the closed cache's state, and its
    // thread goes away; the waiting caller learns the cache has closed.
    names->setGate(true);
    caller.join();
    EXPECT_EQ(callerCode, Error::ObjectIsClosed);
    // A new lookup lets go of resolvers that ended after their cache closed.
    AddressCache next(settingsFor(names));
    EXPECT_EQ(next.forwradResolve("stuck.test:80", Timer(20.0)), IpAddr(10, 5, 0, 1, 80));
    // Polled, because the leftover thread ends asynchronously.
    EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; })) << threadCount() << " > " << threadsBefore;
}
