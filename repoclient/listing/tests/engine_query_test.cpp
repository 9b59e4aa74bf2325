// Queries against the local engine: a table of queries over 2,000
// documents with a template of every field type, compared with the rows
// the generator says they must give; every column type of a row; text and
// binary large objects up to the text limit; a 10,000-row result through
// the cursor; injection attempts, answered as query errors that say where,
// with the database unchanged; external tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "engine_world.h"
#include "listing/query.h"
#include "listing/query_lobs.h"
#include "listing/query_result.h"
#include "wire/base64.h"

namespace repoclient::testing {
namespace {

// Documents are numbered from 1 to this. Four digits hold every number, so the order of the names
// is also the order of the numbers, which the expected rows rely on.
constexpr int kDocuments = 2000;
// What ThrowLastError returns for a query the engine refuses. BeginSearch reports the same refusal
// with a different, general code, which Failure checks.
constexpr HRESULT kQueryInvalid = static_cast<HRESULT>(0xC00423BB);

// Days from 1970-01-01 to a Gregorian date, negative before it. The year is counted from March, so
// a leap day is the last day of its year and needs no special case. For 2000-01-01, y becomes
// 1999, era 4, yoe 399 and doy 306, which gives 584388 + 145635 + 99 - 3 + 306 - 719468 = 10957.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down by 399 first to get the era
  // below: -1 gives -400 / 400 = -1 and not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // March counts as month 0. The factor 153 / 5 spreads the 30 and 31 day months: 1 March gives 2
  // / 5 = 0 and 1 April gives 155 / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

// "Tue, 01 Feb 2000" (with `time`, "... 13:45:00 GMT") of seconds since 1970.
std::string WireDate(int64_t seconds, bool time) {
  // 1970-01-01 was a Thursday, so the table starts there and days % 7 is the index. 1 February
  // 2000 is day 10988, which leaves 5, Tue.
  static const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Needs seconds of zero or more: a negative remainder would index before the start of kDays. The
  // callers here pass times from 2000 on.
  int64_t days = seconds / 86400, rest = seconds % 86400;
  // civil from days
  int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
  // The inverse of DaysFromCivil. Day 10988 gives z = 730456, era 4 and doe 146068; then yoe is
  // 399, doy 337 and mp 11, so d is 1, m is 2, and y is 399 + 1600 + 1 = 2000. The final 1 is
  // added because January and February belong to the March-based year before.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9, y = yoe + era * 400 + (m <= 2);
  char text[64];
  if (time)
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[days % 7], int(d), kMonths[m - 1],
                  int(y), int(rest / 3600), int(rest / 60 % 60), int(rest % 60));
  else
    std::snprintf(text, sizeof text, "%s, %02d %s %04d", kDays[days % 7], int(d), kMonths[m - 1], int(y));
  return text;
}

// 10957 days of 86400 seconds, 946684800; the documents' dates and times are counted from here.
const int64_t kEpoch2000 = DaysFromCivil(2000, 1, 1) * 86400;

// What document i holds.
struct Doc {
  // Each value is a function of the document's number alone. FillDocuments writes what these
  // functions give and the tests work out their expected rows from the same functions, so a change
  // here moves both sides, but not the literals in the query texts.
  static std::string Name(int i) {
    char n[16];
    std::snprintf(n, sizeof n, "d%04d", i);
    return n;
  }
  // Documents 500, 1000, 1500 and 2000 have no title; they are the rows the IS NULL query must
  // find.
  static bool HasTitle(int i) { return i % 500 != 0; }
  static const char* Kind(int i) { return i % 3 == 0 ? "red" : i % 3 == 1 ? "green" : "blue"; }
  // Multiples of one half are exact in binary and have at most one decimal, so writing them with
  // one decimal loses nothing.
  static double Amount(int i) { return i * 1.5; }
  static int64_t Due(int i) { return kEpoch2000 + int64_t{i} * 86400; }
  static int64_t Stamp(int i) { return kEpoch2000 + int64_t{i} * 3600; }
  // Seconds since midnight. Document 2000 gives 14000, so no time wraps round to the next day, and
  // documents 1 to 8 lie in the first minute.
  static int At(int i) { return i * 7 % 86400; }
  // Low byte, high byte, a zero and 0xFF: document 42 gives 2A 00 00 FF. The zeros show whether a
  // reader cuts the data as if it were text, and 0xFF is not valid in UTF-8.
  static std::string Data(int i) { return std::string{char(i & 0xFF), char(i >> 8), '\0', '\xFF'}; }
};

// The encoder hands out a buffer that the caller must release with free, so the text is copied
// first. If no text is set, the result is an empty string.
std::string Base64(const std::string& bytes) {
  char* text = nullptr;
  Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &text);
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

class QueriesAgainstEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {}
  void SetUp() override {
    std::string out;
    ASSERT_TRUE(world.Start(&out)) << out;
    docs = world.NewFolder(world.root, L"Docs");
    ASSERT_TRUE(docs);
    // The folder is the documents' parent, and its row also supplies the repository for the rows
    // FillDocuments writes.
    CComQIPtr<IHVEntry>(docs)->get_ID(&docsId);
  }

  // The 2,000 documents with their template and field values, written
  // straight into the engine's database.
  void FillDocuments() {
    // A second connection to the file the running engine uses. The busy timeout lets it wait up to
    // ten seconds for a lock the engine holds where it would otherwise fail at once.
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((world.folder.path() / "engine.db").c_str(), &db));
    sqlite3_busy_timeout(db, 10000);
    auto exec = [&](const std::string& sql) {
      char* error = nullptr;
      EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error)) << (error ? error : "") << sql;
      sqlite3_free(error);
    };
    // One transaction round everything: the engine sees either no documents or the complete set,
    // and about 20,000 inserts need one commit instead of one each.
    exec("BEGIN");
    exec("INSERT INTO fields(repository, name, type, maxlength) SELECT repository, f.name, f.type, 0 FROM entries, "
         "(SELECT 'Title' AS name, 'S' AS type UNION ALL SELECT 'Kind', 'L' UNION ALL SELECT 'Amount', 'N' "
         "UNION ALL SELECT 'Count', 'I' UNION ALL SELECT 'Small', 'H' UNION ALL SELECT 'Due', 'D' "
         "UNION ALL SELECT 'Stamp', 'A' UNION ALL SELECT 'At', 'T' UNION ALL SELECT 'Data', 'B') f WHERE entries.id = " +
         std::to_string(docsId));
    exec("INSERT INTO templates(repository, name) SELECT repository, 'Invoice' FROM entries WHERE id = " +
         std::to_string(docsId));
    // Pairs every template with every field, which suits this database because it has the one
    // template just made. The field's id also serves as its position, so the fields keep the order
    // in which they were inserted.
    exec("INSERT INTO template_fields(template, position, field) SELECT t.id, f.id, f.id FROM templates t, fields f");
    sqlite3_stmt* entry = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO entries(repository, parent, name, type, guid, created, modified) "
                       "SELECT repository, ?, ?, -2, ?, ?, ? FROM entries WHERE id = ?",
                       -1, &entry, nullptr);
    // The field is looked up by name inside the INSERT. A name that matches no field inserts
    // nothing and still ends with SQLITE_DONE, so the names in the values below must match the
    // fields made above exactly.
    sqlite3_stmt* value = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO entry_field_values(entry, field, position, value) "
                       "SELECT ?, id, 0, ? FROM fields WHERE name = ?",
                       -1, &value, nullptr);
    for (int i = 1; i <= kDocuments; ++i) {
      std::string name = Doc::Name(i), guid = "g-" + name;
      sqlite3_bind_int64(entry, 1, docsId);
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the statement does not depend on
      // strings that end with this pass of the loop.
      sqlite3_bind_text(entry, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(entry, 3, guid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(entry, 4, 1000000 + i);
      sqlite3_bind_int64(entry, 5, 1000000 + i);
      sqlite3_bind_int64(entry, 6, docsId);
      ASSERT_EQ(SQLITE_DONE, sqlite3_step(entry));
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(entry);
      // Must be read before the field values go in, since each of those inserts changes the
      // connection's last row id.
      const int64_t id = sqlite3_last_insert_rowid(db);
      char amount[32], at[16];
      std::snprintf(amount, sizeof amount, "%.1f", Doc::Amount(i));
      std::snprintf(at, sizeof at, "%02d:%02d:%02d", Doc::At(i) / 3600, Doc::At(i) / 60 % 60, Doc::At(i) % 60);
      std::vector<std::pair<const char*, std::string>> values = {
          {"Kind", Doc::Kind(i)},
          {"Amount", amount},
          {"Count", std::to_string(i * 1000)},
          {"Small", std::to_string(i % 100)},
          {"Due", WireDate(Doc::Due(i), false)},
          {"Stamp", WireDate(Doc::Stamp(i), true)},
          {"At", at},
          {"Data", Base64(Doc::Data(i))}};
      // A document without a title gets no row at all, not an empty text, and that is what the
      // engine must report as NULL.
      if (Doc::HasTitle(i)) values.push_back({"Title", "Doc " + std::to_string(i)});
      for (const auto& [field, text] : values) {
        sqlite3_bind_int64(value, 1, id);
        sqlite3_bind_text(value, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        // The field names are string literals that outlive the statement, so SQLite may keep the
        // pointer and need not copy.
        sqlite3_bind_text(value, 3, field, -1, SQLITE_STATIC);
        ASSERT_EQ(SQLITE_DONE, sqlite3_step(value));
        sqlite3_reset(value);
      }
    }
    // Statements are finalized before the close, because sqlite3_close refuses a connection that
    // still has some open.
    sqlite3_finalize(entry);
    sqlite3_finalize(value);
    exec("INSERT INTO entry_templates(entry, template) SELECT e.id, t.id FROM entries e, templates t WHERE e.type = -2");
    exec("COMMIT");
    sqlite3_close(db);
  }

  CComQIPtr<IHVQuery> NewQuery(const std::wstring& command) {
    CComPtr<IDispatch> created;
    EXPECT_EQ(S_OK, CComQIPtr<IHVDatabase>(world.repository)->CreateQuery(&created));
    CComQIPtr<IHVQuery> q(created);
    q->put_Command(CComBSTR(command.c_str()));
    return q;
  }

  // The finished result of `command`.
  CComQIPtr<IHVQueryResult> Run(const std::wstring& command, CComQIPtr<IHVQuery>* query = nullptr) {
    CComQIPtr<IHVQuery> q = NewQuery(command);
    EXPECT_EQ(S_OK, q->BeginSearch(VARIANT_FALSE));
    CComPtr<IDispatch> result;
    EXPECT_EQ(S_OK, q->GetResult(&result));
    // Hands the query itself to a caller that needs it after the result, such as the test that
    // cancels it.
    if (query) *query = q;
    return CComQIPtr<IHVQueryResult>(result);
  }

  // The texts of the result's first column, row by row.
  std::vector<std::string> Names(const std::wstring& command) {
    std::vector<std::string> names;
    CComQIPtr<IHVQueryResult> result = Run(command);
    // Without a result the list is empty; the failed call has already been recorded in Run.
    if (!result) return names;
    VARIANT_BOOL more = VARIANT_FALSE;
    // The end of the rows is S_OK with more false. A failing Next stops the loop too, so an error
    // in the middle shows up as missing rows.
    while (result->Next(&more) == S_OK && more) {
      CComPtr<IDispatch> column;
      result->GetColumnByIndex(1, &column);
      CComBSTR text;
      CComQIPtr<IHVQueryColumn>(column)->get_String(&text);
      // Narrows each character to a char, which keeps the text intact for the ASCII names used
      // here.
      names.emplace_back(text.m_str, text.m_str + text.Length());
    }
    return names;
  }

  // The error a query gives: its code and message.
  std::pair<HRESULT, std::wstring> Failure(const std::wstring& command) {
    CComQIPtr<IHVQuery> q = NewQuery(command);
    // The refusal must come from BeginSearch itself; the status and ThrowLastError then give the
    // details.
    EXPECT_EQ(static_cast<HRESULT>(0x8004030D), q->BeginSearch(VARIANT_TRUE)) << std::string(command.begin(), command.end());
    Search_Status status{};
    q->UpdateSearchStatus(&status);
    EXPECT_EQ(SEARCH_STATUS_OTHER_ERROR, status);
    // Clears the thread's error object, so the message read below can come from ThrowLastError
    // alone and not be left over from BeginSearch.
    SetErrorInfo(0, nullptr);
    HRESULT hr = q->ThrowLastError();
    std::wstring message;
    CComPtr<IErrorInfo> info;
    // GetErrorInfo returns S_FALSE when there is no error object, so the test is for S_OK; the
    // message then stays empty.
    if (GetErrorInfo(0, &info) == S_OK && info) {
      CComBSTR text;
      info->GetDescription(&text);
      if (text.m_str) message = text.m_str;
    }
    return {hr, message};
  }

  EngineWorld world;
  CComQIPtr<IHVFolder> docs;
  LONG docsId = 0;
};

TEST_F(QueriesAgainstEngine, ATableOfQueriesGivesTheExpectedRows) {
  FillDocuments();
  struct Case {
    const wchar_t* query;
    // Says whether document i belongs in the result, worked out from Doc without the engine.
    // Matches are collected in rising number, so a query's sort key must rise with the number, or
    // fall with it where descending is set.
    std::function<bool(int)> match;
    bool descending = false;  // the rows in falling document order
    size_t limit = 0;
  };
  // Some worked rows. Amount between 10 and 20.5 takes documents 7 (10.5) to 13 (19.5), since 14
  // gives 21. Stamp after 1 March means more than 60 * 24 = 1440 hours, so with the Count bound it
  // is 1441 to 1500. A time alone is compared as a time on 1899-12-30, day zero of the DATE type.
  // In the query with doubled quotes the whole of ' OR '1'='1 is one text, which no document has
  // as its name.
  const Case cases[] = {
      {L"SELECT NAME FROM DOCUMENTS WHERE Count >= 1990000 ORDER BY NAME", [](int i) { return i >= 1990; }},
      {L"SELECT NAME FROM DOCUMENTS WHERE Kind = 'red' AND Small < 10 ORDER BY NAME",
       [](int i) { return i % 3 == 0 && i % 100 < 10; }},
      {L"select name from documents where Amount between 10 and 20.5 order by Amount desc",
       [](int i) { return Doc::Amount(i) >= 10 && Doc::Amount(i) <= 20.5; }, true},
      {L"SELECT NAME FROM DOCUMENTS WHERE Due >= DATE '2005-06-01' AND Due < DATE '2005-07-01' ORDER BY Due",
       [](int i) { return Doc::Due(i) >= DaysFromCivil(2005, 6, 1) * 86400 && Doc::Due(i) < DaysFromCivil(2005, 7, 1) * 86400; }},
      {L"SELECT NAME FROM DOCUMENTS WHERE Title LIKE 'Doc 1_5' ORDER BY NAME",
       [](int i) { return i >= 105 && i <= 195 && i % 10 == 5; }},
      {L"SELECT NAME FROM DOCUMENTS WHERE Kind IN ('green', 'blue') AND NOT (Small <> 5) ORDER BY ID DESC",
       [](int i) { return i % 3 != 0 && i % 100 == 5; }, true},
      {L"SELECT NAME FROM DOCUMENTS WHERE Title IS NULL ORDER BY NAME", [](int i) { return !Doc::HasTitle(i); }},
      {L"SELECT NAME FROM DOCUMENTS ORDER BY Stamp DESC LIMIT 3", [](int i) { return i > kDocuments - 3; }, true, 3},
      {L"SELECT NAME FROM DOCUMENTS WHERE At < DATE '1899-12-30 00:01:00' ORDER BY NAME",
       [](int i) { return Doc::At(i) < 60; }},
      {L"SELECT NAME FROM ENTRIES WHERE name = 'd0007' OR ID = -1", [](int i) { return i == 7; }},
      {L"SELECT NAME FROM DOCUMENTS WHERE Stamp > DATE '2000-03-01' AND Count <= 1500000 AND TEMPLATE = 'Invoice' "
       L"AND PARENTID IS NOT NULL ORDER BY [Count]",
       [](int i) { return Doc::Stamp(i) > DaysFromCivil(2000, 3, 1) * 86400 && i <= 1500; }},
      {L"SELECT NAME FROM DOCUMENTS WHERE NAME = ''' OR ''1''=''1'", [](int) { return false; }},
      {L"SELECT NAME FROM FOLDERS", [](int) { return false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query, c.query + wcslen(c.query)));
    std::vector<std::string> expected;
    for (int i = 1; i <= kDocuments; ++i)
      if (c.match(i)) expected.push_back(Doc::Name(i));
    if (c.descending) std::reverse(expected.begin(), expected.end());
    // The cut comes after the reversal because LIMIT takes rows from the front of the sorted
    // result. The minimum keeps resize from padding a short list with empty names.
    if (c.limit) expected.resize(std::min(expected.size(), c.limit));
    std::vector<std::string> got = Names(c.query);
    // The predicates speak of documents and cannot describe a folder, so this expectation is set
    // by hand. The root is not among the rows.
    if (std::wstring(c.query) == L"SELECT NAME FROM FOLDERS") expected = {"Docs"};
    EXPECT_EQ(expected, got);
  }
}

TEST_F(QueriesAgainstEngine, EveryColumnTypeAndItsLargeObjects) {
  FillDocuments();
  CComQIPtr<IHVQueryResult> result = Run(
      L"SELECT ID, NAME, PATH, CREATED, INDEXED, SIZE, Title, Amount, Count, Small, Due, Stamp, At, "
      L"CLOB(Title) AS TitleText, Data, CONTENT FROM DOCUMENTS WHERE NAME = 'd0042'");
  ASSERT_TRUE(result);
  // In the order of the SELECT list. Count, a field of type I, comes as a 64-bit integer, while
  // Small, of type H, comes as a plain one. At, a time alone, is still a date column.
  const Query_Data_Type types[] = {QUERY_DATA_TYPE_INT,  QUERY_DATA_TYPE_STRING, QUERY_DATA_TYPE_PATH,
                                   QUERY_DATA_TYPE_DATE, QUERY_DATA_TYPE_BOOL,   QUERY_DATA_TYPE_INT8,
                                   QUERY_DATA_TYPE_STRING, QUERY_DATA_TYPE_DECIMAL, QUERY_DATA_TYPE_INT8,
                                   QUERY_DATA_TYPE_INT,  QUERY_DATA_TYPE_DATE,   QUERY_DATA_TYPE_DATE,
                                   QUERY_DATA_TYPE_DATE, QUERY_DATA_TYPE_CLOB,   QUERY_DATA_TYPE_BLOB,
                                   QUERY_DATA_TYPE_BLOB};
  LONG count = 0;
  result->get_ColumnCount(&count);
  // Fatal, because the loop below uses the column count as an index into types.
  ASSERT_EQ(static_cast<LONG>(std::size(types)), count);
  for (LONG i = 1; i <= count; ++i) {
    Query_Data_Type type{};
    result->GetColumnTypeByIndex(i, &type);
    EXPECT_EQ(types[i - 1], type) << i;
  }
  VARIANT_BOOL more = VARIANT_FALSE;
  ASSERT_EQ(S_OK, result->Next(&more));
  ASSERT_EQ(VARIANT_TRUE, more);
  // Gives the column of the row the result stands on, so it works only after the Next above has
  // moved to the first row.
  auto column = [&](const wchar_t* name) {
    CComPtr<IDispatch> c;
    EXPECT_EQ(S_OK, result->GetColumnByName(CComBSTR(name), &c)) << name;
    return CComQIPtr<IHVQueryColumn>(c);
  };
  auto text = [&](const wchar_t* name) {
    CComBSTR t;
    EXPECT_EQ(S_OK, column(name)->get_String(&t)) << name;
    return std::wstring(t.m_str ? t.m_str : L"");
  };
  EXPECT_EQ(L"d0042", text(L"NAME"));
  EXPECT_EQ(L"\\Docs\\d0042", text(L"PATH"));
  EXPECT_EQ(L"Doc 42", text(L"Title"));
  // 42 * 1.5, with the decimal that was stored: the text of a decimal is not shortened to 63.
  EXPECT_EQ(L"63.0", text(L"Amount"));
  EXPECT_EQ(L"42000", text(L"Count"));
  EXPECT_EQ(L"42", text(L"Small"));
  VARIANT_BOOL isNull = VARIANT_FALSE;
  // The documents were written without content, so both the size and the content are NULL, not
  // zero or empty.
  column(L"SIZE")->get_IsNull(&isNull);
  EXPECT_EQ(VARIANT_TRUE, isNull);
  column(L"CONTENT")->get_IsNull(&isNull);
  EXPECT_EQ(VARIANT_TRUE, isNull);
  DATE due = 0, stamp = 0;
  EXPECT_EQ(S_OK, column(L"Due")->get_Date(&due));
  EXPECT_EQ(S_OK, column(L"Stamp")->get_Date(&stamp));
  // A DATE counts in days. Due is 42 days after 1 January 2000 and Stamp 42 hours, or 1.75 days,
  // so they are 40.25 apart; the tolerance, about a tenth of a second, allows for rounding.
  EXPECT_NEAR(42.0 - 42.0 / 24, due - stamp, 1e-6);

  CComPtr<IDispatch> clob;
  ASSERT_EQ(S_OK, column(L"TitleText")->get_Clob(&clob));
  CComBSTR clobText;
  CComQIPtr<IHVQueryClob>(clob)->get_Text(&clobText);
  EXPECT_STREQ(L"Doc 42", clobText);

  CComPtr<IDispatch> blob;
  ASSERT_EQ(S_OK, column(L"Data")->get_Blob(&blob));
  CComQIPtr<IHVQueryBlob> stream(blob);
  ASSERT_EQ(S_OK, stream->Open());
  CComVariant data;
  // Asks for more than there is: the array must come back with the four bytes held and not be
  // filled up to 100.
  ASSERT_EQ(S_OK, stream->ReadData(100, &data));
  // An array's upper bound is its last index, so its length is one more; starting at -1 makes a
  // bound that could not be read count as no bytes.
  LONG upper = -1;
  SafeArrayGetUBound(data.parray, 1, &upper);
  EXPECT_EQ(Doc::Data(42), std::string(static_cast<const char*>(data.parray->pvData), static_cast<size_t>(upper + 1)));
  stream->Close();

  // Null values of every kind still read (the folder has no field values).
  CComQIPtr<IHVQueryResult> nulls = Run(L"SELECT Due, Count, Small, Title, Amount FROM FOLDERS");
  ASSERT_EQ(S_OK, nulls->Next(&more));
  ASSERT_EQ(VARIANT_TRUE, more);
  for (LONG i = 1; i <= 5; ++i) {
    CComPtr<IDispatch> c;
    ASSERT_EQ(S_OK, nulls->GetColumnByIndex(i, &c));
    CComQIPtr<IHVQueryColumn>(c)->get_IsNull(&isNull);
    EXPECT_EQ(VARIANT_TRUE, isNull) << i;
  }

  // A text large object of exactly the limit (with its byte-order mark),
  // and one character more.
  for (int extra : {0, 1}) {
    // The limit is 0x100000 = 1048576 bytes at two bytes a character. 524287 characters and the
    // two bytes of the mark fill it exactly; one more character makes 1048578.
    std::string big(0x100000 / 2 - 1 + extra, 'x');
    // A first letter unlike the rest lets the last check tell the text's own start from a
    // byte-order mark left in front of it.
    big[0] = 'Q';
    EXPECT_EQ("", world.Sql("UPDATE entry_field_values SET value = '" + big +
                            "' WHERE field = (SELECT id FROM fields WHERE name = 'Title') AND entry = "
                            "(SELECT id FROM entries WHERE name = 'd0042')"));
    CComQIPtr<IHVQueryResult> large = Run(L"SELECT CLOB(Title) FROM DOCUMENTS WHERE NAME = 'd0042'");
    ASSERT_EQ(S_OK, large->Next(&more));
    CComPtr<IDispatch> value;
    large->GetColumnByIndex(1, &value);
    CComPtr<IDispatch> object;
    if (extra) {
      // The row and its column can still be fetched; the text past the limit is refused when the
      // object is asked for.
      EXPECT_EQ(static_cast<HRESULT>(0x80040375), CComQIPtr<IHVQueryColumn>(value)->get_Clob(&object));
      continue;
    }
    ASSERT_EQ(S_OK, CComQIPtr<IHVQueryColumn>(value)->get_Clob(&object));
    LONG length = 0;
    CComQIPtr<IHVQueryClob>(object)->get_Length(&length);
    // The length counts characters and leaves out the mark: 524287.
    EXPECT_EQ(static_cast<LONG>(big.size()), length);
    CComBSTR all;
    CComQIPtr<IHVQueryClob>(object)->get_Text(&all);
    EXPECT_EQ(L'Q', all.m_str[0]);
  }
}

TEST_F(QueriesAgainstEngine, TenThousandRowsThroughTheCursor) {
  CComQIPtr<IHVFolder> big = world.NewFolder(world.root, L"Big");
  ASSERT_EQ("", world.Fill(big, 10000));
  LONG bigId = 0;
  CComQIPtr<IHVEntry>(big)->get_ID(&bigId);
  CComQIPtr<IHVQueryResult> result =
      Run(L"SELECT ID, NAME FROM ENTRIES WHERE PARENTID = " + std::to_wstring(bigId) + L" ORDER BY NAME");
  ASSERT_TRUE(result);
  VARIANT_BOOL more = VARIANT_FALSE;
  LONG previous = 0;
  int rows = 0;
  wchar_t expected[16];
  while (result->Next(&more) == S_OK && more) {
    ++rows;
    CComPtr<IDispatch> id, name;
    result->GetColumnByIndex(1, &id);
    result->GetColumnByIndex(2, &name);
    LONG value = 0;
    CComQIPtr<IHVQueryColumn>(id)->get_Int(&value);
    // Fill's entries must have ids that rise with their names, so in name order a repeated or
    // misplaced row breaks this check, and a skipped one breaks the name check below.
    ASSERT_GT(value, previous);
    previous = value;
    CComBSTR text;
    CComQIPtr<IHVQueryColumn>(name)->get_String(&text);
    std::swprintf(expected, 16, L"e%06d", rows);
    ASSERT_STREQ(expected, text);
  }
  EXPECT_EQ(10000, rows);
  // Asking again past the end is no error: the cursor stays there and reports no more rows.
  EXPECT_EQ(S_OK, result->Next(&more));
  EXPECT_EQ(VARIANT_FALSE, more);
}

TEST_F(QueriesAgainstEngine, AResultPastTheRowBoundIsRefused) {
  CComQIPtr<IHVFolder> big = world.NewFolder(world.root, L"Big");
  // One row more than the bound, the smallest folder whose full result is refused.
  ASSERT_EQ("", world.Fill(big, 100001));
  LONG bigId = 0;
  CComQIPtr<IHVEntry>(big)->get_ID(&bigId);
  const std::wstring all = L"SELECT ID FROM ENTRIES WHERE PARENTID = " + std::to_wstring(bigId);
  auto [hr, message] = Failure(all);
  EXPECT_EQ(kQueryInvalid, hr);
  EXPECT_NE(std::wstring::npos, message.find(L"more than 100000 rows")) << std::string(message.begin(), message.end());
  // The same folder passes with exactly 100000 rows asked for, so the bound is on the rows of the
  // result and not on the entries that match.
  CComQIPtr<IHVQuery> limited = NewQuery(all + L" LIMIT 100000");
  EXPECT_EQ(S_OK, limited->BeginSearch(VARIANT_TRUE));
}

TEST_F(QueriesAgainstEngine, InjectionAttemptsAreQueryErrorsAndChangeNothing) {
  FillDocuments();
  // Sums up the database as one text, read through a connection of its own and not through the
  // engine. The table count changes if a table is dropped or added, the row counts if rows come or
  // go, and the last query lists the names of the entries that are not documents.
  auto state = [&] {
    std::string out;
    sqlite3* db = nullptr;
    sqlite3_open((world.folder.path() / "engine.db").c_str(), &db);
    for (const char* sql : {"SELECT count(*) FROM sqlite_master", "SELECT count(*) FROM entries",
                            "SELECT count(*) FROM accounts", "SELECT count(*) FROM entry_field_values",
                            "SELECT group_concat(name) FROM entries WHERE type <> -2"}) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
      // group_concat over no rows gives NULL, which must not be added to a string as a pointer.
      if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0)) out += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      out += ";";
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return out;
  };
  const std::string before = state();
  struct Case {
    const wchar_t* query;
    const wchar_t* where;  // the message's place and reason
  };
  // Places count characters from 1: "SELECT ID FROM " is 15 long, so the table's name is at 16.
  // Tables that do exist in the database, such as accounts, get the same answer as unknown ones,
  // because names are looked up among the query language's own tables. Comment marks, double
  // quotes and UNION are not part of that language.
  const Case cases[] = {
      {L"SELECT ID FROM DOCUMENTS WHERE NAME = 'x'; DROP TABLE entries", L"at 42: unexpected ';'"},
      {L"SELECT ID FROM DOCUMENTS WHERE NAME = 'x' OR 1=1 --", L"at 50: unexpected '-' after the query"},
      {L"SELECT ID FROM DOCUMENTS /* comment */", L"at 26: unexpected '/'"},
      {L"SELECT ID FROM accounts", L"at 16: no table named 'accounts'"},
      {L"SELECT ID FROM sqlite_master", L"at 16: no table named 'sqlite_master'"},
      {L"SELECT sqlite_version() FROM ENTRIES", L"at 22: expected FROM, found '('"},
      {L"SELECT [x'); DROP TABLE entries; --] FROM ENTRIES", L"at 8: no system column or template field named"},
      {L"SELECT ID FROM ENTRIES WHERE NAME = \"x\"", L"at 37: unexpected '\"'"},
      {L"SELECT ID FROM ENTRIES WHERE NAME = 'unclosed", L"at 37: the text has no closing quote"},
      {L"SELECT ID FROM ENTRIES WHERE ID = 'one'", L"at 35: expected a number for this column"},
      {L"SELECT ID FROM ENTRIES WHERE load_extension = 1", L"at 30: no system column or template field named"},
      {L"SELECT PATH FROM ENTRIES WHERE PATH = 'x'", L"at 32: this column can only be selected"},
      {L"SELECT ID FROM ENTRIES UNION SELECT hash FROM accounts", L"at 24: unexpected 'UNION' after the query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query, c.query + wcslen(c.query)));
    auto [hr, message] = Failure(c.query);
    EXPECT_EQ(kQueryInvalid, hr);
    // Looks for the text anywhere in the message, so wording before or after the place and reason
    // is free to change.
    EXPECT_NE(std::wstring::npos, message.find(c.where)) << std::string(message.begin(), message.end());
  }
  EXPECT_EQ(before, state());
}

TEST_F(QueriesAgainstEngine, OperationsEndAndExternalTablesAreRegistered) {
  // A cancelled query's result is gone on the server; an ended one's id
  // is unknown to it.
  CComQIPtr<IHVQuery> q;
  // CComPtr overloads the address-of operator to give the raw interface pointer, so std::addressof
  // is needed to pass the address of the smart pointer itself.
  CComQIPtr<IHVQueryResult> result = Run(L"SELECT ID FROM ENTRIES", std::addressof(q));
  ASSERT_TRUE(result);
  ASSERT_EQ(S_OK, q->Cancel());
  Search_Status status{};
  q->get_SearchStatus(&status);
  EXPECT_EQ(SEARCH_STATUS_CANCELED, status);
  VARIANT_BOOL more = VARIANT_FALSE;
  // The client still holds the result object, but reading on must fail and not look like a normal
  // end of the rows.
  EXPECT_TRUE(FAILED(result->Next(&more)));

  CComPtr<IDispatch> object;
  ASSERT_EQ(S_OK, CComQIPtr<IHVDatabase>(world.repository)->get_QueryExternalDB(&object));
  CComQIPtr<IHVQueryExternalDB> tables(object);
  ASSERT_EQ(S_OK, tables->RegisterTable(CComBSTR(L"Orders"), CComBSTR(L"db1.example"), CComBSTR(L"sales"),
                                        CComBSTR(L"dbo"), CComBSTR(L"ORD"), VARIANT_TRUE));
  // A registered name is recognised, so the refusal names the database server instead of saying
  // that there is no such table.
  auto [hr, message] = Failure(L"SELECT ID FROM Orders");
  EXPECT_EQ(kQueryInvalid, hr);
  EXPECT_NE(std::wstring::npos, message.find(L"'Orders' is registered, but its database server 'db1.example'"));
  ASSERT_EQ(S_OK, tables->UnRegisterTable(CComBSTR(L"Orders")));
  // Once the registration is gone, the same query gets the answer for an unknown name, so nothing
  // of it is kept for later queries.
  EXPECT_NE(std::wstring::npos, Failure(L"SELECT ID FROM Orders").second.find(L"no table named 'Orders'"));
  // Removing it a second time is an error and is not passed over in silence.
  EXPECT_EQ(static_cast<HRESULT>(0xC0042329), tables->UnRegisterTable(CComBSTR(L"Orders")));
}

}  // namespace
}  // namespace repoclient::testing
