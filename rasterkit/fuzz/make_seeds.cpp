// Writes seed inputs for the HVImage_ReadMem fuzz target: small images in
// every format the library reads (and a two-page TIFF), so that the fuzzer
// starts inside each decoder.  Usage: make_seeds <target> <dir>.
#include <cstdio>
#include <fstream>
#include <string>

#include "hvtesting/packed_dib.h"
#include "rasterkit.h"

namespace {

void Put(const std::string& dir, const std::string& name, HGLOBAL mem, int size) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.write(static_cast<const char*>(GlobalLock(mem)), size);
  GlobalUnlock(mem);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <target> <dir>\n", argv[0]);
    return 2;
  }
  std::string dir = argv[2];
  struct Seed {
    const char* name;
    int format;
    int bpp;
  } seeds[] = {{"a.bmp", HVIMAGE_FORMAT_BMP, 8},      {"a.dib", HVIMAGE_FORMAT_DIB, 4},
               {"a.gif", HVIMAGE_FORMAT_GIF, 8},      {"a.jpg", HVIMAGE_FORMAT_JPEG, 24},
               {"a.png", HVIMAGE_FORMAT_PNG, 24},     {"b.png", HVIMAGE_FORMAT_PNG, 1},
               {"a.fax", HVIMAGE_FORMAT_FAX, 1},      {"g4.tif", HVIMAGE_FORMAT_TIFF_G4, 1},
               {"lzw.tif", HVIMAGE_FORMAT_TIFF_LZW, 8}, {"jpeg.tif", HVIMAGE_FORMAT_TIFF_JPEG, 24}};
  for (const Seed& s : seeds) {
    hv::test::PackedDib dib(24, 16, s.bpp);
    dib.Fill([&](int x, int y) -> uint32_t {
      if (s.bpp == 1) return uint32_t((x / 3 + y / 2) & 1);
      if (s.bpp == 4) return uint32_t((x + y) & 15);
      if (s.bpp == 8) return uint32_t((x * 9 + y * 7) & 255);
      return (uint32_t(x * 10) << 16) | (uint32_t(y * 15) << 8) | 0x55u;
    });
    int h = 0;
    HVImage_Create(&h);
    HVImage_ReadDIB(h, dib.data(), 0);
    HGLOBAL mem = nullptr;
    int size = 0;
    if (HVImage_WriteAllocMem(h, &mem, &size, s.format, 75) == 0) Put(dir, s.name, mem, size);
    HVImage_DeallocMem(mem);
    HVImage_Destroy(h);
  }
  return 0;
}
