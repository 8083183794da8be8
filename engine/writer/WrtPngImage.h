#pragma once

#include "engine/writer/WrtImageBase.h"
#include "foundation/base/Export.h"

namespace Pelto {

// Writes one packed 24-bit RGB (colour type 2) or 32-bit RGBA (colour type 6)
// frame as an 8-bit PNG. `alpha` only shapes defaultWriteFormat.
class PELTO_API WrtPngImage : public WrtImageBase {
public:
    explicit WrtPngImage(bool alpha);
    ~WrtPngImage() override;

protected:
    Encoded xEncode(const Picture& picture) override;
};

}  // namespace Pelto
