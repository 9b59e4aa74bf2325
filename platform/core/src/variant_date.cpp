// OLE automation dates: SYSTEMTIME <-> DATE, and DATE <-> text in a locale.
#include <cmath>
#include <ctime>
#include <cwctype>
#include <string>
#include <vector>

#include "hvlocale_format.h"
#include "oleauto.h"

namespace {
// Days of 0100-01-01 and 9999-12-31 relative to 1899-12-30.
constexpr double kMinDate = -657434.0;
constexpr double kMaxDateExclusive = 2958466.0;

// Days since 1970-01-01 of a proleptic Gregorian date (month may be out of
// 1..12 only through the caller's normalisation).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and the leap
  // day comes last, where it shifts no other month.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Five months from March have 153 days, and the formula spreads them over 31 and 30: 1 August is
  // month 5 from March, (153 * 5 + 2) / 5 = 153, the days of March to July.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 lies between 0000-03-01 and 1970-01-01. For 1970-01-01
  // itself era is 4, yoe 369 and doe 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, through the same 400-year eras and years starting in March.
void CivilFromDays(int64_t z, int* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The divisions take the leap days out before dividing by 365, so the last day of a leap year
  // does not spill into the next. Day 0 has doe 135080: (135080 - 92 + 3 - 0) / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (*m <= 2));
}

// Equals -25569. Adding it turns a DATE's day into days since 1970, subtracting it does the
// reverse.
const int64_t kEpoch = DaysFromCivil(1899, 12, 30);

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1..12, since it indexes the table; ValidDay tests that before it calls.
unsigned DaysInMonth(int y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// DATE from a day number (relative to the epoch) and seconds of the day:
// for negative days the time counts forward and is subtracted.
double MakeDate(int64_t day, double seconds) {
  double frac = seconds / 86400.0;
  // 06:00 on 1899-12-29 is day -1 with a quarter day, stored as -1.25 and not as -0.75.
  return day >= 0 ? double(day) + frac : double(day) - frac;
}

// Splits a DATE into its day and the seconds of the day rounded to whole
// seconds.  False outside the DATE range.
bool SplitDate(double date, int64_t* day, int64_t* seconds) {
  if (!(date >= kMinDate && date < kMaxDateExclusive)) return false;
  // Truncation matches MakeDate's layout: -1.25 gives day -1 and 0.25 of a day, where rounding
  // down would give day -2.
  double whole = std::trunc(date);
  double frac = std::fabs(date - whole);
  int64_t d = static_cast<int64_t>(whole);
  int64_t s = static_cast<int64_t>(std::floor(frac * 86400.0 + 0.5));
  // Rounding can reach a full day: 0.999999 is 86399.91 seconds, rounds to 86400 and becomes
  // midnight of day 1.
  if (s >= 86400) {
    s -= 86400;
    ++d;  // the time counts forward from midnight of the day, also below 0
  }
  *day = d;
  *seconds = s;
  return true;
}

bool ToSystemTime(double date, SYSTEMTIME* st) {
  int64_t day, secs;
  if (!SplitDate(date, &day, &secs)) return false;
  int y;
  unsigned m, d;
  CivilFromDays(day + kEpoch, &y, &m, &d);
  // Still needed after SplitDate's range test, because rounding up in the last half second of
  // 9999-12-31 yields a day in year 10000.
  if (y < 100 || y > 9999) return false;
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  int64_t unixDays = day + kEpoch;  // 1970-01-01 was a Thursday
  // Counts from Sunday as 0, hence 4 for Thursday. The added 7 lifts the negative remainder of
  // days before 1970: day -25569 leaves -5, and (-5 + 7 + 4) % 7 = 6, a Saturday.
  st->wDayOfWeek = static_cast<WORD>(((unixDays % 7) + 7 + 4) % 7);
  st->wHour = static_cast<WORD>(secs / 3600);
  st->wMinute = static_cast<WORD>(secs / 60 % 60);
  st->wSecond = static_cast<WORD>(secs % 60);
  st->wMilliseconds = 0;
  return true;
}

// ---- parsing -------------------------------------------------------------------
struct Token {
  enum Kind { kNumber, kWord, kColon, kSeparator } kind;
  int value = 0;
  // The length as written, leading zeros included. It decides what is a year: "05" has two digits
  // and can be a day, "0005" cannot.
  int digits = 0;
  std::wstring text;
};

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\u00a0' || c == L'\u202f'; }

// Changes ASCII letters only, enough for the English names it is compared with; other letters stay
// as they are.
std::wstring Upper(std::wstring_view s) {
  std::wstring u(s);
  for (wchar_t& c : u)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  return u;
}

int MonthFromName(std::wstring_view word) {
  static const wchar_t* kNames[] = {L"JANUARY", L"FEBRUARY", L"MARCH",     L"APRIL",   L"MAY",      L"JUNE",
                                    L"JULY",    L"AUGUST",   L"SEPTEMBER", L"OCTOBER", L"NOVEMBER", L"DECEMBER"};
  std::wstring u = Upper(word);
  if (u.size() < 3) return 0;
  for (int i = 0; i < 12; ++i) {
    std::wstring_view name = kNames[i];
    // Accepts the full name, its first three letters, or "SEPT"; other shortenings such as "JANU"
    // are refused.
    if (u == name || (u.size() == 3 && name.substr(0, 3) == u) || (u == L"SEPT" && i == 8)) return i + 1;
  }
  return 0;
}

// 0 none, 1 AM, 2 PM.
int DesignatorOf(std::wstring_view word, const hv::LocaleFormat& f) {
  std::wstring u = Upper(word);
  if (u == L"AM" || u == L"A") return 1;
  if (u == L"PM" || u == L"P") return 2;
  // The locale's own designators are compared exactly as written, case included, and an empty one
  // is skipped.
  if (*f.amDesignator && word == f.amDesignator) return 1;
  if (*f.pmDesignator && word == f.pmDesignator) return 2;
  return 0;
}

bool Tokenize(std::wstring_view s, const hv::LocaleFormat& f, std::vector<Token>* out) {
  std::wstring_view dateSep = f.dateSeparator;
  size_t i = 0;
  while (i < s.size()) {
    wchar_t c = s[i];
    if (IsSpace(c)) {
      ++i;
    } else if (c >= L'0' && c <= L'9') {
      Token t{Token::kNumber};
      while (i < s.size() && s[i] >= L'0' && s[i] <= L'9') {
        // Stops adding after six digits so that value cannot overflow, while digits keeps counting
        // and lets the test below refuse the longer run.
        if (t.digits < 6) t.value = t.value * 10 + (s[i] - L'0');
        ++t.digits;
        ++i;
      }
      if (t.digits > 6) return false;
      out->push_back(t);
    } else if (c == L':') {
      out->push_back(Token{Token::kColon});
      ++i;
    } else if (c == L'/' || c == L'-' || c == L'.' || c == L',' ||
               (!dateSep.empty() && s.substr(i, dateSep.size()) == dateSep)) {
      out->push_back(Token{Token::kSeparator});
      // A separator of the locale may be longer than one character and is skipped whole.
      i += (c == L'/' || c == L'-' || c == L'.' || c == L',') ? 1 : dateSep.size();
    } else {
      Token t{Token::kWord};
      // Takes at least one character, because the branches above have already dealt with each
      // character that ends a word; the outer loop therefore always advances.
      while (i < s.size() && !IsSpace(s[i]) && !(s[i] >= L'0' && s[i] <= L'9') && s[i] != L':' &&
             s[i] != L'/' && s[i] != L'-' && s[i] != L'.' && s[i] != L',')
        t.text += s[i++];
      out->push_back(t);
    }
  }
  return true;
}

int ExpandYear(const Token& t) {
  // Two-digit years turn at 30: 29 is 2029, 30 is 1930. The written length counts, so "0029" stays
  // year 29, which ValidDay refuses.
  if (t.digits <= 2) return t.value < 30 ? 2000 + t.value : 1900 + t.value;
  return t.value;
}

bool ValidDay(int y, int m, int d) {
  return y >= 100 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && unsigned(d) <= DaysInMonth(y, unsigned(m));
}

int CurrentYear() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

// Works in two passes over the tokens. The first claims the h:m[:s] group and marks it in used;
// the second reads the words and collects the remaining numbers as date parts. Separators carry no
// meaning of their own, so "1/2-2003" reads like "1/2/2003".
HRESULT ParseDate(std::wstring_view text, const hv::LocaleFormat& f, DATE* out) {
  std::vector<Token> toks;
  if (!Tokenize(text, f, &toks) || toks.empty()) return DISP_E_TYPEMISMATCH;
  std::vector<bool> used(toks.size(), false);
  // Time: h:m[:s], or an hour next to an AM/PM designator.
  bool haveTime = false;
  int hour = 0, minute = 0, second = 0, ampm = 0;
  for (size_t i = 0; i + 2 < toks.size(); ++i) {
    if (used[i]) continue;
    if (toks[i].kind == Token::kNumber && toks[i + 1].kind == Token::kColon && toks[i + 2].kind == Token::kNumber) {
      // A second time group makes the text invalid.
      if (haveTime) return DISP_E_TYPEMISMATCH;
      haveTime = true;
      hour = toks[i].value;
      minute = toks[i + 2].value;
      used[i] = used[i + 1] = used[i + 2] = true;
      if (i + 4 < toks.size() && toks[i + 3].kind == Token::kColon && toks[i + 4].kind == Token::kNumber) {
        second = toks[i + 4].value;
        used[i + 3] = used[i + 4] = true;
      }
    }
  }
  int month = 0;
  std::vector<Token> nums;
  for (size_t i = 0; i < toks.size(); ++i) {
    if (used[i]) continue;
    const Token& t = toks[i];
    if (t.kind == Token::kWord) {
      if (int d = DesignatorOf(t.text, f)) {
        if (ampm) return DISP_E_TYPEMISMATCH;
        ampm = d;
        if (!haveTime) {  // "3 PM": the number just before is the hour
          if (i == 0 || toks[i - 1].kind != Token::kNumber || used[i - 1]) return DISP_E_TYPEMISMATCH;
          haveTime = true;
          hour = toks[i - 1].value;
          used[i - 1] = true;
          // That number was already collected as a date part and has to be taken back: "1/2/2003 3
          // PM" leaves 1, 2 and 2003.
          if (!nums.empty()) nums.pop_back();
        }
      } else if (int m = MonthFromName(t.text); m && !month) {
        month = m;
      } else {
        // Reached by unknown words, names of weekdays among them, and by a second month name.
        return DISP_E_TYPEMISMATCH;
      }
    } else if (t.kind == Token::kNumber) {
      nums.push_back(t);
    } else if (t.kind == Token::kColon) {
      return DISP_E_TYPEMISMATCH;
    }
  }
  if (ampm) {
    if (hour < 1 || hour > 12) return DISP_E_TYPEMISMATCH;
    // 12 AM becomes hour 0 and 12 PM stays 12.
    hour = hour % 12 + (ampm == 2 ? 12 : 0);
  }
  if (hour > 23 || minute > 59 || second > 59) return DISP_E_TYPEMISMATCH;

  bool haveDate = month || !nums.empty();
  // Day 0 of the DATE scale, so a text with only a time gives a plain fraction: "6:00" is 0.25.
  int y = 1899, m = 12, d = 30;
  if (haveDate) {
    if (month) {
      m = month;
      if (nums.size() == 1) {
        // One number beside a month name is a year if it cannot be a day: "May 2003" is 1 May
        // 2003, "May 12" is 12 May of the current year.
        if (nums[0].digits > 2 || nums[0].value > 31) {
          y = ExpandYear(nums[0]);
          d = 1;
        } else {
          y = CurrentYear();
          d = nums[0].value;
        }
      } else if (nums.size() == 2) {
        // Accepts "2003 May 4" as well as "4 May 2003"; if the first number could be a day, the
        // second is the year.
        bool yearFirst = nums[0].digits > 2 || nums[0].value > 31;
        y = ExpandYear(yearFirst ? nums[0] : nums[1]);
        d = (yearFirst ? nums[1] : nums[0]).value;
      } else {
        return DISP_E_TYPEMISMATCH;
      }
      if (!ValidDay(y, m, d)) return DISP_E_TYPEMISMATCH;
    } else if (nums.size() == 3) {
      const Token &a = nums[0], &b = nums[1], &c = nums[2];
      // A leading year fixes the order as year, month, day, whatever the locale's dateOrder says.
      if (a.digits > 2 || a.value > 31) {
        y = ExpandYear(a);
        m = b.value;
        d = c.value;
        if (!ValidDay(y, m, d)) return DISP_E_TYPEMISMATCH;
      } else {
        y = ExpandYear(c);
        bool dayFirst = f.dateOrder == hv::DateOrder::kDayMonthYear;
        m = dayFirst ? b.value : a.value;
        d = dayFirst ? a.value : b.value;
        if (!ValidDay(y, m, d)) std::swap(m, d);  // "13/1/2003" in a month-first locale
        if (!ValidDay(y, m, d)) return DISP_E_TYPEMISMATCH;
      }
    } else if (nums.size() == 2) {
      y = CurrentYear();
      bool dayFirst = f.dateOrder == hv::DateOrder::kDayMonthYear;
      m = dayFirst ? nums[1].value : nums[0].value;
      d = dayFirst ? nums[0].value : nums[1].value;
      if (!ValidDay(y, m, d)) std::swap(m, d);
      if (!ValidDay(y, m, d)) return DISP_E_TYPEMISMATCH;
    } else {
      // A lone number is not a date, nor are four or more.
      return DISP_E_TYPEMISMATCH;
    }
  } else if (!haveTime) {
    return DISP_E_TYPEMISMATCH;
  }
  int64_t day = DaysFromCivil(y, unsigned(m), unsigned(d)) - kEpoch;
  *out = MakeDate(day, hour * 3600.0 + minute * 60.0 + second);
  return S_OK;
}
}  // namespace

extern "C" INT SystemTimeToVariantTime(LPSYSTEMTIME st, DOUBLE* pvtime) {
  if (!st || !pvtime) return FALSE;
  *pvtime = 0;
  if (st->wYear < 100 || st->wYear > 9999 || st->wMonth < 1 || st->wMonth > 12) return FALSE;
  // Day, hour, minute and second carry into the next unit (day 0 is the
  // last day of the previous month).
  int64_t day = DaysFromCivil(st->wYear, st->wMonth, 1) - kEpoch + int64_t(st->wDay) - 1;
  int64_t secs = int64_t(st->wHour) * 3600 + int64_t(st->wMinute) * 60 + st->wSecond;
  day += secs / 86400;
  secs %= 86400;
  double date = MakeDate(day, double(secs));
  // Checked after the carries, which can leave the range: 24:00 on 9999-12-31 gives 2958466 and
  // fails, with *pvtime left at 0.
  if (!(date >= kMinDate && date < kMaxDateExclusive)) return FALSE;
  *pvtime = date;
  return TRUE;
}

extern "C" INT VariantTimeToSystemTime(DOUBLE vtime, LPSYSTEMTIME st) {
  if (!st) return FALSE;
  *st = SYSTEMTIME{};
  return ToSystemTime(vtime, st) ? TRUE : FALSE;
}

extern "C" HRESULT VarBstrFromDate(DATE dateIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut) {
  if (!pbstrOut) return E_INVALIDARG;
  *pbstrOut = nullptr;
  SYSTEMTIME st{};
  int64_t day, secs;
  if (!SplitDate(dateIn, &day, &secs) || !ToSystemTime(dateIn, &st)) return E_INVALIDARG;
  const hv::LocaleFormat& f = hv::LocaleFormatFor(lcid);
  // The date part is left out for times on day 0, the time part for
  // midnight, unless a flag asks for one of them.
  bool showDate = !(dwFlags & VAR_TIMEVALUEONLY) && (day != 0 || (dwFlags & VAR_DATEVALUEONLY));
  // With no flags, midnight on day 0 still shows its time, as the text would otherwise be empty.
  bool showTime = !(dwFlags & VAR_DATEVALUEONLY) && (secs != 0 || !showDate);
  std::wstring text;
  if (showDate) text = hv::FormatDateTimePicture(f.shortDate, st, f);
  if (showTime) {
    if (!text.empty()) text += L' ';
    text += hv::FormatDateTimePicture(f.timeFormat, st, f);
  }
  *pbstrOut = hv::AllocBstr(text);
  return *pbstrOut ? S_OK : E_OUTOFMEMORY;
}

extern "C" HRESULT VarDateFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, DATE* pdateOut) {
  if (!pdateOut) return E_INVALIDARG;
  *pdateOut = 0;
  if (!strIn) return DISP_E_TYPEMISMATCH;
  DATE d = 0;
  HRESULT hr = ParseDate(strIn, hv::LocaleFormatFor(lcid), &d);
  if (FAILED(hr)) return hr;
  // Dropping the fraction toward zero keeps the day for negative dates: -1.25 becomes -1.
  if (dwFlags & VAR_DATEVALUEONLY) d = std::trunc(d);
  // The time below zero is stored as a subtracted fraction, so its size is taken: -1.25 gives
  // 0.25, which is 06:00.
  if (dwFlags & VAR_TIMEVALUEONLY) d = std::fabs(d - std::trunc(d));
  *pdateOut = d;
  return S_OK;
}
