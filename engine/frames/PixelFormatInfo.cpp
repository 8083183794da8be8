/*
 * Describes FFmpeg pixel formats for the engine through one fixed table, where each row pairs an
 * FFmpeg format with the engine's own format, a colour space, a component count, a plane count and
 * a bit list. Both lookups scan the table from row 1 and return the first matching row, skipping
 * placeholder rows, or emptyRow() on a miss. preferredPixelFormat folds each format that exists in
 * both byte orders to its little-endian twin. describeUnlisted builds a description from FFmpeg's
 * own descriptor for a format swscale can read but the table lacks; that description points into a
 * static array of bit lists.
 */
#include "engine/frames/PixelFormatInfo.h"

#include <array>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/version.h>
#include <libswscale/swscale.h>
}

namespace Pelto {

namespace {

// FFmpeg gained the 12-bit semi-planar formats later than the others; where
// they are missing their rows stay in place as empty placeholders, so the
// row order and count never depend on the FFmpeg version.
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 36, 100)
#define PELTO_HAVE_P012 1
#else
// With 0 the P012 pair is left out of kEndianPairs and the table gets two placeholder rows in its
// place, so every later row keeps its index.
#define PELTO_HAVE_P012 0
#endif

// Short names that keep each table row on one line; kNone marks the grey formats as well as the
// empty row.
constexpr IFrameInfo::ColorSpace kNone = IFrameInfo::NoColorSpace;
constexpr IFrameInfo::ColorSpace kRGB = IFrameInfo::RGB;
constexpr IFrameInfo::ColorSpace kYUV = IFrameInfo::YUV;

// Shared bit lists: per plane, the bits of one sample; packed formats have
// one plane whose entry is the size of a whole pixel.
const uint8_t b8x2[] = {8, 8};
// Three planes of 8-bit samples, as in YUV420P or GBRP; the plane count in a row says how many
// entries of a list are read.
const uint8_t b8x3[] = {8, 8, 8};
const uint8_t b8x4[] = {8, 8, 8, 8};
const uint8_t b9x3[] = {9, 9, 9};
const uint8_t b9x4[] = {9, 9, 9, 9};
const uint8_t b10x3[] = {10, 10, 10};
const uint8_t b10x4[] = {10, 10, 10, 10};
const uint8_t b12x3[] = {12, 12, 12};
const uint8_t b12x4[] = {12, 12, 12, 12};
const uint8_t b14x3[] = {14, 14, 14};
const uint8_t b16x2[] = {16, 16};
const uint8_t b16x3[] = {16, 16, 16};
const uint8_t b16x4[] = {16, 16, 16, 16};
// The monochrome formats pack one bit per pixel into their single plane.
const uint8_t b1[] = {1};
const uint8_t b4[] = {4};
const uint8_t b8[] = {8};
const uint8_t b12[] = {12};
const uint8_t b16[] = {16};
// Packed RGB24 and BGR24 put a whole 24-bit pixel in one plane, so their list has one entry of 24
// rather than three of 8.
const uint8_t b24[] = {24};
const uint8_t b32[] = {32};
const uint8_t b48[] = {48};
const uint8_t b64[] = {64};

// Bit lists for descriptions made from FFmpeg's records: entry n repeats n
// for every plane. They must outlive every description, which points at
// them.
constexpr int kMostBits = 64;
// Evaluated at compile time, giving 65 lists where entry n is {n, n, n, n}. Four entries are
// enough because describeUnlisted rejects formats with more than four planes. For 10 bits it hands
// out kRepeatedBits[10], and a three-plane format reads only its first three entries.
constexpr std::array<std::array<uint8_t, 4>, kMostBits + 1> kRepeatedBits = [] {
    std::array<std::array<uint8_t, 4>, kMostBits + 1> lists{};
    for (int n = 0; n <= kMostBits; ++n) lists[n] = {uint8_t(n), uint8_t(n), uint8_t(n), uint8_t(n)};
    return lists;
}();

// The pairs that exist in both byte orders: {big-endian, little-endian}.
struct EndianPair {
    AVPixelFormat be;
    AVPixelFormat le;
};

// Read only by preferredPixelFormat, by linear scan; the first pair holding the format decides the
// answer.
const EndianPair kEndianPairs[] = {
    {AV_PIX_FMT_RGB48BE, AV_PIX_FMT_RGB48LE},           {AV_PIX_FMT_RGB565BE, AV_PIX_FMT_RGB565LE},
    {AV_PIX_FMT_RGB555BE, AV_PIX_FMT_RGB555LE},         {AV_PIX_FMT_BGR565BE, AV_PIX_FMT_BGR565LE},
    {AV_PIX_FMT_BGR555BE, AV_PIX_FMT_BGR555LE},         {AV_PIX_FMT_YUV420P16BE, AV_PIX_FMT_YUV420P16LE},
    {AV_PIX_FMT_YUV422P16BE, AV_PIX_FMT_YUV422P16LE},   {AV_PIX_FMT_YUV444P16BE, AV_PIX_FMT_YUV444P16LE},
    {AV_PIX_FMT_RGB444BE, AV_PIX_FMT_RGB444LE},         {AV_PIX_FMT_BGR444BE, AV_PIX_FMT_BGR444LE},
    {AV_PIX_FMT_BGR48BE, AV_PIX_FMT_BGR48LE},           {AV_PIX_FMT_YUV420P9BE, AV_PIX_FMT_YUV420P9LE},
    {AV_PIX_FMT_YUV420P10BE, AV_PIX_FMT_YUV420P10LE},   {AV_PIX_FMT_YUV422P10BE, AV_PIX_FMT_YUV422P10LE},
    {AV_PIX_FMT_YUV444P9BE, AV_PIX_FMT_YUV444P9LE},     {AV_PIX_FMT_YUV444P10BE, AV_PIX_FMT_YUV444P10LE},
    {AV_PIX_FMT_YUV422P9BE, AV_PIX_FMT_YUV422P9LE},     {AV_PIX_FMT_GBRP9BE, AV_PIX_FMT_GBRP9LE},
    {AV_PIX_FMT_GBRP10BE, AV_PIX_FMT_GBRP10LE},         {AV_PIX_FMT_GBRP16BE, AV_PIX_FMT_GBRP16LE},
    {AV_PIX_FMT_YUVA420P9BE, AV_PIX_FMT_YUVA420P9LE},   {AV_PIX_FMT_YUVA422P9BE, AV_PIX_FMT_YUVA422P9LE},
    {AV_PIX_FMT_YUVA444P9BE, AV_PIX_FMT_YUVA444P9LE},   {AV_PIX_FMT_YUVA420P10BE, AV_PIX_FMT_YUVA420P10LE},
    {AV_PIX_FMT_YUVA422P10BE, AV_PIX_FMT_YUVA422P10LE}, {AV_PIX_FMT_YUVA444P10BE, AV_PIX_FMT_YUVA444P10LE},
    {AV_PIX_FMT_YUVA420P16BE, AV_PIX_FMT_YUVA420P16LE}, {AV_PIX_FMT_YUVA422P16BE, AV_PIX_FMT_YUVA422P16LE},
    {AV_PIX_FMT_YUVA444P16BE, AV_PIX_FMT_YUVA444P16LE}, {AV_PIX_FMT_RGBA64BE, AV_PIX_FMT_RGBA64LE},
    {AV_PIX_FMT_BGRA64BE, AV_PIX_FMT_BGRA64LE},         {AV_PIX_FMT_GBRAP16BE, AV_PIX_FMT_GBRAP16LE},
    {AV_PIX_FMT_YUV420P12BE, AV_PIX_FMT_YUV420P12LE},   {AV_PIX_FMT_YUV420P14BE, AV_PIX_FMT_YUV420P14LE},
    {AV_PIX_FMT_YUV422P12BE, AV_PIX_FMT_YUV422P12LE},   {AV_PIX_FMT_YUV422P14BE, AV_PIX_FMT_YUV422P14LE},
    {AV_PIX_FMT_YUV444P12BE, AV_PIX_FMT_YUV444P12LE},   {AV_PIX_FMT_YUV444P14BE, AV_PIX_FMT_YUV444P14LE},
    {AV_PIX_FMT_GBRP12BE, AV_PIX_FMT_GBRP12LE},         {AV_PIX_FMT_GBRP14BE, AV_PIX_FMT_GBRP14LE},
    {AV_PIX_FMT_P010BE, AV_PIX_FMT_P010LE},             {AV_PIX_FMT_P016BE, AV_PIX_FMT_P016LE},
#if PELTO_HAVE_P012
    {AV_PIX_FMT_P012BE, AV_PIX_FMT_P012LE},
#endif
};

// A row that does not exist in this FFmpeg: looks like the empty row and is
// skipped by every lookup.
#define PELTO_PLACEHOLDER_ROW {AV_PIX_FMT_NONE, NoPixelFormat, kNone, 0, 0, nullptr}

}  // namespace

// Rows are {FFmpeg format, engine format, colour space, components, planes, bits}. The "// 1", "//
// 11" markers give the index of the row after them, so a row inserted anywhere shifts every later
// index. Several FFmpeg formats share an engine format: BGR8, BGR4 and BGR4_BYTE all map to BGR24,
// and GRAY8, MONOWHITE and MONOBLACK all map to Gray. Only the first such row can be found by
// fromPixelFormat.
const PixelFormatInfo PixelFormatInfo::gl_arrPixelFormatInfo[PixelFormatInfo::gl_nRowCount] = {
    {AV_PIX_FMT_NONE, NoPixelFormat, kNone, 0, 0, nullptr},
    // 1
    {AV_PIX_FMT_YUV420P, YUV420P, kYUV, 3, 3, b8x3},
    {AV_PIX_FMT_YUVJ420P, YUVJ420P, kYUV, 3, 3, b8x3},
    {AV_PIX_FMT_YUYV422, YUYV422, kYUV, 3, 1, b16},
    {AV_PIX_FMT_YUVJ422P, YUVJ422P, kYUV, 3, 3, b8x3},
    {AV_PIX_FMT_RGB24, RGB24, kRGB, 3, 1, b24},
    {AV_PIX_FMT_BGR24, BGR24, kRGB, 3, 1, b24},
    {AV_PIX_FMT_YUV422P, YUV422P, kYUV, 3, 3, b8x3},
    {AV_PIX_FMT_YUVJ444P, YUVJ444P, kYUV, 3, 3, b8x3},
    {AV_PIX_FMT_YUV444P, YUV444P, kYUV, 3, 3, b8x3},
    {AV_PIX_FMT_YUV410P, YUV410P, kYUV, 3, 3, b8x3},
    // 11
    {AV_PIX_FMT_YUV411P, YUV411P, kYUV, 3, 3, b8x3},
    {AV_PIX_FMT_YUVJ411P, YUVJ411P, kYUV, 3, 3, b8x3},
    {AV_PIX_FMT_YUV440P, YUV440P, kYUV, 3, 3, b8x3},
    {AV_PIX_FMT_YUVJ440P, YUVJ440P, kYUV, 3, 3, b8x3},
    {AV_PIX_FMT_YUVA420P, YUVA420P, kYUV, 4, 4, b8x4},
    {AV_PIX_FMT_YUVA422P, YUVA422P, kYUV, 4, 4, b8x4},
    {AV_PIX_FMT_YUVA444P, YUVA444P, kYUV, 4, 4, b8x4},
    {AV_PIX_FMT_GRAY8, Gray, kNone, 1, 1, b8},
    {AV_PIX_FMT_MONOWHITE, Gray, kNone, 3, 1, b1},
    {AV_PIX_FMT_MONOBLACK, Gray, kNone, 3, 1, b1},
    // 21
    {AV_PIX_FMT_PAL8, Palette8, kRGB, 3, 1, b8},
    {AV_PIX_FMT_UYVY422, UYVY422, kYUV, 3, 1, b16},
    {AV_PIX_FMT_YVYU422, YVYU422, kYUV, 3, 1, b16},
    {AV_PIX_FMT_UYYVYY411, UYYVYY411, kYUV, 3, 1, b12},
    {AV_PIX_FMT_BGR8, BGR24, kRGB, 3, 1, b8},
    {AV_PIX_FMT_BGR4, BGR24, kRGB, 3, 1, b4},
    {AV_PIX_FMT_BGR4_BYTE, BGR24, kRGB, 3, 1, b8},
    {AV_PIX_FMT_RGB8, RGB24, kRGB, 3, 1, b8},
    {AV_PIX_FMT_RGB4, RGB24, kRGB, 3, 1, b4},
    {AV_PIX_FMT_RGB4_BYTE, RGB24, kRGB, 3, 1, b8},
    // 31
    {AV_PIX_FMT_RGBA, RGBA, kRGB, 4, 1, b32},
    {AV_PIX_FMT_ARGB, ARGB, kRGB, 4, 1, b32},
    {AV_PIX_FMT_ABGR, ABGR, kRGB, 4, 1, b32},
    {AV_PIX_FMT_BGRA, BGRA, kRGB, 4, 1, b32},
    {AV_PIX_FMT_RGBA64BE, RGBA64BE, kRGB, 4, 1, b64},
    {AV_PIX_FMT_RGBA64LE, RGBA64LE, kRGB, 4, 1, b64},
    {AV_PIX_FMT_BGRA64BE, BGRA64BE, kRGB, 4, 1, b64},
    {AV_PIX_FMT_BGRA64LE, BGRA64LE, kRGB, 4, 1, b64},
    {AV_PIX_FMT_YUV420P9BE, YUV420P9BE, kYUV, 3, 3, b9x3},
    {AV_PIX_FMT_YUV420P9LE, YUV420P9LE, kYUV, 3, 3, b9x3},
    // 41
    {AV_PIX_FMT_YUV420P10BE, YUV420P10BE, kYUV, 3, 3, b10x3},
    {AV_PIX_FMT_YUV420P10LE, YUV420P10LE, kYUV, 3, 3, b10x3},
    {AV_PIX_FMT_YUV422P10BE, YUV422P10BE, kYUV, 3, 3, b10x3},
    {AV_PIX_FMT_YUV422P10LE, YUV422P10LE, kYUV, 3, 3, b10x3},
    {AV_PIX_FMT_YUV444P9BE, YUV444P9BE, kYUV, 3, 3, b9x3},
    {AV_PIX_FMT_YUV444P9LE, YUV444P9LE, kYUV, 3, 3, b9x3},
    {AV_PIX_FMT_YUV444P10BE, YUV444P10BE, kYUV, 3, 3, b10x3},
    {AV_PIX_FMT_YUV444P10LE, YUV444P10LE, kYUV, 3, 3, b10x3},
    {AV_PIX_FMT_YUV422P9BE, YUV422P9BE, kYUV, 3, 3, b9x3},
    {AV_PIX_FMT_YUV422P9LE, YUV422P9LE, kYUV, 3, 3, b9x3},
    // 51
    {AV_PIX_FMT_YUV420P16LE, YUV420P16LE, kYUV, 3, 3, b16x3},
    {AV_PIX_FMT_YUV420P16BE, YUV420P16BE, kYUV, 3, 3, b16x3},
    {AV_PIX_FMT_YUV422P16LE, YUV422P16LE, kYUV, 3, 3, b16x3},
    {AV_PIX_FMT_YUV422P16BE, YUV422P16BE, kYUV, 3, 3, b16x3},
    {AV_PIX_FMT_YUV444P16LE, YUV444P16LE, kYUV, 3, 3, b16x3},
    {AV_PIX_FMT_YUV444P16BE, YUV444P16BE, kYUV, 3, 3, b16x3},
    {AV_PIX_FMT_YUV420P12BE, YUV420P12BE, kYUV, 3, 3, b12x3},
    {AV_PIX_FMT_YUV420P12LE, YUV420P12LE, kYUV, 3, 3, b12x3},
    {AV_PIX_FMT_YUV420P14BE, YUV420P14BE, kYUV, 3, 3, b14x3},
    {AV_PIX_FMT_YUV420P14LE, YUV420P14LE, kYUV, 3, 3, b14x3},
    // 61
    {AV_PIX_FMT_YUV422P12BE, YUV422P12BE, kYUV, 3, 3, b12x3},
    {AV_PIX_FMT_YUV422P12LE, YUV422P12LE, kYUV, 3, 3, b12x3},
    {AV_PIX_FMT_YUV422P14BE, YUV422P14BE, kYUV, 3, 3, b14x3},
    {AV_PIX_FMT_YUV422P14LE, YUV422P14LE, kYUV, 3, 3, b14x3},
    {AV_PIX_FMT_YUV444P12BE, YUV444P12BE, kYUV, 3, 3, b12x3},
    {AV_PIX_FMT_YUV444P12LE, YUV444P12LE, kYUV, 3, 3, b12x3},
    {AV_PIX_FMT_YUV444P14BE, YUV444P14BE, kYUV, 3, 3, b14x3},
    {AV_PIX_FMT_YUV444P14LE, YUV444P14LE, kYUV, 3, 3, b14x3},
    {AV_PIX_FMT_YUVA420P9BE, YUVA420P9BE, kYUV, 4, 4, b9x4},
    {AV_PIX_FMT_YUVA420P9LE, YUVA420P9LE, kYUV, 4, 4, b9x4},
    // 71
    {AV_PIX_FMT_YUVA422P9BE, YUVA422P9BE, kYUV, 4, 4, b9x4},
    {AV_PIX_FMT_YUVA422P9LE, YUVA422P9LE, kYUV, 4, 4, b9x4},
    {AV_PIX_FMT_YUVA444P9BE, YUVA444P9BE, kYUV, 4, 4, b9x4},
    {AV_PIX_FMT_YUVA444P9LE, YUVA444P9LE, kYUV, 4, 4, b9x4},
    {AV_PIX_FMT_YUVA420P10BE, YUVA420P10BE, kYUV, 4, 4, b10x4},
    {AV_PIX_FMT_YUVA420P10LE, YUVA420P10LE, kYUV, 4, 4, b10x4},
    {AV_PIX_FMT_YUVA422P10BE, YUVA422P10BE, kYUV, 4, 4, b10x4},
    {AV_PIX_FMT_YUVA422P10LE, YUVA422P10LE, kYUV, 4, 4, b10x4},
    {AV_PIX_FMT_YUVA444P10BE, YUVA444P10BE, kYUV, 4, 4, b10x4},
    {AV_PIX_FMT_YUVA444P10LE, YUVA444P10LE, kYUV, 4, 4, b10x4},
    // 81
    {AV_PIX_FMT_YUVA420P16BE, YUVA420P16BE, kYUV, 4, 4, b16x4},
    {AV_PIX_FMT_YUVA420P16LE, YUVA420P16LE, kYUV, 4, 4, b16x4},
    {AV_PIX_FMT_YUVA422P16BE, YUVA422P16BE, kYUV, 4, 4, b16x4},
    {AV_PIX_FMT_YUVA422P16LE, YUVA422P16LE, kYUV, 4, 4, b16x4},
    {AV_PIX_FMT_YUVA444P16BE, YUVA444P16BE, kYUV, 4, 4, b16x4},
    {AV_PIX_FMT_YUVA444P16LE, YUVA444P16LE, kYUV, 4, 4, b16x4},
    {AV_PIX_FMT_RGB48BE, RGB48BE, kRGB, 3, 1, b48},
    {AV_PIX_FMT_RGB48LE, RGB48LE, kRGB, 3, 1, b48},
    {AV_PIX_FMT_BGR48BE, BGR48BE, kRGB, 3, 1, b48},
    {AV_PIX_FMT_BGR48LE, BGR48LE, kRGB, 3, 1, b48},
    // 91
    {AV_PIX_FMT_RGB565BE, RGB565BE, kRGB, 3, 1, b16},
    {AV_PIX_FMT_RGB565LE, RGB565LE, kRGB, 3, 1, b16},
    {AV_PIX_FMT_BGR565BE, BGR565BE, kRGB, 3, 1, b16},
    {AV_PIX_FMT_BGR565LE, BGR565LE, kRGB, 3, 1, b16},
    {AV_PIX_FMT_RGB555BE, RGB555BE, kRGB, 4, 1, b16},
    {AV_PIX_FMT_RGB555LE, RGB555LE, kRGB, 4, 1, b16},
    {AV_PIX_FMT_BGR555BE, BGR555BE, kRGB, 4, 1, b16},
    {AV_PIX_FMT_BGR555LE, BGR555LE, kRGB, 4, 1, b16},
    {AV_PIX_FMT_RGB444LE, RGB444LE, kRGB, 4, 1, b16},
    {AV_PIX_FMT_RGB444BE, RGB444BE, kRGB, 4, 1, b16},
    // 101
    {AV_PIX_FMT_BGR444LE, BGR444LE, kRGB, 4, 1, b16},
    {AV_PIX_FMT_BGR444BE, BGR444BE, kRGB, 4, 1, b16},
    {AV_PIX_FMT_GBRP, GBRP, kRGB, 3, 3, b8x3},
    {AV_PIX_FMT_GBRP9BE, GBRP9BE, kRGB, 3, 3, b9x3},
    {AV_PIX_FMT_GBRP9LE, GBRP9LE, kRGB, 3, 3, b9x3},
    {AV_PIX_FMT_GBRP10BE, GBRP10BE, kRGB, 3, 3, b10x3},
    {AV_PIX_FMT_GBRP10LE, GBRP10LE, kRGB, 3, 3, b10x3},
    {AV_PIX_FMT_GBRP16BE, GBRP16BE, kRGB, 3, 3, b16x3},
    {AV_PIX_FMT_GBRP16LE, GBRP16LE, kRGB, 3, 3, b16x3},
    {AV_PIX_FMT_GBRP12BE, GBRP12BE, kRGB, 3, 3, b12x3},
    // 111
    {AV_PIX_FMT_GBRP12LE, GBRP12LE, kRGB, 3, 3, b12x3},
    {AV_PIX_FMT_GBRP14BE, GBRP14BE, kRGB, 3, 3, b14x3},
    {AV_PIX_FMT_GBRP14LE, GBRP14LE, kRGB, 3, 3, b14x3},
    {AV_PIX_FMT_GBRAP, GBRAP, kRGB, 4, 4, b8x4},
    {AV_PIX_FMT_GBRAP16BE, GBRAP16BE, kRGB, 4, 4, b16x4},
    {AV_PIX_FMT_GBRAP16LE, GBRAP16LE, kRGB, 4, 4, b16x4},
    {AV_PIX_FMT_YUV440P10LE, YUV440P10LE, kYUV, 3, 3, b10x3},
    {AV_PIX_FMT_YUV440P10BE, YUV440P10BE, kYUV, 3, 3, b10x3},
    {AV_PIX_FMT_YUV440P12LE, YUV440P12LE, kYUV, 3, 3, b12x3},
    {AV_PIX_FMT_YUV440P12BE, YUV440P12BE, kYUV, 3, 3, b12x3},
    // 121
    {AV_PIX_FMT_NV12, NV12, kYUV, 3, 2, b8x2},
    {AV_PIX_FMT_NV21, NV21, kYUV, 3, 2, b8x2},
    {AV_PIX_FMT_YUVA422P12BE, YUVA422P12BE, kYUV, 4, 4, b12x4},
    {AV_PIX_FMT_YUVA422P12LE, YUVA422P12LE, kYUV, 4, 4, b12x4},
    {AV_PIX_FMT_YUVA444P12BE, YUVA444P12BE, kYUV, 4, 4, b12x4},
    {AV_PIX_FMT_YUVA444P12LE, YUVA444P12LE, kYUV, 4, 4, b12x4},
    {AV_PIX_FMT_NV24, NV24, kYUV, 3, 2, b8x2},
    {AV_PIX_FMT_NV42, NV42, kYUV, 3, 2, b8x2},
    {AV_PIX_FMT_P010BE, P010BE, kYUV, 3, 2, b16x2},
    {AV_PIX_FMT_P010LE, P010LE, kYUV, 3, 2, b16x2},
    // 131
#if PELTO_HAVE_P012
    {AV_PIX_FMT_P012BE, P012BE, kYUV, 3, 2, b16x2},
    {AV_PIX_FMT_P012LE, P012LE, kYUV, 3, 2, b16x2},
#else
    PELTO_PLACEHOLDER_ROW,
    PELTO_PLACEHOLDER_ROW,
#endif
    {AV_PIX_FMT_P016BE, P016BE, kYUV, 3, 2, b16x2},
    {AV_PIX_FMT_P016LE, P016LE, kYUV, 3, 2, b16x2},
    {AV_PIX_FMT_P210BE, P210BE, kYUV, 3, 2, b16x2},
    {AV_PIX_FMT_P210LE, P210LE, kYUV, 3, 2, b16x2},
    {AV_PIX_FMT_P410BE, P410BE, kYUV, 3, 2, b16x2},
    {AV_PIX_FMT_P410LE, P410LE, kYUV, 3, 2, b16x2},
    {AV_PIX_FMT_P216BE, P216BE, kYUV, 3, 2, b16x2},
    {AV_PIX_FMT_P216LE, P216LE, kYUV, 3, 2, b16x2},
    // 141
    {AV_PIX_FMT_P416BE, P416BE, kYUV, 3, 2, b16x2},
    {AV_PIX_FMT_P416LE, P416LE, kYUV, 3, 2, b16x2},
};

#undef PELTO_PLACEHOLDER_ROW

// Either member of a pair gives the little-endian one: RGB48BE and RGB48LE both give RGB48LE,
// while RGB24, which has no pair, comes back unchanged. The P012 formats fold only when this
// FFmpeg has them.
AVPixelFormat PixelFormatInfo::preferredPixelFormat(AVPixelFormat format) {
    for (const EndianPair& pair : kEndianPairs)
        if (format == pair.be || format == pair.le) return pair.le;
    return format;
}

// Row 0 is never compared. Placeholder rows carry AV_PIX_FMT_NONE and are passed over, so asking
// for AV_PIX_FMT_NONE itself always ends in emptyRow().
const PixelFormatInfo& PixelFormatInfo::fromAVPixelFormat(AVPixelFormat format) {
    for (int i = 1; i < gl_nRowCount; ++i) {
        const PixelFormatInfo& row = gl_arrPixelFormatInfo[i];
        if (row.avFormat != AV_PIX_FMT_NONE && row.avFormat == format) return row;
    }
    return emptyRow();
}

// The first row with the engine format wins. BGR24 finds the AV_PIX_FMT_BGR24 row (index 6) before
// the BGR8 one (index 25), and Gray finds GRAY8 (index 18). The row test on avFormat keeps
// placeholder rows out, since their NoPixelFormat would otherwise match a query for NoPixelFormat.
const PixelFormatInfo& PixelFormatInfo::fromPixelFormat(PixelFormat format) {
    for (int i = 1; i < gl_nRowCount; ++i) {
        const PixelFormatInfo& row = gl_arrPixelFormatInfo[i];
        if (row.avFormat != AV_PIX_FMT_NONE && row.pixelFormat == format) return row;
    }
    return emptyRow();
}

// AV_PIX_FMT_NONE is turned away before swscale is asked; sws_isSupportedInput answers positive
// for formats it can take as input.
bool PixelFormatInfo::isConvertible(AVPixelFormat format) {
    return format != AV_PIX_FMT_NONE && sws_isSupportedInput(format) > 0;
}

// Returns emptyRow() for a format that is already listed, one swscale can't read, a hardware
// format, one without a descriptor, or one whose plane count or bit size falls outside what the
// table can express. The result is a copy, but its bit list points into kRepeatedBits. Its engine
// format is NoPixelFormat, so it never pairs with an engine format the way table rows do.
PixelFormatInfo PixelFormatInfo::describeUnlisted(AVPixelFormat format) {
    const PixelFormatInfo none = emptyRow();
    if (!fromAVPixelFormat(format).isEmpty() || !isConvertible(format)) return none;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!desc || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) return none;
    const int planes = av_pix_fmt_count_planes(format);
    if (planes <= 0 || planes > 4 || desc->nb_components < 1) return none;
    // As in the table: a layout of one plane counts the bits of a whole
    // pixel (padding included), a planar one the bits of one sample on
    // each plane.
    const int bits = planes == 1 ? av_get_padded_bits_per_pixel(desc) : desc->comp[0].depth;
    // The bound keeps the index inside kRepeatedBits. A packed 64-bit pixel still passes, but a
    // 96-bit one is refused. Examples of the count: three 10-bit samples padded into one 32-bit
    // word give 32, and a planar 10-bit format gives 10.
    if (bits <= 0 || bits > kMostBits) return none;
    // Only FFmpeg's RGB flag picks kRGB; everything else is told apart by its component count on
    // the next line.
    const bool rgb = desc->flags & AV_PIX_FMT_FLAG_RGB;
    // Grey (with or without alpha) has no colour space, as the 8-bit grey row.
    const IFrameInfo::ColorSpace space = rgb ? kRGB : desc->nb_components <= 2 ? kNone : kYUV;
    // Grey with alpha, two components, gets kNone; three or more non-RGB components get kYUV. The
    // component count comes straight from FFmpeg's descriptor, so it can differ from the table's
    // habit of counting three components for monochrome formats.
    return {format, NoPixelFormat, space, desc->nb_components, planes, kRepeatedBits[size_t(bits)].data()};
}

}  // namespace Pelto
