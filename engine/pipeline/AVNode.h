#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/pipeline/Controller.h"
#include "engine/pipeline/NodeMsg.h"
#include "foundation/base/Export.h"
#include "foundation/base/Error.h"
#include "foundation/base/Ref.h"
#include "foundation/base/String.h"
#include "foundation/threads/ObjectQueue.h"
#include "foundation/threads/SyncEvent.h"
#include "foundation/threads/Thread.h"

namespace Pelto {

// One node of a pipeline tree. The root (reader or writer) owns a thread and
// a queue; every other node hangs below it as a destination of an upstream
// node and runs in the root's thread, so nothing inside a tree needs a lock.
// A node owns its destinations and deletes them when it shuts down.
class PELTO_API AVNode {
public:
    enum Type : int32_t {
        Root = 0,          // reader, writer
        FrameFilter = 1,   // caches, audio player, RGB filter, frame writer
        VideoDecoder = 2,
        AudioDecoder = 3,
        VideoEncoder = 4,
        AudioEncoder = 5,
    };

    AVNode(const char* name, const Kolm::Ref<Controller>& controller);
    // Deletes whatever destinations shutdown() has not deleted yet.
    virtual ~AVNode();

    AVNode(const AVNode&) = delete;
    AVNode& operator=(const AVNode&) = delete;

    virtual Type type() const = 0;
    // The upstream node; null for a root. Both answer the same.
    virtual AVNode* source() const = 0;
    virtual AVNode* parent() const = 0;
    virtual void onMessage(NodeMsg& msg) = 0;
    virtual bool willAcceptMsg(NodeMsg& msg);
    // The nearest root above this node; errLogicAlgorithm when there is none
    // (a root has none above itself).
    virtual AVNode* root();
    virtual void startup();
    // Deletes every destination.
    virtual void shutdown();
    virtual void onThreadStarted();
    virtual void onThreadStopping();

    const Kolm::String& name() const { return m_name; }

    // The shared controller; a copy, since another thread may replace it.
    Kolm::Ref<Controller> controller() const;
    void setController(const Kolm::Ref<Controller>& controller);

    // Appends a downstream node, which this node then owns; the last one
    // appended receives messages last.
    void addDestination(AVNode* node);
    // Unlinks the first entry pointing to node, without deleting it.
    void removeDestination(AVNode* node);
    const std::vector<AVNode*>& destinations() const { return m_destinations; }

    // Depth-first, this node first, then destinations in order.
    AVNode* findNodeByType(Type type);

    // Hands msg to every accepting destination; no answer is collected.
    void postLocalMsg(LocalMsg& msg);
    // Hands msg to the accepting destinations in order and stops at the first
    // non-zero answer, which it returns (code 0 when all succeed or none
    // accepts). A destination that does not answer is a logic error.
    Kolm::Error sendLocalMsg(LocalMsg& msg);
    // This node's own answer to msg.
    Kolm::Error directSendLocalMsg(LocalMsg& msg);

    // Tree-wide thread notifications: started runs the leaves first, stopping
    // runs this node first.
    void callThreadStarted();
    void callThreadStopping();

private:
    Kolm::String m_name;
    std::vector<AVNode*> m_destinations;
    mutable std::mutex m_controllerMutex;
    Kolm::Ref<Controller> m_controller;
};

// A node with its own thread ("av_" + name) and inbox. Other threads reach it
// only through remote messages: directPostMsg to hand over work,
// directSendMsg to hand over a command and wait for its answer. Every wait
// of the thread and of its senders is interrupted by a panic of the
// controller.
class PELTO_API AVThreadedNode : public AVNode, private Kolm::Thread {
public:
    AVThreadedNode(const char* name, int queueLimit, const Kolm::Ref<Controller>& controller);
    // Stops the thread if it still runs and deletes the tree. Derived classes
    // whose handlers use their own members must call shutdown() in their own
    // destructor, before those members are gone.
    ~AVThreadedNode() override;

    // Starts the thread.
    void startup() override;
    // Stops the thread (it ends at its next wait with errInterrupted), waits
    // for it and deletes the tree. The shared controller is not panicked: it
    // may conduct other files that must go on playing.
    void shutdown() override;

    // Lowers the calling thread's priority; roots call it first thing in
    // onThreadStarted().
    void initPriority();

    // Queues msg; waits while the queue is full. errInterrupted on a panic.
    void directPostMsg(const Kolm::Ref<Kolm::ObjectQueue::AbstractMsg>& msg);
    // Queues msg and waits for the handler's answer. Refused on the node's
    // own thread, which would wait for itself. errInterrupted on a panic,
    // errObjectIsClosed when the thread ends (or never ran) without answering.
    Kolm::Error directSendMsg(const Kolm::Ref<Kolm::ObjectQueue::AbstractMsg>& msg);
    // The next queued message without waiting (null when none), for
    // long-running handlers that look out for new commands. errInterrupted
    // once the controller panicked or the node is being shut down.
    Kolm::Ref<Kolm::ObjectQueue::AbstractMsg> peekMessage();

    bool isHomeThread() const;
    using Kolm::Thread::getExitCode;
    using Kolm::Thread::handle;
    using Kolm::Thread::isRunning;

protected:
    // The thread body: notifies the tree, then handles queued remote messages
    // until an error ends it. A non-zero error panics the controller and is
    // the thread's exit code.
    int main() override;

    Kolm::ObjectQueue queue;

private:
    Kolm::SyncEvent xInterruptEvent() const;
    void xStopping();
    // Every sent message gets exactly one answer: a handler that returned
    // without one has its sender answered with a logic error.
    void xAnswerForgottenSend(RemoteMsg& msg);

    // Waits without a controller use this one, which is never set: shutdown
    // reaches the thread through its stop request instead.
    Kolm::SyncEvent m_noController{false};
};

// The top of a playback or writing tree.
class PELTO_API AVRootNode : public AVThreadedNode {
public:
    using AVThreadedNode::AVThreadedNode;

    Type type() const override { return Root; }
    AVNode* source() const override { return nullptr; }
    AVNode* parent() const override { return nullptr; }

    // The first video or audio decoder of the tree; null when there is none.
    virtual AVNode* decoderVideo();
    virtual AVNode* decoderAudio();
};

}  // namespace Pelto
