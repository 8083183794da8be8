#pragma once

#include "engine/writer/IImageQuality.h"
#include "engine/writer/WrtImageBase.h"
#include "foundation/base/Export.h"

namespace Pelto {

// Writes one packed 24-bit RGB frame as a baseline JPEG, quality 95 unless
// the host chose another.
class PELTO_API wrtJpegImage : public WrtImageBase, public virtual IImageQuality {
public:
    static constexpr int Quality = 95;

    wrtJpegImage();
    ~wrtJpegImage() override;

    void setQuality(int quality) override;
    int quality() const override { return m_quality; }

protected:
    void xEncode(const Picture& picture, OutputFile& output) override;

private:
    int m_quality = Quality;
};

}  // namespace Pelto
