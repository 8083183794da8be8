/*
 * Tests a controller that takes attached media files through prepare, wait, play, seek and stop,
 * keeps one media clock for them, and holds on to the first failure as a panic. Each FakeMedia
 * logs every command it receives into a shared Journal, prefixed with its name, and throws the
 * error scripted for that command, so a test can compare the exact order of calls across files.
 * ControllerTest wires the fakes a and b to one controller. thrownBy turns a thrown error into a
 * value, so a test can check its code and text. Some tests run threads to check that panics
 * release waiters and that readers never see the clock go backwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/ALContextLock.h"
#include "engine/interface/IPelto.h"
#include "engine/pipeline/Controller.h"
#include "foundation/base/Error.h"
#include "foundation/runtime/Kolm.h"
#include "foundation/log/OutLog.h"
#include "tests/support/StartedLog.h"

namespace {

using TestSupport::StartedLog;

using Pelto::Controller;
using Clock = std::chrono::steady_clock;

// Converts a steady_clock interval to seconds as a double, so 150 ms gives 0.15; the clock tests
// build their expected bounds from these values.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Every call the fake files receive, in order, across files.
class Journal {
public:
    // Locked because the host thread in the play test and the fakes called from it append while
    // the test thread reads.
    void add(const std::string& entry) {
        std::lock_guard lock(m_mutex);
        m_entries.push_back(entry);
    }
    // Swapping hands out everything recorded so far and leaves the journal empty, so each
    // expectation sees only the calls made since the previous take().
    std::vector<std::string> take() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        out.swap(m_entries);
        return out;
    }
    // Leaves the entries in place, so a test can poll from another thread until a call shows up
    // and still take() the full list later.
    bool contains(const std::string& entry) {
        std::lock_guard lock(m_mutex);
        for (const auto& e : m_entries)
            if (e == entry) return true;
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

// A media file that moves through the reader's states the way a real one
// does, records every command and fails the commands it is told to.
class FakeMedia : public Controller::MediaFile {
public:
    // Prefix of every journal entry: "a" gives entries such as "a.prepare".
    std::string name;
    // Must be set before any command reaches the file, because record() dereferences it.
    Journal* journal = nullptr;
    // The controller the file waits on in mediaWaitForReady and asks about its clock in mediaPlay;
    // only mediaPlay tolerates null.
    Controller* controller = nullptr;
    // Atomic because tests write it directly while the controller may read it through mediaState()
    // on another thread.
    std::atomic<int> stateNow{Controller::StateIdle};
    // The state that mediaStartPrepare switches to; StatePreparing forces play() to wait, and
    // other values test which states play() accepts.
    int stateAfterPrepare = Controller::StatePrepared;
    // A file left preparing waits for readiness in controller pulses, as the
    // movie file does, until `ready` is set.
    std::atomic<bool> ready{false};
    // Keyed by the bare command name without its bracketed part, so "seek" matches "seek(99,)";
    // the stored error is thrown each time that command runs.
    std::map<std::string, Kolm::Error> failures;

    // This name is what stop's failure log shows between angle brackets.
    Kolm::String mediaName() override { return Kolm::String(name.c_str()); }
    // Records the call before changing state, so a scripted failure leaves the file in its old
    // state.
    void mediaStartPrepare() override {
        record("prepare");
        stateNow = stateAfterPrepare;
    }
    // Loops in controller pulses until `ready` is set or the state leaves StatePreparing. Once the
    // controller panics, pulseWait throws, and that exception is the only way out for a file that
    // never becomes ready.
    void mediaWaitForReady(const Kolm::Timer& timer) override {
        record(timer.isUnlimited() ? "wait(unlimited)" : "wait");
        while (stateNow == Controller::StatePreparing && !ready) controller->pulseWait();
        // A file that became ready while still preparing turns prepared; a file already in another
        // state, such as one stopped meanwhile, is left as it is.
        if (stateNow == Controller::StatePreparing) stateNow = Controller::StatePrepared;
    }
    // Logs whether the controller's clock was already running when this file was told to play; the
    // tests expect "clock running", which pins the controller to starting its clock first.
    void mediaPlay() override {
        record(controller && controller->isPlaying() ? "play(clock running)" : "play(clock stopped)");
        stateNow = Controller::StatePlaying;
    }
    // The time is printed with at most six significant digits, so 7.5 gives "7.5", and an empty
    // mode gives "seek(1.25,)".
    void mediaSeek(double time, const Kolm::String& mode) override {
        record("seek(" + Kolm::String("%1").a(time, ".6g").toStdString() + "," + mode.toStdString() + ")");
        stateNow = Controller::StatePrepared;
    }
    void mediaStop() override {
        record("stop");
        stateNow = Controller::StateIdle;
    }
    int mediaState() override { return stateNow; }

private:
    // The entry is written before the failure lookup, so a failing command still shows in the
    // journal. find returns npos when there is no '(' and substr then keeps the whole string.
    void record(const std::string& what) {
        journal->add(name + "." + what);
        auto it = failures.find(what.substr(0, what.find('(')));
        if (it != failures.end()) throw it->second;
    }
};

// Two files on one controller. They live in one array, so the controller's
// address order is a then b; the controller goes first, stopping them.
class ControllerTest : public testing::Test {
protected:
    // Only the controller's address is stored here. All members are built before this body runs,
    // so the pointer refers to a constructed controller.
    ControllerTest() {
        const char* names[] = {"a", "b"};
        for (int i = 0; i < 2; ++i) {
            files[i].name = names[i];
            files[i].journal = &journal;
            files[i].controller = &controller;
        }
    }

    // Attaches in the order a, b, which is the order the journal expectations below list.
    void attachBoth() {
        controller.attachMedia(&a);
        controller.attachMedia(&b);
    }

    Journal journal;
    FakeMedia files[2];
    FakeMedia& a = files[0];
    FakeMedia& b = files[1];
    Controller controller;
};

// Runs `call` and returns the error it throws (code -1 when it throws none).
Kolm::Error thrownBy(const std::function<void()>& call) {
    try {
        call();
    } catch (const Kolm::Error& error) {
        return error;
    }
    return Kolm::Error(-1, "nothing thrown");
}

// Turns the error text into std::string so it can be compared with literals.
std::string text(const Kolm::Error& error) { return error.text().toStdString(); }

// With nothing attached, every file command is refused with ObjectIsClosed. seek and
// setPlaybackRate only touch the clock, so they succeed, and seek(2.5) moves now() to 2.5.
TEST_F(ControllerTest, CommandsWithoutMediaAreRefusedButTheClockCanBeSet) {
    const std::vector<std::pair<const char*, std::function<void()>>> commands = {
        {"startPrepare", [&] { controller.startPrepare(); }},
        {"waitForReady", [&] { controller.waitForReady(Kolm::Timer(1.0)); }},
        {"play", [&] { controller.play(); }},
        {"stop", [&] { controller.stop(); }},
        {"state", [&] { controller.state(); }},
    };
    // Streaming the command's name into each expectation shows which command broke the rule.
    for (const auto& [name, call] : commands) {
        Kolm::Error error = thrownBy(call);
        EXPECT_EQ(error.code(), Kolm::Error::ObjectIsClosed) << name;
        EXPECT_EQ(text(error), "Controller is not attached to any media") << name;
    }
    EXPECT_FALSE(controller.isPlaying());

    controller.seek(2.5);
    controller.setPlaybackRate(2.0);
    EXPECT_EQ(controller.now(), 2.5);
    EXPECT_EQ(controller.playbackRate(), 2.0);
    EXPECT_FALSE(controller.isPanicked()) << "refusals are not failures of the pipeline";
    // Destroying a controller that never had files must not throw.
    EXPECT_NO_THROW({ Controller unattached; });
}

// A duplicate attach is refused with ObjectIsOpened and a detach of an unknown file with
// ObjectIsClosed. A null file is an invalid argument. After its only file is detached the
// controller refuses state() again, and a reattached file reports idle.
TEST_F(ControllerTest, AttachingTwiceAndDetachingAStrangerAreRefused) {
    controller.attachMedia(&a);
    Kolm::Error twice = thrownBy([&] { controller.attachMedia(&a); });
    EXPECT_EQ(twice.code(), Kolm::Error::ObjectIsOpened);
    EXPECT_EQ(text(twice), "!zMediaFiles.insert");

    Kolm::Error stranger = thrownBy([&] { controller.detachMedia(&b); });
    EXPECT_EQ(stranger.code(), Kolm::Error::ObjectIsClosed);
    EXPECT_EQ(text(stranger), "zMediaFiles.erase");

    EXPECT_EQ(thrownBy([&] { controller.attachMedia(nullptr); }).code(), Kolm::Error::InvalidArgument);

    controller.detachMedia(&a);
    EXPECT_EQ(thrownBy([&] { controller.state(); }).code(), Kolm::Error::ObjectIsClosed);
    controller.attachMedia(&a);
    EXPECT_EQ(controller.state(), Controller::StateIdle);
}

TEST_F(ControllerTest, PlayPreparesWaitsForPreparingFilesThenStartsTheClockBeforePlaying) {
    attachBoth();
    a.stateAfterPrepare = Controller::StatePreparing;
    // Set before play() so the file's wait loop ends on its first check instead of pulsing.
    a.ready = true;
    // Both files are prepared, only a, which is still preparing, is waited on with an unlimited
    // timer, and both are then played after the clock has started.
    controller.play();
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"a.prepare", "b.prepare", "a.wait(unlimited)",
                                                        "a.play(clock running)", "b.play(clock running)"}));
    EXPECT_TRUE(controller.isPlaying());
    EXPECT_EQ(controller.state(), Controller::StatePlaying);

    // Playing again leaves the files and the running clock alone, instead of
    // restarting the clock from the last start's media time.
    double before = controller.now();
    // A second play() reaches no file and does not move the clock back.
    controller.play();
    EXPECT_TRUE(journal.take().empty());
    EXPECT_GE(controller.now(), before);

    // Stop reaches every file in attach order and leaves the common state idle.
    controller.stop();
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"a.stop", "b.stop"}));
    EXPECT_FALSE(controller.isPlaying());
    EXPECT_EQ(controller.state(), Controller::StateIdle);
}

// Tries each state constant from StateCreated through StateSeeking. Each pass gets its own
// journal, file and controller, so one pass's panic cannot leak into the next.
TEST_F(ControllerTest, PlayAcceptsOnlyPreparingPreparedOrEndedFiles) {
    for (int state = Controller::StateCreated; state <= Controller::StateSeeking; ++state) {
        SCOPED_TRACE(state);
        Journal journal;
        FakeMedia file;
        file.name = "f";
        file.journal = &journal;
        Controller own;
        file.controller = &own;
        file.stateAfterPrepare = state;
        // Set so that an accepted StatePreparing passes the wait without blocking.
        file.ready = true;
        own.attachMedia(&file);
        Kolm::Error error = thrownBy([&] { own.play(); });
        // Only StatePreparing, StatePrepared and StateEndOfFile are playable. Any other state is
        // refused with its number in the text, panics the controller, stops the file and never
        // plays it.
        bool accepted = state == Controller::StatePreparing || state == Controller::StatePrepared ||
                        state == Controller::StateEndOfFile;
        if (accepted) {
            EXPECT_EQ(error.code(), -1) << text(error);
            EXPECT_TRUE(own.isPlaying());
        } else {
            EXPECT_EQ(error.code(), Kolm::Error::InvalidArgument);
            EXPECT_EQ(text(error), "Player is in invalid state " + std::to_string(state));
            EXPECT_FALSE(own.isPlaying());
            EXPECT_TRUE(own.isPanicked()) << "a file in a wrong state is a fatal pipeline error";
            EXPECT_TRUE(journal.contains("f.stop")) << "the failed play stops every file";
            EXPECT_FALSE(journal.contains("f.play(clock running)"));
        }
        own.detachMedia(&file);
    }
}

// While playing, startPrepare, waitForReady and setPlaybackRate are refused with ObjectIsOpened.
// The refusal reaches no file, does not panic, and keeps the default rate of 1.0.
TEST_F(ControllerTest, PrepareWaitAndRateChangesAreRefusedWhilePlaying) {
    attachBoth();
    controller.play();
    // Discards the entries from play() so that the final check sees only what the refused commands
    // caused.
    journal.take();
    const std::vector<std::tuple<const char*, std::function<void()>, std::string>> refused = {
        {"startPrepare", [&] { controller.startPrepare(); }, "Media is playing, startPrepare() failed."},
        {"waitForReady", [&] { controller.waitForReady(Kolm::Timer(1.0)); },
         "Media is playing, waitForReady() failed."},
        {"setPlaybackRate", [&] { controller.setPlaybackRate(2.0); }, "Media is playing, setPlaybackRate() failed."},
    };
    for (const auto& [name, call, message] : refused) {
        Kolm::Error error = thrownBy(call);
        EXPECT_EQ(error.code(), Kolm::Error::ObjectIsOpened) << name;
        EXPECT_EQ(text(error), message) << name;
    }
    EXPECT_TRUE(journal.take().empty()) << "a refused command reaches no file";
    EXPECT_TRUE(controller.isPlaying());
    EXPECT_FALSE(controller.isPanicked());
    EXPECT_EQ(controller.playbackRate(), 1.0);
}

TEST_F(ControllerTest, PlaybackRateMustLieStrictlyBetweenATenthAndTenAndATenth) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The rate and how the refusal names it (null: accepted or unnamed).
    const std::vector<std::pair<double, const char*>> cases = {
        {0.1, "0.1"},
        {10.1, "10.1"},
        {0.0, "0"},
        {-2.0, "-2"},
        {nan, nullptr},
        {inf, nullptr},
        {0.11, nullptr},
        {10.0, nullptr},
    };
    for (const auto& [rate, message] : cases) {
        SCOPED_TRACE(rate);
        Kolm::Error error = thrownBy([&] { controller.setPlaybackRate(rate); });
        // The bounds are exclusive: 0.1 and 10.1 are refused, while 0.11 and 10.0 are kept. NaN
        // fails every comparison and infinity fails the upper bound.
        bool accepted = rate > 0.1 && rate < 10.1 && std::isfinite(rate);
        if (accepted) {
            EXPECT_EQ(error.code(), -1) << text(error);
            EXPECT_EQ(controller.playbackRate(), rate);
        } else {
            EXPECT_EQ(error.code(), Kolm::Error::InvalidArgument);
            // The refused rate is named after the message.
            std::string got = text(error);
            // rfind at position 0 returns 0 only when the text starts with this prefix.
            EXPECT_EQ(got.rfind("Unsupported playback rate", 0), 0u) << got;
            if (message) {
                // The rate is rendered in its short form, so -2.0 appears as "-2"; for NaN and
                // infinity only the prefix is checked.
                EXPECT_TRUE(got.ends_with(std::string(" ") + message)) << got;
            }
            // A refused rate is not stored. For NaN this check always holds, because NaN equals
            // nothing.
            EXPECT_NE(controller.playbackRate(), rate);
        }
    }
}

// The clock measured against the monotonic clock: the readings must lie
// between what the wall intervals just inside and just outside play() and
// stop() allow.
TEST_F(ControllerTest, ClockRunsFromItsBaseTimeAtTheRateAndFreezesOnStop) {
    // The expected reading is 3 + 2 × elapsed. The lower bound uses the shortest interval that
    // surely passed, from play() returning to the read starting, and the upper bound the longest,
    // from before play() to after the read. After a 150 ms sleep, for example, that gives about
    // 3.3.
    attachBoth();
    controller.seek(3.0);
    controller.setPlaybackRate(2.0);
    EXPECT_EQ(controller.now(), 3.0);

    const double tickSlack = 1e-5;  // the controller counts whole microseconds
    Clock::time_point beforePlay = Clock::now();
    controller.play();
    Clock::time_point afterPlay = Clock::now();

    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    Clock::time_point beforeRead = Clock::now();
    double running = controller.now();
    Clock::time_point afterRead = Clock::now();
    EXPECT_GE(running, 3.0 + 2.0 * seconds(beforeRead - afterPlay) - tickSlack);
    EXPECT_LE(running, 3.0 + 2.0 * seconds(afterRead - beforePlay) + tickSlack);

    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    Clock::time_point beforeStop = Clock::now();
    controller.stop();
    Clock::time_point afterStop = Clock::now();
    // Read after stop() returns, so the value must fall between the bounds of the stop call.
    double frozen = controller.now();
    EXPECT_GE(frozen, 3.0 + 2.0 * seconds(beforeStop - afterPlay) - tickSlack);
    EXPECT_LE(frozen, 3.0 + 2.0 * seconds(afterStop - beforePlay) + tickSlack);
    EXPECT_GE(frozen, running);

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Compared exactly: a stopped clock must return the very same value however much wall time
    // passes.
    EXPECT_EQ(controller.now(), frozen) << "a stopped clock does not move";
    EXPECT_FALSE(controller.isPlaying());

    // Played again, the clock goes on from where it froze.
    controller.play();
    // Playing again resumes from the frozen time rather than from the base set by seek.
    EXPECT_GE(controller.now(), frozen);
    controller.stop();
}

TEST_F(ControllerTest, SeekWhilePlayingStopsSeeksAndLeavesTheClockStoppedThere) {
    attachBoth();
    controller.play();
    journal.take();
    // Seeking while playing first stops every file, then seeks every file with the given mode, and
    // leaves the clock stopped at 7.5.
    controller.seek(7.5, Kolm::String("any"));
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"a.stop", "b.stop", "a.seek(7.5,any)", "b.seek(7.5,any)"}));
    EXPECT_FALSE(controller.isPlaying());
    EXPECT_EQ(controller.now(), 7.5);

    // When stopped, seek reaches the files directly with no stop, and the default mode is empty.
    controller.seek(1.25);
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"a.seek(1.25,)", "b.seek(1.25,)"}));

    // A failed seek is the host's to handle: no panic, and the clock stays
    // where it was.
    b.failures["seek"] = Kolm::errOutOfRange("past the end");
    // b's seek throws; the error reaches the caller unchanged, and the clock is not moved to 99.
    Kolm::Error error = thrownBy([&] { controller.seek(99.0); });
    EXPECT_EQ(error.code(), Kolm::Error::OutOfRange);
    EXPECT_EQ(text(error), "past the end");
    EXPECT_FALSE(controller.isPanicked());
    EXPECT_EQ(controller.now(), 1.25);
}

TEST_F(ControllerTest, StopStopsEveryFileAndThrowsTheFirstFailure) {
    StartedLog log;
    attachBoth();
    // With command traces on, each file's failed stop is logged with its name.
    controller.setTraceBits(Pelto::TraceCommands);
    controller.play();
    journal.take();
    a.failures["stop"] = Kolm::errFormatError("a would not stop");
    b.failures["stop"] = Kolm::errTimeout("b would not stop");

    // Both files fail to stop. Both are still told to stop, the first error (a's) is the one
    // thrown, and the clock stops anyway.
    Kolm::Error error = thrownBy([&] { controller.stop(); });
    EXPECT_EQ(error.code(), Kolm::Error::FormatError);
    EXPECT_EQ(text(error), "a would not stop");
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"a.stop", "b.stop"}));
    EXPECT_FALSE(controller.isPlaying()) << "the clock stops even when a file does not";
    EXPECT_FALSE(controller.isPanicked());
    EXPECT_TRUE(log.saw("Controller::Stop() : XCPT <a> : "));
    EXPECT_TRUE(log.saw("Controller::Stop() : XCPT <b> : "));
    // Cleared so the stops made when the fixture's controller is destroyed do not throw.
    a.failures.clear();
    b.failures.clear();
}

TEST_F(ControllerTest, AFailedCommandPanicsForLife) {
    attachBoth();
    b.failures["prepare"] = Kolm::errFormatError("broken header");
    // b's prepare fails after a's succeeded; the controller then stops both files, panics and
    // posts to its panic event.
    Kolm::Error error = thrownBy([&] { controller.startPrepare(); });
    EXPECT_EQ(error.code(), Kolm::Error::FormatError);
    EXPECT_EQ(text(error), "broken header");
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"a.prepare", "b.prepare", "a.stop", "b.stop"}));
    EXPECT_TRUE(controller.isPanicked());
    EXPECT_TRUE(controller.panicEvent().msgsInPipe());

    // A later panic does not replace the first error.
    controller.panic(Kolm::errTimeout("later"));
    // Cleared so that the commands below fail only because of the panic, not because the fake
    // throws.
    b.failures.clear();

    const std::vector<std::pair<const char*, std::function<void()>>> commands = {
        {"startPrepare", [&] { controller.startPrepare(); }},
        {"waitForReady", [&] { controller.waitForReady(Kolm::Timer(1.0)); }},
        {"play", [&] { controller.play(); }},
        {"stop", [&] { controller.stop(); }},
        {"seek", [&] { controller.seek(1.0); }},
        {"setPlaybackRate", [&] { controller.setPlaybackRate(2.0); }},
        {"checkPanic", [&] { controller.checkPanic(); }},
        {"attachMedia", [&] {
             FakeMedia late;
             controller.attachMedia(&late);
         }},
    };
    // Every command, including attach and checkPanic, now rethrows the first error, "broken
    // header", instead of the later timeout.
    for (const auto& [name, call] : commands) {
        Kolm::Error again = thrownBy(call);
        EXPECT_EQ(again.code(), Kolm::Error::FormatError) << name;
        EXPECT_EQ(text(again), "broken header") << name;
    }
    EXPECT_FALSE(controller.isPlaying());

    // pulseWait instead reports an interruption, which is what ends the wait loops of the files.
    Kolm::Error pulse = thrownBy([&] { controller.pulseWait(); });
    EXPECT_EQ(pulse.code(), Kolm::Error::Interrupted);
    EXPECT_EQ(text(pulse), "pulseWait() interrupted");

    // Files may still leave a panicked controller.
    EXPECT_NO_THROW(controller.detachMedia(&a));
    EXPECT_NO_THROW(controller.detachMedia(&b));
}

// The "PANIC!" line is logged only for a real failure and only when trace bits are set. The first
// controller has no bits, the second gets only code 0 and an interruption, and the third logs its
// first panic only.
TEST_F(ControllerTest, PanicMessageOnlyForRealFailuresAndOnlyWhenAsked) {
    StartedLog log;
    {
        Controller quiet;
        quiet.panic(Kolm::errFormatError("unheard"));
        EXPECT_TRUE(quiet.isPanicked());
    }
    {
        Controller interrupted;
        interrupted.setTraceBits(Pelto::TraceReadiness);
        // A code-0 error does not panic the controller.
        interrupted.panic(Kolm::Error());  // code 0 is no error
        EXPECT_FALSE(interrupted.isPanicked());
        interrupted.panic(Kolm::errInterrupted("stopped from outside"));
        EXPECT_TRUE(interrupted.isPanicked());
        EXPECT_EQ(thrownBy([&] { interrupted.checkPanic(); }).code(), Kolm::Error::Interrupted);
    }
    // Checked after the first two controllers are gone, so neither their panics nor their
    // destruction logged it.
    EXPECT_FALSE(log.saw("PANIC!"));
    {
        Controller loud;
        loud.setTraceBits(Pelto::TraceReadiness);
        loud.panic(Kolm::errFormatError("heard"));
        loud.panic(Kolm::errTimeout("second"));
    }
    EXPECT_TRUE(log.saw("PANIC! : "));
    EXPECT_TRUE(log.saw("heard"));
    EXPECT_FALSE(log.saw("second")) << "only the first panic is news";
}

// A trace reaches the log when any of its bits is set: the seek trace and the frame-or-commands
// trace are logged, the frame-only trace is not. A seek with nothing attached still logs its
// Rewind trace under these bits.
TEST_F(ControllerTest, TracesReachTheLogOnlyForTheBitsSet) {
    StartedLog log;
    controller.setTraceBits(Pelto::TraceCommands | Pelto::TraceSeek);
    EXPECT_EQ(controller.traceBits(), Pelto::TraceCommands | Pelto::TraceSeek);
    controller.trace(Pelto::TraceSeek, Kolm::String("seek trace"));
    controller.trace(Pelto::TraceFrames, Kolm::String("frame trace"));
    controller.trace(Pelto::TraceFrames | Pelto::TraceCommands, Kolm::String("either trace"));
    controller.seek(0.5);
    EXPECT_TRUE(log.saw("seek trace"));
    EXPECT_FALSE(log.saw("frame trace"));
    EXPECT_TRUE(log.saw("either trace"));
    EXPECT_TRUE(log.saw("Controller::Rewind()"));
}

// state() returns the state shared by all files. Differing states are an invalid argument until
// the files agree again.
TEST_F(ControllerTest, StateIsTheCommonStateOfAllFiles) {
    attachBoth();
    EXPECT_EQ(controller.state(), Controller::StateIdle);
    b.stateNow = Controller::StateEndOfFile;
    Kolm::Error error = thrownBy([&] { controller.state(); });
    EXPECT_EQ(error.code(), Kolm::Error::InvalidArgument);
    EXPECT_EQ(text(error), "media states are not synchronized");
    a.stateNow = Controller::StateEndOfFile;
    EXPECT_EQ(controller.state(), Controller::StateEndOfFile);
}

// A pulse blocks for at least waitingPulseTime, less 1 ms for timer granularity. A thread that
// pulses forever can then leave only through the Interrupted exception that a panic makes
// pulseWait throw.
TEST_F(ControllerTest, APulseLastsAtLeastItsTimeAndAPanicEndsAWaitingLoop) {
    Clock::time_point start = Clock::now();
    controller.pulseWait();
    EXPECT_GE(seconds(Clock::now() - start), Pelto::StaticParams::waitingPulseTime - 1e-3);

    std::promise<void> waiting;
    auto waiter = std::async(std::launch::async, [&] {
        waiting.set_value();
        for (;;) controller.pulseWait();
    });
    // Waits until the thread has started, so the panic cannot come before the waiter exists.
    waiting.get_future().wait();
    controller.panic(Kolm::errFormatError("reader failed"));
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // get() rethrows the exception that ended the thread's loop.
    EXPECT_EQ(thrownBy([&] { waiter.get(); }).code(), Kolm::Error::Interrupted);
}

// The host waits in play() for a file that is still preparing; its reader
// fails meanwhile. The host is released and told the reader's error, not
// merely that its wait was interrupted.
TEST_F(ControllerTest, AReaderPanicReleasesAHostWaitingInPlay) {
    // File a stays preparing and never becomes ready, so the host thread blocks in a's unlimited
    // wait until the panic.
    attachBoth();
    a.stateAfterPrepare = Controller::StatePreparing;
    auto host = std::async(std::launch::async, [&] { controller.play(); });
    while (!journal.contains("a.wait(unlimited)")) std::this_thread::yield();
    // Sent only once a's wait is logged, so the panic interrupts a host already inside play(). The
    // host then gets the reader's error, b is stopped and a is never played.
    controller.panic(Kolm::errFormatError("decoder gave up"));
    ASSERT_EQ(host.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Kolm::Error error = thrownBy([&] { host.get(); });
    EXPECT_EQ(error.code(), Kolm::Error::FormatError);
    EXPECT_EQ(text(error), "decoder gave up");
    EXPECT_FALSE(controller.isPlaying());
    EXPECT_FALSE(journal.contains("a.play(clock running)"));
    EXPECT_TRUE(journal.contains("b.stop"));
}

// Reader threads read the clock while the host starts and stops it. Without
// seeks the media time may only grow: a reading mixing a new base time with an
// old start would jump ahead and then fall back.
TEST_F(ControllerTest, ReadersNeverSeeTheClockRunBackwards) {
    // A rate of 10 enlarges any jump, so a reading that mixes old and new clock fields shows up as
    // a drop. The readers also call isPlaying and playbackRate while the clock changes.
    attachBoth();
    controller.setPlaybackRate(10.0);
    std::atomic<bool> done{false};
    std::atomic<int> backwards{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            double last = controller.now();
            while (!done) {
                double t = controller.now();
                if (t < last) ++backwards;
                last = t;
                controller.isPlaying();
                controller.playbackRate();
            }
        });
    }
    // 300 start/stop pairs give the readers many transitions to race against.
    for (int i = 0; i < 300; ++i) {
        controller.play();
        controller.stop();
    }
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(backwards, 0);
    // The clock must have advanced during the play spans.
    EXPECT_GT(controller.now(), 0.0);
}

// The controller is destroyed while still playing; its destruction stops the file exactly once.
TEST_F(ControllerTest, DestroyingAControllerStopsItsFiles) {
    Journal own;
    FakeMedia file;
    file.name = "f";
    file.journal = &own;
    {
        Controller playing;
        file.controller = &playing;
        playing.attachMedia(&file);
        playing.play();
        own.take();
    }
    EXPECT_EQ(own.take(), (std::vector<std::string>{"f.stop"}));
}

// Every controller returns the same audio-context mutex as Pelto::AL::contextMutex, so holding it
// in one thread keeps every other thread out.
TEST(ControllerShared, EveryControllerHandsOutTheOneSoundContextMutex) {
    Controller first;
    Controller second;
    Kolm::Ref<Kolm::syncMutexData> lock = first.audioContextLock();
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock.get(), second.audioContextLock().get());
    EXPECT_EQ(lock.get(), Pelto::AL::contextMutex().get());

    lock->Lock();
    // If TryLock does succeed, the thread unlocks at once so the mutex is not left held.
    bool taken = std::async(std::launch::async, [&] {
                     bool got = second.audioContextLock()->TryLock();
                     if (got) second.audioContextLock()->Unlock();
                     return got;
                 }).get();
    lock->Unlock();
    EXPECT_FALSE(taken) << "another thread must not get the mutex while it is held";
}

TEST(ControllerShared, TheEngineMakesAFreshSynchronizerEachTime) {
    // Each createSynchronizer call returns a new Controller in its default state: clock at 0, rate
    // 1, not playing, and with no media attached, so play() is refused.
    Kolm::Ref<Pelto::IPelto> engine = ::queryPeltoInterface(12);
    Kolm::Ref<Pelto::IController> one = engine->createSynchronizer();
    Kolm::Ref<Pelto::IController> two = engine->createSynchronizer();
    ASSERT_TRUE(one);
    ASSERT_TRUE(two);
    EXPECT_NE(one.get(), two.get());
    EXPECT_NE(dynamic_cast<Controller*>(one.get()), nullptr);
    EXPECT_EQ(one->now(), 0.0);
    EXPECT_EQ(one->playbackRate(), 1.0);
    EXPECT_FALSE(one->isPlaying());
    EXPECT_EQ(thrownBy([&] { one->play(); }).code(), Kolm::Error::ObjectIsClosed);
}

}  // namespace
