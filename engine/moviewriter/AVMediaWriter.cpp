/*
 * Connects a host's movie-writing calls to the writer thread. Construction builds the AVWriter,
 * which opens the container and starts the thread, then hangs a codec-context filter and an
 * encoder under it for each stream present. appendFrame() posts or sends frames after checking the
 * recorded failure, and finish() closes everything exactly once for both finishWriting() and the
 * destructor.
 */
#include "engine/moviewriter/AVMediaWriter.h"

#include "engine/frames/FrameInfo.h"
#include "engine/moviewriter/AVCodecContextFilter.h"
#include "engine/moviewriter/AVEncoder.h"
#include "foundation/runtime/Print.h"

namespace Pelto {

AVMediaWriter::AVMediaWriter(const Kolm::Path& path, const Kolm::String& options) : AbstractMediaFile(path) {
    const OpenMode mode(options);
    // Both options default to 1; any nonzero value turns them on.
    m_runAsync = mode.intValue("run_async", 1) != 0;
    m_finishOnRelease = mode.intValue("finish_on_release", 1) != 0;
    m_controller = Kolm::Ref<Controller>(new Controller);
    if (m_controller->isTracing(TraceReadiness))
        m_controller->trace(TraceReadiness, Kolm::String("AVMediaWriter::contructing: ") + path);
    m_writer = Kolm::Ref<AVWriter>(new AVWriter(path, options, m_controller));
    m_context = m_writer->mediaContext();
    // The nodes belong to the tree from the moment they are made; the thread
    // only reads the tree once frames arrive, after this constructor.
    if (m_context->video().present) {
        // The encoder is made with the filter as its parent, so each frame passes through the
        // filter on the encoder's stream before encoding.
        m_videoFilter = new AVCodecContextFilter(m_writer.get(), m_context->video().encoder);
        m_videoEncoder = new AVEncoderVideo(m_writer.get(), AVMEDIA_TYPE_VIDEO, m_videoFilter);
    }
    if (m_context->audio().present) {
        m_audioFilter = new AVCodecContextFilter(m_writer.get(), m_context->audio().encoder);
        m_audioEncoder = new AVEncoderAudio(m_writer.get(), AVMEDIA_TYPE_AUDIO, m_audioFilter);
    }
}

AVMediaWriter::~AVMediaWriter() {
    if (m_controller->isTracing(TraceReadiness))
        m_controller->trace(TraceReadiness, Kolm::String("AVMediaWriter::destructing: ") + path());
    try {
        if (!m_finishOnRelease && !m_finished) {
            // The host asked to throw the rest away: stop the thread at once.
            m_finished = true;
            m_controller->panic(Kolm::errInterrupted("AVMediaWriter released"));
            m_writer->shutdown();
            m_context->done();
        }
        // Logged only when the host never called finishWriting(), which would already have thrown
        // it.
        const Kolm::Error failure = finish();
        if (failure.code() != 0 && !m_hostFinished) Kolm::printError(failure, Kolm::String("movie not written completely: ") + path());
    } catch (const Kolm::Error& error) {
        Kolm::printError(error, Kolm::String("AVMediaWriter release: ") + path());
    } catch (...) {
        Kolm::printError(Kolm::Error(1, "AVMediaWriter release: unexpected failure"));
    }
}

void AVMediaWriter::finishWriting() {
    // Set before finish(), so a failure the host hears here is not logged again at release.
    m_hostFinished = true;
    const Kolm::Error failure = finish();
    if (failure.code() != 0) throw failure;
}

bool AVMediaWriter::hasFailed() { return m_context->failure().code() != 0; }

Kolm::Error AVMediaWriter::finish() {
    // exchange lets only the first caller do the closing; every later call just returns the first
    // failure.
    if (m_finished.exchange(true)) return m_context->failure();
    try {
        // Sent rather than posted, so it waits behind every queued frame. The answer is the
        // context's failure after the writer thread has drained and closed.
        const Kolm::Error answer = m_writer->directSendMsg(
            Kolm::Ref<Kolm::ObjectQueue::AbstractMsg>(new RemoteCommandMsg(NodeMsg::Stop)));
        if (answer.code() != 0) m_context->recordFailure(answer);
    } catch (const Kolm::Error& error) {
        // The thread is gone (a panic): the trailer is written below for what
        // reached the file.
        m_context->recordFailure(error);
    }
    m_writer->shutdown();
    // A second done() after the writer thread's own is harmless, and it covers a thread that died
    // before reaching its own.
    m_context->done();
    return m_context->failure();
}

// Video pts count frames, so the next one is the number written; it stays 0 without a video
// stream.
int64_t AVMediaWriter::frameCount() const { return m_context->video().nextPts.load(); }

std::vector<Kolm::Ref<IVideoStreamInfo>> AVMediaWriter::videoStreamInfo() { return m_context->videoStreams(); }

std::vector<Kolm::Ref<IAudioStreamInfo>> AVMediaWriter::audioStreamInfo() { return m_context->audioStreams(); }

Kolm::Ref<IFrameInfo> AVMediaWriter::defaultWriteFormat() const {
    const uint8_t bits = 24;
    return Kolm::Ref<IFrameInfo>(new FrameInfo(0, 0, 0, RGB24, IFrameInfo::RGB, -1, 1.0, 3, 1, &bits));
}

void AVMediaWriter::xCheckFailure() const {
    const Kolm::Error failure = m_context->failure();
    if (failure.code() != 0) throw failure;
}

void AVMediaWriter::appendFrame(Kolm::Ref<IFrame> frame) {
    if (m_finished) throw Kolm::errObjectIsClosed("AVMediaWriter::appendFrame: the movie is finished");
    Kolm::Ref<AVPictureHolder> holder = frame.cast<AVPictureHolder>();
    if (!holder)
        throw Kolm::errInvalidArgument(
            "AVMediaWriter::appendFrame: the frame is not a picture or sound of this engine");
    xCheckFailure();
    const AVFrame* record = holder->frame();
    // The frame's pts becomes its time, or 0.0 when it has none: pts 7 gives 7.0.
    const double time = record && record->pts != AV_NOPTS_VALUE ? double(record->pts) : 0.0;
    Kolm::Ref<RemoteFrameMsg> msg(new RemoteFrameMsg(holder, time));
    // Async: a failure on this frame shows at a later append or at finish. Sync: the answer is the
    // context's first failure, so an earlier one also throws here.
    if (m_runAsync) {
        m_writer->directPostMsg(msg);
    } else {
        const Kolm::Error answer = m_writer->directSendMsg(msg);
        if (answer.code() != 0) throw answer;
    }
}

}  // namespace Pelto
