// The rights a listing's rows hand out, against the local engine: a row's
// access-control list (whose object is the listing), the session user's
// effective rights on the row's entry and a named trustee's, each what
// the entry itself gives.
#include <gtest/gtest.h>

#include "engine_world.h"
#include "listing/entry_listing.h"
#include "listing/listing_params.h"
#include "rights/listing_hooks.h"

namespace repoclient::testing {
namespace {

TEST(ListingRowRightsAgainstEngine, RowsHandOutTheirEntrysRights) {
  InstallListingRights();
  EngineWorld world;
  std::string out;
  ASSERT_TRUE(world.Start(&out)) << out;
  CComQIPtr<IHVFolder> folder = world.NewFolder(world.root, L"Rows");
  ASSERT_TRUE(folder);
  CComQIPtr<IHVEntry>(folder)->UnlockObject();
  CComQIPtr<IHVFolder> inner = world.NewFolder(folder, L"Inner");
  ASSERT_TRUE(inner);
  CComQIPtr<IHVEntry>(inner)->UnlockObject();
  CComPtr<IHVEntryListingParams> params;
  ASSERT_EQ(S_OK, CHVEntryListingParameters::CreateInstance(&params));
  params->AddStandardColumn(COLUMN_TYPE_NAME);
  CComPtr<IDispatch> made;
  ASSERT_EQ(S_OK, folder->GetEntryListing(params, 10, &made));
  CComQIPtr<IHVEntryListing> listing(made);
  ASSERT_TRUE(listing);

  CComPtr<IDispatch> rights;
  ASSERT_EQ(S_OK, listing->get_Rights(1, &rights));
  CComQIPtr<IHVAccessRights> acl(rights);
  ASSERT_TRUE(acl);
  CComPtr<IDispatch> object;
  ASSERT_EQ(S_OK, acl->get_Object(&object));
  EXPECT_TRUE(object.IsEqualObject(listing));
  LONG count = 0;
  ASSERT_EQ(S_OK, acl->get_Count(&count));
  EXPECT_EQ(count, 1);  // what the root gives everyone, inherited

  // The administrator's rights, and a named trustee's: the entry's own.
  CComPtr<IDispatch> effective, named, entryRights;
  ASSERT_EQ(S_OK, listing->get_EffectiveRights(1, &effective));
  ASSERT_EQ(S_OK, listing->get_ACLDisplayRightsByName(1, CComBSTR(L"admin"), &named));
  ASSERT_EQ(S_OK, CComQIPtr<IHVEntry>(inner)->get_EffectiveRights(&entryRights));
  CComBSTR fromRow, fromName, fromEntry;
  ASSERT_EQ(S_OK, CComQIPtr<IHVEffectiveRights>(effective)->get_RightsString(&fromRow));
  ASSERT_EQ(S_OK, CComQIPtr<IHVEffectiveRights>(named)->get_RightsString(&fromName));
  ASSERT_EQ(S_OK, CComQIPtr<IHVEffectiveRights>(entryRights)->get_RightsString(&fromEntry));
  EXPECT_STREQ(fromRow, fromEntry);
  EXPECT_STREQ(fromName, fromEntry);
  EXPECT_EQ(std::wstring(fromRow).find(L"---"), std::wstring::npos) << fromRow.m_str;
  CComPtr<IDispatch> outside;
  EXPECT_EQ(listing->get_Rights(5, &outside), E_INVALIDARG);
}

}  // namespace
}  // namespace repoclient::testing
