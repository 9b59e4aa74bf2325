/*
 * Converts between automation dates, FILETIMEs and local time, going through SYSTEMTIME and
 * returning false as soon as a step fails.
 */
#include "wire/local_date.h"

#include "oleauto.h"
#include "winbase.h"

namespace repoclient {

bool FileTimeToDate(const FILETIME& ft, DATE* out) {
  SYSTEMTIME st{};
  return FileTimeToSystemTime(&ft, &st) && SystemTimeToVariantTime(&st, out);
}

bool DateToFileTime(DATE date, FILETIME* out) {
  SYSTEMTIME st{};
  return VariantTimeToSystemTime(date, &st) && SystemTimeToFileTime(&st, out);
}

// The null time zone makes Windows apply the machine's current zone and its daylight saving rules.
bool LocalDateToFileTime(DATE local, FILETIME* utc) {
  SYSTEMTIME localFields{}, utcFields{};
  return VariantTimeToSystemTime(local, &localFields) &&
         TzSpecificLocalTimeToSystemTime(nullptr, &localFields, &utcFields) &&
         SystemTimeToFileTime(&utcFields, utc);
}

}  // namespace repoclient
