// Users and groups with a scripted session: the exact requests their
// reads and updates send, and what a reply becomes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "hvtesting/scoped_registry.h"
#include "hvtesting/scripted_session.h"
#include "hvtesting/temp_dir.h"
#include "metadata/tag.h"
#include "wire/base64.h"
#include "wire/prop_kinds.h"
#include "wire/trace.h"
#include "wire/property_dictionary.h"
#include "server/database.h"
#include "server/server_object.h"
#include "trustees/domain_account_lists.h"
#include "trustees/group.h"
#include "trustees/trustee_hooks.h"
#include "trustees/user.h"
#include "trustees/user_area.h"
#include "trustees/watermarks.h"

namespace repoclient::testing {
namespace {

using namespace trustee_ids;

// A text property as a reply would carry it, for use as a child or as an attribute.
PropVal Text(ULONG id, const wchar_t* text) {
  PropVal p(id, kKindText);
  p.SetString(text);
  return p;
}

// The variant's type tag is set by hand together with the number, since lVal has meaning only
// under VT_I4.
PropVal Int(ULONG id, LONG value) {
  PropVal p(id, kKindI4);
  p.value.vt = VT_I4;
  p.value.lVal = value;
  return p;
}

// A trustee row as the server sends it.
PropVal TrusteeRow(LONG id, const wchar_t* name, const wchar_t* type) {
  PropVal row(kTrustee, kKindElement);
  row.AddChild(Int(kId, id));
  row.AddChild(Text(kName, name));
  row.AddChild(Text(kTt, type));
  return row;
}

// The text of element `id` of a request body (a child or an attribute).
std::wstring BodyText(const PropVal& body, ULONG id) { return RowText(body, id); }

// Fixture with a repository object whose session is scripted: it records the requests and hands
// out queued answers in order. A request without a queued answer succeeds, which many of the
// updates below rely on.
class TrusteesWireTest : public ::testing::Test {
 protected:
  TrusteesWireTest() : session_(hv::test::ScriptedSession::Create()) {
    InitializePropertyMap();
    InstallTrusteeHooks();
    CComBSTR name(L"Repo"), serverName(L"127.0.0.1");
    CComPtr<IDispatch> server = CHVServer::CreateForDispatchWithPortSpec(serverName, 1);
    repository_ = CHVDatabase::CreateForDispatch(name, serverName, server, nullptr, VARIANT_FALSE, nullptr);
    // The scripted session is put in place before a test sends anything, so no server has to
    // listen at the address above.
    CHVDatabase::FromDispatch(repository_)->SetSession(session_);
  }
  ~TrusteesWireTest() override {
    // The repository uses the session, so it is let go first. session_ is a raw pointer, and the
    // reference taken by Create() has to be given back by hand.
    repository_.Release();
    session_->Release();
  }
  IHVObjectImpl& Repository() { return *CHVDatabase::FromDispatch(repository_); }
  // A group with id 5 whose members (`members`, all users) are loaded.
  CComQIPtr<IHVGroup> GroupWith(std::initializer_list<const wchar_t*> members) {
    PropVal row = TrusteeRow(5, L"staff", L"group");
    PropVal list(kMembers, kKindElement);
    // All members share the id 10, and User() below gives 9 to any name. Members in these tests
    // can therefore be matched by name only.
    for (const wchar_t* m : members) list.AddChild(TrusteeRow(10, m, L"user"));
    row.AddChild(std::move(list));
    return CComQIPtr<IHVGroup>(CHVGroup::CreateForDispatch(Repository(), row));
  }
  CComQIPtr<IHVTrustee> User(const wchar_t* name) {
    return CComQIPtr<IHVTrustee>(CHVUser::CreateForDispatch(Repository(), TrusteeRow(9, name, L"user")));
  }
  // Verb and target of the requests from index `from` on. Passing an earlier RequestCount() leaves
  // out what was sent before it.
  std::vector<std::wstring> Targets(size_t from = 0) {
    std::vector<std::wstring> out;
    auto requests = session_->Requests();
    for (size_t i = from; i < requests.size(); ++i) out.push_back(requests[i].verb + L" " + requests[i].target);
    return out;
  }
  // Declared first, so it is set up before the other members and torn down after them.
  hv::test::ScopedRegistry registry_;
  hv::test::ScriptedSession* session_;
  CComPtr<IDispatch> repository_;
};

// The setters before Create send nothing; Create gathers what they set into one request. The
// queued reply carries the new id in a header, which saves a read afterwards.
TEST_F(TrusteesWireTest, CreateSendsOnePutOfEverythingSetBeforeAndTakesTheIdFromTheReply) {
  CComPtr<IHVUser> user;
  ASSERT_EQ(S_OK, CHVUser::CreateInstance(&user));
  ASSERT_EQ(S_OK, user->put_PasswordExpirationExempt(VARIANT_TRUE));
  ASSERT_EQ(S_OK, user->put_Description(CComBSTR(L"new")));
  EXPECT_EQ(0u, session_->RequestCount());
  hv::test::ScriptedSession::Answer created;
  PropVal id(kHeaderId, kKindI4);
  id.value.vt = VT_I4;
  id.value.lVal = 42;
  created.replyHeaders.push_back(id);
  session_->AddAnswer(created);
  ASSERT_EQ(S_OK, user->Create(repository_, CComBSTR(L"bob")));
  ASSERT_EQ(1u, session_->RequestCount());  // the id came with the reply: no read
  auto put = session_->Requests()[0];
  EXPECT_EQ(L"PUT /%2bHV/trustee/bob", put.verb + L" " + put.target);
  // Becomes true when the header is present, is a boolean and holds false. The name is that of the
  // header, not of its value.
  bool overwrite = false;
  for (const PropVal& h : put.headers)
    if (h.id == kHeaderOverwrite) overwrite = h.value.vt == VT_BOOL && h.value.boolVal == VARIANT_FALSE;
  EXPECT_TRUE(overwrite);
  ASSERT_TRUE(put.body);
  EXPECT_EQ(kTrustee, put.body->id);
  EXPECT_EQ(L"bob", BodyText(*put.body, kName));
  EXPECT_EQ(L"user", BodyText(*put.body, kTt));
  EXPECT_EQ(L"new", BodyText(*put.body, kDescrip));
  // The exemption from password expiry, the one flag set above, arrives as the value 4.
  EXPECT_EQ(4, RowLong(*put.body, kFlags));
  LONG got = 0;
  ASSERT_EQ(S_OK, user->get_ID(&got));
  EXPECT_EQ(42, got);
  // An object that already has an id refuses a second Create, and an empty name is refused as
  // well. Both are caught before sending, so the count stays at 1.
  EXPECT_EQ(kHrTrusteeExists, user->Create(repository_, CComBSTR(L"bob")));
  CComPtr<IHVUser> unnamed;
  ASSERT_EQ(S_OK, CHVUser::CreateInstance(&unnamed));
  EXPECT_EQ(kHrCreateBadName, unnamed->Create(repository_, CComBSTR(L"")));
  EXPECT_EQ(1u, session_->RequestCount());
}

// No trace line carries a password, set or sent, in the clear or as the
// Base64 text of its UTF-16LE units the request would carry.
TEST_F(TrusteesWireTest, APasswordNeverReachesTheTrace) {
  hv::test::TempDir dir;
  const std::filesystem::path trace = dir.path() / "trace.log";
  SetTraceFile(trace.wstring().c_str());
  CComQIPtr<IHVUser> bob(CHVUser::CreateForDispatch(Repository(), TrusteeRow(9, L"bob", L"user")));
  ASSERT_EQ(S_OK, bob->put_AccountPassword(CComBSTR(L"old-secret"), CComBSTR(L"new-secret")));
  bob->Update();  // whichever road it takes here, or fails on
  // Closed before the file is read, so that the lines written so far are in it.
  CloseTraceFile();
  std::ifstream in(trace);
  const std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Makes sure that the update was traced at all; on an empty file the two searches below would
  // pass without showing anything.
  EXPECT_NE(lines.find("IHVObjectImpl::Update"), std::string::npos);
  // "new-secret" in UTF-16LE: ten characters of two bytes, low byte first, which makes 20 bytes to
  // encode.
  const uint8_t units[] = {'n', 0, 'e', 0, 'w', 0, '-', 0, 's', 0, 'e', 0, 'c', 0, 'r', 0, 'e', 0, 't', 0};
  char* encoded = nullptr;
  ASSERT_GT(Base64Encode(units, sizeof units, &encoded), 0);
  EXPECT_EQ(lines.find(encoded), std::string::npos);
  EXPECT_EQ(lines.find("new-secret"), std::string::npos);
  // Base64Encode allocates the text, and the caller has to free it.
  free(encoded);
}

// The address uses id=9 and not the name, so a pending rename cannot send the request to the wrong
// trustee: the new name travels in the body only. After the delete the object has no id left.
TEST_F(TrusteesWireTest, RenameAndDeleteAddressTheTrusteeById) {
  CComQIPtr<IHVTrustee> bob = User(L"bob");
  ASSERT_EQ(S_OK, bob->put_Name(CComBSTR(L"robert")));
  ASSERT_EQ(S_OK, bob->Update());
  ASSERT_EQ(S_OK, bob->Delete());
  EXPECT_EQ(Targets(), (std::vector<std::wstring>{L"PUT /%2bHV/trustee?id=9", L"DELETE /%2bHV/trustee?id=9"}));
  auto put = session_->Requests()[0];
  ASSERT_TRUE(put.body && put.body->properties);
  EXPECT_EQ(L"robert", RowText(*put.body, kName));
  LONG id = 1;
  EXPECT_EQ(kHrNotIdentified, bob->get_ID(&id));
}

// The repository's lists: GetAllUsers and GetAllGroups preload every
// field; the Ex forms without preload ask for two.
TEST_F(TrusteesWireTest, TheRepositorysListsAskForTheirFields) {
  CComQIPtr<IHVDatabase> repository(repository_);
  // A call that makes a list, with the field list and type its request must carry. The group list
  // leaves out badlogons, lastlogon, lastlogout and passwdchanged, which the user list asks for.
  struct Case {
    std::function<HRESULT(IDispatch**)> call;
    const wchar_t* fields;
    const wchar_t* type;
  } cases[] = {
      {[&](IDispatch** r) { return repository->GetAllUsers(r); },
       L"id|sid|descrip|linkedaccts|uif|priv|flags|badlogons|lastlogon|lastlogout|passwdchanged|readonlyaccess", L"user"},
      {[&](IDispatch** r) { return repository->GetAllUsersEx(VARIANT_FALSE, r); }, L"id|descrip", L"user"},
      {[&](IDispatch** r) { return repository->GetAllGroups(r); },
       L"id|sid|descrip|linkedaccts|uif|priv|flags|readonlyaccess", L"group"},
  };
  for (const Case& c : cases) {
    // An empty collection is queued for each call; the test looks at the request, not at the rows.
    session_->AnswerTree(std::make_shared<PropVal>(kCol, kKindElement));
    CComPtr<IDispatch> list;
    ASSERT_EQ(S_OK, c.call(&list));
    // The expected target is built with the same URL class, so the escaping of "+" and "|" does
    // not have to be spelled out here.
    HttpUrlHvso expected(L"/+HV/trustee");
    expected.AddQueryParam(L"tt", c.type);
    expected.AddQueryParam(L"fields", c.fields);
    EXPECT_EQ(expected.CopyRequestTarget(), session_->Requests().back().target);
  }
}

// The flags object belongs to bob: a change made through it is saved by his own Update, without an
// update call on the flags themselves.
TEST_F(TrusteesWireTest, AChangeOfTheAuditFlagsIsSentWithTheUpdate) {
  CComQIPtr<IHVTrustee> bob = User(L"bob");
  CComPtr<IDispatch> own;
  ASSERT_EQ(S_OK, bob->get_AuditFlags(&own));
  CComQIPtr<IHVAuditFlags> flags(own);
  ASSERT_TRUE(flags);
  ASSERT_EQ(S_OK, flags->put_IsEventClassAudited(AUDIT_EVENT_CLASS_VIEW, VARIANT_TRUE));
  ASSERT_EQ(S_OK, bob->Update());
  ASSERT_EQ(Targets(), std::vector<std::wstring>{L"PUT /%2bHV/trustee?id=9"});
  auto put = session_->Requests()[0];
  ASSERT_TRUE(put.body);
  // The view class is one bit of the mask, 0x400000. It is the only one set, because the row for
  // bob carried no mask.
  EXPECT_EQ(0x400000, RowLong(*put.body, kAuditMask));
  // The boolean is read as a number, and VARIANT_TRUE is -1, not 1.
  EXPECT_EQ(VARIANT_TRUE, RowLong(*put.body, kAuditAssigned));
}

TEST_F(TrusteesWireTest, ATypeOtherThanTheClassIsRefused) {
  // CreateForDispatch reports a bad row by throwing the HRESULT, unlike the interface methods,
  // which return it.
  EXPECT_THROW(CHVUser::CreateForDispatch(Repository(), TrusteeRow(3, L"staff", L"group")), HRESULT);
  // Letter case is not a difference.
  EXPECT_NO_THROW(CHVUser::CreateForDispatch(Repository(), TrusteeRow(3, L"bob", L"USER")));
  // The type fits here, but an id of 0 and an empty name leave nothing to identify the user by.
  EXPECT_THROW(CHVUser::CreateForDispatch(Repository(), TrusteeRow(0, L"", L"user")), HRESULT);
}

// Changes to the members are netted against each other before Update. Whatever is left goes out as
// at most two requests, removals first, and each holds just the changed members and not the whole
// list.
TEST_F(TrusteesWireTest, MemberChangesSendRemovalsThenAdditionsAndAPairCancels) {
  struct Case {
    const char* what;
    std::vector<std::pair<bool, const wchar_t*>> steps;  // (add, name)
    std::vector<std::wstring> sent;
  } cases[] = {
      {"remove one, add another", {{false, L"ann"}, {true, L"cid"}},
       {L"POST /%2bHV/delmembers?name=staff", L"POST /%2bHV/addmembers?name=staff"}},
      // Added and taken out again: the server never had it, nothing to send.
      {"add then remove", {{true, L"cid"}, {false, L"CID"}}, {}},
      // Taken out and put back: the member stays, nothing to send.
      {"remove then add", {{false, L"ann"}, {true, L"ann"}}, {}},
  };
  for (const Case& c : cases) {
    // A new group for each case, so that pending changes of one case do not reach the next.
    CComQIPtr<IHVGroup> group = GroupWith({L"ann", L"ben"});
    const size_t before = session_->RequestCount();
    for (auto [add, name] : c.steps) {
      // The object for ann has id 9 while the loaded member has id 10, and it is still taken as
      // the same trustee, so the name decides.
      CComQIPtr<IHVTrustee> member = User(name);
      ASSERT_EQ(S_OK, add ? group->AddTrustee(member) : group->RemoveTrustee(member)) << c.what;
    }
    // Taken after the steps and before Update, so that the targets from here on are those of
    // Update alone.
    const size_t made = session_->RequestCount();
    ASSERT_EQ(S_OK, group->Update()) << c.what;
    EXPECT_EQ(Targets(made), c.sent) << c.what;
    EXPECT_EQ(made, before) << c.what;  // nothing read: the rows held the members
    // Only the first case sends two requests. The first must hold ann alone, without the untouched
    // ben, and the second must hold cid.
    if (c.sent.size() == 2) {
      auto requests = session_->Requests();
      const PropVal& removed = *requests[made].body;
      ASSERT_EQ(1u, removed.GetChildCount());
      EXPECT_EQ(L"ann", RowText((*removed.children)[0], kName));
      const PropVal& added = *requests[made + 1].body;
      EXPECT_EQ(L"cid", RowText((*added.children)[0], kName));
      // A second Update sends nothing, because the first one cleared the pending changes once they
      // had gone through.
      ASSERT_EQ(S_OK, group->Update());
      EXPECT_EQ(made + 2, session_->RequestCount());  // sent once
    }
  }
}

TEST_F(TrusteesWireTest, MembersAreFoundWithoutRegardToCase) {
  CComQIPtr<IHVGroup> group = GroupWith({L"ann"});
  // Adding a member who is already there gives 0x80040412, and removing one who is not gives
  // 0x80040411. Neither sends a request or changes the count.
  EXPECT_EQ(static_cast<HRESULT>(0x80040412u), group->AddTrustee(CComQIPtr<IHVTrustee>(User(L"ANN"))));
  EXPECT_EQ(static_cast<HRESULT>(0x80040411u), group->RemoveTrustee(CComQIPtr<IHVTrustee>(User(L"zed"))));
  LONG count = 0;
  ASSERT_EQ(S_OK, group->get_Count(&count));
  EXPECT_EQ(1, count);
  CComPtr<IDispatch> first, again, none;
  ASSERT_EQ(S_OK, group->get_Item(1, &first));
  ASSERT_EQ(S_OK, group->get_Item(1, &again));
  // Asking twice for an item gives the same object, so a pointer taken earlier stays in step with
  // the list.
  EXPECT_EQ(first.p, again.p);
  // The index counts from 1, so 2 is just past the end of a list of one.
  EXPECT_EQ(static_cast<HRESULT>(0x80040410u), group->get_Item(2, &none));
  EXPECT_TRUE(CComQIPtr<IHVUser>(first));
  // A new group never reads its members.
  CComPtr<IHVGroup> fresh;
  ASSERT_EQ(S_OK, CHVGroup::CreateInstance(&fresh));
  ASSERT_EQ(S_OK, fresh->get_Count(&count));
  EXPECT_EQ(0, count);
  // The count of a group not yet created is simply 0, but asking it for an item gives a different
  // code from the out-of-range one above.
  EXPECT_EQ(kHrUnknownError, fresh->get_Item(1, &none));
  EXPECT_EQ(0u, session_->RequestCount());
}

// Tags differ from members in one case: adding and then removing cancels out, but removing and
// then adding sends both requests.
TEST_F(TrusteesWireTest, TagsAddedAndRemovedBeforeUpdateAreNotAssigned) {
  struct Case {
    const char* what;
    std::vector<bool> steps;  // true: AddTag, false: RemoveTag, of one tag
    std::vector<std::wstring> sent;
  } cases[] = {
      {"add then remove", {true, false}, {}},
      {"add", {true}, {L"POST /%2bHV/assigntag?tag=Red&trustee=bob"}},
      {"remove then add", {false, true},
       {L"POST /%2bHV/unassigntag?tag=Red&trustee=bob", L"POST /%2bHV/assigntag?tag=Red&trustee=bob"}},
  };
  PropVal tagRow(tag_ids::kTag, kKindElement);
  tagRow.AddProperty(Int(kId, 3));
  tagRow.AddProperty(Text(kName, L"Red"));
  CComPtr<IDispatch> tag = CHVTag::CreateForDispatch(Repository(), tagRow);
  for (const Case& c : cases) {
    PropVal row = TrusteeRow(9, L"bob", L"user");
    PropVal tags(kTags, kKindElement);
    // A case that starts with a removal needs the tag on the user from the beginning; the other
    // cases start with an empty tag list.
    if (!c.steps.front()) tags.AddChild(tagRow);  // removed first: it was assigned
    row.AddChild(std::move(tags));
    CComQIPtr<IHVTrustee> bob(CHVUser::CreateForDispatch(Repository(), row));
    for (bool add : c.steps) ASSERT_EQ(S_OK, add ? bob->AddTag(tag) : bob->RemoveTag(tag)) << c.what;
    LONG count = -1;
    ASSERT_EQ(S_OK, bob->get_TagCount(&count));
    // The count already follows the pending changes, so the last step decides it before Update has
    // sent anything.
    EXPECT_EQ(count, c.steps.back() ? 1 : 0) << c.what;
    const size_t made = session_->RequestCount();
    ASSERT_EQ(S_OK, bob->Update()) << c.what;
    EXPECT_EQ(Targets(made), c.sent) << c.what;
  }
}

// The first attribute call loads the whole set, and later calls work on what was loaded. Update
// then sends additions and removals together in one body.
TEST_F(TrusteesWireTest, AttributesAreReadOnceAndChangesSentAsOnePropertyUpdate) {
  auto reply = std::make_shared<PropVal>(kMultiStatus, kKindList);
  PropVal response(kRow, kKindElement);
  PropVal props(kHvProps, kKindList);
  PropVal prop(kProp, kKindElement);
  prop.AddProperty(Text(kName, L"Site"));
  // On the wire a character can be written as a backslash and two hex digits: \20 is a space, so
  // "North\20Wing" is read as "North Wing".
  prop.AddChild(Text(kV, L"North\\20Wing"));
  props.AddChild(std::move(prop));
  response.AddChild(std::move(props));
  reply->AddChild(std::move(response));
  session_->AnswerTree(reply);
  CComQIPtr<IHVTrustee> bob = User(L"bob");
  CComBSTR site;
  ASSERT_EQ(S_OK, bob->get_Attribute(CComBSTR(L"SITE"), &site));
  EXPECT_STREQ(L"North Wing", site.m_str);
  ASSERT_EQ(S_OK, bob->put_Attribute(CComBSTR(L"Desk"), CComBSTR(L"4")));
  ASSERT_EQ(S_OK, bob->RemoveAttribute(CComBSTR(L"Site")));
  // The first removal took the name out of the loaded set, so the second is refused at once,
  // before any Update.
  ASSERT_EQ(static_cast<HRESULT>(0xC0042378u), bob->RemoveAttribute(CComBSTR(L"Site")));
  ASSERT_EQ(S_OK, bob->Update());
  EXPECT_EQ(Targets(), (std::vector<std::wstring>{L"PROPFIND /%2bHV/trustee?id=9", L"PROPPATCH /%2bHV/trustee?id=9"}));
  const PropVal& update = *session_->Requests()[1].body;
  ASSERT_EQ(kPropertyUpdate, update.id);
  ASSERT_EQ(2u, update.GetChildCount());
  // The first block of the update holds what is set and the second what is removed. In each, the
  // first child wraps the attributes, and an attribute is an element named after itself.
  const PropVal& set = (*(*update.children)[0].children)[0];
  EXPECT_STREQ(L"Desk", (*set.children)[0].name);
  const PropVal& removed = (*(*update.children)[1].children)[0];
  EXPECT_STREQ(L"Site", (*removed.children)[0].name);
}

// Watermarks are compared exactly, unlike member and attribute names. Additions go out before
// removals, the reverse of the order for members.
TEST_F(TrusteesWireTest, WatermarksAreReadOnceAndSentOneRequestPerText) {
  auto marks = std::make_shared<PropVal>(100484, kKindElement);
  PropVal mark(210095, kKindElement);
  mark.AddProperty(Text(100034, L"Draft"));
  marks->AddChild(std::move(mark));
  session_->AnswerTree(marks);
  CComQIPtr<IHVGroup> group = GroupWith({});
  CComPtr<IDispatch> made;
  ASSERT_EQ(S_OK, group->get_Watermarks(&made));
  CComQIPtr<IHVGroupWatermarks> list(made);
  LONG count = 0;
  ASSERT_EQ(S_OK, list->get_Count(&count));
  EXPECT_EQ(1, count);
  EXPECT_EQ(static_cast<HRESULT>(0x80040412u), list->AddWatermark(CComBSTR(L"Draft")));
  ASSERT_EQ(S_OK, list->AddWatermark(CComBSTR(L"draft")));  // letter case counts
  ASSERT_EQ(S_OK, list->AddWatermark(CComBSTR(L"Secret")));
  // The pending addition of "Secret" is dropped, but the removal is still sent: the expected
  // requests hold a delwatermark for it and no addwatermark.
  ASSERT_EQ(S_OK, list->RemoveWatermark(CComBSTR(L"Secret")));
  ASSERT_EQ(S_OK, list->Update());
  EXPECT_EQ(Targets(), (std::vector<std::wstring>{L"GET /%2bHV/watermark?trusteeid=5",
                                                  L"POST /%2bHV/addwatermark?trusteeid=5&watermark=draft",
                                                  L"POST /%2bHV/delwatermark?trusteeid=5&watermark=Secret"}));
}

// A group the server has not numbered has no watermark list to address:
// nothing is asked with an empty owner key.
TEST_F(TrusteesWireTest, AnOwnerWithoutKeyIsRefusedBeforeAnyRequest) {
  // A row with a name only: no id, so the group has to be read before its watermarks can be
  // addressed.
  PropVal named(kTrustee, kKindElement);
  named.AddChild(Text(kName, L"staff"));
  CComQIPtr<IHVGroup> group(CHVGroup::CreateForDispatch(Repository(), named));
  auto unnumbered = std::make_shared<PropVal>(TrusteeRow(0, L"staff", L"group"));
  session_->AnswerTree(unnumbered);
  CComPtr<IDispatch> marks;
  EXPECT_EQ(kHrNotIdentified, group->get_Watermarks(&marks));
  // The one request is that read by name. Its reply says id 0, which counts as no id, so the call
  // ends there.
  EXPECT_EQ(Targets(), (std::vector<std::wstring>{L"GET /%2bHV/trustee/staff"}));
}

TEST_F(TrusteesWireTest, AUsersAreaIsReadByNameWithItsOwnerAndThenAddressedById) {
  PropVal row = TrusteeRow(9, L"bob", L"user");
  // With the SID already in the row, the owner key of the requests below needs no read of bob.
  row.AddChild(Text(kSid, L"S-1-5-21-1-2-3-1009"));
  CComQIPtr<IHVUser> bob(CHVUser::CreateForDispatch(Repository(), row));
  auto area = std::make_shared<PropVal>(CHVUserArea::kUserArea, kKindElement);
  area->AddProperty(Int(kId, 4));
  area->AddProperty(Text(kName, L"Inbox"));
  session_->AnswerTree(area);
  CComPtr<IDispatch> made, none;
  ASSERT_EQ(S_OK, bob->GetUserAreaByName(CComBSTR(L"Inbox"), &made));
  // An empty name and an id of 0 are refused before sending, which is why the list of targets
  // below has just two entries.
  EXPECT_EQ(kHrNotIdentified, bob->GetUserAreaByName(CComBSTR(L""), &none));
  EXPECT_EQ(kHrNotIdentified, bob->GetUserAreaByID(0, &none));
  CComQIPtr<IHVUserArea> inbox(made);
  ASSERT_EQ(S_OK, inbox->put_Name(CComBSTR(L"Later")));
  ASSERT_EQ(S_OK, inbox->Update());
  // The name is needed once, to find the area. The reply gives id 4, and the rename is then
  // addressed by that id, with the owner's SID kept beside it.
  EXPECT_EQ(Targets(), (std::vector<std::wstring>{L"GET /%2bHV/uarea/Inbox?sid=S-1-5-21-1-2-3-1009",
                                                  L"POST /%2bHV/uarea?id=4&sid=S-1-5-21-1-2-3-1009"}));
  EXPECT_EQ(L"Later", RowText(*session_->Requests()[1].body, kName));
}

// A delete the server refuses in a multistatus leaves the area as it was.
TEST_F(TrusteesWireTest, ARefusedAreaDeleteKeepsTheArea) {
  CComQIPtr<IHVUserArea> area(CHVUserArea::CreateForDispatch(4, Repository(), L"", L"Inbox"));
  EXPECT_EQ(0u, session_->RequestCount());  // id and name known: nothing read
  // The failure sits in the statuses of the reply body. Delete has to look there before it forgets
  // the id, or the object would be lost to its caller although the area still exists.
  session_->AnswerMultiStatusFailure(static_cast<HRESULT>(0xC0042335u));
  EXPECT_EQ(static_cast<HRESULT>(0xC0042335u), area->Delete());
  LONG id = 0;
  ASSERT_EQ(S_OK, area->get_ID(&id));
  EXPECT_EQ(4, id);
  // No failure is queued this time. The same object can be deleted again because it kept its id,
  // and only now does it lose it.
  ASSERT_EQ(S_OK, area->Delete());
  EXPECT_EQ(kHrNotIdentified, area->get_ID(&id));
  EXPECT_EQ(Targets(), (std::vector<std::wstring>{L"DELETE /%2bHV/uarea?id=4", L"DELETE /%2bHV/uarea?id=4"}));
}

// Two Windows accounts of the platform's account table.
class DomainAccountsWireTest : public TrusteesWireTest {
 protected:
  DomainAccountsWireTest() {
    // The stream closes at the end of the statement, so the table is complete on disk before the
    // variable names it.
    std::ofstream(dir_.path() / "accounts") << "S-1-5-21-7-8-9-1001 user Corp\\ann\n"
                                            << "S-1-5-21-7-8-9-1002 user Corp\\ben\n";
    ::setenv("HV_ACCOUNT_TABLE", (dir_.path() / "accounts").c_str(), 1);
  }
  // The variable is cleared in the destructor body, which runs before dir_ is destroyed, so it
  // does not outlive the directory it points into.
  ~DomainAccountsWireTest() override { ::unsetenv("HV_ACCOUNT_TABLE"); }
  // A reply that lists accounts by SID alone; the names a test sees have to come from the account
  // table.
  static std::shared_ptr<PropVal> Accounts(std::initializer_list<const wchar_t*> sids) {
    auto col = std::make_shared<PropVal>(kCol, kKindElement);
    for (const wchar_t* sid : sids) {
      PropVal account(CHVDomainAccount::kWinAcct, kKindElement);
      account.AddProperty(Text(kSid, sid));
      col->AddChild(std::move(account));
    }
    return col;
  }
  hv::test::TempDir dir_;
};

// A refused grant is reported even when the revocation after it would
// pass: each request's statuses are checked before the next is sent.
TEST_F(DomainAccountsWireTest, AGrantedListReportsTheFirstRefusedRequest) {
  session_->AnswerTree(Accounts({L"S-1-5-21-7-8-9-1001"}));
  CComPtr<IDispatch> made;
  ASSERT_EQ(S_OK, CComQIPtr<IHVDatabase>(repository_)->get_TrustedDomainAccounts(&made));
  CComQIPtr<IHVGrantedDomainAccountCollection> granted(made);
  CComBSTR shown;
  ASSERT_EQ(S_OK, granted->get_Item(1, &shown));
  // The reply held just the SID. The table turns it into Corp\ann, and the list shows that in
  // upper case.
  EXPECT_STREQ(L"CORP\\ANN", shown.m_str);
  // Duplicates are found by account, whichever form the caller uses. A name the table does not
  // know is refused already when it is added, with a code of its own.
  EXPECT_EQ(static_cast<HRESULT>(0x80040412u), granted->AddAccount(CComBSTR(L"S-1-5-21-7-8-9-1001")));
  EXPECT_EQ(static_cast<HRESULT>(0x80040460u), granted->AddAccount(CComBSTR(L"CORP\\nobody")));
  ASSERT_EQ(S_OK, granted->AddAccount(CComBSTR(L"corp\\ben")));
  ASSERT_EQ(S_OK, granted->RemoveAccount(CComBSTR(L"S-1-5-21-7-8-9-1001")));
  // Queued after the list was read, so it answers the first request of Update, which is the grant.
  session_->AnswerMultiStatusFailure(static_cast<HRESULT>(0xC0042335u));
  EXPECT_EQ(static_cast<HRESULT>(0xC0042335u), granted->Update());
  EXPECT_EQ(Targets(), (std::vector<std::wstring>{L"GET /%2bHV/winacct?type=granted", L"POST /%2bHV/winauth?op=grant"}));
  const PropVal& body = *session_->Requests()[1].body;
  ASSERT_EQ(1u, body.GetChildCount());
  // ben was added by name but is sent by SID, in the name field of the row.
  EXPECT_EQ(L"S-1-5-21-7-8-9-1002", RowText((*body.children)[0], kName));
  // The refused additions stay pending with the removal.
  ASSERT_EQ(S_OK, granted->Update());
  // Skips the read and the refused grant. The grant for ben is sent again, and since it passes
  // now, the revocation for ann follows.
  EXPECT_EQ(Targets(2), (std::vector<std::wstring>{L"POST /%2bHV/winauth?op=grant", L"POST /%2bHV/winauth?op=revokegrant"}));
}

// Settings the server refuses in the reply's statuses fail the update.
TEST_F(DomainAccountsWireTest, AnAccountsSettingsAreSavedAndARefusalReported) {
  auto read = std::make_shared<PropVal>(CHVDomainAccount::kWinAcct, kKindElement);
  read->AddProperty(Text(kSid, L"S-1-5-21-7-8-9-1001"));
  read->AddChild(Int(kUif, 0));
  read->AddChild(Int(kPriv, 0));
  session_->AnswerTree(read);
  CComPtr<IDispatch> made;
  // The name is resolved to its SID through the table, and the queued row then supplies the
  // settings the server holds for it.
  ASSERT_EQ(S_OK, CComQIPtr<IHVDatabase>(repository_)->LookupDomainAccount(CComBSTR(L"Corp\\ann"), &made));
  CComQIPtr<IHVDomainAccount> ann(made);
  CComBSTR name, sid;
  ASSERT_EQ(S_OK, ann->get_Name(&name));
  ASSERT_EQ(S_OK, ann->get_SID(&sid));
  EXPECT_STREQ(L"Corp\\ann", name.m_str);  // as the caller wrote it
  EXPECT_STREQ(L"S-1-5-21-7-8-9-1001", sid.m_str);
  // The type and the secured flag both start at the value not expected, so the calls have to set
  // them.
  Trustee_Type type = TRUSTEE_HV;
  ASSERT_EQ(S_OK, ann->get_TrusteeType(&type));
  EXPECT_EQ(TRUSTEE_DOMAIN, type);
  VARIANT_BOOL secured = VARIANT_FALSE;
  ASSERT_EQ(S_OK, ann->get_IsSecured(&secured));
  // Both settings in the reply are 0 and the account still counts as secured, so this does not
  // depend on a right having been given.
  EXPECT_EQ(VARIANT_TRUE, secured);
  ASSERT_EQ(S_OK, ann->put_FeatureRight(FEATURE_RIGHT_SCAN, VARIANT_TRUE));
  session_->AnswerMultiStatusFailure(static_cast<HRESULT>(0xC0042335u));
  EXPECT_EQ(static_cast<HRESULT>(0xC0042335u), ann->Update());
  // Nothing is set again in between: the refused change stayed pending, and the second Update
  // sends it once more.
  ASSERT_EQ(S_OK, ann->Update());
  auto requests = session_->Requests();
  // The lookup, the refused save and the repeated one. The last is examined, to show that the
  // retry carries the full settings.
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ(L"POST /%2bHV/setacctsec", requests[2].verb + L" " + requests[2].target);
  const PropVal& account = (*requests[2].body->children)[0];
  EXPECT_EQ(L"S-1-5-21-7-8-9-1001", RowText(account, kSid));
  // The scan right, the only feature right given, arrives as 1.
  EXPECT_EQ(1, RowLong(account, kUif));
}

}  // namespace
}  // namespace repoclient::testing
