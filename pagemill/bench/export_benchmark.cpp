// A bilevel document exported to one PDF: the exporter's page pipeline
// (each page's stored Group 4 TIFF decoded, prepared, appended through
// the imaging library, the PDF finished with its text layer) against
// img2pdf making the same document from the same TIFF pages.  Goal:
// within 1.2 times img2pdf's time, linear in the page count (50 -> 200).
// Bytes per page beyond the image data are reported for both.
//
//   build/pagemill/bench/pagemill_export_benchmark --benchmark_filter=Pdf
//
// Figures (RelWithDebInfo, 15-core machine shared with other builds;
// letter pages of 2550 x 3300 pixels at 300 dots per inch, a 10.4 KB
// Group 4 TIFF each; ms a page, medians of 3 to 5 repetitions):
//   before (each page decoded; each append flushed the file and its
//   journal four times): load 4.5, ext4 (/tmp): 3.27 / 3.22 for 50 / 200
//   pages (2.85 / 2.80 with a text layer of 200 words a page), img2pdf
//   5.49 / 1.91: 1.69x at 200 pages (1.47x); tmpfs (TMPDIR=/dev/shm):
//   1.40 / 1.38, 0.87x.  At load 8-15 on ext4: 23.6 a page at 200 pages
//   against img2pdf's 2.85 (8.3x); CPU 2.5 a page, two thirds of it the
//   decoding of the page.
//   after (the pages of one PDF in one append session of the imaging
//   library, flushed once; a Group 4 page that is not changed never
//   decoded; the table of an append neither parsed nor formatted again by
//   the thread that wrote it): load 13, ext4: 0.29 / 0.24 / 0.31 for 50 /
//   200 / 1000 pages (CPU 0.18 / 0.17 / 0.19), with the text layer 0.64 /
//   0.67 / 0.55; img2pdf 5.97 / 2.38.  200 pages: 48.6 ms (135 with the
//   text layer) against img2pdf's 476 ms, 0.10x (0.28x).  tmpfs: 0.11 /
//   0.11 / 0.19 (0.35 / 0.43 / 0.54 with the text layer), img2pdf 5.74 /
//   2.20: 0.05x at 200 pages.
// What a page costs now is the PDF writer's text layer (about 2 us a word)
// and the fixed cost of a document (creating its file and the session's
// flushes, some 5 to 25 ms on a busy disk).
// Bytes a page beyond the image data: 930-957 (img2pdf 574-586), which the
// layout sets: the imaging library's own page, content and seven table
// entries a page (584 bytes a page when its file stands alone), and the
// writer's new page, content stream and two entries on top, the library's
// page left in the file unreferenced.  The text layer adds 62 bytes a word
// (12.6 KB for 200 words).
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "hvtesting/temp_dir.h"
#include "page_images.h"
#include "page_pipeline.h"

namespace {

using namespace pagemill;

// A letter page at 300 dots per inch of text-like bars.
const std::vector<uint8_t>& Page() {
  static std::vector<uint8_t> bytes = test::PageFile(2550, 3300, 1, 300, HVIMAGE_FORMAT_TIFF_G4);
  return bytes;
}

double StripBytes(const std::filesystem::path& tiff) {
  TIFF* t = TIFFOpen(tiff.c_str(), "r");
  double strip = t ? double(TIFFGetStrileByteCount(t, 0)) : 0;
  if (t) TIFFClose(t);
  return strip;
}

class Words : public PageWords {
 public:
  long WordCount() override { return 200; }
  PdfWord Word(long i) override {
    int32_t x = int32_t(150 + (i % 10) * 220), y = int32_t(150 + (i / 10) * 150);
    return {L"word" + std::to_wstring(i), L" ", {x, y, x + 200, y + 50}};
  }
  std::vector<HiddenArea> Blackouts() override { return {}; }
};

void BM_PdfExport_Pipeline(benchmark::State& state) {
  hv::test::TempDir dir("bench-export");
  int pages = int(state.range(0));
  std::filesystem::path out = dir / "doc.pdf";
  for (auto _ : state) {
    std::filesystem::remove(out);
    MultiPageFile file(out.wstring(), kFormatPdf, 90);
    for (int i = 0; i < pages; ++i) {
      PreparedPage page = PreparePageImage(DecodeImage(Page()), {kFormatPdf}, 0);
      file.Append(page, state.range(1) ? std::make_shared<Words>() : nullptr, i + 1);
    }
    file.Finish(false);
  }
  std::ofstream(dir / "page.tif", std::ios::binary).write(reinterpret_cast<const char*>(Page().data()), Page().size());
  double strip = StripBytes(dir / "page.tif"), bytes = double(std::filesystem::file_size(out));
  state.counters["pages"] = pages;
  state.counters["ms_per_page"] =
      benchmark::Counter(double(pages), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["overhead_bytes_per_page"] = (bytes - strip * pages) / pages;
  state.counters["qpdf_ok"] = std::system(("qpdf --check '" + out.string() + "' >/dev/null 2>&1").c_str()) == 0;
}

void BM_PdfExport_Img2pdf(benchmark::State& state) {
  if (std::system("command -v img2pdf >/dev/null 2>&1") != 0) {
    state.SkipWithError("img2pdf is not installed");
    return;
  }
  hv::test::TempDir dir("bench-img2pdf");
  int pages = int(state.range(0));
  std::filesystem::path page = dir / "page.tif", out = dir / "doc.pdf";
  std::ofstream(page, std::ios::binary).write(reinterpret_cast<const char*>(Page().data()), Page().size());
  std::string cmd = "img2pdf";
  for (int i = 0; i < pages; ++i) cmd += " '" + page.string() + "'";
  cmd += " -o '" + out.string() + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  double strip = StripBytes(page), bytes = double(std::filesystem::file_size(out));
  state.counters["pages"] = pages;
  state.counters["ms_per_page"] =
      benchmark::Counter(double(pages), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["overhead_bytes_per_page"] = (bytes - strip * pages) / pages;
}

}  // namespace

// range(0) pages; range(1) 1: each page with a text layer of 200 words, 0: none.
BENCHMARK(BM_PdfExport_Pipeline)->ArgsProduct({{50, 200, 1000}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PdfExport_Img2pdf)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
