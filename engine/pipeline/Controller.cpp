#include "engine/pipeline/Controller.h"

#include "engine/audio/ALContextLock.h"
#include "foundation/runtime/Print.h"

namespace Pelto {

namespace {

const char* const kNoMedia = "Controller is not attached to any media";

}  // namespace

Controller::MediaFile::~MediaFile() = default;

double Controller::Clock::at(int64_t tick) const {
    if (!running) return baseTime;
    double elapsed = static_cast<double>(tick - startTick) / static_cast<double>(Kolm::Timer::ticksInSec());
    return baseTime + elapsed * rate;
}

Controller::Controller() = default;

Controller::~Controller() {
    try {
        stop();
    } catch (...) {
        // Typically "not attached to any media"; a destructor has no one to
        // report to.
    }
}

// ---- clock -------------------------------------------------------------

Controller::Clock Controller::xClock() const {
    std::lock_guard lock(m_clockLock);
    return m_clock;
}

double Controller::now() {
    std::lock_guard lock(m_clockLock);
    return m_clock.at(Kolm::Timer::tick());
}

bool Controller::isPlaying() { return xClock().running; }

double Controller::playbackRate() { return xClock().rate; }

void Controller::xStartClock() {
    std::lock_guard lock(m_clockLock);
    m_clock.startTick = Kolm::Timer::tick();
    m_clock.running = true;
}

void Controller::xStopClock() {
    std::lock_guard lock(m_clockLock);
    if (!m_clock.running) return;
    m_clock.baseTime = m_clock.at(Kolm::Timer::tick());
    m_clock.running = false;
}

void Controller::xSetBaseTime(double time) {
    std::lock_guard lock(m_clockLock);
    m_clock.baseTime = time;
}

// ---- tracing -----------------------------------------------------------

void Controller::setTraceBits(int bits) { m_traceBits.store(bits, std::memory_order_relaxed); }

void Controller::trace(TraceBits bits, const Kolm::String& text) { trace(static_cast<int>(bits), text); }

void Controller::trace(int bits, const Kolm::String& text) {
    if (isTracing(bits)) Kolm::printDebug(0, text);
}

// ---- media set ---------------------------------------------------------

void Controller::attachMedia(MediaFile* file) {
    if (!file) throw Kolm::errInvalidArgument("Controller::attachMedia(NULL)");
    Kolm::MutexLocker hold(m_mediaLock);
    checkPanic();
    if (!m_mediaFiles.insert(file).second) throw Kolm::errObjectIsOpened("!zMediaFiles.insert");
}

// No panic check here: a file detaches itself on the way out, and a panicked
// controller must still let it go.
void Controller::detachMedia(MediaFile* file) {
    Kolm::MutexLocker hold(m_mediaLock);
    if (m_mediaFiles.erase(file) == 0) throw Kolm::errObjectIsClosed("zMediaFiles.erase");
}

void Controller::xRequireMedia() const {
    if (m_mediaFiles.empty()) throw Kolm::errObjectIsClosed(kNoMedia);
}

void Controller::xRefuseWhilePlaying(const char* message) const {
    if (xClock().running) throw Kolm::errObjectIsOpened(message);
}

// ---- panic -------------------------------------------------------------

void Controller::checkPanic() {
    // The flag spares the lock on the common path; it is set only after the
    // error is stored.
    if (!m_panicked.load(std::memory_order_acquire)) return;
    Kolm::Error stored;
    {
        Kolm::MutexLocker hold(m_panicLock);
        stored = m_panicError;
    }
    throw stored;
}

void Controller::panic(const Kolm::Error& error) {
    if (error.code() == 0) return;
    bool first = false;
    {
        Kolm::MutexLocker hold(m_panicLock);
        if (m_panicError.code() == 0) {
            m_panicError = error;
            first = true;
            m_panicked.store(true, std::memory_order_release);
        }
    }
    // An interruption is the echo of an earlier panic (or of a stop), not news.
    if (first && error.code() != Kolm::Error::Interrupted && isTracing(TraceReadiness))
        Kolm::printDebug(0, Kolm::String("PANIC! : ") + error.formatMsg());
    m_panicEvent.Set();
}

void Controller::pulseWait() {
    if (!m_panicEvent.Wait(Kolm::Timer(StaticParams::waitingPulseTime))) return;
    trace(TraceCommands, Kolm::String("pulseWait() interrupted"));
    throw Kolm::errInterrupted("pulseWait() interrupted");
}

void Controller::handleActionXcpt(const Kolm::Error& error) {
    panic(error);
    try {
        stop();
    } catch (const Kolm::Error&) {
        // The original failure is the one worth reporting.
    }
    // A file that was only interrupted by a panic raised elsewhere (its reader
    // failed while the host waited) tells the host nothing: report the cause.
    if (error.code() == Kolm::Error::Interrupted) checkPanic();
    throw Kolm::Error(error);
}

// ---- commands ----------------------------------------------------------

void Controller::startPrepare() {
    Kolm::MutexLocker hold(m_mediaLock);
    trace(TraceCommands, Kolm::String("Controller::startPrepare()"));
    checkPanic();
    xRequireMedia();
    xRefuseWhilePlaying("Media is playing, startPrepare() failed.");
    try {
        for (MediaFile* file : m_mediaFiles) file->mediaStartPrepare();
    } catch (const Kolm::Error& error) {
        handleActionXcpt(error);
    }
}

void Controller::waitForReady(const Kolm::Timer& timer) {
    Kolm::MutexLocker hold(m_mediaLock);
    trace(TraceCommands, Kolm::String("Controller::waitForReady()"));
    checkPanic();
    xRequireMedia();
    xRefuseWhilePlaying("Media is playing, waitForReady() failed.");
    try {
        for (MediaFile* file : m_mediaFiles) {
            file->mediaWaitForReady(timer);
            checkPanic();
        }
    } catch (const Kolm::Error& error) {
        handleActionXcpt(error);
    }
}

void Controller::play() {
    Kolm::MutexLocker hold(m_mediaLock);
    trace(TraceCommands, Kolm::String("Controller::Play()"));
    checkPanic();
    xRequireMedia();
    // Playing again would restart the clock from the media time of the last
    // start and so throw the picture back; the files are already playing.
    if (xClock().running) return;
    try {
        for (MediaFile* file : m_mediaFiles) {
            file->mediaStartPrepare();
            checkPanic();
        }
        for (MediaFile* file : m_mediaFiles) {
            int state = file->mediaState();
            switch (state) {
                case StatePreparing:
                    file->mediaWaitForReady(Kolm::Infinity());
                    break;
                case StatePrepared:
                case StateEndOfFile:
                    break;
                default: {
                    Kolm::errInvalidArgument error("Player is in invalid state");
                    error << state;
                    throw error;
                }
            }
            checkPanic();
        }
        xStartClock();
        for (MediaFile* file : m_mediaFiles) {
            file->mediaPlay();
            checkPanic();
        }
    } catch (const Kolm::Error& error) {
        handleActionXcpt(error);
    }
}

void Controller::stop() {
    Kolm::MutexLocker hold(m_mediaLock);
    trace(TraceCommands, Kolm::String("Controller::Stop()"));
    // The clock stops even without files: a file may have been detached while
    // playing, and the time must not run on with nothing to stop it.
    xStopClock();
    xRequireMedia();
    Kolm::Error firstError;
    bool failed = false;
    for (MediaFile* file : m_mediaFiles) {
        try {
            file->mediaStop();
        } catch (const Kolm::Error& error) {
            if (isTracing(TraceCommands))
                trace(TraceCommands, Kolm::String("Controller::Stop() : XCPT <%1> : %2").a(file->mediaName()).a(error.formatMsg()));
            if (!failed) firstError = error;
            failed = true;
        }
    }
    checkPanic();
    if (failed) throw firstError;
}

void Controller::seek(double time) { seek(time, Kolm::String()); }

void Controller::seek(double time, const Kolm::String& mode) {
    Kolm::MutexLocker hold(m_mediaLock);
    trace(TraceCommands, Kolm::String("Controller::Rewind()"));
    checkPanic();
    if (xClock().running) {
        if (m_mediaFiles.empty())
            xStopClock();
        else
            stop();
    }
    doSeek(time, mode);
    xSetBaseTime(time);
}

void Controller::doSeek(double time, const Kolm::String& mode) {
    for (MediaFile* file : m_mediaFiles) {
        file->mediaSeek(time, mode);
        checkPanic();
    }
}

void Controller::setPlaybackRate(double rate) {
    // Written so that NaN fails the test too.
    if (!(rate > 0.1 && rate < 10.1)) {
        Kolm::errInvalidArgument error("Unsupported playback rate");
        error << Kolm::String("%1").a(rate, ".6g");
        throw error;
    }
    Kolm::MutexLocker hold(m_mediaLock);
    trace(TraceCommands, Kolm::String("Controller::SetPlaybackRate()"));
    xRefuseWhilePlaying("Media is playing, setPlaybackRate() failed.");
    checkPanic();
    std::lock_guard lock(m_clockLock);
    m_clock.rate = rate;
}

int Controller::state() {
    Kolm::MutexLocker hold(m_mediaLock);
    if (m_mediaFiles.empty()) throw Kolm::errObjectIsClosed(kNoMedia);
    auto it = m_mediaFiles.begin();
    int common = (*it)->mediaState();
    for (++it; it != m_mediaFiles.end(); ++it)
        if ((*it)->mediaState() != common) throw Kolm::errInvalidArgument("media states are not synchronized");
    return common;
}

Kolm::Ref<Kolm::syncMutexData> Controller::audioContextLock() { return AL::contextMutex(); }

}  // namespace Pelto
