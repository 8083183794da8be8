// The table that ties the engine's pixel formats to FFmpeg's, checked row by
// row against FFmpeg's own descriptors.
#include "engine/frames/PixelFormatInfo.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/version.h>
}

namespace {

using namespace Pelto;

// The rows in their fixed order: FFmpeg's name and the engine value.
struct NamedRow {
    const char* name;
    int value;
};
const NamedRow kRows[] = {
    {"yuv420p", 300}, {"yuvj420p", 314}, {"yuyv422", 301}, {"yuvj422p", 315}, {"rgb24", 100}, {"bgr24", 103},
    {"yuv422p", 302}, {"yuvj444p", 317}, {"yuv444p", 303}, {"yuv410p", 304}, {"yuv411p", 305}, {"yuvj411p", 313},
    {"yuv440p", 309}, {"yuvj440p", 316}, {"yuva420p", 310}, {"yuva422p", 311}, {"yuva444p", 312}, {"gray", 2},
    {"monow", 2}, {"monob", 2}, {"pal8", 3}, {"uyvy422", 306}, {"yvyu422", 307}, {"uyyvyy411", 308},
    {"bgr8", 103}, {"bgr4", 103}, {"bgr4_byte", 103}, {"rgb8", 100}, {"rgb4", 100}, {"rgb4_byte", 100},
    {"rgba", 102}, {"argb", 101}, {"abgr", 104}, {"bgra", 105}, {"rgba64be", 106}, {"rgba64le", 107},
    {"bgra64be", 108}, {"bgra64le", 109}, {"yuv420p9be", 318}, {"yuv420p9le", 319}, {"yuv420p10be", 320},
    {"yuv420p10le", 321}, {"yuv422p10be", 322}, {"yuv422p10le", 323}, {"yuv444p9be", 324}, {"yuv444p9le", 325},
    {"yuv444p10be", 326}, {"yuv444p10le", 327}, {"yuv422p9be", 328}, {"yuv422p9le", 329}, {"yuv420p16le", 330},
    {"yuv420p16be", 331}, {"yuv422p16le", 332}, {"yuv422p16be", 333}, {"yuv444p16le", 334}, {"yuv444p16be", 335},
    {"yuv420p12be", 336}, {"yuv420p12le", 337}, {"yuv420p14be", 338}, {"yuv420p14le", 339}, {"yuv422p12be", 340},
    {"yuv422p12le", 341}, {"yuv422p14be", 342}, {"yuv422p14le", 343}, {"yuv444p12be", 344}, {"yuv444p12le", 345},
    {"yuv444p14be", 346}, {"yuv444p14le", 347}, {"yuva420p9be", 348}, {"yuva420p9le", 349}, {"yuva422p9be", 350},
    {"yuva422p9le", 351}, {"yuva444p9be", 352}, {"yuva444p9le", 353}, {"yuva420p10be", 354},
    {"yuva420p10le", 355}, {"yuva422p10be", 356}, {"yuva422p10le", 357}, {"yuva444p10be", 358},
    {"yuva444p10le", 359}, {"yuva420p16be", 360}, {"yuva420p16le", 361}, {"yuva422p16be", 362},
    {"yuva422p16le", 363}, {"yuva444p16be", 364}, {"yuva444p16le", 365}, {"rgb48be", 366}, {"rgb48le", 367},
    {"bgr48be", 368}, {"bgr48le", 369}, {"rgb565be", 370}, {"rgb565le", 371}, {"bgr565be", 372},
    {"bgr565le", 373}, {"rgb555be", 374}, {"rgb555le", 375}, {"bgr555be", 376}, {"bgr555le", 377},
    {"rgb444le", 378}, {"rgb444be", 379}, {"bgr444le", 380}, {"bgr444be", 381}, {"gbrp", 382}, {"gbrp9be", 383},
    {"gbrp9le", 384}, {"gbrp10be", 385}, {"gbrp10le", 386}, {"gbrp16be", 387}, {"gbrp16le", 388},
    {"gbrp12be", 389}, {"gbrp12le", 390}, {"gbrp14be", 391}, {"gbrp14le", 392}, {"gbrap", 393},
    {"gbrap16be", 394}, {"gbrap16le", 395}, {"yuv440p10le", 398}, {"yuv440p10be", 399}, {"yuv440p12le", 400},
    {"yuv440p12be", 401}, {"nv12", 396}, {"nv21", 397}, {"yuva422p12be", 402}, {"yuva422p12le", 403},
    {"yuva444p12be", 404}, {"yuva444p12le", 405}, {"nv24", 406}, {"nv42", 407}, {"p010be", 408},
    {"p010le", 409}, {"p012be", 410}, {"p012le", 411}, {"p016be", 412}, {"p016le", 413}, {"p210be", 414},
    {"p210le", 415}, {"p410be", 416}, {"p410le", 417}, {"p216be", 418}, {"p216le", 419}, {"p416be", 420},
    {"p416le", 421},
};
static_assert(std::size(kRows) == PixelFormatInfo::gl_nRowCount - 1);

bool hasP012() { return av_get_pix_fmt("p012le") != AV_PIX_FMT_NONE; }

// Where the engine deliberately counts otherwise than FFmpeg's descriptors.
// Channels: the monochrome and palette rows count the three colours they
// stand for, and the 15- and 12-bit RGB layouts count their padding bits as
// a fourth channel. Colour space: the palette holds RGB colours. Bits: the
// semi-planar 10- and 12-bit layouts count the 16-bit word they store each
// sample in.
const std::set<std::string> kChannelsDiffer = {"monow", "monob", "pal8", "rgb555be", "rgb555le", "bgr555be",
                                               "bgr555le", "rgb444le", "rgb444be", "bgr444le", "bgr444be"};
const std::set<std::string> kColourSpaceDiffers = {"pal8"};
const std::set<std::string> kBitsDiffer = {"p010be", "p010le", "p012be", "p012le", "p210be",
                                           "p210le", "p410be", "p410le"};
// Byte-order pairs that a request keeps as they are instead of moving to the
// little-endian member.
const std::set<std::string> kKeepsByteOrder = {"yuv440p10", "yuv440p12", "yuva422p12", "yuva444p12",
                                               "p210",      "p410",      "p216",       "p416"};

IFrameInfo::ColorSpace ffmpegColourSpace(const AVPixFmtDescriptor* desc) {
    if (desc->flags & AV_PIX_FMT_FLAG_RGB) return IFrameInfo::RGB;
    if (desc->nb_components <= 2) return IFrameInfo::NoColorSpace;
    return IFrameInfo::YUV;
}

int ffmpegPlaneBits(const AVPixFmtDescriptor* desc, int plane, int planes) {
    if (planes == 1) return av_get_padded_bits_per_pixel(desc);
    for (int c = 0; c < desc->nb_components; ++c)
        if (desc->comp[c].plane == plane) return desc->comp[c].depth;
    return -1;
}

TEST(PixelFormatInfo, EveryRowAgreesWithFfmpegDescriptors) {
    const PixelFormatInfo& empty = PixelFormatInfo::gl_arrPixelFormatInfo[0];
    EXPECT_EQ(empty.avFormat, AV_PIX_FMT_NONE);
    EXPECT_EQ(empty.pixelFormat, NoPixelFormat);
    EXPECT_EQ(empty.colorSpace, IFrameInfo::NoColorSpace);
    EXPECT_EQ(empty.planeCount, 0);

    for (int i = 1; i < PixelFormatInfo::gl_nRowCount; ++i) {
        const PixelFormatInfo& row = PixelFormatInfo::gl_arrPixelFormatInfo[i];
        const std::string name = kRows[i - 1].name;
        SCOPED_TRACE("row " + std::to_string(i) + " " + name);
        if ((name == "p012be" || name == "p012le") && !hasP012()) {
            // This FFmpeg lacks the format: a placeholder keeps its place.
            EXPECT_EQ(row.avFormat, AV_PIX_FMT_NONE);
            EXPECT_EQ(row.planeCount, 0);
            continue;
        }
        ASSERT_EQ(row.avFormat, av_get_pix_fmt(name.c_str()));
        EXPECT_EQ(row.pixelFormat, kRows[i - 1].value);

        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(row.avFormat);
        ASSERT_NE(desc, nullptr);
        const int planes = av_pix_fmt_count_planes(row.avFormat);
        EXPECT_EQ(row.planeCount, planes);
        // Each listed difference is real, and nothing else differs.
        bool bitsAgree = true;
        for (int j = 0; j < row.planeCount; ++j)
            bitsAgree = bitsAgree && row.bitsPerPlane[j] == ffmpegPlaneBits(desc, j, planes);
        EXPECT_EQ(bitsAgree, !kBitsDiffer.count(name));
        if (kBitsDiffer.count(name)) {
            for (int j = 0; j < row.planeCount; ++j) EXPECT_EQ(row.bitsPerPlane[j], desc->comp[0].step * 8);
        }
        EXPECT_EQ(row.channelCount == desc->nb_components, !kChannelsDiffer.count(name));
        EXPECT_EQ(row.colorSpace == ffmpegColourSpace(desc), !kColourSpaceDiffers.count(name));

        // Byte order: a big-endian row moves to its little-endian twin, unless
        // its family keeps its order; everything else stays.
        const bool bigEndian = desc->flags & AV_PIX_FMT_FLAG_BE;
        const std::string family = name.substr(0, name.size() - 2);
        const AVPixelFormat preferred = PixelFormatInfo::preferredPixelFormat(row.avFormat);
        if (bigEndian && !kKeepsByteOrder.count(family))
            EXPECT_STREQ(av_get_pix_fmt_name(preferred), (family + "le").c_str());
        else
            EXPECT_EQ(preferred, row.avFormat);
    }
}

// Formats without a row that decoders deliver are described from FFmpeg's
// descriptors, counted as the rows count, so their pictures can be held and
// converted; those the scaler cannot read, and formats with a row, are not.
TEST(PixelFormatInfo, UnlistedFormatsAreDescribedAsTheRowsAre) {
    int described = 0;
    for (const AVPixFmtDescriptor* desc = av_pix_fmt_desc_next(nullptr); desc; desc = av_pix_fmt_desc_next(desc)) {
        const AVPixelFormat format = av_pix_fmt_desc_get_id(desc);
        SCOPED_TRACE(desc->name);
        const PixelFormatInfo info = PixelFormatInfo::describeUnlisted(format);
        const bool listed = !PixelFormatInfo::fromAVPixelFormat(format).isEmpty();
        const bool readable = PixelFormatInfo::isConvertible(format) && !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL);
        EXPECT_EQ(info.isEmpty(), listed || !readable);
        if (info.isEmpty()) continue;
        ++described;
        EXPECT_EQ(info.avFormat, format);
        EXPECT_EQ(info.pixelFormat, NoPixelFormat);
        EXPECT_EQ(info.colorSpace, ffmpegColourSpace(desc));
        EXPECT_EQ(info.channelCount, desc->nb_components);
        const int planes = av_pix_fmt_count_planes(format);
        ASSERT_EQ(info.planeCount, planes);
        for (int j = 0; j < planes; ++j) EXPECT_EQ(info.planeBits(j), ffmpegPlaneBits(desc, j, planes)) << j;
    }
    EXPECT_GT(described, 0);
    // What FFV1 and PNG give for deep grey, RGB and grey with alpha.
    struct Case {
        AVPixelFormat format;
        IFrameInfo::ColorSpace space;
        int channels, bits;
    } cases[] = {
        {AV_PIX_FMT_GRAY10LE, IFrameInfo::NoColorSpace, 1, 16},
        {AV_PIX_FMT_GRAY16LE, IFrameInfo::NoColorSpace, 1, 16},
        {AV_PIX_FMT_BGR0, IFrameInfo::RGB, 3, 32},
        {AV_PIX_FMT_YA8, IFrameInfo::NoColorSpace, 2, 16},
    };
    for (const Case& c : cases) {
        const PixelFormatInfo info = PixelFormatInfo::describeUnlisted(c.format);
        EXPECT_EQ(info.colorSpace, c.space) << c.format;
        EXPECT_EQ(info.channelCount, c.channels) << c.format;
        ASSERT_EQ(info.planeCount, 1) << c.format;
        EXPECT_EQ(info.planeBits(0), c.bits) << c.format;
    }
    // Listed, a hardware surface, a layout the scaler has no reader for.
    for (AVPixelFormat f : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_VAAPI, AV_PIX_FMT_NV16, AV_PIX_FMT_NONE})
        EXPECT_TRUE(PixelFormatInfo::describeUnlisted(f).isEmpty()) << f;
}

TEST(PixelFormatInfo, LookupsFindTheFirstRow) {
    struct Case {
        PixelFormat engine;
        AVPixelFormat expected;
    } cases[] = {
        {RGB24, AV_PIX_FMT_RGB24},   // not rgb8, rgb4 or rgb4_byte further down
        {BGR24, AV_PIX_FMT_BGR24},   // not bgr8, bgr4 or bgr4_byte
        {Gray, AV_PIX_FMT_GRAY8},    // not monow or monob
        {RGBA64BE, AV_PIX_FMT_RGBA64BE},
        {P016LE, AV_PIX_FMT_P016LE},
        {CMYK, AV_PIX_FMT_NONE},     // no FFmpeg counterpart
        {PixelFormat(999), AV_PIX_FMT_NONE},
        {NoPixelFormat, AV_PIX_FMT_NONE},
    };
    for (const Case& c : cases) EXPECT_EQ(PixelFormatInfo::fromPixelFormat(c.engine).avFormat, c.expected) << c.engine;

    EXPECT_EQ(PixelFormatInfo::fromAVPixelFormat(AV_PIX_FMT_MONOBLACK).channelCount, 3);
    EXPECT_EQ(&PixelFormatInfo::fromAVPixelFormat(AV_PIX_FMT_NONE), &PixelFormatInfo::emptyRow());
    EXPECT_EQ(&PixelFormatInfo::fromAVPixelFormat(AV_PIX_FMT_VAAPI), &PixelFormatInfo::emptyRow());
    EXPECT_EQ(&PixelFormatInfo::fromAVPixelFormat(AV_PIX_FMT_GRAY16LE), &PixelFormatInfo::emptyRow());
    // Formats outside the table keep their byte order.
    EXPECT_EQ(PixelFormatInfo::preferredPixelFormat(AV_PIX_FMT_GRAY16BE), AV_PIX_FMT_GRAY16BE);
    EXPECT_EQ(PixelFormatInfo::preferredPixelFormat(AV_PIX_FMT_NONE), AV_PIX_FMT_NONE);
}

}  // namespace
