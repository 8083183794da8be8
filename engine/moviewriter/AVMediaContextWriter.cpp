/*
 * Builds and runs an FFmpeg output container. The constructor picks a muxer from the file name (or
 * MPEG-PS as a fallback), adds a video and an audio stream with encoders set from the options,
 * opens them, opens the file and writes the header. Each finished step is marked in a flag
 * (m_headerWritten, m_fileOpen, OutputStream::present), so done() undoes only what was done, in
 * the order trailer, encoders, file, muxer, and can run again harmlessly. Failures in done() are
 * not thrown but go to recordFailure(), which keeps the first one under a mutex for host threads
 * to read through failure().
 */
#include "engine/moviewriter/AVMediaContextWriter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include <unistd.h>

#include "engine/frames/FrameInfo.h"
#include "engine/frames/StreamInfo.h"
#include "foundation/runtime/Print.h"

namespace Pelto {

namespace {

// Frees the dictionary on every exit, a throw included, so entries the muxer hands back unused do
// not leak.
struct DictionaryOwner {
    AVDictionary* dictionary = nullptr;
    ~DictionaryOwner() { av_dict_free(&dictionary); }
};

// A null C string from FFmpeg becomes an empty string, so null never reaches the string
// constructor.
Kolm::String cText(const char* text) { return Kolm::String(text ? text : ""); }

// Containers that hold sound and at most a still picture as cover art: their
// "video" codec is an image codec, and a movie writer has no cover to give.
bool videoIsCoverArtOnly(const AVOutputFormat* format) {
    // A container without sound has no cover-art case; its video codec is used as it is.
    if (format->audio_codec == AV_CODEC_ID_NONE) return false;
    switch (format->video_codec) {
        case AV_CODEC_ID_PNG:
        case AV_CODEC_ID_MJPEG:
        case AV_CODEC_ID_BMP:
            return true;
        default:
            return false;
    }
}

// The file protocol spelled out, so that a name such as "http://..." or
// "pipe:1" stays a local file name and never reaches another protocol.
std::string localFileUrl(const Kolm::Path& path) {
    std::string name = path.localName();
    // A relative name is made absolute from the working directory: "out.mp4" run in /tmp becomes
    // "file:/tmp/out.mp4".
    if (!name.empty() && name[0] != '/') {
        std::string cwd(PATH_MAX, '\0');
        // The buffer holds PATH_MAX zero bytes; c_str() stops at the first zero left after getcwd,
        // so only the path itself is kept.
        if (!getcwd(cwd.data(), cwd.size())) throw Kolm::Error().lastSysErr("getcwd");
        name = std::string(cwd.c_str()) + "/" + name;
    }
    return "file:" + name;
}

bool isFormat(const AVOutputFormat* format, const char* name) {
    // Null-safe: a missing format or format name compares as different.
    return format && format->name && std::strcmp(format->name, name) == 0;
}

}  // namespace

Kolm::String avErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return Kolm::String(text);
}

AVMediaContextWriter::AVMediaContextWriter(const Kolm::Path& path, const Kolm::String& options)
    : AVMediaContext(path) {
    const std::string name = path.localName();
    // FFmpeg guesses the muxer from the name's extension; when none matches, the context stays
    // null.
    avformat_alloc_output_context2(&m_formatContext, nullptr, nullptr, name.c_str());
    // An extension FFmpeg does not know gets an MPEG program stream, unless
    // the host wants the name to choose the container or nothing: a tool
    // that writes "out.mp5" would otherwise leave MPEG-PS under a name that
    // claims something else.
    if (!m_formatContext && OpenMode(options).intValue("container_fallback", 1) == 0) {
        // The extension starts at the last '.', unless a '/' comes later: "out.mp5" gives ".mp5",
        // while "dir.v2/out" gives none.
        const size_t dot = name.find_last_of("./");
        const std::string extension = dot == std::string::npos || name[dot] == '/' ? std::string() : name.substr(dot);
        if (extension.empty())
            throw Kolm::errNotSupported(
                Kolm::String("no container is known for a name without extension: %1").a(Kolm::String(name)));
        throw Kolm::errNotSupported(Kolm::String("no container is known for the extension '%1' of %2")
                                        .a(Kolm::String(extension))
                                        .a(Kolm::String(name)));
    }
    // The default fallback is an MPEG program stream under the given name.
    if (!m_formatContext) avformat_alloc_output_context2(&m_formatContext, nullptr, "mpeg", name.c_str());
    if (!m_formatContext) throw Kolm::Error("Can't allocate the output media context");
    try {
        xOpen(OpenMode(options));
    } catch (Kolm::Error& error) {
        // The header was not written: nothing may be finished, only freed.
        const Kolm::String container = formatName();
        done();
        error.appendText(Kolm::String("container '%1'").a(container));
        throw;
    }
}

// Qualified so that this class's done() runs. After an earlier done() its flags are clear, so only
// what is left gets released.
AVMediaContextWriter::~AVMediaContextWriter() { AVMediaContextWriter::done(); }

Kolm::String AVMediaContextWriter::formatName() const {
    if (!m_formatContext || !m_formatContext->oformat) return Kolm::String();
    return cText(m_formatContext->oformat->name);
}

void AVMediaContextWriter::xChooseCodecs(AVCodecID* videoCodec, AVCodecID* audioCodec) const {
    const AVOutputFormat* format = m_formatContext->oformat;
    *videoCodec = format->video_codec;
    *audioCodec = format->audio_codec;
    // For example, a container whose video codec is PNG next to an audio codec gets sound only.
    if (videoIsCoverArtOnly(format)) *videoCodec = AV_CODEC_ID_NONE;
}

void AVMediaContextWriter::xOpen(const OpenMode& givenOptions) {
    OpenMode options = givenOptions;
    // MXF carries sound at 48 kHz only; any other rate fails in the header.
    if (isFormat(m_formatContext->oformat, "mxf") || isFormat(m_formatContext->oformat, "mxf_d10"))
        options.add(Kolm::String("audio_samplerate"), Kolm::String("48000"), 0);

    AVCodecID videoCodecId = AV_CODEC_ID_NONE;
    AVCodecID audioCodecId = AV_CODEC_ID_NONE;
    xChooseCodecs(&videoCodecId, &audioCodecId);
    const AVCodec* videoCodec = nullptr;
    const AVCodec* audioCodec = nullptr;
    // A stream is added only for a codec the container names. addStream() sets present, and the
    // later steps test that flag instead of the ids.
    if (videoCodecId != AV_CODEC_ID_NONE) addStream(&m_video, m_formatContext, &videoCodec, videoCodecId, options);
    if (audioCodecId != AV_CODEC_ID_NONE) addStream(&m_audio, m_formatContext, &audioCodec, audioCodecId, options);
    // With neither stream present nothing could be written, so opening fails here, before any file
    // is made.
    if (!m_video.present && !m_audio.present) throw Kolm::errNotSupported("the container has no video or audio codec");

    if (m_video.present) {
        openVideo(m_formatContext, videoCodec, &m_video);
        // The rate is read back from the opened stream; a zero denominator means an unknown rate
        // and is reported as 0.0 fps.
        const AVRational rate = av_guess_frame_rate(m_formatContext, m_video.stream, nullptr);
        const AVCodecContext* encoder = m_video.encoder;
        StreamInfo stream(0, m_video.stream->index, codecName(m_video.stream->codecpar), double(encoder->bit_rate),
                          0.0, 0.0, rate.den ? av_q2d(rate) : 0.0, 0);
        // The frame info uses the encoder's values after opening. These can differ from the
        // options, for example a size rounded down in addStream().
        FrameInfo frame = FrameInfo::fromAVPixelFormat(encoder->pix_fmt, encoder->width, encoder->height,
                                                       convertPixelAspect(m_video.stream->sample_aspect_ratio),
                                                       encoder->colorspace);
        m_videoStreams.push_back(Kolm::Ref<IVideoStreamInfo>(new VideoStreamInfo(stream, frame)));
    }
    if (m_audio.present) {
        openAudio(m_formatContext, audioCodec, &m_audio);
        const AVCodecContext* encoder = m_audio.encoder;
        StreamInfo stream(1, m_audio.stream->index, codecName(m_audio.stream->codecpar), double(encoder->bit_rate),
                          0.0, 0.0, double(encoder->sample_rate), 0);
        m_audioStreams.push_back(Kolm::Ref<IAudioStreamInfo>(new AudioStreamInfo(
            stream, encoder->ch_layout.nb_channels, AudioStreamInfo::audioSampleSize(m_audio.stream->codecpar))));
    }

    // Prints the container's layout to FFmpeg's log; the final 1 marks the context as an output.
    av_dump_format(m_formatContext, 0, m_path.localName().c_str(), 1);

    // Muxers flagged AVFMT_NOFILE do their own I/O, so no file is opened here and m_fileOpen stays
    // false.
    if (!(m_formatContext->oformat->flags & AVFMT_NOFILE)) {
        const int opened = avio_open(&m_formatContext->pb, localFileUrl(m_path).c_str(), AVIO_FLAG_WRITE);
        if (opened < 0) {
            // Codes that FFmpeg builds from errno map back through AVUNERROR: a missing directory
            // gives AVERROR(ENOENT), and the error then carries ENOENT. FFmpeg's own tagged codes
            // fall outside 1..4095 and become 1.
            Kolm::Error error(AVUNERROR(opened) > 0 && AVUNERROR(opened) < 4096 ? AVUNERROR(opened) : 1,
                              "Can't open the output file");
            error.appendText(avErrorText(opened));
            error.appendText(Kolm::String(m_path.localName()));
            throw error;
        }
        m_fileOpen = true;
    }
    DictionaryOwner headerOptions;
    // An empty dictionary goes in; the muxer may hand back entries it did not use, and
    // headerOptions frees them.
    const int header = avformat_write_header(m_formatContext, &headerOptions.dictionary);
    if (header < 0) {
        Kolm::Error error("Can't write the output stream header");
        error.appendText(avErrorText(header));
        throw error;
    }
    // From here on done() writes a trailer. A failure above leaves the flag false, so the
    // constructor's done() only frees.
    m_headerWritten = true;
}

void AVMediaContextWriter::addStream(OutputStream* ost, AVFormatContext* output, const AVCodec** codec,
                                     AVCodecID codecId, const OpenMode& options) {
    // Defaults when an option is absent: 1280 x 720 at 25 fps, 10 Mbit/s video, 64 kbit/s audio,
    // 44100 Hz.
    const int width = options.intValue("image_width", 1280);
    const int height = options.intValue("image_height", 720);
    const int fps = options.intValue("image_fps", 25);
    const int64_t videoBitRate = int64_t(options.numberValue("image_bitrate", 10000000));
    const int64_t audioBitRate = int64_t(options.numberValue("audio_bitrate", 64000));
    const int sampleRate = options.intValue("audio_samplerate", 44100);

    *codec = avcodec_find_encoder(codecId);
    if (!*codec)
        throw Kolm::Error(Kolm::String("avcodec_find_encoder: Could not find encoder for '%1'")
                              .a(cText(avcodec_get_name(codecId))));
    // The codec's own media type decides which branch below configures the stream.
    const bool isVideo = (*codec)->type == AVMEDIA_TYPE_VIDEO;
    // Values no encoder can take are the host's mistake, told before any
    // encoder sees them.
    if (isVideo && (width <= 0 || height <= 0 || fps <= 0 || width > 16384 || height > 16384 || fps > 1000))
        throw Kolm::errInvalidArgument(
            Kolm::String("AVMediaContextWriter: impossible video of %1 x %2 at %3 fps").a(width).a(height).a(fps));
    if (!isVideo && (sampleRate <= 0 || sampleRate > 768000))
        throw Kolm::errInvalidArgument(
            Kolm::String("AVMediaContextWriter: impossible sample rate %1").a(sampleRate));

    AVStream* stream = avformat_new_stream(output, nullptr);
    if (!stream) throw Kolm::Error("avformat_new_stream: Could not allocate stream");
    // The stream id is its index in the container: 0 for the first stream added, 1 for the second.
    stream->id = int(output->nb_streams) - 1;
    AVCodecContext* encoder = avcodec_alloc_context3(*codec);
    if (!encoder) throw Kolm::Error("avcodec_alloc_context3: Could not alloc an encoding context");
    // The encoder is tied to ost at once, so closeStream() in done() frees it even when opening
    // fails later.
    ost->stream = stream;
    ost->encoder = encoder;
    ost->nextPts = 0;
    ost->present = true;
    // Encoders spread their work over the machine's cores.
    encoder->thread_count = 0;

    if (isVideo) {
        encoder->codec_id = codecId;
        encoder->bit_rate = videoBitRate;
        encoder->width = width;
        encoder->height = height;
        // A time base of 1/fps makes a pts a frame number: at 25 fps, pts 50 is two seconds in.
        stream->time_base = AVRational{1, fps};
        encoder->time_base = stream->time_base;
        encoder->framerate = AVRational{fps, 1};
        // At most half a second between keyframes: 25 fps gives a GOP of 12 frames.
        encoder->gop_size = fps / 2;
        encoder->max_b_frames = 0;
        // yuv420p, unless the codec takes only other layouts (image codecs).
        encoder->pix_fmt = AV_PIX_FMT_YUV420P;
        if (const AVPixelFormat* formats = (*codec)->pix_fmts) {
            bool found = false;
            // The list ends at AV_PIX_FMT_NONE. When yuv420p is not in it, the first listed format
            // is taken.
            for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) found = found || *f == AV_PIX_FMT_YUV420P;
            if (!found) encoder->pix_fmt = formats[0];
        }
        // MPEG-1 video uses rate-distortion macroblock decision.
        if (codecId == AV_CODEC_ID_MPEG1VIDEO) encoder->mb_decision = 2;
        // A layout with subsampled chroma has whole chroma samples only for
        // sizes in its steps: libx264 refuses 641 x 361 in yuv420p (with no
        // more than "Generic error in an external library"). The size is
        // rounded down to the step; the host sees it in videoStreamInfo().
        if (const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(encoder->pix_fmt)) {
            // For yuv420p both log2 values are 1, so both steps are 2: 641 x 361 becomes 640 x
            // 360, and a width of 1 becomes 0 and is raised to 2 by std::max.
            const int stepX = 1 << layout->log2_chroma_w;
            const int stepY = 1 << layout->log2_chroma_h;
            encoder->width = std::max(stepX, width - width % stepX);
            encoder->height = std::max(stepY, height - height % stepY);
        }
    } else {
        // The codec's first listed sample format, or FLTP when it lists none.
        encoder->sample_fmt = (*codec)->sample_fmts ? (*codec)->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
        encoder->bit_rate = audioBitRate;
        encoder->sample_rate = sampleRate;
        if (const int* rates = (*codec)->supported_samplerates) {
            bool found = false;
            // The list ends with 0. A rate the codec does not list is replaced by its first: 44100
            // asked of a codec that lists only 48000 gives 48000.
            for (const int* r = rates; *r; ++r) found = found || *r == sampleRate;
            if (!found) encoder->sample_rate = rates[0];
        }
        const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        AVChannelLayout layout = stereo;
        // Stereo, unless the codec lists layouts without it; the list ends at an entry with no
        // channels, and the first entry is used instead.
        if (const AVChannelLayout* layouts = (*codec)->ch_layouts) {
            bool found = false;
            for (const AVChannelLayout* l = layouts; l->nb_channels; ++l)
                found = found || av_channel_layout_compare(l, &stereo) == 0;
            if (!found && layouts[0].nb_channels) layout = layouts[0];
        }
        // A copy, not an assignment, because av_channel_layout_copy also handles layouts that own
        // a custom channel map.
        av_channel_layout_copy(&encoder->ch_layout, &layout);
        // A time base of 1/sample rate makes a pts a sample count: at 48000 Hz, pts 48000 is one
        // second in.
        stream->time_base = AVRational{1, encoder->sample_rate};
        encoder->time_base = stream->time_base;
    }
    // Containers that want codec headers once, outside the packets, need the encoder to put them
    // in extradata.
    if (output->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
}

void AVMediaContextWriter::openVideo(AVFormatContext*, const AVCodec* codec, OutputStream* ost) {
    // The encoder's settings were made in addStream(), so no option dictionary is passed.
    const int opened = avcodec_open2(ost->encoder, codec, nullptr);
    if (opened < 0) {
        Kolm::Error error("avcodec_open2: Could not open video codec");
        error.appendText(avErrorText(opened));
        throw error;
    }
    // The parameters are copied only after opening, since opening can fill fields such as
    // extradata that the muxer needs for the header.
    if (avcodec_parameters_from_context(ost->stream->codecpar, ost->encoder) < 0)
        throw Kolm::Error("avcodec_parameters_from_context: Could not copy video stream parameters");
}

void AVMediaContextWriter::openAudio(AVFormatContext*, const AVCodec* codec, OutputStream* ost) {
    const int opened = avcodec_open2(ost->encoder, codec, nullptr);
    if (opened < 0) {
        Kolm::Error error("avcodec_open2: Could not open audio codec");
        error.appendText(avErrorText(opened));
        throw error;
    }
    if (avcodec_parameters_from_context(ost->stream->codecpar, ost->encoder) < 0)
        throw Kolm::Error("avcodec_parameters_from_context: Could not copy audio stream parameters");
}

void AVMediaContextWriter::closeStream(OutputStream* ost) {
    // avcodec_free_context nulls ost->encoder, so a second call frees nothing. The AVStream stays
    // with the format context.
    avcodec_free_context(&ost->encoder);
    ost->present = false;
}

void AVMediaContextWriter::done() {
    // Without a muxer there is nothing to undo.
    if (!m_formatContext) return;
    if (m_headerWritten) {
        // The flag is cleared before the trailer is written, so a repeat call never writes it
        // twice, even after a failed trailer.
        m_headerWritten = false;
        const int trailer = av_write_trailer(m_formatContext);
        if (trailer < 0) {
            Kolm::Error error("av_write_trailer: Could not finish the output file");
            error.appendText(avErrorText(trailer));
            recordFailure(error);
        }
    }
    closeStream(&m_video);
    closeStream(&m_audio);
    if (m_fileOpen) {
        m_fileOpen = false;
        // Buffered bytes reach the file here: a full disk shows up now.
        avio_flush(m_formatContext->pb);
        // pb->error is set by any failed write through this I/O context, so earlier write failures
        // show up here as well.
        if (m_formatContext->pb->error < 0) {
            Kolm::Error error("Can't write the output file");
            error.appendText(avErrorText(m_formatContext->pb->error));
            recordFailure(error);
        }
        // avio_closep closes the file and nulls pb.
        avio_closep(&m_formatContext->pb);
    }
    // The base class releases what is left last.
    AVMediaContext::done();
}

void AVMediaContextWriter::recordFailure(const Kolm::Error& error) {
    std::lock_guard lock(m_failureMutex);
    // Only the first failure is stored. An error with code 0 is stored as code 1 with its text, so
    // once anything is recorded, failure().code() is nonzero.
    if (m_failure.code() == 0) m_failure = error.code() != 0 ? error : Kolm::Error(1, error.text());
}

Kolm::Error AVMediaContextWriter::failure() const {
    // Returns a copy taken under the lock, so a host thread never reads while the writer thread
    // records.
    std::lock_guard lock(m_failureMutex);
    return m_failure;
}

}  // namespace Pelto
