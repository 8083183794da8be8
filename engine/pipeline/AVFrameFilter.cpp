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
    Kolm::Ref<AVPictureHolder> result = filterFrame(frameMsg);
    const bool answer = frameMsg.wantResult && !frameMsg.hasResultSet();
    if (result) {
        FrameMsg out(result, frameMsg.action, frameMsg.frameTime, frameMsg.frameDuration);
        if (answer) {
            // The question travels on: the answer of the nodes below (a
            // cache that is not ready yet) is the answer to the sender.
            out.wantResult = true;
            storeResult(frameMsg, sendLocalMsg(out));
        } else {
            postLocalMsg(out);
        }
    } else if (frameMsg.wantResult) {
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
