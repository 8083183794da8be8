// What the three still-image writers share: holding one frame, the format
// checks with their texts, the default write format, row strides, and
// failures while opening or writing the file.
#include "engine/writer/WrtImageBase.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/interface/IPelto.h"
#include "foundation/base/Error.h"
#include "tests/engine/frames/MediaTools.h"
#include "tests/engine/writer/WriterTools.h"

namespace {

using namespace Pelto;
using namespace WriterTools;

struct WriterCase {
    const char* name;
    const char* file;
    std::function<Kolm::Ref<IMediaWriter>(IPelto&)> make;
    bool takesAlpha;
};

const WriterCase kWriters[] = {
    {"JPEG", "out.jpg", [](IPelto& e) { return e.createJpegWriter(); }, false},
    {"PNG", "out.png", [](IPelto& e) { return e.createPngWriter(true); }, true},
    {"WebP", "out.webp", [](IPelto& e) { return e.createWebpWriter(true); }, true},
};

std::pair<int, std::string> failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const Kolm::Error& error) {
        return {error.code(), std::string(error.text().c_str())};
    }
    return {0, "no error"};
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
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
        writer->writeToFile(Kolm::Path(tools.path(w.file).c_str()));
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

TEST_F(ImageWriters, OpenAndWriteFailuresThrow) {
    Kolm::Ref<IFrame> frame = frameOf(AV_PIX_FMT_RGB24, 64, 64, ramp(64, 64, 3));
    const std::string nowhere = tools.path("no/such/dir/out");
    struct Case {
        const char* name;
        Kolm::Ref<IMediaWriter> writer;
        std::string openText;
        std::string fullDiskPrefix;
    } cases[] = {
        {"JPEG", engine->createJpegWriter(), "Can't open file for writing: " + nowhere + ".jpg",
         "Error while JPEG compressing"},
        {"PNG", engine->createPngWriter(false), "Could not open file for writing", "Error during png creation"},
        {"WebP", engine->createWebpWriter(false), "Failed to open file for writing.", "Failed to write WebP file: /dev/full"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.writer->appendFrame(frame);
        const std::string ext = c.name == std::string("JPEG") ? ".jpg" : c.name == std::string("PNG") ? ".png" : ".webp";
        EXPECT_EQ(failure([&] { c.writer->writeToFile(Kolm::Path((nowhere + ext).c_str())); }).second, c.openText);
        // /dev/full takes the open and refuses every write: a full disk.
        auto [code, text] = failure([&] { c.writer->writeToFile(Kolm::Path("/dev/full")); });
        EXPECT_NE(code, 0);
        EXPECT_EQ(text.rfind(c.fullDiskPrefix, 0), 0u) << text;
    }
}

}  // namespace
