// Scrolling a 100,000-row folder listing through the row cache against the
// local engine, forward and backward, row by row (the cache fetches 100
// rows a miss) and window by window (PreloadData of 1,000 rows), reading
// two values of each row; beside it the listing reader alone on the same
// bytes (the same windows written by the engine's writer with the same
// columns and values), and those bodies kept as bytes with the two cells
// read (ReaderKept).  Counters: time per row, the client's and the
// engine's CPU time per row, the most rows the cache held, and the peak
// resident memory the scrolling added.  Run it alone
// (peak RSS is a process-wide figure):
//   build/repoclient/listing/repoclient_listing_bench --benchmark_counters_tabular=true
//
// Figures: see the room's notes (the listing subsystem's report).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "../tests/engine_world.h"
#include "listing/entry_listing.h"
#include "wire/entry_list_reader.h"
#include "wire/lst_writer.h"

namespace repoclient {
namespace {

constexpr LONG kRows = 100000;

// HV_BENCH_ENGINE names another engine program to scroll against (to set
// two builds side by side on the same load).

// Resident set high-water mark, in KiB (VmHWM); reset by writing "5" to
// clear_refs so that each run measures its own peak.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}
long CurrentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The CPU time (user and system, seconds) of the engine this process
// started: its child processes named duzezara.exe.
double EngineCpuSeconds() {
  double seconds = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* d = readdir(proc)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + d->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (text.substr(open + 1, close - open - 1) != "duzezara.exe") continue;
    // After the name: state ppid ... utime (field 14) stime (field 15).
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long ppid = 0;
    unsigned long long utime = 0, stime = 0;
    rest >> field >> ppid;
    for (int i = 5; i <= 13; ++i) rest >> field;
    rest >> utime >> stime;
    if (ppid == getpid()) seconds += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(proc);
  return seconds;
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct World {
  testing::EngineWorld engine;
  CComQIPtr<IHVFolder> big;
  bool ok = false;

  World() {
    std::string out;
    const char* program = std::getenv("HV_BENCH_ENGINE");
    if (!engine.Start(&out, program ? program : HV_LOCAL_ENGINE)) return;
    big = engine.NewFolder(engine.root, L"Big");
    ok = big && engine.Fill(big, kRows).empty();
  }
};

World& TheWorld() {
  static World world;
  return world;
}

CComQIPtr<IHVEntryListing> NewListing(IHVFolder* folder) {
  CComPtr<IHVEntryListingParams> params;
  CHVEntryListingParameters::CreateInstance(&params);
  params->AddStandardColumn(COLUMN_TYPE_ID);
  CComPtr<IDispatch> listing;
  folder->GetEntryListing(params, 100, &listing);
  return CComQIPtr<IHVEntryListing>(listing);
}

// Reads the name and the id of one row.
bool ReadRow(IHVEntryListing* listing, LONG row) {
  CComBSTR name;
  CComVariant id;
  return listing->get_DatumAsString(row, 0, &name) == S_OK && listing->get_Datum(row, 1, &id) == S_OK;
}

// range(0): 0 forward, 1 backward; range(1): rows a preload (0: row by
// row through the cache's own misses).
void ScrollThroughCache(benchmark::State& state) {
  World& world = TheWorld();
  if (!world.ok) return state.SkipWithError("setup failed");
  const bool backward = state.range(0) == 1;
  const LONG window = static_cast<LONG>(state.range(1));
  long peakGrowth = 0, cacheMost = 0;
  double clientCpu = 0, engineCpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CComQIPtr<IHVEntryListing> listing = NewListing(world.big);
    ResetPeak();
    const long before = CurrentKiB();
    // The engine's first: its walk over /proc is no part of the client's time.
    const double engineBefore = EngineCpuSeconds(), clientBefore = ProcessCpuSeconds();
    state.ResumeTiming();
    for (LONG i = 0; i < kRows; ++i) {
      const LONG row = backward ? kRows - i : i + 1;
      if (window > 0 && i % window == 0) listing->PreloadData(backward ? row - window + 1 : row, window);
      if (!ReadRow(listing, row)) return state.SkipWithError("read failed");
    }
    state.PauseTiming();
    clientCpu += ProcessCpuSeconds() - clientBefore;
    engineCpu += EngineCpuSeconds() - engineBefore;
    peakGrowth = std::max(peakGrowth, PeakKiB() - before);
    auto* impl = dynamic_cast<IHVLateLoaderImplEx*>(static_cast<IHVEntryListing*>(listing));
    cacheMost = std::max<long>(cacheMost, static_cast<long>(impl->cache().rows.size()));
    state.ResumeTiming();
  }
  state.counters["per_row"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  const double rows = static_cast<double>(kRows) * static_cast<double>(state.iterations());
  state.counters["client_cpu"] = benchmark::Counter(clientCpu / rows);
  state.counters["engine_cpu"] = benchmark::Counter(engineCpu / rows);
  state.counters["cache_rows"] = static_cast<double>(cacheMost);
  state.counters["peak_KiB"] = static_cast<double>(peakGrowth);
}
BENCHMARK(ScrollThroughCache)->Args({0, 0})->Args({1, 0})->Args({0, 1000})->Args({1, 1000})->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening the listing of the 100,000-row folder: its first window of 100
// rows, with the count of the folder, and the closing of its continuation.
void OpenListing(benchmark::State& state) {
  World& world = TheWorld();
  if (!world.ok) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    CComQIPtr<IHVEntryListing> listing = NewListing(world.big);
    if (!listing || !ReadRow(listing, 1)) return state.SkipWithError("read failed");
  }
}
BENCHMARK(OpenListing)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rows as lst bodies of `window` rows each, as the engine writes
// them for the listing above (its columns 1, 2, 16, 19, 20, 22, 52, 41).
std::vector<std::string> Bodies(LONG window) {
  std::vector<std::string> bodies;
  for (LONG first = 0; first < kRows; first += window) {
    wireformat::LstWriter w;
    for (int8_t code : {1, 2, 16, 19, 20, 22, 52, 41}) w.AddColumn(code);
    w.SetTotalRows(kRows);
    for (LONG i = first; i < first + window && i < kRows; ++i) {
      wchar_t name[16];
      std::swprintf(name, 16, L"e%06ld", static_cast<long>(i + 1));
      w.BeginRow();
      w.Int32(static_cast<int32_t>(i + 3));
      w.String(name);
      w.String(L"");
      w.Int32(2);
      w.Int32(-2);
      w.Int64(0);
      w.Int32(0);
      w.String(name);
    }
    bodies.push_back(w.Finish());
  }
  return bodies;
}

void ReaderAlone(benchmark::State& state) {
  const std::vector<std::string> bodies = Bodies(static_cast<LONG>(state.range(0)));
  for (auto _ : state) {
    for (const std::string& body : bodies) {
      EntryListReader reader;
      reader.LoadMemory(body.data(), body.size());
      benchmark::DoNotOptimize(reader.GetResult()->GetChildCount());
    }
  }
  state.counters["per_row"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(ReaderAlone)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bodies as the row cache keeps them (the check pass), and the two
// cells of each row the scroll reads (the name's text, the id) made from
// the bytes: the client's reading without the cache and the transfer.
void ReaderKept(benchmark::State& state) {
  const std::vector<std::string> bodies = Bodies(static_cast<LONG>(state.range(0)));
  for (auto _ : state) {
    for (const std::string& body : bodies) {
      EntryListReader reader;
      reader.LoadKept(nullptr, body.data(), body.size());
      for (size_t r = 0; r < reader.KeptRowCount(); ++r) {
        PropVal name, id;
        reader.ReadCell(r, 1, name);
        reader.ReadCell(r, 0, id);
        benchmark::DoNotOptimize(id.value.lVal);
      }
    }
  }
  state.counters["per_row"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(ReaderKept)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace repoclient
BENCHMARK_MAIN();
