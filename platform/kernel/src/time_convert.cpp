// FILETIME / SYSTEMTIME conversions and comparison.
#include "civil_time.h"
#include "win32_error.h"

namespace hv::detail {

// Splits a count of 100 ns ticks since 1601-01-01 into calendar fields. ticks must not be
// negative, because the remainder would then be negative too; the callers check this.
void FieldsFromTicks(LONGLONG ticks, SYSTEMTIME* st) {
  LONGLONG days = ticks / kTicksPerDay;
  LONGLONG rest = ticks % kTicksPerDay;
  CivilDate c = CivilFromDays(days + DaysFromCivil(1601, 1, 1));
  st->wYear = static_cast<WORD>(c.year);
  st->wMonth = static_cast<WORD>(c.month);
  st->wDay = static_cast<WORD>(c.day);
  // Day 0 gives 1 for Monday and day 6 gives 0 for Sunday.
  st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  st->wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
  // Division comes first, then the remainder: 90 minutes into the day give hour 1 and minute 90 %
  // 60 = 30.
  st->wMinute = static_cast<WORD>(rest / kTicksPerMinute % 60);
  st->wSecond = static_cast<WORD>(rest / kTicksPerSecond % 60);
  st->wMilliseconds = static_cast<WORD>(rest / 10000 % 1000);
}

// Checks each field that goes into the result and leaves *ticks alone on failure. wDayOfWeek is
// neither checked nor used. A leap second written as 60 is refused.
bool TicksFromSystemTime(const SYSTEMTIME& st, LONGLONG* ticks) {
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 ||
      st.wSecond > 59 || st.wMilliseconds > 999)
    return false;
  *ticks = TicksFromFields(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond,
                           st.wMilliseconds);
  return true;
}

}  // namespace hv::detail

extern "C" BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
  if (!lpFileTime || !lpSystemTime) return hv::detail::Fail(ERROR_INVALID_PARAMETER);
  LONGLONG t = hv::detail::TicksFromFileTime(*lpFileTime);
  // A FILETIME with its top bit set comes out negative as a signed count and is refused.
  if (t < 0) return hv::detail::Fail(ERROR_INVALID_PARAMETER);
  hv::detail::FieldsFromTicks(t, lpSystemTime);
  return TRUE;
}

extern "C" BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
  LONGLONG t = 0;
  if (!lpSystemTime || !lpFileTime || !hv::detail::TicksFromSystemTime(*lpSystemTime, &t))
    return hv::detail::Fail(ERROR_INVALID_PARAMETER);
  *lpFileTime = hv::detail::FileTimeFromTicks(t);
  return TRUE;
}

extern "C" LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
  // Joined as unsigned values, so high 1 with low 0 ranks above high 0 with low 0xFFFFFFFF.
  ULONGLONG x = (static_cast<ULONGLONG>(a->dwHighDateTime) << 32) | a->dwLowDateTime;
  ULONGLONG y = (static_cast<ULONGLONG>(b->dwHighDateTime) << 32) | b->dwLowDateTime;
  return x < y ? -1 : x > y ? 1 : 0;
}
