// The journal beside each registry file: every kind of change read back by
// a fresh reader, records cut short by a crash, damage, journals of an
// earlier file, folding.
#include <filesystem>
#include <fstream>
#include <functional>

#include "registry_test_util.h"

namespace hv::reg_test {
namespace {

std::filesystem::path LogOf(const std::filesystem::path& file) {
  std::filesystem::path p = file;
  p += ".log";
  return p;
}

void WriteWhole(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Everything below `key`, through the API: key names, value names, types
// and bytes, in enumeration order.
void DumpInto(HKEY key, const std::wstring& path, std::wstring* out) {
  *out += L"[" + path + L"]\n";
  for (DWORD i = 0;; ++i) {
    wchar_t name[300];
    DWORD cch = 300, type = 0, size = 0;
    LSTATUS e = RegEnumValueW(key, i, name, &cch, nullptr, &type, nullptr, &size);
    if (e == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(e, ERROR_SUCCESS);
    std::vector<BYTE> data;
    ASSERT_EQ(Get(key, std::wstring(name, cch).c_str(), &type, &data), ERROR_SUCCESS);
    *out += std::wstring(name, cch) + L"=" + std::to_wstring(type) + L":";
    for (BYTE b : data) *out += std::to_wstring(b) + L",";
    *out += L"\n";
  }
  for (const std::wstring& sub : SubkeyNames(key)) {
    Key child;
    ASSERT_EQ(Open(key, sub.c_str(), &child), ERROR_SUCCESS);
    DumpInto(child.get(), path + L"\\" + sub, out);
  }
}

std::wstring Dump() {
  std::wstring out;
  DumpInto(HKEY_CURRENT_USER, L"HKCU", &out);
  DumpInto(HKEY_LOCAL_MACHINE, L"HKLM", &out);
  return out;
}

class JournalTest : public ::testing::Test {
 protected:
  std::filesystem::path user_log() const { return LogOf(registry_.user_file()); }
  hv::test::ScopedRegistry registry_;
};

struct Step {
  const char* what;
  std::function<LSTATUS()> run;
};

// Each kind of change, made one after another: a fresh reader (the file
// and the journal read again) sees exactly the tree the writer holds, and
// so does one that reads the folded file alone.
TEST_F(JournalTest, AFreshReaderSeesEveryKindOfChange) {
  auto set = [](HKEY root, const wchar_t* path, const wchar_t* name, const std::wstring& text) {
    Key k;
    if (LSTATUS e = Create(root, path, &k)) return e;
    return SetSz(k.get(), name, text);
  };
  auto on = [](HKEY root, const wchar_t* path, const std::function<LSTATUS(HKEY)>& f) {
    Key k;
    if (LSTATUS e = Open(root, path, &k, KEY_ALL_ACCESS)) return e;
    return f(k.get());
  };
  const std::vector<Step> steps = {
      {"a new value on a new nested key", [&] { return set(HKEY_CURRENT_USER, L"Software\\App\\Deep\\Er", L"v", L"1"); }},
      {"the value replaced", [&] { return set(HKEY_CURRENT_USER, L"Software\\App\\Deep\\Er", L"v", L"2"); }},
      {"the same value named in other case keeps its first name",
       [&] { return set(HKEY_CURRENT_USER, L"SOFTWARE\\app\\deep\\ER", L"V", L"3"); }},
      {"a default value", [&] { return set(HKEY_CURRENT_USER, L"Software\\App", nullptr, L"d"); }},
      {"names that need escapes",
       [&] { return set(HKEY_CURRENT_USER, L"Software\\%odd\x01\U0001F600 key", L"a \"quoted\\\" name=", L"x\ny"); }},
      {"a dword and binary data",
       [&] {
         return on(HKEY_CURRENT_USER, L"Software\\App", [](HKEY k) {
           const BYTE bin[] = {0, 1, 0xff};
           if (LSTATUS e = SetDword(k, L"n", 42)) return e;
           return RegSetValueExW(k, L"b", 0, REG_BINARY, bin, sizeof bin);
         });
       }},
      {"a value deleted", [&] { return on(HKEY_CURRENT_USER, L"Software\\App", [](HKEY k) { return RegDeleteValueW(k, L"n"); }); }},
      {"the default value deleted",
       [&] { return on(HKEY_CURRENT_USER, L"Software\\App", [](HKEY k) { return RegDeleteValueW(k, nullptr); }); }},
      {"an empty key", [&] {
         Key k;
         return Create(HKEY_CURRENT_USER, L"Software\\Empty\\Child", &k);
       }},
      {"a key deleted", [&] { return RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Empty\\Child"); }},
      {"a tree deleted", [&] { return RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\App\\Deep"); }},
      {"a key emptied in place",
       [&] {
         if (LSTATUS e = set(HKEY_CURRENT_USER, L"Software\\App\\Kept\\Sub", L"s", L"gone")) return e;
         if (LSTATUS e = set(HKEY_CURRENT_USER, L"Software\\App\\Kept", L"k", L"gone")) return e;
         return on(HKEY_CURRENT_USER, L"software\\APP\\kept", [](HKEY k) { return RegDeleteTreeW(k, nullptr); });
       }},
      {"a class registered through HKEY_CLASSES_ROOT",
       [&] { return set(HKEY_CLASSES_ROOT, L"Halvorn.Thing\\CLSID", nullptr, L"{0}"); }},
      {"a key made again after its tree went", [&] { return set(HKEY_CURRENT_USER, L"Software\\App\\Deep", L"w", L"back"); }},
      {"the root of a tree emptied", [&] { return RegDeleteTreeW(HKEY_LOCAL_MACHINE, nullptr); }},
      {"a value on the root", [&] { return SetSz(HKEY_CURRENT_USER, L"top", L"t"); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(step.run(), ERROR_SUCCESS);
    const std::wstring writer = Dump();
    ForgetCache();
    EXPECT_EQ(Dump(), writer);
  }
  const std::wstring writer = Dump();
  ASSERT_EQ(RegFlushKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);
  std::filesystem::remove(user_log());
  std::filesystem::remove(LogOf(registry_.machine_file()));
  ForgetCache();
  EXPECT_EQ(Dump(), writer) << "the folded files alone";
}

// A write that a crash cut short was never acknowledged: readers pass over
// it, and the next write cuts it off before its own record.
TEST_F(JournalTest, ARecordCutShortIsPassedOverAndCutOff) {
  Key k;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\App", &k), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k.get(), L"kept", 1), ERROR_SUCCESS);
  const std::string before = ReadFile(user_log());
  std::string long_tail = "@1000 00000000\n";
  for (int i = 0; i < 300; ++i) long_tail += "[x]\n";
  for (const std::string& tail : {std::string("@1f 0"), std::string("@1f 00000000\n[Software\\App]\n\"lost\"=dword:"),
                                  std::string("@5 00000000\n[x]\n\n"), long_tail}) {
    SCOPED_TRACE(tail.substr(0, 20));
    WriteWhole(user_log(), before + tail);
    ForgetCache();
    EXPECT_EQ(GetDword(k.get(), L"kept"), 1u);
    EXPECT_EQ(GetDword(k.get(), L"lost"), ~0u);
  }
  ASSERT_EQ(SetDword(k.get(), L"next", 2), ERROR_SUCCESS);
  const std::string after = ReadFile(user_log());
  EXPECT_EQ(after.compare(0, before.size(), before), 0);
  EXPECT_EQ(after.find("[x]"), std::string::npos) << after;
  ForgetCache();
  EXPECT_EQ(GetDword(k.get(), L"kept"), 1u);
  EXPECT_EQ(GetDword(k.get(), L"next"), 2u);
}

struct LogDamage {
  const char* what;
  std::function<std::string(const std::string& log)> damage;
};

void PrintTo(const LogDamage& d, std::ostream* os) { *os << d.what; }

class DamagedJournalTest : public JournalTest, public ::testing::WithParamInterface<LogDamage> {};

// A journal damaged anywhere but in a last record cut short makes the tree
// damaged: reads and writes fail, neither file is touched, and the tree
// works again once the journal is mended.
TEST_P(DamagedJournalTest, IsReportedAndLeftAlone) {
  Key k;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\App", &k), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k.get(), L"a", 1), ERROR_SUCCESS);
  const std::string good = ReadFile(user_log());
  ASSERT_EQ(SetDword(k.get(), L"b", 2), ERROR_SUCCESS);
  const std::string second = ReadFile(user_log()).substr(good.size());
  const std::string damaged = GetParam().damage(good + second);
  const std::string file = ReadFile(registry_.user_file());
  WriteWhole(user_log(), damaged);
  ForgetCache();  // a reader that comes to the damaged journal

  EXPECT_EQ(GetDword(k.get(), L"a"), ~0u);
  Key other;
  EXPECT_EQ(Open(HKEY_CURRENT_USER, L"Software\\App", &other), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(SetDword(k.get(), L"c", 3), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(RegFlushKey(HKEY_CURRENT_USER), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(ReadFile(user_log()), damaged);
  EXPECT_EQ(ReadFile(registry_.user_file()), file);

  WriteWhole(user_log(), good);
  EXPECT_EQ(GetDword(k.get(), L"a"), 1u);
  EXPECT_EQ(GetDword(k.get(), L"b"), ~0u);
}

// A whole record: its head (length and CRC-32 of the body) and the body.
std::string Record(const std::string& body) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : body) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  char head[40];
  std::snprintf(head, sizeof head, "@%zx %08x\n", body.size(), c ^ 0xFFFFFFFFu);
  return head + body;
}

// The journal with `record` put before its last record, which stays whole.
std::function<std::string(const std::string&)> Before(std::string record) {
  return [record](const std::string& log) {
    size_t last = log.rfind('@');
    return log.substr(0, last) + record + log.substr(last);
  };
}

INSTANTIATE_TEST_SUITE_P(
    Journals, DamagedJournalTest,
    ::testing::Values(
        LogDamage{"bad checksum before the last record",
                  [](const std::string& log) {
                    std::string out = log;
                    out[out.find('\n', out.find('@')) + 2] ^= 0x20;  // in the first record's body
                    return out;
                  }},
        LogDamage{"record head that is no head",
                  [](const std::string& log) {
                    std::string out = log;
                    out[out.find('@')] = '#';
                    return out;
                  }},
        LogDamage{"signature line missing", [](const std::string& log) { return log.substr(log.find('\n') + 1); }},
        LogDamage{"empty journal", [](const std::string&) { return std::string(); }},
        LogDamage{"value of an unknown form", Before(Record("[Software\\App]\n\"v\"=nonsense\n"))},
        LogDamage{"value before any key", Before(Record("\"v\"=dword:00000001\n"))},
        LogDamage{"value deletion before any key", Before(Record("-\"v\"\n"))},
        LogDamage{"removal without its bracket", Before(Record("-[Software\\App\n"))},
        LogDamage{"path with an empty component", Before(Record("~[Software\\\\App]\n"))}));

// After a crash between a fold's two renames the file is new and the
// journal old: its generation no longer matches and none of its records is
// applied again over the file that holds them already.
TEST_F(JournalTest, AJournalOfAnEarlierFileIsIgnored) {
  Key k;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\App", &k), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(k.get(), L"v", L"old"), ERROR_SUCCESS);
  const std::string earlier = ReadFile(user_log());
  ASSERT_EQ(SetSz(k.get(), L"v", L"new"), ERROR_SUCCESS);
  ASSERT_EQ(RegFlushKey(k.get()), ERROR_SUCCESS);
  EXPECT_NE(ReadFile(user_log()), earlier);
  WriteWhole(user_log(), earlier);
  ForgetCache();
  EXPECT_EQ(GetText(k.get(), L"v"), L"new");
  // The next write replaces the stale journal with one of the file's own.
  ASSERT_EQ(SetSz(k.get(), L"w", L"w"), ERROR_SUCCESS);
  ForgetCache();
  EXPECT_EQ(GetText(k.get(), L"v"), L"new");
  EXPECT_EQ(GetText(k.get(), L"w"), L"w");
}

// The journal does not grow without end: once it is as large as the file
// (past a floor) a write rewrites the file and starts a new journal.
TEST_F(JournalTest, TheJournalFoldsOnceItOutgrowsTheFile) {
  Key k;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\App", &k), ERROR_SUCCESS);
  const std::vector<BYTE> big(100 << 10, 0x5a);
  uintmax_t largest = 0;
  for (int i = 0; i < 12; ++i) {
    std::wstring name = L"v" + std::to_wstring(i % 3);
    std::vector<BYTE> data = big;
    data[0] = BYTE(i);
    ASSERT_EQ(RegSetValueExW(k.get(), name.c_str(), 0, REG_BINARY, data.data(), DWORD(data.size())), ERROR_SUCCESS);
    largest = std::max(largest, std::filesystem::file_size(user_log()));
  }
  // The file holds three values of 100 KiB in hex (~300 bytes each a KiB).
  const uintmax_t file = std::filesystem::file_size(registry_.user_file());
  EXPECT_GT(file, 3u * 250u * 1024u);
  EXPECT_LE(largest, std::max<uintmax_t>(file, 256u << 10) + 400u * 1024u);
  ForgetCache();
  DWORD type;
  std::vector<BYTE> data;
  ASSERT_EQ(Get(k.get(), L"v2", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data.size(), big.size());
  EXPECT_EQ(data[0], 11);
}

}  // namespace
}  // namespace hv::reg_test
