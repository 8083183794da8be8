#include "foundation/net/AddressCache.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/runtime/Kolm.h"
#include "foundation/threads/SyncMutex.h"

namespace Kolm {

// Everything a resolver thread touches. Shared between the cache and its
// resolvers, so a lookup that outlives the cache still has somewhere safe to
// report to (and finds `closing` set).
struct AddressCache::State {
    mutable syncMutexData mutex;
    std::map<String, Addr> forward;
    std::map<IpAddr, String> reverse;
    bool closing = false;
    Settings settings;
};

namespace {

double secondsSince(const Timer& mark) {
    return static_cast<double>(Timer::tick() - mark.start()) / static_cast<double>(Timer::ticksInSec());
}

bool isRunning(const Ref<AddressCache::Resolver>& resolver) { return resolver && resolver->isRunning(); }

// Resolvers still looking up when their cache closed. Their threads may sit
// in the platform's lookup for as long as its own time-outs last; they are
// kept here, never waited for, and let go once their threads have ended.
// Never destroyed: a lookup may still end while the process exits.
struct Abandoned {
    std::mutex mutex;
    std::vector<Ref<AddressCache::Resolver>> list;
};

Abandoned& abandoned() {
    static Abandoned* list = new Abandoned;
    return *list;
}

// Lets go of abandoned resolvers whose threads have ended, and adds `more`.
void sweepAbandoned(std::vector<Ref<AddressCache::Resolver>> more = {}) {
    std::vector<Ref<AddressCache::Resolver>> ended;
    {
        Abandoned& a = abandoned();
        std::lock_guard<std::mutex> guard(a.mutex);
        auto split = std::partition(a.list.begin(), a.list.end(),
                                    [](const Ref<AddressCache::Resolver>& r) { return r->isRunning(); });
        ended.assign(std::make_move_iterator(split), std::make_move_iterator(a.list.end()));
        a.list.erase(split, a.list.end());
        for (auto& r : more) a.list.push_back(std::move(r));
    }
    // `ended` is released here, outside the lock: each destructor reaps its
    // (already finished) thread.
}

// Resolvers whose threads have ended are let go, and the oldest failed
// names are forgotten beyond the bound.
void sweep(AddressCache::State& state) {
    std::vector<std::pair<int64_t, const String*>> failed;
    for (auto& [host, entry] : state.forward) {
        if (entry.resolver && !entry.resolver->isRunning()) entry.resolver = nullptr;
        if (entry.status != AddressCache::Resolved && !entry.resolver)
            failed.emplace_back(entry.lastAttempt.start(), &host);
    }
    if (failed.size() <= state.settings.maxFailedEntries) return;
    size_t drop = failed.size() - state.settings.maxFailedEntries;
    std::nth_element(failed.begin(), failed.begin() + static_cast<std::ptrdiff_t>(drop - 1), failed.end());
    std::vector<String> victims;
    for (size_t i = 0; i < drop; ++i) victims.push_back(*failed[i].second);
    for (const String& host : victims) state.forward.erase(host);
}

Error resolveError(const String& text) { return Error(Error::NetHostNotFound, text); }

// The cache as a piece of the process-wide state.
struct ProcessAddressCache final : InternalsPart {
    AddressCache cache;
};

}  // namespace

AddressCache::Resolver::Resolver(const std::shared_ptr<State>& state, const String& hostPort)
    : Thread(String("r:") + hostPort, 0), m_state(state), m_hostPort(hostPort) {
    sweepAbandoned();
    run();
}

AddressCache::Resolver::~Resolver() {
    // Only ended resolvers are ever let go (the cache leaves running ones
    // behind), so this returns at once; it waits without limit so that the
    // thread never outlives the object it runs on.
    try {
        waitExit(Infinity());
    } catch (const Error&) {
    }
}

int AddressCache::Resolver::main() {
    try {
        m_found = m_state->settings.lookup(m_hostPort);
        m_ok = !m_found.empty();
        if (!m_ok) m_failure = resolveError("No address found") << m_hostPort;
    } catch (const Error& e) {
        m_failure = e;
    }

    State& state = *m_state;
    MutexLocker lock(state.mutex);
    if (state.closing) return 0;
    auto it = state.forward.find(m_hostPort);
    if (it == state.forward.end()) return 0;
    Addr& entry = it->second;
    if (m_ok) {
        entry.lastAttempt.mark();
        if (entry.addrs != m_found) entry.addrs = m_found;
        entry.lastError = Error();
        entry.status = Resolved;
        entry.failures = 0;
        for (const IpAddr& endpoint : m_found) state.reverse[endpoint] = m_hostPort;
    } else {
        ++entry.failures;
        // A resolved name keeps serving its old endpoints; a failed refresh
        // only counts.
        if (entry.status != Resolved) {
            entry.lastAttempt.mark();
            entry.addrs.clear();
            entry.lastError = m_failure;
            entry.status = Failed;
        }
    }
    return 0;
}

AddressCache::AddressCache() : AddressCache(Settings()) {}

AddressCache::AddressCache(Settings settings) : m_state(std::make_shared<State>()) {
    if (!settings.lookup) settings.lookup = &IpAddr::directDNSLookup;
    m_state->settings = std::move(settings);
}

AddressCache::~AddressCache() {
    std::vector<Ref<Resolver>> resolvers;
    {
        MutexLocker lock(m_state->mutex);
        m_state->closing = true;
        for (auto& [host, entry] : m_state->forward)
            if (entry.resolver) resolvers.push_back(std::move(entry.resolver));
        m_state->forward.clear();
        m_state->reverse.clear();
    }
    // Waited for outside the lock: a resolver takes the lock to report, so
    // waiting while holding it would never end. A lookup that is still
    // running after the grace period is left to end on its own; the
    // platform's lookup cannot be interrupted, and closing must not hang
    // on an unreachable name server.
    Timer grace(m_state->settings.closeWaitSeconds);
    std::vector<Ref<Resolver>> stillRunning;
    for (Ref<Resolver>& resolver : resolvers) {
        try {
            resolver->waitExit(grace);
        } catch (const Error&) {
            stillRunning.push_back(std::move(resolver));
        }
    }
    resolvers.clear();
    sweepAbandoned(std::move(stillRunning));
}

IpAddr AddressCache::forwradResolve(const String& hostPort, const Timer& timer) {
    // Our own share of the state: it stays valid even if the cache closes
    // while we wait.
    std::shared_ptr<State> state = m_state;
    Ref<Resolver> resolver;
    {
        MutexLocker lock(state->mutex);
        if (state->closing) throw Error(Error::ObjectIsClosed, "AddressCache is closing");
        sweep(*state);
        Addr& entry = state->forward[hostPort];
        double age = secondsSince(entry.lastAttempt);
        if (entry.status == Failed && entry.failures > FailuresBeforeBlackList &&
            age < state->settings.blackListSeconds) {
            throw resolveError(entry.lastError.text())
                .appendText(String(" : (In black list for %1 sec)").a(state->settings.blackListSeconds - age, "%.1f"), 0);
        }
        if (entry.status == Resolved) {
            if (age > state->settings.refreshSeconds && !isRunning(entry.resolver)) {
                try {
                    entry.resolver = Ref<Resolver>(new Resolver(state, hostPort));
                } catch (const Error&) {
                    // No thread for a refresh now: the old endpoints still
                    // serve, and the next call tries again.
                }
            }
            return entry.addrs.front();
        }
        if (!isRunning(entry.resolver)) entry.resolver = Ref<Resolver>(new Resolver(state, hostPort));
        resolver = entry.resolver;
    }

    try {
        resolver->waitExit(timer);
    } catch (const Error& e) {
        if (e.code() == Error::Timeout) throw resolveError(" Resolve timeout");
        throw;
    }

    MutexLocker lock(state->mutex);
    if (state->closing) throw Error(Error::ObjectIsClosed, "AddressCache is closing");
    auto it = state->forward.find(hostPort);
    if (it == state->forward.end()) {
        // Forgotten meanwhile (many other names failed since it ended): the
        // lookup we waited for still tells what it found.
        if (resolver->succeeded()) return resolver->found().front();
        throw resolveError(resolver->failure().text()).appendText(String(" : (Resolve failed)"), 0);
    }
    const Addr& entry = it->second;
    switch (entry.status) {
    case NoResult:
        throw resolveError("Timeout (2)");
    case Failed:
        throw resolveError(entry.lastError.text()).appendText(String(" : (Resolve failed)"), 0);
    case Resolved:
        return entry.addrs.front();
    }
    throw errLogicAlgorithm("forwradResolve: addr.lastStatus");
}

String AddressCache::reverseResolve(const IpAddr& ip) const {
    MutexLocker lock(m_state->mutex);
    auto it = m_state->reverse.find(ip);
    return it == m_state->reverse.end() ? ip.asStr() : it->second;
}

size_t AddressCache::size() const {
    MutexLocker lock(m_state->mutex);
    return m_state->forward.size();
}

AddressCache& AddressCache::ofProcess() {
    Internals* internals = Internals::internals;
    if (!internals) throw Error(Error::ObjectIsClosed, "Kolm was not initialized");
    InternalsPart* part = internals->addressCache.load(std::memory_order_acquire);
    if (!part) {
        // Two threads may both get here first: one cache wins, the other is
        // dropped before anyone saw it.
        auto* made = new ProcessAddressCache;
        InternalsPart* expected = nullptr;
        if (internals->addressCache.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
            part = made;
        } else {
            delete made;
            part = expected;
        }
    }
    return static_cast<ProcessAddressCache*>(part)->cache;
}

}  // namespace Kolm
