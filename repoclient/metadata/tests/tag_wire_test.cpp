// The tag requests as they leave the client (verb, target, headers, body)
// against the scripted HTTP server, through a logged-in session: tag reads
// by id and by name, creation, rename, deletion, the tag lists and an
// entry's tag assignments.
#include <gtest/gtest.h>

#include "metadata/tag_collection.h"
#include "metadata/tag_data.h"
#include "tag_wire_support.h"

namespace repoclient::testing {
namespace {

// Checks the exact HTTP requests that tag objects, tag lists and an entry's assignments send
// through a logged-in session to a scripted server. A test queues its replies first, makes the
// call, then takes the new requests with Sent(), which moves a mark so that the next call sees
// only later ones. Requests without a queued reply get a plain 200, so updates and deletions often
// need no script. An empty Sent() is as much a result as a full one: it shows that an answer came
// from memory or that a bad argument was refused locally.
class TagWireTest : public WireFixture<> {
 protected:
  // A tag object made from a row: no request.
  CComQIPtr<IHVTag> Tag(LONG id, const char* name) {
    // The list request uses up this reply and the tag is built from its row. The Sent() below
    // drops that request, and with it any earlier one the test has not yet taken, so tests must
    // collect what they want to check before calling this helper.
    server.Reply(Xml("<HV:col>" + TagXml(id, name) + "</HV:col>"));
    CComPtr<IDispatch> list = CHVTagCollection::Create(connection, false);
    CComVariant item;
    EXPECT_EQ(S_OK, CComQIPtr<IHVCollection>(list)->get_Item(1, &item));
    Sent();
    return CComQIPtr<IHVTag>(item.pdispVal);
  }
  // The folder \A read from a row, and its tag assignments read from
  // `assignments` (an HV:tags element).
  CComQIPtr<IHVTagData> TagDataOf(const std::string& assignments) {
    // The replies are queued in the order of use: first the folder row, then the assignments. Both
    // requests stay in the log for the caller to check or drop. The folder is kept in the fixture
    // so that a test can lock it later.
    server.Reply(FolderRow(3));
    folder = CComQIPtr<IHVFolder>(LoadEntryByPath(connection, L"\\A").p);
    server.Reply(Xml(assignments));
    CComPtr<IDispatch> data;
    EXPECT_EQ(S_OK, folder->get_TagData(&data));
    return CComQIPtr<IHVTagData>(data);
  }

};

TEST_F(TagWireTest, ReadsByIdOrByName) {
  struct Case {
    LONG id;
    const wchar_t* name;
    const char* target;
  } cases[] = {{7, nullptr, "/hv/%2bHV/tag?id=7"}, {0, L"Urgent", "/hv/%2bHV/tag/Urgent"},
               {0, L"Two words", "/hv/%2bHV/tag/Two%20words"}};
  // The reply is the same tag in every round; what varies is the target. A name goes into the path
  // with its space sent as %20, an id goes into the query.
  for (const Case& c : cases) {
    server.Reply(Xml(TagXml(7, "Urgent", true)));
    CComPtr<IDispatch> made = c.name ? CHVTag::CreateForDispatch(connection, CComBSTR(c.name))
                                     : CHVTag::CreateForDispatch(connection, c.id);
    std::vector<RecordedRequest> sent = Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("GET", sent[0].verb);
    EXPECT_EQ(c.target, sent[0].target);
    CComQIPtr<IHVTag> tag(made);
    LONG id = 0;
    CComBSTR description;
    VARIANT_BOOL secure = VARIANT_FALSE;
    EXPECT_EQ(S_OK, tag->get_ID(&id));
    EXPECT_EQ(S_OK, tag->get_Description(&description));
    EXPECT_EQ(S_OK, tag->get_IsSecure(&secure));
    EXPECT_EQ(7, id);
    EXPECT_STREQ(L"about Urgent", description.m_str);
    EXPECT_EQ(VARIANT_TRUE, secure);
    // The getters above were answered from the one reply.
    EXPECT_TRUE(Sent().empty());
  }
}

TEST_F(TagWireTest, CreateSendsOnePutRefusingATakenNameThenReadsTheTagByName) {
  CComPtr<IHVTag> tag;
  ASSERT_EQ(S_OK, CHVTag::CreateInstance(&tag));
  // Create needs two replies: one for the PUT, which here carries no id, and one for the GET by
  // name that brings id 12.
  server.Reply(Branded(200));
  server.Reply(Xml(TagXml(12, "Urgent")));
  ASSERT_EQ(S_OK, tag->Create(hub.AsDispatch(), CComBSTR(L"Urgent")));
  std::vector<RecordedRequest> sent = Sent();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ("PUT", sent[0].verb);
  EXPECT_EQ("/hv/%2bHV/tag/Urgent", sent[0].target);
  // Overwrite F asks the server to refuse a name in use instead of replacing that tag.
  EXPECT_EQ("F", sent[0].Header("Overwrite"));
  EXPECT_NE(std::string::npos, sent[0].body.find("<HV:name>Urgent</HV:name>")) << sent[0].body;
  EXPECT_EQ("GET", sent[1].verb);
  EXPECT_EQ("/hv/%2bHV/tag/Urgent", sent[1].target);
  LONG id = 0;
  ASSERT_EQ(S_OK, tag->get_ID(&id));
  EXPECT_EQ(12, id);
  EXPECT_TRUE(Sent().empty());
  // An object that already stands for a tag cannot create another. The count of one request
  // further down also covers this call, so it must be refused without asking the server.
  EXPECT_EQ(kHrTagExists, tag->Create(hub.AsDispatch(), CComBSTR(L"Again")));

  // A name the server refuses leaves a new tag behind, not one that counts
  // as existing.
  CComPtr<IHVTag> twin;
  ASSERT_EQ(S_OK, CHVTag::CreateInstance(&twin));
  // The hexadecimal code in the header becomes the HRESULT of the call and takes precedence over
  // the bare status 412.
  server.Reply(Branded(412).Header("X-HV-ErrorCode", "C004232A"));
  EXPECT_EQ(static_cast<HRESULT>(0xC004232A), twin->Create(hub.AsDispatch(), CComBSTR(L"Urgent")));
  EXPECT_EQ(kHrNotIdentified, twin->Delete());
  // The one request is the refused PUT. Delete on the twin sent nothing, because no tag had been
  // identified.
  EXPECT_EQ(1u, Sent().size());
  EXPECT_EQ(kHrInvalidObjectName, twin->Create(hub.AsDispatch(), nullptr));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(TagWireTest, RenameGoesToTheIdAndSecureMarkStays) {
  server.Reply(Xml(TagXml(7, "Urgent", true)));
  CComQIPtr<IHVTag> tag(CHVTag::CreateForDispatch(connection, CComBSTR(L"Urgent")));
  // Drops the read, so the count below holds only what Update sends.
  Sent();
  EXPECT_EQ(kHrInvalidObjectName, tag->put_Name(CComBSTR(L"")));
  ASSERT_EQ(S_OK, tag->put_Name(CComBSTR(L"Later")));
  // The tag was read as secure, so the refusal comes at once and leaves the other pending changes
  // intact.
  EXPECT_EQ(kHrSecureTag, tag->put_IsSecure(VARIANT_FALSE));
  ASSERT_EQ(S_OK, tag->put_Description(CComBSTR(L"soon")));
  ASSERT_EQ(S_OK, tag->Update());
  std::vector<RecordedRequest> sent = Sent();
  // Name and description travel together in one PUT; the setters send nothing themselves.
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("PUT", sent[0].verb);
  // The target names the tag by id, since the server does not know it as Later until this request
  // has succeeded.
  EXPECT_EQ("/hv/%2bHV/tag?id=7", sent[0].target);
  EXPECT_NE(std::string::npos, sent[0].body.find("name=\"Later\"")) << sent[0].body;
  EXPECT_NE(std::string::npos, sent[0].body.find("<HV:descrip>soon</HV:descrip>")) << sent[0].body;

  // A new tag may drop the mark it was given before it exists.
  CComPtr<IHVTag> fresh;
  ASSERT_EQ(S_OK, CHVTag::CreateInstance(&fresh));
  EXPECT_EQ(S_OK, fresh->put_IsSecure(VARIANT_TRUE));
  EXPECT_EQ(S_OK, fresh->put_IsSecure(VARIANT_FALSE));
  // Unlike the secure mark, the name cannot be set before the tag exists, and there is no id to
  // read yet.
  EXPECT_EQ(kHrNotIdentified, fresh->put_Name(CComBSTR(L"x")));
  LONG id = 0;
  EXPECT_EQ(kHrNotIdentified, fresh->get_ID(&id));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(TagWireTest, ADeletedTagKeepsItsIdAndLosesItsName) {
  server.Reply(Xml(TagXml(7, "Urgent")));
  CComQIPtr<IHVTag> tag(CHVTag::CreateForDispatch(connection, LONG{7}));
  Sent();
  ASSERT_EQ(S_OK, tag->Delete());
  std::vector<RecordedRequest> sent = Sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("DELETE", sent[0].verb);
  EXPECT_EQ("/hv/%2bHV/tag?id=7", sent[0].target);
  // Starts at -1, so the 7 has to be written by the call. A deleted tag still reports its id
  // without asking the server.
  LONG id = -1;
  EXPECT_EQ(S_OK, tag->get_ID(&id));
  EXPECT_EQ(7, id);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(TagWireTest, ListsAllOrTheAssignableTags) {
  for (bool authorized : {false, true}) {
    server.Reply(Xml("<HV:col>" + TagXml(1, "A") + TagXml(2, "B") + "</HV:col>"));
    CComQIPtr<IHVCollection> list(CHVTagCollection::Create(connection, authorized));
    std::vector<RecordedRequest> sent = Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("GET", sent[0].verb);
    // The assignable tags are asked for with the word auth in place of an id; the full list has no
    // query.
    EXPECT_EQ(authorized ? "/hv/%2bHV/tag?id=auth" : "/hv/%2bHV/tag", sent[0].target);
    LONG count = 0;
    ASSERT_EQ(S_OK, list->get_Count(&count));
    EXPECT_EQ(2, count);
    CComVariant second;
    ASSERT_EQ(S_OK, list->get_Item(2, &second));
    CComBSTR name;
    ASSERT_EQ(S_OK, CComQIPtr<IHVTag>(second.pdispVal)->get_Name(&name));
    EXPECT_STREQ(L"B", name.m_str);
    CComVariant none;
    // Items are numbered from 1, so with two rows 3 is the first number past the end.
    EXPECT_EQ(kHrIndexOutOfRange, list->get_Item(3, &none));
    EXPECT_TRUE(Sent().empty());
  }
  server.Reply(Xml("<HV:tags/>"));
  // The root element is HV:tags where a list needs HV:col. Create reports this by throwing the
  // HRESULT, not by returning it.
  EXPECT_THROW(CHVTagCollection::Create(connection, false), HRESULT);
}

TEST_F(TagWireTest, AssignmentsAreReadOnceAndSentOnUpdateOnlyOnce) {
  CComQIPtr<IHVTagData> data = TagDataOf(
      "<HV:tags><HV:tagapp>" + TagXml(3, "Old") + "<HV:comment>was</HV:comment></HV:tagapp></HV:tags>");
  ASSERT_TRUE(data);
  // Must come before the Tag() calls below, which would drop these two requests. The first is the
  // folder row, the second the assignments.
  std::vector<RecordedRequest> sent = Sent();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ("GET", sent[1].verb);
  EXPECT_EQ("/hv/A?tagid=all", sent[1].target);

  CComQIPtr<IHVTag> fresh = Tag(5, "Fresh");
  CComQIPtr<IHVTag> old = Tag(3, "Old");
  LONG count = 0;
  ASSERT_EQ(S_OK, data->get_Count(&count));
  EXPECT_EQ(1, count);
  CComBSTR note;
  ASSERT_EQ(S_OK, data->get_Notes(old, &note));
  EXPECT_STREQ(L"was", note.m_str);
  // The old tag here is another object than the one built from the assignments reply, yet it is
  // recognised as already assigned: tags are matched by identity of the tag, not of the object.
  EXPECT_EQ(kHrAlreadyInCollection, data->AddTag(old, CComBSTR(L"x")));
  ASSERT_EQ(S_OK, data->AddTag(fresh, CComBSTR(L"n")));
  ASSERT_EQ(S_OK, data->RemoveTag(old));
  EXPECT_EQ(kHrNotInCollection, data->RemoveTag(old));
  EXPECT_EQ(E_INVALIDARG, data->AddTag(nullptr, nullptr));
  // A folder is a valid object but not a tag, and is refused like a null pointer.
  EXPECT_EQ(E_INVALIDARG, data->RemoveTag(folder));
  ASSERT_EQ(S_OK, data->Update());
  sent = Sent();
  // Only the two accepted changes are sent, the assignment of 5 before the removal of 3. The
  // refused calls leave no trace.
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ("PUT", sent[0].verb);
  EXPECT_EQ("/hv/A?tagid=5", sent[0].target);
  EXPECT_NE(std::string::npos, sent[0].body.find("<HV:tagapp")) << sent[0].body;
  EXPECT_NE(std::string::npos, sent[0].body.find("<HV:comment>n</HV:comment>")) << sent[0].body;
  EXPECT_EQ("DELETE", sent[1].verb);
  EXPECT_EQ("/hv/A?tagid=3", sent[1].target);
  // Without a lock on the folder no If header is sent.
  EXPECT_FALSE(sent[0].Header("If").has_value());

  // What went through is not sent again.
  ASSERT_EQ(S_OK, data->Update());
  EXPECT_TRUE(Sent().empty());

  // A tag given and taken back before Update is only deleted; a note of a
  // tag that is not assigned is sent; a lock of the entry covers it all.
  server.Reply(Branded(200).Header("Lock-Token", "<opaquelocktoken:9>"));
  // The lock is taken after data was made, so Update has to look up the folder's lock token when
  // it sends.
  ASSERT_EQ(S_OK, folder->LockObject(LOCK_TYPE_WRITE));
  Sent();
  ASSERT_EQ(S_OK, data->RemoveTag(fresh));
  ASSERT_EQ(S_OK, data->AddTag(old, CComBSTR(L"back")));
  ASSERT_EQ(S_OK, data->RemoveTag(old));
  CComQIPtr<IHVTag> other = Tag(9, "Other");
  ASSERT_EQ(S_OK, data->put_Notes(other, CComBSTR(L"only a note")));
  ASSERT_EQ(S_OK, data->Update());
  sent = Sent();
  // Tag 9 has only a note and gives a PUT. Tag 3 was given and taken back and gives one DELETE,
  // tag 5 another. The PUT goes first, and 3 is deleted before 5 although 5 was removed earlier.
  ASSERT_EQ(3u, sent.size());
  EXPECT_EQ("PUT", sent[0].verb);
  EXPECT_EQ("/hv/A?tagid=9", sent[0].target);
  EXPECT_EQ("DELETE", sent[1].verb);
  EXPECT_EQ("/hv/A?tagid=3", sent[1].target);
  EXPECT_EQ("/hv/A?tagid=5", sent[2].target);
  // The token from the lock reply is wrapped in parentheses, and every request of the update
  // carries it.
  for (const RecordedRequest& r : sent) EXPECT_EQ("(<opaquelocktoken:9>)", r.Header("If"));
  ASSERT_EQ(S_OK, data->Update());
  EXPECT_TRUE(Sent().empty());
}

TEST_F(TagWireTest, AFailedAssignmentKeepsWhatWasNotSent) {
  CComQIPtr<IHVTagData> data = TagDataOf("<HV:tags/>");
  Sent();
  CComQIPtr<IHVTag> a = Tag(1, "A");
  CComQIPtr<IHVTag> b = Tag(2, "B");
  ASSERT_EQ(S_OK, data->AddTag(a, nullptr));
  ASSERT_EQ(S_OK, data->AddTag(b, nullptr));
  // The first reply accepts tag 1, the second fails tag 2 with the server's own code.
  server.Reply(Branded(200));
  server.Reply(Branded(404).Header("X-HV-ErrorCode", "C0042329"));
  EXPECT_EQ(static_cast<HRESULT>(0xC0042329), data->Update());
  EXPECT_EQ(2u, Sent().size());
  // No reply is queued now, so the fallback accepts the retry. Only tag 2 is sent: tag 1 went
  // through before the failure and must not be repeated.
  ASSERT_EQ(S_OK, data->Update());
  std::vector<RecordedRequest> sent = Sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("/hv/A?tagid=2", sent[0].target);

  // A tag taken off and given back before Update stays assigned.
  ASSERT_EQ(S_OK, data->RemoveTag(a));
  ASSERT_EQ(S_OK, data->AddTag(a, CComBSTR(L"again")));
  ASSERT_EQ(S_OK, data->Update());
  sent = Sent();
  // Taking off and giving back ends as a single PUT with the new note; no DELETE goes out before
  // it.
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("PUT", sent[0].verb);
  EXPECT_EQ("/hv/A?tagid=1", sent[0].target);
}

TEST_F(TagWireTest, MalformedAssignmentsAreRefused) {
  // Each reply lacks one required piece, in turn the tag element, the tag's name, its id and the
  // comment.
  const char* replies[] = {
      "<HV:tags><HV:tagapp><HV:comment>c</HV:comment></HV:tagapp></HV:tags>",
      "<HV:tags><HV:tagapp><HV:tag HV:id=\"1\"/><HV:comment>c</HV:comment></HV:tagapp></HV:tags>",
      "<HV:tags><HV:tagapp><HV:tag HV:name=\"A\"/><HV:comment>c</HV:comment></HV:tagapp></HV:tags>",
      "<HV:tags><HV:tagapp><HV:tag HV:id=\"1\" HV:name=\"A\"/></HV:tagapp></HV:tags>",
  };
  server.Reply(FolderRow(3));
  folder = CComQIPtr<IHVFolder>(LoadEntryByPath(connection, L"\\A").p);
  // The folder is read once and its assignments are requested again in each round, so a refused
  // reply does not stop the next attempt.
  for (const char* reply : replies) {
    server.Reply(Xml(reply));
    CComPtr<IDispatch> data;
    EXPECT_EQ(kHrBadResponse, folder->get_TagData(&data)) << reply;
    EXPECT_FALSE(data);
  }
}

TEST_F(TagWireTest, AnEntryCreatedHereStartsWithNoAssignmentsAndNoRequest) {
  server.Reply(FolderRow(3));
  CComPtr<IDispatch> parent = LoadEntryByPath(connection, L"\\A");
  CComPtr<IHVFolder> created;
  ASSERT_EQ(S_OK, CHVFolder::CreateInstance(&created));
  // The reply headers give the new folder a lock token and its id, 41.
  server.Reply(Branded(200).Header("Lock-Token", "<opaquelocktoken:1>").Header("X-HV-ID", "41"));
  ASSERT_EQ(S_OK, created->Create(CComBSTR(L"New"), parent, VARIANT_FALSE));
  Sent();
  CComPtr<IDispatch> first;
  // This first read is answered without a request. The empty Sent() further down covers both this
  // call and the Update with nothing pending.
  ASSERT_EQ(S_OK, created->get_TagData(&first));
  LONG count = -1;
  ASSERT_EQ(S_OK, CComQIPtr<IHVTagData>(first)->get_Count(&count));
  EXPECT_EQ(0, count);
  ASSERT_EQ(S_OK, CComQIPtr<IHVTagData>(first)->Update());
  EXPECT_TRUE(Sent().empty());
  // The second asks the server.
  server.Reply(Xml("<HV:tags/>"));
  CComPtr<IDispatch> second;
  ASSERT_EQ(S_OK, created->get_TagData(&second));
  EXPECT_EQ(1u, Sent().size());
}

}  // namespace
}  // namespace repoclient::testing
