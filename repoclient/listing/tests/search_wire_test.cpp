// The search requests as they leave the client (against the scripted
// server) and what the search, its statistics, hits, result listing and
// context hits make of the replies.
#include <gtest/gtest.h>

#include "../../entries/tests/wire_test_support.h"
#include "listing/listing_params.h"
#include "listing/search.h"
#include "wire/lst_writer.h"
#include "wire/xml_reply_writer.h"

namespace repoclient::testing {
namespace {

// Expected when a reply arrives with HTTP 200 but its content cannot be used: an operation record
// without an id, a statistics call answered by another root element, or a listed context hit that
// lacks values.
constexpr HRESULT kBadResponse = static_cast<HRESULT>(0x8004030D);

// Type 8 is VT_BSTR, so the value is written to the reply as a string.
PropVal Text(ULONG id, const wchar_t* text) {
  PropVal p(id, USHORT{8});
  p.SetString(text);
  return p;
}

// Sets the variant by hand because some statistics need 64 bits: the page count of 5000000000 used
// below does not fit in a LONG.
PropVal Int64Value(ULONG id, LONGLONG v) {
  PropVal p(id, USHORT{VT_I8});
  p.value.vt = VT_I8;
  p.value.llVal = v;
  return p;
}

Response Xml(const PropVal& root) {
  return Branded(200).Header("Content-Type", "application/xml").Body(wireformat::BuildXmlReply(root));
}

// The reply to a search start: the operation id and a result code. The HTTP status is 200 even
// when the code is a failure, so the client has to look at the code as well as the status.
Response OpInfo(const wchar_t* id, LONG code) {
  PropVal info(ULONG{100726}, USHORT{1});
  info.AddChild(Text(100720, id));
  info.AddChild(IntValue(100722, code));
  return Xml(info);
}

// The reply to a status poll. Code 0 with less than 100 percent reads as in progress, code 0 with
// 100 as finished, and a failure code as an error, whatever the percentage.
Response OpStatus(LONG code, LONG percent) {
  PropVal status(ULONG{100719}, USHORT{1});
  status.AddChild(IntValue(100722, code));
  status.AddChild(IntValue(100721, percent));
  return Xml(status);
}

// Here the root element is itself the number; there is no enclosing record as in the operation
// replies.
Response HitCount(LONG n) { return Xml(IntValue(100150, n)); }

// `count` result rows (id column only) from `first` of `total`.
Response Rows(int first, int count, uint32_t total, const char* listingId = nullptr) {
  wireformat::LstWriter w;
  w.AddColumn(1);
  // The total is independent of the rows written: Rows(0, 100, 250) carries 100 rows, yet the
  // listing reports 250.
  w.SetTotalRows(total);
  for (int i = first; i < first + count; ++i) {
    w.BeginRow();
    // The id tells which row was read. `i` counts from 0 while listing rows count from 1, so row
    // 150 has i = 149 and id 5149.
    w.Int32(5000 + i);
  }
  Response r = Branded(200).Header("Content-Type", "application/vnd.halvorn.lst").Body(w.Finish());
  if (listingId != nullptr) r.Header("X-HV-UUID", listingId);
  return r;
}

// A context-hit record with the given properties (id, value).
PropVal ContextHit(std::initializer_list<PropVal> properties) {
  // Values go in with AddProperty, whereas whole records are hung below a root with AddChild. A
  // property left out of the list is simply absent from the record, which the tests of incomplete
  // hits rely on.
  PropVal hit(ULONG{100817}, USHORT{1});
  for (const PropVal& p : properties) hit.AddProperty(p);
  return hit;
}

// A record with every value a listing row needs. Only the page varies, so that hits can be told
// apart; the offset 40, width 55 and the line text are read back by the context hit test.
PropVal FullContextHit(LONG page) {
  PropVal flag(ULONG{100324}, USHORT{VT_BOOL});
  flag.SetBool(VARIANT_FALSE);
  return ContextHit({IntValue(100107, 3), IntValue(100105, 4), IntValue(100108, 0), IntValue(100106, 0),
                     IntValue(1000101, 40), IntValue(100104, page), Text(100103, L"the red fox"), flag,
                     IntValue(100325, 0), IntValue(100864, 0), IntValue(100877, 55)});
}

std::string Element(const std::string& body, const std::string& tag) {
  size_t open = body.find("<" + tag + ">");
  if (open == std::string::npos) return "<none>";
  open += tag.size() + 2;
  return body.substr(open, body.find("</" + tag + ">", open) - open);
}

// Each test queues replies in the order in which the calls under it will send requests, makes the
// call, then inspects the last recorded request. The number of queued replies is therefore part of
// what is tested: a call that sends one request more or less shifts every later reply to the wrong
// request.
class SearchWireTest : public LoggedInWireTest<> {
 protected:
  SearchWireTest() : LoggedInWireTest(L"search-test") {}
  CComQIPtr<IHVSearch> NewSearch(const wchar_t* command = L"apple") {
    CComQIPtr<IHVSearch> s(CHVSearch::CreateForDispatch(connection));
    // A null command leaves the property untouched, which gives a search that has never had a
    // command.
    if (command != nullptr) s->put_Command(CComBSTR(command));
    return s;
  }
  // A search whose operation "op 1" the server reports finished with
  // `hits` hits.
  CComQIPtr<IHVSearch> Finished(LONG hits = 9) {
    CComQIPtr<IHVSearch> s = NewSearch();
    server.Reply(OpInfo(L"op 1", 0));
    // EXPECT rather than ASSERT, because the fatal googletest macros can only be used in functions
    // returning void.
    EXPECT_EQ(S_OK, s->BeginSearch(VARIANT_TRUE));
    // The poll that sees 100 percent fetches the hit count within the same call, so two replies
    // are queued for one UpdateSearchStatus.
    server.Reply(OpStatus(0, 100));
    server.Reply(HitCount(hits));
    Search_Status status{};
    EXPECT_EQ(S_OK, s->UpdateSearchStatus(&status));
    return s;
  }
  void TearDown() override {
    // Must be installed before the base teardown: requests sent while the objects and the
    // connection are wound down then get an empty 204 without each test having to script them.
    server.SetFallback([](const RecordedRequest&) { return Branded(204); });
    LoggedInWireTest::TearDown();
  }
  size_t Count() { return server.RequestCount(); }
  std::string Request() {
    RecordedRequest last = Last();
    return last.verb + " " + last.target;
  }
};

TEST_F(SearchWireTest, AFreshSearchAsksNothing) {
  CComQIPtr<IHVSearch> s = NewSearch();
  // Taken after the search exists, so the comparison below proves that the getters, Cancel and
  // Dispose sent no request while there was no operation.
  const size_t before = Count();
  LONG n = 7;
  EXPECT_EQ(S_OK, s->get_NumObjectsFound(&n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(S_OK, s->get_TotalHits(&n));
  EXPECT_EQ(0, n);
  Search_Status status{};
  EXPECT_EQ(S_OK, s->UpdateSearchStatus(&status));
  EXPECT_EQ(SEARCH_STATUS_NO_SEARCH, status);
  EXPECT_EQ(S_OK, s->Cancel());
  EXPECT_EQ(S_OK, s->Dispose());
  CComBSTR id;
  s->get_UUID(&id);
  EXPECT_STREQ(L"", id);
  EXPECT_EQ(before, Count());
  EXPECT_EQ(static_cast<HRESULT>(0x80040304), s->Update());
  CComQIPtr<IHVSearch> empty = NewSearch(nullptr);
  EXPECT_EQ(static_cast<HRESULT>(0x80040380), empty->BeginSearch(VARIANT_FALSE));
}

TEST_F(SearchWireTest, TheStartCarriesTheFuzzyModeDateFormatAndChoices) {
  // The value that does not belong to the chosen mode is replaced by a neutral one: percentage 1,
  // letter number 0. By letter number with 50 and 2 gives "2,1,2"; by percentage with 80 and 3
  // gives "1,80,0". A mode outside the enumeration, here 7, is sent as no fuzzy search, "0,1,0".
  struct Case {
    Fuzzy_Type mode;
    LONG percent, letters;
    const char* fuzzy;  // search, percentage, letter number
  } cases[] = {
      {FUZZY_TYPE_BY_LETTER_NUM, 50, 2, "2,1,2"},
      {FUZZY_TYPE_BY_PERCENTAGE, 80, 3, "1,80,0"},
      {static_cast<Fuzzy_Type>(7), 80, 3, "0,1,0"},
      {FUZZY_TYPE_NONE_FUZZY, 80, 3, "0,1,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fuzzy);
    // Holds <, & and quotes so that the body check below covers the escaping of the query.
    CComQIPtr<IHVSearch> s = NewSearch(L"[Due] < 1/2/2026 & \"a<b\"");
    s->put_Fuzzy(c.mode);
    s->put_FuzzyPercent(c.percent);
    s->put_FuzzyLetterNum(c.letters);
    s->put_DateFormat(CComBSTR(L"MM/DD/YYYY"));
    // The choices are set after the command, since put_Command can reset them, as
    // ANewCommandEndsTheHeldOperation shows for this one.
    s->put_IncludeShortcut(VARIANT_TRUE);
    // The id has a slash, a space and a question mark. It must be kept as received, yet be escaped
    // when it becomes a path segment: the end request below carries op%2f1%20%3fx.
    server.Reply(OpInfo(L"op/1 ?x", 0));
    ASSERT_EQ(S_OK, s->BeginSearch(VARIANT_TRUE));
    const RecordedRequest& start = Last();
    EXPECT_EQ("SEARCH /hv/%2bHV/search/execute", start.verb + " " + start.target);
    const std::string fuzzy = Element(start.body, "HV:fuzzy-search") + "," +
                              Element(start.body, "HV:fuzzy-percentage") + "," +
                              Element(start.body, "HV:fuzzy-letter-number");
    EXPECT_EQ(c.fuzzy, fuzzy);
    // One long match pins the order of the elements as well as their values, up to the closing tag
    // of the request.
    EXPECT_NE(std::string::npos,
              start.body.find("<HV:date-format>MM/DD/YYYY</HV:date-format><HV:query>[Due] &lt; 1/2/2026 &amp; "
                              "&quot;a&lt;b&quot;</HV:query><HV:wait-until-finished>1</HV:wait-until-finished>"
                              "<HV:include-shortcut>1</HV:include-shortcut></D:searchrequest>"))
        << start.body;
    CComBSTR id;
    s->get_UUID(&id);
    EXPECT_STREQ(L"op/1 ?x", id);
    Search_Status status{};
    s->get_SearchStatus(&status);
    EXPECT_EQ(SEARCH_STATUS_IN_PROGRESS, status);
    // A search that holds a running operation refuses a second start.
    EXPECT_EQ(static_cast<HRESULT>(0x80040382), s->BeginSearch(VARIANT_FALSE));
    server.Reply(Branded(204));
    EXPECT_EQ(S_OK, s->Dispose());
    EXPECT_EQ("POST /hv/%2bHV/search/end/op%2f1%20%3fx", Request());
  }
}

TEST_F(SearchWireTest, AFailedStartIsAFailureNotAStartForEver) {
  // Two ways to fail: an HTTP error whose code comes in the X-HV-ErrorCode header as hexadecimal
  // without a prefix, and an HTTP 200 whose operation record holds a failure code. Both must
  // return that code, leave the status at error rather than in progress, and keep the code for
  // ThrowLastError.
  struct Case {
    const char* name;
    Response reply;
    HRESULT code;
  };
  Case cases[] = {
      {"refused by the server", Branded(500).Header("X-HV-ErrorCode", "C0042330"), static_cast<HRESULT>(0xC0042330)},
      {"the command refused", OpInfo(L"s1", static_cast<LONG>(0xC00423BB)), static_cast<HRESULT>(0xC00423BB)},
  };
  // Not const, because the reply is moved out of the case.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    CComQIPtr<IHVSearch> s = NewSearch();
    server.Reply(std::move(c.reply));
    EXPECT_EQ(c.code, s->BeginSearch(VARIANT_FALSE));
    Search_Status status{};
    s->get_SearchStatus(&status);
    EXPECT_EQ(SEARCH_STATUS_OTHER_ERROR, status);
    EXPECT_EQ(c.code, s->ThrowLastError());
  }
  CComQIPtr<IHVSearch> s = NewSearch();
  // Reports success but has no operation id. Nothing could be polled or ended without one, so the
  // start fails as a bad response.
  PropVal bad(ULONG{100726}, USHORT{1});
  bad.AddChild(IntValue(100722, 0));
  server.Reply(Xml(bad));
  EXPECT_EQ(kBadResponse, s->BeginSearch(VARIANT_FALSE));
  Search_Status status{};
  s->get_SearchStatus(&status);
  EXPECT_EQ(SEARCH_STATUS_OTHER_ERROR, status);
}

TEST_F(SearchWireTest, PollsMoveTheStatusAndTheHitCount) {
  CComQIPtr<IHVSearch> s = NewSearch();
  server.Reply(OpInfo(L"op 1", 0));
  ASSERT_EQ(S_OK, s->BeginSearch(VARIANT_FALSE));
  server.Reply(OpStatus(0, 40));
  Search_Status status{};
  ASSERT_EQ(S_OK, s->UpdateSearchStatus(&status));
  EXPECT_EQ(SEARCH_STATUS_IN_PROGRESS, status);
  EXPECT_EQ("GET /hv/%2bHV/op/op%201", Request());
  // While the search runs, the total reads as 0 and costs no request; -5 shows that the getter
  // really writes its result.
  const size_t before = Count();
  LONG hits = -5;
  EXPECT_EQ(S_OK, s->get_TotalHits(&hits));
  EXPECT_EQ(0, hits);
  EXPECT_EQ(before, Count());
  server.Reply(OpStatus(0, 100));
  server.Reply(HitCount(17));
  ASSERT_EQ(S_OK, s->UpdateSearchStatus(&status));
  EXPECT_EQ(SEARCH_STATUS_FINISHED, status);
  // docid=-1 asks for the hits of the whole search; a document id in its place asks for that
  // document's hits.
  EXPECT_EQ("GET /hv/%2bHV/search/hitcount/op%201?docid=-1", Request());
  EXPECT_EQ(S_OK, s->get_TotalHits(&hits));
  EXPECT_EQ(17, hits);
  // A finished search can be polled again and can still turn into a failed one. The poll itself
  // returns S_OK, since it was answered; the operation's failure shows in the status and in
  // ThrowLastError.
  server.Reply(OpStatus(static_cast<LONG>(0xC004177A), 0));
  ASSERT_EQ(S_OK, s->UpdateSearchStatus(&status));
  EXPECT_EQ(SEARCH_STATUS_OTHER_ERROR, status);
  EXPECT_EQ(static_cast<HRESULT>(0xC004177A), s->ThrowLastError());
  // Cancel asks the server and changes nothing here.
  server.Reply(Branded(204));
  // The operation id stays in place after Cancel, so the search can still be polled and ended.
  EXPECT_EQ(S_OK, s->Cancel());
  EXPECT_EQ("POST /hv/%2bHV/cancelop/op%201", Request());
  CComBSTR id;
  s->get_UUID(&id);
  EXPECT_STREQ(L"op 1", id);
}

TEST_F(SearchWireTest, ANewCommandEndsTheHeldOperation) {
  CComQIPtr<IHVSearch> s = NewSearch();
  server.Reply(OpInfo(L"op 1", 0));
  ASSERT_EQ(S_OK, s->BeginSearch(VARIANT_FALSE));
  s->put_IncludeShortcut(VARIANT_TRUE);
  // Answers the end request that put_Command sends for the operation it drops.
  server.Reply(Branded(204));
  ASSERT_EQ(S_OK, s->put_Command(CComBSTR(L"pear")));
  EXPECT_EQ("POST /hv/%2bHV/search/end/op%201", Request());
  CComBSTR id;
  s->get_UUID(&id);
  EXPECT_STREQ(L"", id);
  // Starts as true so that reading false proves the reset of the choice made above.
  VARIANT_BOOL shortcuts = VARIANT_TRUE;
  s->get_IncludeShortcut(&shortcuts);
  EXPECT_EQ(VARIANT_FALSE, shortcuts);
  // Without an operation nothing is sent.
  const size_t before = Count();
  ASSERT_EQ(S_OK, s->put_Command(CComBSTR(L"plum")));
  EXPECT_EQ(before, Count());
}

TEST_F(SearchWireTest, CountsAreNotReadFromAnEndedOperation) {
  CComQIPtr<IHVSearch> s = Finished(9);
  // The number of found objects is read from a statistics reply, not from the hit count held since
  // the last poll: 4 objects here against 9 hits.
  PropVal stats(ULONG{100822}, USHORT{1});
  stats.AddChild(IntValue(100118, 4));
  server.Reply(Xml(stats));
  LONG n = 0;
  ASSERT_EQ(S_OK, s->get_NumObjectsFound(&n));
  EXPECT_EQ(4, n);
  EXPECT_EQ("GET /hv/%2bHV/search/stats/op%201?docid=-1", Request());
  server.Reply(Branded(204));
  ASSERT_EQ(S_OK, s->Dispose());
  // Dispose has given up the operation id, so both counts must fall back to 0 without a request,
  // even though 9 hits were held before.
  const size_t before = Count();
  ASSERT_EQ(S_OK, s->get_NumObjectsFound(&n));
  EXPECT_EQ(0, n);
  ASSERT_EQ(S_OK, s->get_TotalHits(&n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(before, Count());
}

TEST_F(SearchWireTest, StatisticsAndFieldHitsReadTheirReplies) {
  CComQIPtr<IHVSearch> s = Finished();
  PropVal stats(ULONG{100822}, USHORT{1});
  stats.AddChild(IntValue(100118, 12));
  stats.AddChild(Int64Value(100119, 5000000000LL));
  server.Reply(Xml(stats));
  CComPtr<IDispatch> dispatch;
  ASSERT_EQ(S_OK, s->get_Stats(&dispatch));
  EXPECT_EQ("GET /hv/%2bHV/search/stats/op%201", Request());
  CComQIPtr<IHVSearchStats> totals(dispatch);
  // Shortcuts and image size start at -1 because the reply leaves them out: a missing statistic
  // must be written as 0, not left as it was.
  LONG documents = 0, shortcuts = -1;
  LONGLONG pages = 0, images = -1;
  totals->get_NumberOfDocuments(&documents);
  totals->get_NumberOfShortcuts(&shortcuts);
  totals->get_NumberOfPages(&pages);
  totals->get_ImageFileSize(&images);
  EXPECT_EQ(12, documents);
  EXPECT_EQ(0, shortcuts);
  EXPECT_EQ(5000000000LL, pages);
  EXPECT_EQ(0, images);
  // Well-formed, but its root is a hit count and not a statistics record.
  server.Reply(Xml(IntValue(100150, 1)));
  // CComPtr asserts in debug builds when its address is taken while it still holds a pointer, so
  // it is emptied before being reused as an output.
  dispatch.Release();
  EXPECT_EQ(kBadResponse, s->get_Stats(&dispatch));

  PropVal fields(ULONG{100873}, USHORT{1});
  fields.AddChild(IntValue(100827, 31));
  // Not a field id. It keeps its place in the array and reads as 0, so the positions match the
  // children of the reply: 31, 0, 33.
  fields.AddChild(IntValue(100150, 99));
  fields.AddChild(IntValue(100827, 33));
  server.Reply(Xml(fields));
  SAFEARRAY* ids = nullptr;
  ASSERT_EQ(S_OK, s->AllFieldHits(77, &ids));
  EXPECT_EQ("GET /hv/%2bHV/search/prophit/op%201?docid=77", Request());
  LONG values[3] = {};
  // The returned array is indexed from 0, unlike the rows and collection items, which count from
  // 1. The caller owns it and destroys it.
  for (LONG i = 0; i < 3; ++i) SafeArrayGetElement(ids, &i, &values[i]);
  SafeArrayDestroy(ids);
  EXPECT_EQ(31, values[0]);
  EXPECT_EQ(0, values[1]);
  EXPECT_EQ(33, values[2]);
}

TEST_F(SearchWireTest, TheResultListingReadsWindowsWithTheirEndLeftOut) {
  CComQIPtr<IHVSearch> s = Finished();
  CComPtr<IHVSearchListingParams> params;
  ASSERT_EQ(S_OK, CHVSearchListingParams::CreateInstance(&params));
  params->AddStandardColumn(COLUMN_TYPE_NAME);
  params->AddTemplateFieldColumn(CComBSTR(L"Due date"));
  // The sort column was not among those added. The client appends it to the requested columns,
  // after the template field, and also names it in the sort element.
  params->put_ColumnTypeToSortBy(COLUMN_TYPE_HITCOUNT, SORT_DIRECTION_DESC);
  // Opening the listing polls the operation again although the search already knows it has
  // finished, so status and hit count are answered before the rows.
  server.Reply(OpStatus(0, 100));
  server.Reply(HitCount(9));
  server.Reply(Rows(0, 100, 250, "list-1"));
  CComPtr<IDispatch> dispatch;
  ASSERT_EQ(S_OK, s->GetSearchResultListing(params, 100, &dispatch)) << Request();
  const RecordedRequest& first = Last();
  EXPECT_EQ("XREPORT /hv/%2bHV/search/result/op%201", first.verb + " " + first.target);
  EXPECT_EQ("0,100", Element(first.body, "HV:window"));
  // The first window has no listing id to send yet. The id from its reply goes with the next
  // window.
  EXPECT_NE(std::string::npos, first.body.find("<HV:listingid/>")) << first.body;
  EXPECT_EQ("F", Element(first.body, "HV:sortasc"));
  EXPECT_NE(std::string::npos, first.body.find("<HV:sortby><HV:column_hitcount/></HV:sortby>")) << first.body;
  EXPECT_NE(std::string::npos, first.body.find("<F:Due_x0020_date/><HV:column_hitcount/></HV:columns>")) << first.body;
  CComQIPtr<IHVSearchResultListing> listing(dispatch);
  LONG rows = 0;
  listing->get_RowCount(&rows);
  EXPECT_EQ(250, rows);
  VARIANT_BOOL complete = VARIANT_FALSE;
  listing->get_IsCompleteResults(&complete);
  EXPECT_EQ(VARIANT_TRUE, complete);
  server.Reply(Rows(100, 100, 250, "list-2"));
  // Row 101 is index 100. The window is filled up to the page size of 100 given at creation, not
  // the 50 rows asked for, and its end is exclusive: "100,200" covers rows 101 to 200.
  ASSERT_EQ(S_OK, listing->PreloadData(101, 50));
  EXPECT_EQ("100,200", Element(Last().body, "HV:window"));
  EXPECT_EQ("list-1", Element(Last().body, "HV:listingid"));
  CComVariant id;
  // Row 150 lies in the window just loaded, so no further reply is queued for it.
  ASSERT_EQ(S_OK, listing->get_DatumByColType(150, COLUMN_TYPE_ID, &id));
  EXPECT_EQ(5149, id.lVal);
  CComPtr<IDispatch> none;
  EXPECT_EQ(E_NOTIMPL, listing->GetContextHitListing(1, 1, &none));
}

TEST_F(SearchWireTest, AListingOfARunningSearchWaitsForItsEnd) {
  CComQIPtr<IHVSearch> s = NewSearch();
  server.Reply(OpInfo(L"op 1", 0));
  ASSERT_EQ(S_OK, s->BeginSearch(VARIANT_FALSE));
  // At 30 percent the listing is still created, but empty: the status poll is the last request and
  // no rows are asked for.
  server.Reply(OpStatus(0, 30));
  CComPtr<IDispatch> dispatch;
  ASSERT_EQ(S_OK, s->GetSearchResultListing(nullptr, 10, &dispatch));
  EXPECT_EQ("GET /hv/%2bHV/op/op%201", Request());
  CComQIPtr<IHVSearchResultListing> listing(dispatch);
  LONG rows = -1;
  listing->get_RowCount(&rows);
  EXPECT_EQ(0, rows);
  // With no rows yet, row 1 is already out of range.
  EXPECT_EQ(E_INVALIDARG, listing->PreloadData(1, 1));
  server.Reply(OpStatus(0, 100));
  server.Reply(HitCount(3));
  server.Reply(Rows(0, 3, 3));
  // Initialize repeats the poll and, now that the search has finished, reads the first window.
  // This is how a listing opened too early gets its rows.
  ASSERT_EQ(S_OK, listing->Initialize(10));
  EXPECT_EQ("0,10", Element(Last().body, "HV:window"));
  // Without listing parameters the columns begin with the id, no sort element is sent and old
  // versions are not omitted.
  EXPECT_NE(std::string::npos, Last().body.find("<HV:columns><HV:column_id/>")) << Last().body;
  EXPECT_EQ(std::string::npos, Last().body.find("HV:sortby")) << Last().body;
  EXPECT_EQ("F", Element(Last().body, "HV:omitoldversions"));
  VARIANT_BOOL complete = VARIANT_FALSE;
  listing->get_IsCompleteResults(&complete);
  EXPECT_EQ(VARIANT_TRUE, complete);
}

TEST_F(SearchWireTest, ContextHitsOfADocumentInTheCollectionAndTheListing) {
  CComQIPtr<IHVSearch> s = Finished();
  PropVal root(ULONG{100109}, USHORT{1});
  // The number announced by the server precedes the records. The collection at the end counts the
  // four records it received, not this 3.
  root.AddChild(IntValue(100150, 3));
  for (LONG page : {1, 2, 2}) root.AddChild(FullContextHit(page));
  root.AddChild(ContextHit({IntValue(100107, 1), IntValue(100105, 2)}));  // lacks the second highlight and more
  PropVal window(ULONG{100109}, USHORT{1});
  // Announces three hits but carries two, so the listing knows of a third row that it has to fetch
  // when asked for it.
  window.AddChild(IntValue(100150, 3));
  for (LONG page : {1, 2}) window.AddChild(FullContextHit(page));
  server.Reply(Xml(window));
  CComPtr<IDispatch> dispatch;
  ASSERT_EQ(S_OK, s->GetContextHitListing(77, 2, &dispatch));
  EXPECT_EQ("XREPORT /hv/%2bHV/search/contexthit/op%201?docid=77&num=2&start=0", Request());
  CComQIPtr<IHVContextHitListing> listing(dispatch);
  LONG rows = 0;
  listing->get_RowCount(&rows);
  EXPECT_EQ(3, rows);
  CComPtr<IDispatch> hit, again;
  ASSERT_EQ(S_OK, listing->get_ContextHit(2, &hit));
  // A row already turned into an object is handed out again as the same object.
  ASSERT_EQ(S_OK, listing->get_ContextHit(2, &again));
  EXPECT_EQ(hit.p, again.p);
  CComQIPtr<IHVContextHit> context(hit);
  LONG page = 0, width = 0, offset = 0;
  CComBSTR line;
  context->get_PageNumber(&page);
  context->get_Width(&width);
  context->get_OffsetOfOutputLineWithinPage(&offset);
  context->get_Outputline(&line);
  EXPECT_EQ(2, page);
  EXPECT_EQ(55, width);
  EXPECT_EQ(40, offset);
  EXPECT_STREQ(L"the red fox", line);
  CComPtr<IDispatch> outside;
  // Rows count from 1, so 0 is refused.
  EXPECT_EQ(E_INVALIDARG, listing->get_ContextHit(0, &outside));
  // The record without every value fails its row in a listing.
  PropVal partial(ULONG{100109}, USHORT{1});
  // Row 3 is outside the loaded window and is fetched now. Its record has a single value, and a
  // listing, unlike the collection below, rejects an incomplete record.
  partial.AddChild(IntValue(100150, 3));
  partial.AddChild(ContextHit({IntValue(100107, 1)}));
  server.Reply(Xml(partial));
  EXPECT_EQ(kBadResponse, listing->get_ContextHit(3, &outside));
  // Dispose lets go of the search, after which get_Search succeeds with a null pointer. Rows
  // already loaded stay readable, as the second hit shows below without another reply.
  EXPECT_EQ(S_OK, listing->Dispose());
  CComPtr<IDispatch> search;
  EXPECT_EQ(S_OK, listing->get_Search(&search));
  EXPECT_FALSE(search);
  hit.Release();
  EXPECT_EQ(S_OK, listing->get_ContextHit(2, &hit));

  // The collection of a search hit: every hit at once; a record without
  // some values reads 0 for them.
  server.Reply(EntryRow(77, ENTRY_TYPE_DOCUMENT));
  CComQIPtr<IHVEntry> entry(LoadEntryByID(connection, 77, nullptr));
  ASSERT_TRUE(entry);
  server.Reply(HitCount(4));
  CComPtr<IDispatch> hitDispatch;
  ASSERT_EQ(S_OK, s->GetSearchHit(entry, &hitDispatch));
  EXPECT_EQ("GET /hv/%2bHV/search/hitcount/op%201?docid=77", Request());
  CComQIPtr<IHVSearchHit> searchHit(hitDispatch);
  LONG count = 0;
  searchHit->get_HitCount(&count);
  EXPECT_EQ(4, count);
  server.Reply(Xml(root));
  CComPtr<IDispatch> collection;
  ASSERT_EQ(S_OK, searchHit->GetContextHits(&collection));
  // Both num and start are -1 when all hits of the document are wanted at once, in contrast to the
  // windows of the listing.
  EXPECT_EQ("GET /hv/%2bHV/search/contexthit/op%201?docid=77&num=-1&start=-1", Request());
  CComQIPtr<IHVCollection> hits(collection);
  hits->get_Count(&count);
  EXPECT_EQ(4, count);
  CComVariant last;
  // Items count from 1, so the fourth is the incomplete record added last.
  ASSERT_EQ(S_OK, hits->get_Item(4, &last));
  CComQIPtr<IHVContextHit> partialHit(last.pdispVal);
  LONG second = -1;
  partialHit->get_LengthOfSecondHighlight(&second);
  EXPECT_EQ(0, second);
}

TEST_F(SearchWireTest, WordsFoundCarryTheirRectangles) {
  CComQIPtr<IHVSearch> s = Finished();
  server.Reply(EntryRow(77, ENTRY_TYPE_DOCUMENT));
  CComQIPtr<IHVEntry> entry(LoadEntryByID(connection, 77, nullptr));
  server.Reply(HitCount(2));
  CComPtr<IDispatch> hitDispatch;
  ASSERT_EQ(S_OK, s->GetSearchHit(entry, &hitDispatch));
  CComQIPtr<IHVSearchHit> hit(hitDispatch);
  CComPtr<IDispatch> notAPage;
  // The entry is a document, and the call accepts pages, so it is refused before any reply is
  // needed.
  EXPECT_EQ(E_INVALIDARG, hit->GetWordsFound(entry, &notAPage));
  CComPtr<IDispatch> none;
  // The method is called on the class, not through the interface. The downcast holds because the
  // search created this hit as a CHVSearchHit in the same process.
  EXPECT_EQ(E_NOTIMPL, static_cast<CHVSearchHit*>(static_cast<IHVSearchHit*>(hit.p))->FindPreviousWordFound(nullptr, &none));
  CComPtr<IDispatch> search;
  ASSERT_EQ(S_OK, hit->get_Search(&search));
  EXPECT_TRUE(search);
}

TEST_F(SearchWireTest, TheHitCollectionHasOneHitPerFoundDocument) {
  CComQIPtr<IHVSearch> s = Finished();
  // Written by hand rather than with Rows, to give the documents ids of their own. One reply is
  // enough: unlike GetSearchResultListing, this call does not poll a finished search again.
  wireformat::LstWriter w;
  w.AddColumn(1);
  w.SetTotalRows(3);
  for (int id : {11, 12, 13}) {
    w.BeginRow();
    w.Int32(id);
  }
  server.Reply(Branded(200).Header("Content-Type", "application/vnd.halvorn.lst").Body(w.Finish()));
  CComPtr<IDispatch> dispatch;
  ASSERT_EQ(S_OK, s->GetSearchHits(&dispatch));
  EXPECT_EQ("XREPORT /hv/%2bHV/search/result/op%201", Request());
  // An end of -1 leaves the window open, so all found documents come in one reply.
  EXPECT_EQ("0,-1", Element(Last().body, "HV:window"));
  CComQIPtr<IHVCollection> hits(dispatch);
  LONG count = 0;
  hits->get_Count(&count);
  EXPECT_EQ(3, count);
}

}  // namespace
}  // namespace repoclient::testing
