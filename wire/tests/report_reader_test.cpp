/*
 * Feeds binary reports to ReportReader and checks the PropVal tree, or the failure, that comes
 * back. Inputs are spelled out byte by byte in one test and made by ReportWriter or BuildReport in
 * the others; trees are mostly compared as the text TreeText gives, so one expected string covers
 * ids, kinds, value types and nesting together. A report declares its namespaces, then names that
 * refer to them by number, then elements and properties that refer to names by number, so the
 * order of the writer calls is part of each case. Dates rest on the fixture's Berlin time zone.
 */
#include "wire/report_reader.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "hvtesting/replies/report_writer.h"
#include "hvtesting/replies/tree_text.h"
#include "oleauto.h"
#include "wire/error_codes.h"
#include "wire/http_url.h"
#include "wire/namespaces.h"
#include "wire/prop_kinds.h"
#include "reply_test_support.h"

namespace repoclient {
namespace {

using hv::test::replies::BuildReport;
using hv::test::replies::ReportOptions;
using hv::test::replies::ReportWriter;
using hv::test::replies::TreeText;

// An empty body still loads with success, but the result is then null, so callers that dereference
// it must pass at least a report's header.
std::shared_ptr<PropVal> ReadReport(const std::string& body) {
  ReportReader reader;
  EXPECT_TRUE(reader.LoadMemory(body.data(), body.size()));
  return reader.GetResult();
}

// Turns a thrown HRESULT into a return value and gives S_OK when the read goes through. An
// exception of another type passes on to the caller, so a std::runtime_error fails a test that
// expects an HRESULT.
HRESULT ReportFailure(const std::string& body) {
  try {
    ReadReport(body);
    return S_OK;
  } catch (HRESULT hr) {
    return hr;
  }
}

TEST_F(ReplyTest, ReadsHandWrittenReport) {
  // The literals are split after hex escapes because a \x escape takes in every hex digit that
  // follows: "\x00DAV:" would swallow the D and the A. Counts are little-endian, such as 0B 00 for
  // the 11 bytes of "multistatus" and 25 00 for the 37 of the product namespace.
  const std::string body = Literal(
      "\x5B\x51\xA9\x02" "\x03\x00" "\xE9\xFD"  // signature, version 3, UTF-8
      "\xCE\x02" "\x00" "\x00" "\x04\x00" "DAV:"  // namespace 0, a plain string
      "\xCE\x02" "\x01" "\x02\x05" "\x25\x00" "http://www.halvorn.com/namespaces/cr/"  // kept in slot 5
      "\xCE\x03" "\x00\x00" "\x00" "\x0B\x00" "multistatus"
      "\xCE\x03" "\x01\x01" "\x00" "\x02\x00" "id"
      "\xCE\x03" "\x01\x02" "\x00" "\x04\x00" "size"
      "\xCE\x04" "\x00"                                   // <D:multistatus>
      "\xCE\x05" "\x01\x01" "\x04\x00" "\x2A\x00\x00\x00"  // HV:id = 42
      "\xCE\x05" "\x02\x01" "\x04\x00" "\xFF\xFF\xFF\xFF"  // HV:size = -1, widened
      "\xCE\x04" "\x07"                                   // name 7 was never declared
      "\xCE\x05" "\x07\x05" "\x00" "\x03\x00" "abc"
      "\xCE\x06"
      "\xCE\x06");
  EXPECT_EQ(TreeText(*ReadReport(body)),
            "100607 k8192 EMPTY\n"
            "  @10009 k3 I4 42\n"
            "  @100190 k21 UI8 18446744073709551615\n"
            "  220000 k1 EMPTY\n"
            "    @220000 k8 BSTR \"abc\"\n");
}

// Every value type the format has, on properties of matching kinds and on
// field values (which take any type).
PropVal SampleReport() {
  PropVal root(100607, kKindList);
  PropVal entry(100505, kKindElement);
  // Sets the value in place on the record already added to the entry; the field name is given for
  // 100407 records, which share that id and are told apart by name.
  auto add = [&](ULONG id, USHORT kind, auto&& set, const wchar_t* field = nullptr) {
    PropVal& p = entry.AddProperty(PropVal(id, kind));
    set(p.value);
    if (field) p.name = SysAllocString(field);
    return &p;
  };
  add(10009, kKindI4, [](VARIANT& v) { v.vt = VT_I4, v.lVal = -7; });
  add(100326, kKindUI4, [](VARIANT& v) { v.vt = VT_UI4, v.ulVal = 4000000000u; });
  add(100190, kKindUI8, [](VARIANT& v) { v.vt = VT_I8, v.llVal = int64_t(1) << 40; });
  add(100771, kKindI8, [](VARIANT& v) { v.vt = VT_I8, v.llVal = -3; });
  add(100024, kKindBool, [](VARIANT& v) { v.vt = VT_BOOL, v.boolVal = VARIANT_FALSE; });
  // The last character lies outside the 16-bit range, so it takes four bytes in UTF-8 and a
  // surrogate pair in UTF-16, which tries both encodings.
  add(10001, kKindText, [](VARIANT& v) { SetText(v, L"Name \u00e9\U0001F600"); });
  add(10001, kKindText, [](VARIANT& v) { SetText(v, L""); });
  entry.AddProperty(PropVal(210012, HttpUrlHvso(std::wstring(L"http://host/hv/a%20b?x=1"))));
  entry.AddProperty(PropVal(100795, HttpUrlEntryPath(L"\\Folder\\Doc")));
  add(210191, kKindName, [](VARIANT& v) { SetText(v, L"a\\b/c"); });
  // Quarter and half days are exact in a double and fall on whole seconds (39877.25 is 06:00), so
  // a trip through the report has no rounding to hide.
  add(100700, kKindDate, [](VARIANT& v) { v.vt = VT_DATE, v.date = 39877.25; });
  add(100227, kKindLocalDate, [](VARIANT& v) { v.vt = VT_DATE, v.date = 39877.5; });
  // The count is passed on its own, so the zero in the middle does not end the bytes.
  add(100710, kKindBytes, [](VARIANT& v) { SetBytes(v, "\x01\x00\x02", 3); });
  add(100440, kKindUInt, [](VARIANT&) {});
  add(100407, kKindI4, [](VARIANT& v) { v.vt = VT_I4, v.lVal = 5; }, L"Amount due");
  add(100407, kKindR8, [](VARIANT& v) { v.vt = VT_R8, v.dblVal = 2.5; }, L"Rate");
  add(100407, kKindDecimal, [](VARIANT& v) { SetDecimal(v, L"-1234.5678"); }, L"Total");
  add(100407, kKindError, [](VARIANT& v) { v.vt = VT_ERROR, v.scode = E_ACCESSDENIED; }, L"Failed");
  add(100407, kKindText, [](VARIANT& v) { SetText(v, L"note"); }, L"Note");
  add(100407, kKindDate, [](VARIANT& v) { v.vt = VT_DATE, v.date = 39877.25; }, L"When");
  PropVal& field = entry.AddChild(PropVal(100407, kKindElement));
  // Holds "_x", the beginning of an escape such as _x0020_, without being one; it must come back
  // unchanged.
  field.name = SysAllocString(L"Nested_x");
  entry.AddChild(PropVal(220000, kKindElement));
  root.AddChild(entry);
  root.AddChild(entry);  // the same names and texts again
  return root;
}

TEST_F(ReplyTest, ReadsBackWhatTheReportBuilderWritesInEveryVersion) {
  const PropVal report = SampleReport();
  const std::string expected = TreeText(report);
  // Twelve combinations (three versions, UTF-8 or UTF-16LE, slots on or off) must all give the one
  // expected text, so neither version nor encoding may show in the tree.
  for (uint16_t version : {1, 2, 3})
    for (uint16_t codePage : {65001, 1200})
      for (bool slots : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "v" << version << " cp" << codePage << " slots " << slots);
        EXPECT_EQ(TreeText(*ReadReport(BuildReport(report, ReportOptions{version, codePage, slots}))), expected);
      }
}

// A report that declares the namespaces 0 (DAV:), 1 (product), 2 (fields)
// and opens one HV:entry element (name 0).
ReportWriter OpenEntry(uint16_t version = 3, uint16_t codePage = 65001) {
  ReportWriter w(version, codePage);
  w.Namespace(0, kDavNamespace);
  w.Namespace(1, kProductNamespace);
  w.Namespace(2, kFieldsNamespace);
  w.Name(1, 0, L"entry");
  // The element is left open: properties written next belong to it, and callers may take the bytes
  // without ending it, since the reader accepts elements still open at the end.
  w.StartElement(0);
  return w;
}

TEST_F(ReplyTest, ReportValueConversionsByKind) {
  ReportWriter w = OpenEntry();
  w.Name(1, 1, L"asn");                 // kind 20
  // The 32-bit value is widened with its sign for a 64-bit kind, so -2 stays -2.
  w.Property(1, 1, ReportWriter::Fixed32(-2));
  w.Name(1, 2, L"secure");              // kind 11
  // Any number but zero would do here: 5 reads as true, whereas a value sent as a bool byte has a
  // stricter rule.
  w.Property(2, 1, ReportWriter::Fixed32(5));
  w.Name(1, 3, L"size");                // kind 21
  w.Property(3, 2, ReportWriter::Fixed64(7));
  w.Name(1, 4, L"created");             // kind 7: shifted to local time
  // The same instant goes out as types 7, 6 and 8: date with time, date alone, time alone. Berlin
  // is an hour ahead in March, so the UTC fraction 0.336215 gains 1/24 and becomes 0.377882.
  w.Property(4, 7, ReportWriter::Fixed64(0x01C99D68F63B2280));
  w.Property(4, 6, ReportWriter::Fixed64(0x01C99D68F63B2280));
  w.Property(4, 8, ReportWriter::Fixed64(0x01C99D68F63B2280));
  w.Property(4, 7, ReportWriter::Fixed64(0));  // no time
  w.Name(1, 5, L"date");                // kind 134: the UTC instant
  w.Property(5, 7, ReportWriter::Fixed64(0x01C99D68F63B2280));
  w.Name(1, 6, L"name");                // kind 8
  w.Property(6, 9, ReportWriter::FixedGuid(GUID{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}}));
  w.Property(6, 13, {});
  // The payload begins with its own length, 3, which lets the reader step over a type it does not
  // know and find the next record. The property stays in the tree, empty and with kind 0.
  w.Property(6, 99, std::string("\x03\x00xyz", 5));  // unknown type: skipped
  w.Name(2, 7, L"Amount_x0020_due");    // a field: kept with its name
  w.Property(7, 11, ReportWriter::Fixed32(static_cast<int32_t>(0x80070005)));
  // Text sent as type 12 is not kept: the field becomes an error value, 0x80020005, which is
  // DISP_E_TYPEMISMATCH.
  w.Property(7, 12, w.String(L"oops"));
  w.Name(1, 8, L"nosuchname");          // unknown to the dictionary
  w.Property(8, 1, ReportWriter::Fixed32(9));
  // A property takes the name in force when it is read, so the -2 above stays with asn while the
  // 10 below goes to id.
  w.Name(1, 1, L"id");                  // name 1 declared again
  w.Property(1, 1, ReportWriter::Fixed32(10));
  w.Namespace(1, kDavNamespace);        // namespace 1 declared again
  w.Name(1, 9, L"href");
  // A href that does not parse as a URL keeps its text instead of failing the report.
  w.Property(9, 5, w.String(L"not a url"));
  // 2009-03-05 08:04:09 UTC: 39877.336215; 09:04:09 in Berlin.
  EXPECT_EQ(TreeText(*ReadReport(w.Bytes())),
            "100505 k1 EMPTY\n"
            "  @100771 k20 I8 -2\n"
            "  @100214 k11 BOOL true\n"
            "  @100190 k21 I8 7\n"
            "  @100700 k7 DATE 39877.377882\n"
            "  @100700 k7 DATE 39877.000000\n"
            "  @100700 k7 DATE 0.377882\n"  // the local time of day
            "  @100700 k7 ERROR 0x30d\n"
            "  @100227 k134 DATE 39877.336215\n"
            "  @10001 k8 BSTR \"01020304-0506-0708-090a-0b0c0d0e0f10\"\n"
            "  @10001 k8 EMPTY\n"
            "  @10001 k0 EMPTY\n"
            "  @100407 \"Amount due\" k10 ERROR 0x80070005\n"
            "  @100407 \"Amount due\" k10 ERROR 0x80020005\n"
            "  @220000 k3 I4 9\n"
            "  @10009 k3 I4 10\n"
            "  @210012 k129 BSTR \"not a url\"\n");
}

// A field name that cannot become a field's name (longer than 255 units
// once its escapes are undone, or not text) reads as HV:unknown; the rest
// of the reply stands.
TEST_F(ReplyTest, FieldNamesThatDoNotConvertAreUnknown) {
  ReportWriter w = OpenEntry();
  w.Name(2, 1, std::wstring(300, L'n'));
  w.Property(1, 1, ReportWriter::Fixed32(7));
  // Exactly 255 units is still accepted, which pins the limit from the inside; the 300 above lies
  // past it.
  w.Name(2, 2, std::wstring(255, L'n'));
  w.Property(2, 1, ReportWriter::Fixed32(8));
  EXPECT_EQ(TreeText(*ReadReport(w.Bytes())),
            "100505 k1 EMPTY\n"
            "  @220000 k3 I4 7\n"
            "  @100407 \"" + std::string(255, 'n') + "\" k3 I4 8\n");
}

TEST_F(ReplyTest, ReportShapes) {
  EXPECT_EQ(ReadReport(""), nullptr);  // an empty body is not parsed
  // A header with no records gives an empty root, not the null of an empty body.
  EXPECT_EQ(TreeText(*ReadReport(ReportWriter(1).Bytes())), "0 k0 EMPTY\n");

  // Elements still open at the end stay in the tree as they are.
  ReportWriter open = OpenEntry(2, 1200);
  open.StartElement(0);
  EXPECT_EQ(TreeText(*ReadReport(open.Bytes())), "100505 k1 EMPTY\n  100505 k1 EMPTY\n");

  // Strings: UTF-8 ends at a NUL, UTF-16LE keeps it.
  for (uint16_t codePage : {65001, 1200}) {
    ReportWriter w = OpenEntry(2, codePage);
    w.Name(1, 1, L"name");
    // The explicit count of 3 keeps the NUL and the b, which a plain literal would lose on its way
    // into the wstring.
    w.Property(1, 5, w.String(std::wstring(L"a\0b", 3)));
    auto result = ReadReport(w.Bytes());
    EXPECT_EQ(hv::BstrView((*result->properties)[0].value.bstrVal),
              codePage == 65001 ? std::wstring(L"a") : std::wstring(L"a\0b", 3));
  }

  ReportWriter other = OpenEntry(2, 1252);
  other.Name(1, 1, L"name");
  // An unsupported code page is reported as a std::runtime_error and not as an HRESULT, so
  // ReadReport is called directly here.
  EXPECT_THROW(ReadReport(other.Bytes()), std::runtime_error);
}

TEST_F(ReplyTest, MalformedReportsThrowBadResponse) {
  struct Case {
    const char* what;
    std::string body;
  };
  std::vector<Case> cases;
  // One off in the lowest byte: the signature's bytes 5B 51 A9 02 read as 0x02A9515B.
  cases.push_back({"signature", ReportWriter(3, 65001, 0x02A9515C).Bytes()});
  cases.push_back({"version 0", ReportWriter(0).Bytes()});
  cases.push_back({"version 4", ReportWriter(4).Bytes()});
  // Each case adds its records to a report that reads well so far, so the failure can be put down
  // to those records.
  auto after = [&](const char* what, auto&& write) {
    ReportWriter w = OpenEntry();
    write(w);
    cases.push_back({what, w.Bytes()});
  };
  // Record code 6 is valid here, since an element is open; the marker, 0xCD in place of 0xCE, is
  // what must be refused.
  after("marker", [](ReportWriter& w) { w.Record(6, 0xCD); });
  after("record code", [](ReportWriter& w) { w.Record(7); });
  // Stricter than for names: a property with an undeclared name reads as 220000, but a name in an
  // undeclared namespace fails the report.
  after("undeclared namespace", [](ReportWriter& w) { w.Name(9, 1, L"id"); });
  after("foreign namespace", [](ReportWriter& w) {
    w.Namespace(5, L"urn:other");
    w.Name(5, 1, L"id");
  });
  // The value's type must suit a known property's kind. A name unknown to the dictionary has no
  // kind to match and takes the kind of its value.
  after("type against kind", [](ReportWriter& w) {
    w.Name(1, 1, L"id");
    w.Property(1, 3, ReportWriter::FixedDouble(1));
  });
  after("string for a number", [](ReportWriter& w) {
    w.Name(1, 1, L"id");
    w.Property(1, 5, w.String(L"1"));
  });
  // Type 1 holds four bytes, and Fixed64 supplies eight.
  after("length", [](ReportWriter& w) {
    w.Name(1, 1, L"id");
    w.Property(1, 1, ReportWriter::Fixed64(1));
  });
  after("bool byte", [](ReportWriter& w) {
    w.Name(1, 1, L"secure");
    w.Property(1, 4, ReportWriter::FixedByte(2));
  });
  // Refers to slot 200, which no earlier string has filled.
  after("empty slot", [](ReportWriter& w) {
    w.Name(1, 1, L"name");
    w.Property(1, 5, w.String(L"", 1, 200));
  });
  // The four bytes are the count itself, -1 when read as a signed number.
  after("negative byte count", [](ReportWriter& w) {
    w.Name(1, 1, L"blob");
    w.Property(1, 10, std::string("\xFF\xFF\xFF\xFF", 4));
  });
  after("property after the end", [](ReportWriter& w) {
    w.EndElement();
    w.Property(0, 13, {});
  });
  after("end outside any element", [](ReportWriter& w) {
    w.EndElement();
    w.EndElement();
  });
  after("second top-level element", [](ReportWriter& w) {
    w.EndElement();
    w.StartElement(0);
  });
  {
    ReportWriter w(3);
    w.Property(0, 13, {});
    cases.push_back({"property before any element", w.Bytes()});
  }
  for (const Case& c : cases) EXPECT_EQ(ReportFailure(c.body), kHrBadResponse) << c.what;
}

TEST_F(ReplyTest, EveryTruncationOfAReportParsesOrIsRejected) {
  const std::string body = BuildReport(SampleReport(), ReportOptions{3, 65001, true});
  size_t parsed = 0;
  // Runs from the empty body, which counts as parsed, to the whole report. A cut between records
  // leaves elements open, which is accepted; a cut inside one must give kHrBadResponse and no
  // other failure.
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    HRESULT hr = ReportFailure(body.substr(0, cut));
    if (hr == S_OK) ++parsed;
    else ASSERT_EQ(hr, kHrBadResponse) << cut;
  }
  // The sample's entry has 20 properties and stands in the report twice, so property records alone
  // make 40; declarations and elements bring the boundaries above that.
  EXPECT_GT(parsed, 40u);  // every record boundary
  EXPECT_EQ(ReportFailure(body), S_OK);
}

}  // namespace
}  // namespace repoclient
