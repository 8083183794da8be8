// What the three still-image writers share: holding one frame, the format
// checks with their texts, the default write format, row strides, and
// failures while opening or writing the file.
#include "engine/writer/WrtImageBase.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/interface/IPelto.h"
#include "engine/writer/IImageAlphaDrop.h"
#include "engine/writer/WrtPngImage.h"
#include "foundation/base/Error.h"
#include "tests/engine/frames/MediaTools.h"
#include "tests/engine/writer/WriterTools.h"
#include "tests/support/FileLimit.h"
#include "tests/support/Thrown.h"

namespace {

using namespace Pelto;
using namespace WriterTools;

struct WriterCase {
    const char* name;
    const char* file;
    std::function<Kolm::Ref<IMediaWriter>(IPelto&)> make;
    bool takesAlpha;
    const char* validate;  // a decoder that exits 0 only on a sound file; the file name follows
    // How far decoded samples may be from the written ones, on average: a
    // skewed row or a swapped channel is off by tens.
    double meanError;
};

const WriterCase kWriters[] = {
    {"JPEG", "out.jpg", [](IPelto& e) { return e.createJpegWriter(); }, false, "djpeg -outfile /dev/null", 6.0},
    {"PNG", "out.png", [](IPelto& e) { return e.createPngWriter(true); }, true, "pngcheck -q", 0.0},
    {"WebP", "out.webp", [](IPelto& e) { return e.createWebpWriter(true); }, true, "webpinfo -quiet", 8.0},
};

// Smooth ramps every size can hold, a 1 x 1 picture included, with an
// alpha that changes across the picture but never reaches 0 (a lossy coder
// may change the colour under fully transparent pixels).
std::vector<uint8_t> smooth(int width, int height, int channels) {
    std::vector<uint8_t> bytes(size_t(width) * size_t(height) * size_t(channels));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &bytes[(size_t(y) * size_t(width) + size_t(x)) * size_t(channels)];
            p[0] = uint8_t(40 + 150 * x / std::max(1, width - 1));
            p[1] = uint8_t(60 + 100 * y / std::max(1, height - 1));
            p[2] = uint8_t(200 - 60 * (x + y) / std::max(1, width + height - 2));
            if (channels == 4) p[3] = uint8_t(255 - 120 * x / std::max(1, width - 1));
        }
    return bytes;
}

using TestSupport::failure;

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    return names;
}

class ImageWriters : public testing::Test {
protected:
    Kolm::Ref<IPelto> engine = queryPeltoInterface(PeltoInterfaceVersion);
    MediaTools tools;
};

TEST_F(ImageWriters, HoldOneFrameAtATime) {
    Kolm::Ref<IFrame> frame = frameOf(AV_PIX_FMT_RGB24, 4, 2, ramp(4, 2, 3));
    for (const WriterCase& w : kWriters) {
        SCOPED_TRACE(w.name);
        Kolm::Ref<IMediaWriter> writer = w.make(*engine);
        // A write with nothing held is the caller's mistake, not a success.
        EXPECT_NE(failure([&] { writer->writeToFile(Kolm::Path(tools.path(w.file).c_str())); }).first, 0);
        EXPECT_FALSE(exists(tools.path(w.file))) << "nothing held, nothing written";

        writer->appendFrame(frame);
        EXPECT_EQ(writer->frameCount(), 0);
        EXPECT_EQ(failure([&] { writer->appendFrame(frame); }).second,
                  std::string("Attempt to append extra frame to ") + w.name + " writer");
        writer->clearFrameList();
        writer->appendFrame(frame);
        writer->writeToFile(Kolm::Path(tools.path(w.file).c_str()));
        EXPECT_TRUE(exists(tools.path(w.file)));
        // The frame stays held: a second file can be written from it.
        const std::string again = std::string("again-") + w.file;
        writer->writeToFile(Kolm::Path(tools.path(again).c_str()));
        EXPECT_TRUE(exists(tools.path(again)));
    }
}

TEST_F(ImageWriters, DefaultFormatIsOneAFrameConvertsTo) {
    Kolm::Ref<IFrame> source = frameOf(AV_PIX_FMT_BGRA, 8, 8, ramp(8, 8, 4));
    struct Case {
        const char* name;
        Kolm::Ref<IMediaWriter> writer;
        PixelFormat format;
        int channels;
    } cases[] = {
        {"JPEG", engine->createJpegWriter(), RGB24, 3},
        {"PNG", engine->createPngWriter(false), RGB24, 3},
        {"PNG alpha", engine->createPngWriter(true), RGBA, 4},
        {"WebP", engine->createWebpWriter(false), RGB24, 3},
        {"WebP alpha", engine->createWebpWriter(true), RGBA, 4},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Kolm::Ref<IFrameInfo> format = c.writer->defaultWriteFormat();
        EXPECT_EQ(format->width(), 0);
        EXPECT_EQ(format->pixelFormat(), c.format);
        EXPECT_EQ(format->channelCount(), c.channels);
        EXPECT_EQ(format->planeBitsPerSample(0), c.channels * 8);
        EXPECT_EQ(format->colorSpace(), IFrameInfo::RGB);
        EXPECT_EQ(format->colorSpaceType(), -1);
        FrameInfo sized(*format);
        sized.setSize(8, 8);
        Kolm::Ref<IFrame> ready = source->convert(Kolm::Ref<IFrameInfo>(new FrameInfo(sized)));
        c.writer->appendFrame(ready);
        c.writer->writeToFile(Kolm::Path(tools.path(std::string(c.name) + ".img").c_str()));
    }
}

TEST_F(ImageWriters, FormatChecksRefuseWhatTheyCannotWrite) {
    Kolm::Ref<IFrame> rgba = frameOf(AV_PIX_FMT_RGBA, 2, 2, ramp(2, 2, 4));
    Kolm::Ref<IFrame> yuv = filledFrame(AV_PIX_FMT_YUV420P, 2, 2, 100);
    Kolm::Ref<IFrame> grey = frameOf(AV_PIX_FMT_GRAY8, 2, 2, std::vector<uint8_t>(4, 100));
    const std::string jpegText = "Wrong image format, JPEG-writer supports only packed 24-bit RGB";
    for (const WriterCase& w : kWriters) {
        SCOPED_TRACE(w.name);
        const std::string text = w.takesAlpha ? std::string("Wrong image format, ") + w.name +
                                                    "-writer supports only packed 24/32-bit RGB"
                                              : jpegText;
        for (const Kolm::Ref<IFrame>& refused : {yuv, grey}) {
            Kolm::Ref<IMediaWriter> writer = w.make(*engine);
            writer->appendFrame(refused);
            EXPECT_EQ(failure([&] { writer->writeToFile(Kolm::Path(tools.path(w.file).c_str())); }).second, text);
        }
        Kolm::Ref<IMediaWriter> writer = w.make(*engine);
        writer->appendFrame(rgba);
        auto [code, message] = failure([&] { writer->writeToFile(Kolm::Path(tools.path(w.file).c_str())); });
        if (w.takesAlpha)
            EXPECT_EQ(code, 0) << message;
        else
            EXPECT_EQ(message, jpegText);
    }
}

TEST_F(ImageWriters, BgrIsWrittenAsItsBytesSay) {
    // The channel order is not checked: bgr24 bytes land as R, G, B.
    const std::vector<uint8_t> bytes = {10, 20, 200, 10, 20, 200};
    Kolm::Ref<IMediaWriter> writer = engine->createPngWriter(false);
    writer->appendFrame(frameOf(AV_PIX_FMT_BGR24, 2, 1, bytes));
    writer->writeToFile(Kolm::Path(tools.path("bgr.png").c_str()));
    EXPECT_EQ(decoded(tools, "bgr.png", "rgb"), bytes);
}

// Every writer across the sizes where row and band arithmetic goes wrong:
// one pixel, odd widths, heights one band and a bit, one row, one column.
// Each file passes its format's own checker and ImageMagick decodes it back
// to the written pixels: exactly for PNG, closely for the lossy formats.
TEST_F(ImageWriters, EverySizeAndLayoutReadsBackAsWritten) {
    const int band = WrtPngImage::BandRows;
    const std::pair<int, int> sizes[] = {{1, 1}, {7, 5}, {1, band + 1}, {33, 2 * band + 3}, {257, 1}, {31, band}};
    for (const WriterCase& w : kWriters)
        for (int channels : {3, 4}) {
            if (channels == 4 && !w.takesAlpha) continue;
            for (const auto& [width, height] : sizes) {
                SCOPED_TRACE(std::string(w.name) + " " + std::to_string(width) + "x" + std::to_string(height) + "x" +
                             std::to_string(channels));
                const std::vector<uint8_t> bytes = smooth(width, height, channels);
                Kolm::Ref<IMediaWriter> writer = w.make(*engine);
                writer->appendFrame(
                    frameOf(channels == 4 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24, width, height, bytes));
                writer->writeToFile(Kolm::Path(tools.path(w.file).c_str()));
                EXPECT_EQ(tools.run(std::string(w.validate) + " " + w.file), 0) << tools.log();
                const std::vector<uint8_t> back = decoded(tools, w.file, channels == 4 ? "rgba" : "rgb");
                ASSERT_EQ(back.size(), bytes.size());
                if (w.meanError == 0)
                    EXPECT_EQ(maxDifference(back, bytes), 0);
                else
                    EXPECT_LE(meanDifference(back, bytes), w.meanError);
            }
        }
}

TEST_F(ImageWriters, PaddedRowsAreWrittenUnskewed) {
    const int width = 13, height = 7;
    for (int channels : {3, 4}) {
        const std::vector<uint8_t> bytes = ramp(width, height, channels);
        FrameInfo info = FrameInfo::fromAVPixelFormat(channels == 4 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24, width,
                                                      height, 1.0, AVCOL_SPC_UNSPECIFIED);
        Kolm::Ref<IFrame> padded(new PaddedFrame(info, bytes, 5));
        for (const WriterCase& w : kWriters) {
            if (channels == 4 && !w.takesAlpha) continue;
            SCOPED_TRACE(std::string(w.name) + " " + std::to_string(channels));
            Kolm::Ref<IMediaWriter> fromPadded = w.make(*engine), fromPacked = w.make(*engine);
            fromPadded->appendFrame(padded);
            fromPacked->appendFrame(frameOf(info.avPixelFormat(), width, height, bytes));
            const std::string a = std::string("padded-") + w.file, b = std::string("packed-") + w.file;
            fromPadded->writeToFile(Kolm::Path(tools.path(a).c_str()));
            fromPacked->writeToFile(Kolm::Path(tools.path(b).c_str()));
            // The same picture gives the same file, byte for byte.
            EXPECT_EQ(tools.read(a), tools.read(b));
        }
    }
}

// An rgba frame whose alpha is left out is written as the rgb picture it
// holds: byte for byte the file the same pixels as rgb24 give, whatever the
// alpha (here half transparent), on sizes around the PNG band and with
// padded rows. Without the setting the alpha is kept where the format has
// one.
TEST_F(ImageWriters, DroppedAlphaWritesTheFileOfTheRgbPicture) {
    const int band = WrtPngImage::BandRows;
    const std::pair<int, int> sizes[] = {{1, 1}, {7, 5}, {33, 2 * band + 3}, {200, 150}};
    for (const WriterCase& w : kWriters)
        for (const auto& [width, height] : sizes)
            for (int padding : {0, 5}) {
                SCOPED_TRACE(std::string(w.name) + " " + std::to_string(width) + "x" + std::to_string(height) +
                             " padding " + std::to_string(padding));
                const std::vector<uint8_t> rgba = ramp(std::max(width, 2), std::max(height, 2), 4);
                std::vector<uint8_t> four, three;
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x)
                        for (int c = 0; c < 4; ++c) {
                            const uint8_t value = rgba[(size_t(y) * size_t(std::max(width, 2)) + size_t(x)) * 4 + c];
                            four.push_back(value);
                            if (c < 3) three.push_back(value);
                        }
                const FrameInfo info =
                    FrameInfo::fromAVPixelFormat(AV_PIX_FMT_RGBA, width, height, 1.0, AVCOL_SPC_UNSPECIFIED);
                Kolm::Ref<IFrame> frame = padding ? Kolm::Ref<IFrame>(new PaddedFrame(info, four, padding))
                                                  : frameOf(AV_PIX_FMT_RGBA, width, height, four);
                Kolm::Ref<IMediaWriter> dropping = w.make(*engine), plain = w.make(*engine);
                Kolm::Ref<IImageAlphaDrop> drop = dropping.cast<IImageAlphaDrop>();
                ASSERT_TRUE(drop);
                EXPECT_FALSE(drop->dropsAlpha());
                drop->setDropAlpha(true);
                dropping->appendFrame(frame);
                plain->appendFrame(frameOf(AV_PIX_FMT_RGB24, width, height, three));
                const std::string a = std::string("dropped-") + w.file, b = std::string("rgb-") + w.file;
                dropping->writeToFile(Kolm::Path(tools.path(a).c_str()));
                plain->writeToFile(Kolm::Path(tools.path(b).c_str()));
                EXPECT_EQ(tools.run(std::string(w.validate) + " " + a), 0) << tools.log();
                EXPECT_EQ(tools.read(a), tools.read(b));
                if (w.takesAlpha && width == 7) {
                    // Off again, the same frame keeps its alpha.
                    drop->setDropAlpha(false);
                    dropping->writeToFile(Kolm::Path(tools.path(a).c_str()));
                    EXPECT_NE(tools.read(a), tools.read(b));
                    EXPECT_EQ(decoded(tools, a, "rgba").size(), four.size());
                }
            }
}

TEST_F(ImageWriters, OpenAndWriteFailuresThrowTheSystemsReasonAndThePath) {
    Kolm::Ref<IFrame> frame = frameOf(AV_PIX_FMT_RGB24, 64, 64, ramp(64, 64, 3));
    for (const WriterCase& w : kWriters) {
        SCOPED_TRACE(w.name);
        Kolm::Ref<IMediaWriter> writer = w.make(*engine);
        writer->appendFrame(frame);
        const std::string nowhere = tools.path(std::string("no/such/dir/") + w.file);
        EXPECT_EQ(failure([&] { writer->writeToFile(Kolm::Path(nowhere.c_str())); }),
                  std::make_pair(int(ENOENT), std::string(strerror(ENOENT)) + " : write image file : " + nowhere));
        // /dev/full takes the open and refuses every write: a full disk. A
        // device is written directly; there is no file to keep.
        EXPECT_EQ(failure([&] { writer->writeToFile(Kolm::Path("/dev/full")); }),
                  std::make_pair(int(ENOSPC), std::string(strerror(ENOSPC)) + " : write image file : /dev/full"));
    }
}

TEST_F(ImageWriters, AFailedWriteLeavesThePreviousFileAsItWas) {
    Kolm::Ref<IFrame> small = frameOf(AV_PIX_FMT_RGB24, 8, 8, ramp(8, 8, 3));
    // Noise does not compress: every format needs far more than the limit.
    Kolm::Ref<IFrame> large = frameOf(AV_PIX_FMT_RGB24, 128, 128, MediaTools::pattern(128 * 128 * 3));
    const rlim_t limit = 1024;
    for (const WriterCase& w : kWriters) {
        SCOPED_TRACE(w.name);
        const std::string dir = tools.path(std::string("limit-") + w.name);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        const std::string target = dir + "/" + w.file;
        const std::string relative = std::string("limit-") + w.name + "/" + w.file;
        Kolm::Ref<IMediaWriter> writer = w.make(*engine);
        writer->appendFrame(small);
        writer->writeToFile(Kolm::Path(target.c_str()));
        const std::vector<uint8_t> good = tools.read(relative);

        writer->clearFrameList();
        writer->appendFrame(large);
        auto [code, text] = TestSupport::failureWithFileLimit(limit, [&] { writer->writeToFile(Kolm::Path(target.c_str())); });
        EXPECT_EQ(code, EFBIG) << text;
        EXPECT_NE(text.find(strerror(EFBIG)), std::string::npos) << text;
        EXPECT_NE(text.find(target), std::string::npos) << text;
        EXPECT_EQ(tools.read(relative), good) << "the previous file must survive";
        EXPECT_EQ(entries(dir), std::vector<std::string>{w.file}) << "no temporary file may stay behind";
        EXPECT_EQ(tools.run(std::string(w.validate) + " " + relative), 0) << tools.log();

        // Without the limit the same write replaces the file with a sound one.
        writer->writeToFile(Kolm::Path(target.c_str()));
        EXPECT_NE(tools.read(relative), good);
        EXPECT_GT(tools.read(relative).size(), size_t(limit));
        EXPECT_EQ(tools.run(std::string(w.validate) + " " + relative), 0) << tools.log();
        EXPECT_EQ(entries(dir), std::vector<std::string>{w.file});

        // A directory that takes no new names refuses the write, even where
        // the file itself could be written in place (root may write anything,
        // so this holds for other users only).
        if (geteuid() != 0) {
            const std::vector<uint8_t> before = tools.read(relative);
            ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
            writer->clearFrameList();
            writer->appendFrame(small);
            EXPECT_EQ(failure([&] { writer->writeToFile(Kolm::Path(target.c_str())); }).first, EACCES);
            ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
            EXPECT_EQ(tools.read(relative), before);
            EXPECT_EQ(entries(dir), std::vector<std::string>{w.file});
        }
    }
}

TEST_F(ImageWriters, AReplacedFileKeepsItsPermissionsAndLinks) {
    Kolm::Ref<IFrame> first = frameOf(AV_PIX_FMT_RGB24, 8, 8, ramp(8, 8, 3));
    Kolm::Ref<IFrame> second = frameOf(AV_PIX_FMT_RGB24, 16, 16, ramp(16, 16, 3));
    const mode_t savedMask = umask(022);
    for (const WriterCase& w : kWriters) {
        SCOPED_TRACE(w.name);
        const std::string real = tools.path(std::string("real-") + w.file);
        const std::string link = tools.path(std::string("link-") + w.file);
        Kolm::Ref<IMediaWriter> writer = w.make(*engine), other = w.make(*engine);
        writer->appendFrame(first);
        other->appendFrame(second);

        // A new file gets what a plain create gives under the umask.
        writer->writeToFile(Kolm::Path(real.c_str()));
        struct stat st {};
        ASSERT_EQ(stat(real.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);

        // A replaced one keeps its own permissions.
        ASSERT_EQ(chmod(real.c_str(), 0640), 0);
        other->writeToFile(Kolm::Path(real.c_str()));
        ASSERT_EQ(stat(real.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        const std::vector<uint8_t> secondBytes = tools.read(std::string("real-") + w.file);

        // Written through a link, the file it names gets the bytes and the
        // link stays a link.
        ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
        writer->writeToFile(Kolm::Path(link.c_str()));
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_NE(tools.read(std::string("real-") + w.file), secondBytes);
        EXPECT_EQ(tools.run(std::string(w.validate) + " real-" + w.file), 0) << tools.log();

        // A file its owner made read-only is not replaced behind its back
        // (root may write anything, so this holds for other users only).
        if (geteuid() != 0) {
            ASSERT_EQ(chmod(real.c_str(), 0444), 0);
            const std::vector<uint8_t> before = tools.read(std::string("real-") + w.file);
            EXPECT_EQ(failure([&] { other->writeToFile(Kolm::Path(real.c_str())); }).first, EACCES);
            EXPECT_EQ(tools.read(std::string("real-") + w.file), before);
        }
    }
    umask(savedMask);
}

}  // namespace
