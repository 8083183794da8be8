#pragma once

#include <cstddef>

namespace Pelto {

// The built-in sRGB IEC 61966-2.1 colour profile: every image that carries
// an embedded profile is transformed to it, so hosts always get sRGB pixels.
class SrgbProfile {
public:
    static const unsigned char* data();
    static size_t size();
};

}  // namespace Pelto
