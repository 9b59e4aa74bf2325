// Unicode character classes and the CRT's case-insensitive helpers.
#include <unicode/uchar.h>

#include <climits>

#include "hvwchar.h"

namespace hv {
namespace {
// Classifies and case-maps characters by ICU's Unicode properties and builds the CRT's
// case-insensitive comparison and in-place case conversion on that; _wtoi parses ASCII digits
// without ICU. The ICU-based functions test InRange before Cp narrows the value, so WEOF and
// anything else above U+10FFFF is in no class and maps to itself.
bool InRange(wint_t c) { return static_cast<uint32_t>(c) <= 0x10FFFF; }
UChar32 Cp(wint_t c) { return static_cast<UChar32>(c); }
uint32_t Gc(wint_t c) { return U_GET_GC_MASK(Cp(c)); }
}  // namespace

bool IsWAlpha(wint_t c) { return InRange(c) && u_isUAlphabetic(Cp(c)); }
bool IsWDigit(wint_t c) { return InRange(c) && u_charType(Cp(c)) == U_DECIMAL_DIGIT_NUMBER; }
// The N mask covers more than decimal digits: U+00BD, one half, counts here but not in IsWDigit.
bool IsWAlnum(wint_t c) { return InRange(c) && (u_isUAlphabetic(Cp(c)) || (Gc(c) & U_GC_N_MASK) != 0); }
bool IsWSpace(wint_t c) { return InRange(c) && u_isUWhiteSpace(Cp(c)); }
bool IsWUpper(wint_t c) { return InRange(c) && u_isUUppercase(Cp(c)); }
bool IsWLower(wint_t c) { return InRange(c) && u_isULowercase(Cp(c)); }
bool IsWPunct(wint_t c) { return InRange(c) && (Gc(c) & (U_GC_P_MASK | U_GC_S_MASK)) != 0; }
bool IsWXDigit(wint_t c) {
  // The second row accepts the fullwidth forms of the same digits and letters.
  return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F') ||
         (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF26) || (c >= 0xFF41 && c <= 0xFF46);
}
bool IsWCntrl(wint_t c) { return InRange(c) && u_charType(Cp(c)) == U_CONTROL_CHAR; }
// Maps one character to one character, so U+00DF stays as it is instead of becoming "SS".
wint_t ToWUpper(wint_t c) { return InRange(c) ? static_cast<wint_t>(u_toupper(Cp(c))) : c; }
wint_t ToWLower(wint_t c) { return InRange(c) ? static_cast<wint_t>(u_tolower(Cp(c))) : c; }
}  // namespace hv

extern "C" int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    wint_t x = hv::ToWLower(static_cast<wint_t>(a[i])), y = hv::ToWLower(static_cast<wint_t>(b[i]));
    // Order follows the lowercase forms, so '_' (0x5F) sorts before 'A', compared as 0x61.
    if (x != y) return x < y ? -1 : 1;
    // Both strings end here. _wcsicmp relies on this stop, since its count is SIZE_MAX.
    if (x == 0) return 0;
  }
  return 0;
}

extern "C" int _wcsicmp(const wchar_t* a, const wchar_t* b) { return _wcsnicmp(a, b, SIZE_MAX); }

extern "C" wchar_t* _wcsupr(wchar_t* text) {
  for (wchar_t* p = text; p && *p; ++p) *p = static_cast<wchar_t>(hv::ToWUpper(static_cast<wint_t>(*p)));
  return text;
}

extern "C" wchar_t* _wcslwr(wchar_t* text) {
  for (wchar_t* p = text; p && *p; ++p) *p = static_cast<wchar_t>(hv::ToWLower(static_cast<wint_t>(*p)));
  return text;
}

extern "C" int _wtoi(const wchar_t* text) {
  if (!text) return 0;
  const wchar_t* p = text;
  while (*p == L' ' || (*p >= L'\t' && *p <= L'\r')) ++p;
  bool negative = false;
  // Steps over either sign but takes just one, so "+-5" gives 0.
  if (*p == L'+' || *p == L'-') negative = *p++ == L'-';
  long long value = 0;
  for (; *p >= L'0' && *p <= L'9'; ++p) {
    value = value * 10 + (*p - L'0');
    // Clamping at each digit keeps long input from overflowing. The limit is INT_MAX + 1 so that
    // "-2147483648" still comes out exactly.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}
