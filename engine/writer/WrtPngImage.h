#pragma once

#include "engine/writer/WrtImageBase.h"
#include "foundation/base/Export.h"

namespace Pelto {

// Writes one packed 24-bit RGB (colour type 2) or 32-bit RGBA (colour type 6)
// frame as an 8-bit PNG. `alpha` only shapes defaultWriteFormat. Rows are
// filtered and compressed a band at a time straight into the file.
class PELTO_API WrtPngImage : public WrtImageBase {
public:
    explicit WrtPngImage(bool alpha);
    ~WrtPngImage() override;

    // Rows filtered and handed to deflate at a time.
    static constexpr int BandRows = 16;

protected:
    void xEncode(const Picture& picture, OutputFile& output) override;
};

}  // namespace Pelto
