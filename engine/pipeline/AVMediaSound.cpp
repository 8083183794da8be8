// AVMedia as an ISoundReader: the host's reads are served from the sound
// tap, and the reader is sent to decode more only when the tap lacks it.

#include <cmath>

#include "engine/pipeline/AVMedia.h"
#include "engine/pipeline/AVReader.h"
#include "engine/pipeline/AVSoundTap.h"
#include "engine/pipeline/NodeMsg.h"
#include "engine/pipeline/SoundBlock.h"
#include "foundation/base/Error.h"

namespace Pelto {

namespace {

Kolm::Error notRead() {
    return Kolm::errObjectIsClosed("the sound of this file is not read: it has none, or was opened without a_read=1");
}

}  // namespace

bool AVMedia::soundReadable() { return m_soundTap != nullptr; }

void AVMedia::soundSeek(double time) {
    HostTurn turn(*this);
    xController()->checkPanic();
    if (!m_soundTap) throw notRead();
    m_soundTap->setPosition(time);
}

double AVMedia::soundPosition() {
    xController()->checkPanic();
    if (!m_soundTap) throw notRead();
    return m_soundTap->position();
}

double AVMedia::soundReadyUntil() {
    xController()->checkPanic();
    if (!m_soundTap) throw notRead();
    return m_soundTap->readyUntil();
}

Kolm::Ref<IFrame> AVMedia::readSound(double until) {
    HostTurn turn(*this);
    const Kolm::Ref<Controller> ctrl = xController();
    ctrl->checkPanic();
    if (!m_soundTap) throw notRead();
    // Each round either hands out a block or makes the reader decode; a
    // round that brings nothing twice in a row would otherwise go on for
    // ever (a reader that cannot get to the sound).
    for (int idle = 0;; ++idle) {
        AVSoundTap::Need need = AVSoundTap::Need::Nothing;
        Kolm::Ref<AVPictureHolder> block = m_soundTap->take(until, &need);
        // The host gets the samples described too (ISoundBlock).
        if (block) return SoundBlock::wrap(block);
        if (need == AVSoundTap::Need::Nothing) return nullptr;
        if (idle >= 4) throw Kolm::Error(1, "AVMedia::readSound: the reader brings no more sound");
        if (mediaState() != Controller::StateIdle) throw Kolm::errObjectIsOpened("Media file must be stopped");

        const double position = m_soundTap->position();
        const bool seekFirst = need == AVSoundTap::Need::SeekFirst && std::isfinite(position);
        auto* command = new RemoteCommandMsg(NodeMsg::ReadSound, seekFirst ? position : until);
        command->flags = seekFirst ? AVReader::SoundSeekFirst : 0;
        const Kolm::Ref<Kolm::ObjectQueue::AbstractMsg> msg(command);
        const Kolm::Error answer = m_reader->directSendMsg(msg);
        if (answer.code() != 0) throw answer;
    }
}

}  // namespace Pelto
