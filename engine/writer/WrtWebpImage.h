#pragma once

#include "engine/writer/WrtImageBase.h"
#include "foundation/Export.h"

namespace Pelto {

// Writes one packed 24-bit RGB or 32-bit RGBA frame as a lossy WebP of
// quality 70 (alpha kept in its own chunk). `alpha` only shapes
// defaultWriteFormat.
class PELTO_API WrtWebpImage : public WrtImageBase {
public:
    static constexpr float Quality = 70.0f;

    explicit WrtWebpImage(bool alpha);
    ~WrtWebpImage() override;

protected:
    void xEncode(const std::string& fileName, const Picture& picture) override;
};

}  // namespace Pelto
