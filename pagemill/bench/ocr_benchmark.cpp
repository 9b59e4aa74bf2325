// A 20-page rendered document (letter pages of prose at 300 dots per inch,
// one multi-page Group 4 TIFF) imported into a new repository document
// through the document importer and recognised through the OCR engine,
// the OCR client and the real western host, against the local engine:
// pages per minute with 1 and with 4 OCR hosts (4 OCR engines on 4
// threads, each with a host of its own and a quarter of the pages marked
// in its own pages collection of the same document).  Wall time of the
// import and the recognition; the hosts are started and warmed before.
//
//   build/pagemill/bench/pagemill_ocr_benchmark
//
// Figures (the shared 15-core machine at load 12, one engine thread a
// host, two runs each): 1 host 15.3 s, 78.5 pages a minute; 4 hosts
// 3.61 s, 333 pages a minute.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "atlbase.h"
#include "hvtesting/run_tool.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "objbase.h"
#include "ocrtestpage/test_page.h"
#include "oleauto.h"
#include "pagemill.h"
#include "rasterkit.h"
#include "repoclient.h"
#include "winbase.h"

namespace {

namespace fs = std::filesystem;
constexpr int kPages = 20;
constexpr wchar_t kPassword[] = L"pagemill-bench-pw";

HRESULT Call(IDispatch* object, const wchar_t* name, WORD kind, std::vector<CComVariant> args, VARIANT* result) {
  DISPID id = 0;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  std::vector<CComVariant> reversed(args.rbegin(), args.rend());
  DISPID put = DISPID_PROPERTYPUT;
  bool isPut = kind == DISPATCH_PROPERTYPUT;
  DISPPARAMS params{reversed.data(), isPut ? &put : nullptr, UINT(reversed.size()), isPut ? 1u : 0u};
  CComVariant ignored;
  return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, kind, &params, result ? result : &ignored, nullptr,
                        nullptr);
}

void Check(HRESULT hr, const char* what) {
  if (FAILED(hr)) {
    std::fprintf(stderr, "%s: 0x%08x\n", what, unsigned(hr));
    std::abort();
  }
}

struct World {
  World() {
    setenv("OMP_THREAD_LIMIT", "1", 1);  // one engine thread a host
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (const char* path : {HV_REPOCLIENT_MODULE, PAGEMILL_MODULE, ZONEBOOK_MODULE, GLYPHCLIENT_MODULE}) {
      HMODULE m = LoadLibraryW(fs::path(path).wstring().c_str());
      if (!m) std::abort();
      Check(reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"))(), path);
    }
    if (std::system((std::string(GLYPHWEST_PROGRAM) + " -RegServer").c_str()) != 0) std::abort();
    // The document: prose pages, one multi-page TIFF.
    for (int i = 0; i < kPages; ++i) {
      fs::path page = dir.path() / ("p" + std::to_string(i) + ".tif");
      hv::ocrtest::RenderPage(hv::ocrtest::SampleLines(i % 2 == 1), 2550, 3300, hv::ocrtest::PageKind::kBilevel,
                              page.string());
      HVImageHandle h = 0;
      HVImage_Create(&h);
      HVImage_ReadFile(h, page.wstring().c_str(), 0);
      HVImage_WriteFile(h, Document().wstring().c_str(), HVImageFormat(28), 1, 0);
      HVImage_Destroy(h);
    }
    // The repository.
    fs::path db = dir.path() / "database";
    std::string out, pw(std::begin(kPassword), std::end(kPassword) - 1);
    if (hv::test::RunTool("printf '" + pw + "\\n' | '" + std::string(HV_LOCAL_ENGINE) + "' init --dbpath '" +
                              db.string() + "' --repository Main --user admin 2>&1",
                          &out) != 0)
      std::abort();
    CComPtr<IDispatch> application;
    Check(application.CoCreateInstance(L"repoclient.Application", nullptr, CLSCTX_INPROC_SERVER), "application");
    CComVariant list, item;
    Check(Call(application, L"GetPocketDatabases", DISPATCH_METHOD, {CComVariant(db.wstring().c_str())}, &list),
          "repositories");
    Check(Call(list.pdispVal, L"Item", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {CComVariant(1)}, &item), "item");
    repository = item.pdispVal;
    Check(connection.CoCreateInstance(L"repoclient.Connection", nullptr, CLSCTX_INPROC_SERVER), "connection");
    Check(Call(connection, L"UserName", DISPATCH_PROPERTYPUT, {CComVariant(L"admin")}, nullptr), "user");
    Check(Call(connection, L"Password", DISPATCH_PROPERTYPUT, {CComVariant(kPassword)}, nullptr), "password");
    Check(Call(connection, L"Create", DISPATCH_METHOD, {CComVariant(repository)}, nullptr), "login");
  }
  fs::path Document() const { return dir.path() / "document.tif"; }

  // A new document in the root folder with the rendered pages (or the
  // first `pages` of them) imported.
  std::wstring Import(int pages = kPages) {
    std::wstring name = L"doc" + std::to_wstring(++documents);
    CComPtr<IHVDocument> doc;
    Check(doc.CoCreateInstance(L"repoclient.Document", nullptr, CLSCTX_INPROC_SERVER), "document");
    CComVariant root;
    Check(Call(repository, L"RootFolder", DISPATCH_PROPERTYGET, {}, &root), "root");
    Check(doc->Create(CComBSTR(name.c_str()), root.pdispVal, nullptr, VARIANT_FALSE), "create");
    CComPtr<IDocumentImporter> importer;
    Check(importer.CoCreateInstance(L"pagemill.DocumentImporter", nullptr, CLSCTX_INPROC_SERVER), "importer");
    Check(importer->put_Document(CComQIPtr<IDispatch>(doc)), "importer document");
    fs::path source = Document();
    if (pages < kPages) source = dir.path() / "p0.tif";
    Check(importer->ImportImagesFromFile(CComBSTR(source.wstring().c_str())), "import");
    return name;
  }
  // The document's pages collection, opened afresh (its marks its own).
  CComPtr<IHVDocumentPages> Pages(const std::wstring& name) {
    CComVariant entry, pages;
    Check(Call(repository, L"GetEntryByPath", DISPATCH_METHOD, {CComVariant((L"\\" + name).c_str())}, &entry), "entry");
    Check(Call(entry.pdispVal, L"Pages", DISPATCH_PROPERTYGET, {}, &pages), "pages");
    return CComQIPtr<IHVDocumentPages>(pages.pdispVal).p;
  }
  // OCR engine `slot`, with a host of its own (each runtime directory has
  // its own), warmed on one page.
  IOCREngine* Engine(int slot) {
    if (engines.size() <= size_t(slot)) engines.resize(size_t(slot) + 1);
    if (!engines[size_t(slot)]) {
      fs::path run = dir.path() / ("run" + std::to_string(slot));
      fs::create_directories(run);
      fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
      setenv("HV_RUNTIME_DIR", run.c_str(), 1);
      Check(engines[size_t(slot)].CoCreateInstance(L"pagemill.OCREngine", nullptr, CLSCTX_INPROC_SERVER), "engine");
      CComPtr<IHVDocumentPages> warm = Pages(Import(1));
      Check(warm->MarkAllPages(), "mark");
      Check(engines[size_t(slot)]->OCRMarkedPages(warm), "warm-up");
    }
    return engines[size_t(slot)];
  }

  hv::test::ScopedRegistry registry;
  hv::test::TempDir dir{"pm-ocr-bench"};
  CComPtr<IDispatch> repository, connection;
  std::vector<CComPtr<IOCREngine>> engines;
  int documents = 0;
};

World& TheWorld() {
  static World* w = new World;
  return *w;
}

void BM_ImportAndOcr(benchmark::State& state) {
  World& w = TheWorld();
  const int hosts = int(state.range(0));
  for (int s = 0; s < hosts; ++s) w.Engine(s);
  for (auto _ : state) {
    std::wstring name = w.Import();
    std::vector<CComPtr<IHVDocumentPages>> pages;
    for (int s = 0; s < hosts; ++s) {
      pages.push_back(w.Pages(name));
      for (int i = s; i < kPages; i += hosts) Check(pages.back()->MarkPageByIndex(i + 1), "mark");
    }
    std::vector<std::thread> threads;
    for (int s = 0; s < hosts; ++s)
      threads.emplace_back([&w, &pages, s] { Check(w.engines[size_t(s)]->OCRMarkedPages(pages[size_t(s)]), "ocr"); });
    for (auto& t : threads) t.join();
  }
  state.counters["pages_per_minute"] =
      benchmark::Counter(double(kPages) * 60.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImportAndOcr)->Arg(1)->Arg(4)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
