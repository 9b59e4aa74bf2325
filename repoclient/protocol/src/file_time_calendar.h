// Calendar fields of a FILETIME (proleptic Gregorian, UTC) and back, with
// the validity rules of the system's FILETIME/SYSTEMTIME conversions: years
// 1601-30827, real month lengths, FILETIME values below 2^63.
#pragma once

#include <cstdint>

#include "wintypes.h"

namespace repoclient {

inline constexpr uint64_t kFileTimeTicksPerSecond = 10000000ull;
// Seconds from 1601-01-01 to 1970-01-01.
inline constexpr int64_t kUnixEpochSeconds = 11644473600ll;

struct CalendarTime {
  int year, month, dayOfWeek, day, hour, minute, second, millisecond;
};

bool FileTimeToCalendar(const FILETIME& ft, CalendarTime& out);
bool CalendarToFileTime(const CalendarTime& t, FILETIME& out);

}  // namespace repoclient
