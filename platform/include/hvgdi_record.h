// Recording device contexts: a memory device context that also keeps a
// list of the drawing calls made on it (what was drawn where, from which
// source rectangle, under which clip box), so that drawing code can be
// checked where no screen exists.  Pixels are drawn as on any memory DC.
//
// Thread safety: as for the device context itself (one thread at a time).
#pragma once

#include <vector>

#include "wingdi.h"

namespace hv {

struct GdiDrawCall {
  enum Kind { kStretchDIBits, kSetDIBitsToDevice, kFillRect } kind;
  RECT dest;       // destination rectangle as passed (right/bottom exclusive)
  RECT source;     // source rectangle (empty for FillRect)
  int stretchMode;  // the DC's stretch mode at the call
  bool clipped;    // a clip region was in force
  RECT clipBox;    // the clip region's box when clipped
  COLORREF color;  // FillRect: the brush colour
};

// A memory device context with a width x height bitmap selected (white)
// that records its drawing calls.  Delete it with DeleteDC; the bitmap goes
// with it.  Null when out of memory or for sizes outside 1..32767.
HDC CreateRecordingDC(int width, int height);

// The calls recorded so far on a recording DC (empty for any other DC).
std::vector<GdiDrawCall> RecordedCalls(HDC hdc);

}  // namespace hv
