/*
 * Checks MultiByteToWideChar and WideCharToMultiByte for Windows-1252, for valid and malformed
 * UTF-8 and for several other code pages, along with their buffer and error rules. ToWide and
 * ToBytes call twice, first for the length and then for the text, and pass explicit lengths so
 * that no NUL joins the result. Checks of return values, default characters or the last error call
 * the functions directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "winbase.h"
#include "winerror.h"
#include "winnls.h"

namespace {
std::wstring ToWide(UINT cp, const std::string& bytes, DWORD flags = 0) {
  int n = MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  // A failed call returns 0, so failure shows up as an empty string.
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (n > 0) MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
  return out;
}

std::string ToBytes(UINT cp, const std::wstring& text, DWORD flags = 0) {
  int n = WideCharToMultiByte(cp, flags, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  if (n > 0) WideCharToMultiByte(cp, flags, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

TEST(CodePages, Windows1252HighRangeRoundTrips) {
  std::string all;
  // Starting at 1 leaves out NUL, so there are 255 characters and byte b sits at index b - 1.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  for (UINT cp : {CP_ACP, CP_THREAD_ACP, 1252u}) {
    std::wstring wide = ToWide(cp, all, MB_ERR_INVALID_CHARS);
    ASSERT_EQ(wide.size(), 255u);
    EXPECT_EQ(wide[0x80 - 1], L'\u20AC');
    EXPECT_EQ(wide[0x81 - 1], L'\u0081');  // undefined bytes map to C1 controls
    EXPECT_EQ(wide[0x8A - 1], L'\u0160');
    EXPECT_EQ(wide[0x9F - 1], L'\u0178');
    EXPECT_EQ(wide[0xE9 - 1], L'\u00E9');
    EXPECT_EQ(ToBytes(cp, wide), all);
  }
  EXPECT_EQ(GetACP(), 1252u);
}

TEST(CodePages, Windows1252DefaultCharacter) {
  // Neither U+0101 nor U+4E2D exists in 1252. The first must become the default character, not a
  // similar plain "a".
  std::wstring text = L"a\u0101\u4E2Db";
  BOOL used = FALSE;
  char out[8] = {};
  int n = WideCharToMultiByte(1252, 0, text.c_str(), -1, out, sizeof out, "#", &used);
  // Length -1 includes the NUL: four characters and the terminator.
  EXPECT_EQ(n, 5);
  EXPECT_STREQ(out, "a##b");
  EXPECT_TRUE(used);
  n = WideCharToMultiByte(CP_ACP, 0, L"plain", -1, out, sizeof out, nullptr, &used);
  EXPECT_EQ(n, 6);
  // The flag was TRUE from the call before, so this shows that a clean conversion resets it.
  EXPECT_FALSE(used);
  // Without a default character from the caller, "?" is used.
  EXPECT_EQ(ToBytes(CP_ACP, L"x\u4E2D"), "x?");
}

TEST(CodePages, Utf8RoundTripAndSupplementaryCharacters) {
  std::wstring text = L"\u00E9\u20AC\U0001F600z";
  std::string utf8 = ToBytes(CP_UTF8, text);
  // The four characters take 2, 3, 4 and 1 bytes, so each UTF-8 length is covered.
  EXPECT_EQ(utf8, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
  EXPECT_EQ(ToWide(CP_UTF8, utf8, MB_ERR_INVALID_CHARS), text);
  // A pair stored as two wide units is one character.
  std::wstring pair = {wchar_t(0xD83D), wchar_t(0xDE00)};
  EXPECT_EQ(ToBytes(CP_UTF8, pair), "\xF0\x9F\x98\x80");
}

TEST(CodePages, InvalidUtf8) {
  // The number of U+FFFD matters. A sequence that starts correctly and breaks off, such as E2 82,
  // gives one for the whole. If the second byte is already impossible, as in an overlong form (E0
  // 80), a surrogate (ED A0) or a value above U+10FFFF (F4 90), each byte gives its own.
  struct Case {
    const char* bytes;
    const wchar_t* lenient;
  } cases[] = {
      {"\xC0\x80", L"\uFFFD\uFFFD"},         {"\xE0\x80\x80", L"\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"}, {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\x80", L"\uFFFD"},                   {"a\xE2\x82", L"a\uFFFD"},
      {"\xF0\x9F\x98z", L"\uFFFDz"},           {"\xFF", L"\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToWide(CP_UTF8, c.bytes), c.lenient) << c.bytes;
    wchar_t out[16];
    // Clears the error left by the previous case, which would otherwise satisfy the check below.
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes, -1, out, 16), 0) << c.bytes;
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  }
  // Built from numbers because a literal cannot contain a lone surrogate.
  std::wstring lone = {L'a', wchar_t(0xDC00)};
  EXPECT_EQ(ToBytes(CP_UTF8, lone), "a\xEF\xBF\xBD");
  char out[16];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone.data(), 2, out, 16, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST(CodePages, BufferProtocol) {
  wchar_t wide[4];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0), 4);  // the NUL counts
  // Seven characters with the NUL do not fit in 4, and the call fails instead of returning a
  // shortened text.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcdef", -1, wide, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 4), 4);
  EXPECT_STREQ(wide, L"abc");
  // In turn: no input, zero length, a flag UTF-8 does not take, an unknown code page, and two
  // flags that contradict each other.
  struct Bad {
    UINT cp;
    DWORD flags;
    const char* in;
    int inLen;
    DWORD error;
  } bad[] = {
      {CP_UTF8, 0, nullptr, -1, ERROR_INVALID_PARAMETER}, {CP_UTF8, 0, "a", 0, ERROR_INVALID_PARAMETER},
      {CP_UTF8, MB_PRECOMPOSED, "a", 1, ERROR_INVALID_FLAGS}, {4242, 0, "a", 1, ERROR_INVALID_PARAMETER},
      {1252, MB_PRECOMPOSED | MB_COMPOSITE, "a", 1, ERROR_INVALID_FLAGS},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(MultiByteToWideChar(b.cp, b.flags, b.in, b.inLen, wide, 4), 0);
    EXPECT_EQ(GetLastError(), b.error) << b.cp;
  }
  char narrow[8];
  BOOL used;
  // Merely passing the pointer for the used flag is the error here.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"a", 1, narrow, 8, nullptr, &used), 0);  // no default for UTF-8
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CodePages, OtherCodePagesGoThroughIcu) {
  EXPECT_EQ(ToWide(1251, "\xC0\xE1"), L"\u0410\u0431");
  EXPECT_EQ(ToBytes(1251, L"\u0410\u0431"), "\xC0\xE1");
  EXPECT_EQ(ToWide(932, "\x82\xA0"), L"\u3042");  // Shift-JIS hiragana a
  EXPECT_EQ(ToBytes(936, L"\u4E2D"), "\xD6\xD0");
  // Byte 0x82 is U+00E9 in OEM pages such as 437 but a low quotation mark in 1252, so this tells
  // the two defaults apart.
  EXPECT_EQ(ToWide(CP_OEMCP, "\x82"), L"\u00E9");
  EXPECT_TRUE(IsValidCodePage(1250));
  EXPECT_TRUE(IsValidCodePage(CP_UTF8));
  EXPECT_FALSE(IsValidCodePage(4242));
  BOOL used = FALSE;
  char out[4];
  // The default character and its flag must work here as they do for 1252. The explicit length 1
  // adds no NUL, so just out[0] is compared.
  EXPECT_EQ(WideCharToMultiByte(1251, 0, L"\u4E2D", 1, out, 4, "*", &used), 1);
  EXPECT_EQ(out[0], '*');
  EXPECT_TRUE(used);
}
}  // namespace
