// Case mapping in place and linguistic comparison (ICU collation).
#include <unicode/ucol.h>

#include <cstring>
#include <cwchar>
#include <memory>

#include "hvwchar.h"
#include "language_table.h"
#include "utf16.h"
#include "winbase.h"
#include "winerror.h"
#include "winnls.h"

namespace {
// Maps one element to one element, so the text never changes length. The count alone sets the
// range: a NUL inside it is mapped like the rest and does not stop the loop.
template <class Map>
DWORD MapBuffer(LPWSTR text, DWORD count, Map map) {
  if (!text) return 0;
  for (DWORD i = 0; i < count; ++i) text[i] = static_cast<wchar_t>(map(static_cast<wint_t>(text[i])));
  return count;
}

// A pointer value below 0x10000 is taken as a character, not an address, and the mapped character
// comes back in the same form: 'a' (0x61) returns as 0x41 from the upper-case map. A null pointer
// takes this path too and is not dereferenced.
template <class Map>
LPWSTR MapTextOrChar(LPWSTR text, Map map) {
  auto value = reinterpret_cast<uintptr_t>(text);
  if (value < 0x10000) return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(map(static_cast<wint_t>(value))));
  MapBuffer(text, static_cast<DWORD>(std::wcslen(text)), map);
  return text;
}

// Maps ANSI bytes in place through their characters.
template <class Map>
DWORD MapAnsi(LPSTR text, DWORD count, Map map) {
  if (!text) return 0;
  for (DWORD i = 0; i < count; ++i) {
    wchar_t w;
    // Works byte by byte because CP_ACP resolves to 1252, where each byte is one character.
    if (MultiByteToWideChar(CP_ACP, 0, text + i, 1, &w, 1) != 1) continue;
    w = static_cast<wchar_t>(map(static_cast<wint_t>(w)));
    char b;
    BOOL lost = FALSE;
    // When the mapped character has no byte in the ANSI page, `lost` is set and the original byte
    // stays. Asking for `lost` is possible only because the page is not UTF-8, for which
    // WideCharToMultiByte refuses that argument.
    if (WideCharToMultiByte(CP_ACP, 0, &w, 1, &b, 1, nullptr, &lost) == 1 && !lost) text[i] = b;
  }
  return count;
}

// One wide character per byte is exactly enough for page 1252. Empty text skips the conversion,
// since MultiByteToWideChar treats a length of 0 as an error.
std::wstring FromAnsi(const unsigned char* text) {
  size_t n = std::strlen(reinterpret_cast<const char*>(text));
  std::wstring out(n, L'\0');
  if (n)
    MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(text), static_cast<int>(n), out.data(),
                        static_cast<int>(n));
  return out;
}

// The ICU locale name of an LCID; "" (root collation) when unknown.
const char* CollationLocale(LCID lcid) {
  // The two default LCIDs are placeholders and must become real ones before the language table is
  // searched.
  if (lcid == LOCALE_USER_DEFAULT)
    lcid = GetUserDefaultLCID();
  else if (lcid == LOCALE_SYSTEM_DEFAULT)
    lcid = GetSystemDefaultLCID();
  if (lcid == LOCALE_INVARIANT || lcid == LOCALE_NEUTRAL) return "";
  const hv::nls::Language* l = hv::nls::FindLanguage(LANGIDFROMLCID(lcid));
  return l ? l->bcp47 : "";
}

// Lets unique_ptr close the collator on each return path of CompareStringW.
struct CollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};
}  // namespace

extern "C" DWORD CharUpperBuffW(LPWSTR lpsz, DWORD cchLength) { return MapBuffer(lpsz, cchLength, hv::ToWUpper); }
extern "C" DWORD CharLowerBuffW(LPWSTR lpsz, DWORD cchLength) { return MapBuffer(lpsz, cchLength, hv::ToWLower); }
extern "C" DWORD CharUpperBuffA(LPSTR lpsz, DWORD cchLength) { return MapAnsi(lpsz, cchLength, hv::ToWUpper); }
extern "C" DWORD CharLowerBuffA(LPSTR lpsz, DWORD cchLength) { return MapAnsi(lpsz, cchLength, hv::ToWLower); }
extern "C" LPWSTR CharUpperW(LPWSTR lpsz) { return MapTextOrChar(lpsz, hv::ToWUpper); }
extern "C" LPWSTR CharLowerW(LPWSTR lpsz) { return MapTextOrChar(lpsz, hv::ToWLower); }

// Returns CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN (1, 2, 3). 0 is kept for failure, with
// the reason in SetLastError, so callers wanting a signed result subtract CSTR_EQUAL.
extern "C" int CompareStringW(LCID Locale, DWORD dwCmpFlags, LPCWSTR lpString1, int cchCount1, LPCWSTR lpString2,
                              int cchCount2) {
  constexpr DWORD kKnown = NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS | LINGUISTIC_IGNORECASE |
                           LINGUISTIC_IGNOREDIACRITIC | SORT_STRINGSORT | NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH;
  if (!lpString1 || !lpString2 || cchCount1 < -1 || cchCount2 < -1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dwCmpFlags & ~kKnown) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  // A count of -1 measures up to the terminator. An explicit count may be 0, and may cover NULs,
  // which then take part in the comparison.
  std::wstring_view a(lpString1, cchCount1 == -1 ? std::wcslen(lpString1) : static_cast<size_t>(cchCount1));
  std::wstring_view b(lpString2, cchCount2 == -1 ? std::wcslen(lpString2) : static_cast<size_t>(cchCount2));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCollator, CollatorCloser> coll(ucol_open(CollationLocale(Locale), &status));
  if (U_FAILURE(status)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  bool ignoreCase = dwCmpFlags & (NORM_IGNORECASE | LINGUISTIC_IGNORECASE);
  bool ignoreMarks = dwCmpFlags & (NORM_IGNORENONSPACE | LINGUISTIC_IGNOREDIACRITIC);
  // With normalization on, canonically equivalent spellings compare equal, such as U+00E9 and "e"
  // followed by U+0301.
  ucol_setAttribute(coll.get(), UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
  // Primary strength drops accents and case together, so the case level brings case back when only
  // marks are ignored: "résumé" then equals "resume", but "Resume" does not. Secondary strength
  // drops case and keeps accents. With neither flag the collator keeps its default strength.
  if (ignoreMarks) {
    ucol_setStrength(coll.get(), UCOL_PRIMARY);
    if (!ignoreCase) ucol_setAttribute(coll.get(), UCOL_CASE_LEVEL, UCOL_ON, &status);
  } else if (ignoreCase) {
    ucol_setStrength(coll.get(), UCOL_SECONDARY);
  }
  // Shifted handling makes spaces and punctuation ignorable at these strengths, so "co-op" equals
  // "coop".
  if (dwCmpFlags & NORM_IGNORESYMBOLS) ucol_setAttribute(coll.get(), UCOL_ALTERNATE_HANDLING, UCOL_SHIFTED, &status);
  // ICU compares UTF-16, so the lengths passed below must come from the converted strings; a and b
  // can differ in length from them.
  std::u16string ua = hv::nls::ToU16(a), ub = hv::nls::ToU16(b);
  UCollationResult r =
      ucol_strcoll(coll.get(), reinterpret_cast<const UChar*>(ua.data()), static_cast<int32_t>(ua.size()),
                   reinterpret_cast<const UChar*>(ub.data()), static_cast<int32_t>(ub.size()));
  return r == UCOL_LESS ? CSTR_LESS_THAN : r == UCOL_EQUAL ? CSTR_EQUAL : CSTR_GREATER_THAN;
}

extern "C" int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2) {
  // Null sorts before any text, as on Windows.
  if (!lpString1 || !lpString2) return lpString1 == lpString2 ? 0 : lpString1 ? 1 : -1;
  return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, lpString1, -1, lpString2, -1) - CSTR_EQUAL;
}

extern "C" int _mbsicoll(const unsigned char* a, const unsigned char* b) {
  if (!a || !b) return _NLSCMPERROR;
  std::wstring x = FromAnsi(a), y = FromAnsi(b);
  // Explicit lengths let empty strings through as length 0, which CompareStringW accepts.
  int r = CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, x.c_str(), static_cast<int>(x.size()), y.c_str(),
                         static_cast<int>(y.size()));
  // The failure value 0 must be caught before the subtraction turns 1, 2, 3 into -1, 0, 1.
  return r == 0 ? _NLSCMPERROR : r - CSTR_EQUAL;
}
