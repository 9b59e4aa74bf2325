// The recycle bin and entry links of the engine: what a delete into the bin
// hides and keeps, the bin's listing by deleter and sort, purges by cut-off
// and deleter, restores and their refusals, the option that turns the bin
// off, and links to entries in the bin.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace localengine::testing {
namespace {

// Deletes, lists, purges, restores and links entries through the engine's HTTP routes, then checks
// the replies against rows read straight from its SQLite store. The session cookie passed to a
// helper decides which of the two accounts acts. Create returns an entry's id, which still names
// the entry in the bin once a delete has freed its path. Several checks count whole tables, so a
// test must account for everything it has deleted so far, and the order of its steps matters.
class RecycleBinRoutes : public EngineTest {
 protected:
  // Bob is added before his login, and both logins need the port of the started engine. An empty
  // cookie stops the test here instead of turning up later as puzzling refusals.
  void SetUp() override {
    EngineTest::SetUp();
    Start();
    engine->store().AddAccount("bob", "b0bpass", false, "", 1000);
    alice_ = Login("YWxpY2U6czNjcmV0");  // alice:s3cret
    bob_ = Login("Ym9iOmIwYnBhc3M=");    // bob:b0bpass
    ASSERT_FALSE(alice_.empty());
    ASSERT_FALSE(bob_.empty());
  }
  std::string Login(const std::string& basic) { return LoginCookie(port, basic); }
  RawReply Send(const std::string& cookie, const std::string& verb, const std::string& target,
                const std::string& headers = "", const std::string& body = "") {
    return SendWithCookie(port, cookie, verb, target, headers, body);
  }

  // The helper writes the first "<" itself, so a body starts with the bare element name, as in
  // "HV:linktype ...". Extra headers go in front of the content type and must end with their own
  // line break.
  RawReply Xml(const std::string& cookie, const std::string& verb, const std::string& target,
               const std::string& body, const std::string& headers = "") {
    return Send(cookie, verb, target, headers + "Content-Type: text/xml\r\n",
                "<?xml version=\"1.0\"?><" + body);
  }
  // A new entry of `cookie`'s account, not left locked; its id.
  std::string Create(const std::string& cookie, const std::string& path, const char* kind, int pages = 0) {
    // A LOCK with X-HV-CreateEntry makes the entry and leaves it locked. The token in the reply is
    // what the UNLOCK below needs to release it.
    RawReply made = Send(cookie, "LOCK", "/hv" + path, std::string("X-HV-CreateEntry: ") + kind + "\r\n");
    EXPECT_EQ(made.status, 200) << path << "\n" << made.head;
    EXPECT_EQ(Send(cookie, "UNLOCK", "/hv" + path, "Lock-Token: " + made.Header("Lock-Token") + "\r\n").status, 200);
    // Each round inserts at position 1, so earlier pages move back; with pages = 2 the document
    // ends up with two.
    for (int i = 0; i < pages; ++i) EXPECT_EQ(Send(cookie, "POST", "/hv" + path + "?op=insertpg&pg=1").status, 200);
    return made.Header("X-HV-ID");
  }
  // Gives -1 when the statement doesn't compile or returns no row, so a mistyped query can't pass
  // for a count of 0. A NULL result, such as max(id) over an empty table, reads as 0.
  int64_t Number(const std::string& sql) {
    return engine->store().WithDatabase([&](sqlite3* db) {
      sqlite3_stmt* s = nullptr;
      int64_t value = -1;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        value = sqlite3_column_int64(s, 0);
      // This also runs after a failed prepare; finalizing a null statement does nothing.
      sqlite3_finalize(s);
      return value;
    });
  }
  // Matches the text as a prefix: "<HV:trustee" counts opening tags with or without attributes,
  // but not closing ones.
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::string alice_, bob_;
};

TEST_F(RecycleBinRoutes, ADeletedTreeIsOutOfSightAndKeptWhole) {
  Create(alice_, "/F", "folder");
  const std::string doc = Create(alice_, "/F/Doc", "document", 2);
  // Only the folder is deleted by name; the document inside has to go along with it.
  ASSERT_EQ(Send(alice_, "DELETE", "/hv/F").status, 200);
  // The GUID is read from the store because the routes no longer answer for the document. It also
  // shows that the row itself outlives the delete.
  const std::string guid = [&] {
    return engine->store().WithDatabase([&](sqlite3* db) {
      sqlite3_stmt* s = nullptr;
      std::string text;
      sqlite3_prepare_v2(db, ("SELECT guid FROM entries WHERE id = " + doc).c_str(), -1, &s, nullptr);
      // The text is copied before the statement is finalized, since SQLite's pointer isn't valid
      // after that.
      if (sqlite3_step(s) == SQLITE_ROW) text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      sqlite3_finalize(s);
      return text;
    });
  }();
  // Gone by path, id and GUID, and from queries; its pages are kept.
  for (const std::string& target : {std::string("/hv/F/Doc"), "/hv/+HV/entry/" + doc, "/hv/+HV/entry/" + guid})
    EXPECT_EQ(Send(alice_, "XREPORT", target).status, 404) << target;
  // Nor is it versioned or read by its id on the other routes that take one.
  for (const char* verb : {"VERSION-CONTROL", "CHECKOUT"})
    EXPECT_EQ(Send(alice_, verb, "/hv/+HV/entry/" + doc).status, 404) << verb;
  EXPECT_EQ(Send(alice_, "GET", "/hv/+HV/entry/" + doc + "?ann=1").status, 404);
  // The refused VERSION-CONTROL and CHECKOUT must not have put the document under version control
  // on the way.
  EXPECT_EQ(Number("SELECT count(*) FROM version_control"), 0);
  EXPECT_EQ(Number("SELECT count(*) FROM pages WHERE entry = " + doc), 2);
  // The name is free again.
  Create(alice_, "/F", "folder");
  // With count=0 no rows are asked for, yet the header still gives the total. That total is 1, not
  // 2: the folder and its document went in one delete and make one item of the bin.
  RawReply bin = Send(alice_, "XREPORT", "/hv/+HV/recyclebin?count=0");
  ASSERT_EQ(bin.status, 200) << bin.head;
  EXPECT_EQ(bin.Header("X-HV-RowCount"), "1");
  EXPECT_FALSE(bin.Header("Date").empty());
  EXPECT_EQ(engine->store().IntegrityCheck(), "ok");
}

TEST_F(RecycleBinRoutes, TheListingByDeleterAndSort) {
  // B is made and deleted before A, so a listing in plain order of creation or deletion would not
  // pass for one sorted by name.
  for (const char* name : {"/B", "/A"}) Create(alice_, name, "document");
  Create(bob_, "/C", "document");
  for (const char* name : {"/hv/B", "/hv/A"}) ASSERT_EQ(Send(alice_, "DELETE", name).status, 200);
  ASSERT_EQ(Send(bob_, "DELETE", "/hv/C").status, 200);
  const std::string bobSid = engine->AccountSid(engine->store().FindAccount("bob")->id);
  struct Case {
    std::string query;
    int status;
    std::string count;
    std::string order;  // the names, in reply order
  } cases[] = {
      {"sort=name&order=asc", 200, "3", "A,B,C"},
      {"sort=name&order=desc&offset=1&count=1", 200, "3", "B"},
      {"sort=name&sid=" + bobSid, 200, "1", "C"},
      {"sort=deleter&order=asc&sid=S-1-5-18", 200, "0", ""},
      {"sort=size", 400, "", ""},
  };
  // The count header tells how many items match before the window is cut. Descending by name the
  // bin reads C, B, A; offset 1 and count 1 leave only B, while the header still says 3. A sid
  // narrows the count itself, to 1 for bob.
  for (const Case& c : cases) {
    RawReply reply = Send(alice_, "GET", "/hv/+HV/recyclebin?" + c.query);
    ASSERT_EQ(reply.status, c.status) << c.query;
    if (c.status != 200) continue;
    EXPECT_EQ(reply.Header("X-HV-RowCount"), c.count) << c.query;
    std::string order;
    for (size_t at = reply.body.find("entryname=\""); at != std::string::npos;
         at = reply.body.find("entryname=\"", at + 1)) {
      // Eleven is the length of the attribute name with its equals sign and opening quote.
      size_t start = at + 11;
      order += (order.empty() ? "" : ",") + reply.body.substr(start, reply.body.find('"', start) - start);
    }
    EXPECT_EQ(order, c.order) << c.query << "\n" << reply.body;
  }
  RawReply trustees = Send(alice_, "GET", "/hv/+HV/recyclebintrustees");
  ASSERT_EQ(trustees.status, 200);
  // Three items are in the bin but only two accounts deleted them, so each deleter is listed once.
  EXPECT_EQ(Count(trustees.body, "<HV:trustee"), 2u) << trustees.body;
  EXPECT_NE(trustees.body.find("bob"), std::string::npos);
}

TEST_F(RecycleBinRoutes, PurgesByCutoffAndDeleter) {
  for (const char* name : {"/A", "/B"}) Create(alice_, name, "document");
  Create(bob_, "/C", "document");
  for (const char* name : {"/hv/A", "/hv/B"}) ASSERT_EQ(Send(alice_, "DELETE", name).status, 200);
  ASSERT_EQ(Send(bob_, "DELETE", "/hv/C").status, 200);
  const std::string aliceSid = engine->AccountSid(alice.id);
  struct Case {
    std::string query;
    int status;
    int64_t left;
  } cases[] = {
      {"?cutoff=2000-01-01T00:00:00Z", 200, 3},           // deleted after it: kept
      {"?cutoff=2000-01-01T00:00:00", 400, 3},            // no zone
      {"?cutoff=2000-13-01T00:00:00Z", 400, 3},           // no such month
      {"?cutoff=2999-01-01T00:00:00Z&sid=" + aliceSid, 200, 1},
      {"", 200, 0},
  };
  // The cases share one bin and must keep their order. The first three leave all 3 items; the far
  // cut-off with alice's SID takes her two and leaves bob's; the last, without limits, takes that
  // one too.
  for (const Case& c : cases) {
    EXPECT_EQ(Send(alice_, "DELETE", "/hv/+HV/recyclebin/all" + c.query).status, c.status) << c.query;
    EXPECT_EQ(Number("SELECT count(*) FROM recycle_bin"), c.left) << c.query;
  }
  // An entry in the bin hangs in no folder, so a purge that dropped only the bin's row would leave
  // a named entry without a parent behind.
  EXPECT_EQ(Number("SELECT count(*) FROM entries WHERE parent IS NULL AND name <> ''"), 0);
  EXPECT_EQ(Send(alice_, "DELETE", "/hv/+HV/recyclebin/12345").status, 404);
}

TEST_F(RecycleBinRoutes, RestoresAndTheirRefusals) {
  const std::string doc = Create(alice_, "/Doc", "document", 1);
  Create(alice_, "/Folder", "folder");
  Create(alice_, "/Taken", "document");
  ASSERT_EQ(Send(alice_, "DELETE", "/hv/Doc").status, 200);
  struct Case {
    std::string destination;
    int status;
  } cases[] = {
      {"", 400},                          // none
      {"/Nowhere/Doc", 409},              // no such folder
      {"/Taken/Doc", 409},                // a document holds nothing
      {"/Taken", 412},                    // the name is taken
      {"/Folder/Doc%2fx", 400},           // no name an entry can have
      {"/Folder/Doc", 200},
  };
  // The refusals come first because the one success takes the document out of the bin. It also
  // proves that no refused attempt used up or damaged the item.
  for (const Case& c : cases) {
    // An empty destination sends no header at all, which is the case of a missing Destination.
    const std::string header = c.destination.empty() ? "" : "Destination: " + c.destination + "\r\n";
    RawReply reply = Send(alice_, "MOVE", "/hv/+HV/recyclebin/" + doc, header);
    EXPECT_EQ(reply.status, c.status) << c.destination << "\n" << reply.head;
  }
  EXPECT_EQ(Send(alice_, "XREPORT", "/hv/Folder/Doc").status, 200);
  // The single page made with the document has come back with it.
  EXPECT_EQ(Number("SELECT count(*) FROM pages WHERE entry = " + doc), 1);
  EXPECT_EQ(Number("SELECT count(*) FROM recycled_entries"), 0);
  // Out of the bin: nothing left to restore.
  EXPECT_EQ(Send(alice_, "MOVE", "/hv/+HV/recyclebin/" + doc, "Destination: /Again\r\n").status, 404);
}

// An account that is no administrator reaches only what it deleted itself:
// its listing and purges are limited to it, and another's deleted entries
// can be neither purged nor restored by it.
TEST_F(RecycleBinRoutes, AnAccountReachesOnlyWhatItDeleted) {
  const std::string hers = Create(alice_, "/Hers", "document");
  Create(bob_, "/His", "document");
  ASSERT_EQ(Send(alice_, "DELETE", "/hv/Hers").status, 200);
  ASSERT_EQ(Send(bob_, "DELETE", "/hv/His").status, 200);
  const std::string aliceSid = engine->AccountSid(alice.id);
  RawReply listing = Send(bob_, "GET", "/hv/+HV/recyclebin?sort=name");
  ASSERT_EQ(listing.status, 200);
  EXPECT_EQ(listing.Header("X-HV-RowCount"), "1");
  EXPECT_EQ(listing.body.find("Hers"), std::string::npos) << listing.body;
  // Asking for another account's items by SID is refused outright, not answered with an empty
  // list.
  EXPECT_EQ(Send(bob_, "GET", "/hv/+HV/recyclebin?sid=" + aliceSid).status, 403);
  RawReply trustees = Send(bob_, "GET", "/hv/+HV/recyclebintrustees");
  EXPECT_EQ(Count(trustees.body, "<HV:trustee"), 1u) << trustees.body;
  EXPECT_EQ(Send(bob_, "DELETE", "/hv/+HV/recyclebin/" + hers).status, 403);
  EXPECT_EQ(Send(bob_, "MOVE", "/hv/+HV/recyclebin/" + hers, "Destination: /Hers\r\n").status, 403);
  EXPECT_EQ(Send(bob_, "DELETE", "/hv/+HV/recyclebin/all?sid=" + aliceSid).status, 403);
  // The same request from alice empties the whole bin in the purge test. From bob it succeeds too,
  // but takes only what he deleted.
  ASSERT_EQ(Send(bob_, "DELETE", "/hv/+HV/recyclebin/all").status, 200);
  EXPECT_EQ(Number("SELECT count(*) FROM recycle_bin"), 1);
  // The count above shows that one item is left; this shows that it is alice's.
  EXPECT_EQ(Number("SELECT count(*) FROM recycle_bin WHERE entry = " + hers), 1);
}

TEST_F(RecycleBinRoutes, WithoutTheBinADeleteIsForGood) {
  // The option is written while the engine is already running, so the delete below must follow the
  // stored value. Replacing covers a repository that already has a row for it.
  engine->store().WithDatabase([&](sqlite3* db) {
    sqlite3_exec(db, "INSERT OR REPLACE INTO repository_options(repository, name, value) "
                     "SELECT id, 'UseRecycleBin', '0' FROM repositories",
                 nullptr, nullptr, nullptr);
    return 0;
  });
  const std::string doc = Create(alice_, "/Doc", "document");
  ASSERT_EQ(Send(alice_, "DELETE", "/hv/Doc").status, 200);
  EXPECT_EQ(Number("SELECT count(*) FROM entries WHERE id = " + doc), 0);
  // Together with the check above, this tells a real removal from a move into the bin.
  EXPECT_EQ(Number("SELECT count(*) FROM recycle_bin"), 0);
}

TEST_F(RecycleBinRoutes, LinksAndTheBin) {
  ASSERT_EQ(Xml(alice_, "PUT", "/hv/+HV/linktype",
                "HV:linktype xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"><HV:sourcelabel>cites</HV:sourcelabel>"
                "<HV:targetlabel>cited by</HV:targetlabel></HV:linktype>",
                "Overwrite: F\r\n")
                .status,
            200);
  // The link type was only just created, so the highest id is its own.
  const std::string type = std::to_string(Number("SELECT max(id) FROM link_types"));
  const std::string from = Create(alice_, "/From", "document");
  const std::string to = Create(alice_, "/To", "document");
  // Links /From to an entry given by its id, not its path.
  auto add = [&](const std::string& target) {
    return Xml(alice_, "XLINK", "/hv/From",
               "HV:linkoperations xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"><HV:add><HV:linktypeid>" + type +
                   "</HV:linktypeid><HV:linkto>" + target + "</HV:linkto></HV:add></HV:linkoperations>",
               "Overwrite: F\r\n");
  };
  // The same link is accepted once and then refused as a duplicate; 999 names no entry.
  ASSERT_EQ(add(to).status, 200);
  EXPECT_EQ(add(to).status, 412);
  EXPECT_EQ(add("999").status, 404);
  // A GET that carries a body names the link it reads.
  RawReply read = Xml(alice_, "GET", "/hv/+HV/entry/" + from + "?notes=1",
                      "HV:entrylink xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"><HV:linktypeid>" + type +
                          "</HV:linktypeid><HV:linkto>" + to + "</HV:linkto></HV:entrylink>");
  ASSERT_EQ(read.status, 200) << read.head;
  EXPECT_NE(read.body.find("HV:comment"), std::string::npos) << read.body;

  // A link to an entry in the bin is not listed, nor made; the purge takes it.
  ASSERT_EQ(Send(alice_, "DELETE", "/hv/To").status, 200);
  RawReply listed = Send(alice_, "GET", "/hv/From?links=src,dest");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(Count(listed.body, "<HV:entrylink"), 0u) << listed.body;
  EXPECT_EQ(add(to).status, 404);
  // The link's row is still stored although the listing hides it, and the refused attempt added no
  // second one.
  EXPECT_EQ(Number("SELECT count(*) FROM entry_links"), 1);
  ASSERT_EQ(Send(alice_, "DELETE", "/hv/+HV/recyclebin/" + to).status, 200);
  EXPECT_EQ(Number("SELECT count(*) FROM entry_links"), 0);
  EXPECT_EQ(Send(alice_, "GET", "/hv/From?links=sideways").status, 400);
}

}  // namespace
}  // namespace localengine::testing
