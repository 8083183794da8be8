#include "engine/frames/IccTransform.h"

#include <cstdlib>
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
    // A context of its own keeps the quiet log handler away from
    // ImageMagick's use of the same library.
    transform->m_context = cmsCreateContext(nullptr, nullptr);
    if (!transform->m_context) return nullptr;
    cmsContext context = static_cast<cmsContext>(transform->m_context);
    cmsSetLogErrorHandlerTHR(context, quiet);
    ProfilePtr source(cmsOpenProfileFromMemTHR(context, profile, cmsUInt32Number(size)));
    if (!source || cmsGetColorSpace(source.get()) != cmsSigRgbData) return nullptr;
    ProfilePtr target(cmsOpenProfileFromMemTHR(context, SrgbProfile::data(), cmsUInt32Number(SrgbProfile::size())));
    if (!target || cmsGetColorSpace(target.get()) != cmsSigRgbData) return nullptr;
    transform->m_transform = cmsCreateTransformTHR(context, source.get(), TYPE_RGB_DBL, target.get(), TYPE_RGB_DBL,
                                                   INTENT_PERCEPTUAL, cmsFLAGS_HIGHRESPRECALC);
    if (!transform->m_transform) return nullptr;
    // calloc maps a block this large fresh from the system, already zero and
    // not yet touched.
    transform->m_known.reset(static_cast<uint32_t*>(std::calloc(size_t(1) << 24, sizeof(uint32_t))));
    if (!transform->m_known) return nullptr;
    return transform;
}

void IccTransform::FreeDeleter::operator()(uint32_t* block) const noexcept { std::free(block); }

IccTransform::~IccTransform() {
    if (m_transform) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(m_transform));
    if (m_context) cmsDeleteContext(static_cast<cmsContext>(m_context));
}

void IccTransform::apply(const uint8_t* in, uint8_t* out, size_t count) {
    if (!m_transform) {
        if (in != out) std::memmove(out, in, count * 3);
        return;
    }
    constexpr uint32_t kKnown = uint32_t(1) << 24;
    uint32_t* known = m_known.get();
    m_pending.clear();
    m_in.clear();
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = in + 3 * i;
        const uint32_t colour = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        const uint32_t result = known[colour];
        if (result & kKnown) {
            out[3 * i] = uint8_t(result >> 16);
            out[3 * i + 1] = uint8_t(result >> 8);
            out[3 * i + 2] = uint8_t(result);
            continue;
        }
        m_pending.push_back(colour);
        m_pending.push_back(uint32_t(i));
        // ImageMagick's quantum of an 8-bit sample, scaled to 0-1 as it
        // hands it to lcms2.
        for (int c = 0; c < 3; ++c) m_in.push_back(kQuantumScale * double(float(257.0 * p[c])));
    }
    const size_t misses = m_pending.size() / 2;
    if (misses == 0) return;
    m_out.resize(misses * 3);
    cmsDoTransform(static_cast<cmsHTRANSFORM>(m_transform), m_in.data(), m_out.data(), cmsUInt32Number(misses));
    for (size_t j = 0; j < misses; ++j) {
        uint8_t* q = out + 3 * size_t(m_pending[2 * j + 1]);
        for (int c = 0; c < 3; ++c) q[c] = MagickPixels::quantumToByte(float(kQuantumRange * m_out[3 * j + size_t(c)]));
        known[m_pending[2 * j]] = kKnown | uint32_t(q[0]) << 16 | uint32_t(q[1]) << 8 | q[2];
    }
}

}  // namespace Pelto
