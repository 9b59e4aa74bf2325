// Reading an entry tree never writes: a repository has its root from the
// start (and a database whose trees were rooted on first use gets the
// missing roots when it is opened), so a path resolves on the store's
// query-only reading connection as on the main one.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "handlers/entry_tree.h"
#include "hvtesting/temp_dir.h"
#include "localengine/store.h"

namespace localengine {
namespace {

TEST(TreeRoot, PathsResolveOnTheReadingConnection) {
  const struct {
    const char* what;
    bool rootedOnFirstUse;  // the root was left out, as older engines did
  } cases[] = {
      {"a new repository", false},
      {"a repository of an older database", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hv::test::TempDir dir;
    auto store = Store::Open(dir.path(), true);
    const int64_t repository = store->AddRepository("Repo", "Repo").id;
    if (c.rootedOnFirstUse) {
      store->WithDatabase([](sqlite3* db) {
        ASSERT_EQ(sqlite3_exec(db, "DELETE FROM entries", nullptr, nullptr, nullptr), SQLITE_OK);
      });
      store.reset();
      store = Store::Open(dir.path(), false);
    }
    std::optional<int64_t> root, missing;
    ASSERT_NO_THROW(store->WithReader([&](sqlite3* db) {
      root = ResolveEntryId(db, repository, "/");
      missing = ResolveEntryId(db, repository, "/Nothing");
    }));
    ASSERT_TRUE(root.has_value());
    EXPECT_FALSE(missing.has_value());
    // The main connection finds the same root; none was added by the reads.
    store->WithDatabase([&](sqlite3* db) {
      EXPECT_EQ(ResolveEntryId(db, repository, "/"), root);
      sqlite3_stmt* s = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM entries", -1, &s, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
      EXPECT_EQ(sqlite3_column_int64(s, 0), 1);
      sqlite3_finalize(s);
    });
  }
}

}  // namespace
}  // namespace localengine
