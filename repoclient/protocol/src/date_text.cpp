/*
 * Converts between FILETIMEs and the three date notations, and from UTC to local DATE values. Both
 * parsers scan text into calendar fields and pass them to FieldsToFileTime, which checks the
 * ranges. A zero FILETIME is the parsers' only failure signal, so callers must test for it.
 * FormatFileTime goes the other way and reports failure as a length of 0.
 */
#include "protocol/date_text.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <strings.h>

#include "oleauto.h"
#include "winbase.h"

namespace repoclient {
namespace {

constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Gives 1 to 12, or 0 for an unknown name; "Nov" gives 11. Case matters, and the name must be
// exactly three letters. The comparison stops at the first difference, so a shorter name is not
// read past its null.
template <class Ch>
int MonthFromName(const Ch* name) {
  for (int m = 0; m < 12; ++m) {
    const char* n = kMonthNames[m];
    if (name[0] == n[0] && name[1] == n[1] && name[2] == n[2] && name[3] == 0) return m + 1;
  }
  return 0;
}

// A FILETIME counts units of 100 ns.
constexpr uint64_t kTicksPerSecond = 10000000ull;

// Calendar fields to a FILETIME; 0 for a field out of range (month 13,
// day 32, a negative year...).
FILETIME FieldsToFileTime(short year, short month, short day, short hour, short minute, short second) {
  // Checked before the casts, since -1 as a WORD would become 65535.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return FILETIME{};
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(year);
  t.wMonth = static_cast<WORD>(month);
  t.wDay = static_cast<WORD>(day);
  t.wHour = static_cast<WORD>(hour);
  t.wMinute = static_cast<WORD>(minute);
  t.wSecond = static_cast<WORD>(second);
  FILETIME ft{};
  if (!SystemTimeToFileTime(&t, &ft)) return FILETIME{};
  return ft;
}

}  // namespace

int FormatFileTime(wchar_t* out, size_t capacity, int kind, bool withGmt, const FILETIME& ft) {
  SYSTEMTIME t{};
  if (out == nullptr || !FileTimeToSystemTime(&ft, &t)) return 0;
  int n = -1;
  switch (kind) {
    case kDateIso8601:
      n = std::swprintf(out, capacity, L"%d-%02d-%02dT%02d:%02d:%02dZ", t.wYear, t.wMonth, t.wDay, t.wHour,
                        t.wMinute, t.wSecond);
      break;
    case kDateIsoSpace:
      n = std::swprintf(out, capacity, L"%d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour,
                        t.wMinute, t.wSecond);
      break;
    case kDateRfc1123:
      // In a wide format "%s" takes a narrow string under the C standard, which matches the char
      // name tables.
      n = std::swprintf(out, capacity, withGmt ? L"%s, %02d %s %d %02d:%02d:%02d GMT" : L"%s, %02d %s %d %02d:%02d:%02d",
                        kDayNames[t.wDayOfWeek % 7], t.wDay, kMonthNames[(t.wMonth + 11) % 12], t.wYear, t.wHour,
                        t.wMinute, t.wSecond);
      break;
    default:
      return 0;
  }
  // swprintf returns a negative number when the text does not fit; the buffer is then made an
  // empty string rather than left with a cut date.
  if (n < 0) {
    if (capacity > 0) out[0] = 0;
    return 0;
  }
  return n;
}

FILETIME ParseDateTextUtf8(int kind, const char* text, bool* endsInGmt) {
  // Stays true for the ISO kinds and for text that fails to parse; only a parsed RFC 1123 date can
  // turn it false.
  if (endsInGmt != nullptr) *endsInGmt = true;
  if (text == nullptr) return FILETIME{};
  short year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  switch (kind) {
    case kDateIso8601:
      // All six fields are needed, but the count does not show whether the final "Z" matched, so
      // text without it is accepted too.
      if (std::sscanf(text, "%04hd-%02hd-%02hdT%02hd:%02hd:%02hdZ", &year, &month, &day, &hour, &minute, &second) != 6)
        return FILETIME{};
      break;
    case kDateIsoSpace:
      // Three fields are enough: "2020-01-31" is read as midnight of that day, as the time fields
      // start at 0.
      if (std::sscanf(text, "%04hd-%02hd-%02hd %02hd:%02hd:%02hd", &year, &month, &day, &hour, &minute, &second) < 3)
        return FILETIME{};
      break;
    case kDateRfc1123: {
      char dayName[4] = {}, monthName[4] = {};
      if (std::sscanf(text, "%3s, %02hd %3s %04hd %02hd:%02hd:%02hd", dayName, &day, monthName, &year, &hour, &minute,
                      &second) != 7)
        return FILETIME{};
      if (endsInGmt != nullptr) {
        // 25 is the length of "Sun, 06 Nov 1994 08:49:37".
        *endsInGmt = std::strlen(text) >= 25 && strcasecmp(text + 25, " GMT") == 0;
      }
      // An unknown month name gives month 0, which SystemTimeToFileTime rejects, so the result is
      // zero.
      month = static_cast<short>(MonthFromName(monthName));
      break;
    }
    default:
      return FILETIME{};
  }
  return FieldsToFileTime(year, month, day, hour, minute, second);
}

// The wide counterpart of ParseDateTextUtf8. It is more lenient with RFC 1123 dates, where four
// fields (day name, day, month, year) suffice and a missing time means midnight, and it does not
// report on a GMT suffix.
FILETIME ParseDateTimeText(int kind, const wchar_t* text) {
  if (text == nullptr) return FILETIME{};
  short year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  switch (kind) {
    case kDateIso8601:
      if (std::swscanf(text, L"%04hd-%02hd-%02hdT%02hd:%02hd:%02hdZ", &year, &month, &day, &hour, &minute, &second) !=
          6)
        return FILETIME{};
      break;
    case kDateIsoSpace:
      if (std::swscanf(text, L"%04hd-%02hd-%02hd %02hd:%02hd:%02hd", &year, &month, &day, &hour, &minute, &second) < 3)
        return FILETIME{};
      break;
    case kDateRfc1123: {
      wchar_t dayName[4] = {}, monthName[4] = {};
      if (std::swscanf(text, L"%3ls, %02hd %3ls %04hd %02hd:%02hd:%02hd", dayName, &day, monthName, &year, &hour,
                       &minute, &second) < 4)
        return FILETIME{};
      month = static_cast<short>(MonthFromName(monthName));
      break;
    }
    default:
      return FILETIME{};
  }
  return FieldsToFileTime(year, month, day, hour, minute, second);
}

FILETIME GetCurrentFileTime() {
  SYSTEMTIME now{};
  GetSystemTime(&now);
  // Cut to whole seconds, the finest step the text notations can express.
  now.wMilliseconds = 0;
  FILETIME ft{};
  SystemTimeToFileTime(&now, &ft);
  return ft;
}

uint64_t SecondsUntil(const FILETIME& from, const FILETIME& to) {
  uint64_t a = FileTimeToU64(from), b = FileTimeToU64(to);
  // The order is tested first because the unsigned difference would wrap; a time already past
  // gives 0. Part seconds are dropped, so 19000000 ticks give 1.
  return b > a ? (b - a) / kTicksPerSecond : 0;
}

LocalDate FileTimeToLocalDate(const FILETIME& utc) {
  // Starts out as failed, so each early return reports failure; the flag is cleared only after
  // every step has worked.
  LocalDate result{0.0, 1};
  FILETIME local{};
  SYSTEMTIME fields{};
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &fields)) return result;
  DATE date = 0;
  if (!SystemTimeToVariantTime(&fields, &date)) return result;
  result.value = date;
  result.failed = 0;
  return result;
}

}  // namespace repoclient
