#include "engine/writer/WrtPngImage.h"

#include <csetjmp>
#include <cstdio>
#include <vector>

#include <png.h>

#include "foundation/base/Error.h"
#include "foundation/base/String.h"

namespace Pelto {

namespace {

enum class PngResult { Done, OpenFailed, NoWriteStruct, NoInfoStruct, WriteFailed, CloseFailed };

// Plain C-style code only between setjmp and longjmp: nothing here has a
// destructor that a jump could skip. libpng reports a failed fwrite or
// fflush as an error, which lands at the jump point too.
PngResult writePng(const char* fileName, png_bytep* rows, int width, int height, bool hasAlpha, int& sysError) {
    std::FILE* file = std::fopen(fileName, "wbe");
    if (!file) return PngResult::OpenFailed;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) {
        std::fclose(file);
        return PngResult::NoWriteStruct;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::fclose(file);
        return PngResult::NoInfoStruct;
    }
    if (setjmp(*png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf)))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return PngResult::WriteFailed;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8,
                 hasAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // The last block may still sit in the stream's buffer: a full disk
    // shows only here.
    if (std::fclose(file) != 0) {
        sysError = errno;
        return PngResult::CloseFailed;
    }
    return PngResult::Done;
}

}  // namespace

WrtPngImage::WrtPngImage(bool alpha) : WrtImageBase(alpha, "PNG", true) {}

WrtPngImage::~WrtPngImage() = default;

void WrtPngImage::xEncode(const std::string& fileName, const Picture& picture) {
    std::vector<png_bytep> rows(size_t(picture.height));
    for (int i = 0; i < picture.height; ++i)
        rows[size_t(i)] = const_cast<png_bytep>(picture.data + size_t(i) * size_t(picture.lineSize));
    int sysError = 0;
    switch (writePng(fileName.c_str(), rows.data(), picture.width, picture.height, picture.channels == 4, sysError)) {
        case PngResult::Done:
            return;
        case PngResult::OpenFailed:
            throw Kolm::Error("Could not open file for writing");
        case PngResult::NoWriteStruct:
            throw Kolm::Error("Could not allocate write struct");
        case PngResult::NoInfoStruct:
            throw Kolm::Error("Could not allocate info struct");
        case PngResult::WriteFailed:
            throw Kolm::Error("Error during png creation");
        case PngResult::CloseFailed:
            throw xWriteFailure("Error during png creation", sysError);
    }
}

}  // namespace Pelto
