#include "engine/pipeline/AVReader.h"

#include <cmath>
#include <limits>

#include "engine/pipeline/AVDecoder.h"

namespace Pelto {

AVReader::ProcessPacketDelegate::~ProcessPacketDelegate() = default;
AVReader::PrepareDelegate::PrepareDelegate(AVReader* reader) : m_reader(reader) {}
void AVReader::PrepareDelegate::processPacket(AVPacket*, double, double) {}
AVReader::PlayPacketDelegate::PlayPacketDelegate(AVReader* reader) : m_reader(reader) {}
void AVReader::PlayPacketDelegate::processPacket(AVPacket*, double, double) {}
AVReader::SeekVideoPacketDelegate::SeekVideoPacketDelegate(AVReader* reader, AVDecoderVideo* video, double target,
                                                           int32_t flags)
    : m_reader(reader), m_video(video), m_target(target), m_flags(flags) {}
void AVReader::SeekVideoPacketDelegate::processPacket(AVPacket*, double, double) {}
AVReader::SeekTry::SeekTry(double t, double point, int32_t f)
    : target(t), seekPoint(point), flags(f), reached(std::numeric_limits<double>::quiet_NaN()) {}

AVReader::AVReader(const Kolm::Path& path, const Kolm::Ref<Controller>& controller)
    : AVRootNode("reader", 1, controller), m_context(new AVMediaContextReader(path)) {}
AVReader::~AVReader() = default;
Kolm::Ref<AVMediaContextReader> AVReader::mediaContext() const { return m_context; }
AVDecoderVideo* AVReader::videoDecoder() { return dynamic_cast<AVDecoderVideo*>(decoderVideo()); }
AVDecoderAudio* AVReader::audioDecoder() { return dynamic_cast<AVDecoderAudio*>(decoderAudio()); }
void AVReader::onThreadStarted() {}
void AVReader::onMessage(NodeMsg& msg) { handleCmd(msg); }
bool AVReader::handleCmd(NodeMsg&) { return true; }
void AVReader::readPacket(ProcessPacketDelegate&) {}
void AVReader::flushContext(double) {}
void AVReader::doFinalPrepare() {}
void AVReader::doSeek(double, const Kolm::String&) {}
bool AVReader::executeSeek(AVDecoderVideo*, SeekTries&, bool) { return false; }
bool AVReader::avTryVideoSeek(AVDecoderVideo*, double, double, int) { return false; }
void AVReader::avSeekStream(AVDecoder*, double, double, int) {}
AVReader::SeekTries AVReader::seekAttempts(double, double, bool) { return {}; }
AVReader::SeekTries AVReader::seekFallbackAttempts(double, double, bool) { return {}; }
bool AVReader::onPrepare(NodeMsg&) { return false; }
bool AVReader::onSeek(NodeMsg&) { return false; }
bool AVReader::onPlay(NodeMsg&) { return false; }
bool AVReader::onStop(NodeMsg&) { return true; }
void AVReader::xAnswer(NodeMsg&, const Kolm::Error&) {}
void AVReader::xTrace(int, const Kolm::String&) {}
bool AVReader::xTracing(int) { return false; }
bool AVReader::xHandleKeptCommand() { return false; }
void AVReader::xDrain(ProcessPacketDelegate&) {}

}  // namespace Pelto
