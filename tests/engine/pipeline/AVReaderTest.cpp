#include "engine/pipeline/AVReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/pipeline/AVDecoder.h"
#include "tests/engine/pipeline/ReaderHarness.h"
#include "tests/support/MovieFixtures.h"
#include "tests/support/Thrown.h"

using namespace Pelto;
using ReaderHarness::FrameSink;
using ReaderHarness::SeenFrame;
using ReaderHarness::Tree;

namespace {

// Polls until cond holds; false after the deadline.
template <class F>
bool eventually(F cond, double seconds = 20.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Holds the reader's thread inside the first frame of one action until a
// command is queued, so a test can be sure the command arrives while the
// reader is busy with that action.
struct Hold {
    std::atomic<bool> armed{true};
    std::atomic<bool> holding{false};

    // Waits until the reader is held; the command is sent after this.
    bool reached() {
        return eventually([this] { return holding.load(); });
    }
};

std::shared_ptr<Hold> holdUntilCommandQueued(Tree& tree, NodeMsg::Action whileDoing) {
    auto hold = std::make_shared<Hold>();
    AVReader* reader = tree.reader.get();
    tree.sink->onFrame = [reader, hold, whileDoing](const SeenFrame& frame) {
        if (frame.action != whileDoing || !hold->armed.exchange(false)) return;
        hold->holding = true;
        eventually([reader] { return reader->pendingCommands() > 0; });
        hold->holding = false;
    };
    return hold;
}

// A command sent from another thread, so that a reader that never answers
// fails the test instead of hanging it.
struct PendingSend {
    std::future<Kolm::Error> answer;

    PendingSend(Tree& tree, NodeMsg::Action action, double time = NAN) {
        Kolm::Ref<AVReader> reader = tree.reader;
        auto message = ReaderHarness::command(action, time);
        answer = std::async(std::launch::async, [reader, message] { return reader->directSendMsg(message); });
    }
    bool answered(double seconds = 20.0) {
        return answer.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
    }
};

// Sees every packet the reader hands out, before the decoders do.
class PacketSpy : public AVFrameGenerator {
public:
    explicit PacketSpy(AVNode* reader) : AVFrameGenerator("spy", reader) {}
    Type type() const override { return FrameFilter; }
    void onMessage(NodeMsg& msg) override {
        if (msg.msgKind() != NodeMsg::KindPacket) {
            AVFrameGenerator::onMessage(msg);
            return;
        }
        PacketMsg& packet = msg.castToPacketMsg();
        {
            std::lock_guard<std::mutex> guard(mutex);
            seen.push_back({packet.action, packet.packet->stream_index, packet.packet->dts});
        }
        if (packet.wantResult) packet.setResult(Kolm::Error());
    }
    struct Seen {
        NodeMsg::Action action;
        int stream;
        int64_t dts;
    };
    std::vector<Seen> packets() {
        std::lock_guard<std::mutex> guard(mutex);
        return seen;
    }

private:
    std::mutex mutex;
    std::vector<Seen> seen;
};

// A media file for the controller that does nothing, so a test can run the
// clock without a movie object.
class IdleMedia : public Controller::MediaFile {
public:
    Kolm::String mediaName() override { return "idle"; }
    void mediaStartPrepare() override {}
    void mediaWaitForReady(const Kolm::Timer&) override {}
    void mediaPlay() override {}
    void mediaSeek(double, const Kolm::String&) override {}
    void mediaStop() override {}
    int mediaState() override { return Controller::StatePrepared; }
};

std::string damagedCopy(const std::string& source, const std::string& name, double keep, int flips) {
    const std::string target = MovieFixtures::fixtureDir() / name;
    std::ifstream in(source, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.resize(size_t(double(bytes.size()) * keep));
    std::mt19937 random(7);
    // Leave the headers alone so the file still opens: damage the body.
    for (int i = 0; i < flips && bytes.size() > 4096; ++i)
        bytes[4096 + random() % (bytes.size() - 4096)] = char(random());
    std::ofstream(target, std::ios::binary | std::ios::trunc) << bytes;
    return target;
}

}  // namespace

TEST(AVReaderTest, PreparationEndsWhenReadyOrAtTheEndOfTheFile) {
    const std::string path = MovieFixtures::indexMovie("h264.mp4");
    {
        Tree ready(path, true, false, 3);
        EXPECT_EQ(ready.reader->state(), AVReader::Idle);
        EXPECT_EQ(ready.send(NodeMsg::Prepare).code(), 0);
        ASSERT_TRUE(ready.waitState(AVReader::Prepared));
        EXPECT_EQ(ready.sink->commands(NodeMsg::FinalPrepare), 1);
        // Reading stopped with the answer that made the cache ready.
        EXPECT_LT(ready.sink->frameCount(), 10u);
        // Prepared already: the preparation is only confirmed.
        EXPECT_EQ(ready.send(NodeMsg::Prepare).code(), 0);
        EXPECT_EQ(ready.sink->commands(NodeMsg::FinalPrepare), 2);
    }
    {
        // A cache that never fills: the file ends first.
        Tree never(path, true, false, 0);
        EXPECT_EQ(never.send(NodeMsg::Prepare).code(), 0);
        ASSERT_TRUE(never.waitState(AVReader::Prepared));
        const std::vector<SeenFrame> frames = never.sink->frames();
        ASSERT_EQ(frames.size(), 100u);
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].index, int(i));
            EXPECT_EQ(frames[i].action, NodeMsg::Prepare);
        }
    }
}

TEST(AVReaderTest, PlayAnswersByState) {
    Tree tree(MovieFixtures::indexMovie("h264.mkv"));
    const Kolm::Error early = tree.send(NodeMsg::Play);
    EXPECT_EQ(early.code(), Kolm::Error::ObjectIsClosed);
    EXPECT_STREQ(early.text().c_str(), "player must be prepared before play");

    ASSERT_EQ(tree.send(NodeMsg::Prepare).code(), 0);
    ASSERT_TRUE(tree.waitState(AVReader::Prepared));
    auto hold = holdUntilCommandQueued(tree, NodeMsg::Play);
    const Kolm::Error first = tree.send(NodeMsg::Play);
    EXPECT_EQ(first.code(), 0) << first.text().c_str();
    EXPECT_EQ(tree.reader->state(), AVReader::Playing);
    ASSERT_TRUE(hold->reached());
    const Kolm::Error again = tree.send(NodeMsg::Play);
    EXPECT_EQ(again.code(), 0);
    EXPECT_STREQ(again.text().c_str(), "playing in progress already");
    ASSERT_TRUE(tree.waitState(AVReader::EndOfFile));
    const Kolm::Error atEnd = tree.send(NodeMsg::Play);
    EXPECT_EQ(atEnd.code(), 0);
    EXPECT_STREQ(atEnd.text().c_str(), "End-of-File");
    // Every frame of the file was played, the last ones drained at the end.
    EXPECT_EQ(tree.sink->lastFrame().index, 99);
    EXPECT_EQ(tree.sink->commands(NodeMsg::StartPlay), 1);

    EXPECT_EQ(tree.send(NodeMsg::Stop).code(), 0);
    EXPECT_EQ(tree.reader->state(), AVReader::Prepared);
    EXPECT_EQ(tree.sink->commands(NodeMsg::Stop), 1);
}

TEST(AVReaderTest, StopWhilePlayingEndsThePlayLoop) {
    Tree tree(MovieFixtures::indexMovie("h264.mp4"));
    ASSERT_EQ(tree.send(NodeMsg::Prepare).code(), 0);
    ASSERT_TRUE(tree.waitState(AVReader::Prepared));
    auto hold = holdUntilCommandQueued(tree, NodeMsg::Play);
    ASSERT_EQ(tree.send(NodeMsg::Play).code(), 0);
    ASSERT_TRUE(hold->reached());
    EXPECT_EQ(tree.send(NodeMsg::Stop).code(), 0);
    EXPECT_EQ(tree.reader->state(), AVReader::Prepared);
    const size_t frames = tree.sink->frameCount();
    EXPECT_LT(frames, 100u);
    // The reader is idle in its queue: a command is served at once and
    // nothing was read in between.
    EXPECT_EQ(tree.seek(-1.0).code(), 0);
    EXPECT_EQ(tree.sink->frameCount(), frames);
}

// A command taken from the queue during a preparation runs once, and a
// stop or a seek ends the preparation there.
TEST(AVReaderTest, StopDuringPreparationIsHandledOnceAndEndsIt) {
    Tree tree(MovieFixtures::indexMovie("h264.mp4"), true, false, 0);
    auto hold = holdUntilCommandQueued(tree, NodeMsg::Prepare);
    ASSERT_EQ(tree.send(NodeMsg::Prepare).code(), 0);
    ASSERT_TRUE(hold->reached());
    PendingSend stop(tree, NodeMsg::Stop);
    ASSERT_TRUE(stop.answered());
    EXPECT_EQ(stop.answer.get().code(), 0);
    EXPECT_EQ(tree.reader->state(), AVReader::Idle);
    const size_t frames = tree.sink->frameCount();
    EXPECT_EQ(tree.seek(-1.0).code(), 0);
    EXPECT_EQ(tree.sink->frameCount(), frames) << "the preparation read on after the stop";
    EXPECT_EQ(tree.reader->state(), AVReader::Idle);
}

TEST(AVReaderTest, SeekDuringPreparationIsHandledOnceAndEndsIt) {
    const std::string path = MovieFixtures::indexMovie("h264.mp4");
    Tree tree(path, true, false, 0);
    auto hold = holdUntilCommandQueued(tree, NodeMsg::Prepare);
    ASSERT_EQ(tree.send(NodeMsg::Prepare).code(), 0);
    ASSERT_TRUE(hold->reached());
    PendingSend seek(tree, NodeMsg::Seek, 2.5);
    ASSERT_TRUE(seek.answered());
    EXPECT_EQ(seek.answer.get().code(), 0);
    EXPECT_EQ(tree.reader->state(), AVReader::Idle);
    // One seek: one stop request to the nodes below.
    EXPECT_EQ(tree.sink->commands(NodeMsg::Stop), 1);
    EXPECT_EQ(tree.sink->lastFrame().action, NodeMsg::Seek);
    EXPECT_EQ(tree.sink->lastFrame().index, MovieFixtures::probeFrameHolding(path, 2.5));
    EXPECT_EQ(tree.sink->commands(NodeMsg::FinalPrepare), 0);
}

// A preparation that starts with a seek (after a fast rewind of the movie
// object): a stop arriving during that seek gets its answer and leaves the
// reader idle; a seek arriving then replaces it.
TEST(AVReaderTest, CommandDuringThePreparationsSeekIsAnsweredOnce) {
    const std::string path = MovieFixtures::indexMovie("h264.mp4");
    {
        Tree tree(path, true, false, 0);
        auto hold = holdUntilCommandQueued(tree, NodeMsg::Seek);
        ASSERT_EQ(tree.send(NodeMsg::Prepare, 3.0).code(), 0);
        ASSERT_TRUE(hold->reached());
        PendingSend stop(tree, NodeMsg::Stop);
        ASSERT_TRUE(stop.answered()) << "the stop's sender was never released";
        EXPECT_EQ(stop.answer.get().code(), 0);
        EXPECT_EQ(tree.reader->state(), AVReader::Idle);
        EXPECT_EQ(tree.sink->commands(NodeMsg::FinalPrepare), 0);
        EXPECT_EQ(tree.seek(-1.0).code(), 0);
    }
    {
        Tree tree(path, true, false, 0);
        auto hold = holdUntilCommandQueued(tree, NodeMsg::Seek);
        ASSERT_EQ(tree.send(NodeMsg::Prepare, 3.0).code(), 0);
        ASSERT_TRUE(hold->reached());
        PendingSend seek(tree, NodeMsg::Seek, 1.3);
        ASSERT_TRUE(seek.answered());
        EXPECT_EQ(seek.answer.get().code(), 0);
        EXPECT_EQ(tree.reader->state(), AVReader::Idle);
        EXPECT_EQ(tree.sink->lastFrame().index, MovieFixtures::probeFrameHolding(path, 1.3));
    }
}

TEST(AVReaderTest, NegativeSeekOnlyFlushes) {
    Tree tree(MovieFixtures::indexMovie("h264.mp4"));
    EXPECT_EQ(tree.seek(-1.0).code(), 0);
    EXPECT_EQ(tree.reader->state(), AVReader::Idle);
    EXPECT_EQ(tree.sink->flushTimes(), std::vector<double>{-1.0});
    EXPECT_EQ(tree.sink->commands(NodeMsg::Stop), 0);
    EXPECT_EQ(tree.sink->frameCount(), 0u);
    EXPECT_EQ(tree.reader->containerSeekCount(), 0);
}

TEST(AVReaderTest, LatePacketsAreDroppedWhilePlaying) {
    const std::string path = MovieFixtures::indexMovie("h264.mp4");
    Tree tree(path, false);
    auto* spy = new PacketSpy(tree.reader.get());
    tree.video = new AVDecoderVideo(tree.reader.get(), -1, false);
    tree.sink = new FrameSink(tree.video, 1);
    ASSERT_EQ(tree.send(NodeMsg::Prepare).code(), 0);
    ASSERT_TRUE(tree.waitState(AVReader::Prepared));

    // Run the clock from 2.0 s: everything stored for before 1.9 s is late.
    IdleMedia media;
    tree.controller->attachMedia(&media);
    tree.controller->seek(2.0);
    tree.controller->play();
    ASSERT_EQ(tree.send(NodeMsg::Play).code(), 0);
    ASSERT_TRUE(tree.waitState(AVReader::EndOfFile));
    tree.controller->stop();
    tree.controller->detachMedia(&media);

    const AVStream* stream = tree.video->stream();
    int late = 0, onTime = 0;
    for (const PacketSpy::Seen& p : spy->packets()) {
        if (p.action != NodeMsg::Play || p.stream != tree.video->streamIndex()) continue;
        const double dts = timeByTS(stream, p.dts);
        if (dts < 2.0 - StaticParams::missingPacketSaveTime - 1e-6) ++late;
        else ++onTime;
    }
    EXPECT_EQ(late, 0);
    EXPECT_GT(onTime, 40);
    // Frames that came out late anyway never reach the cache either.
    for (const SeenFrame& f : tree.sink->frames())
        if (f.action == NodeMsg::Play) {
            EXPECT_GE(f.time + f.duration + StaticParams::missingFrameSaveTime, 2.0);
        }
}

// Damaged files end in errors or partial pictures, never in a crash or a
// reader that does not answer.
TEST(AVReaderTest, DamagedMoviesGiveErrorsOrPartialFrames) {
    struct Damage {
        const char* source;
        const char* name;
        double keep;
        int flips;
    };
    const std::vector<Damage> damages = {
        {"h264.mkv", "cut-h264.mkv", 0.5, 0},
        {"mpeg2.ts", "cut-mpeg2.ts", 0.4, 0},
        {"h264.mp4", "cut-h264.mp4", 0.6, 0},
        {"h264.mkv", "noisy-h264.mkv", 1.0, 400},
        {"mpeg2.mpg", "noisy-mpeg2.mpg", 1.0, 400},
        {"vp9.webm", "noisy-vp9.webm", 1.0, 200},
        {"mpeg4.avi", "noisy-mpeg4.avi", 0.7, 300},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        const std::string path = damagedCopy(MovieFixtures::indexMovie(d.source), d.name, d.keep, d.flips);
        std::unique_ptr<Tree> tree;
        try {
            tree = std::make_unique<Tree>(path, true, false, 0);
        } catch (const Kolm::Error& error) {
            // Refusing the file is fine, as long as it is said clearly.
            EXPECT_NE(error.code(), 0);
            EXPECT_FALSE(error.text().isEmpty());
            continue;
        }
        ASSERT_EQ(tree->send(NodeMsg::Prepare).code(), 0);
        ASSERT_TRUE(eventually([&] {
            return tree->reader->state() == AVReader::Prepared || tree->controller->isPanicked();
        }));
        if (tree->controller->isPanicked()) continue;
        for (double t : {0.5, 3.5, 1.2, 9.0}) {
            PendingSend seek(*tree, NodeMsg::Seek, t);
            ASSERT_TRUE(seek.answered()) << t;
            const Kolm::Error answer = seek.answer.get();
            if (answer.code() != 0) {
                EXPECT_FALSE(answer.text().isEmpty());
            }
            EXPECT_EQ(tree->reader->state(), AVReader::Idle);
        }
        for (const SeenFrame& f : tree->sink->frames()) {
            EXPECT_TRUE(std::isfinite(f.time));
            EXPECT_TRUE(std::isfinite(f.duration));
            EXPECT_GT(f.duration, 0.0);
        }
    }
}

TEST(AVReaderTest, OpenFailureIsAnError) {
    const Kolm::Error error = TestSupport::thrown([] {
        AVReader reader(Kolm::Path("/nonexistent/movie.mp4"), Kolm::Ref<Controller>(new Controller()));
    });
    EXPECT_NE(error.code(), 0);
    EXPECT_FALSE(error.text().isEmpty());
}
