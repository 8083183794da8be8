#pragma once

#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "engine/frames/FrameInfo.h"
#include "engine/interface/IFrameInfo.h"
#include "engine/interface/PixelFormat.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"

namespace Pelto {

// A picture whose planes the engine allocated itself: a description plus
// tightly packed planes (alignment 1, so line sizes equal the row sizes).
// Created only through the factories and handed out as Kolm::Ref.
class PELTO_API AVPictureHolder : public FrameInfo, public virtual IFrame {
public:
    ~AVPictureHolder() override;
    AVPictureHolder(const AVPictureHolder&) = delete;
    AVPictureHolder& operator=(const AVPictureHolder&) = delete;

    static Kolm::Ref<AVPictureHolder> factoryByInfo(const IFrameInfo& info);
    // The same picture with its pixels left as the allocator gives them, for
    // a producer that writes every one of them: clearing a large picture
    // first costs a pass over all of its memory.
    static Kolm::Ref<AVPictureHolder> factoryForOverwrite(const IFrameInfo& info);
    static Kolm::Ref<AVPictureHolder> factoryFrame(AVPixelFormat format, int width, int height, double aspect);
    static Kolm::Ref<AVPictureHolder> factoryByTemplate(const Kolm::Ref<AVPictureHolder>& tpl, AVPixelFormat format);

    // The FFmpeg frame record; only frame holders have one.
    virtual AVFrame* frame() const;

    int lineStripe(int plane) const override;
    const uint8_t* constData(int plane) const override;
    uint8_t* data(int plane) override;
    // A new picture of the new size (fit inside the box when keepAspect); the
    // source is unchanged.
    Kolm::Ref<IFrame> resize(int width, int height, bool keepAspect) const override;
    Kolm::Ref<IFrame> convert(Kolm::Ref<IFrameInfo> info) const override;

    // The FFmpeg format the planes are laid out in. Several FFmpeg formats
    // share one engine description (monow and monob, bgr8 and bgr4_byte, ...),
    // so a holder remembers the one its planes really hold instead of looking
    // the description up again.
    AVPixelFormat avPixelFormat() const override;

    // All eight plane pointers and line sizes, including what the description
    // does not count as a plane (the palette of pal8): what the scaler reads.
    const uint8_t* const* planePointers() const { return m_planes; }
    const int* planeLineSizes() const { return m_lineSizes; }

protected:
    AVPictureHolder(const FrameInfo& info, AVPixelFormat format);

    // The description must keep matching the planes: only the holder itself
    // may change it.
    using FrameInfo::resizeWithAspect;
    using FrameInfo::setAspect;
    using FrameInfo::setChannelCount;
    using FrameInfo::setSize;

    // Points plane access at a record this object (or a derived one) owns.
    void xAttach(uint8_t** planes, int* lineSizes) {
        m_planes = planes;
        m_lineSizes = lineSizes;
    }
    void xSetFormat(AVPixelFormat format) { m_avFormat = format; }
    void xCheckPlane(int plane, const char* what) const;

private:
    static Kolm::Ref<AVPictureHolder> xFactory(const IFrameInfo& info, bool clear);

    struct Picture;
    std::unique_ptr<Picture> m_picture;
    uint8_t** m_planes = nullptr;
    int* m_lineSizes = nullptr;
    AVPixelFormat m_avFormat = AV_PIX_FMT_NONE;
};

// A picture or block of sound in an FFmpeg frame record, as decoders and
// encoders use it.
class PELTO_API AVFrameHolder : public AVPictureHolder {
public:
    ~AVFrameHolder() override;

    // A frame record without buffers, described as the given picture.
    static Kolm::Ref<AVFrameHolder> factoryVideoFrame(AVPixelFormat format, int width, int height, double aspect);
    // A frame record with the void description, for producers that fill it.
    static Kolm::Ref<AVFrameHolder> factoryBlankFrame();

    // A copy of a host's tightly packed pixels. Big-endian formats are stored
    // in the native byte order of the same layout, the samples swapped while
    // copying, so the frame shows the host's colours.
    static Kolm::Ref<AVFrameHolder> fromHostPicture(int64_t pts, const uint8_t* data, int width, int height,
                                                    PixelFormat format);
    // A copy of a host's samples, with the default channel layout for the
    // channel count and no time stamp.
    static Kolm::Ref<AVFrameHolder> fromHostSamples(const uint8_t* data, int channels, int sampleCount,
                                                    int sampleRate, SampleFormat format);
    // A second holder of the same picture for a reader that must not be
    // able to change the original (a cache handing frames to hosts): it
    // shares the pixel buffers until the first data() call, which copies
    // them, so reading costs nothing and writing never reaches the source.
    static Kolm::Ref<AVFrameHolder> sharedCopyOf(const AVFrameHolder& source);

    // Copies the shared pixels first when this holder is a shared copy.
    uint8_t* data(int plane) override;

    AVFrame* frame() const override;

    // Describes the frame from its record after a producer filled it.
    void ajustFrameInfo(double aspect);

private:
    explicit AVFrameHolder(const FrameInfo& info, AVPixelFormat format);
    void xAdoptBuffer() { m_ownsBuffer = true; }

    struct FrameFree {
        void operator()(AVFrame* frame) const noexcept;
    };
    std::unique_ptr<AVFrame, FrameFree> m_frame;
    // Set for frames made from host memory: the one buffer behind plane 0 is
    // ours to free; otherwise the record's reference-counted buffers are.
    bool m_ownsBuffer = false;
    // Made by sharedCopyOf: the buffers may still be another holder's.
    bool m_copyOnWrite = false;
};

}  // namespace Pelto
