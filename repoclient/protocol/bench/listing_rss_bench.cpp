// A 100,000-row XML listing (about 40 MB) read through a logged-in
// session on loopback, as a folder listing arrives: the reply tree of six
// properties and the href per row.  Reports the body's size and the peak
// resident memory the request adds (goal: at most three times the body) as
// counters.  The scripted server lives in the same process and holds one
// copy of the body while it sends it, so the growth includes that copy.
// Run it alone (peak RSS is a process-wide figure), each benchmark by
// itself (--benchmark_filter):
//   build/repoclient/protocol/repoclient_listing_rss_bench
//
// Figures (Dec 2026; body 37.7 MiB; the largest of three iterations):
//   before:                                  peak growth 527 MiB (14.0x), 1.6-1.9 s
//   conversion moving the reader's records:  316 MiB (8.4x), 1.0 s
//   children reserved at their namesake's count, dates cached:  252 MiB (6.7x)
//   hrefs keeping their text once:           237 MiB (6.3x), 0.8-1.0 s
// The finished tree holds 226 -> 173 MiB of heap (1.8 KB a row); the whole
// process peaks at 589 -> 369 MiB.  Goal (3x, 113 MiB) not met: eight
// 112-byte records a row, the href's 336-byte URL object and its texts
// and the BSTRs are the tree itself, which the public PropVal fixes.
// Third round (Dec 2026), reproduced: body 37.7 MiB, peak growth 236.7 MiB
// (6.27x), tree 172.9 MiB, 0.85 s; after this round's changes the same
// (236.75 MiB, 6.27x; a depth-first tree release, tried, raised it to
// 312.6 MiB, 8.28x, and was left out).  A row of the tree: its record in the listing
// (112 bytes), its list (48), seven records (800), the href's URL object
// (352) and its UTF-8 text (64), the href's text as a BSTR (208, four
// bytes a character), the name's and uuid's BSTRs (240): about 1.8 KB.
// Peak minus tree is already 64 MiB (1.7x, the server's copy of the body
// included), so 3x leaves the tree about 49 MiB, 510 bytes a row: less
// than the row's seven 112-byte records alone.  What it would take: the
// compact reply-owned tree described in reply_readers_bench.cpp (records
// of about 48 bytes, hrefs kept as their text, texts in the reply's
// block), a change of PropVal's public fields.
// Fourth round (Dec 2026), reproduced: peak growth 240.8/239.0 MiB
// (6.38x/6.33x), tree 173.4 MiB.  Changed: 72-byte records with 8-byte
// list handles and URL slots, hrefs kept as their path text (no URL
// object, no UTF-8 copy).  After: peak growth 161.2/164.7 MiB
// (4.27x/4.36x), tree 105.5 MiB (1.1 KB a row: the row's record 72, its
// list 48 and seven records 504, the three BSTRs about 420).  Goal (3x,
// 113 MiB) not met.  The peak comes at the end of the parse, before the
// multistatus conversion (BM_ReaderAndConversion: the reader's tree 145.8
// MiB, converted 104.8 MiB, peak 149.8 MiB): the reader's tree still holds
// each row's response, propstat and prop records, their three lists and
// the status text (about 1.5 KB a row).  Even converted while
// it is read, the finished tree alone (105 MiB) nearly fills the goal:
// about 420 bytes a row are BSTRs of four bytes a character, which only
// texts kept as UTF-8 in the reply's block (a change of how every caller
// reads value.bstrVal) would shrink.
// Fifth round (Dec 2026), reproduced: peak growth 152.9/161.0 MiB
// (4.05x/4.27x), tree 105.3 MiB; BM_ReaderAndConversion: reader's tree
// 145.8 MiB, converted 104.6 MiB, peak 142.0 MiB.  Changed: the session
// has the reader make each response of a 207 its row the moment the
// response ends (ConvertMultiStatusRows; the checks and rows of
// ConvertMultiStatus, one per-response function serving both), so the
// response, propstat and prop records, their lists and the status texts
// of a row are let go of while the next row is read.  After: peak growth
// 126.4-127.8 MiB (3.35-3.39x; the old build and this one in turn, three
// rounds each: 165.9/163.7/161.1 -> 127.3/126.7/127.8 MiB), tree 105.4
// MiB; BM_ReaderAndConversion/1 (run alone): tree 104.6 MiB, peak 100.7 MiB (the reader's
// own peak is now the finished tree).  Times (load 22-24): 1133/1126/837
// -> 856/627/886 ms.  Goal (3x, 113 MiB) not met: the server's copy of
// the body (37.7 MiB) and the finished tree (105 MiB, of which about 420
// bytes a row are BSTRs) are what is left.
// Then: text values kept as the reply's UTF-8 in a block the reply owns
// until a caller reaches their list (four bytes a character only once
// read).  After: peak growth 104.4-104.5 MiB (2.77x the body; goal met),
// tree 78.6 MiB (was 105.4); BM_ReaderAndConversion/1: tree 77.8 MiB, peak
// 73.9 MiB.  A caller that then reaches every row's values
// (read_peak_growth_MiB, read_tree_heap_MiB) brings the tree to 106.8 MiB
// (the block goes, the BSTRs come) and the peak to 113.4 MiB (3.0x).
// Times at the round's end against the build before the round, in turn
// (load 4-12): 676/578/578 -> 583/556/510 ms; peak growth 164.7/160.1 ->
// 104.4/104.6 MiB.  What is left: a row's record
// (72), its list (64) and seven records (504), the block's bytes (about
// 130 a row, the status texts of the propstats included).
// Then (Dec 2026): the reader's lists placed in the reply's block, their
// slots reused as the session's road lets each response go: peak growth
// 104.2 -> 104.4 MiB (2.76x), tree 78.6 MiB, every value reached 106.9 MiB
// as before (the texts' chunks go once no list keeps a pending text).
// Then (Dec 2026): the lists' records in the reply's block while it is
// read, dates, hrefs and paths kept as the reply's bytes until reached.
// Peak growth 104.5/104.6 -> 107.0/107.1 MiB (2.77x -> 2.83x), tree 78.6
// -> 81.5 MiB (a date's text, 20 bytes, is kept where its DATE took
// none); every value reached: tree 106.9 -> 107.8 MiB, peak 113.5 ->
// 116.2 MiB (3.0x -> 3.08x).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "hvtesting/scripted_server.h"
#include "protocol/hv_session.h"
#include "wire/multistatus.h"
#include "wire/prop_val_reader.h"
#include "wire/property_dictionary.h"

namespace {

using hv::test::Response;
using hv::test::ScriptedServer;

constexpr int kRows = 100000;

const char kLogin[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\" "
    "xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"><D:response><D:propstat><D:prop>"
    "<D:href>http://127.0.0.1/hv/Repo/</D:href><HV:cursid>S-1-5-21-1-2-3-1001</HV:cursid>"
    "<HV:sesstimeout>600</HV:sesstimeout><HV:repositoryguid>6f1e3a52-8d47-4c19-9b2e-5a0c7d3e41b8"
    "</HV:repositoryguid></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";

// Written as text straight away: building it as a tree first would raise
// the process's memory before the figure is taken.
std::string Listing() {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\" "
      "xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">";
  for (int i = 0; i < kRows; ++i) {
    std::string n = std::to_string(i), id = std::to_string(100000 + i);
    xml += "<D:response><D:href>http://127.0.0.1/hv/Repo/Folder/Document_" + n +
           ".tif</D:href><D:propstat><D:prop><HV:id>" + id + "</HV:id><HV:name>Document_" + n +
           ".tif</HV:name><HV:uuid>6b29fc40-ca47-1067-b31d-00dd01" + id +
           "</HV:uuid><HV:created>2009-03-04T12:30:" + std::to_string(10 + i % 50) +
           "Z</HV:created><HV:size>" + std::to_string((1 << 20) | i) + "</HV:size><HV:islatestversion>" +
           (i % 2 ? "0" : "1") +
           "</HV:islatestversion></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  }
  xml += "</D:multistatus>";
  return xml;
}

// The process's resident and peak resident memory in MiB; the peak can be
// set back to the present figure.
double StatusMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::char_traits<char>::length(field);
  while (std::getline(status, line))
    if (line.compare(0, n, field) == 0) return std::stod(line.substr(n + 1)) / 1024.0;  // kB
  return 0;
}
double HeapInUseMiB() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_LargeListing_Session(benchmark::State& state) {
  static const std::shared_ptr<const std::string> body = std::make_shared<const std::string>(Listing());
  ScriptedServer::Options o;
  o.body_record_limit = 0;
  o.keep_requests = false;
  o.digest_bodies = false;
  ScriptedServer server(o);
  server.SetFallback([](const hv::test::RecordedRequest& r) {
    Response reply = Response::Status(207).Header("Server", "Halvorn/8.0").Header("Content-Type", "application/xml");
    if (r.path.find("/Folder") == std::string::npos) return reply.Header("Set-Cookie", "sesstoken=bench").Body(kLogin);
    return reply.Body(*body);
  });
  repoclient::IHVSession* session = repoclient::HVSession::Create();
  session->SetServerName(L"127.0.0.1");
  session->SetPort(server.port());
  session->SetRepositoryName(L"Repo");
  session->SetUserName(L"bench");
  session->SetPassword(L"bench");
  session->Initialize(L"bench", nullptr);
  session->Login();
  repoclient::HttpUrlHvso url(L"/Repo/Folder");
  double growth = 0, kept = 0, grownRead = 0, keptRead = 0;
  size_t rows = 0;
  for (auto _ : state) {
    const double before = StatusMiB("VmRSS:"), heapBefore = HeapInUseMiB();
    ResetPeak();
    {
      repoclient::RequestContext context;
      session->Send(L"PROPFIND", url, context);
      rows = context.tree ? context.tree->GetChildCount() : 0;
      const double peak = StatusMiB("VmHWM:");
      if (peak - before > growth) growth = peak - before;
      kept = std::max(kept, HeapInUseMiB() - heapBefore);
      // Every row's values reached, as a caller listing them all would.
      if (context.tree)
        for (const repoclient::PropVal& row : *context.tree->children) benchmark::DoNotOptimize(row.children.get());
      grownRead = std::max(grownRead, StatusMiB("VmHWM:") - before);
      keptRead = std::max(keptRead, HeapInUseMiB() - heapBefore);
    }
    if (rows != kRows) state.SkipWithError(("rows: " + std::to_string(rows)).c_str());
  }
  session->Terminate();
  session->Release();
  const double bodyMiB = static_cast<double>(body->size()) / (1024.0 * 1024.0);
  state.counters["body_MiB"] = bodyMiB;
  state.counters["peak_growth_MiB"] = growth;
  state.counters["growth_per_body"] = growth / bodyMiB;
  state.counters["tree_heap_MiB"] = kept;  // the heap the finished tree holds
  // The same once every row's values are read.
  state.counters["read_peak_growth_MiB"] = grownRead;
  state.counters["read_tree_heap_MiB"] = keptRead;
  state.SetItemsProcessed(state.iterations() * kRows);
}
// The body read by the XML reader alone in 64 KB pieces; `rows`: each
// response made its row as it ends.
std::shared_ptr<repoclient::PropVal> ReadListing(const std::string& body, bool rows) {
  repoclient::PropValReader reader;
  if (rows) reader.ConvertMultiStatusRows();
  for (size_t at = 0; at < body.size(); at += 65536)
    reader.Parse(body.data() + at, std::min<size_t>(65536, body.size() - at));
  reader.Finish();
  return reader.TakeResult();
}

// The same body read by the XML reader alone, without the session and the
// server's copy: the heap of the reader's tree and the peak above the
// start, then (/0) of the tree converted afterwards, or (/1) made into
// rows while it is read (as the session reads a 207).
void BM_ReaderAndConversion(benchmark::State& state) {
  static const std::string body = Listing();
  repoclient::InitializePropertyMap();
  const bool rows = state.range(0) != 0;
  for (auto _ : state) {
    const double heapBefore = HeapInUseMiB();
    ResetPeak();
    const double before = StatusMiB("VmRSS:");
    std::shared_ptr<repoclient::PropVal> tree = ReadListing(body, rows);
    state.counters["read_tree_MiB"] = HeapInUseMiB() - heapBefore;
    state.counters["read_peak_MiB"] = StatusMiB("VmHWM:") - before;
    if (rows) continue;
    repoclient::ConvertMultiStatus(tree);
    state.counters["converted_tree_MiB"] = HeapInUseMiB() - heapBefore;
    state.counters["converted_peak_MiB"] = StatusMiB("VmHWM:") - before;
  }
}
BENCHMARK(BM_ReaderAndConversion)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK(BM_LargeListing_Session)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
