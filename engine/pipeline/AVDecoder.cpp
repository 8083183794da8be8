#include "engine/pipeline/AVDecoder.h"

#include <cmath>
#include <limits>

#include "engine/pipeline/AVReader.h"

namespace Pelto {

const Kolm::Error& errDecodeFailed() {
    static const Kolm::Error error(7100, "Decode failed");
    return error;
}

AVDecoder::AVDecoder(AVReader* reader, int, int, AVMediaType, bool)
    : AVFrameGenerator("decoder", reader), m_previousEnd(std::numeric_limits<double>::quiet_NaN()),
      m_opaque(new Opaque) {}
AVDecoder::~AVDecoder() = default;
AVStream* AVDecoder::stream() const { return nullptr; }
bool AVDecoder::willAcceptMsg(NodeMsg&) { return true; }
void AVDecoder::onMessage(NodeMsg& msg) { AVFrameGenerator::onMessage(msg); }
void AVDecoder::onFlushContext(double) {}
void AVDecoder::gapCorrection(Kolm::Ref<AVPictureHolder>&, double&, double&) {}
void AVDecoder::decodePacket(PacketMsg&) {}
void AVDecoder::outFrame(PacketMsg&, Kolm::Ref<AVPictureHolder>&, double, double) {}
const char* AVDecoder::streamLetter() const { return "A"; }

AVDecoderVideo::AVDecoderVideo(AVReader* reader, int streamSelector, bool hwAccel)
    : AVDecoder(reader, streamSelector, -1, AVMEDIA_TYPE_VIDEO, hwAccel),
      m_lastFrameTime(std::numeric_limits<double>::quiet_NaN()) {}
AVDecoderVideo::~AVDecoderVideo() = default;
void AVDecoderVideo::enforceYUVCheck(bool yuvOnly) { opaque().yuvOnly = yuvOnly; }
bool AVDecoderVideo::isHW(const AVPixelFormat&) { return false; }
bool AVDecoderVideo::isYUVSupported(const AVPixelFormat&) { return false; }
int AVDecoderVideo::doDecode(AVPacket*, Kolm::Ref<AVPictureHolder>&) { return AVERROR_EOF; }
void AVDecoderVideo::gapCorrection(Kolm::Ref<AVPictureHolder>&, double&, double&) {}
void AVDecoderVideo::onFlushContext(double) {}
double AVDecoderVideo::frameStepOf(double) { return 0.0; }
bool AVDecoderVideo::repeatLastFrame(double) { return false; }
void AVDecoderVideo::outFrame(PacketMsg&, Kolm::Ref<AVPictureHolder>&, double, double) {}

AVDecoderAudio::AVDecoderAudio(AVReader* reader, int streamSelector)
    : AVDecoder(reader, streamSelector, -1, AVMEDIA_TYPE_AUDIO, false),
      m_nextTimeStamp(std::numeric_limits<double>::quiet_NaN()) {}
AVDecoderAudio::~AVDecoderAudio() = default;
int AVDecoderAudio::doDecode(AVPacket*, Kolm::Ref<AVPictureHolder>&) { return AVERROR_EOF; }
void AVDecoderAudio::onFlushContext(double) {}

}  // namespace Pelto
