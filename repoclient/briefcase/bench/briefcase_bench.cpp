// Briefcase export and import through the module against local engines:
// a package of N documents of ten pages each (a small PNG, a line of text
// and a highlight per page), imported by the local road into a folder of
// its own, imported by the server road (the engine reads the uploaded
// package), and the repository's folder exported by the engine.  Each run
// reports documents per second and how much the process's peak resident
// size grew; the growth should not follow the package's size.  The server
// road and the export also report the engines' own peak resident size (the
// largest of the engines this process started).
//
// The local road is measured against the server road: once both ran, the
// program prints their times and the ratio local / server.  The engines'
// folders are removed at the end.
//
// Measured on the shared build machine (load 11-16), 100 documents: local
// 10.7-12.0 s, server 4.0-4.3 s (2.5-3.0x; before the reader's reads were
// served ahead, 11.8-12.4 s against 3.9-4.2 s, 3.0x).  A page of the local
// road is five requests (the page made, its image and its text put, its
// page list read, its annotations put), four of them writes that commit
// on their own (a put commits its content and then the page); the server
// road commits each content and then the document once.  The engine's own
// time for a page's requests (a put 2.4-3.6 ms, a post 0.75 ms, at 400
// documents, flat from the first to the last) is already about 2.4 times
// the server road's whole time per page (3.1 ms); the rest (about a
// quarter) is the client's.  At 1,000 documents: local 186 s, server 31 s.
//
// The default run is short (20 documents); the full measure is
//   HV_BRIEFCASE_BENCH_DOCS=1000 repoclient_briefcase_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "wire/package_writer.h"
#include "hvtesting/process_status.h"
#include "../tests/module_engine.h"

namespace repoclient::briefcase_test {
namespace {

std::string Le16(uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; }

std::string BenchPackage(int documents) {
  std::string image = PngImage(7);
  MemoryPackageSink sink;
  BriefcasePackageWriter w(sink);
  w.BeginPart(4);
  w.WriteTemplates({});
  std::vector<BriefcasePackageObject> objects{{1, "Batch", 'A', 1, 0}};
  std::vector<BriefcaseRelation> relations;
  for (int i = 0; i < documents; ++i) {
    uint32_t id = static_cast<uint32_t>(i + 2);
    objects.push_back({id, "Document " + std::to_string(i), 'B', id, 0});
    relations.push_back({1, id});
  }
  w.WriteObjects(objects);
  w.WriteRelations(0, relations);
  for (int i = 0; i < documents; ++i) {
    BriefcaseDocument d;
    d.objectId = static_cast<uint32_t>(i + 2);
    for (int p = 0; p < 10; ++p) {
      BriefcasePage page;
      page.image = image;
      page.text = "page " + std::to_string(p) + " of document " + std::to_string(i);
      BriefcaseAnnotation highlight;
      highlight.tag = std::string("AN") + '\x03';
      highlight.body = std::string(4, '\0') + Le16(0) + Le16(1) + Le16(1) + Le16(1) + Le16(20) + Le16(10);
      page.annotations.push_back(highlight);
      d.pages.push_back(std::move(page));
    }
    w.WriteDocument(d, 'B');
  }
  w.EndBody();
  return sink.Bytes();
}

struct World {
  World() {
    source.Open();
    target.Open();
  }
  Module module;
  Repository source, target;
};

// Made by the first benchmark, ended by main() once the runs are done, so
// that the engines' folders go with it.
std::unique_ptr<World> g_world;

World& TheWorld() {
  if (!g_world) g_world = std::make_unique<World>();
  return *g_world;
}

// The wall time of the last import by each road, in seconds (0: not run).
double g_localSeconds = 0, g_serverSeconds = 0;

// The largest peak resident size among the engines this process started,
// in bytes.
uint64_t EnginesPeakBytes() {
  uint64_t peak = 0;
  const std::string parent = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    long ppid = -1, hwm = -1;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("PPid:", 0) == 0) ppid = std::stol(line.substr(5));
      if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
    }
    if (std::to_string(ppid) == parent && hwm > 0) peak = std::max<uint64_t>(peak, static_cast<uint64_t>(hwm) * 1024);
  }
  return peak;
}

// An import of the package by one road: the local one, or the server's
// (a package without the library's own signature is uploaded to the
// engine, which reads it).
void Import(benchmark::State& state, bool serverRoad) {
  World& world = TheWorld();
  const int documents = static_cast<int>(state.range(0));
  std::string package = BenchPackage(documents);
  if (serverRoad) package.replace(0, 5, "HVSRV");
  uint64_t baseline = hv::test::PeakResidentBytes();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    CComPtr<IHVBriefcaseImporter> importer = ImporterOf(world.target.Root());
    ImportOutcome outcome = DriveImport(importer, package);
    importer->Dispose();
    (serverRoad ? g_serverSeconds : g_localSeconds) =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (FAILED(outcome.result)) state.SkipWithError(outcome.failure.c_str());
  }
  state.counters["docs_per_s"] =
      benchmark::Counter(static_cast<double>(documents) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["package_MB"] = static_cast<double>(package.size()) / (1 << 20);
  state.counters["peak_growth_MB"] = static_cast<double>(hv::test::PeakResidentBytes() - baseline) / (1 << 20);
  if (serverRoad) state.counters["engine_peak_MB"] = static_cast<double>(EnginesPeakBytes()) / (1 << 20);
}

void BM_ImportLocal(benchmark::State& state) { Import(state, false); }
void BM_ImportServer(benchmark::State& state) { Import(state, true); }

void BM_ExportEngine(benchmark::State& state) {
  World& world = TheWorld();
  const int documents = static_cast<int>(state.range(0));
  // The folder to export: the package replayed once into the source.
  CComPtr<IHVFolder> folder = world.source.NewFolder(world.source.Root(), (L"Export " + std::to_wstring(documents)).c_str());
  CComPtr<IHVBriefcaseImporter> importer = ImporterOf(folder);
  DriveImport(importer, BenchPackage(documents));
  importer->Dispose();
  uint64_t baseline = hv::test::PeakResidentBytes();
  size_t bytes = 0;
  for (auto _ : state) bytes = ExportPackage(world.source.database, {folder}).size();
  state.counters["docs_per_s"] =
      benchmark::Counter(static_cast<double>(documents) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["package_MB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["peak_growth_MB"] = static_cast<double>(hv::test::PeakResidentBytes() - baseline) / (1 << 20);
  state.counters["engine_peak_MB"] = static_cast<double>(EnginesPeakBytes()) / (1 << 20);
}

int DocumentsOfRun() {
  const char* given = std::getenv("HV_BRIEFCASE_BENCH_DOCS");
  return given != nullptr && std::atoi(given) > 0 ? std::atoi(given) : 20;
}

BENCHMARK(BM_ImportLocal)->Arg(DocumentsOfRun())->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ImportServer)->Arg(DocumentsOfRun())->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ExportEngine)->Arg(DocumentsOfRun())->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace repoclient::briefcase_test

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using namespace repoclient::briefcase_test;
  if (g_localSeconds > 0 && g_serverSeconds > 0)
    std::printf("local import %.2f s, server import %.2f s: local / server = %.2f\n", g_localSeconds,
                g_serverSeconds, g_localSeconds / g_serverSeconds);
  g_world.reset();
  return 0;
}
