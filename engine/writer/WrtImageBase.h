#pragma once

#include <cstdint>
#include <string>

#include "engine/interface/IFrameInfo.h"
#include "engine/interface/IMediaWriter.h"
#include "foundation/base/Export.h"
#include "foundation/base/Error.h"
#include "foundation/files/Path.h"
#include "foundation/base/Ref.h"

namespace Pelto {

// What the three still-image writers share: they hold at most one frame,
// accept only packed 8-bit RGB (or RGBA) in one plane, and write the held
// frame to a path on request. The frame stays held after writing, so a host
// can retry elsewhere after a failure.
class PELTO_API WrtImageBase : public virtual IMediaWriter {
public:
    ~WrtImageBase() override;

    // Packed rgb24, or rgba (102) when the writer was made for alpha.
    Kolm::Ref<IFrameInfo> defaultWriteFormat() const override;
    void appendFrame(Kolm::Ref<IFrame> frame) override;
    int64_t frameCount() const override { return 0; }
    void clearFrameList() override { m_frame = nullptr; }
    // Nothing happens while no frame is held.
    void writeToFile(const Kolm::Path& path) override;

protected:
    WrtImageBase(bool alpha, const char* formatName, bool acceptsAlpha);

    // One frame to encode: rows of width x channels bytes, each starting
    // lineSize bytes after the previous one.
    struct Picture {
        const uint8_t* data;
        int width;
        int height;
        int channels;
        int lineSize;
    };
    virtual void xEncode(const std::string& fileName, const Picture& picture) = 0;

    // A failed write or close: the system's error number as the code, the
    // writer's text followed by the system's message.
    static Kolm::Error xWriteFailure(const Kolm::String& what, int sysError);

private:
    void xCheckFormat(const IFrame& frame) const;

    Kolm::Ref<IFrame> m_frame;
    bool m_alpha;
    const char* m_formatName;  // "JPEG", "PNG", "WebP": part of the messages
    bool m_acceptsAlpha;
};

}  // namespace Pelto
