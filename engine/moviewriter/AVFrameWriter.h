#pragma once

#include <atomic>

#include "engine/interface/IMediaWriter.h"
#include "engine/pipeline/AVFrameFilter.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"
#include "foundation/base/String.h"

namespace Pelto {

// A diagnostic node: stores every frame that reaches it as a JPEG file,
// "frameN.jpg" in its directory (N counts across the process from 1), and
// passes nothing on. The frames must already be packed rgb24 (put an RGB
// conversion before it); the JPEG writer's error says otherwise. The engine
// places it nowhere by itself.
class PELTO_API AVFrameWriter : public AVFrameFilter {
public:
    explicit AVFrameWriter(AVNode* parent, const Kolm::String& directory = Kolm::String("./../pics"));

    Kolm::Ref<AVPictureHolder> filterFrame(FrameMsg& msg) override;

private:
    static std::atomic<int> gl_nFrameCounter;
    Kolm::Ref<IMediaWriter> m_jpeg;
    Kolm::String m_directory;
};

}  // namespace Pelto
