#include "engine/frames/picMagickImage.h"

#include <unistd.h>

#include <string>

#include <magick/MagickCore.h>

namespace Pelto {

void picMagickImage::initImageMagick() {
    // The program path only tells ImageMagick where to look for its own
    // configuration; the working directory is as good as any. Its signal
    // handlers stay off: the host owns the process's signals.
    std::string cwd(4096, '\0');
    if (!getcwd(cwd.data(), cwd.size())) cwd = ".";
    MagickCoreGenesis(cwd.c_str(), MagickFalse);
}

void picMagickImage::releaseImageMagick() { MagickCoreTerminus(); }

bool picMagickImage::isImageMagickStarted() { return IsMagickCoreInstantiated() != MagickFalse; }

}  // namespace Pelto
