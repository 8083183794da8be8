#include "engine/frames/ImageConvert.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/common.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "foundation/base/Error.h"

namespace Pelto {

namespace {

[[noreturn]] void scalerFailed() { throw Kolm::Error("sws_getContext: could not create conversion context"); }

// The coefficient table for the colour spaces the engine treats specially;
// 0 for the rest.
int matrixFor(AVColorSpace colorSpace) {
    switch (colorSpace) {
        case AVCOL_SPC_BT709: return SWS_CS_ITU709;
        case AVCOL_SPC_FCC: return SWS_CS_FCC;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
        default: return 0;
    }
}

bool isCMYK(const IFrameInfo& info) { return info.variant() == 1 || info.pixelFormat() == CMYK; }

// FFmpeg's scaler is written for FFmpeg's own frames: every row starts on a
// vector boundary and there is room behind each row and each plane. Some of
// its paths store with aligned vector moves (the semi-planar to planar one
// crashes on a 5-pixel row), others read or write whole vectors past the end
// of a row. Engine pictures are tightly packed, so the scaler gets a copy
// laid out like FFmpeg's frames whenever a picture is not already.
constexpr size_t kScalerAlignment = 64;
constexpr size_t kScalerSlack = 2 * kScalerAlignment;

size_t alignUp(size_t value, size_t unit = kScalerAlignment) { return (value + unit - 1) / unit * unit; }

// The planes of a picture as the scaler and FFmpeg's copy routines take
// them: all eight pointers (the palette of pal8 included).
struct Planes {
    uint8_t* data[AV_NUM_DATA_POINTERS] = {};
    int lines[AV_NUM_DATA_POINTERS] = {};
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int width = 0;
    int height = 0;
};

Planes planesOf(const AVPictureHolder& picture, AVPixelFormat format) {
    Planes planes;
    for (int j = 0; j < AV_NUM_DATA_POINTERS; ++j) {
        planes.data[j] = const_cast<uint8_t*>(picture.planePointers()[j]);
        planes.lines[j] = picture.planeLineSizes()[j];
    }
    planes.format = format;
    planes.width = picture.width();
    planes.height = picture.height();
    return planes;
}

// A zeroed scratch picture in the layout the scaler expects: aligned plane
// starts and row lengths, slack behind every plane. Zeroed, so whatever the
// scaler reads beside the pixels is always the same.
class ScalerPicture {
public:
    ScalerPicture(AVPixelFormat format, int width, int height) {
        m_planes.format = format;
        m_planes.width = width;
        m_planes.height = height;
        if (av_image_fill_linesizes(m_planes.lines, format, width) < 0)
            throw Kolm::errMemAllocFailed("imageConvert() scaler picture");
        ptrdiff_t lines[4] = {};
        for (int j = 0; j < 4; ++j) {
            m_planes.lines[j] = int(alignUp(size_t(m_planes.lines[j])));
            lines[j] = m_planes.lines[j];
        }
        size_t sizes[4] = {};
        if (av_image_fill_plane_sizes(sizes, format, height, lines) < 0)
            throw Kolm::errMemAllocFailed("imageConvert() scaler picture");
        size_t total = kScalerAlignment;  // room to align the start
        for (size_t size : sizes)
            if (size) total += alignUp(size) + kScalerSlack;
        m_buffer = static_cast<uint8_t*>(av_mallocz(total));
        if (!m_buffer) throw Kolm::errMemAllocFailed("imageConvert() scaler picture");
        uint8_t* next = m_buffer + alignUp(reinterpret_cast<uintptr_t>(m_buffer)) - reinterpret_cast<uintptr_t>(m_buffer);
        for (int j = 0; j < 4; ++j) {
            if (!sizes[j]) continue;
            m_planes.data[j] = next;
            next += alignUp(sizes[j]) + kScalerSlack;
        }
    }
    ~ScalerPicture() { av_free(m_buffer); }
    ScalerPicture(const ScalerPicture&) = delete;
    ScalerPicture& operator=(const ScalerPicture&) = delete;

    const Planes& planes() const { return m_planes; }

private:
    uint8_t* m_buffer = nullptr;
    Planes m_planes;
};

// True when every plane of the format starts on the scaler's alignment and
// its rows are a whole number of alignment units long.
bool scalerReady(const Planes& planes) {
    const int count = av_pix_fmt_count_planes(planes.format);
    for (int j = 0; j < count; ++j) {
        if (!planes.data[j] || reinterpret_cast<uintptr_t>(planes.data[j]) % kScalerAlignment != 0 ||
            planes.lines[j] <= 0 || size_t(planes.lines[j]) % kScalerAlignment != 0)
            return false;
    }
    return true;
}

void copyPicture(const Planes& to, const Planes& from) {
    av_image_copy(const_cast<uint8_t**>(to.data), const_cast<int*>(to.lines),
                  const_cast<const uint8_t**>(from.data), from.lines, from.format, from.width, from.height);
}

// Width and height of component c's sample grid: chroma is subsampled.
int componentWidth(const AVPixFmtDescriptor* desc, int c, int width) {
    return c == 1 || c == 2 ? AV_CEIL_RSHIFT(width, desc->log2_chroma_w) : width;
}
int componentHeight(const AVPixFmtDescriptor* desc, int c, int height) {
    return c == 1 || c == 2 ? AV_CEIL_RSHIFT(height, desc->log2_chroma_h) : height;
}

// Copies `from` into the zeroed, larger picture `to` component by component,
// repeating the last column and row into the extra ones. FFmpeg's line
// writer adds bits into bit-packed bytes, which is why `to` must be zeroed.
void copyExtended(const Planes& to, const Planes& from) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(from.format);
    if (desc->flags & AV_PIX_FMT_FLAG_PAL) std::memcpy(to.data[1], from.data[1], 256 * 4);
    const uint8_t* fromData[4] = {from.data[0], from.data[1], from.data[2], from.data[3]};
    uint8_t* toData[4] = {to.data[0], to.data[1], to.data[2], to.data[3]};
    std::vector<uint16_t> line;
    for (int c = 0; c < desc->nb_components; ++c) {
        const int width = componentWidth(desc, c, from.width);
        const int height = componentHeight(desc, c, from.height);
        const int extended = componentWidth(desc, c, to.width);
        line.assign(size_t(extended), 0);
        for (int y = 0; y < componentHeight(desc, c, to.height); ++y) {
            if (y < height) {
                av_read_image_line2(line.data(), fromData, from.lines, desc, 0, y, c, width, 0, 2);
                std::fill(line.begin() + width, line.end(), line[size_t(width - 1)]);
            }
            av_write_image_line2(line.data(), toData, to.lines, desc, 0, y, c, extended, 2);
        }
    }
}

// The scaler's same-size converters mishandle a chroma pair or a packed
// byte that the picture's edge cuts: yuv420p to p010 and yuv422p to
// yuyv422 leave the last chroma column of an odd width unwritten, yuyv422
// to yuv420p also the last chroma row of an odd height, and alpha is
// blended away with alpha read from beyond the last column. Same-size
// conversions therefore run on a picture rounded up to whole chroma pairs
// (whole bytes for bit-packed layouts), edge pixels repeated, and only the
// real area is kept. Only where both layouts subsample chroma alike across:
// otherwise the scaler resamples chroma to the width, and a wider picture
// would move every chroma sample. Rows are added only for packed YUV (one
// row of chroma per row of pixels) going to vertically subsampled chroma,
// which those converters take in pairs of rows; elsewhere the scaler
// resamples chroma to the height.
void wholeBlocks(AVPixelFormat from, AVPixelFormat to, int& width, int& height) {
    const AVPixFmtDescriptor* source = av_pix_fmt_desc_get(from);
    const AVPixFmtDescriptor* target = av_pix_fmt_desc_get(to);
    if (source->log2_chroma_w != target->log2_chroma_w) return;
    size_t block = size_t(1) << source->log2_chroma_w;
    if ((source->flags | target->flags) & AV_PIX_FMT_FLAG_BITSTREAM) block = std::max(block, size_t(8));
    width = int(alignUp(size_t(width), block));
    const bool packedYuv = !(source->flags & (AV_PIX_FMT_FLAG_PLANAR | AV_PIX_FMT_FLAG_RGB)) &&
                           source->nb_components >= 3 && source->log2_chroma_w > 0;
    if (packedYuv && target->log2_chroma_h > source->log2_chroma_h)
        height = int(alignUp(size_t(height), size_t(1) << target->log2_chroma_h));
}

// FFmpeg interpolates chroma at full resolution into every target except
// packed RGB with sub-byte components that is not one byte per pixel (the
// 16-bit RGB layouts, bgr4/rgb4 and the monochrome ones); for those it drops
// the flag itself and says so on the log.
bool takesFullChroma(AVPixelFormat format) {
    if (format == AV_PIX_FMT_MONOWHITE || format == AV_PIX_FMT_MONOBLACK) return false;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!desc || !(desc->flags & AV_PIX_FMT_FLAG_RGB) || (desc->flags & AV_PIX_FMT_FLAG_PLANAR)) return true;
    if (desc->comp[0].depth >= 8) return true;
    return av_get_bits_per_pixel(desc) == 8 && !(desc->flags & AV_PIX_FMT_FLAG_BITSTREAM);
}

bool isMono(AVPixelFormat format) { return format == AV_PIX_FMT_MONOWHITE || format == AV_PIX_FMT_MONOBLACK; }

enum class RgbDepth { None, Shallow, Eight, Deep };

RgbDepth rgbDepth(AVPixelFormat format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!desc || !(desc->flags & AV_PIX_FMT_FLAG_RGB) || (desc->flags & AV_PIX_FMT_FLAG_FLOAT)) return RgbDepth::None;
    int low = 64, high = 0;
    for (int c = 0; c < desc->nb_components; ++c) {
        low = std::min(low, desc->comp[c].depth);
        high = std::max(high, desc->comp[c].depth);
    }
    if (low < 8) return RgbDepth::Shallow;
    return high > 8 ? RgbDepth::Deep : RgbDepth::Eight;
}

// The scaler reads RGB of other depths than 8 bits inexactly: it shifts
// 5- and 4-bit samples up without filling the low bits (white 565 becomes
// 248) and takes deep RGB through its internal YUV, landing up to 2 levels
// off on the way to 8 bits (grey 128 in 16 bits comes back as 129). It also
// reads monochrome pictures as full-range luma without converting the
// range. The engine first rounds such a source to 8-bit RGB (or 8-bit grey
// for monochrome) itself, exactly, when that loses nothing the target could
// hold; null when the source needs no such step.
Kolm::Ref<AVPictureHolder> exactEightBit(const Planes& src, AVPixelFormat target, double aspect) {
    const RgbDepth depth = rgbDepth(src.format);
    const bool mono = isMono(src.format);
    if (!mono && depth != RgbDepth::Shallow && !(depth == RgbDepth::Deep && rgbDepth(target) == RgbDepth::Eight))
        return {};
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(src.format);
    const bool alpha = desc->flags & AV_PIX_FMT_FLAG_ALPHA;
    const int channels = mono ? 1 : alpha ? 4 : 3;
    const AVPixelFormat format = mono ? AV_PIX_FMT_GRAY8 : alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
    Kolm::Ref<AVPictureHolder> out = AVPictureHolder::factoryFrame(format, src.width, src.height, aspect);
    uint8_t* const pixels = out->data(0);
    const size_t stride = size_t(out->lineStripe(0));
    std::vector<uint16_t> samples(size_t(src.width));
    const uint8_t* planes[4] = {src.data[0], src.data[1], src.data[2], src.data[3]};
    // Components 0-3 of every RGB layout are red, green, blue and alpha,
    // whatever order they are stored in; a monochrome one has one bit, set
    // for black in monow and for white in monob.
    for (int c = 0; c < channels; ++c) {
        const uint32_t max = (1u << desc->comp[c].depth) - 1;
        for (int y = 0; y < src.height; ++y) {
            av_read_image_line2(samples.data(), planes, src.lines, desc, 0, y, c, src.width, 0, 2);
            uint8_t* row = pixels + size_t(y) * stride + size_t(c);
            for (int x = 0; x < src.width; ++x) {
                uint32_t value = samples[size_t(x)];
                if (src.format == AV_PIX_FMT_MONOWHITE) value = max - value;
                row[size_t(x) * size_t(channels)] = uint8_t((value * 255u + max / 2) / max);
            }
        }
    }
    return out;
}

// The planes of a source picture. The engine's own pictures know their
// exact FFmpeg layout and carry all eight pointers (the palette of pal8
// included); a foreign frame is read plane by plane through its interface.
Planes sourcePlanes(const IFrame& src, bool& foreign) {
    if (auto own = dynamic_cast<const AVPictureHolder*>(&src)) {
        foreign = false;
        Planes planes = planesOf(*own, own->avPixelFormat());
        if (!planes.data[0]) throw Kolm::errObjectIsClosed("imageConvert() the source has no pixels");
        return planes;
    }
    foreign = true;
    Planes planes;
    planes.width = src.width();
    planes.height = src.height();
    planes.format = FrameInfo::avPixelFormat(src);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(planes.format);
    if (desc && (desc->flags & AV_PIX_FMT_FLAG_PAL))
        throw Kolm::errNotSupported("imageConvert() a palette picture must come from the engine");
    const int count = src.planeCount();
    for (int j = 0; j < count && j < AV_NUM_DATA_POINTERS; ++j) {
        planes.data[j] = const_cast<uint8_t*>(src.constData(j));
        planes.lines[j] = src.lineStripe(j);
    }
    // A frame record nobody filled yet has no planes to read.
    if (!planes.data[0]) throw Kolm::errObjectIsClosed("imageConvert() the source has no pixels");
    return planes;
}

// Runs the scaler from `source` into `target`, both described completely by
// their planes; see ScalerPicture and wholeBlocks for the copies around it.
void scale(const Planes& source, bool foreign, const Planes& target, int flags) {
    const bool sameSize = source.width == target.width && source.height == target.height;
    // The size the scaler works at...
    int width = source.width, height = source.height;
    if (sameSize) wholeBlocks(source.format, target.format, width, height);
    const bool widened = width != source.width || height != source.height;
    // ...and the source it reads, a whole number of chroma blocks: the
    // scaler reads the pixels an odd edge cuts from a chroma block (alpha
    // blended away on 4:2:0 reads the row below the last), and finds the
    // edge repeated there.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(source.format);
    const int stagedWidth = int(alignUp(size_t(width), size_t(1) << desc->log2_chroma_w));
    const int stagedHeight = int(alignUp(size_t(height), size_t(1) << desc->log2_chroma_h));
    const bool extended = stagedWidth != source.width || stagedHeight != source.height;

    // A foreign frame always goes through a copy: its memory has no room
    // behind the last row for what the scaler reads there.
    std::unique_ptr<ScalerPicture> stagedSource;
    Planes input = source;
    if (extended || foreign || !scalerReady(source)) {
        stagedSource = std::make_unique<ScalerPicture>(source.format, stagedWidth, stagedHeight);
        if (extended)
            copyExtended(stagedSource->planes(), source);
        else
            copyPicture(stagedSource->planes(), source);
        input = stagedSource->planes();
    }
    input.width = width;
    input.height = height;

    std::unique_ptr<ScalerPicture> stagedTarget;
    Planes output = target;
    if (widened || !scalerReady(target)) {
        stagedTarget = std::make_unique<ScalerPicture>(target.format, sameSize ? width : target.width,
                                                       sameSize ? height : target.height);
        output = stagedTarget->planes();
    }

    SwsContextPtr context = createSwsContext(input.width, input.height, input.format, output.width, output.height,
                                             output.format, flags, AVCOL_SPC_RGB);
    if (sws_scale(context.get(), input.data, input.lines, 0, input.height, output.data, output.lines) < 0)
        throw Kolm::errNotSupported("imageConvert() sws_scale");
    if (stagedTarget) {
        output.width = target.width;
        output.height = target.height;
        copyPicture(target, output);
    }
}

// Fills `target` (an engine picture) from `source`.
void convertInto(const Planes& source, bool foreign, const Planes& target, int flags, double aspect) {
    const bool sameSize = source.width == target.width && source.height == target.height;
    // The same layout at the same size is a copy; the scaler's own copy
    // paths lose the last chroma column of odd widths, or all of it.
    if (sameSize && source.format == target.format) {
        copyPicture(target, source);
        return;
    }
    if (flags == 0) {
        if (Kolm::Ref<AVPictureHolder> exact = exactEightBit(source, target.format, aspect)) {
            convertInto(planesOf(*exact, exact->avPixelFormat()), false, target, flags, aspect);
            return;
        }
    }
    // Bit-packed targets come out wrong where a row does not end on a byte
    // (a white 5-pixel monow row gets two black pixels): they are made in 8
    // bits and packed at the same size, on rows widened to whole bytes.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(target.format);
    const AVPixelFormat unpacked = isMono(target.format) ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_RGB24;
    if ((desc->flags & AV_PIX_FMT_FLAG_BITSTREAM) && !(sameSize && source.format == unpacked)) {
        Kolm::Ref<AVPictureHolder> scaled =
            AVPictureHolder::factoryFrame(unpacked, target.width, target.height, aspect);
        const Planes middle = planesOf(*scaled, unpacked);
        convertInto(source, foreign, middle, flags, aspect);
        convertInto(middle, false, target, flags, aspect);
        return;
    }
    scale(source, foreign, target, flags);
}

// Whether a conversion into this layout writes every byte of its rows.
bool fullyWritten(const FrameInfo& info) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(info.avPixelFormat());
    return desc && !(desc->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL));
}

}  // namespace

int accurateScalerFlags(AVPixelFormat dstFormat) {
    int flags = SWS_AREA | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP;
    if (takesFullChroma(dstFormat)) flags |= SWS_FULL_CHR_H_INT;
    return flags;
}

void freeSwsContext(SwsContext* context) {
    if (context) sws_freeContext(context);
}

SwsContextPtr createSwsContext(int srcWidth, int srcHeight, AVPixelFormat srcFormat, int dstWidth, int dstHeight,
                               AVPixelFormat dstFormat, int flags, AVColorSpace colorSpace, int threads) {
    if (flags == 0) flags = accurateScalerFlags(dstFormat);
    SwsContextPtr context(sws_alloc_context());
    if (!context) scalerFailed();
    SwsContext* c = context.get();
    const bool set = av_opt_set_int(c, "sws_flags", flags, 0) >= 0 && av_opt_set_int(c, "srcw", srcWidth, 0) >= 0 &&
                     av_opt_set_int(c, "srch", srcHeight, 0) >= 0 && av_opt_set_int(c, "dstw", dstWidth, 0) >= 0 &&
                     av_opt_set_int(c, "dsth", dstHeight, 0) >= 0 &&
                     av_opt_set_int(c, "src_format", srcFormat, 0) >= 0 &&
                     av_opt_set_int(c, "dst_format", dstFormat, 0) >= 0 &&
                     (threads <= 1 || av_opt_set_int(c, "threads", threads, 0) >= 0);
    if (!set) scalerFailed();
    // Without this, dropping alpha keeps the colour under transparent pixels,
    // which is rarely what a picture with holes should look like.
    if (const AVOption* uniform = av_opt_find(c, "uniform_color", "alphablend", 0, 0))
        av_opt_set_int(c, "alphablend", uniform->default_val.i64, 0);
    if (sws_init_context(c, nullptr, nullptr) < 0) scalerFailed();

    if (const int matrix = matrixFor(colorSpace)) {
        int* inverseTable = nullptr;
        int* table = nullptr;
        int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
        // The scaler answers only where a matrix applies (YUV on either side).
        if (sws_getColorspaceDetails(c, &inverseTable, &srcRange, &table, &dstRange, &brightness, &contrast,
                                     &saturation) >= 0) {
            const int* coefficients = sws_getCoefficients(matrix);
            sws_setColorspaceDetails(c, coefficients, srcRange, coefficients, dstRange, brightness, contrast,
                                     saturation);
        }
    }
    return context;
}

Kolm::Ref<AVPictureHolder> imageConvert(const IFrame& src, const FrameInfo& dst, int flags) {
    if (isCMYK(src)) {
        Kolm::Ref<AVPictureHolder> rgb = imageConvertCMYKtoRGB(src);
        return imageConvert(*rgb, dst, flags);
    }
    bool foreign = false;
    const Planes source = sourcePlanes(src, foreign);
    // Every byte of the target's rows is written below, so the picture is
    // not cleared first, except for layouts whose bytes are assembled
    // from bits or that carry a palette the conversion may not set.
    Kolm::Ref<AVPictureHolder> result =
        fullyWritten(dst) ? AVPictureHolder::factoryForOverwrite(dst) : AVPictureHolder::factoryByInfo(dst);
    convertInto(source, foreign, planesOf(*result, result->avPixelFormat()), flags, src.aspect());
    return result;
}

Kolm::Ref<AVPictureHolder> imageConvertCMYKtoRGB(const IFrame& src) {
    // A CMYK source is tagged by its engine format; the variant tag 1 names
    // the same layout.
    if (src.colorSpace() != IFrameInfo::CMYK || (src.variant() != 0 && src.variant() != 1) ||
        src.pixelFormat() != CMYK || src.planeCount() != 1 || src.channelCount() != 4)
        throw Kolm::errNotSupported("format for imageConvertCMYKtoRGB not supported");

    const int bitsPerSample = src.planeBitsPerSample(0) / src.channelCount();
    const uint8_t bits24[] = {24};
    const uint8_t bits48[] = {48};
    FrameInfo target;
    if (bitsPerSample == 8) {
        target = FrameInfo(src.width(), src.height(), 0, RGB24, IFrameInfo::RGB, src.colorSpaceType(), src.aspect(), 3,
                           1, bits24);
    } else if (bitsPerSample == 16) {
        target = FrameInfo(src.width(), src.height(), 0, RGB48LE, IFrameInfo::RGB, src.colorSpaceType(),
                           src.aspect(), 3, 1, bits48);
    } else {
        throw Kolm::Error("Can't perform colorspace conversion, bit depth is not supported");
    }
    // Every pixel is written below.
    Kolm::Ref<AVPictureHolder> result = AVPictureHolder::factoryForOverwrite(target);

    const int width = src.width();
    const int height = src.height();
    const uint8_t* srcRow = src.constData(0);
    const int srcStride = src.lineStripe(0);
    uint8_t* dstRow = result->data(0);
    const int dstStride = result->lineStripe(0);
    // Single precision and truncation: the same values whichever path made
    // the picture before.
    if (bitsPerSample == 8) {
        const float max = 255.0f;
        for (int y = 0; y < height; ++y, srcRow += srcStride, dstRow += dstStride) {
            const uint8_t* s = srcRow;
            uint8_t* d = dstRow;
            for (int x = 0; x < width; ++x, s += 4, d += 3) {
                const float f = 1.0f - float(s[3]) / max;
                d[0] = uint8_t((1.0f - float(s[0]) / max) * max * f);
                d[1] = uint8_t((1.0f - float(s[1]) / max) * max * f);
                d[2] = uint8_t((1.0f - float(s[2]) / max) * max * f);
            }
        }
    } else {
        const float max = 65535.0f;
        for (int y = 0; y < height; ++y, srcRow += srcStride, dstRow += dstStride) {
            for (int x = 0; x < width; ++x) {
                uint16_t cmyk[4];
                std::memcpy(cmyk, srcRow + size_t(x) * 8, sizeof cmyk);
                const float f = 1.0f - float(cmyk[3]) / max;
                uint16_t rgb[3];
                for (int i = 0; i < 3; ++i) rgb[i] = uint16_t((1.0f - float(cmyk[i]) / max) * max * f);
                std::memcpy(dstRow + size_t(x) * 6, rgb, sizeof rgb);
            }
        }
    }
    return result;
}

}  // namespace Pelto
