// The search index kept by the changes it follows, and the search
// operations: started, polled, cancelled and ended, many at once, each
// session's own, with nothing left running after a cancel or an end.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <future>
#include <thread>

#include "engine_fixture.h"
#include "handlers/search.h"
#include "hvutf16.h"
#include "search/search_index.h"
#include "sqlite_statement.h"

namespace localengine::testing {
namespace {

class SearchTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Start();
    cookie_ = Cookie(alice);
  }

  std::string Cookie(const Account& account) {
    return "sesstoken=" + engine->sessions().Create(account.id, account.name, repository.id, account.administrator).token;
  }

  std::string Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    std::string failure;
    if (sqlite3_open((dir.path() / "engine.db").c_str(), &db) != SQLITE_OK) failure = "cannot open";
    sqlite3_busy_timeout(db, 10000);
    sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
    char* error = nullptr;
    if (failure.empty() && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
      failure = error ? error : "failed";
    sqlite3_free(error);
    sqlite3_close(db);
    return failure;
  }
  // The one value of a query, as text.
  std::string Value(const std::string& sql) {
    std::string out;
    engine->store().WithReader([&](sqlite3* db) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW &&
          sqlite3_column_text(s, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      sqlite3_finalize(s);
      return 0;
    });
    return out;
  }

  Reply Send(const std::string& verb, const std::string& path, const std::string& body = "",
             const std::string& cookie = "") {
    Request r;
    r.verb = verb;
    r.path = path;
    size_t q = path.find('?');
    if (q != std::string::npos) {
      r.path = path.substr(0, q);
      r.query = path.substr(q + 1);
    }
    r.target = "/hv" + path;
    r.headers.push_back({"Cookie", cookie.empty() ? cookie_ : cookie});
    if (!body.empty()) {
      r.headers.push_back({"Content-Type", "text/xml"});
      r.body = body;
      r.bodyLength = body.size();
    }
    return engine->Handle(r);
  }

  // Starts `command`; the operation's id ("" when the start failed).
  std::string Begin(const std::string& command, bool wait, int fuzzy = 0, int letters = 0) {
    Reply r = Send("SEARCH", "/+HV/search/execute",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:searchrequest xmlns:D=\"DAV:\" "
                   "xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"><HV:fuzzy-search>" +
                       std::to_string(fuzzy) + "</HV:fuzzy-search><HV:fuzzy-letter-number>" + std::to_string(letters) +
                       "</HV:fuzzy-letter-number><HV:query>" + command + "</HV:query><HV:wait-until-finished>" +
                       (wait ? "1" : "0") + "</HV:wait-until-finished></D:searchrequest>");
    EXPECT_EQ(200, r.status);
    size_t open = r.body.find("<HV:opid>");
    if (open == std::string::npos) return "";
    open += 9;
    return r.body.substr(open, r.body.find('<', open) - open);
  }
  // The text of the element `tag` of an XML body (the root too, whose
  // start tag holds the namespaces).
  std::string Element(const std::string& body, const std::string& tag) {
    size_t close = body.find("</" + tag + ">");
    if (close == std::string::npos) return "<none>";
    size_t open = body.rfind('>', close);
    return body.substr(open + 1, close - open - 1);
  }
  // The operation's hit count once it finished.
  std::string Hits(const std::string& id) {
    for (int tries = 0; tries < 100000; ++tries) {
      Reply poll = Send("GET", "/+HV/op/" + id);
      if (Element(poll.body, "HV:percent") == "100" || Element(poll.body, "HV:errorcode") != "0") break;
    }
    return Element(Send("GET", "/+HV/search/hitcount/" + id + "?docid=-1").body, "HV:hit-count");
  }
  std::string Integrity() { return Sql("INSERT INTO search_index(search_index) VALUES('integrity-check')"); }

  std::string cookie_;
};

TEST_F(SearchTest, TheIndexFollowsNamesFieldsPagesAndRemovals) {
  const std::string repo = std::to_string(repository.id);
  ASSERT_EQ("", Sql("INSERT INTO entries(repository, parent, name, type, guid, created, modified) SELECT " + repo +
                    ", id, 'Quarterly orchard report', -2, 'g1', 0, 0 FROM entries WHERE parent IS NULL AND "
                    "repository = " + repo + ";"
                    "INSERT INTO fields(repository, name, type) VALUES(" + repo + ", 'Client', 'S');"
                    "INSERT INTO entry_field_values(entry, field, position, value) SELECT e.id, f.id, 0, 'Zenith' "
                    "FROM entries e, fields f WHERE e.name LIKE 'Quarterly%';"
                    "INSERT INTO pages(entry, position, page_key) SELECT id, 1, 'pk1' FROM entries WHERE name LIKE "
                    "'Quarterly%';"));
  EXPECT_EQ("1", Hits(Begin("orchard", true)));
  EXPECT_EQ("1", Hits(Begin("zenith", true)));
  // A page text put through the page's change.
  const int64_t entry = std::stoll(Value("SELECT id FROM entries WHERE name LIKE 'Quarterly%'"));
  const int64_t page = std::stoll(Value("SELECT id FROM pages WHERE page_key = 'pk1'"));
  ContentRecord text = engine->store().AddContent(repository.id, "\xFF\xFE" + hv::ToUtf16Le(L"plums and more plums"));
  engine->store().WithDatabase([&](sqlite3* db) {
    search::IndexPageText(db, engine->store(), entry, page, text);
    return 0;
  });
  EXPECT_EQ("2", Hits(Begin("plums", true)));
  engine->store().WithDatabase([&](sqlite3* db) {
    search::IndexPageText(db, engine->store(), entry, page, std::nullopt);
    return 0;
  });
  EXPECT_EQ("0", Hits(Begin("plums", true)));
  // Renamed, the value changed: the old words are gone.
  ASSERT_EQ("", Sql("UPDATE entries SET name = 'Annual grove report' WHERE name LIKE 'Quarterly%';"
                    "UPDATE entry_field_values SET value = 'Nadir';"));
  EXPECT_EQ("0", Hits(Begin("orchard OR zenith", true)));
  EXPECT_EQ("2", Hits(Begin("grove OR nadir", true)));
  EXPECT_EQ("", Integrity());
  // Removed, nothing of it stays in the index.
  ASSERT_EQ("", Sql("DELETE FROM entries WHERE name LIKE 'Annual%'"));
  EXPECT_EQ("0", Value("SELECT count(*) FROM search_rows WHERE entry = " + std::to_string(entry)));
  EXPECT_EQ("0", Hits(Begin("grove OR nadir", true)));
  EXPECT_EQ("", Integrity());
}

// Words fold alike in the index and in commands, case and diacritics in
// every script; quotes and dashes are no part of a word.
TEST_F(SearchTest, WordsFoldForEveryScriptInTheIndexAndTheCommand) {
  const std::string repo = std::to_string(repository.id);
  ASSERT_EQ("", Sql("INSERT INTO entries(repository, parent, name, type, guid, created, modified) SELECT " + repo +
                    ", r.id, n.name, -2, 'g-' || n.name, 0, 0 FROM entries r, (SELECT 'MÜLLER GmbH' AS name UNION ALL "
                    "SELECT '\xE2\x80\x9C" "stop\xE2\x80\x9D sign' UNION ALL SELECT 'ΣΟΦΙΑ Привет' UNION ALL "
                    "SELECT 'Crème brûlée' UNION ALL SELECT 'long\xE2\x80\x94" "dash') n WHERE r.parent IS NULL AND "
                    "r.repository = " + repo));
  struct Case {
    const char* command;
    const char* hits;
  } cases[] = {
      {"müller", "1"}, {"MULLER", "1"}, {"stop", "1"},   {"σοφια", "1"},       {"ПРИВЕТ", "1"},
      {"creme", "1"},  {"BRÛLÉE", "1"}, {"dash", "1"},   {"\"long dash\"", "2"}, {"gmbh", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(c.hits, Hits(Begin(c.command, true)));
  }
}

// A folder of the schema before the index folded every script and the
// accounts took the repository's SID form: its index is made again, its
// stored SIDs of the engine's accounts take the new form, others stay.
TEST(SearchIndexMigration, AnOlderFolderIsIndexedAgainAndItsSidsFollow) {
  hv::test::TempDir dir("migration");
  int64_t account = 0;
  {
    auto store = Store::Open(dir.path(), true);
    store->SetMeta("sid-authority", "11-22-33");
    const Repository repository = store->AddRepository("Repo", "Repo");
    account = store->AddAccount("alice", "s3cret", true, "", 1000).id;
    const std::string old = "S-1-5-21-11-22-33-" + std::to_string(1000 + account);
    store->WithDatabase([&](sqlite3* db) {
      const std::string sql =
          "INSERT INTO entries(repository, parent, name, type, guid, created, modified) SELECT " +
          std::to_string(repository.id) + ", id, 'MÜLLER', -2, 'g', 0, 0 FROM entries WHERE parent IS NULL;"
          "INSERT INTO entry_aces(entry, position, trustee, scope, allowed, denied) SELECT id, 0, '" + old +
          "', 3, 1, 0 FROM entries WHERE parent IS NULL;"
          "INSERT INTO entry_aces(entry, position, trustee, scope, allowed, denied) SELECT id, 1, "
          "'S-1-5-21-9-9-9-" + std::to_string(1000 + account) + "', 3, 1, 0 FROM entries WHERE parent IS NULL;"
          "INSERT INTO watermarks(owner, text) VALUES(lower('" + old + "'), 'w');"
          "DROP TABLE search_terms; DROP TABLE search_index;"
          "CREATE VIRTUAL TABLE search_index USING fts5(body, content='search_rows', content_rowid='id', tokenize='ascii');"
          "CREATE VIRTUAL TABLE search_terms USING fts5vocab(search_index, 'row');"
          "INSERT INTO search_index(search_index) VALUES('rebuild');"
          "ALTER TABLE activities DROP COLUMN browse; ALTER TABLE activities DROP COLUMN browse2;"
          "PRAGMA user_version=24;";
      EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
      return 0;
    });
  }
  auto store = Store::Open(dir.path(), false);
  EXPECT_EQ(Store::kSchemaVersion, store->SchemaVersion());
  std::vector<std::string> values;
  store->WithDatabase([&](sqlite3* db) {
    for (const char* sql : {"SELECT trustee FROM entry_aces ORDER BY position", "SELECT owner FROM watermarks",
                            "SELECT count(*) FROM search_index WHERE search_index MATCH 'muller'"}) {
      Statement s(db, sql);
      while (s.Step()) values.push_back(s.Text(0));
    }
    return 0;
  });
  const std::string made = "S-1-9-12246189-11-22-33-0-" + std::to_string(account);
  EXPECT_EQ(values, (std::vector<std::string>{made, "S-1-5-21-9-9-9-" + std::to_string(1000 + account), made, "1"}));
  EXPECT_EQ(std::optional<int64_t>(account), AccountOfSidText("11-22-33", "s" + made.substr(1)));
  EXPECT_EQ(std::nullopt, AccountOfSidText("11-22-33", "S-1-5-21-11-22-33-" + std::to_string(1000 + account)));
}

// A poll of a search that ends while the poll waits is answered as
// finished, not left for the caller's next poll.
TEST_F(SearchTest, APollOfASearchThatEndsMeanwhileTellsItFinished) {
  // A wait no loaded or sanitized run outlasts; the poll returns at the
  // search's end all the same.
  engine.reset();
  EngineOptions options = Options();
  options.searchPollWait = std::chrono::seconds(60);
  Start(std::move(options));
  cookie_ = Cookie(alice);
  std::string id;
  std::future<Reply> poll;
  engine->store().WithReader([&](sqlite3*) {
    // Its worker waits for the reading connection this test holds.
    id = Begin("anything", false);
    poll = std::async(std::launch::async, [&] { return Send("GET", "/+HV/op/" + id); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
  });
  const Reply r = poll.get();
  EXPECT_EQ("100", Element(r.body, "HV:percent"));
  EXPECT_EQ("0", Element(r.body, "HV:errorcode"));
}

// A search registers its functions on the reading connection once: the
// statements kept prepared there stay prepared (a function registered
// again would make each be prepared anew).
TEST_F(SearchTest, ASearchKeepsTheReadersPreparedStatements) {
  auto reprepared = [&] {
    return engine->store().WithReader([&](sqlite3* db) {
      Statement s(db, "SELECT count(*) FROM entries");
      s.Step();
      return sqlite3_stmt_status(s.get(), SQLITE_STMTSTATUS_REPREPARE, 0);
    });
  };
  Hits(Begin("anything", true));
  const int before = reprepared();
  for (int k = 0; k < 3; ++k) Hits(Begin("anything OR other", true));
  EXPECT_EQ(before, reprepared());
}

// A search's requests (with its listing), run again, prepare no statement
// on the reading connection: every statement of the road is kept prepared (the
// authorizer is asked only while a statement is compiled).
TEST_F(SearchTest, ASearchRunAgainPreparesNothing) {
  const std::string repo = std::to_string(repository.id);
  ASSERT_EQ("", Sql("INSERT INTO entries(repository, parent, name, type, guid, created, modified) SELECT " + repo +
                    ", id, 'ledger of plums', -2, 'g1', 0, 0 FROM entries WHERE parent IS NULL AND repository = " +
                    repo));
  static std::atomic<int> compiled{0};
  auto count = [](void*, int, const char*, const char*, const char*, const char*) {
    ++compiled;
    return SQLITE_OK;
  };
  engine->store().WithReader([&](sqlite3* db) { return sqlite3_set_authorizer(db, count, nullptr); });
  auto road = [&] {
    const std::string id = Begin("plums", true);
    EXPECT_EQ("1", Hits(id));
    EXPECT_EQ("1", Element(Send("GET", "/+HV/search/stats/" + id + "?docid=-1").body, "HV:doc-count"));
    EXPECT_EQ(200, Send("XREPORT", "/+HV/search/result/" + id,
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><HV:browse "
                        "xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"><HV:columns><HV:column_id/>"
                        "<HV:column_hitcount/></HV:columns><HV:window>0,-1</HV:window></HV:browse>")
                       .status);
    EXPECT_EQ(204, Send("POST", "/+HV/search/end/" + id).status);
  };
  road();
  compiled = 0;
  road();
  EXPECT_EQ(0, compiled.load());
  engine->store().WithReader([&](sqlite3* db) { return sqlite3_set_authorizer(db, nullptr, nullptr); });
}

// What the statistics read of a document's pages (document_pages) follows
// every change of its pages, and equals the sums over the pages themselves.
TEST_F(SearchTest, ADocumentsPageSumsFollowItsPages) {
  const std::string repo = std::to_string(repository.id);
  const std::string root = "(SELECT id FROM entries WHERE parent IS NULL AND repository = " + repo + ")";
  ASSERT_EQ("", Sql("INSERT INTO entries(repository, parent, name, type, guid, created, modified) VALUES(" + repo +
                    ", " + root + ", 'ledger one', -2, 'a', 0, 0), (" + repo + ", " + root +
                    ", 'ledger two', -2, 'b', 0, 0);"
                    "INSERT INTO contents(id, repository, length, digest, created) VALUES(901, " + repo +
                    ", 1000, 'd1', 0), (902, " + repo + ", 300, 'd2', 0), (903, " + repo + ", 7, 'd3', 0);"));
  const std::string a = Value("SELECT id FROM entries WHERE guid = 'a'");
  const std::string b = Value("SELECT id FROM entries WHERE guid = 'b'");
  const std::string kept =
      "SELECT ifnull(group_concat(entry || ':' || pages || ':' || image_size || ':' || text_size, ' '), '') FROM "
      "(SELECT * FROM document_pages WHERE pages > 0 ORDER BY entry)";
  const std::string summed =
      "SELECT ifnull(group_concat(entry || ':' || n || ':' || i || ':' || t, ' '), '') FROM (SELECT p.entry, count(*) n, "
      "ifnull(sum(ci.length), 0) i, ifnull(sum(ct.length), 0) t FROM pages p LEFT JOIN contents ci ON ci.id = p.image "
      "LEFT JOIN contents ct ON ct.id = p.text GROUP BY p.entry ORDER BY p.entry)";
  const std::string changes[] = {
      "INSERT INTO pages(entry, position, page_key, image, text) VALUES(" + a + ", 1, 'k1', 901, 903), (" + a +
          ", 2, 'k2', 902, NULL), (" + a + ", 3, 'k3', NULL, NULL), (" + b + ", 1, 'k4', 901, 902)",
      "UPDATE pages SET image = 902 WHERE page_key = 'k1'",
      "UPDATE pages SET text = NULL, image = NULL WHERE page_key = 'k4'",
      "UPDATE pages SET position = 9 WHERE page_key = 'k3'",
      "UPDATE pages SET entry = " + b + ", position = 2 WHERE page_key = 'k2'",
      "DELETE FROM pages WHERE page_key = 'k1'",
      "DELETE FROM pages WHERE entry = " + b,
  };
  for (const std::string& change : changes) {
    SCOPED_TRACE(change);
    ASSERT_EQ("", Sql(change));
    EXPECT_EQ(Value(summed), Value(kept));
  }
  ASSERT_EQ("", Sql("INSERT INTO pages(entry, position, page_key, image, text) VALUES(" + b + ", 1, 'k5', 901, 903);"
                    "UPDATE entries SET content = 902 WHERE guid = 'a'"));
  // The statistics of a search that finds both (a's file counted).
  const std::string id = Begin("ledger", true);
  const std::string stats = Send("GET", "/+HV/search/stats/" + id + "?docid=-1").body;
  EXPECT_EQ("2", Element(stats, "HV:doc-count"));
  EXPECT_EQ("2", Element(stats, "HV:page-count"));
  EXPECT_EQ("1000", Element(stats, "HV:img-size"));
  EXPECT_EQ("7", Element(stats, "HV:txt-size"));
  EXPECT_EQ("300", Element(stats, "HV:edoc-size"));
  const std::string ofB = Send("GET", "/+HV/search/stats/" + id + "?docid=" + b).body;
  EXPECT_EQ("1", Element(ofB, "HV:page-count"));
  EXPECT_EQ("0", Element(ofB, "HV:edoc-size"));
  // A removed document takes its sums along.
  ASSERT_EQ("", Sql("DELETE FROM entries WHERE guid = 'b'"));
  EXPECT_EQ("0", Value("SELECT count(*) FROM document_pages WHERE entry = " + b));
  // A database of the engine before: the sums are made from its pages.
  engine->Stop();
  engine.reset();
  ASSERT_EQ("", Sql("DROP TRIGGER document_pages_added; DROP TRIGGER document_pages_removed;"
                    "DROP TRIGGER document_pages_changed; DROP VIEW document_page_changes; DROP TABLE document_pages;"
                    "CREATE INDEX pages_entry_contents ON pages(entry, image, text);"
                    "ALTER TABLE activities DROP COLUMN browse; ALTER TABLE activities DROP COLUMN browse2;"
                    "PRAGMA user_version = 23"));
  Start();
  EXPECT_EQ(a + ":1:0:0", Value(kept));
  EXPECT_EQ(Value(summed), Value(kept));
}

TEST_F(SearchTest, OperationsRunSideBySideAndStopWhenCancelledOrEnded) {
  const std::string repo = std::to_string(repository.id);
  // Many entries with many different words, so a fuzzy search has work.
  ASSERT_EQ("", Sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                    "INSERT INTO entries(repository, parent, name, type, guid, created, modified) SELECT " + repo +
                    ", (SELECT id FROM entries WHERE parent IS NULL AND repository = " + repo +
                    "), printf('word%d item%d', i, i % 97), -2, printf('g%d', i), 0, 0 FROM n"));
  std::vector<std::string> ids;
  for (int k = 0; k < 6; ++k) ids.push_back(Begin("item" + std::to_string(k) + " OR word1*", false, 2, 3));
  // Each cancelled at once (whether it had finished or not): it stops.
  for (const std::string& id : {ids[0], ids[1]}) {
    EXPECT_EQ(204, Send("POST", "/+HV/cancelop/" + id).status);
    Reply poll = Send("GET", "/+HV/op/" + id);
    EXPECT_EQ(std::to_string(static_cast<int32_t>(0xC004177A)), Element(poll.body, "HV:errorcode"));
    EXPECT_EQ(400, Send("GET", "/+HV/search/hitcount/" + id + "?docid=-1").status);
  }
  // Another session does not see them.
  const std::string other = Cookie(alice);
  EXPECT_EQ(404, Send("GET", "/+HV/op/" + ids[2], "", other).status);
  EXPECT_EQ(404, Send("POST", "/+HV/search/end/" + ids[2], "", other).status);
  // Ended while it may still run: it stops too.
  EXPECT_EQ(204, Send("POST", "/+HV/search/end/" + ids[2]).status);
  EXPECT_EQ(404, Send("GET", "/+HV/op/" + ids[2]).status);
  for (size_t k = 3; k < ids.size(); ++k) EXPECT_NE("0", Hits(ids[k]));
  EXPECT_EQ(0u, RunningSearches(*engine));
  // The session's oldest give way past 16, stopped.
  for (int k = 0; k < 20; ++k) Begin("word1*", false, 2, 3);
  // The engine's end stops and waits for every one.
  engine->Stop();
  engine.reset();
  EXPECT_EQ(0u, LiveSearchWorkers());
}

TEST_F(SearchTest, TheResultListingAnswersItsWindowWithTheEndLeftOut) {
  const std::string repo = std::to_string(repository.id);
  ASSERT_EQ("", Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25) "
                    "INSERT INTO entries(repository, parent, name, type, guid, created, modified) SELECT " + repo +
                    ", (SELECT id FROM entries WHERE parent IS NULL AND repository = " + repo +
                    "), printf('hit %02d', i), -2, printf('g%d', i), 0, 0 FROM n"));
  const std::string id = Begin("hit", true);
  Reply r = Send("XREPORT", "/+HV/search/result/" + id,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><HV:browse xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">"
                 "<HV:columns><HV:column_id/><HV:column_hitcount/></HV:columns><HV:window>10,20</HV:window></HV:browse>");
  ASSERT_EQ(200, r.status);
  EXPECT_EQ("application/vnd.halvorn.lst", std::string(r.Header("Content-Type").value_or("")));
  EXPECT_FALSE(std::string(r.Header("X-HV-UUID").value_or("")).empty());
  Reply stats = Send("GET", "/+HV/search/stats/" + id + "?docid=-1");
  EXPECT_EQ("25", Element(stats.body, "HV:doc-count"));
  EXPECT_EQ(404, Send("GET", "/+HV/search/stats/s00000000000000000000000000000000").status);
  // A wrong command: the operation carries the code and the place.
  const std::string wrong = Begin("hit AND", true);
  Reply poll = Send("GET", "/+HV/op/" + wrong);
  EXPECT_EQ(std::to_string(static_cast<int32_t>(0xC00423BB)), Element(poll.body, "HV:errorcode"));
  EXPECT_NE(std::string::npos, Element(poll.body, "HV:errorstrings").find("at 8")) << poll.body;
}

TEST_F(SearchTest, HitCountsAgreeWithTheMarkedHitsAndStatisticsSumTheDocuments) {
  const std::string repo = std::to_string(repository.id);
  const std::string root = "(SELECT id FROM entries WHERE parent IS NULL AND repository = " + repo + ")";
  ASSERT_EQ("", Sql("INSERT INTO entries(repository, parent, name, type, guid, created, modified) VALUES"
                    "(" + repo + ", " + root + ", 'red apple red', -2, 'g1', 0, 0),"
                    "(" + repo + ", " + root + ", 'green apple pie', -2, 'g2', 0, 0),"
                    "(" + repo + ", " + root + ", 'red red red', -2, 'g3', 0, 0),"
                    "(" + repo + ", " + root + ", 'red folder', 0, 'g4', 0, 0);"
                    "INSERT INTO fields(repository, name, type) VALUES(" + repo + ", 'Client', 'S');"
                    "INSERT INTO entry_field_values(entry, field, position, value) SELECT e.id, f.id, 0, "
                    "CASE e.guid WHEN 'g1' THEN 'red fox' ELSE 'apple' END FROM entries e, fields f "
                    "WHERE e.guid IN ('g1', 'g2');"
                    "INSERT INTO pages(entry, position, page_key) SELECT id, 1, guid || '-1' FROM entries "
                    "WHERE guid IN ('g1', 'g3');"
                    "INSERT INTO pages(entry, position, page_key) SELECT id, 2, guid || '-2' FROM entries "
                    "WHERE guid = 'g1';"));
  const std::string g1 = Value("SELECT id FROM entries WHERE guid = 'g1'");
  struct Case {
    const char* command;
    int fuzzy, letters;
    const char* total;
    const char* documents;
  } cases[] = {
      // g1: "red apple red" + "red fox"; g2: "green apple pie" + "apple"; g3: "red red red"; g4 a folder.
      {"red", 0, 0, "7", "2"},
      {"\"red apple\"", 0, 0, "2", "1"},
      {"\"red red\"", 0, 0, "3", "1"},
      {"red AND apple", 0, 0, "4", "1"},
      {"red OR apple", 0, 0, "10", "3"},
      // g2's name is met before g1's field value: the entries come in the order of their ids all the same.
      {"fox OR pie", 0, 0, "2", "2"},
      {"apple NOT pie", 0, 0, "1", "1"},
      {"[Client] contains red", 0, 0, "1", "1"},
      {"[Client] = apple", 0, 0, "0", "1"},
      {"app*", 0, 0, "3", "2"},
      {"aple", 2, 1, "3", "2"},
      {"zebra", 0, 0, "0", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string id = Begin(c.command, true, c.fuzzy, c.letters);
    EXPECT_EQ(c.total, Hits(id));
    const std::string stats = Send("GET", "/+HV/search/stats/" + id + "?docid=-1").body;
    EXPECT_EQ(c.documents, Element(stats, "HV:doc-count"));
    // Every document's count is what its marked hits are.
    int sum = 0;
    for (const char* guid : {"g1", "g2", "g3", "g4"}) {
      const std::string doc = Value(std::string("SELECT id FROM entries WHERE guid = '") + guid + "'");
      const std::string count = Element(Send("GET", "/+HV/search/hitcount/" + id + "?docid=" + doc).body, "HV:hit-count");
      const std::string marked =
          Element(Send("GET", "/+HV/search/contexthit/" + id + "?docid=" + doc + "&start=0&num=-1").body, "HV:hit-count");
      EXPECT_EQ(count, marked) << guid;
      sum += std::stoi(count);
    }
    EXPECT_EQ(c.total, std::to_string(sum));
  }
  // The statistics sum every document's pages, and one document's alone.
  const std::string id = Begin("red", true);
  EXPECT_EQ("3", Element(Send("GET", "/+HV/search/stats/" + id + "?docid=-1").body, "HV:page-count"));
  EXPECT_EQ("2", Element(Send("GET", "/+HV/search/stats/" + id + "?docid=" + g1).body, "HV:page-count"));
  EXPECT_EQ("1", Element(Send("GET", "/+HV/search/stats/" + id + "?docid=-1").body, "HV:folder-count"));
}

}  // namespace
}  // namespace localengine::testing
