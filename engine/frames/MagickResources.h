#pragma once

#include <cstdint>
#include <string>

namespace Pelto {

// The resources the engine lets ImageMagick use, set once after the image
// library starts and undone before it stops.
//
// ImageMagick keeps a decoded picture in its own cache of floating-point
// pixels (16 bytes a pixel): in memory up to the memory limit, then in a
// file it maps, then in a plain file. The engine asks for
//   memory 256 MiB, map 512 MiB, disk 4 GiB, width and height 65500,
// and the system's policy (Debian's caps memory at 256 MiB, map at 512 MiB,
// disk at 1 GiB, width and height at 16384) can only lower these, never
// raise them. The cache files go to a directory of their own (mode 0700)
// that is removed when the library stops.
//
// The memory budget of a still picture: JPEG (with or without an RGB colour
// profile), 8-bit PNG and still WebP files at full size never reach that
// cache: their own libraries decode them straight into the engine's 8-bit
// picture (3 or 4 bytes a pixel, the only full-size buffer), with a row or
// a compressed piece of the file besides, and 64 MB at most of remembered
// colours for a profile. Their size is bounded only by memory for that
// picture (12000 x 8400 as RGB: 300 MB). JPEG proxies are decoded at
// reduced size; PNG and WebP proxies of pictures larger than the cache's
// memory share (about 16 megapixels) are decoded whole into that picture
// and scaled down from it. Other formats, and the PNG and WebP files those
// libraries leave to ImageMagick (16-bit, with a profile, turned), must fit
// the cache: about 60 megapixels under Debian's policy, beyond which the
// request fails with ImageMagick's "cache resources exhausted", naming the
// file.
class MagickResources {
public:
    static constexpr uint64_t kMemory = uint64_t(256) << 20;
    static constexpr uint64_t kMap = uint64_t(512) << 20;
    static constexpr uint64_t kDisk = uint64_t(4) << 30;
    static constexpr uint64_t kSide = 65500;

    // Applies the limits and makes the private cache directory. Problems
    // are logged as warnings: ImageMagick still works with its defaults.
    static void start();
    // Removes the cache directory with whatever is left in it.
    static void stop();

    // The private directory for ImageMagick's cache files; empty when none
    // could be made.
    static std::string cacheDirectory();
};

}  // namespace Pelto
