// A query result's batch read straight from its bytes against the same
// batch read through the general XML reader and its record tree: for every
// document, plain or not, well-formed or not, both roads give the same
// rows, the same values and the same failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../../entries/tests/wire_test_support.h"
#include "../src/query_rows.h"
#include "wire/com_errors.h"
#include "wire/prop_val_reader.h"
#include "wire/property_dictionary.h"
#include "wire/xml_reply_writer.h"

namespace repoclient::testing {
namespace {

// What one road made of a document, in a form that can be compared whole: the cells as text, the
// failure code, and whether the bytes were read directly. Rows read before a failure stay in it.
struct Outcome {
  std::vector<std::vector<std::wstring>> rows;  // each cell: name|type|null|value
  HRESULT error = S_OK;
  bool plain = false;
};

// Writes a cell as one string that includes the variant type, so an i4 5 and an i8 5 count as
// different. Dates are printed with 17 significant digits, enough to tell any two doubles apart,
// so even a difference in the last bit shows.
std::wstring Describe(const CComBSTR& name, const QueryCell& cell) {
  wchar_t value[128] = L"";
  switch (cell.value.vt) {
    case VT_I4: std::swprintf(value, 128, L"i4 %d", static_cast<int>(cell.value.lVal)); break;
    case VT_I8: std::swprintf(value, 128, L"i8 %lld", static_cast<long long>(cell.value.llVal)); break;
    case VT_DATE: std::swprintf(value, 128, L"date %.17g", cell.value.date); break;
    case VT_BOOL: std::swprintf(value, 128, L"bool %d", static_cast<int>(cell.value.boolVal)); break;
    // Left to the end, because a text can be longer than this buffer; it is copied there by its
    // BSTR length, so an embedded zero does not cut it.
    case VT_BSTR: break;
    default: std::swprintf(value, 128, L"vt %d", static_cast<int>(cell.value.vt)); break;
  }
  std::wstring out = std::wstring(name.m_str ? name.m_str : L"(null)", name.Length()) + L"|" +
                     std::to_wstring(cell.type) + L"|" + std::to_wstring(cell.isNull) + L"|" + value;
  if (cell.value.vt == VT_BSTR)
    out += L"text " + std::wstring(cell.value.bstrVal ? cell.value.bstrVal : L"(null)", SysStringLen(cell.value.bstrVal));
  return out;
}

// Runs after a failure as well, so the rows read by then are part of the comparison. A row without
// cells gives an empty vector and still counts.
void Collect(QueryRows& rows, Outcome& out) {
  for (size_t r = 0; r < rows.RowCount(); ++r) {
    std::vector<std::wstring>& row = out.rows.emplace_back();
    for (QueryCell* cell = rows.RowBegin(r); cell != rows.RowEnd(r); ++cell) row.push_back(Describe(rows.NameOf(*cell), *cell));
  }
}

// ReadBatch tells by its result whether the rows came straight from the bytes; on false they were
// still read, and are collected just the same. When it throws, `plain` keeps its false.
Outcome ReadFromBytes(const std::string& body) {
  // The static runs InitializePropertyMap once, on the first call; the comma expression only gives
  // the variable a value to hold.
  static const bool dictionary = (InitializePropertyMap(), true);
  (void)dictionary;
  Outcome out;
  QueryRows rows;
  try {
    out.plain = rows.ReadBatch(body);
  } catch (HRESULT hr) {
    out.error = hr;
  }
  Collect(rows, out);
  return out;
}

// The general road alone: the record tree of the reply, its rows.
Outcome ReadThroughTheTree(const std::string& body) {
  static const bool dictionary = (InitializePropertyMap(), true);
  (void)dictionary;
  Outcome out;
  QueryRows rows;
  try {
    PropValReader reader;
    // The whole body goes in as the last piece, Finish ends the document and TakeResult then hands
    // over the tree, in that order.
    reader.ParseLast(body.data(), body.size());
    reader.Finish();
    std::shared_ptr<PropVal> tree = reader.TakeResult();
    // A root other than the query result is a bad reply. Children that are not rows are passed
    // over below, and a root without children may have no list to walk.
    if (!tree || tree->id != 100846) throw static_cast<HRESULT>(0x8004030D);
    if (tree->children)
      for (const PropVal& row : *tree->children)
        if (row.id == 100841) rows.ReadRecord(row);
  } catch (HRESULT hr) {
    out.error = hr;
  }
  Collect(rows, out);
  return out;
}

const std::string kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
const std::string kRoot = R"(<HV:query-result xmlns:HV="http://www.halvorn.com/namespaces/cr/" xmlns:D="DAV:">)";
const std::string kEnd = "</HV:query-result>";

// Builds one column element; empty text gives the short form of the value element. Name and text
// go in as they are, so a case has to write its own character references and can also put in
// markup that is not well-formed.
std::string Cell(const std::string& name, int type, const std::string& element, const std::string& text,
                 int isNull = 0) {
  std::string value = text.empty() ? "<HV:" + element + "/>" : "<HV:" + element + ">" + text + "</HV:" + element + ">";
  return "<HV:srhcol colname=\"" + name + "\" coltype=\"" + std::to_string(type) + "\" colisnull=\"" +
         std::to_string(isNull) + "\">" + value + "</HV:srhcol>";
}

std::string Row(const std::string& cells) { return "<HV:srhrow>" + cells + "</HV:srhrow>"; }

std::string Doc(const std::string& rows) { return kDeclaration + kRoot + rows + kEnd; }

// Twelve cells of different kinds, among them an integer beyond 32 bits and a null cell with empty
// text. A later test checks for the number twelve.
const std::string kTypical =
    Cell("ID", 1, "colint", "42") + Cell("NAME", 5, "colstr", "Report 7") +
    Cell("CREATED", 7, "coldate", "Thu, 01 Jan 2026 10:00:00 GMT") + Cell("FLAG", 4, "colbool", "T") +
    Cell("SIZE", 2, "colint8", "-9000000000") + Cell("PRICE", 3, "coldec", "12.50") +
    Cell("PATH", 10, "colpath", "\\Big\\Report 7") + Cell("BODY", 11, "colclob", "3") +
    Cell("FILE", 12, "colblob", "4") + Cell("WHO", 9, "coltrustee", "ann") + Cell("SID", 21, "colsid", "S-1-5") +
    Cell("EMPTY", 5, "colstr", "", 1);

struct Case {
  const char* what;
  std::string body;
  bool plain;  // read from its bytes (when it reads without failure)
};

TEST(QueryRows, BothRoadsGiveTheSameRowsAndFailures) {
  // Cases marked false leave the plain form, by comments, CDATA, carriage returns, other prefixes
  // or broken markup. A failing value such as "abc" is marked true, but there the flag is not
  // compared. Two edits count bytes: the extra attribute goes in at 10, just after the column's
  // tag name, and 12 is the length of the end tag being replaced. The control character is split
  // from the "b" after it, which would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"the form servers write", Doc(Row(kTypical) + Row(kTypical)), true},
      {"no declaration", kRoot + Row(kTypical) + kEnd, true},
      {"a declaration without encoding", R"(<?xml version="1.0"?>)" + kRoot + Row(kTypical) + kEnd, true},
      {"references in texts and names",
       Doc(Row(Cell("a&lt;b&quot;", 5, "colstr", "x &amp; y &lt;z&gt; &#233;&#x1F600; &apos;q&apos;") +
               Cell("N", 1, "colint", "&#55;"))),
       true},
      {"white space between elements and inside tags",
       kDeclaration + "\n" + R"(<HV:query-result  xmlns:HV='http://www.halvorn.com/namespaces/cr/' >)" +
           "\n <HV:srhrow>\n  <HV:srhcol coltype='1' colisnull = '0' colname='ID' >\n   <HV:colint >5</HV:colint >\n"
           "  </HV:srhcol >\n </HV:srhrow >\n" + kEnd + "\n",
       true},
      {"tabs and line feeds in a text", Doc(Row(Cell("T", 5, "colstr", "a\tb\nc"))), true},
      {"rows that repeat the start tags of the row before",
       Doc(Row(kTypical) + Row(kTypical) + Row(Cell("ID", 1, "colint", "43") + Cell("NAME", 5, "colstr", "", 1)) +
           Row(Cell("ID", 1, "colint", "44")) + Row(kTypical)),
       true},
      {"a start tag that repeats the row before's in another column",
       Doc(Row(Cell("ID", 1, "colint", "1") + Cell("N", 5, "colstr", "a")) +
           Row(Cell("N", 5, "colstr", "b") + Cell("ID", 1, "colint", "2"))),
       true},
      {"a repeated start tag followed by another value element",
       Doc(Row(Cell("ID", 1, "colint", "1")) + Row(Cell("ID", 1, "colstr", "2"))), true},
      {"no rows", Doc(""), true},
      {"an empty root", R"(<HV:query-result xmlns:HV="http://www.halvorn.com/namespaces/cr/"/>)", true},
      {"rows without columns", Doc("<HV:srhrow/><HV:srhrow></HV:srhrow>" + Row(kTypical)), true},
      {"integers at their bounds",
       Doc(Row(Cell("A", 1, "colint", "2147483647") + Cell("B", 1, "colint", "-2147483648") +
               Cell("C", 2, "colint8", "9223372036854775807") + Cell("D", 1, "colint", "+7") +
               Cell("E", 1, "colint", "007"))),
       true},
      {"an integer that overflows", Doc(Row(kTypical) + Row(Cell("A", 1, "colint", "99999999999"))), true},
      {"an integer that is no number", Doc(Row(kTypical) + Row(Cell("A", 1, "colint", "abc"))), true},
      {"an empty integer", Doc(Row(Cell("A", 1, "colint", ""))), true},
      {"dates, booleans and texts in every form",
       Doc(Row(Cell("A", 7, "coldate", "Sat, 30 Dec 1899 00:00:00 GMT") +
               Cell("B", 7, "coldate", "Fri, 31 Dec 9999 23:59:59 GMT") +
               Cell("C", 7, "coldate", "Thu, 01 Jan 1970 00:00:01 gmt") +
               Cell("D", 7, "coldate", "Thu, 01 Jan 1970 00:00:01") +
               Cell("E", 7, "coldate", "Thu,  1 Jan 2026 10:00:00 GMT") +
               Cell("F", 7, "coldate", "Xyz, 29 Feb 2024 10:00:00 GMT") +
               Cell("G", 7, "coldate", "2026-03-29T01:30:00Z") + Cell("H", 7, "coldate", "2026-03-29 01:30:00") +
               Cell("I", 7, "coldate", "Sun, 29 Mar 2026 01:30:00 GMT") +
               Cell("K", 4, "colbool", "true") + Cell("L", 4, "colbool", "false") + Cell("M", 4, "colbool", "0") +
               Cell("N", 4, "colbool", "1") + Cell("O", 4, "colbool", "t") + Cell("P", 4, "colbool", "f") +
               Cell("Q", 5, "colstr", "a\nb\n") + Cell("R", 5, "colstr", "caf\xC3\xA9") + Cell("S", 11, "colclob", "") +
               Cell("T", 10, "colpath", "\\a/b"))),
       true},
      {"the first instant of the calendar", Doc(Row(Cell("A", 7, "coldate", "Mon, 01 Jan 1601 00:00:00 GMT"))), true},
      {"a day the month does not have", Doc(Row(Cell("A", 7, "coldate", "Thu, 31 Feb 2026 10:00:00 GMT"))), true},
      {"an hour past the day", Doc(Row(Cell("A", 7, "coldate", "Thu, 01 Jan 2026 24:00:00 GMT"))), true},
      {"a leap day of a year without one", Doc(Row(Cell("A", 7, "coldate", "Sat, 29 Feb 2025 10:00:00 GMT"))), true},
      {"a minute and a second past their ends",
       Doc(Row(Cell("A", 7, "coldate", "Thu, 01 Jan 2026 10:60:00 GMT") +
               Cell("B", 7, "coldate", "Thu, 01 Jan 2026 10:00:60 GMT"))),
       true},
      {"day 0 and a year before the calendar",
       Doc(Row(Cell("A", 7, "coldate", "Thu, 00 Jan 2026 10:00:00 GMT") +
               Cell("B", 7, "coldate", "Fri, 31 Dec 1600 23:59:59 GMT"))),
       true},
      {"a month name in small letters", Doc(Row(Cell("A", 7, "coldate", "Thu, 01 jan 2026 10:00:00 GMT"))), true},
      {"an empty date", Doc(Row(Cell("A", 7, "coldate", ""))), true},
      {"a boolean in capitals", Doc(Row(Cell("A", 4, "colbool", "TRUE"))), true},
      {"a malformed date", Doc(Row(Cell("A", 7, "coldate", "yesterday"))), true},
      {"a malformed boolean", Doc(Row(Cell("A", 4, "colbool", "maybe"))), true},
      {"a column type of no kind", Doc(Row(kTypical) + Row(Cell("A", 6, "colstr", "x"))), true},
      {"a column type that is no number",
       Doc(Row(kTypical) + Row(R"(<HV:srhcol colname="A" coltype="x1" colisnull="0"><HV:colint>1</HV:colint></HV:srhcol>)")),
       true},
      {"an empty null flag",
       Doc(Row(R"(<HV:srhcol colname="A" coltype="1" colisnull=""><HV:colint>1</HV:colint></HV:srhcol>)")), true},
      {"the value element of another type", Doc(Row(kTypical) + Row(Cell("A", 1, "colstr", "1"))), true},
      {"a comment in a row", Doc("<HV:srhrow><!-- c -->" + Cell("A", 1, "colint", "1") + "</HV:srhrow>"), false},
      {"a value in CDATA", Doc(Row(Cell("A", 5, "colstr", "<![CDATA[a<b]]>"))), false},
      {"a carriage return in a text", Doc(Row(Cell("A", 5, "colstr", "a\r\nb"))), false},
      {"a tab in an attribute", Doc(Row(Cell("A\tB", 5, "colstr", "x"))), false},
      {"another namespace for the prefix",
       R"(<HV:query-result xmlns:HV="urn:other">)" + Row(kTypical) + kEnd, false},
      {"another prefix for the product",
       R"(<P:query-result xmlns:P="http://www.halvorn.com/namespaces/cr/"><P:srhrow><P:srhcol colname="A" )"
       R"(coltype="1" colisnull="0"><P:colint>5</P:colint></P:srhcol></P:srhrow></P:query-result>)",
       false},
      {"an unknown attribute", Doc(Row(Cell("A", 1, "colint", "1").replace(10, 0, " extra=\"1\""))), false},
      {"a missing null flag",
       Doc(Row(R"(<HV:srhcol colname="A" coltype="1"><HV:colint>1</HV:colint></HV:srhcol>)")), false},
      {"two value elements",
       Doc(Row(R"(<HV:srhcol colname="A" coltype="1" colisnull="0"><HV:colint>1</HV:colint><HV:colint>2</HV:colint></HV:srhcol>)")),
       false},
      {"a row of white space alone", Doc(Row(kTypical) + "<HV:srhrow> </HV:srhrow>"), false},
      {"a row of other elements", Doc("<HV:srhrow><HV:colint>1</HV:colint></HV:srhrow>"), false},
      {"another root", R"(<HV:query-header xmlns:HV="http://www.halvorn.com/namespaces/cr/"/>)", false},
      {"a declared Latin-1 text",
       R"(<?xml version="1.0" encoding="ISO-8859-1"?>)" + kRoot + Row(Cell("A", 5, "colstr", "caf\xE9")) + kEnd, false},
      {"a document type", "<!DOCTYPE x>" + Doc(Row(kTypical)), false},
      {"cut short", Doc(Row(kTypical)).substr(0, 300), false},
      {"a wrong end tag", Doc(Row(kTypical)).replace(Doc(Row(kTypical)).find("</HV:colint>"), 12, "</HV:colstr>"),
       false},
      {"bytes that are no UTF-8", Doc(Row(Cell("A", 5, "colstr", "a\xC3\x28"))), false},
      {"an unknown entity", Doc(Row(Cell("A", 5, "colstr", "a&nbsp;b"))), false},
      {"a reference to a control character", Doc(Row(Cell("A", 5, "colstr", "a&#1;b"))), false},
      {"a control character", Doc(Row(Cell("A", 5, "colstr", "a\x01" "b"))), false},
      {"the end of a CDATA section in a text", Doc(Row(Cell("A", 5, "colstr", "a]]>b"))), false},
      {"text after the root", Doc(Row(kTypical)) + "x", false},
      {"two roots", Doc(Row(kTypical)) + Doc(Row(kTypical)), false},
      {"a less-than sign in an attribute", Doc(Row(Cell("a<b", 5, "colstr", "x"))), false},
      {"an empty body", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome fast = ReadFromBytes(c.body);
    const Outcome tree = ReadThroughTheTree(c.body);
    // (A failing row is raised on either road.)
    if (fast.error == S_OK) {
      // A failure leaves `plain` false whichever road the bytes took, so the flag says something
      // only when there was none.
      EXPECT_EQ(fast.plain, c.plain);
    }
    EXPECT_EQ(fast.error, tree.error);
    // Compared after a failure too: both roads must have given up at the same row.
    EXPECT_EQ(fast.rows, tree.rows);
  }
}

TEST(QueryRows, MutatedBatchesReadTheSameOnBothRoads) {
  // Bytes changed, cut, doubled or put in at random places of a plain
  // batch: whatever the document has become, the roads agree.
  // (Rows that repeat the one before read their start tags once.)
  const std::string bases[] = {
      Doc(Row(kTypical) + Row(Cell("a&amp;b", 5, "colstr", "x &#233;\ty")) + "<HV:srhrow/>"),
      Doc(Row(kTypical) + Row(kTypical) + Row(kTypical)),
  };
  // Characters that matter to XML, white space, pieces of valid and broken UTF-8 and a control
  // character. Each use takes sizeof minus one, so the closing zero of the literal is never
  // picked.
  const char pieces[] = "<>/&;#\"' \t\r\n=:x0-]\xC3\xA9\x80\x01";
  // A fixed seed lets a failure be repeated by running the test again.
  uint32_t state = 47;
  // A linear congruential generator. Its low bits repeat with a short period, so the lowest 8 are
  // thrown away. The result lies between 0 and n - 1, and n must not be 0.
  auto next = [&state](uint32_t n) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % n;
  };
  size_t plain = 0;
  for (int i = 0; i < 10000; ++i) {
    std::string body = bases[i % 2];
    // One to three edits, the number drawn once before the loop. An edit removes 8 bytes at most,
    // so the bases are far too long to become empty and next never gets a size of 0.
    for (uint32_t k = 0, edits = 1 + next(3); k < edits; ++k) {
      const size_t at = next(static_cast<uint32_t>(body.size()));
      // Overwrite one byte, put one in, remove 1 to 8, or copy 1 to 12 from elsewhere in the
      // document. A range that runs past the end is cut there by std::string.
      switch (next(4)) {
        case 0: body[at] = pieces[next(sizeof pieces - 1)]; break;
        case 1: body.insert(at, 1, pieces[next(sizeof pieces - 1)]); break;
        case 2: body.erase(at, 1 + next(8)); break;
        default: body.insert(at, body.substr(next(static_cast<uint32_t>(body.size())), 1 + next(12))); break;
      }
    }
    const Outcome fast = ReadFromBytes(body);
    const Outcome tree = ReadThroughTheTree(body);
    plain += fast.plain;
    ASSERT_EQ(fast.error, tree.error) << body;
    ASSERT_EQ(fast.rows, tree.rows) << body;
  }
  // Some of them stayed plain and were read from their bytes.
  EXPECT_GT(plain, 50u);
}

TEST(QueryRows, ARowsFailureKeepsTheRowsBeforeIt) {
  // Column type 6 is of no known kind, so the third row fails. The two before it stay, and the
  // good row after it does not appear.
  const Outcome out = ReadFromBytes(Doc(Row(kTypical) + Row(kTypical) + Row(Cell("A", 6, "colstr", "x")) + Row(kTypical)));
  EXPECT_TRUE(out.rows.size() == 2 && out.rows[0].size() == 12) << out.rows.size();
  EXPECT_EQ(out.error, static_cast<HRESULT>(0x80040385));
  const Outcome bad = ReadFromBytes(Doc(Row(kTypical) + Row(Cell("A", 1, "colint", "abc"))));
  EXPECT_EQ(bad.rows.size(), 1u);
  // A value that does not parse gives another code than a column type that is not known.
  EXPECT_EQ(bad.error, static_cast<HRESULT>(0x8004030D));
}

TEST(QueryRows, TheGeneralWritersBatchIsReadFromItsBytes) {
  // The writer names elements from the dictionary, which this test may be
  // the first of its process to need.
  InitializePropertyMap();
  // What the scripted server and the engine send: the plain form.
  PropVal root(ULONG{100846}, USHORT{1});
  // Three equal rows, so from the second on the start tags repeat those of the row before.
  for (int r = 0; r < 3; ++r) {
    PropVal row(ULONG{100841}, USHORT{1});
    PropVal column(ULONG{100842}, USHORT{1});
    PropVal name(ULONG{100844}, USHORT{8});
    // Holds an ampersand and angle brackets, which the writer has to escape and the reader to
    // restore.
    name.SetString(L"NAME & <more>");
    // Name, type and null flag are added as properties and become attributes; the value is added
    // as a child and becomes an element of its own.
    column.AddProperty(name);
    column.AddProperty(IntValue(100845, 5));
    column.AddProperty(IntValue(100878, 0));
    PropVal value(ULONG{100848}, USHORT{8});
    value.SetString(L"caf\u00e9 \"quoted\" \U0001F600");
    column.AddChild(value);
    row.AddChild(column);
    root.AddChild(row);
  }
  const std::string body = wireformat::BuildXmlReply(root);
  const Outcome fast = ReadFromBytes(body);
  // The writer must keep to the form that is read directly. If it drifted from it, the general
  // road could still give the right rows, and only this check would notice.
  EXPECT_TRUE(fast.plain) << body;
  EXPECT_EQ(fast.error, S_OK);
  ASSERT_EQ(fast.rows.size(), 3u);
  // The 2 is the cell's type as the reader holds it, for a column sent with type 5.
  EXPECT_EQ(fast.rows[2][0], L"NAME & <more>|2|0|text caf\u00e9 \"quoted\" \U0001F600");
  EXPECT_EQ(fast.rows, ReadThroughTheTree(body).rows);
}

}  // namespace
}  // namespace repoclient::testing
