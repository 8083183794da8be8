#include "engine/moviewriter/AVMediaWriter.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/frames/FrameInfo.h"
#include "engine/interface/IMediaWriterFinish.h"
#include "engine/interface/IPelto.h"
#include "foundation/base/Error.h"
#include "tests/engine/frames/MediaTools.h"
#include "tests/engine/writer/WriterTools.h"
#include "tests/support/FileLimit.h"
#include "tests/support/MovieFixtures.h"
#include "tests/support/SoundFixtures.h"
#include "tests/support/Thrown.h"

namespace {

using namespace Pelto;

constexpr int kWidth = 192;
constexpr int kHeight = 108;
constexpr int kFrames = 50;
constexpr double kPi = 3.14159265358979323846;

const std::string kSmall = "image_width=192;image_height=108;image_fps=25;image_bitrate=2000000";

// A picture that shows its index as 12 vertical bands (band b white when bit
// b is set), the code frameIndexOf reads back after lossy coding.
std::vector<uint8_t> indexPicture(int index) {
    std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const int band = x * 12 / kWidth;
            const uint8_t value = ((index >> band) & 1) ? 255 : 0;
            std::memset(&rgb[(size_t(y) * kWidth + x) * 3], value, 3);
        }
    return rgb;
}

Kolm::Ref<IFrame> indexFrame(IPelto& engine, int index) {
    const std::vector<uint8_t> rgb = indexPicture(index);
    return engine.fillVideoFrame(index, rgb.data(), kWidth, kHeight, RGB24);
}

// The pictures of the file's first video stream as ffmpeg decodes them, each
// read back as its index.
std::vector<int> decodedIndexes(const std::string& path) {
    const std::string command = "ffmpeg -v error -i '" + path +
                                "' -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt rgba -s 192x108 -";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    std::vector<int> indexes;
    std::vector<uint8_t> picture(size_t(kWidth) * kHeight * 4);
    while (std::fread(picture.data(), 1, picture.size(), pipe) == picture.size())
        indexes.push_back(MovieFixtures::frameIndexOf(picture.data(), kWidth, kHeight, kWidth * 4));
    pclose(pipe);
    return indexes;
}

Kolm::Ref<IMediaWriter> openWriter(IPelto& engine, const std::string& path, const std::string& options) {
    return engine.openAVMediaWriter(Kolm::Path(path.c_str()), Kolm::String(options.c_str()));
}

class MovieWriter : public testing::Test {
protected:
    Kolm::Ref<IPelto> engine = queryPeltoInterface(PeltoInterfaceVersion);
    MediaTools tools;
};

struct ContainerCase {
    const char* name;
    bool async;
};

class MovieWriterContainers : public MovieWriter, public testing::WithParamInterface<ContainerCase> {};

// Every appended picture reaches the file, in order, also the ones an
// encoder still holds back when the host releases the writer, and also the
// ones still queued for the writer's thread.
TEST_P(MovieWriterContainers, EveryAppendedPictureIsInTheFileInOrder) {
    const ContainerCase c = GetParam();
    const std::string path = tools.path(std::string("index.") + c.name);
    {
        Kolm::Ref<IMediaWriter> writer =
            openWriter(*engine, path, kSmall + ";run_async=" + (c.async ? "1" : "0"));
        for (int i = 0; i < kFrames; ++i) writer->appendFrame(indexFrame(*engine, i));
    }
    EXPECT_EQ(MovieFixtures::probeFrames(path).size(), size_t(kFrames));
    const std::vector<int> indexes = decodedIndexes(path);
    ASSERT_EQ(indexes.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(indexes[size_t(i)], i) << "picture " << i;
}

INSTANTIATE_TEST_SUITE_P(Containers, MovieWriterContainers,
                         testing::Values(ContainerCase{"mp4", true}, ContainerCase{"mp4", false},
                                         ContainerCase{"mkv", true}, ContainerCase{"mkv", false},
                                         ContainerCase{"avi", true}, ContainerCase{"avi", false},
                                         ContainerCase{"mov", true}, ContainerCase{"mov", false},
                                         ContainerCase{"mpg", true}, ContainerCase{"mpg", false},
                                         ContainerCase{"webm", true}, ContainerCase{"webm", false}),
                         [](const testing::TestParamInfo<ContainerCase>& info) {
                             return std::string(info.param.name) + (info.param.async ? "Async" : "Sync");
                         });

// A host that throws the movie away stops the writer at once: release
// returns without encoding what is queued, and the file holds a readable
// beginning of the pictures.
TEST_F(MovieWriter, AbortOnReleaseKeepsAReadableBeginning) {
    const std::string path = tools.path("aborted.mkv");
    {
        Kolm::Ref<IMediaWriter> writer = openWriter(*engine, path, kSmall + ";finish_on_release=0");
        for (int i = 0; i < kFrames; ++i) writer->appendFrame(indexFrame(*engine, i));
    }
    const std::vector<int> indexes = decodedIndexes(path);
    EXPECT_LE(indexes.size(), size_t(kFrames));
    for (size_t i = 0; i < indexes.size(); ++i) EXPECT_EQ(indexes[i], int(i));
}

// A picture's pts is its index in the movie: a gap is filled with copies of
// the picture that ends it, a picture behind the movie's end is dropped.
TEST_F(MovieWriter, PtsPlacesPicturesAndFillsGaps) {
    const std::string path = tools.path("gaps.mkv");
    {
        Kolm::Ref<IMediaWriter> writer = openWriter(*engine, path, kSmall + ";run_async=0");
        for (int i = 1; i <= 10; ++i) writer->appendFrame(indexFrame(*engine, i));
        EXPECT_EQ(writer->frameCount(), 11);
        writer->appendFrame(indexFrame(*engine, 3));  // behind: dropped
        writer->appendFrame(indexFrame(*engine, 14));
        EXPECT_EQ(writer->frameCount(), 15);
    }
    EXPECT_EQ(decodedIndexes(path), (std::vector<int>{1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14, 14, 14, 14}));
}

TEST_F(MovieWriter, Mp4GetsH264AndTheDefaultSize) {
    const std::string path = tools.path("default.mp4");
    Kolm::Ref<IMediaWriter> writer = openWriter(*engine, path, "");
    Kolm::Ref<IMediaFile> file = writer.cast<IMediaFile>();
    ASSERT_TRUE(file);
    ASSERT_EQ(file->videoStreamInfo().size(), 1u);
    ASSERT_EQ(file->audioStreamInfo().size(), 1u);
    EXPECT_EQ(file->mediaType(), IMediaFile::MediaMovie);
    // Pictures of another size are scaled to the stream's.
    for (int i = 0; i < 3; ++i) writer->appendFrame(indexFrame(*engine, i));
    writer = nullptr;
    file = nullptr;
    const auto video = MovieFixtures::probeStream(path, "v:0");
    EXPECT_EQ(video.at("codec_name"), "h264");
    EXPECT_EQ(video.at("width"), "1280");
    EXPECT_EQ(video.at("height"), "720");
    EXPECT_EQ(video.at("r_frame_rate"), "25/1");
    EXPECT_EQ(MovieFixtures::probeFrames(path).size(), 3u);
}

// Two seconds of a 440 Hz tone appended in blocks of 333 samples, which
// neither AAC (1024) nor MP2 (1152) frames divide: the encoders get whole
// frames, the tone comes back without gaps or clicks and as long as the
// pictures. Sound at 48 kHz is resampled to the encoder's 44.1 kHz on the way.
TEST_F(MovieWriter, SoundInOddBlocksComesBackWhole) {
    const int block = 333;
    struct Case {
        const char* ext;
        int rate;
    };
    for (const Case& c : {Case{"mp4", 44100}, Case{"mpg", 44100}, Case{"mp4", 48000}}) {
        const char* ext = c.ext;
        const int rate = c.rate;
        const int total = 2 * rate;
        SCOPED_TRACE(std::string(ext) + " from " + std::to_string(rate));
        const std::string path = tools.path(std::string("tone") + std::to_string(rate) + "." + ext);
        {
            Kolm::Ref<IMediaWriter> writer = openWriter(*engine, path, kSmall);
            int written = 0;
            for (int frame = 0; frame < kFrames; ++frame) {
                writer->appendFrame(indexFrame(*engine, frame));
                // Sound up to the end of this picture.
                const int until = int(int64_t(total) * (frame + 1) / kFrames);
                while (written < until) {
                    const int n = std::min(block, until - written);
                    std::vector<int16_t> samples(size_t(n) * 2);
                    for (int i = 0; i < n; ++i) {
                        const double t = double(written + i) / rate;
                        samples[size_t(i) * 2] = samples[size_t(i) * 2 + 1] =
                            int16_t(std::lround(16000 * std::sin(2 * kPi * 440 * t)));
                    }
                    writer->appendFrame(engine->fillAudioFrame(reinterpret_cast<const uint8_t*>(samples.data()), 2,
                                                               n, rate, S16));
                    written += n;
                }
            }
        }
        const std::vector<float> sound = SoundFixtures::ffmpegChannel0(path, rate);
        const double soundSeconds = double(sound.size()) / rate;
        EXPECT_NEAR(soundSeconds, 2.0, 0.05);
        const size_t pictures = MovieFixtures::probeFrames(path).size();
        EXPECT_EQ(pictures, size_t(kFrames));
        EXPECT_NEAR(soundSeconds, double(pictures) / 25.0, 1.0 / 25.0);

        // A pure tone obeys x[n] = 2 cos(w) x[n-1] - x[n-2]; a gap, a
        // repeated or a lost block breaks it by far more than coding noise.
        const double k = 2 * std::cos(2 * kPi * 440 / rate);
        ASSERT_GT(sound.size(), size_t(8192));
        double worst = 0;
        size_t where = 0;
        for (size_t n = 2048; n + 2048 < sound.size(); ++n) {
            const double error = std::fabs(sound[n] - k * sound[n - 1] + sound[n - 2]);
            if (error > worst) worst = error, where = n;
        }
        EXPECT_LT(worst, 0.03) << "at sample " << where;
        // And it is sounding all along: every 10 ms has the tone's level.
        for (size_t start = 2048; start + 441 + 2048 < sound.size(); start += 441) {
            double power = 0;
            for (size_t n = start; n < start + 441; ++n) power += double(sound[n]) * sound[n];
            const double rms = std::sqrt(power / 441);
            ASSERT_NEAR(rms, 16000.0 / 32768 / std::sqrt(2.0), 0.05) << "at sample " << start;
        }
    }
}

// A write that fails after the header reaches the host through
// IMediaWriterFinish: a full disk while packets are written (a child whose
// files may not grow past 20 KB) and one that only shows when the last
// buffered bytes and the trailer go out (a few frames into /dev/full).
TEST_F(MovieWriter, AFullDiskIsReportedToTheHost) {
    for (const char* async : {"0", "1"}) {
        SCOPED_TRACE(async);
        const std::string path = tools.path(std::string("full") + async + ".mkv");
        const auto [code, text] = TestSupport::failureWithFileLimit(20000, [&] {
            Kolm::Ref<IPelto> childEngine = queryPeltoInterface(PeltoInterfaceVersion);
            Kolm::Ref<IMediaWriter> writer =
                openWriter(*childEngine, path, kSmall + ";image_bitrate=20000000;run_async=" + async);
            // Noise does not compress: the limit is reached within a few frames.
            std::vector<uint8_t> noise(size_t(kWidth) * kHeight * 3);
            uint32_t state = 1;
            for (int i = 0; i < 200; ++i) {
                for (uint8_t& byte : noise) byte = uint8_t((state = state * 1664525u + 1013904223u) >> 24);
                writer->appendFrame(childEngine->fillVideoFrame(i, noise.data(), kWidth, kHeight, RGB24));
            }
            writer.cast<IMediaWriterFinish>()->finishWriting();
        });
        EXPECT_NE(code, 0) << text;
        EXPECT_NE(code, -1) << text;
        EXPECT_NE(text.find("File too large"), std::string::npos) << text;
    }

    for (const char* ext : {"mkv", "avi", "mpg"}) {
        SCOPED_TRACE(ext);
        const std::string path = tools.path(std::string("to-dev-full.") + ext);
        ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
        Kolm::Ref<IMediaWriter> writer = openWriter(*engine, path, kSmall);
        const Kolm::Ref<IMediaWriterFinish> finish = writer.cast<IMediaWriterFinish>();
        ASSERT_TRUE(finish);
        for (int i = 0; i < 5; ++i) writer->appendFrame(indexFrame(*engine, i));
        const auto [code, text] = TestSupport::failure([&] { finish->finishWriting(); });
        EXPECT_NE(code, 0) << text;
        EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
        EXPECT_TRUE(finish->hasFailed());
        // Told again, the same; appends are refused from now on.
        EXPECT_EQ(TestSupport::failure([&] { finish->finishWriting(); }), std::make_pair(code, text));
        EXPECT_EQ(TestSupport::failure([&] { writer->appendFrame(indexFrame(*engine, 5)); }).first, Kolm::Error::ObjectIsClosed);
    }
}

// A write that goes well finishes without a word, the file is whole at
// once (before the host releases the writer), and nothing can follow.
// Image writers have nothing to finish.
TEST_F(MovieWriter, FinishingMakesTheFileWholeAndClosesTheWriter) {
    const std::string path = tools.path("finished.mkv");
    Kolm::Ref<IMediaWriter> writer = openWriter(*engine, path, kSmall);
    const Kolm::Ref<IMediaWriterFinish> finish = writer.cast<IMediaWriterFinish>();
    ASSERT_TRUE(finish);
    for (int i = 0; i < 10; ++i) writer->appendFrame(indexFrame(*engine, i));
    EXPECT_EQ(TestSupport::failure([&] { finish->finishWriting(); }), std::make_pair(0, std::string("no error")));
    EXPECT_FALSE(finish->hasFailed());
    EXPECT_EQ(decodedIndexes(path), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(TestSupport::failure([&] { writer->appendFrame(indexFrame(*engine, 10)); }).first, Kolm::Error::ObjectIsClosed);
    EXPECT_FALSE(engine->createJpegWriter().cast<IMediaWriterFinish>());
}

TEST_F(MovieWriter, OpenFailuresAreClear) {
    tools.write("plain-file", {1, 2, 3});
    try {
        openWriter(*engine, tools.path("plain-file") + "/movie.mp4", kSmall);
        FAIL() << "expected an error";
    } catch (const Kolm::Error& error) {
        EXPECT_NE(error.text().toStdString().find("Can't open the output file"), std::string::npos)
            << error.text().toStdString();
    }
    try {
        openWriter(*engine, tools.path("bad-size.mp4"), "image_width=0");
        FAIL() << "expected an error";
    } catch (const Kolm::Error& error) {
        EXPECT_EQ(error.code(), Kolm::Error::InvalidArgument);
        EXPECT_NE(error.text().toStdString().find("mp4"), std::string::npos) << error.text().toStdString();
    }
}

// A name FFmpeg does not know is written as an MPEG program stream, unless
// the host asks for the container the name claims or nothing.
TEST_F(MovieWriter, UnknownExtensionWritesMpeg) {
    const std::string path = tools.path("movie.unknownext");
    {
        Kolm::Ref<IMediaWriter> writer = openWriter(*engine, path, kSmall);
        for (int i = 0; i < 10; ++i) writer->appendFrame(indexFrame(*engine, i));
    }
    EXPECT_EQ(MovieFixtures::probeStream(path, "v:0").at("codec_name"), "mpeg1video");
    EXPECT_EQ(decodedIndexes(path).size(), 10u);

    for (const char* name : {"strict.unknownext", "strict"}) {
        SCOPED_TRACE(name);
        const auto [code, text] =
            TestSupport::failure([&] { openWriter(*engine, tools.path(name), kSmall + ";container_fallback=0"); });
        EXPECT_EQ(code, Kolm::Error::NotSupported) << text;
        EXPECT_NE(text.find("no container is known for "), std::string::npos) << text;
        EXPECT_NE(text.find(name), std::string::npos) << text;
        EXPECT_FALSE(std::ifstream(tools.path(name)).good()) << "a file was made";
    }
}

// Sizes a codec's chroma layout cannot hold are rounded down to its steps,
// and the stream description says so; the file has that size.
TEST_F(MovieWriter, OddSizesAreRoundedToWhatTheEncoderTakes) {
    struct Case {
        const char* ext;
        int width, height;   // asked
        int wantW, wantH;    // written
    };
    for (const Case& c : {Case{"mp4", 641, 361, 640, 360}, Case{"mkv", 193, 109, 192, 108},
                          Case{"avi", 641, 361, 640, 360}, Case{"mpg", 321, 241, 320, 240},
                          Case{"webm", 641, 361, 640, 360}}) {
        SCOPED_TRACE(c.ext);
        const std::string path = tools.path(std::string("odd.") + c.ext);
        {
            Kolm::Ref<IMediaWriter> writer = openWriter(
                *engine, path,
                "image_width=" + std::to_string(c.width) + ";image_height=" + std::to_string(c.height) +
                    ";image_fps=25");
            const Kolm::Ref<IVideoStreamInfo> stream = writer.cast<IMediaFile>()->videoStreamInfo().at(0);
            EXPECT_EQ(stream->width(), c.wantW);
            EXPECT_EQ(stream->height(), c.wantH);
            for (int i = 0; i < 5; ++i) writer->appendFrame(indexFrame(*engine, i));
            writer.cast<IMediaWriterFinish>()->finishWriting();
        }
        const auto video = MovieFixtures::probeStream(path, "v:0");
        EXPECT_EQ(video.at("width"), std::to_string(c.wantW));
        EXPECT_EQ(video.at("height"), std::to_string(c.wantH));
        EXPECT_EQ(decodedIndexes(path), (std::vector<int>{0, 1, 2, 3, 4}));
    }
}

// Sound-only containers, and one whose sound needs its own rate, work with
// what they can hold: the streams they declare come back from the file.
TEST_F(MovieWriter, ContainersGetStreamsTheyCanHold) {
    struct Case {
        const char* ext;
        size_t video;
        size_t audio;
    };
    const int rate = 44100;
    std::vector<int16_t> tone(size_t(rate / 25) * 2);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t(8000 * std::sin(2 * kPi * 440 * double(i / 2) / rate));
    for (const Case& c : {Case{"mp3", 0, 1}, Case{"aiff", 0, 1}, Case{"ogg", 1, 1}, Case{"mxf", 1, 1}}) {
        SCOPED_TRACE(c.ext);
        const std::string path = tools.path(std::string("streams.") + c.ext);
        {
            Kolm::Ref<IMediaWriter> writer = openWriter(*engine, path, kSmall);
            Kolm::Ref<IMediaFile> file = writer.cast<IMediaFile>();
            EXPECT_EQ(file->videoStreamInfo().size(), c.video);
            EXPECT_EQ(file->audioStreamInfo().size(), c.audio);
            for (int i = 0; i < 25; ++i) {
                writer->appendFrame(indexFrame(*engine, i));
                writer->appendFrame(engine->fillAudioFrame(reinterpret_cast<const uint8_t*>(tone.data()), 2,
                                                           rate / 25, rate, S16));
            }
        }
        if (c.video) {
            EXPECT_EQ(decodedIndexes(path).size(), 25u);
        }
        EXPECT_NEAR(double(SoundFixtures::ffmpegChannel0(path, rate).size()) / rate, 1.0, 0.05);
    }
}

TEST_F(MovieWriter, RefusesForeignFramesAndDescribesRgb24) {
    Kolm::Ref<IMediaWriter> writer = openWriter(*engine, tools.path("foreign.mkv"), kSmall);
    const std::vector<uint8_t> rgb = WriterTools::ramp(4, 2, 3);
    const uint8_t bits = 24;
    Kolm::Ref<IFrame> foreign(
        new WriterTools::PaddedFrame(FrameInfo(4, 2, 0, RGB24, IFrameInfo::RGB, -1, 1.0, 3, 1, &bits), rgb, 8));
    try {
        writer->appendFrame(foreign);
        FAIL() << "expected an error";
    } catch (const Kolm::Error& error) {
        EXPECT_EQ(error.code(), Kolm::Error::InvalidArgument);
    }
    const Kolm::Ref<IFrameInfo> format = writer->defaultWriteFormat();
    EXPECT_EQ(format->pixelFormat(), RGB24);
    EXPECT_EQ(format->channelCount(), 3);
    EXPECT_EQ(format->planeBitsPerSample(0), 24);
}

}  // namespace
