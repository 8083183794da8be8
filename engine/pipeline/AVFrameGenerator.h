#pragma once

#include "engine/pipeline/AVNode.h"
#include "foundation/base/Export.h"

namespace Pelto {

// Every node below a root: one upstream node, local commands passed on to its
// own destinations after the node has reacted to them. The hooks are empty by
// default; decoders, caches and filters override what concerns them.
class PELTO_API AVFrameGenerator : public AVNode {
public:
    // Takes the source's controller and appends itself to the end of the
    // source's destinations, so the source owns it from here on.
    AVFrameGenerator(const char* name, AVNode* source);

    AVNode* source() const override { return m_sourceNode; }
    AVNode* parent() const override { return m_sourceNode; }

    // Local commands only: the matching hook, then a copy of the command to
    // every destination. Any other kind is a logic error ("Invalid packet
    // type: N").
    void onMessage(NodeMsg& msg) override;

    virtual void onStopRequest();
    virtual void onFlushContext(double time);
    virtual void onFinalPrepare();
    virtual void onStartPlay();

    // Unlinks this node from its source (for a constructor that fails after
    // the base has linked it, so the source does not delete it twice).
    void removeMeFromDestinations();

private:
    AVNode* m_sourceNode;
};

}  // namespace Pelto
