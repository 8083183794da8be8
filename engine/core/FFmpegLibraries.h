#pragma once

namespace Pelto {

// libavformat, libavcodec and libswresample are not linked with the engine
// but loaded the first time a movie or sound file needs them. Together they
// pull in some 130 further libraries (every codec, network and hardware
// layer FFmpeg was built with), and loading those took ~80 ms and ~28 MB
// at every start, paid by hosts that only touch still images. libavutil and
// libswscale stay linked: they are small and the still-image path uses them.
//
// The engine calls these libraries by their usual names; the definitions in
// FFmpegLibraries.cpp forward each call to the loaded library.
class FFmpegLibraries {
public:
    enum class Which { Format, Codec, Resample };

    // Address of the entry `name` of the library; loads the library on
    // first use. Throws Kolm::Error naming the library or the entry when
    // either is missing (a broken installation).
    static void* entry(Which library, const char* name);
};

}  // namespace Pelto
