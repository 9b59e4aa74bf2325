#include "protocol/date_text.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <strings.h>

#include "file_time_calendar.h"

namespace repoclient {
namespace {

constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <class Ch>
int MonthFromName(const Ch* name) {
  for (int m = 0; m < 12; ++m) {
    const char* n = kMonthNames[m];
    if (name[0] == n[0] && name[1] == n[1] && name[2] == n[2] && name[3] == 0) return m + 1;
  }
  return 0;
}

FILETIME FieldsToFileTime(short year, short month, short day, short hour, short minute, short second) {
  CalendarTime t{};
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  FILETIME ft{};
  if (!CalendarToFileTime(t, ft)) return FILETIME{};
  return ft;
}

}  // namespace

int FormatFileTime(wchar_t* out, size_t capacity, int kind, bool withGmt, const FILETIME& ft) {
  CalendarTime t{};
  if (out == nullptr || !FileTimeToCalendar(ft, t)) return 0;
  int n = -1;
  switch (kind) {
    case kDateIso8601:
      n = std::swprintf(out, capacity, L"%d-%02d-%02dT%02d:%02d:%02dZ", t.year, t.month, t.day, t.hour, t.minute,
                        t.second);
      break;
    case kDateIsoSpace:
      n = std::swprintf(out, capacity, L"%d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                        t.second);
      break;
    case kDateRfc1123:
      n = std::swprintf(out, capacity, withGmt ? L"%s, %02d %s %d %02d:%02d:%02d GMT" : L"%s, %02d %s %d %02d:%02d:%02d",
                        kDayNames[t.dayOfWeek], t.day, kMonthNames[t.month - 1], t.year, t.hour, t.minute, t.second);
      break;
    default:
      return 0;
  }
  if (n < 0) {
    if (capacity > 0) out[0] = 0;
    return 0;
  }
  return n;
}

FILETIME ParseDateTextUtf8(int kind, const char* text, bool* endsInGmt) {
  if (endsInGmt != nullptr) *endsInGmt = true;
  if (text == nullptr) return FILETIME{};
  short year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  switch (kind) {
    case kDateIso8601:
      if (std::sscanf(text, "%04hd-%02hd-%02hdT%02hd:%02hd:%02hdZ", &year, &month, &day, &hour, &minute, &second) != 6)
        return FILETIME{};
      break;
    case kDateIsoSpace:
      if (std::sscanf(text, "%04hd-%02hd-%02hd %02hd:%02hd:%02hd", &year, &month, &day, &hour, &minute, &second) < 3)
        return FILETIME{};
      break;
    case kDateRfc1123: {
      char dayName[4] = {}, monthName[4] = {};
      if (std::sscanf(text, "%3s, %02hd %3s %04hd %02hd:%02hd:%02hd", dayName, &day, monthName, &year, &hour, &minute,
                      &second) != 7)
        return FILETIME{};
      if (endsInGmt != nullptr) {
        // 25 is the length of "Sun, 06 Nov 1994 08:49:37".
        *endsInGmt = std::strlen(text) >= 25 && strcasecmp(text + 25, " GMT") == 0;
      }
      month = static_cast<short>(MonthFromName(monthName));
      break;
    }
    default:
      return FILETIME{};
  }
  return FieldsToFileTime(year, month, day, hour, minute, second);
}

FILETIME ParseDateTimeText(int kind, const wchar_t* text) {
  if (text == nullptr) return FILETIME{};
  short year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  switch (kind) {
    case kDateIso8601:
      if (std::swscanf(text, L"%04hd-%02hd-%02hdT%02hd:%02hd:%02hdZ", &year, &month, &day, &hour, &minute, &second) !=
          6)
        return FILETIME{};
      break;
    case kDateIsoSpace:
      if (std::swscanf(text, L"%04hd-%02hd-%02hd %02hd:%02hd:%02hd", &year, &month, &day, &hour, &minute, &second) < 3)
        return FILETIME{};
      break;
    case kDateRfc1123: {
      wchar_t dayName[4] = {}, monthName[4] = {};
      if (std::swscanf(text, L"%3ls, %02hd %3ls %04hd %02hd:%02hd:%02hd", dayName, &day, monthName, &year, &hour,
                       &minute, &second) < 4)
        return FILETIME{};
      month = static_cast<short>(MonthFromName(monthName));
      break;
    }
    default:
      return FILETIME{};
  }
  return FieldsToFileTime(year, month, day, hour, minute, second);
}

FILETIME GetCurrentFileTime() {
  using namespace std::chrono;
  auto seconds = duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  return U64ToFileTime(static_cast<uint64_t>(seconds + kUnixEpochSeconds) * kFileTimeTicksPerSecond);
}

uint64_t SecondsUntil(const FILETIME& from, const FILETIME& to) {
  uint64_t a = FileTimeToU64(from), b = FileTimeToU64(to);
  return b > a ? (b - a) / kFileTimeTicksPerSecond : 0;
}

}  // namespace repoclient
