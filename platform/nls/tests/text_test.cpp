// Character classes, case mapping, comparisons, Microsoft formats and the
// UTF-16LE byte forms.
#include <gtest/gtest.h>

#include <cstdint>

#include "hvutf16.h"
#include "hvwchar.h"
#include "winnls.h"

namespace {
// The classes overlap in ways worth keeping: superscript two (0x00B2) is alphanumeric but neither
// letter nor digit, a Chinese character is a letter without case, and the euro sign counts as
// punctuation. A value past 0x10FFFF belongs to no class.
TEST(WideChars, UnicodeClassesWhateverTheCLocale) {
  struct Case {
    wint_t c;
    bool alpha, digit, alnum, space, upper, lower, punct;
  } cases[] = {
      {L'a', 1, 0, 1, 0, 0, 1, 0},      {L'Z', 1, 0, 1, 0, 1, 0, 0},     {L'7', 0, 1, 1, 0, 0, 0, 0},
      {0x00E9, 1, 0, 1, 0, 0, 1, 0},    {0x00C9, 1, 0, 1, 0, 1, 0, 0},   {0x4E2D, 1, 0, 1, 0, 0, 0, 0},
      {0x0661, 0, 1, 1, 0, 0, 0, 0},    {0x00B2, 0, 0, 1, 0, 0, 0, 0},   {0x0192, 1, 0, 1, 0, 0, 1, 0},
      {0x00A0, 0, 0, 0, 1, 0, 0, 0},    {0x3000, 0, 0, 0, 1, 0, 0, 0},   {L'\t', 0, 0, 0, 1, 0, 0, 0},
      {L'@', 0, 0, 0, 0, 0, 0, 1},      {0x20AC, 0, 0, 0, 0, 0, 0, 1},   {0x110000, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hv::IsWAlpha(c.c), c.alpha) << std::hex << c.c;
    EXPECT_EQ(hv::IsWDigit(c.c), c.digit) << std::hex << c.c;
    EXPECT_EQ(hv::IsWAlnum(c.c), c.alnum) << std::hex << c.c;
    EXPECT_EQ(hv::IsWSpace(c.c), c.space) << std::hex << c.c;
    EXPECT_EQ(hv::IsWUpper(c.c), c.upper) << std::hex << c.c;
    EXPECT_EQ(hv::IsWLower(c.c), c.lower) << std::hex << c.c;
    EXPECT_EQ(hv::IsWPunct(c.c), c.punct) << std::hex << c.c;
  }
  EXPECT_TRUE(hv::IsWXDigit(L'f'));
  EXPECT_TRUE(hv::IsWXDigit(0xFF21));  // full-width A
  EXPECT_FALSE(hv::IsWXDigit(L'g'));
}

TEST(WideChars, CaseMappingAndCrtComparisons) {
  wchar_t text[] = L"Stra\u00DFe \u00E9t\u00E9 \u0131";
  EXPECT_EQ(CharUpperBuffW(text, 6), 6u);  // only the first six characters
  EXPECT_STREQ(text, L"STRA\u00DFE \u00E9t\u00E9 \u0131");
  // Mapping goes character by character and never changes the length, so the sharp s stays as it
  // is. Dotless i becomes I, which lower-cases to a dotted i: the round trip does not restore it.
  EXPECT_STREQ(_wcsupr(text), L"STRA\u00DFE \u00C9T\u00C9 I");
  EXPECT_STREQ(_wcslwr(text), L"stra\u00DFe \u00E9t\u00E9 i");
  EXPECT_STREQ(CharLowerW(text), text);
  // A pointer value that fits in 16 bits is taken as a single character, and the mapped character
  // comes back in the same form.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(CharUpperW(reinterpret_cast<LPWSTR>(uintptr_t(L'q')))), uintptr_t(L'Q'));

  // The literal is split because a hex escape takes every hex digit that follows; the e would
  // otherwise become part of it.
  char ansi[] = "stra\xDF" "e \xE9t\xE9 \xFF";  // windows-1252
  EXPECT_EQ(CharUpperBuffA(ansi, sizeof ansi - 1), sizeof ansi - 1);
  EXPECT_STREQ(ansi, "STRA\xDF" "E \xC9T\xC9 \x9F");  // y-diaeresis upper-cases to 0x9F in windows-1252
  auto bytes = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
  EXPECT_EQ(_mbsicoll(bytes("\xC9" "cole"), bytes("\xE9" "COLE")), 0);
  EXPECT_LT(_mbsicoll(bytes("abc"), bytes("ABD")), 0);
  EXPECT_EQ(_mbsicoll(nullptr, bytes("a")), _NLSCMPERROR);

  EXPECT_EQ(_wcsicmp(L"Repository", L"REPOSITORY"), 0);
  EXPECT_LT(_wcsicmp(L"a", L"B"), 0);
  EXPECT_LT(_wcsicmp(L"_", L"A"), 0);  // folded to lower case: '_' (0x5F) sorts before 'a' (0x61)
  EXPECT_EQ(_wcsicmp(L"\u00C9COLE", L"\u00E9cole"), 0);
  EXPECT_EQ(_wcsnicmp(L"HTTPS", L"http", 4), 0);
  // The fifth character compares S with the terminator of the shorter string.
  EXPECT_NE(_wcsnicmp(L"HTTPS", L"http", 5), 0);
  EXPECT_EQ(_wtoi(L"  -42abc"), -42);
  EXPECT_EQ(_wtoi(L"x1"), 0);
  // Overflow stops at the largest int instead of wrapping.
  EXPECT_EQ(_wtoi(L"99999999999"), INT32_MAX);
}

TEST(WideChars, LinguisticComparison) {
  EXPECT_EQ(CompareStringW(0x0409, NORM_IGNORECASE, L"Group", -1, L"GROUP", -1), CSTR_EQUAL);
  // Linguistic order puts lower case first, the reverse of the code points, where R (0x52)
  // precedes r (0x72).
  EXPECT_EQ(CompareStringW(0x0409, 0, L"Group", -1, L"GROUP", -1), CSTR_LESS_THAN);
  EXPECT_EQ(CompareStringW(0x0409, 0, L"e\u0301", -1, L"\u00E9", -1), CSTR_EQUAL);  // canonical equivalence
  EXPECT_EQ(CompareStringW(0x0409, NORM_IGNORENONSPACE, L"cote", -1, L"c\u00F4t\u00E9", -1), CSTR_EQUAL);
  EXPECT_EQ(CompareStringW(0x0407, 0, L"\u00E4", -1, L"b", -1), CSTR_LESS_THAN);
  EXPECT_EQ(CompareStringW(0x0409, NORM_IGNORESYMBOLS, L"co-op", -1, L"coop", -1), CSTR_EQUAL);
  // Explicit lengths end the comparison before the differing fourth character; -1 means
  // NUL-terminated.
  EXPECT_EQ(CompareStringW(0x0409, 0, L"abcX", 3, L"abcY", 3), CSTR_EQUAL);
  // 0 means failure, here for an unknown flag and below for a null string. It lies outside the
  // CSTR_ results, so it can't be mistaken for an order.
  EXPECT_EQ(CompareStringW(0x0409, 0x40000000, L"a", -1, L"a", -1), 0);
  EXPECT_EQ(CompareStringW(0x0409, 0, nullptr, -1, L"a", -1), 0);
  // The result is a plain -1, 0 or 1, not a CSTR_ value.
  EXPECT_EQ(lstrcmpiW(L"abc", L"ABD"), -1);
  EXPECT_EQ(lstrcmpiW(L"ABC", L"abc"), 0);
}

// In a wide format %s means a wide string and %S a narrow one; a narrow format swaps the two, as
// the last check shows. The l of %ld is dropped because LONG has 32 bits, while long is wider on
// this platform.
TEST(MsFormat, TranslatesMicrosoftForms) {
  struct Case {
    const wchar_t* ms;
    const wchar_t* glibc;
  } wide[] = {
      {L"%s and %S", L"%ls and %s"},   {L"%I64d/%I64u", L"%lld/%llu"}, {L"%ld %lu %lx", L"%d %u %x"},
      {L"%hs %ls %ws", L"%s %ls %ls"}, {L"%-10.3s", L"%-10.3ls"},    {L"%c%C", L"%lc%c"},
      {L"100%%", L"100%%"},            {L"%Iu", L"%zu"},            {L"%I32d", L"%d"},
      {L"%5.2f %p", L"%5.2f %p"},      {L"trailing %", L"trailing %"},
  };
  for (const Case& c : wide) EXPECT_EQ(hv::TranslateMsFormat(c.ms), c.glibc) << c.ms;
  EXPECT_EQ(hv::TranslateMsFormat(std::string_view("%s %S %I64d")), "%s %ls %lld");
}

TEST(MsFormat, FormatsWithMicrosoftMeaning) {
  EXPECT_EQ(hv::FormatMs(L"%d-%02d-%02dT%02d:%02d:%02dZ", 2009, 3, 5, 8, 4, 9), L"2009-03-05T08:04:09Z");
  EXPECT_EQ(hv::FormatMs(L"%s, %02d %s", L"Thu", 5, L"Mar"), L"Thu, 05 Mar");
  EXPECT_EQ(hv::FormatMs(L"0x%06x", 255), L"0x0000ff");
  EXPECT_EQ(hv::FormatMs(L"%I64d|%I64u", -9000000000LL, 18000000000ULL), L"-9000000000|18000000000");
  EXPECT_EQ(hv::FormatMs(L"%ld", LONG(-5)), L"-5");
  EXPECT_EQ(hv::FormatMs(L"[%S]", "caf\xE9"), L"[caf\u00E9]");  // narrow through the ANSI code page
  // The precision cuts "xyz" to two characters before the width pads it to six.
  EXPECT_EQ(hv::FormatMs(L"[%-6s][%6.2s]", L"ab", L"xyz"), L"[ab    ][    xy]");
  // The star takes 4 as the width, so 7 is the number printed.
  EXPECT_EQ(hv::FormatMs(L"%*d|%c", 4, 7, L'\u00E9'), L"   7|\u00E9");
  EXPECT_EQ(hv::FormatMs("%s=%S (%I64u)", "k", L"\u00E9", 5ULL), "k=\xE9 (5)");
  wchar_t buf[1024];
  EXPECT_EQ(wsprintfW(buf, L"%s-%d", L"v", 8), 3);
  EXPECT_STREQ(buf, L"v-8");
}

TEST(MsFormat, ScansWithMicrosoftMeaning) {
  short y = 0, d = 0, h = 0, mi = 0, s = 0;
  wchar_t day[4] = {}, mon[4] = {};
  // The width of 3 keeps each name within its four-element array, terminator included. The h sizes
  // match the short variables.
  EXPECT_EQ(hv::ScanMs(L"Sun, 06 Nov 1994 08:49:37", L"%03s, %02hd %03s %04hd %02hd:%02hd:%02hd", day, &d, mon, &y,
                       &h, &mi, &s),
            7);
  EXPECT_STREQ(day, L"Sun");
  EXPECT_STREQ(mon, L"Nov");
  EXPECT_EQ(y, 1994);
  EXPECT_EQ(s, 37);
  long long big = 0;
  EXPECT_EQ(hv::ScanMs(L"-9000000000", L"%I64d", &big), 1);
  EXPECT_EQ(big, -9000000000LL);
  LONG small = 0;
  // Storing a full long here would write past the end of the 32-bit variable.
  EXPECT_EQ(hv::ScanMs("123", "%ld", &small), 1);  // 32-bit store
  EXPECT_EQ(small, 123);
}

TEST(Utf16Le, RoundTripsAndLoneSurrogates) {
  std::wstring text = L"A\u00E9\U0001F600";
  std::string bytes = hv::ToUtf16Le(text);
  // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give 0xD83D and its lower ten,
  // 0x200, give 0xDE00, each stored low byte first. The explicit size of 8 is needed because the
  // literal contains NUL bytes.
  EXPECT_EQ(bytes, std::string("A\0\xE9\0\x3D\xD8\x00\xDE", 8));
  // Counts UTF-16 units: the emoji is one wchar_t here but takes two of them.
  EXPECT_EQ(hv::Utf16Length(text), 4u);
  EXPECT_EQ(hv::FromUtf16Le(bytes.data(), bytes.size()), text);
  EXPECT_EQ(hv::FromUtf16Le(bytes.data(), bytes.size() - 1), L"A\u00E9\xD83D");  // odd byte dropped, lone kept
  std::wstring out;
  // 0xDC00 is a low surrogate with no high one before it, which only the strict form refuses.
  EXPECT_FALSE(hv::FromUtf16LeStrict("\x00\xDC" "a\0", 4, out));
  EXPECT_TRUE(hv::FromUtf16LeStrict(bytes.data(), bytes.size(), out));
  EXPECT_EQ(out, text);
  // Encoding replaces a lone surrogate with U+FFFD, while the lenient decoder keeps one, so such
  // text does not survive a round trip.
  EXPECT_EQ(hv::ToUtf16Le(std::wstring(1, wchar_t(0xD800))), std::string("\xFD\xFF", 2));
}
}  // namespace
