// Effective rights: the code strings of each kind, and the rights the
// engine reports for two accounts on a document of a folder whose list
// the administrator wrote, equal to what the engine then lets each do.
#include "rights/effective_rights.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "../../entries/tests/engine_test_support.h"
#include "hvtesting/run_tool.h"
#include "hvtesting/temp_dir.h"
#include "protocol/hv_session.h"
#include "wire/prop_kinds.h"
#include "wire/privileges.h"

namespace repoclient::testing {
namespace {

namespace wf = wireformat;
using namespace wireformat::rights;

std::wstring Codes(IDispatch* object) {
  CComQIPtr<IHVEffectiveRights> rights(object);
  CComBSTR text;
  EXPECT_EQ(S_OK, rights->get_RightsString(&text));
  return text.m_str ? std::wstring(text.m_str) : L"";
}

TEST(EffectiveRightsTest, CodeStringsOfEachKind) {
  const std::wstring dashes18(54, L'-');
  struct Case {
    int kind;
    uint32_t mask;
    std::wstring codes;
  } cases[] = {
      {wf::kEntryRights, 0x3, L"BrsRea" + dashes18},
      {wf::kTemplateRights, 0x10002, L"Del------------TMd"},
      {wf::kVolumeRights, 0xF000F, L"DelRAcWAcWOwVRdVWrVApVCD"},
      {wf::kFieldRights, 0x20001, L"---RAc------FRd---------"},
      // Bits that are no right of the kind are dropped.
      {wf::kTemplateRights, 0xFFFC, std::wstring(18, L'-')},
  };
  for (const Case& c : cases) {
    CComPtr<IDispatch> made = CHVEffectiveRights::CreateForDispatch(c.kind, c.mask);
    EXPECT_EQ(Codes(made), c.codes) << c.kind << " " << c.mask;
  }
  CComQIPtr<IHVEffectiveRights> volume(CHVEffectiveRights::CreateForDispatch(wf::kVolumeRights, 2));
  VARIANT_BOOL held = VARIANT_FALSE;
  EXPECT_EQ(S_OK, volume->get_HasRight(kRead, &held));  // the value of VOLUME_WRITE
  EXPECT_EQ(held, VARIANT_TRUE);
  CComQIPtr<IHVEffectiveRights> entry(CHVEffectiveRights::CreateForDispatch(wf::kEntryRights, 0xFFFFFFFF));
  EXPECT_EQ(S_OK, entry->get_HasRight(kObjectWrite, &held));  // a composite is never held as such
  EXPECT_EQ(held, VARIANT_FALSE);
  CComQIPtr<IHVEffectiveRights> odd(CHVEffectiveRights::CreateForDispatch(7, 1));
  CComBSTR text;
  EXPECT_EQ(E_FAIL, odd->get_RightsString(&text));
}

class EffectiveRightsAgainstEngine : public EntriesAgainstEngine {
 protected:
  // Writes the list of `path` through the administrator's session: each
  // trustee's grant over the whole subtree.
  void Grant(const wchar_t* path, const std::vector<std::pair<std::wstring, uint32_t>>& grants) {
    PropVal acl(210016, kKindElement);
    for (const auto& [trustee, mask] : grants) {
      PropVal ace(210017, kKindElement);
      PropVal principal(210018, kKindElement);
      const std::wstring href = (trustee.rfind(L"S-1-", 0) == 0 ? L"/hv/sid/" : L"/hv/+HV/trustee/") + trustee;
      principal.AddChild(PropVal(210012, HttpUrlHvso(href.c_str())));
      ace.AddChild(std::move(principal));
      PropVal grant(210019, kKindElement);
      for (uint32_t bit = 1; bit != 0; bit <<= 1) {
        if ((mask & bit) == 0) continue;
        PropVal privilege(210021, kKindElement);
        privilege.AddChild(PropVal(wf::RightToPrivilege(bit, wf::kEntryRights), kKindElement));
        grant.AddChild(std::move(privilege));
      }
      ace.AddChild(std::move(grant));
      PropVal flags(100429, kKindElement);
      for (ULONG element : wf::FlagElements(wf::ScopeFlags(3))) flags.AddChild(PropVal(element, kKindElement));
      ace.AddChild(std::move(flags));
      acl.AddChild(std::move(ace));
    }
    RequestContext context;
    context.tree = std::make_shared<PropVal>(std::move(acl));
    PropVal::List headers;
    CComPtr<IHVSession> session = CHVDatabase::FromDispatch(first)->GetSession(false);
    std::wstring url = path;
    for (wchar_t& c : url)
      if (c == L'\\') c = L'/';
    try {
      session->SendRequest(L"ACL", HttpUrlHvso(url.c_str()), headers, context, 0);
    } catch (HRESULT code) {
      ADD_FAILURE() << "ACL of " << std::hex << code;
    }
  }
  static CComQIPtr<IHVEffectiveRights> EffectiveOf(IDispatch* object) {
    CComQIPtr<IHVEntry> entry(object);
    CComPtr<IDispatch> rights;
    EXPECT_EQ(S_OK, entry->get_EffectiveRights(&rights));
    return CComQIPtr<IHVEffectiveRights>(rights);
  }
};

TEST_F(EffectiveRightsAgainstEngine, WhatTheClientReadsIsWhatTheEngineEnforces) {
  CComQIPtr<IHVFolder> shared = NewFolder(root, L"Shared");
  CComQIPtr<IHVDocument> doc = NewDocument(shared, L"Doc");
  ASSERT_TRUE(doc);
  doc->UnlockObject();  // made locked: the others' changes meet no lock of the administrator's
  ASSERT_NO_FATAL_FAILURE(AddAccount("carol", "carol-pw"));
  ASSERT_NO_FATAL_FAILURE(AddAccount("dave", "dave-pw"));
  // The root's list gives everyone browsing alone; the folder gives carol
  // reading and changing properties, dave reading.
  Grant(L"\\", {{L"S-1-1-0", kBrowse}});
  Grant(L"\\Shared", {{L"carol", kBrowse | kRead | kWriteProperties}, {L"dave", kBrowse | kRead}});

  struct Case {
    const wchar_t* user;
    const wchar_t* password;
    std::wstring codes;
    bool mayChange;
  } cases[] = {
      {L"carol", L"carol-pw", L"BrsRea" + std::wstring(24, L'-') + L"WMe" + std::wstring(27, L'-'), true},
      {L"dave", L"dave-pw", L"BrsRea" + std::wstring(54, L'-'), false},
  };
  for (const Case& c : cases) {
    CComPtr<IDispatch> repository = engine.NewSession(c.user, c.password);
    CComQIPtr<IHVDocument> theirs(Load(repository, L"\\Shared\\Doc"));
    ASSERT_TRUE(theirs) << c.user << " " << std::hex << lastError;
    CComQIPtr<IHVEffectiveRights> rights = EffectiveOf(theirs);
    ASSERT_TRUE(rights);
    EXPECT_EQ(Codes(rights), c.codes) << c.user;
    VARIANT_BOOL held = VARIANT_FALSE;
    EXPECT_EQ(S_OK, rights->get_HasRight(kWriteProperties, &held));
    EXPECT_EQ(held == VARIANT_TRUE, c.mayChange) << c.user;
    // The engine lets each do what the codes say, and no more.
    ASSERT_EQ(S_OK, theirs->put_Comment(CComBSTR(L"changed")));
    HRESULT updated = theirs->Update();
    EXPECT_EQ(SUCCEEDED(updated), c.mayChange) << c.user << " " << std::hex << updated;
    HRESULT deleted = theirs->Delete();
    EXPECT_EQ(deleted, static_cast<HRESULT>(0xC0042335u)) << c.user << " " << std::hex << deleted;
    // The administrator reads the same for the account by its name.
    CComQIPtr<IHVEntry> adminsDoc(Load(LogIn(), L"\\Shared\\Doc"));
    CComPtr<IDispatch> asked;
    ASSERT_EQ(S_OK, adminsDoc->get_ACLDisplayRightsByName(CComBSTR(c.user), &asked));
    EXPECT_EQ(Codes(asked), c.codes) << c.user;
  }
  // The administrator holds every right.
  CComQIPtr<IHVEntry> adminsDoc(Load(LogIn(), L"\\Shared\\Doc"));
  CComQIPtr<IHVEffectiveRights> all = EffectiveOf(adminsDoc);
  ASSERT_TRUE(all);
  EXPECT_EQ(Codes(all).find(L"---"), std::wstring::npos) << Codes(all);
}


TEST_F(EffectiveRightsAgainstEngine, DisplayRightsOfATrusteeObjectAreThoseOfItsName) {
  CComQIPtr<IHVFolder> shared = NewFolder(root, L"Shared");
  CComQIPtr<IHVDocument> doc = NewDocument(shared, L"Doc");
  ASSERT_TRUE(doc);
  doc->UnlockObject();
  ASSERT_NO_FATAL_FAILURE(AddAccount("carol", "carol-pw"));
  Grant(L"\\", {{L"S-1-1-0", kBrowse}});
  hv::test::TempDir dir;
  std::ofstream(dir.path() / "accounts") << "S-1-5-21-7-8-9-1001 user Corp\\ann\n";
  ::setenv("HV_ACCOUNT_TABLE", (dir.path() / "accounts").c_str(), 1);
  Grant(L"\\Shared", {{L"carol", kBrowse | kRead | kWriteProperties}, {L"S-1-5-21-7-8-9-1001", kBrowse}});

  CComPtr<IDispatch> admins = LogIn();
  CComQIPtr<IHVDatabase> repository(admins);
  CComPtr<IDispatch> carol, ann;
  ASSERT_EQ(S_OK, repository->GetTrusteeByName(CComBSTR(L"carol"), &carol));
  ASSERT_EQ(S_OK, repository->LookupDomainAccount(CComBSTR(L"Corp\\Ann"), &ann));
  CComQIPtr<IHVEntry> entry(Load(admins, L"\\Shared\\Doc"));
  ASSERT_TRUE(entry);
  // Each member, for a trustee object and by a name.
  struct Member {
    const char* name;
    std::function<HRESULT(IDispatch*, IDispatch**)> byObject;
    std::function<HRESULT(BSTR, IDispatch**)> byName;
  } members[] = {
      {"entry", [&](IDispatch* t, IDispatch** r) { return entry->get_ACLDisplayRights(t, r); },
       [&](BSTR n, IDispatch** r) { return entry->get_ACLDisplayRightsByName(n, r); }},
      {"default volume", [&](IDispatch* t, IDispatch** r) { return repository->get_DefaultVolumeACLDisplayRights(t, r); },
       [&](BSTR n, IDispatch** r) { return repository->get_DefaultVolumeACLDisplayRightsByName(n, r); }},
      {"default field", [&](IDispatch* t, IDispatch** r) { return repository->get_DefaultFieldACLDisplayRights(t, r); },
       [&](BSTR n, IDispatch** r) { return repository->get_DefaultFieldACLDisplayRightsByName(n, r); }},
      {"default template",
       [&](IDispatch* t, IDispatch** r) { return repository->get_DefaultTemplateACLDisplayRights(t, r); },
       [&](BSTR n, IDispatch** r) { return repository->get_DefaultTemplateACLDisplayRightsByName(n, r); }},
  };
  for (const Member& m : members) {
    SCOPED_TRACE(m.name);
    for (auto [trustee, name] : {std::pair<IDispatch*, const wchar_t*>{carol, L"carol"}, {ann, L"Corp\\Ann"}}) {
      CComPtr<IDispatch> fromObject, fromName;
      ASSERT_EQ(S_OK, m.byObject(trustee, &fromObject)) << std::hex << m.byObject(trustee, &fromObject);
      ASSERT_EQ(S_OK, m.byName(CComBSTR(name), &fromName));
      EXPECT_EQ(Codes(fromName), Codes(fromObject)) << name;
    }
    // An object that is neither a trustee nor an account, though it has a
    // name, is refused, and so is none.
    CComPtr<IDispatch> refused;
    EXPECT_EQ(E_INVALIDARG, m.byObject(entry, &refused));
    EXPECT_EQ(E_INVALIDARG, m.byObject(nullptr, &refused));
  }
  // Carol's rights on the document are those her grant gives.
  CComPtr<IDispatch> carols;
  ASSERT_EQ(S_OK, entry->get_ACLDisplayRights(carol, &carols));
  EXPECT_EQ(Codes(carols), L"BrsRea" + std::wstring(24, L'-') + L"WMe" + std::wstring(27, L'-'));

  // The folder's entries hand out their trustees: a repository user, the
  // Windows account of a SID, and the well-known account the root's entry
  // names (inherited).
  CComPtr<IDispatch> aclObject;
  ASSERT_EQ(S_OK, CComQIPtr<IHVEntry>(Load(admins, L"\\Shared"))->get_Rights(&aclObject));
  CComQIPtr<IHVAccessRights> acl(aclObject);
  ASSERT_TRUE(acl);
  LONG count = 0;
  ASSERT_EQ(S_OK, acl->get_Count(&count));
  std::set<std::wstring> seen;
  for (LONG i = 1; i <= count; ++i) {
    CComPtr<IDispatch> item, trustee;
    ASSERT_EQ(S_OK, acl->get_Item(i, &item));
    CComQIPtr<IHVAccessControlEntry> ace(item);
    ASSERT_EQ(S_OK, ace->get_Trustee(&trustee));
    CComBSTR name;
    if (CComQIPtr<IHVTrustee> user(trustee); user) {
      user->get_Name(&name);
      seen.insert(L"trustee " + std::wstring(name));
    } else if (CComQIPtr<IHVDomainAccount> account(trustee); account) {
      account->get_Name(&name);
      seen.insert(L"account " + std::wstring(name));
    }
  }
  EXPECT_EQ((std::set<std::wstring>{L"trustee carol", L"account CORP\\ANN", L"account EVERYONE"}), seen);
  ::unsetenv("HV_ACCOUNT_TABLE");
}

}  // namespace
}  // namespace repoclient::testing
