#include "engine/frames/JpegRowReader.h"

#include <sys/stat.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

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
    // The output row being decoded when the data ran out, -1 while it lasts.
    long endedAtRow = -1;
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
    // The data ran out: at the end of the file, or at a marker (the end
    // of the image, say) before the picture was complete.
    const bool dataEnded = info->err->msg_code == JWRN_JPEG_EOF || info->err->msg_code == JWRN_HIT_MARKER;
    // Only a sequential file ends at a row: a progressive one is read whole
    // before the first row, and a cut one still has every row, coarser.
    if (dataEnded && manager->endedAtRow < 0 && info->is_decompressor &&
        !reinterpret_cast<j_decompress_ptr>(info)->progressive_mode)
        manager->endedAtRow = long(reinterpret_cast<j_decompress_ptr>(info)->output_scanline);
}

// Cut short: the data ended before the least share of the rows was decoded.
enum class Outcome { Done, NotPlain, Failed, CutShort };

// Whether the data ran out before the least share of the rows.
bool endsTooEarly(const ErrorManager& errors, size_t rows) {
    return errors.endedAtRow >= 0 && double(errors.endedAtRow) < double(rows) * JpegRowReader::kLeastDecodedShare;
}

// The libjpeg part, between setjmp and the last libjpeg call: only plain
// data is changed here, and every C++ object it uses exists before it
// starts, so a jump out of libjpeg skips no destructor.
// An embedded colour profile is applied row by row (IccTransform); the
// transform is made here, once the header is read, but owned by the caller.
// Without `out` the rows are decoded into `row` and dropped: a trial that
// only finds out where the data ends.
Outcome decode(FILE* file, ErrorManager& errors, MagickPixels* out, uint8_t* row, size_t columns, size_t rows,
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
        if (endsTooEarly(errors, rows)) {
            // The rest would only be grey: nothing more is decoded.
            jpeg_destroy_decompress(&info);
            return Outcome::CutShort;
        }
        if (!out) continue;
        if (transform) transform->apply(row, row, columns);
        out->putBytes(y, row, components);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return Outcome::Done;
}

}  // namespace

Kolm::Ref<AVPictureHolder> JpegRowReader::read(const std::string& fileName, int channels,
                                               OrientationType orientation, size_t columns, size_t rows,
                                               Kolm::String& damage) {
    damage = Kolm::String();
    const ImageFilePtr file = openImageFile(fileName);
    std::vector<uint8_t> row(columns * 3);
    const auto cutShort = [&](const ErrorManager& errors) {
        return Kolm::Error(Kolm::Error::NotSupported,
                           namedImageError(fileName, "unable to read image `",
                                           ("the data ends at row " + std::to_string(errors.endedAtRow) + " of the " +
                                            std::to_string(columns) + "x" + std::to_string(rows) +
                                            " picture its header declares: the file holds far less than that")
                                               .c_str()));
    };
    struct stat st {};
    if (::fstat(fileno(file.get()), &st) == 0 &&
        double(st.st_size) * kSuspectPixelsPerByte < double(columns) * double(rows)) {
        ErrorManager errors;
        std::vector<uint8_t> profile;
        std::unique_ptr<IccTransform> transform;
        const Outcome trial = decode(file.get(), errors, nullptr, row.data(), columns, rows, profile, transform);
        if (trial == Outcome::CutShort) throw cutShort(errors);
        // Anything else is left to the real decode, which says it the same way.
        std::rewind(file.get());
    }
    int width = int(columns), height = int(rows);
    if (MagickPixels::isTransposing(orientation)) std::swap(width, height);
    // Every pixel is written below, so the picture is not cleared first.
    Kolm::Ref<AVPictureHolder> picture = AVPictureHolder::factoryForOverwrite(
        FrameInfo::fromColorspace(IFrameInfo::RGB, channels, 1, 8, width, height, 1.0));
    MagickPixels out(*picture, orientation, columns, rows, false, false);
    ErrorManager errors;
    std::vector<uint8_t> profile;
    std::unique_ptr<IccTransform> transform;
    switch (decode(file.get(), errors, &out, row.data(), columns, rows, profile, transform)) {
        case Outcome::NotPlain: return {};
        case Outcome::Failed:
            throw Kolm::Error(Kolm::Error::NotSupported, namedImageError(fileName, "unable to read image `", errors.message));
        case Outcome::CutShort: throw cutShort(errors);
        case Outcome::Done: break;
    }
    if (errors.warnings > 0) {
        damage = namedImageError(fileName, "reading image `", errors.firstWarning);
        Kolm::printWarning(damage);
    }
    return picture;
}

}  // namespace Pelto
