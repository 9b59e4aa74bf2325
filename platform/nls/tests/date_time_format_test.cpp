/*
 * Checks GetDateFormatW, GetTimeFormatW and GetLocaleInfoW for several locales, with default
 * formats and with explicit pictures. Time builds the input; Date and TimeText format it into a
 * string, or into an error text carrying the last error, so results and failures are compared in
 * the same way. The last test reads single locale values and sets LANG to steer the user default.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "winbase.h"
#include "winerror.h"
#include "winnls.h"

namespace {
SYSTEMTIME Time(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
  SYSTEMTIME st{};
  st.wYear = y;
  st.wMonth = mo;
  st.wDay = d;
  st.wHour = h;
  st.wMinute = mi;
  st.wSecond = s;
  st.wDayOfWeek = 6;  // wrong on purpose: the day of the week is computed from the date
  return st;
}

std::wstring Date(LCID lcid, DWORD flags, const SYSTEMTIME& st, const wchar_t* picture = nullptr) {
  wchar_t buf[128];
  int n = GetDateFormatW(lcid, flags, &st, picture, buf, 128);
  // The returned length counts the NUL, which the string must not contain.
  return n > 0 ? std::wstring(buf, static_cast<size_t>(n - 1)) : L"<error " + std::to_wstring(GetLastError()) + L">";
}

std::wstring TimeText(LCID lcid, DWORD flags, const SYSTEMTIME& st, const wchar_t* picture = nullptr) {
  wchar_t buf[128];
  int n = GetTimeFormatW(lcid, flags, &st, picture, buf, 128);
  return n > 0 ? std::wstring(buf, static_cast<size_t>(n - 1)) : L"<error " + std::to_wstring(GetLastError()) + L">";
}

TEST(DateTimeFormat, DatesInTwoLocales) {
  SYSTEMTIME st = Time(2009, 3, 5, 8, 4, 9);  // a Thursday
  EXPECT_EQ(Date(0x0409, DATE_SHORTDATE, st), L"3/5/2009");
  EXPECT_EQ(Date(0x0407, DATE_SHORTDATE, st), L"05.03.2009");
  // Time stored 6, a Saturday, so "Thursday" proves that the stored day is ignored.
  EXPECT_EQ(Date(0x0409, DATE_LONGDATE, st), L"Thursday, March 5, 2009");
  EXPECT_EQ(Date(0x0407, DATE_LONGDATE, st), L"Donnerstag, 5. M\u00E4rz 2009");
  EXPECT_EQ(Date(0x0409, 0, st, L"yyyy-MM-dd"), L"2009-03-05");
  EXPECT_EQ(Date(0x0407, 0, st, L"ddd, dd MMM yy"), L"Do., 05 M\u00E4rz 09");
  // Inside quotes, two apostrophes stand for one, so '''s' prints 's after the day. The era gg
  // prints nothing, but the blank before it stays.
  EXPECT_EQ(Date(0x0409, 0, st, L"dddd 'the' d'''s' gg"), L"Thursday the 5's ");
  EXPECT_EQ(Date(0x0C0A, DATE_LONGDATE, st), L"jueves, 5 de marzo de 2009");
}

TEST(DateTimeFormat, Times) {
  SYSTEMTIME st = Time(2009, 3, 5, 20, 4, 9);
  EXPECT_EQ(TimeText(0x0409, 0, st), L"8:04:09 PM");
  EXPECT_EQ(TimeText(0x0407, 0, st), L"20:04:09");
  EXPECT_EQ(TimeText(0x0409, TIME_NOSECONDS, st), L"8:04 PM");
  // Hour 20 on the 12-hour clock, with minutes, seconds and marker all dropped.
  EXPECT_EQ(TimeText(0x0409, TIME_NOMINUTESORSECONDS | TIME_NOTIMEMARKER, st), L"8");
  EXPECT_EQ(TimeText(0x0409, TIME_FORCE24HOURFORMAT | TIME_NOTIMEMARKER, st), L"20:04:09");
  // The quoted h is literal text, while HH and mm are fields.
  EXPECT_EQ(TimeText(0x0409, 0, st, L"HH'h'mm"), L"20h04");
  EXPECT_EQ(TimeText(0x0412, TIME_NOTIMEMARKER, st), L"8:04:09");  // marker first: the blank after it goes
}

TEST(DateTimeFormat, ErrorsAndBufferProtocol) {
  SYSTEMTIME st = Time(2009, 2, 29, 0, 0, 0);  // not a leap year
  // 87 is ERROR_INVALID_PARAMETER; 1004 below is ERROR_INVALID_FLAGS.
  EXPECT_EQ(Date(0x0409, 0, st), L"<error 87>");
  st.wDay = 28;
  // The date is valid from here on, so the flags alone cause the error: first two formats at once,
  // then a format together with a picture.
  EXPECT_EQ(Date(0x0409, DATE_SHORTDATE | DATE_LONGDATE, st), L"<error 1004>");
  EXPECT_EQ(Date(0x0409, DATE_SHORTDATE, st, L"yyyy"), L"<error 1004>");
  EXPECT_EQ(Date(0x0413, 0, st), L"<error 87>");  // a locale this layer does not know
  st.wHour = 24;
  EXPECT_EQ(TimeText(0x0409, 0, st), L"<error 87>");
  st.wHour = 1;
  // Ten characters and the NUL; a size of 0 asks for the length without writing.
  EXPECT_EQ(GetDateFormatW(0x0409, 0, &st, L"yyyy-MM-dd", nullptr, 0), 11);
  wchar_t small[5];
  EXPECT_EQ(GetDateFormatW(0x0409, 0, &st, L"yyyy-MM-dd", small, 5), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // A null time means now, so only the success of the call can be checked.
  EXPECT_GT(GetDateFormatW(LOCALE_USER_DEFAULT, 0, nullptr, nullptr, nullptr, 0), 0);  // today
}

TEST(DateTimeFormat, LocaleInfo) {
  auto info = [](LCID lcid, LCTYPE type) {
    wchar_t buf[64];
    int n = GetLocaleInfoW(lcid, type, buf, 64);
    return n > 0 ? std::wstring(buf) : L"<error " + std::to_wstring(GetLastError()) + L">";
  };
  EXPECT_EQ(info(0x0407, LOCALE_SDECIMAL), L",");
  EXPECT_EQ(info(0x0409, LOCALE_SSHORTDATE), L"M/d/yyyy");
  EXPECT_EQ(info(0x0C04, LOCALE_SNAME), L"zh-HK");
  EXPECT_EQ(info(0x0416, LOCALE_SISO639LANGNAME), L"pt");
  EXPECT_EQ(info(0x0416, LOCALE_SISO3166CTRYNAME), L"BR");
  EXPECT_EQ(info(0x0408, LOCALE_SENGLANGUAGE), L"Greek");
  EXPECT_EQ(info(0x0409, LOCALE_IDEFAULTANSICODEPAGE), L"1252");
  EXPECT_EQ(info(0x0409, 0x7777), L"<error 1004>");
  // The user default follows LANG as it is at the time of the call; French groups digits with a
  // no-break space.
  setenv("LANG", "fr_FR.UTF-8", 1);
  EXPECT_EQ(info(LOCALE_USER_DEFAULT, LOCALE_STHOUSAND), L"\u00A0");
  unsetenv("LANG");
  DWORD cp = 0;
  // With LOCALE_RETURN_NUMBER the buffer receives a binary DWORD instead of digits. The size
  // counts wchar_t, and one is enough because wchar_t has four bytes here.
  EXPECT_EQ(
      GetLocaleInfoW(0x0409, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER, reinterpret_cast<LPWSTR>(&cp), 1), 1);
  EXPECT_EQ(cp, 1252u);
}
}  // namespace
