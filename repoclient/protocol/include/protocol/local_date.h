// Conversions between the library's UTC FILETIMEs and the OLE DATE values
// handed to COM callers, with or without the shift to local time.
//
// Local time follows the process's time zone (TZ) with the offset that is
// in force at the instant converted, daylight saving included, so a winter
// date converted in summer is not an hour off.  DATE values carry whole
// seconds: milliseconds are dropped on the way to a DATE.
//
// Thread safety: all functions are reentrant.
#pragma once

#include "oaidl.h"
#include "wintypes.h"

namespace repoclient {

// A DATE and whether the conversion failed (0 success, 1 failure; the
// value is undefined then).
struct LocalDate {
  DATE value;
  LONG failed;
};

// A UTC FILETIME as a DATE in local time.  Fails for a FILETIME beyond the
// calendar (at or above 2^63) or outside the years 100-9999.
LocalDate FileTimeToLocalDate(const FILETIME& utc);

// A FILETIME as a DATE without zone conversion; false as above.
bool FileTimeToDate(const FILETIME& ft, DATE* out);

// A DATE read as local time, as a UTC FILETIME; false for a date before
// 1601 or one that cannot be represented.  A local time that occurs twice
// (the hour repeated when daylight saving ends) is resolved as the C
// library's mktime resolves it.
bool LocalDateToFileTime(DATE local, FILETIME* utc);

// A DATE as a FILETIME without zone conversion; false as above.
bool DateToFileTime(DATE date, FILETIME* out);

}  // namespace repoclient
