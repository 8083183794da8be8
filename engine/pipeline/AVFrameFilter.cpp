#include "engine/pipeline/AVFrameFilter.h"

namespace Pelto {

namespace {

void storeResult(LocalMsg& msg, const Kolm::Error& result) {
    if (msg.hasResultSet()) throw Kolm::errLogicAlgorithm("!zResulSet");
    msg.setResult(result);
}

}  // namespace

void AVFrameFilter::onMessage(NodeMsg& msg) {
    if (msg.msgKind() != NodeMsg::KindFrame) {
        AVFrameGenerator::onMessage(msg);
        return;
    }
    FrameMsg& frameMsg = msg.castToFrameMsg();
    const bool answeredBefore = frameMsg.hasResultSet();
    Kolm::Ref<AVPictureHolder> result = filterFrame(frameMsg);
    const bool answer = frameMsg.wantResult && !frameMsg.hasResultSet();
    if (result) {
        FrameMsg out(result, frameMsg.action, frameMsg.frameTime, frameMsg.frameDuration);
        // A seek's target travels with its frames.
        out.time = frameMsg.time;
        out.flags = frameMsg.flags;
        out.index = frameMsg.index;
        if (answer) {
            // The question travels on: the answer of the nodes below (a
            // cache that is not ready yet) is the answer to the sender.
            out.wantResult = true;
            storeResult(frameMsg, sendLocalMsg(out));
        } else {
            postLocalMsg(out);
        }
    } else if (frameMsg.wantResult && (answeredBefore || !frameMsg.hasResultSet())) {
        // A filter at the end of a branch (the audio player) may answer
        // itself; otherwise nothing below objects. A message that came
        // already answered is a fault of the tree.
        storeResult(frameMsg, Kolm::Error());
    }
}

AVNode* AVFrameFilter::decoder() const {
    for (AVNode* n = parent(); n; n = n->parent()) {
        if (n->type() == VideoDecoder || n->type() == AudioDecoder) return n;
    }
    throw Kolm::errLogicAlgorithm("AVFrameFilter::decoder() n == 0");
}

}  // namespace Pelto
