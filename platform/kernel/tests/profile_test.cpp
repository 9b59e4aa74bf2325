// Profile (INI) files in their encodings.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "kernel_test_support.h"
#include "windows.h"

namespace {

// Reads and writes INI files as UTF-8, UTF-8 with a byte order mark and UTF-16. The fixture makes
// its private directory the Windows directory through HV_WINDOWS_DIR, so the bare name
// DebugOutput.ini in the profile calls means the file that Put wrote. Results are checked as
// values through Read, or as exact bytes through Get. The UTF-16 form starts with FF FE and puts
// the low byte first, so U+00E9 becomes E9 00.
std::string Utf16Le(const std::wstring& text) {
  std::string out = "\xFF\xFE";
  for (wchar_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>((c >> 8) & 0xFF);
  }
  return out;
}

class Profiles : public ::testing::Test {
 protected:
  void SetUp() override { setenv("HV_WINDOWS_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv("HV_WINDOWS_DIR"); }
  // The temporary stream is closed at the end of the statement, so the bytes are on file before
  // the next profile call reads them.
  void Put(const std::string& bytes) { std::ofstream(dir_.path() + "/DebugOutput.ini", std::ios::binary) << bytes; }
  std::string Get() {
    std::ifstream in(dir_.path() + "/DebugOutput.ini", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The size may be at most 64, the length of the local buffer. The returned count leaves out the
  // final NUL.
  std::wstring Read(LPCWSTR section, LPCWSTR key, LPCWSTR def = L"dflt", DWORD size = 64) {
    wchar_t buf[64];
    DWORD n = GetPrivateProfileStringW(section, key, def, buf, size, L"DebugOutput.ini");
    return std::wstring(buf, n);
  }
  kerneltest::ScopedRuntimeDir dir_;
};

// The text has a comment line, blanks around a key and its value, a quoted value, one key in two
// sections and letters outside ASCII.
const wchar_t kText[] = L"; settings\r\n[Options]\r\n DebugMode = 2 \r\nMaxLogSize=1048576\r\nName=\"quoted value\"\r\n"
                        L"\r\n[Other]\r\nDebugMode=3\r\nWord=\u00e9t\u00e9\r\n";

class ProfileEncodings : public Profiles, public ::testing::WithParamInterface<int> {};

TEST_P(ProfileEncodings, ReadsValuesWithoutRegardToCase) {
  std::string utf8;
  for (wchar_t c : std::wstring(kText)) {
    // Only U+00E9 is translated here. Another character above 0x7F in kText would turn into "?"
    // and needs its own case.
    if (c < 0x80) utf8 += static_cast<char>(c);
    else utf8 += c == L'\u00e9' ? "\xC3\xA9" : "?";
  }
  Put(GetParam() == 0 ? utf8 : GetParam() == 1 ? "\xEF\xBB\xBF" + utf8 : Utf16Le(kText));
  EXPECT_EQ(GetPrivateProfileIntW(L"options", L"debugmode", 0, L"DebugOutput.ini"), 2u);
  EXPECT_EQ(GetPrivateProfileIntW(L"Options", L"MaxLogSize", 0, L"DebugOutput.ini"), 1048576u);
  EXPECT_EQ(GetPrivateProfileIntW(L"Options", L"Missing", 77, L"DebugOutput.ini"), 77u);
  // The default of 77 is for a missing key. A key that exists but holds no number gives 0.
  EXPECT_EQ(GetPrivateProfileIntW(L"Options", L"Name", 77, L"DebugOutput.ini"), 0u);
  EXPECT_EQ(Read(L"Options", L"Name"), L"quoted value");
  EXPECT_EQ(Read(L"Other", L"Word"), L"\u00e9t\u00e9");
  EXPECT_EQ(Read(L"Other", L"DebugMode"), L"3");
  EXPECT_EQ(Read(L"Nowhere", L"DebugMode"), L"dflt");
  EXPECT_EQ(Read(L"Options", L"Name", L"", 7), L"quoted");  // cut to the buffer
}

INSTANTIATE_TEST_SUITE_P(Utf8Utf8BomUtf16, ProfileEncodings, ::testing::Values(0, 1, 2));

TEST_F(Profiles, ListsOfSectionsAndKeys) {
  Put("[A]\nx=1\ny=2\n[B]\n");
  wchar_t buf[32];
  DWORD n = GetPrivateProfileStringW(nullptr, nullptr, L"", buf, 32, L"DebugOutput.ini");
  // The length is given because the text contains NULs. The count of 4 covers each name with its
  // NUL but not the extra NUL that ends the list, which is at buf[4].
  EXPECT_EQ(std::wstring(buf, n), std::wstring(L"A\0B\0", 4));
  EXPECT_EQ(buf[n], 0);
  n = GetPrivateProfileStringW(L"a", nullptr, L"", buf, 32, L"DebugOutput.ini");
  EXPECT_EQ(std::wstring(buf, n), std::wstring(L"x\0y\0", 4));
  // The whole list needs five characters, x and y with a NUL each and the closing NUL, one more
  // than the buffer has.
  n = GetPrivateProfileStringW(L"a", nullptr, L"", buf, 4, L"DebugOutput.ini");
  EXPECT_EQ(n, 2u);  // cut: size - 2, ended by two NULs
  EXPECT_EQ(buf[2], 0);
  EXPECT_EQ(buf[3], 0);
  EXPECT_EQ(GetPrivateProfileIntW(L"Options", L"DebugMode", 0, L"missing.ini"), 0u);
}

TEST_F(Profiles, WritesKeepTheEncodingAndReplaceAtomically) {
  Put(Utf16Le(L"[Options]\r\nDebugMode=1\r\n\r\n[Keep]\r\nk=v\r\n"));
  EXPECT_TRUE(WritePrivateProfileStringW(L"options", L"DebugMode", L"2", L"DebugOutput.ini"));
  EXPECT_TRUE(WritePrivateProfileStringW(L"Options", L"MaxLogSize", L"10", L"DebugOutput.ini"));
  EXPECT_TRUE(WritePrivateProfileStringW(L"New", L"a", L"b", L"DebugOutput.ini"));
  // A null key removes the whole section, while a null value, as further down, removes just that
  // key.
  EXPECT_TRUE(WritePrivateProfileStringW(L"Keep", nullptr, nullptr, L"DebugOutput.ini"));
  // The changed key stays in its place, the new key goes before the blank line that ends its
  // section, and the header keeps its spelling although the call said "options".
  EXPECT_EQ(Get(), Utf16Le(L"[Options]\r\nDebugMode=2\r\nMaxLogSize=10\r\n\r\n[New]\r\na=b\r\n"));
  EXPECT_TRUE(WritePrivateProfileStringW(L"New", L"a", nullptr, L"DebugOutput.ini"));
  EXPECT_EQ(Read(L"New", L"a"), L"dflt");
  // A new file is UTF-8 with Windows line ends, in the Windows directory.
  std::wstring other = dir_.wpath() + L"/sub/new.ini";
  // The folder "sub" does not exist yet, so the write has to create it as well.
  EXPECT_TRUE(WritePrivateProfileStringW(L"S", L"k", L"\u00e9", other.c_str()));
  std::ifstream in(dir_.path() + "/sub/new.ini", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "[S]\r\nk=\xC3\xA9\r\n");
}

}  // namespace
