#include "engine/frames/IccTransform.h"

#include <cstring>

#include <lcms2.h>

#include "engine/frames/MagickPixels.h"
#include "engine/frames/SrgbProfile.h"

namespace Pelto {

namespace {

// ImageMagick's floating-point quantum: an 8-bit sample is value x 257.
constexpr double kQuantumRange = 65535.0;
constexpr double kQuantumScale = 1.0 / kQuantumRange;

struct ProfileClose {
    void operator()(void* profile) const noexcept { cmsCloseProfile(static_cast<cmsHPROFILE>(profile)); }
};
using ProfilePtr = std::unique_ptr<void, ProfileClose>;

// lcms2 reports a profile it cannot use through its log; the caller sees
// the null result and hands the file to ImageMagick, which says why.
void quiet(cmsContext, cmsUInt32Number, const char*) {}

}  // namespace

std::unique_ptr<IccTransform> IccTransform::toSrgb(const uint8_t* profile, size_t size) {
    if (!profile || size == 0) return nullptr;
    std::unique_ptr<IccTransform> transform(new IccTransform);
    // The built-in profile itself: ImageMagick leaves such pixels as they are.
    if (size == SrgbProfile::size() && std::memcmp(profile, SrgbProfile::data(), size) == 0) return transform;
    static const bool silenced = (cmsSetLogErrorHandler(quiet), true);
    (void)silenced;
    ProfilePtr source(cmsOpenProfileFromMem(profile, cmsUInt32Number(size)));
    if (!source || cmsGetColorSpace(source.get()) != cmsSigRgbData) return nullptr;
    ProfilePtr target(cmsOpenProfileFromMem(SrgbProfile::data(), cmsUInt32Number(SrgbProfile::size())));
    if (!target || cmsGetColorSpace(target.get()) != cmsSigRgbData) return nullptr;
    transform->m_transform = cmsCreateTransform(source.get(), TYPE_RGB_DBL, target.get(), TYPE_RGB_DBL,
                                                INTENT_PERCEPTUAL, cmsFLAGS_HIGHRESPRECALC);
    if (!transform->m_transform) return nullptr;
    return transform;
}

IccTransform::~IccTransform() {
    if (m_transform) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(m_transform));
}

void IccTransform::apply(const uint8_t* in, uint8_t* out, size_t count) {
    if (!m_transform) {
        if (in != out) std::memmove(out, in, count * 3);
        return;
    }
    m_in.resize(count * 3);
    m_out.resize(count * 3);
    for (size_t i = 0; i < count * 3; ++i) m_in[i] = kQuantumScale * double(float(257.0 * in[i]));
    cmsDoTransform(static_cast<cmsHTRANSFORM>(m_transform), m_in.data(), m_out.data(), cmsUInt32Number(count));
    for (size_t i = 0; i < count * 3; ++i)
        out[i] = MagickPixels::quantumToByte(float(kQuantumRange * m_out[i]));
}

}  // namespace Pelto
