/*
 * Opens a movie with a frame index and answers frame-number questions from it. Both constructors
 * end in xAdopt, which checks that the media is a movie, keeps its movie and IFrameIndex views,
 * and caches the indexed frame count. frameAt and checkFrame bound their answers by that count,
 * and frameTime reads the index directly. timeCode formats a stream time for display.
 */
#include "cli/IndexedMovie.h"

#include <cmath>
#include <cstdio>

#include "cli/CommandLine.h"
#include "foundation/base/Error.h"
#include "foundation/base/String.h"

namespace PeltoCli {

IndexedMovie::IndexedMovie(const Kolm::Ref<Pelto::IPelto>& engine, const std::string& file, const std::string& options)
    : m_name(file) {
    std::string all = "v_index=1;a_stream=none";
    // Caller options are appended after a ';', after the fixed ones.
    if (!options.empty()) all += ";" + options;
    // Straight to FFmpeg, which looks into the file: the engine's guess by
    // name knows only the common movie extensions (not ".vob", say).
    xAdopt(engine->openMovieFile(CommandLine::toPath(file), Kolm::String(all.c_str())), engine);
}

IndexedMovie::IndexedMovie(const Kolm::Ref<Pelto::IMediaFile>& media, const Kolm::Ref<Pelto::IPelto>& engine,
                           const std::string& file)
    : m_name(file) {
    xAdopt(media, engine);
}

void IndexedMovie::xAdopt(const Kolm::Ref<Pelto::IMediaFile>& media, const Kolm::Ref<Pelto::IPelto>& engine) {
    // The name comes from m_name, which both constructors set in their initializer lists before
    // calling xAdopt.
    const std::string& file = m_name;
    if (media->mediaType() != Pelto::IMediaFile::MediaMovie)
        throw Kolm::errNotSupported(CommandLine::toText("not a movie (it has no video stream): " + file));
    m_movie = engine->castToMovieFile(media);
    m_index = m_movie.cast<Pelto::IFrameIndex>();
    // -1 marks a movie without an IFrameIndex, so it meets the same error as a failed count.
    m_count = m_index ? m_index->indexedFrameCount() : -1;
    if (m_count < 0)
        throw Kolm::errNotSupported(CommandLine::toText("the engine cannot number the frames of " + file));
    if (m_count == 0)
        throw Kolm::errEOF(CommandLine::toText("no frame could be read from " + file));
}

int64_t IndexedMovie::frameAt(double t) {
    const int64_t n = m_index->indexedFrameAt(t);
    // Only an index answer within 0..count-1 is returned; otherwise the error says which side t
    // fell on.
    if (n >= 0 && n < m_count) return n;
    const double first = frameTime(0);
    if (t < first)
        throw Kolm::errOutOfRange(Kolm::String("time %1 s is before the first frame, at %2 s").a(t, ".6g").a(first, ".6g"));
    // The end is the last frame's time plus its duration, with a negative duration counted as 0: a
    // last frame at 9.96 s lasting 0.04 s gives 10 s.
    const double end = frameTime(m_count - 1) + std::max(0.0, m_index->indexedFrameDuration(m_count - 1));
    throw Kolm::errOutOfRange(Kolm::String("time %1 s is past the end of the movie, at %2 s").a(t, ".6g").a(end, ".6g"));
}

void IndexedMovie::checkFrame(int64_t n) const {
    if (n < 0 || n >= m_count)
        throw Kolm::errOutOfRange(Kolm::String("frame %1 is past the end of the movie (frames 0 to %2)")
                                      .a((long long)n)
                                      .a((long long)(m_count - 1)));
}

Kolm::Ref<Pelto::IVideoStreamInfo> IndexedMovie::videoStream() {
    const std::vector<Kolm::Ref<Pelto::IVideoStreamInfo>> streams = m_movie->videoStreamInfo();
    if (streams.empty()) throw Kolm::errNotSupported("the movie describes no video stream");
    return streams.front();
}

std::string timeCode(double seconds) {
    const bool negative = seconds < 0;
    // Rounded to whole milliseconds of the magnitude: -3723.4567 gives 3723457 ms and
    // "-01:02:03.457"; the hours go past 99 without wrapping.
    long long ms = std::llround(std::fabs(seconds) * 1000.0);
    char text[48];
    std::snprintf(text, sizeof text, "%s%02lld:%02lld:%02lld.%03lld", negative ? "-" : "", ms / 3600000,
                  ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    return text;
}

}  // namespace PeltoCli
