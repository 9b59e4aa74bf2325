// SIDs as values inside this library: parsing and printing the text form,
// writing the binary form.  The account authority builds on these.
#pragma once

#include <string>
#include <string_view>

#include "winsecurity.h"

namespace hv::nls {
struct SidValue {
  BYTE authority[6] = {};
  BYTE count = 0;
  DWORD sub[SID_MAX_SUB_AUTHORITIES] = {};
};

// Reads "S-1-<authority>(-<sub>){0,15}"; false for anything else.
bool ParseSidText(std::wstring_view text, SidValue& out);
// The text form of a valid SID.
std::wstring SidToText(PSID sid);
// Writes the binary form (SidLength(v) bytes) at dest.
void WriteSid(const SidValue& v, void* dest);
DWORD SidLength(const SidValue& v);
}  // namespace hv::nls
