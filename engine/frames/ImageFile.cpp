/*
 * Opens picture files for the direct decoders and builds failure text in ImageMagick's shape, so
 * opening errors and decoding errors read alike.
 */
#include "engine/frames/ImageFile.h"

#include <cerrno>

#include "foundation/base/Error.h"

namespace Pelto {

ImageFilePtr openImageFile(const std::string& fileName) {
    ImageFilePtr file(std::fopen(fileName.c_str(), "rbe"));
    if (!file) {
        Kolm::Error error;
        error.lastSysErr(Kolm::String());
        // A missing file maps to FileNotFound; other failures keep errno as the error code.
        throw Kolm::Error(errno == ENOENT ? int(Kolm::Error::FileNotFound) : errno,
                          namedImageError(fileName, "unable to open image `", error.text().c_str()));
    }
    return file;
}

Kolm::String namedImageError(const std::string& fileName, const char* what, const char* text) {
    return Kolm::String(what) + Kolm::String::fromLocalMultiByte(fileName.c_str()) + Kolm::String("': ") +
           Kolm::String::fromLocalMultiByte(text);
}

}  // namespace Pelto
