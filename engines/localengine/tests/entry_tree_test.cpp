// Changes of the entry tree by two accounts: a folder delete or move, a
// page change or a property edit meets the locks another session holds on
// the documents it would change with the refusal the document's own change
// gets; the holder itself may still make it.  And trees far deeper than a
// thread's stack are counted, copied and deleted whole.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "engine_fixture.h"
#include "handlers/entry_locks.h"
#include "handlers/entry_tree.h"
#include "hvtesting/process_status.h"

namespace localengine::testing {
namespace {

enum class Hold { kTransient, kPersistent, kCheckOut, kCheckedIn };

class EntryTreeTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Start();
    engine->store().AddAccount("bob", "b0bpass", false, "", 1000);
    alice_ = Login("YWxpY2U6czNjcmV0");  // alice:s3cret
    bob_ = Login("Ym9iOmIwYnBhc3M=");    // bob:b0bpass
    ASSERT_FALSE(alice_.empty());
    ASSERT_FALSE(bob_.empty());
  }

  // A new session's cookie ("sesstoken=..."), or empty.
  std::string Login(const std::string& basic) { return LoginCookie(port, basic); }
  RawReply Send(const std::string& cookie, const std::string& verb, const std::string& target,
                const std::string& headers = "", const std::string& body = "") {
    return SendWithCookie(port, cookie, verb, target, headers, body);
  }

  // A new entry of alice's, not left locked; its id.
  std::string Create(const std::string& path, const char* kind, int pages = 0) {
    RawReply made = Send(alice_, "LOCK", "/hv" + path, std::string("X-HV-CreateEntry: ") + kind + "\r\n");
    EXPECT_EQ(made.status, 200) << path << "\n" << made.head;
    EXPECT_EQ(Send(alice_, "UNLOCK", "/hv" + path, "Lock-Token: " + made.Header("Lock-Token") + "\r\n").status, 200);
    for (int i = 0; i < pages; ++i) EXPECT_EQ(Send(alice_, "POST", "/hv" + path + "?op=insertpg&pg=1").status, 200);
    return made.Header("X-HV-ID");
  }
  // Alice's session takes `hold` of the document.
  void Take(Hold hold, const std::string& path, const std::string& id) {
    const std::string entry = "/hv/+HV/entry/" + id;
    switch (hold) {
      case Hold::kTransient:
        ASSERT_EQ(Send(alice_, "LOCK", "/hv" + path).status, 200);
        break;
      case Hold::kPersistent:
        ASSERT_EQ(Send(alice_, "LOCK", "/hv" + path, "Timeout: infinite\r\n").status, 200);
        break;
      case Hold::kCheckOut:
        ASSERT_EQ(Send(alice_, "VERSION-CONTROL", entry).status, 200);
        ASSERT_EQ(Send(alice_, "CHECKOUT", entry).status, 200);
        break;
      case Hold::kCheckedIn:
        ASSERT_EQ(Send(alice_, "VERSION-CONTROL", entry).status, 200);
        break;
    }
  }
  // One text the store answers for `sql` with `id` bound to its parameter.
  std::string StoreText(const char* sql, int64_t id = 0) {
    return engine->store().WithDatabase([&](sqlite3* db) {
      sqlite3_stmt* s = nullptr;
      std::string text;
      if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK) {
        if (sqlite3_bind_parameter_count(s) > 0) sqlite3_bind_int64(s, 1, id);
        if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr)
          text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      }
      sqlite3_finalize(s);
      return text;
    });
  }
  // The page keys of a document, in page order.
  std::string PagesOf(const std::string& id) {
    return StoreText("SELECT group_concat(page_key, ',') FROM (SELECT page_key FROM pages WHERE entry = ? "
                     "ORDER BY position)",
                     std::stoll(id));
  }

  // Bob's request: it stops where the hook `setHook` sets runs, `between()`
  // runs whole meanwhile, then the request goes on.
  using HookSetter = void (*)(Engine&, std::function<void()>);
  RawReply BobsRequestAround(HookSetter setHook, const std::string& verb, const std::string& path,
                             const std::string& body, const std::function<void()>& between) {
    std::promise<void> reached, go;
    std::shared_future<void> going = go.get_future().share();
    setHook(*engine, [&] {
      reached.set_value();
      going.wait();
    });
    RawReply reply;
    std::thread sender([&] { reply = Send(bob_, verb, "/hv" + path, "", body); });
    reached.get_future().wait();
    setHook(*engine, {});
    between();
    go.set_value();
    sender.join();
    return reply;
  }
  // Bob's transient lock of `path`, stopped as it begins its step.
  RawReply BobsLockAround(const std::string& path, const std::function<void()>& between) {
    return BobsRequestAround(SetLockTakingHook, "LOCK", path, "", between);
  }

  std::string alice_, bob_;
};

// What another session may hold of a document, and the refusal a change
// of it gets from that.
struct Held {
  const char* what;
  Hold hold;
  std::string code;
};
const Held kHeldByAnother[] = {
    {"a transient lock", Hold::kTransient, "C0042336"},
    {"a persistent lock", Hold::kPersistent, "C00423CF"},
    {"a check-out", Hold::kCheckOut, "C004238B"},
};

TEST_F(EntryTreeTest, AFolderCannotTakeAwayADocumentAnotherSessionHolds) {
  int n = 0;
  for (const Held& c : kHeldByAnother) {
    const std::string folder = "/F" + std::to_string(++n), to = "/To" + std::to_string(n);
    Create(folder, "folder");
    Create(folder + "/Sub", "folder");
    Create(to, "folder");
    const std::string doc = folder + "/Sub/Doc";
    ASSERT_NO_FATAL_FAILURE(Take(c.hold, doc, Create(doc, "document")));
    struct Attempt {
      std::string verb, path, headers;
    } attempts[] = {
        {"DELETE", folder, ""},
        {"MOVE", folder, "Destination: " + to + "/F\r\n"},
        {"DELETE", folder + "/Sub", ""},
        {"DELETE", doc, ""},
        {"MOVE", doc, "Destination: " + to + "/Doc\r\n"},
    };
    for (const Attempt& a : attempts) {
      RawReply reply = Send(bob_, a.verb, "/hv" + a.path, a.headers);
      EXPECT_EQ(reply.status, 423) << c.what << ": " << a.verb << " " << a.path << "\n" << reply.head;
      EXPECT_EQ(reply.Header("X-HV-ErrorCode"), c.code) << c.what << ": " << a.verb << " " << a.path;
    }
    EXPECT_EQ(Send(alice_, "XREPORT", "/hv" + doc).status, 200) << c.what;
    // The holder's own session moves and deletes the folder.
    EXPECT_EQ(Send(alice_, "MOVE", "/hv" + folder, "Destination: " + to + "/F\r\n").status, 200) << c.what;
    EXPECT_EQ(Send(alice_, "XREPORT", "/hv" + to + "/F/Sub/Doc").status, 200) << c.what;
    EXPECT_EQ(Send(alice_, "DELETE", "/hv" + to + "/F").status, 200) << c.what;
    EXPECT_EQ(Send(alice_, "XREPORT", "/hv" + to + "/F/Sub/Doc").status, 404) << c.what;
  }
}

// Transient locks live with the engine that granted them: an engine made
// afterwards on the same folder (its store likely where the last one's
// was) starts with none.
TEST_F(EntryTreeTest, TransientLocksGoWithTheirEngine) {
  for (int round = 0; round < 3; ++round) {
    const std::string doc = "/Doc" + std::to_string(round);
    ASSERT_NO_FATAL_FAILURE(Take(Hold::kTransient, doc, Create(doc, "document")));
    EXPECT_EQ(Send(bob_, "DELETE", "/hv" + doc).status, 423);
    engine->Stop();
    engine.reset();
    Start();
    alice_ = Login("YWxpY2U6czNjcmV0");
    bob_ = Login("Ym9iOmIwYnBhc3M=");
    RawReply reply = Send(bob_, "DELETE", "/hv" + doc);
    EXPECT_EQ(reply.status / 100, 2) << round << "\n" << reply.head;
  }
}

TEST_F(EntryTreeTest, PageChangesMeetTheDocumentsPersistentLockAndCheckOut) {
  struct Case {
    const char* what;
    Hold hold;
    int status;
    std::string code;
    int holderStatus;  // alice's own page insertion
  } cases[] = {
      {"a persistent lock", Hold::kPersistent, 423, "C00423CF", 200},
      {"a check-out", Hold::kCheckOut, 423, "C004238B", 200},
      {"a version-controlled document not checked out", Hold::kCheckedIn, 409, "C004238C", 409},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string folder = "/P" + std::to_string(++n), held = folder + "/Held", free = folder + "/Free";
    Create(folder, "folder");
    const std::string heldId = Create(held, "document", 2), freeId = Create(free, "document", 2);
    ASSERT_NO_FATAL_FAILURE(Take(c.hold, held, heldId));
    const std::string heldPages = PagesOf(heldId), freePages = PagesOf(freeId);
    struct Attempt {
      std::string verb, target, headers;
    } attempts[] = {
        {"POST", held + "?op=insertpg&pg=1", ""},
        {"XDELPAGE", held + "?pg=1", ""},
        {"XMOVEPAGE", held + "?pg=1", "Destination: " + held + "?pg=3\r\n"},
        {"XMOVEPAGE", held + "?pg=2", "Destination: " + free + "?pg=1\r\n"},
        {"XCOPYPAGE", free + "?pg=1", "Destination: " + held + "?pg=1\r\n"},
    };
    for (const Attempt& a : attempts) {
      RawReply reply = Send(bob_, a.verb, "/hv" + a.target, a.headers);
      EXPECT_EQ(reply.status, c.status) << c.what << ": " << a.verb << " " << a.target << "\n" << reply.head;
      EXPECT_EQ(reply.Header("X-HV-ErrorCode"), c.code) << c.what << ": " << a.verb << " " << a.target;
    }
    EXPECT_EQ(PagesOf(heldId), heldPages) << c.what;
    EXPECT_EQ(PagesOf(freeId), freePages) << c.what;
    // Copying pages out of the document changes only the other one.
    EXPECT_EQ(Send(bob_, "XCOPYPAGE", "/hv" + held + "?pg=1", "Destination: " + free + "?pg=1\r\n").status, 200)
        << c.what;
    EXPECT_EQ(Send(alice_, "POST", "/hv" + held + "?op=insertpg&pg=1").status, c.holderStatus) << c.what;
  }
}

// Each road that writes a document's content meets what another session
// holds of it with the refusal a page change gets, and a refused write
// changes neither the file nor its type; the holder's own write goes
// through.  Addressed by id, by GUID and by path.
TEST_F(EntryTreeTest, ContentWritesMeetTheLocksOthersHold) {
  struct Case {
    const char* what;
    Hold hold;
    int status;
    std::string code;
    int holderStatus;  // alice's own write
  } cases[] = {
      {"a transient lock", Hold::kTransient, 423, "C0042336", 200},
      {"a persistent lock", Hold::kPersistent, 423, "C00423CF", 200},
      {"a check-out", Hold::kCheckOut, 423, "C004238B", 200},
      {"a version-controlled document not checked out", Hold::kCheckedIn, 409, "C004238C", 409},
  };
  struct Write {
    const char* what;
    const char* address;  // "id", "guid" or "path"
    std::string headers;
    std::string body;
    bool removes;  // takes the file away
  } writes[] = {
      {"the file's PUT", "path", "Content-Type: text/plain\r\n", "WHO's file", false},
      {"the plain PUT", "id", "", "WHO's bytes", false},
      {"the plain PUT by GUID", "guid", "", "WHO's bytes", false},
      {"the file's removal", "id", "X-HV-DeleteElec: T\r\n", "", true},
      {"the file's removal by GUID", "guid", "X-HV-DeleteElec: T\r\n", "", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const Write& w : writes) {
      SCOPED_TRACE(std::string(c.what) + ", " + w.what);
      const std::string doc = "/Content" + std::to_string(++n);
      const std::string id = Create(doc, "document");
      ASSERT_EQ(Send(alice_, "PUT", "/hv" + doc, "Content-Type: text/html\r\n", "first").status, 200);
      ASSERT_NO_FATAL_FAILURE(Take(c.hold, doc, id));
      const std::string guid = StoreText("SELECT guid FROM entries WHERE id = ?", std::stoll(id));
      const std::string address = w.address;
      const std::string target = address == "path" ? doc : "/+HV/entry/" + (address == "id" ? id : guid);
      auto write = [&](const std::string& who) {
        std::string body = w.body;
        if (!body.empty()) body.replace(0, 3, who);
        return Send(who == "alice" ? alice_ : bob_, "PUT", "/hv" + target, w.headers, body);
      };
      auto stored = [&] {
        return StoreText("SELECT ifnull(content, 'none') || ' ' || ifnull((SELECT mimetype FROM electronic_files "
                         "WHERE entry = entries.id), '') FROM entries WHERE id = ?",
                         std::stoll(id));
      };
      const std::string before = stored();
      RawReply refused = write("bob");
      EXPECT_EQ(refused.status, c.status) << refused.head;
      EXPECT_EQ(refused.Header("X-HV-ErrorCode"), c.code);
      EXPECT_EQ(stored(), before);
      RawReply own = write("alice");
      EXPECT_EQ(own.status, c.holderStatus) << own.head;
      if (c.holderStatus != 200) continue;
      const std::string after = stored();
      EXPECT_NE(after, before);
      EXPECT_EQ(after.rfind("none ", 0) == 0, w.removes) << after;
    }
  }
}

// A lock taken as a content write has kept its new body comes wholly
// before the write's step, which then refuses the write: the document
// keeps its file.
TEST_F(EntryTreeTest, ALockTakenAsAContentWriteGoesOnStopsIt) {
  int n = 0;
  for (const Held& c : kHeldByAnother) {
    SCOPED_TRACE(c.what);
    const std::string doc = "/Raced" + std::to_string(++n);
    const std::string id = Create(doc, "document");
    ASSERT_EQ(Send(alice_, "PUT", "/hv" + doc, "", "first").status, 200);
    const std::string before = StoreText("SELECT content FROM entries WHERE id = ?", std::stoll(id));
    RawReply write =
        BobsRequestAround(SetContentKeptHook, "PUT", doc, "bob's bytes", [&] { Take(c.hold, doc, id); });
    EXPECT_EQ(write.status, 423) << write.head;
    EXPECT_EQ(write.Header("X-HV-ErrorCode"), c.code);
    EXPECT_EQ(StoreText("SELECT content FROM entries WHERE id = ?", std::stoll(id)), before);
  }
}

// A write of a document's file is a change of its content: it moves the
// entry's modified time as the plain PUT does.  A removal leaves the type,
// size and extension the engine answers as for a document that never had
// a file, and a later file gets the type its PUT names.
TEST_F(EntryTreeTest, AFileWriteMovesModifiedAndARemovalLeavesNoType) {
  const std::string ns = " xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"";
  struct Read {
    const char* verb;
    std::string body;
  } reads[] = {
      {"XREPORT", "<HV:browse" + ns + "><HV:columns><HV:column_mimetype/><HV:column_elecsize/>"
                  "<HV:column_extension/></HV:columns></HV:browse>"},
      {"PROPFIND", "<D:propfind" + ns + "><D:prop><D:getcontenttype/><D:getcontentlength/><HV:extension/>"
                   "</D:prop></D:propfind>"},
  };
  // What the engine answers of the file of entry `id`, its own address
  // left out.
  auto file = [&](const std::string& id) {
    const std::string target = "/hv/+HV/entry/" + id;
    std::string answers;
    for (const Read& r : reads) {
      RawReply reply = Send(alice_, r.verb, target, "Content-Type: text/xml\r\n", r.body);
      EXPECT_EQ(reply.status, std::string(r.verb) == "XREPORT" ? 200 : 207) << r.verb << "\n" << reply.head;
      for (size_t at; (at = reply.body.find(target)) != std::string::npos;) reply.body.replace(at, target.size(), "X");
      answers += reply.body + "\n";
    }
    return answers;
  };
  const std::string never = file(Create("/NeverFiled", "document"));
  struct Write {
    const char* what;
    std::string headers, body;
    bool removes;
  } writes[] = {
      {"the file's PUT", "Content-Type: text/plain\r\n", "new bytes", false},
      {"the file's removal", "X-HV-DeleteElec: T\r\n", "", true},
  };
  int n = 0;
  for (const Write& w : writes) {
    SCOPED_TRACE(w.what);
    const std::string doc = "/Filed" + std::to_string(++n);
    const std::string id = Create(doc, "document");
    ASSERT_EQ(Send(alice_, "PUT", "/hv" + doc, "Content-Type: text/html\r\n", "first").status, 200);
    ASSERT_EQ(Send(alice_, "PROPPATCH", "/hv" + doc, "Content-Type: text/xml\r\n",
                   "<D:propertyupdate" + ns + "><D:set><D:prop><HV:extension>htm</HV:extension></D:prop></D:set>"
                   "</D:propertyupdate>")
                  .status,
              200);
    ASSERT_NE(file(id), never);
    engine->store().WithDatabase([&](sqlite3* db) {
      std::string sql = "UPDATE entries SET modified = 1000 WHERE id = " + id;
      return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    });
    const int64_t before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_EQ(Send(alice_, "PUT", "/hv" + doc, w.headers, w.body).status, 200);
    EXPECT_GE(std::stoll(StoreText("SELECT modified FROM entries WHERE id = ?", std::stoll(id))), before);
    if (!w.removes) continue;
    EXPECT_EQ(file(id), never);
    ASSERT_EQ(Send(alice_, "PUT", "/hv" + doc, "Content-Type: image/png\r\n", "again").status, 200);
    EXPECT_EQ(StoreText("SELECT mimetype FROM electronic_files WHERE entry = ?", std::stoll(id)), "image/png");
  }
}

TEST_F(EntryTreeTest, PropertyEditsMeetTheLocksOthersHold) {
  const std::string ns = " xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\""
                         " xmlns:F=\"http://www.halvorn.com/namespaces/cr/fields/\"";
  auto update = [&](const std::string& cookie, const std::string& target, const std::string& prop) {
    const std::string body = "<D:propertyupdate" + ns + "><D:set><D:prop>" + prop + "</D:prop></D:set></D:propertyupdate>";
    return Send(cookie, "PROPPATCH", "/hv" + target, "Content-Type: text/xml\r\n", body);
  };
  const std::string field = "<HV:prop" + ns + "/>";
  ASSERT_EQ(Send(alice_, "PUT", "/hv/+HV/prop/Title", "Content-Type: text/xml\r\n", field).status, 201);
  struct Edit {
    const char* what;
    std::string prop;
    const char* stored;  // the edited value as the store keeps it
    int status;          // the holder's own edit
  } edits[] = {
      {"the comment", "<D:comment>VALUE</D:comment>", "SELECT comment FROM entries WHERE id = ?", 200},
      {"a field value", "<F:Title>VALUE</F:Title>", "SELECT group_concat(value) FROM entry_field_values WHERE entry = ?",
       207},
      {"the file's type", "<HV:edocmime>VALUE</HV:edocmime>", "SELECT mimetype FROM electronic_files WHERE entry = ?",
       200},
  };
  int n = 0;
  for (const Held& h : kHeldByAnother) {
    const std::string doc = "/Props" + std::to_string(++n);
    const std::string id = Create(doc, "document");
    ASSERT_NO_FATAL_FAILURE(Take(h.hold, doc, id));
    for (const Edit& e : edits) {
      auto with = [&](const std::string& value) {
        std::string prop = e.prop;
        return prop.replace(prop.find("VALUE"), 5, value);
      };
      RawReply refused = update(bob_, doc, with("bob"));
      EXPECT_EQ(refused.status, 423) << h.what << ", " << e.what << "\n" << refused.head;
      EXPECT_EQ(refused.Header("X-HV-ErrorCode"), h.code) << h.what << ", " << e.what;
      EXPECT_EQ(StoreText(e.stored, std::stoll(id)), "") << h.what << ", " << e.what;
      // The holder's own session makes the edit.
      EXPECT_EQ(update(alice_, doc, with("alice")).status, e.status) << h.what << ", " << e.what;
      EXPECT_EQ(StoreText(e.stored, std::stoll(id)), "alice") << h.what << ", " << e.what;
    }
  }
}

TEST_F(EntryTreeTest, TagAssignmentsMeetTheLocksOthersHold) {
  const std::string ns = " xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"";
  RawReply tag = Send(alice_, "PUT", "/hv/+HV/tag/Red", "Content-Type: text/xml\r\n", "<HV:tag" + ns + "/>");
  ASSERT_EQ(tag.status, 200) << tag.head;
  const std::string tagid = "?tagid=" + tag.Header("X-HV-ID");
  // A PUT assigns the tag with the note `who`.
  auto change = [&](const std::string& who, const std::string& verb, const std::string& doc) {
    const std::string body = verb == "PUT" ? "<HV:tagapp" + ns + "><HV:comment>" + who + "</HV:comment></HV:tagapp>" : "";
    return Send(who == "alice" ? alice_ : bob_, verb, "/hv" + doc + tagid, body.empty() ? "" : "Content-Type: text/xml\r\n",
                body);
  };
  int n = 0;
  for (const Held& h : kHeldByAnother) {
    const std::string doc = "/Tagged" + std::to_string(++n);
    const int64_t id = std::stoll(Create(doc, "document"));
    ASSERT_EQ(change("alice", "PUT", doc).status, 200) << h.what;
    ASSERT_NO_FATAL_FAILURE(Take(h.hold, doc, std::to_string(id)));
    for (const char* verb : {"PUT", "DELETE"}) {
      RawReply refused = change("bob", verb, doc);
      EXPECT_EQ(refused.status, 423) << h.what << ", " << verb << "\n" << refused.head;
      EXPECT_EQ(refused.Header("X-HV-ErrorCode"), h.code) << h.what << ", " << verb;
      EXPECT_EQ(StoreText("SELECT comment FROM tag_assignments WHERE entry = ?", id), "alice") << h.what << ", " << verb;
    }
    // The holder's own session takes the tag off.
    EXPECT_EQ(change("alice", "DELETE", doc).status, 200) << h.what;
    EXPECT_EQ(StoreText("SELECT count(*) FROM tag_assignments WHERE entry = ?", id), "0") << h.what;
  }
  // A version-controlled document that nobody has checked out takes tags
  // as it takes other changes of its properties (its content it does not).
  const std::string doc = "/TaggedCheckedIn";
  const std::string id = Create(doc, "document");
  ASSERT_NO_FATAL_FAILURE(Take(Hold::kCheckedIn, doc, id));
  EXPECT_EQ(change("bob", "PUT", doc).status, 200);
  EXPECT_EQ(StoreText("SELECT comment FROM tag_assignments WHERE entry = ?", std::stoll(id)), "bob");
  EXPECT_EQ(change("bob", "DELETE", doc).status, 200);
  EXPECT_EQ(Send(bob_, "PUT", "/hv" + doc, "", "bytes").status, 409);
}

// A lock asked for as a delete or move takes its document away comes
// wholly before the change (which it then refuses) or wholly after it,
// when its path names nothing any more: never between the change's lock
// test and its commit, granted on a document the change took away.
TEST_F(EntryTreeTest, ALockAskedForAsItsDocumentGoesIsNotGrantedOnIt) {
  struct Case {
    const char* what;
    std::string verb, path, destination;  // paths below the case's folder
  } cases[] = {
      {"the document's delete", "DELETE", "/F/Doc", ""},
      {"its folder's delete", "DELETE", "/F", ""},
      {"the document's move", "MOVE", "/F/Doc", "/To/Doc"},
      {"its folder's move", "MOVE", "/F", "/To/F"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string top = "/L" + std::to_string(++n);
    Create(top, "folder");
    Create(top + "/F", "folder");
    Create(top + "/To", "folder");
    Create(top + "/F/Doc", "document");
    const std::string headers = c.destination.empty() ? "" : "Destination: " + top + c.destination + "\r\n";
    RawReply change;
    RawReply lock = BobsLockAround(top + "/F/Doc", [&] { change = Send(alice_, c.verb, "/hv" + top + c.path, headers); });
    EXPECT_EQ(change.status, 200) << change.head;
    EXPECT_EQ(lock.status, 404) << lock.head;
    if (!c.destination.empty()) {
      // Where the document went, nobody holds it: alice changes it.
      const std::string moved = top + (c.path == "/F" ? "/To/F/Doc" : "/To/Doc");
      EXPECT_EQ(Send(alice_, "DELETE", "/hv" + moved).status, 200);
    }
  }
}

// A persistent lock placed as a transient one is asked for comes wholly
// before the transient lock's step, which then refuses it: no transient
// lock is granted beside another account's persistent lock.
TEST_F(EntryTreeTest, ATransientLockAskedForAsAPersistentOneIsPlacedIsRefused) {
  Create("/Raced", "document");
  RawReply placed;
  RawReply lock = BobsLockAround("/Raced", [&] { placed = Send(alice_, "LOCK", "/hv/Raced", "Timeout: infinite\r\n"); });
  EXPECT_EQ(placed.status, 200) << placed.head;
  EXPECT_EQ(lock.status, 423) << lock.head;
  EXPECT_EQ(lock.Header("X-HV-ErrorCode"), "C00423CF");
  // Bob holds nothing that stops the owner's own change.
  EXPECT_EQ(Send(alice_, "PUT", "/hv/Raced", "", "bytes").status, 200);
}

// The number in "<...name>n</...name>" of a reply body; -1 when absent.
int64_t Counted(const std::string& body, const std::string& name) {
  size_t at = body.find(name + ">");
  return at == std::string::npos ? -1 : std::atoll(body.c_str() + at + name.size() + 1);
}

TEST_F(EntryTreeTest, TreesDeeperThanTheStackAreCountedCopiedAndDeleted) {
  // Far past the ~20,000 levels at which a walk of a frame per level ran
  // out of stack; under the sanitizers the slower store gets half (their
  // frames are larger, so that still lies past where such a walk would end,
  // and a purge of the whole chain stays well inside a request's limit on a
  // loaded machine).
  constexpr int kDepth = hv::test::kSanitizedBuild ? 25000 : 50000;
  const int64_t top = std::stoll(Create("/Top", "folder"));
  // A chain of folders with a document at its end, written straight into
  // the store (one request per level would take minutes).
  engine->store().WithDatabase([&](sqlite3* db) {
    ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* add = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO entries(repository, parent, name, type, guid, created, modified) "
                                 "VALUES(?, ?, ?, ?, ?, 0, 0)",
                                 -1, &add, nullptr),
              SQLITE_OK);
    int64_t parent = top;
    for (int level = 0; level <= kDepth; ++level) {
      const bool last = level == kDepth;
      const std::string guid = "deep-" + std::to_string(level);
      sqlite3_bind_int64(add, 1, repository.id);
      sqlite3_bind_int64(add, 2, parent);
      sqlite3_bind_text(add, 3, last ? "Doc" : "d", -1, SQLITE_STATIC);
      sqlite3_bind_int64(add, 4, last ? -2 : 0);
      sqlite3_bind_text(add, 5, guid.c_str(), -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(add), SQLITE_DONE);
      sqlite3_reset(add);
      parent = sqlite3_last_insert_rowid(db);
    }
    sqlite3_finalize(add);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  });
  Create("/Top/Side", "folder");

  const std::string ns = " xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"";
  auto stats = [&](const std::string& path, const std::string& kind) {
    return Send(alice_, "PROPFIND", "/hv" + path, "Content-Type: text/xml\r\n",
                "<D:propfind" + ns + "><D:prop><HV:" + kind + "/></D:prop></D:propfind>");
  };
  for (const std::string path : {"/Top", "/Copy"}) {
    if (path == "/Copy") {
      RawReply copied = Send(alice_, "COPY", "/hv/Top", "Destination: /Copy\r\n");
      ASSERT_EQ(copied.status, 200) << copied.head;
      // Each copy made before the copies of what it holds, in the store's
      // order of the folder's contents.
      const int64_t first = std::stoll(copied.Header("X-HV-ID"));
      EXPECT_EQ(StoreText("SELECT group_concat(name, '/') FROM (SELECT name FROM entries WHERE id >= ? AND name <> 'd' "
                          "ORDER BY id)",
                          first),
                "Copy/Doc/Side");
      EXPECT_EQ(StoreText("SELECT count(*) FROM entries WHERE id >= ? AND name = 'd'", first),
                std::to_string(kDepth));
    }
    RawReply all = stats(path, "fold-stats-inf");
    ASSERT_EQ(all.status, 207) << path << "\n" << all.head;
    EXPECT_EQ(Counted(all.body, "folder-count"), kDepth + 2) << path;
    EXPECT_EQ(Counted(all.body, "doc-count"), 1) << path;
    RawReply near = stats(path, "fold-stats");
    ASSERT_EQ(near.status, 207) << path << "\n" << near.head;
    EXPECT_EQ(Counted(near.body, "folder-count"), 3) << path;
    EXPECT_EQ(Counted(near.body, "doc-count"), 0) << path;
  }
  for (const char* path : {"/hv/Top", "/hv/Copy"}) {
    RawReply removed = Send(alice_, "DELETE", path);
    EXPECT_EQ(removed.status, 200) << path << "\n" << removed.head;
  }
  // In the recycle bin, then purged: every row goes, however deep.
  RawReply purged = Send(alice_, "DELETE", "/hv/+HV/recyclebin/all");
  EXPECT_EQ(purged.status, 200) << purged.head;
  EXPECT_EQ(StoreText("SELECT count(*) FROM entries WHERE parent IS NOT NULL OR name <> ''"), "0");
  EXPECT_EQ(engine->store().IntegrityCheck(), "ok");
}

}  // namespace
}  // namespace localengine::testing
