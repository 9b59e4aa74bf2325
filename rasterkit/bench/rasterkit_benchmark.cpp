// Benchmarks of rasterkit against the same work done by calling
// Leptonica and libtiff directly (goal: within 1.1 times), and against
// ImageMagick's convert when it is installed (goal: faster):
//   - a 300-dpi A4 bilevel page (TIFF Group 4) to PNG and back;
//   - an A4 colour JPEG to TIFF with JPEG compression;
//   - a thumbnail of the bilevel page;
//   - an image-only PDF of 10, 50 and 200 Group 4 pages written page by
//     page with the append flag (peak memory against the page count, bytes
//     per page beyond the compressed data), each page read before its
//     append or one page appended again and again, against img2pdf making
//     the same document from the same TIFF page (goal: linear in the page
//     count, within 1.5 times img2pdf's time, no more bytes per page).
//
// PDF figures (RelWithDebInfo, ext4, 8-core machine shared with other
// builds; one run each, times in seconds for 10 / 50 / 200 pages):
//   before (each append copied the whole file to a temporary one and
//   flushed it):  append alone 0.19 / 1.78 / 25.8; with the page read
//   0.46 / 2.99 / 30.7; 813 / 795 / 797 bytes a page.
//   after (in place, the overwritten tail journalled; four flushes an
//   append):  append alone 0.064 / 0.157 / 0.67 at load 3 (0.26 / 1.10 /
//   1.82 at load 33, the flushes waiting on a busy disk); with the page
//   read 0.37 / 1.33 / 5.5; 610 / 586 / 584 bytes a page.
//   img2pdf 0.4.4: 0.22-0.30 / 0.34-0.51 / 0.99-1.43; 675 / 601 / 589.
//   later, before the table's entries were put together by hand (load
//   21): append alone 0.058 / 0.078 / 0.313 on tmpfs, 0.109 / 0.334 / 1.52
//   on ext4; after (load 4.5): 0.054 (50 pages) / 0.171 on tmpfs, 0.165 /
//   0.573 on ext4.  The growth per page in instructions, before and after,
//   is in pagemill's export benchmark.
// The read of this dense page (574 KB of Group 4 data) cost 19.7 ms
// (BM_ReadGroup4Page), nearly all in libtiff's Group 4 decoder, as
// Leptonica's read does; img2pdf embeds the strip without decoding it, so
// the whole pipeline stayed about 4 times img2pdf's time while the append
// itself was faster than img2pdf.
//   now (a single-strip Group 4 page decoded only when its pixels are
//   needed, which a PDF page never needs; load 14-22, ext4): the read 0.12
//   ms; with the page read, 10 / 50 / 200 pages: 0.19 / 1.00 / 4.35 s with
//   each append flushed (the disk busy), 0.052 / 0.137 / 0.426 s in one
//   append session (flushed once); append alone in a session 0.042 /
//   0.101 / 0.322 s; img2pdf 0.31 / 0.51 / 1.60 s: 0.27x at 200 pages.
//   Bytes a page 610 / 586 / 584 (img2pdf 675 / 601 / 589).
// The inputs are made here, once, with Leptonica.
//
// Thumbnail figures (RelWithDebInfo, 15-core machine shared with other
// builds; medians of 5 repetitions, instructions per iteration from
// callgrind with the making of the input left out: --toggle-collect on
// '*BM_Thumbnail_<side>*', --benchmark_min_time=0.01, one iteration, less
// the inclusive cost of Group4Page):
//   before: rasterkit 31.1 ms, Leptonica 19.3 ms (1.61x; load 3.5; 33.2
//           against 20.7 ms at load 28); 281 M against 103 M instructions
//           (2.72x), 184 M of them in the area-averaging resize of the
//           unpacked 8-bit rows.
//   after:  rasterkit 19.8 ms, Leptonica 19.3 ms (1.03x; load 3.5; four
//           runs at loads 3.5 to 4.7 gave 1.02x to 1.04x, runs at loads 5
//           to 20 beside other builds 0.93x to 1.09x); 106 M against 103 M
//           instructions (1.03x): the resize counts the packed bits (9.3 M,
//           Leptonica's scale to grey 6.1 M); both spend about 93 M in
//           libtiff's Group 4 decoder.
// The rasterkit side also copies the caller's bytes into global memory and
// keeps the page's Group 4 strip for PDF output, as its reads always do;
// the Leptonica side swaps the words of the decoded page into its own
// order.  The thumbnails have the same size (79 x 112) and threshold (128).
#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>
#include <tiffio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hvtesting/temp_dir.h"
#include "rasterkit.h"

namespace {

constexpr int kA4Width = 2480, kA4Height = 3508;

std::vector<uint8_t> Take(l_uint8* data, size_t size) {
  std::vector<uint8_t> v(data, data + size);
  lept_free(data);
  return v;
}

// A page of text-like word blocks on lines, 300 dpi.
PIX* MakeTextPage() {
  PIX* pix = pixCreate(kA4Width, kA4Height, 1);
  pixSetResolution(pix, 300, 300);
  std::mt19937 rng(7);
  for (int y = 200; y + 40 < kA4Height - 200; y += 60) {
    for (int x = 200; x < kA4Width - 300;) {
      int w = 30 + int(rng() % 150);
      for (int yy = y; yy < y + 36; ++yy) {
        for (int xx = x; xx < x + w; ++xx) {
          if ((rng() & 7) < 5 && ((xx / 4 + yy / 3) & 1)) pixSetPixel(pix, xx, yy, 1);
        }
      }
      x += w + 25;
    }
  }
  return pix;
}

PIX* MakePhoto() {
  PIX* pix = pixCreate(kA4Width, kA4Height, 32);
  pixSetResolution(pix, 300, 300);
  std::mt19937 rng(11);
  l_uint32* data = pixGetData(pix);
  int wpl = pixGetWpl(pix);
  for (int y = 0; y < kA4Height; ++y) {
    for (int x = 0; x < kA4Width; ++x) {
      int n = int(rng() % 24);
      l_uint32 r = (x * 255 / kA4Width + n) & 255, g = (y * 255 / kA4Height + n) & 255, b = ((x + y) / 24 + n) & 255;
      data[size_t(y) * wpl + x] = (r << 24) | (g << 16) | (b << 8);
    }
  }
  return pix;
}

const std::vector<uint8_t>& Group4Page() {
  static std::vector<uint8_t> bytes = [] {
    PIX* pix = MakeTextPage();
    l_uint8* data = nullptr;
    size_t size = 0;
    pixWriteMemTiff(&data, &size, pix, IFF_TIFF_G4);
    pixDestroy(&pix);
    return Take(data, size);
  }();
  return bytes;
}

const std::vector<uint8_t>& ColourJpeg() {
  static std::vector<uint8_t> bytes = [] {
    PIX* pix = MakePhoto();
    l_uint8* data = nullptr;
    size_t size = 0;
    pixWriteMemJpeg(&data, &size, pix, 75, 0);
    pixDestroy(&pix);
    return Take(data, size);
  }();
  return bytes;
}

// Encodes a handle's image through WriteAllocMem; the bytes.
std::vector<uint8_t> Encode(int handle, int format, int quality = 75) {
  HGLOBAL mem = nullptr;
  int size = 0;
  if (HVImage_WriteAllocMem(handle, &mem, &size, format, quality) != 0) std::abort();
  const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(mem));
  std::vector<uint8_t> out(p, p + size);
  GlobalUnlock(mem);
  HVImage_DeallocMem(mem);
  return out;
}

void BM_G4ToPngAndBack_Rasterkit(benchmark::State& state) {
  const auto& g4 = Group4Page();
  int h = 0;
  HVImage_Create(&h);
  for (auto _ : state) {
    HVImage_ReadMem(h, g4.data(), int(g4.size()), 0);
    std::vector<uint8_t> png = Encode(h, HVIMAGE_FORMAT_PNG);
    HVImage_ReadMem(h, png.data(), int(png.size()), 0);
    std::vector<uint8_t> back = Encode(h, HVIMAGE_FORMAT_TIFF_G4);
    benchmark::DoNotOptimize(back.data());
    state.counters["png_bytes"] = double(png.size());
  }
  HVImage_Destroy(h);
}

void BM_G4ToPngAndBack_Leptonica(benchmark::State& state) {
  const auto& g4 = Group4Page();
  for (auto _ : state) {
    PIX* pix = pixReadMemTiff(g4.data(), g4.size(), 0);
    l_uint8* png = nullptr;
    size_t pngSize = 0;
    pixWriteMemPng(&png, &pngSize, pix, 0.0f);
    pixDestroy(&pix);
    pix = pixReadMemPng(png, pngSize);
    l_uint8* back = nullptr;
    size_t backSize = 0;
    pixWriteMemTiff(&back, &backSize, pix, IFF_TIFF_G4);
    pixDestroy(&pix);
    lept_free(png);
    lept_free(back);
    state.counters["png_bytes"] = double(pngSize);
  }
}

void BM_JpegToTiffJpeg_Rasterkit(benchmark::State& state) {
  const auto& jpeg = ColourJpeg();
  int h = 0;
  HVImage_Create(&h);
  for (auto _ : state) {
    HVImage_ReadMem(h, jpeg.data(), int(jpeg.size()), 0);
    std::vector<uint8_t> tif = Encode(h, HVIMAGE_FORMAT_TIFF_JPEG, 75);
    benchmark::DoNotOptimize(tif.data());
  }
  HVImage_Destroy(h);
}

void BM_JpegToTiffJpeg_Leptonica(benchmark::State& state) {
  const auto& jpeg = ColourJpeg();
  for (auto _ : state) {
    l_int32 warnings = 0;
    PIX* pix = pixReadMemJpeg(jpeg.data(), jpeg.size(), 0, 1, &warnings, 0);
    l_uint8* tif = nullptr;
    size_t size = 0;
    pixWriteMemTiff(&tif, &size, pix, IFF_TIFF_JPEG);
    pixDestroy(&pix);
    lept_free(tif);
  }
}

void BM_Thumbnail_Rasterkit(benchmark::State& state) {
  const auto& g4 = Group4Page();
  int h = 0;
  HVImage_Create(&h);
  unsigned char out[3000];
  for (auto _ : state) {
    HVImage_ReadMem(h, g4.data(), int(g4.size()), 0);
    int size = sizeof out, w = 0, ht = 0;
    if (HVImage_GetThumbData(h, out, &size, &w, &ht) != 0) std::abort();
    state.counters["thumb_bytes"] = size;
  }
  HVImage_Destroy(h);
}

void BM_Thumbnail_Leptonica(benchmark::State& state) {
  const auto& g4 = Group4Page();
  for (auto _ : state) {
    PIX* pix = pixReadMemTiff(g4.data(), g4.size(), 0);
    // The same work: a smoothed reduction to 112 pixels, back to 1 bit,
    // coded as a Group 4 TIFF.
    PIX* grey = pixScaleToGray(pix, 112.0f / kA4Height);
    PIX* bi = pixThresholdToBinary(grey, 128);
    l_uint8* data = nullptr;
    size_t size = 0;
    pixWriteMemTiff(&data, &size, bi, IFF_TIFF_G4);
    pixDestroy(&pix), pixDestroy(&grey), pixDestroy(&bi);
    lept_free(data);
  }
}

// ImageMagick: the two conversions through convert, when it is installed
// (Debian's binary is convert-im6.q16).
std::string ImageMagick() {
  for (const char* name : {"convert-im6.q16", "magick"}) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return name;
  }
  return "";
}

void BM_G4ToPngAndBack_ImageMagick(benchmark::State& state) {
  std::string tool = ImageMagick();
  if (tool.empty()) {
    state.SkipWithError("ImageMagick (convert-im6.q16) is not installed: comparison skipped");
    return;
  }
  hv::test::TempDir dir("bench-im");
  std::ofstream((dir / "in.tif").string(), std::ios::binary)
      .write(reinterpret_cast<const char*>(Group4Page().data()), std::streamsize(Group4Page().size()));
  std::string in = (dir / "in.tif").string(), png = (dir / "p.png").string(), out = (dir / "o.tif").string();
  for (auto _ : state) {
    std::string cmd = tool + " '" + in + "' '" + png + "' && " + tool + " '" + png + "' -compress Group4 '" + out + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
}

// Bytes and peak memory of a PDF of `pages` Group 4 pages written page by
// page with the append flag, in a child process of its own.
struct PdfRun {
  long peakKb = 0;
  long fileBytes = 0;
  long dataBytes = 0;
};

PdfRun WritePdfInChild(int pages, const std::string& path, bool readEachPage = true, bool session = false) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const auto& g4 = Group4Page();
    std::wstring wpath(path.begin(), path.end());
    int h = 0;
    HVImage_Create(&h);
    if (session && HVImage_BeginAppend(wpath.c_str()) != 0) _exit(2);
    for (int i = 0; i < pages; ++i) {
      if (readEachPage || i == 0) HVImage_ReadMem(h, g4.data(), int(g4.size()), 0);
      if (HVImage_WriteFile(h, wpath.c_str(), HVIMAGE_FORMAT_PDF, 1, 0) != 0) _exit(2);
    }
    if (session && HVImage_EndAppend(wpath.c_str()) != 0) _exit(2);
    HVImage_Destroy(h);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    long kb = ru.ru_maxrss;
    if (write(fds[1], &kb, sizeof kb) != sizeof kb) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  PdfRun r;
  if (read(fds[0], &r.peakKb, sizeof r.peakKb) != sizeof r.peakKb) std::abort();
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.fileBytes = long(std::filesystem::file_size(path));
  return r;
}

// range(0) pages; range(1) 1: each page read from its TIFF bytes before
// its append (the whole pipeline), 0: one page read once and appended
// range(0) times (the PDF append alone); range(2) 1: the pages added in
// one append session (flushed once), 0: each append flushed.
void BM_Pdf50PagesOfGroup4(benchmark::State& state) {
  hv::test::TempDir dir("bench-pdf");
  int pages = int(state.range(0));
  PdfRun run;
  for (auto _ : state) {
    std::string path = (dir / "doc.pdf").string();
    std::filesystem::remove(path);
    run = WritePdfInChild(pages, path, state.range(1) != 0, state.range(2) != 0);
  }
  // The Group 4 data of one page as the engine embeds it: the TIFF's strip.
  std::string tiffPath = (dir / "page.tif").string();
  std::ofstream(tiffPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(Group4Page().data()), std::streamsize(Group4Page().size()));
  TIFF* t = TIFFOpen(tiffPath.c_str(), "r");
  double strip = t ? double(TIFFGetStrileByteCount(t, 0)) : 0;
  if (t) TIFFClose(t);
  state.counters["pages"] = pages;
  state.counters["peak_rss_kb"] = double(run.peakKb);
  state.counters["file_bytes"] = double(run.fileBytes);
  state.counters["g4_bytes_per_page"] = strip;
  state.counters["overhead_bytes_per_page"] = (double(run.fileBytes) - strip * pages) / pages;
  std::string check = "qpdf --check '" + (dir / "doc.pdf").string() + "' >/dev/null 2>&1";
  state.counters["qpdf_ok"] = std::system(check.c_str()) == 0 ? 1 : 0;
}

// The read of one Group 4 page into a handle, which each page of the PDF
// benchmark above pays before its append.
void BM_ReadGroup4Page(benchmark::State& state) {
  const auto& g4 = Group4Page();
  int h = 0;
  HVImage_Create(&h);
  for (auto _ : state) {
    if (HVImage_ReadMem(h, g4.data(), int(g4.size()), 0) != 0) std::abort();
  }
  HVImage_Destroy(h);
}

// The same document made by img2pdf (Debian's img2pdf, a test peer), which
// embeds each Group 4 strip as it is: one run over all the pages.
void BM_PdfOfGroup4_Img2pdf(benchmark::State& state) {
  if (std::system("command -v img2pdf >/dev/null 2>&1") != 0) {
    state.SkipWithError("img2pdf is not installed: comparison skipped");
    return;
  }
  hv::test::TempDir dir("bench-img2pdf");
  int pages = int(state.range(0));
  std::string page = (dir / "page.tif").string(), out = (dir / "doc.pdf").string();
  std::ofstream(page, std::ios::binary)
      .write(reinterpret_cast<const char*>(Group4Page().data()), std::streamsize(Group4Page().size()));
  std::string cmd = "img2pdf";
  for (int i = 0; i < pages; ++i) cmd += " '" + page + "'";
  cmd += " -o '" + out + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  TIFF* t = TIFFOpen(page.c_str(), "r");
  double strip = t ? double(TIFFGetStrileByteCount(t, 0)) : 0;
  if (t) TIFFClose(t);
  double bytes = double(std::filesystem::file_size(out));
  state.counters["pages"] = pages;
  state.counters["file_bytes"] = bytes;
  state.counters["overhead_bytes_per_page"] = (bytes - strip * pages) / pages;
}

}  // namespace

BENCHMARK(BM_G4ToPngAndBack_Rasterkit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_G4ToPngAndBack_Leptonica)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_G4ToPngAndBack_ImageMagick)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegToTiffJpeg_Rasterkit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegToTiffJpeg_Leptonica)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Thumbnail_Rasterkit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Thumbnail_Leptonica)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pdf50PagesOfGroup4)
    ->ArgsProduct({{10, 50, 200}, {1, 0}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReadGroup4Page)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdfOfGroup4_Img2pdf)->Arg(10)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
