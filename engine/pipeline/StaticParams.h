#pragma once

#include <cstdint>

namespace Pelto {

// Tuning constants of the playback pipeline, in one place so that the reader,
// the decoders and the caches agree on them. Times are seconds of media time.
namespace StaticParams {

// A video packet this far behind the clock while playing is not decoded at
// all: its frame could not be shown in time anyway.
inline constexpr double missingPacketSaveTime = 0.1;
// A decoded frame that ends this far behind the clock while playing is
// dropped instead of being cached.
inline constexpr double missingFrameSaveTime = 0.3;
// Consecutive decode failures after which a stream counts as broken.
inline constexpr int32_t decodeErrorCounterThreshold = 50;
// A gap between two frames shorter than this many frame durations is glued:
// the frame starts where its predecessor ends.
inline constexpr double gapGlueThreshold = 1.9;
// A seek target at most this far ahead of the decoded position is reached by
// decoding forward instead of a container seek.
inline constexpr double busyForwardSeekThreshold = 1.0;
// How far before a known key frame a jump aims in a container searched by
// time stamps (MPEG-PS, -TS).
inline constexpr double beforeKeyFrameMargin = 0.5;
// The duration given to a video frame when neither its packet, nor the
// stream's rate, nor the frames before it tell one.
inline constexpr double fallbackFrameDuration = 0.04;
// Drift between the end of the sound already queued for output and the
// clock that the audio player tolerates before it skips, shortens or pads
// a block: less would make it correct the output's own jitter, more would
// be heard as sound out of step with the picture.
inline constexpr double AudoiScrewCorrectionThreshold = 0.1;
// How often queueing a block also frees the output buffers already played.
inline constexpr double sweepAudioQueueTime = 1.0;

}  // namespace StaticParams
}  // namespace Pelto
