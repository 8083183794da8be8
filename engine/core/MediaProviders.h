#pragma once

#include <cstdint>
#include <vector>

#include "engine/interface/IMediaFile.h"
#include "foundation/base/Export.h"
#include "foundation/base/String.h"

namespace Pelto {

// The engine's two providers, their names and the file-name extensions each
// accepts, and the image format codes hosts see through formatCode().
class PELTO_API MediaProviders {
public:
    struct FormatCode {
        char name[20];  // ImageMagick's format name, NUL-padded
        int32_t code;
    };
    static const FormatCode gl_arrFormatCode[27];

    static std::vector<IMediaFile::Provider> providerList();
    static Kolm::String providerName(IMediaFile::Provider provider);
    static std::vector<Kolm::String> formatExtensions(IMediaFile::Provider provider);
    // The code of ImageMagick's format name (exact, case-sensitive), 0 when
    // the name has no row.
    static int32_t formatCodeOf(const char* magickName);
};

}  // namespace Pelto
