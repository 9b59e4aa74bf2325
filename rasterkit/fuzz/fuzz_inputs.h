// What the fuzz targets of rasterkit do with one input, shared with the
// corpus replay of the ordinary test suite:
//   read_mem:   the bytes as an image file in memory, read as its first and
//               second page and counted, and the first page made into a
//               thumbnail (the resize code works on the decoded rows);
//   append:     the bytes as an existing file to which a page is added, as
//               TIFF and as PDF (the TIFF directory walk, libtiff's append,
//               the PDF layout reader and the in-place write);
//   pdf_repair: the bytes as a file that HVImage_FixPDFDimensions repairs.
// Files go to a folder of the process's own in /dev/shm where there is one
// (flushing costs nothing there), removed when the process ends.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "rasterengine/raster_engine.h"
#include "rasterkit.h"

namespace rasterkit::fuzz {

inline void LimitDecoding() {
  // Fuzzing runs with 256 MiB: decoded images are kept well below.
  static const bool limited = (hvraster_set_decode_limit(32u << 20), true);
  (void)limited;
}

inline void ReadMemInput(const uint8_t* data, size_t size) {
  LimitDecoding();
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

// The process's scratch folder and a file in it.
class ScratchFile {
 public:
  static const ScratchFile& Get() {
    static ScratchFile f;
    return f;
  }
  const std::wstring& wide() const { return wide_; }
  bool Put(const uint8_t* data, size_t size) const {
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    if (!f) return false;
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
  }
  ~ScratchFile() {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }

 private:
  ScratchFile() {
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/rasterkit-fuzz-XXXXXX";
    if (char* made = ::mkdtemp(pattern.data())) folder_ = made;
    path_ = folder_ + "/input";
    wide_.assign(path_.begin(), path_.end());  // ASCII
  }
  std::string folder_, path_;
  std::wstring wide_;
};

inline void AppendInput(const uint8_t* data, size_t size) {
  LimitDecoding();
  if (size > (8u << 20)) return;
  const ScratchFile& file = ScratchFile::Get();
  // A small bilevel page of 1-bit rows.
  struct {
    BITMAPINFOHEADER h;
    RGBQUAD colours[2];
    uint32_t rows[8];
  } dib{};
  dib.h.biSize = 40, dib.h.biWidth = 24, dib.h.biHeight = 8, dib.h.biPlanes = 1, dib.h.biBitCount = 1;
  dib.h.biClrUsed = 2, dib.h.biXPelsPerMeter = dib.h.biYPelsPerMeter = 200;
  dib.colours[1] = RGBQUAD{255, 255, 255, 0};
  for (int y = 0; y < 8; ++y) dib.rows[y] = 0x00F0F0F0u >> y;
  int page = 0;
  if (HVImage_Create(&page) != 0) return;
  HVImage_ReadDIB(page, &dib, 0);
  for (int format : {HVIMAGE_FORMAT_TIFF_G4, HVIMAGE_FORMAT_PDF}) {
    if (!file.Put(data, size)) break;
    if (HVImage_WriteFile(page, file.wide().c_str(), format, 1, 0) == 0 && format != HVIMAGE_FORMAT_PDF) {
      int pages = 0;
      HVImage_GetFileInfo(file.wide().c_str(), nullptr, &pages);
      int back = 0;
      HVImage_Create(&back);
      HVImage_ReadFile(back, file.wide().c_str(), pages > 0 ? pages - 1 : 0);
      HVImage_Destroy(back);
    }
  }
  HVImage_Destroy(page);
}

inline void PdfRepairInput(const uint8_t* data, size_t size) {
  if (size > (8u << 20)) return;
  const ScratchFile& file = ScratchFile::Get();
  if (file.Put(data, size)) HVImage_FixPDFDimensions(file.wide().c_str());
}

}  // namespace rasterkit::fuzz
