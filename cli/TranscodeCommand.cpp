#include "cli/TranscodeCommand.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "cli/Engine.h"
#include "cli/IndexedMovie.h"
#include "cli/Progress.h"
#include "cli/TargetFormat.h"
#include "engine/interface/IMediaWriterFinish.h"
#include "engine/interface/IPelto.h"
#include "engine/interface/ISoundReader.h"
#include "engine/interface/IStreamFacts.h"
#include "foundation/base/Error.h"

namespace PeltoCli {

namespace {

// A picture handed to the writer with the output index it belongs to: the
// engine's frames carry their source stamps, so the host makes its own
// frame from the decoder's planes (packed without row padding).
class FramePacker {
public:
    FramePacker(Pelto::IPelto& engine, const std::string& nativeName) : m_engine(engine) {
        m_native = nativeName.empty() ? AV_PIX_FMT_NONE : av_get_pix_fmt(nativeName.c_str());
    }

    Kolm::Ref<Pelto::IFrame> pack(Kolm::Ref<Pelto::IFrame> frame, int64_t index, Pelto::PixelFormat streamFormat) {
        const int width = frame->width();
        const int height = frame->height();
        AVPixelFormat format = AV_PIX_FMT_NONE;
        if (frame->pixelFormat() == Pelto::RGBA && frame->planeCount() == 1)
            format = AV_PIX_FMT_RGBA;
        else if (frame->pixelFormat() == streamFormat)
            format = m_native;
        if (format == AV_PIX_FMT_NONE) {
            // A layout without a raw description: through packed RGB.
            frame = frame->convert(Kolm::Ref<Pelto::IFrameInfo>(new PackedRgbFormat(false, width, height)));
            format = AV_PIX_FMT_RGB24;
        }
        const int size = av_image_get_buffer_size(format, width, height, 1);
        if (size <= 0) throw Kolm::errNotSupported("transcode: a frame has no raw layout");
        m_bytes.resize(size_t(size));
        const uint8_t* planes[4] = {};
        int lines[4] = {};
        for (int p = 0; p < frame->planeCount() && p < 4; ++p) {
            planes[p] = frame->constData(p);
            lines[p] = frame->lineStripe(p);
        }
        if (av_image_copy_to_buffer(m_bytes.data(), size, planes, lines, format, width, height, 1) < 0)
            throw Kolm::errNotSupported("transcode: a frame could not be copied");
        const Pelto::PixelFormat hostFormat = format == AV_PIX_FMT_RGBA    ? Pelto::RGBA
                                              : format == AV_PIX_FMT_RGB24 ? Pelto::RGB24
                                                                           : frame->pixelFormat();
        return m_engine.fillVideoFrame(index, m_bytes.data(), width, height, hostFormat);
    }

private:
    Pelto::IPelto& m_engine;
    AVPixelFormat m_native = AV_PIX_FMT_NONE;
    std::vector<uint8_t> m_bytes;
};

}  // namespace

namespace {

// Appends the source's sound from its read position up to `until` (stream
// seconds).
void appendSound(Pelto::ISoundReader& sound, Pelto::IMediaWriter& writer, double until) {
    while (Kolm::Ref<Pelto::IFrame> block = sound.readSound(until)) writer.appendFrame(block);
}

bool hasStreams(const Kolm::Ref<Pelto::IMediaWriter>& writer, bool video) {
    const Kolm::Ref<Pelto::IMediaFile> file = writer.cast<Pelto::IMediaFile>();
    if (!file) return false;
    return video ? !file->videoStreamInfo().empty() : !file->audioStreamInfo().empty();
}

}  // namespace

int TranscodeCommand::run(CommandLine& args) {
    const std::string sizeText = args.takeOption("--size");
    const std::string fpsText = args.takeOption("--fps");
    const std::string bitrateText = args.takeOption("--bitrate");
    const std::string fromText = args.takeOption("--from");
    const std::string countText = args.takeOption("--count");
    const std::vector<std::string> files = args.operands();
    if (files.size() != 2) throw UsageError("transcode needs a movie and the file to write");
    const double from = fromText.empty() ? 0.0 : CommandLine::parseTime(fromText, "--from");
    const long long count = countText.empty() ? -1 : CommandLine::parseIndex(countText, "--count");
    if (count == 0) throw UsageError("--count must be at least 1");

    Kolm::Ref<Pelto::IPelto> engine = Engine::open();
    // Forward only, frame after frame: a short cache window, the decoder's
    // own pictures (the writer takes them without an RGB round trip), and
    // the decoded sound handed to us instead of a sound device.
    const std::string reading = "v_index=1;cacheMin=0.05;cacheMax=0.25;v_cacheBackward=0;v_yuv=1";
    Kolm::Ref<Pelto::IMediaFile> media;
    try {
        media = engine->openMovieFile(CommandLine::toPath(files[0]), CommandLine::toText(reading + ";a_read=1"));
    } catch (const Kolm::Error&) {
        // A sound stream the engine cannot decode must not cost the pictures.
        media = engine->openMovieFile(CommandLine::toPath(files[0]), CommandLine::toText(reading + ";a_stream=none"));
    }
    Kolm::Ref<Pelto::ISoundReader> sound = media.cast<Pelto::ISoundReader>();
    if (sound && !sound->soundReadable()) sound = nullptr;
    std::unique_ptr<IndexedMovie> movie;
    if (media->mediaType() == Pelto::IMediaFile::MediaMovie) movie = std::make_unique<IndexedMovie>(media, engine, files[0]);
    if (!movie && !sound) throw Kolm::errNotSupported(CommandLine::toText("no pictures or sound to read in " + files[0]));
    // Whether there are pictures to count is the file's to say, not the
    // command line's: a file without them is a failure, not a wrong call.
    if (!movie && count > 0)
        throw Kolm::errNotSupported(CommandLine::toText("--count counts pictures, and " + files[0] + " has none"));

    Kolm::Ref<Pelto::IVideoStreamInfo> stream = movie ? movie->videoStream() : nullptr;
    Kolm::Ref<Pelto::IStreamFacts> facts = stream ? stream.cast<Pelto::IStreamFacts>() : nullptr;
    long long first = 0;
    long long last = 0;
    if (movie) {
        first = fromText.empty() || from <= movie->frameTime(0) ? 0 : movie->frameAt(from);
        last = count < 0 ? movie->frameCount() : std::min<long long>(movie->frameCount(), first + count);
    }

    int width = stream ? stream->width() : 16;
    int height = stream ? stream->height() : 16;
    if (!sizeText.empty()) CommandLine::parseSize(sizeText, width, height);
    const int sourceFps = std::max(1, int(std::lround(stream && stream->rate() > 0 ? stream->rate() : 25.0)));
    const int fps = fpsText.empty() ? sourceFps : CommandLine::parseInt(fpsText, 1, 1000, "--fps");
    // The name chooses the container, as for ffmpeg: a name no container
    // claims is refused rather than written as MPEG-PS under it.
    std::string options = "container_fallback=0;image_width=" + std::to_string(width) +
                          ";image_height=" + std::to_string(height) + ";image_fps=" + std::to_string(fps);
    if (!bitrateText.empty())
        options += ";image_bitrate=" + std::to_string(CommandLine::parseInt(bitrateText, 1000, 1000000000, "--bitrate"));

    const auto start = std::chrono::steady_clock::now();
    long long appended = 0;
    int64_t lastIndex = -1;
    double soundSeconds = 0.0;
    double soundFrom = std::numeric_limits<double>::quiet_NaN();
    bool writePictures = false;
    {
        Kolm::Ref<Pelto::IMediaWriter> writer =
            engine->openAVMediaWriter(CommandLine::toPath(files[1]), CommandLine::toText(options));
        const Kolm::Ref<Pelto::IMediaWriterFinish> finisher = writer.cast<Pelto::IMediaWriterFinish>();
        writePictures = movie && hasStreams(writer, true);
        Pelto::ISoundReader* copySound = sound && hasStreams(writer, false) ? sound.get() : nullptr;
        if (!writePictures && !copySound)
            throw Kolm::errNotSupported(CommandLine::toText("transcode: " + files[1] + " takes nothing that " +
                                                            files[0] + " has (pictures or sound)"));
        if (writePictures) {
            // The encoder may take only sizes in steps (even ones for 4:2:0).
            const Kolm::Ref<Pelto::IMediaFile> written = writer.cast<Pelto::IMediaFile>();
            const Kolm::Ref<Pelto::IVideoStreamInfo> out = written->videoStreamInfo().front();
            if (out->width() != width || out->height() != height) {
                std::fprintf(stderr, "transcode: %d x %d rounded to %d x %d, a size the encoder takes\n", width, height,
                             out->width(), out->height());
                width = out->width();
                height = out->height();
            }
        }
        try {
            if (writePictures) {
                FramePacker packer(*engine, facts ? facts->pixelFormatName().toStdString() : std::string());
                Progress progress("transcode", last - first);
                // Output slot k shows the source frame that holds the time k /
                // fps after the first frame, as a player would show it: another
                // rate drops or repeats pictures. Half a frame of the finer rate
                // keeps stamps rounded to milliseconds from landing on the frame
                // before.
                const double startTime = movie->frameTime(first);
                const double sourceRate = stream->rate() > 0 ? stream->rate() : double(sourceFps);
                const double endTime = movie->frameTime(last - 1) + 1.0 / sourceRate;
                const int64_t slots = std::max<int64_t>(1, std::llround((endTime - startTime) * fps));
                const double nudge = 0.5 / std::max(double(fps), sourceRate);
                // The sound covers the same span as the pictures, sample for
                // sample: slot k's sound is [start + k / fps, start + (k+1) / fps).
                if (copySound) {
                    copySound->soundSeek(startTime);
                    soundFrom = startTime;
                }
                long long loaded = -1;
                Kolm::Ref<Pelto::IFrame> frame;
                for (int64_t k = 0; k < slots; ++k) {
                    const double t = startTime + double(k) / fps + nudge;
                    long long n = t >= endTime ? last - 1 : movie->frameAt(t);
                    n = std::clamp<long long>(n, first, last - 1);
                    if (n != loaded) {
                        frame = movie->movie().loadFrame(int(n));
                        if (!frame) throw Kolm::errLogicAlgorithm("the movie gave no frame");
                        loaded = n;
                    }
                    writer->appendFrame(packer.pack(frame, k, stream->pixelFormat()));
                    // Only the sound decoded with the pictures so far: asking for
                    // more would make the reader read ahead of the pictures.
                    if (copySound) {
                        const double slotEnd = startTime + double(k + 1) / fps;
                        appendSound(*copySound, *writer, std::min(slotEnd, copySound->soundReadyUntil()));
                    }
                    lastIndex = k;
                    ++appended;
                    progress.step(n + 1 - first);
                }
                // The sound still to come after the last picture's packets.
                if (copySound) appendSound(*copySound, *writer, startTime + double(slots) / fps);
                progress.finish();
            } else {
                // Sound alone: from --from to its end, block after block.
                const std::vector<Kolm::Ref<Pelto::IAudioStreamInfo>> streams = media->audioStreamInfo();
                const double duration = streams.empty() ? -1.0 : streams.front()->duration();
                Progress progress("transcode", duration > 0 ? int64_t(duration * 10.0) : 0);
                if (!fromText.empty()) copySound->soundSeek(from);
                soundFrom = !fromText.empty() ? from : streams.empty() ? 0.0 : std::max(0.0, streams.front()->startTime());
                while (Kolm::Ref<Pelto::IFrame> block = copySound->readSound(std::numeric_limits<double>::infinity())) {
                    writer->appendFrame(block);
                    progress.step(int64_t((copySound->soundPosition() - soundFrom) * 10.0));
                }
                progress.finish();
            }
            if (copySound && std::isfinite(soundFrom) && std::isfinite(copySound->soundPosition()))
                soundSeconds = copySound->soundPosition() - soundFrom;
        } catch (const Kolm::Error&) {
            // Reading or writing failed: the file is closed here, and the
            // first failure is the one told (a failed write makes appends
            // throw, so it is that one).
            if (finisher) finisher->finishWriting();
            throw;
        }
        // Writes what is still queued and the trailer; a full disk or a
        // failed trailer is the command's failure.
        if (finisher) finisher->finishWriting();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    if (!writePictures) {
        std::fprintf(stderr, "transcoded %.3f s of sound in %.3f s into %s\n", soundSeconds, seconds,
                     files[1].c_str());
        return 0;
    }
    // The writer reported every failure it saw; a file that still does not
    // read back whole is the command's failure too.
    std::unique_ptr<IndexedMovie> readBack;
    try {
        readBack = std::make_unique<IndexedMovie>(engine, files[1]);
    } catch (Kolm::Error& error) {
        error.appendText(CommandLine::toText("transcode: the written file does not read back"));
        throw;
    }
    IndexedMovie& written = *readBack;
    const long long expected = lastIndex + 1;
    if (written.frameCount() != expected)
        throw Kolm::Error(1, CommandLine::toText("transcode: " + files[1] + " holds " +
                                                 std::to_string(written.frameCount()) + " frames instead of " +
                                                 std::to_string(expected)));
    std::string soundNote;
    if (soundSeconds > 0.0) {
        char note[64];
        std::snprintf(note, sizeof note, ", with %.3f s of sound", soundSeconds);
        soundNote = note;
    }
    std::fprintf(stderr, "transcoded %lld frames in %.3f s (%.1f fps) into %s, %d x %d at %d fps%s\n", expected, seconds,
                 seconds > 0 ? double(appended) / seconds : 0.0, files[1].c_str(), width, height, fps,
                 soundNote.c_str());
    return 0;
}

}  // namespace PeltoCli
