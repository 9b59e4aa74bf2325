// SID texts ("S-1-5-21-...") as the trustee objects, the login and the
// connection handle them: a cheap shape test and the Windows account a
// SID names.
//
// Thread safety: reentrant; account lookups read the platform's account
// table.
#pragma once

#include <string>
#include <vector>

namespace repoclient {

// True when `text` begins with "S-1-", then the decimal digits of the
// identifier authority (one or more: S-1-16-12288 is a SID), then "-" or
// the end of the text.  Reads no further than the authority; a null text
// is no SID.
bool IsSidString(const wchar_t* text);

// The upper-cased SID text of a domain-qualified account name
// ("DOMAIN\NAME" or "NAME@DOMAIN") of a user, group, alias or well-known
// group; empty for an empty text, a name without a domain (not looked
// up), or a name no such account has.
std::wstring AccountNameToSidString(const wchar_t* accountName);

// Whether a text may travel as the value of a request header: no CR, LF
// or other control character, which would end the header and start
// another of the caller's making.
bool IsHeaderSafeText(const wchar_t* text);

// The Windows account of a SID text as "DOMAIN\USER" in upper case (only
// the user name when the account has no domain); empty when the text is no
// SID, the SID is one of the null authority, or no account has it.
std::wstring SidStringToAccountName(const wchar_t* sidText);

// Whether a SID's identifier authority is the null authority (0-0-0-0-0-0,
// the null SID S-1-0-0 among them).  `sid` must be valid.
bool IsNullAuthoritySid(void* sid);

// The position in `accounts` of the first text that denotes the account
// `account` names, in either form: the text itself (case ignored), its
// SID, or its "DOMAIN\NAME"; accounts.size() when none does.  Throws
// 0x80040460 ("Domain account not found.") for an account name that
// names no account (a SID text that names none is still found by its own
// text).
size_t FindDomainAccount(const std::wstring& account, const std::vector<std::wstring>& accounts);

}  // namespace repoclient
