// The two goals of the WinHTTP layer, measured against libcurl itself on
// the same loopback server:
//   - a small request on a kept-alive connection: within 1.2 times the
//     time of the same request through libcurl with connection reuse;
//   - a 1 GiB streamed download: peak memory growth under 16 MiB and at
//     least 80 % of libcurl's own throughput.
// Run: build/platform/net/platform_net_benchmarks
// (on a shared machine: --benchmark_repetitions=5
//  --benchmark_enable_random_interleaving=true, so that both sides see the
//  same load, and compare medians).
//
// Small request, medians of 5 (Dec 2026, 15 cores, shared):
//   before: 53.6 us vs 51.4 us through libcurl (load 67); callgrind 79.9K
//           vs 58.6K instructions per request (1.36x).
//   after:  108.9 us vs 130.5 us (0.83x; interleaved, load 2.7, the
//           machine's wall times swing 2-4x from run to run); callgrind
//           73.0K vs 58.6K instructions (1.25x), of which 60.0K are curl's
//           own curl_multi_perform for the exchange.  Syscalls of the
//           calling thread per request: 1 send, 1 recv, 2 polls (libcurl's
//           easy interface: 1 send, 1 recv, 3 polls, 6 rt_sigaction).
//   later:  callgrind 73.8K -> 61.4K instructions a request against
//           curl's 59.8K (1.23x -> 1.03x): the URL parsed once into a kept
//           CURLU handle, no no_proxy lookup and no Expect line per transfer.
//   then:   callgrind 61.3K -> 59.7K against curl's 58.4K (1.05x -> 1.02x):
//           lines curl never reads by name reach it as one header list
//           entry (one print fewer a line), resolved names in a share of
//           the engine's own (a smaller cache walked after each transfer).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <fstream>
#include <string>
#include <vector>

#include "hvtesting/scripted_server.h"
#include "winhttp.h"

namespace {
using hv::test::Response;
using hv::test::ScriptedServer;

constexpr uint64_t kGiB = 1ull << 30;

// The resident set size of this process in bytes (server threads included).
size_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * 4096;
}

ScriptedServer& SmallServer() {
  static ScriptedServer* server = [] {
    ScriptedServer::Options o;
    o.body_record_limit = 0;
    o.keep_requests = false;
    auto* s = new ScriptedServer(o);
    s->SetFallback([](const hv::test::RecordedRequest&) {
      return Response::Ok("<D:multistatus xmlns:D=\"DAV:\"><D:response/></D:multistatus>", "text/xml");
    });
    return s;
  }();
  return *server;
}

ScriptedServer& BigServer() {
  static ScriptedServer* server = [] {
    ScriptedServer::Options o;
    o.keep_requests = false;
    auto* s = new ScriptedServer(o);
    s->SetFallback([](const hv::test::RecordedRequest&) { return Response::Status(200).Generated(kGiB); });
    return s;
  }();
  return *server;
}

size_t Discard(char*, size_t size, size_t n, void* counter) {
  *static_cast<uint64_t*>(counter) += size * n;
  return size * n;
}

void BM_SmallRequest_WinHttp(benchmark::State& state) {
  ScriptedServer& server = SmallServer();
  HINTERNET session = WinHttpOpen(L"bench", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  HINTERNET connect = WinHttpConnect(session, L"127.0.0.1", server.port(), 0);
  char buffer[4096];
  for (auto _ : state) {
    HINTERNET r = WinHttpOpenRequest(connect, L"XREPORT", L"/hv/x", nullptr, nullptr, nullptr, 0);
    WinHttpSendRequest(r, L"X-HV-Repository: repo", -1u, nullptr, 0, 0, 0);
    WinHttpReceiveResponse(r, nullptr);
    DWORD status = 0, size = sizeof status, read = 0;
    WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status, &size, nullptr);
    while (WinHttpReadData(r, buffer, sizeof buffer, &read) && read) benchmark::DoNotOptimize(buffer[0]);
    WinHttpCloseHandle(r);
    if (status != 200) state.SkipWithError("bad status");
  }
  WinHttpCloseHandle(connect);
  WinHttpCloseHandle(session);
}
BENCHMARK(BM_SmallRequest_WinHttp)->MinTime(2.0);

void BM_SmallRequest_Curl(benchmark::State& state) {
  ScriptedServer& server = SmallServer();
  const std::string url = server.Url("/hv/x");
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "X-HV-Repository: repo");
  uint64_t bytes = 0;
  for (auto _ : state) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "XREPORT");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("curl failed");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_SmallRequest_Curl)->MinTime(2.0);

void BM_Download1GiB_WinHttp(benchmark::State& state) {
  ScriptedServer& server = BigServer();
  HINTERNET session = WinHttpOpen(L"bench", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  HINTERNET connect = WinHttpConnect(session, L"127.0.0.1", server.port(), 0);
  std::vector<char> buffer(64 * 1024);
  const size_t before = ResidentBytes();
  size_t peak = before;
  for (auto _ : state) {
    HINTERNET r = WinHttpOpenRequest(connect, L"GET", L"/big", nullptr, nullptr, nullptr, 0);
    WinHttpSendRequest(r, nullptr, 0, nullptr, 0, 0, 0);
    WinHttpReceiveResponse(r, nullptr);
    uint64_t total = 0;
    DWORD read = 0;
    for (unsigned n = 0; WinHttpReadData(r, buffer.data(), static_cast<DWORD>(buffer.size()), &read) && read; ++n) {
      total += read;
      if (n % 512 == 0) peak = std::max(peak, ResidentBytes());
    }
    WinHttpCloseHandle(r);
    if (total != kGiB) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
  state.counters["peak_growth_MiB"] = static_cast<double>(peak - before) / (1 << 20);
  WinHttpCloseHandle(connect);
  WinHttpCloseHandle(session);
}
BENCHMARK(BM_Download1GiB_WinHttp)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Download1GiB_Curl(benchmark::State& state) {
  ScriptedServer& server = BigServer();
  const std::string url = server.Url("/big");
  CURL* easy = curl_easy_init();
  for (auto _ : state) {
    uint64_t total = 0;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &total);
    if (curl_easy_perform(easy) != CURLE_OK || total != kGiB) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_Download1GiB_Curl)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
