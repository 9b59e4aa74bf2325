// Between engine images and Leptonica's PIX: 1-bit images become 1 bpp
// (1 = black), 4 and 8-bit ones keep their colour table as a colormap,
// 24 and 32-bit ones become 32 bpp RGB.  Back again, a result of the same
// depth as a model image gets the model's colour table and polarity.
#pragma once

#include <leptonica/allheaders.h>

#include <memory>

#include "image.h"

namespace hv::raster {

struct PixDeleter {
  void operator()(PIX* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

// Throws EngineError kEngineNoMemory when Leptonica cannot allocate.
PixPtr ToPix(const Image& image);
// model may be null.  Throws kEngineFailed for a null pix.
std::unique_ptr<Image> FromPix(PIX* pix, const Image* model);

}  // namespace hv::raster
