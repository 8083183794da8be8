#pragma once

#include <atomic>

#include "engine/moviewriter/AVMediaContextWriter.h"
#include "engine/pipeline/AVNode.h"
#include "engine/pipeline/Controller.h"
#include "foundation/base/Export.h"
#include "foundation/base/Ref.h"
#include "foundation/files/Path.h"
#include "foundation/base/String.h"
#include "foundation/threads/SyncSimpleEvent.h"

namespace Pelto {

// The root of a movie writer's tree: owns the output container and runs the
// filters and encoders below it on its thread "av_writer", whose queue holds
// up to 50 frames.
//
// Remote messages it serves:
// - WriteFrame (RemoteFrameMsg): the frame goes to every stream's filter and
//   is encoded by the encoder of its kind.
// - Stop (RemoteCommandMsg): the host is done. Every filter passes on what it
//   still holds, every encoder drains, the trailer is written and the file
//   closed. Messages are served in order, so every frame queued before it is
//   in the file. The answer is the first failure of the whole writing.
class PELTO_API AVWriter : public AVRootNode {
public:
    // Opens the output (header written) and starts the thread; errTimeout
    // "Wait for AVWriter failed" when the thread does not start in 60 s.
    AVWriter(const Kolm::Path& path, const Kolm::String& options, const Kolm::Ref<Controller>& controller);
    ~AVWriter() override;

    void onThreadStarted() override;
    void onMessage(NodeMsg& msg) override;

    Kolm::Ref<AVMediaContextWriter> mediaContext() const { return m_context; }
    bool isStarted() const { return m_started.load(); }

private:
    void xWriteFrame(RemoteFrameMsg& msg);
    void xFinish(RemoteCommandMsg& msg);

    Kolm::Ref<AVMediaContextWriter> m_context;
    std::atomic<bool> m_started{false};
    Kolm::SyncSimpleEvent m_startedEvent{false};
};

}  // namespace Pelto
