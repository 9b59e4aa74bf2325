// Copies over HTTP: a page copied or moved to another document takes its
// text's rows in the search index along, and a document's copy carries
// what the document holds (its pages with their bodies, annotations and
// index rows, its template's field values, its tags and its electronic
// file), sharing the bodies rather than writing them again.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>

#include "engine_fixture.h"
#include "hvutf16.h"
#include "search/search_index.h"

namespace localengine::testing {
namespace {

// Runs copy and move requests against a live engine and then reads the engine's own database to
// see what became of the rows. Each test first builds its source documents half by request and
// half by SQL: the entry comes from a LOCK and UNLOCK pair, while its page, contents and index row
// are put straight into the store. The requests under test then go over HTTP with one session
// cookie, and the checks compare table values or search hits by entry id. Requests and queries
// work on the same running engine, so it must be started and logged in before any helper is used.
class Copies : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Start();
    // The port is known only after Start(). LoginCookie gives an empty string unless the login is
    // answered with 207, and the fatal assertion below then keeps the test body from running.
    cookie_ = LoginCookie(port, "YWxpY2U6czNjcmV0");
    ASSERT_FALSE(cookie_.empty());
  }
  RawReply Send(const std::string& verb, const std::string& target, const std::string& headers = "") {
    return SendWithCookie(port, cookie_, verb, target, headers);
  }
  // Also runs the INSERT and UPDATE statements, which return no row and so give an empty string.
  // Several rows come back joined by ";".
  std::string Query(const std::string& sql) { return QueryValues(engine->store(), sql); }
  // A document `name` below the root with one page whose text is `text`
  // (indexed as the page's text change indexes it); its id.
  std::string Document(const std::string& name, const std::wstring& text) {
    // The checks in here are EXPECT, not ASSERT, because a fatal assertion can't be used in a
    // function that returns a value.
    RawReply made = Send("LOCK", "/hv/" + name, "X-HV-CreateEntry: document\r\n");
    EXPECT_EQ(made.status, 200);
    EXPECT_EQ(Send("UNLOCK", "/hv/" + name, "Lock-Token: " + made.Header("Lock-Token") + "\r\n").status, 200);
    const std::string id = made.Header("X-HV-ID");
    // The text is stored as UTF-16LE behind its byte order mark. With the image and the locations
    // this makes three contents for each document.
    const ContentRecord body = engine->store().AddContent(repository.id, "\xFF\xFE" + hv::ToUtf16Le(text));
    const ContentRecord image = engine->store().AddContent(repository.id, "image of " + name);
    const ContentRecord words = engine->store().AddContent(repository.id, std::string(8, '\x01'));
    Query("INSERT INTO pages(entry, position, page_key, image, text, locations) VALUES(" + id + ", 1, 'pk-" + name +
          "', " + std::to_string(image.id) + ", " + std::to_string(body.id) + ", " + std::to_string(words.id) + ")");
    const int64_t page = std::stoll(Query("SELECT id FROM pages WHERE page_key = 'pk-" + name + "'"));
    // The page was inserted by SQL, so its text is indexed by an explicit call here.
    engine->store().WithDatabase([&](sqlite3* db) {
      search::IndexPageText(db, engine->store(), std::stoll(id), page, body);
      return 0;
    });
    return id;
  }
  // The documents whose page texts the index finds `word` in.
  std::string Finding(const std::string& word) {
    // DISTINCT lists a document once however many of its pages match, and rows without a page are
    // left out. With no match group_concat gives NULL, which Query turns into an empty string.
    return Query("SELECT group_concat(entry, ',') FROM (SELECT DISTINCT r.entry FROM search_index JOIN search_rows r "
                 "ON r.id = search_index.rowid WHERE search_index MATCH '" + word +
                 "' AND r.page IS NOT NULL ORDER BY r.entry)");
  }

  std::string cookie_;
};

TEST_F(Copies, APageCopiedOrMovedTakesItsTextInTheIndexAlong) {
  const std::string a = Document("A", L"walnut tree"), b = Document("B", L"oak tree");
  EXPECT_EQ(a, Finding("walnut"));
  ASSERT_EQ(Send("XCOPYPAGE", "/hv/A?pg=1", "Destination: /B?pg=1\r\n").status, 200);
  EXPECT_EQ(a + "," + b, Finding("walnut"));
  // The copy went in at B's page 1 and pushed the oak page to 2. After this move A holds oak and
  // walnut, and B only the copied walnut.
  ASSERT_EQ(Send("XMOVEPAGE", "/hv/B?pg=2", "Destination: /A?pg=1\r\n").status, 200);  // B's oak page
  EXPECT_EQ(a, Finding("oak"));
  EXPECT_EQ(a + "," + b, Finding("walnut"));
  // No index row may name another entry than the one its page now belongs to.
  EXPECT_EQ("", Query("SELECT r.id FROM search_rows r JOIN pages p ON p.id = r.page WHERE p.entry <> r.entry"));
  // A page moved within its document stays its document's.
  ASSERT_EQ(Send("XMOVEPAGE", "/hv/A?pg=1", "Destination: /A?pg=3\r\n").status, 200);
  EXPECT_EQ(a, Finding("oak"));
}

TEST_F(Copies, ADocumentsCopyCarriesWhatTheDocumentHolds) {
  const std::string doc = Document("Doc", L"chestnut grove");
  const std::string repo = std::to_string(repository.id);
  const int64_t page = std::stoll(Query("SELECT id FROM pages WHERE entry = " + doc));
  const ContentRecord file = engine->store().AddContent(repository.id, "the electronic file");
  Query("INSERT INTO fields(repository, name, type, maxlength) VALUES(" + repo + ", 'Client', 'S', 20)");
  Query("INSERT INTO templates(repository, name) VALUES(" + repo + ", 'Case')");
  // The join has no condition: it pairs each template with each field, here the ones just added.
  Query("INSERT INTO template_fields(template, position, field) SELECT t.id, 0, f.id FROM templates t, fields f");
  Query("INSERT INTO entry_templates(entry, template) SELECT " + doc + ", id FROM templates");
  Query("INSERT INTO entry_field_values(entry, field, position, value) SELECT " + doc + ", id, 0, 'Hazelnut' FROM fields");
  Query("INSERT INTO tags(repository, name) VALUES(" + repo + ", 'Urgent')");
  Query("INSERT INTO tag_assignments(entry, tag, comment) SELECT " + doc + ", id, 'now' FROM tags");
  Query("INSERT INTO annotations(page, type, creator, created, modified, protected, private, comment, body) VALUES(" +
        std::to_string(page) + ", 1, 'S-1-1-0', 0, 0, 0, 0, 'note', '<HV:ann/>')");
  Query("INSERT INTO electronic_files(entry, mimetype, extension) VALUES(" + doc + ", 'text/plain', 'txt')");
  Query("UPDATE entries SET content = " + std::to_string(file.id) + " WHERE id = " + doc);

  RawReply copied = Send("COPY", "/hv/Doc", "Destination: /Copy\r\n");
  ASSERT_EQ(copied.status, 200);
  const std::string copy = copied.Header("X-HV-ID");
  ASSERT_FALSE(copy.empty());
  struct Part {
    const char* what;
    std::string sql;  // of the entry ?
  } parts[] = {
      {"pages and their bodies", "SELECT position || ':' || image || ':' || text || ':' || locations FROM pages WHERE entry = ?"},
      {"annotations", "SELECT a.type || ':' || a.comment FROM annotations a JOIN pages p ON p.id = a.page WHERE p.entry = ?"},
      {"field values", "SELECT field || ':' || value FROM entry_field_values WHERE entry = ?"},
      {"template", "SELECT template FROM entry_templates WHERE entry = ?"},
      {"tags", "SELECT tag || ':' || comment FROM tag_assignments WHERE entry = ?"},
      {"electronic file", "SELECT e.content || ':' || f.mimetype || ':' || f.extension FROM entries e JOIN electronic_files f "
                          "ON f.entry = e.id WHERE e.id = ?"},
      {"page sums", "SELECT pages || ':' || image_size || ':' || text_size FROM document_pages WHERE entry = ?"},
  };
  for (const Part& p : parts) {
    SCOPED_TRACE(p.what);
    // Query binds no parameters, so the entry id is put in place of the one "?" in the text.
    auto of = [&](const std::string& entry) {
      std::string sql = p.sql;
      sql.replace(sql.find('?'), 1, entry);
      return Query(sql);
    };
    // Without this, two empty results would count as equal. It also catches a NULL in a joined
    // column, since || then makes the whole value NULL.
    EXPECT_FALSE(of(doc).empty());
    EXPECT_EQ(of(doc), of(copy));
  }
  // The copied page gets a key of its own, though it names the same contents.
  EXPECT_NE(Query("SELECT page_key FROM pages WHERE entry = " + doc), Query("SELECT page_key FROM pages WHERE entry = " + copy));
  EXPECT_EQ(doc + "," + copy, Finding("chestnut"));
  // One row for the original's field value and one for the copy's.
  EXPECT_EQ("2", Query("SELECT count(*) FROM search_rows WHERE body = 'Hazelnut'"));
  // The bodies are shared: nothing was written again.
  EXPECT_EQ("4", Query("SELECT count(*) FROM contents"));
}

}  // namespace
}  // namespace localengine::testing
