#include "engine/frames/JpegRowReader.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <jpeglib.h>

#include "engine/frames/FrameInfo.h"
#include "engine/frames/ImageFile.h"
#include "engine/frames/IccTransform.h"
#include "engine/frames/MagickPixels.h"
#include "foundation/base/Error.h"
#include "foundation/base/String.h"
#include "foundation/runtime/Print.h"

namespace Pelto {

namespace {

// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps back to read(). Warnings arrive through emit_message.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
    char firstWarning[JMSG_LENGTH_MAX] = {};
    int warnings = 0;
};

extern "C" void onJpegError(j_common_ptr info) {
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, manager->message);
    std::longjmp(manager->jump, 1);
}

extern "C" void onJpegMessage(j_common_ptr info, int level) {
    if (level >= 0) return;  // trace messages
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    // A damaged file can warn once per block; the first says what happened.
    if (manager->warnings++ == 0) (*info->err->format_message)(info, manager->firstWarning);
}

enum class Outcome { Done, NotPlain, Failed };

// The libjpeg part, between setjmp and the last libjpeg call: only plain
// data is changed here, and every C++ object it uses exists before it
// starts, so a jump out of libjpeg skips no destructor.
// An embedded colour profile is applied row by row (IccTransform); the
// transform is made here, once the header is read, but owned by the caller.
Outcome decode(FILE* file, ErrorManager& errors, MagickPixels& out, uint8_t* row, size_t columns, size_t rows,
               std::vector<uint8_t>& profile, std::unique_ptr<IccTransform>& transform) {
    jpeg_decompress_struct info;
    std::memset(&info, 0, sizeof info);
    info.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = onJpegError;
    errors.pub.emit_message = onJpegMessage;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return Outcome::Failed;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);  // where a colour profile is kept
    jpeg_read_header(&info, TRUE);
    bool plain = (info.num_components == 1 && info.jpeg_color_space == JCS_GRAYSCALE) ||
                 (info.num_components == 3 && (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB));
    JOCTET* icc = nullptr;
    unsigned int iccSize = 0;
    if (plain && jpeg_read_icc_profile(&info, &icc, &iccSize)) {
        profile.assign(icc, icc + iccSize);
        std::free(icc);
        // Grey pictures with a profile, and profiles lcms2 cannot use, are
        // left to ImageMagick.
        if (info.num_components == 3) transform = IccTransform::toSrgb(profile.data(), profile.size());
        plain = transform != nullptr;
    }
    if (!plain) {
        jpeg_destroy_decompress(&info);
        return Outcome::NotPlain;
    }
    info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    info.dct_method = JDCT_ISLOW;  // ImageMagick's choice here too: the same pixels to the last bit
    jpeg_start_decompress(&info);
    if (info.output_width != columns || info.output_height != rows) {
        jpeg_destroy_decompress(&info);
        return Outcome::NotPlain;
    }
    const int components = info.output_components;
    while (info.output_scanline < info.output_height) {
        const size_t y = info.output_scanline;
        JSAMPROW line = row;
        if (jpeg_read_scanlines(&info, &line, 1) != 1) break;
        if (transform) transform->apply(row, row, columns);
        out.putBytes(y, row, components);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return Outcome::Done;
}

}  // namespace

Kolm::Ref<AVPictureHolder> JpegRowReader::read(const std::string& fileName, int channels,
                                               OrientationType orientation, size_t columns, size_t rows) {
    const ImageFilePtr file = openImageFile(fileName);
    int width = int(columns), height = int(rows);
    if (MagickPixels::isTransposing(orientation)) std::swap(width, height);
    // Every pixel is written below, so the picture is not cleared first.
    Kolm::Ref<AVPictureHolder> picture = AVPictureHolder::factoryForOverwrite(
        FrameInfo::fromColorspace(IFrameInfo::RGB, channels, 1, 8, width, height, 1.0));
    MagickPixels out(*picture, orientation, columns, rows, false, false);
    std::vector<uint8_t> row(columns * 3);
    ErrorManager errors;
    std::vector<uint8_t> profile;
    std::unique_ptr<IccTransform> transform;
    switch (decode(file.get(), errors, out, row.data(), columns, rows, profile, transform)) {
        case Outcome::NotPlain: return {};
        case Outcome::Failed:
            throw Kolm::Error(Kolm::Error::NotSupported, namedImageError(fileName, "unable to read image `", errors.message));
        case Outcome::Done: break;
    }
    if (errors.warnings > 0) Kolm::printWarning(namedImageError(fileName, "reading image `", errors.firstWarning));
    return picture;
}

}  // namespace Pelto
