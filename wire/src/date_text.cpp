#include "wire/date_text.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "oleauto.h"
#include "winbase.h"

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

constexpr uint64_t kTicksPerSecond = 10000000ull;

// The day number of 1601-01-01 counted as UtcFieldsToFileTime counts days
// (from the 1st of March of year 0, the year counted from March).
constexpr int64_t kDaysTo1601FromMarch0 = 365 * 1600 + 1600 / 4 - 1600 / 100 + 1600 / 400 + 306;

// Reads a date text the way the C library's scanf reads it with the
// formats "%04hd-%02hd-%02hdT%02hd:%02hd:%02hdZ" (ISO), the same with a
// space for the "T" (ISO with a space) and "%3s, %02hd %3s %04hd
// %02hd:%02hd:%02hd" (RFC 1123), without the C library and its locale: a
// number skips white space first and takes an optional sign and digits,
// at most `width` characters with the sign; a literal must match the next
// character exactly; a word skips white space and takes up to three
// characters that are not white space.  The text ends at its NUL; nothing
// is read past it.
class DateScan {
 public:
  explicit DateScan(const char* text) : p_(text) {}

  bool Number(int width, short* out) {
    SkipSpace();
    int left = width;
    bool negative = false;
    if (*p_ == '+' || *p_ == '-') {
      negative = *p_ == '-';
      ++p_;
      --left;
    }
    int value = 0, digits = 0;
    for (; left > 0 && *p_ >= '0' && *p_ <= '9'; --left, ++digits) value = value * 10 + (*p_++ - '0');
    if (digits == 0) return false;
    *out = static_cast<short>(negative ? -value : value);
    return true;
  }

  bool Literal(char c) {
    if (*p_ != c) return false;
    ++p_;
    return true;
  }

  bool Word(char (&out)[4]) {
    SkipSpace();
    if (*p_ == 0) return false;
    int n = 0;
    while (n < 3 && *p_ != 0 && !IsSpace(*p_)) out[n++] = *p_++;
    out[n] = 0;
    return true;
  }

  // A space in the format: any white space, none included.
  bool Space() {
    SkipSpace();
    return true;
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
  void SkipSpace() {
    while (IsSpace(*p_)) ++p_;
  }

  const char* p_;
};

bool EqualsNoCaseAscii(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
    if (x == 0) return true;
  }
}

// The fields of an ISO text ("T" or " " between date and time) that read
// before the first mismatch, as the count of scanf.
int ScanIso(const char* text, char separator, short* fields) {
  DateScan scan(text);
  if (!scan.Number(4, &fields[0])) return 0;
  if (!scan.Literal('-') || !scan.Number(2, &fields[1])) return 1;
  if (!scan.Literal('-') || !scan.Number(2, &fields[2])) return 2;
  bool between = separator == ' ' ? scan.Space() : scan.Literal(separator);
  if (!between || !scan.Number(2, &fields[3])) return 3;
  if (!scan.Literal(':') || !scan.Number(2, &fields[4])) return 4;
  if (!scan.Literal(':') || !scan.Number(2, &fields[5])) return 5;
  return 6;
}

// All seven fields of an RFC 1123 text (the day name is read, not
// checked), or false.
bool ScanRfc1123(const char* text, short* day, char (&monthName)[4], short* year, short* hour, short* minute,
                 short* second) {
  DateScan scan(text);
  char dayName[4];
  return scan.Word(dayName) && scan.Literal(',') && scan.Number(2, day) && scan.Word(monthName) &&
         scan.Number(4, year) && scan.Number(2, hour) && scan.Literal(':') && scan.Number(2, minute) &&
         scan.Literal(':') && scan.Number(2, second);
}

}  // namespace

int FormatFileTime(wchar_t* out, size_t capacity, int kind, bool withGmt, const FILETIME& ft) {
  SYSTEMTIME t{};
  if (out == nullptr || !FileTimeToSystemTime(&ft, &t)) return 0;
  int n = -1;
  switch (kind) {
    case kDateIso8601:
      n = std::swprintf(out, capacity, L"%d-%02d-%02dT%02d:%02d:%02dZ", t.wYear, t.wMonth, t.wDay, t.wHour,
                        t.wMinute, t.wSecond);
      break;
    case kDateIsoSpace:
      n = std::swprintf(out, capacity, L"%d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour,
                        t.wMinute, t.wSecond);
      break;
    case kDateRfc1123:
      n = std::swprintf(out, capacity, withGmt ? L"%s, %02d %s %d %02d:%02d:%02d GMT" : L"%s, %02d %s %d %02d:%02d:%02d",
                        kDayNames[t.wDayOfWeek % 7], t.wDay, kMonthNames[(t.wMonth + 11) % 12], t.wYear, t.wHour,
                        t.wMinute, t.wSecond);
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

FILETIME UtcFieldsToFileTime(int year, int month, int day, int hour, int minute, int second) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59)
    return FILETIME{};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return FILETIME{};
  // Days since 1601-01-01: whole years of 365 days and their leap days,
  // then the year's days, its year counted from March so February's
  // length falls last.
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t march = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t days = 365 * y + y / 4 - y / 100 + y / 400 + march - kDaysTo1601FromMarch0;
  return U64ToFileTime(static_cast<uint64_t>(((days * 24 + hour) * 60 + minute) * 60 + second) * kTicksPerSecond);
}

FILETIME ParseDateTextUtf8(int kind, const char* text, bool* endsInGmt) {
  if (endsInGmt != nullptr) *endsInGmt = true;
  if (text == nullptr) return FILETIME{};
  short fields[6] = {};  // year, month, day, hour, minute, second
  switch (kind) {
    case kDateIso8601:
      if (ScanIso(text, 'T', fields) != 6) return FILETIME{};
      break;
    case kDateIsoSpace:
      if (ScanIso(text, ' ', fields) < 3) return FILETIME{};
      break;
    case kDateRfc1123: {
      char monthName[4] = {};
      if (!ScanRfc1123(text, &fields[2], monthName, &fields[0], &fields[3], &fields[4], &fields[5]))
        return FILETIME{};
      if (endsInGmt != nullptr) {
        // 25 is the length of "Sun, 06 Nov 1994 08:49:37".
        *endsInGmt = std::strlen(text) >= 25 && EqualsNoCaseAscii(text + 25, " GMT");
      }
      fields[1] = static_cast<short>(MonthFromName(monthName));
      break;
    }
    default:
      return FILETIME{};
  }
  return UtcFieldsToFileTime(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]);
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
  return UtcFieldsToFileTime(year, month, day, hour, minute, second);
}

FILETIME GetCurrentFileTime() {
  SYSTEMTIME now{};
  GetSystemTime(&now);
  now.wMilliseconds = 0;
  FILETIME ft{};
  SystemTimeToFileTime(&now, &ft);
  return ft;
}

uint64_t SecondsUntil(const FILETIME& from, const FILETIME& to) {
  uint64_t a = FileTimeToU64(from), b = FileTimeToU64(to);
  return b > a ? (b - a) / kTicksPerSecond : 0;
}

namespace {

constexpr int64_t kTicksPerDay = int64_t{86400} * static_cast<int64_t>(kTicksPerSecond);
// DATE day numbers count from 1899-12-30, FILETIME days from 1601-01-01.
constexpr int64_t kDateDayOf1601 = -109205;
// The first day after 9999-12-31, the last day a DATE may name.
constexpr int64_t kDateDayAfter9999 = 2958466;

// A local FILETIME as a DATE: its day number and whole seconds, with the
// sub-second part dropped, as the calendar road through SYSTEMTIME gives
// them (a local time below 0 or after 9999 fails), without building the
// calendar fields.
LocalDate ToLocalDate(uint64_t local) {
  const auto ticks = static_cast<int64_t>(local);
  if (ticks < 0) return LocalDate{0.0, 1};
  const int64_t day = ticks / kTicksPerDay + kDateDayOf1601;
  if (day >= kDateDayAfter9999) return LocalDate{0.0, 1};
  const auto seconds = static_cast<double>(ticks % kTicksPerDay / static_cast<int64_t>(kTicksPerSecond));
  // Days before 1899-12-30 carry their time as a fraction counted away from 0.
  const double fraction = seconds / 86400.0;
  const auto whole = static_cast<double>(day);
  return LocalDate{day >= 0 ? whole + fraction : whole - fraction, 0};
}

}  // namespace

LocalDate FileTimeToLocalDate(const FILETIME& utc) {
  FILETIME local{};
  if (!FileTimeToLocalFileTime(&utc, &local)) return LocalDate{0.0, 1};
  return ToLocalDate(FileTimeToU64(local));
}

namespace {

constexpr int64_t kTicksPerHour = int64_t{36000000000};

// Local minus UTC at `utc`; false when the zone cannot convert it.
bool ZoneOffsetAt(uint64_t utc, int64_t* offset) {
  FILETIME in = U64ToFileTime(utc), local{};
  if (!FileTimeToLocalFileTime(&in, &local)) return false;
  *offset = static_cast<int64_t>(FileTimeToU64(local) - utc);
  return true;
}

}  // namespace

LocalDate LocalDateCache::Convert(const FILETIME& utc) {
  const uint64_t ticks = FileTimeToU64(utc);
  const int64_t hour = static_cast<int64_t>(ticks / static_cast<uint64_t>(kTicksPerHour));
  Hour& slot = hours_[static_cast<size_t>(hour) & 63];
  if (slot.hour != hour || !slot.whole) {
    int64_t offset = 0;
    if (!ZoneOffsetAt(ticks, &offset)) return LocalDate{0.0, 1};
    // The second date of an hour checks the hour's ends; one alone costs
    // no more than the plain conversion.
    const uint64_t first = static_cast<uint64_t>(hour) * static_cast<uint64_t>(kTicksPerHour);
    int64_t atFirst = 0, atLast = 0;
    const bool whole = slot.hour == hour && slot.offset == offset && ZoneOffsetAt(first, &atFirst) &&
                       ZoneOffsetAt(first + static_cast<uint64_t>(kTicksPerHour) - 1, &atLast) &&
                       atFirst == offset && atLast == offset;
    slot = Hour{hour, offset, whole};
    return ToLocalDate(ticks + static_cast<uint64_t>(offset));
  }
  return ToLocalDate(ticks + static_cast<uint64_t>(slot.offset));
}

}  // namespace repoclient
