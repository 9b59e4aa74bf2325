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
// Each round runs twice: alone, and beside two bad peers of the port, one
// that sends the head of a long greeting and then a byte every 200 ms, and
// one that subscribes to the whole repository 64 times and never reads (its
// receive buffer made small; its notices soon fill what the sockets hold,
// and the engine drops it once a megabyte more waits): the honest
// subscriber's figures should not move.
//
//   localengine_notify_bench [changes, default 1000] [rounds, default 3]
#include <sys/socket.h>
#include <unistd.h>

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
#include "loopback.h"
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

// A loopback connection with a small receive buffer.
int Dial(uint16_t port) {
  int fd = localengine::bench::Connect(port);
  if (fd < 0) std::abort();
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  return fd;
}

std::string Frame(const char* kind, int message, const std::string& body) {
  const std::string entity = std::string(repoclient::kHrnpContentType) + "\r\n" + body;
  return std::string(kind) + " 0 " + std::to_string(message) + " . 0 " + std::to_string(entity.size()) + "\r\n" +
         entity + "END\r\n";
}

void Round(size_t changes, bool hostile) {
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

  // The bad peers: a greeting that never ends, and a subscriber that never
  // reads.
  std::atomic<bool> over{false};
  std::thread dribbler;
  int silent = -1;
  if (hostile) {
    const uint16_t at = NotificationPort(engine);
    int slow = Dial(at);
    const std::string head = "HLO 0 0 . 0 60000\r\n";
    ::send(slow, static_cast<const void*>(head.data()), head.size(), MSG_NOSIGNAL);
    dribbler = std::thread([&over, slow] {
      while (!over && ::send(slow, static_cast<const void*>("x"), size_t{1}, MSG_NOSIGNAL) == 1)
        for (int i = 0; i < 20 && !over; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      close(slow);
    });
    silent = Dial(at);
    // Many subscriptions, so that its notices soon fill what its socket
    // holds.
    std::string hello = Frame("HLO", 0, "HRNP/1.1\r\n" + watcher + "\r\nsilent\r\n") + Frame("RPY", 1, "1.1\r\n");
    for (int i = 0; i < 64; ++i) hello += Frame("MSG", 2 + i, "SUBSCRIBE " + std::to_string(2 * i + 1) + "\r\n15**\r\n");
    ::send(silent, static_cast<const void*>(hello.data()), hello.size(), MSG_NOSIGNAL);
  }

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
      "%s%zu changes: %.0f notifications/s (the changes themselves: %.0f/s); change acknowledged to notification "
      "received: p50 %.0f us, p99 %.0f us\n",
      hostile ? "beside a stalled greeting and a peer that never reads: " : "alone: ", changes,
      static_cast<double>(changes) / seconds, static_cast<double>(changes) / changing,
      latency[latency.size() / 2], latency[latency.size() * 99 / 100]);
  repoclient::HrnpClientDestroy(client);
  over = true;
  if (dribbler.joinable()) dribbler.join();
  if (silent >= 0) close(silent);
  engine.Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t changes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  for (int i = 0; i < rounds; ++i) {
    Round(changes, false);
    Round(changes, true);
  }
  return 0;
}
