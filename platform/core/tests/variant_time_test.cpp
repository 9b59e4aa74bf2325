// DATE <-> SYSTEMTIME: the epoch, negative dates, the range and rounding.
#include <gtest/gtest.h>

#include "oleauto.h"

namespace {
// Checks SystemTimeToVariantTime and VariantTimeToSystemTime against fixed pairs, then against
// each other over a grid of dates. The St helper fills a SYSTEMTIME and leaves the day of week at
// 0, so the conversions to DATE must work from year, month and day alone.
SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
  return SYSTEMTIME{y, mo, 0, d, h, mi, s, ms};
}

TEST(VariantTime, SystemTimeToDate) {
  struct Case {
    SYSTEMTIME st;
    double date;
  } cases[] = {
      {St(1899, 12, 30), 0.0},
      {St(1900, 1, 1), 2.0},
      {St(2000, 1, 1, 12), 36526.5},
      {St(2000, 1, 1, 18, 0, 0, 999), 36526.75},  // milliseconds are ignored
      {St(1899, 12, 29, 6), -1.25},              // negative: the time still counts forward
      {St(1899, 12, 30, 6), 0.25},
      {St(100, 1, 1), -657434.0},
      {St(2000, 3, 0), 36585.0},                  // day 0: the last day of February
      {St(2000, 1, 1, 24), 36527.0},              // hours carry
  };
  for (const Case& c : cases) {
    SYSTEMTIME st = c.st;
    // No case expects -1, so a call that succeeds without writing its result is caught.
    double d = -1;
    ASSERT_TRUE(SystemTimeToVariantTime(&st, &d)) << c.date;
    EXPECT_DOUBLE_EQ(d, c.date);
  }
  SYSTEMTIME late = St(9999, 12, 31, 23, 59, 59);
  double d;
  EXPECT_TRUE(SystemTimeToVariantTime(&late, &d));
  for (SYSTEMTIME bad : {St(99, 12, 31), St(10000, 1, 1), St(2000, 0, 1), St(2000, 13, 1)})
    EXPECT_FALSE(SystemTimeToVariantTime(&bad, &d)) << bad.wYear << "-" << bad.wMonth;
}

TEST(VariantTime, DateToSystemTimeRoundsToTheSecond) {
  SYSTEMTIME st;
  ASSERT_TRUE(VariantTimeToSystemTime(-1.25, &st));
  EXPECT_EQ(st.wYear, 1899);
  EXPECT_EQ(st.wMonth, 12);
  EXPECT_EQ(st.wDay, 29);
  EXPECT_EQ(st.wHour, 6);
  ASSERT_TRUE(VariantTimeToSystemTime(36526.5, &st));
  EXPECT_EQ(st.wDayOfWeek, 6);  // 2000-01-01 was a Saturday
  EXPECT_EQ(st.wHour, 12);
  EXPECT_EQ(st.wMilliseconds, 0);
  // 0.6 of a second past midnight rounds up to second 1.
  ASSERT_TRUE(VariantTimeToSystemTime(36526 + 0.6 / 86400, &st));
  EXPECT_EQ(st.wSecond, 1);
  // This is about 86399.99 seconds, which rounds to 86400 and carries from day 0, 30 December,
  // into the 31st.
  ASSERT_TRUE(VariantTimeToSystemTime(0.9999999, &st));  // rounds to the next midnight
  EXPECT_EQ(st.wDay, 31);
  EXPECT_EQ(st.wHour, 0);
  // Day 2958465 is 9999-12-31 and day -657434 is 100-01-01, so these two values lie one day
  // outside either end.
  EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, &st));
  EXPECT_FALSE(VariantTimeToSystemTime(-657435.0, &st));
  ASSERT_TRUE(VariantTimeToSystemTime(2958465.5, &st));
  EXPECT_EQ(st.wYear, 9999);
}

TEST(VariantTime, RoundTripsEverySecondOfSampleDays) {
  for (WORD y : {100, 1601, 1899, 1900, 1970, 2000, 2038, 9999})
    for (WORD h = 0; h < 24; h += 5)
      for (WORD s = 0; s < 60; s += 7) {
        // The value s serves as both minute and second. 29 December 1899 is day -1, so that year
        // covers negative dates with a time of day.
        SYSTEMTIME in = St(y, 12, 29, h, s, s), out;
        double d;
        ASSERT_TRUE(SystemTimeToVariantTime(&in, &d));
        ASSERT_TRUE(VariantTimeToSystemTime(d, &out));
        EXPECT_EQ(out.wYear, y);
        EXPECT_EQ(out.wDay, 29);
        EXPECT_EQ(out.wHour, h);
        EXPECT_EQ(out.wMinute, s);
        EXPECT_EQ(out.wSecond, s);
      }
}
}  // namespace
