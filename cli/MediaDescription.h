#pragma once

#include <string>
#include <vector>

#include "engine/interface/IMediaFile.h"
#include "engine/interface/IPelto.h"
#include "foundation/files/Path.h"

namespace PeltoCli {

// What the engine finds in one file: the facts `pelto info` prints and the
// Python package's `movie.info` hands out. Both build them here, through
// the public interface only, so the two never disagree.
struct MediaDescription {
    struct Frame {
        int width, height, pixelFormat, channels;
    };

    // One stream as the host shows it: the main description plus the exact
    // facts of its second view.
    struct Stream {
        int index = -1;
        std::string codec, codecName;
        double bitRate = 0, startTime = 0, duration = -1;
        long long count = -1;
        // video
        int width = 0, height = 0;
        std::string pixelFormat;
        int rateNum = 0, rateDen = 1;
        double pixelAspect = 1.0;
        // audio
        int sampleRate = 0, channels = 0;
        std::string sampleFormat, channelLayout;

        double fps() const { return rateNum > 0 ? double(rateNum) / rateDen : 0.0; }
    };

    std::string name;  // the file as the caller named it
    Pelto::IMediaFile::Provider provider = Pelto::IMediaFile::UnknownProvider;
    std::string providerName;
    Pelto::IMediaFile::MediaType type = Pelto::IMediaFile::MediaImage;
    int formatCode = 0;
    long long frameCount = -1;  // -1 for a sound file
    std::vector<Frame> frames;  // stills only
    std::vector<Stream> video, audio;

    // Opens `path` without playing its sound and describes it; `name` is
    // how the caller wrote the path. Throws the engine's error.
    static MediaDescription of(Pelto::IPelto& engine, const Kolm::Path& path, const std::string& name);

    // One JSON object on one line.
    std::string json() const;
};

const char* mediaTypeName(Pelto::IMediaFile::MediaType type);

}  // namespace PeltoCli
