#pragma once

#include "engine/writer/WrtImageBase.h"
#include "foundation/Export.h"

namespace Pelto {

// Writes one packed 24-bit RGB frame as a baseline JPEG of quality 95.
class PELTO_API wrtJpegImage : public WrtImageBase {
public:
    static constexpr int Quality = 95;

    wrtJpegImage();
    ~wrtJpegImage() override;

protected:
    void xEncode(const std::string& fileName, const Picture& picture) override;
};

}  // namespace Pelto
