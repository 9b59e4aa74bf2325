// What a plain account may do with the annotations of a document it reads,
// and what it learns of entries it may not browse: annotations need the
// see-annotations right (redactions stay), protected ones change only for
// their creator, a stamp annotation's owner is its stamp's, hidden
// entries answer as missing ones, a refused upload is refused from its
// head, and page images are bounded by their pixels.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "handlers/page_parts.h"
#include "page_annotations_fixture.h"
#include "page_image_files.h"
#include "wire/privileges.h"
#include "wire/property_dictionary.h"

namespace localengine::testing {
namespace {

class AnnotationRightsTest : public PageAnnotationsTest {
 protected:
  static Request& WithBody(Request& r, std::string bytes, const char* type) {
    r.body = std::move(bytes);
    r.bodyLength = r.body.size();
    r.headers.push_back({"Content-Type", type});
    return r;
  }
  Reply Bob(Request r) {
    r.headers[0].value = bobCookie_;
    return engine->Handle(r);
  }
  // The annotations `list` holds (an "HV:annotations" element).
  static std::vector<AnnotationRecord> Records(const PropVal* list) {
    std::vector<AnnotationRecord> all;
    if (list != nullptr && list->children)
      for (const PropVal& e : *list->children) {
        AnnotationRecord r;
        ReadAnnotation(e, AnnotationForm::kReply, r);
        all.push_back(r);
      }
    return all;
  }
  // The page's annotations as the page reply gives them to `cookie`.
  std::vector<AnnotationRecord> OnPage(const std::string& cookie) {
    Reply reply = engine->Handle(Make("XREPORT", "/Doc", "pgid=" + key_ + "&ann=all&l=0", nullptr, &cookie));
    EXPECT_EQ(200, reply.status);
    std::shared_ptr<PropVal> page = Tree(reply);
    size_t at = 0;
    if (!page || !page->FindChild(annid::kAnnotations, &at)) return {};
    return Records(&(*page->children)[at]);
  }
  Reply Change(const AnnotationRecord& r, const std::string* cookie = nullptr) {
    PropVal list(annid::kAnnotations);
    list.AddChild(AnnotationRequestElement(r));
    return engine->Handle(Make("PUT", "/Doc", "ann=mult&l=0&pgid=" + key_, &list, cookie));
  }
  int64_t EntryId(const std::string& name) {
    return engine->store().WithDatabase([&](sqlite3* db) {
      sqlite3_stmt* s = nullptr;
      int64_t id = 0;
      sqlite3_prepare_v2(db, "SELECT id FROM entries WHERE name = ?", -1, &s, nullptr);
      sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(s) == SQLITE_ROW) id = sqlite3_column_int64(s, 0);
      sqlite3_finalize(s);
      return id;
    });
  }
  // Gives bob the list on `path` (for that entry alone) that denies him
  // `denied`; the rest comes from the root, which grants everything.
  void DenyBob(const std::string& path, uint32_t denied) {
    std::string privileges;
    for (uint32_t bit = 1; bit != 0; bit <<= 1) {
      const ULONG element = (denied & bit) != 0 ? RightToPrivilege(bit, kEntryRights) : 0;
      const repoclient::PropDef* def = element != 0 ? repoclient::FindPropertyById(element) : nullptr;
      if (def != nullptr)
        privileges += "<D:privilege><" + Utf8(def->qualifiedName) + "/></D:privilege>";
    }
    Request acl = Make("ACL", path, "");
    WithBody(acl,
             "<?xml version=\"1.0\"?><D:acl xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">"
             "<D:ace><D:principal><D:href>http://127.0.0.1/hv/+HV/trustee/bob</D:href></D:principal><D:deny>" +
                 privileges + "</D:deny><HV:ace-flags><HV:no-propagate-inherit/></HV:ace-flags></D:ace></D:acl>",
             "text/xml");
    ASSERT_EQ(200, engine->Handle(acl).status) << path;
  }
};

std::vector<int32_t> Kinds(const std::vector<AnnotationRecord>& all) {
  std::vector<int32_t> kinds;
  for (const AnnotationRecord& r : all) kinds.push_back(r.type);
  return kinds;
}

AnnotationRecord Note(const wchar_t* text, bool isProtected = false) {
  AnnotationRecord r = DefaultAnnotation(ann::kStickyNote);
  r.rect = {1, 2, 30, 40};
  r.text = text;
  r.keepHistory = true;
  r.isProtected = isProtected;
  return r;
}

// Read allowed, see-annotations (and annotating, seeing through
// redactions) denied: no road answers a note's text, its history or an
// attachment's file; the redactions still come, so that what they cover
// stays covered wherever the page is shown.
TEST_F(AnnotationRightsTest, AnnotationsNeedTheSeeAnnotationsRight) {
  AnnotationRecord note = Note(L"first secret");
  note.id = Create(note);
  note.text = L"second secret";
  ASSERT_EQ(200, Change(note).status);
  AnnotationRecord blackout = DefaultAnnotation(ann::kBlackout);
  blackout.rects = {{1, 1, 5, 5}};
  Create(blackout);
  Reply attached = engine->Handle(Raw("PUT", "pgid=" + key_ + "&ann=0&l=1", "attached secret"));
  ASSERT_EQ(200, attached.status);
  const std::string attachment(attached.Header("X-HV-ID").value_or(""));
  ASSERT_EQ(Kinds(OnPage(alice_)), (std::vector<int32_t>{ann::kStickyNote, ann::kBlackout, ann::kAttachment}));
  ASSERT_NO_FATAL_FAILURE(DenyBob("/Doc", rights::kSeeAnnotations | rights::kAnnotate | rights::kSeeThroughRedactions));
  const std::string byId = "/+HV/entry/" + std::to_string(EntryId("Doc"));

  EXPECT_EQ(Kinds(OnPage(bobCookie_)), std::vector<int32_t>{ann::kBlackout});
  Reply listing = Bob(Make("XREPORT", byId, "ann=all&l=0"));
  ASSERT_EQ(200, listing.status);
  EXPECT_EQ(Kinds(Records(Tree(listing).get())), std::vector<int32_t>{ann::kBlackout});
  struct Road {
    const char* verb;
    std::string path, query;
    int status;  // 200: answered, without the texts
  } roads[] = {
      {"GET", byId, "pgid=" + key_ + "&ann=" + std::to_string(note.id), 200},
      {"GET", byId, "ann=all&type=8", 200},
      {"GET", "/Doc", "pgid=" + key_ + "&ann=" + std::to_string(note.id) + "&op=history", 403},
      {"GET", "/Doc", "pgid=" + key_ + "&ann=" + attachment + "&l=1", 403},
  };
  for (const Road& road : roads) {
    Reply r = Bob(Make(road.verb, road.path, road.query));
    EXPECT_EQ(r.status, road.status) << road.path << "?" << road.query;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << road.path << "?" << road.query;
    EXPECT_TRUE(r.bodyFile.empty()) << road.path << "?" << road.query;
  }
  // Nor does a briefcase export of the document carry the note.
  auto exported = [&](Request r) {
    WithBody(r,
             "<?xml version=\"1.0\"?><HV:exportbriefcase xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">"
             "<HV:entries><HV:entry><HV:entryuri>" + byId + "</HV:entryuri></HV:entry></HV:entries>"
             "</HV:exportbriefcase>",
             "text/xml");
    Reply reply = r.headers[0].value == bobCookie_ ? Bob(r) : engine->Handle(r);
    EXPECT_EQ(200, reply.status);
    if (reply.bodyFile.empty()) return reply.body;
    std::ifstream in(reply.bodyFile, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  Request byBob = Make("XHVBEXPORT", "/+HV/briefcase", "");
  byBob.headers[0].value = bobCookie_;
  EXPECT_EQ(exported(byBob).find("second secret"), std::string::npos);
  EXPECT_NE(exported(Make("XHVBEXPORT", "/+HV/briefcase", "")).find("second secret"), std::string::npos);
  // Nor do copies reach them: a copy of the document or of its page, which
  // the plain account reads with every right, takes the redactions alone,
  // and a move of the page, which would take the note along, is refused.
  auto kindsIn = [&](const std::string& name) {
    return QueryValues(engine->store(),
                       "SELECT a.type FROM annotations a JOIN pages p ON p.id = a.page JOIN entries e ON e.id = p.entry "
                       "WHERE e.name = '" + name + "' ORDER BY a.id");
  };
  const std::string onDoc = kindsIn("Doc");
  ASSERT_NO_FATAL_FAILURE(MakeDocument(
      *engine, [&](const std::string& v, const std::string& p, const std::string& q) { return Make(v, p, q); },
      "/Own"));
  auto toward = [&](Request r, const std::string& destination) {
    r.headers.push_back({"Destination", destination});
    return Bob(r);
  };
  ASSERT_EQ(200, toward(Make("COPY", "/Doc", ""), "/Mine").status);
  ASSERT_EQ(200, toward(Make("XCOPYPAGE", "/Doc", "pg=1"), "/Own?pg=1").status);
  EXPECT_EQ(403, toward(Make("XMOVEPAGE", "/Doc", "pg=1"), "/Own?pg=1").status);
  EXPECT_EQ(kindsIn("Mine"), std::to_string(ann::kBlackout));
  EXPECT_EQ(kindsIn("Own"), std::to_string(ann::kBlackout));
  EXPECT_EQ(kindsIn("Doc"), onDoc);
  // The administrator still reads them all.
  Reply history = engine->Handle(Make("GET", "/Doc", "pgid=" + key_ + "&ann=" + std::to_string(note.id) + "&op=history"));
  EXPECT_NE(history.body.find("first secret"), std::string::npos);
}

// A protected annotation is changed and deleted by its creator (and an
// administrator) only; the engine refuses anyone else with the code the
// client refuses it with, and changes nothing.
TEST_F(AnnotationRightsTest, AProtectedAnnotationChangesOnlyForItsCreator) {
  AnnotationRecord admins = Note(L"kept", true);
  admins.id = Create(admins);
  ASSERT_EQ(200, engine->Handle(Raw("PUT", "pgid=" + key_ + "&ann=0&l=1", "file")).status);
  AnnotationRecord attachment = OnPage(alice_).back();
  attachment.isProtected = true;
  ASSERT_EQ(200, Change(attachment).status);
  const std::vector<AnnotationRecord> before = OnPage(alice_);

  AnnotationRecord changed = admins;
  changed.text = L"overwritten";
  const std::string protectedCode = "80040452";
  const Request replace = Raw("PUT", "pgid=" + key_ + "&ann=" + std::to_string(attachment.id) + "&l=1", "other file");
  const Reply refused[] = {
      Change(changed, &bobCookie_),
      Bob(Make("DELETE", "/Doc", "ann=" + std::to_string(admins.id) + "&l=0&pgid=" + key_)),
      Bob(replace),
  };
  for (const Reply& r : refused) {
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.Header("X-HV-ErrorCode"), std::optional<std::string_view>(protectedCode));
  }
  EXPECT_EQ(OnPage(alice_), before);

  // Bob's own protected note is his to change; the administrator changes
  // and deletes anyone's.
  AnnotationRecord bobs = Note(L"bob's", true);
  bobs.id = Create(bobs, &bobCookie_);
  bobs.text = L"bob's again";
  EXPECT_EQ(200, Change(bobs, &bobCookie_).status);
  EXPECT_EQ(200, Change(bobs).status);
  EXPECT_EQ(200, engine->Handle(Make("DELETE", "/Doc", "ann=" + std::to_string(bobs.id) + "&l=0&pgid=" + key_)).status);
}

// A stamp annotation names its stamp by id; the owner it reads back with
// is the personal stamp's owner (a public stamp has none), whatever the
// request said, when it is made and after a change.
TEST_F(AnnotationRightsTest, AStampAnnotationsOwnerIsItsStampsOwner) {
  auto stamp = [&](bool isPublic, const std::string& name, const std::string& cookie) {
    PropVal body = StampBody(isPublic, 1);
    Reply made = engine->Handle(
        Make("PUT", std::string("/+HV/stamp/") + (isPublic ? "public/" : "personal/") + name, "", &body, &cookie));
    EXPECT_EQ(200, made.status);
    return IdOf(made);
  };
  const int32_t mine = stamp(false, "Mine", bobCookie_), seal = stamp(true, "Seal", alice_);
  const std::wstring bobSid = Wide(engine->AccountSid(bob_.id));
  struct Case {
    int32_t stampId;
    std::optional<std::wstring> asked, owner;
  } cases[] = {
      {mine, std::nullopt, bobSid},
      {mine, L"S-1-5-21-9-9-9-1", bobSid},
      {seal, bobSid, std::nullopt},
  };
  for (const Case& c : cases) {
    AnnotationRecord r = DefaultAnnotation(ann::kStamp);
    r.rect = {1, 1, 20, 20};
    r.stampId = c.stampId;
    r.stampOwnerSid = c.asked;
    r.id = Create(r, &bobCookie_);
    auto stored = [&] {
      for (const AnnotationRecord& on : OnPage(bobCookie_))
        if (on.id == r.id) return on.stampOwnerSid;
      return std::optional<std::wstring>(L"missing");
    };
    EXPECT_EQ(stored(), c.owner) << c.stampId;
    r.comment = L"changed";
    r.stampOwnerSid.reset();
    ASSERT_EQ(200, Change(r, &bobCookie_).status);
    EXPECT_EQ(stored(), c.owner) << c.stampId << " after a change";
  }
}

// The roads that take an entry's id answer one the caller may not browse
// as a missing one.
TEST_F(AnnotationRightsTest, AnEntryTheCallerMayNotBrowseAnswersAsAMissingOne) {
  ASSERT_NO_FATAL_FAILURE(MakeDocument(
      *engine, [&](const std::string& v, const std::string& p, const std::string& q) { return Make(v, p, q); },
      "/Hidden"));
  ASSERT_NO_FATAL_FAILURE(DenyBob("/Hidden", AllRightsOf(kEntryRights)));
  const std::string hidden = std::to_string(EntryId("Hidden")), seen = std::to_string(EntryId("Doc"));
  const std::string missing = "999999";
  auto location = [&](const std::string& id) {
    return Bob(Make("GET", "/+HV/calclocation", "entryID=" + id + "&date=20260101")).status;
  };
  EXPECT_EQ(location(missing), 404);
  EXPECT_EQ(location(hidden), 404);
  EXPECT_EQ(location(seen), 409) << "seen, but no record folder";
  auto add = [&](const std::string& id) {
    Request r = Make("POST", "/+HV/uarea/A", "");
    WithBody(r,
             "<?xml version=\"1.0\"?><HV:userarea xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"><HV:userareaop>"
             "<HV:addentry>" + id + "</HV:addentry></HV:userareaop></HV:userarea>",
             "text/xml");
    return Bob(r).status;
  };
  EXPECT_EQ(add(missing), 404);
  EXPECT_EQ(add(hidden), 404);
  EXPECT_EQ(add(seen), 200);
}

// A body to an entry the caller may not change is refused from the
// request's head: the answer comes before the body is sent, and nothing
// of it is written.
TEST_F(AnnotationRightsTest, AnUploadTheCallerMayNotMakeIsRefusedBeforeItsBody) {
  ASSERT_NO_FATAL_FAILURE(DenyBob("/Doc", rights::kWriteContent | rights::kAnnotate));
  const std::string heads[] = {
      "PUT /hv/Doc HTTP/1.1\r\n",
      "PUT /hv/Doc?pgid=" + key_ + "&ppart=img HTTP/1.1\r\n",
      "PUT /hv/Doc?pgid=" + key_ + "&ann=0&l=1 HTTP/1.1\r\n",
  };
  for (const std::string& head : heads) {
    int fd = ConnectLoopback(port, 30);
    ASSERT_GE(fd, 0);
    const std::string request = head + "Host: x\r\nCookie: " + bobCookie_ +
                                "\r\nContent-Type: application/octet-stream\r\nContent-Length: 3000000\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char reply[512] = {};
    const ssize_t got = ::recv(fd, reply, sizeof reply - 1, 0);
    ::close(fd);
    EXPECT_EQ(std::string(reply, got > 0 ? static_cast<size_t>(got) : 0).rfind("HTTP/1.1 403", 0), 0u) << head;
  }
  std::error_code none;
  EXPECT_TRUE(!std::filesystem::exists(dir.path() / "tmp") || std::filesystem::is_empty(dir.path() / "tmp", none));
}

// A page image whose pixels pass the imaging library's bound is refused
// as too large (the code of a body past its bound), not as malformed.
TEST_F(AnnotationRightsTest, APageImageTooLargeToReadIsRefusedAsTooLarge) {
  for (uint8_t colourType : {0, 6}) {
    Reply r = engine->Handle(Raw("PUT", "pgid=" + key_ + "&ppart=img", PngHead(60000, 60000, colourType)));
    EXPECT_EQ(r.status, 413) << int{colourType};
    EXPECT_EQ(r.Header("X-HV-ErrorCode"), std::optional<std::string_view>("C004233C")) << int{colourType};
  }
  EXPECT_EQ(engine->Handle(Raw("PUT", "pgid=" + key_ + "&ppart=img", Png(8, 8))).status, 200);
}

// Large images in flight hold the budget of pixels; a small image is read
// beside them, not after them.
TEST_F(AnnotationRightsTest, ASmallImageIsReadWhileLargeOnesHoldThePixelBudget) {
  PixelBudget::Share held(PixelBudget::OfProcess(), PixelBudget::kLargeImagesBytes);
  std::future<int> put = std::async(std::launch::async, [&] {
    return engine->Handle(Raw("PUT", "pgid=" + key_ + "&ppart=img", Png(8, 8))).status;
  });
  ASSERT_EQ(put.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the small image waited";
  EXPECT_EQ(put.get(), 200);
}

}  // namespace
}  // namespace localengine::testing
