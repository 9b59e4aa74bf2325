// libFuzzer target: the query language's parser and compiler.  Every text
// either fails with a QueryError or compiles into a statement that SQLite
// prepares, with exactly one bound value per placeholder (a compiled query
// that SQLite refuses, or whose placeholders and values differ, aborts).
#include <sqlite3.h>

#include <cstdlib>
#include <string_view>

#include "hvtesting/temp_dir.h"
#include "localengine/rights.h"
#include "localengine/store.h"
#include "query/query_compiler.h"
#include "query/query_parser.h"

namespace {

struct Setup {
  sqlite3* db = nullptr;
  int64_t repository = 0;
};

Setup& Fuzz() {
  static hv::test::TempDir dir("query-fuzz");
  static Setup setup = [] {
    Setup made;
    {
      auto store = localengine::Store::Open(dir.path(), true);
      made.repository = store->AddRepository("Repo", "Repo").id;
    }
    sqlite3_open((dir.path() / "engine.db").c_str(), &made.db);
    // A field of each type, named as the seeds name them.
    sqlite3_exec(made.db,
                 "INSERT INTO fields(repository, name, type) SELECT id, f.n, f.t FROM repositories, "
                 "(SELECT 'Title' AS n, 'S' AS t UNION ALL SELECT 'Kind', 'L' UNION ALL SELECT 'Amount', 'N' "
                 "UNION ALL SELECT 'Count', 'I' UNION ALL SELECT 'Small', 'H' UNION ALL SELECT 'Due', 'D' "
                 "UNION ALL SELECT 'Stamp', 'A' UNION ALL SELECT 'At', 'T' UNION ALL SELECT 'Data', 'B') f",
                 nullptr, nullptr, nullptr);
    localengine::query::RegisterFunctions(made.db);
    // Compiled queries keep the rows their caller may browse.
    localengine::InstallRightsFunctions(made.db);
    return made;
  }();
  return setup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup& setup = Fuzz();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    localengine::query::ParsedQuery parsed = localengine::query::Parse(text);
    localengine::query::CompiledQuery compiled =
        localengine::query::Compile(parsed, setup.db, setup.repository, 100001);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(setup.db, compiled.sql.c_str(), -1, &s, nullptr) != SQLITE_OK) std::abort();
    if (sqlite3_bind_parameter_count(s) != static_cast<int>(compiled.bindings.size())) std::abort();
    sqlite3_finalize(s);
  } catch (const localengine::query::QueryError&) {
  }
  return 0;
}
