// Shared pieces of the rasterkit tests: handles made from test bitmaps,
// wide paths in a temporary folder, captured log lines.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "hvtesting/packed_dib.h"
#include "hvtesting/temp_dir.h"
#include "rasterkit.h"

namespace rk_test {

// A new handle holding a copy of the bitmap.
inline int HandleOf(const hv::test::PackedDib& dib) {
  int h = 0;
  EXPECT_EQ(HVImage_Create(&h), 0);
  EXPECT_EQ(HVImage_ReadDIB(h, dib.data(), 0), 0);
  return h;
}

// The handle's image as a packed DIB (through a DIB-format write).
inline hv::test::PackedDib PixelsOf(int handle) {
  HGLOBAL mem = nullptr;
  int size = 0;
  EXPECT_EQ(HVImage_WriteAllocMem(handle, &mem, &size, HVIMAGE_FORMAT_DIB, 0), 0);
  hv::test::PackedDib d = hv::test::PackedDib::Copy(GlobalLock(mem));
  GlobalUnlock(mem);
  HVImage_DeallocMem(mem);
  return d;
}

// A bilevel image of noise, whose Group 4 data (and so its PDF) is larger
// than the first size estimate of an encoding, width x height / 8 + 1000.
inline hv::test::PackedDib BilevelNoise(int width, int height) {
  hv::test::PackedDib noise(width, height, 1);
  noise.Fill([](int x, int y) { return ((uint32_t(x) * 2654435761u) ^ (uint32_t(y) * 40503u)) >> 13 & 1; });
  return noise;
}

inline int Query(int handle, int kind) {
  int v = -1;
  EXPECT_EQ(HVImage_QueryImage(handle, kind, &v), 0);
  return v;
}

inline std::wstring Wide(const std::filesystem::path& p) {
  std::string s = p.string();
  return std::wstring(s.begin(), s.end());  // the tests' paths are ASCII
}

inline std::vector<uint8_t> ReadAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void WriteAll(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Collects the library's log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    Lines().clear();
    HVImage_SetLoggingFunc(&LogCapture::Receive);
  }
  ~LogCapture() { HVImage_SetLoggingFunc(nullptr); }
  static std::vector<std::wstring>& Lines() {
    static std::vector<std::wstring> lines;
    return lines;
  }
  bool Has(const std::wstring& line) const {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  static void Receive(const wchar_t* text) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    Lines().push_back(text);
  }
};

}  // namespace rk_test
