// The raster engine operations the host uses, bound by ordinal.
//
// Thread safety: any thread (the engine's own rules).
#pragma once

#include <string>

namespace glyphwest {

// The engine format of a file; -1 when the engine is missing or cannot tell.
int RasterFileFormat(const std::wstring& path);
// Loads source and saves it to target in the given engine format.
bool RasterConvert(const std::wstring& source, const std::wstring& target, int format);
// Cuts the rectangle of source into target in the source's format.
bool CutImage(const std::wstring& source, const std::wstring& target, int left, int top, int width, int height);

}  // namespace glyphwest
