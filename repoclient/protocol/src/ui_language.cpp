/*
 * Chooses the user interface language: a three-letter code in the user's registry profile wins,
 * and the user default of Windows is taken when there is none. The choice is passed to
 * SetUiLanguage and returned.
 */
#include "protocol/ui_language.h"

#include <cwchar>

#include "wire/error_texts.h"
#include "winerror.h"
#include "winnls.h"
#include "winreg.h"

namespace repoclient {
namespace {

struct LanguageCode {
  const wchar_t* letters;
  LANGID language;
};
constexpr LanguageCode kLanguages[] = {
    {L"ARA", 12289}, {L"CHS", 2052}, {L"CHT", 1028}, {L"ENG", 1033},
    {L"ESP", 1034},  {L"FRA", 1036}, {L"ITA", 1040}, {L"PTB", 1046},
};

wchar_t UpperAscii(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; }

}  // namespace

// Answers 0, meaning no choice, when the key or value is missing, is not REG_SZ or holds none of
// the listed codes.
LANGID LanguageFromProfile() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Halvorn\\Rirori8\\Profile\\Options", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return 0;
  wchar_t buffer[32] = {};
  DWORD type = 0, size = sizeof buffer;
  LSTATUS status = RegQueryValueExW(key, L"Language", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return 0;
  buffer[31] = 0;
  buffer[3] = 0;  // only the first three characters count
  // "EN" is refused for its length, while "english" was cut to "eng" and gives 1033.
  if (std::wcslen(buffer) != 3) return 0;
  for (const auto& code : kLanguages) {
    if (UpperAscii(buffer[0]) == code.letters[0] && UpperAscii(buffer[1]) == code.letters[1] &&
        UpperAscii(buffer[2]) == code.letters[2])
      return code.language;
  }
  return 0;
}

LANGID SelectUiLanguage() {
  LANGID language = LanguageFromProfile();
  if (language == 0) language = GetUserDefaultUILanguage();
  SetUiLanguage(language);
  return language;
}

}  // namespace repoclient
