// OCR of one drawn A4 page (300 dpi, bilevel, 44 lines of prose) through
// the host program against the tesseract command line on the same file,
// and eight pages in eight host processes at once against eight pages one
// after another in one host.  Wall time; the hosts are started and warmed
// (one page each) before the timed iterations.  Tesseract's OpenMP is held
// to one thread per process (OMP_THREAD_LIMIT=1, for the hosts and the
// command line alike): eight processes that each spin up a thread per core
// only wait for each other on a shared machine.
//
//   glyphwest_benchmark [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "atlcom.h"
#include "file_page.h"
#include "glyphwest.h"
#include "hvrpc.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "ksinterfaces.h"
#include "ocrtestpage/test_page.h"
#include "windows.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

[[gnu::used]] const void* const kLinked[] = {&hv::idl::lib::KSINTERFACESLib,
                                             reinterpret_cast<const void*>(&hv::rpc::QuitApartment)};

// One registry, page and set of hosts for the whole run.
struct World {
  World() {
    setenv("OMP_THREAD_LIMIT", "1", 1);
    std::vector<hv::ocrtest::LineSpec> lines;
    const char* prose[] = {"The committee reviewed the annual report and approved the budget for next year,",
                           "noting that shipping costs rose by 12 percent while paper prices stayed level.",
                           "Members asked for a summary of open invoices before the meeting on 4 May."};
    for (int i = 0; i < 44; ++i) lines.push_back({200, 260 + 72 * i, 11, prose[i % 3]});
    page = dir / "a4.tif";
    hv::ocrtest::RenderPage(lines, 2480, 3508, hv::ocrtest::PageKind::kBilevel, page.string());
    setenv("HV_RUNTIME_DIR", (dir / "run0").c_str(), 1);
    std::system((std::string(HV_GLYPHWEST) + " -RegServer").c_str());
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
  // A host of its own for `slot` (each runtime directory has its own).
  IKSProcess* Host(int slot) {
    if (hosts.size() <= static_cast<size_t>(slot)) hosts.resize(slot + 1, nullptr);
    if (!hosts[slot]) {
      fs::path run = dir / ("run" + std::to_string(slot));
      setenv("HV_RUNTIME_DIR", run.c_str(), 1);
      CLSID clsid = CLSID_CKSProcess;
      CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IKSProcess, reinterpret_cast<void**>(&hosts[slot]));
      Page(slot);  // warm: the engine and its language data are loaded
    }
    return hosts[slot];
  }
  bool Page(int slot) {
    std::string s = std::to_string(slot);
    glyphwest::FilePage p(page.wstring(), (dir / ("out" + s + ".txt")).wstring(), (dir / ("out" + s + ".loc")).wstring());
    return hosts[slot]->ProcessPage(&p) == S_OK;
  }
  hv::test::ScopedRegistry registry;
  hv::test::TempDir dir{"ocrbench"};
  fs::path page;
  std::vector<IKSProcess*> hosts;
};

World& TheWorld() {
  static World* w = new World;
  return *w;
}

void BM_HostPage(benchmark::State& state) {
  World& w = TheWorld();
  w.Host(0);
  for (auto _ : state)
    if (!w.Page(0)) state.SkipWithError("ProcessPage failed");
}
BENCHMARK(BM_HostPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A host started for the page and ended after it: start-up and the
// language data's load counted, as the command line's are.
void BM_HostPageNewHost(benchmark::State& state) {
  World& w = TheWorld();
  int round = 0;
  for (auto _ : state) {
    fs::path run = w.dir / ("cold" + std::to_string(round++));
    setenv("HV_RUNTIME_DIR", run.c_str(), 1);
    IKSProcess* p = nullptr;
    if (FAILED(CoCreateInstance(CLSID_CKSProcess, nullptr, CLSCTX_LOCAL_SERVER, IID_IKSProcess,
                                reinterpret_cast<void**>(&p)))) {
      state.SkipWithError("the host did not start");
      break;
    }
    glyphwest::FilePage page(w.page.wstring(), (w.dir / "cold.txt").wstring(), (w.dir / "cold.loc").wstring());
    if (p->ProcessPage(&page) != S_OK) state.SkipWithError("ProcessPage failed");
    p->Release();
  }
}
BENCHMARK(BM_HostPageNewHost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TesseractCommandLine(benchmark::State& state) {
  World& w = TheWorld();
  std::string out = (w.dir / "cli").string();
  for (auto _ : state) {
    const char* argv[] = {"tesseract", w.page.c_str(), out.c_str(), "-l", "eng", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    FILE* null = std::fopen("/dev/null", "w");
    posix_spawn_file_actions_adddup2(&fa, fileno(null), 1);
    posix_spawn_file_actions_adddup2(&fa, fileno(null), 2);
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "tesseract", &fa, nullptr, const_cast<char**>(argv), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      state.SkipWithError("tesseract failed");
    posix_spawn_file_actions_destroy(&fa);
    std::fclose(null);
  }
}
BENCHMARK(BM_TesseractCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_EightPagesOneHost(benchmark::State& state) {
  World& w = TheWorld();
  w.Host(0);
  for (auto _ : state)
    for (int i = 0; i < 8; ++i)
      if (!w.Page(0)) state.SkipWithError("ProcessPage failed");
}
BENCHMARK(BM_EightPagesOneHost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_EightPagesEightHosts(benchmark::State& state) {
  World& w = TheWorld();
  for (int i = 0; i < 8; ++i) w.Host(i);
  for (auto _ : state) {
    std::vector<std::thread> calls;
    std::atomic<int> failed{0};
    for (int i = 0; i < 8; ++i)
      calls.emplace_back([&, i] {
        if (!w.Page(i)) ++failed;
      });
    for (auto& t : calls) t.join();
    if (failed) state.SkipWithError("ProcessPage failed");
  }
}
BENCHMARK(BM_EightPagesEightHosts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
