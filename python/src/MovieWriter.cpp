/*
 * Writes a movie file from NumPy pictures and float32 sound through the engine's media writer. The
 * constructor checks every setting and, given a size, opens the writer at once; otherwise the
 * first appended picture opens it at that picture's size. Every later picture must match that
 * size. Sound needs the writer open, so it needs a size or a picture first. close() releases the
 * writer to finish the file and, when checking, opens the file again to compare the frames it
 * holds with the pictures appended; after close, every append raises.
 */
#include "python/src/MovieWriter.h"

#include "engine/interface/IFrameIndex.h"
#include "engine/interface/IPelto.h"
#include "foundation/base/Error.h"
#include "python/src/Engine.h"
#include "python/src/Stills.h"

namespace PeltoPy {

MovieWriter::MovieWriter(const py::object& path, int fps, std::optional<std::pair<int, int>> size,
                         std::optional<int> bitrate, std::optional<int> soundRate, std::optional<int> channels)
    : m_pathText(pathText(path)),
      m_pathObject(path),
      m_fps(fps),
      m_size(size),
      m_bitrate(bitrate),
      m_soundRate(soundRate),
      m_channels(channels) {
    // The result is dropped: the call only makes a path that does not convert fail here rather
    // than at the first append.
    toPath(path);
    if (fps < 1 || fps > 1000) throw Kolm::errInvalidArgument(Kolm::String("MovieWriter: fps is 1 to 1000, not %1").a(fps));
    if (size && (size->first < 2 || size->second < 2 || size->first > 16384 || size->second > 16384))
        throw Kolm::errInvalidArgument(
            Kolm::String("MovieWriter: size is (width, height), 2 to 16384 each, not (%1, %2)").a(size->first).a(size->second));
    if (bitrate && *bitrate < 1000)
        throw Kolm::errInvalidArgument(Kolm::String("MovieWriter: bitrate is in bits per second, not %1").a(*bitrate));
    if (soundRate && (*soundRate < 1000 || *soundRate > 768000))
        throw Kolm::errInvalidArgument(Kolm::String("MovieWriter: impossible sound_rate %1").a(*soundRate));
    if (channels && (*channels < 1 || *channels > 8))
        throw Kolm::errInvalidArgument(Kolm::String("MovieWriter: channels is 1 to 8, not %1").a(*channels));
    // With a size the file is made now, so a path that cannot be written
    // fails here; without one the first picture gives it.
    if (size) xOpen(size->first, size->second);
}

MovieWriter::~MovieWriter() {
    try {
        // No check: dropping an empty writer raises nothing, and a failure has no one to reach.
        close(false);
    } catch (...) {
        // A writer dropped without close(): the file holds what was appended.
    }
}

void MovieWriter::xCheckOpen() const {
    if (m_done) throw Kolm::errObjectIsClosed(Kolm::String(("the movie writer is closed: " + m_pathText).c_str()));
}

// Options for 640 x 480 at 25 fps give "image_width=640;image_height=480;image_fps=25", with
// bitrate and sample rate added only when they were given.
void MovieWriter::xOpen(int width, int height) {
    std::string options = "image_width=" + std::to_string(width) + ";image_height=" + std::to_string(height) +
                          ";image_fps=" + std::to_string(m_fps);
    if (m_bitrate) options += ";image_bitrate=" + std::to_string(*m_bitrate);
    if (m_soundRate) options += ";audio_samplerate=" + std::to_string(*m_soundRate);
    const Kolm::Path where = toPath(m_pathObject);
    Pelto::IPelto& pelto = engine();
    // Released after the last Python call (toPath, engine): only the engine's open runs without
    // the GIL.
    py::gil_scoped_release released;
    m_writer = pelto.openAVMediaWriter(where, Kolm::String(options.c_str()));
    // Recorded here too, so a size taken from the first picture binds every later one.
    m_size = std::make_pair(width, height);
}

void MovieWriter::append(const py::array& picture) {
    xCheckOpen();
    Kolm::Ref<Pelto::IFrame> frame = pictureOf(picture, m_pictures, "MovieWriter.append");
    if (!m_writer) xOpen(frame->width(), frame->height());
    if (frame->width() != m_size->first || frame->height() != m_size->second)
        throw Kolm::errInvalidArgument(Kolm::String("MovieWriter.append: the movie is %1 x %2, the picture %3 x %4")
                                           .a(m_size->first)
                                           .a(m_size->second)
                                           .a(frame->width())
                                           .a(frame->height()));
    py::gil_scoped_release released;
    m_writer->appendFrame(frame);
    // Compared at close with the frames the file reads back.
    ++m_pictures;
}

void MovieWriter::appendSound(const py::array& samples) {
    xCheckOpen();
    // A (n, 2) array gives 2 channels, a (n,) array 1; any other rank gives 0, rejected just
    // below.
    const int channels = samples.ndim() == 2 ? int(samples.shape(1)) : samples.ndim() == 1 ? 1 : 0;
    if (!samples.dtype().is(py::dtype::of<float>()) || channels < 1 || channels > 8)
        throw Kolm::errInvalidArgument(
            "MovieWriter.append_sound: sound is a float32 array of shape (samples, channels) or (samples,)");
    if (m_channels && channels != *m_channels)
        throw Kolm::errInvalidArgument(Kolm::String("MovieWriter.append_sound: the movie's sound has %1 channels, "
                                                    "the array %2")
                                           .a(*m_channels)
                                           .a(channels));
    // The first sound fixes the channel count for all later sound, unless the constructor already
    // did.
    m_channels = channels;
    const int count = int(samples.shape(0));
    // An empty array still fixes the channel count but opens no file and writes nothing.
    if (count == 0) return;
    if (!m_writer) {
        if (!m_size)
            throw Kolm::errInvalidArgument(
                "MovieWriter.append_sound: the picture size is not known yet: give size= or append a picture first");
        xOpen(m_size->first, m_size->second);
    }
    // Copies only when the array is not already C-ordered float32, so samples reach the engine
    // interleaved, one row per instant.
    const auto packed = py::array_t<float, py::array::c_style>::ensure(samples);
    if (!packed) throw py::error_already_set();
    // Without sound_rate the writer is opened with no audio_samplerate option, and the samples are
    // labelled 44100 Hz.
    const int rate = m_soundRate ? *m_soundRate : 44100;
    Pelto::IPelto& pelto = engine();
    // Taken while the GIL is held; packed keeps the memory alive until the call returns.
    const uint8_t* data = reinterpret_cast<const uint8_t*>(packed.data());
    py::gil_scoped_release released;
    m_writer->appendFrame(pelto.fillAudioFrame(data, channels, count, rate, Pelto::FLT));
    m_samples += count;
}

void MovieWriter::close(bool check) {
    if (m_done) return;
    // Set before anything can fail: a close that raised is not tried again, and the destructor
    // then does nothing.
    m_done = true;
    if (!m_writer) {
        if (check) throw Kolm::errInvalidArgument(("MovieWriter: nothing was appended to " + m_pathText).c_str());
        return;
    }
    const Kolm::Path where = toPath(m_pathObject);
    Pelto::IPelto& pelto = engine();
    py::gil_scoped_release released;
    // Releasing the writer encodes what is queued and writes the trailer.
    m_writer = nullptr;
    // With sound alone there is no picture count to check.
    if (!check || m_pictures == 0) return;
    // The writer's last steps report failures only to its log: a file that
    // does not read back whole is the failure to raise.
    try {
        Kolm::Ref<Pelto::IMediaFile> media = pelto.openMovieFile(where, "v_index=1;a_stream=none");
        Kolm::Ref<Pelto::IFrameIndex> index = media.cast<Pelto::IFrameIndex>();
        // Without an index the count is -1, which never equals a positive m_pictures.
        const int64_t written = index ? index->indexedFrameCount() : -1;
        if (written != m_pictures)
            throw Kolm::Error(1, Kolm::String(("MovieWriter: " + m_pathText + " holds " + std::to_string(written) +
                                               " pictures instead of " + std::to_string(m_pictures))
                                                  .c_str()));
    } catch (Kolm::Error& error) {
        error.appendText(Kolm::String(("MovieWriter: the written file does not read back: " + m_pathText).c_str()));
        throw;
    }
}

}  // namespace PeltoPy
