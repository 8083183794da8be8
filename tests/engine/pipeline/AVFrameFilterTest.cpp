/*
 * Tests the base behaviour of AVFrameFilter with two helpers: Swap, a filter that hands on a fixed
 * picture, and Answerer, a node below that records everything reaching it and answers frames with
 * a fixed code. The tests cover how a filtered frame carries the message's time, length, action
 * and answer downward, what happens when nothing is filtered or an answer already exists, how
 * commands and other message kinds are routed, and how decoder() finds a decoder up the tree.
 */
#include "engine/pipeline/AVFrameFilter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "engine/frames/AVPictureHolder.h"
#include "engine/pipeline/AVNode.h"
#include "engine/pipeline/Controller.h"
#include "engine/pipeline/NodeMsg.h"
#include "foundation/base/Error.h"
#include "foundation/base/Ref.h"
#include "tests/engine/pipeline/QuietRoot.h"
#include "tests/support/Thrown.h"

using namespace Pelto;
using Kolm::Ref;
using TestSupport::thrown;

namespace {

using PipelineTest::TestRoot;

// A filter that passes on a picture of its own choosing (or nothing).
class Swap : public AVFrameFilter {
public:
    // The type defaults to FrameFilter; passing a decoder type lets a Swap stand as the decoder in
    // the decoder() test.
    Swap(AVNode* parent, Ref<AVPictureHolder> out, Type type = FrameFilter)
        : AVFrameFilter("swap", parent), out(out), m_type(type) {}
    Type type() const override { return m_type; }
    // Records every input and returns out whatever came in; an out of nullptr means nothing
    // travels on.
    Ref<AVPictureHolder> filterFrame(FrameMsg& msg) override {
        seen.push_back(msg.frame);
        return out;
    }
    Ref<AVPictureHolder> out;
    std::vector<Ref<AVPictureHolder>> seen;

private:
    Type m_type;
};

// Answers every frame with a fixed code, and records what it got.
class Answerer : public AVNode {
public:
    // Built directly on AVNode and registered as a destination of the given node, which serves as
    // both its source and its parent.
    Answerer(AVNode* parent, int code) : AVNode("answer", parent->controller()), m_parent(parent), m_code(code) {
        parent->addDestination(this);
    }
    Type type() const override { return FrameFilter; }
    AVNode* source() const override { return m_parent; }
    AVNode* parent() const override { return m_parent; }
    // Commands are recorded by action only. A frame's answer is set only when one was asked for,
    // so posted messages stay without a result.
    void onMessage(NodeMsg& msg) override {
        if (msg.msgKind() == NodeMsg::KindLocalCommand) {
            commands.push_back(msg.action);
            return;
        }
        FrameMsg& frame = msg.castToFrameMsg();
        got.push_back(frame.frame);
        times.push_back(frame.frameTime);
        durations.push_back(frame.frameDuration);
        actions.push_back(frame.action);
        if (frame.wantResult) frame.setResult(Kolm::Error(m_code));
    }
    std::vector<Ref<AVPictureHolder>> got;
    std::vector<double> times, durations;
    std::vector<int> actions;
    std::vector<int> commands;

private:
    AVNode* m_parent;
    int m_code;
};

// A new 2x2 gray picture on each call, distinct for sameObject.
Ref<AVPictureHolder> picture() { return AVPictureHolder::factoryFrame(AV_PIX_FMT_GRAY8, 2, 2, 1.0); }

}  // namespace

// The Answerer answers Pending. Sent with a question, that Pending becomes the send's result. The
// picture below is Swap's out, not the input, yet it keeps the input message's time, length and
// action.
TEST(AVFrameFilter, FilteredFrameTravelsOnWithTheAnswerOfTheNodesBelow) {
    Ref<Controller> controller(new Controller);
    TestRoot root(controller);
    const Ref<AVPictureHolder> in = picture(), out = picture();
    auto* swap = new Swap(&root, out);
    auto* below = new Answerer(swap, Kolm::Error::Pending);

    // Asked: the answer below becomes the answer.
    FrameMsg asked(in, NodeMsg::Prepare, 2.5, 0.04);
    EXPECT_EQ(root.sendLocalMsg(asked).code(), Kolm::Error::Pending);
    // Not asked: the frame is only handed on.
    FrameMsg told(in, NodeMsg::Play, 3.0, 0.02);
    root.postLocalMsg(told);
    EXPECT_FALSE(told.hasResultSet());

    ASSERT_EQ(below->got.size(), 2u);
    EXPECT_TRUE(swap->seen[0].sameObject(in));
    EXPECT_TRUE(below->got[0].sameObject(out));
    EXPECT_EQ(below->times, (std::vector<double>{2.5, 3.0}));
    EXPECT_EQ(below->durations, (std::vector<double>{0.04, 0.02}));
    EXPECT_EQ(below->actions, (std::vector<int>{NodeMsg::Prepare, NodeMsg::Play}));
}

// A filter returning nullptr answers 0 and passes nothing. A message whose result is already set
// makes onMessage throw LogicAlgorithm.
TEST(AVFrameFilter, NothingFilteredAnswersSuccessAndPassesNothing) {
    Ref<Controller> controller(new Controller);
    TestRoot root(controller);
    auto* swap = new Swap(&root, nullptr);
    auto* below = new Answerer(swap, Kolm::Error::Pending);
    FrameMsg asked(picture(), NodeMsg::Prepare, 0.0, 0.04);
    EXPECT_EQ(root.sendLocalMsg(asked).code(), 0);
    EXPECT_TRUE(below->got.empty());

    // An answer given twice is a fault of the tree, not something to hide.
    FrameMsg answered(picture(), NodeMsg::Prepare, 0.0, 0.04);
    answered.wantResult = true;
    answered.setResult(Kolm::Error());
    const Kolm::Error error = thrown([&] { swap->onMessage(answered); });
    EXPECT_EQ(error.code(), Kolm::Error::LogicAlgorithm);
    EXPECT_STREQ(error.text().c_str(), "!zResulSet");
}

// A flush skips filterFrame entirely (seen stays empty) and reaches the node below. A remote
// command sent directly throws LogicAlgorithm, with the packet type in the text.
TEST(AVFrameFilter, CommandsGoToTheGeneratorAndOtherKindsAreRefused) {
    Ref<Controller> controller(new Controller);
    TestRoot root(controller);
    auto* swap = new Swap(&root, picture());
    auto* below = new Answerer(swap, 0);
    LocalCommandMsg flush(NodeMsg::FlushContext);
    EXPECT_NO_THROW(root.postLocalMsg(flush));
    EXPECT_TRUE(swap->seen.empty());
    EXPECT_EQ(below->commands, (std::vector<int>{NodeMsg::FlushContext}));

    RemoteCommandMsg remote(NodeMsg::Play);
    const Kolm::Error error = thrown([&] { swap->onMessage(remote); });
    EXPECT_EQ(error.code(), Kolm::Error::LogicAlgorithm);
    EXPECT_NE(std::string(error.text().c_str()).find("Invalid packet type: 0"), std::string::npos)
        << error.text().c_str();
}

// The decoder is found from two levels down through a plain filter, and an AudioDecoder counts. A
// filter with no decoder above it throws LogicAlgorithm.
TEST(AVFrameFilter, DecoderIsTheNearestDecoderAbove) {
    Ref<Controller> controller(new Controller);
    TestRoot root(controller);
    auto* decoder = new Swap(&root, nullptr, AVNode::AudioDecoder);
    auto* middle = new Swap(decoder, nullptr);
    auto* last = new Swap(middle, nullptr);
    EXPECT_EQ(last->decoder(), decoder);
    EXPECT_EQ(middle->decoder(), decoder);

    auto* orphan = new Swap(&root, nullptr);
    const Kolm::Error error = thrown([&] { orphan->decoder(); });
    EXPECT_EQ(error.code(), Kolm::Error::LogicAlgorithm);
    EXPECT_STREQ(error.text().c_str(), "AVFrameFilter::decoder() n == 0");
}
