/*
 * Checked downcasts from NodeMsg to each concrete message kind, and the constructors of those
 * kinds. Each cast compares msgKind() with its own tag and throws errInvalidArgument on a
 * mismatch, so a node can switch on the kind, then cast.
 */
#include "engine/pipeline/NodeMsg.h"

namespace Pelto {

RemoteCommandMsg& NodeMsg::castToRemoteCommandMsg() {
    // The static_cast below is valid only because of this check; each final class's msgKind
    // returns its own tag.
    if (msgKind() != KindRemoteCommand) throw Kolm::errInvalidArgument("NodeMsg::castToRemoteCommandMsg");
    return static_cast<RemoteCommandMsg&>(*this);
}

LocalCommandMsg& NodeMsg::castToLocalCommandMsg() {
    if (msgKind() != KindLocalCommand) throw Kolm::errInvalidArgument("NodeMsg::castToLocalCommandMsg");
    return static_cast<LocalCommandMsg&>(*this);
}

PacketMsg& NodeMsg::castToPacketMsg() {
    if (msgKind() != KindPacket) throw Kolm::errInvalidArgument("NodeMsg::castToPacketMsg");
    return static_cast<PacketMsg&>(*this);
}

FrameMsg& NodeMsg::castToFrameMsg() {
    if (msgKind() != KindFrame) throw Kolm::errInvalidArgument("NodeMsg::castToFrameMsg");
    return static_cast<FrameMsg&>(*this);
}

RemoteFrameMsg& NodeMsg::castToRemoteFrameMsg() {
    if (msgKind() != KindRemoteFrame) throw Kolm::errInvalidArgument("NodeMsg::castToRemoteFrameMsg");
    return static_cast<RemoteFrameMsg&>(*this);
}

PacketMsg::PacketMsg(const AVPacket* source, Action a) : LocalMsg(a), packet(source) {}

FrameMsg::FrameMsg(const Kolm::Ref<AVPictureHolder>& f, Action a, double t, double d)
    : LocalMsg(a), frame(f), frameTime(t), frameDuration(d) {}

// time and text are NodeMsg's members, so they are assigned in the body, not in the initializer
// list.
RemoteCommandMsg::RemoteCommandMsg(Action a, double seekTime, const Kolm::String& mode) : RemoteMsg(a) {
    time = seekTime;
    text = mode;
}

RemoteFrameMsg::RemoteFrameMsg(const Kolm::Ref<AVPictureHolder>& f, double t, double scale)
    : RemoteMsg(WriteFrame), frame(f), frameTime(t), frameScale(scale) {}

}  // namespace Pelto
