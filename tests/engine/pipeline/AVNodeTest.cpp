/*
 * Tests the media pipeline's node tree and its threaded root: message kinds and their checked
 * casts, how packet messages hold their data, local messages sent or posted down the tree, tree
 * search and teardown, and the root's command thread. The helper nodes Leaf and TestRoot log every
 * callback into a shared Journal, so most tests compare the order of calls as one joined string.
 * TestRoot runs a handler given by each test on its own thread. Tests start it with startup,
 * command it with directSendMsg or directPostMsg, and read its exit code after shutdown.
 * Controller panics are used to release blocked callers and to end the thread.
 */
#include "engine/pipeline/AVNode.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

#include "engine/pipeline/Controller.h"
#include "engine/pipeline/NodeMsg.h"
#include "foundation/base/Error.h"
#include "foundation/time/Timer.h"
#include "foundation/threads/SyncEvent.h"
#include "foundation/threads/Thread.h"

using namespace Pelto;
using Kolm::Error;
using Kolm::Ref;
using Kolm::Timer;

namespace {

// Outcome of a call: the thrown Error's code and text, or code 0 when nothing was thrown.
struct Failure {
    int code = 0;
    std::string text;
};

// Runs the call and catches only Error; any other exception leaves the test. With no throw it
// returns code 0 and "(no error)", so tests compare codes the same way in both cases.
Failure failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& e) {
        // The text is copied into a std::string, so it stays valid after the Error is gone.
        return {e.code(), e.text().c_str()};
    }
    return {0, "(no error)"};
}

// Elapsed seconds on the monotonic clock, used to bound how long a blocking call took.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A shared, thread-safe record of what the nodes did.
class Journal {
public:
    // Node threads and the test thread may log at once, so every access takes the lock.
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_entries.push_back(entry);
    }
    // Returns a copy, so callers read a snapshot while node threads keep adding.
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_entries;
    }
    // Joins entries with single spaces: {"a", "b"} gives "a b", and no entries give "".
    std::string joined() const {
        std::string all;
        for (const std::string& e : entries()) all += (all.empty() ? "" : " ") + e;
        return all;
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

// A node below another one, answering local messages the way it is told.
class Leaf : public AVNode {
public:
    // An answer value that makes onMessage leave the result unset.
    static constexpr int NoAnswer = -1;

    // Registers itself as a destination of upstream. The tests create leaves with new and leave
    // their deletion to the tree.
    Leaf(const char* name, AVNode& upstream, Type type, Journal& journal, int answer = 0, bool accepts = true)
        : AVNode(name, upstream.controller()), m_up(&upstream), m_type(type), m_journal(journal),
          m_answer(answer), m_accepts(accepts) {
        upstream.addDestination(this);
    }
    // Logs "~name" after shutdown, so a test can count that each node was destroyed exactly once.
    ~Leaf() override {
        shutdown();
        m_journal.add(std::string("~") + name().c_str());
    }

    Type type() const override { return m_type; }
    AVNode* source() const override { return m_up; }
    AVNode* parent() const override { return m_up; }
    // When false, the node is skipped by both sendLocalMsg and postLocalMsg, as the table test
    // expects.
    bool willAcceptMsg(NodeMsg&) override { return m_accepts; }
    // Logs its name, then answers only when the sender wants a result and m_answer is not
    // NoAnswer. Any other message kind makes the cast throw InvalidArgument.
    void onMessage(NodeMsg& msg) override {
        m_journal.add(name().c_str());
        LocalCommandMsg& local = msg.castToLocalCommandMsg();
        if (local.wantResult && m_answer != NoAnswer) local.setResult(Error(m_answer));
    }
    // The start: and stop: entries let tests check the order in which the tree runs thread
    // callbacks.
    void onThreadStarted() override { m_journal.add(std::string("start:") + name().c_str()); }
    void onThreadStopping() override { m_journal.add(std::string("stop:") + name().c_str()); }

private:
    // The same upstream node serves as both source and parent.
    AVNode* m_up;
    Type m_type;
    Journal& m_journal;
    int m_answer;
    bool m_accepts;
};

// A root whose remote-message handler is given by the test.
class TestRoot : public AVRootNode {
public:
    using Handler = std::function<void(TestRoot&, RemoteCommandMsg&)>;

    TestRoot(const char* name, int queueLimit, const Ref<Controller>& controller, Handler handler)
        : AVRootNode(name, queueLimit, controller), m_handler(std::move(handler)) {}
    // The handler is ours: the thread must end before it goes.
    ~TestRoot() override { shutdown(); }

    // Every message is handled as a remote command and passed to the test's handler along with the
    // node itself.
    void onMessage(NodeMsg& msg) override { m_handler(*this, msg.castToRemoteCommandMsg()); }
    // Runs on the node's own thread, so the kernel thread id recorded here is that thread's, and
    // the test uses it to read the thread name.
    void onThreadStarted() override {
        initPriority();
        tid = gettid();
        journal.add("start:root");
    }
    void onThreadStopping() override { journal.add("stop:root"); }

    using AVThreadedNode::queue;
    // Atomic because it is written on the node thread and read by the test thread.
    std::atomic<pid_t> tid{0};
    // Public, so tests can read it and pass it to child leaves, which makes all entries share one
    // order.
    Journal journal;

private:
    Handler m_handler;
};

// Wraps a remote command in the queue's reference type, which is what directSendMsg and
// directPostMsg take.
Ref<Kolm::ObjectQueue::AbstractMsg> command(NodeMsg::Action action) {
    return Ref<Kolm::ObjectQueue::AbstractMsg>(new RemoteCommandMsg(action));
}

// Posted commands have nobody waiting for an answer.
void answer(RemoteCommandMsg& msg, const Error& result = Error()) {
    if (msg.isSent()) msg.setSendResult(result, nullptr);
}

// Shutdown comes first so that the exit code is final when it is read. code starts at 0.
int exitCodeOf(TestRoot& root) {
    root.shutdown();  // reaps the thread
    int code = 0;
    root.getExitCode(code);
    return code;
}

// A packet whose data buffer is its own, filled with a pattern.
struct OwnedPacket {
    // Allocates a 16-byte reference-counted buffer filled with 0x5a and sets pts to 42, so the
    // tests can check sharing and contents.
    OwnedPacket() {
        packet = av_packet_alloc();
        av_new_packet(packet, 16);
        std::memset(packet->data, 0x5a, 16);
        packet->pts = 42;
    }
    // Frees the packet, which drops its reference to the buffer.
    ~OwnedPacket() { av_packet_free(&packet); }
    AVPacket* packet;
};

}  // namespace

// ---------------------------------------------------------------------------
// Messages

TEST(NodeMsg, CastsAcceptOnlyTheirOwnKind) {
    // Supplies a real buffered packet for the PacketMsg below.
    OwnedPacket source;
    Ref<Kolm::ObjectQueue::AbstractMsg> remoteCommand(new RemoteCommandMsg(NodeMsg::Seek, 2.5, Kolm::String("key")));
    Ref<Kolm::ObjectQueue::AbstractMsg> remoteFrame(new RemoteFrameMsg(Ref<AVPictureHolder>(), 1.25));
    LocalCommandMsg local(NodeMsg::FlushContext);
    PacketMsg packet(source.packet, NodeMsg::Play);
    FrameMsg frame(Ref<AVPictureHolder>(), NodeMsg::Play, 1.0, 0.04);

    // Ordered so that the index equals msgKind: 0 remote command, 1 local, 2 packet, 3 frame, 4
    // remote frame. The ASSERT below checks this.
    NodeMsg* messages[] = {
        dynamic_cast<NodeMsg*>(remoteCommand.get()), &local, &packet, &frame,
        dynamic_cast<NodeMsg*>(remoteFrame.get()),
    };
    // These are also the texts expected from a wrong cast.
    const char* names[] = {"NodeMsg::castToRemoteCommandMsg", "NodeMsg::castToLocalCommandMsg",
                           "NodeMsg::castToPacketMsg", "NodeMsg::castToFrameMsg", "NodeMsg::castToRemoteFrameMsg"};
    for (int kind = 0; kind < 5; ++kind) {
        NodeMsg& msg = *messages[kind];
        ASSERT_EQ(msg.msgKind(), kind);
        // Same index order as the kinds. Each cast returns an address, so a success shows as
        // non-null.
        const std::function<void*()> casts[] = {
            [&] { return static_cast<void*>(&msg.castToRemoteCommandMsg()); },
            [&] { return static_cast<void*>(&msg.castToLocalCommandMsg()); },
            [&] { return static_cast<void*>(&msg.castToPacketMsg()); },
            [&] { return static_cast<void*>(&msg.castToFrameMsg()); },
            [&] { return static_cast<void*>(&msg.castToRemoteFrameMsg()); },
        };
        for (int cast = 0; cast < 5; ++cast) {
            SCOPED_TRACE(std::to_string(kind) + " as " + names[cast]);
            void* seen = nullptr;
            // 25 combinations: the 5 matching casts succeed. For example, kind 2 cast as 0 throws
            // InvalidArgument with the text "NodeMsg::castToRemoteCommandMsg".
            const Failure f = failureOf([&] { seen = casts[cast](); });
            if (cast == kind) {
                EXPECT_EQ(f.code, 0);
                EXPECT_NE(seen, nullptr);
            } else {
                EXPECT_EQ(f.code, Error::InvalidArgument);
                EXPECT_EQ(f.text, names[cast]);
            }
        }
    }
    // A remote cast gives the enclosing message, whose queue side answers.
    RemoteCommandMsg& seek = messages[0]->castToRemoteCommandMsg();
    // The address is the same object that was queued, so answering it answers the queued message.
    EXPECT_EQ(static_cast<Kolm::ObjectQueue::AbstractMsg*>(&seek), remoteCommand.get());
    EXPECT_EQ(seek.time, 2.5);
    EXPECT_EQ(std::string(seek.text.c_str()), "key");
    // A RemoteFrameMsg built without an action is expected to get WriteFrame and a frame scale of
    // 1.0.
    EXPECT_EQ(messages[4]->castToRemoteFrameMsg().action, NodeMsg::WriteFrame);
    EXPECT_EQ(messages[4]->castToRemoteFrameMsg().frameScale, 1.0);
}

TEST(NodeMsg, PacketMsgHoldsItsOwnReference) {
    OwnedPacket source;
    {
        PacketMsg msg(source.packet, NodeMsg::Play);
        EXPECT_EQ(msg.packet->data, source.packet->data);  // shared, not copied
        // Two references: the source's and the message's.
        EXPECT_EQ(av_buffer_get_ref_count(source.packet->buf), 2);
        EXPECT_EQ(msg.packet->pts, 42);
        // The message keeps its own reference, so the data survives the source's unref.
        av_packet_unref(source.packet);  // the reader reuses its packet at once
        EXPECT_EQ(msg.packet->data[15], 0x5a);
    }

    // A packet pointing at memory it does not own is copied into a buffer.
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    AVPacket* bare = av_packet_alloc();
    bare->data = bytes;
    bare->size = sizeof bytes;
    PacketMsg copied(bare, NodeMsg::Seek);
    // Freeing the original after construction shows the message depends only on its own copy.
    av_packet_free(&bare);
    ASSERT_NE(copied.packet->buf, nullptr);
    EXPECT_NE(copied.packet->data, bytes);
    EXPECT_EQ(copied.packet->data[7], 8);

    // A null packet still yields a buffered packet of size 0.
    PacketMsg empty(nullptr, NodeMsg::Prepare);
    EXPECT_NE(empty.packet->buf, nullptr);
    EXPECT_EQ(empty.packet->size, 0);
}

// ---------------------------------------------------------------------------
// Local messaging and the tree

namespace {

// A root that never runs its thread: the tree's local side only.
class QuietRoot : public AVRootNode {
public:
    // Queue limit 1 and no controller; the thread is never started, so only the local side is
    // used.
    QuietRoot() : AVRootNode("quiet", 1, Ref<Controller>()) {}
    void onMessage(NodeMsg&) override {}
};

}  // namespace

TEST(AVNode, SendLocalMsgStopsAtTheFirstFailure) {
    struct Dest {
        int answer;
        bool accepts;
    };
    struct Case {
        const char* name;
        std::vector<Dest> dests;
        int result;
        const char* called;  // by sendLocalMsg, in order
    };
    // Example, "refusing one skipped": d0 refuses and is never called, d1 answers 0, d2 answers 6,
    // so the result is 6 and the calls are "d1 d2". In "second fails", d2 is never reached.
    const Case cases[] = {
        {"none", {}, 0, ""},
        {"all succeed", {{0, true}, {0, true}}, 0, "d0 d1"},
        {"second fails", {{0, true}, {5, true}, {0, true}}, 5, "d0 d1"},
        {"refusing one skipped", {{7, false}, {0, true}, {6, true}}, 6, "d1 d2"},
        {"only refusing", {{7, false}}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Journal journal;  // outlives the tree, whose nodes log their end
        // Declared after the journal so that it is destroyed first and its leaves can still log.
        QuietRoot root;
        for (size_t i = 0; i < c.dests.size(); ++i)
            new Leaf(("d" + std::to_string(i)).c_str(), root, AVNode::FrameFilter, journal, c.dests[i].answer,
                     c.dests[i].accepts);
        LocalCommandMsg msg(NodeMsg::FinalPrepare);
        EXPECT_EQ(root.sendLocalMsg(msg).code(), c.result);
        // Sending leaves wantResult set on the message.
        EXPECT_TRUE(msg.wantResult);
        EXPECT_EQ(journal.joined(), c.called);

        // Posting reaches every accepting destination, whatever they answer.
        Journal posted;
        LocalCommandMsg plain(NodeMsg::StartPlay);
        const std::vector<AVNode*> dests = root.destinations();
        std::string expected;
        for (size_t i = 0; i < c.dests.size(); ++i)
            if (c.dests[i].accepts) expected += (expected.empty() ? "d" : " d") + std::to_string(i);
        // Only the entries added by the post are compared, not those from the earlier send.
        const size_t before = journal.entries().size();
        root.postLocalMsg(plain);
        std::string seen;
        const std::vector<std::string> all = journal.entries();
        for (size_t i = before; i < all.size(); ++i) seen += (seen.empty() ? "" : " ") + all[i];
        EXPECT_EQ(seen, expected);
        // Posting leaves wantResult false.
        EXPECT_FALSE(plain.wantResult);
    }
}

TEST(AVNode, UnansweredLocalSendIsALogicError) {
    Journal journal;
    QuietRoot root;
    new Leaf("good", root, AVNode::FrameFilter, journal, 0);
    new Leaf("mute", root, AVNode::FrameFilter, journal, Leaf::NoAnswer);
    LocalCommandMsg msg(NodeMsg::FinalPrepare);
    // The first destination's answer must not count for the second.
    const Failure f = failureOf([&] { root.sendLocalMsg(msg); });
    // good answers, but mute leaves the result unset; the check runs per destination, so the
    // earlier answer does not satisfy it.
    EXPECT_EQ(f.code, Error::LogicAlgorithm);
    EXPECT_EQ(f.text, "!msg.hasResultSet()");

    // Destinations keep insertion order: 0 is good, 1 is mute.
    Leaf& mute = *static_cast<Leaf*>(root.destinations()[1]);
    LocalCommandMsg direct(NodeMsg::Stop);
    // Sending to mute alone fails the same way.
    EXPECT_EQ(failureOf([&] { mute.directSendLocalMsg(direct); }).text, "!msg.hasResultSet()");
    Leaf& good = *static_cast<Leaf*>(root.destinations()[0]);
    EXPECT_EQ(good.directSendLocalMsg(direct).code(), 0);
}

TEST(AVNode, TreeSearchRootAndTeardown) {
    Journal journal;
    {
        // Shape: root → audio → player, and root → video → cache and extra.
        QuietRoot root;
        Leaf* audio = new Leaf("audio", root, AVNode::AudioDecoder, journal);
        new Leaf("player", *audio, AVNode::FrameFilter, journal);
        Leaf* video = new Leaf("video", root, AVNode::VideoDecoder, journal);
        Leaf* cache = new Leaf("cache", *video, AVNode::FrameFilter, journal);
        Leaf* extra = new Leaf("extra", *video, AVNode::VideoDecoder, journal);

        EXPECT_EQ(root.findNodeByType(AVNode::VideoDecoder), video);  // pre-order: video before its child
        // The first FrameFilter in pre-order is player, under audio, so it is found before cache.
        EXPECT_EQ(root.findNodeByType(AVNode::FrameFilter), root.destinations()[0]->destinations()[0]);
        // The root matches its own type.
        EXPECT_EQ(root.findNodeByType(AVNode::Root), &root);
        EXPECT_EQ(root.findNodeByType(AVNode::VideoEncoder), nullptr);
        EXPECT_EQ(root.decoderVideo(), video);
        EXPECT_EQ(root.decoderAudio(), audio);

        EXPECT_EQ(cache->root(), &root);
        EXPECT_EQ(video->root(), &root);
        // root() called on the root itself throws: it needs at least one step up.
        const Failure f = failureOf([&] { root.root(); });
        EXPECT_EQ(f.code, Error::LogicAlgorithm);
        EXPECT_EQ(f.text, "AVNode::root() n == 0");

        // Detached before the delete, so the tree never deletes extra again. Its "~extra" becomes
        // the first journal entry.
        video->removeDestination(extra);
        EXPECT_EQ(video->destinations().size(), 1u);
        delete extra;

        // Start runs children before parents (player, audio, cache, video); stop runs parents
        // before children (audio, player, video, cache).
        root.callThreadStarted();
        root.callThreadStopping();
        EXPECT_EQ(journal.joined(),
                  "~extra start:player start:audio start:cache start:video stop:audio stop:player stop:video "
                  "stop:cache");
    }
    // Deleting the root deleted the whole tree, each node once.
    const std::string all = journal.joined();
    for (const char* name : {"~audio", "~player", "~video", "~cache"})
        EXPECT_NE(all.find(name), std::string::npos) << name;
    // 13 entries = 1 for ~extra + 8 start/stop + 4 destructor entries.
    EXPECT_EQ(journal.entries().size(), 13u);
}

// ---------------------------------------------------------------------------
// The threaded root

TEST(AVThreadedNode, ThreadIsNamedAndAnswersCommandsInOrder) {
    Ref<Controller> controller(new Controller());
    std::vector<int> handled;
    // Queue limit 1. The handler records each action and checks that it runs on the node's own
    // thread.
    TestRoot root("reader", 1, controller, [&](TestRoot& self, RemoteCommandMsg& msg) {
        handled.push_back(msg.action);
        EXPECT_TRUE(self.isHomeThread());
        answer(msg, msg.action == NodeMsg::Seek ? Error(6013, "past target") : Error());
    });
    Journal& journal = root.journal;
    // The decoder logs into the root's journal, so its entries share one order with the root's.
    Leaf* decoder = new Leaf("decoder", root, AVNode::VideoDecoder, journal);
    (void)decoder;
    EXPECT_FALSE(root.isRunning());
    root.startup();
    EXPECT_TRUE(root.isRunning());

    // Each send waits for the handler's answer; the post does not. The handled order Prepare,
    // Seek, Play, Stop shows the posted Play was handled before the later Stop.
    EXPECT_EQ(root.directSendMsg(command(NodeMsg::Prepare)).code(), 0);
    const Error seek = root.directSendMsg(command(NodeMsg::Seek));
    EXPECT_EQ(seek.code(), 6013);
    EXPECT_EQ(std::string(seek.text().c_str()), "past target");
    root.directPostMsg(command(NodeMsg::Play));
    EXPECT_EQ(root.directSendMsg(command(NodeMsg::Stop)).code(), 0);

    // Reads the kernel thread name, expected to be "av_" plus the node name, through the Linux
    // /proc comm file for the recorded id.
    std::ifstream comm("/proc/self/task/" + std::to_string(root.tid.load()) + "/comm");
    std::string threadName;
    std::getline(comm, threadName);
    EXPECT_EQ(threadName, "av_reader");

    // After shutdown, the exit code is Interrupted.
    EXPECT_EQ(exitCodeOf(root), Error::Interrupted);
    EXPECT_EQ(handled, (std::vector<int>{NodeMsg::Prepare, NodeMsg::Seek, NodeMsg::Play, NodeMsg::Stop}));
    // The decoder starts before the root and stops after it, and it has been destroyed by the time
    // shutdown returns.
    EXPECT_EQ(journal.joined(), "start:decoder start:root stop:root stop:decoder ~decoder");
    // Shutting one file down leaves a shared controller usable for the others.
    EXPECT_NO_THROW(controller->checkPanic());
}

TEST(AVThreadedNode, SendFromHomeThreadIsRefused) {
    Ref<Controller> controller(new Controller());
    TestRoot root("reader", 1, controller, [](TestRoot& self, RemoteCommandMsg& msg) {
        // Commands other than Prepare get a plain success answer.
        if (msg.action != NodeMsg::Prepare) return answer(msg);
        try {
            // A send from the node's own thread throws; the handler catches the error and returns
            // it as Prepare's answer, so the host sees it.
            self.directSendMsg(command(NodeMsg::Stop));
            answer(msg);
        } catch (const Error& e) {
            answer(msg, e);
        }
    });
    root.startup();
    const Error result = root.directSendMsg(command(NodeMsg::Prepare));
    EXPECT_EQ(result.code(), Error::LogicAlgorithm);
    EXPECT_EQ(std::string(result.text().c_str()), "directSendMsg() can't send from home thread");
    // The refused send left the queue empty.
    EXPECT_EQ(root.queue.size(), 0);  // nothing was queued
}

TEST(AVThreadedNode, PanicReleasesHostsBlockedOnAFullQueue) {
    Ref<Controller> controller(new Controller());
    Kolm::SyncEvent busy(false);
    // The handler holds the thread until the panic.
    TestRoot root("reader", 1, controller, [&](TestRoot&, RemoteCommandMsg&) {
        // Signals that the handler holds the thread. pulseWait then loops until the panic
        // interrupts it.
        busy.Set();
        for (;;) controller->pulseWait();
    });
    root.startup();
    root.directPostMsg(command(NodeMsg::Play));  // taken by the handler
    ASSERT_TRUE(busy.Wait(Timer(5.0)));
    root.directPostMsg(command(NodeMsg::Seek));  // fills the queue

    // Written by the host threads and read only after they are joined.
    Failure posted, sent;
    std::thread poster([&] { posted = failureOf([&] { root.directPostMsg(command(NodeMsg::Stop)); }); });
    std::thread sender([&] { sent = failureOf([&] { root.directSendMsg(command(NodeMsg::Stop)); }); });
    // Both hosts must be blocked, not failed, before the panic comes.
    Kolm::Thread::sleep(Timer(0.1));
    // The panic must wake both the blocked post and the blocked send.
    controller->panic(Error(6005, "bad stream"));
    poster.join();
    sender.join();
    EXPECT_EQ(posted.code, Error::Interrupted);
    // The interrupted post reports the queue operation as its text.
    EXPECT_EQ(posted.text, "ObjectQueue::post");
    EXPECT_EQ(sent.code, Error::Interrupted);

    EXPECT_EQ(exitCodeOf(root), Error::Interrupted);  // pulseWait's interruption ended the thread
    // checkPanic rethrows the panic's error.
    EXPECT_EQ(failureOf([&] { controller->checkPanic(); }).text, "bad stream");
    // After a panic, peekMessage throws instead of waiting.
    EXPECT_EQ(failureOf([&] { root.peekMessage(); }).text, "AVNode::peekMessage() interrupted");
    EXPECT_EQ(root.journal.joined(), "start:root stop:root");
}

TEST(AVThreadedNode, HandlerErrorPanicsTheController) {
    struct Case {
        int code;
        bool panics;
    };
    // A thrown error with code 6099 panics the controller; a thrown Error with code 0 does not.
    for (const Case c : {Case{6099, true}, Case{0, false}}) {
        SCOPED_TRACE(c.code);
        Ref<Controller> controller(new Controller());
        // Queue limit 50. The handler throws instead of answering.
        TestRoot root("writer", 50, controller, [&](TestRoot&, RemoteCommandMsg&) {
            throw Error(c.code, "handler gave up");
        });
        root.startup();
        const auto start = std::chrono::steady_clock::now();
        // The handler ends the thread without answering: the sender learns it
        // within a slice (abandoned), or from the panic.
        const Failure f = failureOf([&] { root.directSendMsg(command(NodeMsg::Play)); });
        // The sender must not block until shutdown; two seconds is the bound.
        EXPECT_LT(secondsSince(start), 2.0);
        if (c.panics) {
            // Either outcome is accepted, depending on whether the sender sees the panic or the
            // abandoned thread first.
            EXPECT_TRUE(f.code == Error::Interrupted || f.code == Error::ObjectIsClosed) << f.code;
            EXPECT_EQ(failureOf([&] { controller->checkPanic(); }).code, c.code);
        } else {
            EXPECT_EQ(f.code, Error::ObjectIsClosed);
            EXPECT_EQ(f.text, "directSendMsg() thread was abandoned");
            EXPECT_NO_THROW(controller->checkPanic());
        }
        // The exit code is the code the handler threw, 0 in the non-panic case.
        EXPECT_EQ(exitCodeOf(root), c.code);
        EXPECT_EQ(root.journal.joined(), "start:root stop:root");
    }
}

TEST(AVThreadedNode, PanicOfAControllerGivenLaterEndsTheIdleThread) {
    // Files put on a shared synchronizer get the new controller while their
    // reader already waits for commands; a panic there must reach it.
    Ref<Controller> first(new Controller());
    Ref<Controller> shared(new Controller());
    TestRoot root("reader", 1, first, [](TestRoot&, RemoteCommandMsg& msg) { answer(msg); });
    root.startup();
    // An answered send proves the thread is up and waiting for the next command.
    EXPECT_EQ(root.directSendMsg(command(NodeMsg::Stop)).code(), 0);  // the thread is up and idle
    // Swapped while the thread already waits on the first controller.
    root.setController(shared);
    shared->panic(Error(6000, "shared pipeline failed"));
    const auto start = std::chrono::steady_clock::now();
    while (root.isRunning() && secondsSince(start) < 10.0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Polls every 5 ms for up to 10 seconds before giving up.
    EXPECT_FALSE(root.isRunning()) << "the reader still waits on its first controller";
    EXPECT_EQ(exitCodeOf(root), Error::Interrupted);
    // The first controller is left without a panic.
    EXPECT_NO_THROW(first->checkPanic());
}

TEST(AVThreadedNode, SendToARootThatNeverRanFailsInsteadOfHanging) {
    Ref<Controller> controller(new Controller());
    TestRoot root("reader", 1, controller, [](TestRoot&, RemoteCommandMsg& msg) { answer(msg); });
    // The thread was never started, so the send throws ObjectIsClosed instead of waiting forever.
    const Failure f = failureOf([&] { root.directSendMsg(command(NodeMsg::Prepare)); });
    EXPECT_EQ(f.code, Error::ObjectIsClosed);
}

TEST(AVThreadedNode, PeekMessageSeesTheNextCommand) {
    Ref<Controller> controller(new Controller());
    Kolm::SyncEvent busy(false);
    std::atomic<int> seen{-1};
    TestRoot root("reader", 1, controller, [&](TestRoot& self, RemoteCommandMsg& msg) {
        // Only Play starts the long loop; every other command is answered at once.
        if (msg.action != NodeMsg::Play) return answer(msg);
        busy.Set();
        // A long-running handler looks out for a new command.
        for (;;) {
            // Gives an empty reference when nothing is queued. A command found here is answered by
            // the handler itself.
            Ref<Kolm::ObjectQueue::AbstractMsg> next = self.peekMessage();
            if (next) {
                RemoteCommandMsg& cmd = dynamic_cast<RemoteCommandMsg&>(*next);
                seen = cmd.action;
                // The Stop sender receives this answer, 6009.
                answer(cmd, Error(6009, "stopped by command"));
                break;
            }
            // Waits between polls.
            controller->pulseWait();
        }
        // Play was posted, so this answer does nothing.
        answer(msg);
    });
    root.startup();
    root.directPostMsg(command(NodeMsg::Play));
    ASSERT_TRUE(busy.Wait(Timer(5.0)));
    const Error stop = root.directSendMsg(command(NodeMsg::Stop));
    EXPECT_EQ(stop.code(), 6009);
    EXPECT_EQ(seen.load(), NodeMsg::Stop);

    // The thread waits for the next command; shutdown ends that wait.
    const auto start = std::chrono::steady_clock::now();
    // Shutdown must end the idle wait quickly, within two seconds.
    root.shutdown();
    EXPECT_FALSE(root.isRunning());
    EXPECT_LT(secondsSince(start), 2.0);
}

// Several host threads command one root at once; each gets its own answer.
TEST(AVThreadedNode, ConcurrentHostsGetTheirOwnAnswers) {
    Ref<Controller> controller(new Controller());
    TestRoot root("reader", 1, controller, [](TestRoot&, RemoteCommandMsg& msg) {
        // Echoes the command's time as its error code, so each sender can match its own answer.
        answer(msg, Error(static_cast<int>(msg.time)));
    });
    root.startup();
    std::atomic<int> wrong{0};
    std::vector<std::thread> hosts;
    for (int h = 0; h < 4; ++h) {
        hosts.emplace_back([&, h] {
            for (int i = 0; i < 40; ++i) {
                // Codes are unique across hosts and rounds and never 0: host 2, round 5 gives 206;
                // the largest is 1+300+39=340.
                const int code = 1 + h * 100 + i;
                Ref<Kolm::ObjectQueue::AbstractMsg> m(new RemoteCommandMsg(NodeMsg::Seek, code));
                // Any answer that is not the sender's own code is counted.
                if (root.directSendMsg(m).code() != code) ++wrong;
            }
        });
    }
    for (std::thread& t : hosts) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A handler that returns without answering a sent command must not leave
// its sender waiting until shutdown: the sender hears of the omission at
// once, and the node goes on serving.
TEST(AVThreadedNode, HandlerThatForgetsToAnswerFailsTheSenderNotTheNode) {
    Ref<Controller> controller(new Controller());
    TestRoot root("reader", 1, controller, [](TestRoot&, RemoteCommandMsg& msg) {
        if (msg.action == NodeMsg::Seek) return;  // the forgotten answer
        answer(msg, Error(static_cast<int>(msg.time)));
    });
    root.startup();

    // A promise and future let the test wait with a deadline instead of blocking on join.
    std::promise<Error> answered;
    std::future<Error> result = answered.get_future();
    std::thread sender([&] {
        try {
            answered.set_value(root.directSendMsg(command(NodeMsg::Seek)));
        } catch (const Error& e) {
            answered.set_value(Error(-e.code(), e.text()));  // thrown: marked by a negative code
        }
    });
    // Waits for up to 10 seconds.
    const bool inTime = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!inTime) root.shutdown();  // releases the sender, so the test ends either way
    sender.join();
    ASSERT_TRUE(inTime) << "the sender was left waiting for an answer that never comes";
    const Error forgotten = result.get();
    EXPECT_EQ(forgotten.code(), Error::LogicAlgorithm);
    const std::string text = forgotten.text().c_str();
    // The error text names the node and the action that went unanswered.
    EXPECT_NE(text.find("reader"), std::string::npos) << text;
    EXPECT_NE(text.find("Seek"), std::string::npos) << text;

    // The node still runs: a posted command needs no answer, and the next
    // sends get their own answers.
    root.directPostMsg(command(NodeMsg::Seek));
    // Time 0 comes back as code 0, meaning success.
    Ref<Kolm::ObjectQueue::AbstractMsg> next(new RemoteCommandMsg(NodeMsg::Prepare, 0));
    EXPECT_EQ(root.directSendMsg(next).code(), 0);
    // The code 6013 comes back to its own sender unchanged.
    Ref<Kolm::ObjectQueue::AbstractMsg> coded(new RemoteCommandMsg(NodeMsg::Play, 6013));
    EXPECT_EQ(root.directSendMsg(coded).code(), 6013);
    EXPECT_TRUE(root.isRunning());
    EXPECT_NO_THROW(controller->checkPanic());
}
