/*
 * Checks how language identifiers are put together and taken apart, how POSIX locale names map to
 * them, and how the default and thread locales follow the environment. The first two tests depend
 * on their inputs alone. The other two set LANG, LC_MESSAGES or LC_ALL, so each holds a guard that
 * clears these before and after. Within them every step builds on the variables and thread locale
 * left by the one before, so the order matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "winnls.h"

namespace {
// Each test runs in its own process; the guard leaves the environment as
// the test found it empty.
struct LocaleEnv {
  LocaleEnv() { Clear(); }
  ~LocaleEnv() { Clear(); }
  static void Clear() {
    for (const char* n : {"LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(n);
  }
};

TEST(LocaleIds, Macros) {
  EXPECT_EQ(MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), 0x0407);
  // The sublanguage sits above the ten bits of the primary language: 0x0C << 10 is 0x3000, plus
  // 0x01 for Arabic.
  EXPECT_EQ(MAKELANGID(LANG_ARABIC, SUBLANG_ARABIC_LEBANON), 0x3001);
  EXPECT_EQ(MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED), 0x0804);
  EXPECT_EQ(PRIMARYLANGID(0x0C04), LANG_CHINESE);
  EXPECT_EQ(SUBLANGID(0x0C04), SUBLANG_CHINESE_HONGKONG);
  EXPECT_EQ(MAKELCID(0x0407, SORT_DEFAULT), 0x0407u);
  // The sort order lives above bit 15 and is dropped here.
  EXPECT_EQ(LANGIDFROMLCID(0x00010407), 0x0407);
}

TEST(LocaleIds, PosixNames) {
  struct Case {
    const char* name;
    LANGID lang;
  } cases[] = {
      {"de_DE.UTF-8", 0x0407}, {"de_AT", 0x0C07},      {"de", 0x0407},        {"fr_FR@euro", 0x040C},
      {"fr_CA.UTF-8", 0x0C0C}, {"es_ES.UTF-8", 0x040A}, {"es_MX", 0x080A},    {"it_IT", 0x0410},
      {"pt_BR.UTF-8", 0x0416}, {"pt_PT", 0x0816},      {"zh_CN.UTF-8", 0x0804}, {"zh_TW", 0x0404},
      {"zh_HK.Big5", 0x0C04},  {"zh_MO", 0x1404},      {"zh", 0x0804},        {"ar_LB", 0x3001},
      {"ar_SA", 0x0401},       {"ja_JP.eucJP", 0x0411}, {"ko_KR", 0x0412},     {"el_GR", 0x0408},
      {"tr_TR", 0x041F},       {"vi_VN", 0x042A},      {"en_GB", 0x0809},     {"EN_us", 0x0409},
      {"C", 0x0409},           {"POSIX", 0x0409},      {"C.UTF-8", 0x0409},   {"", 0x0409},
      {"nl_NL", 0x0409},       {nullptr, 0x0409},
  };
  for (const Case& c : cases) EXPECT_EQ(hv::LangIdFromPosixLocale(c.name), c.lang) << (c.name ? c.name : "null");
  EXPECT_STREQ(hv::LocaleNameOfLangId(0x0C04), "zh-HK");
  // Dutch has no table entry, which is also why nl_NL falls back to 0x0409 above.
  EXPECT_EQ(hv::LocaleNameOfLangId(0x0413), nullptr);
}

TEST(LocaleIds, UiLanguageFromTheEnvironment) {
  LocaleEnv env;
  EXPECT_EQ(GetUserDefaultUILanguage(), 0x0409);
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(GetUserDefaultUILanguage(), 0x0407);
  EXPECT_EQ(GetUserDefaultLCID(), 1031u);
  EXPECT_EQ(GetUserDefaultLangID(), 0x0407);
  setenv("LC_MESSAGES", "fr_FR.UTF-8", 1);  // messages follow LC_MESSAGES, formats do not
  EXPECT_EQ(GetUserDefaultUILanguage(), 0x040C);
  EXPECT_EQ(GetUserDefaultLCID(), 1031u);
  setenv("LC_ALL", "ja_JP.UTF-8", 1);
  EXPECT_EQ(GetUserDefaultUILanguage(), 0x0411);
  setenv("LC_ALL", "", 1);  // empty counts as unset
  EXPECT_EQ(GetUserDefaultUILanguage(), 0x040C);
  // The system default stays English although LANG and LC_MESSAGES are still set.
  EXPECT_EQ(GetSystemDefaultUILanguage(), 0x0409);
  EXPECT_EQ(GetSystemDefaultLCID(), 0x0409u);
}

TEST(LocaleIds, ThreadLocaleIsPerThread) {
  LocaleEnv env;
  setenv("LANG", "it_IT.UTF-8", 1);
  EXPECT_EQ(GetThreadLocale(), 1040u);
  EXPECT_TRUE(SetThreadLocale(LOCALE_SYSTEM_DEFAULT));
  EXPECT_EQ(GetThreadLocale(), 0x0409u);
  LCID other = 0;
  // A new thread starts from the environment (it_IT, 0x0410 = 1040), not from the override its
  // creator made.
  std::thread([&] { other = GetThreadLocale(); }).join();
  EXPECT_EQ(other, 1040u);
  EXPECT_TRUE(SetThreadLocale(0x0C0A));
  EXPECT_EQ(GetThreadLocale(), 0x0C0Au);
  EXPECT_FALSE(SetThreadLocale(0x0413));  // not in the table
  // A refused identifier leaves the earlier override in place.
  EXPECT_EQ(GetThreadLocale(), 0x0C0Au);
  // Drops the override, so the thread follows LANG again.
  EXPECT_TRUE(SetThreadLocale(LOCALE_USER_DEFAULT));
  EXPECT_EQ(GetThreadLocale(), 1040u);
}
}  // namespace
