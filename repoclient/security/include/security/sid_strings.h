// SID texts ("S-1-5-21-...") as the trustee objects, the login and the
// connection handle them: a cheap shape test and the Windows account a
// SID names.
//
// Thread safety: reentrant; account lookups read the platform's account
// table.
#pragma once

#include <string>

namespace repoclient {

// True when `text` begins with "S-1-", then one decimal digit, then "-" or
// the end of the text.  Reads at most the first six characters; a null
// text is no SID.
bool IsSidString(const wchar_t* text);

// The Windows account of a SID text as "DOMAIN\USER" in upper case (only
// the user name when the account has no domain); empty when the text is no
// SID or no account has it.
std::wstring SidStringToAccountName(const wchar_t* sidText);

}  // namespace repoclient
