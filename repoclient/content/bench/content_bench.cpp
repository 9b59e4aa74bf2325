// Electronic-file upload and download against the local engine: through
// the stream objects (IStream over the session's streamed requests) and,
// for comparison, the same bytes through the WinHTTP layer alone (one PUT
// and one GET with the session's cookie).  Each run reports its rate and
// how much the process's peak resident size grew, for files of 16 MB and
// 128 MB: the growth should not follow the file's size.
//
//   repoclient_content_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "entries/document.h"
#include "entries/entry_impl.h"
#include "hvtesting/run_tool.h"
#include "hvtesting/process_status.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "protocol/auth_record.h"
#include "protocol/property_dictionary.h"
#include "server/connection.h"
#include "server/database.h"
#include "server/database_collection.h"
#include "winhttp.h"

namespace repoclient {
namespace {

constexpr size_t kChunk = 1 << 20;

// One engine, one login and one document for the whole run.
struct Engine {
  hv::test::ScopedRegistry registry;
  hv::test::TempDir folder;
  CComPtr<IDispatch> list;
  CComPtr<IHVConnection> connection;
  CComPtr<IDispatch> repository;
  CComQIPtr<IHVDocument> document;
  std::wstring host, path, cookie;
  INTERNET_PORT port = 0;
  bool ok = false;

  Engine() {
    InitializePropertyMap();
    std::string out;
    std::string command = "printf 'bench-pw\\n' | '" + std::string(HV_LOCAL_ENGINE) + "' init --dbpath '" +
                          folder.path().string() + "' --repository Main --user admin 2>&1";
    if (hv::test::RunTool(command, &out) != 0) return;
    list = CHVDatabaseCollection::CreateEmpty();
    CHVDatabaseCollection::FromDispatch(list)->InitPath(CComBSTR(folder.path().wstring().c_str()));
    CComVariant item;
    CComQIPtr<IHVCollection>(list)->get_Item(1, &item);
    CHVConnection::CreateInstance(&connection);
    connection->put_UserName(CComBSTR(L"admin"));
    connection->put_Password(CComBSTR(L"bench-pw"));
    if (connection->Create(item.pdispVal) != S_OK) return;
    repository = item.pdispVal;
    IHVObjectImpl& base = *CHVDatabase::FromDispatch(repository);
    CComPtr<IDispatch> root = LoadEntryByPath(base, L"\\");
    CComPtr<IHVDocument> d;
    CHVDocument::CreateInstance(&d);
    if (d->Create(CComBSTR(L"Bench"), root, nullptr, VARIANT_FALSE) != S_OK) return;
    document = d;
    AuthDataPtr record;
    base.GetSession(false)->GetAuthData(record);
    std::lock_guard<std::recursive_mutex> hold(record->lock);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = 1;
    std::wstring base_url = record->baseUrl.ToString();
    if (!WinHttpCrackUrl(base_url.c_str(), 0, 0, &parts)) return;
    port = parts.nPort;
    host = std::wstring(parts.lpszHostName, parts.dwHostNameLength);
    // Entry paths stand below "/hv" on the wire, as the session sends them.
    path = L"/hv/Bench";
    cookie = L"Cookie: sesstoken=" + record->sessionToken + L"\r\n";
    ok = true;
  }
};

Engine& Shared() {
  static Engine* engine = new Engine();  // lives to the end of the process
  return *engine;
}

CComQIPtr<IHVElectFile> FileOf(IHVDocument* doc) {
  CComPtr<IDispatch> file;
  doc->get_ElectFile(&file);
  return CComQIPtr<IHVElectFile>(file);
}

void Report(benchmark::State& state, uint64_t size, uint64_t baseline) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["peak_growth_MB"] = static_cast<double>(hv::test::PeakResidentBytes() - baseline) / (1 << 20);
}

void UploadThroughStream(benchmark::State& state) {
  Engine& e = Shared();
  if (!e.ok) return state.SkipWithError("engine start failed");
  const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
  std::vector<uint8_t> chunk(kChunk, 0x5A);
  uint64_t baseline = hv::test::PeakResidentBytes();
  for (auto _ : state) {
    CComQIPtr<IHVElectFile> file = FileOf(e.document);
    CComPtr<IDispatch> w;
    file->get_WriteStream(&w);
    CComQIPtr<IStream> writer(w);
    ULARGE_INTEGER total;
    total.QuadPart = size;
    if (writer->SetSize(total) != S_OK) return state.SkipWithError("open failed");
    for (uint64_t at = 0; at < size; at += kChunk) writer->Write(chunk.data(), kChunk, nullptr);
    if (writer->Commit(0) != S_OK) return state.SkipWithError("upload failed");
  }
  Report(state, size, baseline);
}

void DownloadThroughStream(benchmark::State& state) {
  Engine& e = Shared();
  if (!e.ok) return state.SkipWithError("engine start failed");
  const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
  {
    CComQIPtr<IHVElectFile> file = FileOf(e.document);
    CComPtr<IDispatch> w;
    file->get_WriteStream(&w);
    CComQIPtr<IStream> writer(w);
    ULARGE_INTEGER total;
    total.QuadPart = size;
    std::vector<uint8_t> chunk(kChunk, 0x33);
    writer->SetSize(total);
    for (uint64_t at = 0; at < size; at += kChunk) writer->Write(chunk.data(), kChunk, nullptr);
    writer->Commit(0);
  }
  std::vector<uint8_t> buffer(kChunk);
  uint64_t baseline = hv::test::PeakResidentBytes();
  for (auto _ : state) {
    CComQIPtr<IHVElectFile> file = FileOf(e.document);
    CComPtr<IDispatch> r;
    file->get_ReadStream(&r);
    CComQIPtr<IStream> reader(r);
    uint64_t got = 0;
    for (;;) {
      ULONG n = 0;
      if (reader->Read(buffer.data(), kChunk, &n) != S_OK) return state.SkipWithError("read failed");
      if (n == 0) break;
      got += n;
    }
    CComQIPtr<IHVElectFileReadStream>(r)->Close();
    if (got != size) return state.SkipWithError("short download");
  }
  Report(state, size, baseline);
}

// The same bytes through WinHTTP alone.
struct RawRequest {
  HINTERNET session = nullptr, connect = nullptr, request = nullptr;
  RawRequest(Engine& e, const wchar_t* verb) {
    session = WinHttpOpen(L"bench", 0, nullptr, nullptr, 0);
    connect = WinHttpConnect(session, e.host.c_str(), e.port, 0);
    request = WinHttpOpenRequest(connect, verb, e.path.c_str(), nullptr, nullptr, nullptr, 0);
    WinHttpAddRequestHeaders(request, e.cookie.c_str(), static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD);
  }
  ~RawRequest() {
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connect);
    WinHttpCloseHandle(session);
  }
  DWORD Status() {
    DWORD status = 0, length = sizeof status;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status, &length,
                        nullptr);
    return status;
  }
};

void UploadWinHttp(benchmark::State& state) {
  Engine& e = Shared();
  if (!e.ok) return state.SkipWithError("engine start failed");
  const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
  std::vector<uint8_t> chunk(kChunk, 0x5A);
  const std::wstring type = L"Content-Type: application/octet-stream\r\n";
  uint64_t baseline = hv::test::PeakResidentBytes();
  for (auto _ : state) {
    RawRequest r(e, L"PUT");
    WinHttpAddRequestHeaders(r.request, type.c_str(), static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD);
    if (!WinHttpSendRequest(r.request, nullptr, 0, nullptr, 0, static_cast<DWORD>(size), 0))
      return state.SkipWithError("send failed");
    for (uint64_t at = 0; at < size; at += kChunk) {
      DWORD written = 0;
      WinHttpWriteData(r.request, chunk.data(), kChunk, &written);
    }
    if (!WinHttpReceiveResponse(r.request, nullptr) || r.Status() != 200) {
      std::string why = "upload failed: status " + std::to_string(r.Status()) + " for " +
                        std::string(e.path.begin(), e.path.end());
      return state.SkipWithError(why.c_str());
    }
  }
  Report(state, size, baseline);
}

void DownloadWinHttp(benchmark::State& state) {
  Engine& e = Shared();
  if (!e.ok) return state.SkipWithError("engine start failed");
  const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
  {
    RawRequest r(e, L"PUT");
    std::vector<uint8_t> chunk(kChunk, 0x33);
    WinHttpSendRequest(r.request, nullptr, 0, nullptr, 0, static_cast<DWORD>(size), 0);
    for (uint64_t at = 0; at < size; at += kChunk) {
      DWORD written = 0;
      WinHttpWriteData(r.request, chunk.data(), kChunk, &written);
    }
    WinHttpReceiveResponse(r.request, nullptr);
  }
  std::vector<uint8_t> buffer(kChunk);
  uint64_t baseline = hv::test::PeakResidentBytes();
  for (auto _ : state) {
    RawRequest r(e, L"GET");
    if (!WinHttpSendRequest(r.request, nullptr, 0, nullptr, 0, 0, 0) || !WinHttpReceiveResponse(r.request, nullptr))
      return state.SkipWithError("get failed");
    uint64_t got = 0;
    for (;;) {
      DWORD n = 0;
      if (!WinHttpReadData(r.request, buffer.data(), kChunk, &n)) return state.SkipWithError("read failed");
      if (n == 0) break;
      got += n;
    }
    if (got != size) return state.SkipWithError("short download");
  }
  Report(state, size, baseline);
}

BENCHMARK(UploadThroughStream)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(UploadWinHttp)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DownloadThroughStream)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DownloadWinHttp)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace repoclient

BENCHMARK_MAIN();
