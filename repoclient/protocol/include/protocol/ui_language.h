// The UI language chosen from the user's profile.
//
// The profile value "Language" under HKEY_CURRENT_USER
// "Software\Halvorn\Rirori8\Profile\Options" names one of the library's
// eight languages by three letters (ARA, CHS, CHT, ENG, ESP, FRA, ITA, PTB;
// case ignored; only the first three characters count).
//
// Thread safety: reentrant; reads the registry.
#pragma once

#include "wintypes.h"

namespace repoclient {

// The LANGID the profile value names; 0 when there is no key, no value, a
// value that is not REG_SZ, longer than 31 characters, shorter than three,
// or letters outside the table.
LANGID LanguageFromProfile();

// Chooses the UI language at load: the profile's, else the user's UI
// language; fixes it with SetUiLanguage and returns it.
LANGID SelectUiLanguage();

}  // namespace repoclient
