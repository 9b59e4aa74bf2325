/*
 * Checks that FILETIME values turn into date text and back correctly, using known instants given
 * as seconds after 1970. Formatting is compared with literal strings. Parsing is compared first
 * with a table, then with a reference built on sscanf over thousands of altered texts. Failure
 * shows as a null FILETIME or an empty string, so the cases can test it without exceptions. The
 * last test sets the process time zone before converting to local dates.
 */
#include "wire/date_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "oleauto.h"
#include "winbase.h"

namespace repoclient {
namespace {

// 1994-11-06 08:49:37 UTC: 784111777 s after 1970.
constexpr uint64_t kUnixToFileTime = 116444736000000000ull;
// Scales seconds to 100 ns ticks and moves the origin from 1970 to 1601: 784111777 becomes
// 7841117770000000 + 116444736000000000 = 124285853770000000.
FILETIME FromUnix(uint64_t seconds) { return U64ToFileTime(seconds * 10000000ull + kUnixToFileTime); }

// Builds the string from the returned count, not from a terminator, so the expectations also check
// that count. A count of zero or less becomes an empty string, which is how the tests below
// recognise a refused format.
std::wstring Format(int kind, bool gmt, const FILETIME& ft) {
  wchar_t buffer[32];
  int n = FormatFileTime(buffer, 32, kind, gmt, ft);
  return std::wstring(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

TEST(FormatFileTime, WritesTheThreeKinds) {
  FILETIME ft = FromUnix(1236240249);  // 2009-03-05 08:04:09, a Thursday
  EXPECT_EQ(Format(kDateIso8601, false, ft), L"2009-03-05T08:04:09Z");
  EXPECT_EQ(Format(kDateIsoSpace, false, ft), L"2009-03-05 08:04:09");
  EXPECT_EQ(Format(kDateRfc1123, true, ft), L"Thu, 05 Mar 2009 08:04:09 GMT");
  EXPECT_EQ(Format(kDateRfc1123, false, ft), L"Thu, 05 Mar 2009 08:04:09");
  // 3 is none of the three kinds, and the next value has its top bit set; both must give no text.
  EXPECT_EQ(Format(3, false, ft), L"");
  EXPECT_EQ(Format(kDateIso8601, false, U64ToFileTime(0x8000000000000000ull)), L"");
  EXPECT_EQ(Format(kDateRfc1123, false, FILETIME{}), L"Mon, 01 Jan 1601 00:00:00");
  wchar_t small[8];
  // The ISO text needs 20 characters, so a buffer of 8 must yield 0 rather than a shortened date.
  EXPECT_EQ(FormatFileTime(small, 8, kDateIso8601, false, ft), 0);
}

TEST(ParseDateTextUtf8, ReadsKindsAndTheGmtFlag) {
  struct Case {
    int kind;
    const char* text;
    uint64_t unixSeconds;  // 0: not parsed
    // Compared only for rows that parse; in rows with 0 seconds this value has no effect.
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
    // Starts as false, so a row expecting true passes only if the parser sets it.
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

// What the C library's scanf makes of a date text with the formats of the
// three kinds: the reference the hand-written scanner must agree with.
FILETIME ScanfReference(int kind, const char* text, bool* gmt) {
  *gmt = true;
  // Fields that are not read stay 0. The space kind relies on this: "2009-03-05" leaves the time
  // at midnight, 1236211200.
  short f[6] = {};
  if (kind == kDateIso8601) {
    // sscanf counts conversions, not literals, so a missing final Z still gives 6. The widths
    // limit each field: "30827-12-31" stops after 3082, because the 7 is not a dash.
    if (std::sscanf(text, "%04hd-%02hd-%02hdT%02hd:%02hd:%02hdZ", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) != 6)
      return FILETIME{};
  } else if (kind == kDateIsoSpace) {
    // Three fields are enough, so a time cut short is accepted: "2009-03-05 08:04" reads as
    // 08:04:00.
    if (std::sscanf(text, "%04hd-%02hd-%02hd %02hd:%02hd:%02hd", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) < 3)
      return FILETIME{};
  } else {
    // Each array holds the three characters %3s may store plus the terminator; widening the format
    // means widening these too.
    char day[4] = {}, month[4] = {};
    if (std::sscanf(text, "%3s, %02hd %3s %04hd %02hd:%02hd:%02hd", day, &f[2], month, &f[0], &f[3], &f[4], &f[5]) !=
        7)
      return FILETIME{};
    *gmt = std::strlen(text) >= 25 && strcasecmp(text + 25, " GMT") == 0;
    const char* names = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // An unknown or differently cased month leaves f[1] at 0, which SystemTimeToFileTime refuses.
    // "Nov" matches at offset 30, so m is 10 and the month 11.
    for (int m = 0; m < 12; ++m)
      if (std::strlen(month) == 3 && std::strncmp(month, names + 3 * m, 3) == 0) f[1] = static_cast<short>(m + 1);
  }
  // Must come before the casts: -1 as a WORD would be 65535. "-0" reads as 0 and passes.
  if (f[0] < 0 || f[1] < 0 || f[2] < 0 || f[3] < 0 || f[4] < 0 || f[5] < 0) return FILETIME{};
  // The day of the week stays 0, since SystemTimeToFileTime ignores it; a weekday name that
  // contradicts the date is therefore no error.
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(f[0]);
  t.wMonth = static_cast<WORD>(f[1]);
  t.wDay = static_cast<WORD>(f[2]);
  t.wHour = static_cast<WORD>(f[3]);
  t.wMinute = static_cast<WORD>(f[4]);
  t.wSecond = static_cast<WORD>(f[5]);
  FILETIME ft{};
  // The calendar check happens here: 2009-02-29, day 0 or a year before 1601 fails and gives the
  // null value.
  return SystemTimeToFileTime(&t, &ft) ? ft : FILETIME{};
}

// Every text of the table, and every variant with one character replaced
// or the text cut short, reads alike in the scanner and in scanf: leap
// days, dates before 1899-12-30 and 1601, signs, white space, short and
// long fields, trailing text.
TEST(ParseDateTextUtf8, ReadsAsScanfDoes) {
  const char* texts[] = {
      "Sun, 06 Nov 1994 08:49:37 GMT", "Thu, 05 Mar 2009 06:00:00 GMT", "Thu, 05 Mar 2009 06:00:00",
      "Tue, 29 Feb 2000 23:59:59 GMT", "Mon, 29 Feb 1900 00:00:00 GMT", "Fri, 29 Dec 1899 12:00:00 GMT",
      "Mon, 01 Jan 1601 00:00:00 GMT", "Sun, 31 Dec 1600 23:59:59 GMT", "Thu,  5 Mar 2009  6:00:00 gMt",
      "Thu, 5 Mar 2009 6:0:0", "Thu,05 Mar 2009 06:00:00", "Th, 05 Mar 2009 06:00:00", "Thu, 05 Mar 2009 06:00",
      "Thu, +5 Mar +2009 +6:+0:-0", "Thu, 05 Mar 20091 06:00:00", "Thursday, 05 Mar 2009 06:00:00",
      "Thu, 05 March 2009 06:00:00", "Thu, 05 Mar 2009 06:00:00 GMT+1", "\t Thu, 05 Mar 2009 06:00:00 \t",
      "2009-03-05T08:04:09Z", "2009-03-05T08:04:09", "2000-02-29T00:00:00Z", "1900-02-29T00:00:00Z",
      "1899-12-29T06:00:00Z", "1601-01-01T00:00:00Z", "1600-12-31T23:59:59Z", "30827-12-31T23:59:59Z",
      "9999-12-31T23:59:59Z", " 2009- 3- 5T 8: 4: 9Z", "+2009-+3-+5T+8:+4:+9Z", "-2009-03-05T08:04:09Z",
      "2009-03-05T08:04", "2009-3-5T8:4:9Z", "209-03-05T08:04:09Z", "2009-003-05T08:04:09Z", "2009-03-05T24:00:00Z",
      "2009-03-05T23:60:00Z", "2009-03-05T23:59:60Z", "2009-03-05 08:04:09", "2009-03-05", "2009-03-05 ",
      "2009-03-05 08", "2009-03-05 08:04", "2009-03-05\n08:04:09", "2009-03-05  08:04:09", "2009-03",
      "2009-02-29", "2008-02-29", "2009-04-31", "2009-00-10", "2009-01-00", "0000-01-01", "", " ", "garbage",
      "- -", "+", "2009-03-05T08:04:09Z trailing",
  };
  const char replacements[] = {' ', '\t', '+', '-', '0', '9', 'x', ',', ':', 'T', 'Z', '\xc3'};
  // A failed ASSERT leaves only this lambda, so the loops go on and report other differing texts
  // too.
  auto check = [](const std::string& text) {
    // Each text is tried as every kind, so texts written for another kind are covered as well.
    for (int kind : {kDateIso8601, kDateIsoSpace, kDateRfc1123}) {
      bool gmt = false, expectedGmt = false;
      FILETIME ft = ParseDateTextUtf8(kind, text.c_str(), &gmt);
      FILETIME expected = ScanfReference(kind, text.c_str(), &expectedGmt);
      // 1601-01-01 00:00:00 is zero ticks, the same value as a failure, so this comparison cannot
      // tell the two apart.
      ASSERT_EQ(FileTimeToU64(ft), FileTimeToU64(expected)) << "kind " << kind << ": \"" << text << "\"";
      ASSERT_EQ(gmt, expectedGmt) << "kind " << kind << ": \"" << text << "\"";
    }
  };
  for (const char* base : texts) {
    std::string text = base;
    check(text);
    // A base of 10 characters gives itself, 10 prefixes and 120 replacements: 131 texts, each read
    // as three kinds.
    for (size_t i = 0; i < text.size(); ++i) {
      check(text.substr(0, i));
      for (char c : replacements) {
        std::string changed = text;
        changed[i] = c;
        check(changed);
      }
    }
  }
}

// A date alone means midnight here, 31777 s before 08:49:37, while ParseDateTextUtf8 refuses the
// same text. The ISO kind with the T still needs its time.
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
  // The gap is one tick short of two seconds, so the result must be rounded down to 1. The
  // reversed order must give 0, not wrap around.
  FILETIME a = U64ToFileTime(1000), b = U64ToFileTime(1000 + 19999999);
  EXPECT_EQ(SecondsUntil(a, b), 1u);
  EXPECT_EQ(SecondsUntil(b, a), 0u);
  EXPECT_EQ(SecondsUntil(a, a), 0u);
  FILETIME now = GetCurrentFileTime();
  // The current time must be whole seconds; the ISO text has no fraction, so the round trip below
  // depends on it.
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
  // Fixes the zone so that the expected hours do not depend on the machine running the test.
  setenv("TZ", "Europe/Berlin", 1);
  // 2009-03-05 08:04:09 UTC is 09:04:09 in Berlin (winter time);
  // 2009-07-05 08:04:09 UTC is 10:04:09 (summer time).
  LocalDate winter = FileTimeToLocalDate(FromUnix(1236240249));
  ASSERT_EQ(winter.failed, 0);
  SYSTEMTIME t{};
  ASSERT_TRUE(VariantTimeToSystemTime(winter.value, &t));
  EXPECT_EQ(t.wHour, 9);
  EXPECT_EQ(t.wDay, 5);
  LocalDate summer = FileTimeToLocalDate(FromUnix(1246781049));
  ASSERT_EQ(summer.failed, 0);
  ASSERT_TRUE(VariantTimeToSystemTime(summer.value, &t));
  // The same UTC clock time gives 10 here and 9 in March, so the offset must be that of the
  // converted date, not of today.
  EXPECT_EQ(t.wHour, 10);
  EXPECT_EQ(FileTimeToLocalDate(U64ToFileTime(0x8000000000000000ull)).failed, 1);
  EXPECT_EQ(FileTimeToLocalDate(U64ToFileTime(0xFFFFFFFFFFFFFFFFull)).failed, 1);
  unsetenv("TZ");
}

}  // namespace
}  // namespace repoclient
