#include "engine/pipeline/AVNode.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/runtime/Print.h"
#include "foundation/time/Timer.h"

namespace Pelto {

namespace {

// How long the thread waits for its queue before it checks again which
// controller it belongs to.
constexpr double kControllerRecheckSeconds = 0.1;

const char* actionName(NodeMsg::Action action) {
    switch (action) {
        case NodeMsg::Prepare: return "Prepare";
        case NodeMsg::Seek: return "Seek";
        case NodeMsg::Play: return "Play";
        case NodeMsg::Stop: return "Stop";
        case NodeMsg::FlushContext: return "FlushContext";
        case NodeMsg::FinalPrepare: return "FinalPrepare";
        case NodeMsg::StartPlay: return "StartPlay";
        case NodeMsg::WriteFrame: return "WriteFrame";
        case NodeMsg::ReadSound: return "ReadSound";
    }
    return "unknown action";
}

const char* remoteKindName(const NodeMsg& msg) {
    return msg.msgKind() == NodeMsg::KindRemoteFrame ? "RemoteFrameMsg" : "RemoteCommandMsg";
}

}  // namespace

// ---------------------------------------------------------------------------
// AVNode

AVNode::AVNode(const char* name, const Kolm::Ref<Controller>& controller)
    : m_name(name ? name : ""), m_controller(controller) {}

AVNode::~AVNode() {
    std::vector<AVNode*> rest;
    rest.swap(m_destinations);
    for (AVNode* node : rest) delete node;
}

bool AVNode::willAcceptMsg(NodeMsg&) { return true; }

AVNode* AVNode::root() {
    for (AVNode* node = parent(); node; node = node->parent())
        if (node->type() == Root) return node;
    throw Kolm::errLogicAlgorithm("AVNode::root() n == 0");
}

void AVNode::startup() {}

void AVNode::shutdown() {
    // The list is emptied first: a destination's destructor may unlink
    // itself from this node while we delete it.
    std::vector<AVNode*> doomed;
    doomed.swap(m_destinations);
    for (AVNode* node : doomed) delete node;
}

void AVNode::onThreadStarted() {}

void AVNode::onThreadStopping() {}

Kolm::Ref<Controller> AVNode::controller() const {
    std::lock_guard<std::mutex> guard(m_controllerMutex);
    return m_controller;
}

void AVNode::setController(const Kolm::Ref<Controller>& controller) {
    Kolm::Ref<Controller> old;
    {
        std::lock_guard<std::mutex> guard(m_controllerMutex);
        old = std::exchange(m_controller, controller);
    }
    // The old controller may go with this handle; not under our mutex.
}

void AVNode::addDestination(AVNode* node) {
    if (!node || node == this) throw Kolm::errInvalidArgument("AVNode::addDestination");
    m_destinations.push_back(node);
}

void AVNode::removeDestination(AVNode* node) {
    const auto it = std::find(m_destinations.begin(), m_destinations.end(), node);
    if (it != m_destinations.end()) m_destinations.erase(it);
}

AVNode* AVNode::findNodeByType(Type wanted) {
    if (type() == wanted) return this;
    for (AVNode* node : m_destinations)
        if (AVNode* found = node->findNodeByType(wanted)) return found;
    return nullptr;
}

void AVNode::postLocalMsg(LocalMsg& msg) {
    // A snapshot: a handler may add or remove destinations of this node.
    const std::vector<AVNode*> targets = m_destinations;
    for (AVNode* node : targets)
        if (node->willAcceptMsg(msg)) node->onMessage(msg);
}

Kolm::Error AVNode::sendLocalMsg(LocalMsg& msg) {
    msg.wantResult = true;
    Kolm::Error result;
    const std::vector<AVNode*> targets = m_destinations;
    for (AVNode* node : targets) {
        if (!node->willAcceptMsg(msg)) continue;
        // Each destination must answer for itself, not ride on the answer
        // of the one before.
        msg.resultSet = false;
        node->onMessage(msg);
        if (!msg.resultSet) throw Kolm::errLogicAlgorithm("!msg.hasResultSet()");
        result = msg.result;
        if (result.code() != 0) break;
    }
    return result;
}

Kolm::Error AVNode::directSendLocalMsg(LocalMsg& msg) {
    msg.wantResult = true;
    msg.resultSet = false;
    onMessage(msg);
    if (!msg.resultSet) throw Kolm::errLogicAlgorithm("!msg.hasResultSet()");
    return msg.result;
}

void AVNode::callThreadStarted() {
    const std::vector<AVNode*> targets = m_destinations;
    for (AVNode* node : targets) node->callThreadStarted();
    onThreadStarted();
}

void AVNode::callThreadStopping() {
    onThreadStopping();
    const std::vector<AVNode*> targets = m_destinations;
    for (AVNode* node : targets) node->callThreadStopping();
}

// ---------------------------------------------------------------------------
// AVThreadedNode

AVThreadedNode::AVThreadedNode(const char* name, int queueLimit, const Kolm::Ref<Controller>& controller)
    : AVNode(name, controller), Kolm::Thread(Kolm::String("av_") + Kolm::String(name ? name : ""), 0),
      queue(queueLimit) {}

AVThreadedNode::~AVThreadedNode() {
    // The thread must be gone before the node it runs in; Thread's own
    // destructor would come too late.
    try {
        if (!isHomeThread()) AVThreadedNode::shutdown();
    } catch (...) {
        // Nothing to report to from a destructor.
    }
}

void AVThreadedNode::startup() { run(); }

bool AVThreadedNode::isHomeThread() const {
    const pthread_t home = handle();
    return home != 0 && pthread_equal(home, Kolm::Thread::getCurrentID());
}

void AVThreadedNode::shutdown() {
    if (isHomeThread()) throw Kolm::errLogicAlgorithm("AVThreadedNode::shutdown() called from home thread");
    if (handle() != 0) {
        bool ended = !isRunning();
        const Kolm::Ref<Controller> ctrl = controller();
        if (!ended && ctrl && ctrl->isPanicked()) {
            // After a panic every wait of the thread is already interrupted:
            // let it end by itself, so its exit code keeps the real cause.
            try {
                waitExit(Kolm::Timer(1.0));
                ended = true;
            } catch (const Kolm::Error&) {
            }
        }
        if (ended) {
            waitExit(Kolm::Infinity());
        } else {
            // Ends the thread at its next wait (queue, pulse, peekMessage)
            // and waits for main() to return.
            terminate(Kolm::Error::Interrupted);
        }
    }
    AVNode::shutdown();
}

void AVThreadedNode::initPriority() { setPriority(Kolm::PriorityLowest); }

Kolm::SyncEvent AVThreadedNode::xInterruptEvent() const {
    const Kolm::Ref<Controller> ctrl = controller();
    return ctrl ? ctrl->panicEvent() : m_noController;
}

void AVThreadedNode::directPostMsg(const Kolm::Ref<Kolm::ObjectQueue::AbstractMsg>& msg) {
    Kolm::SyncEvent interrupt = xInterruptEvent();
    queue.post(msg, interrupt, Kolm::Infinity());
}

Kolm::Error AVThreadedNode::directSendMsg(const Kolm::Ref<Kolm::ObjectQueue::AbstractMsg>& msg) {
    if (isHomeThread()) throw Kolm::errLogicAlgorithm("directSendMsg() can't send from home thread");
    Kolm::SyncEvent interrupt = xInterruptEvent();
    return queue.send(msg, interrupt, Kolm::Infinity(), this);
}

Kolm::Ref<Kolm::ObjectQueue::AbstractMsg> AVThreadedNode::peekMessage() {
    if (xInterruptEvent().msgsInPipe()) throw Kolm::errInterrupted("AVNode::peekMessage() interrupted");
    // A shutdown in progress: leave the handler at once.
    if (isHomeThread() && Kolm::Thread::stopRequested())
        throw Kolm::errInterrupted("AVNode::peekMessage() interrupted");
    return queue.peekMsg();
}

void AVThreadedNode::xStopping() {
    try {
        callThreadStopping();
    } catch (const Kolm::Error&) {
        // The thread is ending anyway; its exit code already says why.
    } catch (const Kolm::Thread::Stop&) {
    }
}

int AVThreadedNode::main() {
    // The kernel knows threads by a name of at most 15 bytes.
    char native[16] = {};
    std::strncpy(native, Kolm::Thread::name().c_str(), sizeof native - 1);
    pthread_setname_np(pthread_self(), native);

    bool started = false;
    int code = 0;
    try {
        callThreadStarted();
        started = true;
        for (;;) {
            // A host may put the file on another controller (a shared
            // synchronizer) while the thread waits here, and a panic of that
            // one must end the wait: the event is looked up again after
            // every short slice instead of once for good.
            Kolm::SyncEvent interrupt = xInterruptEvent();
            if (queue.select(interrupt, Kolm::Timer(kControllerRecheckSeconds)) == 0) continue;
            Kolm::Ref<Kolm::ObjectQueue::AbstractMsg> msg = queue.waitMsg(interrupt, Kolm::Infinity());
            // Only remote messages belong in a node's queue.
            RemoteMsg* remote = dynamic_cast<RemoteMsg*>(msg.get());
            if (!remote) throw Kolm::errLogicAlgorithm("AVThreadedNode::main()");
            onMessage(*remote);
            xAnswerForgottenSend(*remote);
        }
    } catch (const Kolm::Error& error) {
        code = error.code();
        if (code != 0) {
            if (const Kolm::Ref<Controller> ctrl = controller()) ctrl->panic(error);
        }
    } catch (const Kolm::Thread::Stop&) {
        // A shutdown: the tree still hears that the thread stops.
        if (started) xStopping();
        throw;
    }
    if (started) xStopping();
    return code;
}

void AVThreadedNode::xAnswerForgottenSend(RemoteMsg& msg) {
    // Posted messages want no answer, and a handler that answered is done.
    if (!msg.isSent() || msg.hasResultSet(&queue)) return;
    // A sender would otherwise wait for an answer that never comes, until
    // the node shuts down. The omission is a bug in the handler: the sender
    // gets it as one, and the node goes on serving.
    const Kolm::errLogicAlgorithm forgotten(Kolm::String("AVThreadedNode::main(): node ") + AVNode::name() +
                                            Kolm::String(" left ") + Kolm::String(remoteKindName(msg)) +
                                            Kolm::String(" ") + Kolm::String(actionName(msg.action)) +
                                            Kolm::String(" unanswered"));
    if (msg.setSendResultIfUnanswered(forgotten, queue)) Kolm::printError(forgotten);
}

// ---------------------------------------------------------------------------
// AVRootNode

AVNode* AVRootNode::decoderVideo() { return findNodeByType(VideoDecoder); }

AVNode* AVRootNode::decoderAudio() { return findNodeByType(AudioDecoder); }

}  // namespace Pelto
