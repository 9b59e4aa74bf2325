// The languages this layer knows: LANGID, POSIX language and country,
// BCP 47 name (for ICU) and English name.
#pragma once

#include "wintypes.h"

namespace hv::nls {
struct Language {
  LANGID id;
  const char* posixLanguage;  // "de"
  const char* posixCountry;   // "DE"; "" for a row no POSIX name selects
  const char* bcp47;          // "de-DE"
  const char* englishName;    // "German"
};

// The row of `lang`; null when the table has none.
const Language* FindLanguage(LANGID lang);
// The user's UI language from LC_ALL, LC_MESSAGES, LANG.
LANGID UserUiLanguage();
}  // namespace hv::nls
