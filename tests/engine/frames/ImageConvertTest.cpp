// Conversions are checked against the same scale and format change made by
// the ffmpeg command line on the same raw input, and the CMYK path against
// ImageMagick's command line.
#include "engine/frames/ImageConvert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "engine/frames/AVPictureHolder.h"
#include "engine/frames/FrameInfo.h"
#include "engine/frames/PixelFormatInfo.h"
#include "foundation/base/Error.h"
#include "tests/engine/frames/MediaTools.h"
#include "tests/support/Thrown.h"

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

// The ffmpeg scale filter with exact rounding, full chroma on both sides and
// area averaging: the conversion the engine's results are held to.
const std::string kAccurateScale = "flags=area+accurate_rnd+full_chroma_int+full_chroma_inp";

struct ScaleCase {
    const char* src;
    int srcWidth, srcHeight;
    const char* dst;
    int dstWidth, dstHeight;
};

// Format changes alone, scaling alone, both at once; alpha dropped (blended
// on a uniform colour); deep formats; the formats whose engine description
// is shared with another layout (monob, bgr4_byte); and the semi-planar
// layouts at sizes whose rows are no multiple of the scaler's vectors.
const ScaleCase kScaleCases[] = {
    {"yuv420p", 64, 48, "rgb24", 64, 48},       {"rgb24", 64, 48, "yuv420p", 32, 24},
    {"rgba", 40, 30, "rgb24", 20, 15},          {"bgra", 33, 17, "yuv444p", 33, 17},
    {"nv12", 32, 24, "bgra", 50, 40},           {"yuv422p10le", 48, 32, "rgb48le", 48, 32},
    {"rgb48be", 24, 16, "yuv420p10le", 24, 16}, {"gray", 30, 20, "yuv420p", 60, 40},
    {"yuyv422", 32, 16, "rgba", 16, 8},         {"monob", 32, 8, "gray", 32, 8},
    {"bgr4_byte", 16, 8, "rgb24", 16, 8},       {"yuv420p", 17, 13, "yuv420p", 9, 7},
    {"nv12", 1, 1, "yuv420p", 1, 1},            {"nv12", 4, 2, "yuv420p", 4, 2},
    {"nv12", 33, 17, "yuv420p", 33, 17},        {"nv12", 32, 2, "yuv420p", 32, 2},
    {"nv21", 5, 3, "yuv420p", 5, 3},            {"nv21", 33, 17, "yuv420p", 33, 17},
    {"nv24", 1, 1, "yuv444p", 1, 1},            {"nv24", 33, 17, "yuv444p", 33, 17},
    {"nv42", 5, 3, "yuv444p", 5, 3},            {"nv42", 4, 2, "yuv444p", 4, 2},
    {"yuv420p", 33, 17, "nv12", 33, 17},        {"nv12", 33, 17, "rgb24", 33, 17},
    {"yuv420p", 640, 480, "rgb24", 33, 17},     {"yuyv422", 6, 4, "yuv420p", 6, 4},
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
        std::vector<uint8_t> input =
            MediaTools::pattern(size_t(av_image_get_buffer_size(srcFormat, c.srcWidth, c.srcHeight, 1)));
        // Only the low four bits of a bgr4_byte pixel mean anything.
        if (srcFormat == AV_PIX_FMT_BGR4_BYTE)
            for (uint8_t& byte : input) byte &= 0x0f;
        tools.write("in.raw", input);
        const std::string command =
            "ffmpeg -nostdin -v error -f rawvideo -pix_fmt " + std::string(c.src) + " -s " +
            std::to_string(c.srcWidth) + "x" + std::to_string(c.srcHeight) + " -i in.raw -vf scale=" +
            std::to_string(c.dstWidth) + ":" + std::to_string(c.dstHeight) + ":" + kAccurateScale +
            ":alphablend=uniform_color -pix_fmt " + c.dst + " -f rawvideo -y out.raw";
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
                        "-vf scale=30:15:" + kAccurateScale + " -f rawvideo -y out.raw"),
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

// ---------------------------------------------------------------------------
// Component access for any layout, through FFmpeg's generic line reader and
// writer (no scaler involved).

const AVPixFmtDescriptor& descriptorOf(AVPixelFormat format) { return *av_pix_fmt_desc_get(format); }

// The sample grid of component c: chroma components are subsampled.
std::pair<int, int> componentGrid(AVPixelFormat format, int c, int width, int height) {
    const AVPixFmtDescriptor& desc = descriptorOf(format);
    if (c != 1 && c != 2) return {width, height};
    return {AV_CEIL_RSHIFT(width, desc.log2_chroma_w), AV_CEIL_RSHIFT(height, desc.log2_chroma_h)};
}

// Every sample of every component, component by component, row by row.
std::vector<std::vector<int>> componentsOf(const AVPictureHolder& picture) {
    const AVPixelFormat format = picture.avPixelFormat();
    const AVPixFmtDescriptor& desc = descriptorOf(format);
    const uint8_t* planes[4] = {};
    int lines[4] = {};
    for (int j = 0; j < 4; ++j) {
        planes[j] = picture.planePointers()[j];
        lines[j] = picture.planeLineSizes()[j];
    }
    std::vector<std::vector<int>> components(size_t(desc.nb_components));
    for (int c = 0; c < desc.nb_components; ++c) {
        const auto [width, height] = componentGrid(format, c, picture.width(), picture.height());
        std::vector<uint16_t> line(static_cast<size_t>(width));
        for (int y = 0; y < height; ++y) {
            av_read_image_line2(line.data(), planes, lines, &desc, 0, y, c, width, 0, 2);
            components[size_t(c)].insert(components[size_t(c)].end(), line.begin(), line.end());
        }
    }
    return components;
}

// A picture whose component c holds samples[c] (row by row, on the
// component's own grid).
Kolm::Ref<AVPictureHolder> pictureOfComponents(AVPixelFormat format, int width, int height,
                                               const std::vector<std::vector<uint16_t>>& samples) {
    Kolm::Ref<AVPictureHolder> picture = AVPictureHolder::factoryFrame(format, width, height, 1.0);
    const AVPixFmtDescriptor& desc = descriptorOf(format);
    uint8_t* planes[4] = {};
    int lines[4] = {};
    for (int j = 0; j < 4; ++j) {
        planes[j] = const_cast<uint8_t*>(picture->planePointers()[j]);
        lines[j] = picture->planeLineSizes()[j];
    }
    for (int c = 0; c < desc.nb_components; ++c) {
        const auto [w, h] = componentGrid(format, c, width, height);
        for (int y = 0; y < h; ++y)
            av_write_image_line2(&samples[size_t(c)][size_t(y * w)], planes, lines, &desc, 0, y, c, w, 2);
    }
    return picture;
}

Kolm::Ref<AVPictureHolder> flatPicture(AVPixelFormat format, int width, int height,
                                       const std::vector<uint16_t>& values) {
    std::vector<std::vector<uint16_t>> samples;
    for (size_t c = 0; c < values.size(); ++c) {
        const auto [w, h] = componentGrid(format, int(c), width, height);
        samples.emplace_back(size_t(w * h), values[c]);
    }
    return pictureOfComponents(format, width, height, samples);
}

FrameInfo describe(AVPixelFormat format, int width, int height) {
    return FrameInfo::fromAVPixelFormat(format, width, height, 1.0, AVCOL_SPC_UNSPECIFIED);
}

std::string sizeText(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

TEST(ImageConvert, DeepRgbToEightBitMatchesImageMagick) {
    // 16-bit RGB in every byte order and component order the table has,
    // made from one ImageMagick fixture; ImageMagick's own 8-bit rendering
    // of it (and its box filter for the reduced size) is the reference.
    MediaTools tools;
    struct Case {
        int srcWidth, srcHeight, dstWidth, dstHeight;
    } cases[] = {{1, 1, 1, 1}, {5, 3, 5, 3}, {33, 17, 33, 17}, {66, 34, 33, 17}};
    const AVPixelFormat sources[] = {AV_PIX_FMT_RGB48LE,  AV_PIX_FMT_RGB48BE,  AV_PIX_FMT_BGR48LE,
                                     AV_PIX_FMT_BGR48BE,  AV_PIX_FMT_RGBA64BE, AV_PIX_FMT_BGRA64LE,
                                     AV_PIX_FMT_GBRP16BE, AV_PIX_FMT_GBRP16LE};
    const AVPixelFormat targets[] = {AV_PIX_FMT_RGB24, AV_PIX_FMT_BGR24, AV_PIX_FMT_BGRA};
    for (const Case& c : cases) {
        const std::string from = sizeText(c.srcWidth, c.srcHeight), to = sizeText(c.dstWidth, c.dstHeight);
        SCOPED_TRACE(from + " -> " + to);
        ASSERT_EQ(tools.run("convert-im6.q16hdri -seed 7 -size " + from +
                            " plasma:fractal -depth 16 -endian LSB rgb:in.rgb"),
                  0)
            << tools.log();
        const std::string resize = from == to ? "" : " -filter Box -resize " + to + "!";
        ASSERT_EQ(tools.run("convert-im6.q16hdri -size " + from + " -depth 16 -endian LSB rgb:in.rgb" + resize +
                            " -depth 8 rgb:out.rgb"),
                  0)
            << tools.log();
        const std::vector<uint8_t> deep = tools.read("in.rgb");
        const std::vector<uint8_t> expected = tools.read("out.rgb");
        ASSERT_EQ(expected.size(), size_t(c.dstWidth * c.dstHeight * 3));
        const size_t pixels = size_t(c.srcWidth * c.srcHeight);
        std::vector<std::vector<uint16_t>> rgba(4, std::vector<uint16_t>(pixels, 65535));
        for (size_t i = 0; i < pixels; ++i)
            for (size_t k = 0; k < 3; ++k) rgba[k][i] = uint16_t(deep[6 * i + 2 * k] | deep[6 * i + 2 * k + 1] << 8);

        for (AVPixelFormat source : sources) {
            SCOPED_TRACE(av_get_pix_fmt_name(source));
            const auto components = std::vector<std::vector<uint16_t>>(
                rgba.begin(), rgba.begin() + descriptorOf(source).nb_components);
            Kolm::Ref<AVPictureHolder> picture = pictureOfComponents(source, c.srcWidth, c.srcHeight, components);
            for (AVPixelFormat target : targets) {
                SCOPED_TRACE(av_get_pix_fmt_name(target));
                Kolm::Ref<AVPictureHolder> converted =
                    imageConvert(*picture, describe(target, c.dstWidth, c.dstHeight));
                ASSERT_EQ(converted->avPixelFormat(), target);
                const std::vector<std::vector<int>> result = componentsOf(*converted);
                int worst = 0;
                for (size_t i = 0; i < size_t(c.dstWidth * c.dstHeight); ++i)
                    for (size_t k = 0; k < 3; ++k) worst = std::max(worst, std::abs(result[k][i] - expected[3 * i + k]));
                EXPECT_LE(worst, 1);
            }
        }
    }
}

TEST(ImageConvert, FlatColoursStayFlatAtAnyScale) {
    // Averaging a flat colour must give the colour back: fast bilinear
    // scaling darkened white to 253 and grey 128 to 125.
    struct Case {
        AVPixelFormat format;
        std::vector<uint16_t> colour;
    } colours[] = {
        {AV_PIX_FMT_RGB24, {255, 255, 255}}, {AV_PIX_FMT_RGB24, {128, 128, 128}},
        {AV_PIX_FMT_RGB24, {200, 100, 50}},  {AV_PIX_FMT_BGRA, {1, 254, 77, 255}},
        {AV_PIX_FMT_GRAY8, {128}},           {AV_PIX_FMT_YUV420P, {235, 128, 128}},
        {AV_PIX_FMT_YUV420P, {81, 90, 240}}, {AV_PIX_FMT_NV12, {128, 90, 240}},
        {AV_PIX_FMT_RGB48LE, {65535, 32896, 257}},
    };
    struct Size {
        int srcWidth, srcHeight, dstWidth, dstHeight;
    } sizes[] = {{3000, 20, 64, 1}, {100, 1, 10, 1}, {640, 480, 33, 17}, {1280, 720, 320, 180},
                 {33, 17, 5, 3},    {7, 7, 2, 3},    {5, 3, 33, 17},    {1, 1, 8, 8}};
    for (const Case& c : colours) {
        SCOPED_TRACE(av_get_pix_fmt_name(c.format) + std::string(" ") + std::to_string(c.colour[0]));
        for (const Size& size : sizes) {
            SCOPED_TRACE(sizeText(size.srcWidth, size.srcHeight) + " -> " + sizeText(size.dstWidth, size.dstHeight));
            Kolm::Ref<AVPictureHolder> source = flatPicture(c.format, size.srcWidth, size.srcHeight, c.colour);
            Kolm::Ref<AVPictureHolder> scaled =
                imageConvert(*source, describe(c.format, size.dstWidth, size.dstHeight));
            const std::vector<std::vector<int>> result = componentsOf(*scaled);
            // 8-bit samples come back exactly; deeper ones (which the scaler
            // carries through its internal YUV) within a tenth of an 8-bit
            // level.
            const int depth = descriptorOf(c.format).comp[0].depth;
            const int tolerance = depth > 8 ? (1 << (depth - 8)) / 10 : 0;
            for (size_t k = 0; k < c.colour.size(); ++k) {
                const auto [low, high] = std::minmax_element(result[k].begin(), result[k].end());
                EXPECT_EQ(*low, *high) << "component " << k << " is not flat";
                EXPECT_NEAR(*low, c.colour[k], tolerance) << "component " << k;
            }
        }
    }
}

TEST(ImageConvert, OddEdgesConvertLikeTheInterior) {
    // FFmpeg's same-size converters leave the chroma that an odd edge cuts
    // unwritten (yuv420p to p010, yuv422p to yuyv422, yuyv422 to yuv420p),
    // and blend alpha away with alpha read from beyond the last column. At
    // an odd size the engine must give what ffmpeg makes of the same
    // picture with its last column and row repeated to an even size,
    // cropped back.
    struct Case {
        const char* src;
        const char* dst;
        int width, height;
    } cases[] = {
        {"yuv420p", "p010le", 5, 3},     {"yuv420p", "p016le", 33, 17},  {"yuv422p", "yuyv422", 33, 17},
        {"yuv422p", "uyvy422", 33, 17},  {"yuyv422", "yuv420p", 5, 3},   {"uyvy422", "yuv420p", 33, 17},
        {"yuyv422", "yuva420p", 1, 1},   {"yuva420p", "yuv420p", 5, 3},  {"yuva422p", "yuv422p", 33, 17},
    };
    MediaTools tools;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.src) + " -> " + c.dst + " " + sizeText(c.width, c.height));
        const AVPixelFormat srcFormat = av_get_pix_fmt(c.src);
        const AVPixelFormat dstFormat = av_get_pix_fmt(c.dst);
        const int evenWidth = (c.width + 1) / 2 * 2, evenHeight = (c.height + 1) / 2 * 2;
        Kolm::Ref<AVPictureHolder> picture = pictureFrom(
            MediaTools::pattern(size_t(av_image_get_buffer_size(srcFormat, c.width, c.height, 1)), 3), srcFormat,
            c.width, c.height);

        // The same picture, last column and row repeated.
        const std::vector<std::vector<int>> samples = componentsOf(*picture);
        std::vector<std::vector<uint16_t>> extended;
        for (size_t k = 0; k < samples.size(); ++k) {
            const auto [w, h] = componentGrid(srcFormat, int(k), c.width, c.height);
            const auto [evenW, evenH] = componentGrid(srcFormat, int(k), evenWidth, evenHeight);
            std::vector<uint16_t> grid;
            for (int y = 0; y < evenH; ++y)
                for (int x = 0; x < evenW; ++x)
                    grid.push_back(uint16_t(samples[k][size_t(std::min(y, h - 1) * w + std::min(x, w - 1))]));
            extended.push_back(grid);
        }
        Kolm::Ref<AVPictureHolder> even = pictureOfComponents(srcFormat, evenWidth, evenHeight, extended);
        tools.write("in.raw", bytesOf(*even, srcFormat));
        ASSERT_EQ(tools.run("ffmpeg -nostdin -v error -f rawvideo -pix_fmt " + std::string(c.src) + " -s " +
                            sizeText(evenWidth, evenHeight) + " -i in.raw -vf scale=" + kAccurateScale +
                            ":alphablend=uniform_color -pix_fmt " + c.dst + " -f rawvideo -y out.raw"),
                  0)
            << tools.log();
        const std::vector<std::vector<int>> oracle =
            componentsOf(*pictureFrom(tools.read("out.raw"), dstFormat, evenWidth, evenHeight));

        const std::vector<std::vector<int>> result =
            componentsOf(*imageConvert(*picture, describe(dstFormat, c.width, c.height)));
        for (size_t k = 0; k < result.size(); ++k) {
            const auto [w, h] = componentGrid(dstFormat, int(k), c.width, c.height);
            const int evenW = componentGrid(dstFormat, int(k), evenWidth, evenHeight).first;
            int worst = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    worst = std::max(worst, std::abs(result[k][size_t(y * w + x)] - oracle[k][size_t(y * evenW + x)]));
            EXPECT_EQ(worst, 0) << "component " << k;
        }
    }
}

TEST(ImageConvert, ExplicitScalerFlagsWin) {
    // A caller's own flags reach the scaler untouched; 0 asks for the
    // engine's choice.
    // (Flags the scaler would add to by itself are left out: it forces full
    // chroma interpolation for some conversions, and says so in the option.)
    for (int flags : {int(SWS_FAST_BILINEAR), SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, 0}) {
        SCOPED_TRACE(flags);
        SwsContextPtr context = createSwsContext(16, 16, AV_PIX_FMT_RGB48LE, 8, 8, AV_PIX_FMT_RGB24, flags,
                                                 AVCOL_SPC_RGB);
        int64_t used = 0;
        ASSERT_GE(av_opt_get_int(context.get(), "sws_flags", 0, &used), 0);
        EXPECT_EQ(used, flags ? flags : accurateScalerFlags(AV_PIX_FMT_RGB24));
    }

    // Through imageConvert too: asked for fast bilinear, the picture is what
    // ffmpeg makes with fast bilinear, its colour errors included. (An even
    // width: at an odd one fast bilinear reads a pixel past the row, so its
    // last column depends on what memory lies there.)
    MediaTools tools;
    const std::vector<uint8_t> input =
        MediaTools::pattern(size_t(av_image_get_buffer_size(AV_PIX_FMT_RGB48LE, 32, 16, 1)), 31);
    tools.write("in.raw", input);
    ASSERT_EQ(tools.run("ffmpeg -nostdin -v error -f rawvideo -pix_fmt rgb48le -s 32x16 -i in.raw "
                        "-vf scale=flags=fast_bilinear -pix_fmt rgb24 -f rawvideo -y out.raw"),
              0)
        << tools.log();
    const std::vector<uint8_t> expected = tools.read("out.raw");
    Kolm::Ref<AVPictureHolder> source = pictureFrom(input, AV_PIX_FMT_RGB48LE, 32, 16);
    Kolm::Ref<AVPictureHolder> fast = imageConvert(*source, describe(AV_PIX_FMT_RGB24, 32, 16), SWS_FAST_BILINEAR);
    EXPECT_EQ(bytesOf(*fast, AV_PIX_FMT_RGB24), expected);
    Kolm::Ref<AVPictureHolder> accurate = imageConvert(*source, describe(AV_PIX_FMT_RGB24, 32, 16));
    EXPECT_GT(maxDifference(bytesOf(*accurate, AV_PIX_FMT_RGB24), expected, AV_PIX_FMT_RGB24), 50)
        << "fast bilinear turns 48-bit colours into others";
}

// Every FFmpeg layout of the table once, in table order.
std::vector<AVPixelFormat> tableFormats() {
    std::vector<AVPixelFormat> formats;
    for (int i = 1; i < PixelFormatInfo::gl_nRowCount; ++i) {
        const AVPixelFormat format = PixelFormatInfo::gl_arrPixelFormatInfo[i].avFormat;
        if (format != AV_PIX_FMT_NONE && std::find(formats.begin(), formats.end(), format) == formats.end())
            formats.push_back(format);
    }
    return formats;
}

// Flat white or black in the given layout. RGB is written directly (every
// component at its maximum or 0, alpha opaque); a palette picture is index
// 0 with that colour as entry 0; any other layout is made by the scaler
// itself in FFmpeg's own frame layout (aligned rows, room behind them), then
// copied into an engine picture. Null when FFmpeg cannot write the layout.
Kolm::Ref<AVPictureHolder> flatInLayout(AVPixelFormat format, int width, int height, uint8_t level) {
    const AVPixFmtDescriptor& desc = descriptorOf(format);
    if (desc.flags & AV_PIX_FMT_FLAG_RGB) {
        std::vector<uint16_t> values;
        for (int c = 0; c < desc.nb_components; ++c) {
            const uint16_t max = uint16_t((1 << desc.comp[c].depth) - 1);
            values.push_back(level || c == 3 ? max : 0);
        }
        return flatPicture(format, width, height, values);
    }
    Kolm::Ref<AVPictureHolder> picture = AVPictureHolder::factoryFrame(format, width, height, 1.0);
    uint8_t* planes[4] = {};
    int lines[4] = {};
    for (int j = 0; j < 4; ++j) {
        planes[j] = const_cast<uint8_t*>(picture->planePointers()[j]);
        lines[j] = picture->planeLineSizes()[j];
    }
    if (format == AV_PIX_FMT_PAL8) {
        const uint8_t entry[4] = {level, level, level, 255};
        std::memcpy(planes[1], entry, sizeof entry);
        return picture;
    }
    if (!sws_isSupportedOutput(format)) return {};
    uint8_t* rgb[4] = {};
    int rgbLines[4] = {};
    uint8_t* out[4] = {};
    int outLines[4] = {};
    EXPECT_GE(av_image_alloc(rgb, rgbLines, width, height, AV_PIX_FMT_RGB24, 64), 0);
    EXPECT_GE(av_image_alloc(out, outLines, width, height, format, 64), 0);
    for (int y = 0; y < height; ++y) std::memset(rgb[0] + y * rgbLines[0], level, size_t(width * 3));
    SwsContext* context = sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height, format,
                                         SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
    EXPECT_TRUE(context);
    if (context) sws_scale(context, rgb, rgbLines, 0, height, out, outLines);
    sws_freeContext(context);
    av_image_copy(planes, lines, const_cast<const uint8_t**>(out), outLines, format, width, height);
    av_freep(&rgb[0]);
    av_freep(&out[0]);
    return picture;
}

// All planes of an engine picture as tightly packed bytes, the palette of
// pal8 included.
std::vector<uint8_t> holderBytes(const AVPictureHolder& picture) {
    const AVPixelFormat format = picture.avPixelFormat();
    const int size = av_image_get_buffer_size(format, picture.width(), picture.height(), 1);
    std::vector<uint8_t> bytes(size_t(size > 0 ? size : 0));
    EXPECT_EQ(av_image_copy_to_buffer(bytes.data(), size, picture.planePointers(), picture.planeLineSizes(), format,
                                      picture.width(), picture.height(), 1),
              size);
    return bytes;
}

bool isFlat(const std::vector<std::vector<int>>& components) {
    for (const std::vector<int>& samples : components)
        if (std::adjacent_find(samples.begin(), samples.end(), std::not_equal_to<int>()) != samples.end()) return false;
    return true;
}

class EveryConversion : public testing::TestWithParam<AVPixelFormat> {};

TEST_P(EveryConversion, FromThisLayoutIsSafeAtAwkwardSizes) {
    // Every target of the table at sizes whose rows fit no vector of the
    // scaler, same size and scaled both ways. What the engine accepts must
    // come out whole and right: flat white stays white, flat black black,
    // every sample within one level of the same colour made at a plain
    // size; the same layout at the same size is an exact copy. What it
    // refuses it refuses with the scaler's error, and only where FFmpeg has
    // no conversion at all.
    const AVPixelFormat source = GetParam();
    struct Size {
        int srcWidth, srcHeight, dstWidth, dstHeight;
    } sizes[] = {{1, 1, 1, 1}, {4, 2, 4, 2}, {5, 3, 5, 3}, {33, 17, 33, 17}, {33, 17, 5, 3}, {5, 3, 33, 17}};
    std::set<AVPixelFormat> targets;
    for (AVPixelFormat format : tableFormats()) targets.insert(describe(format, 8, 8).avPixelFormat());

    for (uint8_t level : {uint8_t(255), uint8_t(0)}) {
        SCOPED_TRACE(level == 255 ? "white" : "black");
        for (AVPixelFormat target : targets) {
            SCOPED_TRACE(std::string(av_get_pix_fmt_name(source)) + " -> " + av_get_pix_fmt_name(target));
            // The colour as the target layout holds it, made at a plain size.
            Kolm::Ref<AVPictureHolder> reference = flatInLayout(target, 64, 64, level);
            for (const Size& size : sizes) {
                SCOPED_TRACE(sizeText(size.srcWidth, size.srcHeight) + " -> " +
                             sizeText(size.dstWidth, size.dstHeight));
                Kolm::Ref<AVPictureHolder> picture = flatInLayout(source, size.srcWidth, size.srcHeight, level);
                const bool madeByFfmpeg = bool(picture);
                if (!picture) {
                    picture = AVPictureHolder::factoryFrame(source, size.srcWidth, size.srcHeight, 1.0);
                    const std::vector<uint8_t> bytes = MediaTools::pattern(
                        size_t(av_image_get_buffer_size(source, size.srcWidth, size.srcHeight, 1)));
                    std::memcpy(picture->data(0), bytes.data(), bytes.size());
                }
                Kolm::Ref<AVPictureHolder> converted;
                try {
                    converted = imageConvert(*picture, describe(target, size.dstWidth, size.dstHeight));
                } catch (const Kolm::Error& error) {
                    EXPECT_STREQ(error.text().c_str(), "sws_getContext: could not create conversion context");
                    EXPECT_TRUE(!sws_isSupportedInput(source) || !sws_isSupportedOutput(target))
                        << "FFmpeg has this conversion";
                    continue;
                }
                ASSERT_EQ(converted->avPixelFormat(), target);
                ASSERT_EQ(converted->width(), size.dstWidth);
                ASSERT_EQ(converted->height(), size.dstHeight);
                const bool copy =
                    source == target && size.srcWidth == size.dstWidth && size.srcHeight == size.dstHeight;
                if (copy) {
                    EXPECT_EQ(holderBytes(*converted), holderBytes(*picture)) << "a copy";
                    continue;
                }
                if (!madeByFfmpeg || !reference) continue;
                ASSERT_TRUE(isFlat(componentsOf(*picture))) << "the flat source itself";
                const std::vector<std::vector<int>> result = componentsOf(*converted);
                const std::vector<std::vector<int>> expected = componentsOf(*reference);
                // One level: one 8-bit step for deep samples, one step of the
                // sample's own depth below 8 bits (where FFmpeg dithers),
                // nothing for monochrome, whose one bit is the whole picture.
                const AVPixFmtDescriptor& desc = descriptorOf(target);
                for (size_t k = 0; k < result.size(); ++k) {
                    const int depth = desc.comp[k].depth;
                    const int tolerance =
                        depth > 8 ? 1 << (depth - 8) : depth > 1 || desc.nb_components > 1 ? 1 : 0;
                    const auto [low, high] = std::minmax_element(result[k].begin(), result[k].end());
                    EXPECT_LE(expected[k][0] - *low, tolerance) << "component " << k << " down to " << *low;
                    EXPECT_LE(*high - expected[k][0], tolerance) << "component " << k << " up to " << *high;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EveryConversion, testing::ValuesIn(tableFormats()),
                         [](const testing::TestParamInfo<AVPixelFormat>& info) {
                             return std::string(av_get_pix_fmt_name(info.param));
                         });

}  // namespace
