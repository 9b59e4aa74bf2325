// Users and groups against the local engine: an administrator makes them
// through the objects, the new user logs in and changes its password,
// group membership decides what the rights of a folder allow, and a plain
// account's changes to trustees are refused and change nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "../../entries/tests/engine_test_support.h"
#include "wire/prop_kinds.h"
#include "trustees/domain_account_lists.h"
#include "trustees/group.h"
#include "trustees/trustee_hooks.h"
#include "trustees/user.h"
#include "listing/listing_params.h"
#include "trustees/user_area.h"
#include "trustees/user_area_listing.h"
#include "trustees/watermarks.h"
#include "wire/privileges.h"

namespace repoclient::testing {
namespace {

namespace wf = wireformat;
using namespace wireformat::rights;

// The top bit is set, so FAILED() holds for this value; the cast turns the unsigned literal into
// the signed HRESULT that EXPECT_EQ compares with.
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0xC0042335u);

// Fixture for two views of one repository at the same time: `first` serves as the administrator's
// object, and Separate() opens further objects logged in as the accounts a test has made. Changes
// go in through one view and are checked through another, so a pending change held in an object
// cannot pass for a stored one.
class TrusteesAgainstEngine : public EntriesAgainstEngine {
 protected:
  TrusteesAgainstEngine() { InstallTrusteeHooks(); }
  // The result of Create goes to `made` and is not asserted here, because one test expects it to
  // be refused. The returned object is the same whether Create passed or failed, so look at `made`
  // before using it.
  CComQIPtr<IHVUser> NewUser(IDispatch* repository, const wchar_t* name, const wchar_t* password, HRESULT* made) {
    CComPtr<IHVUser> user;
    EXPECT_EQ(S_OK, CHVUser::CreateInstance(&user));
    // The password is set before Create so that it goes along with the new account. There is no
    // old password to give yet, hence the null.
    EXPECT_EQ(S_OK, user->put_AccountPassword(nullptr, CComBSTR(password)));
    *made = user->Create(repository, CComBSTR(name));
    return CComQIPtr<IHVUser>(user);
  }
  // Looks the trustee up anew in the repository. A failed lookup gives a null pointer and leaves
  // its code in `lastError`, so callers can assert that a name is absent as well as print why it
  // was not found.
  CComQIPtr<IHVTrustee> Trustee(IDispatch* repository, const wchar_t* name) {
    CComPtr<IDispatch> found;
    lastError = CComQIPtr<IHVDatabase>(repository)->GetTrusteeByName(CComBSTR(name), &found);
    return CComQIPtr<IHVTrustee>(found);
  }
  // The list of `path` grants `trustee` browsing and reading over its tree.
  void GrantRead(const wchar_t* path, const wchar_t* trustee) {
    // The request body is built from the inside out: a child is filled first and then moved into
    // its parent. After the move the local is spent, so anything new has to be added before the
    // AddChild that takes it.
    PropVal acl(210016, kKindElement);
    PropVal ace(210017, kKindElement);
    PropVal principal(210018, kKindElement);
    // The trustee is named by its URL, not by id or SID: "staff" becomes /hv/+HV/trustee/staff.
    principal.AddChild(PropVal(210012, HttpUrlHvso((std::wstring(L"/hv/+HV/trustee/") + trustee).c_str())));
    ace.AddChild(std::move(principal));
    PropVal grant(210019, kKindElement);
    // Each right is a bit here but an element on the wire; the loop wraps the element for each of
    // the two bits in a privilege of its own.
    for (uint32_t bit : {kBrowse, kRead}) {
      PropVal privilege(210021, kKindElement);
      privilege.AddChild(PropVal(wf::RightToPrivilege(bit, wf::kEntryRights), kKindElement));
      grant.AddChild(std::move(privilege));
    }
    ace.AddChild(std::move(grant));
    PropVal flags(100429, kKindElement);
    // The scope value is expanded into element ids, and each id becomes an empty child of the
    // flags element.
    for (ULONG element : wf::FlagElements(wf::ScopeFlags(3))) flags.AddChild(PropVal(element, kKindElement));
    ace.AddChild(std::move(flags));
    acl.AddChild(std::move(ace));
    RequestContext context;
    context.tree = std::make_shared<PropVal>(std::move(acl));
    PropVal::List headers;
    std::wstring url = path;
    // Callers pass repository paths, while the request needs a URL path: "\Closed" becomes
    // "/Closed", and the root "\" becomes "/".
    for (wchar_t& c : url)
      if (c == L'\\') c = L'/';
    // The list is sent over the session of `first`, so the administrator is the one who sets it. A
    // fatal assertion leaves just this helper; the test that called it carries on.
    ASSERT_NO_THROW(CHVDatabase::FromDispatch(first)->GetSession(false)->SendRequest(
        L"ACL", HttpUrlHvso(url.c_str()), headers, context, 0));
  }
  // A repository object of its own (a list of its own, so that no other
  // login rebinds it), logged in as `user`; null when the login fails.
  CComPtr<IDispatch> Separate(const wchar_t* user, const wchar_t* password) {
    // A new collection is opened on the engine's directory, and its first item, counted from 1, is
    // the repository object. Building the collection afresh is what keeps two logins from sharing
    // an object.
    CComPtr<IDispatch> list = CHVDatabaseCollection::CreateEmpty();
    CComBSTR path(engine.dir.path().wstring().c_str());
    EXPECT_EQ(CHVDatabaseCollection::FromDispatch(list)->InitPath(path), S_OK);
    CComVariant item;
    EXPECT_EQ(CComQIPtr<IHVCollection>(list)->get_Item(1, &item), S_OK);
    CComPtr<IHVConnection> login;
    if (FAILED(EngineFolder::Connect(item.pdispVal, user, password, login))) return nullptr;
    // Holds a reference to the connection until the fixture is destroyed, so the login does not
    // hang on the local pointer that ends with this call.
    logins.push_back(login);
    return item.pdispVal;
  }
  // Whether `user` may read the document (a fresh login each time).
  bool Reads(const wchar_t* user, const wchar_t* password, const wchar_t* path) {
    // False means either that the login failed or that the document could not be loaded. A test
    // that expects false therefore pairs it with a true result for the same name and password.
    CComPtr<IDispatch> repository = Separate(user, password);
    return repository && Load(repository, path) != nullptr;
  }
  // As a member of the derived class this vector is destroyed before anything the base class
  // holds, so the connections are released first.
  std::vector<CComPtr<IHVConnection>> logins;
};

// Follows one user through membership, watermarks, attributes, disabling and removal. The steps
// build on each other: the folder's list is set once, and after that only membership is changed to
// open and close the folder for bob.
TEST_F(TrusteesAgainstEngine, UsersAndGroupsMadeThroughTheObjectsLogInAndDecideRights) {
  HRESULT made = E_FAIL;
  CComQIPtr<IHVUser> bob = NewUser(first, L"bob", L"bob-pw-1", &made);
  ASSERT_EQ(S_OK, made);
  LONG bobId = 0;
  ASSERT_EQ(S_OK, bob->get_ID(&bobId));
  EXPECT_GT(bobId, 0);

  CComPtr<IHVGroup> staff;
  ASSERT_EQ(S_OK, CHVGroup::CreateInstance(&staff));
  // Set before Create, so no Update follows it; the description is read back further down through
  // a second object.
  ASSERT_EQ(S_OK, staff->put_Description(CComBSTR(L"everyone at work")));
  ASSERT_EQ(S_OK, staff->Create(first, CComBSTR(L"staff")));

  // The folder is open to the group only.
  CComQIPtr<IHVFolder> closed = NewFolder(root, L"Closed");
  CComQIPtr<IHVDocument> doc = NewDocument(closed, L"Doc");
  ASSERT_TRUE(doc);
  doc->UnlockObject();
  // Neither list names bob, and he is not yet in staff, so his read has to fail although his
  // password is right.
  GrantRead(L"\\", L"admin");
  GrantRead(L"\\Closed", L"staff");
  EXPECT_FALSE(Reads(L"bob", L"bob-pw-1", L"\\Closed\\Doc"));

  // AddTrustee only notes the change in the object, and Update sends it. The folder's list is not
  // touched between the two reads, so the membership alone turns the answer from false to true.
  ASSERT_EQ(S_OK, staff->AddTrustee(bob));
  ASSERT_EQ(S_OK, staff->Update());
  EXPECT_TRUE(Reads(L"bob", L"bob-pw-1", L"\\Closed\\Doc"));

  // The engine's view read back: the members, the user's groups.
  CComQIPtr<IHVGroup> again(Trustee(first, L"staff"));
  ASSERT_TRUE(again) << std::hex << lastError;
  LONG count = 0;
  ASSERT_EQ(S_OK, again->get_Count(&count));
  EXPECT_EQ(1, count);
  CComBSTR description;
  ASSERT_EQ(S_OK, again->get_Description(&description));
  EXPECT_STREQ(L"everyone at work", description.m_str);
  CComPtr<IDispatch> names;
  // `bob` is the object made before the membership existed, yet it reports the new group.
  ASSERT_EQ(S_OK, bob->GetGroupNames(&names));
  CComBSTR groupName;
  ASSERT_EQ(S_OK, CComQIPtr<IHVGroupNameCollection>(names)->get_Item(1, &groupName));
  EXPECT_STREQ(L"staff", groupName.m_str);

  // The group's watermarks are in force for its members; its attributes
  // are kept.
  CComPtr<IDispatch> marks;
  ASSERT_EQ(S_OK, again->get_Watermarks(&marks));
  // The watermark list has an Update of its own, separate from the one that saves the group's
  // attributes below.
  ASSERT_EQ(S_OK, CComQIPtr<IHVGroupWatermarks>(marks)->AddWatermark(CComBSTR(L"Internal")));
  ASSERT_EQ(S_OK, CComQIPtr<IHVGroupWatermarks>(marks)->Update());
  // The value holds a backslash, which is the escape mark of attribute values on the wire, and
  // spaces. Reading back the same text shows that writing and reading escape alike.
  ASSERT_EQ(S_OK, again->put_Attribute(CComBSTR(L"Floor"), CComBSTR(L"3 \\ north")));
  ASSERT_EQ(S_OK, again->Update());
  // bob logs in after the watermark was saved. He has none of his own, so the "Internal" his
  // connection reports comes to him through staff.
  CComPtr<IDispatch> bobs = Separate(L"bob", L"bob-pw-1");
  CComPtr<IDispatch> current;
  ASSERT_EQ(S_OK, CComQIPtr<IHVDatabase>(bobs)->get_CurrentConnection(&current));
  CComPtr<IDispatch> effective;
  ASSERT_EQ(S_OK, CComQIPtr<IHVConnection>(current)->GetEffectiveWatermarks(&effective));
  CComBSTR text;
  ASSERT_EQ(S_OK, CComQIPtr<IHVGroupWatermarks>(effective)->get_Item(1, &text));
  EXPECT_STREQ(L"Internal", text.m_str);
  CComBSTR floor;
  // Stored as "Floor" and asked for as "FLOOR", through bob's session: attribute names are matched
  // without regard to case, and a member can read them.
  ASSERT_EQ(S_OK, Trustee(bobs, L"staff")->get_Attribute(CComBSTR(L"FLOOR"), &floor));
  EXPECT_STREQ(L"3 \\ north", floor.m_str);

  // A disabled user no longer logs in; enabled again, it does.
  CComQIPtr<IHVUser> admins(Trustee(first, L"bob"));
  ASSERT_EQ(S_OK, admins->put_Disabled(VARIANT_TRUE));
  ASSERT_EQ(S_OK, admins->Update());
  EXPECT_FALSE(Separate(L"bob", L"bob-pw-1"));
  ASSERT_EQ(S_OK, admins->put_Disabled(VARIANT_FALSE));
  ASSERT_EQ(S_OK, admins->Update());
  EXPECT_TRUE(Separate(L"bob", L"bob-pw-1"));

  // Out of the group, out of the folder.
  ASSERT_EQ(S_OK, again->RemoveTrustee(bob));
  ASSERT_EQ(S_OK, again->Update());
  EXPECT_FALSE(Reads(L"bob", L"bob-pw-1", L"\\Closed\\Doc"));
}

// The engine's users and groups carry the repository's own SIDs: a SID
// read from one finds it again, names it, and makes the connection's
// trustee a repository user.
TEST_F(TrusteesAgainstEngine, RepositorySidsFindNameAndStandForTheirTrustees) {
  HRESULT made = E_FAIL;
  CComQIPtr<IHVUser> bob = NewUser(first, L"bob", L"bob-pw-1", &made);
  ASSERT_EQ(S_OK, made);
  CComPtr<IHVGroup> staff;
  ASSERT_EQ(S_OK, CHVGroup::CreateInstance(&staff));
  ASSERT_EQ(S_OK, staff->Create(first, CComBSTR(L"staff")));
  CComQIPtr<IHVDatabase> db(first);
  // bob and staff are made by this test; admin is not, which brings in an account the repository
  // already had.
  struct Case {
    const wchar_t* name;
    bool group;
  } cases[] = {{L"bob", false}, {L"staff", true}, {L"admin", false}};
  for (const Case& c : cases) {
    // Narrows the wide name one character at a time, which works because the names are plain
    // ASCII.
    SCOPED_TRACE(std::string(c.name, c.name + wcslen(c.name)));
    CComQIPtr<IHVTrustee> trustee = Trustee(first, c.name);
    ASSERT_TRUE(trustee) << std::hex << lastError;
    CComBSTR sid;
    ASSERT_EQ(S_OK, trustee->get_SID(&sid));
    // rfind with start position 0 can match only at the front, so this is a test for the prefix: 0
    // when the SID starts with it, npos otherwise.
    EXPECT_EQ(0, std::wstring(sid.m_str).rfind(L"S-1-9-12246189-", 0)) << std::wstring(sid.m_str);
    CComPtr<IDispatch> found;
    ASSERT_EQ(S_OK, db->GetTrusteeBySID(sid, &found));
    // The interface the found object answers to tells a user from a group, so a SID that led to
    // the wrong kind would be noticed here.
    if (c.group) {
      EXPECT_TRUE(CComQIPtr<IHVGroup>(found));
    } else {
      EXPECT_TRUE(CComQIPtr<IHVUser>(found));
    }
    CComBSTR name;
    ASSERT_EQ(S_OK, db->GetTrusteeNameFromSID(sid, &name));
    EXPECT_STREQ(c.name, name.m_str);
  }
  // bob's own connection stands for the repository user bob.
  CComPtr<IDispatch> bobs = Separate(L"bob", L"bob-pw-1");
  ASSERT_TRUE(bobs);
  CComPtr<IDispatch> current;
  ASSERT_EQ(S_OK, CComQIPtr<IHVDatabase>(bobs)->get_CurrentConnection(&current));
  CComPtr<IDispatch> self;
  // The connection's trustee answers to IHVUser and carries the name bob, so it is the repository
  // account and not a Windows one.
  ASSERT_EQ(S_OK, CComQIPtr<IHVConnection>(current)->get_Trustee(&self));
  CComQIPtr<IHVUser> user(self);
  ASSERT_TRUE(user);
  CComBSTR selfName;
  ASSERT_EQ(S_OK, CComQIPtr<IHVTrustee>(self)->get_Name(&selfName));
  EXPECT_STREQ(L"bob", selfName.m_str);
}

// Two sessions are opened with the old password before the change. One makes the change and must
// go on working; the other must be ended by it.
TEST_F(TrusteesAgainstEngine, AUsersOwnPasswordChangeEndsItsOtherSessions) {
  HRESULT made = E_FAIL;
  NewUser(first, L"carol", L"carol-pw-1", &made);
  ASSERT_EQ(S_OK, made);
  CComPtr<IDispatch> older = Separate(L"carol", L"carol-pw-1");
  CComPtr<IDispatch> mine = Separate(L"carol", L"carol-pw-1");
  // The older session has to work beforehand, or its failure at the end would prove nothing.
  ASSERT_TRUE(Load(older, L"\\"));

  // Her own user from the list without preload: its SID is not known yet,
  // and the change still takes the road of her own password.
  CComPtr<IDispatch> users;
  ASSERT_EQ(S_OK, CComQIPtr<IHVDatabase>(mine)->GetAllUsersEx(VARIANT_FALSE, &users));
  CComQIPtr<IHVUser> self;
  LONG count = 0;
  ASSERT_EQ(S_OK, CComQIPtr<IHVCollection>(users)->get_Count(&count));
  // Items count from 1, and the loop stops as soon as carol is found; the ASSERT below catches a
  // list without her.
  for (LONG i = 1; i <= count && !self; ++i) {
    CComVariant item;
    ASSERT_EQ(S_OK, CComQIPtr<IHVCollection>(users)->get_Item(i, &item));
    CComQIPtr<IHVUser> user(item.pdispVal);
    CComBSTR name;
    ASSERT_EQ(S_OK, user->get_Name(&name));
    if (name == L"carol") self = user;
  }
  ASSERT_TRUE(self);
  // The wrong old password is accepted here and refused at Update. The object stays usable after
  // that, and the second put replaces the pending pair.
  ASSERT_EQ(S_OK, self->put_AccountPassword(CComBSTR(L"wrong"), CComBSTR(L"carol-pw-2")));
  EXPECT_EQ(static_cast<HRESULT>(0xC0041903u), self->Update());
  ASSERT_EQ(S_OK, self->put_AccountPassword(CComBSTR(L"carol-pw-1"), CComBSTR(L"carol-pw-2")));
  ASSERT_EQ(S_OK, self->Update());

  // The session that changed it goes on; the older one ended.
  EXPECT_TRUE(Load(mine, L"\\"));
  EXPECT_FALSE(Load(older, L"\\"));
  EXPECT_FALSE(Separate(L"carol", L"carol-pw-1"));
  EXPECT_TRUE(Separate(L"carol", L"carol-pw-2"));
}

// Each change is tried through dave's own session and then looked for through the administrator's.
// Reading trustees is open to dave; what he may not do is store a change.
TEST_F(TrusteesAgainstEngine, APlainAccountsTrusteeChangesAreRefusedAndChangeNothing) {
  HRESULT made = E_FAIL;
  NewUser(first, L"dave", L"dave-pw", &made);
  ASSERT_EQ(S_OK, made);
  CComPtr<IHVGroup> staff;
  ASSERT_EQ(S_OK, CHVGroup::CreateInstance(&staff));
  ASSERT_EQ(S_OK, staff->Create(first, CComBSTR(L"staff")));
  CComPtr<IDispatch> daves = Separate(L"dave", L"dave-pw");
  ASSERT_TRUE(daves);

  // `made` still holds S_OK from dave's own creation, and NewUser overwrites it with the refusal
  // checked next.
  NewUser(daves, L"eve", L"eve-pw", &made);
  EXPECT_EQ(kAccessDenied, made);
  EXPECT_FALSE(Trustee(first, L"eve"));

  CComQIPtr<IHVGroup> group(Trustee(daves, L"staff"));
  ASSERT_TRUE(group);
  // This succeeds because nothing has been sent yet; the refusal comes with Update. The same holds
  // for the description below, while Delete is refused in the call itself.
  ASSERT_EQ(S_OK, group->AddTrustee(Trustee(daves, L"dave")));
  EXPECT_EQ(kAccessDenied, group->Update());
  CComQIPtr<IHVTrustee> own(Trustee(daves, L"dave"));
  ASSERT_EQ(S_OK, own->put_Description(CComBSTR(L"mine now")));
  EXPECT_EQ(kAccessDenied, own->Update());
  EXPECT_EQ(kAccessDenied, CComQIPtr<IHVTrustee>(Trustee(daves, L"staff"))->Delete());

  // New lookups through `first` show the stored state. dave's own objects may still hold the
  // refused changes and would be no proof. The count starts at -1 so that a 0 has to come from the
  // call.
  CComQIPtr<IHVGroup> seen(Trustee(first, L"staff"));
  LONG count = -1;
  ASSERT_EQ(S_OK, seen->get_Count(&count));
  EXPECT_EQ(0, count);
  CComBSTR description;
  ASSERT_EQ(S_OK, CComQIPtr<IHVTrustee>(Trustee(first, L"dave"))->get_Description(&description));
  EXPECT_EQ(0u, description.Length());
}

TEST_F(TrusteesAgainstEngine, AUsersAreasKeepTheEntriesAddedThroughTheObjects) {
  HRESULT made = E_FAIL;
  NewUser(first, L"erin", L"erin-pw", &made);
  ASSERT_EQ(S_OK, made);
  CComQIPtr<IHVDocument> a = NewDocument(root, L"A");
  CComQIPtr<IHVDocument> b = NewDocument(root, L"B");
  ASSERT_TRUE(a && b);
  a->UnlockObject();
  b->UnlockObject();
  CComPtr<IDispatch> erins = Separate(L"erin", L"erin-pw");
  CComQIPtr<IHVUser> erin(Trustee(erins, L"erin"));
  ASSERT_TRUE(erin);

  CComPtr<IHVUserArea> area;
  ASSERT_EQ(S_OK, CHVUserArea::CreateInstance(&area));
  ASSERT_EQ(S_OK, area->Create(erins, erin, CComBSTR(L"Reading")));
  LONG id = 0;
  ASSERT_EQ(S_OK, area->get_ID(&id));
  EXPECT_GT(id, 0);
  // Both entries are saved first, and A is taken out in a second round. The removal thus acts on a
  // stored entry, not on an addition still pending.
  ASSERT_EQ(S_OK, area->AddEntry(Load(erins, L"\\A")));
  ASSERT_EQ(S_OK, area->AddEntry(Load(erins, L"\\B")));
  ASSERT_EQ(S_OK, area->Update());
  ASSERT_EQ(S_OK, area->RemoveEntry(Load(erins, L"\\A")));
  ASSERT_EQ(S_OK, area->Update());

  CComPtr<IDispatch> areas;
  ASSERT_EQ(S_OK, erin->GetUserAreas(&areas));
  LONG count = 0;
  ASSERT_EQ(S_OK, CComQIPtr<IHVCollection>(areas)->get_Count(&count));
  EXPECT_EQ(1, count);
  CComPtr<IDispatch> byName;
  ASSERT_EQ(S_OK, erin->GetUserAreaByName(CComBSTR(L"Reading"), &byName));
  CComPtr<IDispatch> entries;
  ASSERT_EQ(S_OK, CComQIPtr<IHVUserArea>(byName)->GetEntries(&entries));
  ASSERT_EQ(S_OK, CComQIPtr<IHVCollection>(entries)->get_Count(&count));
  ASSERT_EQ(1, count);
  CComVariant item;
  ASSERT_EQ(S_OK, CComQIPtr<IHVCollection>(entries)->get_Item(1, &item));
  EXPECT_EQ(L"\\B", PathOf(CComQIPtr<IHVEntry>(item.pdispVal)));

  // The listing of the area, page by page.
  CComPtr<IHVEntryListingParams> params;
  ASSERT_EQ(S_OK, CHVEntryListingParameters::CreateInstance(&params));
  ASSERT_EQ(S_OK, params->AddStandardColumn(COLUMN_TYPE_NAME));
  CComPtr<IDispatch> listing;
  ASSERT_EQ(S_OK, CComQIPtr<IHVUserArea>(byName)->GetEntryListing(params, 10, &listing));
  CComQIPtr<IHVUserAreaEntryListing> rows(listing);
  ASSERT_TRUE(rows);
  LONG rowCount = 0;
  ASSERT_EQ(S_OK, rows->get_RowCount(&rowCount));
  EXPECT_EQ(1, rowCount);
  // Starts at a value other than the expected one, so the check passes only if the call sets it.
  Listing_Type type = LISTING_TYPE_SINGLE_ENTRY;
  ASSERT_EQ(S_OK, rows->get_ListingType(&type));
  EXPECT_EQ(LISTING_TYPE_ENTRY, type);
  CComPtr<IDispatch> areaBack;
  ASSERT_EQ(S_OK, rows->get_UserArea(&areaBack));
  // Compares COM identity: the listing hands back the very area object it was made from, not
  // another object for the same area.
  EXPECT_TRUE(areaBack.IsEqualObject(byName));

  // Another account does not reach it.
  NewUser(first, L"fred", L"fred-pw", &made);
  ASSERT_EQ(S_OK, made);
  CComPtr<IDispatch> none;
  EXPECT_EQ(static_cast<HRESULT>(0xC0042402u),
            CComQIPtr<IHVDatabase>(Separate(L"fred", L"fred-pw"))->GetUserAreaByID(id, &none));
  ASSERT_EQ(S_OK, area->Delete());
  // After the delete the object has lost its id, and asking for it is an error, not a zero.
  EXPECT_EQ(kHrNotIdentified, area->get_ID(&id));
}

// A Windows account of the platform's account table stands in for a
// domain account.
TEST_F(TrusteesAgainstEngine, DomainAccountSettingsAndLogonListsAreKeptAndOnlyAnAdministratorChangesThem) {
  hv::test::TempDir dir;
  // A table line holds the SID, the kind and the name. The stream is a temporary that closes at
  // the end of the statement, so the file is complete before the variable points to it.
  std::ofstream(dir.path() / "accounts") << "S-1-5-21-7-8-9-1001 user Corp\\ann\n";
  ::setenv("HV_ACCOUNT_TABLE", (dir.path() / "accounts").c_str(), 1);
  CComPtr<IHVDomainAccount> ann;
  ASSERT_EQ(S_OK, CHVDomainAccount::CreateInstance(&ann));
  ASSERT_EQ(S_OK, ann->put_Privilege(PRIVILEGE_TAG, VARIANT_TRUE));
  // The table spells the domain "Corp"; the lookup takes "CORP" for the same account.
  ASSERT_EQ(S_OK, ann->Create(first, CComBSTR(L"CORP\\ann")));

  CComPtr<IDispatch> made;
  ASSERT_EQ(S_OK, CComQIPtr<IHVDatabase>(first)->get_SecuredDomainAccounts(&made));
  LONG count = 0;
  ASSERT_EQ(S_OK, CComQIPtr<IHVSecuredDomainAccountCollection>(made)->get_Count(&count));
  ASSERT_EQ(1, count);
  CComPtr<IDispatch> item;
  ASSERT_EQ(S_OK, CComQIPtr<IHVSecuredDomainAccountCollection>(made)->get_Item(1, &item));
  VARIANT_BOOL held = VARIANT_FALSE;
  ASSERT_EQ(S_OK, CComQIPtr<IHVDomainAccount>(item)->get_Privilege(PRIVILEGE_TAG, &held));
  EXPECT_EQ(VARIANT_TRUE, held);

  CComPtr<IDispatch> list;
  ASSERT_EQ(S_OK, CComQIPtr<IHVDatabase>(first)->get_DeniedDomainAccounts(&list));
  // The account is added by SID, but the list later shows it by name in upper case, CORP\ANN. Both
  // forms name the same entry.
  ASSERT_EQ(S_OK, CComQIPtr<IHVDeniedDomainAccountCollection>(list)->AddAccount(CComBSTR(L"S-1-5-21-7-8-9-1001")));
  ASSERT_EQ(S_OK, CComQIPtr<IHVDeniedDomainAccountCollection>(list)->Update());

  HRESULT user = E_FAIL;
  NewUser(first, L"gus", L"gus-pw", &user);
  ASSERT_EQ(S_OK, user);
  CComPtr<IDispatch> guss = Separate(L"gus", L"gus-pw");
  CComPtr<IDispatch> theirs;
  ASSERT_EQ(S_OK, CComQIPtr<IHVDatabase>(guss)->get_DeniedDomainAccounts(&theirs));
  CComBSTR shown;
  ASSERT_EQ(S_OK, CComQIPtr<IHVDeniedDomainAccountCollection>(theirs)->get_Item(1, &shown));
  EXPECT_STREQ(L"CORP\\ANN", shown.m_str);
  // A third spelling still finds the entry. The removal is noted in gus's list and refused when
  // sent, and the administrator's lookup below confirms that ann is still denied.
  ASSERT_EQ(S_OK, CComQIPtr<IHVDeniedDomainAccountCollection>(theirs)->RemoveAccount(CComBSTR(L"corp\\ANN")));
  EXPECT_EQ(kAccessDenied, CComQIPtr<IHVDeniedDomainAccountCollection>(theirs)->Update());
  CComPtr<IDispatch> again;
  ASSERT_EQ(S_OK, CComQIPtr<IHVDatabase>(first)->LookupDomainAccount(CComBSTR(L"S-1-5-21-7-8-9-1001"), &again));
  VARIANT_BOOL denied = VARIANT_FALSE;
  ASSERT_EQ(S_OK, CComQIPtr<IHVDomainAccount>(again)->get_IsDenied(&denied));
  EXPECT_EQ(VARIANT_TRUE, denied);

  // Linked to a repository user, seen from the user's next read.
  CComPtr<IDispatch> links;
  ASSERT_EQ(S_OK, Trustee(first, L"gus")->get_LinkedDomainAccounts(&links));
  ASSERT_EQ(S_OK, CComQIPtr<IHVLinkedDomainAccountCollection>(links)->AddAccount(CComBSTR(L"Corp\\Ann")));
  ASSERT_EQ(S_OK, CComQIPtr<IHVLinkedDomainAccountCollection>(links)->Update());
  CComPtr<IDispatch> reread;
  ASSERT_EQ(S_OK, Trustee(first, L"gus")->get_LinkedDomainAccounts(&reread));
  CComBSTR linked;
  ASSERT_EQ(S_OK, CComQIPtr<IHVLinkedDomainAccountCollection>(reread)->get_Item(1, &linked));
  EXPECT_STREQ(L"CORP\\ANN", linked.m_str);
  CComPtr<IDispatch> account, trustees;
  ASSERT_EQ(S_OK, CComQIPtr<IHVDatabase>(first)->LookupDomainAccount(CComBSTR(L"Corp\\Ann"), &account));
  // The same link read from the other side: the account lists the repository user it is tied to.
  ASSERT_EQ(S_OK, CComQIPtr<IHVDomainAccount>(account)->get_LinkedTrustees(&trustees));
  CComVariant gus;
  ASSERT_EQ(S_OK, CComQIPtr<IHVCollection>(trustees)->get_Item(1, &gus));
  CComBSTR gusName;
  ASSERT_EQ(S_OK, CComQIPtr<IHVUser>(gus.pdispVal)->get_Name(&gusName));
  EXPECT_STREQ(L"gus", gusName.m_str);
  // The session's own trustee: a Windows-style SID of the engine's makes
  // it a domain account.
  CComPtr<IDispatch> current, own;
  ASSERT_EQ(S_OK, CComQIPtr<IHVDatabase>(guss)->get_CurrentConnection(&current));
  ASSERT_EQ(S_OK, CComQIPtr<IHVConnection>(current)->get_Trustee(&own));
  EXPECT_TRUE(CComQIPtr<IHVSecurableTrustee>(own));

  // Delete takes ann out of the secured accounts: the list that held one entry above now has none.
  ASSERT_EQ(S_OK, ann->Delete());
  CComPtr<IDispatch> none;
  ASSERT_EQ(S_OK, CComQIPtr<IHVDatabase>(first)->get_SecuredDomainAccounts(&none));
  ASSERT_EQ(S_OK, CComQIPtr<IHVSecuredDomainAccountCollection>(none)->get_Count(&count));
  EXPECT_EQ(0, count);
  ::unsetenv("HV_ACCOUNT_TABLE");
}

}  // namespace
}  // namespace repoclient::testing
