// FILETIME/SYSTEMTIME conversions and time zones with daylight saving.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "hvclock.h"
#include "windows.h"

namespace {

// Checks nothing, so tests can build impossible dates with it. The day of the week stays 0, which
// SystemTimeToFileTime ignores.
SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
  SYSTEMTIME st{};
  st.wYear = y;
  st.wMonth = mo;
  st.wDay = d;
  st.wHour = h;
  st.wMinute = mi;
  st.wSecond = s;
  st.wMilliseconds = ms;
  return st;
}

// Joins the two halves into one count of 100 ns steps since 1601-01-01.
ULONGLONG Ticks(const SYSTEMTIME& st) {
  FILETIME ft;
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  return (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Leaves out the day of the week, so comparisons by text do not cover it.
std::string Text(const SYSTEMTIME& s) {
  char b[64];
  snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u.%03u", s.wYear, s.wMonth, s.wDay, s.wHour, s.wMinute,
           s.wSecond, s.wMilliseconds);
  return b;
}

TEST(FileTimes, SystemTimeRoundTripAndLimits) {
  EXPECT_EQ(Ticks(St(1601, 1, 1)), 0u);
  // 1601 to 1970 is 134774 days of 864000000000 ticks each.
  EXPECT_EQ(Ticks(St(1970, 1, 1)), 116444736000000000ull);
  SYSTEMTIME st = St(2024, 2, 29, 23, 59, 59, 999);
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  SYSTEMTIME back;
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(Text(back), "2024-02-29 23:59:59.999");
  // Worked out from the date, since St left the field at 0.
  EXPECT_EQ(back.wDayOfWeek, 4);  // a Thursday
  for (SYSTEMTIME bad : {St(2023, 2, 29), St(2024, 13, 1), St(2024, 1, 1, 24), St(1600, 12, 31),
                         St(2024, 4, 31), St(2024, 1, 1, 0, 0, 0, 1000)}) {
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft)) << Text(bad);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The low half comes first in FILETIME, so this is 2^63, the first value beyond the accepted
  // range.
  FILETIME huge{0, 0x80000000u};
  EXPECT_FALSE(FileTimeToSystemTime(&huge, &back));
  // As numbers these are 1 and 2^32; comparing the low halves first would turn the order round.
  FILETIME a{1, 0}, b{0, 1};
  EXPECT_EQ(CompareFileTime(&a, &b), -1);
  EXPECT_EQ(CompareFileTime(&b, &a), 1);
  EXPECT_EQ(CompareFileTime(&a, &a), 0);
}

// Biases are minutes to add to local time to get UTC, so Berlin has -60. The day fields count
// Sundays within the month, with 5 for the last one: 3, 5, 2 is the last Sunday of March at 02:00.
// Each hour is in the local time in force before the change. Zeros mean no daylight saving.
struct ZoneCase {
  const char* tz;
  LONG bias, daylightBias;
  WORD dstMonth, dstDay, dstHour;  // DaylightDate: month, occurrence, hour
  WORD stdMonth, stdDay, stdHour;  // StandardDate
  const char* stdName;
};

class ZoneRules : public ::testing::TestWithParam<ZoneCase> {
 protected:
  void SetUp() override {
    setenv("TZ", GetParam().tz, 1);
    // A fixed date makes both the reported rules and the current season independent of the day the
    // test runs.
    hv::SetManualClock(0, Ticks(St(2024, 6, 15, 12)));
  }
  // The manual clock is global to the process and would otherwise carry over into later tests.
  void TearDown() override { hv::UseRealClock(); }
};

TEST_P(ZoneRules, InformationInTheWindowsForm) {
  const ZoneCase& c = GetParam();
  TIME_ZONE_INFORMATION tzi;
  DWORD id = GetTimeZoneInformation(&tzi);
  EXPECT_EQ(tzi.Bias, c.bias);
  EXPECT_EQ(tzi.StandardBias, 0);
  EXPECT_EQ(tzi.DaylightBias, c.daylightBias);
  EXPECT_EQ(tzi.DaylightDate.wYear, 0);
  EXPECT_EQ(tzi.DaylightDate.wMonth, c.dstMonth);
  EXPECT_EQ(tzi.DaylightDate.wDay, c.dstDay);
  EXPECT_EQ(tzi.DaylightDate.wHour, c.dstHour);
  EXPECT_EQ(tzi.StandardDate.wMonth, c.stdMonth);
  EXPECT_EQ(tzi.StandardDate.wDay, c.stdDay);
  EXPECT_EQ(tzi.StandardDate.wHour, c.stdHour);
  EXPECT_EQ(std::wstring(tzi.StandardName), std::wstring(c.stdName, c.stdName + strlen(c.stdName)));
  if (c.dstMonth == 0) {
    EXPECT_EQ(id, TIME_ZONE_ID_UNKNOWN);
  } else {
    EXPECT_EQ(tzi.DaylightDate.wDayOfWeek, 0);  // Sundays
    // The clock stands in June: where daylight time starts earlier in the year than it ends, it is
    // in force; in Sydney, October to April, it is not.
    EXPECT_EQ(id, c.dstMonth < c.stdMonth ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Zones, ZoneRules,
    ::testing::Values(ZoneCase{"Europe/Berlin", -60, -60, 3, 5, 2, 10, 5, 3, "CET"},
                      ZoneCase{"America/New_York", 300, -60, 3, 2, 2, 11, 1, 2, "EST"},
                      ZoneCase{"Australia/Sydney", -600, -60, 10, 1, 2, 4, 1, 3, "AEST"},
                      ZoneCase{"UTC", 0, 0, 0, 0, 0, 0, 0, 0, "UTC"}));

struct ConversionCase {
  const char* tz;
  SYSTEMTIME utc;
  const char* local;
  // Berlin's 01:00 UTC on 2024-10-27 is the second 02:00 of that night; converting back picks the
  // first, 00:00 UTC, so the return trip is left out.
  bool repeatedHour = false;  // local time happens twice: back gives daylight time
};

class Conversions : public ::testing::TestWithParam<ConversionCase> {
 protected:
  void SetUp() override { setenv("TZ", GetParam().tz, 1); }
};

TEST_P(Conversions, UtcToLocalByTheZoneAndByItsRules) {
  const ConversionCase& c = GetParam();
  SYSTEMTIME local;
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &c.utc, &local));
  EXPECT_EQ(Text(local), c.local);
  // The same through the zone's rules of that year in the Windows form.
  hv::SetManualClock(0, Ticks(St(c.utc.wYear, 7, 1)));
  TIME_ZONE_INFORMATION tzi;
  // Reports the rules of the clock's year, which is why the clock was moved to July of the case's
  // year; 2005 in New York needs its own rules.
  GetTimeZoneInformation(&tzi);
  // Put back before the next ASSERT, which could leave the test with the manual clock still set.
  hv::UseRealClock();
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&tzi, &c.utc, &local));
  EXPECT_EQ(Text(local), c.local);
  FILETIME ft, lft;
  SystemTimeToFileTime(&c.utc, &ft);
  // The clock is real again, so the expected text is met only if the offset follows the converted
  // date and not today's season.
  ASSERT_TRUE(FileTimeToLocalFileTime(&ft, &lft));
  FileTimeToSystemTime(&lft, &local);
  EXPECT_EQ(Text(local), c.local);
  // And back, where the local time is unambiguous.
  if (c.repeatedHour) return;
  SYSTEMTIME utc;
  ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc));
  EXPECT_EQ(Text(utc), Text(c.utc));
  ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(&tzi, &local, &utc));
  EXPECT_EQ(Text(utc), Text(c.utc));
}

// Pairs of cases stand on both sides of a change: in Berlin 00:59:59 UTC is 01:59:59, and one
// second later it is 03:00:00.
INSTANTIATE_TEST_SUITE_P(
    AroundTransitions, Conversions,
    ::testing::Values(
        ConversionCase{"Europe/Berlin", St(2024, 3, 31, 0, 59, 59), "2024-03-31 01:59:59.000"},
        ConversionCase{"Europe/Berlin", St(2024, 3, 31, 1, 0, 0), "2024-03-31 03:00:00.000"},
        ConversionCase{"Europe/Berlin", St(2024, 10, 27, 0, 59, 59, 500), "2024-10-27 02:59:59.500"},
        ConversionCase{"Europe/Berlin", St(2024, 10, 27, 1, 0, 0), "2024-10-27 02:00:00.000", true},
        ConversionCase{"Europe/Berlin", St(2024, 12, 31, 23, 30), "2025-01-01 00:30:00.000"},
        ConversionCase{"America/New_York", St(2024, 3, 10, 6, 59), "2024-03-10 01:59:00.000"},
        ConversionCase{"America/New_York", St(2024, 3, 10, 7, 0), "2024-03-10 03:00:00.000"},
        ConversionCase{"America/New_York", St(2024, 11, 3, 6, 0), "2024-11-03 01:00:00.000", true},
        // 2005 still had the old US rules (April to October).
        ConversionCase{"America/New_York", St(2005, 3, 20, 12, 0), "2005-03-20 07:00:00.000"},
        ConversionCase{"America/New_York", St(2005, 4, 3, 7, 0), "2005-04-03 03:00:00.000"},
        ConversionCase{"Australia/Sydney", St(2024, 1, 15, 0, 0), "2024-01-15 11:00:00.000"},
        ConversionCase{"Australia/Sydney", St(2024, 7, 15, 0, 0), "2024-07-15 10:00:00.000"}));

TEST(LocalToUtc, SkippedAndRepeatedHoursCountAsDaylightTime) {
  setenv("TZ", "Europe/Berlin", 1);
  SYSTEMTIME utc;
  SYSTEMTIME gap = St(2024, 3, 31, 2, 30);  // does not exist locally
  ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &gap, &utc));
  // Daylight time is two hours ahead, so 02:30 becomes 00:30; counted as standard time it would be
  // 01:30.
  EXPECT_EQ(Text(utc), "2024-03-31 00:30:00.000");
  SYSTEMTIME twice = St(2024, 10, 27, 2, 30);  // happens twice
  ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &twice, &utc));
  EXPECT_EQ(Text(utc), "2024-10-27 00:30:00.000");
  SYSTEMTIME after = St(2024, 10, 27, 3, 0);
  ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &after, &utc));
  // From 03:00 on the local time is unique again and only one hour ahead.
  EXPECT_EQ(Text(utc), "2024-10-27 02:00:00.000");
}

TEST(LocalTime, FollowsTheInjectedClockAndTheOffsetOfTheDate) {
  setenv("TZ", "Europe/Berlin", 1);
  hv::SetManualClock(0, Ticks(St(2024, 7, 1, 10, 0)));
  SYSTEMTIME st;
  GetLocalTime(&st);
  EXPECT_EQ(Text(st), "2024-07-01 12:00:00.000");
  GetSystemTime(&st);
  EXPECT_EQ(Text(st), "2024-07-01 10:00:00.000");
  // A winter date converted in summer gets the winter offset.
  FILETIME winter, local;
  SYSTEMTIME w = St(2024, 1, 10, 10, 0);
  SystemTimeToFileTime(&w, &winter);
  FileTimeToLocalFileTime(&winter, &local);
  FileTimeToSystemTime(&local, &st);
  EXPECT_EQ(Text(st), "2024-01-10 11:00:00.000");
  hv::UseRealClock();
}

}  // namespace
