// Writes seed inputs for the fuzz targets of rasterkit, made by the library
// itself the way the tests make their images:
//   read_mem:   every format the library writes and reads, from images of
//               every depth (1, 4, 8, 24, 32 bits), a page-sized bilevel
//               image, and multi-page TIFFs of mixed depths in each TIFF
//               compression;
//   append:     multi-page TIFFs and PDFs to add a page to;
//   pdf_repair: PDFs of one to four pages.
// Usage: make_seeds <target> <dir>.
#include <cstdio>
#include <fstream>
#include <string>

#include "hvtesting/packed_dib.h"
#include "rasterkit.h"

namespace {

// A pattern with structure at several scales, distinct per depth.
hv::test::PackedDib Picture(int w, int h, int bpp) {
  hv::test::PackedDib dib(w, h, bpp);
  dib.Fill([&](int x, int y) -> uint32_t {
    bool ink = ((x / 5) % 7 < 4 && (y / 3) % 5 < 3) || (x * x + y * y) % 97 < 9;
    switch (bpp) {
      case 1: return ink ? 1u : 0u;
      case 4: return uint32_t((x / 4 + y / 3) & 15);
      case 8: return uint32_t((x * 9 + y * 7 + (ink ? 128 : 0)) & 255);
      default: return (uint32_t(x * 10 & 255) << 16) | (uint32_t(y * 15 & 255) << 8) | (ink ? 0x20u : 0xC0u);
    }
  });
  return dib;
}

int HandleOf(const hv::test::PackedDib& dib) {
  int h = 0;
  HVImage_Create(&h);
  HVImage_ReadDIB(h, dib.data(), 0);
  return h;
}

void Encode(const std::string& path, const hv::test::PackedDib& dib, int format) {
  int h = HandleOf(dib);
  HGLOBAL mem = nullptr;
  int size = 0;
  if (HVImage_WriteAllocMem(h, &mem, &size, format, 75) == 0) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(GlobalLock(mem)), size);
    GlobalUnlock(mem);
  }
  HVImage_DeallocMem(mem);
  HVImage_Destroy(h);
}

// A file of pages of the given depths, one write per page.
void Pages(const std::string& path, int format, std::initializer_list<int> depths) {
  std::wstring wide(path.begin(), path.end());
  int i = 0;
  for (int bpp : depths) {
    int h = HandleOf(Picture(40 + 8 * i++, 30, bpp));
    HVImage_WriteFile(h, wide.c_str(), format, 1, 75);
    HVImage_Destroy(h);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <target> <dir>\n", argv[0]);
    return 2;
  }
  std::string target = argv[1], dir = std::string(argv[2]) + "/seed-";
  auto is = [&](const char* name) { return target.find(name) != std::string::npos; };
  if (is("append")) {
    Pages(dir + "g4x2.tif", HVIMAGE_FORMAT_TIFF_G4, {1, 1});
    Pages(dir + "lzwx3.tif", HVIMAGE_FORMAT_TIFF_LZW, {1, 8, 24});
    Pages(dir + "jpegx2.tif", HVIMAGE_FORMAT_TIFF_JPEG, {8, 24});
    Pages(dir + "x1.pdf", HVIMAGE_FORMAT_PDF, {1});
    Pages(dir + "x3.pdf", HVIMAGE_FORMAT_PDF, {1, 8, 24});
  } else if (is("pdf_repair")) {
    Pages(dir + "x1.pdf", HVIMAGE_FORMAT_PDF, {1});
    Pages(dir + "x2.pdf", HVIMAGE_FORMAT_PDF, {1, 1});
    Pages(dir + "x4.pdf", HVIMAGE_FORMAT_PDF, {1, 8, 24, 1});
  } else {
    struct Format {
      const char* ext;
      int id;
    } formats[] = {{"bmp", HVIMAGE_FORMAT_BMP},      {"dib", HVIMAGE_FORMAT_DIB},
                   {"gif", HVIMAGE_FORMAT_GIF},      {"jpg", HVIMAGE_FORMAT_JPEG},
                   {"png", HVIMAGE_FORMAT_PNG},      {"fax", HVIMAGE_FORMAT_FAX},
                   {"g4.tif", HVIMAGE_FORMAT_TIFF_G4}, {"lzw.tif", HVIMAGE_FORMAT_TIFF_LZW},
                   {"jpeg.tif", HVIMAGE_FORMAT_TIFF_JPEG}};
    for (const Format& f : formats) {
      for (int bpp : {1, 4, 8, 24, 32}) {
        Encode(dir + std::to_string(bpp) + "." + f.ext, Picture(61, 47, bpp), f.id);
      }
    }
    // A page-sized bilevel image (a few KB coded) where the coders have
    // long runs and many rows.
    for (const Format& f : {formats[4], formats[5], formats[6], formats[7]}) {
      Encode(dir + "page." + f.ext, Picture(1200, 900, 1), f.id);
    }
    Pages(dir + "g4x3.tif", HVIMAGE_FORMAT_TIFF_G4, {1, 1, 1});
    Pages(dir + "lzwx4.tif", HVIMAGE_FORMAT_TIFF_LZW, {1, 4, 8, 24});
    Pages(dir + "jpegx2.tif", HVIMAGE_FORMAT_TIFF_JPEG, {8, 24});
    Pages(dir + "faxx2.tif", HVIMAGE_FORMAT_FAX, {1, 1});
  }
  return 0;
}
