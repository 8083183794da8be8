#include "engine/pipeline/AVSoundTap.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "engine/pipeline/AVDecoder.h"
#include "foundation/base/Error.h"
#include "foundation/runtime/Print.h"

namespace Pelto {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Block stamps after a jump come from the container, rounded to its time
// base (milliseconds in Matroska): a block that starts this close after the
// read position continues it, rather than having a sliver of silence put in
// front of it.
constexpr double kSnap = 0.002;

double rateOf(const AVFrame* frame) { return double(frame->sample_rate); }

double endOf(const AVFrame* frame, double time) { return time + double(frame->nb_samples) / rateOf(frame); }

// Whole samples from `from` to `until` at `rate`; no limit for an open end.
int64_t samplesUntil(double from, double until, double rate) {
    const double samples = (until - from) * rate;
    if (!(samples < 4.0e18)) return std::numeric_limits<int64_t>::max();
    if (!(samples > -4.0e18)) return 0;
    return std::llround(samples);
}

// A block of `count` samples in the format and layout of `model`, either
// copied from model's samples at `offset` or silent.
Kolm::Ref<AVPictureHolder> makeBlock(const AVFrame* model, int64_t offset, int64_t count, bool silent) {
    Kolm::Ref<AVFrameHolder> holder = AVFrameHolder::factoryBlankFrame();
    AVFrame* out = holder->frame();
    out->format = model->format;
    out->sample_rate = model->sample_rate;
    out->nb_samples = int(count);
    if (av_channel_layout_copy(&out->ch_layout, &model->ch_layout) < 0 || av_frame_get_buffer(out, 0) < 0)
        throw Kolm::errMemAllocFailed("AVSoundTap: no memory for a block of sound");
    const int channels = model->ch_layout.nb_channels;
    const AVSampleFormat format = AVSampleFormat(model->format);
    if (silent)
        av_samples_set_silence(out->extended_data, 0, int(count), channels, format);
    else
        av_samples_copy(out->extended_data, model->extended_data, 0, int(offset), int(count), channels, format);
    return holder;
}

}  // namespace

AVSoundTap::AVSoundTap(AVNode* decoder, double window)
    : AVFrameFilter("soundTap", decoder),
      m_window(std::isfinite(window) && window > 0.5 ? window : 10.0),
      m_position(-kInf),
      m_knownFrom(-kInf),
      m_knownUntil(kNaN) {
    if (const auto* codec = dynamic_cast<const AVDecoder*>(decoder)) m_format.setTargetFromCodec(codec->codecContext());
}

AVSoundTap::~AVSoundTap() { shutdown(); }

// ---------------------------------------------------------------------------
// Reader thread

Kolm::Ref<AVPictureHolder> AVSoundTap::filterFrame(FrameMsg& msg) {
    const AVFrame* decoded = msg.frame ? msg.frame->frame() : nullptr;
    // Only sound that can be cut by the sample is kept.
    if (!decoded || decoded->nb_samples <= 0 || decoded->sample_rate <= 0 || decoded->ch_layout.nb_channels <= 0 ||
        !std::isfinite(msg.frameTime))
        return Kolm::Ref<AVPictureHolder>();
    AVSoundResampler::Block converted;
    try {
        converted = m_format.convert(msg.frame, msg.frameTime);
    } catch (const Kolm::Error& error) {
        if (!std::exchange(m_toldDropped, true))
            Kolm::printWarning(Kolm::String("AVSoundTap: sound dropped, a block does not convert to ") +
                                   m_format.targetText(),
                               error);
    }
    // Held back in the resampler's filter: it comes with the next block.
    if (converted.frame) xKeep(converted);
    // Nothing travels further down the sound branch.
    return Kolm::Ref<AVPictureHolder>();
}

void AVSoundTap::xKeep(const AVSoundResampler::Block& converted) {
    const AVFrame* frame = converted.frame->frame();
    std::lock_guard lock(m_mutex);
    if (m_overflow) return;
    // The decoder's blocks follow each other sample for sample, but their
    // times come rounded to the container's time base (milliseconds in
    // Matroska): a block that starts within that rounding of where the one
    // before ended continues it exactly. Cutting by the rounded time would
    // drop or repeat up to a millisecond at every block.
    double time = converted.time;
    if (!m_fresh && std::isfinite(m_knownUntil) && std::fabs(time - m_knownUntil) <= kSnap) time = m_knownUntil;
    const double end = endOf(frame, time);
    if (m_fresh) {
        m_fresh = false;
        m_knownFrom = std::min(m_knownFrom, time);
    }
    // Already handed out, or before where the host starts: not kept, but
    // the blocks after it still continue it.
    if (end <= m_position + 0.5 / rateOf(frame)) {
        m_knownUntil = end;
        return;
    }
    double base = std::isfinite(m_position) ? m_position : time;
    if (!std::isfinite(m_position) && !m_blocks.empty()) base = m_blocks.front().time;
    if (time >= base + m_window) {
        // Left out: a later read jumps back for it. Whatever comes after it
        // is left out as well, so the run never has a hole in the middle.
        m_overflow = true;
        return;
    }
    m_blocks.push_back(Block{converted.frame, time, 0});
    m_knownUntil = std::isfinite(m_knownUntil) ? std::max(m_knownUntil, end) : end;
}

void AVSoundTap::onFlushContext(double) {
    // The reader jumped: what comes next starts a new run, and the blocks
    // held may not join it without a hole. A read the host still needs
    // is fetched again.
    m_format.reset();
    std::lock_guard lock(m_mutex);
    m_blocks.clear();
    m_fresh = true;
    m_overflow = false;
    m_ended = false;
    m_knownFrom = kInf;
    m_knownUntil = kNaN;
}

void AVSoundTap::markEnded() {
    // The last samples a resampling filter holds back belong to the end.
    try {
        const AVSoundResampler::Block rest = m_format.flush();
        if (rest.frame) xKeep(rest);
    } catch (const Kolm::Error& error) {
        Kolm::printWarning(Kolm::String("AVSoundTap: the end of the sound is lost"), error);
    }
    std::lock_guard lock(m_mutex);
    // With blocks left out the end is not all there.
    if (!m_overflow) m_ended = true;
}

void AVSoundTap::markCoveredFrom(double time) {
    std::lock_guard lock(m_mutex);
    m_knownFrom = std::min(m_knownFrom, time);
}

bool AVSoundTap::satisfied(double time) const {
    std::lock_guard lock(m_mutex);
    if (m_ended || m_overflow) return true;
    // The run starts after the read position: only a jump back helps.
    if (!m_fresh && !xCovered()) return true;
    if (std::isfinite(m_knownUntil)) {
        if (m_knownUntil >= time) return true;
        // Half a window in hand: the host takes it before more is read.
        const double base = std::isfinite(m_position) ? m_position
                            : m_blocks.empty()        ? m_knownUntil
                                                      : m_blocks.front().time;
        if (m_knownUntil - base >= 0.5 * m_window) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Host thread

bool AVSoundTap::xCovered() const { return !std::isfinite(m_position) || m_position >= m_knownFrom - kSnap; }

void AVSoundTap::xDropBefore(double time) {
    while (!m_blocks.empty()) {
        const Block& block = m_blocks.front();
        const AVFrame* frame = block.frame->frame();
        if (endOf(frame, block.time) > time + 0.5 / rateOf(frame)) break;
        m_blocks.pop_front();
    }
}

void AVSoundTap::setPosition(double time) {
    if (std::isnan(time)) throw Kolm::errInvalidArgument("soundSeek: the time is not a number");
    std::lock_guard lock(m_mutex);
    // Sound before what is still held was handed out or left behind: a
    // position there has to be fetched again.
    double held = m_knownUntil;
    if (!m_blocks.empty()) {
        const Block& front = m_blocks.front();
        held = front.time + double(front.taken) / rateOf(front.frame->frame());
    }
    const bool before = std::isfinite(held) && time < held - kSnap;
    if (before && !(std::isinf(m_knownFrom) && m_knownFrom < 0.0 && !std::isfinite(m_position))) m_knownFrom = kInf;
    m_position = time;
    // A block partly handed out is cut anew from the new position.
    for (Block& block : m_blocks) block.taken = 0;
    if (std::isfinite(time)) xDropBefore(time);
}

double AVSoundTap::position() const {
    std::lock_guard lock(m_mutex);
    return m_position;
}

double AVSoundTap::readyUntil() const {
    std::lock_guard lock(m_mutex);
    if (m_ended) return kInf;
    if (m_fresh || !xCovered() || !std::isfinite(m_knownUntil)) return m_position;
    return m_knownUntil;
}

Kolm::Ref<AVPictureHolder> AVSoundTap::take(double until, Need* need) {
    if (std::isnan(until)) throw Kolm::errInvalidArgument("readSound: the time is not a number");
    std::lock_guard lock(m_mutex);
    *need = Need::Nothing;
    if (std::isfinite(m_position)) xDropBefore(m_position);
    if (m_blocks.empty()) {
        if (m_ended || m_position >= until) return Kolm::Ref<AVPictureHolder>();
        *need = m_overflow || (!m_fresh && !xCovered()) ? Need::SeekFirst : Need::ReadOn;
        return Kolm::Ref<AVPictureHolder>();
    }
    if (!xCovered()) {
        *need = Need::SeekFirst;
        return Kolm::Ref<AVPictureHolder>();
    }

    Block& block = m_blocks.front();
    const AVFrame* frame = block.frame->frame();
    const double rate = rateOf(frame);
    const int64_t samples = frame->nb_samples;
    if (!std::isfinite(m_position)) m_position = block.time;
    if (m_position >= until - 0.5 / rate) return Kolm::Ref<AVPictureHolder>();

    if (block.taken == 0) {
        int64_t offset = std::llround((m_position - block.time) * rate);
        if (offset < 0) {
            const int64_t gap = -offset;
            if (gap > int64_t(std::llround(kSnap * rate))) {
                // A hole in the sound: silence keeps what follows in time.
                const int64_t count = std::min<int64_t>(gap, samplesUntil(m_position, until, rate));
                if (count <= 0) return Kolm::Ref<AVPictureHolder>();
                m_position += double(count) / rate;
                return makeBlock(frame, 0, count, true);
            }
            offset = 0;
        }
        block.taken = offset;
    }
    const double from = block.time + double(block.taken) / rate;
    const int64_t count = std::min<int64_t>(samples - block.taken, samplesUntil(from, until, rate));
    if (count <= 0) return Kolm::Ref<AVPictureHolder>();
    Kolm::Ref<AVPictureHolder> out =
        block.taken == 0 && count == samples ? block.frame : makeBlock(frame, block.taken, count, false);
    block.taken += count;
    m_position = block.time + double(block.taken) / rate;
    if (block.taken >= samples) m_blocks.pop_front();
    return out;
}

int AVSoundTap::heldBlocks() const {
    std::lock_guard lock(m_mutex);
    return int(m_blocks.size());
}

double AVSoundTap::heldSeconds() const {
    std::lock_guard lock(m_mutex);
    double seconds = 0.0;
    for (const Block& block : m_blocks) seconds += double(block.frame->frame()->nb_samples - block.taken) / rateOf(block.frame->frame());
    return seconds;
}

}  // namespace Pelto
