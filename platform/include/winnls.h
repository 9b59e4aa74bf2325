// National-language support: language and locale ids, the user's UI
// language and locale (from the environment), code-page conversions,
// case mapping and linguistic comparison, and the date and time formats.
//
// Where these come from on Linux:
// - UI language: LC_ALL, else LC_MESSAGES, else LANG ("de_DE.UTF-8" ->
//   0x0407); unset, empty, "C" and "POSIX" mean English (United States).
//   Deliberate difference: Spanish (Spain) is 0x040A, the traditional-sort
//   id under which Spanish resources are shipped, not 0x0C0A.
// - Locale (formats): the core library's format table (hvlocale_format.h);
//   GetUserDefaultLCID is hv::UserDefaultLcid().
// - System defaults: Linux has no per-machine UI language for a process, so
//   the system UI language and locale are English (United States), 1033.
// - Code pages: CP_ACP, CP_THREAD_ACP and 1252 are windows-1252; CP_OEMCP is
//   437; CP_UTF8 is UTF-8; other numbers go to ICU's converter of that
//   Windows code page when ICU has one.  Wide text is UTF-32 (wchar_t is
//   32-bit), so counts of wide characters are in 32-bit units: a character
//   outside the Basic Multilingual Plane is one unit, not two.
// - Case and comparison: Unicode simple case mapping and ICU collation.
//
// Thread safety: every function may be called from any thread.  The
// thread locale is per thread.  The environment is read on each call; do
// not change it while other threads call these functions.
#pragma once

#include "hvlocale_format.h"
#include "wintypes.h"

// ---- language and locale ids ----------------------------------------------
constexpr LANGID MAKELANGID(unsigned primary, unsigned sub) {
  return static_cast<LANGID>((sub << 10) | primary);
}
constexpr WORD PRIMARYLANGID(LANGID lang) { return static_cast<WORD>(lang & 0x3FFu); }
constexpr WORD SUBLANGID(LANGID lang) { return static_cast<WORD>(lang >> 10); }
constexpr LCID MAKELCID(LANGID lang, unsigned sort) {
  return (static_cast<LCID>(sort) << 16) | static_cast<LCID>(lang);
}
constexpr LANGID LANGIDFROMLCID(LCID lcid) { return static_cast<LANGID>(lcid & 0xFFFFu); }
constexpr WORD SORTIDFROMLCID(LCID lcid) { return static_cast<WORD>((lcid >> 16) & 0xFu); }

#define SORT_DEFAULT 0x0u

#define LANG_NEUTRAL 0x00u
#define LANG_INVARIANT 0x7Fu
#define LANG_ARABIC 0x01u
#define LANG_CHINESE 0x04u
#define LANG_GERMAN 0x07u
#define LANG_GREEK 0x08u
#define LANG_ENGLISH 0x09u
#define LANG_SPANISH 0x0Au
#define LANG_FRENCH 0x0Cu
#define LANG_ITALIAN 0x10u
#define LANG_JAPANESE 0x11u
#define LANG_KOREAN 0x12u
#define LANG_PORTUGUESE 0x16u
#define LANG_TURKISH 0x1Fu
#define LANG_VIETNAMESE 0x2Au

#define SUBLANG_NEUTRAL 0x00u
#define SUBLANG_DEFAULT 0x01u
#define SUBLANG_SYS_DEFAULT 0x02u
#define SUBLANG_ARABIC_SAUDI_ARABIA 0x01u
#define SUBLANG_ARABIC_EGYPT 0x03u
#define SUBLANG_ARABIC_LEBANON 0x0Cu
#define SUBLANG_CHINESE_TRADITIONAL 0x01u
#define SUBLANG_CHINESE_SIMPLIFIED 0x02u
#define SUBLANG_CHINESE_HONGKONG 0x03u
#define SUBLANG_CHINESE_SINGAPORE 0x04u
#define SUBLANG_CHINESE_MACAU 0x05u
#define SUBLANG_GERMAN 0x01u
#define SUBLANG_GERMAN_SWISS 0x02u
#define SUBLANG_GERMAN_AUSTRIAN 0x03u
#define SUBLANG_GREEK_GREECE 0x01u
#define SUBLANG_ENGLISH_US 0x01u
#define SUBLANG_ENGLISH_UK 0x02u
#define SUBLANG_ENGLISH_AUS 0x03u
#define SUBLANG_ENGLISH_CAN 0x04u
#define SUBLANG_SPANISH 0x01u
#define SUBLANG_SPANISH_MEXICAN 0x02u
#define SUBLANG_SPANISH_MODERN 0x03u
#define SUBLANG_FRENCH 0x01u
#define SUBLANG_FRENCH_BELGIAN 0x02u
#define SUBLANG_FRENCH_CANADIAN 0x03u
#define SUBLANG_FRENCH_SWISS 0x04u
#define SUBLANG_ITALIAN 0x01u
#define SUBLANG_ITALIAN_SWISS 0x02u
#define SUBLANG_JAPANESE_JAPAN 0x01u
#define SUBLANG_KOREAN 0x01u
#define SUBLANG_PORTUGUESE_BRAZILIAN 0x01u
#define SUBLANG_PORTUGUESE 0x02u
#define SUBLANG_TURKISH_TURKEY 0x01u
#define SUBLANG_VIETNAMESE_VIETNAM 0x01u

#define LANG_USER_DEFAULT 0x0400u
#define LANG_SYSTEM_DEFAULT 0x0800u
// LOCALE_USER_DEFAULT, LOCALE_SYSTEM_DEFAULT, LOCALE_INVARIANT and
// LOCALE_NEUTRAL come from hvlocale_format.h.

// The user's UI language (see the top of this file); never 0.
extern "C" LANGID GetUserDefaultUILanguage();
// English (United States), 1033: see the top of this file.
extern "C" LANGID GetSystemDefaultUILanguage();
// The user's locale for formats: hv::UserDefaultLcid().
extern "C" LCID GetUserDefaultLCID();
extern "C" LANGID GetUserDefaultLangID();
// 1033: see the top of this file.
extern "C" LCID GetSystemDefaultLCID();
extern "C" LANGID GetSystemDefaultLangID();
// The calling thread's locale; GetUserDefaultLCID() until SetThreadLocale.
extern "C" LCID GetThreadLocale();
// LOCALE_USER_DEFAULT and LOCALE_SYSTEM_DEFAULT are stored as the LCIDs they
// stand for.  FALSE (ERROR_INVALID_PARAMETER) for an LCID this layer does
// not know (IsValidLocale).
extern "C" BOOL SetThreadLocale(LCID Locale);
#define LCID_INSTALLED 0x1u
#define LCID_SUPPORTED 0x2u
// TRUE for the LCIDs of the language table (and LOCALE_INVARIANT).
extern "C" BOOL IsValidLocale(LCID Locale, DWORD dwFlags);

namespace hv {
// The UI language that a POSIX locale name stands for ("de_DE.UTF-8@euro"
// -> 0x0407, "zh_HK" -> 0x0C04, "fr" -> 0x040C); 1033 for null, "", "C",
// "POSIX" and languages outside the table.  Pure function.
LANGID LangIdFromPosixLocale(const char* name);
// The BCP 47 name of a LANGID of the table ("de-DE"); null when unknown.
// The pointer is static.
const char* LocaleNameOfLangId(LANGID lang);
}  // namespace hv

// ---- locale information ----------------------------------------------------
typedef DWORD LCTYPE;
#define LOCALE_SLANGUAGE 0x0002u
#define LOCALE_SENGLANGUAGE 0x1001u
#define LOCALE_SDECIMAL 0x000Eu
#define LOCALE_STHOUSAND 0x000Fu
#define LOCALE_SDATE 0x001Du
#define LOCALE_STIME 0x001Eu
#define LOCALE_SSHORTDATE 0x001Fu
#define LOCALE_SLONGDATE 0x0020u
#define LOCALE_STIMEFORMAT 0x1003u
#define LOCALE_S1159 0x0028u
#define LOCALE_S2359 0x0029u
#define LOCALE_SISO639LANGNAME 0x0059u
#define LOCALE_SISO3166CTRYNAME 0x005Au
#define LOCALE_IDEFAULTANSICODEPAGE 0x1004u
#define LOCALE_SNAME 0x005Cu
#define LOCALE_RETURN_NUMBER 0x20000000u

// Copies the item (with its NUL) into lpLCData; cchData 0 asks for the
// size (in characters, NUL included).  LOCALE_RETURN_NUMBER with
// LOCALE_IDEFAULTANSICODEPAGE writes a DWORD (cchData counts WCHARs: 1 is
// enough here, since WCHAR is 32 bits).  0 on failure: ERROR_INVALID_FLAGS
// for an unknown LCTYPE, ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER.
extern "C" int GetLocaleInfoW(LCID Locale, LCTYPE LCType, LPWSTR lpLCData, int cchData);

// ---- dates and times ---------------------------------------------------------
#define DATE_SHORTDATE 0x00000001u
#define DATE_LONGDATE 0x00000002u
#define TIME_NOMINUTESORSECONDS 0x00000001u
#define TIME_NOSECONDS 0x00000002u
#define TIME_NOTIMEMARKER 0x00000004u
#define TIME_FORCE24HOURFORMAT 0x00000008u

// Formats lpDate (null: the current local time) by the picture lpFormat, or
// when it is null by the locale's short (DATE_SHORTDATE, the default) or
// long (DATE_LONGDATE) date.  Pictures: d dd ddd dddd (day, abbreviated and
// full day name), M MM MMM MMMM (month, abbreviated and full month name),
// y yy yyyy, g/gg (era, written as nothing: dates are Gregorian), quoted
// text.  Names come from ICU for the locale.  Returns the characters
// written with the NUL; cchDate 0 asks for that size.  0 on failure:
// ERROR_INVALID_PARAMETER (an impossible date, an LCID this layer does not
// know), ERROR_INVALID_FLAGS (unknown flags, both DATE_SHORTDATE and
// DATE_LONGDATE, a format flag beside a picture), ERROR_INSUFFICIENT_BUFFER.
extern "C" int GetDateFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpDate, LPCWSTR lpFormat,
                              LPWSTR lpDateStr, int cchDate);
// The same for times: h hh H HH m mm s ss t tt, quoted text; without a
// picture the locale's time format.  TIME_NOSECONDS / TIME_NOMINUTESORSECONDS
// drop those fields with the separator before them, TIME_NOTIMEMARKER the
// AM/PM marker, TIME_FORCE24HOURFORMAT turns h into H.
extern "C" int GetTimeFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpTime, LPCWSTR lpFormat,
                              LPWSTR lpTimeStr, int cchTime);

// ---- comparison and case ----------------------------------------------------
#define NORM_IGNORECASE 0x00000001u
#define NORM_IGNORENONSPACE 0x00000002u
#define NORM_IGNORESYMBOLS 0x00000004u
#define LINGUISTIC_IGNORECASE 0x00000010u
#define LINGUISTIC_IGNOREDIACRITIC 0x00000020u
#define SORT_STRINGSORT 0x00001000u
#define NORM_IGNOREKANATYPE 0x00010000u
#define NORM_IGNOREWIDTH 0x00020000u

#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3

// Linguistic comparison by the locale's ICU collation.  cchCount -1: the
// text is NUL-terminated.  Returns CSTR_*; 0 on failure
// (ERROR_INVALID_PARAMETER for null text, ERROR_INVALID_FLAGS).
// NORM_IGNOREKANATYPE, NORM_IGNOREWIDTH and SORT_STRINGSORT are accepted
// and have no further effect.  Cost: opens a collator per call (ICU keeps
// its data cached), so that no ICU object outlives the call.
extern "C" int CompareStringW(LCID Locale, DWORD dwCmpFlags, LPCWSTR lpString1, int cchCount1,
                              LPCWSTR lpString2, int cchCount2);
// CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, ...) as -1, 0, 1.
extern "C" int lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);

// Upper/lower-case in place by Unicode simple case mapping (one character
// for one: "ß" stays "ß").  Return the number of characters processed.
extern "C" DWORD CharUpperBuffW(LPWSTR lpsz, DWORD cchLength);
extern "C" DWORD CharLowerBuffW(LPWSTR lpsz, DWORD cchLength);
// The same for text in the ANSI code page (windows-1252): each byte is
// mapped through its character; a result the code page lacks leaves the
// byte as it was.
extern "C" DWORD CharUpperBuffA(LPSTR lpsz, DWORD cchLength);
extern "C" DWORD CharLowerBuffA(LPSTR lpsz, DWORD cchLength);
// A NUL-terminated text in place (returns lpsz), or, when the value is
// below 0x10000, a single character passed in the pointer (returns the
// mapped character in the same form).  Deliberate difference: characters
// above U+FFFF cannot be passed that way.
extern "C" LPWSTR CharUpperW(LPWSTR lpsz);
extern "C" LPWSTR CharLowerW(LPWSTR lpsz);

// ---- code pages ----------------------------------------------------------------
#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_MACCP 2u
#define CP_THREAD_ACP 3u
#define CP_UTF7 65000u
#define CP_UTF8 65001u

#define MB_PRECOMPOSED 0x00000001u
#define MB_COMPOSITE 0x00000002u
#define MB_USEGLYPHCHARS 0x00000004u
#define MB_ERR_INVALID_CHARS 0x00000008u

#define WC_COMPOSITECHECK 0x00000200u
#define WC_DISCARDNS 0x00000010u
#define WC_SEPCHARS 0x00000020u
#define WC_DEFAULTCHAR 0x00000040u
#define WC_ERR_INVALID_CHARS 0x00000080u
#define WC_NO_BEST_FIT_CHARS 0x00000400u

// 1252 for both.
extern "C" UINT GetACP();
extern "C" UINT GetOEMCP();
// TRUE for the code pages MultiByteToWideChar can convert.
extern "C" BOOL IsValidCodePage(UINT CodePage);

// Multibyte text to wide text.  cbMultiByte -1: NUL-terminated, the NUL is
// converted and counted.  cchWideChar 0: returns the size needed.
// Invalid input (a UTF-8 sequence that is malformed, over-long, a
// surrogate or above U+10FFFF; a byte a code page does not define) becomes
// U+FFFD, or with MB_ERR_INVALID_CHARS fails with
// ERROR_NO_UNICODE_TRANSLATION.  windows-1252 maps its five undefined bytes
// (0x81 0x8D 0x8F 0x90 0x9D) to the C1 controls of the same value, as
// Windows does.  0 on failure: ERROR_INVALID_PARAMETER (null or empty
// input, overlapping buffers, bad code page), ERROR_INVALID_FLAGS,
// ERROR_INSUFFICIENT_BUFFER (the output holds what fitted).
extern "C" int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                   LPWSTR lpWideCharStr, int cchWideChar);
// Wide text to multibyte text, the same conventions.  A surrogate pair
// stored as two wide characters is read as one character; a lone surrogate
// or a value above U+10FFFF is invalid (U+FFFD in UTF-8, or with
// WC_ERR_INVALID_CHARS ERROR_NO_UNICODE_TRANSLATION).  A character the code
// page lacks becomes lpDefaultChar's first byte (default "?") and sets
// *lpUsedDefaultChar; there are no best-fit mappings.  For CP_UTF8 and
// CP_UTF7, lpDefaultChar and lpUsedDefaultChar must be null.
extern "C" int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                   LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                   LPBOOL lpUsedDefaultChar);
