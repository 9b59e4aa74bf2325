// Wide-character helpers that code written for the Microsoft C run time
// expects: character classes over the whole Unicode repertoire, the
// case-insensitive comparisons and case conversions of the CRT, and the
// Microsoft printf/scanf conversion forms translated for this platform.
//
// Why not the C library's iswalnum and friends: their answer depends on
// the process's C locale (in the "C" locale they know ASCII only), and a
// library must not change the process locale.  These answer by Unicode
// properties (ICU), whatever the locale, as the Windows functions do.
//
// Classes: alpha = Unicode Alphabetic; digit = decimal digits (Nd); alnum
// = alpha or any number (Nd, Nl, No: the superscript digits U+00B2 U+00B3
// U+00B9 count, as on Windows); space = Unicode White_Space; upper/lower =
// the Uppercase/Lowercase properties; punct = punctuation and symbols;
// xdigit = ASCII hexadecimal digits and their full-width forms; cntrl =
// Cc.  Case mapping is the simple (one for one) Unicode mapping.
//
// Thread safety: all functions are pure and may be called from any thread.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "wintypes.h"

namespace hv {
bool IsWAlpha(wint_t c);
bool IsWDigit(wint_t c);
bool IsWAlnum(wint_t c);
bool IsWSpace(wint_t c);
bool IsWUpper(wint_t c);
bool IsWLower(wint_t c);
bool IsWPunct(wint_t c);
bool IsWXDigit(wint_t c);
bool IsWCntrl(wint_t c);
wint_t ToWUpper(wint_t c);
wint_t ToWLower(wint_t c);

// The words of a page text are the runs of word characters: an @, a letter
// or a digit (Unicode's Alphabetic property or any number), the superscript
// digits U+00B2 U+00B3 U+00B9 and U+0192 aside.  A page's word locations
// pair record i with word i of this rule, so the client's text object, the
// OCR host writing the locations and the engine's search hits all count
// words by it.
inline bool IsPageWordCharacter(char32_t c) {
  if (c == U'@') return true;
  if (c == 0xB2 || c == 0xB3 || c == 0xB9 || c == 0x192) return false;
  return IsWAlnum(static_cast<wint_t>(c));
}

// Which printf/scanf family a format is meant for: the wide functions
// (swprintf: %s is a wide string) or the narrow ones (sprintf).
enum class FormatWidth { kWide, kNarrow };

// Translates a format written for the Microsoft C run time into the form
// the GNU C library reads with the same arguments:
// - %s %c in a wide format are wide (-> %ls %lc); %S %C are the other
//   width (wide format: -> %s %c; narrow format: -> %ls %lc); %hs %hc are
//   narrow, %ls %lc %ws %wc wide, in both;
// - %I64d etc. -> %lld; %I32d -> %d; %Id (pointer size) -> %zd;
// - %ld %lu %lx ... read a 32-bit value (LONG/DWORD: `long` is 32 bits in
//   that ABI) -> %d %u %x; %lld stays 64-bit;
// - in scanf formats the same, so %s and %03s fill wide buffers in wide
//   formats.
// Everything else (flags, widths, precisions, %%, %n, %p, floats) is kept.
// Cost: linear in the format.
std::wstring TranslateMsFormat(std::wstring_view format, FormatWidth width = FormatWidth::kWide);
std::string TranslateMsFormat(std::string_view format, FormatWidth width = FormatWidth::kNarrow);

// printf with a Microsoft format into a new string: each conversion reads
// its argument by its Microsoft meaning (see above); a narrow string in a
// wide format (or the reverse) is converted through the ANSI code page.
// Deliberate difference: %n consumes its pointer and writes nothing, since
// a format that stores through an argument is an attack vector.  Unknown
// conversions are copied as they stand.
std::wstring FormatMs(const wchar_t* format, ...);
std::wstring FormatMsV(const wchar_t* format, va_list args);
std::string FormatMs(const char* format, ...);
std::string FormatMsV(const char* format, va_list args);

// swscanf / sscanf with a Microsoft format.  Returns what the C library's
// scanf returns (the number of fields assigned, or EOF).
int ScanMs(const wchar_t* text, const wchar_t* format, ...);
int ScanMs(const char* text, const char* format, ...);
}  // namespace hv

// The CRT's case-insensitive comparisons: both texts folded to lower case
// character by character (hv::ToWLower), then compared by value.
// Negative, 0 or positive.
extern "C" int _wcsicmp(const wchar_t* a, const wchar_t* b);
extern "C" int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count);
// The CRT's multibyte collating comparison ignoring case: both texts read
// in the ANSI code page and compared as CompareStringW(LOCALE_USER_DEFAULT,
// NORM_IGNORECASE) does.  Negative, 0 or positive; INT_MAX (_NLSCMPERROR)
// for a null text.
#define _NLSCMPERROR 2147483647
extern "C" int _mbsicoll(const unsigned char* a, const unsigned char* b);
// Case conversion in place; return the text.
extern "C" wchar_t* _wcsupr(wchar_t* text);
extern "C" wchar_t* _wcslwr(wchar_t* text);
// Leading white space, an optional sign and decimal digits, as the CRT
// reads them; 0 when there are none.  Values beyond the int range are
// clamped (INT_MAX / INT_MIN) instead of being undefined.
extern "C" int _wtoi(const wchar_t* text);

// The user32 formatter: a Microsoft printf format (see TranslateMsFormat)
// into a buffer that must hold 1024 characters, as on Windows (the result
// is cut there).  Returns the characters written without the NUL.
extern "C" int wsprintfW(LPWSTR buffer, LPCWSTR format, ...);
