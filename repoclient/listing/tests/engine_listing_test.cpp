// The listings against the local engine: a 100,000-entry folder read
// through the cache window by window in both directions, sorting by each
// column kind, the values the engine keeps, a change between two windows,
// the children collection and the repository's single-entry listings.
#include <gtest/gtest.h>

#include <cstdio>

#include "engine_world.h"
#include "listing/entry_listing.h"

namespace repoclient::testing {
namespace {

// Each test runs on a fixture of its own, so SetUp starts a new EngineWorld for it and folders
// made by one test are not in another's fixture. The helpers chain: NewFolder gives the parent,
// FillFolder or Sql puts rows in it, Params names the columns and Listing opens the listing the
// test reads.
class ListingsAgainstEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    // A failed start is fatal here, and gtest then skips the test body, so the tests can use root
    // and repository without checking them.
    ASSERT_TRUE(world.Start(&out)) << out;
    root = world.root;
    repository = world.repository;
  }
  CComQIPtr<IHVFolder> NewFolder(IDispatch* parent, const wchar_t* name) { return world.NewFolder(parent, name); }
  void Sql(const std::string& sql) { EXPECT_EQ("", world.Sql(sql)); }
  // The assertion returns from this helper and not from the calling test; a test whose fill failed
  // goes on and fails at its row count.
  void FillFolder(IHVFolder* parent, int count) { ASSERT_EQ("", world.Fill(parent, count)); }

  // A failed GetEntryListing is recorded but does not stop the test, and the pointer handed back
  // is then null; that is why several callers assert on it before reading rows.
  CComQIPtr<IHVEntryListing> Listing(IHVFolder* parent, IHVEntryListingParams* params, LONG preload) {
    CComPtr<IDispatch> listing;
    EXPECT_EQ(S_OK, parent->GetEntryListing(params, preload, &listing));
    return CComQIPtr<IHVEntryListing>(listing);
  }

  // The columns follow the entry's name, which the tests read as column 0 without adding it. With
  // {COLUMN_TYPE_ID}, column 0 is the name and column 1 the id; with an empty list the name can
  // still be read.
  static CComPtr<IHVEntryListingParams> Params(std::initializer_list<Column_Type> columns) {
    CComPtr<IHVEntryListingParams> p;
    EXPECT_EQ(S_OK, CHVEntryListingParameters::CreateInstance(&p));
    for (Column_Type c : columns) p->AddStandardColumn(c);
    return p;
  }

  // Declared ahead of the two interface pointers because members are destroyed in reverse order:
  // root and repository are released while world still exists.
  EngineWorld world;
  CComPtr<IDispatch> repository;
  CComPtr<IDispatch> root;
};

TEST_F(ListingsAgainstEngine, AHundredThousandRowsWindowByWindowBothWays) {
  constexpr LONG kRows = 100000, kWindow = 1000;
  CComQIPtr<IHVFolder> big = NewFolder(root, L"Big");
  FillFolder(big, kRows);
  // The limit the check below counts on comes from this preload of 1000 rows; no cache limit is
  // set by hand in this test.
  CComQIPtr<IHVEntryListing> listing = Listing(big, Params({COLUMN_TYPE_ID}), kWindow);
  ASSERT_TRUE(listing);
  LONG count = 0;
  listing->get_RowCount(&count);
  ASSERT_EQ(kRows, count);
  wchar_t expected[16];
  // Reads one full window and compares each name with its row number. Rows count from 1 and
  // FillFolder's names do too, so row 1 is e000001 and row 100000 is e100000. An assertion that
  // fails in here leaves just the lambda, and the loops below go on to the next window.
  auto check = [&](LONG first) {
    ASSERT_EQ(S_OK, listing->PreloadData(first, kWindow));
    for (LONG row = first; row < first + kWindow; ++row) {
      CComBSTR name;
      ASSERT_EQ(S_OK, listing->get_DatumAsString(row, 0, &name)) << row;
      std::swprintf(expected, 16, L"e%06ld", static_cast<long>(row));
      ASSERT_STREQ(expected, name) << row;
    }
    // The cache keeps its limit, not the folder.
    VARIANT_BOOL loaded = VARIANT_TRUE;
    // Probes a row two windows behind, or two ahead where there is no such row behind: first =
    // 5001 probes row 3001, first = 1001 probes row 3001 as well, and first = 1 probes row 2001.
    // On the way up the row behind had been loaded earlier, so finding it gone shows that old
    // windows are dropped.
    listing->get_IsRowLoaded(first >= 2 * kWindow ? first - 2 * kWindow : first + 2 * kWindow, &loaded);
    EXPECT_EQ(VARIANT_FALSE, loaded) << first;
  };
  for (LONG first = 1; first <= kRows; first += kWindow) check(first);
  // Starts at 99001, the last full window, and steps down to 1, so the way back reads the same 100
  // windows as the way up.
  for (LONG first = kRows - kWindow + 1; first >= 1; first -= kWindow) check(first);
  CComVariant id;
  listing->get_DatumByColType(kRows, COLUMN_TYPE_ID, &id);
  EXPECT_EQ(VT_I4, id.vt);
}

// The engine finds a window's rows from where the last windows stood:
// steps either way, jumps from either end or from a window far off, a
// partial last window, in both name orders.
TEST_F(ListingsAgainstEngine, WindowsInAnyOrderInBothNameOrders) {
  constexpr LONG kRows = 5000, kWindow = 100;
  CComQIPtr<IHVFolder> folder = NewFolder(root, L"Jumps");
  FillFolder(folder, kRows);
  // With 100 rows to a window, 2401 to 2501 is a step forward, 2501 to 2301 passes over a window
  // backwards, and 4951 to 4851 is a step back from the partial window, which holds rows 4951 to
  // 5000. The moves to 1, 3001 and 1201 are far jumps, and 4901 is the last window that is still
  // full.
  const LONG firsts[] = {2401, 2501, 2301, 4951, 4851, 1, 101, 3001, 2901, 4701, 4801, 1201, 4901};
  for (Sort_Direction direction : {SORT_DIRECTION_ASC, SORT_DIRECTION_DESC}) {
    SCOPED_TRACE(direction == SORT_DIRECTION_ASC ? "ascending" : "descending");
    CComPtr<IHVEntryListingParams> params = Params({COLUMN_TYPE_ID});
    // The sort is set before the listing is made, since the listing is opened from these
    // parameters.
    params->put_ColumnTypeToSortBy(COLUMN_TYPE_DISPLAYNAME, direction);
    CComQIPtr<IHVEntryListing> listing = Listing(folder, params, kWindow);
    ASSERT_TRUE(listing);
    // Each window is a request of its own.
    ASSERT_EQ(S_OK, listing->put_CacheLimit(kWindow));
    for (LONG first : firsts) {
      ASSERT_EQ(S_OK, listing->PreloadData(first, kWindow)) << first;
      // The second bound stops at the folder's end: the window at 4951 asks for 100 rows and has
      // 50.
      for (LONG row = first; row < first + kWindow && row <= kRows; ++row) {
        CComBSTR name;
        ASSERT_EQ(S_OK, listing->get_DatumAsString(row, 0, &name)) << row;
        wchar_t expected[16];
        // In falling order the numbers run backwards: row 1 is e005000 and row 5000 is e000001.
        const LONG number = direction == SORT_DIRECTION_ASC ? row : kRows - row + 1;
        std::swprintf(expected, 16, L"e%06ld", static_cast<long>(number));
        ASSERT_STREQ(expected, name) << first << " " << row;
      }
    }
  }
}

TEST_F(ListingsAgainstEngine, SortsByEachColumnKind) {
  // The three entries are written by SQL so that dates, comments and sizes are known exactly. Each
  // INSERT selects from the parent's own row to take over its repository. They go in as b.pdf,
  // a.txt, C, so their ids rise in that order, which differs from the order of the names.
  CComQIPtr<IHVFolder> small = NewFolder(root, L"Small");
  LONG id = 0;
  CComQIPtr<IHVEntry>(small)->get_ID(&id);
  const std::string parent = std::to_string(id);
  // name, type, created, comment, indexed, content length
  Sql("INSERT INTO contents(id, repository, length, digest, created) SELECT 901, repository, 300, 'x', 0 "
      "FROM entries WHERE id = " + parent + ";"
      "INSERT INTO contents(id, repository, length, digest, created) SELECT 902, repository, 5000000000, 'y', 0 "
      "FROM entries WHERE id = " + parent + ";"
      "INSERT INTO entries(repository, parent, name, type, guid, created, modified, comment, indexed, content) "
      "SELECT repository, " + parent + ", 'b.pdf', -2, 'g1', 300, 300, 'zeta', 1, 902 FROM entries WHERE id = " + parent + ";"
      "INSERT INTO entries(repository, parent, name, type, guid, created, modified, comment, indexed, content) "
      "SELECT repository, " + parent + ", 'a.txt', -2, 'g2', 200, 200, 'alpha', 0, 901 FROM entries WHERE id = " + parent + ";"
      "INSERT INTO entries(repository, parent, name, type, guid, created, modified, comment, indexed) "
      "SELECT repository, " + parent + ", 'C', 0, 'g3', 100, 100, 'mid', 0 FROM entries WHERE id = " + parent + ";");
  struct Case {
    const char* name;
    Column_Type column;  // 0: a template field
    Sort_Direction direction;
    std::vector<std::wstring> order;
  };
  // The orders follow from the inserted values. Created is 100 for C, 200 for a.txt and 300 for
  // b.pdf. By name, C comes last, so case is ignored; by character code it would come first. C has
  // no content and sorts below both sizes. By type, C's 0 is above the -2 of the other two, which
  // then tie, and the falling tie-break puts a.txt, with the higher id, before b.pdf.
  const Case cases[] = {
      {"text, display name", COLUMN_TYPE_DISPLAYNAME, SORT_DIRECTION_ASC, {L"a.txt", L"b.pdf", L"C"}},
      {"text, descending", COLUMN_TYPE_DISPLAYNAME, SORT_DIRECTION_DESC, {L"C", L"b.pdf", L"a.txt"}},
      {"date", COLUMN_TYPE_CREATEDATE, SORT_DIRECTION_ASC, {L"C", L"a.txt", L"b.pdf"}},
      {"64-bit size", COLUMN_TYPE_ELEC_SIZE, SORT_DIRECTION_DESC, {L"b.pdf", L"a.txt", L"C"}},
      {"32-bit id", COLUMN_TYPE_ID, SORT_DIRECTION_DESC, {L"C", L"a.txt", L"b.pdf"}},
      {"entry type", COLUMN_TYPE_ENTRYTYPE, SORT_DIRECTION_DESC, {L"C", L"a.txt", L"b.pdf"}},
      // Ties go by id, in the same direction.
      {"boolean", COLUMN_TYPE_ISINDEXED, SORT_DIRECTION_DESC, {L"b.pdf", L"C", L"a.txt"}},
      {"comment", COLUMN_TYPE_COMMENT, SORT_DIRECTION_ASC, {L"a.txt", L"C", L"b.pdf"}},
      {"template field (none kept: by name)", static_cast<Column_Type>(0), SORT_DIRECTION_ASC,
       {L"a.txt", L"b.pdf", L"C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CComPtr<IHVEntryListingParams> params = Params({COLUMN_TYPE_ID});
    // Zero marks the template field case, which is sorted by a field name through a different
    // setter. No entry here has a value for Amount, so the order falls back to the name.
    if (c.column == 0) {
      params->put_TemplateFieldToSortBy(CComBSTR(L"Amount"), c.direction);
    } else {
      params->put_ColumnTypeToSortBy(c.column, c.direction);
    }
    CComQIPtr<IHVEntryListing> listing = Listing(small, params, 10);
    ASSERT_TRUE(listing);
    std::vector<std::wstring> order;
    for (LONG row = 1; row <= 3; ++row) {
      CComBSTR name;
      listing->get_DatumByColTypeAsString(row, COLUMN_TYPE_NAME, &name);
      // A std::wstring must not be built from a null pointer; a name that could not be read
      // becomes an empty string and shows up as a wrong order.
      order.emplace_back(name.m_str ? name.m_str : L"");
    }
    EXPECT_EQ(c.order, order);
  }

  // The values the engine keeps, by type.
  CComQIPtr<IHVEntryListing> listing =
      Listing(small, Params({COLUMN_TYPE_CREATEDATE, COLUMN_TYPE_ELEC_SIZE, COLUMN_TYPE_ISINDEXED, COLUMN_TYPE_PATH,
                             COLUMN_TYPE_EXTENSION, COLUMN_TYPE_ENTRYTYPE}),
              10);
  // Reads by column type and not by index, so the checks below do not depend on the order of the
  // columns above. No sort is set for this listing, and its rows come by name: 1 is a.txt, 2 is
  // b.pdf and 3 is C.
  auto value = [&](LONG row, Column_Type t) {
    CComVariant v;
    EXPECT_EQ(S_OK, listing->get_DatumByColType(row, t, &v));
    return v;
  };
  EXPECT_EQ(VT_DATE, value(2, COLUMN_TYPE_CREATEDATE).vt);
  EXPECT_EQ(VT_I8, value(2, COLUMN_TYPE_ELEC_SIZE).vt);
  // The size does not fit in 32 bits: cut down to them, 5000000000 would read as 705032704. The
  // sort case above would not notice, as that is still more than 300.
  EXPECT_EQ(5000000000LL, value(2, COLUMN_TYPE_ELEC_SIZE).llVal);
  EXPECT_EQ(VARIANT_TRUE, value(2, COLUMN_TYPE_ISINDEXED).boolVal);
  EXPECT_STREQ(L"pdf", value(2, COLUMN_TYPE_EXTENSION).bstrVal);
  EXPECT_EQ(ENTRY_TYPE_FOLDER, value(3, COLUMN_TYPE_ENTRYTYPE).lVal);
  // The parent's id is not among the columns asked for, yet it can be read by type.
  EXPECT_EQ(id, value(1, COLUMN_TYPE_PARENTID).lVal);
  CComBSTR text;
  listing->get_DatumByColTypeAsString(3, COLUMN_TYPE_ENTRYTYPE, &text);
  EXPECT_STREQ(L"Folder", text);
  // The out parameter overwrites the raw string pointer, so the old text is freed first; otherwise
  // it would leak.
  text.Empty();
  listing->get_DatumByColTypeAsString(2, COLUMN_TYPE_PATH, &text);
  EXPECT_STREQ(L"\\Small\\b.pdf", text);
  CComPtr<IDispatch> entry;
  // The object behind the row must name the same entry as the row's path column.
  ASSERT_EQ(S_OK, listing->get_TocObjectForRow(2, &entry));
  CComBSTR path;
  CComQIPtr<IHVEntry>(entry)->get_FullPath(&path);
  EXPECT_STREQ(L"\\Small\\b.pdf", path);
}

TEST_F(ListingsAgainstEngine, ChangesShowInTheNextWindowAndTheCollections) {
  CComQIPtr<IHVFolder> work = NewFolder(root, L"Work");
  FillFolder(work, 300);
  CComQIPtr<IHVEntryListing> listing = Listing(work, Params({}), 100);
  LONG count = 0;
  listing->get_RowCount(&count);
  EXPECT_EQ(300, count);
  // The name sorts before e000001, so the new folder becomes row 1 and each older row moves down
  // by one.
  NewFolder(work, L"a-first");
  // Asks for a window other than the preloaded rows 1 to 100. This request brings the new count,
  // and row 1, cached before the change, must not be served from the old rows afterwards.
  ASSERT_EQ(S_OK, listing->PreloadData(101, 100));
  listing->get_RowCount(&count);
  EXPECT_EQ(301, count);
  CComBSTR name;
  ASSERT_EQ(S_OK, listing->get_DatumAsString(1, 0, &name));
  EXPECT_STREQ(L"a-first", name);  // row 1 was fetched again

  CComPtr<IDispatch> children;
  ASSERT_EQ(S_OK, work->GetChildren(&children));
  CComQIPtr<IHVCollection> all(children);
  all->get_Count(&count);
  EXPECT_EQ(301, count);
  CComVariant item;
  // The collection counts from 1 and has the listing's order: item 1 is a-first, so item 2 is
  // e000001.
  ASSERT_EQ(S_OK, all->get_Item(2, &item));
  CComBSTR path;
  CComQIPtr<IHVEntry>(item.pdispVal)->get_FullPath(&path);
  EXPECT_STREQ(L"\\Work\\e000001", path);

  // The repository's single-entry listings, by path and by id.
  CComQIPtr<IHVDatabase> database(repository);
  CComPtr<IDispatch> single;
  // Null parameters are accepted, and the name is still there as column 0.
  ASSERT_EQ(S_OK, database->GetSingleEntryListingByPath(CComBSTR(L"\\Work\\e000002"), nullptr, &single));
  CComQIPtr<IHVObjectListing> one(single);
  name.Empty();
  one->get_DatumAsString(1, 0, &name);
  EXPECT_STREQ(L"e000002", name);
  CComPtr<IHVSingleListingParams> params;
  CHVSingleListingParams::CreateInstance(&params);
  params->AddStandardColumn(COLUMN_TYPE_ID);
  params->AddStandardColumn(COLUMN_TYPE_PATH);
  LONG workId = 0;
  CComQIPtr<IHVEntry>(work)->get_ID(&workId);
  // ATL's address-of operator expects an empty smart pointer, and an out parameter would overwrite
  // the held one without releasing it, so single is released before each reuse.
  single.Release();
  ASSERT_EQ(S_OK, database->GetSingleEntryListingByID(workId, params, &single));
  CComVariant id;
  // Index 1 is the id, the first column added, because the name takes index 0.
  CComQIPtr<IHVObjectListing>(single)->get_Datum(1, 1, &id);
  EXPECT_EQ(workId, id.lVal);
  name.Empty();
  CComQIPtr<IHVObjectListing>(single)->get_DatumByColTypeAsString(1, COLUMN_TYPE_PATH, &name);
  EXPECT_STREQ(L"\\Work", name);
  single.Release();
  // The lookup by name takes the parent folder as well, as a name alone does not say where the
  // entry is.
  ASSERT_EQ(S_OK, database->GetSingleEntryListingByName(CComBSTR(L"e000003"), work, nullptr, &single));
  name.Empty();
  CComQIPtr<IHVObjectListing>(single)->get_DatumAsString(1, 0, &name);
  EXPECT_STREQ(L"e000003", name);
  single.Release();
  // A path that leads to no entry fails the call itself; no empty listing is handed out.
  EXPECT_EQ(static_cast<HRESULT>(0xC0042329),
            database->GetSingleEntryListingByPath(CComBSTR(L"\\Work\\none"), nullptr, &single));
}

}  // namespace
}  // namespace repoclient::testing
