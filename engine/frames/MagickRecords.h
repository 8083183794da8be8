#pragma once

#include <memory>
#include <string>

#include <magick/MagickCore.h>

#include "foundation/base/Error.h"

namespace Pelto {

struct MagickImageFree {
    // A read can hand back a list (pages, frames); the whole list is ours.
    void operator()(Image* image) const noexcept { DestroyImageList(image); }
};
// The one owner of an ImageMagick image (or image list).
using MagickImagePtr = std::unique_ptr<Image, MagickImageFree>;

// The records every ImageMagick request needs: an exception record and an
// image-info record naming one file. Each request makes its own, so distinct
// image objects can work on distinct threads; all are freed with this object.
//
// ImageMagick reports in two places (this exception record, and the image's
// own record for what a coder met while decoding) and rates every report.
// From ErrorException up the result is unusable and the request fails; a
// lesser report means the picture came through, perhaps damaged (a cut JPEG
// has grey rows), and it is logged as a warning. Every error and warning
// names the file.
class MagickRecords {
public:
    // fileName is handed to ImageMagick as it stands; the caller makes sure it
    // names a plain file (see picMagickImage). Only the first image of a
    // multi-image file is asked for.
    explicit MagickRecords(const std::string& fileName);
    ~MagickRecords();
    MagickRecords(const MagickRecords&) = delete;
    MagickRecords& operator=(const MagickRecords&) = delete;

    // The header only, or the whole picture, checked as check() does; no
    // image at all throws too.
    MagickImagePtr ping();
    MagickImagePtr read();
    // A coder setting for the next request ("jpeg:size" and the like).
    void setOption(const char* key, const std::string& value);

    ExceptionInfo* exception() const { return m_exception; }

    // Looks at what ImageMagick reported so far, here and in the image's own
    // record (image may be null): errors throw, warnings are logged once.
    void check(Image* image);
    // A step on the image that gave no result: throws the reasons
    // ImageMagick reported, or `what` when it reported none.
    [[noreturn]] void fail(Image* image, const char* what);
    // The first warning check() logged (naming the file), empty when none:
    // the picture came through but is not what the file should hold.
    const Kolm::String& firstWarning() const { return m_firstWarning; }

private:
    MagickImagePtr xChecked(Image* image, const char* what);

    std::string m_fileName;
    Kolm::String m_firstWarning;
    ExceptionInfo* m_exception = nullptr;
    ImageInfo* m_info = nullptr;
};

}  // namespace Pelto
