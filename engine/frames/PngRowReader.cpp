#include "engine/frames/PngRowReader.h"

#include <sys/stat.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>

#include <png.h>

#include "engine/frames/FrameInfo.h"
#include "engine/frames/ImageFile.h"
#include "foundation/base/Error.h"
#include "foundation/base/String.h"

namespace Pelto {

namespace {

struct ErrorState {
    char message[256] = {};
};

extern "C" void onPngError(png_structp png, png_const_charp text) {
    auto* state = static_cast<ErrorState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", text ? text : "libpng error");
    png_longjmp(png, 1);
}

// Warnings (a text chunk's bad CRC, an unknown chunk) leave the pixels as
// they are; ImageMagick passes over the same ones.
extern "C" void onPngWarning(png_structp, png_const_charp) {}

// Reads from the stdio file given as the read pointer; a short read is the
// file ending early (or a read error), said in words a user understands.
extern "C" void readFromFile(png_structp png, png_bytep data, size_t length) {
    FILE* file = static_cast<FILE*>(png_get_io_ptr(png));
    if (std::fread(data, 1, length, file) != length)
        png_error(png, std::ferror(file) ? "read error" : "the file ends before the picture does");
}

// The gamma of sRGB as PNG stores it (1/2.2 x 100000) and what writers
// round it to: ImageMagick keeps such a value as a note and the pixels as
// they are.
bool srgbGamma(png_fixed_point gamma) { return gamma >= 45000 && gamma <= 46000; }

enum class Outcome { Done, NotPlain, Failed };

// The libpng part, between setjmp and the last libpng call: only plain data
// is changed here, and every C++ object it uses exists before it starts.
Outcome decode(FILE* file, ErrorState& errors, uint8_t* plane, ptrdiff_t stride, int channels, size_t columns,
               size_t rows) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, onPngError, onPngWarning);
    if (!png) {
        std::snprintf(errors.message, sizeof errors.message, "out of memory");
        return Outcome::Failed;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::snprintf(errors.message, sizeof errors.message, "out of memory");
        return Outcome::Failed;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return Outcome::Failed;
    }
    png_set_read_fn(png, file, readFromFile);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, type = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &type, &interlace, nullptr, nullptr);
    png_fixed_point gamma = 0;
    const bool plain = depth <= 8 && width == columns && height == rows && !png_get_valid(png, info, PNG_INFO_iCCP) &&
                       (!png_get_gAMA_fixed(png, info, &gamma) || srgbGamma(gamma));
    if (!plain) {
        png_destroy_read_struct(&png, &info, nullptr);
        return Outcome::NotPlain;
    }
    const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    // Transparency entries become alpha only when alpha is kept: with three
    // channels the colours stay, as ImageMagick's alpha is dropped too.
    if (transparency && channels == 4) png_set_tRNS_to_alpha(png);
    if (!(type & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
    const bool alpha = (type & PNG_COLOR_MASK_ALPHA) || (transparency && channels == 4);
    if (channels == 4 && !alpha) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    if (channels == 3 && (type & PNG_COLOR_MASK_ALPHA)) png_set_strip_alpha(png);
    // Interlaced files fill each row over seven passes, in place.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != columns * size_t(channels)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return Outcome::NotPlain;
    }
    for (int pass = 0; pass < passes; ++pass)
        for (size_t y = 0; y < rows; ++y) png_read_row(png, plane + ptrdiff_t(y) * stride, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return Outcome::Done;
}

// The libpng part of problem(): every row into one buffer, dropped. The
// buffer is made once the size is known, inside the jump's reach, so it is
// plain memory freed by the caller.
bool readThrough(FILE* file, ErrorState& errors, png_bytep* row) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, onPngError, onPngWarning);
    if (!png) return true;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return true;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, file, readFromFile);
    png_read_info(png, info);
    struct stat st {};
    if (::fstat(fileno(file), &st) == 0) {
        // Copied out of the string before libpng may jump past its end.
        char tooLarge[256] = {};
        std::snprintf(tooLarge, sizeof tooLarge, "%s",
                      PngRowReader::sizeProblem(png_get_image_width(png, info), png_get_image_height(png, info),
                                                uint64_t(st.st_size))
                          .c_str());
        if (tooLarge[0]) png_error(png, tooLarge);
    }
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    *row = static_cast<png_bytep>(std::malloc(png_get_rowbytes(png, info)));
    if (!*row) png_error(png, "out of memory");
    const png_uint_32 height = png_get_image_height(png, info);
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, *row, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

std::string PngRowReader::sizeProblem(size_t columns, size_t rows, uint64_t fileSize) {
    constexpr double kDeflateMostRatio = 1032;
    const double leastPixelBytes = double(rows) * double(1 + (columns + 7) / 8);
    if (leastPixelBytes <= (double(fileSize) + 64) * kDeflateMostRatio) return {};
    return "its header declares " + std::to_string(columns) + "x" + std::to_string(rows) + " pixels, more than its " +
           std::to_string(fileSize) + " bytes can hold: the file is damaged";
}

std::string PngRowReader::problem(const std::string& fileName) {
    ImageFilePtr file(std::fopen(fileName.c_str(), "rbe"));
    if (!file) return {};
    png_byte signature[8] = {};
    if (std::fread(signature, 1, sizeof signature, file.get()) != sizeof signature ||
        png_sig_cmp(signature, 0, sizeof signature) != 0)
        return {};
    std::rewind(file.get());
    ErrorState errors;
    png_bytep row = nullptr;
    const bool whole = readThrough(file.get(), errors, &row);
    std::free(row);
    return whole ? std::string() : std::string(errors.message);
}

Kolm::Ref<AVPictureHolder> PngRowReader::read(const std::string& fileName, int channels, size_t columns,
                                              size_t rows) {
    const ImageFilePtr file = openImageFile(fileName);
    // Every pixel is written below, so the picture is not cleared first.
    Kolm::Ref<AVPictureHolder> picture = AVPictureHolder::factoryForOverwrite(
        FrameInfo::fromColorspace(IFrameInfo::RGB, channels, 1, 8, int(columns), int(rows), 1.0));
    ErrorState errors;
    switch (decode(file.get(), errors, picture->data(0), picture->lineStripe(0), channels, columns, rows)) {
        case Outcome::NotPlain: return {};
        case Outcome::Failed:
            throw Kolm::Error(Kolm::Error::NotSupported, namedImageError(fileName, "unable to read image `", errors.message));
        case Outcome::Done: break;
    }
    return picture;
}

}  // namespace Pelto
