#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

#include "engine/interface/IController.h"
#include "foundation/base/Export.h"
#include "foundation/base/Error.h"
#include "foundation/time/Timer.h"
#include "foundation/base/Ref.h"
#include "foundation/base/String.h"
#include "foundation/threads/SyncEvent.h"
#include "foundation/threads/SyncMutex.h"

namespace Pelto {

namespace StaticParams {
// How long one pulse of a pipeline thread that waits for the clock lasts: short
// enough that a panic or a new command is noticed at once, long enough not to
// spin.
inline constexpr double waitingPulseTime = 0.01;
}  // namespace StaticParams

// Which diagnostic traces of the pipeline reach the debug output. A host sets a
// mask of these on the controller; every node of the attached files writes its
// traces through Controller::trace.
enum TraceBits : int32_t {
    TraceStreams = 1,             // stream descriptions when a decoder opens
    TraceCommands = 2,            // controller and movie commands, end of file
    TraceReadiness = 4,           // readiness, decode errors, gaps, destruction, panics
    TraceDrops = 8,               // dropped packets and frames, cache fill
    TraceAudioReady = 16,         // audio player readiness
    TraceCacheReady = 32,         // frame cache ready
    TraceCacheSweep = 64,         // cache sweeps
    TraceAudioCorrections = 128,  // audio skip, shrink, silence
    TraceAudioBlocks = 256,       // audio per-block details
    TraceSeek = 512,              // seeking
    TraceTransfer = 1024,         // frame transfer to the host
    TracePackets = 2048,          // every packet read
    TraceFrames = 4096,           // every decoded frame and gap correction
};

// The playback clock and the conductor of the media files attached to it.
//
// Host threads send commands (prepare, wait, play, stop, seek); they are
// serialised by the media lock, which also keeps the set of files stable while
// a command walks it. The files' reader threads never take that lock: they read
// the clock, wait in pulses and report fatal errors through panic(). A panic is
// for life: every later command and every wait of the attached pipelines
// throws.
class PELTO_API Controller : public IController {
public:
    // What a media file offers its controller. The controller doesn't own the
    // files: each file detaches itself before it goes away.
    class PELTO_API MediaFile {
    public:
        virtual Kolm::String mediaName() = 0;
        virtual void mediaStartPrepare() = 0;
        virtual void mediaWaitForReady(const Kolm::Timer& timer) = 0;
        virtual void mediaPlay() = 0;
        virtual void mediaSeek(double time, const Kolm::String& mode) = 0;
        virtual void mediaStop() = 0;
        // The reader's state: 0 created, 1 idle, 2 preparing, 3 prepared,
        // 4 playing, 5 end of file, 6 seeking.
        virtual int mediaState() = 0;
        virtual ~MediaFile();
    };

    enum MediaState : int32_t {
        StateCreated = 0,
        StateIdle = 1,
        StatePreparing = 2,
        StatePrepared = 3,
        StatePlaying = 4,
        StateEndOfFile = 5,
        StateSeeking = 6,
    };

    Controller();
    // Stops the files still attached; errors are dropped, since there is no one
    // left to tell.
    ~Controller() override;

    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // IController
    void startPrepare() override;
    void waitForReady(const Kolm::Timer& timer) override;
    void play() override;
    void stop() override;
    void seek(double time) override;
    int state() override;
    double now() override;
    bool isPlaying() override;
    void setTraceBits(int bits) override;
    void seek(double time, const Kolm::String& mode) override;
    void setPlaybackRate(double rate) override;
    double playbackRate() override;
    Kolm::Ref<Kolm::syncMutexData> audioContextLock() override;

    // Writes text to the debug output when the host asked for any of `bits`.
    void trace(TraceBits bits, const Kolm::String& text);
    void trace(int bits, const Kolm::String& text);
    // Lets callers skip building a trace text nobody will see.
    bool isTracing(int bits) const { return (m_traceBits.load(std::memory_order_relaxed) & bits) != 0; }
    int traceBits() const { return m_traceBits.load(std::memory_order_relaxed); }

    void attachMedia(MediaFile* file);
    void detachMedia(MediaFile* file);

    // Throws the stored error once the controller has panicked.
    void checkPanic();
    // Stores the first fatal error (code 0 is no error and is ignored) and
    // releases every wait of the attached pipelines.
    void panic(const Kolm::Error& error);
    bool isPanicked() const { return m_panicked.load(std::memory_order_acquire); }
    // One pulse of a thread that waits for the clock: returns after
    // waitingPulseTime, or throws errInterrupted at once on a panic.
    void pulseWait();
    // The interrupting event of every blocking queue operation of the attached
    // pipelines: set once the controller panics.
    Kolm::SyncEvent& panicEvent() { return m_panicEvent; }

    // For a file's command that failed: panic, stop everything, then throw a
    // copy of the error.
    [[noreturn]] void handleActionXcpt(const Kolm::Error& error);
    // Seeks every attached file without touching the clock or the lock; for
    // callers already inside a command.
    void doSeek(double time, const Kolm::String& mode);

private:
    // The clock is read by reader threads while host threads change it, so its
    // fields are read and written together under m_clockLock: a reader sees
    // either the clock before a stop or after it, never a mix that would make
    // the time jump. The time itself is computed under the lock too, so a
    // reading can't be taken against a start that a stop has already frozen.
    struct Clock {
        double baseTime = 0.0;   // media time when the clock last started or stopped
        int64_t startTick = 0;   // Kolm::Timer tick when the clock last started
        bool running = false;
        double rate = 1.0;

        double at(int64_t tick) const;
    };

    Clock xClock() const;
    void xStartClock();
    // Freezes the media time where it is and stops the clock.
    void xStopClock();
    void xSetBaseTime(double time);
    void xRequireMedia() const;
    void xRefuseWhilePlaying(const char* message) const;

    // Serialises the commands and guards m_mediaFiles. Recursive: a failing
    // command stops everything from inside itself.
    Kolm::syncMutexData m_mediaLock;
    // Guards m_panicError only; never held while anything else is taken.
    Kolm::syncMutexData m_panicLock;
    mutable std::mutex m_clockLock;
    Clock m_clock;
    std::set<MediaFile*> m_mediaFiles;
    Kolm::SyncEvent m_panicEvent;
    Kolm::Error m_panicError;
    std::atomic<bool> m_panicked{false};
    std::atomic<int32_t> m_traceBits{0};
};

}  // namespace Pelto
