// The parameters objects and the column table.
#include <gtest/gtest.h>

#include <vector>

#include "listing/column_table.h"
#include "listing/listing_params.h"

namespace repoclient {
namespace {

std::vector<ListingColumn> Columns(IHVListingParams* params) {
  CComVariant columns;
  EXPECT_EQ(S_OK, params->get_ColumnTypes(&columns));
  return ColumnsFromArray(columns);
}

TEST(ListingParamsTest, DefaultsAndAppendedColumns) {
  CComPtr<IHVEntryListingParams> entry;
  ASSERT_EQ(S_OK, CHVEntryListingParameters::CreateInstance(&entry));
  CComQIPtr<IHVListingParams> common(entry);
  // New parameters start with the name column alone, before any column is added.
  EXPECT_EQ((std::vector<ListingColumn>{{COLUMN_TYPE_NAME, {}}}), Columns(common));
  CComVariant sort;
  entry->get_SortColumn(&sort);
  EXPECT_EQ(VT_I4, sort.vt);
  EXPECT_EQ(COLUMN_TYPE_DISPLAYNAME, sort.lVal);
  VARIANT_BOOL shortcuts = VARIANT_FALSE, omit = VARIANT_TRUE;
  entry->get_IncludeShortcuts(&shortcuts);
  entry->get_OmitOldVersions(&omit);
  EXPECT_EQ(VARIANT_TRUE, shortcuts);
  EXPECT_EQ(VARIANT_FALSE, omit);

  entry->AddStandardColumn(COLUMN_TYPE_ID);
  entry->AddTemplateFieldColumn(CComBSTR(L"Amount"));
  // Columns stay in the order they were added. Type 0 marks a template field, whose name fills the
  // second member; for standard columns that member is empty.
  EXPECT_EQ((std::vector<ListingColumn>{{COLUMN_TYPE_NAME, {}}, {COLUMN_TYPE_ID, {}}, {0, L"Amount"}}),
            Columns(common));
  // The array handed out is a copy.
  CComVariant copy;
  entry->get_ColumnTypes(&copy);
  SafeArrayDestroy(copy.parray);
  // The array is already destroyed, so the variant is marked empty to keep its destructor from
  // freeing it a second time.
  copy.vt = VT_EMPTY;
  EXPECT_EQ(3u, Columns(common).size());

  entry->put_TemplateFieldToSortBy(CComBSTR(L"Amount"), SORT_DIRECTION_DESC);
  sort.Clear();
  entry->get_SortColumn(&sort);
  Sort_Direction direction{};
  entry->get_SortDirection(&direction);
  // The type of the variant tells the two sorts apart: a field name comes back as VT_BSTR, a
  // standard column as VT_I4.
  EXPECT_EQ(VT_BSTR, sort.vt);
  EXPECT_STREQ(L"Amount", sort.bstrVal);
  EXPECT_EQ(SORT_DIRECTION_DESC, direction);

  CComPtr<IHVSearchListingParams> search;
  ASSERT_EQ(S_OK, CHVSearchListingParams::CreateInstance(&search));
  sort.Clear();
  search->get_SortColumn(&sort);
  EXPECT_EQ(COLUMN_TYPE_HITCOUNT, sort.lVal);
  CComPtr<IHVSingleListingParams> single;
  ASSERT_EQ(S_OK, CHVSingleListingParams::CreateInstance(&single));
  EXPECT_FALSE(CComQIPtr<IHVListingParams>(single));  // no sort members
}

TEST(ColumnTableTest, Lookups) {
  struct Case {
    LONG type, code;
  };
  // Two column types share code 17, so the way back from a code to a type is not unique. Type 0 is
  // the template field with code 100, and code 0 means that the table has no such column, as for
  // 3, 16 and 87.
  for (Case c : {Case{COLUMN_TYPE_PERMISSIONS_RAW, 17}, Case{COLUMN_TYPE_PERMISSIONS, 17}, Case{0, 100},
                 Case{3, 0}, Case{16, 0}, Case{87, 0}, Case{COLUMN_TYPE_DISPLAYNAME, 41}, Case{COLUMN_TYPE_PATH, 3}}) {
    EXPECT_EQ(c.code, ColumnTypeToColumnCode(c.type)) << c.type;
  }
  EXPECT_EQ(0u, ColumnCodeToElement(5));
  EXPECT_EQ(100382u, ColumnCodeToElement(17));
  EXPECT_EQ(17, ElementToColumnCode(100382));
}

}  // namespace
}  // namespace repoclient
