// The query result batches as the engine writes them: byte for byte the
// general reply writer's document of the same tree, and a text that XML
// cannot carry sent with U+FFFD in its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "wire/date_text.h"
#include "wire/property_dictionary.h"
#include "query/query_reply.h"
#include "reply_trees.h"

namespace localengine {
namespace {

using query::Cell;
using query::OutputColumn;
namespace types = query::types;

// The tree the general writer is given for the same rows.
repoclient::PropVal Tree(const std::vector<OutputColumn>& columns, const std::vector<query::Row>& rows) {
  // AddProperty puts the column's name, type and null flag into attributes, while AddChild adds
  // the value as an element. The value element is added for null cells too.
  repoclient::PropVal result = Element(L"HV:query-result");
  for (const query::Row& row : rows) {
    repoclient::PropVal element = Element(L"HV:srhrow");
    for (size_t c = 0; c < columns.size(); ++c) {
      repoclient::PropVal column = Element(L"HV:srhcol");
      column.AddProperty(TextProperty(L"HV:colname", columns[c].name));
      column.AddProperty(Int32Property(L"HV:coltype", columns[c].type));
      column.AddProperty(Int32Property(L"HV:colisnull", row[c].null ? 1 : 0));
      const Cell& cell = row[c];
      // The column's type alone picks the value element, and for the integer, boolean and date
      // types the cell's integer is read instead of its text. Types without a case, such as
      // kString, go out as HV:colstr.
      switch (columns[c].type) {
        case types::kInt: column.AddChild(Int32Property(L"HV:colint", static_cast<int32_t>(cell.integer))); break;
        case types::kInt8: column.AddChild(Int64Property(L"HV:colint8", cell.integer)); break;
        case types::kBool: column.AddChild(BoolProperty(L"HV:colbool", cell.integer != 0)); break;
        case types::kDate: column.AddChild(DateProperty(L"HV:coldate", cell.integer)); break;
        case types::kDecimal: column.AddChild(TextProperty(L"HV:coldec", cell.text)); break;
        case types::kPath: column.AddChild(TextProperty(L"HV:colpath", cell.text)); break;
        case types::kClob: column.AddChild(TextProperty(L"HV:colclob", cell.text)); break;
        case types::kFileBlob: column.AddChild(TextProperty(L"HV:colblob", cell.text)); break;
        default: column.AddChild(TextProperty(L"HV:colstr", cell.text)); break;
      }
      element.AddChild(std::move(column));
    }
    result.AddChild(std::move(element));
  }
  return result;
}

Cell Int(int64_t v) { return Cell{false, v, ""}; }
Cell Text(std::string t) { return Cell{false, 0, std::move(t)}; }

TEST(QueryReply, BatchesAreTheGeneralWritersDocument) {
  // Dates are written as UTC by both (the tree's dates are read as local
  // time).
  setenv("TZ", "UTC", 1);
  // A changed TZ is sure to reach the C library's local time functions once tzset has read it
  // again.
  tzset();
  repoclient::InitializePropertyMap();
  std::vector<OutputColumn> columns;
  // Column names end up in attributes, so they carry quotes, angle brackets, an ampersand, a tab
  // and line breaks, which need escaping there.
  for (auto [name, type] : std::initializer_list<std::pair<const char*, int32_t>>{
           {"ID", types::kInt}, {"Size \"big\" <&>", types::kInt8}, {"On", types::kBool}, {"When", types::kDate},
           {"Amount", types::kDecimal}, {"PATH", types::kPath}, {"c", types::kClob}, {"b", types::kFileBlob},
           {"Name\tline\nend\r", types::kString}}) {
    OutputColumn c;
    c.name = name;
    c.type = type;
    columns.push_back(c);
  }
  // The values sit where a shortcut would show: 1 << 40 does not fit in 32 bits, 951917100 is 1
  // March 2000, 13:25:00 UTC, and the text mixes markup with two-byte and four-byte UTF-8. The
  // second row has zeros and empty texts that are not null.
  std::vector<query::Row> rows = {
      {Int(-42), Int(int64_t{1} << 40), Int(1), Int(951917100), Text("-12.50"), Text("\\A\\b"), Text("0"), Text("1"),
       Text("a < b & \"c\" \xC3\xA9 \xF0\x9F\x98\x80 \ttab\nline\r")},
      {Int(7), Int(0), Int(0), Int(0), Text(""), Text("\\"), Text("2"), Text("3"), Text("")},
  };
  // The last two arguments are the first row and the most rows to write; 100 is more than there
  // are, so both rows come out.
  const std::string fast = query::ResultBatchXml(columns, rows, 0, 100);
  EXPECT_EQ(XmlDocument(Tree(columns, rows)), fast);
  // A window of the rows.
  EXPECT_EQ(XmlDocument(Tree(columns, {rows[1]})), query::ResultBatchXml(columns, rows, 1, 5));
  // The same rows kept as the engine keeps a result's.
  query::Rows kept(columns.size());
  // Append gives the place for one row's cells, and copy fills it without a bound of its own, so
  // each row must have exactly as many cells as there are columns.
  for (const query::Row& row : rows) std::copy(row.begin(), row.end(), kept.Append());
  EXPECT_EQ(fast, query::ResultBatchXml(columns, kept, 0, 100));
  EXPECT_EQ(query::ResultBatchXml(columns, rows, 1, 1), query::ResultBatchXml(columns, kept, 1, 1));
  // Row 2 lies past the end, so here the two forms must agree on an empty batch.
  EXPECT_EQ(query::ResultBatchXml(columns, rows, 2, 1), query::ResultBatchXml(columns, kept, 2, 1));
}

TEST(QueryReply, DatesAreWrittenAsTheSessionsFormattingWritesThem) {
  // Mostly edges: the first and last second of 29 February 2000, the turn of 1900 and of 2100,
  // both sides of the start of 1601, and the last second of 9999 with the one after it.
  const int64_t cases[] = {0,           1,           -1,          951782400,    951868799,   951917100,
                           68256000000, 4102444800,  -2208988800, -11644473599, -11644473600, -11644473601,
                           253402300799, 253402300800, 1798761599, -62135596800};
  for (int64_t seconds : cases) {
    SCOPED_TRACE(seconds);
    // A FILETIME counts 100 ns steps from 1601, hence the factor and the offset. -11644473600
    // seconds gives exactly 0 ticks, and one second later gives 10000000.
    const int64_t ticks = seconds * 10000000LL + 116444736000000000LL;
    FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
    wchar_t text[40];
    // Zero and negative ticks are not given to the formatter. For them, and wherever it fails, the
    // engine is expected to write the fixed date of 30 December 1899.
    const int n = ticks > 0 ? repoclient::FormatFileTime(text, 40, repoclient::kDateRfc1123, true, ft) : 0;
    const std::string expected = n > 0 ? std::string(text, text + n) : "Sat, 30 Dec 1899 00:00:00 GMT";
    std::string out;
    query::AppendHttpDate(out, seconds);
    EXPECT_EQ(expected, out);
  }
}

TEST(QueryReply, WhatXmlCannotCarryIsReplaced) {
  struct Case {
    std::string in, out;
  };
  // Broken UTF-8 is replaced byte by byte: the three bytes of the surrogate give three U+FFFD and
  // the overlong slash two. A well-formed character that XML forbids, such as U+FFFE, gives a
  // single one. After a stray C3 the following space is kept.
  const Case cases[] = {
      {"a\x01z", "a\xEF\xBF\xBDz"},
      {"bad \xC3 byte", "bad \xEF\xBF\xBD byte"},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},           // U+FFFE
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},   // an overlong "/"
      {"ok \xE2\x82\xAC", "ok \xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    std::string out;
    query::AppendXmlText(out, c.in, false);
    EXPECT_EQ(c.out, out);
  }
  // A null value still has its type's value element.
  OutputColumn date;
  date.name = "D";
  date.type = types::kDate;
  // Cell{} is null by default. A null date is written as the 1899 date, whereas a stored 0 is 1
  // January 1970.
  std::string xml = query::ResultBatchXml({date}, {{Cell{}}}, 0, 1);
  EXPECT_NE(std::string::npos, xml.find("colisnull=\"1\"><HV:coldate>Sat, 30 Dec 1899 00:00:00 GMT</HV:coldate>"))
      << xml;
}

}  // namespace
}  // namespace localengine
