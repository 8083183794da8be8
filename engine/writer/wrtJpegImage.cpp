#include "engine/writer/wrtJpegImage.h"

#include <csetjmp>
#include <cstdio>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>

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

// A destination that hands the compressed bytes to the output file a
// buffer at a time, so no copy of the whole file is held in memory.
struct FileDestination {
    jpeg_destination_mgr manager;
    WrtImageBase::OutputFile* output;
    JOCTET buffer[64 * 1024];
};

FileDestination& destinationOf(j_compress_ptr info) { return *reinterpret_cast<FileDestination*>(info->dest); }

void initDestination(j_compress_ptr info) {
    FileDestination& destination = destinationOf(info);
    destination.manager.next_output_byte = destination.buffer;
    destination.manager.free_in_buffer = sizeof destination.buffer;
}

// Called with the whole buffer filled.
boolean emptyDestination(j_compress_ptr info) {
    FileDestination& destination = destinationOf(info);
    if (!destination.output->write(destination.buffer, sizeof destination.buffer)) ERREXIT(info, JERR_FILE_WRITE);
    initDestination(info);
    return TRUE;
}

void termDestination(j_compress_ptr info) {
    FileDestination& destination = destinationOf(info);
    const size_t used = sizeof destination.buffer - destination.manager.free_in_buffer;
    if (!destination.output->write(destination.buffer, used)) ERREXIT(info, JERR_FILE_WRITE);
}

// Rows handed to the compressor per call: one band of its own work.
constexpr int RowsPerCall = 16;

// Plain C-style code only between setjmp and longjmp: nothing here has a
// destructor that a jump could skip; the output belongs to the caller.
bool compress(WrtImageBase::OutputFile& output, FileDestination& destination, int quality, const uint8_t* data,
              int width, int height, int lineSize, bool rgbx, JpegErrors& errors) {
    jpeg_compress_struct info;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jumpBack;
    errors.message[0] = '\0';
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    destination.manager.init_destination = initDestination;
    destination.manager.empty_output_buffer = emptyDestination;
    destination.manager.term_destination = termDestination;
    destination.output = &output;
    info.dest = &destination.manager;
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    // rgba rows are read as rgb with a padding byte: the colour conversion
    // is the same, the alpha never read.
    info.input_components = rgbx ? 4 : 3;
    info.in_color_space = rgbx ? JCS_EXT_RGBX : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    JSAMPROW rows[RowsPerCall];
    while (info.next_scanline < info.image_height) {
        const JDIMENSION first = info.next_scanline;
        JDIMENSION count = info.image_height - first;
        if (count > JDIMENSION(RowsPerCall)) count = RowsPerCall;
        for (JDIMENSION i = 0; i < count; ++i)
            rows[i] = const_cast<JSAMPROW>(data + size_t(first + i) * size_t(lineSize));
        jpeg_write_scanlines(&info, rows, count);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

}  // namespace

wrtJpegImage::wrtJpegImage() : WrtImageBase(false, "JPEG", false) {}

wrtJpegImage::~wrtJpegImage() = default;

void wrtJpegImage::setQuality(int quality) { m_quality = quality < 1 ? 1 : (quality > 100 ? 100 : quality); }

void wrtJpegImage::xEncode(const Picture& picture, OutputFile& output) {
    JpegErrors errors{};
    // Too large for the stack of a host's thread.
    std::unique_ptr<FileDestination> destination(new FileDestination);
    if (!compress(output, *destination, m_quality, picture.data, picture.width, picture.height, picture.lineSize,
                  picture.dropAlpha, errors)) {
        if (output.failed()) output.throwFailure();
        Kolm::Error error("Error while JPEG compressing");
        if (errors.message[0]) error << Kolm::String::fromLocalMultiByte(errors.message);
        throw error;
    }
}

}  // namespace Pelto
