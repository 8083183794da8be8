#include "engine/audio/AVAudioPlayer.h"

#include <algorithm>
#include <utility>

#include "engine/audio/AVSampleConverter.h"
#include "engine/pipeline/AVDecoder.h"
#include "engine/pipeline/StaticParams.h"
#include "foundation/base/Error.h"
#include "foundation/runtime/Print.h"
#include "foundation/time/TimeStamp.h"
#include "foundation/time/Timer.h"

namespace Pelto {

namespace {

double msecSince(int64_t tick) { return Kolm::Timer::ticksToSec(Kolm::Timer::tick() - tick) * 1000.0; }

}  // namespace

AVAudioPlayer::AVAudioPlayer(AVNode* parent, const Kolm::Ref<AL::Device>& device, double cacheMin, double cacheMax)
    : AVAudioPlayer(parent, std::make_unique<AL::Player>(device), cacheMin, cacheMax) {}

AVAudioPlayer::AVAudioPlayer(AVNode* parent, std::unique_ptr<AL::Player> player, double cacheMin, double cacheMax)
    : AVFrameFilter("audio", parent),
      AVCache("audioCache", cacheMin, cacheMax, cacheMax),
      m_player(std::move(player)) {
    if (!m_player) {
        removeMeFromDestinations();
        throw Kolm::errInvalidArgument("AVAudioPlayer: no output");
    }
    // The stream's format as its decoder was opened: sound after a seek into
    // a later part of a chained file still plays in it.
    if (const auto* decoder = dynamic_cast<const AVDecoder*>(parent))
        m_format.setTargetFromCodec(decoder->codecContext());
    startup();
}

AVAudioPlayer::~AVAudioPlayer() {
    try {
        m_player->stop();
    } catch (const Kolm::Error& error) {
        // A failing output must not take the host down with the movie.
        Kolm::printWarning(Kolm::String("AVAudioPlayer::~AVAudioPlayer()"), error);
    }
    shutdown();
    clearCache();
}

Kolm::Ref<Controller> AVAudioPlayer::xClock() const {
    Kolm::Ref<Controller> clock = controller();
    if (!clock) throw Kolm::errLogicAlgorithm("AVAudioPlayer: no controller");
    return clock;
}

void AVAudioPlayer::xTraceAudio(int bits, const Kolm::String& text) const {
    if (const Kolm::Ref<Controller> clock = controller()) clock->trace(bits, text);
}

bool AVAudioPlayer::isFloatMode() const {
    return outputFormats() == OutputFormats::DeviceFormats && AL::Device::isSupported_Float32() &&
           AL::Device::isSupported_MCFORMATS();
}

// ---------------------------------------------------------------------------
// Node hooks

void AVAudioPlayer::onThreadStopping() { m_player->stop(); }

void AVAudioPlayer::onStopRequest() { doStopPlaying(); }

void AVAudioPlayer::onFlushContext(double) {
    clearCache();
    m_format.reset();
    // What the output still holds belongs to the old position: played after
    // the seek it would be heard first, and the corrections would cut the
    // new sound to make up for it.
    if (m_player->state() != AL::Player::NoContext) {
        xTraceAudio(TraceCommands, Kolm::String("AVAudioPlayer::onFlushContext() drops the queued sound"));
        m_playing = false;
        m_player->stop();
    }
}

void AVAudioPlayer::onFinalPrepare() {
    const int64_t started = Kolm::Timer::tick();
    xTraceAudio(TraceCommands, Kolm::String("AVAudioPlayer::onFinalPrepare()"));
    // Only an output that starts empty (after a stop) needs every block
    // again. One that is still prepared holds the blocks marked queued;
    // queueing them a second time would play them twice.
    if (m_player->state() == AL::Player::NoContext) {
        Cache cache(*this);
        for (auto& [time, entry] : m_entries) static_cast<Entry&>(*entry).queued = false;
        m_fitNextBlock = true;
    }
    m_player->prepare();
    const int n = queueAL();
    xTraceAudio(TraceDrops,
                Kolm::String("onFinalPrepare() time %1 msec, queued buffers %2").a(msecSince(started), ".6g").a(n));
}

void AVAudioPlayer::onStartPlay() { doStartPlaying(true); }

// ---------------------------------------------------------------------------
// Frames

void AVAudioPlayer::xAnswer(FrameMsg& msg, const Kolm::Error& result) {
    if (msg.hasResultSet()) throw Kolm::errLogicAlgorithm("!zResulSet");
    msg.setResult(result);
}

Kolm::Ref<AVPictureHolder> AVAudioPlayer::filterFrame(FrameMsg& msg) {
    const Kolm::Ref<Controller> clock = xClock();
    const double now = clock->now();

    // Blocks a seek decodes on its way to the target end before it: nobody
    // will hear them.
    if (msg.frame && !isPassedBySeek(msg)) {
        const AVSoundResampler::Block block = xInCacheFormat(msg);
        if (block.frame) {
            if (clock->isTracing(TraceAudioBlocks))
                clock->trace(TraceAudioBlocks, Kolm::String("insert AUDIO frame now=%4 %1-%2 [%3]")
                                                   .a(block.time, ".6g")
                                                   .a(block.time + block.duration, ".6g")
                                                   .a(block.duration, ".6g")
                                                   .a(now, ".6g"));
            insertEntry(Kolm::Ref<FrameEntry>(
                new Entry(Kolm::TimeStamp::now().milleniumSec(), block.time, block.duration, block.frame)));
        }
    }

    if (isPlaying() && msg.action != NodeMsg::Play)
        doStopPlaying();
    else if (!isPlaying() && msg.action == NodeMsg::Play)
        m_playing = true;

    switch (msg.action) {
        case NodeMsg::Prepare:
            if (isReadyForPlay(now)) {
                clock->trace(TraceAudioReady,
                             Kolm::String("AVAudioPlayer is ready. last frame pts = %1").a(msg.frameTime, ".6g"));
                xAnswer(msg, Kolm::Error());
            } else {
                xAnswer(msg, Kolm::errPending());
            }
            sweepCacheWhileStopped(clock);
            break;
        case NodeMsg::Seek:
            sweepCacheWhileStopped(clock);
            break;
        case NodeMsg::Play: {
            if (clock->isPlaying()) doPlayTasks();
            // Back-pressure, as in the picture cache: the reader waits here
            // while cacheMax of sound lies ahead of the clock.
            const int64_t started = Kolm::Timer::tick();
            bool waited = false;
            while (isOverrunWhilePlaying(clock)) {
                waited = true;
                clock->pulseWait();
            }
            if (clock->isTracing(TraceDrops)) {
                Kolm::String waiting;
                if (waited) waiting = Kolm::String("WAITING %1 msec").a(msecSince(started), ".6g");
                clock->trace(TraceDrops,
                             Kolm::String("audio cache : %1, %2").a(cachedTime(clock) * 1000.0, ".6g").a(waiting));
            }
            sweepCacheWhilePlaying(clock);
            xAnswer(msg, Kolm::Error());
            break;
        }
        case NodeMsg::Stop:
            xAnswer(msg, Kolm::Error());
            sweepCacheWhileStopped(clock);
            break;
        default:
            throw Kolm::errLogicAlgorithm("AVAudioPlayer::filterFrame");
    }
    // Nothing travels further down the sound branch.
    return Kolm::Ref<AVPictureHolder>();
}

AVSoundResampler::Block AVAudioPlayer::xInCacheFormat(const FrameMsg& msg) {
    const AVFrame* frame = msg.frame->frame();
    // An empty block has no format to convert; it goes in as it is.
    if (!frame || frame->nb_samples <= 0)
        return AVSoundResampler::Block{msg.frame, msg.frameTime, msg.frameDuration};
    try {
        AVSoundResampler::Block block = m_format.convert(msg.frame, msg.frameTime);
        // A block already in the format keeps the decoder's duration.
        if (block.frame == msg.frame && msg.frameDuration > 0.0) block.duration = msg.frameDuration;
        return block;
    } catch (const Kolm::Error& error) {
        if (!std::exchange(m_toldDropped, true))
            Kolm::printWarning(Kolm::String("AVAudioPlayer: sound dropped, a block does not convert to ") +
                                   m_format.targetText(),
                               error);
        return AVSoundResampler::Block{};
    }
}

// ---------------------------------------------------------------------------
// Playing

void AVAudioPlayer::doStartPlaying(bool start) {
    m_playing = true;
    if (!start) return;
    const AL::Player::State state = m_player->state();
    if (state == AL::Player::Playing) return;
    if (state == AL::Player::Initial)
        xTraceAudio(TraceCommands, Kolm::String("start playing. current state sReady"));
    else
        xTraceAudio(TraceCommands, Kolm::String("RESTART playing. current state %1").a(int(state)));
    // The sound follows the clock's rate: pitch 2 plays a second of sound in
    // half a second, as the picture does.
    m_player->setSoundRate(static_cast<float>(xClock()->playbackRate()));
    m_player->play(0.0);
}

void AVAudioPlayer::doStopPlaying() {
    if (!isPlaying()) return;
    xTraceAudio(TraceCommands, Kolm::String("AVAudioPlayer::doStopPlaying()"));
    m_playing = false;
    m_player->stop();
}

void AVAudioPlayer::doPlayTasks() {
    const int64_t started = Kolm::Timer::tick();
    const int n = queueAL();
    if (n > 0) doStartPlaying(true);
    xTraceAudio(TraceAudioBlocks,
                Kolm::String("doPlayTasks(). alBuffers %1, process time %2 msc").a(n).a(msecSince(started), ".6g"));
}

int AVAudioPlayer::queueAL() {
    const Kolm::Ref<Controller> clock = xClock();
    const double t = clock->now();
    // The due entries are picked under the cache mutex and handed over
    // after it: host threads reading the cache need not wait for the sound
    // library. Only this thread changes the cache, so they stay valid.
    std::vector<Kolm::Ref<Entry>> due;
    {
        Cache cache(*this);
        for (auto& [time, base] : m_entries) {
            Entry& entry = static_cast<Entry&>(*base);
            if (entry.queued || !(t < entry.end()) || !(entry.time < t + m_cacheMax)) continue;
            entry.queued = true;
            due.push_back(base.cast<Entry>());
        }
    }
    for (const Kolm::Ref<Entry>& entry : due) {
        if (clock->isTracing(TraceAudioBlocks))
            clock->trace(TraceAudioBlocks, Kolm::String("... queue AL Buffer pts %1, now %2, delta %3")
                                               .a(entry->time, ".6g")
                                               .a(t, ".6g")
                                               .a(entry->time - t, ".6g"));
        queueALBuffer(*m_player, entry->frame->frame(), entry->time, entry->duration);
    }
    return int(due.size());
}

void AVAudioPlayer::queueALBuffer(AL::Player& player, AVFrame* frame, double pts, double duration) {
    if (!frame) throw Kolm::errInvalidArgument("AVAudioPlayer::queueALBuffer: no frame");
    const Kolm::Ref<Controller> clock = xClock();
    const double now = clock->now();
    const int rate = frame->sample_rate;

    if (pts + duration < now) {
        clock->trace(TraceAudioCorrections,
                     Kolm::String("SKIP sound buffer to now=%1, pts=%2").a(now, ".6g").a(pts, ".6g"));
        return;
    }

    const AVSampleConverter::Block block = AVSampleConverter::convert(frame, isFloatMode(), m_scratch);
    const AL::SampleFormat format = AL::Context::sampleFormat(block.channels, block.bytesPerSample * 8);
    const int64_t frameBytes = block.frameBytes();
    const int64_t totalBytes = block.bytes();
    const uint8_t* data = block.data;
    int64_t bytes = totalBytes;
    // While playing, drifts within the threshold are left alone: cutting
    // or padding on every small jitter would be heard. The first block of
    // an empty output, queued while the clock stands, is different: the
    // block holding the clock's position starts up to a block's length
    // before it (21 ms for 1024 samples at 48 kHz, far more for codecs with
    // long frames) and all the sound after it would keep that offset
    // against the pictures. It is fitted to the sample.
    const bool fit = std::exchange(m_fitNextBlock, false);
    const double threshold = fit ? 1.0 / std::max(rate, 1) : StaticParams::AudoiScrewCorrectionThreshold;

    // How far the end of the sound already queued lies beyond this block's
    // start, in media seconds.
    const double alQueue = player.queuedTime();
    const double delta = alQueue + now - pts;

    if (delta > threshold) {
        // The block would sound late: its start is cut so that its rest
        // sounds in time.
        const double ratio = duration > 0.0 ? delta / duration : 1.0;
        int64_t cut = ratio >= 1.0 ? totalBytes : std::min(int64_t(double(totalBytes) * ratio), totalBytes);
        cut -= cut % frameBytes;
        data += cut;
        bytes = totalBytes - cut;
        clock->trace(TraceAudioCorrections,
                     Kolm::String("SHRINK sound buffer rate=%1% shrinkTime=%7 to now=%2, alQueue=%3, pts=%4, "
                                  "queued %5 of %6 bytes")
                         .a((1.0 - ratio) * 100.0, ".1f")
                         .a(now, ".6g")
                         .a(alQueue, ".6g")
                         .a(pts, ".6g")
                         .a(static_cast<long long>(bytes))
                         .a(static_cast<long long>(totalBytes))
                         .a(delta, ".6g"));
    }

    if (delta < -threshold) {
        // The block would sound early: silence first fills the gap.
        const double gap = -delta;
        const int64_t silentSamples = int64_t(rate * gap);
        m_silence.assign(size_t(silentSamples * frameBytes), AVSampleConverter::silenceByte(block.bytesPerSample));
        if (!m_silence.empty()) player.queueSoundBuffer(format, rate, m_silence.data(), int(m_silence.size()));
        clock->trace(TraceAudioCorrections,
                     Kolm::String("SILENCE for %1 sec, alQueue=%2 to now=%3, pts=%4, silenseSamples=%5, "
                                  "alQueueAfter=%6")
                         .a(gap, ".6g")
                         .a(alQueue, ".6g")
                         .a(now, ".6g")
                         .a(pts, ".6g")
                         .a(static_cast<long long>(silentSamples))
                         .a(-1));
    }

    if (bytes <= 0) return;
    if (clock->isTracing(TraceAudioBlocks)) {
        const double queued = player.queuedTime();
        clock->trace(TraceAudioBlocks,
                     Kolm::String("%1 ... queue sound buffer: %2, pts = %1 - %3 [%4 sec, samples %7], queue = %5. "
                                  "ofs = %6. realTimeDelta=%8")
                         .a(pts, ".6g")
                         .a(now, ".6g")
                         .a(pts + duration, ".6g")
                         .a(duration, ".6g")
                         .a(queued, ".6g")
                         .a(player.currentBufferOffset(), ".6g")
                         .a(block.samples)
                         .a(now + queued - pts, ".6g"));
    }
    player.queueSoundBuffer(format, rate, data, int(bytes));
}

}  // namespace Pelto
