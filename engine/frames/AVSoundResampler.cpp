/*
 * Converts decoded sound blocks to one target format, fixed by setTarget, by setTargetFromCodec or
 * by the first block converted. For each block, convert decides whether the running libswresample
 * filter continues, must first be drained because the input format changed, or is dropped at a
 * hole in the stamps. xStart builds the filter for the block's input format, xRun converts into
 * m_out and grows it, and xTakeOut moves m_out into a new AVFrameHolder with its stamp. m_inNext
 * carries the expected start of the next block from call to call; reset and xDropFilter clear it
 * or the filter, and flush drains what the filter still holds.
 */
#include "engine/frames/AVSoundResampler.h"

#include <cmath>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

#include "foundation/base/Error.h"

namespace Pelto {

namespace {

// Block stamps come rounded to the container's time base (milliseconds in
// Matroska and Ogg): a block that starts this close to where the one before
// ended continues it.
constexpr double kContinuity = 0.005;

// Frees what av_samples_alloc_array_and_samples made: first the sample buffer behind data[0], then
// the pointer array. When allocation failed, data stays null and the guard skips data[0].
struct SamplesFree {
    uint8_t** data = nullptr;
    ~SamplesFree() {
        if (data) av_freep(&data[0]);
        av_freep(&data);
    }
};

// A layout that names its channels: a bare count (a WAV without a channel
// mask) gets the usual layout of that count, which libswresample can mix.
void copyOrderedLayout(AVChannelLayout* to, const AVChannelLayout& from) {
    // Releases whatever `to` held before (a previous target) so the new layout does not leak it.
    // An unspecified order or an invalid layout gets the default layout of its channel count.
    av_channel_layout_uninit(to);
    if (from.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&from) == 0)
        av_channel_layout_default(to, from.nb_channels);
    else if (av_channel_layout_copy(to, &from) < 0)
        throw Kolm::errMemAllocFailed("AVSoundResampler: no memory for a channel layout");
}

// av_channel_layout_compare returns 0 for equal layouts; the channel counts are compared as well.
bool sameLayout(const AVChannelLayout& a, const AVChannelLayout& b) {
    return a.nb_channels == b.nb_channels && av_channel_layout_compare(&a, &b) == 0;
}

Kolm::String layoutText(const AVChannelLayout& layout) {
    char text[128] = {};
    // Falls back to the bare channel count when the layout cannot be described.
    if (av_channel_layout_describe(&layout, text, sizeof text) < 0)
        return Kolm::String("%1 channels").a(layout.nb_channels);
    return Kolm::String(text);
}

Kolm::String formatText(const AVChannelLayout& layout, int rate, AVSampleFormat format) {
    const char* name = av_get_sample_fmt_name(format);
    return Kolm::String("%1 Hz %2 %3").a(rate).a(layoutText(layout)).a(Kolm::String(name ? name : "?"));
}

}  // namespace

AVSoundResampler::AVSoundResampler() = default;

AVSoundResampler::~AVSoundResampler() {
    reset();
    av_channel_layout_uninit(&m_targetLayout);
    av_frame_free(&m_out);
}

void AVSoundResampler::setTarget(const AVChannelLayout& layout, int sampleRate, AVSampleFormat format) {
    // Rejects any sample format outside FFmpeg's valid enum range, as well as empty layouts and
    // rates.
    if (layout.nb_channels <= 0 || sampleRate <= 0 || format <= AV_SAMPLE_FMT_NONE || format >= AV_SAMPLE_FMT_NB)
        throw Kolm::errInvalidArgument(Kolm::String("AVSoundResampler: no sound format in %1 channels at %2 Hz")
                                           .a(layout.nb_channels)
                                           .a(sampleRate));
    // A running filter was built for the old output, so it is dropped before the target changes.
    reset();
    copyOrderedLayout(&m_targetLayout, layout);
    m_targetRate = sampleRate;
    m_targetFormat = format;
}

bool AVSoundResampler::setTargetFromCodec(const AVCodecContext* codec) {
    if (!codec || codec->sample_rate <= 0 || codec->ch_layout.nb_channels <= 0 ||
        codec->sample_fmt == AV_SAMPLE_FMT_NONE)
        return false;
    setTarget(codec->ch_layout, codec->sample_rate, codec->sample_fmt);
    return true;
}

Kolm::String AVSoundResampler::targetText() const {
    if (!hasTarget()) return Kolm::String("no format yet");
    return formatText(m_targetLayout, m_targetRate, m_targetFormat);
}

bool AVSoundResampler::isTargetFormat(const AVFrame* frame) const {
    // Rate and sample format must match exactly before layouts are compared.
    if (!frame || frame->sample_rate != m_targetRate || frame->format != m_targetFormat) return false;
    if (sameLayout(frame->ch_layout, m_targetLayout)) return true;
    // A bare count matches the usual layout it stands for.
    if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) return false;
    // For example, a 2-channel frame with unspecified order is compared as the default stereo
    // layout.
    AVChannelLayout usual{};
    av_channel_layout_default(&usual, frame->ch_layout.nb_channels);
    const bool same = sameLayout(usual, m_targetLayout);
    av_channel_layout_uninit(&usual);
    return same;
}

void AVSoundResampler::reset() {
    xDropFilter();
    // With a NaN m_inNext, a stamped block does not count as continuing. A NaN-stamped block still
    // continues.
    m_inNext = std::numeric_limits<double>::quiet_NaN();
}

void AVSoundResampler::xDropFilter() {
    swr_free(&m_swr);
    av_channel_layout_uninit(&m_inLayout);
    m_inRate = 0;
    m_inFormat = AV_SAMPLE_FMT_NONE;
}

bool AVSoundResampler::xContinues(double time) const {
    if (std::isnan(time)) return true;
    // For example, with m_inNext at 1.000, a block stamped 1.004 continues the run, while one
    // stamped 1.006 does not.
    return std::isfinite(time) && std::isfinite(m_inNext) && std::fabs(time - m_inNext) <= kContinuity;
}

void AVSoundResampler::xStart(const AVFrame* frame) {
    xDropFilter();
    AVChannelLayout inLayout{};
    // The input layout is kept in a local until the filter initialises, so a failure leaves no
    // half-set state.
    copyOrderedLayout(&inLayout, frame->ch_layout);
    const AVSampleFormat inFormat = AVSampleFormat(frame->format);
    SwrContext* swr = swr_alloc();
    if (!swr) {
        av_channel_layout_uninit(&inLayout);
        throw Kolm::errMemAllocFailed("swr_alloc: Could not allocate resampler context");
    }
    av_opt_set_chlayout(swr, "in_chlayout", &inLayout, 0);
    av_opt_set_int(swr, "in_sample_rate", frame->sample_rate, 0);
    av_opt_set_sample_fmt(swr, "in_sample_fmt", inFormat, 0);
    av_opt_set_chlayout(swr, "out_chlayout", &m_targetLayout, 0);
    av_opt_set_int(swr, "out_sample_rate", m_targetRate, 0);
    av_opt_set_sample_fmt(swr, "out_sample_fmt", m_targetFormat, 0);
    if (swr_init(swr) < 0) {
        swr_free(&swr);
        const Kolm::String from = formatText(inLayout, frame->sample_rate, inFormat);
        av_channel_layout_uninit(&inLayout);
        throw Kolm::errNotSupported(
            Kolm::String("swr_init: sound of %1 cannot be converted to %2").a(from).a(targetText()));
    }
    m_swr = swr;
    // The struct copy takes over the layout's allocations. The local is not uninitialised
    // afterwards, so m_inLayout becomes its only owner.
    m_inLayout = inLayout;
    m_inRate = frame->sample_rate;
    m_inFormat = inFormat;
}

void AVSoundResampler::xRun(const uint8_t* const* data, int samples) {
    // Input samples still held in the filter plus the new ones, counted at the input rate.
    const int64_t pending = swr_get_delay(m_swr, m_inRate) + samples;
    // Nothing to convert and no drain was asked for.
    if (pending <= 0 && !data) return;
    // Output room is rounded up, plus a margin. For example, 1024 pending samples going from 44100
    // to 48000 Hz gives 1115 + 16 = 1131.
    const int room = int(av_rescale_rnd(pending, m_targetRate, m_inRate, AV_ROUND_UP)) + 16;
    const int channels = m_targetLayout.nb_channels;
    SamplesFree converted;
    if (av_samples_alloc_array_and_samples(&converted.data, nullptr, channels, room, m_targetFormat, 0) < 0)
        throw Kolm::errMemAllocFailed("AVSoundResampler: no memory for converted samples");
    // A null data pointer with zero samples makes swr_convert drain the filter.
    const int got = swr_convert(m_swr, converted.data, room, const_cast<const uint8_t**>(data), samples);
    if (got < 0) throw Kolm::Error(1, Kolm::String("swr_convert: Could not convert the samples from %1 to %2")
                                          .a(formatText(m_inLayout, m_inRate, m_inFormat))
                                          .a(targetText()));
    if (got == 0) return;
    const int have = m_out ? m_out->nb_samples : 0;
    // The block grows by what came out; blocks are short (a few thousand
    // samples), so a copy per growth costs little.
    AVFrame* grown = av_frame_alloc();
    if (!grown) throw Kolm::errMemAllocFailed("AVSoundResampler: av_frame_alloc");
    grown->format = m_targetFormat;
    grown->sample_rate = m_targetRate;
    grown->nb_samples = have + got;
    if (av_channel_layout_copy(&grown->ch_layout, &m_targetLayout) < 0 || av_frame_get_buffer(grown, 0) < 0) {
        av_frame_free(&grown);
        throw Kolm::errMemAllocFailed("AVSoundResampler: no memory for a block of sound");
    }
    // Earlier output goes first, and the new samples follow at offset `have`.
    if (have > 0) av_samples_copy(grown->extended_data, m_out->extended_data, 0, 0, have, channels, m_targetFormat);
    av_samples_copy(grown->extended_data, converted.data, have, 0, got, channels, m_targetFormat);
    av_frame_free(&m_out);
    m_out = grown;
}

AVSoundResampler::Block AVSoundResampler::xTakeOut(double time) {
    Block block;
    // Without gathered samples, the returned block has a null frame.
    if (!m_out || m_out->nb_samples <= 0) {
        av_frame_free(&m_out);
        return block;
    }
    Kolm::Ref<AVFrameHolder> holder = AVFrameHolder::factoryBlankFrame();
    // Moves m_out's buffers into the holder's record without copying the samples; the emptied
    // m_out is then freed.
    av_frame_move_ref(holder->frame(), m_out);
    av_frame_free(&m_out);
    block.frame = holder;
    block.time = time;
    // For example, 1024 samples at 48000 Hz last about 0.0213 s.
    block.duration = double(holder->frame()->nb_samples) / m_targetRate;
    return block;
}

AVSoundResampler::Block AVSoundResampler::convert(const Kolm::Ref<AVPictureHolder>& frame, double time) {
    const AVFrame* in = frame ? frame->frame() : nullptr;
    if (!in || in->nb_samples <= 0 || in->sample_rate <= 0 || in->ch_layout.nb_channels <= 0 || !in->extended_data)
        throw Kolm::errInvalidArgument("AVSoundResampler::convert: the block holds no sound");
    // With no target set, the first block's own format becomes the target, so that block passes
    // unconverted.
    if (!hasTarget()) setTarget(in->ch_layout, in->sample_rate, AVSampleFormat(in->format));
    av_frame_free(&m_out);
    // Stamps that step back within a run are the file's, not the sound's:
    // the next link of a chained Ogg file counts from zero again, a spliced
    // stream repeats a few milliseconds. The decoder's samples follow each
    // other all the same (as ffmpeg plays them), so the block continues the
    // one before; only a jump (reset) starts a new time line.
    if (std::isfinite(time) && std::isfinite(m_inNext) && time < m_inNext - kContinuity) time = m_inNext;
    try {
        // Output held back in the filter is heard before this block.
        double held = 0.0;
        if (m_swr) {
            if (!xContinues(time)) {
                // A hole: what the filter holds belongs before it.
                xDropFilter();
            } else if (in->sample_rate != m_inRate || in->format != m_inFormat ||
                       !sameLayout(in->ch_layout, m_inLayout)) {
                // The format changed: the old filter's rest comes first.
                xRun(nullptr, 0);
                // The drained rest sounds before this block, so the block's stamp moves back by
                // its length at the target rate.
                held = m_out ? double(m_out->nb_samples) / m_targetRate : 0.0;
                xDropFilter();
            } else {
                // Samples the filter still holds come out first, so the output starts that much
                // earlier than `time`.
                held = double(swr_get_delay(m_swr, m_targetRate)) / m_targetRate;
            }
        }
        const double nominal = double(in->nb_samples) / in->sample_rate;
        // The next block of the run is expected where this one ends, at its input rate.
        m_inNext = time + nominal;
        if (isTargetFormat(in)) {
            // With no rest pending, the caller's frame is returned as it is, with no copy.
            if (!m_out) return Block{frame, time, nominal};
            // After the old filter's rest, in one block.
            const int have = m_out->nb_samples;
            AVFrame* whole = av_frame_alloc();
            if (!whole) throw Kolm::errMemAllocFailed("AVSoundResampler: av_frame_alloc");
            whole->format = m_targetFormat;
            whole->sample_rate = m_targetRate;
            whole->nb_samples = have + in->nb_samples;
            if (av_channel_layout_copy(&whole->ch_layout, &m_targetLayout) < 0 || av_frame_get_buffer(whole, 0) < 0) {
                av_frame_free(&whole);
                throw Kolm::errMemAllocFailed("AVSoundResampler: no memory for a block of sound");
            }
            const int channels = m_targetLayout.nb_channels;
            av_samples_copy(whole->extended_data, m_out->extended_data, 0, 0, have, channels, m_targetFormat);
            av_samples_copy(whole->extended_data, in->extended_data, have, 0, in->nb_samples, channels, m_targetFormat);
            av_frame_free(&m_out);
            m_out = whole;
            return xTakeOut(time - held);
        }
        // A filter is built only when none runs: on the first block, after a hole, or after a
        // format change.
        if (!m_swr) xStart(in);
        xRun(in->extended_data, in->nb_samples);
        return xTakeOut(time - held);
    } catch (...) {
        // The block is lost; the time line goes on after it.
        xDropFilter();
        av_frame_free(&m_out);
        throw;
    }
}

AVSoundResampler::Block AVSoundResampler::flush() {
    if (!m_swr) return Block{};
    av_frame_free(&m_out);
    // The held samples end where the next block would start. For example, with m_inNext at 5.0 and
    // 96 samples held at 48000 Hz, the block starts at 4.998.
    const double start = m_inNext - double(swr_get_delay(m_swr, m_targetRate)) / m_targetRate;
    try {
        xRun(nullptr, 0);
    } catch (...) {
        xDropFilter();
        av_frame_free(&m_out);
        throw;
    }
    // After draining, the filter is dropped so the next convert starts afresh. m_inNext stays set,
    // so a continuing stamp is still clamped.
    xDropFilter();
    return xTakeOut(start);
}

}  // namespace Pelto
