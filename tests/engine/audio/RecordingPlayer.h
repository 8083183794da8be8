#pragma once

// Stand-ins for the audio player's surroundings: an output that records
// every block instead of playing it, and a clock the test sets by hand.

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/audio/ALPlayer.h"
#include "engine/pipeline/Controller.h"
#include "foundation/base/Error.h"

namespace AudioTest {

// Follows the real player's states (no context, initial, playing, stopped)
// and its counters, and keeps the bytes of every block queued since the
// last stop. Nothing is ever heard: the sound still queued is all that was
// queued, plus `aheadSeconds` that the test pretends was queued before.
class RecordingPlayer : public Pelto::AL::Player {
public:
    struct Block {
        int32_t format;
        int frequency;
        std::vector<uint8_t> bytes;
    };

    RecordingPlayer() : Player(Kolm::Ref<Pelto::AL::Device>()) {}

    void setupContext() override {
        if (m_state != NoContext) throw Kolm::errObjectIsOpened("Player::setupContext");
        m_state = Initial;
        ++contexts;
    }
    State state() override { return m_state; }
    void prepare() override {
        if (m_state == NoContext) setupContext();
        else if (m_state != Initial) throw Kolm::errObjectIsOpened("Player::prepare()");
    }
    void play(double offset) override {
        if (m_state == NoContext) prepare();
        if (m_state == Playing) throw Kolm::errObjectIsOpened("Player::play()");
        m_state = Playing;
        lastOffset = offset;
        ++plays;
    }
    void stop() override {
        if (m_state == NoContext) return;
        m_state = NoContext;
        blocks.clear();
        aheadSeconds = 0.0;
        xResetCounters();
        ++stops;
    }
    void queueSoundBuffer(const Pelto::AL::SampleFormat& format, int frequency, const uint8_t* data,
                          int size) override {
        if (m_state == NoContext) throw Kolm::errObjectIsClosed("Player::queueSoundBuffer() !zContext");
        blocks.push_back(Block{format.value(), frequency, std::vector<uint8_t>(data, data + size)});
        xCount(format, frequency, size, uint32_t(blocks.size()));
    }
    double sweepPlayedBuffers() override { return aheadSeconds + queuedSeconds(); }
    double currentBufferOffset() override { return 0.0; }

    // Lets the source run dry, as the library does when its queue ends.
    void runDry() {
        if (m_state == Playing) m_state = Stopped;
    }

    std::vector<Block> blocks;
    double aheadSeconds = 0.0;
    double lastOffset = -1.0;
    int contexts = 0;
    int plays = 0;
    int stops = 0;

private:
    State m_state = NoContext;
};

// A controller whose clock reads what the test set.
class ScriptedClock : public Pelto::Controller {
public:
    double now() override { return time.load(); }
    bool isPlaying() override { return running.load(); }
    double playbackRate() override { return rate.load(); }

    std::atomic<double> time{0.0};
    std::atomic<bool> running{false};
    std::atomic<double> rate{1.0};
};

}  // namespace AudioTest
