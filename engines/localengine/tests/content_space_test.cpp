// Space given back: contents nothing holds any more go after the change
// that let them go, and what a kill left behind goes at the next start.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "localengine/content_store.h"
#include "sqlite_statement.h"

namespace localengine::testing {
namespace {

class ContentSpaceTest : public EngineTest {
 protected:
  void LogIn() {
    cookie_ = "sesstoken=" + engine->sessions().Create(alice.id, alice.name, repository.id, true).token;
  }
  RawReply Send(const std::string& verb, const std::string& target, const std::string& headers = "",
                const std::string& body = "") {
    return Exchange(port, verb + " " + target + " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie_ + "\r\n" + headers +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // Body files in the content store.
  size_t Bodies() {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir / "content", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      n += it->is_regular_file() && it->path().filename().string().size() == 16;
    return n;
  }
  int64_t Rows(const char* sql) {
    return engine->store().WithDatabase([&](sqlite3* db) {
      Statement s(db, sql);
      return s.Step() ? s.Int(0) : -1;
    });
  }
  std::string cookie_;
};

TEST_F(ContentSpaceTest, ContentsGoOnceNothingHoldsThem) {
  Start();
  LogIn();
  const std::string body(100 * 1024, 'b');
  ASSERT_EQ(Send("LOCK", "/hv/A", "X-HV-CreateEntry: document\r\n").status, 200);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Send("PUT", "/hv/A", "", body).status, 200);
  // One document uploaded three times holds one copy.
  EXPECT_EQ(Bodies(), 1u);
  EXPECT_EQ(Rows("SELECT count(*) FROM contents"), 1);

  // A copy shares the content: replacing the original's keeps it.
  ASSERT_EQ(Send("COPY", "/hv/A", "Destination: /B\r\n").status, 200);
  ASSERT_EQ(Send("PUT", "/hv/A", "", body + "2").status, 200);
  EXPECT_EQ(Bodies(), 2u);
  // So does a version that kept it.
  engine->store().WithDatabase([&](sqlite3* db) {
    Statement s(db,
                "INSERT INTO versions(entry, number, created, creator_sid, color, content) "
                "SELECT id, 1, 0, '', 0, content FROM entries WHERE name = 'B'");
    s.Step();
  });
  ASSERT_EQ(Send("PUT", "/hv/B", "", body + "3").status, 200);
  EXPECT_EQ(Bodies(), 3u);

  // Deleting the documents into the recycle bin keeps their contents;
  // purging them (and with B its version) frees everything.
  ASSERT_LT(Send("DELETE", "/hv/A").status, 300);
  EXPECT_EQ(Bodies(), 3u);
  ASSERT_LT(Send("DELETE", "/hv/+HV/recyclebin/all").status, 300);
  EXPECT_EQ(Bodies(), 2u);
  ASSERT_LT(Send("DELETE", "/hv/B").status, 300);
  EXPECT_EQ(Bodies(), 2u);
  ASSERT_LT(Send("DELETE", "/hv/+HV/recyclebin/all").status, 300);
  EXPECT_EQ(Bodies(), 0u);
  EXPECT_EQ(Rows("SELECT count(*) FROM contents"), 0);
  EXPECT_EQ(Rows("SELECT count(*) FROM released_contents"), 0);
  // And the store takes new files again.
  ASSERT_EQ(Send("LOCK", "/hv/C", "X-HV-CreateEntry: document\r\n").status, 200);
  ASSERT_EQ(Send("PUT", "/hv/C", "", body).status, 200);
  EXPECT_EQ(Bodies(), 1u);
  EXPECT_EQ(engine->store().IntegrityCheck(), "ok");
}

TEST_F(ContentSpaceTest, WhatAKillLeftIsCollectedAtStart) {
  uint64_t held = 0, unheld = 0;
  {
    auto store = Store::Open(dir.path(), false);
    held = store->AddContent(repository.id, "held").id;
    unheld = store->AddContent(repository.id, "let go").id;
    store->WithDatabase([&](sqlite3* db) {
      Statement s(db, "UPDATE entries SET content = ? WHERE parent IS NULL");
      s.Bind(1, static_cast<int64_t>(held)).Step();
    });
    // A body whose row a removal had committed away, and a request body
    // that was being read.
    ContentStore(dir / "content").Put(4242, "orphan");
    std::filesystem::create_directories(dir / "tmp");
    WriteFile(dir / "tmp" / ".tmp-0123456789abcdef", "half a body");
  }
  Start();
  EXPECT_TRUE(engine->store().FindContent(held).has_value());
  EXPECT_FALSE(engine->store().FindContent(unheld).has_value());
  EXPECT_TRUE(std::filesystem::exists(engine->store().ContentPath(held)));
  EXPECT_FALSE(std::filesystem::exists(engine->store().ContentPath(unheld)));
  EXPECT_FALSE(std::filesystem::exists(engine->store().ContentPath(4242)));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
}

}  // namespace
}  // namespace localengine::testing
