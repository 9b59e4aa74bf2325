// Depth conversions and resampling of engine images.  Each answers a new
// image and leaves the source alone; the resolution goes along.
//
// Cost: one pass over the source (resampling: over source and target).
#pragma once

#include <memory>

#include "image.h"

namespace hv::raster {

// 1 bit: greys below 128 become black; the colour table is white, black.
std::unique_ptr<Image> ToBilevel(const Image& image);
// 8 bits: 1 and 4-bit indices widen (the colour table stays), colour
// becomes grey.
std::unique_ptr<Image> To8Bit(const Image& image);
// 8-bit grey ramp.
std::unique_ptr<Image> ToGray(const Image& image);
// 24-bit colour.
std::unique_ptr<Image> To24Bit(const Image& image);
// At most `colours` (2..256) colours in an 8-bit image: exact when the
// image has no more distinct colours, else octree quantisation.  Images of
// 8 bits or fewer come back as copies.
std::unique_ptr<Image> ReduceColours(const Image& image, int colours, bool dither);

// Nearest-pixel resize, any depth (the colour table stays).
std::unique_ptr<Image> ResizeSampled(const Image& image, int width, int height);
// Area-averaging (reduction) or bilinear (enlargement) resize of the grey
// or colour values: grey images give 8-bit grey, colour 24-bit.  With
// keepBilevel a 1-bit image comes back 1-bit (coverage of at least half
// is black) in its own colour table.
std::unique_ptr<Image> ResizeSmooth(const Image& image, int width, int height, bool keepBilevel);

}  // namespace hv::raster
