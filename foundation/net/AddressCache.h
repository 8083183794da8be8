#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>

#include "foundation/base/Error.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"
#include "foundation/base/String.h"
#include "foundation/net/IpAddr.h"
#include "foundation/threads/Thread.h"
#include "foundation/time/Timer.h"

namespace Kolm {

// The process's memory of host names: each lookup runs in a Resolver thread
// so that a caller waits no longer than its own timer, results are kept and
// refreshed in the background when they grow old, a reverse table maps
// endpoints back to the host text they came from, and names that keep
// failing are refused for a while instead of being looked up again.
//
// A lookup the platform cannot cancel is never waited for past a deadline:
// callers give up on their timer, and a cache that closes while lookups are
// still running leaves them behind (see ~AddressCache). Resolver threads
// share the cache's state, never the cache object, so a lookup that ends
// after the cache is gone only finds it closed.
class KOLM_API AddressCache {
public:
    // "host:service" -> endpoints; throws Kolm::Error on failure.
    using Lookup = std::function<IpAddrList(const String& hostPort)>;

    enum Status : int { NoResult = 0, Failed = 1, Resolved = 2 };

    // Names that failed more than this many times in a row are refused
    // for blackListSeconds after each failed attempt.
    static constexpr int FailuresBeforeBlackList = 2;
    static constexpr double BlackListSeconds = 180.0;
    // Resolved names older than this are looked up again in the background.
    static constexpr double RefreshSeconds = 600.0;
    // Failed names kept at most; the least recently tried go first. Without
    // a bound, every distinct bad name a peer or user can make us look up
    // would stay in memory for the life of the process.
    static constexpr size_t MaxFailedEntries = 256;
    // How long closing the cache waits for running lookups before leaving
    // them to finish on their own.
    static constexpr double CloseWaitSeconds = 1.0;

    class Resolver;

    // One forward entry.
    struct Addr {
        Timer lastAttempt{0.0};  // start mark of the last completed attempt
        Status status = NoResult;
        IpAddrList addrs;  // in the platform's order, no duplicates
        Error lastError;   // code 0 after a success
        int failures = 0;
        Ref<Resolver> resolver;  // empty when none
    };

    // Periods and bounds; the defaults are the constants above. Tests pass
    // short periods and their own lookup.
    struct Settings {
        Lookup lookup;  // empty: IpAddr::directDNSLookup
        double blackListSeconds = BlackListSeconds;
        double refreshSeconds = RefreshSeconds;
        size_t maxFailedEntries = MaxFailedEntries;
        double closeWaitSeconds = CloseWaitSeconds;
    };

    AddressCache();
    explicit AddressCache(Settings settings);
    ~AddressCache();

    AddressCache(const AddressCache&) = delete;
    AddressCache& operator=(const AddressCache&) = delete;

    // The first endpoint of `hostPort` (the text is the key, compared
    // exactly). Every failure is code 6105; 6007 once the cache is closing.
    IpAddr forwradResolve(const String& hostPort, const Timer& timer);
    // The host text `ip` was last resolved from, or ip.asStr().
    String reverseResolve(const IpAddr& ip) const;

    // Entries in the forward table (for diagnostics and tests).
    size_t size() const;

    // The cache of the process, made on first use and destroyed with the
    // foundation; code 6007 "Kolm was not initialized" before Kolm::init.
    static AddressCache& ofProcess();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// A lookup of one host text on its own thread, named "r:" and the text.
// Started by its constructor; its destructor waits for the thread.
class KOLM_API AddressCache::Resolver : public Thread {
public:
    Resolver(const std::shared_ptr<State>& state, const String& hostPort);
    ~Resolver() override;

    // What the lookup found; read only after the thread has ended.
    bool succeeded() const { return m_ok; }
    const IpAddrList& found() const { return m_found; }
    const Error& failure() const { return m_failure; }

protected:
    int main() override;

private:
    std::shared_ptr<State> m_state;
    String m_hostPort;
    bool m_ok = false;
    IpAddrList m_found;
    Error m_failure;
};

}  // namespace Kolm
