#include "engine/frames/ImageConvert.h"

#include <cstdint>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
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

}  // namespace

void freeSwsContext(SwsContext* context) {
    if (context) sws_freeContext(context);
}

SwsContextPtr createSwsContext(int srcWidth, int srcHeight, AVPixelFormat srcFormat, int dstWidth, int dstHeight,
                               AVPixelFormat dstFormat, int flags, AVColorSpace colorSpace) {
    SwsContextPtr context(sws_alloc_context());
    if (!context) scalerFailed();
    SwsContext* c = context.get();
    const bool set = av_opt_set_int(c, "sws_flags", flags, 0) >= 0 && av_opt_set_int(c, "srcw", srcWidth, 0) >= 0 &&
                     av_opt_set_int(c, "srch", srcHeight, 0) >= 0 && av_opt_set_int(c, "dstw", dstWidth, 0) >= 0 &&
                     av_opt_set_int(c, "dsth", dstHeight, 0) >= 0 &&
                     av_opt_set_int(c, "src_format", srcFormat, 0) >= 0 &&
                     av_opt_set_int(c, "dst_format", dstFormat, 0) >= 0;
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

Kolm::Ref<AVPictureHolder> imageConvert(const IFrame& src, const FrameInfo& dst) {
    if (isCMYK(src)) {
        Kolm::Ref<AVPictureHolder> rgb = imageConvertCMYKtoRGB(src);
        return imageConvert(*rgb, dst);
    }

    // The engine's own pictures know their exact FFmpeg layout and carry all
    // eight pointers (the palette of pal8 included); a foreign frame is read
    // plane by plane through its interface.
    const uint8_t* srcPlanes[AV_NUM_DATA_POINTERS] = {};
    int srcLines[AV_NUM_DATA_POINTERS] = {};
    AVPixelFormat srcFormat;
    Kolm::Ref<AVPictureHolder> staged;  // a foreign frame's copy, see below
    if (auto own = dynamic_cast<const AVPictureHolder*>(&src)) {
        srcFormat = own->avPixelFormat();
        for (int j = 0; j < AV_NUM_DATA_POINTERS; ++j) {
            srcPlanes[j] = own->planePointers()[j];
            srcLines[j] = own->planeLineSizes()[j];
        }
    } else {
        srcFormat = FrameInfo::avPixelFormat(src);
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(srcFormat);
        if (desc && (desc->flags & AV_PIX_FMT_FLAG_PAL))
            throw Kolm::errNotSupported("imageConvert() a palette picture must come from the engine");
        const int planes = src.planeCount();
        for (int j = 0; j < planes && j < AV_NUM_DATA_POINTERS; ++j) {
            srcPlanes[j] = src.constData(j);
            srcLines[j] = src.lineStripe(j);
        }
        // The scaler's vector code reads a little past the last row; a host's
        // own memory has no slack there, so its planes are copied into an
        // engine picture, which has.
        if (srcPlanes[0]) {
            staged = AVPictureHolder::factoryFrame(srcFormat, src.width(), src.height(), src.aspect());
            uint8_t* stagedPlanes[AV_NUM_DATA_POINTERS];
            int stagedLines[AV_NUM_DATA_POINTERS];
            for (int j = 0; j < AV_NUM_DATA_POINTERS; ++j) {
                stagedPlanes[j] = const_cast<uint8_t*>(staged->planePointers()[j]);
                stagedLines[j] = staged->planeLineSizes()[j];
            }
            av_image_copy(stagedPlanes, stagedLines, srcPlanes, srcLines, srcFormat, src.width(), src.height());
            for (int j = 0; j < AV_NUM_DATA_POINTERS; ++j) {
                srcPlanes[j] = stagedPlanes[j];
                srcLines[j] = stagedLines[j];
            }
        }
    }
    // A frame record nobody filled yet has no planes to read.
    if (!srcPlanes[0]) throw Kolm::errObjectIsClosed("imageConvert() the source has no pixels");
    const AVPixelFormat dstFormat = dst.avPixelFormat();

    Kolm::Ref<AVPictureHolder> result = AVPictureHolder::factoryByInfo(dst);
    SwsContextPtr context = createSwsContext(src.width(), src.height(), srcFormat, dst.width(), dst.height(),
                                             dstFormat, SWS_FAST_BILINEAR, AVCOL_SPC_RGB);
    uint8_t* dstPlanes[AV_NUM_DATA_POINTERS];
    int dstLines[AV_NUM_DATA_POINTERS];
    for (int j = 0; j < AV_NUM_DATA_POINTERS; ++j) {
        dstPlanes[j] = const_cast<uint8_t*>(result->planePointers()[j]);
        dstLines[j] = result->planeLineSizes()[j];
    }
    if (sws_scale(context.get(), srcPlanes, srcLines, 0, src.height(), dstPlanes, dstLines) < 0)
        throw Kolm::errNotSupported("imageConvert() sws_scale");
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
    Kolm::Ref<AVPictureHolder> result = AVPictureHolder::factoryByInfo(target);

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
