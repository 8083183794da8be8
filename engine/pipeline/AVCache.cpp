#include "engine/pipeline/AVCache.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/time/TimeStamp.h"

namespace Pelto {

namespace {

// Two frame times closer than this are the same time: times come from
// timestamps multiplied by time bases and must not miss by a rounding error.
constexpr double timeEpsilon = 1e-8;

Controller& checked(const Kolm::Ref<Controller>& controller) {
    if (!controller) throw Kolm::errInvalidArgument("AVCache: no controller");
    return *controller;
}

Kolm::String entryText(const char* pattern, const AVCache::FrameEntry& e, double now, double delta) {
    return Kolm::String(pattern).a(e.time, ".6g").a(e.end(), ".6g").a(e.duration, ".6g").a(now, ".6g").a(delta, ".6g");
}

}  // namespace

AVCache::AVCache(const Kolm::String& name, double cacheMin, double cacheMax, double cacheBackward)
    : m_cacheMin(cacheMin), m_cacheMax(cacheMax), m_cacheBackward(cacheBackward), m_name(name) {}

AVCache::~AVCache() = default;

int32_t AVCache::cmpFrameTime(double t, double start, double duration) {
    const double delta = t - start;
    if (delta * delta < timeEpsilon * timeEpsilon) return 0;
    if (t > start) return t - (start + duration) < -timeEpsilon ? 0 : 1;
    return -1;
}

void AVCache::insertEntry(const Kolm::Ref<FrameEntry>& entry) {
    if (!entry) throw Kolm::errInvalidArgument("AVCache::insertEntry: no entry");
    const double stamp = Kolm::TimeStamp::now().milleniumSec();
    Cache cache(*this);
    auto [it, inserted] = m_entries.try_emplace(entry->time, entry);
    if (!inserted && entry->duration > it->second->duration) it->second = entry;
    it->second->accessTime = stamp;
    m_longest = std::max(m_longest, it->second->duration);
}

Kolm::Ref<AVCache::FrameEntry> AVCache::lookupCache(double t) {
    Cache cache(*this);
    return xLookup(cache, t);
}

Kolm::Ref<AVCache::FrameEntry> AVCache::lookupFirstFrom(double t) {
    Cache cache(*this);
    auto it = m_entries.lower_bound(t - timeEpsilon);
    return it == m_entries.end() ? Kolm::Ref<FrameEntry>() : it->second;
}

AVCache::Entries::const_iterator AVCache::xFind(Cache&, double t) const {
    // The latest entry starting at or before t normally holds it. An earlier
    // entry may still reach over t when it was stretched to stay visible, so
    // the walk back goes as far as the longest duration in the cache.
    auto it = m_entries.upper_bound(t + timeEpsilon);
    while (it != m_entries.begin()) {
        --it;
        const FrameEntry& e = *it->second;
        if (cmpFrameTime(t, e.time, e.duration) == 0) return it;
        if (e.time + m_longest < t - timeEpsilon) break;
    }
    return m_entries.end();
}

Kolm::Ref<AVCache::FrameEntry> AVCache::xLookup(Cache& cache, double t) const {
    auto it = xFind(cache, t);
    return it == m_entries.end() ? Kolm::Ref<FrameEntry>() : it->second;
}

bool AVCache::xScan(Cache&, double t, double h, double& end) const {
    // Only entries from t on count, and gaps between them are not looked
    // at: the scan asks how far the cache reaches, not whether it is whole.
    auto it = m_entries.lower_bound(t - timeEpsilon);
    if (it == m_entries.end() || it->first >= t + h) return false;
    end = it->second->end();
    while (end < t + h) {
        if (++it == m_entries.end()) break;
        end = it->second->end();
    }
    return true;
}

bool AVCache::isReadyForPlay(double t) {
    Cache cache(*this);
    double end = 0.0;
    return xScan(cache, t, m_cacheMax, end) && end >= 0.0 && end >= t + m_cacheMin;
}

double AVCache::cachedTime(const Kolm::Ref<Controller>& controller) {
    const double now = checked(controller).now();
    Cache cache(*this);
    double end = 0.0;
    return xScan(cache, now, m_cacheMax, end) ? end - now : -1.0 - now;
}

bool AVCache::isOverrunWhilePlaying(const Kolm::Ref<Controller>& controller) {
    checked(controller);
    if (!controller->isPlaying()) return false;
    const double now = controller->now();
    Cache cache(*this);
    double end = 0.0;
    return xScan(cache, now, m_cacheMax, end) && end >= 0.0 && end >= now + m_cacheMax;
}

double AVCache::contiguousCacheTime(Cache& cache, double t) {
    double end = 0.0;
    return xScan(cache, t, m_cacheMax, end) ? end : -1.0;
}

void AVCache::sweepCacheWhilePlaying(const Kolm::Ref<Controller>& controller) {
    checked(controller);
    if (!controller->isPlaying()) return;
    const double now = controller->now();
    const bool tracing = controller->isTracing(TraceCacheSweep);
    std::vector<Kolm::String> traces;
    {
        Cache cache(*this);
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            const FrameEntry& e = *it->second;
            if (e.end() < now - m_cacheBackward) {
                if (tracing)
                    traces.push_back(entryText("Erase PAST cache entry: now=%4, pts=%1 - %2 [%3], past %5", e, now,
                                               now - e.end()));
                it = m_entries.erase(it);
            } else if (e.time > now + m_cacheMax) {
                if (tracing)
                    traces.push_back(entryText("Erase FUTURE cache entry: now=%4, pts=%1 - %2 [%3], future %5", e,
                                               now, e.time - now));
                it = m_entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const Kolm::String& text : traces) xTrace(controller, TraceCacheSweep, text);
}

void AVCache::sweepCacheWhileStopped(const Kolm::Ref<Controller>& controller) {
    const double now = checked(controller).now();
    const bool tracing = controller->isTracing(TraceCacheSweep);
    const double budget = m_cacheMax + m_cacheBackward;
    std::vector<Kolm::String> traces;
    {
        Cache cache(*this);
        // Frames by their last use; of frames used at the same instant only
        // the earliest in time counts.
        std::map<double, double> byAccess;  // access time -> frame time
        for (const auto& [time, entry] : m_entries) byAccess.emplace(entry->accessTime, time);

        double sum = 0.0;
        auto cut = byAccess.end();
        for (auto it = byAccess.rbegin(); it != byAccess.rend(); ++it) {
            sum += m_entries.at(it->second)->duration;
            if (sum >= budget) {
                cut = std::prev(it.base());
                break;
            }
        }
        if (cut == byAccess.end()) return;

        // The oldest frames go first, but only from the ends of the cache and
        // never within cacheMin of the clock, so what surrounds the shown
        // frame stays whole.
        for (auto it = byAccess.begin(); it != cut; ++it) {
            auto entry = m_entries.find(it->second);
            const FrameEntry& e = *entry->second;
            const bool outside = e.end() < now - m_cacheMin || e.time > now + m_cacheMin;
            const bool atEnd = entry == m_entries.begin() || std::next(entry) == m_entries.end();
            if (!outside || !atEnd) continue;
            if (tracing)
                traces.push_back(entryText("Erase OLD cache entry: now=%4, pts=%1 - %2 [%3], nowDelta %5. cache size: %6",
                                           e, now, e.time - now)
                                     .a(static_cast<unsigned long long>(m_entries.size())));
            m_entries.erase(entry);
        }
    }
    for (const Kolm::String& text : traces) xTrace(controller, TraceCacheSweep, text);
}

void AVCache::clearCache() {
    Entries gone;
    {
        Cache cache(*this);
        gone.swap(m_entries);
        m_longest = 0.0;
    }
    // The frames are released outside the lock: host threads looking up a
    // frame need not wait for a whole cache of pictures to be freed.
}

size_t AVCache::size() {
    Cache cache(*this);
    return m_entries.size();
}

void AVCache::xTrace(const Kolm::Ref<Controller>& controller, int bits, const Kolm::String& text) const {
    controller->trace(bits, m_name + " : " + text);
}

}  // namespace Pelto
