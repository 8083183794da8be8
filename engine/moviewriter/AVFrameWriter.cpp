/*
 * Stores every frame that reaches this node as its own JPEG file in the node's directory, and
 * returns an empty holder, so nothing passes downstream.
 */
#include "engine/moviewriter/AVFrameWriter.h"

#include "engine/writer/wrtJpegImage.h"
#include "foundation/files/Path.h"

namespace Pelto {

std::atomic<int> AVFrameWriter::gl_nFrameCounter{0};

AVFrameWriter::AVFrameWriter(AVNode* parent, const Kolm::String& directory)
    : AVFrameFilter("cache", parent), m_jpeg(new wrtJpegImage()), m_directory(directory) {}

Kolm::Ref<AVPictureHolder> AVFrameWriter::filterFrame(FrameMsg& msg) {
    if (msg.frame) {
        m_jpeg->clearFrameList();
        m_jpeg->appendFrame(Kolm::Ref<IFrame>(msg.frame));
        // Pre-incrementing the shared atomic counter gives each call its own number from 1, even
        // across several nodes.
        const int number = ++gl_nFrameCounter;
        m_jpeg->writeToFile(Kolm::Path(m_directory + Kolm::String("/frame%1.jpg").a(number)));
    }
    return Kolm::Ref<AVPictureHolder>();
}

}  // namespace Pelto
