// What the fuzz target of rasterkit does with one input, shared with the
// corpus replay of the ordinary test suite: the bytes as an image file in
// memory, read as its first and second page and counted, and the first
// page made into a thumbnail (the resize code works on the decoded rows).
#pragma once

#include <cstddef>
#include <cstdint>

#include "rasterengine/raster_engine.h"
#include "rasterkit.h"

namespace rasterkit::fuzz {

inline void ReadMemInput(const uint8_t* data, size_t size) {
  // Fuzzing runs with 256 MiB: decoded images are kept well below.
  static const bool limited = (hvraster_set_decode_limit(32u << 20), true);
  (void)limited;
  if (size > (64u << 20)) return;
  int handle = 0;
  if (HVImage_Create(&handle) != 0) return;
  if (HVImage_ReadMem(handle, data, int(size), 0) == 0) {
    unsigned char thumb[3000];
    int thumbSize = int(sizeof thumb), width = 0, height = 0;
    HVImage_GetThumbData(handle, thumb, &thumbSize, &width, &height);
  }
  HVImage_ReadMem(handle, data, int(size), 1);
  int pages = 0;
  HVImage_GetFileInfo_Mem(data, int(size), &pages);
  HVImage_Destroy(handle);
}

}  // namespace rasterkit::fuzz
