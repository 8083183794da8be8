/*
 * Tests FrameInfo, the picture description the holders carry. A description is built from an
 * FFmpeg pixel format, from a colour-space request, from a host's IFrameInfo, or as the void
 * description. Each one must lead back to its row's format through avPixelFormat. The resize tests
 * check that fit scales into a box and cover scales over it, that the aspect value is carried
 * unchanged, and that no side drops below one pixel. Refusals are checked by error code and, where
 * fixed, by exact text.
 */
#include "engine/frames/FrameInfo.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "foundation/base/Error.h"
#include "tests/support/Thrown.h"

namespace {

using namespace Pelto;


TEST(FrameInfo, FromAVPixelFormatTakesTheRowAndGuessesTheMatrix) {
    // Each case gives a format, a size and a colour-space tag, and names the matrix type expected
    // back.
    struct Case {
        AVPixelFormat format;
        int width, height;
        AVColorSpace cs;
        int colorSpaceType;
    } cases[] = {
        {AV_PIX_FMT_YUV420P, 720, 480, AVCOL_SPC_UNSPECIFIED, CstUnspecified},
        {AV_PIX_FMT_YUV420P, 1920, 1080, AVCOL_SPC_UNSPECIFIED, CstBT709},  // untagged HD is BT.709
        {AV_PIX_FMT_YUV420P, 1024, 576, AVCOL_SPC_UNSPECIFIED, CstUnspecified},
        {AV_PIX_FMT_YUV420P, 1920, 1080, AVCOL_SPC_BT470BG, CstBT470BG},  // a tag wins
        {AV_PIX_FMT_RGB24, 1920, 1080, AVCOL_SPC_UNSPECIFIED, CstUnspecified},  // RGB has no matrix
        {AV_PIX_FMT_YUV420P10LE, 720, 480, AVCOL_SPC_BT2020_NCL, CstBT2020NC},
    };
    for (const Case& c : cases) {
        // Only the untagged 1920x1080 yuv case is expected to gain a matrix; 720x480 and 1024x576
        // stay unspecified.
        FrameInfo info = FrameInfo::fromAVPixelFormat(c.format, c.width, c.height, 1.5, c.cs);
        SCOPED_TRACE(av_get_pix_fmt_name(c.format) + std::string(" ") + std::to_string(c.height));
        EXPECT_EQ(info.colorSpaceType(), c.colorSpaceType);
        EXPECT_EQ(info.width(), c.width);
        EXPECT_EQ(info.height(), c.height);
        EXPECT_EQ(info.aspect(), 1.5);
        // A description built from an FFmpeg format carries variant 0, unlike the void
        // description's -1.
        EXPECT_EQ(info.variant(), 0);
    }

    FrameInfo nv12 = FrameInfo::fromAVPixelFormat(AV_PIX_FMT_NV12, 4, 4, 1.0, AVCOL_SPC_UNSPECIFIED);
    EXPECT_EQ(nv12.pixelFormat(), NV12);
    EXPECT_EQ(nv12.colorSpace(), IFrameInfo::YUV);
    // Nv12 keeps three channels in two planes, luma and then interleaved U and V, yet plane 1
    // still reports 8 bits per sample.
    EXPECT_EQ(nv12.channelCount(), 3);
    EXPECT_EQ(nv12.planeCount(), 2);
    EXPECT_TRUE(nv12.isPlanar());
    EXPECT_EQ(nv12.planeBitsPerSample(1), 8);

    // AV_PIX_FMT_NONE is accepted and gives a description with no planes.
    FrameInfo none = FrameInfo::fromAVPixelFormat(AV_PIX_FMT_NONE, 4, 4, 1.0, AVCOL_SPC_UNSPECIFIED);
    EXPECT_EQ(none.planeCount(), 0);
    EXPECT_FALSE(none.isPlanar());

    // A hardware surface has no planes the engine could read.
    Kolm::Error error =
        TestSupport::thrown([] { FrameInfo::fromAVPixelFormat(AV_PIX_FMT_VAAPI, 4, 4, 1.0, AVCOL_SPC_UNSPECIFIED); });
    EXPECT_EQ(error.code(), 6012);
    EXPECT_STREQ(error.text().c_str(), "AVPictureHolder::factoryFrame() unknown Pixel format");
}

TEST(FrameInfo, FromColorspaceFindsPackedNativeRows) {
    struct Case {
        int channels, planes, bits;
        PixelFormat expected;
        int planeBits;
    } cases[] = {
        {3, 1, 8, RGB24, 24},
        {4, 1, 8, RGBA, 32},
        {3, 1, 16, RGB48LE, 48},  // the big-endian row comes first but is not native
        {4, 1, 16, RGBA64LE, 64},
    };
    for (const Case& c : cases) {
        // The size and aspect pass through; the plane bits count the whole pixel, e.g. 3 channels
        // x 16 bits = 48 for rgb48le.
        FrameInfo info = FrameInfo::fromColorspace(IFrameInfo::RGB, c.channels, c.planes, c.bits, 7, 5, 2.0);
        EXPECT_EQ(info.pixelFormat(), c.expected);
        EXPECT_EQ(info.planeBitsPerSample(0), c.planeBits);
        EXPECT_EQ(info.colorSpaceType(), -1);
        EXPECT_EQ(info.width(), 7);
        EXPECT_EQ(info.aspect(), 2.0);
    }
    // No planar row keeps a whole pixel in one plane.
    for (auto request : {std::tuple{IFrameInfo::RGB, 3, 3, 8}, std::tuple{IFrameInfo::YUV, 3, 1, 8},
                         std::tuple{IFrameInfo::RGB, 0, 0, 8}}) {
        // A planar RGB request, a packed 3-channel YUV request and a request with zero channels
        // all find no row, and each fails under one text.
        Kolm::Error error = TestSupport::thrown([&] {
            FrameInfo::fromColorspace(std::get<0>(request), std::get<1>(request), std::get<2>(request),
                                      std::get<3>(request), 4, 4, 1.0);
        });
        EXPECT_EQ(error.code(), Kolm::Error::NotSupported);
        EXPECT_STREQ(error.text().c_str(), "FrameInfo::fromColorspace");
    }
}

TEST(FrameInfo, AvPixelFormatRoundTripsEveryRow) {
    // Each row's description leads back to its own format, except where an
    // earlier row has exactly the same description.
    const std::map<AVPixelFormat, AVPixelFormat> shared = {
        {AV_PIX_FMT_MONOBLACK, AV_PIX_FMT_MONOWHITE},
        {AV_PIX_FMT_BGR4_BYTE, AV_PIX_FMT_BGR8},
        {AV_PIX_FMT_RGB4_BYTE, AV_PIX_FMT_RGB8},
    };
    // Every row of the format table except the NONE rows is turned into an 8x8 description and
    // back.
    for (const PixelFormatInfo& row : PixelFormatInfo::gl_arrPixelFormatInfo) {
        if (row.avFormat == AV_PIX_FMT_NONE) continue;
        FrameInfo info = FrameInfo::fromAVPixelFormat(row.avFormat, 8, 8, 1.0, AVCOL_SPC_UNSPECIFIED);
        auto it = shared.find(row.avFormat);
        // The three shared pairs map to the earlier row with the same description, e.g. monoblack
        // to monowhite.
        EXPECT_EQ(info.avPixelFormat(), it == shared.end() ? row.avFormat : it->second)
            << av_get_pix_fmt_name(row.avFormat);
    }

    // A description no row has: the plane bits must all agree.
    const uint8_t mixed[] = {8, 10, 10};
    // Even with yuv420p named as the format, these mixed depths find no row.
    FrameInfo odd(8, 8, 0, YUV420P, IFrameInfo::YUV, 0, 1.0, 3, 3, mixed);
    Kolm::Error error = TestSupport::thrown([&] { odd.avPixelFormat(); });
    EXPECT_EQ(error.code(), Kolm::Error::NotSupported);
    EXPECT_STREQ(error.text().c_str(), "FrameInfo::avPixelFormat");
    // The void description has no row either.
    EXPECT_EQ(TestSupport::thrown([] { FrameInfo::fromVoid().avPixelFormat(); }).code(), Kolm::Error::NotSupported);
}

TEST(FrameInfo, VoidDescription) {
    FrameInfo info = FrameInfo::fromVoid();
    EXPECT_EQ(info.width(), 0);
    EXPECT_EQ(info.height(), 0);
    // The void description marks variant and matrix type with -1 and sets every size, count and
    // the aspect to zero.
    EXPECT_EQ(info.variant(), -1);
    EXPECT_EQ(info.pixelFormat(), NoPixelFormat);
    EXPECT_EQ(info.colorSpace(), IFrameInfo::NoColorSpace);
    EXPECT_EQ(info.colorSpaceType(), -1);
    EXPECT_EQ(info.aspect(), 0.0);
    EXPECT_EQ(info.channelCount(), 0);
    EXPECT_EQ(info.planeCount(), 0);
}

TEST(FrameInfo, PlaneIndexOutsideThePlanesIsRefused) {
    FrameInfo info = FrameInfo::fromAVPixelFormat(AV_PIX_FMT_YUVA420P, 4, 4, 1.0, AVCOL_SPC_UNSPECIFIED);
    // Yuva420p has four planes, so 3 is the last valid index, and that plane is 8 bits.
    EXPECT_EQ(info.planeBitsPerSample(3), 8);
    // An index past the end, a negative one and a very large one are all refused the same way.
    for (int plane : {4, -1, -100, 1 << 30}) {
        Kolm::Error error = TestSupport::thrown([&] { info.planeBitsPerSample(plane); });
        EXPECT_EQ(error.code(), Kolm::Error::InvalidArgument) << plane;
        // The default message of the code, then the place.
        Kolm::String expected = Kolm::errInvalidArgument().text();
        expected += Kolm::String(" : bitsPerPlane(int plane)");
        EXPECT_EQ(error.text(), expected);
    }
}

// A description from outside the engine, with as many planes as it likes.
class HostInfo : public virtual IFrameInfo {
public:
    // Only the plane count and base depth vary; every other field is fixed.
    explicit HostInfo(int planes, int bits = 8) : m_planes(planes), m_bits(bits) {}
    int width() const override { return 640; }
    int height() const override { return 360; }
    ColorSpace colorSpace() const override { return YUV; }
    double aspect() const override { return 1.25; }
    int variant() const override { return 0; }
    int colorSpaceType() const override { return 2; }
    PixelFormat pixelFormat() const override { return YUV444P; }
    bool isPlanar() const override { return m_planes > 1; }
    int planeCount() const override { return m_planes; }
    int channelCount() const override { return 3; }
    // Each plane reports base plus index, so a copy that mixed up the planes would show it: plane
    // 2 gives 8 + 2 = 10.
    int planeBitsPerSample(int plane) const override { return m_bits + plane; }
    // Returns an empty reference; no test here resizes a host description.
    Kolm::Ref<IFrameInfo> resizedWithAspect(int, int, bool) const override { return {}; }

private:
    int m_planes;
    int m_bits;
};

TEST(FrameInfo, CopiesAHostDescription) {
    FrameInfo copy{HostInfo(3)};
    // sameAs is checked against a fresh host of the same shape, so equality is by description, not
    // by object.
    EXPECT_TRUE(copy.sameAs(HostInfo(3)));
    EXPECT_EQ(copy.planeBitsPerSample(2), 10);
    EXPECT_EQ(copy.aspect(), 1.25);

    // zBitStorageLimit planes, 32, still fit; one more is a BufferTooSmall error with a fixed
    // text.
    FrameInfo limit{HostInfo(FrameInfo::zBitStorageLimit)};
    EXPECT_EQ(limit.planeCount(), 32);
    Kolm::Error tooMany = TestSupport::thrown([] { FrameInfo{HostInfo(33)}; });
    EXPECT_EQ(tooMany.code(), Kolm::Error::BufferTooSmall);
    EXPECT_STREQ(tooMany.text().c_str(), "zPlaneCount > zBitStorageLimit");
    // A negative plane count is an argument error, and so is a depth of 300, which a uint8_t entry
    // cannot hold.
    EXPECT_EQ(TestSupport::thrown([] { FrameInfo{HostInfo(-1)}; }).code(), Kolm::Error::InvalidArgument);
    EXPECT_EQ(TestSupport::thrown([] { FrameInfo{HostInfo(1, 300)}; }).code(), Kolm::Error::InvalidArgument);
}

TEST(FrameInfo, ResizeWithAspectFitsOrCovers) {
    struct Case {
        int width, height;  // current
        int boxWidth, boxHeight;
        bool fit;
        int expectedWidth, expectedHeight;
    } cases[] = {
        {200, 100, 100, 100, true, 100, 50},  {200, 100, 100, 100, false, 200, 100},
        {100, 200, 100, 100, true, 50, 100},  {100, 200, 100, 100, false, 100, 200},
        {50, 50, 100, 40, true, 40, 40},      {50, 50, 100, 40, false, 100, 100},
        {1920, 1080, 320, 320, true, 320, 180}, {640, 480, 101, 77, true, 101, 76},
        {400, 200, 100, 100, true, 100, 50},  {0, 0, 30, 20, true, 20, 20},
    };
    // A 0x0 picture in a 30x20 box is expected to fit as 20x20, a square on the box's short side.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " in " + std::to_string(c.boxWidth) +
                     "x" + std::to_string(c.boxHeight) + (c.fit ? " fit" : " cover"));
        // The aspect 1.75 does not follow from any size here, so the test can see it is carried
        // over unchanged.
        FrameInfo info = FrameInfo::fromAVPixelFormat(AV_PIX_FMT_RGB24, c.width, c.height, 1.75,
                                                      AVCOL_SPC_UNSPECIFIED);
        // Fit scales by the smaller of the box-to-side ratios and cover by the larger: 50x50 in
        // 100x40 fits at 0.8 as 40x40 and covers at 2 as 100x100, and 640x480 in 101x77 fits at
        // 101/640, a height of 75.75 rounded to 76.
        Kolm::Ref<IFrameInfo> resized = info.resizedWithAspect(c.boxWidth, c.boxHeight, c.fit);
        EXPECT_EQ(resized->width(), c.expectedWidth);
        EXPECT_EQ(resized->height(), c.expectedHeight);
        EXPECT_EQ(resized->aspect(), 1.75) << "the aspect value is carried, not recomputed";
        EXPECT_EQ(info.width(), c.width) << "the copying form leaves the source alone";
        // The in-place form changes the description itself and must agree with the copying form.
        info.resizeWithAspect(c.boxWidth, c.boxHeight, c.fit);
        EXPECT_EQ(info.width(), c.expectedWidth);
        EXPECT_EQ(info.height(), c.expectedHeight);
    }

    FrameInfo info = FrameInfo::fromAVPixelFormat(AV_PIX_FMT_RGB24, 200, 100, 1.0, AVCOL_SPC_UNSPECIFIED);
    // A box side of zero or below is refused, with fit or without.
    for (auto box : {std::pair{0, 100}, std::pair{100, 0}, std::pair{-5, 10}})
        EXPECT_EQ(TestSupport::thrown([&] { info.resizedWithAspect(box.first, box.second, true); }).code(),
                  Kolm::Error::InvalidArgument);
    // One side 0 has no proportions: refused instead of an infinite size.
    FrameInfo flat = FrameInfo::fromAVPixelFormat(AV_PIX_FMT_RGB24, 0, 100, 1.0, AVCOL_SPC_UNSPECIFIED);
    EXPECT_EQ(TestSupport::thrown([&] { flat.resizeWithAspect(100, 100, false); }).code(), Kolm::Error::InvalidArgument);
}

TEST(FrameInfo, ResizeWithAspectNeverGivesAnEmptySide) {
    // Long thin pictures in a box: the short side rounds below one pixel,
    // which must still leave a picture of one row or column.
    struct Case {
        int width, height;
        int boxWidth, boxHeight;
        bool fit;
        int expectedWidth, expectedHeight;
    } cases[] = {
        {100, 1, 10, 10, true, 10, 1},        {1, 100, 10, 10, true, 1, 10},
        {3000, 20, 64, 64, true, 64, 1},      {20, 3000, 64, 64, true, 1, 64},
        {1000, 3, 100, 100, true, 100, 1},    {3, 1000, 100, 100, true, 1, 100},
        {65535, 1, 1, 1, true, 1, 1},         {1, 65535, 1, 1, true, 1, 1},
        {100000, 1, 160, 90, true, 160, 1},   {1, 100000, 160, 90, true, 1, 90},
        {100, 1, 10, 10, false, 1000, 10},    {1, 100, 10, 10, false, 10, 1000},
        {3000, 20, 1, 1, false, 150, 1},      {20, 3000, 1, 1, false, 1, 150},
        {3000, 20, 64, 1, true, 64, 1},       {20, 3000, 1, 64, true, 1, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " in " + std::to_string(c.boxWidth) +
                     "x" + std::to_string(c.boxHeight) + (c.fit ? " fit" : " cover"));
        // 100000x1 in 160x90 fits at 160/100000, so its height of 0.0016 is raised to 1; covering
        // 100x1 in 10x10 scales by 10 to 1000x10, and 3000x20 in 1x1 covers at 1/20 as 150x1.
        FrameInfo info = FrameInfo::fromAVPixelFormat(AV_PIX_FMT_RGB24, c.width, c.height, 1.0, AVCOL_SPC_UNSPECIFIED);
        Kolm::Ref<IFrameInfo> resized = info.resizedWithAspect(c.boxWidth, c.boxHeight, c.fit);
        EXPECT_EQ(resized->width(), c.expectedWidth);
        EXPECT_EQ(resized->height(), c.expectedHeight);
        // The in-place form must reach the same size, including the raised side.
        info.resizeWithAspect(c.boxWidth, c.boxHeight, c.fit);
        EXPECT_EQ(info.width(), c.expectedWidth);
        EXPECT_EQ(info.height(), c.expectedHeight);
    }
}

}  // namespace
