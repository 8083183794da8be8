#pragma once

#include "engine/frames/AVPictureHolder.h"
#include "engine/pipeline/AVFrameGenerator.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"

namespace Pelto {

// A frame generator that handles frames: every frame goes through
// filterFrame and what comes out travels on to the destinations.
class PELTO_API AVFrameFilter : public AVFrameGenerator {
public:
    using AVFrameGenerator::AVFrameGenerator;

    Type type() const override { return FrameFilter; }

    // Frames go through filterFrame; everything else to the generator. When
    // the incoming frame wants an answer, the destinations' answer to the
    // filtered frame (or success when nothing travels on) becomes it.
    void onMessage(NodeMsg& msg) override;

    // The frame to pass on, or null to pass nothing on.
    virtual Kolm::Ref<AVPictureHolder> filterFrame(FrameMsg& msg) = 0;

    // The nearest video or audio decoder above this node; errLogicAlgorithm
    // when there is none.
    AVNode* decoder() const;
};

}  // namespace Pelto
