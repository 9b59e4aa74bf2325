#include "wire/entry_list_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hvtesting/replies/lst_writer.h"
#include "hvtesting/replies/tree_text.h"
#include "oleauto.h"
#include "wire/date_text.h"
#include "wire/error_codes.h"
#include "wire/lazy_spool_buf.h"
#include "wire/local_date.h"
#include "wire/prop_kinds.h"
#include "wire/property_dictionary.h"
#include "wire/reply_limits.h"
#include "reply_test_support.h"

namespace repoclient {
namespace {

using hv::test::replies::BuildEntryListing;
using hv::test::replies::LstOptions;
using hv::test::replies::LstWriter;
using hv::test::replies::TreeText;

// The tree a body's rows kept as bytes read back as: the result record
// with a row record of every row's cells, each made from the bytes.
std::shared_ptr<PropVal> KeptTree(EntryListReader* reader) {
  auto result = std::make_shared<PropVal>(*reader->GetResult());
  if (reader->KeptRowCount() == 0) return result;
  result->children = PropListRef::Make(reader->KeptRowCount());
  // Cells read out of order: none depends on the one read before it.  A
  // body the check passed has no cell left to fail.
  try {
    for (size_t r = reader->KeptRowCount(); r-- > 0;) {
      PropVal row(100507, kKindNone);
      row.children = PropListRef::Make(reader->Columns().size());
      for (size_t c = reader->Columns().size(); c-- > 0;)
        reader->ReadCell(r, c, *row.children->emplace(row.children->begin()));
      result->children->insert(result->children->begin(), std::move(row));
    }
  } catch (HRESULT hr) {
    ADD_FAILURE() << "a cell of a checked body failed: " << std::hex << hr;
    throw;
  }
  return result;
}

std::shared_ptr<PropVal> ReadKept(const std::string& body) {
  EntryListReader reader;
  auto bytes = std::make_shared<std::string>(body);
  EXPECT_TRUE(reader.LoadKept(bytes, bytes->data(), bytes->size()));
  return KeptTree(&reader);
}

// Every body is read both ways: as a tree, and kept as its bytes with
// each cell made when read; both must give the same records, and a body
// one refuses the other refuses with the same code.
std::shared_ptr<PropVal> ReadLst(const std::string& body) {
  EntryListReader reader;
  HRESULT treeFailure = S_OK, keptFailure = S_OK;
  try {
    EXPECT_TRUE(reader.LoadMemory(body.data(), body.size()));
  } catch (HRESULT hr) {
    treeFailure = hr;
  }
  std::shared_ptr<PropVal> kept;
  try {
    kept = ReadKept(body);
  } catch (HRESULT hr) {
    keptFailure = hr;
  }
  EXPECT_EQ(treeFailure, keptFailure);
  if (FAILED(treeFailure)) throw treeFailure;
  if (kept) {
    EXPECT_EQ(TreeText(*reader.GetResult()), TreeText(*kept));
  }
  return reader.GetResult();
}

HRESULT LstFailure(const std::string& body) {
  try {
    ReadLst(body);
    return S_OK;
  } catch (HRESULT hr) {
    return hr;
  }
}

// Bytes written by hand from the format's tables, so that the reader and
// the builder cannot share one misreading of them.
TEST_F(ReplyTest, ReadsHandWrittenVersion1Listing) {
  const std::string body = Literal(
      "\x02\xFA\x01\x02"  // signature
      "\x01\x00"          // version 1: no code page, strings UTF-16LE
      "\x00\x00"          // no extension
      "\x02\x00\x00\x00"  // two columns
      "\x05\x00\x00\x00"  // total rows 5
      "\x02\x00" "\x02\x00"  // column: code 2 (HV:column_name)
      "\x02\x00" "\x01\x00"  // column: code 1 (HV:column_id)
      "\x02\xFA\x01\x02"  // row marker
      "\x00\x05" "\x06\x00\x00\x00" "a\x00/\x00" "b\x00"  // string "a/b"
      "\x00\x01" "\x04\x00\x00\x00" "\x2A\x00\x00\x00");  // int32 42
  EXPECT_EQ(TreeText(*ReadLst(body)),
            "100608 k1 UI4 5\n"
            "  100507 k0 EMPTY\n"
            "    100366 k131 BSTR \"a\\x5cb\"\n"  // a name: "/" becomes "\"
            "    100365 k3 I4 42\n");
}

TEST_F(ReplyTest, ReadsHandWrittenVersion4ListingWithSlotsAndField) {
  const std::string body = Literal(
      "\x02\xFA\x01\x02" "\x04\x00" "\xE9\xFD"  // version 4, code page 65001
      "\x02\x00" "\xAA\xBB"                     // two extension bytes, skipped
      "\x02\x00\x00\x00" "\x0A\x00\x00\x00"     // two columns, total 10
      "\x01\x00\x00\x00"                        // one row in this reply
      "\x0A\x00" "\x64\x00" "\x04\x00\x00\x00" "A\x00m\x00"  // template field "Am"
      "\x03\x00" "\x02\x00" "\xFF"                           // code 2 and a spare byte
      "\x02\xFA\x01\x02"
      "\x00\x01" "\x04\x00\x00\x00" "\x07\x00\x00\x00"
      "\x00\x05" "\x02\x07" "\x01\x00\x00\x00" "x"  // kept in slot 7
      "\x02\xFA\x01\x02"
      "\x03"                                        // null (any non-zero flag)
      "\x00\x05" "\x01\x07");                       // slot 7 again
  EXPECT_EQ(TreeText(*ReadLst(body)),
            "100608 k1 UI4 10\n"
            "  100507 k0 EMPTY\n"
            "    100407 \"Am\" k3 I4 7\n"
            "    100366 k131 BSTR \"x\"\n"
            "  100507 k0 EMPTY\n"
            "    100407 \"Am\" k0 NULL\n"
            "    100366 k131 BSTR \"x\"\n");
}

// A kept body's cells are read as often as the listing's readers ask:
// each read makes one value, and none is charged to the reader's tree.
TEST_F(ReplyTest, KeptCellsReadAsOftenAsAsked) {
  SetReplyLimits({0, 4096});
  struct Restore {
    ~Restore() { SetReplyLimits({}); }
  } restore;
  std::string body = Literal(
      "\x02\xFA\x01\x02" "\x01\x00" "\x00\x00"  // version 1, no extension
      "\x01\x00\x00\x00" "\x01\x00\x00\x00"     // one column, total 1
      "\x02\x00" "\x02\x00"                      // column: code 2
      "\x02\xFA\x01\x02" "\x00\x05" "\xE8\x03\x00\x00");  // a string of 1000 bytes
  for (int i = 0; i < 500; ++i) body += Literal("y\x00");
  EntryListReader reader;
  auto bytes = std::make_shared<std::string>(body);
  ASSERT_TRUE(reader.LoadKept(bytes, bytes->data(), bytes->size()));
  for (int read = 0; read < 10; ++read) {
    PropVal cell;
    EXPECT_NO_THROW(reader.ReadCell(0, 0, cell)) << "read " << read;
    EXPECT_EQ(500u, cell.value.vt == VT_BSTR ? SysStringLen(cell.value.bstrVal) : 0u) << "read " << read;
  }
}

// One row of every value type the format has, and a row of nulls.
PropVal SampleListing() {
  PropVal result(100608, kKindElement);
  result.value.vt = VT_UI4;
  result.value.ulVal = 7;
  PropVal row(100507, kKindNone);
  auto add = [&](ULONG id, USHORT kind, auto&& set) -> PropVal& {
    PropVal& v = row.AddChild(PropVal(id, kind));
    set(v.value);
    return v;
  };
  add(100365, kKindI4, [](VARIANT& v) { v.vt = VT_I4, v.lVal = -5; });
  add(100379, kKindI8, [](VARIANT& v) { v.vt = VT_I8, v.llVal = -(int64_t(1) << 40); });
  add(100393, kKindR8, [](VARIANT& v) { v.vt = VT_R8, v.dblVal = 0.1; });
  add(100388, kKindBool, [](VARIANT& v) { v.vt = VT_BOOL, v.boolVal = VARIANT_TRUE; });
  add(100366, kKindName, [](VARIANT& v) { SetText(v, L"dir\\f\u00e9"); });
  row.AddChild(PropVal(100376, kKindText)).SetString(L"text/plain \U0001F600");
  PropVal& path = row.AddChild(PropVal(100385, kKindPath));
  path.SetPath(HttpUrlEntryPath(L"\\Folder\\Sub folder"));
  add(100373, kKindDate, [](VARIANT& v) { v.vt = VT_DATE, v.date = 39878.25; });
  add(100374, kKindUtcDate, [](VARIANT& v) { v.vt = VT_DATE, v.date = 39878.5; });
  add(100387, kKindTimeOfDay, [](VARIANT& v) { v.vt = VT_DATE, v.date = 0.75; });
  add(100394, kKindBytes, [](VARIANT& v) { SetBytes(v, "\x00\x01\xFF", 3); });
  add(100404, kKindDecimal, [](VARIANT& v) { SetDecimal(v, L"12345678901234.5"); });
  PropVal& amount = add(100407, kKindI4, [](VARIANT& v) { v.vt = VT_I4, v.lVal = 3; });
  amount.name = SysAllocString(L"Amount");
  PropVal& when = add(100407, kKindDate, [](VARIANT& v) { v.vt = VT_DATE, v.date = 39878.25; });
  when.name = SysAllocString(L"When");
  add(100377, kKindText, [](VARIANT& v) { SetText(v, L""); });
  result.AddChild(row);

  PropVal nulls(100507, kKindNone);
  for (size_t i = 0; i < row.GetChildCount(); ++i) {
    const PropVal& like = (*row.children)[i];
    PropVal& v = nulls.AddChild(PropVal(like.id, kKindNone));
    v.value.vt = VT_NULL;
    if (like.name) v.name = SysAllocString(like.name);
  }
  result.AddChild(nulls);
  result.AddChild(row);  // the same texts again: slots are referenced
  return result;
}

TEST_F(ReplyTest, ReadsBackWhatTheBuilderWritesInEveryVersion) {
  const PropVal listing = SampleListing();
  const std::string expected = TreeText(listing);
  for (uint16_t version : {1, 2, 3, 4})
    for (uint16_t codePage : {65001, 1200})
      for (bool slots : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "v" << version << " cp" << codePage << " slots " << slots);
        std::string body = BuildEntryListing(listing, LstOptions{version, codePage, slots});
        EXPECT_EQ(TreeText(*ReadLst(body)), expected);
      }
}

TEST_F(ReplyTest, ListingValueEdgeCases) {
  LstWriter v(3, 65001);
  v.AddColumn(99);
  v.AddColumn(17);
  v.AddColumn(100, L"F");
  v.AddColumn(2, {}, "\x01\x02\x03");
  v.BeginRow();
  v.String(L"plain");
  v.EmptyString(0x12345678);
  v.Date(7, 0x01C99D68F63B2280ull);
  v.RawString(std::string("ab\0cd", 5));
  v.BeginRow();
  v.Date(6, 0x01C99D68F63B2280ull);
  v.Date(8, 0x01C99D68F63B2280ull);
  v.Date(7, 0);
  v.Bytes({});
  v.BeginRow();
  v.Typed(42, 3, "xyz");
  v.Decimal(L"not a number");
  v.String(L"kept", 2, 4);
  v.String(L"", 2, 4);  // empty: slot 4 keeps "kept"
  v.BeginRow();
  v.Null(9);
  v.Null();
  v.Null();
  v.String(L"", 1, 4);
  // 2009-03-05 08:04:09 UTC is 39877.336215 as a DATE.
  EXPECT_EQ(TreeText(*ReadLst(v.Finish())),
            "100608 k1 UI4 4\n"
            "  100507 k0 EMPTY\n"
            "    0 k8 BSTR \"plain\"\n"
            "    100382 k8 BSTR \"\"\n"
            "    100407 \"F\" k7 DATE 39877.336215\n"
            "    100366 k131 BSTR \"ab\"\n"
            "  100507 k0 EMPTY\n"
            "    0 k132 DATE 39877.336215\n"
            "    100382 k133 DATE 0.336215\n"
            "    100407 \"F\" k10 ERROR 0x30d\n"
            "    100366 k8209 BYTES \n"
            "  100507 k0 EMPTY\n"
            "    0 k0 NULL\n"
            "    100382 k10 ERROR 0x80020005\n"
            "    100407 \"F\" k8 BSTR \"kept\"\n"
            "    100366 k131 BSTR \"\"\n"
            "  100507 k0 EMPTY\n"
            "    0 k0 NULL\n"
            "    100382 k0 NULL\n"
            "    100407 \"F\" k0 NULL\n"
            "    100366 k131 BSTR \"kept\"\n");
}

// A path value's text is the repository path its URL gives.
TEST_F(ReplyTest, ListingPathsReadAsTheirUrls) {
  const wchar_t* paths[] = {L"/Folder/Document_1.tif", L"/a//b/", L"/a\\b/c", L"a/b", L"/", L"", L"/a%20b", L"/\u00fc"};
  LstWriter w(4, 65001);
  w.AddColumn(3);
  for (const wchar_t* text : paths) {
    w.BeginRow();
    w.String(text);
  }
  std::shared_ptr<PropVal> tree = ReadLst(w.Finish());
  ASSERT_EQ(tree->GetChildCount(), std::size(paths));
  for (size_t i = 0; i < std::size(paths); ++i) {
    const PropVal& value = (*(*tree->children)[i].children)[0];
    ASSERT_EQ(value.value.vt, VT_BSTR) << i;
    ASSERT_TRUE(value.path) << i;
    HttpUrlHvso url;
    url.SetPath(paths[i]);
    const std::wstring expected = HttpUrlEntryPath(url).GetEntryPath();
    EXPECT_EQ(std::wstring(value.value.bstrVal, SysStringLen(value.value.bstrVal)), expected) << i;
    EXPECT_EQ(value.path->GetEntryPath(), expected) << i;
  }
}

// UTF-8 texts of every length around the readers' sixteen-byte steps,
// plain, ended early by a NUL, holding a non-ASCII character or a "/" at
// each place: the text, name and path columns read them as the UTF-8 decoder
// would, cut at the NUL.
TEST_F(ReplyTest, ListingTextsOfEveryLengthAndStop) {
  struct Case {
    std::string bytes;
    std::wstring text;  // what the bytes decode to
  };
  std::vector<Case> cases;
  const std::string pattern = "ab/c\\de/fgh";
  for (size_t n = 1; n <= 40; ++n) {
    std::string plain;
    for (size_t i = 0; i < n; ++i) plain += pattern[i % pattern.size()];
    const std::wstring wide(plain.begin(), plain.end());
    cases.push_back({plain, wide});
    for (size_t at = 0; at < n; ++at) {
      std::string cut = plain;
      cut[at] = '\0';
      cases.push_back({cut, wide.substr(0, at)});
      std::string umlaut = plain.substr(0, at) + "\xC3\xBC" + plain.substr(at + 1);
      cases.push_back({umlaut, wide.substr(0, at) + L"\u00fc" + wide.substr(at + 1)});
      std::string slash = plain;  // leading, trailing or doubled "/" in paths
      slash[at] = '/';
      cases.push_back({slash, std::wstring(slash.begin(), slash.end())});
    }
  }
  LstWriter w(4, 65001);
  w.AddColumn(4);  // uuid: plain text
  w.AddColumn(2);  // name: "/" and "\" exchanged
  w.AddColumn(3);  // path
  for (const Case& c : cases) {
    w.BeginRow();
    for (int column = 0; column < 3; ++column) w.RawString(c.bytes);
  }
  std::shared_ptr<PropVal> tree = ReadLst(w.Finish());
  ASSERT_EQ(tree->GetChildCount(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const PropVal::List& values = *(*tree->children)[i].children;
    std::wstring swapped = cases[i].text;
    for (wchar_t& ch : swapped) ch = ch == L'/' ? L'\\' : ch == L'\\' ? L'/' : ch;
    HttpUrlHvso url;
    url.SetPath(cases[i].text);
    EXPECT_EQ(values[0].type, kKindText) << i;
    EXPECT_EQ(hv::BstrView(values[0].value.bstrVal), cases[i].text) << i;
    EXPECT_EQ(values[1].type, kKindName) << i;
    EXPECT_EQ(hv::BstrView(values[1].value.bstrVal), swapped) << i;
    ASSERT_TRUE(values[2].path) << i;
    EXPECT_EQ(hv::BstrView(values[2].value.bstrVal), HttpUrlEntryPath(url).GetEntryPath()) << i;
    EXPECT_EQ(values[2].path->GetPathText(), url.GetPathText()) << i;
  }
}

TEST_F(ReplyTest, ListingDatesOfOtherColumnsAreShiftedToLocalTime) {
  LstWriter w(2, 65001);
  w.AddColumn(12);
  w.BeginRow();
  w.Date(7, 0x01C99D68F63B2280ull);  // 08:04:09 UTC is 09:04:09 in Berlin in March
  auto row = (*ReadLst(w.Finish())->children)[0];
  const PropVal& v = (*row.children)[0];
  EXPECT_EQ(v.type, kKindDate);
  ASSERT_EQ(v.value.vt, VT_DATE);
  EXPECT_NEAR(v.value.date, 39877.336215 + 1.0 / 24, 1e-6);
}

TEST_F(ReplyTest, ListingStringsInUtf16KeepNulsAndDropAnOddByte) {
  LstWriter w(2, 1200);
  w.AddColumn(100, L"\u00c4b");
  w.AddColumn(57);
  w.BeginRow();
  w.RawString(std::string("a\0\0\0b\0c", 7));  // "a", NUL, "b" and half a unit
  w.RawString(std::string("\x3D\xD8\x00\xDE", 4));  // a surrogate pair: one character
  auto row = (*ReadLst(w.Finish())->children)[0];
  EXPECT_EQ(hv::BstrView((*row.children)[0].value.bstrVal), std::wstring(L"a\0b", 3));
  EXPECT_EQ(hv::BstrView((*row.children)[0].name), L"\u00c4b");
  EXPECT_EQ(hv::BstrView((*row.children)[1].value.bstrVal), L"\U0001F600");
}

// A row's texts, names and paths are made when its list is first reached:
// after the reader is gone, and by several threads at once, each sees the
// values the kept bytes give.
TEST_F(ReplyTest, ListingValuesMadeWhenReachedAfterTheReaderAndAcrossThreads) {
  LstWriter w(4, 65001);
  for (int code : {2, 3, 22}) w.AddColumn(static_cast<int8_t>(code));  // name, path, uuid text
  constexpr int kRows = 200;
  for (int i = 0; i < kRows; ++i) {
    w.BeginRow();
    w.String(L"Doc/" + std::to_wstring(i));
    w.String(L"/Folder/Doc_" + std::to_wstring(i));
    w.String(L"text " + std::to_wstring(i));
  }
  const std::string body = w.Finish();
  const std::string expected = TreeText(*ReadKept(body));
  std::shared_ptr<PropVal> tree;
  {
    EntryListReader reader;
    ASSERT_TRUE(reader.LoadMemory(body.data(), body.size()));
    tree = reader.GetResult();
  }
  // The threads read the values' texts alone: a URL object's own caches
  // are for one thread at a time.
  auto texts = [](const PropVal& listing) {
    std::wstring all;
    for (const PropVal& row : *listing.children)
      for (const PropVal& value : *row.children)
        all.append(value.value.bstrVal, SysStringLen(value.value.bstrVal)) += L'|';
    return all;
  };
  const std::wstring kept = texts(*ReadKept(body));
  std::vector<std::thread> threads;
  std::vector<std::wstring> seen(4);
  for (size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&, t] { seen[t] = texts(*tree); });
  for (std::thread& thread : threads) thread.join();
  for (const std::wstring& text : seen) EXPECT_EQ(text, kept);
  EXPECT_EQ(TreeText(*tree), expected);
  const PropVal& path = (*(*tree->children)[7].children)[1];
  ASSERT_TRUE(path.path);
  EXPECT_EQ(path.path->GetEntryPath(), L"\\Folder\\Doc_7");
}

TEST_F(ReplyTest, ListingShapesWithoutRowsAndWithMoreOrFewerThanAnnounced) {
  EXPECT_EQ(TreeText(*ReadLst("")), "100608 k1 I4 0\n");

  LstWriter header(4);
  header.AddColumn(1);
  header.SetTotalRows(12);
  EXPECT_EQ(TreeText(*ReadLst(header.Finish())), "100608 k1 UI4 12\n");

  for (uint32_t announced : {1u, 3u, 0xFFFFFFFFu}) {
    LstWriter w(4);
    w.AddColumn(1);
    w.SetTotalRows(0xFFFFFFFFu);
    w.SetRowsInReply(announced);
    for (int i = 0; i < 2; ++i) {
      w.BeginRow();
      w.Int32(i);
    }
    auto result = ReadLst(w.Finish());
    ASSERT_EQ(result->GetChildCount(), 2u) << announced;
    EXPECT_EQ(result->value.ulVal, 0xFFFFFFFFu);
    // The header's count never decides the allocation on its own.
    EXPECT_LT(result->children->capacity(), 64u) << announced;
  }
}

TEST_F(ReplyTest, MalformedListingsThrowBadResponse) {
  auto valid = [](uint16_t version = 3) {
    LstWriter w(version);
    w.AddColumn(1);
    w.AddColumn(2);
    return w;
  };
  auto patch = [](std::string body, size_t at, std::string bytes) { return body.replace(at, bytes.size(), bytes); };
  struct Case {
    const char* what;
    std::string body;
  };
  std::vector<Case> cases;
  cases.push_back({"signature", patch(valid().Finish(), 0, "\x03")});
  cases.push_back({"version 0", LstWriter(0).Finish()});
  cases.push_back({"version 5", LstWriter(5).Finish()});
  cases.push_back({"code page", patch(valid(2).Finish(), 6, "\xE4\x04")});  // 1252
  cases.push_back({"no columns", LstWriter(2).Finish()});
  cases.push_back({"65536 columns", patch(valid(2).Finish(), 10, std::string("\x00\x00\x01\x00", 4))});
  {
    LstWriter w(2);
    w.AddColumn(100, std::wstring(1025, L'n'));  // 2050 bytes
    cases.push_back({"field name", w.Finish()});
  }
  {
    LstWriter w(2);
    w.AddColumn(2, {}, {}, -1);
    cases.push_back({"short description", w.Finish()});
  }
  {
    LstWriter w(2);
    w.AddColumn(100, L"abc", {}, -2);
    cases.push_back({"description shorter than its name", w.Finish()});
  }
  auto oneValue = [&](const char* what, auto&& write, uint16_t version = 3) {
    LstWriter w(version);
    w.AddColumn(1);
    w.BeginRow();
    write(w);
    cases.push_back({what, w.Finish()});
  };
  {
    LstWriter w(3);
    w.AddColumn(1);
    w.BeginRow(0x0201FA03);
    w.Int32(1);
    cases.push_back({"row marker", w.Finish()});
  }
  oneValue("int32 length", [](LstWriter& w) { w.Typed(1, 8, std::string(8, '\0')); });
  oneValue("int64 length", [](LstWriter& w) { w.Typed(2, 4, std::string(4, '\0')); });
  oneValue("double length", [](LstWriter& w) { w.Typed(3, 4, std::string(4, '\0')); });
  oneValue("bool length", [](LstWriter& w) { w.Typed(4, 2, "\x01\x00"); });
  oneValue("bool byte", [](LstWriter& w) { w.Bool(2); });
  oneValue("date length", [](LstWriter& w) { w.Typed(7, 4, std::string(4, '\0')); });
  oneValue("date beyond the calendar", [](LstWriter& w) { w.Date(6, 0x8000000000000000ull); });
  oneValue("guid length", [](LstWriter& w) { w.Typed(9, 8, std::string(8, '\0')); });
  oneValue("type 11 length", [](LstWriter& w) { w.Typed(11, 2, "\x00\x00"); });
  oneValue("negative byte count", [](LstWriter& w) { w.Typed(10, -1, ""); });
  oneValue("byte count past the end", [](LstWriter& w) { w.Typed(10, 100, "abc"); });
  oneValue("unknown type past the end", [](LstWriter& w) { w.Typed(50, 9, "abc"); });
  oneValue("string too long", [](LstWriter& w) { w.RawString(std::string(524289, 'x')); });
  oneValue("empty slot", [](LstWriter& w) { w.String(L"", 1, 9); });
  oneValue("stray byte after the last row", [](LstWriter& w) {
    w.Int32(1);
    w.Raw("\x02");
  });
  for (const Case& c : cases) EXPECT_EQ(LstFailure(c.body), kHrBadResponse) << c.what;

  // A string of exactly 524288 bytes and a name of 2048 bytes are allowed.
  LstWriter big(3);
  big.AddColumn(100, std::wstring(1024, L'n'));
  big.BeginRow();
  big.RawString(std::string(524288, 'x'));
  EXPECT_EQ(LstFailure(big.Finish()), S_OK);
}

// Every cut of a valid body either ends between rows or throws: no cut may
// read past the end or come back with half a row.
TEST_F(ReplyTest, EveryTruncationOfAListingIsRejectedOrEndsBetweenRows) {
  const PropVal listing = SampleListing();
  for (uint16_t version : {1, 4}) {
    const std::string body = BuildEntryListing(listing, LstOptions{version, 65001, true});
    std::set<size_t> rowEnds;
    for (size_t cut = 0; cut <= body.size(); ++cut) {
      std::string prefix = body.substr(0, cut);
      HRESULT hr = LstFailure(prefix);
      if (hr == S_OK) rowEnds.insert(cut);
      else ASSERT_EQ(hr, kHrBadResponse) << "v" << version << " cut " << cut;
    }
    // The empty body, the end of the column descriptions and the end of
    // each of the three rows.
    EXPECT_EQ(rowEnds.size(), 5u) << version;
    EXPECT_EQ(*rowEnds.rbegin(), body.size());
  }
}

TEST_F(ReplyTest, ListingFromASpilledSpoolReadsLikeMemory) {
  const std::string body = BuildEntryListing(SampleListing(), LstOptions{4, 65001, false});
  const std::string expected = TreeText(*ReadLst(body));
  for (int32_t blockSize : {1, 7, 64, BinaryReader::kReplyBlockSize}) {
    LazySpoolBuf spool(64, 16);
    spool.sputn(body.data(), static_cast<std::streamsize>(body.size()));
    EntryListReader reader;
    reader.SetBlockSize(blockSize);
    ASSERT_TRUE(reader.Load(spool));
    ASSERT_TRUE(spool.HasFile());
    EXPECT_EQ(TreeText(*reader.GetResult()), expected) << blockSize;
  }
  // Kept as bytes, a spilled body is read whole into memory.
  auto spool = std::make_shared<LazySpoolBuf>(64, 16);
  spool->sputn(body.data(), static_cast<std::streamsize>(body.size()));
  EntryListReader kept;
  ASSERT_TRUE(kept.LoadKept(spool));
  ASSERT_TRUE(spool->HasFile());
  EXPECT_EQ(TreeText(*KeptTree(&kept)), expected);
  EntryListReader reader;
  EXPECT_FALSE(reader.LoadFile(-1));
  EXPECT_EQ(TreeText(*reader.GetResult()), "100608 k1 I4 0\n");
}

}  // namespace
}  // namespace repoclient
