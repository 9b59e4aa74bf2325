// Contents listings read ahead: the next window of a continuation, read in
// the background while the client reads the last one, is the window a new
// read gives, in either direction and order; a change between windows
// (by the engine or another writer) makes the next window read afresh.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "handlers/listing.h"

namespace localengine::testing {
namespace {

constexpr int kRows = 1000, kWindow = 100;

class ListingTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Start();
    cookie_ = "sesstoken=" + engine->sessions().Create(alice.id, alice.name, repository.id, alice.administrator).token;
    Request create = Make("LOCK", "/Big", "");
    create.headers.push_back({"X-HV-CreateEntry", "folder"});
    ASSERT_EQ(engine->Handle(create).status, 200);
    // Documents e0000... created three to a second, so that the creation
    // order ties and goes by id within a second.
    ASSERT_EQ(Sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(kRows - 1) +
                  ") INSERT INTO entries(repository, parent, name, type, guid, created, modified) "
                  "SELECT repository, id, printf('e%04d', i), -2, printf('g-%d', i), 1000 + i / 3, i "
                  "FROM n, (SELECT repository, id FROM entries WHERE name = 'Big')"),
              "");
  }

  // Runs SQL on another connection of the engine's database, as another
  // writer would; the error text, empty on success.
  std::string Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    std::string failure;
    if (sqlite3_open((dir.path() / "engine.db").c_str(), &db) != SQLITE_OK) failure = "cannot open";
    sqlite3_busy_timeout(db, 10000);
    char* error = nullptr;
    if (failure.empty() && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
      failure = error ? error : "failed";
    sqlite3_free(error);
    sqlite3_close(db);
    return failure;
  }

  Request Make(const std::string& verb, const std::string& path, const std::string& query) {
    Request r;
    r.verb = verb;
    r.path = path;
    r.query = query;
    r.target = "/hv" + path + (query.empty() ? "" : "?" + query);
    r.headers.push_back({"Cookie", cookie_});
    return r;
  }

  struct Order {
    const char* column;  // the sort column's element
    bool ascending;
  };

  // The window [first, first + kWindow) of /Big (to `last` inclusive when
  // given): of continuation `continuation` ("" opens one, null none).
  Reply Window(int first, Order order, const std::string* continuation, const std::string& last = "") {
    std::string query;
    if (continuation) query = continuation->empty() ? "continue=T" : "continuationguid=" + *continuation + "&continue=T";
    Request r = Make("XREPORT", "/Big", query);
    r.headers.push_back({"Content-Type", "text/xml"});
    r.body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><HV:browse "
                         "xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\" xmlns:D=\"DAV:\"><HV:columns>"
                         "<HV:column_id/><HV:column_name/><HV:column_created/></HV:columns><HV:sortby><") +
             order.column + "/></HV:sortby><HV:sortasc>" + (order.ascending ? "T" : "F") +
             "</HV:sortasc><HV:includeshortcuts>T</HV:includeshortcuts><HV:window>" + std::to_string(first) + "," +
             (last.empty() ? std::to_string(first + kWindow - 1) : last) + "</HV:window><HV:depth>1</HV:depth></HV:browse>";
    r.bodyLength = r.body.size();
    return engine->Handle(r);
  }

  // Opens a continuation with the window at `first`; its id.
  std::string Open(int first, Order order) {
    const std::string none;
    Reply opened = Window(first, order, &none);
    EXPECT_EQ(opened.status, 200);
    return std::string(opened.Header("X-HV-ContinuationGUID").value_or(""));
  }

  // The window of the continuation and, read without one, the same window
  // as a new read gives it: the same bytes (rows and total).
  void ExpectAsNew(const std::string& continuation, int first, Order order, const std::string& what) {
    Reply listed = Window(first, order, &continuation);
    Reply fresh = Window(first, order, nullptr);
    ASSERT_EQ(listed.status, 200) << what;
    ASSERT_EQ(fresh.status, 200) << what;
    EXPECT_EQ(listed.body, fresh.body) << what << ", window at " << first;
  }

  std::string cookie_;
};

TEST_F(ListingTest, WindowsReadAheadAreTheWindowsANewReadGives) {
  const Order byName{"HV:column_displayname", true}, byNameDown{"HV:column_displayname", false},
      byCreated{"HV:column_created", true}, byCreatedDown{"HV:column_created", false};
  std::vector<int> forward, backward;
  for (int first = 0; first < kRows; first += kWindow) forward.push_back(first);
  backward.assign(forward.rbegin(), forward.rend());
  struct Case {
    const char* what;
    Order order;
    std::vector<int> windows;  // the first opens the continuation
    bool readAhead;            // most windows come from reads made ahead
  } cases[] = {
      {"by name, forward", byName, forward, true},
      {"by name, backward", byName, backward, true},
      {"by name descending, backward", byNameDown, backward, true},
      {"by creation (ties by id), forward", byCreated, forward, true},
      {"by creation descending, backward", byCreatedDown, backward, true},
      {"by name, jumping", byName, {0, 500, 200, 900, 100, 700}, false},
  };
  for (const Case& c : cases) {
    const uint64_t before = WindowsServedAhead(*engine);
    const std::string continuation = Open(c.windows.front(), c.order);
    ASSERT_FALSE(continuation.empty()) << c.what;
    for (size_t i = 1; i < c.windows.size(); ++i) ExpectAsNew(continuation, c.windows[i], c.order, c.what);
    const uint64_t ahead = WindowsServedAhead(*engine) - before;
    // The second window shows the direction; each after it was read ahead.
    if (c.readAhead) {
      EXPECT_GE(ahead, c.windows.size() - 2) << c.what;
    }
  }
}

TEST_F(ListingTest, AChangeBetweenWindowsMakesTheNextOneReadAfresh) {
  const Order byName{"HV:column_displayname", true};
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"a document added by the engine",
       [&] {
         Request create = Make("LOCK", "/Big/e0150x", "");
         create.headers.push_back({"X-HV-CreateEntry", "document"});
         ASSERT_EQ(engine->Handle(create).status, 200);
       }},
      {"an entry renamed by another writer",
       [&] { ASSERT_EQ(Sql("UPDATE entries SET name = 'zz' || name WHERE name = 'e0010'"), ""); }},
      {"an entry removed by another writer", [&] { ASSERT_EQ(Sql("DELETE FROM entries WHERE name = 'e0020'"), ""); }},
  };
  for (const Case& c : cases) {
    const std::string continuation = Open(0, byName);
    ExpectAsNew(continuation, 100, byName, c.what);
    // The window at 200 is being read ahead now; the change moves its rows
    // and the total.
    c.change();
    const uint64_t before = WindowsServedAhead(*engine);
    ExpectAsNew(continuation, 200, byName, c.what);
    EXPECT_EQ(WindowsServedAhead(*engine), before) << c.what;
    // Read ahead again from the new state.
    ExpectAsNew(continuation, 300, byName, c.what);
    EXPECT_EQ(WindowsServedAhead(*engine), before + 1) << c.what;
  }
}

TEST_F(ListingTest, AWindowToTheLargestRowIsEveryRowFromItsFirst) {
  // A last row this large makes a count that overflows when added to the
  // window's start: the window still runs to the end of the listing.
  const std::string last = std::to_string(INT64_MAX);
  for (const Order order : {Order{"HV:column_displayname", true}, Order{"HV:column_created", true}}) {
    const std::string continuation = Open(0, order);
    ASSERT_FALSE(continuation.empty()) << order.column;
    Reply listed = Window(5, order, &continuation, last);
    Reply fresh = Window(5, order, nullptr, last);
    Reply all = Window(5, order, nullptr, "-1");
    ASSERT_EQ(listed.status, 200) << order.column;
    EXPECT_TRUE(listed.body == all.body) << order.column;
    EXPECT_TRUE(fresh.body == all.body) << order.column;
  }
}

}  // namespace
}  // namespace localengine::testing
