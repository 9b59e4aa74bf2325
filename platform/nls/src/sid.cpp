// The binary SID and its text form.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "globalmem.h"
#include "winbase.h"
#include "sddl.h"
#include "sid_text.h"
#include "winerror.h"

namespace {
// The fixed part: one byte revision, one byte count, six bytes authority. Sub-authorities of four
// bytes each follow.
constexpr size_t kHeader = 8;

const BYTE* Bytes(PSID sid) { return static_cast<const BYTE*>(sid); }

// Reads a SID number in decimal or "0x" hexadecimal up to the next "-" or
// the end; false when it is empty, holds anything else or exceeds `max`.
bool ReadNumber(std::wstring_view& s, uint64_t max, uint64_t& value) {
  // Takes one number off the front and leaves `s` empty or starting at the next "-": "21-5" yields
  // 21 and leaves "-5".
  size_t end = s.find(L'-');
  std::wstring_view token = s.substr(0, end);
  s = end == std::wstring_view::npos ? std::wstring_view() : s.substr(end);
  unsigned base = 10;
  // A bare "0x" is too short for the prefix, stays decimal and fails at the "x".
  if (token.size() > 2 && token[0] == L'0' && (token[1] == L'x' || token[1] == L'X')) {
    base = 16;
    token.remove_prefix(2);
  }
  if (token.empty()) return false;
  value = 0;
  for (wchar_t c : token) {
    unsigned d;
    if (c >= L'0' && c <= L'9') d = unsigned(c - L'0');
    else if (base == 16 && c >= L'a' && c <= L'f') d = unsigned(c - L'a' + 10);
    else if (base == 16 && c >= L'A' && c <= L'F') d = unsigned(c - L'A' + 10);
    else return false;
    // Tests before multiplying, so nothing can wrap. With max 255 and value 25, digit 5 passes as
    // 250 / 10 is 25, but digit 6 fails as 249 / 10 is 24.
    if (value > (max - d) / base) return false;
    value = value * base + d;
  }
  return true;
}
}  // namespace

namespace hv::nls {
// "S-1-5-32-544" gives authority 5 and sub-authorities 32 and 544; "S-1-5" with none is accepted
// too. On failure `out` may be partly filled.
bool ParseSidText(std::wstring_view s, SidValue& out) {
  out = SidValue{};
  if (s.size() < 2 || (s[0] != L'S' && s[0] != L's') || s[1] != L'-') return false;
  s.remove_prefix(2);
  uint64_t revision, authority;
  if (!ReadNumber(s, 0xFF, revision) || revision != SID_REVISION) return false;
  if (s.empty() || s[0] != L'-') return false;
  s.remove_prefix(1);
  if (!ReadNumber(s, 0xFFFFFFFFFFFFull, authority)) return false;
  // The authority is stored with its highest byte first, so the loop fills from the end: 5 becomes
  // 0,0,0,0,0,5.
  for (int i = 5; i >= 0; --i, authority >>= 8) out.authority[i] = static_cast<BYTE>(authority & 0xFF);
  while (!s.empty()) {
    // ReadNumber leaves either nothing or a leading "-", so one character can be dropped unseen. A
    // trailing "-" then fails as an empty number.
    s.remove_prefix(1);  // the "-"
    uint64_t sub;
    // The count is tested first, so a surplus sub-authority is refused before it could be written
    // past the array.
    if (out.count == SID_MAX_SUB_AUTHORITIES || !ReadNumber(s, 0xFFFFFFFFu, sub)) return false;
    out.sub[out.count++] = static_cast<DWORD>(sub);
  }
  return true;
}

// The SID must have passed IsValidSid, since its count byte decides how far this reads. That check
// also makes the fixed revision in the text correct.
std::wstring SidToText(PSID sid) {
  const BYTE* b = Bytes(sid);
  std::wstring out = L"S-1-";
  uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | b[2 + i];
  // An authority that needs more than 32 bits is written as twelve hex digits, which ReadNumber
  // accepts again. With "0x" and the terminator that is 15 of the 16 characters.
  if (authority >> 32) {
    wchar_t hex[16];
    std::swprintf(hex, 16, L"0x%012llX", static_cast<unsigned long long>(authority));
    out += hex;
  } else {
    out += std::to_wstring(authority);
  }
  const BYTE count = b[1];
  for (BYTE i = 0; i < count; ++i) {
    DWORD sub;
    // Copied bytewise because the SID may lie at an address not aligned for a DWORD.
    std::memcpy(&sub, b + kHeader + 4 * i, 4);
    out += L'-';
    out += std::to_wstring(sub);
  }
  return out;
}

// `dest` must have room for SidLength(v) bytes; two sub-authorities take 8 + 8 = 16.
void WriteSid(const SidValue& v, void* dest) {
  BYTE* b = static_cast<BYTE*>(dest);
  b[0] = SID_REVISION;
  b[1] = v.count;
  std::memcpy(b + 2, v.authority, 6);
  std::memcpy(b + kHeader, v.sub, 4u * v.count);
}

DWORD SidLength(const SidValue& v) { return static_cast<DWORD>(kHeader + 4u * v.count); }
}  // namespace hv::nls

namespace hv {
// For bytes of known size, which must match the count exactly: a count of 2 needs 16 bytes, no
// more and no fewer. The size test comes first so that both header bytes can be read.
bool IsValidSidBytes(const void* bytes, size_t size) {
  if (!bytes || size < kHeader) return false;
  const BYTE* b = static_cast<const BYTE*>(bytes);
  return b[0] == SID_REVISION && b[1] <= SID_MAX_SUB_AUTHORITIES && size == kHeader + 4u * b[1];
}
}  // namespace hv

// Looks at the first two bytes only; without a size it cannot tell whether the sub-authorities are
// really there.
extern "C" BOOL IsValidSid(PSID pSid) {
  return pSid && Bytes(pSid)[0] == SID_REVISION && Bytes(pSid)[1] <= SID_MAX_SUB_AUTHORITIES;
}

extern "C" DWORD GetLengthSid(PSID pSid) {
  return IsValidSid(pSid) ? static_cast<DWORD>(kHeader + 4u * Bytes(pSid)[1]) : 0;
}

extern "C" DWORD GetSidLengthRequired(UCHAR nSubAuthorityCount) {
  return static_cast<DWORD>(kHeader + 4u * nSubAuthorityCount);
}

// This and the next two return pointers into the SID itself, so writing through them changes it,
// and they last no longer than it does. None of them validates the SID or the index.
extern "C" PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID pSid) {
  return &static_cast<SID*>(pSid)->IdentifierAuthority;
}

extern "C" PUCHAR GetSidSubAuthorityCount(PSID pSid) { return &static_cast<SID*>(pSid)->SubAuthorityCount; }

extern "C" PDWORD GetSidSubAuthority(PSID pSid, DWORD nSubAuthority) {
  // Computed from the base so that an index past the declared array of one
  // is not undefined behaviour of the struct access.
  return reinterpret_cast<PDWORD>(static_cast<BYTE*>(pSid) + kHeader + 4u * nSubAuthority);
}

extern "C" BOOL EqualSid(PSID pSid1, PSID pSid2) {
  if (!IsValidSid(pSid1) || !IsValidSid(pSid2)) return FALSE;
  DWORD n = GetLengthSid(pSid1);
  // Equal lengths are required first, so memcmp stays within both SIDs.
  return n == GetLengthSid(pSid2) && std::memcmp(pSid1, pSid2, n) == 0;
}

extern "C" BOOL CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) {
  if (!IsValidSid(pSourceSid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  DWORD n = GetLengthSid(pSourceSid);
  if (!pDestinationSid || nDestinationSidLength < n) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // memmove permits source and destination to overlap.
  std::memmove(pDestinationSid, pSourceSid, n);
  return TRUE;
}

extern "C" BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                         DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                                         DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                                         DWORD nSubAuthority6, DWORD nSubAuthority7, PSID* pSid) {
  // Cleared before the checks, so a failed call leaves null in the caller's pointer.
  if (pSid) *pSid = nullptr;
  // The upper limit is the number of sub-authority parameters, below what a SID can hold.
  if (!pSid || !pIdentifierAuthority || nSubAuthorityCount == 0 || nSubAuthorityCount > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  hv::nls::SidValue v;
  std::memcpy(v.authority, pIdentifierAuthority->Value, 6);
  const DWORD subs[8] = {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3,
                         nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7};
  v.count = nSubAuthorityCount;
  // Only the first `count` values are taken; the remaining parameters are ignored.
  std::memcpy(v.sub, subs, 4u * v.count);
  // Comes from malloc and must go back through FreeSid, unlike the results of the two text
  // conversions below, which come from LocalAlloc.
  void* sid = std::malloc(hv::nls::SidLength(v));
  if (!sid) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  hv::nls::WriteSid(v, sid);
  *pSid = sid;
  return TRUE;
}

// Null is accepted, as free ignores it. The result is null in each case.
extern "C" PVOID FreeSid(PSID pSid) {
  std::free(pSid);
  return nullptr;
}

extern "C" BOOL ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid) {
  if (StringSid) *StringSid = nullptr;
  if (!StringSid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsValidSid(Sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  std::wstring text = hv::nls::SidToText(Sid);
  // The caller owns the text and releases it with LocalFree. The size is in bytes and includes the
  // terminator.
  auto* out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(wchar_t)));
  if (!out) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::wmemcpy(out, text.c_str(), text.size() + 1);
  *StringSid = out;
  return TRUE;
}

extern "C" BOOL ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid) {
  if (Sid) *Sid = nullptr;
  // Null text must be caught here, because building the string view for ParseSidText would read
  // through it.
  if (!StringSid || !Sid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  hv::nls::SidValue v;
  if (!hv::nls::ParseSidText(StringSid, v)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // Sized from the parsed count, exactly what WriteSid fills. The caller releases it with
  // LocalFree.
  void* out = LocalAlloc(LMEM_FIXED, hv::nls::SidLength(v));
  if (!out) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  hv::nls::WriteSid(v, out);
  *Sid = out;
  return TRUE;
}
