#pragma once

#include <string>

#include "engine/interface/IFrameInfo.h"
#include "engine/interface/IPelto.h"
#include "foundation/files/Path.h"
#include "foundation/base/Ref.h"

namespace PeltoCli {

// Writes a frame as JPEG, PNG or WebP, chosen by the file name's extension,
// converting it to what the writer takes first. PNG and WebP keep the alpha
// channel of a frame that has any transparency.
class ImageSaver {
public:
    enum class Kind { Jpeg, Png, Webp };

    explicit ImageSaver(Kolm::Ref<Pelto::IPelto> engine) : m_engine(std::move(engine)) {}

    // The kind for a file name; a usage error for any other extension.
    static Kind kindOf(const std::string& fileName);
    static const char* nameOf(Kind kind);

    // quality 0 keeps the writer's own.
    void save(const Kolm::Ref<Pelto::IFrame>& frame, const Kolm::Path& path, Kind kind, int quality = 0);

private:
    static bool hasTransparency(const Pelto::IFrame& frame);

    Kolm::Ref<Pelto::IPelto> m_engine;
};

}  // namespace PeltoCli
