// GetLocaleInfoW, GetDateFormatW and GetTimeFormatW over the core
// library's format table, with day and month names from ICU.
#include <unicode/udat.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "hvlocale_format.h"
#include "language_table.h"
#include "utf16.h"
#include "winbase.h"
#include "winerror.h"
#include "winnls.h"

namespace {
// Windows' long-date pictures of the format table's locales.
struct LongDate {
  // Matched against the lcid of the format table entry, which may differ from the LCID the caller
  // passed.
  LCID lcid;
  const wchar_t* picture;
};
// The first entry is also the fallback in LongDateOf, so it must stay first. Text in single quotes
// is literal, which keeps the "de" in some pictures from being read as a day field.
constexpr LongDate kLongDates[] = {
    {1033, L"dddd, MMMM d, yyyy"},
    {1031, L"dddd, d. MMMM yyyy"},
    {1036, L"dddd d MMMM yyyy"},
    {1034, L"dddd, d' de 'MMMM' de 'yyyy"},
    {3082, L"dddd, d' de 'MMMM' de 'yyyy"},
    {1040, L"dddd d MMMM yyyy"},
    {1046, L"dddd, d' de 'MMMM' de 'yyyy"},
    {2052, L"yyyy'\u5e74'M'\u6708'd'\u65e5'"},
    {1028, L"yyyy'\u5e74'M'\u6708'd'\u65e5'"},
    {1025, L"dd/MMMM/yyyy"},
    {1041, L"yyyy'\u5e74'M'\u6708'd'\u65e5'"},
    {1042, L"yyyy'\ub144' M'\uc6d4' d'\uc77c' dddd"},
};

const wchar_t* LongDateOf(LCID formatLcid) {
  for (const LongDate& l : kLongDates)
    if (l.lcid == formatLcid) return l.picture;
  return kLongDates[0].picture;
}

// The LCID a call names, or 0 when this layer does not know it.
LCID Resolve(LCID lcid) {
  // Default, invariant and neutral LCIDs are settled before IsValidLocale is asked. LOCALE_NEUTRAL
  // is itself 0, so mapping it to 0x0409 here leaves 0 free to mean failure.
  if (lcid == LOCALE_USER_DEFAULT) return GetUserDefaultLCID();
  if (lcid == LOCALE_SYSTEM_DEFAULT) return GetSystemDefaultLCID();
  if (lcid == LOCALE_INVARIANT || lcid == LOCALE_NEUTRAL) return 0x0409;
  return IsValidLocale(lcid, LCID_SUPPORTED) ? lcid : 0;
}

// Closes the formatter on the early returns of IcuName as well.
struct DateFormatCloser {
  void operator()(UDateFormat* f) const { udat_close(f); }
};

// A day or month name of `lcid` from ICU; empty when ICU has none.
std::wstring IcuName(LCID lcid, UDateFormatSymbolType type, int32_t index) {
  const hv::nls::Language* l = hv::nls::FindLanguage(LANGIDFROMLCID(lcid));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UDateFormat, DateFormatCloser> fmt(
      udat_open(UDAT_DEFAULT, UDAT_DEFAULT, l ? l->bcp47 : "en-US", u"UTC", -1, nullptr, 0, &status));
  if (U_FAILURE(status)) return {};
  UChar buf[64];
  int32_t n = udat_getSymbols(fmt.get(), type, index, buf, 64, &status);
  // A name longer than the 64-unit buffer sets an overflow status and also ends as an empty
  // string.
  if (U_FAILURE(status) || n <= 0) return {};
  return hv::nls::FromU16(std::u16string_view(reinterpret_cast<const char16_t*>(buf), static_cast<size_t>(n)));
}

// 0 = Sunday, by the proleptic Gregorian calendar.
int DayOfWeek(int y, int m, int d) {
  // The table holds each month's weekday offset. January and February count with the previous
  // year, which puts the leap day last. 2024-03-01 gives 2024 + 506 - 20 + 5 + 2 + 1 = 2518, and
  // 2518 % 7 = 5, Friday. The month must be 1 to 12 to index the table, which ValidDate ensures.
  static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (m < 3) y -= 1;
  return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}

// The month range is tested before the month indexes `days`. wDayOfWeek is not checked, because
// FormatDate works the weekday out from the date.
bool ValidDate(const SYSTEMTIME& st) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1) return false;
  // Century years are leap only when divisible by 400: 2000 has a 29 February, 1900 does not.
  bool leap = (st.wYear % 4 == 0 && st.wYear % 100 != 0) || st.wYear % 400 == 0;
  int limit = days[st.wMonth - 1] + (st.wMonth == 2 && leap ? 1 : 0);
  return st.wDay <= limit;
}

// Looks only at the time members, so GetTimeFormatW accepts a structure whose date is zero.
bool ValidTime(const SYSTEMTIME& st) {
  return st.wHour <= 23 && st.wMinute <= 59 && st.wSecond <= 59 && st.wMilliseconds <= 999;
}

// Gives local time. tm counts years from 1900 and months from 0, hence the two corrections;
// milliseconds stay 0 because time() has only whole seconds.
SYSTEMTIME Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(tm.tm_year + 1900);
  st.wMonth = static_cast<WORD>(tm.tm_mon + 1);
  st.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  st.wDay = static_cast<WORD>(tm.tm_mday);
  st.wHour = static_cast<WORD>(tm.tm_hour);
  st.wMinute = static_cast<WORD>(tm.tm_min);
  st.wSecond = static_cast<WORD>(tm.tm_sec);
  return st;
}

// One piece of a picture: a run of one field letter, or literal text
// (quoted text kept with its quotes).
struct Piece {
  wchar_t field;  // 0 for literal text
  std::wstring text;
};

// The texts of the pieces, joined in order, give the picture back unchanged, and ApplyTimeFlags
// depends on that. The picture must hold no NUL, since wcschr would match it against the end of
// `fields`.
std::vector<Piece> Split(std::wstring_view picture, const wchar_t* fields) {
  std::vector<Piece> out;
  for (size_t i = 0; i < picture.size();) {
    wchar_t c = picture[i];
    size_t start = i;
    if (c == L'\'') {
      ++i;
      while (i < picture.size()) {
        // A doubled quote stays inside the literal, so 'o''clock' is one piece. An unclosed quote
        // runs to the end of the picture.
        if (picture[i++] != L'\'') continue;
        if (i < picture.size() && picture[i] == L'\'') {
          ++i;
          continue;
        }
        break;
      }
      out.push_back({0, std::wstring(picture.substr(start, i - start))});
    } else if (std::wcschr(fields, c)) {
      while (i < picture.size() && picture[i] == c) ++i;
      out.push_back({c, std::wstring(picture.substr(start, i - start))});
    } else {
      ++i;
      // Neighbouring unquoted characters merge, so ", " is one piece. They are not joined to a
      // quoted piece, which is recognised by its leading quote.
      if (!out.empty() && out.back().field == 0 && out.back().text[0] != L'\'') out.back().text += c;
      else out.push_back({0, std::wstring(1, c)});
    }
  }
  return out;
}

// Formats a date picture: names (ddd dddd MMM MMMM) from ICU, eras (g)
// as nothing, everything between them by the core formatter.
std::wstring FormatDate(std::wstring_view picture, const SYSTEMTIME& st, LCID lcid, const hv::LocaleFormat& format) {
  std::wstring out, pending;
  // Sends the text gathered so far to the core formatter. It must run before a name is appended to
  // keep the order, and names bypass the formatter because letters such as the "d" in "Friday"
  // would be read as fields.
  auto flush = [&] {
    out += hv::FormatDateTimePicture(pending, st, format);
    pending.clear();
  };
  // With "dddd, MMMM d, yyyy" and 2024-03-01 in English, "Friday" is appended, ", " is flushed,
  // "March" is appended, and " d, yyyy" is flushed at the end as " 1, 2024".
  for (const Piece& p : Split(picture, L"dMyg")) {
    size_t n = p.text.size();
    if (p.field == L'g') continue;
    if (p.field == L'd' && n >= 3) {
      flush();
      // ICU numbers weekdays from 1 for Sunday while DayOfWeek starts at 0, hence the + 1.
      out += IcuName(lcid, n == 3 ? UDAT_SHORT_WEEKDAYS : UDAT_WEEKDAYS, DayOfWeek(st.wYear, st.wMonth, st.wDay) + 1);
    } else if (p.field == L'M' && n >= 3) {
      flush();
      // ICU numbers months from 0, while wMonth starts at 1.
      out += IcuName(lcid, n == 3 ? UDAT_SHORT_MONTHS : UDAT_MONTHS, st.wMonth - 1);
    } else {
      pending += p.text;
    }
  }
  flush();
  return out;
}

// Drops the time fields the flags exclude, with the separator before
// each (after it, for a leading one), and turns h into H for 24 hours.
std::wstring ApplyTimeFlags(std::wstring_view picture, DWORD flags) {
  std::vector<Piece> pieces = Split(picture, L"hHmst");
  auto dropped = [&](wchar_t f) {
    return (f == L's' && (flags & (TIME_NOSECONDS | TIME_NOMINUTESORSECONDS))) ||
           (f == L'm' && (flags & TIME_NOMINUTESORSECONDS)) || (f == L't' && (flags & TIME_NOTIMEMARKER));
  };
  std::vector<Piece> kept;
  bool dropNextLiteral = false;
  for (Piece& p : pieces) {
    // With TIME_NOSECONDS, "h:mm:ss tt" loses "ss" and the ":" before it, leaving "h:mm tt".
    if (p.field && dropped(p.field)) {
      bool hadField = false;
      for (const Piece& k : kept) hadField = hadField || k.field;
      if (hadField) {
        while (!kept.empty() && kept.back().field == 0) kept.pop_back();
      } else {
        // No field has been kept yet, so the separator to lose is the one that follows: "tt h:mm"
        // without its marker becomes "h:mm", with no leading space.
        dropNextLiteral = true;
      }
      continue;
    }
    if (dropNextLiteral && p.field == 0) {
      dropNextLiteral = false;
      continue;
    }
    // The request covers only the piece right after the dropped field, so a kept field cancels it.
    dropNextLiteral = false;
    // The run keeps its length, so "hh" becomes "HH" and zero padding is preserved. A time marker
    // stays unless TIME_NOTIMEMARKER is also given.
    if (p.field == L'h' && (flags & TIME_FORCE24HOURFORMAT)) p.text.assign(p.text.size(), L'H');
    kept.push_back(p);
  }
  std::wstring out;
  for (const Piece& p : kept) out += p.text;
  return out;
}

// Counts include the terminator, so "3/1/2024" needs 9. Unlike the code-page conversions, a short
// buffer is left untouched.
int Deliver(const std::wstring& text, LPWSTR out, int cch) {
  int need = static_cast<int>(text.size()) + 1;
  if (cch == 0) return need;
  if (cch < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::wmemcpy(out, text.c_str(), text.size() + 1);
  return need;
}

int Fail(DWORD code) {
  SetLastError(code);
  return 0;
}

// Widens byte by byte without decoding, so it is right only for ASCII text such as locale tags.
std::wstring Widen(const char* ascii) { return std::wstring(ascii, ascii + std::strlen(ascii)); }
}  // namespace

extern "C" int GetDateFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpDate, LPCWSTR lpFormat,
                              LPWSTR lpDateStr, int cchDate) {
  if (cchDate < 0 || (cchDate > 0 && !lpDateStr)) return Fail(ERROR_INVALID_PARAMETER);
  DWORD flags = dwFlags & ~LOCALE_NOUSEROVERRIDE;
  // A caller's own picture excludes the short and long flags, and the two flags exclude each
  // other.
  if ((flags & ~(DATE_SHORTDATE | DATE_LONGDATE)) || flags == (DATE_SHORTDATE | DATE_LONGDATE) ||
      (lpFormat && flags))
    return Fail(ERROR_INVALID_FLAGS);
  LCID lcid = Resolve(Locale);
  if (!lcid) return Fail(ERROR_INVALID_PARAMETER);
  SYSTEMTIME st = lpDate ? *lpDate : Now();
  if (!ValidDate(st)) return Fail(ERROR_INVALID_PARAMETER);
  const hv::LocaleFormat& format = hv::LocaleFormatFor(lcid);
  // Without a picture or DATE_LONGDATE the short date is used. The long date is looked up by
  // format.lcid, the key of that table, while month and day names still follow the caller's
  // locale.
  std::wstring picture = lpFormat ? lpFormat : (flags & DATE_LONGDATE) ? LongDateOf(format.lcid) : format.shortDate;
  return Deliver(FormatDate(picture, st, lcid, format), lpDateStr, cchDate);
}

extern "C" int GetTimeFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpTime, LPCWSTR lpFormat,
                              LPWSTR lpTimeStr, int cchTime) {
  if (cchTime < 0 || (cchTime > 0 && !lpTimeStr)) return Fail(ERROR_INVALID_PARAMETER);
  constexpr DWORD kKnown = TIME_NOMINUTESORSECONDS | TIME_NOSECONDS | TIME_NOTIMEMARKER | TIME_FORCE24HOURFORMAT |
                           LOCALE_NOUSEROVERRIDE;
  if (dwFlags & ~kKnown) return Fail(ERROR_INVALID_FLAGS);
  LCID lcid = Resolve(Locale);
  if (!lcid) return Fail(ERROR_INVALID_PARAMETER);
  SYSTEMTIME st = lpTime ? *lpTime : Now();
  if (!ValidTime(st)) return Fail(ERROR_INVALID_PARAMETER);
  const hv::LocaleFormat& format = hv::LocaleFormatFor(lcid);
  // The flags are applied to a caller's picture as well as to the locale's own.
  std::wstring picture = ApplyTimeFlags(lpFormat ? lpFormat : format.timeFormat, dwFlags);
  return Deliver(hv::FormatDateTimePicture(picture, st, format), lpTimeStr, cchTime);
}

extern "C" int GetLocaleInfoW(LCID Locale, LCTYPE LCType, LPWSTR lpLCData, int cchData) {
  if (cchData < 0 || (cchData > 0 && !lpLCData)) return Fail(ERROR_INVALID_PARAMETER);
  LCID lcid = Resolve(Locale);
  if (!lcid) return Fail(ERROR_INVALID_PARAMETER);
  // Both modifier bits are removed so that the comparisons below see the bare type.
  LCTYPE type = LCType & ~(LOCALE_NOUSEROVERRIDE | LOCALE_RETURN_NUMBER);
  // The ANSI code page is the one value offered as a number. It is written as a binary DWORD into
  // the caller's buffer, so it does not go through Deliver.
  if (LCType & LOCALE_RETURN_NUMBER) {
    if (type != LOCALE_IDEFAULTANSICODEPAGE) return Fail(ERROR_INVALID_FLAGS);
    if (cchData == 0) return 1;  // one WCHAR holds a DWORD here
    *reinterpret_cast<DWORD*>(lpLCData) = GetACP();
    return 1;
  }
  const hv::LocaleFormat& format = hv::LocaleFormatFor(lcid);
  const hv::nls::Language* language = hv::nls::FindLanguage(LANGIDFROMLCID(lcid));
  std::wstring bcp47 = Widen(language ? language->bcp47 : "en-US");
  std::wstring value;
  switch (type) {
    case LOCALE_SDECIMAL: value = format.decimalSeparator; break;
    case LOCALE_STHOUSAND: value = format.groupSeparator; break;
    case LOCALE_SDATE: value = format.dateSeparator; break;
    case LOCALE_STIME: value = L":"; break;
    case LOCALE_SSHORTDATE: value = format.shortDate; break;
    case LOCALE_SLONGDATE: value = LongDateOf(format.lcid); break;
    case LOCALE_STIMEFORMAT: value = format.timeFormat; break;
    case LOCALE_S1159: value = format.amDesignator; break;
    case LOCALE_S2359: value = format.pmDesignator; break;
    case LOCALE_SNAME: value = bcp47; break;
    // Splits the tag at its first hyphen: "en-US" gives "en" here and "US" for the country below.
    case LOCALE_SISO639LANGNAME: value = bcp47.substr(0, bcp47.find(L'-')); break;
    case LOCALE_SISO3166CTRYNAME: value = bcp47.substr(bcp47.find(L'-') + 1); break;
    case LOCALE_SLANGUAGE:  // deliberately the English name: no localized names here
    case LOCALE_SENGLANGUAGE: value = Widen(language ? language->englishName : "English"); break;
    case LOCALE_IDEFAULTANSICODEPAGE: value = std::to_wstring(GetACP()); break;
    default: return Fail(ERROR_INVALID_FLAGS);
  }
  return Deliver(value, lpLCData, cchData);
}
