#include "engine/writer/WrtWebpImage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <webp/encode.h>
#include <webp/types.h>

#include "foundation/base/Error.h"
#include "foundation/base/String.h"

namespace Pelto {

namespace {

struct WebpFree {
    void operator()(uint8_t* bytes) const noexcept { WebPFree(bytes); }
};

struct DescriptorClose {
    void operator()(int* fd) const noexcept {
        if (*fd >= 0) ::close(*fd);
    }
};

}  // namespace

WrtWebpImage::WrtWebpImage(bool alpha) : WrtImageBase(alpha, "WebP", true) {}

WrtWebpImage::~WrtWebpImage() = default;

void WrtWebpImage::setQuality(int quality) { m_quality = quality < 1 ? 1 : (quality > 100 ? 100 : quality); }

void WrtWebpImage::xEncode(const std::string& fileName, const Picture& picture) {
    uint8_t* output = nullptr;
    const size_t size =
        picture.channels == 4
            ? WebPEncodeRGBA(picture.data, picture.width, picture.height, picture.lineSize, float(m_quality), &output)
            : WebPEncodeRGB(picture.data, picture.width, picture.height, picture.lineSize, float(m_quality), &output);
    std::unique_ptr<uint8_t, WebpFree> encoded(output);
    if (size == 0) throw Kolm::Error("Failed to encode image to WebP");

    int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw Kolm::Error("Failed to open file for writing.");
    std::unique_ptr<int, DescriptorClose> owner(&fd);
    const Kolm::String context = Kolm::String("Failed to write WebP file: %1")
                                     .a(Kolm::String::fromLocalMultiByte(fileName.c_str()));
    // A short write is resumed; a failed one (full disk, lost device) throws.
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, encoded.get() + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw xWriteFailure(context, n < 0 ? errno : EIO);
        written += size_t(n);
    }
    // Some file systems report a failed write only when the file is closed.
    owner.release();
    if (::close(fd) != 0) throw xWriteFailure(context, errno);
}

}  // namespace Pelto
