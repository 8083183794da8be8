#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "engine/pipeline/AVMediaContext.h"
#include "engine/pipeline/AVNode.h"
#include "engine/pipeline/AVPacketHolder.h"
#include "engine/pipeline/Controller.h"
#include "engine/pipeline/StaticParams.h"
#include "foundation/base/Error.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"
#include "foundation/base/String.h"
#include "foundation/files/Path.h"
#include "foundation/threads/SyncSimpleEvent.h"

namespace Pelto {

class AVDecoder;
class AVDecoderVideo;
class AVDecoderAudio;

// The root of a playback tree: owns the container and the tree's thread
// ("av_reader"), executes the host's commands (prepare, seek, play, stop)
// and feeds the packets it reads to the decoders below it. What happens with
// the decoders' answers depends on the command; each command drives the
// reading with its own packet delegate.
class PELTO_API AVReader : public AVRootNode {
public:
    enum State : int32_t {
        Created = 0,
        Idle = 1,       // nothing prepared; also after every seek
        Preparing = 2,  // reading until every decoder is ready
        Prepared = 3,
        Playing = 4,
        EndOfFile = 5,  // playing reached the end of the file
        Seeking = 6,
    };

    // Seek flag bits of a SeekTry, also carried by the packets of a seek.
    enum SeekFlags : int32_t {
        SeekRanged = 1,      // avformat_seek_file instead of av_seek_frame
        SeekStrict = 2,      // no retry with AVSEEK_FLAG_ANY
        SeekPermissive = 4,  // the closest frame reached will do
        SeekBeforeKey = 8,   // the point lies just before the key frame the target needs
    };

    // What a command does with each packet read; a null packet is the end
    // of the file. Delegates end the reading loop that drives them by
    // throwing a Kolm::Error with code 0.
    class PELTO_API ProcessPacketDelegate {
    public:
        virtual ~ProcessPacketDelegate();
        virtual void processPacket(AVPacket* packet, double dtsTime, double ptsTime) = 0;
    };

    // Reads until every decoder has answered a packet with success.
    class PELTO_API PrepareDelegate : public ProcessPacketDelegate {
    public:
        explicit PrepareDelegate(AVReader* reader);
        void processPacket(AVPacket* packet, double dtsTime, double ptsTime) override;

    private:
        AVReader* m_reader;
        std::map<int, bool> m_ready;  // stream index -> ready
    };

    class PELTO_API PlayPacketDelegate : public ProcessPacketDelegate {
    public:
        explicit PlayPacketDelegate(AVReader* reader);
        void processPacket(AVPacket* packet, double dtsTime, double ptsTime) override;

    private:
        AVReader* m_reader;
    };

    // Reads until the video decoder reports the frame holding the target.
    class PELTO_API SeekVideoPacketDelegate : public ProcessPacketDelegate {
    public:
        SeekVideoPacketDelegate(AVReader* reader, AVDecoderVideo* video, double target, int32_t flags);
        void processPacket(AVPacket* packet, double dtsTime, double ptsTime) override;
        // Whether the loop ended at the end of the file.
        bool reachedEnd() const { return m_reachedEnd; }

    private:
        AVReader* m_reader;
        AVDecoderVideo* m_video;
        bool m_reachedEnd = false;
        double m_target;
        int32_t m_flags;
    };

    // Decodes on past a seek's target while the reader waits for the next
    // command: every packet goes to every decoder as a packet of that seek,
    // so the frames after the target reach the caches exactly as a seek
    // decoding forward would hand them on. Decoding errors and the frames'
    // verdicts do not matter here; the end of the file ends the loop.
    class PELTO_API AheadPacketDelegate : public ProcessPacketDelegate {
    public:
        AheadPacketDelegate(AVReader* reader, AVDecoderVideo* video, double target);
        void processPacket(AVPacket* packet, double dtsTime, double ptsTime) override;

    private:
        AVReader* m_reader;
        AVDecoderVideo* m_video;
        double m_target;
    };

    // Flag of a ReadSound command: jump to the time first, then decode.
    static constexpr int32_t SoundSeekFirst = 1;

    // One seek attempt: where to jump and how, and where it landed.
    struct SeekTry {
        double target;
        double seekPoint;
        int32_t flags;
        double reached;  // the video decoder's frame time after trying; NaN until then

        SeekTry(double t, double point, int32_t f);
    };
    using SeekTries = std::vector<SeekTry>;

    // Opens the file and starts the thread; errTimeout "Wait for AVReader
    // failed" when the thread does not come up within 60 s.
    AVReader(const Kolm::Path& path, const Kolm::Ref<Controller>& controller);
    ~AVReader() override;

    virtual Kolm::Ref<AVMediaContextReader> mediaContext() const;

    // Read by host threads without locking.
    State state() const { return m_state.load(std::memory_order_acquire); }

    // The tree's decoders, typed; null when absent.
    AVDecoderVideo* videoDecoder();
    AVDecoderAudio* audioDecoder();

    void onThreadStarted() override;
    void onMessage(NodeMsg& msg) override;

    // Runs one remote command and answers its sender once; true when the
    // command ends the activity in progress.
    bool handleCmd(NodeMsg& msg);
    // Reads one packet and gives it to the delegate (the end of the file
    // drains the decoders first).
    void readPacket(ProcessPacketDelegate& delegate);
    void flushContext(double time);
    void doFinalPrepare();

    // The seek machinery.
    void doSeek(double time, const Kolm::String& mode);
    bool executeSeek(AVDecoderVideo* video, SeekTries& tries, bool permissive);
    bool avTryVideoSeek(AVDecoderVideo* video, double target, double seekPoint, int flags);
    void avSeekStream(AVDecoder* decoder, double target, double seekPoint, int flags);
    // The attempts of a seek to `target` in a video stream starting at
    // `start`, first list and fallback list.
    static SeekTries seekAttempts(double target, double start, bool permissive);
    static SeekTries seekFallbackAttempts(double target, double start, bool permissive);
    // When both lists fail: jumps further back, to the key frame before the
    // target when it is known, else in growing steps, and last to the
    // stream's start, from where decoding always reaches the target.
    SeekTries seekLastResortAttempts(AVDecoderVideo* video, double target, double start, bool permissive);

    // The presentation times of the video stream's key frames, ascending,
    // when the caller knows them exactly (a scan of the packets); they take
    // precedence over the container's index when deciding whether decoding
    // forward beats a jump. Set it before the first seek.
    void setKeyFrameTimes(std::vector<double> times);
    // The time of the key frame a container jump to `seekPoint` would start
    // decoding from (the last one at or before it), or NaN when neither the
    // known key frames nor a trustworthy container index tell.
    double keyFrameBefore(AVDecoderVideo* video, double seekPoint);
    // Where the frame table knows the key frame a target needs and the
    // container seeks by time stamps alone, a jump just before that key
    // frame; NaN otherwise.
    double pointBeforeKeyFrame(AVDecoderVideo* video, double target);

    // Decoding ahead between commands: after a seek that reached its target
    // the reader goes on decoding, while no command waits, until the frames
    // passed on reach `seconds` past the clock, and again whenever the clock
    // moves on (a host stepping through the cached frames). A host that
    // fetches frames one after another then finds the next one cached, and
    // the decoder's threads never run dry between two requests. 0 (the
    // default) turns it off: the reader idles after every seek.
    void setDecodeAhead(double seconds) { m_aheadWindow.store(seconds, std::memory_order_relaxed); }
    double decodeAheadWindow() const { return m_aheadWindow.load(std::memory_order_relaxed); }
    // While the reader decodes ahead: the end of the last frame it passed on
    // (a frame holding a later time is still to come); NaN otherwise, and
    // NaN for good until the next seek once decoding ahead has stopped (the
    // end of the file, damage, a command).
    double decodedAheadTo() const { return m_aheadReached.load(std::memory_order_acquire); }
    // A host thread waiting for frame `index` (FrameMsg::index; -1 when the
    // frames carry no numbers) at `time` says so: the reader then decodes on
    // until that frame is passed on, wherever the clock stands, instead of
    // idling until the clock comes closer (which it never does while the
    // host waits). NaN withdraws the request.
    void requestAhead(double time, int64_t index = -1) {
        m_aheadWantedIndex.store(index, std::memory_order_release);
        m_aheadWanted.store(time, std::memory_order_release);
    }
    // Packets read while decoding ahead (for tests).
    int64_t packetsReadAhead() const { return m_packetsAhead.load(std::memory_order_relaxed); }

    // Container seeks done so far (for tests and traces).
    int containerSeekCount() const { return m_containerSeeks.load(std::memory_order_relaxed); }
    // Commands waiting in the queue.
    int pendingCommands() const { return queue.size(); }

protected:
    bool onPrepare(NodeMsg& msg);
    bool onSeek(NodeMsg& msg);
    bool onPlay(NodeMsg& msg);
    bool onStop(NodeMsg& msg);
    // Decodes sound for a sound reader (AVReaderSound.cpp): msg.time is the
    // time to reach; with SoundSeekFirst in msg.flags the reading jumps back
    // to that time first.
    bool onReadSound(NodeMsg& msg);

private:
    // Thrown through the seek machinery when a stop or a new seek arrives
    // during a seek: finishing the old one would be wasted work.
    struct SeekAbandoned {};

    void xSetState(State state) { m_state.store(state, std::memory_order_release); }
    void xAnswer(NodeMsg& msg, const Kolm::Error& result);
    void xTrace(int bits, const Kolm::String& text);
    bool xTracing(int bits);
    // Runs a command taken from the queue inside a long handler; makes sure
    // its sender gets exactly one answer. True when it ended the activity.
    bool xHandleQueued(const Kolm::Ref<Kolm::ObjectQueue::AbstractMsg>& msg);
    // A command that arrived while a seek ran: handled once the seek is
    // abandoned. True when there was one and it ended the activity.
    bool xHandleKeptCommand();
    // avTryVideoSeek; without `mayDecodeOn` it always jumps.
    bool xTryVideoSeek(AVDecoderVideo* video, double target, double seekPoint, int flags, bool mayDecodeOn);
    // A command seen by a seek's reading loop.
    void xCommandDuringSeek(const Kolm::Ref<Kolm::ObjectQueue::AbstractMsg>& msg);
    void xDrain(ProcessPacketDelegate& delegate);
    // The error a seek whose every attempt failed reports: the first real
    // cause an attempt met (a decoder's error, a format nobody converts),
    // else why the attempts found nothing.
    Kolm::Error xSeekFailure(double target) const;
    // Whether the reader should decode ahead now (see setDecodeAhead).
    bool xDecodeAheadWanted();
    // Decodes ahead until a command arrives (kept for onMessage), the end of
    // the file or a failure; waits in short slices while far enough ahead.
    void xDecodeAhead();
    bool xPanicked();

    std::atomic<State> m_state{Created};
    Kolm::Ref<AVMediaContextReader> m_context;
    Kolm::SyncSimpleEvent m_started;
    Kolm::Ref<Kolm::ObjectQueue::AbstractMsg> m_keptCommand;
    AVPacketHolder m_packet;  // reused by every read
    std::atomic<int> m_containerSeeks{0};
    std::atomic<double> m_aheadWindow{0.0};
    // The target of the last seek that reached it, while decoding ahead from
    // there may go on; NaN otherwise. Reader thread only.
    double m_aheadTarget = std::numeric_limits<double>::quiet_NaN();
    std::atomic<int64_t> m_packetsAhead{0};
    std::atomic<double> m_aheadReached{std::numeric_limits<double>::quiet_NaN()};
    std::atomic<double> m_aheadWanted{std::numeric_limits<double>::quiet_NaN()};
    std::atomic<int64_t> m_aheadWantedIndex{-1};
    // The first error of the current seek's attempts, and whether one of
    // them read to the end of the file finding nothing. Reader thread only.
    Kolm::Error m_seekCause;
    bool m_seekReachedEnd = false;
    std::mutex m_keyFramesMutex;
    std::vector<double> m_keyFrameTimes;
};

}  // namespace Pelto
