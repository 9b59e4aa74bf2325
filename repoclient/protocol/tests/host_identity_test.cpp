/*
 * Checks the helpers that describe a host: its id, file path texts, trustee SIDs and string values
 * under the classes root. The rules on prefixes, paths and SIDs are tested from tables of inputs
 * and expected answers. The other tests first build the state the helper reads: an installed fake
 * host, real directories, or a registry key that SetUp fills. That state is shared through
 * process-wide hooks or the fixture, so it has to be in place before the helper runs and is given
 * up when the test ends.
 */
#include "protocol/host_identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "hvtesting/scoped_registry.h"
#include "protocol/registry_helpers.h"
#include "globalmem.h"
#include "hvhost.h"
#include "hvtesting/temp_dir.h"
#include "iphlpapi.h"
#include "sddl.h"
#include "winbase.h"
#include "winerror.h"

namespace repoclient {
namespace {

TEST(IsMacPrefixAccepted, FollowsThePrefixRules) {
  // Neighbouring rows differ in a single byte to pin the edges of the rule: 10-00-5a and 10-00-e8
  // pass while 10-00-5b fails, so the third byte counts there and the first two alone do not
  // decide.
  struct Case {
    uint8_t b0, b1, b2;
    bool accepted;
  } cases[] = {
      {0x02, 0x00, 0x4c, true},  {0x00, 0x1a, 0x2b, true},  {0x00, 0x00, 0x01, true},
      {0x00, 0x00, 0x00, false}, {0x01, 0x00, 0x5e, false}, {0x3c, 0x97, 0x0e, false},
      {0x08, 0xff, 0xff, true},  {0x10, 0x00, 0x5a, true},  {0x10, 0x00, 0xe8, true},
      {0x10, 0x00, 0x5b, false}, {0x80, 0x00, 0x10, true},  {0xa0, 0x6a, 0x00, true},
      {0xaa, 0x00, 0x04, true},  {0xaa, 0x00, 0x05, false}, {0xab, 0x00, 0x00, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsMacPrefixAccepted(c.b0, c.b1, c.b2), c.accepted)
        << std::hex << int(c.b0) << "-" << int(c.b1) << "-" << int(c.b2);
}

TEST(IsFilePathText, DrivesUncAndColonFreeTexts) {
  // A colon is allowed only after a single leading letter. That is why "ab:c" and "1:\a" fail
  // below, and "\\:x" fails despite its two backslashes, while "a\b" passes for having no colon.
  for (const wchar_t* yes : {L"C:\\a", L"c:", L"x:y", L"\\\\srv\\x", L"\\a", L"a\\b", L"\\\\\u00e9x"})
    EXPECT_TRUE(IsFilePathText(yes)) << yes;
  for (const wchar_t* no : {L"1:\\a", L"ab:c", L"http://x", L"\\\\:x"}) EXPECT_FALSE(IsFilePathText(no)) << no;
  EXPECT_FALSE(IsFilePathText(nullptr));
  // The stricter check needs something after the two backslashes, and a single leading backslash,
  // enough for IsFilePathText, does not pass here.
  EXPECT_TRUE(IsDriveOrUncPath(L"\\\\9"));
  EXPECT_FALSE(IsDriveOrUncPath(L"\\\\"));
  EXPECT_FALSE(IsDriveOrUncPath(L"\\a"));
}

TEST(IsRepositoryTrusteeSid, NeedsAuthorityNineSixSubAuthoritiesAndTheMark) {
  // Each rejected row changes the accepted SID in one respect or more: four or six numbers after
  // the mark instead of five, a mark one lower, or authority 5 instead of 9.
  struct Case {
    const wchar_t* sid;
    bool repository;
  } cases[] = {
      {L"S-1-9-12246189-1-2-3-4-5", true},
      {L"S-1-9-12246189-1-2-3-4", false},
      {L"S-1-9-12246189-1-2-3-4-5-6", false},
      {L"S-1-9-12246188-1-2-3-4-5", false},
      {L"S-1-5-12246189-1-2-3-4-5", false},
      {L"S-1-5-21-1-2-3-1001", false},
  };
  for (const auto& c : cases) {
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(c.sid, &sid)) << c.sid;
    EXPECT_EQ(IsRepositoryTrusteeSid(sid), c.repository) << c.sid;
    // ConvertStringSidToSidW allocates the SID, and the caller must release it with LocalFree.
    LocalFree(sid);
  }
  EXPECT_FALSE(IsRepositoryTrusteeSid(nullptr));
  // As a SID this has revision 7, 200 sub-authorities and authority 9. The authority matches, so
  // the refusal has to come from the header; trusting the count would read 800 bytes past the
  // array.
  BYTE garbage[8] = {7, 200, 0, 0, 0, 0, 0, 9};
  EXPECT_FALSE(IsRepositoryTrusteeSid(garbage));
}

// Installs a fake host for one test.
class FakeHost {
 public:
  // The hook receives the address of the member, not of the constructor's argument, so the
  // identity stays valid until the destructor resets the hook to null.
  explicit FakeHost(hv::HostIdentityForTesting identity) : identity_(std::move(identity)) {
    hv::SetHostIdentityForTesting(&identity_);
  }
  ~FakeHost() { hv::SetHostIdentityForTesting(nullptr); }

 private:
  hv::HostIdentityForTesting identity_;
};

hv::AdapterForTesting Adapter(UINT type, std::vector<BYTE> address) {
  return hv::AdapterForTesting{"eth", "eth", type, std::move(address), 1, "", ""};
}

TEST(CalculateHostId, FirstQualifyingAdapterElseTheVolumeSerial) {
  struct Case {
    const char* name;
    std::vector<hv::AdapterForTesting> adapters;
    const char* id;
  } cases[] = {
      {"ethernet", {Adapter(MIB_IF_TYPE_ETHERNET, {0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50})}, "02-00-4c-4f-4f-50"},
      {"skips PPP, loopback and rejected prefixes",
       {Adapter(MIB_IF_TYPE_PPP, {0x02, 0, 0, 0, 0, 1}), Adapter(MIB_IF_TYPE_LOOPBACK, {0x02, 0, 0, 0, 0, 2}),
        Adapter(MIB_IF_TYPE_ETHERNET, {0x00, 0x00, 0x00, 0x12, 0x34, 0x56}),
        Adapter(MIB_IF_TYPE_ETHERNET, {0x01, 0x00, 0x5e, 0, 0, 1}),
        Adapter(MIB_IF_TYPE_ETHERNET, {0x3c, 0x97, 0x0e, 1, 2, 3}),
        Adapter(MIB_IF_TYPE_FDDI, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e})},
       "00-1a-2b-3c-4d-5e"},
      {"no adapter qualifies", {Adapter(IF_TYPE_IEEE80211, {0x02, 0, 0, 0, 0, 1})}, "ab-c"},
      {"no adapters", {}, "ab-c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hv::HostIdentityForTesting identity;
    identity.adapters = c.adapters;
    // The serial is written as two hexadecimal words without leading zeros: 0x00AB gives "ab" and
    // 0x000C gives "c", hence "ab-c".
    identity.volumeSerial = 0x00AB000Cu;
    FakeHost host(identity);
    // Six bytes in hexadecimal with five dashes take 17 characters, and the NUL makes 18. Filling
    // the buffer with 'x' first exposes any tail byte left unwritten, such as the 14 that follow
    // "ab-c".
    char buffer[18];
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_TRUE(CalculateHostId(buffer));
    EXPECT_STREQ(buffer, c.id);
    for (size_t i = std::strlen(c.id); i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0) << i;  // NUL-padded
  }
  EXPECT_FALSE(CalculateHostId(nullptr));
}

TEST(GetShortPath, IsThePathOnceItExists) {
  hv::test::TempDir dir("short");
  std::wstring path = dir.path().wstring();
  EXPECT_EQ(GetShortPath(path.c_str()), path);
  EXPECT_EQ(GetShortPath((path + L"/missing").c_str()), L"");
  // Longer than MAX_PATH: the path as it is, not nothing.
  std::wstring deep = path;
  // Three names of 100 characters with their separators add 303 characters, which exceeds MAX_PATH
  // (260) however short the temporary directory's own path is.
  for (int i = 0; i < 3; ++i) deep += L"/" + std::wstring(100, static_cast<wchar_t>(L'a' + i));
  std::filesystem::create_directories(std::filesystem::path(deep));
  EXPECT_EQ(GetShortPath(deep.c_str()), deep);
}

class ClassesRoot : public testing::Test {
 protected:
  void SetUp() override {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes\\.tst", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    Set(key, L"Content Type", REG_SZ, L"image/x-test", true);
    Set(key, L"Empty", REG_SZ, L"", true);
    Set(key, L"Expand", REG_EXPAND_SZ, L"%TEMP%\\x", true);
    Set(key, L"Bare", REG_SZ, L"abc", false);
    DWORD number = 7;
    RegSetValueExW(key, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    RegCloseKey(key);
  }
  // With terminated false the stored size leaves out the final null, so "Bare" holds just three
  // characters and the reader must find the end from the size.
  static void Set(HKEY key, const wchar_t* name, DWORD type, const std::wstring& text, bool terminated) {
    RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + (terminated ? 1 : 0)) * sizeof(wchar_t)));
  }
  hv::test::ScopedRegistry registry_;
};

TEST_F(ClassesRoot, ReadsStringValuesByType) {
  HKEY key = nullptr;
  // SetUp wrote under HKEY_CURRENT_USER\Software\Classes, which the classes root view includes.
  OpenClassesRootKey(L".tst", &key);
  ASSERT_NE(key, nullptr);
  struct Case {
    const wchar_t* name;
    DWORD result;
    const wchar_t* text;
  } cases[] = {
      {L"Content Type", ERROR_SUCCESS, L"image/x-test"}, {L"Empty", ERROR_SUCCESS, L""},
      {L"Expand", ERROR_SUCCESS, L"%TEMP%\\x"},          {L"Bare", ERROR_SUCCESS, L"abc"},
      {L"Number", ERROR_INVALID_DATATYPE, L""},          {L"Missing", ERROR_FILE_NOT_FOUND, L""},
  };
  for (const auto& c : cases) {
    // The old text shows that a failed read empties the output too. "Expand" comes back with
    // %TEMP% still in it, since the reader does not expand variables.
    std::wstring out = L"stale";
    EXPECT_EQ(ReadRegistryString(key, c.name, out), c.result) << c.name;
    EXPECT_EQ(out, c.text) << c.name;
  }
  CloseRegistryKey(&key);
  EXPECT_EQ(key, nullptr);
  HKEY predefined = HKEY_CLASSES_ROOT;
  CloseRegistryKey(&predefined);
  EXPECT_EQ(predefined, nullptr);

  // A non-null start value proves that the failing call resets the handle, and the cleared last
  // error proves that the code checked below was set by this call.
  HKEY missing = reinterpret_cast<HKEY>(1);
  SetLastError(0);
  EXPECT_THROW(OpenClassesRootKey(L".none", &missing), std::exception);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace repoclient
