// The listing requests as they leave the client (verb, target and body
// against the scripted HTTP server) and what the listings make of the
// replies: windows, continuation, counts, paths and every value type.
#include <gtest/gtest.h>

#include "../../entries/tests/wire_test_support.h"
#include "listing/entry_collection.h"
#include "listing/entry_listing.h"

namespace repoclient::testing {
namespace {

Response Lst(const wireformat::LstWriter& writer) {
  return Branded(200).Header("Content-Type", "application/vnd.halvorn.lst").Body(writer.Finish());
}

// The reply to the default column request (codes 1, 2, 16, 19, 20, 22, 52,
// 41): `count` rows from row `first` (0-based) of a folder of `total`
// entries named "e<row>" with id 1000 + row.
Response Window(int first, int count, uint32_t total) {
  // Cells are matched to columns by order, so the writes in the loop must follow this code list
  // one for one, with Null where a value is absent, as for the extension.
  wireformat::LstWriter w;
  for (int8_t code : {1, 2, 16, 19, 20, 22, 52, 41}) w.AddColumn(code);
  w.SetTotalRows(total);
  for (int i = first; i < first + count; ++i) {
    // Names and ids count from 1 as listing rows do, while `first` counts from 0: Window(100, 149,
    // 250) holds e101 to e249 with the ids 1101 to 1249.
    std::wstring name = L"e" + std::to_wstring(i + 1);
    w.BeginRow();
    w.Int32(1000 + i + 1);
    w.String(name);
    w.Null();
    w.Int32(7);
    w.Int32(ENTRY_TYPE_DOCUMENT);
    w.Int64(0);
    w.Int32(0);
    w.String(name);
  }
  return Lst(w);
}

// The text between <tag> and its end tag in an XML body.
std::string Element(const std::string& body, const std::string& tag) {
  // Only the bare opening tag is looked for, so an element sent in its empty form counts as
  // absent. The step past the tag is the name's length plus its two brackets, 8 + 2 for
  // "HV:depth". Without an end tag the rest of the body comes back.
  size_t open = body.find("<" + tag + ">");
  if (open == std::string::npos) return "<none>";
  open += tag.size() + 2;
  return body.substr(open, body.find("</" + tag + ">", open) - open);
}

// Starts each test on a connection that is already logged in. Replies are queued before the call
// that will use them, and Last() then gives the request which that call sent.
class ListingWireTest : public LoggedInWireTest<> {
 protected:
  ListingWireTest() : LoggedInWireTest(L"listing-test") {}
  CComQIPtr<IHVFolder> Folder(const wchar_t* path) {
    server.Reply(FolderRow(7));
    return CComQIPtr<IHVFolder>(LoadEntryByPath(connection, path));
  }
  CComPtr<IHVEntryListingParams> Params() {
    CComPtr<IHVEntryListingParams> p;
    EXPECT_EQ(S_OK, CHVEntryListingParameters::CreateInstance(&p));
    return p;
  }
};

// Follows one listing through its life: the first window on creation, a second one fetched when a
// row outside the cache is read, and the close of the server's continuation when the last
// reference goes.
TEST_F(ListingWireTest, FolderWindowsCarryTheContinuationAndCloseIt) {
  CComQIPtr<IHVFolder> folder = Folder(L"\\Projects");
  ASSERT_TRUE(folder);
  server.Reply(Window(0, 100, 250).Header("X-HV-ContinuationGUID", "c-1"));
  CComPtr<IDispatch> listing;
  ASSERT_EQ(S_OK, folder->GetEntryListing(Params(), 100, &listing));
  RecordedRequest first = Last();
  EXPECT_EQ("XREPORT", first.verb);
  EXPECT_EQ("/hv/Projects?continue=T", first.target);
  EXPECT_EQ(
      "<HV:columns><HV:column_id/><HV:column_name/><HV:column_extension/><HV:column_parentid/>"
      "<HV:column_entrytype/><HV:column_elecsize/><HV:column_linktype/><HV:column_displayname/></HV:columns>",
      "<HV:columns>" + Element(first.body, "HV:columns") + "</HV:columns>");
  EXPECT_EQ("<HV:column_displayname/>", Element(first.body, "HV:sortby"));
  // Window bounds are 0-based and both inclusive, so a preload of 100 rows is 0 to 99.
  EXPECT_EQ("0,99", Element(first.body, "HV:window"));
  EXPECT_EQ("1", Element(first.body, "HV:depth"));
  EXPECT_EQ("<none>", Element(first.body, "HV:filter"));
  for (const char* flag : {"HV:sortasc", "HV:includeshortcuts"}) EXPECT_EQ("T", Element(first.body, flag)) << flag;
  for (const char* flag : {"HV:omitoldversions", "HV:followshortcut"}) EXPECT_EQ("F", Element(first.body, flag)) << flag;

  CComQIPtr<IHVEntryListing> rows(listing);
  LONG count = 0;
  rows->get_RowCount(&count);
  EXPECT_EQ(250, count);
  // Row 150 misses: the 200 rows from 100 before it, less those cached.
  server.Reply(Window(100, 149, 250));
  CComBSTR name;
  ASSERT_EQ(S_OK, rows->get_DatumByColTypeAsString(150, COLUMN_TYPE_NAME, &name));
  EXPECT_STREQ(L"e150", name);
  RecordedRequest second = Last();
  EXPECT_EQ("/hv/Projects?continuationguid=c-1&continue=T", second.target);
  // Row 150 has the index 149. The 200 rows that start 100 before it are 49 to 248, and 0 to 99
  // are cached already, which leaves 100 to 248, the 149 rows of the queued reply.
  EXPECT_EQ("100,248", Element(second.body, "HV:window"));
  // The body is the first one's with its window alone changed, sent as XML.
  std::string expected = first.body;
  expected.replace(expected.find("0,99"), 4, "100,248");
  EXPECT_EQ(expected, second.body);
  for (const RecordedRequest* r : {&first, &second}) {
    EXPECT_EQ("text/xml;charset=utf-8", r->Header("Content-Type").value_or("<none>"));
    EXPECT_EQ(1u, r->HeaderCount("Content-Type"));
  }
  // The parent id comes from the folder, not from the rows.
  CComVariant parent;
  rows->get_DatumByColType(3, COLUMN_TYPE_PARENTID, &parent);
  EXPECT_EQ(VT_I4, parent.vt);
  EXPECT_EQ(7, parent.lVal);

  server.Reply(Branded(200));
  // Two pointers hold the listing, `rows` from the query for its interface and `listing` itself,
  // so both must go before XCLOSE is sent. The reply to it is queued first, as the request leaves
  // during the second Release.
  rows.Release();
  listing.Release();
  RecordedRequest close = Last();
  EXPECT_EQ("XCLOSE", close.verb);
  EXPECT_EQ("/hv/%2bHV/continuation/c-1", close.target);
}

TEST_F(ListingWireTest, ParametersShapeTheRequest) {
  struct Case {
    const char* name;
    void (*set)(IHVEntryListingParams*);
    LONG preload;
    std::string filter, sort, ascending, window;
  };
  // A preload of n rows becomes the window "0,n-1", with n held between 1 and 1000: 10 gives 0,9
  // and 5000 gives 0,999. A template field to sort by is named in the F namespace, a column type
  // in HV. Without a type filter the element is left out, while the sort direction is sent even
  // where no sort column is.
  const Case cases[] = {
      {"documents, by a field, descending",
       [](IHVEntryListingParams* p) {
         p->put_TocTypeFilter(ENTRY_FILTER_DOCUMENTS);
         p->put_TemplateFieldToSortBy(CComBSTR(L"Amount"), SORT_DIRECTION_DESC);
       },
       10, "<HV:doc/>", "<F:Amount/>", "F", "0,9"},
      {"folders by creation date", [](IHVEntryListingParams* p) {
         p->put_TocTypeFilter(ENTRY_FILTER_FOLDERS);
         p->put_ColumnTypeToSortBy(COLUMN_TYPE_CREATEDATE, SORT_DIRECTION_ASC);
       },
       100, "<HV:fold/>", "<HV:column_created/>", "T", "0,99"},
      // No row asked for still asks for one ("0,-1" would be every row),
      // and the first window never outgrows one request.
      {"preload 0", [](IHVEntryListingParams*) {}, 0, "<none>", "<HV:column_displayname/>", "T", "0,0"},
      {"preload 5000", [](IHVEntryListingParams*) {}, 5000, "<none>", "<HV:column_displayname/>", "T", "0,999"},
      {"a sort type the table lacks sends no sort",
       [](IHVEntryListingParams* p) { p->put_ColumnTypeToSortBy(static_cast<Column_Type>(3), SORT_DIRECTION_ASC); },
       100, "<none>", "<none>", "T", "0,99"},
  };
  CComQIPtr<IHVFolder> folder = Folder(L"\\Projects");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so that a filter or sort set by one does not carry over to the next.
    CComPtr<IHVEntryListingParams> params = Params();
    c.set(params);
    server.Reply(Window(0, 1, 1));
    CComPtr<IDispatch> listing;
    ASSERT_EQ(S_OK, folder->GetEntryListing(params, c.preload, &listing));
    RecordedRequest r = Last();
    size_t at = r.body.find("<HV:filter>");
    EXPECT_EQ(c.filter, at == std::string::npos ? "<none>" : Element(r.body, "HV:filter"));
    EXPECT_EQ(c.sort, Element(r.body, "HV:sortby"));
    EXPECT_EQ(c.ascending, Element(r.body, "HV:sortasc"));
    EXPECT_EQ(c.window, Element(r.body, "HV:window"));
  }
  // A parameters object of another kind is refused.
  CComPtr<IHVSearchListingParams> search;
  ASSERT_EQ(S_OK, CHVSearchListingParams::CreateInstance(&search));
  CComPtr<IDispatch> listing;
  EXPECT_EQ(E_INVALIDARG, folder->GetEntryListing(search, 10, &listing));
}

// A total that differs from the one known so far means that row numbers may have shifted. Rows
// cached under the old total could now stand for other entries, so they are dropped, while those
// of the new window stay.
TEST_F(ListingWireTest, AChangedTotalDropsTheRowsOfTheOldContents) {
  CComQIPtr<IHVFolder> folder = Folder(L"\\Projects");
  server.Reply(Window(0, 100, 300));
  CComPtr<IDispatch> listing;
  ASSERT_EQ(S_OK, folder->GetEntryListing(Params(), 100, &listing));
  CComQIPtr<IHVListing> rows(listing);
  // An entry was added meanwhile: the next window counts 301.
  server.Reply(Window(100, 100, 301));
  ASSERT_EQ(S_OK, rows->PreloadData(101, 100));
  LONG count = 0;
  rows->get_RowCount(&count);
  EXPECT_EQ(301, count);
  // Starts as the opposite of the expected answer, so a getter that leaves it untouched fails the
  // check; the first answer, false, does the same for the second.
  VARIANT_BOOL loaded = VARIANT_TRUE;
  rows->get_IsRowLoaded(1, &loaded);
  EXPECT_EQ(VARIANT_FALSE, loaded);  // numbered for the old contents
  rows->get_IsRowLoaded(101, &loaded);
  EXPECT_EQ(VARIANT_TRUE, loaded);
}

TEST_F(ListingWireTest, SingleEntryListingAsksForTheEntryItself) {
  wireformat::LstWriter w;
  for (int8_t code : {1, 2, 16, 19, 20, 22, 52, 41}) w.AddColumn(code);
  w.SetTotalRows(1);
  w.BeginRow();
  w.Int32(42);
  w.String(L"Plan");
  w.String(L"pdf");
  w.Int32(7);
  w.Int32(ENTRY_TYPE_DOCUMENT);
  w.Int64(12);
  w.Int32(0);
  w.String(L"Plan");
  server.Reply(Lst(w).Header("X-HV-Realname", "/Projects/Plan"));
  CComPtr<IDispatch> dispatch = CHVSingleEntryListing::CreateForDispatch(connection, 42, nullptr);
  RecordedRequest r = Last();
  EXPECT_EQ("/hv/%2bHV/entry/42", r.target);
  // Depth 0 asks for the entry alone, where the folder listing sends 1 for its children. With a
  // single row there is nothing to page, sort or filter.
  EXPECT_EQ("0", Element(r.body, "HV:depth"));
  for (const char* absent : {"HV:window", "HV:sortby", "HV:sortasc", "HV:filter"})
    EXPECT_EQ("<none>", Element(r.body, absent)) << absent;
  CComQIPtr<IHVObjectListing> listing(dispatch);
  Listing_Type type{};
  listing->get_ListingType(&type);
  EXPECT_EQ(LISTING_TYPE_SINGLE_ENTRY, type);
  LONG count = 0;
  listing->get_RowCount(&count);
  EXPECT_EQ(1, count);
  // The only row is loaded already, so a preload of rows 1 to 100 succeeds without a request; the
  // equal request counts prove it.
  const size_t before = server.Requests().size();
  EXPECT_EQ(S_OK, listing->PreloadData(1, 100));
  EXPECT_EQ(before, server.Requests().size());
  // Reloaded after the reply named its path: by path now.
  server.Reply(Lst(w));
  ASSERT_EQ(S_OK, listing->Initialize(1));
  EXPECT_EQ("/hv/Projects/Plan", Last().target);
  // A row gone from the cache comes back only through Initialize.
  listing->ClearCache();
  CComBSTR name;
  // This listing does not fetch on demand as the folder listing does: reading a row that was
  // cleared fails with E_UNEXPECTED.
  EXPECT_EQ(E_UNEXPECTED, listing->get_DatumAsString(1, 0, &name));
}

// GetChildren gets each child's path by joining the folder's path and the child's name, with slash
// and backslash exchanged in the name. A name that could point elsewhere fails when that item is
// read, and its neighbours stay readable.
TEST_F(ListingWireTest, ChildrenGetTheirPathsAndBadRowsFailAlone) {
  wireformat::LstWriter w;
  // Type, id and name stand in another order than in the default request, so cells have to be
  // found by their column code rather than by a fixed position.
  w.AddColumn(20);
  w.AddColumn(1);
  w.AddColumn(2);
  struct Child {
    int type;
    const wchar_t* name;
  };
  for (Child c : {Child{ENTRY_TYPE_DOCUMENT, L"Plan"}, Child{ENTRY_TYPE_FOLDER, L".."},
                  Child{ENTRY_TYPE_FOLDER, L"x/y"}, Child{ENTRY_TYPE_FOLDER, L"a\\b"}}) {
    w.BeginRow();
    w.Int32(c.type);
    w.Int32(9);
    w.String(c.name);
  }
  CComQIPtr<IHVFolder> folder = Folder(L"\\Projects\\2009");
  server.Reply(Lst(w));
  CComPtr<IDispatch> children;
  ASSERT_EQ(S_OK, folder->GetChildren(&children));
  RecordedRequest r = Last();
  EXPECT_EQ("/hv/Projects/2009", r.target);
  // A last row of -1 means no upper bound, so one request brings all the children.
  EXPECT_EQ("0,-1", Element(r.body, "HV:window"));
  EXPECT_EQ("<HV:column_displayname/>", Element(r.body, "HV:sortby"));
  // No path column is asked for, because the folder's path and the child's name are enough to
  // build it.
  EXPECT_EQ(std::string::npos, r.body.find("column_path"));
  CComQIPtr<IHVCollection> list(children);
  LONG count = 0;
  list->get_Count(&count);
  EXPECT_EQ(4, count);
  auto path = [&](LONG index) -> std::wstring {
    CComVariant item;
    HRESULT hr = list->get_Item(index, &item);
    if (FAILED(hr)) return L"failed " + std::to_wstring(hr);
    CComQIPtr<IHVEntry> entry(item.pdispVal);
    CComBSTR text;
    entry->get_FullPath(&text);
    return text.m_str ? text.m_str : L"";
  };
  const std::wstring bad = L"failed " + std::to_wstring(static_cast<HRESULT>(0x8004030D));
  EXPECT_EQ(L"\\Projects\\2009\\Plan", path(1));
  EXPECT_EQ(bad, path(2));  // a name that would leave the folder
  EXPECT_EQ(bad, path(3));  // "x\y" once the wire's separators are exchanged
  // The backslash in the sent name becomes a slash, which is no separator in a client path, so the
  // child keeps one single name, "a/b".
  EXPECT_EQ(L"\\Projects\\2009\\a/b", path(4));
  EXPECT_EQ(L"failed " + std::to_wstring(static_cast<HRESULT>(0x80040410)), path(5));
}

// Rows of a user area can lie in different folders, so there is no parent path to join to their
// names and each path has to come from the server.
TEST_F(ListingWireTest, UserAreaRowsWithoutAPathFail) {
  wireformat::LstWriter w;
  w.AddColumn(20);
  w.AddColumn(1);
  w.AddColumn(2);
  w.AddColumn(3);
  w.BeginRow();
  w.Int32(ENTRY_TYPE_DOCUMENT);
  w.Int32(1);
  w.String(L"Plan");
  w.String(L"/Elsewhere/Deep/Plan");
  w.BeginRow();
  w.Int32(ENTRY_TYPE_DOCUMENT);
  w.Int32(2);
  w.String(L"Orphan");
  w.Null();
  server.Reply(Lst(w));
  CComPtr<IDispatch> dispatch = CHVEntryCollection::CreateForUrl(connection, HttpUrlHvso(L"/+HV/userarea/5"), true);
  EXPECT_NE(std::string::npos, Last().body.find("<HV:column_path/>"));
  CComQIPtr<IHVCollection> list(dispatch);
  CComVariant item;
  ASSERT_EQ(S_OK, list->get_Item(1, &item));
  CComBSTR text;
  CComQIPtr<IHVEntry>(item.pdispVal)->get_FullPath(&text);
  EXPECT_STREQ(L"\\Elsewhere\\Deep\\Plan", text);
  // Not "\Orphan": the entry does not lie in the root.
  CComVariant orphan;
  EXPECT_EQ(static_cast<HRESULT>(0x8004030D), list->get_Item(2, &orphan));
}

// One row with many wire types is read back by column type, by field name and by position, both as
// a typed value and as text, since the two do not always agree.
TEST_F(ListingWireTest, EveryValueTypeReadsBack) {
  CComPtr<IHVSingleListingParams> params;
  ASSERT_EQ(S_OK, CHVSingleListingParams::CreateInstance(&params));
  for (Column_Type t : {COLUMN_TYPE_ID, COLUMN_TYPE_ELEC_SIZE, COLUMN_TYPE_ISINDEXED, COLUMN_TYPE_CREATEDATE,
                        COLUMN_TYPE_UUID, COLUMN_TYPE_CREATOR_SID, COLUMN_TYPE_OWNER_SID, COLUMN_TYPE_ENTRYTYPE,
                        COLUMN_TYPE_VERSION, COLUMN_TYPE_OCREDPAGES})
    params->AddStandardColumn(t);
  params->AddTemplateFieldColumn(CComBSTR(L"amount"));   // differs in case from the reply's
  params->AddTemplateFieldColumn(CComBSTR(L"Rate"));
  params->AddTemplateFieldColumn(CComBSTR(L"Missing"));
  // The length is given because the bytes contain zeros: built from a plain C string, it would
  // stop after the first two.
  const std::string sid("\x01\x02\x00\x00\x00\x00\x00\x05\x20\x00\x00\x00\x21\x02\x00\x00", 16);
  wireformat::LstWriter w;
  for (int8_t code : {1, 2, 22, 21, 12, 4, 53, 61, 20, 37, 38, 34}) w.AddColumn(code);
  // Template fields share code 100 and are told apart by the name that follows it.
  w.AddColumn(100, L"Amount");
  w.AddColumn(100, L"Rate");
  w.SetTotalRows(1);
  w.BeginRow();
  w.Int32(42);
  w.String(L"Plan");
  w.Int64(5000000000LL);
  w.Bool(1);
  w.Date(7, 133000000000000000ULL);
  w.Guid(GUID{0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}});
  w.Bytes(sid);
  w.Bytes(sid);
  w.Int32(5);  // not an entry type: reads as a document
  w.String(L"3");
  w.Bool(1);
  w.Int32(2);
  w.Decimal(L"12.50");
  w.Double(0.25);
  server.Reply(Lst(w));
  CComPtr<IDispatch> dispatch = CHVSingleEntryListing::CreateForDispatch(connection, 42, params);
  CComQIPtr<IHVObjectListing> listing(dispatch);
  ASSERT_TRUE(listing);
  auto value = [&](Column_Type t) {
    CComVariant v;
    EXPECT_EQ(S_OK, listing->get_DatumByColType(1, t, &v));
    return v;
  };
  auto text = [&](Column_Type t) {
    CComBSTR s;
    EXPECT_EQ(S_OK, listing->get_DatumByColTypeAsString(1, t, &s));
    return std::wstring(s.m_str ? s.m_str : L"");
  };
  EXPECT_EQ(VT_I4, value(COLUMN_TYPE_ID).vt);
  EXPECT_EQ(VT_I8, value(COLUMN_TYPE_ELEC_SIZE).vt);
  EXPECT_EQ(L"5000000000", text(COLUMN_TYPE_ELEC_SIZE));
  EXPECT_EQ(VT_BOOL, value(COLUMN_TYPE_ISINDEXED).vt);
  EXPECT_EQ(L"Yes", text(COLUMN_TYPE_ISINDEXED));
  EXPECT_EQ(VT_DATE, value(COLUMN_TYPE_CREATEDATE).vt);
  EXPECT_FALSE(text(COLUMN_TYPE_CREATEDATE).empty());
  EXPECT_EQ(VT_BSTR, value(COLUMN_TYPE_UUID).vt);
  EXPECT_EQ(L"S-1-5-32-545", text(COLUMN_TYPE_CREATOR_SID));
  // The owner's SID is put into string form for the typed value but not for the text, whereas the
  // creator's SID does read as a string by text. One common conversion for both would break these
  // checks.
  EXPECT_EQ(L"S-1-5-32-545", std::wstring(value(COLUMN_TYPE_OWNER_SID).bstrVal));
  EXPECT_EQ(L"<Array>", text(COLUMN_TYPE_OWNER_SID));  // by text the bytes are an array
  EXPECT_EQ(-2, value(COLUMN_TYPE_ENTRYTYPE).lVal);
  EXPECT_EQ(L"Folder", text(COLUMN_TYPE_ENTRYTYPE));  // 5 is no document by text
  // Two cells make up this text: the version string "3" and the flag sent after it, which adds
  // "(Latest)".
  EXPECT_EQ(L"(Latest) 3", text(COLUMN_TYPE_VERSION));
  EXPECT_EQ(L"Some", text(COLUMN_TYPE_OCREDPAGES));
  CComVariant amount, rate, missing;
  // Field names match whatever their case: this one is requested as "amount", answered as "Amount"
  // and read as "AMOUNT".
  listing->get_DatumByTemplateField(1, CComBSTR(L"AMOUNT"), &amount);
  EXPECT_EQ(VT_DECIMAL, amount.vt);
  listing->get_DatumByTemplateField(1, CComBSTR(L"Rate"), &rate);
  EXPECT_EQ(VT_R8, rate.vt);
  EXPECT_DOUBLE_EQ(0.25, rate.dblVal);
  listing->get_DatumByTemplateField(1, CComBSTR(L"Missing"), &missing);
  EXPECT_EQ(VT_BSTR, missing.vt);  // requested, but the reply has no cell
  VARIANT_BOOL available = VARIANT_FALSE;
  listing->get_IsTemplateFieldAvailable(CComBSTR(L"RATE"), &available);
  EXPECT_EQ(VARIANT_TRUE, available);
  listing->get_IsColumnTypeAvailable(COLUMN_TYPE_VERSION, &available);
  EXPECT_EQ(VARIANT_TRUE, available);
  listing->get_IsColumnTypeAvailable(COLUMN_TYPE_COMMENT, &available);
  EXPECT_EQ(VARIANT_FALSE, available);
  // By position: out of range gives E_INVALIDARG, as row 0 does.
  CComVariant v;
  // Rows count from 1, so 0 lies before the first; 14 lies past the last column position.
  EXPECT_EQ(E_INVALIDARG, listing->get_Datum(1, 14, &v));
  EXPECT_EQ(E_INVALIDARG, listing->get_Datum(0, 0, &v));
}

}  // namespace
}  // namespace repoclient::testing
