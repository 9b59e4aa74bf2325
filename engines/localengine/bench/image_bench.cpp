// How long a small page image waits while large ones are being read.
//
// Eight threads put a large page image (a PNG of 4000 x 4000 pixels in
// colour, 48 MB of pixels) again and again on pages of their own, while
// the calling thread puts an 8 x 8 image on another page, one after
// another, for a fixed time.  Printed: the small puts' median and largest
// wall time, and the large puts done meanwhile.
//
//   localengine_image_bench [seconds, default 10]
//
// Figures (Release, Dec 2026, 15 cores shared by eight builds, load 16-19,
// 10 s runs):
//                       small puts   median     largest    large puts
//   one lock for every  2            5,645 ms   5,645 ms   23
//   image read
//   budget of pixels    211-253      5.7-20 ms  211-248 ms 49-60
// (the small puts' remaining wait is the store's lock, which each large
// put's change takes briefly).
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "globalmem.h"
#include "hvtesting/packed_dib.h"
#include "hvtesting/temp_dir.h"
#include "localengine/engine.h"
#include "localengine/store.h"
#include "protocol/hv_session.h"
#include "rasterkit.h"

namespace {

using namespace localengine;
using SteadyClock = std::chrono::steady_clock;

std::string Png(int width, int height) {
  hv::test::PackedDib dib(width, height, 24, {}, 96, 96);
  dib.Fill([](int x, int y) -> uint32_t { return static_cast<uint32_t>((x * 7) << 8 | (y * 3)) ^ (x * y); });
  HVImageHandle handle = 0;
  HVImage_Create(&handle);
  HVImage_ReadDIB(handle, dib.data(), 0);
  HGLOBAL memory = nullptr;
  int size = 0;
  HVImage_WriteAllocMem(handle, &memory, &size, HVIMAGE_FORMAT_PNG, 0);
  std::string bytes(static_cast<const char*>(GlobalLock(memory)), static_cast<size_t>(size));
  GlobalUnlock(memory);
  HVImage_DeallocMem(memory);
  HVImage_Destroy(handle);
  return bytes;
}

Request Make(const std::string& cookie, const std::string& verb, const std::string& path, const std::string& query) {
  Request r;
  r.verb = verb;
  r.path = path;
  r.query = query;
  r.target = "/hv" + path + (query.empty() ? "" : "?" + query);
  r.headers.push_back({"Cookie", cookie});
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  repoclient::IHVSession* first = repoclient::HVSession::Create();
  first->Initialize(L"image-bench", nullptr);
  first->Release();
  hv::test::TempDir dir("image-bench");
  Repository repository;
  Account admin;
  {
    auto store = Store::Open(dir.path(), true);
    store->SetMeta("sid-authority", "1-2-3");
    repository = store->AddRepository("Repo", "Repo");
    admin = store->AddAccount("admin", "pw", true, "", 1000);
  }
  EngineOptions options;
  options.folder = dir.path();
  options.maxBodyBytes = 512u << 20;
  Engine engine(options);
  engine.Start();
  const std::string cookie = "sesstoken=" + engine.sessions().Create(admin.id, admin.name, repository.id, true).token;
  Request create = Make(cookie, "LOCK", "/Doc", "");
  create.headers.push_back({"X-HV-CreateEntry", "document"});
  Reply made = engine.Handle(create);
  Request unlock = Make(cookie, "UNLOCK", "/Doc", "");
  unlock.headers.push_back({"Lock-Token", std::string(made.Header("Lock-Token").value_or(""))});
  engine.Handle(unlock);
  std::vector<std::string> keys;
  for (int n = 1; n <= 9; ++n) {
    Reply page = engine.Handle(Make(cookie, "POST", "/Doc", "op=insertpg&pg=" + std::to_string(n)));
    keys.emplace_back(page.Header("X-HV-PageID").value_or(""));
  }
  const std::string large = Png(4000, 4000), small = Png(8, 8);
  auto put = [&](const std::string& key, const std::string& bytes) {
    Request r = Make(cookie, "PUT", "/Doc", "pgid=" + key + "&ppart=img");
    r.body = bytes;
    r.bodyLength = bytes.size();
    r.headers.push_back({"Content-Type", "application/octet-stream"});
    return engine.Handle(r).status;
  };

  std::atomic<bool> done{false};
  std::atomic<int> largeDone{0};
  std::vector<std::thread> loaders;
  for (int i = 0; i < 8; ++i)
    loaders.emplace_back([&, i] {
      while (!done)
        if (put(keys[static_cast<size_t>(i)], large) == 200) ++largeDone;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<double> waits;
  const SteadyClock::time_point end = SteadyClock::now() + std::chrono::seconds(seconds);
  while (SteadyClock::now() < end) {
    const SteadyClock::time_point start = SteadyClock::now();
    if (put(keys[8], small) != 200) std::fprintf(stderr, "a small put failed\n");
    waits.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  done = true;
  for (std::thread& t : loaders) t.join();
  std::sort(waits.begin(), waits.end());
  std::printf("small image puts: %zu, median %.2f ms, largest %.2f ms; large image puts meanwhile: %d\n",
              waits.size(), waits.empty() ? 0.0 : waits[waits.size() / 2], waits.empty() ? 0.0 : waits.back(),
              largeDone.load());
  engine.Stop();
  return 0;
}
