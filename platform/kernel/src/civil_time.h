// Internal: calendar arithmetic shared by the time functions.  Times are
// counted in FILETIME units (100 ns since 1601-01-01) as signed 64-bit
// values so that offsets can be subtracted freely.
#pragma once

#include "wintypes.h"

namespace hv::detail {

constexpr LONGLONG kTicksPerSecond = 10000000;
constexpr LONGLONG kTicksPerMinute = 60 * kTicksPerSecond;
constexpr LONGLONG kTicksPerDay = 86400 * kTicksPerSecond;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr LONGLONG kUnixEpochSeconds = 11644473600;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d) {
  y -= m <= 2;
  const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<LONGLONG>(doe) - 719468;
}

struct CivilDate {
  LONGLONG year;
  unsigned month, day;
};
constexpr CivilDate CivilFromDays(LONGLONG z) {
  z += 719468;
  const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const LONGLONG y = static_cast<LONGLONG>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

constexpr unsigned DaysInMonth(LONGLONG y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Ticks since 1601 of a SYSTEMTIME-like set of fields (not validated).
constexpr LONGLONG TicksFromFields(LONGLONG y, unsigned mo, unsigned d, unsigned h, unsigned mi,
                                   unsigned s, unsigned ms) {
  LONGLONG days = DaysFromCivil(y, mo, d) - DaysFromCivil(1601, 1, 1);
  return days * kTicksPerDay + ((h * 60 + mi) * 60 + s) * kTicksPerSecond + ms * 10000LL;
}

// Splits ticks (at least 0) into SYSTEMTIME fields, day of week included.
void FieldsFromTicks(LONGLONG ticks, SYSTEMTIME* st);
// Validates and joins SYSTEMTIME fields; false when a field is out of range.
bool TicksFromSystemTime(const SYSTEMTIME& st, LONGLONG* ticks);

inline LONGLONG TicksFromFileTime(const FILETIME& ft) {
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}
inline FILETIME FileTimeFromTicks(LONGLONG t) {
  return FILETIME{static_cast<DWORD>(static_cast<ULONGLONG>(t)), static_cast<DWORD>(static_cast<ULONGLONG>(t) >> 32)};
}

}  // namespace hv::detail
