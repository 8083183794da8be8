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
class MagickRecords {
public:
    // fileName is handed to ImageMagick as it stands; the caller makes sure it
    // names a plain file (see picMagickImage). Only the first image of a
    // multi-image file is asked for.
    explicit MagickRecords(const std::string& fileName);
    ~MagickRecords();
    MagickRecords(const MagickRecords&) = delete;
    MagickRecords& operator=(const MagickRecords&) = delete;

    // The header only, or the whole picture; failures throw the error made
    // from the exception record.
    MagickImagePtr ping();
    MagickImagePtr read();

    ExceptionInfo* exception() const { return m_exception; }

    // ImageMagick's exception record as an error: code 2 when the file could
    // not be opened, 6012 otherwise; the message lists every reason (with
    // its description) on its own line.
    static Kolm::Error toError(const ExceptionInfo* exception);

private:
    ExceptionInfo* m_exception = nullptr;
    ImageInfo* m_info = nullptr;
};

}  // namespace Pelto
