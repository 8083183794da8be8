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
// floating-point copy. Each colour is transformed once and remembered (a
// table of 64 MB at most, of which only the pages holding colours that
// occur are used).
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

    struct FreeDeleter {
        void operator()(uint32_t* block) const noexcept;
    };

    void* m_context = nullptr;    // the lcms2 context the profiles and the transform belong to
    void* m_transform = nullptr;  // the lcms2 transform; null for the identical profile
    // The result for every 8-bit colour met so far (bit 24 set once known):
    // the double-precision transform costs far more than a look-up, and a
    // photograph repeats its colours many times over. Its pages are only
    // touched where colours occur.
    std::unique_ptr<uint32_t, FreeDeleter> m_known;
    std::vector<double> m_in, m_out;
    std::vector<uint32_t> m_pending;  // pixel index x 2^24 + colour, for the colours not yet known
};

}  // namespace Pelto
