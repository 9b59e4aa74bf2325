/*
 * Tests how a locale id is derived from the environment, how it selects a table of formats, and
 * how date and time pictures are rendered with that table. The environment variables are
 * process-wide state, so the tests that set them hold an EnvGuard.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "hvlocale_format.h"

namespace {
// Clears both variables on entry and again on exit, so neither the caller's settings nor a test's
// own leak into the results. Earlier values are not restored.
struct EnvGuard {
  EnvGuard() {
    unsetenv("LC_ALL");
    unsetenv("LANG");
  }
  ~EnvGuard() {
    unsetenv("LC_ALL");
    unsetenv("LANG");
  }
};

TEST(LocaleFormat, UserLocaleComesFromTheEnvironment) {
  EnvGuard env;
  EXPECT_EQ(hv::UserDefaultLcid(), 1033u);
  // Encoding and modifier suffixes are ignored. German maps to 1031 whatever the region, whereas
  // Chinese depends on it; nl_NL, "C" and "POSIX" fall back to 1033.
  struct Case {
    const char* lang;
    LCID lcid;
  } cases[] = {{"de_DE.UTF-8", 1031}, {"de_AT", 1031},  {"fr_FR@euro", 1036}, {"es_ES.UTF-8", 3082},
               {"it", 1040},          {"pt_BR", 1046},  {"zh_CN.UTF-8", 2052}, {"zh_TW.UTF-8", 1028},
               {"ar_SA", 1025},       {"ja_JP", 1041},  {"ko_KR.eucKR", 1042}, {"C", 1033},
               {"POSIX", 1033},       {"nl_NL", 1033},  {"C.UTF-8", 1033}};
  for (const Case& c : cases) {
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(hv::UserDefaultLcid(), c.lcid) << c.lang;
  }
  setenv("LC_ALL", "ja_JP.UTF-8", 1);
  EXPECT_EQ(hv::UserDefaultLcid(), 1041u);  // LC_ALL wins over LANG
  EXPECT_EQ(hv::ResolveFormatLcid(LOCALE_USER_DEFAULT), 1041u);
}

TEST(LocaleFormat, TableAndFallback) {
  EnvGuard env;
  EXPECT_STREQ(hv::LocaleFormatFor(1031).decimalSeparator, L",");
  EXPECT_STREQ(hv::LocaleFormatFor(1031).shortDate, L"dd.MM.yyyy");
  EXPECT_EQ(hv::LocaleFormatFor(1042).dateOrder, hv::DateOrder::kYearMonthDay);
  EXPECT_EQ(hv::LocaleFormatFor(LOCALE_SYSTEM_DEFAULT).lcid, 1033u);
  EXPECT_EQ(hv::LocaleFormatFor(LOCALE_INVARIANT).lcid, 1033u);
  EXPECT_EQ(hv::LocaleFormatFor(1043).lcid, 1033u);            // not in the table
  // 0x10407 keeps its low 16 bits, 0x0407 = 1031.
  EXPECT_EQ(hv::LocaleFormatFor(0x10407).lcid, 1031u);         // sort id dropped
  setenv("LANG", "fr_FR.UTF-8", 1);
  EXPECT_EQ(hv::LocaleFormatFor(LOCALE_USER_DEFAULT).lcid, 1036u);
}

TEST(LocaleFormat, PicturesFormatAsTheLocaleFunctionsDo) {
  // The fields are year, month, day of week, day, hour, minute, second, millisecond: 5 February
  // 2003, 16:07:09.
  SYSTEMTIME st{2003, 2, 0, 5, 16, 7, 9, 0};
  const hv::LocaleFormat& us = hv::LocaleFormatFor(1033);
  struct Case {
    const wchar_t* picture;
    // Quoted text is copied literally, and a doubled quote yields one apostrophe, inside quotes or
    // outside.
    const wchar_t* text;
  } cases[] = {{L"M/d/yyyy", L"2/5/2003"},     {L"dd.MM.yy", L"05.02.03"},    {L"h:mm:ss tt", L"4:07:09 PM"},
               {L"HH:mm", L"16:07"},           {L"t", L"P"},                  {L"'at' h 'o''clock'", L"at 4 o'clock"},
               {L"yyyy-MM-dd", L"2003-02-05"}, {L"''yy", L"'03"}};
  for (const Case& c : cases) EXPECT_EQ(hv::FormatDateTimePicture(c.picture, st, us), c.text) << c.picture;
  // Hour 0 shows as 12 AM on the 12-hour clock, and year 100 is padded to four digits.
  SYSTEMTIME midnight{100, 1, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(hv::FormatDateTimePicture(L"h:mm tt yyyy", midnight, us), L"12:00 AM 0100");
}
}  // namespace
