// A 10,000-row query result read through the client (start, result,
// 10,000 Next calls reading three columns each, end) against the local
// engine, beside the same rows read by the engine's own SQLite statement
// alone (the compiled query stepped on the engine's database, the same
// three columns read), and, for scale, the 100 round trips alone.  The
// goal: the client within twice the statement.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../tests/engine_world.h"
#include "listing/query.h"
#include "listing/query_result.h"
#include "localengine/rights.h"
#include "query/query_compiler.h"
#include "query/query_parser.h"
#include "query/query_reply.h"

namespace repoclient::testing {
namespace {

constexpr int kRows = 10000;

struct World {
  EngineWorld engine;
  LONG folder = 0;
  std::string query;
  bool ok = false;
};

// The world of the run, made by its first benchmark; removed (with its
// folder) when the benchmarks are done.
World* shared = nullptr;

World& Shared() {
  static World* world = [] {
    auto* w = shared = new World;
    std::string out;
    // HV_QUERY_BENCH_ENGINE names another engine program (an older build,
    // to measure beside this one).
    const char* program = std::getenv("HV_QUERY_BENCH_ENGINE");
    if (!w->engine.Start(&out, program != nullptr ? program : HV_LOCAL_ENGINE)) return w;
    CComQIPtr<IHVFolder> big = w->engine.NewFolder(w->engine.root, L"Big");
    if (!big || !w->engine.Fill(big, kRows).empty()) return w;
    CComQIPtr<IHVEntry>(big)->get_ID(&w->folder);
    w->query = "SELECT ID, NAME, CREATED FROM ENTRIES WHERE PARENTID = " + std::to_string(w->folder) + " ORDER BY NAME";
    w->ok = true;
    return w;
  }();
  return *world;
}

// The CPU time in milliseconds that this program's child processes (the
// engine) have used so far.
double ChildrenCpuMs() {
  double ticks = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The fields after the command's closing parenthesis: state, parent, ...
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long long parent = 0, user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 4) parent = std::atoll(field.c_str());
      if (i == 14) user = std::atoll(field.c_str());
      if (i == 15) system = std::atoll(field.c_str());
    }
    if (parent == getpid()) ticks += static_cast<double>(user + system);
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void ThroughTheClient(benchmark::State& state) {
  World& w = Shared();
  if (!w.ok) {
    state.SkipWithError("no engine");
    return;
  }
  CComBSTR command(std::wstring(w.query.begin(), w.query.end()).c_str());
  const double engineBefore = ChildrenCpuMs();
  for (auto _ : state) {
    CComPtr<IDispatch> created;
    CComQIPtr<IHVDatabase>(w.engine.repository)->CreateQuery(&created);
    CComQIPtr<IHVQuery> q(created);
    q->put_Command(command);
    q->BeginSearch(VARIANT_TRUE);
    CComPtr<IDispatch> dispatch;
    if (q->GetResult(&dispatch) != S_OK) {
      state.SkipWithError("no result");
      return;
    }
    CComQIPtr<IHVQueryResult> result(dispatch);
    VARIANT_BOOL more = VARIANT_FALSE;
    int rows = 0;
    while (result->Next(&more) == S_OK && more) {
      CComPtr<IDispatch> id, name, created_;
      result->GetColumnByIndex(1, &id);
      result->GetColumnByIndex(2, &name);
      result->GetColumnByIndex(3, &created_);
      LONG value = 0;
      CComBSTR text;
      DATE when = 0;
      CComQIPtr<IHVQueryColumn>(id)->get_Int(&value);
      CComQIPtr<IHVQueryColumn>(name)->get_String(&text);
      CComQIPtr<IHVQueryColumn>(created_)->get_Date(&when);
      benchmark::DoNotOptimize(value + text.Length() + when);
      ++rows;
    }
    if (rows != kRows) state.SkipWithError("wrong row count");
    q->Dispose();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  // The engine's CPU time per result (clock-tick resolution).
  state.counters["engine_cpu_ms"] = (ChildrenCpuMs() - engineBefore) / static_cast<double>(state.iterations());
}
BENCHMARK(ThroughTheClient)->Unit(benchmark::kMillisecond)->UseRealTime();

void TheEnginesStatementAlone(benchmark::State& state) {
  World& w = Shared();
  if (!w.ok) {
    state.SkipWithError("no engine");
    return;
  }
  sqlite3* db = nullptr;
  sqlite3_open_v2((w.engine.folder.path() / "engine.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  localengine::query::RegisterFunctions(db);
  // The compiled statement keeps the rows its caller may browse, as the
  // engine's connections do (no caller here: every row).
  localengine::InstallRightsFunctions(db);
  sqlite3_stmt* repo = nullptr;
  sqlite3_prepare_v2(db, "SELECT repository FROM entries WHERE id = ?", -1, &repo, nullptr);
  sqlite3_bind_int64(repo, 1, w.folder);
  sqlite3_step(repo);
  const int64_t repository = sqlite3_column_int64(repo, 0);
  sqlite3_finalize(repo);
  for (auto _ : state) {
    localengine::query::CompiledQuery compiled =
        localengine::query::Compile(localengine::query::Parse(w.query), db, repository, 100001);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, compiled.sql.c_str(), -1, &s, nullptr);
    for (size_t i = 0; i < compiled.bindings.size(); ++i)
      sqlite3_bind_int64(s, static_cast<int>(i + 1), compiled.bindings[i].integer);
    int rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      int64_t id = sqlite3_column_int64(s, 0);
      const unsigned char* name = sqlite3_column_text(s, 1);
      int64_t when = sqlite3_column_int64(s, 2);
      benchmark::DoNotOptimize(id + when + (name ? name[0] : 0));
      ++rows;
    }
    sqlite3_finalize(s);
    if (rows != kRows) state.SkipWithError("wrong row count");
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(TheEnginesStatementAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// The engine's writing of the 100 batches' documents alone, for the rows
// the query gives (an integer, a name and a date each).
void TheEnginesBatchesAlone(benchmark::State& state) {
  std::vector<localengine::query::OutputColumn> columns(3);
  const char* names[] = {"ID", "NAME", "CREATED"};
  const int32_t types[] = {localengine::query::types::kInt, localengine::query::types::kString,
                           localengine::query::types::kDate};
  for (size_t c = 0; c < 3; ++c) {
    columns[c].name = names[c];
    columns[c].type = types[c];
  }
  std::vector<localengine::query::Row> rows(kRows);
  for (int i = 0; i < kRows; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "e%06d", i + 1);
    rows[i] = {{false, 1000 + i, ""}, {false, 0, name}, {false, i + 1, ""}};
  }
  for (auto _ : state) {
    size_t bytes = 0;
    for (size_t first = 0; first < rows.size(); first += 100)
      bytes += localengine::query::ResultBatchXml(columns, rows, first, 100).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(TheEnginesBatchesAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace repoclient::testing
namespace repoclient::testing {
// The round trips alone: 100 polls of a finished query, as many requests
// as the 10,000 rows' batches.
void HundredPolls(benchmark::State& state) {
  World& w = Shared();
  if (!w.ok) {
    state.SkipWithError("no engine");
    return;
  }
  CComBSTR command(std::wstring(w.query.begin(), w.query.end()).c_str());
  CComPtr<IDispatch> created;
  CComQIPtr<IHVDatabase>(w.engine.repository)->CreateQuery(&created);
  CComQIPtr<IHVQuery> q(created);
  q->put_Command(command);
  q->BeginSearch(VARIANT_TRUE);
  for (auto _ : state) {
    Search_Status s{};
    for (int i = 0; i < 100; ++i) q->UpdateSearchStatus(&s);
  }
}
BENCHMARK(HundredPolls)->Unit(benchmark::kMillisecond)->UseRealTime();
}
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete repoclient::testing::shared;
  return 0;
}
