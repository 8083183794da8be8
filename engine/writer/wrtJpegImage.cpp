#include "engine/writer/wrtJpegImage.h"

#include <csetjmp>
#include <cstdio>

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

// A destination that collects the compressed bytes in memory. libjpeg's
// own memory destination cannot be used: after it grows its buffer, the
// pointer it handed out names freed memory until compression finishes, so
// an error midway leaves nothing that can safely be freed.
struct MemoryDestination {
    jpeg_destination_mgr manager;
    WrtImageBase::OutputBuffer* output;
};

MemoryDestination& destinationOf(j_compress_ptr info) { return *reinterpret_cast<MemoryDestination*>(info->dest); }

void pointAtRoom(j_compress_ptr info) {
    MemoryDestination& destination = destinationOf(info);
    destination.manager.next_output_byte = destination.output->data() + destination.output->size();
    destination.manager.free_in_buffer = destination.output->capacity() - destination.output->size();
}

void initDestination(j_compress_ptr info) {
    if (!destinationOf(info).output->reserve(65536)) ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
    pointAtRoom(info);
}

// Called with the whole room handed out filled.
boolean emptyDestination(j_compress_ptr info) {
    WrtImageBase::OutputBuffer& output = *destinationOf(info).output;
    output.setSize(output.capacity());
    if (!output.reserve(output.capacity())) ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
    pointAtRoom(info);
    return TRUE;
}

void termDestination(j_compress_ptr info) {
    MemoryDestination& destination = destinationOf(info);
    destination.output->setSize(destination.output->capacity() - destination.manager.free_in_buffer);
}

// Plain C-style code only between setjmp and longjmp: nothing here has a
// destructor that a jump could skip; the output belongs to the caller.
bool compress(WrtImageBase::OutputBuffer& output, int quality, const uint8_t* data, int width, int height,
              int lineSize, JpegErrors& errors) {
    jpeg_compress_struct info;
    MemoryDestination destination{};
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
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(data + size_t(info.next_scanline) * size_t(lineSize));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

}  // namespace

wrtJpegImage::wrtJpegImage() : WrtImageBase(false, "JPEG", false) {}

wrtJpegImage::~wrtJpegImage() = default;

void wrtJpegImage::setQuality(int quality) { m_quality = quality < 1 ? 1 : (quality > 100 ? 100 : quality); }

WrtImageBase::Encoded wrtJpegImage::xEncode(const Picture& picture) {
    JpegErrors errors{};
    OutputBuffer output;
    if (!compress(output, m_quality, picture.data, picture.width, picture.height, picture.lineSize, errors)) {
        Kolm::Error error("Error while JPEG compressing");
        if (errors.message[0]) error << Kolm::String::fromLocalMultiByte(errors.message);
        throw error;
    }
    return output.release();
}

}  // namespace Pelto
