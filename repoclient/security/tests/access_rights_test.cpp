// Entry lists set through the objects: each account's rights on the
// entries of a small tree follow the lists an administrator wrote with the
// entries' Rights, inheritance and its breaking included, and what the
// objects read back is what was written (a composite right read back
// grants its single rights, never the write-owner right its bits share).
#include "rights/access_rights.h"

#include <gtest/gtest.h>

#include "../../entries/tests/engine_test_support.h"
#include "rights/effective_rights.h"
#include "wire/privileges.h"

namespace repoclient::testing {
namespace {

namespace wf = wireformat;
using namespace wireformat::rights;

constexpr LONG kScopeEntryOnly = 1, kScopeTotal = 3;
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0xC0042335u);

// Local members of an entry, without a list or server.
TEST(AccessControlEntryTest, RightsComeAndGoWithWhatHangsOnThem) {
  CHVAccessControlEntry* ace = nullptr;
  CComPtr<IHVAccessControlEntry> held = CHVAccessControlEntry::Create(nullptr, wf::kEntryRights, &ace);
  auto allowed = [&](uint32_t r) { return ace->allowed.count(r) != 0; };
  auto denied = [&](uint32_t r) { return ace->denied.count(r) != 0; };
  ASSERT_EQ(S_OK, held->put_Allow(kAnnotate, VARIANT_TRUE));
  EXPECT_TRUE(allowed(kAnnotate) && allowed(kSeeAnnotations) && allowed(kRead));
  ASSERT_EQ(S_OK, held->put_Deny(kRead, VARIANT_TRUE));
  for (uint32_t r : {kRead, kWriteContent, kAddPage, kRemovePage, kSeeAnnotations, kAnnotate, kSeeThroughRedactions,
                     kWriteProperties}) {
    EXPECT_TRUE(denied(r)) << r;
    EXPECT_FALSE(allowed(r)) << r;
  }
  EXPECT_EQ(held->put_Allow(0x100000, VARIANT_TRUE), kHrRightNotApplicable);
  ASSERT_EQ(S_OK, held->put_Allow(kObjectWrite, VARIANT_TRUE));
  VARIANT_BOOL answer = VARIANT_TRUE;
  ASSERT_EQ(S_OK, held->get_Allow(kWriteOwner, &answer));
  EXPECT_EQ(answer, VARIANT_FALSE);
  ASSERT_EQ(S_OK, held->DenyAll(VARIANT_TRUE));
  ASSERT_EQ(S_OK, held->AllowAll(VARIANT_FALSE));
  EXPECT_EQ(ace->denied.size(), 20u);
  EXPECT_TRUE(ace->allowed.empty());
  CHVAccessControlEntry* field = nullptr;
  CComPtr<IHVAccessControlEntry> f = CHVAccessControlEntry::Create(nullptr, wf::kTemplateRights, &field);
  EXPECT_EQ(f->put_Allow(kFieldModify, VARIANT_TRUE), kHrRightNotApplicable);
  // Trustee texts.
  struct Case {
    const wchar_t* text;
    LONG type;
    const wchar_t* identifier;
  } cases[] = {
      {L"carol", 0, L"carol"},
      {L"S-1-9-12246189-1-2-3-4-5", 0, L"S-1-9-12246189-1-2-3-4-5"},
      {L"BUILTIN\\Administrators", 1, L"S-1-5-32-544"},
      {L"S-1-5-32-544", 1, L"S-1-5-32-544"},
  };
  for (const Case& c : cases) {
    ace->SetTrusteeName(c.text);
    EXPECT_EQ(ace->trusteeType, c.type) << c.text;
    EXPECT_EQ(ace->trustee, c.identifier) << c.text;
  }
  CComBSTR name;
  ASSERT_EQ(S_OK, held->get_TrusteeName(&name));
  EXPECT_STREQ(name, L"BUILTIN\\ADMINISTRATORS");
}

class AccessRightsAgainstEngine : public EntriesAgainstEngine {
 protected:
  static CComQIPtr<IHVAccessRights> RightsOf(IDispatch* object) {
    CComQIPtr<IHVEntry> entry(object);
    CComPtr<IDispatch> rights;
    HRESULT hr = entry->get_Rights(&rights);
    if (FAILED(hr)) {
      CComPtr<IErrorInfo> info;
      GetErrorInfo(0, &info);
      CComBSTR text;
      if (info) info->GetDescription(&text);
      ADD_FAILURE() << std::hex << hr << " " << (text.m_str ? std::string(text.m_str, text.m_str + text.Length()) : "");
    }
    return CComQIPtr<IHVAccessRights>(rights);
  }
  // Gives `trustee` `rights` over the whole subtree of `entry` (only those
  // rights), through the entry's list.
  static void Give(IDispatch* entry, const wchar_t* trustee, std::initializer_list<uint32_t> rights,
                   LONG scope = kScopeTotal) {
    CComQIPtr<IHVAccessRights> acl = RightsOf(entry);
    ASSERT_TRUE(acl);
    CComPtr<IDispatch> made;
    ASSERT_EQ(S_OK, acl->AddAccessControlEntryByName(CComBSTR(trustee), scope, &made));
    CComQIPtr<IHVAccessControlEntry> ace(made);
    for (uint32_t r : rights) ASSERT_EQ(S_OK, ace->put_Allow(static_cast<LONG>(r), VARIANT_TRUE));
    ASSERT_EQ(S_OK, acl->Update());
  }
  static std::wstring Codes(IDispatch* entry) {
    CComQIPtr<IHVEntry> e(entry);
    CComPtr<IDispatch> rights;
    EXPECT_EQ(S_OK, e->get_EffectiveRights(&rights));
    CComBSTR text;
    EXPECT_EQ(S_OK, CComQIPtr<IHVEffectiveRights>(rights)->get_RightsString(&text));
    return text.m_str ? std::wstring(text.m_str) : L"";
  }
};

TEST_F(AccessRightsAgainstEngine, ListsWrittenThroughTheObjectsDecideWhatEachMayDo) {
  CComQIPtr<IHVFolder> shared = NewFolder(root, L"Shared");
  CComQIPtr<IHVDocument> doc = NewDocument(shared, L"Doc");
  CComQIPtr<IHVFolder> closed = NewFolder(shared, L"Closed");
  CComQIPtr<IHVDocument> inner = NewDocument(closed, L"Inner");
  for (IDispatch* made : {static_cast<IDispatch*>(shared.p), static_cast<IDispatch*>(doc.p),
                          static_cast<IDispatch*>(closed.p), static_cast<IDispatch*>(inner.p)})
    CComQIPtr<IHVEntry>(made)->UnlockObject();
  ASSERT_NO_FATAL_FAILURE(AddAccount("carol", "carol-pw"));
  ASSERT_NO_FATAL_FAILURE(AddAccount("dave", "dave-pw"));

  // The root: everyone browses.  Replacing its list takes away the open
  // entry a new repository starts with.
  {
    CComQIPtr<IHVAccessRights> acl = RightsOf(root);
    ASSERT_TRUE(acl);
    LONG count = 0;
    ASSERT_EQ(S_OK, acl->get_Count(&count));
    ASSERT_EQ(count, 1);
    CComPtr<IDispatch> open;
    ASSERT_EQ(S_OK, acl->get_Item(1, &open));
    ASSERT_EQ(S_OK, acl->RemoveAccessControlEntry(open));
    ASSERT_EQ(S_OK, acl->Update());
  }
  Give(root, L"S-1-1-0", {kBrowse});
  // Shared: carol edits (reading included), dave reads.
  Give(shared, L"carol", {kWriteProperties, kDelete});
  Give(shared, L"dave", {kRead});
  // Closed: inherits nothing; carol reads there, no more.
  {
    CComQIPtr<IHVAccessRights> acl = RightsOf(closed);
    ASSERT_EQ(S_OK, acl->put_InheritsRights(VARIANT_FALSE));
    CComPtr<IDispatch> made;
    ASSERT_EQ(S_OK, acl->AddAccessControlEntryByName(CComBSTR(L"carol"), kScopeTotal, &made));
    ASSERT_EQ(S_OK, CComQIPtr<IHVAccessControlEntry>(made)->put_Allow(static_cast<LONG>(kRead), VARIANT_TRUE));
    ASSERT_EQ(S_OK, acl->Update());
  }
  // What the administrator's objects read back: Doc has its own list
  // empty, the inherited entries come from Shared and the root.
  {
    CComQIPtr<IHVAccessRights> acl = RightsOf(doc);
    LONG count = 0;
    ASSERT_EQ(S_OK, acl->get_Count(&count));
    EXPECT_EQ(count, 3);
    CComPtr<IDispatch> found;
    ASSERT_EQ(S_OK, acl->RetrieveAccessControlEntryByName(CComBSTR(L"carol"), kScopeTotal, shared, &found));
    CComQIPtr<IHVAccessControlEntry> carols(found);
    VARIANT_BOOL allowed = VARIANT_FALSE;
    ASSERT_EQ(S_OK, carols->get_Allow(static_cast<LONG>(kRead), &allowed));
    EXPECT_EQ(allowed, VARIANT_TRUE);
    // An inherited entry is not this list's to remove.
    EXPECT_EQ(acl->RemoveAccessControlEntry(found), kHrRemoveOthersAce);
    CComPtr<IDispatch> none;
    EXPECT_EQ(acl->RetrieveAccessControlEntryByName(CComBSTR(L"carol"), kScopeTotal, nullptr, &none), kHrNoSuchAce);
    VARIANT_BOOL inherits = VARIANT_FALSE;
    ASSERT_EQ(S_OK, RightsOf(closed)->get_InheritsRights(&inherits));
    EXPECT_EQ(inherits, VARIANT_FALSE);
  }

  const uint32_t editor = kBrowse | kRead | kWriteProperties | kDelete, reader = kBrowse | kRead;
  struct Row {
    const wchar_t* path;
    uint32_t carol, dave;
    bool carolChanges, daveChanges;
  } rows[] = {
      {L"\\Shared", editor, reader, true, false},
      {L"\\Shared\\Doc", editor, reader, true, false},
      // Read without browse: the entry is not there to load.
      {L"\\Shared\\Closed", kRead, 0, false, false},
      {L"\\Shared\\Closed\\Inner", kRead, 0, false, false},
  };
  for (const auto& [user, password] : {std::pair{L"carol", L"carol-pw"}, std::pair{L"dave", L"dave-pw"}}) {
    CComPtr<IDispatch> repository = engine.NewSession(user, password);
    const bool isCarol = std::wstring(user) == L"carol";
    for (const Row& row : rows) {
      CComPtr<IDispatch> entry = Load(repository, row.path);
      const uint32_t expected = isCarol ? row.carol : row.dave;
      if ((expected & kBrowse) == 0) {
        // Nothing to see: the entry does not load for this account.
        EXPECT_FALSE(entry) << user << " " << row.path;
        continue;
      }
      ASSERT_TRUE(entry) << user << " " << row.path << " " << std::hex << lastError;
      EXPECT_EQ(Codes(entry), CHVEffectiveRights::RightsStringOf(wf::kEntryRights, expected)) << user << " " << row.path;
      CComQIPtr<IHVEntry> e(entry);
      ASSERT_EQ(S_OK, e->put_Comment(CComBSTR(L"changed")));
      HRESULT changed = e->Update();
      EXPECT_EQ(SUCCEEDED(changed), isCarol ? row.carolChanges : row.daveChanges)
          << user << " " << row.path << " " << std::hex << changed;
      // Nobody but the administrator writes lists here.
      CComPtr<IDispatch> rights;
      if (SUCCEEDED(e->get_Rights(&rights))) {
        CComQIPtr<IHVAccessRights> acl(rights);
        CComPtr<IDispatch> made;
        ASSERT_EQ(S_OK, acl->AddAccessControlEntryByName(CComBSTR(user), kScopeTotal, &made));
        ASSERT_EQ(S_OK, CComQIPtr<IHVAccessControlEntry>(made)->AllowAll(VARIANT_TRUE));
        EXPECT_EQ(acl->Update(), kAccessDenied) << user << " " << row.path;
      }
    }
  }
}

TEST_F(AccessRightsAgainstEngine, ACompositeReadBackGrantsNoMoreThanItDid) {
  CComQIPtr<IHVDocument> doc = NewDocument(root, L"Doc");
  CComQIPtr<IHVEntry>(doc)->UnlockObject();
  Give(doc, L"carol", {kObjectRead});
  // Read back and written again unchanged but for a scope touched.
  for (int round = 0; round < 2; ++round) {
    CComQIPtr<IHVAccessRights> acl = RightsOf(doc);
    CComPtr<IDispatch> found;
    ASSERT_EQ(S_OK, acl->RetrieveAccessControlEntryByName(CComBSTR(L"carol"), kScopeTotal, nullptr, &found));
    CComQIPtr<IHVAccessControlEntry> ace(found);
    for (auto [right, held] : {std::pair{kRead, true}, std::pair{kSeeAnnotations, true}, std::pair{kBrowse, false},
                               std::pair{kWriteOwner, false}}) {
      VARIANT_BOOL allowed = VARIANT_FALSE;
      ASSERT_EQ(S_OK, ace->get_Allow(static_cast<LONG>(right), &allowed));
      EXPECT_EQ(allowed == VARIANT_TRUE, held) << right << " round " << round;
    }
    ASSERT_EQ(S_OK, ace->put_Scope(kScopeEntryOnly));
    ASSERT_EQ(S_OK, ace->put_Scope(kScopeTotal));
    ASSERT_EQ(S_OK, acl->Update());
  }
}

}  // namespace
}  // namespace repoclient::testing
