/*
 * Tests the picture and frame holders and the engine's fill calls. AVPictureHolder owns planes
 * that its factories allocate at alignment 1. It is checked for plane-index validation, for the
 * description each factory records, and for resize and convert returning new pictures.
 * AVFrameHolder wraps an AVFrame record whose buffers a producer fills, so its description comes
 * from the record only once ajustFrameInfo is called. The FillFrames fixture asks an engine to
 * copy host video and audio blocks into such records, compares the bytes with the host's, and
 * checks converted pictures against an ffmpeg run.
 */
#include "engine/frames/AVPictureHolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

#include "engine/interface/IPelto.h"
#include "foundation/base/Error.h"
#include "tests/engine/frames/MediaTools.h"
#include "tests/support/Thrown.h"

namespace {

using namespace Pelto;


// The planes of a frame as tightly packed bytes (the palette of pal8 too).
std::vector<uint8_t> packedBytes(const AVPictureHolder& frame, AVPixelFormat format) {
    // Alignment 1 gives the tight size; for pal8 the library adds 1024 palette bytes, so a 3x3
    // picture needs 9 + 1024 = 1033.
    const int size = av_image_get_buffer_size(format, frame.width(), frame.height(), 1);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    // The copy call takes const pointers and four entries of each kind, so the holder's planes are
    // first copied into local arrays of that shape.
    const uint8_t* planes[4] = {};
    int lines[4] = {};
    for (int j = 0; j < 4; ++j) {
        planes[j] = frame.planePointers()[j];
        lines[j] = frame.planeLineSizes()[j];
    }
    // The call returns the number of bytes written, so anything but the full size means the planes
    // did not cover the layout or the format was refused.
    EXPECT_EQ(av_image_copy_to_buffer(bytes.data(), size, planes, lines, format, frame.width(), frame.height(), 1),
              size);
    return bytes;
}

TEST(AVPictureHolder, PlaneAccessChecksTheIndex) {
    Kolm::Ref<AVPictureHolder> rgb = AVPictureHolder::factoryFrame(AV_PIX_FMT_RGB24, 4, 2, 1.0);
    // Rgb24 at alignment 1 has no row padding, so a 4-pixel row is 4 * 3 = 12 bytes.
    EXPECT_EQ(rgb->lineStripe(0), 12);
    // Both accessors point at the same bytes, so a write through data() shows through constData().
    EXPECT_EQ(rgb->data(0), rgb->constData(0));
    Kolm::Ref<AVPictureHolder> yuva = AVPictureHolder::factoryFrame(AV_PIX_FMT_YUVA420P, 6, 4, 1.0);
    // In yuva420p 6x4 the alpha plane, index 3, is as wide as luma (6 bytes) and the chroma planes
    // are half as wide (3).
    EXPECT_EQ(yuva->lineStripe(3), 6);
    EXPECT_EQ(yuva->lineStripe(1), 3);

    // Each call must throw InvalidArgument with exactly this text; data(1) is expected to report
    // under the constData() name, and -1 under the same text as a too-large index.
    struct Case {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { rgb->constData(1); }, "AVPictureHolder::constData() plane >= planeCount"},
        {[&] { rgb->data(1); }, "AVPictureHolder::constData() plane >= planeCount"},
        {[&] { rgb->lineStripe(8); }, "AVPictureHolder::lineStripe() plane >= planeCount"},
        {[&] { rgb->lineStripe(-1); }, "AVPictureHolder::lineStripe() plane >= planeCount"},
        {[&] { yuva->constData(4); }, "AVPictureHolder::constData() plane >= planeCount"},
    };
    for (const Case& c : cases) {
        Kolm::Error error = TestSupport::thrown(c.call);
        EXPECT_EQ(error.code(), Kolm::Error::InvalidArgument);
        EXPECT_STREQ(error.text().c_str(), c.text);
    }
    // This holder has no AVFrame record behind it, so asking for one throws NotSupported instead
    // of returning null.
    Kolm::Error noFrame = TestSupport::thrown([&] { rgb->frame(); });
    EXPECT_EQ(noFrame.code(), Kolm::Error::NotSupported);
    EXPECT_STREQ(noFrame.text().c_str(), "AVPictureHolder::frame()");
}

TEST(AVPictureHolder, FactoriesDescribeWhatTheyAllocate) {
    Kolm::Ref<AVPictureHolder> byFormat = AVPictureHolder::factoryFrame(AV_PIX_FMT_YUV420P, 9, 5, 1.5);
    EXPECT_EQ(byFormat->pixelFormat(), YUV420P);
    EXPECT_EQ(byFormat->lineStripe(1), 5) << "alignment 1: chroma rows of ceil(9 / 2)";
    // The template supplies the size and aspect; only the pixel format is replaced.
    Kolm::Ref<AVPictureHolder> byTemplate = AVPictureHolder::factoryByTemplate(byFormat, AV_PIX_FMT_RGBA);
    EXPECT_EQ(byTemplate->width(), 9);
    EXPECT_EQ(byTemplate->height(), 5);
    EXPECT_EQ(byTemplate->aspect(), 1.5);
    EXPECT_EQ(byTemplate->pixelFormat(), RGBA);
    // factoryByInfo copies only the description, so the two pictures describe alike yet own
    // separate planes.
    Kolm::Ref<AVPictureHolder> byInfo = AVPictureHolder::factoryByInfo(*byTemplate);
    EXPECT_TRUE(byInfo->sameAs(*byTemplate));
    EXPECT_NE(byInfo->constData(0), byTemplate->constData(0));
    // A holder keeps the exact layout even where descriptions coincide.
    Kolm::Ref<AVPictureHolder> monob = AVPictureHolder::factoryFrame(AV_PIX_FMT_MONOBLACK, 8, 2, 1.0);
    EXPECT_EQ(monob->avPixelFormat(), AV_PIX_FMT_MONOBLACK);
    // Rebuilt from that description, the copy again reports monoblack, not the monowhite that a
    // plain description maps to in the FrameInfo tests.
    EXPECT_EQ(AVPictureHolder::factoryByInfo(*monob)->avPixelFormat(), AV_PIX_FMT_MONOBLACK);

    const uint8_t bits[] = {24};
    // The fields of this description match no row of the format table, so the factory fails where
    // the FFmpeg layout is looked up.
    Kolm::Error noRow = TestSupport::thrown(
        [&] { AVPictureHolder::factoryByInfo(FrameInfo(4, 4, 0, RGB24, IFrameInfo::YUV, -1, 1.0, 3, 1, bits)); });
    EXPECT_EQ(noRow.code(), Kolm::Error::NotSupported);
    EXPECT_STREQ(noRow.text().c_str(), "FrameInfo::avPixelFormat");
    // Zero and negative sizes fail, and so does 1 << 20 square, which in rgb24 needs 3 * 2^40
    // bytes; all of them report one allocation error under one text.
    for (auto size : {std::pair{0, 0}, std::pair{-4, 4}, std::pair{1 << 20, 1 << 20}}) {
        Kolm::Error noMemory = TestSupport::thrown([&] { AVPictureHolder::factoryFrame(AV_PIX_FMT_RGB24, size.first, size.second, 1.0); });
        EXPECT_EQ(noMemory.code(), Kolm::Error::MemAllocFailed);
        EXPECT_STREQ(noMemory.text().c_str(), "avpicture_alloc");
    }
    // An empty template reference is an argument error.
    EXPECT_EQ(TestSupport::thrown([] { AVPictureHolder::factoryByTemplate({}, AV_PIX_FMT_RGB24); }).code(),
              Kolm::Error::InvalidArgument);
}

TEST(AVPictureHolder, ResizeAndConvertMakeNewPictures) {
    // At alignment 1 a row is 400 * 3 = 1200 bytes with no padding, so a single memcpy fills every
    // row of plane 0.
    Kolm::Ref<AVPictureHolder> source = AVPictureHolder::factoryFrame(AV_PIX_FMT_RGB24, 400, 200, 1.0);
    const std::vector<uint8_t> pixels = MediaTools::pattern(400 * 200 * 3);
    std::memcpy(source->data(0), pixels.data(), pixels.size());

    // Fitting 400x200 into 100x100 scales by min(100/400, 100/200) = 0.25, giving 100x50; without
    // fit the box is taken as given, 100x100.
    Kolm::Ref<IFrame> fitted = source->resize(100, 100, true);
    EXPECT_EQ(fitted->width(), 100);
    EXPECT_EQ(fitted->height(), 50);
    Kolm::Ref<IFrame> distorted = source->resize(100, 100, false);
    EXPECT_EQ(distorted->width(), 100);
    EXPECT_EQ(distorted->height(), 100);
    // resize returns new pictures and leaves the source at its own size.
    EXPECT_EQ(source->width(), 400);

    // Converting to the source's own description still gives a separate object, with an equal
    // description and equal bytes.
    Kolm::Ref<IFrame> same = source->convert(Kolm::Ref<IFrameInfo>(new FrameInfo(*source)));
    EXPECT_FALSE(same.sameObject(source));
    EXPECT_TRUE(source->sameAs(*same));
    EXPECT_EQ(std::memcmp(same->constData(0), pixels.data(), pixels.size()), 0);

    EXPECT_EQ(TestSupport::thrown([&] { source->convert({}); }).code(), Kolm::Error::InvalidArgument);
    // A zero width in the box fails as an allocation error, as a zero size does in factoryFrame.
    EXPECT_EQ(TestSupport::thrown([&] { source->resize(0, 10, false); }).code(), Kolm::Error::MemAllocFailed);
}

TEST(AVPictureHolder, ResizeOfThinPicturesKeepsOneRowOrColumn) {
    // A flat colour, so the one row or column left must still show it.
    struct Case {
        int width, height, boxWidth, boxHeight, expectedWidth, expectedHeight;
    } cases[] = {
        {100, 1, 10, 10, 10, 1},
        {1, 100, 10, 10, 1, 10},
        {3000, 20, 64, 64, 64, 1},
        {20, 3000, 64, 64, 1, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        Kolm::Ref<AVPictureHolder> source = AVPictureHolder::factoryFrame(AV_PIX_FMT_RGB24, c.width, c.height, 1.0);
        // The rows are packed, so pixel i starts at byte 3 * i of plane 0.
        for (int i = 0; i < c.width * c.height; ++i) {
            source->data(0)[3 * i] = 200;
            source->data(0)[3 * i + 1] = 100;
            source->data(0)[3 * i + 2] = 50;
        }
        // 3000x20 in 64x64 scales by 64/3000, so the height, 20 * 64 / 3000 = 0.43, would round to
        // 0; one row is expected instead.
        Kolm::Ref<IFrame> fitted = source->resize(c.boxWidth, c.boxHeight, true);
        ASSERT_EQ(fitted->width(), c.expectedWidth);
        ASSERT_EQ(fitted->height(), c.expectedHeight);
        const uint8_t* pixels = fitted->constData(0);
        for (int i = 0; i < c.expectedWidth * c.expectedHeight; ++i) {
            // A tolerance of 1 allows for rounding in the scaler; a flat colour has no edges to
            // blur.
            EXPECT_NEAR(pixels[3 * i], 200, 1);
            EXPECT_NEAR(pixels[3 * i + 1], 100, 1);
            EXPECT_NEAR(pixels[3 * i + 2], 50, 1);
        }
    }
}

TEST(AVFrameHolder, BlankFramesTakeTheirDescriptionFromTheRecord) {
    Kolm::Ref<AVFrameHolder> holder = AVFrameHolder::factoryBlankFrame();
    // A blank holder carries the void description until its record is filled and re-read.
    EXPECT_TRUE(holder->sameAs(FrameInfo::fromVoid()));
    AVFrame* frame = holder->frame();
    ASSERT_NE(frame, nullptr);
    // A producer fills the record with reference-counted buffers...
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 1920;
    frame->height = 1080;
    frame->colorspace = AVCOL_SPC_UNSPECIFIED;
    // Alignment 0 lets the library choose the line sizes, so the holder must report the record's
    // line sizes, not a tight layout.
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    // The description is taken from the record only here, so this call must come after the
    // producer fills it; the aspect comes from the caller.
    holder->ajustFrameInfo(1.25);
    EXPECT_EQ(holder->pixelFormat(), YUV420P);
    EXPECT_EQ(holder->colorSpaceType(), 2) << "untagged HD";
    EXPECT_EQ(holder->aspect(), 1.25);
    // The holder hands out the record's own plane pointers and line sizes, not copies.
    EXPECT_EQ(holder->constData(2), frame->data[2]);
    EXPECT_EQ(holder->lineStripe(1), frame->linesize[1]);
    // ...which the record releases with itself (the address sanitizer watches).

    Kolm::Ref<AVFrameHolder> video = AVFrameHolder::factoryVideoFrame(AV_PIX_FMT_NV12, 64, 32, 2.0);
    EXPECT_EQ(video->pixelFormat(), NV12);
    EXPECT_EQ(video->constData(1), nullptr) << "no buffers until a producer adds them";
    // A frame that has no buffers refuses to resize, with ObjectIsClosed.
    Kolm::Error empty = TestSupport::thrown([&] { video->resize(32, 16, false); });
    EXPECT_EQ(empty.code(), Kolm::Error::ObjectIsClosed);
}

class FillFrames : public testing::Test {
protected:
    // Each test gets a fresh engine from the fixture.
    Kolm::Ref<IPelto> engine = queryPeltoInterface(12);
};

// A host request in the engine's pixel format, paired with the FFmpeg layout its bytes are
// expected to have in the record.
struct HostPicture {
    PixelFormat format;
    int width, height;
    AVPixelFormat layout;  // what the frame holds
};

TEST_F(FillFrames, VideoFrameCopiesExactlyTheHostsPicture) {
    const HostPicture cases[] = {
        {RGB24, 3, 2, AV_PIX_FMT_RGB24},     {YUV420P, 3, 3, AV_PIX_FMT_YUV420P}, {NV12, 5, 3, AV_PIX_FMT_NV12},
        {RGBA64LE, 2, 2, AV_PIX_FMT_RGBA64LE}, {GBRAP, 3, 1, AV_PIX_FMT_GBRAP},   {Gray, 7, 1, AV_PIX_FMT_GRAY8},
        {Palette8, 3, 3, AV_PIX_FMT_PAL8},   {YUYV422, 4, 2, AV_PIX_FMT_YUYV422},
    };
    for (const HostPicture& c : cases) {
        SCOPED_TRACE(av_get_pix_fmt_name(c.layout));
        // The tight size at alignment 1: nv12 5x3 is 15 luma bytes plus 2 chroma rows of 2 *
        // ceil(5 / 2) = 6 bytes, 27 in all.
        const int size = av_image_get_buffer_size(c.layout, c.width, c.height, 1);
        // Exactly that many bytes: reading one more trips the address sanitizer.
        auto host = std::make_unique<uint8_t[]>(size_t(size));
        const std::vector<uint8_t> expected = MediaTools::pattern(size_t(size), uint32_t(c.format));
        std::memcpy(host.get(), expected.data(), expected.size());
        // The first argument is expected back as the record's pts.
        Kolm::Ref<IFrame> frame = engine->fillVideoFrame(4242, host.get(), c.width, c.height, c.format);
        host.reset();  // the host may free its buffer at once

        EXPECT_EQ(frame->pixelFormat(), c.format);
        EXPECT_EQ(frame->width(), c.width);
        EXPECT_EQ(frame->height(), c.height);
        // No aspect is passed, so the frame's aspect is width / height, 3 / 2 = 1.5 for the first
        // case.
        EXPECT_EQ(frame->aspect(), double(c.width) / c.height);
        // The record is reachable only through an AVFrameHolder, so the cast must succeed before
        // the record is read.
        Kolm::Ref<AVFrameHolder> holder = frame.cast<AVFrameHolder>();
        ASSERT_TRUE(holder);
        EXPECT_EQ(holder->frame()->pts, 4242);
        EXPECT_EQ(holder->frame()->format, c.layout);
        // Repacking the record's planes tightly must give back the host's bytes exactly, including
        // the palette for pal8.
        EXPECT_EQ(packedBytes(*holder, c.layout), expected);
    }
}

TEST_F(FillFrames, ConvertedHostPicturesMatchFfmpeg) {
    // The host's bytes go to ffmpeg as they are; big-endian requests are
    // held in the native twin, so these also prove the byte swap. Pictures
    // are compared in rgb48le, except 565: the engine widens 5- and 6-bit
    // samples exactly where ffmpeg only shifts them, so that one is compared
    // in its little-endian twin, which is the byte swap alone.
    const HostPicture cases[] = {
        {RGBA64BE, 2, 2, AV_PIX_FMT_RGBA64BE},    {YUV420P10BE, 6, 4, AV_PIX_FMT_YUV420P10BE},
        {RGB565BE, 5, 3, AV_PIX_FMT_RGB565BE},    {GBRAP16BE, 4, 2, AV_PIX_FMT_GBRAP16BE},
        {Palette8, 3, 3, AV_PIX_FMT_PAL8},        {NV21, 6, 4, AV_PIX_FMT_NV21},
    };
    MediaTools tools;
    for (const HostPicture& c : cases) {
        const std::string name = av_get_pix_fmt_name(c.layout);
        SCOPED_TRACE(name);
        // Rgb565 is compared in its little-endian twin and every other case in rgb48le; both use
        // two bytes per sample, which the comparison loop relies on.
        const AVPixelFormat compared = c.layout == AV_PIX_FMT_RGB565BE ? AV_PIX_FMT_RGB565LE : AV_PIX_FMT_RGB48LE;
        const int size = av_image_get_buffer_size(c.layout, c.width, c.height, 1);
        // The same bytes go unchanged to both ffmpeg and the engine.
        std::vector<uint8_t> host = MediaTools::pattern(size_t(size), 77);
        tools.write("in.raw", host);
        // The scale flags ask for area scaling, accurate rounding and full chroma interpolation,
        // and alpha is blended onto a uniform colour; a nonzero exit shows the tool's log.
        ASSERT_EQ(tools.run("ffmpeg -nostdin -v error -f rawvideo -pix_fmt " + name + " -s " +
                            std::to_string(c.width) + "x" + std::to_string(c.height) +
                            " -i in.raw -vf scale=flags=area+accurate_rnd+full_chroma_int+full_chroma_inp"
                            ":alphablend=uniform_color -pix_fmt " +
                            av_get_pix_fmt_name(compared) + " -f rawvideo -y out.raw"),
                  0)
            << tools.log();
        const std::vector<uint8_t> expected = tools.read("out.raw");

        Kolm::Ref<IFrame> frame = engine->fillVideoFrame(0, host.data(), c.width, c.height, c.format);
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(c.layout);
        // For big-endian layouts the engine holds the native twin, so the first two bytes of the
        // first sample come out swapped.
        if (desc->flags & AV_PIX_FMT_FLAG_BE) {
            EXPECT_NE(frame->pixelFormat(), c.format) << "held in native byte order";
            EXPECT_EQ(frame->constData(0)[0], host[1]);
            EXPECT_EQ(frame->constData(0)[1], host[0]);
        }
        // Only the format changes: the size is kept, the aspect is 1.0 and no colour space is
        // given.
        Kolm::Ref<IFrame> converted = frame->convert(Kolm::Ref<IFrameInfo>(new FrameInfo(
            FrameInfo::fromAVPixelFormat(compared, c.width, c.height, 1.0, AVCOL_SPC_UNSPECIFIED))));
        // Both sides must have the same tight size, e.g. 2x2 rgb48le is 2 * 2 * 6 = 24 bytes.
        ASSERT_EQ(expected.size(), size_t(av_image_get_buffer_size(compared, c.width, c.height, 1)));
        int worst = 0;
        // Bytes are read in pairs as little-endian 16-bit values, and the worst difference over
        // all of them may be 1, for rounding.
        for (size_t i = 0; i < expected.size(); i += 2) {
            const int a = converted->constData(0)[i] | converted->constData(0)[i + 1] << 8;
            const int b = expected[i] | expected[i + 1] << 8;
            worst = std::max(worst, std::abs(a - b));
        }
        EXPECT_LE(worst, 1);
    }
}

TEST_F(FillFrames, VideoFrameRefusesWhatItCannotHold) {
    // 64 bytes covers any 2x2 case here, so each refusal follows from the arguments.
    const std::vector<uint8_t> bytes(64);
    struct Case {
        const uint8_t* data;
        int width, height;
        PixelFormat format;
        int code;
    } cases[] = {
        {bytes.data(), 2, 2, CMYK, Kolm::Error::NotSupported},  // no FFmpeg layout
        {bytes.data(), 2, 2, PixelFormat(999), Kolm::Error::NotSupported},
        {bytes.data(), 2, 2, NoPixelFormat, Kolm::Error::NotSupported},
        {bytes.data(), 0, 2, RGB24, Kolm::Error::InvalidArgument},
        {bytes.data(), 2, -1, RGB24, Kolm::Error::InvalidArgument},
        {bytes.data(), 1 << 16, 1 << 16, RGBA, Kolm::Error::InvalidArgument},
        {nullptr, 2, 2, RGB24, Kolm::Error::InvalidArgument},
    };
    // 1 << 16 square in rgba is 2^34 bytes, beyond int, and is expected as an argument error, not
    // an allocation failure.
    for (const Case& c : cases)
        EXPECT_EQ(TestSupport::thrown([&] { engine->fillVideoFrame(0, c.data, c.width, c.height, c.format); }).code(), c.code)
            << c.format << " " << c.width << "x" << c.height;
}

TEST_F(FillFrames, AudioFrameCopiesTheHostsSamples) {
    struct Case {
        int channels, samples, rate;
        SampleFormat format;
    } cases[] = {
        {2, 1024, 48000, S16},  // 4096 bytes
        {3, 100, 44100, FLTP},  // planes of 100 samples one after the other
        {1, 33, 8000, U8},
        {10, 7, 96000, DBLP},   // more planes than the record has pointers
        {6, 5, 48000, S64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(av_get_sample_fmt_name(AVSampleFormat(c.format)));
        const int bytesPerSample = av_get_bytes_per_sample(AVSampleFormat(c.format));
        // All channels' samples lie back to back, e.g. fltp 3 x 100 x 4 = 1200 bytes, as three
        // planes of 400 bytes.
        const size_t size = size_t(c.channels) * size_t(c.samples) * size_t(bytesPerSample);
        auto host = std::make_unique<uint8_t[]>(size);
        const std::vector<uint8_t> expected = MediaTools::pattern(size, uint32_t(c.channels));
        std::memcpy(host.get(), expected.data(), size);
        Kolm::Ref<IFrame> frame = engine->fillAudioFrame(host.get(), c.channels, c.samples, c.rate, c.format);
        // Freeing the host block right away shows that the frame holds its own copy.
        host.reset();

        EXPECT_EQ(frame->channelCount(), c.channels);
        // An audio frame reports no picture planes and no width.
        EXPECT_EQ(frame->planeCount(), 0);
        EXPECT_EQ(frame->width(), 0);
        Kolm::Ref<AVFrameHolder> holder = frame.cast<AVFrameHolder>();
        ASSERT_TRUE(holder);
        const AVFrame* record = holder->frame();
        EXPECT_EQ(record->nb_samples, c.samples);
        EXPECT_EQ(record->sample_rate, c.rate);
        EXPECT_EQ(record->format, int(c.format));
        // No stamp is passed, so the record's pts stays unset.
        EXPECT_EQ(record->pts, AV_NOPTS_VALUE);
        AVChannelLayout standard{};
        // The record's layout must be the library default for that channel count; the temporary
        // layout is released afterwards.
        av_channel_layout_default(&standard, c.channels);
        EXPECT_EQ(av_channel_layout_compare(&record->ch_layout, &standard), 0);
        av_channel_layout_uninit(&standard);

        const bool planar = av_sample_fmt_is_planar(AVSampleFormat(c.format));
        const size_t planeSize = planar ? size / size_t(c.channels) : size;
        // Planar formats are checked plane by plane through extended_data, which reaches all 10
        // planes of the dblp case past the record's 8 data pointers; interleaved ones are checked
        // as one block.
        for (int ch = 0; ch < (planar ? c.channels : 1); ++ch)
            EXPECT_EQ(std::memcmp(record->extended_data[ch], expected.data() + size_t(ch) * planeSize, planeSize), 0)
                << "plane " << ch;
    }
}

TEST_F(FillFrames, AudioFrameRefusesImpossibleBlocks) {
    const std::vector<uint8_t> bytes(4096);
    struct Case {
        const uint8_t* data;
        // The format is a plain int, so codes outside the enumeration can be passed.
        int channels, samples, rate, format;
        const char* text;  // null: any message
    } cases[] = {
        {bytes.data(), 2, 16, 48000, 12, "Sound format (code 12) is not supported"},
        {bytes.data(), 2, 16, 48000, -1, "Sound format (code -1) is not supported"},
        {bytes.data(), 0, 16, 48000, S16, nullptr},
        {bytes.data(), 2, 0, 48000, S16, nullptr},
        {bytes.data(), 2, -5, 48000, S16, nullptr},
        {bytes.data(), 2, 16, 0, S16, nullptr},
        {bytes.data(), 2, 1 << 30, 48000, DBL, nullptr},
        {nullptr, 2, 16, 48000, S16, nullptr},
    };
    // Every case must throw some nonzero code; only the unknown-format cases fix the message,
    // which repeats the code given. 1 << 30 samples of two doubles would be 2^34 bytes.
    for (const Case& c : cases) {
        Kolm::Error error = TestSupport::thrown(
            [&] { engine->fillAudioFrame(c.data, c.channels, c.samples, c.rate, SampleFormat(c.format)); });
        EXPECT_NE(error.code(), 0);
        if (c.text) {
            EXPECT_STREQ(error.text().c_str(), c.text);
        }
    }
}

}  // namespace
