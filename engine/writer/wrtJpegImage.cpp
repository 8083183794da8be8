#include "engine/writer/wrtJpegImage.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "foundation/base/Error.h"
#include "foundation/base/String.h"

namespace Pelto {

namespace {

// libjpeg reports errors by calling error_exit, which must not return: it
// jumps back into the writing call with libjpeg's message kept.
struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jumpBack(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    errors->manager.format_message(info, errors->message);
    std::longjmp(errors->jump, 1);
}

enum class JpegResult { Done, OpenFailed, CompressFailed, CloseFailed };

// Plain C-style code only between setjmp and longjmp: nothing here has a
// destructor that a jump could skip.
JpegResult compress(const char* fileName, int quality, const uint8_t* data, int width, int height, int lineSize,
                    JpegErrors& errors, int& sysError) {
    jpeg_compress_struct info;
    std::FILE* volatile file = nullptr;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jumpBack;
    errors.message[0] = '\0';
    if (setjmp(errors.jump)) {
        if (file) std::fclose(file);
        jpeg_destroy_compress(&info);
        return JpegResult::CompressFailed;
    }
    jpeg_create_compress(&info);
    file = std::fopen(fileName, "wbe");
    if (!file) {
        sysError = errno;
        jpeg_destroy_compress(&info);
        return JpegResult::OpenFailed;
    }
    jpeg_stdio_dest(&info, file);
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(data + size_t(info.next_scanline) * size_t(lineSize));
        jpeg_write_scanlines(&info, &row, 1);
    }
    // Finishing flushes the file and reports a failed write through
    // error_exit; the close can still fail on some file systems.
    jpeg_finish_compress(&info);
    std::FILE* done = file;
    file = nullptr;
    jpeg_destroy_compress(&info);
    if (std::fclose(done) != 0) {
        sysError = errno;
        return JpegResult::CloseFailed;
    }
    return JpegResult::Done;
}

}  // namespace

wrtJpegImage::wrtJpegImage() : WrtImageBase(false, "JPEG", false) {}

wrtJpegImage::~wrtJpegImage() = default;

void wrtJpegImage::setQuality(int quality) { m_quality = quality < 1 ? 1 : (quality > 100 ? 100 : quality); }

void wrtJpegImage::xEncode(const std::string& fileName, const Picture& picture) {
    JpegErrors errors{};
    int sysError = 0;
    switch (compress(fileName.c_str(), m_quality, picture.data, picture.width, picture.height, picture.lineSize, errors,
                     sysError)) {
        case JpegResult::Done:
            return;
        case JpegResult::OpenFailed: {
            Kolm::Error error(Kolm::String("Can't open file for writing: %1")
                                  .a(Kolm::String::fromLocalMultiByte(fileName.c_str())));
            throw error;
        }
        case JpegResult::CompressFailed: {
            Kolm::Error error("Error while JPEG compressing");
            if (errors.message[0]) error << Kolm::String::fromLocalMultiByte(errors.message);
            throw error;
        }
        case JpegResult::CloseFailed:
            throw xWriteFailure("Error while JPEG compressing", sysError);
    }
}

}  // namespace Pelto
