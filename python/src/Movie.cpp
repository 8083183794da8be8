#include "python/src/Movie.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "cli/MediaDescription.h"
#include "engine/interface/IPelto.h"
#include "engine/interface/ISoundBlock.h"
#include "engine/interface/ISoundReader.h"
#include "foundation/base/Error.h"
#include "python/src/Engine.h"

namespace PeltoPy {

namespace {

// Frames asked for by number or time: a short cache window that keeps
// nothing behind the position, so memory stays that of a few frames at any
// picture size.
constexpr const char* kWindow = "cacheMin=0.05;cacheMax=0.25;v_cacheBackward=0";
// Frames asked for in order (iteration): the reader also decodes ahead into
// that window between two requests, as `pelto decode` does. Random access
// stays on a movie without it: a reader decoding ahead sweeps frames out of
// the window that a jump backwards had found there.
constexpr const char* kInOrder = ";v_decodeAhead=1";

Kolm::String text(const std::string& utf8) { return Kolm::String(utf8.c_str()); }

// One sample of any engine sample format as a float in [-1, 1].
float sampleAt(const uint8_t* plane, Pelto::SampleFormat format, size_t k) {
    switch (format) {
        case Pelto::U8:
        case Pelto::U8P: return float((int(plane[k]) - 128) / 128.0);
        case Pelto::S16:
        case Pelto::S16P: return float(reinterpret_cast<const int16_t*>(plane)[k] / 32768.0);
        case Pelto::S32:
        case Pelto::S32P: return float(reinterpret_cast<const int32_t*>(plane)[k] / 2147483648.0);
        case Pelto::FLT:
        case Pelto::FLTP: return reinterpret_cast<const float*>(plane)[k];
        case Pelto::DBL:
        case Pelto::DBLP: return float(reinterpret_cast<const double*>(plane)[k]);
        case Pelto::S64:
        case Pelto::S64P: return float(double(reinterpret_cast<const int64_t*>(plane)[k]) / 9223372036854775808.0);
    }
    throw Kolm::errNotSupported(Kolm::String("sound in sample format %1").a(int(format)));
}

bool isPlanar(Pelto::SampleFormat format) {
    return (format >= Pelto::U8P && format <= Pelto::DBLP) || format == Pelto::S64P;
}

// Appends a block's samples, channels interleaved.
void appendBlock(const Pelto::ISoundBlock& block, int channels, std::vector<float>& out) {
    const Pelto::SampleFormat format = block.sampleFormat();
    const size_t count = size_t(std::max(0, block.sampleCount()));
    const size_t at = out.size();
    out.resize(at + count * size_t(channels));
    float* target = out.data() + at;
    if (isPlanar(format)) {
        for (int c = 0; c < channels; ++c) {
            const uint8_t* plane = block.samplePlane(c);
            if (!plane) throw Kolm::errFormatError("a block of sound lacks a channel");
            for (size_t i = 0; i < count; ++i) target[i * size_t(channels) + size_t(c)] = sampleAt(plane, format, i);
        }
    } else {
        const uint8_t* plane = block.samplePlane(0);
        if (!plane) throw Kolm::errFormatError("a block of sound has no samples");
        if (format == Pelto::FLT) {
            std::memcpy(target, plane, count * size_t(channels) * sizeof(float));
            return;
        }
        for (size_t k = 0; k < count * size_t(channels); ++k) target[k] = sampleAt(plane, format, k);
    }
}

}  // namespace

Movie::Movie(const py::object& path, bool exact, const std::string& format)
    : m_pathText(pathText(path)), m_pathObject(path), m_exact(exact), m_format(arrayFormat(format)) {
    m_where = toPath(path);
    m_options = std::string(exact ? "v_index=1;" : "") + "a_stream=none;" + kWindow;
    // RGB pictures come from the engine's RGB filter, which converts on
    // every core (rgb24 is a view of them without the alpha); gray and
    // yuv420p from the decoder's own pictures: one conversion, not two.
    if (m_format == ArrayFormat::Gray || m_format == ArrayFormat::Yuv420p) m_options += ";v_yuv=1";
    engine();
    // The scan of a long file may take a while: Ctrl-C stops the wait.
    // The work owns copies of what it uses: interrupted, this object goes
    // while the scan still finishes.
    Kolm::Ref<Pelto::IMovieFile> movie =
        interruptible([where = m_where, options = m_options, name = m_pathText] { return xOpen(where, options, name); });
    const std::vector<Kolm::Ref<Pelto::IVideoStreamInfo>> streams = movie->videoStreamInfo();
    if (streams.empty()) throw Kolm::errNotSupported(text("the movie describes no video stream: " + m_pathText));
    const Kolm::Ref<Pelto::IVideoStreamInfo>& stream = streams.front();
    m_width = stream->width();
    m_height = stream->height();
    m_fps = stream->rate();
    m_start = stream->startTime();
    if (exact) {
        m_index = movie.cast<Pelto::IFrameIndex>();
        m_count = m_index ? m_index->indexedFrameCount() : -1;
        if (m_count < 0) throw Kolm::errNotSupported(text("the engine cannot number the frames of " + m_pathText));
    } else {
        m_count = std::max<int64_t>(0, movie->frameCount());
    }
    if (m_count == 0) throw Kolm::errEOF(text("no frame could be read from " + m_pathText));
    m_movie = movie;
}

Kolm::Ref<Pelto::IMovieFile> Movie::xOpen(const Kolm::Path& where, const std::string& options,
                                          const std::string& name) {
    Pelto::IPelto& pelto = engine();
    // Straight to FFmpeg, which looks into the file: the guess by name
    // knows only the common movie extensions.
    Kolm::Ref<Pelto::IMediaFile> media = pelto.openMovieFile(where, text(options));
    if (media->mediaType() != Pelto::IMediaFile::MediaMovie)
        throw Kolm::errNotSupported(text("not a movie (it has no video stream): " + name));
    return pelto.castToMovieFile(media);
}

template <class Work>
auto Movie::xInterruptible(Work work) -> decltype(work()) {
    {
        std::lock_guard<std::mutex> hold(m_flight->lock);
        ++m_flight->running;
    }
    return interruptible([flight = m_flight, work = std::move(work)]() mutable {
        // Counted out only once the work has let go of the movie.
        struct Landing {
            std::shared_ptr<Flight> flight;
            ~Landing() {
                std::lock_guard<std::mutex> hold(flight->lock);
                --flight->running;
                flight->idle.notify_all();
            }
        } landing{flight};
        return work();
    });
}

Movie::~Movie() {
    try {
        close();
        py::gil_scoped_release released;
        std::unique_lock<std::mutex> hold(m_flight->lock);
        m_flight->idle.wait(hold, [&] { return m_flight->running == 0; });
    } catch (...) {
        // A destructor has no one to tell.
    }
}

void Movie::close() {
    py::gil_scoped_release released;
    // Released after the lock, without the GIL: the engine stops the
    // movies' threads, which may take a moment.
    Kolm::Ref<Pelto::IMovieFile> movie, inOrder;
    Kolm::Ref<Pelto::IFrameIndex> index;
    std::lock_guard<std::mutex> hold(m_lock);
    movie = std::move(m_movie);
    inOrder = std::move(m_inOrder);
    index = std::move(m_index);
    m_movie = nullptr;
    m_inOrder = nullptr;
    m_index = nullptr;
}

// Every wait for the movie's lock is made without the GIL: a thread that
// waited holding it would stop every other Python thread until a long call
// on this movie ends.
bool Movie::closed() const {
    py::gil_scoped_release released;
    std::lock_guard<std::mutex> hold(m_lock);
    return !m_movie;
}

Pelto::IMovieFile& Movie::xMovie() const {
    if (!m_movie) throw Kolm::errObjectIsClosed(text("the movie is closed: " + m_pathText));
    return *m_movie;
}

int64_t Movie::resolve(int64_t index) const {
    const int64_t n = index < 0 ? index + m_count : index;
    if (n < 0 || n >= m_count)
        throw Kolm::errOutOfRange(Kolm::String("frame %1 is past the end of the movie (frames 0 to %2, or -%3 to -1)")
                                      .a((long long)index)
                                      .a((long long)(m_count - 1))
                                      .a((long long)m_count));
    return n;
}

Kolm::Ref<Pelto::IFrame> Movie::xLoad(int64_t n, bool inOrder, bool* converted) {
    Kolm::Ref<Pelto::IFrame> frame;
    try {
        Pelto::IMovieFile& random = xMovie();
        if (inOrder && !m_inOrder) {
            // Opened on the first iteration: the second scan of the file
            // is the price of decoding ahead.
            m_inOrder = xOpen(m_where, m_options + kInOrder, m_pathText);
            if (m_index && m_inOrder.cast<Pelto::IFrameIndex>()->indexedFrameCount() != m_count)
                throw Kolm::errFormatError("the file numbers its frames differently when opened again");
        }
        frame = (inOrder ? *m_inOrder : random).loadFrame(int(n));
        if (!frame) throw Kolm::errLogicAlgorithm("the movie gave no frame");
    } catch (Kolm::Error& error) {
        error.appendText(Kolm::String("frame %1 of %2").a((long long)n).a(text(m_pathText)));
        throw;
    }
    return toArrayFormat(frame, m_format, converted);
}

py::array Movie::load(int64_t n, bool inOrder) {
    bool converted = false;
    Kolm::Ref<Pelto::IFrame> frame;
    if (inOrder) {
        // The next frame of an iteration is at hand or close: no thread
        // for the wait (Python sees Ctrl-C between two frames).
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> hold(m_lock);
        frame = xLoad(n, true, &converted);
    } else {
        // A jump may decode from a key frame far back.
        auto result = xInterruptible([this, n] {
            std::lock_guard<std::mutex> hold(m_lock);
            bool fresh = false;
            Kolm::Ref<Pelto::IFrame> loaded = xLoad(n, false, &fresh);
            return std::make_pair(loaded, fresh);
        });
        frame = result.first;
        converted = result.second;
    }
    // A converted picture is this array's alone; the engine's own may be
    // handed out again and is not to be written through.
    return frameArray(frame, m_format, converted);
}

py::array Movie::frame(int64_t index) { return load(resolve(index), false); }

int64_t Movie::indexAt(double time) {
    if (!std::isfinite(time)) throw Kolm::errInvalidArgument("the time is not a finite number");
    py::gil_scoped_release released;
    std::lock_guard<std::mutex> hold(m_lock);
    xMovie();
    int64_t n = -1;
    double first = m_start, end = m_start + double(m_count) / std::max(1e-9, m_fps);
    if (m_index) {
        n = m_index->indexedFrameAt(time);
        first = m_index->indexedFrameTime(0);
        end = m_index->indexedFrameTime(m_count - 1) + std::max(0.0, m_index->indexedFrameDuration(m_count - 1));
    } else if (m_fps > 0 && time >= m_start) {
        n = int64_t(std::floor((time - m_start) * m_fps + 1e-9));
    }
    if (n >= 0 && n < m_count) return n;
    if (time < first)
        throw Kolm::errInvalidArgument(
            Kolm::String("time %1 s is before the first frame, at %2 s").a(time, ".6g").a(first, ".6g"));
    throw Kolm::errInvalidArgument(
        Kolm::String("time %1 s is past the end of the movie, at %2 s").a(time, ".6g").a(end, ".6g"));
}

double Movie::frameTime(int64_t index) {
    const int64_t n = resolve(index);
    py::gil_scoped_release released;
    std::lock_guard<std::mutex> hold(m_lock);
    xMovie();
    if (m_index) return m_index->indexedFrameTime(n);
    return m_start + double(n) / std::max(1e-9, m_fps);
}

py::array Movie::frameAt(double time) { return load(indexAt(time), false); }

py::array Movie::framesAt(const std::vector<int64_t>& indices) {
    // Every request is checked before anything is decoded.
    std::vector<std::pair<int64_t, size_t>> order;
    order.reserve(indices.size());
    for (size_t k = 0; k < indices.size(); ++k) order.emplace_back(resolve(indices[k]), k);
    // Ascending frame numbers: each group of pictures is decoded once, going
    // forward, and a frame asked for twice is decoded once.
    std::sort(order.begin(), order.end());

    std::vector<py::ssize_t> shape = pictureShape(m_format, m_width, m_height);
    shape.insert(shape.begin(), py::ssize_t(indices.size()));
    size_t pictureBytes = 1;
    for (size_t d = 1; d < shape.size(); ++d) pictureBytes *= size_t(shape[d]);
    // Memory of our own, not yet an array: interrupted, the work goes on to
    // its end into memory it shares, and Python never sees it.
    std::shared_ptr<uint8_t[]> pixels(new uint8_t[std::max<size_t>(1, pictureBytes * indices.size())]);
    uint8_t* target = pixels.get();
    xInterruptible([this, order = std::move(order), target, pictureBytes, pixels]() mutable {
        std::lock_guard<std::mutex> hold(m_lock);
        for (size_t i = 0; i < order.size();) {
            const int64_t n = order[i].first;
            bool converted = false;
            const Kolm::Ref<Pelto::IFrame> frame = xLoad(n, false, &converted);
            if (frame->width() != m_width || frame->height() != m_height)
                throw Kolm::errFormatError(Kolm::String("frame %1 is %2 x %3, not %4 x %5 as the movie's first: "
                                                        "the picture size changes within the movie")
                                               .a((long long)n)
                                               .a(frame->width())
                                               .a(frame->height())
                                               .a(m_width)
                                               .a(m_height));
            for (; i < order.size() && order[i].first == n; ++i)
                copyFrame(*frame, m_format, target + pictureBytes * order[i].second);
        }
        return true;
    });
    auto* owner = new std::shared_ptr<uint8_t[]>(std::move(pixels));
    py::capsule base(owner, [](void* p) { delete static_cast<std::shared_ptr<uint8_t[]>*>(p); });
    return py::array(py::dtype::of<uint8_t>(), shape, {}, target, base);
}

py::array Movie::framesAtTimes(const std::vector<double>& times) {
    std::vector<int64_t> indices;
    indices.reserve(times.size());
    for (double t : times) indices.push_back(indexAt(t));
    return framesAt(indices);
}

std::pair<py::array, int> Movie::sound(std::optional<double> start, std::optional<double> end) {
    if ((start && !std::isfinite(*start)) || (end && std::isnan(*end)))
        throw Kolm::errInvalidArgument("the sound's start and end must be numbers");
    if (start && end && *end < *start)
        throw Kolm::errInvalidArgument(Kolm::String("the sound's end, %1 s, is before its start, %2 s")
                                           .a(*end, ".6g")
                                           .a(*start, ".6g"));
    const Kolm::Path where = toPath(m_pathObject);
    if (closed()) throw Kolm::errObjectIsClosed(text("the movie is closed: " + m_pathText));
    Pelto::IPelto& pelto = engine();
    std::vector<float> samples;
    int channels = 0, rate = 0;
    {
        py::gil_scoped_release released;
        // A reader of its own, without pictures: sound read for any span
        // never disturbs the frames' position, and reading it needs no
        // picture decoded.
        Kolm::Ref<Pelto::IMediaFile> media = pelto.openMovieFile(where, "a_read=1;v_stream=none");
        Kolm::Ref<Pelto::ISoundReader> reader = media.cast<Pelto::ISoundReader>();
        if (!reader || !reader->soundReadable())
            throw Kolm::errNotSupported(text("the movie has no sound to read: " + m_pathText));
        if (start) reader->soundSeek(*start);
        const double until = end ? *end : std::numeric_limits<double>::infinity();
        while (Kolm::Ref<Pelto::IFrame> block = reader->readSound(until)) {
            checkInterrupt();
            Kolm::Ref<Pelto::ISoundBlock> sound = block.cast<Pelto::ISoundBlock>();
            if (!sound) throw Kolm::errNotSupported("the engine hands out sound without its samples");
            if (channels == 0) {
                channels = sound->soundChannels();
                rate = sound->sampleRate();
            } else if (sound->soundChannels() != channels || sound->sampleRate() != rate) {
                throw Kolm::errFormatError(Kolm::String("the sound changes from %1 channels at %2 Hz to %3 at %4 Hz "
                                                        "within the movie")
                                               .a(channels)
                                               .a(rate)
                                               .a(sound->soundChannels())
                                               .a(sound->sampleRate()));
            }
            appendBlock(*sound, channels, samples);
        }
    }
    if (channels == 0) {
        // Nothing in the span: the stream's own layout, no samples.
        py::gil_scoped_release released;
        Kolm::Ref<Pelto::IMediaFile> media = pelto.openMovieFile(where, "v_stream=none;a_stream=none");
        const auto streams = media->audioStreamInfo();
        if (!streams.empty()) {
            channels = streams.front()->channels();
            rate = int(streams.front()->rate());
        }
    }
    py::array_t<float> out(std::vector<py::ssize_t>{py::ssize_t(channels ? samples.size() / size_t(channels) : 0),
                                                    std::max(1, channels)});
    if (!samples.empty()) std::memcpy(out.mutable_data(), samples.data(), samples.size() * sizeof(float));
    return {std::move(out), rate};
}

py::object Movie::info() {
    if (!m_info) {
        const Kolm::Path where = toPath(m_pathObject);
        std::string json;
        {
            py::gil_scoped_release released;
            json = PeltoCli::MediaDescription::of(engine(), where, m_pathText).json();
        }
        m_info = py::module_::import("json").attr("loads")(json);
    }
    return py::module_::import("copy").attr("deepcopy")(m_info);
}

py::array FrameIterator::next() {
    if (m_step > 0 ? m_next >= m_stop : m_next <= m_stop) throw py::stop_iteration();
    Movie& movie = m_owner.cast<Movie&>();
    const int64_t n = m_next;
    m_next += m_step;
    return movie.load(n, true);
}

int64_t FrameIterator::remaining() const {
    if (m_step > 0) return m_next >= m_stop ? 0 : (m_stop - m_next + m_step - 1) / m_step;
    return m_next <= m_stop ? 0 : (m_next - m_stop - m_step - 1) / -m_step;
}

}  // namespace PeltoPy
