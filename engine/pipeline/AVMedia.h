#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/core/AbstractMediaFile.h"
#include "engine/frames/AVPictureHolder.h"
#include "engine/interface/IFrameIndex.h"
#include "engine/interface/IMediaFile.h"
#include "engine/interface/ISoundReader.h"
#include "engine/pipeline/Controller.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"
#include "foundation/base/String.h"
#include "foundation/files/Path.h"
#include "foundation/time/Timer.h"

namespace Pelto {

class AVReader;
class AVDecoderVideo;
class AVDecoderAudio;
class AVAudioPlayer;
class AVFrameCache;
class AVFrameTable;
class AVSoundTap;
class OpenMode;

// An opened sound or movie file: for the host an IMovieFile (and its image,
// sound and media views), for its controller a MediaFile. It builds the
// playback tree (reader, video decoder, optional RGB filter, frame cache)
// and turns the controller's commands into commands for the reader.
//
// The sound goes through an audio decoder to an audio player on the OpenAL
// device named by "a_device". Without a device a movie plays its pictures
// alone; a sound-only file fails to open, since it would play nothing.
// Opened with "a_read=1" the decoded sound goes to a sound tap instead, for
// the host to read (ISoundReader); no device is needed then.
//
// Host threads call every operation; the tree runs in the reader's thread.
// The host calls that move the reader or hand out frames (loadFrame,
// loadProxyFrame, the transfer protocol, setController, the sound reader's
// calls) take turns per movie: a movie has one reader, one clock position
// and one transfer frame, and two threads steering them at once would each
// undo the other's seek. The descriptions (frameCount, stream infos, the
// frame index) may come from any thread at any time.
//
// Frames handed to the host are shared copies of the cached pictures: the
// host may read and even write them, and a write never reaches what the
// cache hands out next.
class PELTO_API AVMedia : public Controller::MediaFile,
                          public virtual AbstractMediaFile,
                          public virtual IMovieFile,
                          public virtual IFrameIndex,
                          public virtual ISoundReader {
public:
    // Opens the file and builds the tree; every failure is thrown, with
    // whatever was built already torn down.
    AVMedia(const Kolm::Path& path, const Kolm::String& options);
    // Never throws and never waits for more than the reader's thread to end;
    // a failure inside is logged as a warning.
    ~AVMedia() override;

    AVMedia(const AVMedia&) = delete;
    AVMedia& operator=(const AVMedia&) = delete;

    // Controller::MediaFile
    Kolm::String mediaName() override;
    void mediaStartPrepare() override;
    void mediaWaitForReady(const Kolm::Timer& timer) override;
    void mediaPlay() override;
    void mediaSeek(double time, const Kolm::String& mode) override;
    void mediaStop() override;
    int mediaState() override;

    // IMediaFile
    Provider provider() override { return MediaProvider; }
    int64_t frameCount() const override;
    MediaType mediaType() override;
    std::vector<Kolm::Ref<IVideoStreamInfo>> videoStreamInfo() override;
    std::vector<Kolm::Ref<IAudioStreamInfo>> audioStreamInfo() override;

    // IImageFile
    Kolm::Ref<IFrameInfo> frameInfo(int index) override;
    Kolm::Ref<IFrame> loadFrame(int index) override;
    Kolm::Ref<IFrame> loadProxyFrame(int index, int width, int height) override;
    int formatCode() override { return 1000; }

    // ISoundFile
    void setController(Kolm::Ref<IController> controller) override;
    Kolm::Ref<IController> controller() override;
    void setSoundVolume(double volume) override;
    double soundVolume() override;

    // IMovieFile: the transfer protocol of a host's display loop.
    Kolm::Timer nextFrameTime() override;
    bool transferBegin() override;
    Kolm::Ref<IFrame> transferFrame() override;
    void transferEnd() override;

    // Lets the next transferBegin deliver the current frame again.
    void markAsDirt();

    // IFrameIndex: answers only for a file opened with "v_index=1".
    int64_t indexedFrameCount() override;
    double indexedFrameTime(int64_t n) override;
    double indexedFrameDuration(int64_t n) override;
    int64_t indexedFrameAt(double t) override;

    // ISoundReader (AVMediaSound.cpp): answers only for a file opened with
    // "a_read=1".
    bool soundReadable() override;
    void soundSeek(double time) override;
    double soundPosition() override;
    double soundReadyUntil() override;
    Kolm::Ref<IFrame> readSound(double until) override;

    // The stream time loadFrame(index) asks the decoder for; NaN when the
    // index lies outside a frame table's range. errInvalidArgument "Media FPS
    // can not be deduced" when no frame rate is known.
    double frameTargetTime(int64_t index) const;
    // The time rule without a frame table: the middle of frame `index` of a
    // stream that starts at `start` and runs at `fps`.
    static double frameTimeByRate(double start, double fps, int64_t index);

    // For tests and the tree's own users.
    AVReader* reader() const { return m_reader.get(); }
    AVDecoderVideo* videoDecoder() const { return m_videoDecoder; }
    AVFrameCache* frameCache() const { return m_frameCache; }
    // Null when the file plays no sound.
    AVAudioPlayer* audioPlayer() const { return m_audioPlayer; }
    // Null unless the sound is read ("a_read=1").
    AVSoundTap* soundTap() const { return m_soundTap; }
    bool isIndexed() const { return m_frameTable != nullptr; }

private:
    Kolm::Ref<Controller> xController() const;
    bool xTracing(int bits) const;
    void xTrace(int bits, const Kolm::String& text) const;
    // The description of the decoded video stream; null without one.
    Kolm::Ref<IVideoStreamInfo> xVideoStreamInfo() const;
    void xSendCommand(int action, double time, const Kolm::String& mode, Kolm::Error* answer);
    void xBuildVideo(const OpenMode& mode, int selector);
    void xBuildAudio(const OpenMode& mode, int selector);
    // Every node of the tree gets the controller.
    void xGiveTreeController(const Kolm::Ref<Controller>& controller);
    void xTeardown() noexcept;
    // With decoding ahead: waits while the reader is about to bring the
    // frame holding `time` into the cache, so that a host fetching frames in
    // order takes them as they come instead of sending a seek for each.
    // `index` is the frame's number when frames carry numbers, else -1.
    void xAwaitDecodedAhead(Controller& ctrl, double time, int64_t index);
    // loadFrame inside the host's turn.
    Kolm::Ref<IFrame> xLoadFrame(int index);
    // loadFrame with a frame table: the picture numbered `index` (shown
    // around `time`), found by its number, never a neighbour covering the
    // time; an error when it cannot be decoded.
    Kolm::Ref<AVPictureHolder> xLoadNumbered(Controller& ctrl, int index, double time);
    // Sends the reader a real seek to `time` after a fast rewind found the
    // frame gone; throws the seek's error.
    void xSeekAgain(double time);
    // A frame of the cache as the host gets it: shared until written.
    static Kolm::Ref<IFrame> xHostCopy(const Kolm::Ref<AVPictureHolder>& frame);

    // Host calls take turns (see the class comment). Recursive: loadProxyFrame
    // runs loadFrame. Timed: every wait is bounded.
    class HostTurn {
    public:
        explicit HostTurn(AVMedia& media);
        ~HostTurn();
        HostTurn(const HostTurn&) = delete;
        HostTurn& operator=(const HostTurn&) = delete;

    private:
        std::recursive_timed_mutex& m_turn;
    };
    std::recursive_timed_mutex m_hostTurn;

    Kolm::Ref<AVReader> m_reader;
    AVDecoderVideo* m_videoDecoder = nullptr;  // owned by the tree
    AVFrameCache* m_frameCache = nullptr;      // owned by the tree
    AVAudioPlayer* m_audioPlayer = nullptr;    // owned by the tree
    AVSoundTap* m_soundTap = nullptr;          // owned by the tree
    Kolm::Ref<AVPictureHolder> m_transferFrame;
    // Written by the controller's commands, read by loadFrame and the next
    // preparation, which may run on another thread than the one seeking.
    std::atomic<double> m_pendingSeekTime;
    // The controller the file was opened with. It comes back when the file
    // closes, so that closing never disturbs a shared synchronizer.
    Kolm::Ref<Controller> m_ownController;
    mutable std::mutex m_controllerMutex;
    Kolm::Ref<Controller> m_controller;
    std::unique_ptr<AVFrameTable> m_frameTable;
    bool m_attached = false;
};

}  // namespace Pelto
