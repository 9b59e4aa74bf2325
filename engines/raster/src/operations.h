// Image operations behind the engine's ordinals: each answers a new image
// (or changes the given one where noted) and throws EngineError.
#pragma once

#include <memory>

#include "image.h"

namespace hv::raster {

// Clockwise by hundredths of a degree.  Quarter turns are exact and swap
// the resolutions; other angles fill with white and enlarge the image so
// that nothing is cut off (keepSize: the image keeps its size instead).
std::unique_ptr<Image> Rotate(const Image& image, int hundredths, bool keepSize);
std::unique_ptr<Image> Crop(const Image& image, int left, int top, int width, int height);
// Mirror left-right (horizontal) or top-bottom.
std::unique_ptr<Image> Flip(const Image& image, bool horizontal);
// The negative (colour tables are inverted, pixels of 24 and 32 bits).
void Invert(Image& image);
// Fills (mode 0) or outlines (mode 1) a rectangle with a COLORREF colour,
// clipped to the image; the nearest colour table entry for 1 to 8 bits.
void DrawRectangle(Image& image, int x, int y, int width, int height, uint32_t colour, int mode);
// Lays `other` on the image at (x, y): mode 1 copies, mode 2 keeps the
// darker of the two.  Both have the same kind (bilevel, grey, colour) or
// the result becomes 24-bit colour; answers the result.
std::unique_ptr<Image> Merge(const Image& image, const Image& other, int mode, int x, int y);
// Removes black specks of fewer than `strength` pixels from a 1-bit image.
std::unique_ptr<Image> Despeckle(const Image& image, int strength);
// The skew of the text lines in hundredths of a degree (the clockwise turn
// that straightens them), searched within maxDegrees; 0 when unsure.
int DetectSkew(const Image& image, int maxDegrees);

}  // namespace hv::raster
