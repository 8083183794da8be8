/*
 * Defines the destructors of the media-file interface and its three views.
 */
#include "engine/interface/IMediaFile.h"

namespace Pelto {

// Each of the four destructors is defaulted and does no work of its own.
IMediaFile::~IMediaFile() = default;
IImageFile::~IImageFile() = default;
ISoundFile::~ISoundFile() = default;
IMovieFile::~IMovieFile() = default;

}  // namespace Pelto
