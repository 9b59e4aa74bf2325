/*
 * Converts FILETIME values to calendar fields and back by way of whole-day counts. Both directions
 * split time into days and the rest of the day, and shift the day number between the 1601 and 1970
 * epochs because the civil-date helpers count from 1970. Those helpers work in 400-year eras of
 * 146097 days with years that begin in March, so a leap day falls at the end of its year.
 * Out-of-range input gives false and leaves the output untouched.
 */
#include "file_time_calendar.h"

#include "protocol/date_text.h"

namespace repoclient {
namespace {

// Days from 1970-01-01 to the given civil date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero; the -399 makes it round down, so year -1 lands in era -1 with
  // yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March counts as month 0 and February as 11, so 29 February gives (153 * 11 + 2) / 5 + 29 - 1 =
  // 365, the last day of the shifted year.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

constexpr int64_t kSecondsPerDay = 86400;

}  // namespace

bool FileTimeToCalendar(const FILETIME& ft, CalendarTime& out) {
  uint64_t ticks = FileTimeToU64(ft);
  if (ticks >= 0x8000000000000000ull) return false;
  int64_t seconds = static_cast<int64_t>(ticks / kFileTimeTicksPerSecond);
  int64_t days = seconds / kSecondsPerDay;
  int64_t rest = seconds % kSecondsPerDay;
  // 11644473600 / 86400 is 134774, so 1601-01-01 becomes day -134774.
  int64_t unixDays = days - kUnixEpochSeconds / kSecondsPerDay;
  CivilFromDays(unixDays, out.year, out.month, out.day);
  out.dayOfWeek = static_cast<int>((days + 1) % 7);  // 1601-01-01 was a Monday
  out.hour = static_cast<int>(rest / 3600);
  out.minute = static_cast<int>(rest / 60 % 60);
  out.second = static_cast<int>(rest % 60);
  out.millisecond = static_cast<int>(ticks / 10000 % 1000);
  return true;
}

bool CalendarToFileTime(const CalendarTime& t, FILETIME& out) {
  // The month is tested before DaysInMonth uses it as a table index; dayOfWeek is not read.
  if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > DaysInMonth(t.year, t.month) || t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 ||
      t.second < 0 || t.second > 59 || t.millisecond < 0 || t.millisecond > 999)
    return false;
  int64_t days = DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) +
                 kUnixEpochSeconds / kSecondsPerDay;
  int64_t seconds = days * kSecondsPerDay + t.hour * 3600 + t.minute * 60 + t.second;
  out = U64ToFileTime(static_cast<uint64_t>(seconds) * kFileTimeTicksPerSecond +
                      static_cast<uint64_t>(t.millisecond) * 10000);
  return true;
}

}  // namespace repoclient
