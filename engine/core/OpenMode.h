#pragma once

#include "foundation/base/Export.h"
#include "foundation/base/String.h"
#include "foundation/base/VarMap.h"

namespace Pelto {

// The options of an open call: 'key=value' entries separated by ';'. Typed
// lookups never throw for a value that does not convert: they return what
// the conversion gives (0).
class PELTO_API OpenMode : public Kolm::VarMap {
public:
    OpenMode() = default;
    explicit OpenMode(const Kolm::String& options);
    ~OpenMode() override;

    // The value as a number; the fallback when the key is missing or empty.
    double numberValue(const char* key, double fallback) const;
    // The value as a base-10 integer; the fallback when missing or empty.
    int intValue(const char* key, int fallback) const;
};

// Stream selectors of an open call.
enum StreamSelector : int { BestStream = -1, NoStream = -2 };

// "best" (also when the key is missing or empty) gives -1, "none" -2, anything else
// is read as an explicit stream index in the container.
PELTO_API int parseStreamIndex(const OpenMode& mode, const char* key);

}  // namespace Pelto
