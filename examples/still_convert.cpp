// still_convert IN OUT: a still image (anything the engine reads, camera raw
// included) written as JPEG, PNG or WebP, chosen by OUT's extension.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/interface/IPelto.h"
#include "engine/writer/IImageQuality.h"

namespace {

// The layout a host wants its pixels in: packed 8-bit RGB, with or without
// alpha, at a given size. Frames convert to any description like this one.
class PackedRgb : public virtual Pelto::IFrameInfo {
public:
    PackedRgb(bool alpha, int width, int height) : m_alpha(alpha), m_width(width), m_height(height) {}
    int width() const override { return m_width; }
    int height() const override { return m_height; }
    ColorSpace colorSpace() const override { return RGB; }
    double aspect() const override { return 1.0; }
    int variant() const override { return 0; }
    int colorSpaceType() const override { return -1; }
    Pelto::PixelFormat pixelFormat() const override { return m_alpha ? Pelto::RGBA : Pelto::RGB24; }
    bool isPlanar() const override { return false; }
    int planeCount() const override { return 1; }
    int channelCount() const override { return m_alpha ? 4 : 3; }
    int planeBitsPerSample(int plane) const override { return plane == 0 ? (m_alpha ? 32 : 24) : 0; }
    Kolm::Ref<Pelto::IFrameInfo> resizedWithAspect(int width, int height, bool) const override {
        return Kolm::Ref<Pelto::IFrameInfo>(new PackedRgb(m_alpha, width, height));
    }

private:
    bool m_alpha;
    int m_width, m_height;
};

bool endsWith(const std::string& text, const char* tail) {
    const size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN OUT.{jpg,png,webp}\n", argv[0]);
        return 2;
    }
    const std::string out = argv[2];
    const bool jpeg = endsWith(out, ".jpg") || endsWith(out, ".jpeg");
    if (!jpeg && !endsWith(out, ".png") && !endsWith(out, ".webp")) {
        std::fprintf(stderr, "%s: OUT must end in .jpg, .jpeg, .png or .webp\n", argv[0]);
        return 2;
    }
    try {
        Kolm::Ref<Pelto::IPelto> engine = queryPeltoInterface(Pelto::PeltoInterfaceVersion);
        Kolm::Ref<Pelto::IImageFile> image =
            engine->castToImageFile(engine->openMediaFile(Kolm::Path(argv[1]), Kolm::String()));
        Kolm::Ref<Pelto::IFrame> frame = image->loadFrame(0);

        // JPEG has no alpha channel; PNG and WebP keep one when there is one.
        const bool alpha = !jpeg && frame->channelCount() == 4;
        Kolm::Ref<Pelto::IMediaWriter> writer = jpeg ? engine->createJpegWriter()
                                                : endsWith(out, ".png") ? engine->createPngWriter(alpha)
                                                                        : engine->createWebpWriter(alpha);
        // The lossy writers have a second view for their quality.
        if (Kolm::Ref<Pelto::IImageQuality> lossy = writer.cast<Pelto::IImageQuality>()) lossy->setQuality(90);

        const PackedRgb wanted(alpha, frame->width(), frame->height());
        if (frame->pixelFormat() != wanted.pixelFormat() || frame->planeCount() != 1)
            frame = frame->convert(wanted.resizedWithAspect(frame->width(), frame->height(), false));
        writer->appendFrame(frame);
        writer->writeToFile(Kolm::Path(argv[2]));
        std::printf("%s: %d x %d, %d channels, from format code %d\n", argv[2], frame->width(), frame->height(),
                    frame->channelCount(), image->formatCode());
    } catch (const Kolm::Error& error) {
        std::fprintf(stderr, "%s: %s (code %d)\n", argv[0], error.what(), error.code());
        return 1;
    }
    return 0;
}
