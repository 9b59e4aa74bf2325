// Time zones: the zone in TZ read through the C library's zone database,
// and the Windows rule form (TIME_ZONE_INFORMATION) with its conversions.
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "civil_time.h"
#include "clock.h"
#include "text.h"
#include "win32_error.h"

namespace hv::detail {
namespace {

// Guards the C library's zone state and the statics of TzsetIfChanged. The mutex is never
// destroyed, so it stays usable while static objects are torn down at exit.
std::mutex& TzLock() {
  static auto* m = new std::mutex;
  return *m;
}

// With TzLock held: tzset() when TZ differs from its value at the last
// call (set or unset, and its text), so that a changed TZ is seen while
// each conversion does not make the C library read the zone again.
void TzsetIfChanged() {
  static bool called = false;
  static bool wasSet = false;
  static auto* last = new std::string;
  const char* tz = std::getenv("TZ");
  // An unset TZ and an empty one count as different, which the text alone could not show.
  if (called && wasSet == (tz != nullptr) && (!tz || *last == tz)) return;
  tzset();
  called = true;
  wasSet = tz != nullptr;
  if (tz) *last = tz;
  else last->clear();
}

struct Offset {
  long gmtoff;  // seconds east of UTC
  bool dst;
  // A copy, because tm_zone points into storage of the C library that a later tzset() may change.
  std::string name;
};

// With TzLock held.
Offset OffsetAt(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return Offset{tm.tm_gmtoff, tm.tm_isdst > 0, tm.tm_zone ? tm.tm_zone : ""};
}

// The rules of the TZ zone during one calendar year, found by looking at
// the zone's offsets (a transition is searched day by day, then to the
// second).
struct ZoneYear {
  // True only when the year holds a switch into daylight time and one out of it. A year spent
  // wholly in one state has it false.
  bool hasDst = false;
  Offset standard, daylight;
  time_t dstStart = 0, dstEnd = 0;  // UTC instants within the year
};

// Walks the year in steps of 86400 seconds and compares the offset at both ends of each step. It
// takes TzLock itself, so the caller must not hold it.
ZoneYear ZoneForYear(LONGLONG year) {
  std::lock_guard<std::mutex> guard(TzLock());
  TzsetIfChanged();
  ZoneYear z;
  const time_t t0 = static_cast<time_t>(DaysFromCivil(year, 1, 1) * 86400);
  const time_t t1 = static_cast<time_t>(DaysFromCivil(year + 1, 1, 1) * 86400);
  bool haveStd = false, haveDst = false, haveStart = false, haveEnd = false;
  Offset prev = OffsetAt(t0);
  for (time_t t = t0; t < t1; t += 86400) {
    // The last step ends one second before the next year, so a change exactly at New Year is left
    // to that year.
    time_t next = t + 86400 < t1 ? t + 86400 : t1 - 1;
    Offset cur = OffsetAt(t);
    if (!cur.dst && !haveStd) z.standard = cur, haveStd = true;
    if (cur.dst && !haveDst) z.daylight = cur, haveDst = true;
    Offset after = OffsetAt(next);
    if (after.gmtoff != cur.gmtoff || after.dst != cur.dst) {
      time_t lo = t, hi = next;  // state(lo) == cur, state(hi) == after
      // Halves the interval while keeping the old offset at lo and the new one at hi. One day
      // needs at most 17 rounds, and hi ends as the first second of the new offset.
      while (hi - lo > 1) {
        time_t mid = lo + (hi - lo) / 2;
        Offset m = OffsetAt(mid);
        (m.gmtoff == cur.gmtoff && m.dst == cur.dst ? lo : hi) = mid;
      }
      // Only the first start and the first end in the year are kept. A change of offset that
      // leaves the daylight flag alone sets neither.
      if (after.dst && !cur.dst && !haveStart) z.dstStart = hi, haveStart = true;
      if (!after.dst && cur.dst && !haveEnd) z.dstEnd = hi, haveEnd = true;
    }
    prev = cur;
  }
  // With no standard day in the whole year, the offset of the last day looked at serves as the
  // standard one.
  if (!haveStd) z.standard = prev;
  z.hasDst = haveDst && haveStart && haveEnd;
  return z;
}

LONGLONG YearOfTicks(LONGLONG ticks) {
  return CivilFromDays(ticks / kTicksPerDay + DaysFromCivil(1601, 1, 1)).year;
}

// A transition in the Windows form as local ticks of the given year.
LONGLONG RuleTicks(const SYSTEMTIME& r, LONGLONG year) {
  // A rule with a year is a fixed date: wDay is then the day of the month, and the date is placed
  // in the year asked for.
  if (r.wYear != 0)
    return TicksFromFields(year, r.wMonth, r.wDay, r.wHour, r.wMinute, r.wSecond, r.wMilliseconds);
  unsigned dim = DaysInMonth(year, r.wMonth);
  LONGLONG first = DaysFromCivil(year, r.wMonth, 1);
  // The 11 is 4 for Thursday plus 7, which keeps the sum positive for days before 1970. For
  // 2024-03-01, day 19783, the remainder is 1 and (1 + 11) % 7 = 5, a Friday.
  unsigned firstDow = static_cast<unsigned>(((first % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Here wDay counts occurrences of the weekday. The second Sunday of March 2024 is 1 + (0 + 7 -
  // 5) % 7 + 7 = 10. An occurrence of 5 means the last one: for Sundays in October 2024 this gives
  // 34, which the loop below brings back to 27.
  unsigned day = 1 + (r.wDayOfWeek + 7 - firstDow) % 7 + 7 * (r.wDay - 1u);
  while (day > dim) day -= 7;
  return TicksFromFields(year, r.wMonth, day, r.wHour, r.wMinute, r.wSecond, r.wMilliseconds);
}

// The start belongs to daylight time and the end does not. When the start comes later in the year
// than the end, as in the southern hemisphere, daylight time is everything outside the span from
// end to start.
bool InDaylight(LONGLONG t, LONGLONG start, LONGLONG end) {
  return start < end ? (t >= start && t < end) : !(t >= end && t < start);
}

// A month of 0 in either date means that the zone has no daylight time.
bool HasRules(const TIME_ZONE_INFORMATION& z) {
  return z.DaylightDate.wMonth != 0 && z.StandardDate.wMonth != 0;
}

// Compares in UTC, so both transitions are first converted from local time. The start is written
// in standard time and the end in daylight time. With Bias 300, StandardBias 0 and DaylightBias
// -60, a start at 02:00 is 07:00 UTC and an end at 02:00 is 06:00 UTC.
LONGLONG UtcToLocal(const TIME_ZONE_INFORMATION& z, LONGLONG utc) {
  LONGLONG bias = z.Bias + z.StandardBias;
  if (HasRules(z)) {
    // The rules of the local year apply: with Bias 300, 02:00 UTC on 1 January is still 21:00 of
    // the old year.
    LONGLONG year = YearOfTicks(utc - z.Bias * kTicksPerMinute);
    LONGLONG start = RuleTicks(z.DaylightDate, year) + (z.Bias + z.StandardBias) * kTicksPerMinute;
    LONGLONG end = RuleTicks(z.StandardDate, year) + (z.Bias + z.DaylightBias) * kTicksPerMinute;
    if (InDaylight(utc, start, end)) bias = z.Bias + z.DaylightBias;
  }
  return utc - bias * kTicksPerMinute;
}

// Compares wall-clock times directly, without converting the transitions. A time in the hour that
// occurs twice lies before the end and is read as daylight time; a time in the skipped hour lies
// after the start and is read so too.
LONGLONG LocalToUtc(const TIME_ZONE_INFORMATION& z, LONGLONG local) {
  LONGLONG bias = z.Bias + z.StandardBias;
  if (HasRules(z)) {
    LONGLONG year = YearOfTicks(local);
    if (InDaylight(local, RuleTicks(z.DaylightDate, year), RuleTicks(z.StandardDate, year)))
      bias = z.Bias + z.DaylightBias;
  }
  return local + bias * kTicksPerMinute;
}

void CopyName(WCHAR (&dst)[32], const std::string& name) {
  std::wstring w = WideFromUtf8(name);
  // At most 31 characters are copied, which leaves room for the NUL in the array of 32.
  size_t n = w.size() < 31 ? w.size() : 31;
  std::memcpy(dst, w.data(), n * sizeof(WCHAR));
  dst[n] = 0;
}

// The Windows recurring form of a transition at the given local ticks.
SYSTEMTIME RuleFromLocal(LONGLONG local) {
  SYSTEMTIME st;
  FieldsFromTicks(local, &st);
  // Days 1 to 7 are occurrence 1, days 8 to 14 occurrence 2; the 10th gives 9 / 7 + 1 = 2.
  WORD occurrence = static_cast<WORD>((st.wDay - 1) / 7 + 1);
  // When the same weekday a week later falls outside the month, this is the last one and is
  // written as 5. For 27 October 27 + 7 = 34 exceeds 31, so the result is 5 and not 4.
  if (st.wDay + 7 > static_cast<int>(DaysInMonth(st.wYear, st.wMonth))) occurrence = 5;
  st.wDay = occurrence;
  // Year 0 marks the recurring form that RuleTicks expands. It is cleared last, since the month
  // length above depends on the real year.
  st.wYear = 0;
  return st;
}

// Bias counts minutes west of UTC, the opposite sign of gmtoff: -18000 seconds become 300. A
// daylight offset of -14400 then gives a DaylightBias of -60.
TIME_ZONE_INFORMATION InformationForYear(LONGLONG year) {
  ZoneYear z = ZoneForYear(year);
  TIME_ZONE_INFORMATION tzi{};
  tzi.Bias = static_cast<LONG>(-z.standard.gmtoff / 60);
  CopyName(tzi.StandardName, z.standard.name);
  if (z.hasDst) {
    CopyName(tzi.DaylightName, z.daylight.name);
    tzi.DaylightBias = static_cast<LONG>(-(z.daylight.gmtoff - z.standard.gmtoff) / 60);
    // Each transition is expressed in the offset in force just before it, as the Windows form
    // wants. A start at 07:00 UTC with a standard offset of -5 hours becomes 02:00.
    LONGLONG start = (static_cast<LONGLONG>(z.dstStart) + kUnixEpochSeconds + z.standard.gmtoff) * kTicksPerSecond;
    LONGLONG end = (static_cast<LONGLONG>(z.dstEnd) + kUnixEpochSeconds + z.daylight.gmtoff) * kTicksPerSecond;
    tzi.DaylightDate = RuleFromLocal(start);
    tzi.StandardDate = RuleFromLocal(end);
  } else {
    // Both names are the same here and both dates stay zero, which HasRules reads as no daylight
    // time.
    CopyName(tzi.DaylightName, z.standard.name);
  }
  return tzi;
}

// UTC to local by the zone database itself, exact for every year.
LONGLONG UtcToLocalTz(LONGLONG utc) {
  LONGLONG secs = utc / kTicksPerSecond - kUnixEpochSeconds;
  std::lock_guard<std::mutex> guard(TzLock());
  TzsetIfChanged();
  // The offset is added to the full tick count, not to secs, so fractions of a second survive.
  return utc + OffsetAt(static_cast<time_t>(secs)).gmtoff * kTicksPerSecond;
}

// Local to UTC with the rules of the local time's year.
LONGLONG LocalToUtcTz(LONGLONG local) {
  LONGLONG year = YearOfTicks(local);
  ZoneYear z = ZoneForYear(year);
  long off = z.standard.gmtoff;
  if (z.hasDst) {
    LONGLONG start = (static_cast<LONGLONG>(z.dstStart) + kUnixEpochSeconds + z.standard.gmtoff) * kTicksPerSecond;
    LONGLONG end = (static_cast<LONGLONG>(z.dstEnd) + kUnixEpochSeconds + z.daylight.gmtoff) * kTicksPerSecond;
    if (InDaylight(local, start, end)) off = z.daylight.gmtoff;
  }
  return local - off * kTicksPerSecond;
}

// Leaves one day of headroom, so adding or subtracting a zone offset cannot overflow the signed
// count.
constexpr LONGLONG kMaxTicks = 0x7FFFFFFFFFFFFFFFll - kTicksPerDay;

}  // namespace
}  // namespace hv::detail

using namespace hv::detail;

extern "C" DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation) {
  if (!lpTimeZoneInformation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  LONGLONG now = static_cast<LONGLONG>(SystemTimeNow());
  *lpTimeZoneInformation = InformationForYear(YearOfTicks(now));
  if (!HasRules(*lpTimeZoneInformation)) return TIME_ZONE_ID_UNKNOWN;
  bool dst;
  {
    // Taken only now, because InformationForYear locks the same non-recursive mutex inside;
    // holding it across that call would deadlock.
    std::lock_guard<std::mutex> guard(TzLock());
    TzsetIfChanged();
    dst = OffsetAt(static_cast<time_t>(now / kTicksPerSecond - kUnixEpochSeconds)).dst;
  }
  return dst ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

extern "C" BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                                const SYSTEMTIME* lpUniversalTime, LPSYSTEMTIME lpLocalTime) {
  LONGLONG utc = 0;
  if (!lpUniversalTime || !lpLocalTime || !TicksFromSystemTime(*lpUniversalTime, &utc))
    return Fail(ERROR_INVALID_PARAMETER);
  // A null zone means the zone in TZ, converted through the zone database and not through a rule
  // set.
  LONGLONG local = lpTimeZoneInformation ? UtcToLocal(*lpTimeZoneInformation, utc) : UtcToLocalTz(utc);
  // The first hours of 1601 in UTC fall before 1601 in a zone west of it, and a SYSTEMTIME of that
  // kind is refused.
  if (local < 0) return Fail(ERROR_INVALID_PARAMETER);
  FieldsFromTicks(local, lpLocalTime);
  return TRUE;
}

extern "C" BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                                const SYSTEMTIME* lpLocalTime, LPSYSTEMTIME lpUniversalTime) {
  LONGLONG local = 0;
  if (!lpLocalTime || !lpUniversalTime || !TicksFromSystemTime(*lpLocalTime, &local))
    return Fail(ERROR_INVALID_PARAMETER);
  LONGLONG utc = lpTimeZoneInformation ? LocalToUtc(*lpTimeZoneInformation, local) : LocalToUtcTz(local);
  if (utc < 0) return Fail(ERROR_INVALID_PARAMETER);
  FieldsFromTicks(utc, lpUniversalTime);
  return TRUE;
}

extern "C" BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
  if (!lpFileTime || !lpLocalFileTime) return Fail(ERROR_INVALID_PARAMETER);
  LONGLONG utc = TicksFromFileTime(*lpFileTime);
  // Negative means a FILETIME with its top bit set; the upper limit protects the addition of the
  // offset.
  if (utc < 0 || utc > kMaxTicks) return Fail(ERROR_INVALID_PARAMETER);
  LONGLONG local = UtcToLocalTz(utc);
  if (local < 0) return Fail(ERROR_INVALID_PARAMETER);
  *lpLocalFileTime = FileTimeFromTicks(local);
  return TRUE;
}

extern "C" BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime) {
  if (!lpLocalFileTime || !lpFileTime) return Fail(ERROR_INVALID_PARAMETER);
  LONGLONG local = TicksFromFileTime(*lpLocalFileTime);
  if (local < 0 || local > kMaxTicks) return Fail(ERROR_INVALID_PARAMETER);
  LONGLONG utc = LocalToUtcTz(local);
  if (utc < 0) return Fail(ERROR_INVALID_PARAMETER);
  *lpFileTime = FileTimeFromTicks(utc);
  return TRUE;
}
