// Zone recognition of 50 zones on one drawn page (300 dpi, grey, 25 lines
// of two words each, a zone around every word) against the recognition of
// the whole page with the full-page engine wrapper, in this process with
// the host's engine code.  Wall time per page, engine warmed first.
//
//   glyphwest_zone_benchmark [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hvtesting/temp_dir.h"
#include "ocrtestpage/test_page.h"
#include "tamsik_wrapper.h"
#include "unique_names.h"
#include "winbase.h"
#include "zone_ocr_engine.h"

namespace {

struct Page {
  hv::test::TempDir dir{"zonebench"};
  std::wstring image;
  hv::ocrtest::RenderedPage drawn;
  Page() {
    std::vector<hv::ocrtest::LineSpec> lines;
    for (int i = 0; i < 25; ++i)
      lines.push_back({200, 250 + i * 120, 14, "Field" + std::to_string(i) + " Value" + std::to_string(1000 + i)});
    std::string path = (dir.path() / "page.png").string();
    drawn = hv::ocrtest::RenderPage(lines, 2480, 3508, hv::ocrtest::PageKind::kGrey, path);
    image = std::wstring(path.begin(), path.end());
  }
};

Page& ThePage() {
  static Page page;
  return page;
}

void BM_FiftyZones(benchmark::State& state) {
  Page& page = ThePage();
  glyphwest::ZoneOCREngine& engine = glyphwest::ZoneEngine();
  engine.PrepareEngine();
  engine.ClearZones();
  int n = 0;
  for (const auto& line : page.drawn.lines)
    for (const auto& w : line)
      engine.AddZone(L"zone" + std::to_wstring(100 + n++),
                     {w.left - 20, w.top - 20, w.right + 20, w.bottom + 20, 4});
  state.counters["zones"] = n;
  int confidence = 0;
  engine.RecognizeZones(page.image, &confidence);
  for (auto _ : state) benchmark::DoNotOptimize(engine.RecognizeZones(page.image, &confidence));
}
BENCHMARK(BM_FiftyZones)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholePage(benchmark::State& state) {
  Page& page = ThePage();
  glyphwest::CTamsikWrapper wrapper;
  std::wstring text = glyphwest::MakeUniqueFileName(L"txt"), loc = glyphwest::MakeUniqueFileName(L"loc");
  wrapper.Recognize(page.image, text, loc);
  for (auto _ : state) {
    std::wstring t = text, l = loc;
    benchmark::DoNotOptimize(wrapper.Recognize(page.image, t, l));
  }
  DeleteFileW(text.c_str());
  DeleteFileW(loc.c_str());
}
BENCHMARK(BM_WholePage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
