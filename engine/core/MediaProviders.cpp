#include "engine/core/MediaProviders.h"

#include <cstring>

#include "foundation/base/Error.h"

namespace Pelto {

const MediaProviders::FormatCode MediaProviders::gl_arrFormatCode[27] = {
    {"TIF", 1},  {"TIFF", 1}, {"TIFF64", 1}, {"JPG", 2},  {"JPEG", 2},  {"PNG", 3},  {"PNG24", 3},
    {"PNG32", 3}, {"PNG8", 3}, {"TGA", 5},    {"GIF", 6},  {"GIF87", 6}, {"BMP", 7},  {"BMP2", 7},
    {"BMP3", 7}, {"EXR", 8},  {"DPX", 9},    {"CIN", 13}, {"CR2", 15},  {"CRW", 16}, {"RAF", 17},
    {"DCR", 18}, {"MRW", 19}, {"NEF", 20},   {"ORF", 21}, {"PEF", 22},  {"X3F", 23},
};

namespace {

// "mkv" stands twice in the movie list; hosts have seen it that way.
const char* const kImageExtensions[] = {"tif", "tiff", "jpg", "jpeg", "png", "tga", "gif", "bmp",
                                        "exr", "dpx",  "arw", "cin",  "cr2", "crw", "raf", "dcr",
                                        "mrw", "nef",  "orf", "pef",  "x3f", "webp"};
// After the first 19, the names people give what cameras, recorders and
// encoders write: bare H.264 and HEVC streams, MPEG transport streams
// (broadcast recordings, AVCHD and Blu-ray clips) and raw YUV4MPEG video.
// New ones go at the end, so the older entries keep their places.
const char* const kMediaExtensions[] = {"mov",  "avi",  "wmv", "mp4",  "mkv",  "flv",  "m4v", "m2v", "mpg",
                                        "mpeg", "mxf",  "asf", "mkv",  "webm", "wav",  "aif", "aiff", "mp3",
                                        "ogg",  "h264", "264", "h265", "hevc", "ts",   "m2ts", "mts", "y4m"};

}  // namespace

std::vector<IMediaFile::Provider> MediaProviders::providerList() {
    return {IMediaFile::ImageProvider, IMediaFile::MediaProvider};
}

Kolm::String MediaProviders::providerName(IMediaFile::Provider provider) {
    switch (provider) {
        case IMediaFile::MediaProvider:
            return Kolm::String(Kolm::LatinConst("Generic Media file"));
        case IMediaFile::ImageProvider:
            return Kolm::String(Kolm::LatinConst("Generic Image file"));
        case IMediaFile::UnknownProvider:
            return Kolm::String(Kolm::LatinConst("Unknown media format"));
    }
    return Kolm::String(Kolm::LatinConst(""));
}

std::vector<Kolm::String> MediaProviders::formatExtensions(IMediaFile::Provider provider) {
    std::vector<Kolm::String> list;
    switch (provider) {
        case IMediaFile::ImageProvider:
            for (const char* ext : kImageExtensions) list.emplace_back(Kolm::LatinConst(ext));
            return list;
        case IMediaFile::MediaProvider:
            for (const char* ext : kMediaExtensions) list.emplace_back(Kolm::LatinConst(ext));
            return list;
        case IMediaFile::UnknownProvider:
            return list;
    }
    throw Kolm::Error(1, Kolm::String(Kolm::LatinConst("Incorrect media format code: %1")).a(int(provider), "d"));
}

int32_t MediaProviders::formatCodeOf(const char* magickName) {
    if (!magickName) return 0;
    for (const FormatCode& row : gl_arrFormatCode)
        if (std::strcmp(row.name, magickName) == 0) return row.code;
    return 0;
}

}  // namespace Pelto
