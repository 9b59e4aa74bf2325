// Notifications from the local engine to the client library.
//
// One session subscribes to the children of a folder over the engine's
// notification port; another makes 1,000 documents in it, one request
// after the other (each handled by the engine as the HTTP layer hands it
// over).  Printed: notifications per second (the 1,000 changes from the
// first request to the last notification received), and the 50th and 99th
// percentile of the time from each change's acknowledgement (its request
// answered) to the client's receipt of its notification.  A notice leaves
// the engine as its transaction commits, before the reply is written, so a
// receipt may come before the acknowledgement: those count as 0.  The
// rate of the changes themselves (each a durable commit) is printed beside
// it: notifications cannot come faster than the changes they report.
//
//   localengine_notify_bench [changes, default 1000] [rounds, default 3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hrnp/hrnp.h"
#include "localengine/engine.h"
#include "notify_server.h"

using namespace localengine;
using Ticks = std::chrono::steady_clock;

namespace {

Request Make(const std::string& cookie, const std::string& verb, const std::string& path) {
  Request r;
  r.verb = verb;
  r.path = path;
  r.target = "/hv" + path;
  r.headers.push_back({"Cookie", cookie});
  return r;
}

void Round(size_t changes) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("hrnp-bench-" + std::to_string(getpid()) + "-" + std::to_string(rand()));
  std::filesystem::create_directories(dir);
  int64_t repository = 0;
  Account alice;
  {
    auto store = Store::Open(dir, true);
    repository = store->AddRepository("Repo", "Repo").id;
    alice = store->AddAccount("alice", "s3cret", true, "", 1000);
  }
  EngineOptions options;
  options.folder = dir;
  Engine engine(options);
  engine.Start();
  const std::string changer = "sesstoken=" + engine.sessions().Create(alice.id, alice.name, repository).token;
  const std::string watcher = "sesstoken=" + engine.sessions().Create(alice.id, alice.name, repository).token;
  Request folder = Make(changer, "LOCK", "/F");
  folder.headers.push_back({"X-HV-CreateEntry", "folder"});
  if (engine.Handle(folder).status != 200) std::abort();

  repoclient::HrnpClient* client = repoclient::HrnpClientCreate();
  HRESULT status = 0;
  int32_t subscription = 0;
  if (repoclient::HrnpClientConnect(client, "127.0.0.1", NotificationPort(engine), "bench", watcher.c_str(), &status) != 0 ||
      repoclient::HrnpSubscribe(client, 1, 1, "/F", 0, &status, &subscription) != 0)
    std::abort();

  std::vector<Ticks::time_point> acknowledged(changes), received(changes);
  std::atomic<size_t> acked{0};
  const Ticks::time_point start = Ticks::now();
  std::thread make([&] {
    for (size_t i = 0; i < changes; ++i) {
      Request r = Make(changer, "LOCK", "/F/Doc" + std::to_string(i));
      r.headers.push_back({"X-HV-CreateEntry", "document"});
      if (engine.Handle(r).status != 200) std::abort();
      acknowledged[i] = Ticks::now();
      acked = i + 1;
    }
  });
  for (size_t i = 0; i < changes; ++i) {
    repoclient::HrnpMessage* m = nullptr;
    if (repoclient::HrnpReceiveMessage(client, 10000, &m) != 0) {
      std::fprintf(stderr, "notification %zu did not come\n", i);
      std::abort();
    }
    received[i] = Ticks::now();
    repoclient::HrnpFreeMessage(m);
  }
  const Ticks::time_point end = Ticks::now();
  make.join();
  std::vector<double> latency;
  for (size_t i = 0; i < changes; ++i)
    latency.push_back(std::max(0.0, std::chrono::duration<double, std::micro>(received[i] - acknowledged[i]).count()));
  std::sort(latency.begin(), latency.end());
  const double seconds = std::chrono::duration<double>(end - start).count();
  const double changing = std::chrono::duration<double>(acknowledged.back() - start).count();
  std::printf(
      "%zu changes: %.0f notifications/s (the changes themselves: %.0f/s); change acknowledged to notification "
      "received: p50 %.0f us, p99 %.0f us\n",
      changes, static_cast<double>(changes) / seconds, static_cast<double>(changes) / changing,
      latency[latency.size() / 2], latency[latency.size() * 99 / 100]);
  repoclient::HrnpClientDestroy(client);
  engine.Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t changes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  for (int i = 0; i < rounds; ++i) Round(changes);
  return 0;
}
