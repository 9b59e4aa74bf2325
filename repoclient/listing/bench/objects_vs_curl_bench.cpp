// The object model against the local engine, one operation at a time,
// against the very requests it sent replayed through libcurl's easy
// interface on one kept handle: create a document, list a folder row by
// row, list it in windows, read an entry's properties, set its comment.
//
// The requests are taken off the wire: this program's own send() records
// what the client writes to its socket during one untimed run of each
// operation (request line, every header with the session cookie, body),
// and the libcurl road sends those bytes' method, target, header lines and
// body again.  A created document's name is the only text changed between
// replays (same length, so every Content-Length holds).
//
// Counters: us_op (wall time an operation) and cpu_us_op (this process's
// CPU time an operation) for each road; compare objects/N with curl/N.
//   repoclient_objects_vs_curl_bench --benchmark_counters_tabular=true
//   (on a shared machine: --benchmark_repetitions=3 and compare medians)
//
// Figures (Dec 2026, 15 cores shared by eight builds).  Instructions an
// operation in this process (valgrind --tool=callgrind, collection toggled
// on the operation; the curl road's on Replayer::Send), objects / curl:
//   create + let go (LOCK creating, UNLOCK)   349k / 208k (1.68x)
//   1,000 rows one by one (11 requests)       4.13M / 1.21M (3.42x)
//   1,000 rows in windows of 100              4.12M / 1.20M (3.42x)
//   an entry's properties (one XREPORT)       149k / 94k (1.59x)
//   a comment set (one PROPPATCH)             112k / 97k (1.15x)
// Client CPU (medians of 5, the old and new builds interleaved, load 5-8):
// the properties read 76 / 68 us (1.12x), the comment 114 / 101 (1.12x),
// create 289 / 192 (1.51x), rows 1560 / 1109 (1.41x), windows 1545 / 1055
// (1.46x); at load 13-20 the CPU of the very same curl road swings 20 %
// between runs, so compare by instructions there.  Where the rest goes:
// the curl calls inside the client's HTTP layer cost less than the curl
// road's whole request (about 75k of the read's 149k); of the rest, the
// listing objects' per-cell calls (about 2M of a listing's 4.1M), the
// listing reader's row index and cells (about 1M), the entry objects made
// from a reply (some 30k a read), and, for a create, a new request handle
// a request (its URL and lines differ each time) and the held-lock map,
// whose every comparison is a locale collation.  The curl road's listings
// are slower by wall than the objects' (its CPU is lower), so compare
// those by CPU.
// Later (collection toggled on the benchmark's run of one operation, the
// old and new builds side by side): a collation 1,379 -> 723 instructions
// (the thread's last collator answered again, a basic-plane text copied),
// create 351k -> 346k; the kept listing's row index 535k -> 463k a listing
// of 8,000 cells, a listing 4.16M -> 4.09M (both kinds); the read and the
// comment unchanged.  A listing's 4.09M now: the requests through the HTTP
// layer about 1.3M, the reply's row index 0.46M, and the 2,000 value calls
// about 1.5M (some 750 a call: the cache's recursive lock, trace check and
// row lookup about 170, a name's cell read into its BSTR about 470, an
// id's about 130).  Client CPU of the same builds interleaved (medians of
// 7, load 10-16) moved within the noise (create 540 -> 521 us, rows 1734
// -> 1704, windows 1790 -> 1778, read 118 -> 119, comment 279 -> 269).
// Later still, on the create road and an entry's read (collection toggled
// on the benchmark's run of one operation, the curl road's on
// Replayer::Send, 1 s a benchmark; the old and new builds side by side):
//   create + let go        351k -> 302k (curl 212k: 1.65x -> 1.42x)
//   an entry's properties  150k -> 135k (curl  98k: 1.53x -> 1.38x)
//   a comment set          113k -> 114k (curl  99k)
//   1,000 rows one by one  4.08M -> 4.03M
// What went: the WinHTTP layer's parse of the header lines (the whole text
// copied into bytes, then split and checked: now one pass a line, printable
// ASCII four characters at a time; 23k -> 11k a create); a new connect
// handle for every new request handle (the kept one serves while host and
// port stay); the LOCK's XML body written anew each time (its owner is a
// URL, which kept the body memo from keying it; a URL now keys by its
// text) and its owner URL parsed and built anew (now once a thread); two
// of the held-lock map's collations a LOCK (one search where there were
// three); a library search a character escaping the request target; a
// BSTR header value's copy; for the read, the browse tree built, keyed and
// compared every time (its XML is now written once a thread and sent as
// bytes).  Where a create's 302k go now: curl's transfers 158k
// (curl_multi_perform; the curl road's curl_easy_perform takes 191k, the
// joined header lines and the kept URL handle make ours cheaper), the rest
// 144k against the curl road's 21k: the WinHTTP layer's request handle a
// request (opened, its header lines parsed and made into curl's list, its
// options set, closed: some 25k a request), the protocol layer around it
// (header records, the reply head and its records, the reply's dispatch:
// some 15k a request), and the object model (the new entry object, its
// lock and the held-lock map's collations, the parent's If header: some 50k
// a create).  A read's 135k: curl 71k, the request and reply around it
// some 30k, the reply's row read and the entry object made from it some
// 30k.  Client CPU of the same builds interleaved (medians of 10, load
// 14-18, the order alternating): create 329 -> 316 us (curl 218 / 216),
// read 116 -> 113 (curl 83 / 78), comment 133 -> 143 (curl 116 / 117); at
// that load the CPU of an instruction swings with the machine, so compare
// by instructions.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/engine_world.h"
#include "entries/document.h"
#include "listing/entry_listing.h"

namespace {

bool g_recording = false;
std::map<int, std::string> g_sent;  // bytes written a socket while recording
int g_port = 0;

}  // namespace

// Every plain-HTTP write of the client's transport goes through send().
extern "C" ssize_t send(int fd, const void* buffer, size_t length, int flags) {
  using Send = ssize_t (*)(int, const void*, size_t, int);
  static Send real = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "send"));
  const ssize_t n = real(fd, buffer, length, flags);
  if (g_recording && n > 0) {
    g_sent[fd].append(static_cast<const char*>(buffer), static_cast<size_t>(n));
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET)
      g_port = ntohs(peer.sin_port);
  }
  return n;
}

namespace repoclient {
namespace {

constexpr LONG kRows = 1000;

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double WallSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Request {
  std::string method, target, body;
  std::vector<std::string> headers;
};

// The requests in `bytes` (heads ended by an empty line, bodies as long as
// their Content-Length).
std::vector<Request> Split(const std::string& bytes) {
  std::vector<Request> out;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t end = bytes.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    Request r;
    size_t line = bytes.find("\r\n", at);
    const std::string first = bytes.substr(at, line - at);
    r.method = first.substr(0, first.find(' '));
    r.target = first.substr(r.method.size() + 1, first.rfind(' ') - r.method.size() - 1);
    size_t length = 0;
    for (size_t p = line + 2; p < end + 2;) {
      const size_t next = bytes.find("\r\n", p);
      std::string h = bytes.substr(p, next - p);
      if (h.rfind("Content-Length:", 0) == 0 || h.rfind("content-length:", 0) == 0)
        length = std::stoul(h.substr(15));
      r.headers.push_back(std::move(h));
      p = next + 2;
    }
    r.body = bytes.substr(end + 4, length);
    at = end + 4 + length;
    out.push_back(std::move(r));
  }
  return out;
}

// Runs `op` once with the socket writes recorded; the requests it sent.
template <class Op>
std::vector<Request> Record(Op op) {
  g_sent.clear();
  g_recording = true;
  op();
  g_recording = false;
  std::vector<Request> out;
  for (auto& [fd, bytes] : g_sent)
    for (auto& r : Split(bytes)) out.push_back(std::move(r));
  return out;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Keeps the reply's "Lock-Token" line: a recorded UNLOCK names the token of
// the recorded LOCK, and is sent again with the one its replay was given.
size_t KeepLockToken(char* line, size_t size, size_t count, void* context) {
  const std::string_view text(line, size * count);
  if (text.size() > 11 && (text.compare(0, 11, "Lock-Token:") == 0 || text.compare(0, 11, "lock-token:") == 0))
    *static_cast<std::string*>(context) = "Lock-Token:" + std::string(text.substr(11, text.find('\r') - 11));
  return size * count;
}

// One kept easy handle sending recorded requests to the engine.
struct Replayer {
  CURL* curl = curl_easy_init();
  std::string lockToken;  // the "Lock-Token:" line of the last reply that had one
  ~Replayer() { curl_easy_cleanup(curl); }

  bool Send(const Request& r, const std::string* from = nullptr, const std::string* to = nullptr) {
    std::string target = r.target, body = r.body;
    if (from != nullptr) {
      for (std::string* s : {&target, &body})
        for (size_t p = s->find(*from); p != std::string::npos; p = s->find(*from, p)) s->replace(p, from->size(), *to);
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(g_port) + target;
    curl_slist* list = nullptr;
    bool accept = false, type = false;
    for (const auto& h : r.headers) {
      const bool token = h.rfind("Lock-Token:", 0) == 0 && !lockToken.empty();
      list = curl_slist_append(list, token ? lockToken.c_str() : h.c_str());
      accept |= h.rfind("Accept:", 0) == 0;
      type |= h.rfind("Content-Type:", 0) == 0;
    }
    // Only the recorded lines: nothing of curl's own.
    if (!accept) list = curl_slist_append(list, "Accept:");
    if (!type) list = curl_slist_append(list, "Content-Type:");
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (body.empty()) {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, KeepLockToken);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &lockToken);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    return code == CURLE_OK && status < 400;
  }
  bool SendAll(const std::vector<Request>& requests) {
    for (const auto& r : requests)
      if (!Send(r)) return false;
    return true;
  }
};

struct World {
  testing::EngineWorld engine;
  CComQIPtr<IHVFolder> big, made;
  bool ok = false;
  World() {
    std::string out;
    if (!engine.Start(&out)) return;
    big = engine.NewFolder(engine.root, L"Big");
    made = engine.NewFolder(engine.root, L"Made");
    ok = big && made && engine.Fill(big, kRows).empty();
  }
};
// Made on first use and ended in main, while the libraries' own statics
// (the collator that held locks are compared with) are still there.
std::unique_ptr<World> g_world;
World& TheWorld() {
  if (!g_world) g_world = std::make_unique<World>();
  return *g_world;
}

bool ListRows(IHVFolder* folder, LONG window) {
  CComPtr<IHVEntryListingParams> params;
  CHVEntryListingParameters::CreateInstance(&params);
  params->AddStandardColumn(COLUMN_TYPE_ID);
  CComPtr<IDispatch> dispatch;
  folder->GetEntryListing(params, 100, &dispatch);
  CComQIPtr<IHVEntryListing> listing(dispatch);
  if (!listing) return false;
  for (LONG row = 1; row <= kRows; ++row) {
    if (window > 0 && (row - 1) % window == 0) listing->PreloadData(row, window);
    CComBSTR name;
    CComVariant id;
    if (listing->get_DatumAsString(row, 0, &name) != S_OK || listing->get_Datum(row, 1, &id) != S_OK) return false;
  }
  return true;
}

bool ReadEntry(IDispatch* repository) {
  CComQIPtr<IHVEntry> entry(LoadEntryByPath(*CHVDatabase::FromDispatch(repository), L"\\Big\\e000500"));
  if (!entry) return false;
  CComBSTR name;
  LONG id = 0;
  DATE changed = 0;
  return entry->get_Name(&name) == S_OK && entry->get_ID(&id) == S_OK && entry->get_LastChanged(&changed) == S_OK;
}

std::wstring MadeName(const char* road, long i) {
  wchar_t text[32];
  std::swprintf(text, 32, L"%s%08ld", road, i);
  return text;
}

// range(0): 0 create, 1 rows one by one, 2 rows in windows of 100, 3 read
// an entry's properties, 4 set a comment and send it.  range(1): 0 objects, 1 curl.
void Operation(benchmark::State& state) {
  World& world = TheWorld();
  if (!world.ok) return state.SkipWithError("setup failed");
  const int op = static_cast<int>(state.range(0));
  const bool curl = state.range(1) == 1;
  static long made = 0;
  CComPtr<IHVDocument> document;
  auto create = [&](const wchar_t* name) {
    CHVDocument::CreateInstance(&document);
    return document->Create(CComBSTR(name), world.made, nullptr, VARIANT_FALSE) == S_OK;
  };
  // A created document holds the write lock of its creation until it goes
  // (its UNLOCK is part of the operation, on both roads).
  auto createAndRelease = [&](const wchar_t* name) {
    const bool created = create(name);
    document.Release();
    return created;
  };
  CComQIPtr<IHVEntry> commented;
  if (op == 4) {
    if (!create(MadeName("s", ++made).c_str())) return state.SkipWithError("create failed");
    commented = static_cast<IUnknown*>(document.p);
  }
  const wchar_t* comments[2] = {L"comment A", L"comment B"};
  auto run = [&](long i) -> bool {
    switch (op) {
      case 0: return createAndRelease(MadeName("o", i).c_str());
      case 1: return ListRows(world.big, 0);
      case 2: return ListRows(world.big, 100);
      case 3: return ReadEntry(world.engine.repository);
      default:
        return commented->put_Comment(CComBSTR(comments[i % 2])) == S_OK && commented->Update() == S_OK;
    }
  };
  // The requests of one untimed run (two for the comment, one a value).
  std::vector<Request> recorded[2];
  bool good = true;
  // The name the recorded create sent, replaced by a fresh one each replay.
  const std::wstring recordedName = MadeName("w", ++made);
  const std::string from(recordedName.begin(), recordedName.end());
  if (op == 0) {
    recorded[0] = Record([&] { good = createAndRelease(recordedName.c_str()); });
  } else {
    for (int k = 0; k < (op == 4 ? 2 : 1); ++k) recorded[k] = Record([&] { good = run(k); });
  }
  if (!good) return state.SkipWithError("operation failed");
  if (recorded[0].empty()) return state.SkipWithError("nothing recorded");
  Replayer replayer;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const long i = ++made;
    std::string to;
    if (op == 0) {
      char text[32];
      std::snprintf(text, sizeof text, "c%08ld", i);
      to = text;
    }
    const double c0 = CpuSeconds(), w0 = WallSeconds();
    bool ok;
    if (!curl) {
      ok = run(i);
    } else if (op == 0) {
      ok = true;
      for (const auto& r : recorded[0]) ok = ok && replayer.Send(r, &from, &to);
    } else {
      ok = replayer.SendAll(recorded[op == 4 ? i % 2 : 0]);
    }
    cpu += CpuSeconds() - c0;
    wall += WallSeconds() - w0;
    if (!ok) return state.SkipWithError("operation failed");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["us_op"] = wall / n * 1e6;
  state.counters["cpu_us_op"] = cpu / n * 1e6;
  state.counters["requests"] = static_cast<double>(recorded[0].size());
}
BENCHMARK(Operation)
    ->ArgNames({"op", "curl"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace repoclient

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  repoclient::g_world.reset();
  return 0;
}
