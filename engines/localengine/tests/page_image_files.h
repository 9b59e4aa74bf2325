// Page image files for the suites: a small PNG the imaging library
// writes, and the head of a PNG of any size (its header chunk and one empty
// data chunk: enough for the image's size and kind to be read).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "globalmem.h"
#include "hvtesting/packed_dib.h"
#include "rasterkit.h"

namespace localengine::testing {

inline std::string Png(int width, int height) {
  hv::test::PackedDib dib(width, height, 24, {}, 96, 96);
  dib.Fill([](int x, int y) -> uint32_t { return static_cast<uint32_t>((x * 5) << 8 | (y * 3)); });
  HVImageHandle handle = 0;
  HVImage_Create(&handle);
  HVImage_ReadDIB(handle, dib.data(), 0);
  HGLOBAL memory = nullptr;
  int size = 0;
  EXPECT_EQ(HVIMAGE_OK, HVImage_WriteAllocMem(handle, &memory, &size, HVIMAGE_FORMAT_PNG, 0));
  std::string bytes(static_cast<const char*>(GlobalLock(memory)), static_cast<size_t>(size));
  GlobalUnlock(memory);
  HVImage_DeallocMem(memory);
  HVImage_Destroy(handle);
  return bytes;
}

// colourType: 0 (8-bit gray) or 6 (8-bit RGBA).
inline std::string PngHead(uint32_t width, uint32_t height, uint8_t colourType) {
  auto be = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : type + data) {
      crc ^= c;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return be(static_cast<uint32_t>(data.size())) + type + data + be(crc ^ 0xFFFFFFFFu);
  };
  const std::string header = be(width) + be(height) + std::string{8, static_cast<char>(colourType), 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) +
         chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

}  // namespace localengine::testing
