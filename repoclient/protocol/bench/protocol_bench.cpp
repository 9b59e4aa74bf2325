// Dictionary lookups (name to id, id to name) and URL building: each should
// cost a hash or a few appends, independent of the 707 entries.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "wire/http_url.h"
#include "wire/property_dictionary.h"

namespace repoclient {
namespace {

std::vector<std::wstring> AllNames() {
  InitializePropertyMap();
  std::vector<std::wstring> names;
  for (const auto& [name, def] : PropertyNameMap()) names.push_back(name);
  return names;
}

void BM_PropertyNameToId(benchmark::State& state) {
  static const std::vector<std::wstring> names = AllNames();
  size_t i = 0;
  for (auto _ : state) {
    const PropDef* def = FindPropertyByName(names[i]);
    benchmark::DoNotOptimize(def);
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PropertyNameToId);

void BM_PropertyIdToName(benchmark::State& state) {
  static const std::vector<std::wstring> names = AllNames();
  std::vector<ULONG> ids;
  for (const auto& [id, def] : PropertyIdMap()) ids.push_back(id);
  size_t i = 0;
  for (auto _ : state) {
    const PropDef* def = FindPropertyById(ids[i]);
    benchmark::DoNotOptimize(def->localName.data());
    if (++i == ids.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PropertyIdToName);

// A lookup at the first and the last registered rows costs the same.
void BM_PropertyNameToIdFirstVsLast(benchmark::State& state) {
  InitializePropertyMap();
  const std::wstring name = state.range(0) == 0 ? L"D:all" : L"HV:column_inheritfilter";
  for (auto _ : state) benchmark::DoNotOptimize(FindPropertyByName(name));
}
BENCHMARK(BM_PropertyNameToIdFirstVsLast)->Arg(0)->Arg(1);

void BM_HeaderNameToId(benchmark::State& state) {
  InitializePropertyMap();
  const std::wstring name = L"X-HV-ContinuationGUID";
  for (auto _ : state) benchmark::DoNotOptimize(FindHeaderByName(name));
}
BENCHMARK(BM_HeaderNameToId);

// The URL of one entry as the repository objects build it, then its
// request target: with `range` query parameters.
void BM_BuildEntryUrl(benchmark::State& state) {
  const int params = static_cast<int>(state.range(0));
  for (auto _ : state) {
    HttpUrlHvso url(L"/+HV/entry");
    url.AppendRepositorySegment(L"123456");
    url.AppendRepositorySegment(L"Folder name/with slash");
    for (int p = 0; p < params; ++p) url.AddQueryParam(L"fields", L"name");
    benchmark::DoNotOptimize(url.GetRequestTarget().data());
  }
}
BENCHMARK(BM_BuildEntryUrl)->Arg(0)->Arg(4);

void BM_ParseHref(benchmark::State& state) {
  const std::string href = "http://server:5050/Repo/Folder%20A/Doc%c3%a9?x=1&y=2";
  for (auto _ : state) {
    HttpUrl url;
    benchmark::DoNotOptimize(url.ParseUtf8(href));
  }
}
BENCHMARK(BM_ParseHref);

}  // namespace
}  // namespace repoclient

BENCHMARK_MAIN();
