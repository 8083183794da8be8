#pragma once

#include <magick/MagickCore.h>

#include "engine/frames/AVPictureHolder.h"
#include "engine/frames/MagickRecords.h"
#include "foundation/base/Ref.h"

namespace Pelto {

// Reads a picture at full size through ImageMagick's stream interface: the
// coder hands over one row at a time, and each is converted into the
// engine picture (upright, 8 bits, 3 or 4 channels) as it arrives. The
// decoded picture then exists once, in its final layout, instead of also
// as ImageMagick's floating-point copy (16 bytes a pixel, which for large
// pictures spills to disk or exceeds the resource limits altogether).
//
// Only pictures whose rows need nothing more than that take this route:
// JPEG files (their coder delivers rows in order, one at a time) in sRGB or
// grey without a colour profile to apply. suits() tells from a ping.
class MagickStream {
public:
    static bool suits(const Image& header);

    // The picture, or null when the file turned out not to suit the route
    // after all (its rows were not delivered as expected); then the caller
    // reads it the ordinary way with fresh records. Failures of the file
    // itself throw, naming it.
    // The orientation comes from the ping: ImageMagick sets it only after
    // the coder is done, too late for the rows; the one found by the read is
    // compared with it afterwards.
    static Kolm::Ref<AVPictureHolder> read(MagickRecords& records, int channels, OrientationType orientation);
};

}  // namespace Pelto
