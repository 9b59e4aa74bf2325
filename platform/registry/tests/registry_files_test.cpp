// The files behind the registry: damage, changes made by other processes,
// where the files go.
#include <fstream>
#include <random>
#include <sstream>

#include "../src/hive_format.h"
#include "registry_test_util.h"

namespace hv::reg_test {
namespace {

// Replaces a file the way a writer does (new inode), as another process.
void ReplaceFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::path tmp = p;
  tmp += ".other";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(tmp, p);
}

class FileTest : public ::testing::Test {
 protected:
  hv::test::ScopedRegistry registry_;
};

struct Damage {
  const char* what;
  const char* text;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.what; }

class DamagedFileTest : public ::testing::TestWithParam<Damage> {
 protected:
  hv::test::ScopedRegistry registry_;
};

// A damaged file gives ERROR_REGISTRY_CORRUPT for reads and writes of its
// tree, is never overwritten, and leaves the other tree working.
TEST_P(DamagedFileTest, IsReportedAndLeftAlone) {
  Key k;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\A", &k), ERROR_SUCCESS);
  std::string damaged;
  if (GetParam().text) {
    damaged = GetParam().text;
  } else {  // a million levels: the reader must stop early, not recurse
    damaged = "halvorn-registry 1\n[a";
    for (int i = 0; i < 1000000; ++i) damaged += "\\a";
    damaged += "]\n";
  }
  ReplaceFile(registry_.user_file(), damaged);

  Key other;
  EXPECT_EQ(Open(HKEY_CURRENT_USER, L"Software\\A", &other), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(other.get(), nullptr);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(k.get(), L"v", nullptr, nullptr, nullptr, &size), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(SetSz(k.get(), L"v", L"x"), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(Create(HKEY_CURRENT_USER, L"Software\\B", &other), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software"), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(Open(HKEY_CLASSES_ROOT, L"CLSID", &other), ERROR_REGISTRY_CORRUPT);  // reads both trees
  EXPECT_EQ(ReadFile(registry_.user_file()), damaged);

  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\A", &other), ERROR_SUCCESS);

  // Once mended, the tree works again.
  ReplaceFile(registry_.user_file(), "halvorn-registry 1\n[Software\\A]\n\"v\"=sz:\"mended\"\n");
  EXPECT_EQ(GetText(k.get(), L"v"), L"mended");
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedFileTest,
    ::testing::Values(Damage{"empty", ""}, Damage{"no signature", "[Software]\n"},
                      Damage{"other version", "halvorn-registry 2\n"},
                      Damage{"binary junk", "\x7f" "ELF\x02\x01\x01\0\0\0"},
                      Damage{"value before any key", "halvorn-registry 1\n\"v\"=sz:\"x\"\n"},
                      Damage{"unterminated key line", "halvorn-registry 1\n[Software\n"},
                      Damage{"empty path component", "halvorn-registry 1\n[Software\\\\A]\n"},
                      Damage{"escaped backslash in a key name", "halvorn-registry 1\n[Software\\A%{5c}B]\n"},
                      Damage{"unknown type", "halvorn-registry 1\n[A]\n\"v\"=string:\"x\"\n"},
                      Damage{"unterminated string", "halvorn-registry 1\n[A]\n\"v\"=sz:\"x\n"},
                      Damage{"bad escape", "halvorn-registry 1\n[A]\n\"v\"=sz:\"\\q\"\n"},
                      Damage{"escape too long", "halvorn-registry 1\n[A]\n\"v\"=sz:\"\\u{123456789}\"\n"},
                      Damage{"dword too long", "halvorn-registry 1\n[A]\n\"v\"=dword:123456789\n"},
                      Damage{"odd hex", "halvorn-registry 1\n[A]\n\"v\"=hex:0,1\n"},
                      Damage{"trailing text", "halvorn-registry 1\n[A]\n\"v\"=sz:\"x\" junk\n"},
                      Damage{"invalid utf-8", "halvorn-registry 1\n[A\xC3]\n"},
                      Damage{"overlong utf-8", "halvorn-registry 1\n[A\xC0\xAF]\n"},
                      Damage{"empty quoted name", "halvorn-registry 1\n[A]\n\"\"=sz:\"x\"\n"},
                      Damage{"raw control character", "halvorn-registry 1\n[A]\n\"v\"=sz:\"a\tb\"\n"},
                      Damage{"key too deep", nullptr}),
    [](const ::testing::TestParamInfo<Damage>& p) {
      std::string n = p.param.what;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Whatever bytes a file holds, reading it either works or says the file is
// damaged: never a crash or an over-read (checked under the sanitizers).
TEST(HiveFormat, MangledFilesNeverCrashTheReader) {
  hv::reg::RegKey root;
  root.Make([] {
    hv::reg::KeyPath p;
    p.Push(L"Software");
    p.Push(L"Cl%ss\x1f]");
    return p;
  }(), nullptr).SetValue(L"n\"", REG_MULTI_SZ, std::vector<BYTE>(12, 0));
  root.SetValue(L"", REG_SZ, SzBytes(L"\u00e9\U0001F600\\"));
  root.SetValue(L"q", REG_QWORD, std::vector<BYTE>(8, 0xab));
  root.SetValue(L"b", 77, std::vector<BYTE>{1, 2, 3});
  const std::string good = hv::reg::FormatHive(root);
  hv::reg::RegKey back;
  ASSERT_TRUE(hv::reg::ParseHive(good, &back));
  EXPECT_EQ(hv::reg::FormatHive(back), good);

  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string text = good;
    int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = char(rng()); break;
        case 1: text.erase(at, 1 + rng() % 8); break;
        default: text.resize(at); break;
      }
      if (text.empty()) break;
    }
    hv::reg::RegKey parsed;
    size_t line = 0;
    if (hv::reg::ParseHive(std::string_view(text.data(), text.size()), &parsed, &line)) {
      // What parses writes out again in a form that parses the same.
      std::string again = hv::reg::FormatHive(parsed);
      hv::reg::RegKey twice;
      ASSERT_TRUE(hv::reg::ParseHive(again, &twice)) << text;
      EXPECT_EQ(hv::reg::FormatHive(twice), again);
    } else {
      EXPECT_GE(line, 1u);
    }
  }
}

// Another process's write is seen at the next call, also on an open handle.
TEST_F(FileTest, SeesWritesOfOtherProcesses) {
  Key k;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Halvorn\\Pagemill", &k), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(k.get(), L"CacheDirectory", L"/a"), ERROR_SUCCESS);
  ASSERT_EQ(RegFlushKey(k.get()), ERROR_SUCCESS);
  std::string text = ReadFile(registry_.user_file());
  EXPECT_NE(text.find("[Software\\Halvorn\\Pagemill]\n\"CacheDirectory\"=sz:\"/a\"\n"), std::string::npos) << text;

  for (const char* dir : {"/b", "/c"}) {  // same size each time
    std::string changed = text;
    changed.replace(changed.find("\"/a\""), 4, std::string("\"") + dir + "\"");
    ReplaceFile(registry_.user_file(), changed);
    EXPECT_EQ(GetText(k.get(), L"CacheDirectory"), std::wstring(dir, dir + 2));
  }
  // A write starts from the file as it is now, keeping the other's change.
  ASSERT_EQ(SetDword(k.get(), L"JPEGQuality", 75), ERROR_SUCCESS);
  EXPECT_EQ(GetText(k.get(), L"CacheDirectory"), L"/c");
  ForgetCache();
  EXPECT_EQ(GetText(k.get(), L"CacheDirectory"), L"/c");
}

// The files sit where HV_REGISTRY_ROOT says, made on the first write.
TEST_F(FileTest, WritesGoUnderTheRoot) {
  EXPECT_FALSE(std::filesystem::exists(registry_.user_file()));
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software", &k), ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(registry_.machine_file()));
  EXPECT_FALSE(std::filesystem::exists(registry_.user_file()));

  // A root that does not exist yet is made, down to its last directory.
  std::filesystem::path deeper = registry_.root() / "a" / "b";
  ::setenv("HV_REGISTRY_ROOT", deeper.c_str(), 1);
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software", &k), ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(deeper / "HKEY_CURRENT_USER.reg"));
  EXPECT_EQ(std::filesystem::status(deeper).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace hv::reg_test
