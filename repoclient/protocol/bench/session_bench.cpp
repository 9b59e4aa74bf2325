// A logged-in session sending a small XREPORT and reading a one-row XML
// reply on loopback, against the same bytes exchanged by plain libcurl
// with connection reuse.  Goal: the session within 1.3 times libcurl.
// The same exchange without a request body shows what the body costs (a
// small body handed over whole leaves in the same write as the head).
// Run: build/repoclient/protocol/repoclient_session_bench
// (on a shared machine: --benchmark_repetitions=5
//  --benchmark_enable_random_interleaving=true, and compare medians).
//
// Medians of 5 (Dec 2026, 15 cores, shared):
//   before: with body 104.2 us vs 47.8 us through libcurl (2.18x), without
//           81.4 us vs 49.3 us (load 67); callgrind ~228K vs ~74K
//           instructions per request.
//   after:  with body 174.7 us vs 130.3 us (1.34x), without 162.5 us vs
//           134.5 us (1.21x) (interleaved, load 2.7; wall times swing 2-4x
//           between runs); callgrind 195K (with body) / 188K vs ~75K
//           instructions.  Of the 195K: ~82K curl's perform for the
//           exchange, ~13K the rest of the WinHTTP layer, ~42K libxml2
//           parsing the reply and ~11K the reader's set-up and tear-down,
//           ~47K session code (header map and strings, WinHttpConnect and
//           WinHttpOpenRequest per request, URL cracking, reply headers).
//   second round: callgrind 194.2K -> 176.3K instructions a request (both
//           bodies) against 73.3K through libcurl (2.65x -> 2.4x): reply
//           names found in the dictionary by their UTF-8 bytes (-10K), one
//           libxml2 context per thread reset for each reply (-8K).  Times
//           (medians of 3, interleaved, load 76-97): with body 140.5 ->
//           139.5 us vs 77-85 us, without 137.0 -> 131.2 us vs 70-78 us;
//           indistinguishable under that load.  Not met: of the 176K, ~85K
//           are the WinHTTP layer's send (a fresh curl request per call, its
//           URL parsed and its header lines printed anew: ~12K above a kept
//           curl handle), ~20K the transport (header lines rebuilt, handles
//           reopened), ~7K reading the reply head into a map of wide
//           strings, ~25K libxml2 on the reply; a prepared request and kept
//           handles in the WinHTTP layer are what is left.
//   third round: callgrind, instructions a request inside HVSession::Send
//           (the reply tree's release included) over all iterations of one
//           run: with body 179.0K -> 148.4K, without 173.6K -> 143.0K,
//           against 75.1K / 70.6K inside curl_easy_perform (2.38x -> 1.98x,
//           2.46x -> 2.03x).  The transport keeps the request handle of an
//           exchange read whole and sends it again for the same URL, verb
//           and header lines (WinHttpOpenRequest, the option, the header
//           lines' parse and two WinHttpCloseHandle gone: -24K); the
//           session's own headers encoded once (-6K); header maps of slots
//           kept from one request to the next, reply head texts widened
//           straight into the caller's buffer, reply header records found
//           through a folded-case index (-1.5K).  Times, medians of 3
//           interleaved repetitions, the old build and this one in turn,
//           three rounds (load 11-23): with body 160.7/158.5/146.4 ->
//           128.0/140.8/131.5 us against curl's 86-108 us (about 1.5x ->
//           1.45x), without 153.8/175.3/117.2 -> 146.5/151.8/113.4 us
//           against 76-97 us (about 1.7x -> 1.6x).
//           Not met, and not within reach of this layer: of the 148K, 81K
//           are curl's own transfer (the baseline's 75K plus the multi
//           handle's pumping), 19K libxml2 reading the reply (a real parse
//           the baseline does not do) and ~11K the reply tree (records,
//           lists, BSTRs, their release); the goal of 1.3x (~98K) leaves
//           ~20K for everything above curl, the parse included.  What
//           remains of ours (~37K): the reply dispatch (status records,
//           multistatus conversion ~9K), the WinHTTP layer's per-call
//           plumbing (~10K), the reply head (~5K), the request's header
//           lines and URL (~5K).
//   fourth round: callgrind as in the third: with body 150.1K -> 135.2K,
//           without 145.1K -> 129.4K instructions a request, against 76.6K /
//           72.2K inside curl_easy_perform (1.96x -> 1.76x, 2.01x -> 1.79x).
//           The WinHTTP layer: a request sent again on the engine that sent
//           it last finds its URL, verb and header list set (the engine
//           records which request and header generation it was set for),
//           the user agent is a line of the header list instead of curl's
//           option (curl formats that into a new line every transfer: -4K),
//           the trust-store variables are read for secure requests only,
//           repeated Content-Length lines are compared only when there are
//           several, a posted body in the same buffer is not handed over
//           again (-9K together).  The session: its own header lines kept as
//           text and sent ahead of the request's own, the reply head read
//           with one query instead of three, no availability query after a
//           body read to its declared length, the body block and the sinks
//           without allocations, header records' texts not copied twice
//           (-5K).  Times, medians of 5 interleaved repetitions, the old
//           build and this one in turn, five rounds (load 14-22), median of
//           the rounds' ratios: with body 1.50x -> 1.39x (121.9 -> 116.2 us
//           against curl's 87 us), without 1.63x -> 1.44x (126.6 -> 114.7 us
//           against 84-87 us); single rounds swing 1.24x-1.71x.
//           Not met.  Of the 135.2K: ~78.7K curl (its own perform 77.3K
//           against the baseline's 76.6K, which includes its add, remove and
//           poll: the transfer is at par), ~42.9K the reply's XML reader and
//           tree (libxml2 19.2K, the reader's callbacks ~12K, its set-up,
//           finish and tear-down ~4.8K, the multistatus conversion 4.1K, the
//           tree's release 2.7K), ~13.6K the session, transport and WinHTTP
//           plumbing (reply head into the header map 4.0K, reply header
//           records 3.1K, WinHTTP calls outside curl ~3K, request target and
//           header lines ~2.5K).  1.3x of 76.6K is ~100K: even with nothing
//           of the session left, the reader and tree alone exceed what the
//           goal leaves above curl, so the rest of the gap is the reply tree.
//   fifth round: callgrind as in the third, re-measured on the same build
//           before the change: with body 136.9K -> 129.2K, without 130.4K ->
//           123.8K instructions a request (-5.6%, -5.1%).  The XML reader:
//           element and attribute names found through a table of the
//           thread's kept from one reply to the next (dropped whenever the
//           property dictionary changes; -0.9K), the children hints kept in
//           the reader instead of a hash table made and freed per reply
//           (-3.0K), the text, element stacks and name buffer of a thread's
//           last reader handed to the next (-2.1K); a multistatus that no
//           one else holds becomes its rows where it stands (no second root
//           and list, the sizes on the stack: -1.6K).  Times: medians of 3
//           interleaved repetitions, the old build and this one in turn,
//           three rounds (load 6-11),
//           median of the rounds' ratios: with body 1.34x -> 1.31x
//           (114.1/139.4/122.0 -> 122.7/125.1/115.6 us against curl's
//           85-96 us), without 1.43x -> 1.25x (114.1/108.8/118.6 ->
//           111.3/100.0/123.5 us against 77-99 us); single rounds swing
//           1.14x-1.52x, too much to tell a 5% change by time alone.
//           Not met by instructions (1.3x of 76.6K is ~100K).  What is left
//           of the reader (~20K libxml2's own push parse, ~2.6K its context
//           reset, each of the 4 lists and 3 BSTRs a reply's tree holds at
//           ~170-360 instructions an allocation) is allocation and libxml2.
//           Outside the reader: curl's multi interface, as the WinHTTP layer
//           drives it, allocates and frees a 64 KiB buffer every transfer
//           (a malloc_consolidate every request).
//   sixth round: callgrind as in the third, the build before the change
//           re-measured: with body 130.2K -> 114.3K, without 125.0K ->
//           109.7K instructions a request (1.70x -> 1.49x, 1.73x -> 1.52x
//           of curl's 76.6K / 72.2K).  The WinHTTP layer parses a URL once
//           into a CURLU handle it keeps and hands curl (curl parsed the URL
//           text and printed it back for every transfer: -12K), sets an
//           empty no-proxy list (curl read no_proxy and NO_PROXY from the
//           environment every transfer: -0.7K, more with a larger
//           environment) and leaves out the Expect line for bodies curl
//           never asks 100-continue for (-0.9K); a BSTR is malloc'd and
//           only its tail zeroed instead of calloc'd (calloc bypasses the
//           thread cache: -0.8K); a kept XML context is reset outside the
//           error channel (one set-and-restore of the four libxml2 handlers
//           fewer: -0.7K); the transport writes the port's digits itself
//           (std::to_wstring formats through swprintf: -0.9K).  Measured and
//           left out: a 16 KiB receive buffer instead of 64 KiB (-0.2K; the
//           consolidation comes from any large-bin malloc while fast bins
//           hold chunks, whatever the buffer's size, and the baseline pays
//           it too).  Large replies: the WinHTTP layer's 1 GiB download
//           takes 380/380 ms before and 381/348 ms after (two runs each).
//           Times, medians of 3 interleaved repetitions, the old build and
//           this one in turn, six rounds (load 9-40), median of the rounds'
//           ratios: with body 1.46x -> 1.28x (108.4 -> 98.1 us against
//           curl's 65-86 us), without 1.41x -> 1.29x (114.5 -> 92.9 us
//           against 61-89 us); single rounds swing 1.12x-1.54x.
//           Not met by instructions (1.3x is ~100K).  Of the 114.3K: ~66K
//           curl (its perform 63.6K, now below the baseline's 74.8K, add,
//           remove and poll 1.8K), ~26.7K libxml2's push parse with the
//           reader's callbacks, ~8K the reader's set-up, finish, multistatus
//           conversion and the tree's release, 2.8K the reply header
//           records, 4.0K the reply head into the header map, ~1.1K the
//           request target, ~2K the WinHTTP calls outside curl.  What is
//           left is the reply reader and tree, not the request path.
//   seventh round: callgrind as in the third, the build before the change
//           re-measured twice: with body 114.3K/114.3K -> 108.1K/108.2K,
//           without 107.6K/109.5K -> 103.5K/103.7K instructions a request
//           (curl_easy_perform in the same runs: 75.3K / 70.7K; against the
//           last round's 76.6K / 72.2K: 1.49x -> 1.41x, 1.50x -> 1.43x).
//           The Send overloads that hand no header list back make no reply
//           header records, and the content type is read from the head
//           (the records: 2.8K -> 0.5K); the reply head's fields are sorted
//           as views and written into the map's slots in order instead of
//           each searched for and moved into place, header names compared
//           three-way and folded only where they differ, the WinHTTP layer
//           widens eight ASCII header bytes with two vector stores (the head
//           into the map: 4.0K -> 3.0K); the request target is appended into
//           the transport's kept path text, a plain path's segments escaped
//           straight from their bytes (1.1K and a concatenation -> 0.5K);
//           the verb upper-cased without towupper for ASCII, a handle's
//           object found without a second reference count.  Times, medians
//           of 3 interleaved repetitions, the old build and this one in
//           turn, two sets of three rounds (load 2-16), median of the
//           rounds' ratios: with body 1.41x -> 1.19x and 1.28x -> 1.25x
//           (82-108 -> 78-92 us against curl's 57-83 us), without 1.28x ->
//           1.26x and 1.37x -> 1.39x (78-94 -> 79-99 us against 57-79 us);
//           a change of 5% does not show through rounds that swing this
//           much.  Not met by instructions (1.3x is ~98K with body).  Of
//           the 108K: ~66K curl, ~27K libxml2 with the reader's callbacks,
//           ~8K the reader's set-up, finish, conversion and release; ours
//           above WinHTTP is now ~5K (the head into the map 3.0K, of it
//           1.2K the WinHTTP query, the target 0.5K, the server error
//           check 0.5K, time-outs set per request 0.3K, the contact time
//           0.4K).  Left out: time-outs not set again when unchanged (the
//           login and keep-alive set their own on the same handle, so the
//           transport cannot know what the handle holds).
//   eighth round: callgrind as in the third, the build before the change
//           and this one run side by side: with body 108.8-109.0K ->
//           104.6K, without 103.8-104.1K -> 100.2K instructions a request,
//           against 76.6K / 72.1K inside curl_easy_perform in the same runs
//           (1.42x -> 1.37x, 1.44x -> 1.39x).  Where curl's 63K went: it
//           builds the request head with its own printf, one formatted
//           print per entry of the header list and ~85 instructions for
//           every byte printed (~21K a request), and it looks each of a
//           dozen names up in the whole list.  The WinHTTP layer now hands
//           curl each run of lines it never reads by name as one entry, the
//           lines joined by CRLF (the same bytes on the wire), and puts the
//           Host lines last (curl writes Host after the request line
//           wherever the list has it), so the session's User-Agent, Cookie,
//           X-HV-Protocol and X-HV-Repository lines are one entry: curl's
//           request building 30.9K -> 27.9K, its look-ups 3.9K -> 2.7K.  Each
//           engine keeps resolved names in a curl share of its own (curl
//           walks every slot of the name cache at the end of a transfer: 23
//           instead of the multi handle's 71, -0.5K); a body of declared
//           length is read without asking WinHttpQueryDataAvailable first
//           (-0.9K); notifications skip the callback's lock when no callback
//           is set.  The WinHTTP layer's own small request
//           (net_benchmark.cpp) 61.3K -> 59.7K.  Times, medians of 3
//           interleaved repetitions, the old build and this one in turn,
//           three rounds (load 5-20): with body 1.18/1.41/1.21x ->
//           1.25/1.32/1.21x (72-86 -> 79-80 us against curl's 60-65 us),
//           without 1.30/1.46/1.24x -> 1.19/1.35/1.43x; a 4% change does not
//           show through rounds that swing this much.
//           Not met by instructions (1.3x of 76.6K is ~99.6K, of 72.1K
//           ~93.8K).  Of the 104.6K: 59.5K curl (its perform; below the
//           baseline's 76.6K, whose easy interface also parses the URL text
//           each time), 28.8K libxml2's push parse with the reader's
//           callbacks, ~4.5K the reader's set-up, finish and release, ~3K the
//           reply head (curl's head to the layer's lines 1.1K, the raw head
//           query and the session's map 2.9K), ~3K the WinHTTP calls outside
//           curl (curl_multi_remove_handle alone 1.1K: the multi handle's
//           97-slot connection cache is walked at every removal; the easy
//           interface's own multi handle has 7 slots, but it cannot stop
//           half way for the caller), ~2K the session's own.  What is left
//           of curl is per byte of the head and per transfer (the status
//           line's sscanf 2.2K, the URL's parts taken from the CURLU handle
//           2.7K, the "left intact" text of the kept connection 1.7K, the
//           connection cache's key 1.2K, the headers API's copy of each
//           reply line 1.4K), none of which an option turns off.
//   ninth round: callgrind as in the third, the build before the change
//           and this one run side by side (four runs at once), two runs
//           each: with body 102.15K/102.20K -> 96.61K/96.47K, without
//           98.68K/97.89K -> 91.81K/92.03K instructions a request, against
//           75.86K/75.72K -> 75.96K/75.80K and 71.20K/71.14K ->
//           71.38K/71.39K inside curl_easy_perform in the same runs (1.35x ->
//           1.27x, 1.38x -> 1.29x; run two at a time, the transfer's share
//           of both sides is ~1K higher: 104.0K -> 98.8K against 77.2K with
//           body, 100.0K -> 94.8K against 72.9K without, before the last
//           item below).  All of it in the reply's reading (the reply's
//           dispatch 34.1K -> 28.2K): a body read to its declared length
//           hands its last bytes to ParseLast, which parses and ends the
//           document in one xmlParseChunk (libxml2 parses a last chunk
//           without first looking ahead for the end of each markup, and no
//           finishing call follows) and libxml2's four error channels are
//           written where the thread keeps them instead of through the set
//           calls (together -1.7K); the usual UTF-8 declaration before the
//           root is passed by (libxml2 copied the version and the encoding's
//           name, compared and freed them: -1.5K); the reader's table of
//           element names passes to the thread's next reader while both read
//           with one libxml2 dictionary (each reply made a table and worked
//           every name out again: -2.2K); a 207's content type is not read
//           (it is read as XML whatever its type: -0.45K).  Left as it is:
//           the context's reset (1.6K, libxml2 frees and makes the input and
//           its buffers), libxml2's parse of each namespace declaration's
//           URI (~2K, no option skips it), the multistatus conversion letting
//           go of the response's records (~1K).  Times, medians of 3
//           interleaved repetitions, the old build and this one in turn,
//           three rounds (load 2-9, another build running in part; without
//           the content type's change): with body
//           76.2/77.1/75.4 -> 75.3/76.6/73.6 us against curl's 57-64 us
//           (median of the rounds' ratios 1.23x -> 1.24x), without
//           72.0/78.3/71.0 -> 73.4/73.2/72.9 us against 56-62 us (1.26x ->
//           1.26x); a 5% change does not show through rounds that swing
//           this much.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "hvtesting/scripted_server.h"
#include "protocol/hv_session.h"

namespace {

using hv::test::Response;
using hv::test::ScriptedServer;

const char kRow[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\" "
    "xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"><D:response><D:href>http://127.0.0.1/hv/Repo/a</D:href>"
    "<D:propstat><D:prop><HV:name>a</HV:name></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
    "</D:response></D:multistatus>";
const char kLogin[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\" "
    "xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"><D:response><D:propstat><D:prop>"
    "<D:href>http://127.0.0.1/hv/Repo/</D:href><HV:cursid>S-1-5-21-1-2-3-1001</HV:cursid>"
    "<HV:sesstimeout>600</HV:sesstimeout><HV:repositoryguid>6f1e3a52-8d47-4c19-9b2e-5a0c7d3e41b8"
    "</HV:repositoryguid></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";
const char kBody[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:searchrequest xmlns:D=\"DAV:\"/>";

ScriptedServer& Server() {
  static ScriptedServer* server = [] {
    ScriptedServer::Options o;
    o.body_record_limit = 0;
    o.keep_requests = false;
    auto* s = new ScriptedServer(o);
    s->SetFallback([](const hv::test::RecordedRequest& r) {
      Response reply = Response::Status(207).Header("Server", "Halvorn/8.0").Header("Content-Type", "application/xml");
      if (r.verb == "PROPFIND") return reply.Header("Set-Cookie", "sesstoken=bench").Body(kLogin);
      return reply.Body(kRow);
    });
    return s;
  }();
  return *server;
}

void BM_SmallReport_Session(benchmark::State& state) {
  const bool withBody = state.range(0) != 0;
  ScriptedServer& server = Server();
  repoclient::IHVSession* session = repoclient::HVSession::Create();
  session->SetServerName(L"127.0.0.1");
  session->SetPort(server.port());
  session->SetRepositoryName(L"Repo");
  session->SetUserName(L"bench");
  session->SetPassword(L"bench");
  session->Initialize(L"bench", nullptr);
  session->Login();
  repoclient::HttpUrlHvso url(L"/Repo/query");
  for (auto _ : state) {
    repoclient::RequestContext context;
    if (withBody) {
      context.bodyData = reinterpret_cast<const uint8_t*>(kBody);
      context.bodyLength = sizeof kBody - 1;
    }
    session->Send(L"XREPORT", url, context);
    benchmark::DoNotOptimize(context.tree.get());
    if (!context.tree) state.SkipWithError("no tree");
  }
  session->Terminate();
  session->Release();
}
BENCHMARK(BM_SmallReport_Session)->Arg(1)->Arg(0)->MinTime(2.0);

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_SmallReport_Curl(benchmark::State& state) {
  const bool withBody = state.range(0) != 0;
  ScriptedServer& server = Server();
  const std::string url = server.Url("/hv/Repo/query");
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const char* h : {"Content-Type: text/xml;charset=utf-8", "Cookie: sesstoken=bench", "Host: Repo",
                        "X-HV-Protocol: report=3,2,1;lst=4,3,2,1", "X-HV-Repository: Repo"})
    headers = curl_slist_append(headers, h);
  std::string reply;
  for (auto _ : state) {
    reply.clear();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "XREPORT");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (withBody) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kBody);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(sizeof kBody - 1));
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("curl failed");
    benchmark::DoNotOptimize(reply.data());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_SmallReport_Curl)->Arg(1)->Arg(0)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
