// The one-call text helpers round-trip values through real keys and report
// missing keys, missing values and values of other types.
#include "hvregtext.h"

#include "gtest/gtest.h"
#include "hvtesting/scoped_registry.h"

namespace {

// Runs the one-call helpers RegWriteText, RegReadText and RegListSubkeys against a scoped
// registry. Text goes in by root, path and value name, with a null name for the default value, and
// is read back the same way. The second test uses the plain API once, to plant a DWORD that the
// text reader must refuse.
TEST(RegistryText, WritesCreatingKeysAndReadsBack) {
  hv::test::ScopedRegistry registry;
  ASSERT_EQ(hv::RegWriteText(HKEY_CURRENT_USER, L"Software\\A\\B", nullptr, L"default"), ERROR_SUCCESS);
  ASSERT_EQ(hv::RegWriteText(HKEY_CURRENT_USER, L"Software\\A\\B", L"Named", L""), ERROR_SUCCESS);
  std::wstring text = L"stale";
  EXPECT_EQ(hv::RegReadText(HKEY_CURRENT_USER, L"Software\\A\\B", nullptr, &text), ERROR_SUCCESS);
  EXPECT_EQ(text, L"default");
  // Value names match in any case. The empty text must replace "default", left in `text` by the
  // read before.
  EXPECT_EQ(hv::RegReadText(HKEY_CURRENT_USER, L"Software\\A\\B", L"named", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, L"");
  EXPECT_EQ(hv::RegReadText(HKEY_CURRENT_USER, L"Software\\A\\B", L"Missing", &text), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(hv::RegReadText(HKEY_CURRENT_USER, L"Software\\Nope", nullptr, &text), ERROR_FILE_NOT_FOUND);
}

TEST(RegistryText, RefusesOtherTypesAndListsSubkeys) {
  hv::test::ScopedRegistry registry;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\T", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD n = 7;
  RegSetValueExW(key, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n);
  RegCloseKey(key);
  std::wstring text;
  // A number is refused, not converted to text.
  EXPECT_EQ(hv::RegReadText(HKEY_CURRENT_USER, L"Software\\T", L"Number", &text), ERROR_INVALID_DATA);
  // Written out of order, to show that the list comes back sorted without regard to case.
  for (const wchar_t* sub : {L"Software\\T\\zeta", L"Software\\T\\Alpha", L"Software\\T\\beta"})
    ASSERT_EQ(hv::RegWriteText(HKEY_CURRENT_USER, sub, nullptr, L"x"), ERROR_SUCCESS);
  std::vector<std::wstring> names;
  ASSERT_EQ(hv::RegListSubkeys(HKEY_CURRENT_USER, L"Software\\T", &names), ERROR_SUCCESS);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Alpha", L"beta", L"zeta"}));
  EXPECT_EQ(hv::RegListSubkeys(HKEY_CURRENT_USER, L"Software\\None", &names), ERROR_FILE_NOT_FOUND);
  // `names` still held three entries from the call before; a failed call must empty it.
  EXPECT_TRUE(names.empty());
}

}  // namespace
