// The statements the store keeps with its connection: each Statement of
// a text in use at once has its own, a kept one comes back reset with no
// bindings, and no other connection is ever handed one of the store's.
#include <gtest/gtest.h>

#include <vector>

#include "hvtesting/temp_dir.h"
#include "localengine/store.h"
#include "sqlite_statement.h"

namespace localengine {
namespace {

class StoreStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    store = Store::Open(dir.path(), true);
    store->WithDatabase([](sqlite3* db) {
      Statement(db, "CREATE TABLE numbers(x INTEGER)").Step();
      Statement(db, "INSERT INTO numbers VALUES (1), (2), (3)").Step();
    });
  }
  hv::test::TempDir dir;
  std::unique_ptr<Store> store;
};

constexpr const char* kAll = "SELECT x FROM numbers ORDER BY x";

std::vector<int64_t> All(sqlite3* db) {
  Statement s(db, kAll);
  std::vector<int64_t> out;
  while (s.Step()) out.push_back(s.Int(0));
  return out;
}

TEST_F(StoreStatements, TextsInUseAtOnceEachStepTheirOwnRows) {
  store->WithDatabase([](sqlite3* db) {
    Statement outer(db, kAll);
    std::vector<int64_t> seen;
    while (outer.Step()) {
      seen.push_back(outer.Int(0));
      // The same text while the outer one is half way through.
      EXPECT_EQ((std::vector<int64_t>{1, 2, 3}), All(db));
    }
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3}), seen);
  });
  // Left half way: the kept statement starts from the first row again.
  store->WithDatabase([](sqlite3* db) {
    Statement s(db, kAll);
    ASSERT_TRUE(s.Step());
  });
  store->WithDatabase([](sqlite3* db) { EXPECT_EQ((std::vector<int64_t>{1, 2, 3}), All(db)); });
}

TEST_F(StoreStatements, AKeptStatementComesBackWithoutItsBindings) {
  constexpr const char* kEcho = "SELECT ?";
  store->WithDatabase([&](sqlite3* db) {
    Statement s(db, kEcho);
    s.Bind(1, int64_t{42});
    ASSERT_TRUE(s.Step());
    EXPECT_EQ(42, s.Int(0));
  });
  store->WithDatabase([&](sqlite3* db) {
    Statement s(db, kEcho);
    ASSERT_TRUE(s.Step());
    EXPECT_TRUE(s.IsNull(0));
  });
}

TEST_F(StoreStatements, AnotherConnectionNeverGetsTheStoresStatements) {
  // Warm the store's cache with the text, then run the same text on a
  // connection of its own, where it names that connection's own table.
  store->WithDatabase([](sqlite3* db) { All(db); });
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((dir.path() / "engine.db").c_str(), &other));
  store->WithDatabase([&](sqlite3*) {
    Statement(other, "CREATE TEMP TABLE numbers(x INTEGER)").Step();
    Statement(other, "INSERT INTO numbers VALUES (7)").Step();
    EXPECT_EQ((std::vector<int64_t>{7}), All(other));
  });
  sqlite3_close(other);
  store->WithDatabase([](sqlite3* db) { EXPECT_EQ((std::vector<int64_t>{1, 2, 3}), All(db)); });
}

}  // namespace
}  // namespace localengine
