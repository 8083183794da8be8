#pragma once

#include "engine/writer/IImageQuality.h"
#include "engine/writer/WrtImageBase.h"
#include "foundation/base/Export.h"

namespace Pelto {

// Writes one packed 24-bit RGB or 32-bit RGBA frame as a lossy WebP,
// quality 70 unless the host chose another (alpha kept in its own chunk).
// `alpha` only shapes defaultWriteFormat.
class PELTO_API WrtWebpImage : public WrtImageBase, public virtual IImageQuality {
public:
    static constexpr int Quality = 70;

    explicit WrtWebpImage(bool alpha);
    ~WrtWebpImage() override;

    void setQuality(int quality) override;
    int quality() const override { return m_quality; }

protected:
    void xEncode(const Picture& picture, OutputFile& output) override;

private:
    int m_quality = Quality;
};

}  // namespace Pelto
