// An import list of documents, each with a field block of its own and one
// page (a bilevel letter page at 200 dots per inch, Group 4), imported by
// the list importer ("pagemill.ListImporter") into a new folder of the
// local engine: documents per second end to end, and the importer's own
// share of that time (reading and parsing the list, expanding its tokens
// and encoding each page, measured apart on the same list, without the
// repository).
//
//   build/pagemill/bench/pagemill_list_import_benchmark
//   PAGEMILL_LIST_BENCH_DOCUMENTS=10000 build/pagemill/bench/pagemill_list_import_benchmark
//
// The default run imports 200 documents; the variable sets the count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "atlbase.h"
#include "globalmem.h"
#include "hvtesting/run_tool.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "import_list.h"
#include "objbase.h"
#include "oleauto.h"
#include "page_images.h"
#include "pagemill.h"
#include "rasterkit.h"
#include "repoclient.h"
#include "winbase.h"

namespace {

namespace fs = std::filesystem;
// Given to the engine's init and again at login, so both must use the same value. It passes
// through printf inside single quotes in a shell command: keep it ASCII, without quotes,
// backslashes or percent signs.
constexpr wchar_t kPassword[] = L"pagemill-bench-pw";

// Calls a member by name through IDispatch: the name is looked up first, then invoked with the
// arguments. A null result is allowed; the returned value then goes to a local variant that clears
// itself.
HRESULT Call(IDispatch* object, const wchar_t* name, WORD kind, std::vector<CComVariant> args, VARIANT* result) {
  DISPID id = 0;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  // Callers pass arguments in reading order, but DISPPARAMS wants the last one first.
  std::vector<CComVariant> reversed(args.rbegin(), args.rend());
  // A property put must name its new value with DISPID_PROPERTYPUT; methods and gets pass no named
  // arguments.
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

int Documents() {
  const char* n = std::getenv("PAGEMILL_LIST_BENCH_DOCUMENTS");
  // Unset, non-numeric, zero and negative values all end as 0 or less and so fall back to 200.
  int count = n ? std::atoi(n) : 0;
  return count > 0 ? count : 200;
}

struct World {
  // The steps depend on each other: COM is started, the modules are registered so that their class
  // names resolve, the engine's database is created, then the login, and only then the volume and
  // template made inside the repository.
  World() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (const char* path : {HV_REPOCLIENT_MODULE, PAGEMILL_MODULE}) {
      HMODULE m = LoadLibraryW(fs::path(path).wstring().c_str());
      if (!m) std::abort();
      Check(reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"))(), path);
    }
    // Letter size at 200 dots per inch: 8.5 * 200 = 1700 by 11 * 200 = 2200. This one file serves
    // as the page of every document.
    std::vector<uint8_t> page = pagemill::test::PageFile(1700, 2200, 1, 200, 28);
    std::ofstream(dir.path() / "page.tif", std::ios::binary)
        .write(reinterpret_cast<const char*>(page.data()), std::streamsize(page.size()));
    fs::path db = dir.path() / "database";
    // The - 1 leaves out the terminating null, which would otherwise become part of the command
    // string.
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
    // The smart pointer takes its own reference, so the repository outlives the local variant.
    repository = item.pdispVal;
    Check(connection.CoCreateInstance(L"repoclient.Connection", nullptr, CLSCTX_INPROC_SERVER), "connection");
    // User name and password are set before Create, which performs the login.
    Check(Call(connection, L"UserName", DISPATCH_PROPERTYPUT, {CComVariant(L"admin")}, nullptr), "user");
    Check(Call(connection, L"Password", DISPATCH_PROPERTYPUT, {CComVariant(kPassword)}, nullptr), "password");
    Check(Call(connection, L"Create", DISPATCH_METHOD, {CComVariant(repository)}, nullptr), "login");
    CComPtr<IHVVolume> volume;
    Check(volume.CoCreateInstance(L"repoclient.Volume", nullptr, CLSCTX_INPROC_SERVER), "volume");
    Check(volume->put_FixedPath(CComBSTR(L"volumes\\main")), "volume path");
    Check(volume->Create(repository, CComBSTR(L"Main")), "volume create");
    CComPtr<IHVTemplate> templ;
    Check(templ.CoCreateInstance(L"repoclient.Template", nullptr, CLSCTX_INPROC_SERVER), "template");
    LONG position = 1;
    // The field order matches the value lines WriteList puts in each block: the number first, then
    // the customer. Change both together.
    for (const wchar_t* name : {L"Number", L"Customer"}) {
      CComPtr<IHVTemplateField> field;
      Check(field.CoCreateInstance(L"repoclient.TemplateField", nullptr, CLSCTX_INPROC_SERVER), "field");
      Check(field->Create(repository, CComBSTR(name), FIELD_TYPE_STRING, VARIANT_FALSE), "field create");
      Check(templ->AddTemplateField(position++, field), "add field");
    }
    // The name has to equal the line after STARTFIELDS in the list.
    Check(templ->Create(repository, CComBSTR(L"Invoice"), VARIANT_FALSE), "template create");
  }

  // The list of `count` documents, each with its field block and page.
  fs::path WriteList(int count) {
    // The list sits in the same folder as page.tif because its entries give the bare file name.
    // The count in the name keeps lists of different lengths apart.
    fs::path path = dir.path() / ("list" + std::to_string(count) + ".lst");
    std::ofstream list(path, std::ios::binary);
    list << "HALVORN IMPORT LIST\n";
    for (int i = 1; i <= count; ++i) {
      // Nine lines a document. For i = 7 the values are "7" and "Customer $C,6$", and the document
      // is named "Invoice 7". The $C,6$ token is left for the importer to expand.
      list << "STARTFIELDS\nInvoice\n" << i << "\nCustomer $C,6$\nENDFIELDS\nDOCUMENT(Invoice " << i
           << ")\nSTARTLIST\npage.tif\nENDLIST\n";
    }
    return path;
  }

  // A new folder in the root folder, the target of one import.
  CComPtr<IDispatch> NewFolder() {
    CComPtr<IHVFolder> folder;
    Check(folder.CoCreateInstance(L"repoclient.Folder", nullptr, CLSCTX_INPROC_SERVER), "folder");
    CComVariant root;
    Check(Call(repository, L"RootFolder", DISPATCH_PROPERTYGET, {}, &root), "root");
    // The running number gives each import a folder name of its own, starting at "run 1".
    std::wstring name = L"run " + std::to_wstring(++runs);
    Check(folder->Create(CComBSTR(name.c_str()), root.pdispVal, VARIANT_FALSE), "folder create");
    return CComQIPtr<IDispatch>(folder).p;
  }

  // Members are constructed before the constructor's body runs, so the scoped registry exists
  // before the modules register themselves.
  hv::test::ScopedRegistry registry;
  hv::test::TempDir dir{"pm-list-bench"};
  CComPtr<IDispatch> repository, connection;
  int runs = 0;
};

World& TheWorld() {
  // Built on the first call and kept until the process ends, so every run shares one repository
  // and one login.
  static World* w = new World;
  return *w;
}

// What the importer does by itself for the list: every line read and
// classified, entry lines and arguments taken apart, the field values' and
// names' tokens expanded, and each page read and encoded as it is stored.
double OwnWorkSeconds(const fs::path& list) {
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<pagemill::ListLineReader> reader = pagemill::ListLineReader::Open(list.wstring());
  if (!reader || !pagemill::IsImportList(*reader)) std::abort();
  std::wstring base = pagemill::ListFolderOf(list.wstring()), line, out;
  // Passed by pointer, so one counter serves the token expansion of the whole list instead of
  // starting again on each line.
  int32_t counter = 1;
  pagemill::NameTokenContext context;
  context.counter = &counter;
  while (reader->Next(&line) == pagemill::ListLineReader::Read::kLine) {
    int kind = pagemill::ClassifyListLine(line);
    pagemill::ExpandNameTokens(pagemill::ExtractParenthesized(line), 256, context, &out);
    // Keyword lines stop here. What goes on is taken both as a possible field value and as a
    // possible page entry, as the loop does not track which block it is in.
    if (kind != pagemill::kLineOther) continue;
    pagemill::ExpandNameTokens(line, 4002, context, &out);
    pagemill::EntryLineFields f = pagemill::SplitEntryLine(line);
    std::wstring image = pagemill::ResolveListPath(base, f.image);
    // Field values such as "7" have no tif extension and leave here; the page.tif entries go on to
    // be read and encoded.
    if (pagemill::LowerExtensionOf(image) != L"tif") continue;
    HVImageHandle h = 0;
    HGLOBAL memory = nullptr;
    int size = 0;
    // The calls run in order and stop at the first failure, which ends the process, since a
    // skipped page would make the measured share too small.
    if (HVImage_Create(&h) != 0 || HVImage_ReadFile(h, image.c_str(), 0) != 0 ||
        HVImage_WriteAllocMem(h, &memory, &size, HVImageFormat(28), 50) != 0)
      std::abort();
    // The encoded page is dropped, as only the time counts; buffer and image are freed for each
    // entry so that memory does not grow with the list.
    HVImage_DeallocMem(memory);
    HVImage_Destroy(h);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ImportList(benchmark::State& state) {
  World& w = TheWorld();
  const int count = int(state.range(0));
  fs::path list = w.WriteList(count);
  double own = 0, total = 0;
  for (auto _ : state) {
    // Creating the importer, making its folder and the separate measurement of its own work stay
    // outside the benchmark's clock.
    state.PauseTiming();
    CComPtr<IListImporter> importer;
    Check(importer.CoCreateInstance(L"pagemill.ListImporter", nullptr, CLSCTX_INPROC_SERVER), "importer");
    Check(importer->put_Folder(w.NewFolder()), "importer folder");
    Check(importer->put_ListFile(CComBSTR(list.wstring().c_str())), "list file");
    own += OwnWorkSeconds(list);
    state.ResumeTiming();
    // A second clock around the import alone supplies the divisor for importer_share.
    auto start = std::chrono::steady_clock::now();
    Check(importer->ImportListFile(), "import");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // The rate divides by elapsed wall time: 200 documents in 4 seconds give 50.
  state.counters["documents_per_second"] =
      benchmark::Counter(double(count) * double(state.iterations()), benchmark::Counter::kIsRate);
  // A ratio of two separate measurements: 0.2 seconds of own work against a 4-second import gives
  // 0.05.
  state.counters["importer_share"] = own / total;
}
// The document count is read from the environment during static initialisation, before main.
// Iterations(1) fixes the run at one import instead of letting the library repeat it to fill its
// minimum time.
BENCHMARK(BM_ImportList)->Arg(Documents())->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
