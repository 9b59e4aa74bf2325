// The pieces of the write exports that tests reach directly.
#pragma once

#include <cstdint>

#include "progress.h"
#include "rasterkit.h"

namespace rasterkit {

// A copy of the image in the depth and size the format id takes (or the
// image itself when none is needed) in *slot.  Fills in a resolution of 0.
int _PrepareForSave(HVImageProgressState* state, int* slot, int image, int formatId);

// The first size guess of an encoding: width x height x bits / 8 + 1000,
// computed in 64 bits and kept within what an int holds.
int EstimateEncodedSize(int width, int height, int bitsPerPixel);
// The next guess after a buffer was too small: the size times the single-
// precision value of 1.2, at least one byte more, at most INT_MAX.
int GrowEncodedSize(int size);

// How WriteAllocMem grows its block; GlobalReAlloc unless a test says
// otherwise.
using ReallocFn = HGLOBAL (*)(HGLOBAL, SIZE_T, UINT);
void SetReallocForTesting(ReallocFn fn);

}  // namespace rasterkit
