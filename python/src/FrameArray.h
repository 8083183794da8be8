#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "engine/interface/IFrameInfo.h"
#include "foundation/base/Ref.h"

namespace PeltoPy {

namespace py = pybind11;

// The layouts a host may ask frames in. Pictures come out as (H, W, C)
// uint8 arrays; yuv420p as one (H * 3 / 2, W) array holding the three
// planes one after the other (the I420 layout other libraries use).
enum class ArrayFormat { Rgb24, Rgba, Gray, Yuv420p };

ArrayFormat arrayFormat(const std::string& name);
const char* formatName(ArrayFormat format);
// Channels of one pixel in the array (the last axis); 1 for the planar
// yuv420p, whose array has no channel axis.
int arrayChannels(ArrayFormat format);

// True for a packed 8-bit RGBA picture (what the engine's RGB filter makes).
bool isPackedRgba(const Pelto::IFrameInfo& frame);

// A picture in the array format: the frame itself when it already has that
// layout (or, for rgb24, is packed RGBA, shown without its alpha), else a
// converted copy. `converted` says which.
Kolm::Ref<Pelto::IFrame> toArrayFormat(const Kolm::Ref<Pelto::IFrame>& frame, ArrayFormat format, bool* converted);

// The array's shape for a picture of width x height, without the leading
// count axis.
std::vector<py::ssize_t> pictureShape(ArrayFormat format, int width, int height);

// An array over the frame's own memory: no copy; rows keep the frame's
// stride and the array's base holds the frame until the last view of it
// goes. A frame the engine may hand out again (its cache's) is read-only.
// Needs the GIL.
py::array frameArray(const Kolm::Ref<Pelto::IFrame>& frame, ArrayFormat format, bool writable);

// Copies a frame (already in the format) into `out`, laid out as
// pictureShape() contiguously. Needs no GIL.
void copyFrame(const Pelto::IFrame& frame, ArrayFormat format, uint8_t* out);

}  // namespace PeltoPy
