// Values: types, sizes, the text form they are stored in, names.
#include <fstream>
#include <sstream>

#include "registry_test_util.h"

namespace hv::reg_test {
namespace {

// Checks that values keep their type and bytes, and pins down the text lines they are stored as.
// Units and SzBytes build the raw data for a table of ValueCase rows, and ValueTest sends each row
// through set, read, reload, read and flush before it searches the user file for the expected
// line. ValueSemantics covers what the table can't: size queries, short buffers, missing values,
// name matching and enumeration order, each on a fresh Software\Test key.
std::vector<BYTE> Units(std::initializer_list<uint32_t> units) {
  std::vector<BYTE> out;
  for (uint32_t u : units) {
    // Going through wchar_t gives each unit the platform's size and byte order: 'a' becomes
    // 61,00,00,00, as the table's hex lines expect.
    wchar_t c = static_cast<wchar_t>(u);
    const BYTE* b = reinterpret_cast<const BYTE*>(&c);
    out.insert(out.end(), b, b + sizeof c);
  }
  return out;
}

struct ValueCase {
  const char* what;
  // An empty name stands for the default value, which the file writes as @.
  const wchar_t* name;
  DWORD type;
  std::vector<BYTE> data;
  const char* line;  // the value's line in the file
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// ValueCase. Failures then show the short label.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.what; }

class ValueTest : public ::testing::TestWithParam<ValueCase> {
 protected:
  hv::test::ScopedRegistry registry_;
};

// Every value comes back byte for byte, from memory and from the file, and
// is stored in its readable form when it has one.
TEST_P(ValueTest, RoundTripsThroughTheFile) {
  const ValueCase& c = GetParam();
  Key key;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Test", &key), ERROR_SUCCESS);
  // Empty data is passed as null with size 0, a pair the API accepts for any type used in the
  // table.
  ASSERT_EQ(RegSetValueExW(key.get(), c.name, 0, c.type, c.data.empty() ? nullptr : c.data.data(),
                           DWORD(c.data.size())),
            ERROR_SUCCESS);
  // The first pass reads what was just set; the ForgetCache at its end makes the second pass read
  // the files. The same handle serves both, so it has to survive the reload.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "in memory" : "read back from the file");
    // No row uses this type, so a type that was never filled in would be noticed.
    DWORD type = 0xdead;
    std::vector<BYTE> data;
    ASSERT_EQ(Get(key.get(), c.name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.data);
    ForgetCache();
  }
  ASSERT_EQ(RegFlushKey(key.get()), ERROR_SUCCESS);  // the journal folded into the file
  std::string text = ReadFile(registry_.user_file());
  // The newlines on both sides demand a whole line; without them the expected "v"=hex: would also
  // match a line with bytes after the colon.
  EXPECT_NE(text.find(std::string("\n") + c.line + "\n"), std::string::npos) << text;
}

const wchar_t kName[] = L"v";

// A readable form is expected only where it can give back the exact bytes; otherwise the line is
// hex with the type number, itself in hex. So "ab" without its terminator becomes hex(1), a DWORD
// of 3 bytes hex(4), and a text list with an empty entry hex(7). Numbers are stored low byte first
// but written high digit first: 2a,00,00,80 reads dword:8000002a.
INSTANTIATE_TEST_SUITE_P(
    Types, ValueTest,
    ::testing::Values(
        ValueCase{"sz", kName, REG_SZ, SzBytes(L"Both"), R"("v"=sz:"Both")"},
        ValueCase{"empty sz", kName, REG_SZ, SzBytes(L""), R"("v"=sz:"")"},
        ValueCase{"sz without terminator", kName, REG_SZ, Units({'a', 'b'}),
                  R"("v"=hex(1):61,00,00,00,62,00,00,00)"},
        ValueCase{"sz of odd size", kName, REG_SZ, {0x61, 0, 0}, R"("v"=hex(1):61,00,00)"},
        ValueCase{"expand sz kept as stored", kName, REG_EXPAND_SZ, SzBytes(L"%TEMP%\\x"),
                  R"("v"=expand:"%TEMP%\\x")"},
        ValueCase{"multi sz", kName, REG_MULTI_SZ, Units({'a', 0, 'b', 'c', 0, 0}), R"("v"=multi:"a","bc")"},
        ValueCase{"empty multi sz", kName, REG_MULTI_SZ, Units({0}), R"("v"=multi:)"},
        ValueCase{"multi sz with an empty text", kName, REG_MULTI_SZ, Units({'a', 0, 0, 0}),
                  R"("v"=hex(7):61,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00)"},
        ValueCase{"dword", kName, REG_DWORD, {0x2a, 0, 0, 0x80}, R"("v"=dword:8000002a)"},
        ValueCase{"dword of 3 bytes", kName, REG_DWORD, {1, 2, 3}, R"("v"=hex(4):01,02,03)"},
        ValueCase{"qword", kName, REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 0xff}, R"("v"=qword:ff07060504030201)"},
        ValueCase{"binary", kName, REG_BINARY, {0, 0xff, 0x10}, R"("v"=hex:00,ff,10)"},
        ValueCase{"empty binary", kName, REG_BINARY, {}, R"("v"=hex:)"},
        ValueCase{"none", kName, REG_NONE, {}, R"("v"=hex(0):)"},
        ValueCase{"type of its own", kName, 0x12345u, {7}, R"("v"=hex(12345):07)"},
        ValueCase{"text needing escapes", kName, REG_SZ,
                  Units({'"', '\\', '\n', '\t', 0, 0xE9, 0x1F600, 0}),
                  "\"v\"=sz:\"\\\"\\\\\\u{a}\\u{9}\\u{0}\xC3\xA9\xF0\x9F\x98\x80\""},
        ValueCase{"not unicode", kName, REG_SZ, Units({0xD800, 0x7FFFFFFF, 0xFFFFFFFF, 0}),
                  R"("v"=sz:"\u{d800}\u{7fffffff}\u{ffffffff}")"},
        ValueCase{"default value", L"", REG_SZ, SzBytes(L"d"), R"(@=sz:"d")"},
        ValueCase{"name with quote, backslash and equals", L"a\"b\\c=d", REG_DWORD, {1, 0, 0, 0},
                  R"("a\"b\\c=d"=dword:00000001)"}),
    [](const ::testing::TestParamInfo<ValueCase>& p) {
      std::string n = p.param.what;
      // Test names may hold only letters, digits and underscores: "dword of 3 bytes" becomes
      // dword_of_3_bytes. Labels must still differ after this, since names in a suite have to be
      // unique. The cast is needed because isalnum is undefined for negative char values.
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

class ValueSemantics : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running with a null key.
  void SetUp() override { ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Test", &key_), ERROR_SUCCESS); }
  hv::test::ScopedRegistry registry_;
  // Declared after registry_, so it is destroyed first and closes its handle while the registry
  // still exists.
  Key key_;
};

// Sizes count this platform's wchar_t: "abc" with its terminator is 16 bytes.
TEST_F(ValueSemantics, SizeQueriesAndShortBuffers) {
  ASSERT_EQ(SetSz(key_.get(), L"Language", L"abc"), ERROR_SUCCESS);
  const DWORD need = 4 * sizeof(wchar_t);
  DWORD type = 0, size = 0;
  // Without a buffer the call is a size query and succeeds, whatever size was passed in.
  EXPECT_EQ(RegQueryValueExW(key_.get(), L"Language", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, need);
  // Data and size may both be null when only the type is wanted.
  EXPECT_EQ(RegQueryValueExW(key_.get(), L"Language", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);

  wchar_t buf[8] = {};
  // One byte short, 15 of 16: the call fails but still reports the full size and the type, so a
  // caller can retry.
  size = need - 1;
  type = 0;
  EXPECT_EQ(RegQueryValueExW(key_.get(), L"Language", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, need);
  EXPECT_EQ(type, REG_SZ);
  // A real buffer of size 0 counts as too small, not as a size query.
  size = 0;
  EXPECT_EQ(RegQueryValueExW(key_.get(), L"Language", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, need);

  // The size goes in as the room available and comes back as the bytes used.
  size = sizeof buf;
  EXPECT_EQ(RegQueryValueExW(key_.get(), L"Language", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, need);
  EXPECT_EQ(std::wstring(buf), L"abc");

  // With a buffer but no size the call can't know how much room there is.
  EXPECT_EQ(RegQueryValueExW(key_.get(), L"Language", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), nullptr),
            ERROR_INVALID_PARAMETER);
}

TEST_F(ValueSemantics, MissingValuesAndTheDefaultValue) {
  // type starts as REG_SZ so that its reset to REG_NONE for a missing value can be seen.
  DWORD size = 0, type = REG_SZ;
  EXPECT_EQ(RegQueryValueExW(key_.get(), L"nope", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(type, REG_NONE);
  EXPECT_EQ(RegQueryValueExW(key_.get(), nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(key_.get(), L"nope"), ERROR_FILE_NOT_FOUND);

  // A null name and an empty one both mean the default value: it is set through one, read through
  // both and deleted through the other.
  ASSERT_EQ(SetSz(key_.get(), nullptr, L"desc"), ERROR_SUCCESS);
  EXPECT_EQ(GetText(key_.get(), L""), L"desc");
  EXPECT_EQ(GetText(key_.get(), nullptr), L"desc");
  EXPECT_EQ(RegDeleteValueW(key_.get(), L""), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(key_.get(), nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(ValueSemantics, NullDataNeedsZeroSize) {
  // Null data with a size above zero is refused; with size zero it stores an empty value, which
  // exists and can be queried.
  EXPECT_EQ(RegSetValueExW(key_.get(), L"v", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
  EXPECT_EQ(RegSetValueExW(key_.get(), L"v", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  DWORD type = 0, size = 99;
  EXPECT_EQ(RegQueryValueExW(key_.get(), L"v", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(size, 0u);
}

// Names compare without regard to case (also beyond ASCII), keep the case
// they were first set with, and a replaced value keeps its place.
TEST_F(ValueSemantics, NamesIgnoreCaseAndKeepTheirPlace) {
  ASSERT_EQ(SetSz(key_.get(), L"Language", L"FRA"), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key_.get(), L"Thunk", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(key_.get(), L"Übergröße", L"x"), ERROR_SUCCESS);
  EXPECT_EQ(GetText(key_.get(), L"LANGUAGE"), L"FRA");
  // Ü and Ö differ in case from the stored name, while ß is the same in both.
  EXPECT_EQ(GetText(key_.get(), L"üBERGRÖßE"), L"x");

  // Setting under another spelling replaces the data only; the list below still starts with
  // "Language".
  ASSERT_EQ(SetSz(key_.get(), L"LANGUAGE", L"ENG"), ERROR_SUCCESS);
  EXPECT_EQ(GetText(key_.get(), L"language"), L"ENG");
  EXPECT_EQ(ValueNames(key_.get()), (std::vector<std::wstring>{L"Language", L"Thunk", L"Übergröße"}));

  // Deleting gives up the place: set again, Thunk comes last instead of second.
  ASSERT_EQ(RegDeleteValueW(key_.get(), L"THUNK"), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key_.get(), L"Thunk", 0), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(key_.get()), (std::vector<std::wstring>{L"Language", L"Übergröße", L"Thunk"}));
}

TEST_F(ValueSemantics, EnumValueReportsShortBuffers) {
  ASSERT_EQ(SetSz(key_.get(), L"Content Type", L"application/pdf"), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key_.get(), L"n", 7), ERROR_SUCCESS);

  wchar_t name[32];
  BYTE data[256];
  DWORD cch = 12, type = 0, cb = sizeof data;  // "Content Type" has 12 characters: no room for the terminator
  EXPECT_EQ(RegEnumValueW(key_.get(), 0, name, &cch, nullptr, &type, data, &cb), ERROR_MORE_DATA);
  // Now the name fits, 12 characters and a terminator, but 4 bytes are too few for the data. cb
  // then reports the need: 15 characters and a terminator, 16 in all.
  cch = 13;
  cb = 4;
  EXPECT_EQ(RegEnumValueW(key_.get(), 0, name, &cch, nullptr, &type, data, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 16 * sizeof(wchar_t));
  // Both counts are overwritten by the calls, so they are set again before each one.
  cch = 13;
  cb = sizeof data;
  ASSERT_EQ(RegEnumValueW(key_.get(), 0, name, &cch, nullptr, &type, data, &cb), ERROR_SUCCESS);
  EXPECT_EQ(cch, 12u);
  EXPECT_EQ(std::wstring(name), L"Content Type");
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::wstring(reinterpret_cast<wchar_t*>(data)), L"application/pdf");

  cch = 32;
  cb = sizeof data;
  ASSERT_EQ(RegEnumValueW(key_.get(), 1, name, &cch, nullptr, &type, data, &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(cb, 4u);
  // Two values have the indices 0 and 1, so 2 is past the end.
  cch = 32;
  EXPECT_EQ(RegEnumValueW(key_.get(), 2, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

}  // namespace
}  // namespace hv::reg_test
