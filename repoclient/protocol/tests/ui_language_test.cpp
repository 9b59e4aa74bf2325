/*
 * Checks how the interface language is chosen. The Language value in the user's registry profile
 * is turned into a language id by its first three letters, and 0 means that it gives no usable
 * choice. SelectUiLanguage then falls back to the user's default language, and GetUiLanguage
 * returns what was selected. Each test works under its own ScopedRegistry.
 */
#include "protocol/ui_language.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "hvtesting/scoped_registry.h"
#include "wire/error_texts.h"
#include "winnls.h"
#include "winerror.h"
#include "winreg.h"

namespace repoclient {
namespace {

void SetLanguage(DWORD type, const std::wstring& text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Halvorn\\Rirori8\\Profile\\Options", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and includes the terminating null, as the registry expects for string
  // values.
  RegSetValueExW(key, L"Language", 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

TEST(LanguageFromProfile, ReadsThreeLettersIgnoringCase) {
  hv::test::ScopedRegistry registry;
  EXPECT_EQ(LanguageFromProfile(), 0);  // no key
  struct Case {
    DWORD type;
    std::wstring value;
    LANGID language;
  } cases[] = {
      {REG_SZ, L"fra", 1036},          {REG_SZ, L"ENGLISH", 1033},      {REG_SZ, L"ChT", 1028},
      {REG_SZ, L"ARA", 12289},         {REG_SZ, L"PTB", 1046},          {REG_SZ, L"EN", 0},
      {REG_SZ, L"DEU", 0},             {REG_SZ, L"", 0},                {REG_EXPAND_SZ, L"FRA", 0},
      {REG_SZ, std::wstring(40, L'E'), 0},  // longer than the buffer
      {REG_SZ, L"ESP" + std::wstring(28, L'x'), 1034},
  };
  for (const auto& c : cases) {
    SetLanguage(c.type, c.value);
    EXPECT_EQ(LanguageFromProfile(), c.language) << testing::PrintToString(c.value);
  }
}

TEST(SelectUiLanguage, ProfileFirstThenTheUsersLanguage) {
  hv::test::ScopedRegistry registry;
  const char* previous = getenv("LANG");
  // The text is copied because setenv may invalidate the pointer from getenv; afterwards previous
  // only tells whether LANG was set at all.
  std::string saved = previous ? previous : "";
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(SelectUiLanguage(), GetUserDefaultUILanguage());
  EXPECT_EQ(GetUiLanguage(), GetUserDefaultUILanguage());
  SetLanguage(REG_SZ, L"ita");
  EXPECT_EQ(SelectUiLanguage(), 1040);
  EXPECT_EQ(GetUiLanguage(), 1040);
  if (previous)
    setenv("LANG", saved.c_str(), 1);
  else
    unsetenv("LANG");
  // Clears the selected language, which would otherwise outlive this test.
  SetUiLanguage(0);
}

}  // namespace
}  // namespace repoclient
