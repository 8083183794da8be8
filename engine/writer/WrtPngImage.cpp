#include "engine/writer/WrtPngImage.h"

#include <csetjmp>
#include <cstring>
#include <vector>

#include <png.h>

#include "foundation/base/Error.h"
#include "foundation/base/String.h"

namespace Pelto {

namespace {

enum class PngResult { Done, NoWriteStruct, NoInfoStruct, WriteFailed };

// libpng's message of the error that ended the write, instead of its
// default of printing it to the process's standard error.
struct PngErrors {
    char message[256];
};

void keepMessage(png_structp png, png_const_charp message) {
    auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
    std::strncpy(errors->message, message ? message : "", sizeof errors->message - 1);
    errors->message[sizeof errors->message - 1] = '\0';
    png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp) {}

void appendBytes(png_structp png, png_bytep bytes, png_size_t count) {
    auto* output = static_cast<WrtImageBase::OutputBuffer*>(png_get_io_ptr(png));
    if (!output->append(bytes, count)) png_error(png, "out of memory");
}

void flushNothing(png_structp) {}

// Plain C-style code only between setjmp and longjmp: nothing here has a
// destructor that a jump could skip; the output belongs to the caller.
PngResult writePng(WrtImageBase::OutputBuffer& output, png_bytep* rows, int width, int height, bool hasAlpha,
                   PngErrors& errors) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, keepMessage, ignoreWarning);
    if (!png) return PngResult::NoWriteStruct;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return PngResult::NoInfoStruct;
    }
    if (setjmp(*png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf)))) {
        png_destroy_write_struct(&png, &info);
        return PngResult::WriteFailed;
    }
    png_set_write_fn(png, &output, appendBytes, flushNothing);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8,
                 hasAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return PngResult::Done;
}

}  // namespace

WrtPngImage::WrtPngImage(bool alpha) : WrtImageBase(alpha, "PNG", true) {}

WrtPngImage::~WrtPngImage() = default;

WrtImageBase::Encoded WrtPngImage::xEncode(const Picture& picture) {
    std::vector<png_bytep> rows(size_t(picture.height));
    for (int i = 0; i < picture.height; ++i)
        rows[size_t(i)] = const_cast<png_bytep>(picture.data + size_t(i) * size_t(picture.lineSize));
    OutputBuffer output;
    PngErrors errors{};
    switch (writePng(output, rows.data(), picture.width, picture.height, picture.channels == 4, errors)) {
        case PngResult::Done:
            return output.release();
        case PngResult::NoWriteStruct:
            throw Kolm::Error("Could not allocate write struct");
        case PngResult::NoInfoStruct:
            throw Kolm::Error("Could not allocate info struct");
        case PngResult::WriteFailed: {
            Kolm::Error error("Error during png creation");
            if (errors.message[0]) error << Kolm::String::fromLocalMultiByte(errors.message);
            throw error;
        }
    }
    throw Kolm::Error("Error during png creation");
}

}  // namespace Pelto
