#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "foundation/base/String.h"

namespace Pelto {

// The file of a picture that one of the direct decoders (JPEG, PNG, WebP)
// reads, closed on every path out of it.
struct ImageFileClose {
    void operator()(FILE* file) const noexcept { std::fclose(file); }
};
using ImageFilePtr = std::unique_ptr<FILE, ImageFileClose>;

// Opens `fileName` for reading; throws the system's reason worded as
// ImageMagick words it ("unable to open image `<file>': <reason>", code 2
// for a missing file), so a host sees one kind of message whichever decoder
// reads the picture.
ImageFilePtr openImageFile(const std::string& fileName);

// what + file name + "': " + text, the shape of ImageMagick's failures.
// Built by concatenation: a name may itself contain "%1"-like text.
Kolm::String namedImageError(const std::string& fileName, const char* what, const char* text);

}  // namespace Pelto
