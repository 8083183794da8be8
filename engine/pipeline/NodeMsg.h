#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/packet.h>
}

#include "engine/frames/AVPictureHolder.h"
#include "engine/pipeline/AVPacketHolder.h"
#include "foundation/base/Export.h"
#include "foundation/base/Error.h"
#include "foundation/base/Ref.h"
#include "foundation/base/String.h"
#include "foundation/threads/ObjectQueue.h"

namespace Pelto {

class RemoteCommandMsg;
class LocalCommandMsg;
class PacketMsg;
class FrameMsg;
class RemoteFrameMsg;

// What travels between the nodes of a pipeline. Remote messages go from other
// threads through a root node's queue and are shared objects; local messages
// are built on the sender's stack and handed down the tree by direct calls in
// the root's thread.
//
// NodeMsg is never deleted through a NodeMsg pointer (local messages live on
// the stack, remote ones go through their queue base), so its destructor is
// protected rather than virtual.
class PELTO_API NodeMsg {
public:
    enum Action : int32_t {
        Prepare = 0,       // remote command; packets and frames read while preparing
        Seek = 1,          // remote command; packets and frames read while seeking
        Play = 2,          // remote command; packets and frames read while playing
        Stop = 3,          // remote command; local command: stop requested
        FlushContext = 4,  // local: drop decoder state and caches, time = new time
        FinalPrepare = 5,  // local: preparation finished
        StartPlay = 6,     // local: playing starts
        WriteFrame = 7,    // frame handed to the movie writer
        ReadSound = 8,     // remote command: decode sound up to time for a sound reader
    };

    enum Kind : int32_t {
        KindRemoteCommand = 0,
        KindLocalCommand = 1,
        KindPacket = 2,
        KindFrame = 3,
        KindRemoteFrame = 4,
    };

    virtual int msgKind() const = 0;

    // Checked views: errInvalidArgument named after the cast when the message
    // is of another kind.
    RemoteCommandMsg& castToRemoteCommandMsg();
    LocalCommandMsg& castToLocalCommandMsg();
    PacketMsg& castToPacketMsg();
    FrameMsg& castToFrameMsg();
    RemoteFrameMsg& castToRemoteFrameMsg();

    double time = 0.0;   // seconds: the argument of seek and flush
    Kolm::String text;   // the seek mode; empty otherwise
    int32_t flags = 0;   // seek flags carried by the packets of a seek
    Action action;

protected:
    explicit NodeMsg(Action a) : action(a) {}
    NodeMsg(const NodeMsg&) = default;
    NodeMsg& operator=(const NodeMsg&) = default;
    ~NodeMsg() = default;
};

// A message handed down the tree. A node that wants an answer sets
// wantResult; every destination that handles such a message answers with
// setResult.
class PELTO_API LocalMsg : public NodeMsg {
public:
    void setResult(const Kolm::Error& error) {
        result = error;
        resultSet = true;
    }
    bool hasResultSet() const { return resultSet; }

    Kolm::Error result;
    bool wantResult = false;
    bool resultSet = false;

protected:
    explicit LocalMsg(Action a) : NodeMsg(a) {}
    ~LocalMsg() = default;
};

class PELTO_API LocalCommandMsg final : public LocalMsg {
public:
    explicit LocalCommandMsg(Action a) : LocalMsg(a) {}
    int msgKind() const override { return KindLocalCommand; }
};

// A compressed packet on its way to a decoder. It holds its own reference to
// the packet data, so the reader may reuse its packet at once.
class PELTO_API PacketMsg final : public LocalMsg {
public:
    // Error 6003 "av_copy_packet failed" when the data can't be referenced.
    PacketMsg(const AVPacket* source, Action a);
    int msgKind() const override { return KindPacket; }

    AVPacketHolder packet;
};

class PELTO_API FrameMsg final : public LocalMsg {
public:
    FrameMsg(const Kolm::Ref<AVPictureHolder>& frame, Action a, double frameTime, double frameDuration);
    int msgKind() const override { return KindFrame; }

    Kolm::Ref<AVPictureHolder> frame;
    double frameTime;      // seconds
    double frameDuration;  // seconds
    // Which picture of the stream this is: its number in presentation order
    // (the frame table's, or counted from the stream's start); -1 when the
    // decoder cannot tell. Times get corrected (gaps glued, stamps that step
    // back moved on), so they only say where a frame is shown, not which
    // one it is.
    int64_t index = -1;
};

// A message that crosses threads through a root node's queue; its answer
// travels back through the queue's send machinery (setSendResult).
class PELTO_API RemoteMsg : public Kolm::ObjectQueue::AbstractMsg, public NodeMsg {
protected:
    explicit RemoteMsg(Action a) : NodeMsg(a) {}
};

// A host's command to the reader: Prepare, Seek (time and mode), Play, Stop.
class PELTO_API RemoteCommandMsg final : public RemoteMsg {
public:
    explicit RemoteCommandMsg(Action a, double seekTime = 0.0, const Kolm::String& mode = Kolm::String());
    int msgKind() const override { return KindRemoteCommand; }
};

// A frame queued for the movie writer's thread.
class PELTO_API RemoteFrameMsg final : public RemoteMsg {
public:
    RemoteFrameMsg(const Kolm::Ref<AVPictureHolder>& frame, double frameTime, double frameScale = 1.0);
    int msgKind() const override { return KindRemoteFrame; }

    Kolm::Ref<AVPictureHolder> frame;
    double frameTime;   // seconds
    double frameScale;  // always 1.0 where frames are queued for writing
};

}  // namespace Pelto
