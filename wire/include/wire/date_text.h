// Date texts of the wire protocol and FILETIME helpers.
//
// Every time the library keeps or compares is a FILETIME in UTC (100 ns
// units since 1601-01-01); a FILETIME of 0 means "no time".  Texts carry
// UTC too.  Date-text kinds:
//   kDateIso8601      "2009-03-05T08:04:09Z"
//   kDateIsoSpace     "2009-03-05 08:04:09"
//   kDateRfc1123      "Thu, 05 Mar 2009 08:04:09 GMT" (GMT optional)
// Any other kind formats nothing and parses to 0.
//
// Thread safety: all functions are reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oaidl.h"
#include "wintypes.h"

namespace repoclient {

inline constexpr int kDateIso8601 = 0;
inline constexpr int kDateIsoSpace = 1;
inline constexpr int kDateRfc1123 = 2;

constexpr uint64_t FileTimeToU64(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
constexpr FILETIME U64ToFileTime(uint64_t v) {
  return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

// Writes the text of `ft` in the given kind into `out` (room for
// `capacity` characters including the NUL; 32 is always enough).  Returns
// the number of characters written without the NUL; 0 with nothing written
// for an unknown kind, a FILETIME beyond the calendar or too small a buffer.
int FormatFileTime(wchar_t* out, size_t capacity, int kind, bool withGmt, const FILETIME& ft);

// The UTC calendar date and time given as fields (seconds at most 59) as a
// FILETIME; 0 for a field out of range or a year outside 1601-30827.
FILETIME UtcFieldsToFileTime(int year, int month, int day, int hour, int minute, int second);

// Parses a UTF-8 date text.  *endsInGmt (optional) is set to true first; for
// kind 2 it stays true only when the text from byte 25 on is " GMT"
// (ignoring case).  Kind 0 needs all six fields, kind 1 at least the date,
// kind 2 all seven; month names are compared with case.  Returns 0 when
// the text does not parse or names an impossible date.
FILETIME ParseDateTextUtf8(int kind, const char* text, bool* endsInGmt);

// The same for wide text, except that kind 2 needs only the day name, day,
// month name and year (the time defaults to midnight) and there is no GMT
// flag.
FILETIME ParseDateTimeText(int kind, const wchar_t* text);

// Now, in UTC, with the sub-second part dropped.
FILETIME GetCurrentFileTime();

constexpr bool IsNullFileTime(const FILETIME& ft) { return ft.dwLowDateTime == 0 && ft.dwHighDateTime == 0; }

// Whole seconds from `from` to `to`; 0 when `to` is not later.
uint64_t SecondsUntil(const FILETIME& from, const FILETIME& to);

// A UTC FILETIME as an OLE DATE in local time, for dates handed to COM
// callers.  `failed` is 1 (and `value` meaningless) when a step of the
// conversion fails: a FILETIME beyond the calendar, or a year outside the
// DATE range (100-9999).
struct LocalDate {
  DATE value;
  LONG failed;
};
LocalDate FileTimeToLocalDate(const FILETIME& utc);

// FileTimeToLocalDate for the many dates of one reply.  The zone's offset
// found for an hour of UTC time serves the other dates of that hour once
// the offsets at the hour's two ends have shown that no change of the
// zone's rules falls inside it, so a listing of dates close together asks
// the zone (a lock, the environment and the C library's zone code) a few
// times instead of once a date.  One cache per reply: a zone changed
// between replies is seen by the next.  Not thread safe.
class LocalDateCache {
 public:
  LocalDate Convert(const FILETIME& utc);

 private:
  struct Hour {
    int64_t hour = -1;    // UTC hours since 1601; -1: unused
    int64_t offset = 0;   // local minus UTC, in FILETIME units
    bool whole = false;   // the offset holds for the whole hour
  };
  Hour hours_[64];
};

}  // namespace repoclient
