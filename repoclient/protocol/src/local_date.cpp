/*
 * Converts between FILETIME and the OLE DATE type, either keeping the clock reading as it is or
 * shifting between UTC and local time. The conversions go through calendar fields, and the local
 * ones take the zone rules from the C library. Failure is reported by the return value, or by the
 * failed field of LocalDate.
 */
#include "protocol/local_date.h"

#include <ctime>

#include "file_time_calendar.h"
#include "oleauto.h"
#include "protocol/date_text.h"

namespace repoclient {
namespace {

bool CalendarToDate(const CalendarTime& t, DATE* out) {
  // A DATE covers the years 100 to 9999; the check also keeps the year within a WORD.
  if (t.year < 100 || t.year > 9999) return false;
  SYSTEMTIME st{static_cast<WORD>(t.year),   static_cast<WORD>(t.month),  static_cast<WORD>(t.dayOfWeek),
                static_cast<WORD>(t.day),    static_cast<WORD>(t.hour),   static_cast<WORD>(t.minute),
                static_cast<WORD>(t.second), static_cast<WORD>(t.millisecond)};
  return SystemTimeToVariantTime(&st, out) != 0;
}

bool DateToCalendar(DATE date, CalendarTime& t) {
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(date, &st)) return false;
  // Milliseconds are set to 0, so times made from a DATE are whole seconds.
  t = CalendarTime{st.wYear, st.wMonth, st.wDayOfWeek, st.wDay, st.wHour, st.wMinute, st.wSecond, 0};
  return true;
}

// Seconds east of UTC in force at the given UTC instant.
bool OffsetAt(int64_t unixSeconds, long* offset) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return false;
  *offset = local.tm_gmtoff;
  return true;
}

}  // namespace

bool FileTimeToDate(const FILETIME& ft, DATE* out) {
  CalendarTime t{};
  return FileTimeToCalendar(ft, t) && CalendarToDate(t, out);
}

LocalDate FileTimeToLocalDate(const FILETIME& utc) {
  // Starts out as failed with value 0, so each early return below reports failure.
  LocalDate result{0, 1};
  uint64_t ticks = FileTimeToU64(utc);
  if (ticks >= 0x8000000000000000ull) return result;
  long offset = 0;
  int64_t seconds = static_cast<int64_t>(ticks / kFileTimeTicksPerSecond) - kUnixEpochSeconds;
  if (!OffsetAt(seconds, &offset)) return result;
  // The offset is the one in force at that instant, summer time included. At one hour east, 3600
  // seconds add 36,000,000,000 ticks, and 12:00 UTC becomes 13:00.
  int64_t local = static_cast<int64_t>(ticks) + static_cast<int64_t>(offset) * int64_t(kFileTimeTicksPerSecond);
  // Just after the start of 1601 a zone west of UTC gives a negative count, which a FILETIME
  // cannot hold.
  if (local < 0) return result;
  if (FileTimeToDate(U64ToFileTime(static_cast<uint64_t>(local)), &result.value)) result.failed = 0;
  return result;
}

bool DateToFileTime(DATE date, FILETIME* out) {
  CalendarTime t{};
  return DateToCalendar(date, t) && CalendarToFileTime(t, *out);
}

bool LocalDateToFileTime(DATE local, FILETIME* utc) {
  CalendarTime t{};
  if (!DateToCalendar(local, t)) return false;
  struct tm fields {};
  // struct tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
  fields.tm_year = t.year - 1900;
  fields.tm_mon = t.month - 1;
  fields.tm_mday = t.day;
  fields.tm_hour = t.hour;
  fields.tm_min = t.minute;
  fields.tm_sec = t.second;
  // A negative value lets mktime decide whether summer time applies on that date.
  fields.tm_isdst = -1;
  time_t seconds = mktime(&fields);
  if (seconds == static_cast<time_t>(-1) && !(fields.tm_year == 69 && fields.tm_yday == 364)) return false;
  int64_t ticks = (static_cast<int64_t>(seconds) + kUnixEpochSeconds) * int64_t(kFileTimeTicksPerSecond);
  // Times before 1601 come out negative and have no FILETIME.
  if (ticks < 0) return false;
  *utc = U64ToFileTime(static_cast<uint64_t>(ticks));
  return true;
}

}  // namespace repoclient
