/*
 * Loads the FFmpeg format, codec and resample libraries at run time by their versioned file names.
 * For every FFmpeg function the engine calls, it defines a forwarder under FFmpeg's own C name, so
 * engine code that calls av_read_frame and the like links to these definitions instead of the
 * libraries. On its first call a forwarder asks FFmpegLibraries::entry, which takes the library
 * from library() and looks the name up in it; the pointer is then kept in that forwarder's static.
 * Each library is opened on the first request for it, so no start call has to come before any
 * forwarder runs.
 */
#include "engine/core/FFmpegLibraries.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include "foundation/runtime/Library.h"

namespace Pelto {

namespace {

// The sonames of the versions the engine was compiled against: the loader
// must not pick up another major version, whose structures differ.
#define PELTO_SONAME(lib, major) "lib" lib ".so." AV_STRINGIFY(major)

// Each name is built from the library's major version macro in the FFmpeg headers. AV_STRINGIFY
// expands the macro before turning it into text and adjacent literals join, so avformat with major
// N gives libavformat.so.N.
const char* soname(FFmpegLibraries::Which library) {
    switch (library) {
    case FFmpegLibraries::Which::Format: return PELTO_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR);
    case FFmpegLibraries::Which::Codec: return PELTO_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR);
    case FFmpegLibraries::Which::Resample: return PELTO_SONAME("swresample", LIBSWRESAMPLE_VERSION_MAJOR);
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

// Loaded once and kept for the life of the process: FFmpeg keeps global
// state (codec tables, network init) that must not go away under a late
// caller, so the libraries are never unloaded.
const Kolm::Library& load(FFmpegLibraries::Which which) { return *new Kolm::Library(Kolm::Path(soname(which))); }

// Each library has its own function-local static, so a library is opened on the first request for
// it and not again. C++11 makes that initialization thread-safe: concurrent first calls from
// several threads still open it once.
const Kolm::Library& library(FFmpegLibraries::Which which) {
    switch (which) {
    case FFmpegLibraries::Which::Format: {
        // The static binds to the heap object load returns. If load throws, the static stays
        // uninitialized and the next request for this library tries the load again.
        static const Kolm::Library& format = load(which);
        return format;
    }
    case FFmpegLibraries::Which::Codec: {
        // Opened on its own: asking for one library does not open the other two.
        static const Kolm::Library& codec = load(which);
        return codec;
    }
    // Resample leaves the switch to use the static below, which any value outside the enumeration
    // also reaches, so every path returns a library.
    case FFmpegLibraries::Which::Resample: break;
    }
    // Opened on the first Resample request, with the same once-only, thread-safe initialization as
    // the two above.
    static const Kolm::Library& resample = load(FFmpegLibraries::Which::Resample);
    return resample;
}

}  // namespace

// Each forwarder calls this once, from its static's initializer, and casts the result to the
// FFmpeg function's own pointer type there.
void* FFmpegLibraries::entry(Which which, const char* name) { return library(which).proc(name); }

}  // namespace Pelto

// Each forwarder resolves its entry once (a thread-safe static) and calls it.
// A failed load throws and is tried again on the next call. The compiler
// checks every signature against FFmpeg's own declaration. Engine code that
// starts using another entry of these libraries needs a line here: without
// it the library does not link (it is linked with --no-undefined).
#define PELTO_FORWARD(which, ret, name, params, args)                                                   \
    extern "C" ret name params {                                                                        \
        static const auto target =                                                                      \
            reinterpret_cast<decltype(&name)>(Pelto::FFmpegLibraries::entry(Pelto::FFmpegLibraries::Which::which, #name)); \
        return target args;                                                                             \
    }

// libavformat
PELTO_FORWARD(Format, void, av_dump_format, (AVFormatContext* ic, int index, const char* url, int is_output),
              (ic, index, url, is_output))
PELTO_FORWARD(Format, int, av_find_best_stream,
              (AVFormatContext* ic, enum AVMediaType type, int wanted_stream_nb, int related_stream,
               const AVCodec** decoder_ret, int flags),
              (ic, type, wanted_stream_nb, related_stream, decoder_ret, flags))
PELTO_FORWARD(Format, AVRational, av_guess_frame_rate, (AVFormatContext* ctx, AVStream* stream, AVFrame* frame),
              (ctx, stream, frame))
PELTO_FORWARD(Format, int, av_index_search_timestamp, (AVStream* st, int64_t timestamp, int flags),
              (st, timestamp, flags))
PELTO_FORWARD(Format, int, av_interleaved_write_frame, (AVFormatContext* s, AVPacket* pkt), (s, pkt))
PELTO_FORWARD(Format, int, av_read_frame, (AVFormatContext* s, AVPacket* pkt), (s, pkt))
PELTO_FORWARD(Format, int, av_seek_frame, (AVFormatContext* s, int stream_index, int64_t timestamp, int flags),
              (s, stream_index, timestamp, flags))
PELTO_FORWARD(Format, int, av_write_trailer, (AVFormatContext* s), (s))
PELTO_FORWARD(Format, int, avformat_alloc_output_context2,
              (AVFormatContext** ctx, const AVOutputFormat* oformat, const char* format_name, const char* filename),
              (ctx, oformat, format_name, filename))
PELTO_FORWARD(Format, void, avformat_close_input, (AVFormatContext** s), (s))
PELTO_FORWARD(Format, int, avformat_find_stream_info, (AVFormatContext* ic, AVDictionary** options), (ic, options))
PELTO_FORWARD(Format, void, avformat_free_context, (AVFormatContext* s), (s))
PELTO_FORWARD(Format, int, avformat_index_get_entries_count, (const AVStream* st), (st))
PELTO_FORWARD(Format, const AVIndexEntry*, avformat_index_get_entry, (AVStream* st, int idx), (st, idx))
PELTO_FORWARD(Format, AVStream*, avformat_new_stream, (AVFormatContext* s, const AVCodec* c), (s, c))
PELTO_FORWARD(Format, int, avformat_open_input,
              (AVFormatContext** ps, const char* url, const AVInputFormat* fmt, AVDictionary** options),
              (ps, url, fmt, options))
PELTO_FORWARD(Format, int, avformat_seek_file,
              (AVFormatContext* s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags),
              (s, stream_index, min_ts, ts, max_ts, flags))
PELTO_FORWARD(Format, int, avformat_write_header, (AVFormatContext* s, AVDictionary** options), (s, options))
PELTO_FORWARD(Format, int, avio_closep, (AVIOContext** s), (s))
PELTO_FORWARD(Format, void, avio_flush, (AVIOContext* s), (s))
PELTO_FORWARD(Format, int, avio_open, (AVIOContext** s, const char* url, int flags), (s, url, flags))

// libavcodec
PELTO_FORWARD(Codec, int, av_new_packet, (AVPacket* pkt, int size), (pkt, size))
PELTO_FORWARD(Codec, AVPacket*, av_packet_alloc, (void), ())
PELTO_FORWARD(Codec, void, av_packet_free, (AVPacket** pkt), (pkt))
PELTO_FORWARD(Codec, int, av_packet_ref, (AVPacket* dst, const AVPacket* src), (dst, src))
PELTO_FORWARD(Codec, void, av_packet_rescale_ts, (AVPacket* pkt, AVRational tb_src, AVRational tb_dst),
              (pkt, tb_src, tb_dst))
PELTO_FORWARD(Codec, void, av_packet_unref, (AVPacket* pkt), (pkt))
PELTO_FORWARD(Codec, void, avcodec_align_dimensions2,
              (AVCodecContext* s, int* width, int* height, int linesize_align[AV_NUM_DATA_POINTERS]),
              (s, width, height, linesize_align))
PELTO_FORWARD(Codec, AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec))
PELTO_FORWARD(Codec, int, avcodec_default_get_buffer2, (AVCodecContext* s, AVFrame* frame, int flags),
              (s, frame, flags))
PELTO_FORWARD(Codec, const AVCodecDescriptor*, avcodec_descriptor_get, (enum AVCodecID id), (id))
PELTO_FORWARD(Codec, int, avcodec_fill_audio_frame,
              (AVFrame* frame, int nb_channels, enum AVSampleFormat sample_fmt, const uint8_t* buf, int buf_size,
               int align),
              (frame, nb_channels, sample_fmt, buf, buf_size, align))
PELTO_FORWARD(Codec, const AVCodec*, avcodec_find_decoder, (enum AVCodecID id), (id))
PELTO_FORWARD(Codec, const AVCodec*, avcodec_find_encoder, (enum AVCodecID id), (id))
PELTO_FORWARD(Codec, void, avcodec_flush_buffers, (AVCodecContext* avctx), (avctx))
PELTO_FORWARD(Codec, void, avcodec_free_context, (AVCodecContext** avctx), (avctx))
PELTO_FORWARD(Codec, const AVCodecHWConfig*, avcodec_get_hw_config, (const AVCodec* codec, int index),
              (codec, index))
PELTO_FORWARD(Codec, int, avcodec_get_hw_frames_parameters,
              (AVCodecContext* avctx, AVBufferRef* device_ref, enum AVPixelFormat hw_pix_fmt,
               AVBufferRef** out_frames_ref),
              (avctx, device_ref, hw_pix_fmt, out_frames_ref))
PELTO_FORWARD(Codec, const char*, avcodec_get_name, (enum AVCodecID id), (id))
PELTO_FORWARD(Codec, int, avcodec_is_open, (AVCodecContext* s), (s))
PELTO_FORWARD(Codec, int, avcodec_open2, (AVCodecContext* avctx, const AVCodec* codec, AVDictionary** options),
              (avctx, codec, options))
PELTO_FORWARD(Codec, int, avcodec_parameters_from_context, (AVCodecParameters* par, const AVCodecContext* codec),
              (par, codec))
PELTO_FORWARD(Codec, int, avcodec_parameters_to_context, (AVCodecContext* codec, const AVCodecParameters* par),
              (codec, par))
PELTO_FORWARD(Codec, int, avcodec_receive_frame, (AVCodecContext* avctx, AVFrame* frame), (avctx, frame))
PELTO_FORWARD(Codec, int, avcodec_receive_packet, (AVCodecContext* avctx, AVPacket* avpkt), (avctx, avpkt))
PELTO_FORWARD(Codec, int, avcodec_send_frame, (AVCodecContext* avctx, const AVFrame* frame), (avctx, frame))
PELTO_FORWARD(Codec, int, avcodec_send_packet, (AVCodecContext* avctx, const AVPacket* avpkt), (avctx, avpkt))

// libswresample
PELTO_FORWARD(Resample, SwrContext*, swr_alloc, (void), ())
PELTO_FORWARD(Resample, int, swr_convert,
              (SwrContext* s, uint8_t** out, int out_count, const uint8_t** in, int in_count),
              (s, out, out_count, in, in_count))
PELTO_FORWARD(Resample, void, swr_free, (SwrContext** s), (s))
PELTO_FORWARD(Resample, int64_t, swr_get_delay, (SwrContext* s, int64_t base), (s, base))
PELTO_FORWARD(Resample, int, swr_init, (SwrContext* s), (s))
