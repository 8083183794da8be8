#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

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
//
// A file that was already there is never written in place: the picture is
// encoded in memory, written to a temporary file beside the target and
// renamed over it only once it is complete and on disk. A write that fails
// (full disk, file-size limit, lost device) leaves the previous file as it
// was and no temporary behind.
class PELTO_API WrtImageBase : public virtual IMediaWriter {
public:
    ~WrtImageBase() override;

    // Packed rgb24, or rgba (102) when the writer was made for alpha.
    Kolm::Ref<IFrameInfo> defaultWriteFormat() const override;
    void appendFrame(Kolm::Ref<IFrame> frame) override;
    int64_t frameCount() const override { return 0; }
    void clearFrameList() override { m_frame = nullptr; }
    // Throws when no frame is held.
    void writeToFile(const Kolm::Path& path) override;

    // Puts `size` bytes at `path` as one complete file, or fails leaving
    // whatever was there untouched (see above). A regular file keeps its
    // permissions; a link keeps pointing at the file it names, which gets
    // the bytes; a target that is no regular file (a device, a pipe) is
    // written directly, as there is nothing there to lose. Failures carry
    // the system's error number and reason and the path.
    static void replaceFile(const Kolm::Path& path, const uint8_t* data, size_t size);

    // A whole encoded file, in memory the encoding library (or OutputBuffer)
    // allocated, freed with the matching function.
    struct Encoded {
        std::unique_ptr<uint8_t, void (*)(void*)> bytes{nullptr, &std::free};
        size_t size = 0;
    };

    // A growing malloc'ed buffer the C encoders' output callbacks fill. Its
    // calls never throw: an exception must not cross the C libraries.
    class OutputBuffer {
    public:
        OutputBuffer() = default;
        ~OutputBuffer() { std::free(m_data); }
        OutputBuffer(const OutputBuffer&) = delete;
        OutputBuffer& operator=(const OutputBuffer&) = delete;

        // Room for at least `more` bytes after size(); false when memory
        // runs out.
        bool reserve(size_t more) noexcept;
        bool append(const void* bytes, size_t count) noexcept;
        uint8_t* data() const { return m_data; }
        size_t size() const { return m_size; }
        size_t capacity() const { return m_capacity; }
        // For callers that wrote into the reserved room directly.
        void setSize(size_t size) { m_size = size; }
        // The bytes written so far, handed over.
        Encoded release() noexcept;

    private:
        uint8_t* m_data = nullptr;
        size_t m_size = 0;
        size_t m_capacity = 0;
    };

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

    // The picture as a complete file in memory; encoding failures throw the
    // writer's own error.
    virtual Encoded xEncode(const Picture& picture) = 0;

private:
    void xCheckFormat(const IFrame& frame) const;

    Kolm::Ref<IFrame> m_frame;
    bool m_alpha;
    const char* m_formatName;  // "JPEG", "PNG", "WebP": part of the messages
    bool m_acceptsAlpha;
};

}  // namespace Pelto
