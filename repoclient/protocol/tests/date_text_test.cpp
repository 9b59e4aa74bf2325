/*
 * Tests the conversions between FILETIME values and date texts, in both directions, and the
 * helpers for time differences, the current time and local dates. Expected times are written as
 * Unix seconds and turned into FILETIME by FromUnix, so that they can be checked independently of
 * the code under test.
 */
#include "protocol/date_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "oleauto.h"

namespace repoclient {
namespace {

// 1994-11-06 08:49:37 UTC: 784111777 s after 1970.
constexpr uint64_t kUnixToFileTime = 116444736000000000ull;
// FILETIME counts steps of 100 ns from 1601, so seconds are multiplied by 10,000,000 and moved by
// the distance from 1601 to 1970.
FILETIME FromUnix(uint64_t seconds) { return U64ToFileTime(seconds * 10000000ull + kUnixToFileTime); }

std::wstring Format(int kind, bool gmt, const FILETIME& ft) {
  wchar_t buffer[32];
  int n = FormatFileTime(buffer, 32, kind, gmt, ft);
  // A result of 0 becomes an empty string, so an expected L"" below means that formatting was
  // refused.
  return std::wstring(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

TEST(FormatFileTime, WritesTheThreeKinds) {
  FILETIME ft = FromUnix(1236240249);  // 2009-03-05 08:04:09, a Thursday
  EXPECT_EQ(Format(kDateIso8601, false, ft), L"2009-03-05T08:04:09Z");
  EXPECT_EQ(Format(kDateIsoSpace, false, ft), L"2009-03-05 08:04:09");
  EXPECT_EQ(Format(kDateRfc1123, true, ft), L"Thu, 05 Mar 2009 08:04:09 GMT");
  // The flag only adds " GMT" to the text; the time of day stays the same.
  EXPECT_EQ(Format(kDateRfc1123, false, ft), L"Thu, 05 Mar 2009 08:04:09");
  EXPECT_EQ(Format(3, false, ft), L"");
  EXPECT_EQ(Format(kDateIso8601, false, U64ToFileTime(0x8000000000000000ull)), L"");
  // A zero FILETIME is formatted as the start of its count, whereas a value with the top bit set
  // is refused.
  EXPECT_EQ(Format(kDateRfc1123, false, FILETIME{}), L"Mon, 01 Jan 1601 00:00:00");
  wchar_t small[8];
  // The ISO text has 20 characters before its terminator, so 8 places cannot hold it.
  EXPECT_EQ(FormatFileTime(small, 8, kDateIso8601, false, ft), 0);
}

// An RFC text reports GMT only when it ends in that word, in either case, while the ISO kinds
// report it without one. A date alone in the space form means midnight: 1236211200 is 1236240249
// less the 29049 seconds of 08:04:09.
TEST(ParseDateTextUtf8, ReadsKindsAndTheGmtFlag) {
  struct Case {
    int kind;
    const char* text;
    uint64_t unixSeconds;  // 0: not parsed
    // Compared only for texts that parse; in rows with unixSeconds 0 it has no effect.
    bool gmt;
  } cases[] = {
      {kDateRfc1123, "Sun, 06 Nov 1994 08:49:37 GMT", 784111777, true},
      {kDateRfc1123, "Sun, 06 Nov 1994 08:49:37 gmt", 784111777, true},
      {kDateRfc1123, "Sun, 06 Nov 1994 08:49:37", 784111777, false},
      {kDateRfc1123, "Sun, 06 nov 1994 08:49:37 GMT", 0, true},  // month names keep their case
      {kDateRfc1123, "Sun, 06 Nov 1994", 0, true},
      {kDateIso8601, "1994-11-06T08:49:37Z", 784111777, true},
      {kDateIso8601, "2009-03-05T08:04", 0, true},
      {kDateIsoSpace, "2009-03-05", 1236211200, true},
      {kDateIsoSpace, "1994-11-06 08:49:37", 784111777, true},
      {kDateIsoSpace, "2009-13-05", 0, true},
      {kDateIsoSpace, "2009-02-29", 0, true},
      {kDateIsoSpace, "2008-02-29", 1204243200, true},
      {kDateIsoSpace, "1600-12-31", 0, true},
      {kDateIso8601, "garbage", 0, true},
      {7, "1994-11-06T08:49:37Z", 0, true},
  };
  for (const auto& c : cases) {
    bool gmt = false;
    FILETIME ft = ParseDateTextUtf8(c.kind, c.text, &gmt);
    if (c.unixSeconds == 0) {
      EXPECT_TRUE(IsNullFileTime(ft)) << c.text;
    } else {
      EXPECT_EQ(FileTimeToU64(ft), FileTimeToU64(FromUnix(c.unixSeconds))) << c.text;
      EXPECT_EQ(gmt, c.gmt) << c.text;
    }
  }
}

// Unlike ParseDateTextUtf8, this parser accepts an RFC date without a time and takes midnight:
// 784111777 less 31777 seconds (08:49:37) is 784080000. The ISO form with T still needs its time.
TEST(ParseDateTimeText, RfcNeedsOnlyTheDate) {
  EXPECT_EQ(FileTimeToU64(ParseDateTimeText(kDateRfc1123, L"Sun, 06 Nov 1994")),
            FileTimeToU64(FromUnix(784080000)));
  EXPECT_EQ(FileTimeToU64(ParseDateTimeText(kDateRfc1123, L"Sun, 06 Nov 1994 08:49:37 GMT")),
            FileTimeToU64(FromUnix(784111777)));
  EXPECT_EQ(FileTimeToU64(ParseDateTimeText(kDateIsoSpace, L"2009-03-05 08:04:09")),
            FileTimeToU64(FromUnix(1236240249)));
  EXPECT_TRUE(IsNullFileTime(ParseDateTimeText(kDateRfc1123, L"Sun, 06 Xyz 1994")));
  EXPECT_TRUE(IsNullFileTime(ParseDateTimeText(kDateIso8601, L"2009-03-05")));
}

TEST(FileTimeHelpers, SecondsUntilAndNow) {
  // The distance is one step short of two seconds, so the expected 1 shows that fractions are cut
  // off, not rounded.
  FILETIME a = U64ToFileTime(1000), b = U64ToFileTime(1000 + 19999999);
  EXPECT_EQ(SecondsUntil(a, b), 1u);
  // An end that lies before the start gives 0 instead of a wrapped unsigned number.
  EXPECT_EQ(SecondsUntil(b, a), 0u);
  EXPECT_EQ(SecondsUntil(a, a), 0u);
  FILETIME now = GetCurrentFileTime();
  // The current time comes in whole seconds, which is why the trip through a text without
  // fractions below returns exactly the same value.
  EXPECT_EQ(FileTimeToU64(now) % 10000000ull, 0u);
  EXPECT_GT(FileTimeToU64(now), FileTimeToU64(FromUnix(1700000000)));
  wchar_t text[32];
  ASSERT_GT(FormatFileTime(text, 32, kDateIso8601, false, now), 0);
  EXPECT_EQ(FileTimeToU64(ParseDateTimeText(kDateIso8601, text)), FileTimeToU64(now));
}

}  // namespace
}  // namespace repoclient

namespace repoclient {
namespace {

TEST(FileTimeToLocalDate, ConvertsToTheLocalZoneAndReportsFailure) {
  // Fixes the zone through the process environment, so the expected hours do not depend on the
  // machine's own setting.
  setenv("TZ", "Europe/Berlin", 1);
  // 2009-03-05 08:04:09 UTC is 09:04:09 in Berlin (winter time);
  // 2009-07-05 08:04:09 UTC is 10:04:09 (summer time).
  LocalDate winter = FileTimeToLocalDate(FromUnix(1236240249));
  ASSERT_EQ(winter.failed, 0);
  SYSTEMTIME t{};
  ASSERT_TRUE(VariantTimeToSystemTime(winter.value, &t));
  EXPECT_EQ(t.wHour, 9);
  EXPECT_EQ(t.wDay, 5);
  // This is exactly 122 days after the winter time, at the same UTC time of day, so the changed
  // hour comes from summer time alone.
  LocalDate summer = FileTimeToLocalDate(FromUnix(1246781049));
  ASSERT_EQ(summer.failed, 0);
  ASSERT_TRUE(VariantTimeToSystemTime(summer.value, &t));
  EXPECT_EQ(t.wHour, 10);
  // Values with the top bit set must be reported through failed, since the date value alone would
  // not show it.
  EXPECT_EQ(FileTimeToLocalDate(U64ToFileTime(0x8000000000000000ull)).failed, 1);
  EXPECT_EQ(FileTimeToLocalDate(U64ToFileTime(0xFFFFFFFFFFFFFFFFull)).failed, 1);
  unsetenv("TZ");
}

}  // namespace
}  // namespace repoclient
