#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Pelto {

// Turns 8-bit RGB rows tagged with an embedded colour profile into the
// engine's built-in sRGB, a row at a time, with the numbers ImageMagick's
// own conversion uses: samples widened to its floating-point quantum,
// transformed by lcms2 in double precision with the perceptual intent and
// high-resolution precalculation (no black point compensation), and
// rounded back to 8 bits as every picture leaving the engine is. The result
// is bit for bit the picture ImageMagick makes, without its full-size
// floating-point copy.
class IccTransform {
public:
    // Null when the profile is not an RGB profile lcms2 can use (the caller
    // then leaves the file to ImageMagick). A profile identical to the
    // built-in sRGB gives a transform that copies.
    static std::unique_ptr<IccTransform> toSrgb(const uint8_t* profile, size_t size);
    ~IccTransform();
    IccTransform(const IccTransform&) = delete;
    IccTransform& operator=(const IccTransform&) = delete;

    // Converts `count` pixels of packed 8-bit RGB from `in` to `out` (which
    // may be the same memory).
    void apply(const uint8_t* in, uint8_t* out, size_t count);

private:
    IccTransform() = default;

    void* m_transform = nullptr;  // the lcms2 transform; null for the identical profile
    std::vector<double> m_in, m_out;
};

}  // namespace Pelto
