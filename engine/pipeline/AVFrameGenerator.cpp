/*
 * Places a node in the pipeline under one upstream source and relays local commands through it.
 * The constructor adopts the source's controller and registers with the source. onMessage runs the
 * hook that matches each command, then posts a copy to this node's destinations. The four hooks do
 * nothing here, for subclasses to override.
 */
#include "engine/pipeline/AVFrameGenerator.h"

namespace Pelto {

AVFrameGenerator::AVFrameGenerator(const char* name, AVNode* source)
    : AVNode(name, source ? source->controller() : Kolm::Ref<Controller>()), m_sourceNode(source) {
    if (!source) throw Kolm::errInvalidArgument("AVFrameGenerator: no source node");
    source->addDestination(this);
}

void AVFrameGenerator::onMessage(NodeMsg& msg) {
    if (msg.msgKind() != NodeMsg::KindLocalCommand) {
        Kolm::Error error = Kolm::errLogicAlgorithm("");
        error.appendText(Kolm::String("Invalid packet type: %1").a(msg.msgKind()));
        throw error;
    }
    LocalCommandMsg& command = msg.castToLocalCommandMsg();
    switch (command.action) {
        case NodeMsg::Stop: onStopRequest(); break;
        case NodeMsg::FlushContext: onFlushContext(command.time); break;
        case NodeMsg::FinalPrepare: onFinalPrepare(); break;
        case NodeMsg::StartPlay: onStartPlay(); break;
        // Other actions have no hook here but are still passed on below.
        default: break;
    }
    LocalCommandMsg copy(command.action);
    copy.time = command.time;
    copy.text = command.text;
    copy.flags = command.flags;
    postLocalMsg(copy);
}

void AVFrameGenerator::onStopRequest() {}
void AVFrameGenerator::onFlushContext(double) {}
void AVFrameGenerator::onFinalPrepare() {}
void AVFrameGenerator::onStartPlay() {}

void AVFrameGenerator::removeMeFromDestinations() {
    if (m_sourceNode) m_sourceNode->removeDestination(this);
}

}  // namespace Pelto
