// Electronic-file upload and download against the local engine: through
// the stream objects (IStream over the session's streamed requests) and,
// for comparison, the same bytes through the WinHTTP layer alone (one PUT
// and one GET with the session's cookie).  Each run reports its rate and
// how much the process's peak resident size grew, for files of 16 MB and
// 128 MB: the growth should not follow the file's size.
//
// A 300-dpi A4 page image (2480 x 3508, 24-bit JPEG) up and down through
// the page image's streams against the same bytes through WinHTTP alone,
// and the engine's thumbnail of it (made afresh each time: the image is put
// again, untimed) against vipsthumbnail (libvips-tools) making one of the
// same size from the same file.
//
//   repoclient_content_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "content/document_pages.h"
#include "content/page_image.h"
#include "entries/document.h"
#include "globalmem.h"
#include "hvtesting/packed_dib.h"
#include "rasterkit.h"
#include "entries/entry_impl.h"
#include "hvtesting/run_tool.h"
#include "hvtesting/process_status.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "protocol/auth_record.h"
#include "wire/property_dictionary.h"
#include "server/connection.h"
#include "server/database.h"
#include "server/database_collection.h"
#include "winhttp.h"

namespace repoclient {
namespace {

// The file sizes are whole multiples of 1 MiB, so the upload loops can write full chunks and still
// send exactly the announced length. An argument that breaks this would send too much. The page
// image loops cut their last piece instead.
constexpr size_t kChunk = 1 << 20;

// One engine, one login and one document for the whole run.
struct Engine {
  // Members are destroyed in reverse order, so the document, repository and connection are let go
  // before the folder with the database and the registry.
  hv::test::ScopedRegistry registry;
  hv::test::TempDir folder;
  CComPtr<IDispatch> list;
  CComPtr<IHVConnection> connection;
  CComPtr<IDispatch> repository;
  CComQIPtr<IHVDocument> document;
  std::wstring host, path, cookie;
  INTERNET_PORT port = 0;
  // Stays false when the constructor returns early; the benchmarks then skip with an error instead
  // of using half-built members.
  bool ok = false;

  // Makes a database in the temporary folder with the engine's command line, logs in through the
  // connection object and creates the document "Bench". It then takes host, port and session token
  // from that login, so the raw WinHTTP requests work on the same document in the same session.
  Engine() {
    InitializePropertyMap();
    std::string out;
    // The password goes in through standard input; the doubled backslash leaves a \n for printf to
    // turn into the line's end. It has to match the one given to the connection below. Single
    // quotes keep a path with spaces together.
    std::string command = "printf 'bench-pw\\n' | '" + std::string(HV_LOCAL_ENGINE) + "' init --dbpath '" +
                          folder.path().string() + "' --repository Main --user admin 2>&1";
    if (hv::test::RunTool(command, &out) != 0) return;
    list = CHVDatabaseCollection::CreateEmpty();
    CHVDatabaseCollection::FromDispatch(list)->InitPath(CComBSTR(folder.path().wstring().c_str()));
    // The collection counts from 1, and the repository made by the command above is its first
    // item.
    CComVariant item;
    CComQIPtr<IHVCollection>(list)->get_Item(1, &item);
    CHVConnection::CreateInstance(&connection);
    connection->put_UserName(CComBSTR(L"admin"));
    connection->put_Password(CComBSTR(L"bench-pw"));
    if (connection->Create(item.pdispVal) != S_OK) return;
    repository = item.pdispVal;
    // A plain reference into the repository object, which the `repository` member keeps alive.
    IHVObjectImpl& base = *CHVDatabase::FromDispatch(repository);
    CComPtr<IDispatch> root = LoadEntryByPath(base, L"\\");
    CComPtr<IHVDocument> d;
    CHVDocument::CreateInstance(&d);
    if (d->Create(CComBSTR(L"Bench"), root, nullptr, VARIANT_FALSE) != S_OK) return;
    document = d;
    AuthDataPtr record;
    base.GetSession(false)->GetAuthData(record);
    // The lock is held to the end of the constructor, so the base URL and the session token are
    // read as a pair. It is declared after `record` and is therefore released before that pointer.
    std::lock_guard<std::recursive_mutex> hold(record->lock);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length other than zero with a null pointer asks WinHTTP for a pointer into the given URL
    // instead of a copy. So `base_url` has to outlive `parts`, and the host has no terminator of
    // its own and must be cut out by its length.
    parts.dwHostNameLength = 1;
    std::wstring base_url = record->baseUrl.ToString();
    if (!WinHttpCrackUrl(base_url.c_str(), 0, 0, &parts)) return;
    port = parts.nPort;
    host = std::wstring(parts.lpszHostName, parts.dwHostNameLength);
    // Entry paths stand below "/hv" on the wire, as the session sends them.
    path = L"/hv/Bench";
    // The token is read once, so the raw requests depend on this login's session staying open for
    // the whole run.
    cookie = L"Cookie: sesstoken=" + record->sessionToken + L"\r\n";
    ok = true;
  }
};

// One engine for the whole run, ended by main() (its folder and registry
// go with it).
std::unique_ptr<Engine> g_engine;

// Built on the first call, so whichever benchmark runs first pays for the start outside its timed
// loop. A failed engine is kept as well: later benchmarks skip at once rather than try again.
Engine& Shared() {
  if (!g_engine) g_engine = std::make_unique<Engine>();
  return *g_engine;
}

CComQIPtr<IHVElectFile> FileOf(IHVDocument* doc) {
  CComPtr<IDispatch> file;
  doc->get_ElectFile(&file);
  return CComQIPtr<IHVElectFile>(file);
}

// A peak does not fall, so the subtraction cannot go below zero, but growth only shows above the
// level that earlier runs have already reached. The library divides the bytes by the time: three
// passes over 16 MB count as 48 MB.
void Report(benchmark::State& state, uint64_t size, uint64_t baseline) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["peak_growth_MB"] = static_cast<double>(hv::test::PeakResidentBytes() - baseline) / (1 << 20);
}

void UploadThroughStream(benchmark::State& state) {
  Engine& e = Shared();
  if (!e.ok) return state.SkipWithError("engine start failed");
  // The argument is in units of 1 MiB: 16 becomes 16777216 bytes.
  const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
  // Allocated and filled before the baseline is taken, so the buffer does not count as growth.
  std::vector<uint8_t> chunk(kChunk, 0x5A);
  uint64_t baseline = hv::test::PeakResidentBytes();
  for (auto _ : state) {
    CComQIPtr<IHVElectFile> file = FileOf(e.document);
    CComPtr<IDispatch> w;
    file->get_WriteStream(&w);
    CComQIPtr<IStream> writer(w);
    ULARGE_INTEGER total;
    total.QuadPart = size;
    // The total length has to be given before the first write, because it opens the upload. Commit
    // ends it and tells whether it worked.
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
    // The file to be read is stored first, outside the timed loop. The block frees the writer and
    // its chunk before the baseline is taken.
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
      // The end of the data shows as S_OK with zero bytes, so any other code is an error.
      if (reader->Read(buffer.data(), kChunk, &n) != S_OK) return state.SkipWithError("read failed");
      if (n == 0) break;
      got += n;
    }
    CComQIPtr<IHVElectFileReadStream>(r)->Close();
    // Without this check a download that broke off early would be reported as a fast one.
    if (got != size) return state.SkipWithError("short download");
  }
  Report(state, size, baseline);
}

// The same bytes through WinHTTP alone.
struct RawRequest {
  // Each request opens a session and a connection of its own, so in the timed loops their set-up
  // is part of the measured time.
  HINTERNET session = nullptr, connect = nullptr, request = nullptr;
  RawRequest(Engine& e, const wchar_t* verb) : RawRequest(e, verb, e.path) {}
  RawRequest(Engine& e, const wchar_t* verb, const std::wstring& path) {
    session = WinHttpOpen(L"bench", 0, nullptr, nullptr, 0);
    connect = WinHttpConnect(session, e.host.c_str(), e.port, 0);
    request = WinHttpOpenRequest(connect, verb, path.c_str(), nullptr, nullptr, nullptr, 0);
    // The length of -1 tells WinHTTP to measure the zero-terminated header text itself.
    WinHttpAddRequestHeaders(request, e.cookie.c_str(), static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD);
  }
  // Closed in the reverse order of opening, the request before the connection and session it was
  // made from.
  ~RawRequest() {
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connect);
    WinHttpCloseHandle(session);
  }
  // The flag asks for the status as a number instead of text. If the query fails the value stays
  // 0, which the callers' comparison with 200 treats as a failure.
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
    // No body is passed here, only its total length; the bytes follow through WinHttpWriteData.
    // That length is a DWORD, which 128 MB fits, but a size of 4 GB or more would not.
    if (!WinHttpSendRequest(r.request, nullptr, 0, nullptr, 0, static_cast<DWORD>(size), 0))
      return state.SkipWithError("send failed");
    for (uint64_t at = 0; at < size; at += kChunk) {
      DWORD written = 0;
      WinHttpWriteData(r.request, chunk.data(), kChunk, &written);
    }
    // The response must have been received before a status can be read, which the order of the two
    // conditions sees to.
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
    // Stores the file for the reads below. The block closes the handles and frees the chunk before
    // the baseline is taken.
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
      // A successful read of zero bytes marks the end of the response.
      if (n == 0) break;
      got += n;
    }
    if (got != size) return state.SkipWithError("short download");
  }
  Report(state, size, baseline);
}

// ---- the page image ----

// The page, its image file and the WinHTTP path of its image part.
struct Page {
  // `page` is the object the page was created with and is used for writing. `stored` is the same
  // page loaded anew and is used for reading.
  CComQIPtr<IHVPage> page, stored;
  std::string image;
  std::wstring partPath;
  std::filesystem::path file;
  bool ok = false;

  // Draws a page, packs it as JPEG and keeps the bytes in memory and as a file for vipsthumbnail.
  // It then adds a page to the shared document, stores the image there and loads the document
  // again. `ok` is only true at the end if each of these steps worked.
  explicit Page(Engine& e) {
    if (!e.ok) return;
    hv::test::PackedDib dib(2480, 3508, 24, {}, 300, 300);
    dib.Fill([](int x, int y) -> uint32_t {
      // The noise depends on the position alone, so the picture is the same in each run. The mask
      // limits it to the low four bits of each channel. Below it lie blocks of 60 by 40 pixels: x
      // = 0, y = 0 gives 0 and a dark block, x = 60 gives 1 and a light one, and with 7 it is dark
      // again.
      uint32_t noise = (static_cast<uint32_t>(x) * 2654435761u) ^ (static_cast<uint32_t>(y) * 40503u);
      return ((x / 60 + y / 40) % 7 == 0 ? 0x202020u : 0xF0F0E8u) ^ (noise & 0x0F0F0F);
    });
    HVImageHandle handle = 0;
    HVImage_Create(&handle);
    HVImage_ReadDIB(handle, dib.data(), 0);
    HGLOBAL memory = nullptr;
    int size = 0;
    if (HVImage_WriteAllocMem(handle, &memory, &size, HVIMAGE_FORMAT_JPEG, 80) != HVIMAGE_OK) return;
    // The encoder allocates the block; its bytes are copied out between lock and unlock, and the
    // block then goes back through the raster library's own release call.
    image.assign(static_cast<const char*>(GlobalLock(memory)), static_cast<size_t>(size));
    GlobalUnlock(memory);
    HVImage_DeallocMem(memory);
    HVImage_Destroy(handle);
    file = e.folder.path() / "page.jpg";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // another process reads it.
    std::ofstream(file, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    CComPtr<IDispatch> pages, created;
    e.document->get_Pages(&pages);
    if (CComQIPtr<IHVDocumentPages>(pages)->CreateNewPage(1, &created) != S_OK) return;
    page = CComQIPtr<IHVPage>(created.p);
    CComBSTR key;
    page->get_PageID(&key);
    // Addresses the image part of this one page, so that the raw requests move the same bytes as
    // the page object does.
    partPath = e.path + L"?pgid=" + std::wstring(key.m_str) + L"&ppart=img";
    ok = Put();
    // The page as a reader loads it, with the stored image's values.
    CComQIPtr<IHVDocument> reloaded(LoadEntryByPath(*CHVDatabase::FromDispatch(e.repository), L"\\Bench"));
    // Each step runs only if the one before it worked. After a failure `stored` is left empty, and
    // `ok` keeps the benchmarks from using it.
    CComPtr<IDispatch> reloadedPages, item;
    if (!reloaded || reloaded->get_Pages(&reloadedPages) != S_OK) ok = false;
    if (ok && CComQIPtr<IHVDocumentPages>(reloadedPages)->get_Item(1, &item) != S_OK) ok = false;
    stored = CComQIPtr<IHVPage>(item.p);
  }
  // Sends the whole image through the page's write stream: Open takes the total length, Write the
  // pieces, and the result of Close decides. It can be called again and again and replaces the
  // image of the same page. The local `image` hides the member, hence `this->image`.
  bool Put() {
    CComPtr<IDispatch> image, writer;
    if (page->get_Image(&image) != S_OK) return false;
    CComQIPtr<IHVImage>(image)->get_WriteStream(&writer);
    CComQIPtr<IHVImageWriteStream> stream(writer);
    if (stream->Open(static_cast<LONGLONG>(this->image.size())) != S_OK) return false;
    for (size_t at = 0; at < this->image.size(); at += kChunk) {
      // substr stops at the end of the image, so the last piece is shorter and the pieces add up
      // to the length given to Open.
      std::string part = this->image.substr(at, kChunk);
      CComVariant bytes;
      bytes.vt = VT_ARRAY | VT_UI1;
      // The variant owns the array and is made anew in each pass, so a piece is freed before the
      // next one is built.
      bytes.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(part.size()));
      void* data = nullptr;
      SafeArrayAccessData(bytes.parray, &data);
      std::memcpy(data, part.data(), part.size());
      SafeArrayUnaccessData(bytes.parray);
      if (stream->Write(bytes) != S_OK) return false;
    }
    return stream->Close() == S_OK;
  }
};

std::unique_ptr<Page> g_page;

// Making the page calls Shared() first, so the engine exists before the page. main() takes them
// down the other way round.
Page& SharedPage() {
  if (!g_page) g_page = std::make_unique<Page>(Shared());
  return *g_page;
}

void PageImageUpThroughObjects(benchmark::State& state) {
  Page& p = SharedPage();
  if (!p.ok) return state.SkipWithError("page set-up failed");
  for (auto _ : state)
    if (!p.Put()) return state.SkipWithError("upload failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.image.size()));
}

void PageImageDownThroughObjects(benchmark::State& state) {
  Page& p = SharedPage();
  if (!p.ok) return state.SkipWithError("page set-up failed");
  // One array for every read, as a caller that reads many pages keeps it.
  CComVariant buffer;
  // The array keeps its full size of 1 MiB over all reads. Only the count that comes back says how
  // many of its bytes belong to the current piece.
  buffer.vt = VT_ARRAY | VT_UI1;
  buffer.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(kChunk));
  for (auto _ : state) {
    CComPtr<IDispatch> image, reader;
    // Image and stream objects are fetched anew in each pass, so their cost is part of the
    // measured time.
    p.stored->get_Image(&image);
    if (CComQIPtr<IHVImage>(image)->get_ReadStream(&reader) != S_OK) return state.SkipWithError("no stream");
    CComQIPtr<IHVImageReadStream> stream(reader);
    stream->Open();
    size_t got = 0;
    for (;;) {
      LONG n = 0;
      if (stream->ReadToBuffer(&buffer, &n) != S_OK) return state.SkipWithError("read failed");
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    stream->Close();
    if (got != p.image.size()) return state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.image.size()));
}

void PageImageUpWinHttp(benchmark::State& state) {
  Page& p = SharedPage();
  Engine& e = Shared();
  if (!p.ok) return state.SkipWithError("page set-up failed");
  for (auto _ : state) {
    RawRequest r(e, L"PUT", p.partPath);
    if (!WinHttpSendRequest(r.request, nullptr, 0, nullptr, 0, static_cast<DWORD>(p.image.size()), 0))
      return state.SkipWithError("send failed");
    for (size_t at = 0; at < p.image.size(); at += kChunk) {
      DWORD written = 0;
      // The last piece is cut to what is left, because the request has announced exactly the
      // image's length.
      DWORD n = static_cast<DWORD>(std::min(kChunk, p.image.size() - at));
      WinHttpWriteData(r.request, p.image.data() + at, n, &written);
    }
    if (!WinHttpReceiveResponse(r.request, nullptr) || r.Status() != 200) return state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.image.size()));
}

void PageImageDownWinHttp(benchmark::State& state) {
  Page& p = SharedPage();
  Engine& e = Shared();
  if (!p.ok) return state.SkipWithError("page set-up failed");
  std::vector<uint8_t> buffer(kChunk);
  for (auto _ : state) {
    RawRequest r(e, L"GET", p.partPath);
    if (!WinHttpSendRequest(r.request, nullptr, 0, nullptr, 0, 0, 0) || !WinHttpReceiveResponse(r.request, nullptr))
      return state.SkipWithError("get failed");
    size_t got = 0;
    for (;;) {
      DWORD n = 0;
      if (!WinHttpReadData(r.request, buffer.data(), kChunk, &n)) return state.SkipWithError("read failed");
      if (n == 0) break;
      got += n;
    }
    // The JPEG's length is known from set-up, so a response of any other length ends the run as an
    // error.
    if (got != p.image.size()) return state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.image.size()));
}

void ThumbnailByTheEngine(benchmark::State& state) {
  Page& p = SharedPage();
  if (!p.ok) return state.SkipWithError("page set-up failed");
  for (auto _ : state) {
    // Storing the image again and fetching the image object stay out of the measured time; what
    // counts is the GetThumbnail call.
    state.PauseTiming();
    if (!p.Put()) return state.SkipWithError("upload failed");  // drops the kept thumbnail
    CComPtr<IDispatch> image;
    p.page->get_Image(&image);
    state.ResumeTiming();
    CComPtr<IDispatch> thumbnail;
    if (CComQIPtr<IHVImage>(image)->GetThumbnail(&thumbnail) != S_OK) return state.SkipWithError("no thumbnail");
  }
}

void ThumbnailByVipsthumbnail(benchmark::State& state) {
  Page& p = SharedPage();
  if (!p.ok) return state.SkipWithError("page set-up failed");
  // Error output is joined to the normal output so that `out` holds the tool's own message if it
  // fails. The measured time includes starting a process for each pass.
  const std::string command = "vipsthumbnail '" + p.file.string() + "' --size 112 -o '" +
                              (Shared().folder.path() / "vips-thumb.jpg").string() + "' 2>&1";
  std::string out;
  // Checked once before the loop, so a machine without the tool gets a clear message instead of a
  // failed command.
  if (hv::test::RunTool("command -v vipsthumbnail >/dev/null 2>&1", &out) != 0)
    return state.SkipWithError("vipsthumbnail (libvips-tools) is not installed");
  for (auto _ : state)
    if (hv::test::RunTool(command, &out) != 0) return state.SkipWithError(out.c_str());
}

// Wall-clock time is used because these runs spend much of their time waiting for replies or a
// child process, which this process's CPU time would not show.
BENCHMARK(PageImageUpThroughObjects)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PageImageUpWinHttp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PageImageDownThroughObjects)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PageImageDownWinHttp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ThumbnailByTheEngine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ThumbnailByVipsthumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

// Benchmarks run in the order they are registered. The small size comes before the large one, so
// that memory which follows the file's size can still show as growth at 128 MB.
BENCHMARK(UploadThroughStream)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(UploadWinHttp)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DownloadThroughStream)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DownloadWinHttp)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace repoclient

int main(int argc, char** argv) {
  // Takes the library's own options out of the argument list; whatever it does not know is still
  // there for the next check, which ends the program with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The page's objects before the engine's, the engine's before its folder.
  repoclient::g_page.reset();
  // Resetting a pointer that was never filled does nothing, so this also holds when a filter has
  // left out the benchmarks that need the engine.
  repoclient::g_engine.reset();
  return 0;
}
