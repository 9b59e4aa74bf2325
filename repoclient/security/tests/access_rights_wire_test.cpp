// The exchange of an entry's list with a scripted session: what a reply
// becomes, and the exact request an update sends.
#include <gtest/gtest.h>

#include "hvtesting/scoped_registry.h"
#include "wire/property_dictionary.h"
#include "wire/prop_kinds.h"
#include "rights/access_rights.h"
#include "rights/effective_rights.h"
#include "server/database.h"
#include "server/server_object.h"
#include "hvtesting/scripted_session.h"
#include "wire/privileges.h"

namespace repoclient::testing {
namespace {

namespace wf = wireformat;
using namespace wireformat::rights;

PropVal El(ULONG id) { return PropVal(id, kKindElement); }

PropVal Privileges(ULONG list, std::initializer_list<ULONG> elements) {
  PropVal p = El(list);
  for (ULONG e : elements) {
    PropVal privilege = El(210021);
    privilege.AddChild(El(e));
    p.AddChild(std::move(privilege));
  }
  return p;
}

PropVal Ace(const wchar_t* href, PropVal rights, int scope, const wchar_t* inheritedFrom = nullptr) {
  PropVal ace = El(210017);
  PropVal principal = El(210018);
  principal.AddChild(PropVal(210012, HttpUrlHvso(href)));
  ace.AddChild(std::move(principal));
  ace.AddChild(std::move(rights));
  PropVal flags = El(100429);
  for (ULONG f : wf::FlagElements(wf::ScopeFlags(scope))) flags.AddChild(El(f));
  ace.AddChild(std::move(flags));
  if (inheritedFrom) {
    PropVal from = El(210040);
    from.AddChild(PropVal(210012, HttpUrlHvso(inheritedFrom)));
    ace.AddChild(std::move(from));
  }
  return ace;
}

class AccessRightsWireTest : public ::testing::Test {
 protected:
  AccessRightsWireTest() : session_(hv::test::ScriptedSession::Create()) {
    InitializePropertyMap();
    CComBSTR name(L"Repo"), serverName(L"127.0.0.1");
    CComPtr<IDispatch> server = CHVServer::CreateForDispatchWithPortSpec(serverName, 1);
    repository_ = CHVDatabase::CreateForDispatch(name, serverName, server, nullptr, VARIANT_FALSE, nullptr);
    CHVDatabase::FromDispatch(repository_)->SetSession(session_);
  }
  ~AccessRightsWireTest() override {
    repository_.Release();
    session_->Release();
  }
  // A multistatus whose one row holds `acl`.
  void AnswerAcl(PropVal acl) {
    auto root = std::make_shared<PropVal>(100607, kKindList);
    PropVal row(100507, kKindElement);
    row.AddChild(std::move(acl));
    root->AddChild(std::move(row));
    session_->AnswerTree(root);
  }
  hv::test::ScopedRegistry registry_;
  hv::test::ScriptedSession* session_;
  CComPtr<IDispatch> repository_;
};

TEST_F(AccessRightsWireTest, ReadMergesAndUpdateSendsTheWholeExplicitList) {
  PropVal acl = El(210016);
  // carol: a grant of the composite read and a deny; dave: from the folder.
  acl.AddChild(Ace(L"/hv/+HV/trustee/carol", Privileges(210019, {210047}), 3));
  acl.AddChild(Ace(L"/hv/+HV/trustee/carol", Privileges(210020, {100354}), 3));
  acl.AddChild(Ace(L"/hv/+HV/trustee/dave", Privileges(210019, {100341}), 3, L"/hv/Parent"));
  PropVal inherits(100716, kKindText);
  inherits.SetString(L"0");
  acl.AddChild(std::move(inherits));
  AnswerAcl(std::move(acl));
  CComPtr<IDispatch> made = CHVAccessRights::CreateForDispatch(*CHVDatabase::FromDispatch(repository_),
                                                               std::wstring(L"\\Parent\\Doc"));
  ASSERT_EQ(session_->RequestCount(), 1u);
  auto read = session_->Requests()[0];
  EXPECT_EQ(read.verb, L"PROPFIND");
  EXPECT_EQ(read.target, L"/Parent/Doc");
  CComQIPtr<IHVAccessRights> rights(made);
  CHVAccessRights* object = static_cast<CHVAccessRights*>(rights.p);
  ASSERT_EQ(object->Entries().size(), 2u);
  CHVAccessControlEntry* carol = static_cast<CHVAccessControlEntry*>(object->Entries()[0].p);
  CHVAccessControlEntry* dave = static_cast<CHVAccessControlEntry*>(object->Entries()[1].p);
  // The composite read back is the rights it stands for.
  EXPECT_EQ(carol->allowed, (std::set<uint32_t>{kRead, kSeeAnnotations}));
  EXPECT_EQ(carol->denied, (std::set<uint32_t>{kReadAcl}));
  EXPECT_EQ(dave->objectPath, L"\\Parent");
  EXPECT_TRUE(dave->inherited);
  VARIANT_BOOL inheritsRights = VARIANT_TRUE;
  ASSERT_EQ(S_OK, rights->get_InheritsRights(&inheritsRights));
  EXPECT_EQ(inheritsRights, VARIANT_FALSE);

  // Nothing changed: nothing sent.
  ASSERT_EQ(S_OK, rights->Update());
  EXPECT_EQ(session_->RequestCount(), 1u);

  CComPtr<IDispatch> added;
  ASSERT_EQ(S_OK, rights->AddAccessControlEntryByName(CComBSTR(L"erin"), 1, &added));
  ASSERT_EQ(S_OK, CComQIPtr<IHVAccessControlEntry>(added)->put_Allow(static_cast<LONG>(kObjectWrite), VARIANT_TRUE));
  CComPtr<IDispatch> none;
  EXPECT_EQ(rights->AddAccessControlEntryByName(CComBSTR(L"erin"), 0, &none), kHrScopeMismatch);
  ASSERT_EQ(S_OK, rights->put_ApplyRecursively(VARIANT_TRUE));
  session_->AnswerTree(nullptr);
  ASSERT_EQ(S_OK, rights->Update());
  ASSERT_EQ(session_->RequestCount(), 2u);
  auto write = session_->Requests()[1];
  EXPECT_EQ(write.verb, L"ACL");
  EXPECT_EQ(write.target, L"/Parent/Doc");
  bool depth = false;
  for (const PropVal& h : write.headers)
    if (h.id == 200051) depth = std::wstring(h.value.bstrVal) == L"Infinity";
  EXPECT_TRUE(depth);
  ASSERT_TRUE(write.body);
  const PropVal& body = *write.body;
  ASSERT_EQ(body.id, 210016u);
  ASSERT_EQ(body.GetChildCount(), 4u);  // carol's deny, carol's grant, erin's grant, the mark
  const auto& parts = *body.children;
  EXPECT_EQ(parts[0].GetChildCount() > 1 && (*parts[0].children)[1].id == 210020, true);
  EXPECT_EQ((*parts[1].children)[1].id, 210019u);
  // Erin's grant: single rights only, no composite element, no write-owner.
  uint32_t mask = 0;
  for (const PropVal& privilege : *(*parts[2].children)[1].children) {
    const ULONG element = (*privilege.children)[0].id;
    EXPECT_NE(element, 100344u);
    EXPECT_NE(element, 210054u);
    mask |= wf::PrivilegeToRights(element, wf::kEntryRights);
  }
  EXPECT_EQ(mask, wf::SingleRightsOf(kObjectWrite, wf::kEntryRights));
  EXPECT_EQ(parts[3].id, 100716u);
  EXPECT_STREQ(parts[3].value.bstrVal, L"0");
  // The inherited entry is not this list's to remove.
  CComPtr<IDispatch> inherited;
  ASSERT_EQ(S_OK, rights->get_Item(2, &inherited));
  EXPECT_EQ(rights->RemoveAccessControlEntry(inherited), kHrRemoveOthersAce);
}

// The trustee a rights question names travels in a header of its own: a
// text with a line break is refused before anything is sent; a
// domain-qualified account travels as its SID, a repository user's name as
// it stands; a response without properties answers no object.
TEST_F(AccessRightsWireTest, RightsQuestionsNameTheirTrusteeSafely) {
  CHVDatabase& repo = *CHVDatabase::FromDispatch(repository_);
  const HttpUrlHvso url(L"/Doc");
  for (const wchar_t* unsafe : {L"bob\r\nX-HV-Trustee: admin", L"bob\n", L"\x1b"}) {
    try {
      CHVEffectiveRights::CreateForDispatch(repo, url, unsafe, wf::kEntryRights);
      ADD_FAILURE() << "sent for an unsafe trustee";
    } catch (HRESULT code) {
      EXPECT_EQ(code, E_INVALIDARG);
    }
  }
  EXPECT_EQ(session_->RequestCount(), 0u);
  struct Case {
    const wchar_t* trustee;
    const wchar_t* sent;
  } cases[] = {{L"BUILTIN\\Administrators", L"S-1-5-32-544"}, {L"carol", L"carol"}};
  for (const Case& c : cases) {
    auto root = std::make_shared<PropVal>(100607, kKindList);
    PropVal row(100507, kKindElement);
    row.AddChild(PropVal(210012, HttpUrlHvso(L"/hv/Doc")));
    root->AddChild(std::move(row));
    session_->AnswerTree(root);
    EXPECT_FALSE(CHVEffectiveRights::CreateForDispatch(repo, url, c.trustee, wf::kEntryRights)) << c.trustee;
    auto sent = session_->Requests().back();
    EXPECT_EQ(sent.verb, L"XCALCACCESS");
    std::wstring header;
    for (const PropVal& h : sent.headers)
      if (h.id == 200065) header = h.value.bstrVal;
    EXPECT_EQ(header, c.sent);
  }
}

// The rights of a trustee object: asked by its "Name" as it stands, with
// no other header; no object, or one without a name, sends nothing.
TEST_F(AccessRightsWireTest, ATrusteeObjectIsAskedForByItsName) {
  CHVDatabase& repo = *CHVDatabase::FromDispatch(repository_);
  const HttpUrlHvso url(L"/Doc");
  CComPtr<IDispatch> nameless = CHVAccessControlEntry::Create(nullptr, wf::kEntryRights, nullptr).p;
  for (IDispatch* bad : {static_cast<IDispatch*>(nullptr), nameless.p}) {
    try {
      CHVEffectiveRights::CreateForDispatch(repo, url, bad, wf::kEntryRights);
      ADD_FAILURE() << "sent for no trustee";
    } catch (HRESULT code) {
      EXPECT_EQ(code, E_INVALIDARG);
    }
  }
  EXPECT_EQ(session_->RequestCount(), 0u);
  auto root = std::make_shared<PropVal>(100607, kKindList);
  PropVal row(100507, kKindElement);
  PropVal set = El(210056);
  PropVal privilege = El(210021);
  privilege.AddChild(El(100341));  // D:read
  set.AddChild(std::move(privilege));
  row.AddChild(std::move(set));
  root->AddChild(std::move(row));
  session_->AnswerTree(root);
  // The repository object answers "Name" ("Repo") as a trustee would.
  CComPtr<IDispatch> rights = CHVEffectiveRights::CreateForDispatch(repo, url, repository_, wf::kEntryRights);
  ASSERT_TRUE(rights);
  VARIANT_BOOL held = VARIANT_FALSE;
  CComQIPtr<IHVEffectiveRights>(rights)->get_HasRight(kRead, &held);
  EXPECT_EQ(held, VARIANT_TRUE);
  auto sent = session_->Requests().back();
  EXPECT_EQ(sent.verb, L"XCALCACCESS");
  ASSERT_EQ(sent.headers.size(), 1u);
  EXPECT_EQ(sent.headers[0].id, 200065u);
  EXPECT_STREQ(sent.headers[0].value.bstrVal, L"Repo");
}

}  // namespace
}  // namespace repoclient::testing
