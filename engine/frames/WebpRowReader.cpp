/*
 * Reads still WebP files without ImageMagick. describe() checks the first 64 bytes (RIFF and WEBP
 * tags, the extended header's flags, the RIFF size against the real file size) and takes the size
 * and alpha from libwebp. read() takes a first 1 MB piece, checks it against the size the ping
 * found, then lets libwebp's incremental decoder write rows straight into the picture, reading
 * further pieces while it asks for more. Both use extendedFlags() on the header bytes, and read()
 * turns libwebp's status codes into messages with statusText().
 */
#include "engine/frames/WebpRowReader.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <webp/decode.h>

#include "engine/frames/FrameInfo.h"
#include "engine/frames/ImageFile.h"
#include "foundation/base/Error.h"
#include "foundation/base/String.h"

namespace Pelto {

namespace {

// Owns the incremental decoder, so it is deleted when a later step throws as well as on return.
struct DecoderDelete {
    void operator()(WebPIDecoder* decoder) const noexcept { WebPIDelete(decoder); }
};

// The text that follows the file name in the thrown error.
const char* statusText(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
        case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR: return "corrupt WebP data";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
        case VP8_STATUS_NOT_ENOUGH_DATA: return "the file ends before the picture does";
        default: return "WebP decoding failed";
    }
}

// The extended header's flags for an embedded colour profile (which
// ImageMagick applies), EXIF and XMP metadata, and animation.
constexpr uint8_t kProfileFlag = 0x20, kExifFlag = 0x08, kXmpFlag = 0x04, kAnimationFlag = 0x02;

// The VP8X chunk name sits at byte 12, right after the 12-byte RIFF header, and its flags byte is
// at 20. Simple VP8 or VP8L files give 0, so they never count as having a profile, metadata or
// animation.
uint8_t extendedFlags(const std::vector<uint8_t>& head) {
    return head.size() > 20 && std::memcmp(head.data() + 12, "VP8X", 4) == 0 ? head[20] : 0;
}

bool hasColourProfile(const std::vector<uint8_t>& head) { return (extendedFlags(head) & kProfileFlag) != 0; }

// The first piece also serves as the header for WebPGetFeatures, then as the decoder's first
// input.
constexpr size_t kPiece = size_t(1) << 20;

}  // namespace

Kolm::Ref<AVPictureHolder> WebpRowReader::read(const std::string& fileName, int channels, size_t columns,
                                               size_t rows) {
    const ImageFilePtr file = openImageFile(fileName);
    auto fail = [&](const char* text) -> Kolm::Error {
        return Kolm::Error(Kolm::Error::NotSupported, namedImageError(fileName, "unable to read image `", text));
    };
    std::vector<uint8_t> piece(kPiece);
    size_t filled = std::fread(piece.data(), 1, piece.size(), file.get());
    if (std::ferror(file.get())) throw fail("read error");
    piece.resize(filled);

    WebPBitstreamFeatures features;
    const VP8StatusCode header = WebPGetFeatures(piece.data(), piece.size(), &features);
    // A header that does not fit in the first piece means the file was cut short, so this throws
    // instead of handing the file back.
    if (header == VP8_STATUS_NOT_ENOUGH_DATA) throw fail(statusText(header));
    if (header != VP8_STATUS_OK) return {};  // ImageMagick says what it makes of it
    if (features.has_animation || size_t(features.width) != columns || size_t(features.height) != rows ||
        hasColourProfile(piece))
        return {};

    // Every pixel is written below, so the picture is not cleared first.
    Kolm::Ref<AVPictureHolder> picture = AVPictureHolder::factoryForOverwrite(
        FrameInfo::fromColorspace(IFrameInfo::RGB, channels, 1, 8, int(columns), int(rows), 1.0));
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) throw fail("libwebp version mismatch");
    config.output.colorspace = channels == 4 ? MODE_RGBA : MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = picture->data(0);
    config.output.u.RGBA.stride = picture->lineStripe(0);
    // Only the last row needs just its pixels, not a whole stride. For example, 2 rows of 100 RGB
    // pixels with a stride of 320 give 320 x 1 + 300 = 620 bytes.
    config.output.u.RGBA.size = size_t(picture->lineStripe(0)) * (rows - 1) + columns * size_t(channels);
    std::unique_ptr<WebPIDecoder, DecoderDelete> decoder(WebPIDecode(nullptr, 0, &config));
    if (!decoder) throw fail("out of memory");
    // The first append reuses the piece already read, so the file position follows on from it. OK
    // means the whole picture is written, and SUSPENDED means the decoder wants more bytes.
    for (;;) {
        const VP8StatusCode status = WebPIAppend(decoder.get(), piece.data(), piece.size());
        if (status == VP8_STATUS_OK) break;
        if (status != VP8_STATUS_SUSPENDED) throw fail(statusText(status));
        piece.resize(kPiece);
        filled = std::fread(piece.data(), 1, piece.size(), file.get());
        if (std::ferror(file.get())) throw fail("read error");
        // End of file while the decoder still waits: the picture is incomplete.
        if (filled == 0) throw fail(statusText(VP8_STATUS_NOT_ENOUGH_DATA));
        piece.resize(filled);
    }
    return picture;
}

bool WebpRowReader::describe(const std::string& fileName, size_t& columns, size_t& rows, bool& alpha) {
    ImageFilePtr file(std::fopen(fileName.c_str(), "rbe"));
    if (!file) return false;
    std::vector<uint8_t> head(64);
    head.resize(std::fread(head.data(), 1, head.size(), file.get()));
    if (head.size() < 30 || std::memcmp(head.data(), "RIFF", 4) != 0 || std::memcmp(head.data() + 8, "WEBP", 4) != 0)
        return false;
    if (extendedFlags(head) & (kProfileFlag | kExifFlag | kXmpFlag | kAnimationFlag)) return false;
    // A file shorter than its header says is ImageMagick's to describe.
    const uint64_t announced = uint64_t(head[4]) | uint64_t(head[5]) << 8 | uint64_t(head[6]) << 16 |
                               uint64_t(head[7]) << 24;
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return false;
    const long size = std::ftell(file.get());
    if (size < 0 || uint64_t(size) < announced + 8) return false;
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(head.data(), head.size(), &features) != VP8_STATUS_OK || features.has_animation) return false;
    columns = size_t(features.width);
    rows = size_t(features.height);
    alpha = features.has_alpha != 0;
    return true;
}

}  // namespace Pelto
