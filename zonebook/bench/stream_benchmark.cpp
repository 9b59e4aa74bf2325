// Saving and loading a document of 500 pages through a memory stream, each
// page holding its zones as data items (a zone object as each item's
// value), for 5 to 40 zones a page: the time should grow linearly with the
// number of zones.
#include <benchmark/benchmark.h>

#include <string>

#include "atlbase.h"
#include "hvcommon/memory_stream.h"
#include "hvtesting/scoped_registry.h"
#include "ksinterfaces.h"
#include "objbase.h"
#include "winbase.h"
#include "zonebook.h"

namespace {

// With 5 to 40 zones a page this makes documents of 2,500 to 20,000 zones.
constexpr int kPages = 500;

// The registry member is constructed before the constructor's body runs, so it is in place when
// DllRegisterServer is called.
struct Library {
  Library() {
    std::string path = ZONEBOOK_MODULE;
    // Widening the path char by char gives the right name for an ASCII path.
    module = LoadLibraryW(std::wstring(path.begin(), path.end()).c_str());
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
    reg();
  }
  hv::test::ScopedRegistry registry;
  HMODULE module = nullptr;
};

// The static is built on first use, so the library is loaded and registered once and both
// benchmarks share it.
Library& TheLibrary() {
  static Library library;
  return library;
}

// Builds the input for both benchmarks. The library has to be registered before the first
// CoCreateInstance, hence the call at the top. Item names differ within a page, so each zone gets
// an entry of its own.
CComPtr<IKSDocument> Document(int zones_per_page) {
  TheLibrary();
  CComPtr<IKSDocument> doc;
  doc.CoCreateInstance(CLSID_KSDocument, nullptr, CLSCTX_INPROC_SERVER);
  for (int p = 0; p < kPages; ++p) {
    CComPtr<IKSPage> page;
    page.CoCreateInstance(CLSID_KSPage, nullptr, CLSCTX_INPROC_SERVER);
    page->put_FileName(CComBSTR((L"/scan/batch/p" + std::to_wstring(p) + L".tif").c_str()));
    for (int z = 0; z < zones_per_page; ++z) {
      CComPtr<IKSZone> zone;
      zone.CoCreateInstance(CLSID_KSZone, nullptr, CLSCTX_INPROC_SERVER);
      zone->put_Left(z * 10);
      zone->put_Top(z * 20);
      zone->put_Width(300);
      zone->put_Height(40);
      zone->put_Kind(4);
      std::wstring name = L"Zone" + std::to_wstring(z);
      zone->put_Name(CComBSTR(name.c_str()));
      // The variant takes its own reference to the zone, independent of the smart pointer.
      CComVariant value(static_cast<IDispatch*>(zone.p));
      page->put_Data(CComBSTR(name.c_str()), value);
    }
    doc->AddPage(page);
  }
  return doc;
}

CComPtr<IStream> Saved(IKSDocument* doc) {
  CComPtr<IStream> s = hv::common::MemoryStream();
  CComQIPtr<IPersistStreamInit>(doc)->Save(s, TRUE);
  return s;
}

void BM_Save(benchmark::State& state) {
  // Built outside the loop, so only saving is timed.
  auto doc = Document(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    // A fresh stream for each round keeps the size read below that of a single save.
    CComPtr<IStream> s = Saved(doc);
    STATSTG st{};
    s->Stat(&st, STATFLAG_NONAME);
    bytes = static_cast<size_t>(st.cbSize.QuadPart);
  }
  state.counters["zones"] = double(kPages * state.range(0));
  state.counters["bytes"] = double(bytes);
  // Items are zones, so linear growth shows as a steady rate of items per second across the
  // arguments.
  state.SetItemsProcessed(state.iterations() * kPages * state.range(0));
}

void BM_Load(benchmark::State& state) {
  CComPtr<IStream> s = Saved(Document(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    LARGE_INTEGER zero{};
    // Load reads from the current position; without the rewind, a second round would start where
    // the first one stopped.
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    CComPtr<IKSDocument> doc;
    doc.CoCreateInstance(CLSID_KSDocument, nullptr, CLSCTX_INPROC_SERVER);
    // Marks the run as failed, so that a load that gives up early is not reported as a fast one.
    if (CComQIPtr<IPersistStreamInit>(doc)->Load(s) != S_OK) state.SkipWithError("load failed");
  }
  state.counters["zones"] = double(kPages * state.range(0));
  state.SetItemsProcessed(state.iterations() * kPages * state.range(0));
}

BENCHMARK(BM_Save)->Arg(5)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Arg(5)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
