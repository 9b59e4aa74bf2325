// The query requests as they leave the client (against the scripted
// server) and what the query, its result cursor, rows, columns and large
// objects make of the replies.
#include <gtest/gtest.h>

#include "../../entries/tests/wire_test_support.h"
#include "listing/query.h"
#include "listing/query_lobs.h"
#include "listing/query_result.h"
#include "wire/com_errors.h"
#include "wire/xml_reply_writer.h"

namespace repoclient::testing {
namespace {

// The result expected when a reply arrives but cannot be used as it stands: a required element is
// missing, or the start reply carries a failure code. The cast is there because the literal is too
// large for a signed 32-bit value, and HRESULT is signed.
constexpr HRESULT kBadResponse = static_cast<HRESULT>(0x8004030D);

PropVal Text(ULONG id, const wchar_t* text) {
  PropVal p(id, USHORT{8});
  p.SetString(text);
  return p;
}

// The builders below assemble a property tree and end here, so each of their replies passes
// through the XML reply writer rather than being hand-written text.
Response Xml(const PropVal& root) {
  return Branded(200).Header("Content-Type", "application/xml").Body(wireformat::BuildXmlReply(root));
}

// The reply to BeginSearch. The id and the code are separate children because the client treats
// them separately: with a failure code the call fails, yet the id is kept.
Response OpInfo(const wchar_t* id, LONG code) {
  PropVal info(ULONG{100726}, USHORT{1});
  info.AddChild(Text(100720, id));
  info.AddChild(IntValue(100722, code));
  return Xml(info);
}

// The reply to a status poll. With code 0 the percentage decides: 40 reads as in progress, 100 as
// finished. With a failure code the client also needs the strings element, so leaving `strings`
// null builds a reply it must refuse.
Response OpStatus(LONG code, LONG percent, const wchar_t* strings = nullptr) {
  PropVal status(ULONG{100719}, USHORT{1});
  status.AddChild(IntValue(100722, code));
  status.AddChild(IntValue(100721, percent));
  if (strings != nullptr) status.AddChild(Text(100874, strings));
  return Xml(status);
}

// A column element of a row: name, server type, null flag and value
// element.
PropVal Column(const wchar_t* name, LONG type, const PropVal& value, LONG isNull = 0) {
  // Name, type and null flag go in as properties, and only the value is a child. Nothing here
  // matches the type to the value element, which lets a test build a mismatched column, and a null
  // flag of 1 still leaves the value in place.
  PropVal column(ULONG{100842}, USHORT{1});
  column.AddProperty(Text(100844, name));
  column.AddProperty(IntValue(100845, type));
  column.AddProperty(IntValue(100878, isNull));
  column.AddChild(value);
  return column;
}

// An empty list gives a header without columns. Tests that look only at row cells use that, since
// a row's columns carry their own names and types.
Response Header(std::initializer_list<std::pair<const wchar_t*, LONG>> columns) {
  PropVal header(ULONG{100843}, USHORT{1});
  for (const auto& [name, type] : columns) {
    PropVal column(ULONG{100842}, USHORT{1});
    column.AddProperty(Text(100844, name));
    column.AddProperty(IntValue(100845, type));
    header.AddChild(column);
  }
  return Xml(header);
}

// `count` rows of one integer column "N" counting from `first`.
Response Rows(int first, int count) {
  // Rows(100, 100) holds the values 100 to 199, and a count of 0 gives a result without rows. No
  // done header is set here, so a caller that wants one adds it to the returned response.
  PropVal result(ULONG{100846}, USHORT{1});
  for (int i = first; i < first + count; ++i) {
    PropVal row(ULONG{100841}, USHORT{1});
    row.AddChild(Column(L"N", 1, IntValue(100847, i)));
    result.AddChild(row);
  }
  return Xml(result);
}

// One row marked as the last batch: the "0" header ends the cursor after it, so a test need not
// script a further, empty batch.
Response RowOf(std::initializer_list<PropVal> columns) {
  PropVal result(ULONG{100846}, USHORT{1});
  PropVal row(ULONG{100841}, USHORT{1});
  for (const PropVal& c : columns) row.AddChild(c);
  result.AddChild(row);
  return Xml(result).Header("X-HV-HVQLResultDone", "0");
}

// GetErrorInfo takes the error object off the thread, so a second call in a row finds nothing and
// returns an empty string.
std::wstring ErrorDescription() {
  CComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, &info) != S_OK || !info) return L"";
  CComBSTR text;
  info->GetDescription(&text);
  return text.m_str ? std::wstring(text.m_str) : L"";
}

// Each test queues the server's replies before the call that will use them, and they are handed
// out in that order. A call that sends one request more or fewer than expected therefore shifts
// the replies of all later calls.
class QueryWireTest : public LoggedInWireTest<> {
 protected:
  QueryWireTest() : LoggedInWireTest(L"query-test") {}
  // A null command leaves put_Command uncalled, which is how the refusal to start without a
  // command is tested.
  CComQIPtr<IHVQuery> NewQuery(const wchar_t* command = L"SELECT ID FROM DOCUMENTS") {
    CComQIPtr<IHVQuery> q(CHVQuery::CreateForDispatch(connection));
    if (command != nullptr) q->put_Command(CComBSTR(command));
    return q;
  }
  // A query whose operation "op-1" the server reports finished.
  CComQIPtr<IHVQuery> Started() {
    CComQIPtr<IHVQuery> q = NewQuery();
    server.Reply(OpInfo(L"op-1", 0));
    EXPECT_EQ(S_OK, q->BeginSearch(VARIANT_TRUE));
    return q;
  }
  // May be called more than once on one query; each call polls again and fetches a new header.
  CComQIPtr<IHVQueryResult> Result(IHVQuery* q, Response header) {
    // GetResult polls the status before it asks for the header, so this reply must be queued
    // first. With less than 100 percent it would stop with 0x80040383 and never request the
    // header.
    server.Reply(OpStatus(0, 100));
    server.Reply(std::move(header));
    CComPtr<IDispatch> result;
    EXPECT_EQ(S_OK, q->GetResult(&result));
    return CComQIPtr<IHVQueryResult>(result);
  }
  void TearDown() override {
    // Set before the base class tears down, so that a request sent from there on gets a 204 even
    // though no test scripted a reply for it.
    server.SetFallback([](const RecordedRequest&) { return Branded(204); });
    LoggedInWireTest::TearDown();
  }
  // Taken before and after a call, this shows whether the call reached the server or was answered
  // locally.
  size_t Count() { return server.RequestCount(); }
  // The verb and target of the last request.
  std::string Request() {
    RecordedRequest last = Last();
    return last.verb + " " + last.target;
  }
};

TEST_F(QueryWireTest, StartPollAndResultSendTheOperationsRequests) {
  CComQIPtr<IHVQuery> q = NewQuery(L"SELECT NAME FROM ENTRIES WHERE NAME = 'a<b'");
  Search_Status status{};
  ASSERT_EQ(S_OK, q->UpdateSearchStatus(&status));
  EXPECT_EQ(SEARCH_STATUS_NO_SEARCH, status);
  // Cancel and Dispose have no operation to end yet, so both succeed without a request.
  const size_t before = Count();
  EXPECT_EQ(S_OK, q->Cancel());
  EXPECT_EQ(S_OK, q->Dispose());
  EXPECT_EQ(before, Count());

  // An id with a slash, a space and a question mark stays one segment.
  server.Reply(OpInfo(L"op/1 ?x", 0));
  // 2 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE. The body below must still say 1, so a
  // non-zero value other than VARIANT_TRUE counts as true.
  ASSERT_EQ(S_OK, q->BeginSearch(2));
  RecordedRequest start = Last();
  EXPECT_EQ("SEARCH", start.verb);
  EXPECT_EQ("/hv/%2bHV/query/execute", start.target);
  EXPECT_NE(std::string::npos,
            start.body.find("<HV:query>SELECT NAME FROM ENTRIES WHERE NAME = 'a&lt;b'</HV:query>"
                            "<HV:wait-until-finished>1</HV:wait-until-finished></D:searchrequest>"))
      << start.body;
  CComBSTR id;
  q->get_UUID(&id);
  EXPECT_STREQ(L"op/1 ?x", id);
  // A query holds one operation at a time: while it has an id, a second start is refused.
  EXPECT_EQ(static_cast<HRESULT>(0x80040382), q->BeginSearch(VARIANT_FALSE));

  server.Reply(OpStatus(0, 40));
  ASSERT_EQ(S_OK, q->UpdateSearchStatus(&status));
  EXPECT_EQ(SEARCH_STATUS_IN_PROGRESS, status);
  EXPECT_EQ("GET", Last().verb);
  EXPECT_EQ("/hv/%2bHV/op/op%2f1%20%3fx", Last().target);
  CComPtr<IDispatch> early;
  // GetResult does its own poll instead of relying on the status read just before, so it needs a
  // reply of its own. At 40 percent it fails and leaves the out pointer null.
  server.Reply(OpStatus(0, 40));
  EXPECT_EQ(static_cast<HRESULT>(0x80040383), q->GetResult(&early));
  EXPECT_FALSE(early);

  // Type 6 is not one the client knows. In a header it is tolerated and reported as unknown,
  // whereas in a row it makes Next fail.
  CComQIPtr<IHVQueryResult> result = Result(q, Header({{L"Name", 5}, {L"Size", 2}, {L"Odd", 6}}));
  ASSERT_TRUE(result);
  EXPECT_EQ("/hv/%2bHV/query/header/op%2f1%20%3fx", Last().target);
  q->get_SearchStatus(&status);
  EXPECT_EQ(SEARCH_STATUS_FINISHED, status);
  LONG columns = 0;
  result->get_ColumnCount(&columns);
  EXPECT_EQ(3, columns);
  Query_Data_Type type{};
  result->GetColumnTypeByIndex(3, &type);
  EXPECT_EQ(QUERY_DATA_TYPE_UNKNOWN, type);
  result->GetColumnTypeByName(CComBSTR(L"Size"), &type);
  EXPECT_EQ(QUERY_DATA_TYPE_INT8, type);
  // Column names are matched by case, so "name" does not find "Name".
  EXPECT_EQ(static_cast<HRESULT>(0x80040384), result->GetColumnTypeByName(CComBSTR(L"name"), &type));
  CComBSTR name;
  // Indexes start at 1: with three columns, 0 and 4 are the nearest values outside the range.
  for (LONG bad : {0L, 4L}) EXPECT_EQ(static_cast<HRESULT>(0x80040410), result->GetColumnNameByIndex(bad, &name));
  CComPtr<IDispatch> column;
  // Index 1 exists in the header, but Next has not been called, so there is no current row to take
  // a cell from.
  EXPECT_EQ(E_INVALIDARG, result->GetColumnByIndex(1, &column));

  server.Reply(Branded(204));
  EXPECT_EQ(S_OK, q->Dispose());
  EXPECT_EQ("POST", Last().verb);
  EXPECT_EQ("/hv/%2bHV/query/end/op%2f1%20%3fx", Last().target);
  // An out parameter overwrites the pointer without freeing it, so the string must be emptied
  // before the variable is passed again, or the old text leaks.
  id.Empty();
  q->get_UUID(&id);
  EXPECT_STREQ(L"", id);
}

TEST_F(QueryWireTest, TheCursorFetchesBatchesAsTheDoneHeaderSays) {
  struct Case {
    const char* name;
    const char* done;  // after each batch; null: no header
  };
  for (const Case& c : {Case{"header absent", nullptr}, Case{"header non-zero", "7"}}) {
    SCOPED_TRACE(c.name);
    CComQIPtr<IHVQuery> q = Started();
    CComQIPtr<IHVQueryResult> result = Result(q, Header({{L"N", 1}}));
    // Counted after the poll and the header request, so the differences below cover only batch
    // requests.
    const size_t first = Count();
    for (int batch = 0; batch < 3; ++batch) {
      // The third batch brings 50 rows although 100 were asked for. A short batch does not end the
      // cursor; it takes an empty batch or the header value 0.
      Response r = Rows(batch * 100, batch == 2 ? 50 : 100);
      server.Reply(c.done ? r.Header("X-HV-HVQLResultDone", c.done) : r);
    }
    // The fourth reply has no rows, and that is what makes Next report the end.
    server.Reply(Rows(0, 0));
    VARIANT_BOOL more = VARIANT_FALSE;
    for (int i = 0; i < 250; ++i) {
      ASSERT_EQ(S_OK, result->Next(&more));
      ASSERT_EQ(VARIANT_TRUE, more) << i;
      CComPtr<IDispatch> value;
      ASSERT_EQ(S_OK, result->GetColumnByName(CComBSTR(L"N"), &value));
      LONG n = -1;
      CComQIPtr<IHVQueryColumn>(value)->get_Int(&n);
      ASSERT_EQ(i, n);
    }
    // Rows 0 to 249 need three requests, at rows 0, 100 and 200. The fourth goes out only when
    // Next steps past row 249, so batches are fetched on demand and not ahead.
    EXPECT_EQ(first + 3, Count());
    ASSERT_EQ(S_OK, result->Next(&more));
    EXPECT_EQ(VARIANT_FALSE, more);
    requests = server.Requests();
    ASSERT_EQ(first + 4, requests.size());
    for (size_t i = first; i < requests.size(); ++i) EXPECT_EQ("/hv/%2bHV/query/result/op-1?num=100", requests[i].target);
  }
  // 0 ends the cursor at the end of that batch.
  CComQIPtr<IHVQuery> q = Started();
  CComQIPtr<IHVQueryResult> result = Result(q, Header({{L"N", 1}}));
  server.Reply(Rows(0, 2).Header("X-HV-HVQLResultDone", "0"));
  VARIANT_BOOL more = VARIANT_FALSE;
  result->Next(&more);
  result->Next(&more);
  EXPECT_EQ(VARIANT_TRUE, more);
  // Both rows have been read by now. The next call must report the end from the header alone,
  // which the unchanged request count proves.
  const size_t after = Count();
  EXPECT_EQ(S_OK, result->Next(&more));
  EXPECT_EQ(VARIANT_FALSE, more);
  EXPECT_EQ(after, Count());
}

TEST_F(QueryWireTest, ColumnsTheCallerKeepsOutliveTheirBatch) {
  // The columns of a batch that nothing holds any more serve the next
  // batch's cells; one the caller still holds keeps its value.
  CComQIPtr<IHVQuery> q = Started();
  CComQIPtr<IHVQueryResult> result = Result(q, Header({{L"N", 1}}));
  for (int batch = 0; batch < 3; ++batch) server.Reply(Rows(batch * 100, 100));
  server.Reply(Rows(0, 0));
  std::vector<CComPtr<IDispatch>> kept;
  VARIANT_BOOL more = VARIANT_FALSE;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(S_OK, result->Next(&more));
    ASSERT_EQ(VARIANT_TRUE, more);
    CComPtr<IDispatch> value, again;
    ASSERT_EQ(S_OK, result->GetColumnByIndex(1, &value));
    ASSERT_EQ(S_OK, result->GetColumnByIndex(1, &again));
    // Asking twice for the same cell of the current row gives the same object, not a copy.
    EXPECT_EQ(value.p, again.p);
    LONG n = -1;
    CComQIPtr<IHVQueryColumn>(value)->get_Int(&n);
    ASSERT_EQ(i, n);
    // Keeps rows 0, 7, 14 and so on up to 294, so each of the three batches has some cells that
    // are held and many that are free for reuse.
    if (i % 7 == 0) kept.push_back(value);
  }
  for (size_t k = 0; k < kept.size(); ++k) {
    LONG n = -1;
    CComQIPtr<IHVQueryColumn>(kept[k])->get_Int(&n);
    // kept[k] came from row k * 7: kept[20] must still read 140 although a later batch has been
    // loaded since. A cell reused while held would show a later row's number.
    EXPECT_EQ(static_cast<LONG>(k * 7), n);
    CComPtr<IDispatch> database;
    // A kept column must also still reach its database, not just its value.
    EXPECT_EQ(S_OK, CComQIPtr<IHVObject>(kept[k])->get_Database(&database));
  }
}

TEST_F(QueryWireTest, FailuresKeepTheServersCodeAndMessage) {
  // A start reply with a failure code: the id stays, the code waits for
  // ThrowLastError.
  CComQIPtr<IHVQuery> q = NewQuery();
  server.Reply(OpInfo(L"op-9", static_cast<LONG>(0xC00423BB)));
  // The call reports only that the reply was bad; the server's own code is available through
  // ThrowLastError.
  EXPECT_EQ(kBadResponse, q->BeginSearch(VARIANT_FALSE));
  Search_Status status{};
  q->get_SearchStatus(&status);
  EXPECT_EQ(SEARCH_STATUS_OTHER_ERROR, status);
  CComBSTR id;
  q->get_UUID(&id);
  EXPECT_STREQ(L"op-9", id);
  EXPECT_EQ(static_cast<HRESULT>(0xC00423BB), q->ThrowLastError());

  // The poll's failure keeps the server's code (not 0x80040205) with the
  // server's message about the place.
  server.Reply(OpStatus(static_cast<LONG>(0xC00423BB), 0, L"at 8: expected FROM, found 'FRM'"));
  // The poll itself worked, so the call returns S_OK. That the operation failed shows only in the
  // status and in ThrowLastError.
  ASSERT_EQ(S_OK, q->UpdateSearchStatus(&status));
  EXPECT_EQ(SEARCH_STATUS_OTHER_ERROR, status);
  // Clears what earlier calls left on the thread, so the description read below can only come from
  // ThrowLastError.
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(static_cast<HRESULT>(0xC00423BB), q->ThrowLastError());
  EXPECT_EQ(L"The query is not valid: at 8: expected FROM, found 'FRM'.", ErrorDescription());
  // The code alone when the server's code has no message.
  server.Reply(OpStatus(static_cast<LONG>(0xC00499F1), 0, L"x"));
  q->UpdateSearchStatus(&status);
  EXPECT_EQ(static_cast<HRESULT>(0xC00499F1), q->ThrowLastError());
  // A failed poll reply without its error strings is a bad reply.
  server.Reply(OpStatus(static_cast<LONG>(0xC00423BB), 0));
  EXPECT_EQ(kBadResponse, q->UpdateSearchStatus(&status));

  // A start whose request fails is not left in progress.
  CComQIPtr<IHVQuery> failed = NewQuery();
  // Here the request fails, not the operation. The header's hex digits become the result of
  // BeginSearch itself, unlike the failure code inside a start reply.
  server.Reply(Branded(500).Header("X-HV-ErrorCode", "C0042330"));
  EXPECT_EQ(static_cast<HRESULT>(0xC0042330), failed->BeginSearch(VARIANT_FALSE));
  failed->get_SearchStatus(&status);
  EXPECT_EQ(SEARCH_STATUS_OTHER_ERROR, status);
  EXPECT_EQ(static_cast<HRESULT>(0xC0042330), failed->ThrowLastError());
  // Missing reply parts.
  CComQIPtr<IHVQuery> bad = NewQuery();
  // An id without a code: the reply is refused, yet the id "op-2" is kept, as the check below
  // shows.
  PropVal noCode(ULONG{100726}, USHORT{1});
  noCode.AddChild(Text(100720, L"op-2"));
  server.Reply(Xml(noCode));
  EXPECT_EQ(kBadResponse, bad->BeginSearch(VARIANT_FALSE));
  bad->get_SearchStatus(&status);
  EXPECT_EQ(SEARCH_STATUS_OTHER_ERROR, status);
  id.Empty();
  bad->get_UUID(&id);
  EXPECT_STREQ(L"op-2", id);

  CComQIPtr<IHVQuery> empty = NewQuery(nullptr);
  EXPECT_EQ(static_cast<HRESULT>(0x80040380), empty->BeginSearch(VARIANT_FALSE));
  // Created without a connection, the query takes a command but cannot start.
  CComPtr<IHVQuery> alone;
  ASSERT_EQ(S_OK, CHVQuery::CreateInstance(&alone));
  alone->put_Command(CComBSTR(L"SELECT ID FROM ENTRIES"));
  EXPECT_EQ(static_cast<HRESULT>(0x80040303), alone->BeginSearch(VARIANT_FALSE));
  // Some of these queries still hold an id and are released when the body ends, which is before
  // TearDown runs. The fallback is set here to answer whatever their release may send.
  server.SetFallback([](const RecordedRequest&) { return Branded(204); });
}

TEST_F(QueryWireTest, CancelAndANewCommandEndTheOperation) {
  CComQIPtr<IHVQuery> q = Started();
  const size_t before = Count();
  // A successful Cancel sends two requests, first the cancel and then the end of the operation, so
  // two replies are needed.
  server.Reply(Branded(204));
  server.Reply(Branded(204));
  ASSERT_EQ(S_OK, q->Cancel());
  requests = server.Requests();
  ASSERT_EQ(before + 2, requests.size());
  EXPECT_EQ("POST /hv/%2bHV/cancelop/op-1", requests[before].verb + " " + requests[before].target);
  EXPECT_EQ("POST /hv/%2bHV/query/end/op-1", requests[before + 1].verb + " " + requests[before + 1].target);
  Search_Status status{};
  q->get_SearchStatus(&status);
  EXPECT_EQ(SEARCH_STATUS_CANCELED, status);
  // Once canceled, the query has nothing left to poll: the status stays as it is and the request
  // count does not move.
  ASSERT_EQ(S_OK, q->UpdateSearchStatus(&status));
  EXPECT_EQ(SEARCH_STATUS_CANCELED, status);
  EXPECT_EQ(before + 2, Count());

  // A failed cancel keeps the operation.
  CComQIPtr<IHVQuery> kept = Started();
  server.Reply(Branded(500).Header("X-HV-ErrorCode", "C0042330"));
  EXPECT_EQ(static_cast<HRESULT>(0xC0042330), kept->Cancel());
  CComBSTR id;
  kept->get_UUID(&id);
  EXPECT_STREQ(L"op-1", id);

  // A new command ends the running operation on the server first.
  CComQIPtr<IHVQuery> running = NewQuery();
  // The start fails but leaves the id "op-5" behind, and that is enough for put_Command to have an
  // operation to end.
  server.Reply(OpInfo(L"op-5", static_cast<LONG>(0xC00423BB)));
  running->BeginSearch(VARIANT_FALSE);
  server.Reply(Branded(204));
  ASSERT_EQ(S_OK, running->put_Command(CComBSTR(L"SELECT NAME FROM ENTRIES")));
  EXPECT_EQ("POST /hv/%2bHV/query/end/op-5", Request());
  id.Empty();
  running->get_UUID(&id);
  EXPECT_STREQ(L"", id);
  // Changing the command clears the id and the stored error but not the status, which still tells
  // of the failed start.
  EXPECT_EQ(S_OK, running->ThrowLastError());
  running->get_SearchStatus(&status);
  EXPECT_EQ(SEARCH_STATUS_OTHER_ERROR, status);
  CComBSTR command;
  running->get_Command(&command);
  EXPECT_STREQ(L"SELECT NAME FROM ENTRIES", command);
}

TEST_F(QueryWireTest, ColumnsConvertByTheKindOfTheirValue) {
  CComQIPtr<IHVQuery> q = Started();
  CComQIPtr<IHVQueryResult> result = Result(q, Header({}));
  PropVal date(ULONG{100849}, USHORT{7});
  // The variant is filled by hand, type tag and value together; setting only one would leave the
  // two in disagreement. The .5 is half a day, so a conversion that dropped the time would show.
  date.value.vt = VT_DATE;
  date.value.date = 45000.5;
  PropVal yes(ULONG{100850}, USHORT{11});
  yes.SetBool(VARIANT_TRUE);
  // Seven columns, each named by a letter for the tests below. "z" and "e" probe the edges of text
  // read as a boolean, and "n" is flagged null but still has text to convert.
  server.Reply(RowOf({Column(L"i", 1, IntValue(100847, -42)), Column(L"f", 5, Text(100848, L"FaLsE")),
                      Column(L"z", 5, Text(100848, L"0")), Column(L"e", 5, Text(100848, L"")),
                      Column(L"b", 4, yes), Column(L"d", 7, date), Column(L"n", 5, Text(100848, L" -12.5e1x"), 1)}));
  VARIANT_BOOL more = VARIANT_FALSE;
  ASSERT_EQ(S_OK, result->Next(&more));
  ASSERT_EQ(VARIANT_TRUE, more);
  // For names that exist: a missing one fails the check and yields an empty pointer that the
  // caller would then use.
  auto column = [&](const wchar_t* name) {
    CComPtr<IDispatch> c;
    EXPECT_EQ(S_OK, result->GetColumnByName(CComBSTR(name), &c)) << name;
    return CComQIPtr<IHVQueryColumn>(c);
  };
  const HRESULT kRefused = static_cast<HRESULT>(0x80040385);
  CComBSTR text;
  double d = 0;
  LONGLONG i8 = 0;
  LONG i4 = 0;
  VARIANT_BOOL b = VARIANT_FALSE;
  DATE when = 0;
  column(L"i")->get_String(&text);
  EXPECT_STREQ(L"-42", text);
  column(L"i")->get_Decimal(&d);
  EXPECT_EQ(-42.0, d);
  column(L"i")->get_Int8(&i8);
  EXPECT_EQ(-42, i8);
  column(L"i")->get_Bool(&b);
  EXPECT_EQ(VARIANT_TRUE, b);
  EXPECT_EQ(kRefused, column(L"i")->get_Date(&when));
  // Text is false when it is empty or spells "false" in whatever case; other text is true. So "0"
  // reads as true here although get_Int gives 0 for it.
  column(L"f")->get_Bool(&b);
  EXPECT_EQ(VARIANT_FALSE, b);
  column(L"z")->get_Bool(&b);
  EXPECT_EQ(VARIANT_TRUE, b);
  column(L"z")->get_Int(&i4);
  EXPECT_EQ(0, i4);
  column(L"e")->get_Bool(&b);
  EXPECT_EQ(VARIANT_FALSE, b);
  text.Empty();
  column(L"b")->get_String(&text);
  EXPECT_STREQ(L"TRUE", text);
  // True converts to 1, not to the -1 that VARIANT_TRUE holds.
  column(L"b")->get_Int(&i4);
  EXPECT_EQ(1, i4);
  column(L"b")->get_Decimal(&d);
  EXPECT_EQ(1.0, d);
  text.Empty();
  EXPECT_EQ(kRefused, column(L"d")->get_String(&text));
  column(L"d")->get_Date(&when);
  EXPECT_EQ(45000.5, when);
  // Leading space is skipped and reading stops at the first character that does not fit. As a
  // decimal, " -12.5e1x" is -12.5 times 10, or -125; as an integer it stops at the point and gives
  // -12. The null flag does not block either one.
  column(L"n")->get_Decimal(&d);
  EXPECT_EQ(-125.0, d);
  column(L"n")->get_Int(&i4);
  EXPECT_EQ(-12, i4);
  column(L"n")->get_IsNull(&b);
  EXPECT_EQ(VARIANT_TRUE, b);
  column(L"i")->get_IsNull(&b);
  EXPECT_EQ(VARIANT_FALSE, b);
  CComPtr<IDispatch> lob;
  EXPECT_EQ(kRefused, column(L"i")->get_Clob(&lob));
  CComPtr<IDispatch> none;
  EXPECT_EQ(static_cast<HRESULT>(0x80040410), result->GetColumnByName(CComBSTR(L"I"), &none));
  EXPECT_EQ(static_cast<HRESULT>(0x80040410), result->GetColumnByIndex(0, &none));
  EXPECT_EQ(static_cast<HRESULT>(0x80040410), result->GetColumnByIndex(8, &none));

  // A column of an unknown type fails the row, a missing value element the
  // reply.
  CComQIPtr<IHVQueryResult> second = Result(q, Header({}));
  server.Reply(RowOf({Column(L"x", 6, Text(100848, L"?"))}));
  EXPECT_EQ(kRefused, second->Next(&more));
  CComQIPtr<IHVQueryResult> third = Result(q, Header({}));
  // Type 1 needs the integer element 100847, but this column has the text element 100848. The
  // value thus counts as missing, which is a bad reply rather than a refused type.
  server.Reply(RowOf({Column(L"x", 1, Text(100848, L"1"))}));
  EXPECT_EQ(kBadResponse, third->Next(&more));
}

TEST_F(QueryWireTest, TextLargeObjectsAreReadWholeUpToTheLimit) {
  CComQIPtr<IHVQuery> q = Started();
  CComQIPtr<IHVQueryResult> result = Result(q, Header({}));
  // The object id contains a space so that the request below shows it escaped, as "7%208".
  server.Reply(RowOf({Column(L"c", 11, Text(100866, L"7 8"))}));
  VARIANT_BOOL more = VARIANT_FALSE;
  result->Next(&more);
  CComPtr<IDispatch> value;
  result->GetColumnByIndex(1, &value);
  CComQIPtr<IHVQueryColumn> column(value);

  struct Case {
    const char* name;
    std::string body;
    const wchar_t* text;  // null: a null text
    HRESULT hr = S_OK;
  };
  std::string big(0x100000, 'A');  // 1 MiB: spilled to the reply's file, still read
  big[0] = '\xFF';
  big[1] = '\xFE';
  // After the two mark bytes, 1,048,574 bytes remain, or 524,287 units. Each is made of two 'A'
  // bytes, hence the value 'A' + ('A' << 8).
  std::wstring bigText((0x100000 - 2) / 2, L'A' + (L'A' << 8));
  // The byte strings pass their length explicitly because they contain zero bytes, which would
  // otherwise end them early. The pair case holds the units D83D and DE00, which together form
  // U+1F600; a lone last byte, as in the second case, is dropped.
  const Case cases[] = {
      {"little-endian with its mark", std::string("\xFF\xFE" "A\0B\0C\0\n\0", 10), L"ABC\n"},
      {"no mark, odd last byte", std::string("A\0B\0C", 5), L"AB"},
      {"big-endian with its mark", std::string("\xFE\xFF\0A\0B", 6), L"AB"},
      {"a pair above U+FFFF", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), L"\U0001F600"},
      {"empty", "", nullptr},
      {"one byte past the limit", std::string(0x100001, 'x'), nullptr, static_cast<HRESULT>(0x80040375)},
      {"exactly the limit", big, bigText.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Reply(Branded(200).Header("Content-Type", "application/octet-stream").Body(c.body));
    CComPtr<IDispatch> clob;
    // The content is not cached in the column: each get_Clob sends a new request, so one column
    // can serve all the cases.
    ASSERT_EQ(c.hr, column->get_Clob(&clob));
    EXPECT_EQ("/hv/%2bHV/query/clob/op-1?clobid=7%208", Last().target);
    if (FAILED(c.hr)) {
      EXPECT_FALSE(clob);
      continue;
    }
    CComQIPtr<IHVQueryClob> object(clob);
    CComBSTR text;
    LONG length = -1;
    object->get_Text(&text);
    object->get_Length(&length);
    if (c.text == nullptr) {
      // An empty body gives a null string, not an empty one, so a caller must check the pointer
      // before using it.
      EXPECT_EQ(nullptr, text.m_str);
      EXPECT_EQ(0, length);
    } else {
      EXPECT_EQ(std::wstring(c.text), std::wstring(text.m_str, text.Length()));
      // The length counts wchar_t units, not characters, so the pair above U+FFFF has length 2
      // where wchar_t is 16 bits wide.
      EXPECT_EQ(static_cast<LONG>(wcslen(c.text)), length);
    }
  }
}

TEST_F(QueryWireTest, BinaryLargeObjectsStreamTheirContent) {
  CComQIPtr<IHVQuery> q = Started();
  CComQIPtr<IHVQueryResult> result = Result(q, Header({}));
  server.Reply(RowOf({Column(L"b", 12, Text(100867, L"3"))}));
  VARIANT_BOOL more = VARIANT_FALSE;
  result->Next(&more);
  CComPtr<IDispatch> value;
  result->GetColumnByIndex(1, &value);
  PropVal info(ULONG{100868}, USHORT{1});
  info.AddChild(Text(100086, L"pdf"));
  info.AddChild(Text(100809, L"application/pdf"));
  info.AddChild(Text(100872, L"file"));
  // get_Blob fetches only the description. The content is requested by Open, and until then
  // ReadData fails.
  server.Reply(Xml(info));
  CComPtr<IDispatch> blob;
  ASSERT_EQ(S_OK, CComQIPtr<IHVQueryColumn>(value)->get_Blob(&blob));
  EXPECT_EQ("/hv/%2bHV/query/blobinfo/op-1?blobid=3", Last().target);
  CComQIPtr<IHVQueryBlob> stream(blob);
  CComBSTR extension, mime, type;
  stream->get_Extension(&extension);
  stream->get_Mime(&mime);
  stream->get_Type(&type);
  EXPECT_STREQ(L"pdf", extension);
  EXPECT_STREQ(L"application/pdf", mime);
  EXPECT_STREQ(L"file", type);
  CComVariant data;
  EXPECT_EQ(static_cast<HRESULT>(0x80040367), stream->ReadData(4, &data));

  server.Reply(Branded(200).Header("Content-Type", "application/octet-stream").Body("0123456789"));
  ASSERT_EQ(S_OK, stream->Open());
  EXPECT_EQ("GET /hv/%2bHV/query/blob/op-1?blobid=3", Request());
  std::string read;
  // More reads than ten bytes need at four a time: full reads would give 4, 4 and 2 bytes, then
  // empty arrays with an upper bound of -1, so upper + 1 is 0. Only the cap of 4 and the joined
  // text are checked, and reading past the end must still return S_OK.
  for (int i = 0; i < 5; ++i) {
    data.Clear();
    ASSERT_EQ(S_OK, stream->ReadData(4, &data));
    ASSERT_EQ(VT_ARRAY | VT_UI1, data.vt);
    LONG upper = -1;
    SafeArrayGetUBound(data.parray, 1, &upper);
    ASSERT_LE(upper + 1, 4);
    read.append(static_cast<const char*>(data.parray->pvData), static_cast<size_t>(upper + 1));
  }
  EXPECT_EQ("0123456789", read);
  LONGLONG length = -1;
  stream->get_DataLength(&length);
  // Ten bytes have been read by now and the length is still 0, so it cannot serve as a count of
  // the content or as a loop limit.
  EXPECT_EQ(0, length);
  EXPECT_EQ(S_OK, stream->Close());

  // The description's parts are required.
  PropVal partial(ULONG{100868}, USHORT{1});
  partial.AddChild(Text(100086, L"pdf"));
  server.Reply(Xml(partial));
  CComPtr<IDispatch> none;
  EXPECT_EQ(kBadResponse, CComQIPtr<IHVQueryColumn>(value)->get_Blob(&none));
  EXPECT_FALSE(none);
}

TEST_F(QueryWireTest, ExternalTablesAreRegisteredAndRemoved) {
  CComQIPtr<IHVQueryExternalDB> tables(CHVQueryExternalDB::CreateForDispatch(connection));
  // VARIANT_BOOL{1} is not VARIANT_TRUE but must be sent as "1" too; only VARIANT_FALSE gives "0".
  for (VARIANT_BOOL oracle : {VARIANT_TRUE, VARIANT_BOOL{1}, VARIANT_FALSE}) {
    server.Reply(Branded(204));
    ASSERT_EQ(S_OK, tables->RegisterTable(CComBSTR(L"Orders"), CComBSTR(L"db1"), CComBSTR(L"sales"), CComBSTR(L""),
                                          CComBSTR(L"ORD"), oracle));
    EXPECT_EQ("POST /hv/%2bHV/query/externaldb", Request());
    // The empty schema is sent as an empty element and not left out, and the elements must come in
    // exactly this order.
    const std::string expected = std::string("<HV:hve-tblname>Orders</HV:hve-tblname>"
                                             "<HV:ext-servername>db1</HV:ext-servername><HV:ext-dbname>sales</HV:ext-dbname>"
                                             "<HV:ext-schema/><HV:ext-table>ORD</HV:ext-table><HV:ext-is-oracle>") +
                                 (oracle ? "1" : "0") + "</HV:ext-is-oracle></HV:external-db>";
    EXPECT_NE(std::string::npos, Last().body.find(expected)) << Last().body;
  }
  server.Reply(Branded(204));
  ASSERT_EQ(S_OK, tables->UnRegisterTable(CComBSTR(L"Orders")));
  EXPECT_EQ("DELETE /hv/%2bHV/query/externaldb", Request());
  // The match starts at the end of the root's opening tag and runs to its closing tag, which
  // proves that the table name is the only thing sent.
  EXPECT_NE(std::string::npos,
            Last().body.find("\"DAV:\"><HV:hve-tblname>Orders</HV:hve-tblname></HV:external-db>"))
      << Last().body;

  CComPtr<IHVQueryExternalDB> alone;
  ASSERT_EQ(S_OK, CHVQueryExternalDB::CreateInstance(&alone));
  const size_t before = Count();
  EXPECT_EQ(static_cast<HRESULT>(0x80040303), alone->UnRegisterTable(CComBSTR(L"Orders")));
  // The missing connection is reported even though the arguments are null as well, and neither
  // call sends a request.
  EXPECT_EQ(static_cast<HRESULT>(0x80040303), alone->RegisterTable(nullptr, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(before, Count());
}

}  // namespace
}  // namespace repoclient::testing
