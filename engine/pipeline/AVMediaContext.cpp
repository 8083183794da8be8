#include "engine/pipeline/AVMediaContext.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <string>

extern "C" {
#include <libavcodec/codec_desc.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

#include "engine/frames/PixelFormatInfo.h"
#include "foundation/base/Error.h"
#include "foundation/runtime/Print.h"

namespace Pelto {

namespace {

bool isValid(const AVRational& r) { return r.den > 0 && r.num > 0; }

double toDouble(const AVRational& r) { return double(r.num) / double(r.den); }

// The container's duration in seconds (it keeps microseconds), or -1.
double containerDuration(const AVFormatContext* ctx) {
    if (!ctx || ctx->duration == AV_NOPTS_VALUE) return -1.0;
    return double(ctx->duration) * 1e-6;
}

// The stream's sample aspect ratio when the container gives a usable one,
// else the one the codec found in the bitstream (a transport stream or an
// elementary stream has no container field for it), else 0/1 (unknown).
AVRational sampleAspect(const AVStream* stream, const AVCodecParameters* parameters) {
    if (isValid(stream->sample_aspect_ratio)) return stream->sample_aspect_ratio;
    if (parameters && isValid(parameters->sample_aspect_ratio)) return parameters->sample_aspect_ratio;
    return AVRational{0, 1};
}

// FFmpeg's short codec name, as ffprobe shows it, and whether the times
// are only guessed from the bit rate.
StreamFacts commonFacts(const AVFormatContext* ctx, const AVStream* stream) {
    StreamFacts facts;
    facts.durationEstimated = ctx && ctx->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(stream->codecpar->codec_id);
    facts.codecShortName = Kolm::String(descriptor && descriptor->name ? descriptor->name : "unknown");
    return facts;
}

void requireStream(const AVStream* stream, const char* where) {
    if (!stream || !stream->codecpar) throw Kolm::errInvalidArgument(Kolm::String(where) + " !stream");
}

struct DictionaryOwner {
    AVDictionary* dictionary = nullptr;
    ~DictionaryOwner() { av_dict_free(&dictionary); }
};

// FFmpeg reads meaning into a name: "concat:a|b" joins files, "subfile,,..:x"
// cuts one, "http://..." and friends reach the network. A movie path names a
// local file and nothing else, so FFmpeg gets it as an explicit "file:" URL
// of the absolute path, with the file protocol as the only one allowed (for
// the container and for anything its demuxer opens from it).
std::string localFileUrl(const Kolm::Path& path) {
    std::string name = path.localName();
    if (!name.empty() && name[0] != '/') {
        std::string cwd(PATH_MAX, '\0');
        if (!getcwd(cwd.data(), cwd.size())) throw Kolm::Error().lastSysErr("getcwd");
        name = std::string(cwd.c_str()) + "/" + name;
    }
    return "file:" + name;
}

// The path and FFmpeg's reason; a reason that is a system error number
// (a missing file, no permission) becomes the code, like any system error.
Kolm::Error openFailure(const Kolm::Path& path, int result) {
    char reason[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(result, reason, sizeof reason);
    const int code = result < 0 && result > -4096 ? -result : int(Kolm::Error::Default);
    Kolm::Error error(code, Kolm::String("avformat_open_input: couldn't open file: ") + path);
    error.appendText(Kolm::String(" : ") + Kolm::String::fromLocalMultiByte(reason), 0);
    return error;
}

}  // namespace

// ---------------------------------------------------------------------------
// AVMediaContext

AVMediaContext::AVMediaContext(const Kolm::Path& path) : m_path(path) {}

AVMediaContext::~AVMediaContext() {
    // A derived class has already closed its context in its own destructor;
    // this only catches a context that was allocated and never handed over.
    AVMediaContext::done();
}

void AVMediaContext::done() {
    avformat_free_context(m_formatContext);
    m_formatContext = nullptr;
}

StreamInfo AVMediaContext::deduceVideoStreamParams(const AVFormatContext* ctx, const AVStream* stream, int index) {
    requireStream(stream, "AVMediaContext::deduceVideoStreamParams()");
    const bool avgValid = isValid(stream->avg_frame_rate);
    const bool rValid = isValid(stream->r_frame_rate);
    const bool timeBaseValid = isValid(stream->time_base);

    // FFmpeg's guess is right for almost every file, but gives 0 (or a
    // slide-show rate) where the codec did not announce one; the stream's own
    // rates are better then.
    const AVRational guessed =
        av_guess_frame_rate(const_cast<AVFormatContext*>(ctx), const_cast<AVStream*>(stream), nullptr);
    // 0/0 (no guess at all) must fall back too, and with no rate anywhere
    // the stream has 0 frames per second (unknown), never a NaN that would
    // spread into every time computed from it.
    double frameRate = isValid(guessed) ? toDouble(guessed) : 0.0;
    if (!(frameRate >= 2.0)) {
        if (rValid)
            frameRate = toDouble(stream->r_frame_rate);
        else if (avgValid)
            frameRate = toDouble(stream->avg_frame_rate);
    }

    double startTime = 0.0;
    if (timeBaseValid && stream->start_time != 0 && stream->start_time != AV_NOPTS_VALUE)
        startTime = double(stream->start_time) * toDouble(stream->time_base);

    double duration = containerDuration(ctx);
    if (timeBaseValid && stream->duration != AV_NOPTS_VALUE) {
        duration = double(stream->duration) * toDouble(stream->time_base);
    } else if (duration >= 0.0 && ctx->start_time != AV_NOPTS_VALUE) {
        // The container's duration runs from the earliest start of any
        // stream (sound primed before the pictures, a muxer's offset); the
        // pictures fill only the part from their own start, and a count of
        // frames taken over the whole would promise frames that are not
        // there.
        const double late = startTime - double(ctx->start_time) * 1e-6;
        if (late > 0.0) duration = std::max(0.0, duration - late);
    }

    const int64_t stored = stream->nb_frames > 0 ? stream->nb_frames : -1;
    StreamInfo info(IStreamInfo::Video, index, codecName(stream->codecpar), double(stream->codecpar->bit_rate),
                    startTime, duration, frameRate, stored);

    StreamFacts facts = commonFacts(ctx, stream);
    // The mean rate describes a variable-rate stream better than the base
    // rate, which only bounds its time stamps.
    const AVRational exact = avgValid ? stream->avg_frame_rate : rValid ? stream->r_frame_rate : AVRational{0, 1};
    facts.frameRateNum = exact.num;
    facts.frameRateDen = exact.den;
    if (const char* name = av_get_pix_fmt_name(AVPixelFormat(stream->codecpar->format)))
        facts.pixelFormatName = Kolm::String(name);
    const AVRational sar = sampleAspect(stream, stream->codecpar);
    facts.sampleAspectNum = sar.num;
    facts.sampleAspectDen = sar.den;
    info.setFacts(facts);
    return info;
}

StreamInfo AVMediaContext::deduceAudioStreamParams(const AVFormatContext* ctx, const AVStream* stream, int index) {
    requireStream(stream, "AVMediaContext::deduceAudioStreamParams()");
    // A time base without a positive denominator would turn every time into
    // infinity or NaN; such a stream's own times count as missing.
    const bool timeBaseValid = stream->time_base.den > 0;

    double startTime = 0.0;
    if (timeBaseValid && stream->start_time != AV_NOPTS_VALUE)
        startTime = double(stream->start_time) * toDouble(stream->time_base);

    double duration = containerDuration(ctx);
    if (timeBaseValid && stream->duration != AV_NOPTS_VALUE)
        duration = double(stream->duration) * toDouble(stream->time_base);
    if (duration < 0) throw Kolm::Error(Kolm::Error::Default, Kolm::String("Can't deduce audio stream %1 duration").a(index));

    StreamInfo info(IStreamInfo::Audio, index, codecName(stream->codecpar), double(stream->codecpar->bit_rate),
                    startTime, duration, double(stream->codecpar->sample_rate), -1);

    StreamFacts facts = commonFacts(ctx, stream);
    facts.frameRateNum = stream->codecpar->sample_rate;
    facts.frameRateDen = 1;
    if (const char* name = av_get_sample_fmt_name(AVSampleFormat(stream->codecpar->format)))
        facts.sampleFormatName = Kolm::String(name);
    const AVChannelLayout& layout = stream->codecpar->ch_layout;
    char described[128] = {};
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_describe(&layout, described, sizeof described) < 0)
        facts.channelLayoutName = Kolm::String("unknown");
    else
        facts.channelLayoutName = Kolm::String(described);
    info.setFacts(facts);
    return info;
}

FrameInfo AVMediaContext::deduceFrameParams(const AVFormatContext*, const AVStream* stream,
                                            const AVCodecParameters* parameters) {
    requireStream(stream, "AVMediaContext::deduceFrameParams()");
    if (!parameters) throw Kolm::errInvalidArgument("AVMediaContext::deduceFrameParams() !parameters");

    // An unknown or hardware format gives the empty row: the stream is still
    // described, and the decoder decides whether it can deliver pictures.
    const PixelFormatInfo& row = PixelFormatInfo::fromAVPixelFormat(AVPixelFormat(parameters->format));

    // Untagged high-definition YUV is almost always BT.709; the SD matrix
    // would shift its colours.
    AVColorSpace cs = parameters->color_space;
    if (cs == AVCOL_SPC_UNSPECIFIED && row.colorSpace == IFrameInfo::YUV && parameters->height > 576)
        cs = AVCOL_SPC_BT709;

    if (row.planeCount > FrameInfo::zBitStorageLimit)
        throw Kolm::errBufferTooSmall("zPlaneCount > zBitStorageLimit");
    return FrameInfo(parameters->width, parameters->height, 0, row.pixelFormat, row.colorSpace,
                     VideoStreamInfo::colorSpaceType(cs), convertPixelAspect(sampleAspect(stream, parameters)),
                     row.channelCount, row.planeCount, row.bitsPerPlane);
}

double AVMediaContext::convertPixelAspect(const AVRational& ratio) {
    // 0/1 is FFmpeg's "unknown"; other ratios without a positive value (0/n,
    // n/0, negative) are damaged tags and would give a zero, infinite or
    // negative picture width, so they count as unknown too.
    if (!isValid(ratio)) return 1.0;
    return toDouble(ratio);
}

Kolm::String AVMediaContext::codecName(const AVCodecParameters* parameters) {
    const AVCodecDescriptor* descriptor = parameters ? avcodec_descriptor_get(parameters->codec_id) : nullptr;
    if (descriptor) {
        if (descriptor->long_name && *descriptor->long_name) return Kolm::String(descriptor->long_name);
        if (descriptor->name && *descriptor->name) return Kolm::String(descriptor->name);
    }
    return Kolm::String("UNKNOWN");
}

// ---------------------------------------------------------------------------
// AVMediaContextReader

AVMediaContextReader::AVMediaContextReader(const Kolm::Path& path) : AVMediaContext(path) {
    const std::string url = localFileUrl(m_path);
    DictionaryOwner options;
    av_dict_set(&options.dictionary, "protocol_whitelist", "file", 0);
    // avformat_open_input frees and clears the context itself when it fails.
    const int opened = avformat_open_input(&m_formatContext, url.c_str(), nullptr, &options.dictionary);
    if (opened != 0) {
        m_formatContext = nullptr;
        throw openFailure(m_path, opened);
    }
    // The destructor does not run for an object whose constructor throws, so
    // the demuxer is closed here before any error leaves.
    try {
        if (avformat_find_stream_info(m_formatContext, nullptr) < 0)
            throw Kolm::Error(Kolm::Error::Default, "avformat_find_stream_info: couldn't find stream information");
        xDescribeStreams();
    } catch (...) {
        done();
        throw;
    }
}

AVMediaContextReader::~AVMediaContextReader() {
    done();
    m_videoStreams.clear();
    m_audioStreams.clear();
}

void AVMediaContextReader::done() {
    avformat_close_input(&m_formatContext);
    avformat_free_context(m_formatContext);  // null by now; kept for symmetry with the base
    m_formatContext = nullptr;
}

void AVMediaContextReader::xDescribeStreams() {
    for (unsigned i = 0; i < m_formatContext->nb_streams; ++i) {
        const AVStream* stream = m_formatContext->streams[i];
        const AVCodecParameters* parameters = stream->codecpar;
        const int index = int(i);
        switch (parameters->codec_type) {
            case AVMEDIA_TYPE_AUDIO:
                try {
                    const StreamInfo info = deduceAudioStreamParams(m_formatContext, stream, index);
                    m_audioStreams.push_back(Kolm::Ref<IAudioStreamInfo>(new AudioStreamInfo(
                        info, parameters->ch_layout.nb_channels, AudioStreamInfo::audioSampleSize(parameters))));
                } catch (const Kolm::Error& error) {
                    // The file may still be worth showing without this sound.
                    Kolm::printWarning(error, Kolm::String("Audio stream codec is not supported."));
                }
                break;
            case AVMEDIA_TYPE_VIDEO: {
                const StreamInfo info = deduceVideoStreamParams(m_formatContext, stream, index);
                const FrameInfo frame = deduceFrameParams(nullptr, stream, parameters);
                m_videoStreams.push_back(Kolm::Ref<IVideoStreamInfo>(new VideoStreamInfo(info, frame)));
                break;
            }
            default:
                break;
        }
    }
}

// ---------------------------------------------------------------------------
// Free functions

int64_t tsByTime(const AVStream* stream, double seconds) {
    if (!stream) throw Kolm::errInvalidArgument("tsByTime() !stream");
    if (std::isnan(seconds)) return AV_NOPTS_VALUE;
    double q = seconds / toDouble(stream->time_base);
    q += q > 0 ? 0.5 : -0.5;
    // Beyond the 64-bit range (or an unusable time base) the conversion
    // itself would be undefined; the far ends stand in, avoiding the
    // "no time" marker at the very bottom.
    constexpr double limit = 9.2e18;
    if (std::isnan(q)) return AV_NOPTS_VALUE;
    if (q >= limit) return std::numeric_limits<int64_t>::max();
    if (q <= -limit) return std::numeric_limits<int64_t>::min() + 1;
    return int64_t(q);
}

double timeByTS(const AVStream* stream, int64_t ts) {
    if (!stream) throw Kolm::errInvalidArgument("timeByTS() !stream");
    if (ts == AV_NOPTS_VALUE) return std::numeric_limits<double>::quiet_NaN();
    return double(ts) * stream->time_base.num / stream->time_base.den;
}

Kolm::String avPictType(AVPictureType type) {
    static const char* const names[] = {"NONE", "I", "P", "B", "S", "SI", "SP", "BI"};
    const int value = int(type);
    if (value < 0 || value >= int(sizeof names / sizeof names[0])) return Kolm::String("?");
    return Kolm::String(names[value]);
}

}  // namespace Pelto
