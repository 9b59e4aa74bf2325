// Pages per second through the full-page client with 1, 2, 4 and 8 client
// objects (one western host each, one thread each) on the same drawn page,
// and the time of a page whose host was killed just before it (restart,
// retry) against a page on a live host.  Wall time; clients and hosts are
// made and warmed before the timed iterations.
//
//   glyphclient_benchmark [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "atlcom.h"
#include "hvrpc.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "ksinterfaces.h"
#include "ocrtestpage/test_page.h"
#include "windows.h"

namespace {

namespace fs = std::filesystem;

[[gnu::used]] const void* const kLinked[] = {&hv::idl::lib::KSINTERFACESLib,
                                             reinterpret_cast<const void*>(&hv::rpc::QuitApartment)};

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

struct World {
  World() {
    // The hosts' engine one thread each: eight hosts with a thread per core
    // each spend their time contending, not recognising.
    setenv("OMP_THREAD_LIMIT", "1", 1);
    for (const char* path : {ZONEBOOK_MODULE, GLYPHCLIENT_MODULE}) {
      HMODULE m = LoadLibraryW(Wide(path).c_str());
      reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"))();
    }
    std::system((std::string(GLYPHWEST_PROGRAM) + " -RegServer").c_str());
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::vector<hv::ocrtest::LineSpec> lines;
    for (int i = 0; i < 12; ++i)
      lines.push_back({200, 260 + 72 * i, 11, "The committee reviewed the annual report and approved the budget."});
    hv::ocrtest::RenderPage(lines, 2480, 1200, hv::ocrtest::PageKind::kBilevel, (dir.path() / "page.tif").string());
  }
  // Client `slot`, reaching a host of its own (each runtime directory has its own).
  IKSProcess* Client(int slot) {
    if (clients.size() <= static_cast<size_t>(slot)) clients.resize(slot + 1);
    if (!clients[slot]) {
      setenv("HV_RUNTIME_DIR", Run(slot).c_str(), 1);
      fs::create_directories(Run(slot));
      fs::permissions(Run(slot), fs::perms::owner_all, fs::perm_options::replace);
      fs::copy_file(dir.path() / "page.tif", Image(slot), fs::copy_options::overwrite_existing);
      HRESULT hr = clients[slot].CoCreateInstance(L"glyphclient.KSProcess", nullptr, CLSCTX_INPROC_SERVER);
      if (FAILED(hr)) {
        std::fprintf(stderr, "client %d: 0x%08x\n", slot, static_cast<unsigned>(hr));
        std::abort();
      }
      Page(slot);
    }
    return clients[slot];
  }
  fs::path Run(int slot) const { return dir.path() / ("run" + std::to_string(slot)); }
  fs::path Image(int slot) const { return dir.path() / ("page" + std::to_string(slot) + ".tif"); }
  HRESULT Page(int slot) {
    CComPtr<IKSPage> page;
    page.CoCreateInstance(L"zonebook.KSPage", nullptr, CLSCTX_ALL);
    page->put_FileName(CComBSTR(Image(slot).wstring().c_str()));
    return clients[slot]->ProcessPage(page);
  }
  // Kills the glyphwest process of slot's runtime directory.
  void KillHost(int slot) {
    std::string want = "HV_RUNTIME_DIR=" + Run(slot).string();
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (fs::read_symlink(e.path() / "exe", ec) != fs::path(GLYPHWEST_PROGRAM) || ec) continue;
      std::ifstream in(e.path() / "environ", std::ios::binary);
      std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (env.find(want + '\0') != std::string::npos) kill(std::stoi(name), SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  hv::test::ScopedRegistry registry;
  hv::test::TempDir dir{"gcbench"};
  std::vector<CComPtr<IKSProcess>> clients;
};

World& TheWorld() {
  static World* w = new World;
  return *w;
}

void BM_PagesThroughClients(benchmark::State& state) {
  World& w = TheWorld();
  const int n = static_cast<int>(state.range(0));
  for (int s = 0; s < n; ++s) w.Client(s);
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int s = 0; s < n; ++s)
      threads.emplace_back([&w, s] {
        if (w.Page(s) != S_OK) std::abort();
      });
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PagesThroughClients)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PageOnLiveHost(benchmark::State& state) {
  World& w = TheWorld();
  w.Client(9);
  for (auto _ : state)
    if (w.Page(9) != S_OK) state.SkipWithError("page failed");
}
BENCHMARK(BM_PageOnLiveHost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PageAfterHostCrash(benchmark::State& state) {
  World& w = TheWorld();
  w.Client(9);
  setenv("HV_RUNTIME_DIR", w.Run(9).c_str(), 1);  // where the restarted host is found
  for (auto _ : state) {
    state.PauseTiming();
    w.KillHost(9);
    state.ResumeTiming();
    if (w.Page(9) != S_OK) state.SkipWithError("page failed");
  }
}
BENCHMARK(BM_PageAfterHostCrash)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
