// Conversions between FILETIMEs and OLE DATE values beside
// FileTimeToLocalDate (date_text.h): without a zone shift, and from a local
// DATE back to a UTC FILETIME for what the library writes to the server.
//
// DATE values carry whole seconds: milliseconds are dropped on the way to
// a DATE.
//
// Thread safety: all functions are reentrant.
#pragma once

#include "oaidl.h"
#include "wintypes.h"

namespace repoclient {

// A FILETIME as a DATE without zone conversion; false for a FILETIME
// beyond the calendar or outside the years 100-9999.
bool FileTimeToDate(const FILETIME& ft, DATE* out);

// A DATE as a FILETIME without zone conversion; false for a date before
// 1601 or beyond the calendar.
bool DateToFileTime(DATE date, FILETIME* out);

// A DATE read as local time (the zone's rules of that date's year), as a
// UTC FILETIME; false as above.
bool LocalDateToFileTime(DATE local, FILETIME* utc);

}  // namespace repoclient
