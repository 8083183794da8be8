// Conversions are checked against the same scale and format change made by
// the ffmpeg command line on the same raw input, and the CMYK path against
// ImageMagick's command line.
#include "engine/frames/ImageConvert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "engine/frames/AVPictureHolder.h"
#include "engine/frames/FrameInfo.h"
#include "foundation/base/Error.h"
#include "tests/engine/frames/MediaTools.h"

namespace {

using namespace Pelto;

// A picture in the engine's holder, filled with tightly packed bytes.
Kolm::Ref<AVPictureHolder> pictureFrom(const std::vector<uint8_t>& bytes, AVPixelFormat format, int width,
                                       int height) {
    Kolm::Ref<AVPictureHolder> picture = AVPictureHolder::factoryFrame(format, width, height, 1.0);
    uint8_t* planes[4] = {};
    int lines[4] = {};
    EXPECT_GE(av_image_fill_arrays(planes, lines, bytes.data(), format, width, height, 1), 0);
    uint8_t* dst[4] = {};
    int dstLines[4] = {};
    for (int j = 0; j < 4; ++j) {
        dst[j] = const_cast<uint8_t*>(picture->planePointers()[j]);
        dstLines[j] = picture->planeLineSizes()[j];
    }
    av_image_copy(dst, dstLines, const_cast<const uint8_t**>(planes), lines, format, width, height);
    return picture;
}

// The planes of any engine frame as tightly packed bytes.
std::vector<uint8_t> bytesOf(const IFrame& frame, AVPixelFormat format) {
    const uint8_t* planes[4] = {};
    int lines[4] = {};
    for (int j = 0; j < frame.planeCount(); ++j) {
        planes[j] = frame.constData(j);
        lines[j] = frame.lineStripe(j);
    }
    const int size = av_image_get_buffer_size(format, frame.width(), frame.height(), 1);
    std::vector<uint8_t> bytes(size_t(size > 0 ? size : 0));
    EXPECT_EQ(av_image_copy_to_buffer(bytes.data(), size, planes, lines, format, frame.width(), frame.height(), 1),
              size);
    return bytes;
}

// Largest difference between two sample buffers, read as 16-bit words for
// formats deeper than 8 bits.
int maxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, AVPixelFormat format) {
    if (a.size() != b.size()) return 1 << 20;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    const bool words = desc->comp[0].depth > 8;
    const bool bigEndian = desc->flags & AV_PIX_FMT_FLAG_BE;
    int worst = 0;
    for (size_t i = 0; i < a.size(); i += words ? 2 : 1) {
        int x = a[i], y = b[i];
        if (words) {
            x = bigEndian ? (a[i] << 8 | a[i + 1]) : (a[i] | a[i + 1] << 8);
            y = bigEndian ? (b[i] << 8 | b[i + 1]) : (b[i] | b[i + 1] << 8);
        }
        worst = std::max(worst, std::abs(x - y));
    }
    return worst;
}

struct ScaleCase {
    const char* src;
    int srcWidth, srcHeight;
    const char* dst;
    int dstWidth, dstHeight;
};

// Format changes alone, scaling alone, both at once; alpha dropped (blended
// on a uniform colour); deep formats; and the formats whose engine
// description is shared with another layout (monob, bgr4_byte).
const ScaleCase kScaleCases[] = {
    {"yuv420p", 64, 48, "rgb24", 64, 48},       {"rgb24", 64, 48, "yuv420p", 32, 24},
    {"rgba", 40, 30, "rgb24", 20, 15},          {"bgra", 33, 17, "yuv444p", 33, 17},
    {"nv12", 32, 24, "bgra", 50, 40},           {"yuv422p10le", 48, 32, "rgb48le", 48, 32},
    {"rgb48be", 24, 16, "yuv420p10le", 24, 16}, {"gray", 30, 20, "yuv420p", 60, 40},
    {"yuyv422", 32, 16, "rgba", 16, 8},         {"monob", 32, 8, "gray", 32, 8},
    {"bgr4_byte", 16, 8, "rgb24", 16, 8},       {"yuv420p", 17, 13, "yuv420p", 9, 7},
};

TEST(ImageConvert, MatchesFfmpegScaleFilter) {
    MediaTools tools;
    for (const ScaleCase& c : kScaleCases) {
        SCOPED_TRACE(std::string(c.src) + " " + std::to_string(c.srcWidth) + "x" + std::to_string(c.srcHeight) +
                     " -> " + c.dst + " " + std::to_string(c.dstWidth) + "x" + std::to_string(c.dstHeight));
        const AVPixelFormat srcFormat = av_get_pix_fmt(c.src);
        const AVPixelFormat dstFormat = av_get_pix_fmt(c.dst);
        ASSERT_NE(srcFormat, AV_PIX_FMT_NONE);
        ASSERT_NE(dstFormat, AV_PIX_FMT_NONE);
        const std::vector<uint8_t> input =
            MediaTools::pattern(size_t(av_image_get_buffer_size(srcFormat, c.srcWidth, c.srcHeight, 1)));
        tools.write("in.raw", input);
        const std::string command =
            "ffmpeg -nostdin -v error -f rawvideo -pix_fmt " + std::string(c.src) + " -s " +
            std::to_string(c.srcWidth) + "x" + std::to_string(c.srcHeight) + " -i in.raw -vf scale=" +
            std::to_string(c.dstWidth) + ":" + std::to_string(c.dstHeight) +
            ":flags=fast_bilinear:alphablend=uniform_color -pix_fmt " + c.dst + " -f rawvideo -y out.raw";
        ASSERT_EQ(tools.run(command), 0) << tools.log();
        const std::vector<uint8_t> expected = tools.read("out.raw");

        Kolm::Ref<AVPictureHolder> source = pictureFrom(input, srcFormat, c.srcWidth, c.srcHeight);
        Kolm::Ref<IFrameInfo> target(new FrameInfo(
            FrameInfo::fromAVPixelFormat(dstFormat, c.dstWidth, c.dstHeight, 1.0, AVCOL_SPC_UNSPECIFIED)));
        Kolm::Ref<IFrame> converted = source->convert(target);
        ASSERT_EQ(converted->width(), c.dstWidth);
        ASSERT_EQ(converted->height(), c.dstHeight);
        EXPECT_LE(maxDifference(bytesOf(*converted, dstFormat), expected, dstFormat), 1);
        EXPECT_EQ(bytesOf(*source, srcFormat), input) << "the source is left alone";
    }
}

TEST(ImageConvert, ResizeMatchesFfmpegAndKeepsTheFormat) {
    MediaTools tools;
    const std::vector<uint8_t> input = MediaTools::pattern(size_t(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, 80, 40, 1)));
    tools.write("in.raw", input);
    ASSERT_EQ(tools.run("ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s 80x40 -i in.raw "
                        "-vf scale=30:15:flags=fast_bilinear -f rawvideo -y out.raw"),
              0)
        << tools.log();
    Kolm::Ref<AVPictureHolder> source = pictureFrom(input, AV_PIX_FMT_YUV420P, 80, 40);
    // Asked for a 30 x 30 box with the proportions kept: 30 x 15.
    Kolm::Ref<IFrame> resized = source->resize(30, 30, true);
    ASSERT_EQ(resized->width(), 30);
    ASSERT_EQ(resized->height(), 15);
    EXPECT_EQ(resized->pixelFormat(), YUV420P);
    EXPECT_LE(maxDifference(bytesOf(*resized, AV_PIX_FMT_YUV420P), tools.read("out.raw"), AV_PIX_FMT_YUV420P), 1);
}

TEST(ImageConvert, ColourMatrixOfTheScalerMatchesFfmpeg) {
    // BT.709 input read with the BT.709 matrix, as the decoders' RGB filter
    // asks for; the default (BT.601) gives visibly different colours.
    MediaTools tools;
    const int width = 32, height = 16;
    const std::vector<uint8_t> input =
        MediaTools::pattern(size_t(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 1)), 99);
    tools.write("in.raw", input);
    ASSERT_EQ(tools.run("ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s 32x16 -i in.raw "
                        "-vf scale=32:16:flags=fast_bilinear:in_color_matrix=bt709 -pix_fmt rgba -f rawvideo -y out.raw"),
              0)
        << tools.log();
    const std::vector<uint8_t> expected = tools.read("out.raw");

    Kolm::Ref<AVPictureHolder> source = pictureFrom(input, AV_PIX_FMT_YUV420P, width, height);
    auto scale = [&](AVColorSpace colorSpace) {
        Kolm::Ref<AVPictureHolder> out = AVPictureHolder::factoryByTemplate(source, AV_PIX_FMT_RGBA);
        SwsContextPtr context = createSwsContext(width, height, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_RGBA,
                                                 SWS_FAST_BILINEAR, colorSpace);
        uint8_t* dst[4] = {out->data(0)};
        int dstLines[4] = {out->lineStripe(0)};
        EXPECT_EQ(sws_scale(context.get(), source->planePointers(), source->planeLineSizes(), 0, height, dst,
                            dstLines),
                  height);
        return bytesOf(*out, AV_PIX_FMT_RGBA);
    };
    EXPECT_LE(maxDifference(scale(AVCOL_SPC_BT709), expected, AV_PIX_FMT_RGBA), 1);
    EXPECT_GT(maxDifference(scale(AVCOL_SPC_UNSPECIFIED), expected, AV_PIX_FMT_RGBA), 2);
}

TEST(ImageConvert, ScalerRefusesImpossibleSizes) {
    try {
        createSwsContext(0, 10, AV_PIX_FMT_RGB24, 10, 10, AV_PIX_FMT_RGB24, SWS_FAST_BILINEAR, AVCOL_SPC_RGB);
        FAIL() << "expected an error";
    } catch (const Kolm::Error& error) {
        EXPECT_STREQ(error.text().c_str(), "sws_getContext: could not create conversion context");
    }
    freeSwsContext(nullptr);  // nothing to free is not an error
}

// A host's own frame: a description plus memory the host owns. CMYK frames
// can only come from hosts, since FFmpeg has no CMYK layout.
class HostFrame : public FrameInfo, public virtual IFrame {
public:
    HostFrame(const FrameInfo& info, std::vector<uint8_t> bytes, int stride)
        : FrameInfo(info), m_bytes(std::move(bytes)), m_stride(stride) {}
    int lineStripe(int) const override { return m_stride; }
    const uint8_t* constData(int) const override { return m_bytes.data(); }
    uint8_t* data(int) override { return m_bytes.data(); }
    Kolm::Ref<IFrame> resize(int, int, bool) const override { return {}; }
    Kolm::Ref<IFrame> convert(Kolm::Ref<IFrameInfo>) const override { return {}; }

private:
    std::vector<uint8_t> m_bytes;
    int m_stride;
};

FrameInfo cmykInfo(int width, int height, int bitsPerComponent, int variant = 0) {
    const uint8_t bits[] = {uint8_t(4 * bitsPerComponent)};
    return FrameInfo(width, height, variant, CMYK, IFrameInfo::CMYK, -1, 1.0, 4, 1, bits);
}

TEST(ImageConvert, CmykMatchesImageMagick) {
    MediaTools tools;
    const int width = 13, height = 7;
    for (int depth : {8, 16}) {
        SCOPED_TRACE(depth);
        const int bytesPerSample = depth / 8;
        std::vector<uint8_t> input = MediaTools::pattern(size_t(width * height * 4 * bytesPerSample), 7u + depth);
        // Corners with the cases that matter most: paper white and full black.
        std::fill(input.begin(), input.begin() + 4 * bytesPerSample, 0);
        std::fill(input.end() - 4 * bytesPerSample, input.end(), 0xff);
        tools.write("in.cmyk", input);
        const std::string depthArgs = "-depth " + std::to_string(depth) + " -endian LSB";
        ASSERT_EQ(tools.run("convert-im6.q16hdri -size " + std::to_string(width) + "x" + std::to_string(height) +
                            " " + depthArgs + " cmyk:in.cmyk -colorspace sRGB " + depthArgs + " rgb:out.rgb"),
                  0)
            << tools.log();
        const std::vector<uint8_t> expected = tools.read("out.rgb");
        const AVPixelFormat rgbFormat = depth == 8 ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_RGB48LE;

        // Padded rows: the conversion must walk the host's line size.
        const int stride = width * 4 * bytesPerSample + 5;
        std::vector<uint8_t> padded(size_t(stride * height), 0xee);
        for (int y = 0; y < height; ++y)
            std::memcpy(&padded[size_t(y * stride)], &input[size_t(y * width * 4 * bytesPerSample)],
                        size_t(width * 4 * bytesPerSample));
        HostFrame host(cmykInfo(width, height, depth), padded, stride);

        Kolm::Ref<AVPictureHolder> rgb = imageConvertCMYKtoRGB(host);
        EXPECT_EQ(rgb->pixelFormat(), depth == 8 ? RGB24 : RGB48LE);
        const std::vector<uint8_t> actual = bytesOf(*rgb, rgbFormat);
        EXPECT_LE(maxDifference(actual, expected, rgbFormat), 1);
        // White paper stays white, full ink is black.
        const int max = depth == 8 ? 255 : 65535;
        auto sample = [&](size_t index) {
            return depth == 8 ? int(actual[index]) : int(actual[2 * index] | actual[2 * index + 1] << 8);
        };
        EXPECT_EQ(sample(0), max);
        EXPECT_EQ(sample(size_t(width * height * 3 - 1)), 0);

        // imageConvert takes the same path for a CMYK source, tagged by its
        // format or by the variant.
        const FrameInfo target = FrameInfo::fromAVPixelFormat(rgbFormat, width, height, 1.0, AVCOL_SPC_UNSPECIFIED);
        EXPECT_EQ(bytesOf(*imageConvert(host, target), rgbFormat), actual);
        HostFrame tagged(cmykInfo(width, height, depth, 1), padded, stride);
        EXPECT_EQ(bytesOf(*imageConvert(tagged, target), rgbFormat), actual);
    }
}

TEST(ImageConvert, CmykRefusesOtherLayouts) {
    const std::vector<uint8_t> bytes(64);
    const uint8_t bits48[] = {48};
    const uint8_t bits32[] = {32};
    struct Case {
        FrameInfo info;
        const char* text;
    } cases[] = {
        {cmykInfo(2, 2, 12), "Can't perform colorspace conversion, bit depth is not supported"},
        {FrameInfo(2, 2, 0, CMYK, IFrameInfo::RGB, -1, 1.0, 4, 1, bits32), "format for imageConvertCMYKtoRGB not supported"},
        {FrameInfo(2, 2, 0, CMYK, IFrameInfo::CMYK, -1, 1.0, 3, 1, bits48), "format for imageConvertCMYKtoRGB not supported"},
        {cmykInfo(2, 2, 8, 2), "format for imageConvertCMYKtoRGB not supported"},
    };
    for (const Case& c : cases) {
        HostFrame host(c.info, bytes, 8);
        try {
            imageConvertCMYKtoRGB(host);
            ADD_FAILURE() << c.text;
        } catch (const Kolm::Error& error) {
            EXPECT_STREQ(error.text().c_str(), c.text);
        }
    }
}

TEST(ImageConvert, ForeignFramesAreReadThroughTheirInterface) {
    // A host's rgb24 frame with padded rows converts like the same picture in
    // an engine holder.
    const int width = 10, height = 6, stride = 40;
    const std::vector<uint8_t> packed = MediaTools::pattern(size_t(width * height * 3), 5);
    std::vector<uint8_t> padded(size_t(stride * height));
    for (int y = 0; y < height; ++y)
        std::memcpy(&padded[size_t(y * stride)], &packed[size_t(y * width * 3)], size_t(width * 3));
    const FrameInfo rgb = FrameInfo::fromAVPixelFormat(AV_PIX_FMT_RGB24, width, height, 1.0, AVCOL_SPC_UNSPECIFIED);
    HostFrame host(rgb, padded, stride);
    const FrameInfo target = FrameInfo::fromAVPixelFormat(AV_PIX_FMT_BGRA, 7, 4, 1.0, AVCOL_SPC_UNSPECIFIED);
    Kolm::Ref<AVPictureHolder> own = pictureFrom(packed, AV_PIX_FMT_RGB24, width, height);
    EXPECT_EQ(bytesOf(*imageConvert(host, target), AV_PIX_FMT_BGRA), bytesOf(*imageConvert(*own, target), AV_PIX_FMT_BGRA));
}

}  // namespace
