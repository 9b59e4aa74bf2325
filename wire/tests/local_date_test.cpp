#include "wire/local_date.h"
#include "wire/date_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "oleauto.h"
#include "winbase.h"

namespace repoclient {
namespace {

// Pins the zone for one test (each test runs in its own process).
struct ZoneTest : ::testing::Test {
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
};

FILETIME Utc(const char* iso) { return ParseDateTextUtf8(kDateIso8601, iso, nullptr); }

TEST_F(ZoneTest, ShiftsByTheOffsetInForceAtTheInstant) {
  struct Case {
    const char* utc;
    double hoursAhead;
  } cases[] = {{"2009-01-15T12:00:00Z", 1}, {"2009-07-15T12:00:00Z", 2}, {"2009-03-29T00:59:59Z", 1},
               {"2009-03-29T01:00:00Z", 2}};
  for (const auto& c : cases) {
    FILETIME ft = Utc(c.utc);
    DATE plain = 0;
    ASSERT_TRUE(FileTimeToDate(ft, &plain)) << c.utc;
    LocalDate local = FileTimeToLocalDate(ft);
    ASSERT_EQ(local.failed, 0) << c.utc;
    EXPECT_NEAR((local.value - plain) * 24, c.hoursAhead, 1e-6) << c.utc;
    FILETIME back{};
    ASSERT_TRUE(LocalDateToFileTime(local.value, &back)) << c.utc;
    EXPECT_EQ(FileTimeToU64(back), FileTimeToU64(ft)) << c.utc;
  }
}

TEST_F(ZoneTest, PlainConversionsAndFailures) {
  DATE date = 0;
  ASSERT_TRUE(FileTimeToDate(Utc("2000-01-01T06:00:00Z"), &date));
  EXPECT_DOUBLE_EQ(date, 36526.25);
  FILETIME ft{};
  ASSERT_TRUE(DateToFileTime(36526.25, &ft));
  EXPECT_EQ(FileTimeToU64(ft), FileTimeToU64(Utc("2000-01-01T06:00:00Z")));

  EXPECT_EQ(FileTimeToLocalDate(U64ToFileTime(0x8000000000000000ull)).failed, 1);
  EXPECT_FALSE(FileTimeToDate(U64ToFileTime(0x8000000000000000ull), &date));
  EXPECT_FALSE(DateToFileTime(-200000.0, &ft));  // before 1601
}

// The reply's cache must give what the plain conversion gives, also in an
// hour a change of the zone's offset cuts in two (a rule of this zone
// switches at 01:30 UTC) and for a date that does not convert.
TEST_F(ZoneTest, CachedConversionsAgreeAcrossAChange) {
  for (const char* zone : {"Europe/Berlin", "XST-1XDT,M3.5.0/2:30,M10.5.0/3"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    LocalDateCache cache;
    const uint64_t start = FileTimeToU64(Utc("2009-03-29T00:00:00Z"));
    const uint64_t minute = 600000000ull;
    for (int pass = 0; pass < 2; ++pass) {
      for (uint64_t m = 0; m < 180; m += 7) {
        FILETIME ft = U64ToFileTime(start + m * minute);
        LocalDate plain = FileTimeToLocalDate(ft), cached = cache.Convert(ft);
        ASSERT_EQ(cached.failed, plain.failed) << zone << " +" << m;
        EXPECT_EQ(cached.value, plain.value) << zone << " +" << m << " pass " << pass;
      }
    }
    EXPECT_EQ(cache.Convert(U64ToFileTime(0x8000000000000000ull)).failed, 1);
  }
}

// The conversion through the calendar fields, step by step: what a local
// date must come to.
LocalDate ThroughTheCalendar(const FILETIME& utc) {
  FILETIME local{};
  SYSTEMTIME fields{};
  DATE date = 0;
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &fields) ||
      !SystemTimeToVariantTime(&fields, &date))
    return LocalDate{0.0, 1};
  return LocalDate{date, 0};
}

// Both conversions (the plain one and the reply's cache, twice over so the
// cache's whole hours serve too) give the calendar's value to the bit, and
// fail where it fails: in zones with summer time, half-hour offsets and a
// half-hour change, from 1601 to 9999, before and after the DATE epoch,
// around leap days and across the zones' changes, at whole seconds and
// just below.
TEST_F(ZoneTest, DirectConversionMatchesTheCalendar) {
  const char* starts[] = {
      "1601-01-01T00:00:00Z", "1601-01-02T12:00:00Z", "1650-06-30T18:00:00Z", "1899-12-29T12:00:00Z",
      "1899-12-30T12:00:00Z", "1900-02-27T20:00:00Z", "1970-01-01T00:00:00Z", "2000-02-28T12:00:00Z",
      "2024-02-28T20:00:00Z", "2009-03-28T12:00:00Z",  // Berlin's and St. John's summer time begins
      "2009-10-24T12:00:00Z", "2009-03-07T12:00:00Z", "2009-10-31T12:00:00Z", "2009-11-01T00:00:00Z",
      "2009-04-04T00:00:00Z",  // Lord Howe: the half-hour change back and forth
      "2009-10-03T00:00:00Z", "2040-03-25T00:00:00Z", "9999-12-30T12:00:00Z"};
  const uint64_t minute = 600000000, second = 10000000;
  for (const char* zone : {"UTC", "Europe/Berlin", "America/St_Johns", "Australia/Lord_Howe"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    LocalDateCache cache;
    for (int pass = 0; pass < 2; ++pass) {
      for (const char* start : starts) {
        const uint64_t from = FileTimeToU64(Utc(start));
        ASSERT_TRUE(from != 0 || start == starts[0]) << start;  // 1601-01-01 is FILETIME 0
        // 36 hours in steps of 13 minutes, each at its second and one tick below.
        for (uint64_t m = 0; m <= 36 * 60; m += 13) {
          for (const uint64_t at : {from + m * minute, from + m * minute + second - 1}) {
            const FILETIME ft = U64ToFileTime(at);
            const LocalDate want = ThroughTheCalendar(ft), plain = FileTimeToLocalDate(ft),
                            cached = cache.Convert(ft);
            ASSERT_EQ(plain.failed, want.failed) << zone << " " << start << " +" << m;
            ASSERT_EQ(cached.failed, want.failed) << zone << " " << start << " +" << m;
            if (want.failed) continue;
            EXPECT_EQ(plain.value, want.value) << zone << " " << start << " +" << m;
            EXPECT_EQ(cached.value, want.value) << zone << " " << start << " +" << m << " pass " << pass;
          }
        }
      }
    }
    // The ends of the FILETIME range.
    for (const uint64_t at : {uint64_t{0}, uint64_t{1}, uint64_t{0x7FFFFFFFFFFFFFFF}, uint64_t{1} << 63, ~uint64_t{0}}) {
      const FILETIME ft = U64ToFileTime(at);
      const LocalDate want = ThroughTheCalendar(ft);
      EXPECT_EQ(FileTimeToLocalDate(ft).failed, want.failed) << zone << " " << at;
      EXPECT_EQ(cache.Convert(ft).failed, want.failed) << zone << " " << at;
      if (!want.failed) {
        EXPECT_EQ(FileTimeToLocalDate(ft).value, want.value) << zone << " " << at;
      }
    }
  }
}

// The calendar fields' FILETIME made directly is the one the calendar
// functions make, and out-of-range fields give 0 where they refuse.
TEST(UtcFields, MatchTheCalendarFunctions) {
  struct Fields {
    int year, month, day, hour, minute, second;
  } cases[] = {{1601, 1, 1, 0, 0, 0},     {1601, 1, 1, 0, 0, 1},    {1600, 12, 31, 23, 59, 59}, {1899, 12, 30, 0, 0, 0},
               {1900, 2, 28, 23, 59, 59}, {1900, 2, 29, 0, 0, 0},   {2000, 2, 29, 12, 0, 0},    {2024, 2, 29, 23, 59, 59},
               {2025, 2, 29, 0, 0, 0},    {2026, 4, 31, 0, 0, 0},   {2026, 12, 31, 23, 59, 59}, {2026, 1, 0, 0, 0, 0},
               {2026, 0, 1, 0, 0, 0},     {2026, 13, 1, 0, 0, 0},   {2026, 1, 1, 24, 0, 0},     {2026, 1, 1, 0, 60, 0},
               {2026, 1, 1, 0, 0, 60},    {2026, 1, 1, -1, 0, 0},   {9999, 12, 31, 23, 59, 59}, {30827, 12, 31, 23, 59, 59},
               {30828, 1, 1, 0, 0, 0},    {2100, 3, 1, 0, 0, 0},    {2400, 2, 29, 0, 0, 0}};
  for (const Fields& f : cases) {
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(f.year);
    t.wMonth = static_cast<WORD>(f.month);
    t.wDay = static_cast<WORD>(f.day);
    t.wHour = static_cast<WORD>(f.hour);
    t.wMinute = static_cast<WORD>(f.minute);
    t.wSecond = static_cast<WORD>(f.second);
    FILETIME want{};
    if (!SystemTimeToFileTime(&t, &want)) want = FILETIME{};
    EXPECT_EQ(FileTimeToU64(UtcFieldsToFileTime(f.year, f.month, f.day, f.hour, f.minute, f.second)),
              FileTimeToU64(want))
        << f.year << "-" << f.month << "-" << f.day << " " << f.hour << ":" << f.minute << ":" << f.second;
  }
}

}  // namespace
}  // namespace repoclient
