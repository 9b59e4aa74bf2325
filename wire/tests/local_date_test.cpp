#include "wire/local_date.h"
#include "wire/date_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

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

}  // namespace
}  // namespace repoclient
