// File names that callers hand the engine in the ANSI code page, in the
// form the file system takes (UTF-8).
#pragma once

#include <string>

namespace hv::raster {
// Empty for null or empty names.
std::string FileSystemPathOfAnsi(const char* ansi);
}  // namespace hv::raster
