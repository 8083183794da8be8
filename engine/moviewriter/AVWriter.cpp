#include "engine/moviewriter/AVWriter.h"

#include "foundation/time/Timer.h"

namespace Pelto {

namespace {

constexpr int kQueueLimit = 50;
constexpr double kStartSeconds = 60.0;

}  // namespace

AVWriter::AVWriter(const Kolm::Path& path, const Kolm::String& options, const Kolm::Ref<Controller>& controller)
    : AVRootNode("writer", kQueueLimit, controller),
      m_context(Kolm::Ref<AVMediaContextWriter>(new AVMediaContextWriter(path, options))) {
    startup();
    if (!m_startedEvent.Wait(Kolm::Timer(kStartSeconds))) throw Kolm::errTimeout("Wait for AVWriter failed");
}

AVWriter::~AVWriter() {
    // The handlers below use the context: the thread must end while it is
    // still there.
    try {
        AVThreadedNode::shutdown();
    } catch (...) {
        // Nothing to report to from a destructor.
    }
}

void AVWriter::onThreadStarted() {
    initPriority();
    m_started = true;
    m_startedEvent.Set();
}

void AVWriter::onMessage(NodeMsg& msg) {
    if (msg.msgKind() == NodeMsg::KindRemoteFrame && msg.action == NodeMsg::WriteFrame) {
        xWriteFrame(msg.castToRemoteFrameMsg());
    } else if (msg.msgKind() == NodeMsg::KindRemoteCommand && msg.action == NodeMsg::Stop) {
        xFinish(msg.castToRemoteCommandMsg());
    } else {
        throw Kolm::errLogicAlgorithm("AVWriter::onMessage");
    }
}

void AVWriter::xWriteFrame(RemoteFrameMsg& remote) {
    FrameMsg local(remote.frame, remote.action, remote.frameTime, 1.0);
    local.wantResult = true;
    Kolm::Error result;
    // A frame that can't be converted (a broken picture, no memory) is the
    // host's to hear about; the writer's thread goes on serving.
    try {
        result = sendLocalMsg(local);
    } catch (const Kolm::Error& error) {
        result = error.code() != 0 ? error : Kolm::Error(1, error.text());
    }
    if (result.code() != 0) m_context->recordFailure(result);
    if (remote.isSent()) remote.setSendResult(m_context->failure(), &queue);
}

void AVWriter::xFinish(RemoteCommandMsg& remote) {
    LocalCommandMsg stop(NodeMsg::Stop);
    try {
        postLocalMsg(stop);
    } catch (const Kolm::Error& error) {
        m_context->recordFailure(error.code() != 0 ? error : Kolm::Error(1, error.text()));
    }
    m_context->done();
    if (remote.isSent()) remote.setSendResult(m_context->failure(), &queue);
}

}  // namespace Pelto
