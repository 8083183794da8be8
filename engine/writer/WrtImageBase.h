#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/interface/IFrameInfo.h"
#include "engine/interface/IMediaWriter.h"
#include "engine/writer/IImageAlphaDrop.h"
#include "foundation/base/Descriptor.h"
#include "foundation/base/Export.h"
#include "foundation/base/Error.h"
#include "foundation/files/Path.h"
#include "foundation/base/Ref.h"

namespace Pelto {

// What the three still-image writers share: they hold at most one frame,
// accept only packed 8-bit RGB (or RGBA) in one plane, and write the held
// frame to a path on request. The frame stays held after writing, so a host
// can retry elsewhere after a failure. With setDropAlpha an rgba frame is
// written as the rgb picture it holds, by every writer.
//
// A file that was already there is never written in place: the picture is
// encoded straight into a temporary file beside the target, renamed over it
// only once it is complete and on disk. A write that fails (full disk,
// file-size limit, lost device) leaves the previous file as it was and no
// temporary behind.
class PELTO_API WrtImageBase : public virtual IMediaWriter, public virtual IImageAlphaDrop {
public:
    ~WrtImageBase() override;

    // Packed rgb24, or rgba (102) when the writer was made for alpha.
    Kolm::Ref<IFrameInfo> defaultWriteFormat() const override;
    void appendFrame(Kolm::Ref<IFrame> frame) override;
    int64_t frameCount() const override { return 0; }
    void clearFrameList() override { m_frame = nullptr; }
    // Throws when no frame is held.
    void writeToFile(const Kolm::Path& path) override;

    void setDropAlpha(bool drop) override { m_dropAlpha = drop; }
    bool dropsAlpha() const override { return m_dropAlpha; }

    // Puts `size` bytes at `path` as one complete file, or fails leaving
    // whatever was there untouched (see OutputFile).
    static void replaceFile(const Kolm::Path& path, const uint8_t* data, size_t size);

    // One frame to encode: rows of width x channels bytes, each starting
    // lineSize bytes after the previous one. With dropAlpha the rows are
    // rgba and the file gets only their first three channels.
    struct Picture {
        const uint8_t* data;
        int width;
        int height;
        int channels;
        int lineSize;
        bool dropAlpha = false;

        // Channels the file holds.
        int outputChannels() const { return dropAlpha ? 3 : channels; }
    };

    // The file an encoder writes as it goes, so no encoded copy of the
    // whole picture is held in memory. A regular file is written under a
    // private temporary name beside the target and renamed over it by
    // commit() once complete and on disk; dropped uncommitted, the
    // temporary is removed and the previous file stays as it was. A
    // regular file keeps its permissions; a link keeps pointing at the file
    // it names, which gets the bytes; a target that is no regular file (a
    // device, a pipe) is written directly, as there is nothing there to
    // lose. Failures carry the system's error number and reason and the
    // path.
    class OutputFile {
    public:
        // Opens the temporary (or the device); throws when it cannot.
        explicit OutputFile(const Kolm::Path& path);
        ~OutputFile();
        OutputFile(const OutputFile&) = delete;
        OutputFile& operator=(const OutputFile&) = delete;

        // Never throws, as the C encoders call it from their callbacks:
        // false once a write failed; the failure is kept for commit().
        bool write(const void* bytes, size_t count) noexcept;
        bool failed() const { return m_error != 0; }
        // Makes the file the target's; throws the first failure instead.
        void commit();
        // Throws the write failure that failed() reports.
        [[noreturn]] void throwFailure() const;

    private:
        bool xFlush() noexcept;

        Kolm::Path m_path;
        Kolm::Descriptor m_directory;
        Kolm::Descriptor m_file;
        std::string m_temporary;  // empty when writing a device directly
        std::string m_base;       // the target's name inside m_directory
        bool m_existing = false;
        unsigned m_mode = 0;
        unsigned m_uid = 0, m_gid = 0;
        int m_error = 0;
        // Small writes (chunk headers, a coder's short buffers) are
        // gathered into one system call.
        std::unique_ptr<uint8_t[]> m_buffer;
        size_t m_buffered = 0;
    };

protected:
    WrtImageBase(bool alpha, const char* formatName, bool acceptsAlpha);

    // Encodes the picture into `output` as it goes. Encoding failures throw
    // the writer's own error; when a write failed, output.throwFailure().
    virtual void xEncode(const Picture& picture, OutputFile& output) = 0;

private:
    void xCheckFormat(const IFrame& frame) const;

    Kolm::Ref<IFrame> m_frame;
    bool m_alpha;
    const char* m_formatName;  // "JPEG", "PNG", "WebP": part of the messages
    bool m_acceptsAlpha;
    bool m_dropAlpha = false;
};

}  // namespace Pelto
