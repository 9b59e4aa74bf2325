// Text forms of SIDs: "S-1-5-21-3623811015-3361044348-30300820-1013".
//
// Text form: "S-", the revision (1), "-", the identifier authority (decimal
// when it fits in 32 bits, else "0x" and 12 hexadecimal digits), then "-"
// and each sub-authority in decimal.  Reading accepts "S" or "s", decimal
// or "0x" hexadecimal numbers, 0 to 15 sub-authorities; anything else (a
// missing or extra "-", a blank, a sign, a number out of range, trailing
// text) is ERROR_INVALID_SID.  The SDDL aliases ("BA", "WD", ...) are not
// read.
//
// Thread safety: may be called from any thread.
#pragma once

#include "winsecurity.h"

// *StringSid receives a new text (LocalFree).  FALSE with ERROR_INVALID_SID
// for an invalid SID, ERROR_INVALID_PARAMETER for a null out pointer.
extern "C" BOOL ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid);
// *Sid receives a new SID (LocalFree).  *Sid is null on failure.
extern "C" BOOL ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid);
