// Number and date/time formats of the locales the system meets, and the
// user's default locale taken from the environment.
//
// One small table (in the core library) gives, per LCID: decimal and group
// separators, the short-date picture with its field order and separator,
// the time picture with the AM/PM designators, and the words for true and
// false.  The conversions of VARIANTs use it, and the locale functions of
// the platform (GetUserDefaultLCID, GetDateFormatW, ...) are built on it.
//
// LCIDs in the table: en-US 1033, de-DE 1031, fr-FR 1036, es-ES 1034 and
// 3082, it-IT 1040, pt-BR 1046, zh-CN 2052, zh-TW 1028, ar-SA 1025, ja-JP
// 1041, ko-KR 1042.  LOCALE_USER_DEFAULT stands for UserDefaultLcid();
// LOCALE_SYSTEM_DEFAULT, LOCALE_INVARIANT, LOCALE_NEUTRAL and any LCID not
// in the table use the en-US formats.  Deliberate difference: dates are
// always Gregorian (ar-SA included) and user overrides of formats do not
// exist.
//
// Thread safety: the table is immutable; UserDefaultLcid reads the
// environment on every call (do not setenv concurrently).
#pragma once

#include <string>
#include <string_view>

#include "wintypes.h"

#ifndef LOCALE_NEUTRAL
#define LOCALE_NEUTRAL 0x0000u
#endif
#ifndef LOCALE_INVARIANT
#define LOCALE_INVARIANT 0x007Fu
#endif
#ifndef LOCALE_USER_DEFAULT
#define LOCALE_USER_DEFAULT 0x0400u
#endif
#ifndef LOCALE_SYSTEM_DEFAULT
#define LOCALE_SYSTEM_DEFAULT 0x0800u
#endif
#ifndef LOCALE_CUSTOM_DEFAULT
#define LOCALE_CUSTOM_DEFAULT 0x0C00u
#endif
#ifndef LOCALE_NOUSEROVERRIDE
#define LOCALE_NOUSEROVERRIDE 0x80000000u
#endif

namespace hv {

// Order of day, month and year in the short date.
enum class DateOrder { kMonthDayYear, kDayMonthYear, kYearMonthDay };

struct LocaleFormat {
  LCID lcid;                       // the table's LCID (1033 for the fallback)
  const wchar_t* name;             // "en-US"
  const wchar_t* decimalSeparator; // "."
  const wchar_t* groupSeparator;   // ","
  DateOrder dateOrder;
  const wchar_t* dateSeparator;    // "/"
  const wchar_t* shortDate;        // picture, e.g. "M/d/yyyy"
  const wchar_t* timeFormat;       // picture, e.g. "h:mm:ss tt"
  const wchar_t* amDesignator;     // "AM" (may be empty)
  const wchar_t* pmDesignator;     // "PM"
  const wchar_t* trueName;         // "True"
  const wchar_t* falseName;        // "False"
};

// The user's locale from LC_ALL, else LANG ("de_DE.UTF-8", "fr", "zh_TW",
// ...), mapped by language (and country for Chinese) to a table LCID;
// 1033 when unset, "C"/"POSIX" or not in the table.
LCID UserDefaultLcid();

// The LCID whose formats `lcid` uses: LOCALE_USER_DEFAULT -> the user's
// locale, the sort-id bits are dropped, anything not in the table -> 1033.
LCID ResolveFormatLcid(LCID lcid);

// The formats of `lcid` (after ResolveFormatLcid); never fails.  The
// reference stays valid for the life of the process.
const LocaleFormat& LocaleFormatFor(LCID lcid);

// Formats a date/time picture as the locale functions do: d dd M MM y yy
// yyyy (day, month, year numbers), h hh (12-hour), H HH (24-hour), m mm,
// s ss, t tt (first character / whole AM/PM designator), text in single
// quotes literally ('' is a quote), any other character as it stands.
// Name fields (ddd, dddd, MMM, MMMM) are not in the table and come out as
// numbers.  Cost: linear in the picture.
std::wstring FormatDateTimePicture(std::wstring_view picture, const SYSTEMTIME& st,
                                   const LocaleFormat& format);

}  // namespace hv
