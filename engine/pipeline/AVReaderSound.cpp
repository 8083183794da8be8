// The reader's side of a host reading a file's sound (ISoundReader): decode
// the sound stream on, or jump back first, until the sound tap holds what
// the host asked for.

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/pipeline/AVDecoder.h"
#include "engine/pipeline/AVReader.h"
#include "engine/pipeline/AVSoundTap.h"

namespace Pelto {

namespace {

// Gives the sound stream's packets to its decoder and passes over all others:
// decoding pictures nobody asked for would cost more than the sound itself.
class SoundPacketDelegate : public AVReader::ProcessPacketDelegate {
public:
    SoundPacketDelegate(AVReader* reader, int soundStream) : m_reader(reader), m_soundStream(soundStream) {}

    void processPacket(AVPacket* packet, double, double) override {
        if (!packet) throw Kolm::Error(0);
        if (packet->stream_index != m_soundStream) {
            m_passedOver = true;
            return;
        }
        // Seek packets: every block goes to the tap, none is played.
        PacketMsg msg(packet, NodeMsg::Seek);
        msg.time = std::numeric_limits<double>::quiet_NaN();
        const Kolm::Error answer = m_reader->sendLocalMsg(msg);
        switch (answer.code()) {
            case 0:
            case Kolm::Error::FileNotFound:
            case Kolm::Error::Pending:
            case 7100: return;
            default: throw answer;
        }
    }

    bool passedOver() const { return m_passedOver; }

private:
    AVReader* m_reader;
    int m_soundStream;
    bool m_passedOver = false;
};

AVSoundTap* soundTapOf(AVNode* decoder) {
    if (!decoder) return nullptr;
    for (AVNode* node : decoder->destinations())
        if (auto* tap = dynamic_cast<AVSoundTap*>(node)) return tap;
    return nullptr;
}

}  // namespace

bool AVReader::onReadSound(NodeMsg& msg) {
    if (state() != Idle) {
        xAnswer(msg, Kolm::errObjectIsOpened("Media file must be stopped"));
        return false;
    }
    AVDecoderAudio* audio = audioDecoder();
    AVSoundTap* tap = soundTapOf(audio);
    if (!tap) {
        xAnswer(msg, Kolm::errObjectIsClosed("AVReader: the sound of this file is not read"));
        return false;
    }

    xSetState(Seeking);
    Kolm::Error answer;
    bool passedOver = false;
    try {
        const double time = msg.time;
        if (msg.flags & SoundSeekFirst) {
            // Half a second early: a jump lands near its point, not on it,
            // and the decoder settles on the blocks before the position.
            avSeekStream(audio, time, std::max(audio->startTime(), time - 0.5), 0);
            passedOver = true;
            tap->markCoveredFrom(time);
        }
        SoundPacketDelegate delegate(this, audio->streamIndex());
        try {
            while (!tap->satisfied(time)) {
                if (const Kolm::Ref<Kolm::ObjectQueue::AbstractMsg> next = peekMessage()) {
                    // Another command wins; the host's read may ask again.
                    m_keptCommand = next;
                    answer = Kolm::errInterrupted("AVReader: a new command arrived while reading sound");
                    break;
                }
                readPacket(delegate);
            }
        } catch (const Kolm::Error& error) {
            passedOver = passedOver || delegate.passedOver();
            if (error.code() != 0) throw;
            tap->markEnded();
        }
        passedOver = passedOver || delegate.passedOver();
    } catch (const Kolm::Error& error) {
        if (xPanicked()) throw;
        answer = error;
    }
    // The picture decoder missed the packets passed over: where it stands no
    // longer tells where the file stands, so its next target jumps.
    if (passedOver) {
        if (AVDecoderVideo* video = videoDecoder()) {
            LocalCommandMsg flush(NodeMsg::FlushContext);
            flush.time = std::numeric_limits<double>::quiet_NaN();
            video->onMessage(flush);
        }
    }
    xSetState(Idle);
    xAnswer(msg, answer);
    return true;
}

}  // namespace Pelto
