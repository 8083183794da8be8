#include "engine/pipeline/AVMedia.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>

#include "engine/audio/ALDevice.h"
#include "engine/audio/ALPlayer.h"
#include "engine/audio/AVAudioPlayer.h"
#include "engine/core/OpenMode.h"
#include "engine/pipeline/AVDecoder.h"
#include "engine/pipeline/AVFrameCache.h"
#include "engine/pipeline/AVFrameTable.h"
#include "engine/pipeline/AVRGBFilter.h"
#include "engine/pipeline/AVReader.h"
#include "engine/pipeline/AVSoundTap.h"
#include "engine/pipeline/NodeMsg.h"
#include "foundation/base/Error.h"
#include "foundation/runtime/Print.h"

namespace Pelto {

namespace {

constexpr double kNoTime = std::numeric_limits<double>::quiet_NaN();

// How long a host waits for the reader decoding ahead to bring any frame
// before it falls back to a seek.
constexpr double kAheadStallLimit = 1.0;

// How many frames loadFrame decodes on from where the table's time landed
// to meet the frame it was asked for.
constexpr int kMaxStepsToFrame = 16;

// How long a host call waits for another thread's call on the same movie to
// end. A call ends in bounded time on its own (every wait inside is bounded),
// so running into this means something is stuck, and saying so beats
// waiting for ever.
constexpr double kHostTurnLimit = 120.0;

Kolm::String text(const char* latin) { return Kolm::String(latin); }

}  // namespace

AVMedia::HostTurn::HostTurn(AVMedia& media) : m_turn(media.m_hostTurn) {
    if (!m_turn.try_lock_for(std::chrono::duration<double>(kHostTurnLimit)))
        throw Kolm::errTimeout(
            Kolm::String("another thread's call on this movie did not end within %1 s").a(kHostTurnLimit, ".6g"));
}

AVMedia::HostTurn::~HostTurn() { m_turn.unlock(); }

// ---------------------------------------------------------------------------
// Construction and destruction

AVMedia::AVMedia(const Kolm::Path& path, const Kolm::String& options)
    : AbstractMediaFile(path),
      m_pendingSeekTime(kNoTime),
      m_ownController(new Controller),
      m_controller(m_ownController) {
    xTrace(TraceReadiness, text("AVMedia::contructing: ") + path);
    const OpenMode mode(options);
    const int videoSelector = parseStreamIndex(mode, "v_stream");
    const int audioSelector = parseStreamIndex(mode, "a_stream");

    // The frame table's scan opens the file on a demuxer of its own, whose
    // stream analysis decodes a few pictures as the reader's does: it runs
    // beside the reader's opening instead of after it. A table nobody takes
    // (no video after all, or the opening fails) is waited for and dropped.
    const bool indexed = mode.intValue("v_index", 0) != 0 && videoSelector >= BestStream;
    std::future<std::unique_ptr<AVFrameTable>> scan;
    if (indexed) {
        const Kolm::Path scanned(path);
        scan = std::async(std::launch::async, [scanned, videoSelector] {
            return videoSelector >= 0 ? std::make_unique<AVFrameTable>(scanned, videoSelector)
                                      : std::make_unique<AVFrameTable>(scanned, AVFrameTable::Pick::DefaultVideo);
        });
    }

    // Opens the file and starts the reader's thread; if anything below
    // fails, releasing the reader stops that thread and deletes the tree.
    m_reader = Kolm::Ref<AVReader>(new AVReader(path, m_controller));
    const Kolm::Ref<AVMediaContextReader> context = m_reader->mediaContext();
    // A container in which no picture or sound stream could be described (an
    // empty FLAC, a WAV header of 0 channels, an MP4 whose track box is cut)
    // holds nothing any host can read. Opened, it would pass for a sound
    // file without streams that only fails once played.
    if (context->videoStreams().empty() && context->audioStreams().empty())
        throw Kolm::errNotSupported(Kolm::String("no video or audio stream can be read in: ") + path);

    if (videoSelector >= BestStream && !context->videoStreams().empty()) xBuildVideo(mode, videoSelector);

    if (audioSelector >= BestStream && !context->audioStreams().empty()) xBuildAudio(mode, audioSelector);

    if (indexed && m_videoDecoder) {
        // A scan of the packets on a demuxer of its own: the reader's
        // position is not disturbed. Its error is the opening's.
        m_frameTable = scan.get();
        // Where the decoder settled on another stream than the scan's
        // default pick, the table must list the decoder's.
        const int stream = m_videoDecoder->stream()->index;
        if (m_frameTable->streamIndex() != stream) m_frameTable = std::make_unique<AVFrameTable>(path, stream);
        // The scan saw every key frame, also where the container has no
        // index (MPEG-PS, -TS): the reader knows when a jump would only
        // land behind the decoded position.
        m_reader->setKeyFrameTimes(m_frameTable->keyFrameTimes());
        // The decoded frames carry the table's numbers: loadFrame(N) then
        // finds picture N itself, not whatever covers its time.
        m_videoDecoder->setFrameNumbering(m_frameTable->frameTimes());
    }

    m_controller->attachMedia(this);
    m_attached = true;
}

void AVMedia::xBuildVideo(const OpenMode& mode, int selector) {
    const double cacheMin = mode.numberValue("cacheMin", 0.25);
    const double cacheMax = mode.numberValue("cacheMax", 2.0);
    const double cacheBackward = mode.numberValue("v_cacheBackward", 1.0);
    const bool hwAccel = mode.intValue("v_hwaccel", 0) != 0;
    const bool rgb = mode.intValue("v_rgb", 1) != 0;
    const bool yuv = mode.intValue("v_yuv", 0) != 0;

    // Each node appends itself to its source, which owns it from then on; a
    // node whose constructor fails unlinks itself first.
    AVDecoderVideo* decoder = new AVDecoderVideo(m_reader.get(), selector, hwAccel);
    const AVPixelFormat format = decoder->codecContext()->pix_fmt;
    if (!rgb || (yuv && AVDecoderVideo::isYUVSupported(format))) {
        m_frameCache = new AVFrameCache(decoder, cacheMin, cacheMax, cacheBackward);
        decoder->enforceYUVCheck(true);
        xTrace(TraceReadiness, text("AVMedia without filter: PIXEL FORMAT ") + Kolm::String("%1").a(int(format)));
    } else {
        AVRGBFilter* filter = new AVRGBFilter(decoder);
        m_frameCache = new AVFrameCache(filter, cacheMin, cacheMax, cacheBackward);
        decoder->enforceYUVCheck(false);
        xTrace(TraceReadiness, text("AVMedia with RGB filter: PIXEL FORMAT ") + Kolm::String("%1").a(int(format)));
    }
    m_videoDecoder = decoder;
    // A host that fetches frames in order (one loadFrame after another)
    // asks for it: the reader then decodes ahead into the cache window
    // between two requests.
    if (mode.intValue("v_decodeAhead", 0) != 0) m_reader->setDecodeAhead(cacheMax);
}

void AVMedia::xBuildAudio(const OpenMode& mode, int selector) {
    const double cacheMin = mode.numberValue("cacheMin", 0.25);
    const double cacheMax = mode.numberValue("cacheMax", 2.0);
    // Errors of the decoder itself (a stream that cannot be decoded) are the
    // file's and propagate.
    AVDecoderAudio* decoder = new AVDecoderAudio(m_reader.get(), selector);
    if (mode.intValue("a_read", 0) != 0) {
        // The host reads the sound; the tap joins the decoder, which owns it.
        m_soundTap = new AVSoundTap(decoder, mode.numberValue("a_readWindow", 10.0));
        return;
    }
    try {
        const Kolm::Ref<AL::Device> device = AL::Device::createDevice(mode.value("a_device"));
        m_audioPlayer = new AVAudioPlayer(decoder, device, cacheMin, cacheMax);
    } catch (const Kolm::Error& error) {
        // No output: the decoder goes too, so no sound is decoded for nobody.
        m_reader->removeDestination(decoder);
        delete decoder;
        m_audioPlayer = nullptr;
        // A movie still has its pictures to show. A file of sound alone would
        // open, "play" in silence and report success: the caller hears
        // nothing and learns nothing, so the missing output is its error.
        if (!m_videoDecoder) throw;
        xTrace(TraceReadiness, Kolm::String("AVMedia plays without sound : ") + error.formatMsg());
    }
}

AVMedia::~AVMedia() { xTeardown(); }

// Closing must neither throw nor hang, and must not disturb other files on a
// shared synchronizer. The steps go on after a failure; each failure is
// logged as a warning, since there is no caller left to tell.
void AVMedia::xTeardown() noexcept {
    auto warn = [](const char* step, const Kolm::Error& error) {
        try {
            Kolm::printWarning(Kolm::String("AVMedia::~AVMedia() XCPT ") + text(step), error);
        } catch (...) {
        }
    };
    try {
        xTrace(TraceReadiness, text("AVMedia::destructing: ") + path());
    } catch (...) {
    }

    Kolm::Ref<Controller> current = xController();
    // From here on no controller command reaches this file. Detaching waits
    // for a command that is walking the controller's files right now.
    if (m_attached) {
        try {
            current->detachMedia(this);
        } catch (const Kolm::Error& error) {
            warn("detachMedia", error);
        } catch (...) {
        }
        m_attached = false;
    }

    // The tree goes back to the file's own controller before it is stopped:
    // a panic of a shared synchronizer would stop every other file on it.
    if (current != m_ownController) {
        try {
            xGiveTreeController(m_ownController);
        } catch (const Kolm::Error& error) {
            warn("setController", error);
        } catch (...) {
        }
        std::lock_guard lock(m_controllerMutex);
        m_controller = m_ownController;
    }

    // Every wait of the tree ends at once; the reader's destructor then only
    // has to collect its thread.
    try {
        m_ownController->panic(Kolm::errInterrupted(text("AVMedia::~AVMedia()")));
    } catch (const Kolm::Error& error) {
        warn("panic", error);
    } catch (...) {
    }

    m_transferFrame = nullptr;
    m_audioPlayer = nullptr;
    m_soundTap = nullptr;
    m_frameCache = nullptr;
    m_videoDecoder = nullptr;
    m_reader = nullptr;  // stops the thread and deletes the tree
    m_frameTable.reset();
}

// ---------------------------------------------------------------------------
// Helpers

Kolm::Ref<Controller> AVMedia::xController() const {
    std::lock_guard lock(m_controllerMutex);
    return m_controller;
}

bool AVMedia::xTracing(int bits) const {
    const Kolm::Ref<Controller> ctrl = xController();
    return ctrl && ctrl->isTracing(bits);
}

void AVMedia::xTrace(int bits, const Kolm::String& message) const {
    const Kolm::Ref<Controller> ctrl = xController();
    if (ctrl && ctrl->isTracing(bits)) ctrl->trace(bits, message);
}

Kolm::Ref<IVideoStreamInfo> AVMedia::xVideoStreamInfo() const {
    if (!m_videoDecoder || !m_reader) return nullptr;
    const int index = m_videoDecoder->stream()->index;
    for (const Kolm::Ref<IVideoStreamInfo>& info : m_reader->mediaContext()->videoStreams())
        if (info && info->streamIndex() == index) return info;
    return nullptr;
}

void AVMedia::xGiveTreeController(const Kolm::Ref<Controller>& controller) {
    if (!m_reader) return;
    std::vector<AVNode*> pending{m_reader.get()};
    while (!pending.empty()) {
        AVNode* node = pending.back();
        pending.pop_back();
        node->setController(controller);
        for (AVNode* next : node->destinations()) pending.push_back(next);
    }
}

void AVMedia::xSendCommand(int action, double time, const Kolm::String& mode, Kolm::Error* answer) {
    const Kolm::Ref<Kolm::ObjectQueue::AbstractMsg> msg(
        new RemoteCommandMsg(static_cast<NodeMsg::Action>(action), time, mode));
    *answer = m_reader->directSendMsg(msg);
}

// ---------------------------------------------------------------------------
// Controller side

Kolm::String AVMedia::mediaName() { return path(); }

int AVMedia::mediaState() { return m_reader ? m_reader->state() : int(Controller::StateCreated); }

void AVMedia::mediaStartPrepare() {
    xTrace(TraceCommands, text("mediaStartPrepare() enter"));
    const double time = m_pendingSeekTime.exchange(kNoTime);
    Kolm::Error answer;
    xSendCommand(NodeMsg::Prepare, time, Kolm::String(), &answer);
    if (answer.code() != 0) throw answer;
    xTrace(TraceCommands, text("mediaStartPrepare() exit"));
}

void AVMedia::mediaWaitForReady(const Kolm::Timer& timer) {
    xTrace(TraceCommands, text("mediaWaitForReady() enter"));
    const Kolm::Timer spent;
    for (;;) {
        const int state = mediaState();
        if (state == Controller::StatePrepared || state == Controller::StateEndOfFile) break;
        if (state != Controller::StatePreparing)
            throw Kolm::Error(Kolm::Error::InvalidArgument,
                              Kolm::String("waitForReady() failed. Invalid state: %1").a(state));
        if (timer.isDue()) throw Kolm::errTimeout(text("waitForReady() time out"));
        xController()->pulseWait();
    }
    xTrace(TraceCommands, Kolm::String("mediaWaitForReady() exit. time: %1")
                              .a(double(Kolm::Timer::tick() - spent.start()) / 1000.0, ".6g"));
}

void AVMedia::mediaPlay() {
    xTrace(TraceCommands, text("mediaPlay() enter"));
    Kolm::Error answer;
    xSendCommand(NodeMsg::Play, 0.0, Kolm::String(), &answer);
    if (answer.code() != 0) throw answer;
    xTrace(TraceCommands, text("mediaPlay() exit"));
}

void AVMedia::mediaStop() {
    xTrace(TraceCommands, text("mediaStop() enter"));
    const Kolm::Timer spent;
    Kolm::Error answer;
    xSendCommand(NodeMsg::Stop, 0.0, Kolm::String(), &answer);
    if (answer.code() != 0) throw answer;
    xTrace(TraceCommands, Kolm::String("mediaStop() exit. time: %1")
                              .a(double(Kolm::Timer::tick() - spent.start()) / 1000.0, ".6g"));
}

void AVMedia::mediaSeek(double time, const Kolm::String& mode) {
    // Consecutive loadFrame calls pass here each time: texts are built only
    // for a host that reads them.
    const bool tracing = xTracing(TraceSeek | TraceCommands);
    if (tracing) xTrace(TraceSeek | TraceCommands, Kolm::String("mediaSeek(%1) enter").a(time, ".6g"));
    const Kolm::Timer spent;
    // A fast rewind shows a frame the cache already holds and leaves moving
    // the reader to the next preparation. That is only right while the reader
    // is idle: a prepared reader ignores the time of the next prepare and
    // would play on from where it stopped, and only an idle reader's cache
    // holds nothing but frames decoded where they belong (a stopped play may
    // have left frames stretched over others it dropped). A seek to 0 always
    // reaches the reader.
    if (time != 0.0 && m_frameCache && mediaState() == Controller::StateIdle && m_frameCache->cachedFrame(time)) {
        m_pendingSeekTime = time;
        if (tracing) {
            xTrace(TraceSeek | TraceCommands, Kolm::String("mediaSeek(%1) FAST REWIND. time: %2")
                                                  .a(time, ".6g")
                                                  .a(double(Kolm::Timer::tick() - spent.start()) / 1000.0, ".6g"));
        }
        return;
    }
    Kolm::Error answer;
    xSendCommand(NodeMsg::Seek, time, mode, &answer);
    m_pendingSeekTime = kNoTime;
    if (tracing) {
        xTrace(TraceSeek | TraceCommands, Kolm::String("mediaSeek(%1) %3. time: %2")
                                              .a(time, ".6g")
                                              .a(double(Kolm::Timer::tick() - spent.start()) / 1000.0, ".6g")
                                              .a(answer.formatMsg()));
    }
    if (answer.code() != 0) throw answer;
}

// ---------------------------------------------------------------------------
// Host side: descriptions

int64_t AVMedia::frameCount() const {
    xController()->checkPanic();
    if (m_frameTable) return m_frameTable->frameCount();
    const Kolm::Ref<IVideoStreamInfo> info = xVideoStreamInfo();
    if (!info) throw Kolm::errNotSupported(text("frame count can not be deduced"));
    // -1 when neither the container nor a duration tells.
    const int64_t count = info->sampleCount();
    return count >= 0 ? count : -1;
}

IMediaFile::MediaType AVMedia::mediaType() { return m_videoDecoder ? MediaMovie : MediaSound; }

std::vector<Kolm::Ref<IVideoStreamInfo>> AVMedia::videoStreamInfo() { return m_reader->mediaContext()->videoStreams(); }

std::vector<Kolm::Ref<IAudioStreamInfo>> AVMedia::audioStreamInfo() { return m_reader->mediaContext()->audioStreams(); }

Kolm::Ref<IFrameInfo> AVMedia::frameInfo(int) {
    xController()->checkPanic();
    return nullptr;
}

// ---------------------------------------------------------------------------
// Host side: single frames

double AVMedia::frameTargetTime(int64_t index) const {
    if (m_frameTable) {
        if (index < 0 || index >= m_frameTable->frameCount()) return kNoTime;
        // Half-way to the next frame, but never more than half a nominal
        // frame into it: the decoder glues a gap of up to two frames onto the
        // frame after it, and a packet that tells the nominal duration while
        // the next frame comes later (a slower stretch of a variable-rate
        // file) makes the decoded frame end one nominal step after its start,
        // so the middle of the longer interval already belongs to the next
        // decoded frame.
        const double start = m_frameTable->frameTime(index);
        double offset = 0.5 * m_frameTable->frameDuration(index);
        if (!(offset >= 0.0)) offset = 0.0;
        const Kolm::Ref<IVideoStreamInfo> info = xVideoStreamInfo();
        const double fps = info ? info->rate() : kNoTime;
        if (fps > 0.0 && std::isfinite(fps)) offset = std::min(offset, 0.5 / fps);
        return start + offset;
    }
    const Kolm::Ref<IVideoStreamInfo> info = xVideoStreamInfo();
    if (!info) throw Kolm::errInvalidArgument(text("Media FPS can not be deduced"));
    return frameTimeByRate(info->startTime(), info->rate(), index);
}

double AVMedia::frameTimeByRate(double start, double fps, int64_t index) {
    // 0/0 gives NaN and a broken rate may give infinity: neither numbers a
    // frame.
    if (!(fps > 0.0) || !std::isfinite(fps)) throw Kolm::errInvalidArgument(text("Media FPS can not be deduced"));
    // The middle of frame N counted from the video's own start: a stream
    // that starts late (after audio priming, MPEG-PS and -TS clocks) still
    // has its frame 0 there, and a target half a frame away from both
    // boundaries survives time stamps rounded by the container.
    if (!std::isfinite(start)) start = 0.0;
    return start + (double(index) + 0.5) / fps;
}

Kolm::Ref<IFrame> AVMedia::xHostCopy(const Kolm::Ref<AVPictureHolder>& frame) {
    if (!frame) return nullptr;
    // The cache's pictures are frame records; anything else gets a copy of
    // its own.
    if (auto* record = dynamic_cast<const AVFrameHolder*>(frame.get())) return AVFrameHolder::sharedCopyOf(*record);
    return frame->convert(Kolm::Ref<IFrameInfo>(new FrameInfo(static_cast<const FrameInfo&>(*frame))));
}

Kolm::Ref<IFrame> AVMedia::loadFrame(int index) {
    HostTurn turn(*this);
    return xLoadFrame(index);
}

Kolm::Ref<IFrame> AVMedia::xLoadFrame(int index) {
    const Kolm::Ref<Controller> ctrl = xController();
    ctrl->checkPanic();
    if (!m_videoDecoder || !m_frameCache) throw Kolm::errObjectIsClosed(text("Media has no Video stream"));
    if (mediaState() != Controller::StateIdle) throw Kolm::errObjectIsOpened(text("Media file must be stopped"));
    if (index < 0) throw Kolm::errOutOfRange(Kolm::String("AVMedia::loadFrame: no frame %1").a(index));
    const double time = frameTargetTime(index);
    if (std::isnan(time))
        throw Kolm::errOutOfRange(Kolm::String("AVMedia::loadFrame: no frame %1 in a movie of %2 frames")
                                      .a(index)
                                      .a((long long)m_frameTable->frameCount()));
    if (m_frameTable) return xHostCopy(xLoadNumbered(*ctrl, index, time));

    // Without a table the frames are found by time: the rate's numbering is
    // all there is to go by.
    if (m_reader->decodeAheadWindow() > 0.0) xAwaitDecodedAhead(*ctrl, time, -1);
    try {
        ctrl->seek(time);
    } catch (const Kolm::Error& error) {
        // A seek past the last picture: the index is what the caller got
        // wrong.
        if (error.code() != Kolm::Error::OutOfRange) throw;
        throw Kolm::errOutOfRange(
            Kolm::String("AVMedia::loadFrame: no frame %1: %2").a(index).a(error.text()));
    }
    Kolm::Ref<AVPictureHolder> frame = m_frameCache->cachedFrame(time);
    if (!frame && m_pendingSeekTime == time) {
        xSeekAgain(time);
        frame = m_frameCache->cachedFrame(time);
    }
    // A target past the last frame reaches the end of the file without a
    // frame that holds it.
    if (!frame)
        throw Kolm::errOutOfRange(
            Kolm::String("AVMedia::loadFrame: no frame %1 at %2 s").a(index).a(time, ".6g"));
    return xHostCopy(frame);
}

void AVMedia::xSeekAgain(double time) {
    // A fast rewind found the frame cached, and the reader, decoding ahead
    // meanwhile, swept it away before it was taken: the reader decodes it
    // again.
    Kolm::Error answer;
    xSendCommand(NodeMsg::Seek, time, Kolm::String(), &answer);
    m_pendingSeekTime = kNoTime;
    if (answer.code() != 0) throw answer;
}

Kolm::Ref<AVPictureHolder> AVMedia::xLoadNumbered(Controller& ctrl, int index, double time) {
    if (m_reader->decodeAheadWindow() > 0.0) xAwaitDecodedAhead(ctrl, time, index);
    double at = kNoTime, length = kNoTime;
    Kolm::Ref<AVPictureHolder> frame = m_frameCache->cachedFrameByIndex(index, &at, &length);
    if (frame) {
        // The clock goes to where the frame is shown, which may differ from
        // where the table puts it (corrected stamps): the cache keeps what
        // surrounds the clock, and decoding ahead goes on from there.
        const double middle = at + 0.5 * std::max(0.0, length);
        ctrl.seek(middle);
        frame = m_frameCache->cachedFrameByIndex(index);
        if (frame) return frame;
        if (m_pendingSeekTime == middle) xSeekAgain(middle);
        frame = m_frameCache->cachedFrameByIndex(index);
        if (frame) return frame;
    }
    ctrl.seek(time);
    frame = m_frameCache->cachedFrameByIndex(index);
    if (!frame && m_pendingSeekTime == time) {
        xSeekAgain(time);
        frame = m_frameCache->cachedFrameByIndex(index);
    }
    // The frame at the table's time is another picture when the decoder
    // shows pictures elsewhere than their stamps say (pieces spliced with
    // stamps that step back, a lost picture whose neighbour was stretched
    // over its time): decoding on from there, frame by frame, meets it or
    // passes it.
    auto stepTo = [&](int64_t steps) {
        for (int64_t step = 0; !frame && step < steps; ++step) {
            const int64_t passed = m_frameCache->highestIndex();
            if (passed < 0 || passed >= index) return;
            const double end = m_frameCache->cachedEnd();
            if (!std::isfinite(end)) return;
            try {
                ctrl.seek(end + 1e-6);
            } catch (const Kolm::Error& error) {
                // The end of the stream before the frame came.
                if (error.code() != Kolm::Error::OutOfRange) throw;
                return;
            }
            frame = m_frameCache->cachedFrameByIndex(index);
            // No frame came: nothing more comes this way.
            if (!frame && m_frameCache->highestIndex() <= passed) return;
        }
    };
    stepTo(kMaxStepsToFrame);
    if (!frame) {
        // A jump by time lands in the wrong piece of a spliced file (the
        // time is in both): decoding starts again from the key frame the
        // table says the frame needs, and goes on to it.
        const int64_t key = m_frameTable->keyFrameBefore(index);
        const int64_t passed = m_frameCache->highestIndex();
        if (key >= 0 && (passed < key || passed > index)) {
            ctrl.seek(frameTargetTime(key));
            frame = m_frameCache->cachedFrameByIndex(index);
            stepTo(index - key + 1);
        }
    }
    if (frame) return frame;
    const int64_t passed = m_frameCache->highestIndex();
    if (passed > index)
        throw Kolm::Error(errDecodeFailed().code(),
                          Kolm::String("AVMedia::loadFrame: frame %1 could not be decoded (damaged data): the "
                                       "decoder went on to frame %2 without it")
                              .a(index)
                              .a((long long)passed));
    throw Kolm::errOutOfRange(Kolm::String("AVMedia::loadFrame: no frame %1 could be decoded at %2 s")
                                  .a(index)
                                  .a(time, ".6g"));
}

void AVMedia::xAwaitDecodedAhead(Controller& ctrl, double time, int64_t index) {
    const double window = m_reader->decodeAheadWindow();
    auto cached = [&] {
        return bool(index >= 0 ? m_frameCache->cachedFrameByIndex(index) : m_frameCache->cachedFrame(time));
    };
    // Whether the reader passed the frame on already (and it was swept, or
    // it never came): then only a seek brings it. The decoder numbers a
    // frame before the filters below it are done with it, so only a later
    // number says the frame had its chance to reach the cache.
    auto passed = [&] {
        const int64_t last = m_videoDecoder->lastIndex();
        if (index >= 0 && last >= 0) return last > index;
        return !(m_reader->decodedAheadTo() <= time + 1e-9);
    };
    if (cached()) return;
    // Only a frame the reader is about to pass on is worth waiting for: one
    // it passed already or one beyond its window takes a seek, and so does
    // everything once it stops decoding ahead (NaN).
    if (std::isnan(m_reader->decodedAheadTo()) || passed() || time >= ctrl.now() + window) return;
    // The request makes the reader decode on to the frame; it is withdrawn
    // on every way out, so that a later request is never served by a stale
    // one.
    struct Request {
        AVReader& reader;
        ~Request() { reader.requestAhead(kNoTime); }
    } request{*m_reader};
    m_reader->requestAhead(time, index);
    // Damage can keep the decoder busy without any frame coming out; a wait
    // that saw no frame for that long gives up and seeks, which either
    // finds the frame or reports why not.
    Kolm::Timer stalled(kAheadStallLimit);
    for (;;) {
        const uint64_t seen = m_frameCache->insertions();
        if (cached()) return;
        if (std::isnan(m_reader->decodedAheadTo()) || passed()) return;
        ctrl.checkPanic();
        if (stalled.isDue()) {
            xTrace(TraceSeek, Kolm::String("decoding ahead brought no frame for %1 s: seeking").a(kAheadStallLimit));
            return;
        }
        if (m_frameCache->waitForInsertion(seen, StaticParams::waitingPulseTime)) stalled = Kolm::Timer(kAheadStallLimit);
    }
}

Kolm::Ref<IFrame> AVMedia::loadProxyFrame(int index, int width, int height) {
    HostTurn turn(*this);
    const Kolm::Ref<IFrame> frame = xLoadFrame(index);
    if (!frame) throw Kolm::errLogicAlgorithm(text("AVMedia::loadProxyFrame() !frmRes"));
    static const uint8_t bits[] = {24};
    FrameInfo target(frame->width(), frame->height(), 0, RGB24, IFrameInfo::RGB, CstUnknown, 1.0, 3, 1, bits);
    target.resizeWithAspect(width, height, true);
    return frame->convert(Kolm::Ref<IFrameInfo>(new FrameInfo(target)));
}

// ---------------------------------------------------------------------------
// Host side: controller and sound

void AVMedia::setController(Kolm::Ref<IController> controller) {
    HostTurn turn(*this);
    const Kolm::Ref<Controller> current = xController();
    current->checkPanic();
    const Kolm::Ref<Controller> next = controller.cast<Controller>();
    if (!next) throw Kolm::errInvalidArgument(text("AVMedia::setController() : not an engine controller"));
    if (next == current) return;
    if (m_attached) current->detachMedia(this);
    m_attached = false;
    xGiveTreeController(next);
    try {
        next->attachMedia(this);
    } catch (...) {
        // Back where it was, so the file stays usable.
        xGiveTreeController(current);
        current->attachMedia(this);
        m_attached = true;
        throw;
    }
    m_attached = true;
    std::lock_guard lock(m_controllerMutex);
    m_controller = next;
}

Kolm::Ref<IController> AVMedia::controller() { return xController(); }

void AVMedia::setSoundVolume(double volume) {
    xController()->checkPanic();
    if (m_audioPlayer) m_audioPlayer->player().setSoundVolume(float(volume));
}

double AVMedia::soundVolume() {
    xController()->checkPanic();
    return m_audioPlayer ? double(m_audioPlayer->player().volume()) : 0.0;
}

// ---------------------------------------------------------------------------
// Host side: transfer protocol

Kolm::Timer AVMedia::nextFrameTime() {
    HostTurn turn(*this);
    const Kolm::Ref<Controller> ctrl = xController();
    ctrl->checkPanic();
    if (!m_frameCache) throw Kolm::errObjectIsClosed(text("nextFrameTime() : !zFrameCache"));
    const double now = ctrl->now();
    double next = m_frameCache->nextFramePts(now);
    if (next < 0) {
        // Nothing shown now (before the first frame, or the clock ran ahead
        // of the cache): the first frame to come is the one to wait for.
        double first = kNoTime;
        if (m_frameCache->firstFrameFrom(now, &first)) next = first;
    }
    // Media seconds pass `rate` times faster than the wall clock while
    // playing.
    const double rate = ctrl->isPlaying() ? ctrl->playbackRate() : 1.0;
    if (next >= 0 && std::isfinite(next)) return Kolm::Timer(std::max(0.0, (next - now) / rate));
    // Nothing known to wait for: look again after a pulse, never sleep for
    // ever.
    return Kolm::Timer(StaticParams::waitingPulseTime);
}

bool AVMedia::transferBegin() {
    HostTurn turn(*this);
    const Kolm::Ref<Controller> ctrl = xController();
    ctrl->checkPanic();
    if (!m_frameCache) throw Kolm::errObjectIsClosed(text("transferBegin() : !zFrameCache"));
    const double now = ctrl->now();
    const Kolm::Ref<AVPictureHolder> frame = m_frameCache->cachedFrame(now);
    if (frame) {
        if (frame == m_transferFrame) {
            xTrace(TraceTransfer, text("transferBegin(), same"));
            return false;
        }
        if (xTracing(TraceTransfer)) xTrace(TraceTransfer, Kolm::String("transferBegin(), pts=%1").a(now, ".6g"));
        m_transferFrame = frame;
        return true;
    }
    // The play is over where the reader has read everything and no picture
    // is left from now on. A picture still to come (the first one of a
    // stream that starts late, in a short file read whole into the cache;
    // the next one after a damaged stretch) is shown when its time comes.
    if (mediaState() == Controller::StateEndOfFile && !m_frameCache->firstFrameFrom(now)) {
        xTrace(TraceCommands, text("EOF reached! Stoping.."));
        ctrl->stop();
    }
    xTrace(TraceTransfer, text("transferBegin(), NULL"));
    m_transferFrame = nullptr;
    return false;
}

Kolm::Ref<IFrame> AVMedia::transferFrame() {
    HostTurn turn(*this);
    xController()->checkPanic();
    if (!m_transferFrame) throw Kolm::errObjectIsClosed(text("AVMedia::transferFrame() !zTransferFrame"));
    return xHostCopy(m_transferFrame);
}

void AVMedia::transferEnd() {
    HostTurn turn(*this);
    xController()->checkPanic();
    // The frame stays held: the next transferBegin compares against it.
    if (!m_transferFrame) throw Kolm::errObjectIsClosed(text("AVMedia::transferEnd() !zTransferFrame"));
}

void AVMedia::markAsDirt() {
    HostTurn turn(*this);
    xController()->checkPanic();
    m_transferFrame = nullptr;
}

// ---------------------------------------------------------------------------
// IFrameIndex

int64_t AVMedia::indexedFrameCount() { return m_frameTable ? m_frameTable->frameCount() : -1; }

double AVMedia::indexedFrameTime(int64_t n) { return m_frameTable ? m_frameTable->frameTime(n) : kNoTime; }

double AVMedia::indexedFrameDuration(int64_t n) { return m_frameTable ? m_frameTable->frameDuration(n) : kNoTime; }

int64_t AVMedia::indexedFrameAt(double t) { return m_frameTable ? m_frameTable->frameAt(t) : -1; }

}  // namespace Pelto
