#pragma once

#include "engine/interface/IMediaFile.h"
#include "foundation/base/Export.h"
#include "foundation/files/Path.h"

namespace Pelto {

// Common base of the concrete file classes: it holds the path the object was
// opened with.
class PELTO_API AbstractMediaFile : public virtual IMediaFile {
public:
    explicit AbstractMediaFile(const Kolm::Path& path) : m_path(path) {}
    ~AbstractMediaFile() override;

    const Kolm::Path& path() override { return m_path; }

private:
    Kolm::Path m_path;
};

}  // namespace Pelto
