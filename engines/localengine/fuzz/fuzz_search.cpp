// libFuzzer target: the search command language's parser and the search it
// runs.  Every command either fails with a SearchSyntaxError or runs over a
// small index without a database error (a statement or an FTS5 expression
// that SQLite refuses aborts).  The first byte picks the fuzzy mode.
#include <sqlite3.h>

#include <cstdlib>
#include <string_view>

#include "hvtesting/temp_dir.h"
#include "localengine/store.h"
#include "search/search_index.h"
#include "search/search_parser.h"

namespace {

// The first non-empty input builds a small store in a temporary folder, and later inputs of the
// process search that same data over one SQLite connection. An input's first byte sets the fuzzy
// options and the date format; the rest is the command text, parsed and then run.
struct Setup {
  sqlite3* db = nullptr;
  int64_t repository = 0;
};

Setup& Fuzz() {
  static hv::test::TempDir dir("search-fuzz");
  static Setup setup = [] {
    Setup made;
    {
      // The inner block drops the store before the plain connection opens the same database file.
      auto store = localengine::Store::Open(dir.path(), true);
      made.repository = store->AddRepository("Repo", "Repo").id;
    }
    sqlite3_open((dir.path() / "engine.db").c_str(), &made.db);
    sqlite3_exec(made.db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
    // The new entry hangs under the root (parent IS NULL), and max(id) then picks it to carry the
    // field value and the search row.
    std::string fill =
        "INSERT INTO fields(repository, name, type) VALUES(" + std::to_string(made.repository) +
        ", 'Title', 'S'), (" + std::to_string(made.repository) +
        ", 'Due', 'D');"
        "INSERT INTO entries(repository, parent, name, type, guid, created, modified) SELECT r.id, e.id, 'Report "
        "on apples', -2, 'g1', 0, 0 FROM repositories r JOIN entries e ON e.repository = r.id AND e.parent IS NULL;"
        "INSERT INTO entry_field_values(entry, field, position, value) SELECT max(e.id), f.id, 0, 'Orchard Tue, 01 "
        "Feb 2000' FROM entries e, fields f WHERE f.name = 'Title';"
        "INSERT INTO search_rows(entry, page, field, body) SELECT max(id), NULL, 0, 'pears and plums, e-mail 42' "
        "FROM entries;";
    // Stops at once if the tables no longer fit these inserts, as searches over missing rows would
    // test little.
    if (sqlite3_exec(made.db, fill.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    return made;
  }();
  return setup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Must come before the reads of data[0].
  if (size == 0) return 0;
  Setup& setup = Fuzz();
  localengine::search::Fuzzy fuzzy;
  // Byte 0x85 (133) gives mode 1, percent 83, letters 1 and, its high bit being set, DD/MM/YYYY.
  fuzzy.mode = data[0] % 3;
  fuzzy.percent = 50 + data[0] % 50;
  fuzzy.letters = data[0] % 4;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::unique_ptr<localengine::search::SearchNode> command;
  try {
    command = localengine::search::Parse(text, (data[0] & 0x80) ? "DD/MM/YYYY" : "");
  } catch (const localengine::search::SearchSyntaxError&) {
    return 0;
  }
  localengine::search::RunLimits limits;
  // Set after parsing, so only the search counts against it.
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  try {
    localengine::search::RunSearch(setup.db, setup.repository, *command, fuzzy, true, limits);
  } catch (const localengine::StoreError&) {
    // The abort makes libFuzzer report and keep the input.
    std::abort();
  } catch (const localengine::search::SearchStopped&) {
  }
  return 0;
}
