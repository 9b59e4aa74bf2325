// Documents created in one folder and read back through the objects,
// against the local engine: the cost per entry at 1,000 and at 10,000
// entries (the second should cost about the same per entry).
//
//   repoclient_entries_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>

#include "entries/document.h"
#include "entries/folder.h"
#include "hvtesting/run_tool.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "wire/property_dictionary.h"
#include "server/connection.h"
#include "server/database.h"
#include "server/database_collection.h"

namespace repoclient {
namespace {

// Each pass sets up a new repository with the timer paused, then creates `count` documents and
// reads them back by path. The two phases are timed separately with a steady clock, since the
// benchmark's own timer covers both together.
void CreateAndReadBack(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  InitializePropertyMap();
  hv::test::ScopedRegistry registry;
  for (auto _ : state) {
    state.PauseTiming();
    // Declared first in the pass, so it is destroyed last, after the COM pointers declared below
    // it have let go.
    hv::test::TempDir folder;
    std::string out;
    // The password is piped to the engine's standard input, and error output is merged into the
    // captured text. The name and password must match the ones given to the connection below.
    std::string command = "printf 'bench-pw\\n' | '" + std::string(HV_LOCAL_ENGINE) + "' init --dbpath '" +
                          folder.path().string() + "' --repository Main --user admin 2>&1";
    if (hv::test::RunTool(command, &out) != 0) {
      state.SkipWithError("engine init failed");
      return;
    }
    CComPtr<IDispatch> list = CHVDatabaseCollection::CreateEmpty();
    CHVDatabaseCollection::FromDispatch(list)->InitPath(CComBSTR(folder.path().wstring().c_str()));
    CComVariant item;
    // The collection counts from 1, so this is the first database found in the folder.
    CComQIPtr<IHVCollection>(list)->get_Item(1, &item);
    CComPtr<IHVConnection> connection;
    CHVConnection::CreateInstance(&connection);
    connection->put_UserName(CComBSTR(L"admin"));
    connection->put_Password(CComBSTR(L"bench-pw"));
    if (connection->Create(item.pdispVal) != S_OK) {
      state.SkipWithError("login failed");
      return;
    }
    // This reference does not keep the database alive; `item` does, and it must outlive every use
    // of it.
    IHVObjectImpl& repository = *CHVDatabase::FromDispatch(item.pdispVal);
    CComPtr<IDispatch> root = LoadEntryByPath(repository, L"\\");
    CComPtr<IHVFolder> bench;
    CHVFolder::CreateInstance(&bench);
    bench->Create(CComBSTR(L"Bench"), root, VARIANT_FALSE);
    state.ResumeTiming();

    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      CComPtr<IHVDocument> document;
      CHVDocument::CreateInstance(&document);
      std::wstring name = L"Document " + std::to_wstring(i);
      // The document pointer is released at the end of each round, so the read phase does not work
      // on objects kept from here.
      if (document->Create(CComBSTR(name.c_str()), bench, nullptr, VARIANT_FALSE) != S_OK) {
        state.SkipWithError("create failed");
        return;
      }
    }
    auto created = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      std::wstring path = L"\\Bench\\Document " + std::to_wstring(i);
      // Each entry is looked up by its full path, so the read cost includes the lookup as well as
      // the three property reads.
      CComQIPtr<IHVEntry> entry(LoadEntryByPath(repository, path.c_str()));
      CComBSTR name;
      LONG id = 0;
      DATE changed = 0;
      entry->get_Name(&name);
      entry->get_ID(&id);
      entry->get_LastChanged(&changed);
      // Keeps the optimizer from dropping the value, which is otherwise unused.
      benchmark::DoNotOptimize(id);
    }
    auto read = std::chrono::steady_clock::now();
    // Microseconds divided by entries: 2 seconds for 1,000 documents gives 2,000. If the 10,000
    // run shows a much higher figure, the cost grows with the folder's size.
    state.counters["create_us_per_entry"] =
        std::chrono::duration<double, std::micro>(created - start).count() / count;
    state.counters["read_us_per_entry"] = std::chrono::duration<double, std::micro>(read - created).count() / count;

    state.PauseTiming();
    // The folder objects are let go while the connection is still open, and only then is the
    // session ended. None of this is timed.
    bench.Release();
    root.Release();
    connection->Terminate();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// One iteration per size, because the counters are overwritten on every pass and each pass already
// averages over all its entries. Real time is used so that waiting for the engine counts, not only
// this process's CPU time.
BENCHMARK(CreateAndReadBack)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace repoclient

BENCHMARK_MAIN();
