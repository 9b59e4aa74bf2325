// The language table, the UI language from the environment, the default
// locales and the thread locale.
#include <cctype>
#include <cstdlib>
#include <string>

#include "language_table.h"
#include "winbase.h"
#include "winerror.h"
#include "winnls.h"

namespace hv::nls {
namespace {
// One row per language and country the system names.  The first row of a
// language is its default when the POSIX name has no country or an
// unlisted one.
constexpr Language kLanguages[] = {
    {0x0409, "en", "US", "en-US", "English"},
    {0x0809, "en", "GB", "en-GB", "English"},
    {0x0C09, "en", "AU", "en-AU", "English"},
    {0x1009, "en", "CA", "en-CA", "English"},
    {0x0401, "ar", "SA", "ar-SA", "Arabic"},
    {0x0C01, "ar", "EG", "ar-EG", "Arabic"},
    {0x3001, "ar", "LB", "ar-LB", "Arabic"},
    {0x0804, "zh", "CN", "zh-CN", "Chinese"},
    {0x0404, "zh", "TW", "zh-TW", "Chinese"},
    {0x0C04, "zh", "HK", "zh-HK", "Chinese"},
    {0x1004, "zh", "SG", "zh-SG", "Chinese"},
    {0x1404, "zh", "MO", "zh-MO", "Chinese"},
    {0x0407, "de", "DE", "de-DE", "German"},
    {0x0807, "de", "CH", "de-CH", "German"},
    {0x0C07, "de", "AT", "de-AT", "German"},
    {0x0408, "el", "GR", "el-GR", "Greek"},
    // Spain's row is the traditional-sort id, under which Spanish
    // resources are shipped; 0x0C0A (modern sort) is accepted as a locale.
    {0x040A, "es", "ES", "es-ES", "Spanish"},
    {0x080A, "es", "MX", "es-MX", "Spanish"},
    {0x0C0A, "es", "", "es-ES", "Spanish"},
    {0x040C, "fr", "FR", "fr-FR", "French"},
    {0x080C, "fr", "BE", "fr-BE", "French"},
    {0x0C0C, "fr", "CA", "fr-CA", "French"},
    {0x100C, "fr", "CH", "fr-CH", "French"},
    {0x0410, "it", "IT", "it-IT", "Italian"},
    {0x0810, "it", "CH", "it-CH", "Italian"},
    {0x0411, "ja", "JP", "ja-JP", "Japanese"},
    {0x0412, "ko", "KR", "ko-KR", "Korean"},
    {0x0416, "pt", "BR", "pt-BR", "Portuguese"},
    {0x0816, "pt", "PT", "pt-PT", "Portuguese"},
    {0x041F, "tr", "TR", "tr-TR", "Turkish"},
    {0x042A, "vi", "VN", "vi-VN", "Vietnamese"},
};

// Zero can mark "not set" because SetThreadLocale stores only ids that pass IsValidLocale, and 0
// does not.
thread_local LCID tThreadLocale = 0;  // 0: not set, the user's locale
}  // namespace

// Matches the full id, so a bare primary language such as 0x0007 finds nothing although 0x0407 has
// a row. The result points into the static table and needs no release.
const Language* FindLanguage(LANGID lang) {
  for (const Language& l : kLanguages)
    if (l.id == lang) return &l;
  return nullptr;
}

LANGID UserUiLanguage() {
  // The first variable that is set and not empty decides alone. If LC_ALL names an unlisted
  // language the result is 0x0409, and LANG is not consulted.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) return hv::LangIdFromPosixLocale(v);
  }
  return 0x0409;
}
}  // namespace hv::nls

namespace hv {
// "de_CH.UTF-8" gives 0x0807, "de_LU" falls back to the first German row, 0x0407, and "C", an
// empty name or null give 0x0409.
LANGID LangIdFromPosixLocale(const char* name) {
  std::string v(name ? name : "");
  // Drops the codeset and modifier. Without either, find_first_of returns npos, the largest
  // size_t, so min keeps the whole name.
  v.resize(std::min(v.find_first_of(".@"), v.size()));
  size_t cut = std::min(v.find_first_of("_-"), v.size());
  std::string lang = v.substr(0, cut), country = cut < v.size() ? v.substr(cut + 1) : std::string();
  for (char& c : lang) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : country) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const nls::Language* first = nullptr;
  for (const nls::Language& l : nls::kLanguages) {
    if (lang != l.posixLanguage) continue;
    if (!first) first = &l;
    // The empty check matters for plain "es": without it the row with the empty country would
    // match and give 0x0C0A instead of the default 0x040A.
    if (!country.empty() && country == l.posixCountry) return l.id;
  }
  return first ? first->id : static_cast<LANGID>(0x0409);
}

// Ids may share a name: 0x040A and 0x0C0A both give "es-ES". An id without a row gives null.
const char* LocaleNameOfLangId(LANGID lang) {
  const nls::Language* l = nls::FindLanguage(lang);
  return l ? l->bcp47 : nullptr;
}
}  // namespace hv

extern "C" LANGID GetUserDefaultUILanguage() { return hv::nls::UserUiLanguage(); }
extern "C" LANGID GetSystemDefaultUILanguage() { return 0x0409; }
extern "C" LCID GetUserDefaultLCID() { return hv::UserDefaultLcid(); }
extern "C" LANGID GetUserDefaultLangID() { return LANGIDFROMLCID(GetUserDefaultLCID()); }
extern "C" LCID GetSystemDefaultLCID() { return 0x0409; }
extern "C" LANGID GetSystemDefaultLangID() { return 0x0409; }

extern "C" BOOL IsValidLocale(LCID Locale, DWORD dwFlags) {
  // The invariant locale has no row in the table, so it must be accepted before the lookup.
  if (Locale == LOCALE_INVARIANT) return TRUE;
  // Only the default sort passes, and bits above the sort id must be clear: 0x00010407 has sort id
  // 1 and is refused.
  if (SORTIDFROMLCID(Locale) != SORT_DEFAULT || (Locale >> 20) != 0) return FALSE;
  return hv::nls::FindLanguage(LANGIDFROMLCID(Locale)) ? TRUE : FALSE;
}

// While the thread has set nothing, the user's default is asked for again on each call rather than
// stored.
extern "C" LCID GetThreadLocale() {
  return hv::nls::tThreadLocale ? hv::nls::tThreadLocale : GetUserDefaultLCID();
}

extern "C" BOOL SetThreadLocale(LCID Locale) {
  // The two pseudo ids have no row either, so they are resolved before validation, and the thread
  // keeps the concrete locale.
  if (Locale == LOCALE_USER_DEFAULT) Locale = GetUserDefaultLCID();
  else if (Locale == LOCALE_SYSTEM_DEFAULT) Locale = GetSystemDefaultLCID();
  // A refused locale leaves the thread's earlier one in place.
  if (!IsValidLocale(Locale, LCID_SUPPORTED)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  hv::nls::tThreadLocale = Locale;
  return TRUE;
}
