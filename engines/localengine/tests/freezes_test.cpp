// Freezes end to end over the wire: a freeze placed on a folder refuses
// every change of the records below it, whatever road the request takes,
// and changes nothing; lifting it lets the same changes through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"

namespace localengine::testing {
namespace {

// Drives a running engine with requests from a logged-in account and reads the replies and the
// store. The first test builds a small tree, freezes a folder in it, sends a table of changes by
// path and by id that must each get 403 with the same error code, then releases the folder and
// repeats a few of them. All preparation has to come before the freeze, which would refuse it too.
// The second test shows that placing a freeze needs the right root element and more than read
// access.
const std::string kNs = " xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"";

std::string Xml(const std::string& body) { return "<?xml version=\"1.0\"?>" + body; }

class FreezeTest : public EngineTest {
 protected:
  // The engine must be listening before the login, which goes over its port. A failed assertion
  // here keeps the test body from running, so a broken login shows up once and not as a row of
  // refused requests.
  void SetUp() override {
    EngineTest::SetUp();
    Start();
    cookie_ = LoginCookie(port, "YWxpY2U6czNjcmV0");  // alice:s3cret
    ASSERT_FALSE(cookie_.empty());
  }
  RawReply Send(const std::string& verb, const std::string& target, const std::string& headers = "",
                const std::string& body = "") {
    return SendWithCookie(port, cookie_, verb, target, headers, body);
  }
  // The extra headers follow the content type, so each of them must end in its own CRLF.
  RawReply SendXml(const std::string& verb, const std::string& target, const std::string& body,
                   const std::string& headers = "") {
    return Send(verb, target, "Content-Type: text/xml\r\n" + headers, Xml(body));
  }
  // LOCK with X-HV-CreateEntry on a free path makes the entry; the UNLOCK with the token from that
  // reply keeps the creating lock from staying on it. Each page is inserted at position 1. The
  // checks are not fatal, so after a failure the returned id may be useless to the caller.
  std::string Create(const std::string& path, const char* kind, int pages = 0) {
    RawReply made = Send("LOCK", "/hv" + path, std::string("X-HV-CreateEntry: ") + kind + "\r\n");
    EXPECT_EQ(made.status, 200) << path << "\n" << made.head;
    EXPECT_EQ(Send("UNLOCK", "/hv" + path, "Lock-Token: " + made.Header("Lock-Token") + "\r\n").status, 200);
    for (int i = 0; i < pages; ++i) EXPECT_EQ(Send("POST", "/hv" + path + "?op=insertpg&pg=1").status, 200);
    return made.Header("X-HV-ID");
  }
  std::string Store1(const std::string& sql) { return QueryText(engine->store(), sql); }
  // What a change could alter of the document, in one text.
  std::string Snapshot(const std::string& id) {
    return Store1(
        "SELECT name || '|' || COALESCE(parent, 0) || '|' || comment || '|' || color || '|' || "
        "COALESCE(content, 0) || '|' || (SELECT COUNT(*) FROM pages WHERE entry = " +
        id + ") || '|' || (SELECT COUNT(*) FROM annotations a JOIN pages p ON p.id = a.page WHERE p.entry = " + id +
        ") || '|' || (SELECT COUNT(*) FROM entry_aces WHERE entry = " + id +
        ") || '|' || (SELECT COUNT(*) FROM version_control WHERE entry = " + id +
        ") || '|' || (SELECT COUNT(*) FROM tag_assignments WHERE entry = " + id +
        ") || '|' || (SELECT COUNT(*) FROM entry_links WHERE source = " + id +
        ") || '|' || (SELECT group_concat(grp || ':' || version || ':' || notes) FROM version_group_members "
        "WHERE entry = " + id + ") || '|' || (SELECT COUNT(*) FROM version_groups) || '|' || "
        "(SELECT ifnull(group_concat(label), '') FROM versions WHERE entry = " + id + ") FROM entries WHERE id = " + id);
  }

  // A list that lets `trustee` read the entry and its tree, and nothing
  // else, inherited from nowhere.
  static std::string ReadOnlyAcl(const std::string& trustee) {
    // The two flags pass the grant on to folders and to other entries below, and inherits-rights 0
    // cuts off what would come from above. The first test sends this list as one more change to be
    // refused; the second really applies it, to leave bob with read alone.
    return "<D:acl" + kNs + "><D:ace><D:principal><D:href>http://127.0.0.1/hv/+HV/trustee/" + trustee +
           "</D:href></D:principal><D:grant><D:privilege><D:read/></D:privilege></D:grant><HV:ace-flags>"
           "<HV:container-inherit/><HV:object-inherit/></HV:ace-flags></D:ace>"
           "<HV:inherits-rights>0</HV:inherits-rights></D:acl>";
  }

  std::string cookie_;
};

TEST_F(FreezeTest, AFreezeStopsEveryChangeOfTheRecordsBelowItAndItsReleaseLetsThemThrough) {
  // The frozen folder lies one level down, so that a delete of /Series can be tried from above the
  // freeze. /Other lies outside it and serves as the destination of a move.
  Create("/Series", "folder");
  const std::string folderId = Create("/Series/Folder", "folder");
  const std::string docId = Create("/Series/Folder/Doc", "document", 2);
  Create("/Other", "folder");
  // One document under two addresses, its path and its entry id: the refusal must not depend on
  // how a request finds the record.
  const std::string doc = "/hv/Series/Folder/Doc", byId = "/hv/+HV/entry/" + docId;
  // Gives the document content, so that the later removal of the content has something to remove.
  ASSERT_EQ(Send("PUT", doc, "Content-Type: text/plain\r\n", "first").status, 200);
  ASSERT_EQ(SendXml("PUT", "/hv/+HV/tag/Hold", "<HV:tag" + kNs + "><HV:name>Hold</HV:name></HV:tag>").status, 200);
  const std::string tagId = Store1("SELECT id FROM tags WHERE name = 'Hold'");
  // The annotation request names its page by key and not by position, so the key is read from the
  // store.
  const std::string pageKey = Store1("SELECT page_key FROM pages WHERE entry = " + docId + " ORDER BY position");
  // A document with a version, in a version group.
  const std::string versionedId = Create("/Series/Folder/Versioned", "document");
  const std::string versioned = "/hv/+HV/entry/" + versionedId;
  // Version control comes first because the membership names version 1 of this entry. The vgroupid
  // of 0 asks for a new group, whose id is then read back from the store for the rows that address
  // it.
  ASSERT_EQ(Send("VERSION-CONTROL", versioned).status, 200);
  const std::string member = "<HV:docversion" + kNs + "><HV:docversionnumber>1</HV:docversionnumber></HV:docversion>";
  ASSERT_EQ(SendXml("PUT", versioned + "?vgroupid=0", member).status, 200);
  const std::string groupId = Store1("SELECT grp FROM version_group_members WHERE entry = " + versionedId);

  // Placed after the content, pages and version group are in position, since those requests change
  // records below this folder and would now get 403 themselves.
  ASSERT_EQ(SendXml("XHVFREEZE", "/hv/+HV/entry/" + folderId,
                    "<HV:freeze" + kNs + "><HV:reason>litigation hold</HV:reason></HV:freeze>")
                .status,
            200);
  const std::string before = Snapshot(docId), versionedBefore = Snapshot(versionedId);

  struct Attempt {
    const char* what;
    std::string verb, target, headers, body;
  };
  const std::string patch = "<D:propertyupdate" + kNs +
                            "><D:set><D:prop><D:comment>changed</D:comment>"
                            "<HV:entrycolor>FF0000</HV:entrycolor></D:prop></D:set></D:propertyupdate>";
  const std::string fields = "<D:propertyupdate" + kNs +
                             "><D:set><D:prop><HV:pset>None</HV:pset></D:prop></D:set>"
                             "</D:propertyupdate>";
  const std::string acl = ReadOnlyAcl("alice");
  const std::string records = "<D:propertyupdate" + kNs +
                              "><D:set><D:prop><HV:authority>A</HV:authority></D:prop>"
                              "</D:set></D:propertyupdate>";
  // The rows run in order against one engine and count on each other's refusal: a rename or delete
  // that went through would leave the later rows addressing a document that is no longer there. A
  // new row that could succeed belongs after the release, not here.
  const std::vector<Attempt> attempts = {
      {"a property change", "PROPPATCH", doc, "", patch},
      {"a property change by id", "PROPPATCH", byId, "", patch},
      {"a template assignment", "PROPPATCH", doc, "", fields},
      {"a records property", "PROPPATCH", doc, "", records},
      {"the content", "PUT", doc, "Content-Type: text/plain\r\n", "second"},
      {"the content by id", "PUT", byId, "", "second"},
      {"the content's removal", "PUT", byId, "X-HV-DeleteElec: T\r\n", ""},
      {"a new page", "POST", doc + "?op=insertpg&pg=1", "", ""},
      {"a page's removal", "XDELPAGE", doc + "?pg=1", "", ""},
      {"a page's move", "XMOVEPAGE", doc + "?pg=1", "Destination: /Series/Folder/Doc?pg=2\r\n", ""},
      {"a page copied in", "XCOPYPAGE", doc + "?pg=1", "Destination: /Series/Folder/Doc?pg=1\r\n", ""},
      {"an annotation", "POST", doc + "?op=createann&pgid=" + pageKey, "",
       "<HV:col" + kNs + "><HV:annotation><HV:type>1</HV:type></HV:annotation></HV:col>"},
      {"the list of rights", "ACL", doc, "", acl},
      {"version control", "VERSION-CONTROL", byId, "", ""},
      {"a version's label", "LABEL", "/hv/+HV/version/" + versionedId + "/1", "",
       "<D:label" + kNs + "><D:set><D:label-name>Final</D:label-name></D:set></D:label>"},
      {"a new version group", "PUT", versioned + "?vgroupid=0", "", member},
      {"joining a group", "PUT", byId + "?vgroupid=" + groupId, "",
       "<HV:docversion" + kNs + "><HV:docversionnumber>2</HV:docversionnumber></HV:docversion>"},
      {"a group's membership", "PUT", versioned + "?vgroupid=" + groupId, "",
       "<HV:docversion" + kNs + "><HV:notes>x</HV:notes></HV:docversion>"},
      {"leaving the group", "DELETE", versioned + "?vgroupid=" + groupId, "", ""},
      {"the group's delete", "DELETE", "/hv/+HV/vergroup?id=" + groupId, "", ""},
      {"a tag", "PUT", doc + "?tagid=" + tagId, "", "<HV:tagapp" + kNs + "><HV:comment>x</HV:comment></HV:tagapp>"},
      {"a rename", "MOVE", doc, "Destination: /Series/Folder/Renamed\r\n", ""},
      {"a move", "MOVE", doc, "Destination: /Other/Doc\r\n", ""},
      {"a delete", "DELETE", doc, "", ""},
      {"a delete by id", "DELETE", byId, "", ""},
      {"the folder's delete", "DELETE", "/hv/Series/Folder", "", ""},
      {"the tree's delete", "DELETE", "/hv/Series", "", ""},
  };
  for (const Attempt& a : attempts) {
    // A body whose first character is '<' goes out as XML, with declaration and content type;
    // "second" and the empty bodies go as they are. rfind with position 0 looks at the start
    // alone, so an empty body gives npos and takes the plain road.
    RawReply reply = a.body.rfind('<', 0) == 0 ? SendXml(a.verb, a.target, a.body, a.headers)
                                               : Send(a.verb, a.target, a.headers, a.body);
    EXPECT_EQ(reply.status, 403) << a.what << "\n" << reply.head;
    // The status is not enough, since a caller without the freeze right gets 403 as well, as the
    // next test shows.
    EXPECT_EQ(reply.Header("X-HV-ErrorCode"), "C00423D6") << a.what;
  }
  EXPECT_EQ(Snapshot(docId), before);
  EXPECT_EQ(Snapshot(versionedId), versionedBefore);
  // The last rows tried to delete the document, its folder and the whole tree, so both rows must
  // still be counted.
  EXPECT_EQ(Store1("SELECT COUNT(*) FROM entries WHERE id IN (" + folderId + ", " + docId + ")"), "2");

  // The freeze is reported on the record, placed on the folder.
  RawReply covering = SendXml(
      "PROPFIND", byId, "<D:propfind" + kNs + "><D:prop><HV:coveringfreezes/></D:prop></D:propfind>", "Depth: 0\r\n");
  EXPECT_EQ(covering.status, 207);
  EXPECT_NE(covering.body.find("litigation hold"), std::string::npos) << covering.body;
  EXPECT_NE(covering.body.find(folderId), std::string::npos);

  // A freeze placed on the record itself is lifted on its own; the one
  // above still holds until it goes too.
  ASSERT_EQ(Send("XHVUNFREEZE", byId).status, 404);
  // The document has no freeze of its own, hence the 404 just before; the release has to name the
  // folder the freeze was placed on.
  ASSERT_EQ(Send("XHVUNFREEZE", "/hv/+HV/entry/" + folderId).status, 200);
  // Dividing by 100 accepts any 2xx status, such as 200 or 207. The order matters from here: the
  // rename must come before the delete, which uses the new name.
  EXPECT_EQ(SendXml("PROPPATCH", doc, patch).status / 100, 2);
  EXPECT_EQ(Send("POST", doc + "?op=insertpg&pg=1").status, 200);
  EXPECT_EQ(Send("MOVE", doc, "Destination: /Series/Folder/Renamed\r\n").status / 100, 2);
  EXPECT_EQ(Send("DELETE", "/hv/Series/Folder/Renamed").status / 100, 2);
}

TEST_F(FreezeTest, AFreezeNeedsTheFreezeRightAndItsElement) {
  Create("/Doc", "document");
  // The body is well-formed XML but its root is the reason and not the freeze around it, so it
  // gets 400, and the count that follows shows no row was written.
  EXPECT_EQ(SendXml("XHVFREEZE", "/hv/Doc", "<HV:reason" + kNs + ">x</HV:reason>").status, 400);
  EXPECT_EQ(Store1("SELECT COUNT(*) FROM rm_freezes"), "0");
  engine->store().AddAccount("bob", "b0b-pw", false, "", 1000);
  // Bob is given read on the document, so that his refusal below is about the missing right to
  // freeze.
  ASSERT_EQ(SendXml("ACL", "/hv/Doc", ReadOnlyAcl("bob")).status, 200);
  const std::string bob = LoginCookie(port, "Ym9iOmIwYi1wdw==");  // bob:b0b-pw
  ASSERT_FALSE(bob.empty());
  // Sent with bob's cookie directly, because Send would use alice's from cookie_. The body now has
  // the proper root, which leaves the caller as the reason for the refusal.
  RawReply refused = SendWithCookie(port, bob, "XHVFREEZE", "/hv/Doc", "Content-Type: text/xml\r\n",
                                    Xml("<HV:freeze" + kNs + "><HV:reason>x</HV:reason></HV:freeze>"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Store1("SELECT COUNT(*) FROM rm_freezes"), "0");
}

}  // namespace
}  // namespace localengine::testing
