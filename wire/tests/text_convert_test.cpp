/*
 * Checks the conversions between wide strings and UTF-8 in both directions. Table cases compare
 * exact bytes, and the refused forms are listed one by one. Conversions report success as a bool
 * and fill an output argument, so the tests look at both, also after a failure. The pointer forms
 * end at the first NUL, while the string_view form converts the full length.
 */
#include "wire/text_convert.h"

#include <gtest/gtest.h>

namespace repoclient {
namespace {

// Takes ints because a braced list of char would reject constants such as 0xC3 as narrowing where
// char is signed.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

TEST(WideToUtf8, EncodesEveryLengthAndJoinsSurrogatePairs) {
  struct Case {
    std::wstring in;
    std::string out;
  } cases[] = {
      {L"A", "A"},
      {L"\u00e9", Bytes({0xC3, 0xA9})},
      {L"\u20ac", Bytes({0xE2, 0x82, 0xAC})},
      {std::wstring(1, wchar_t(0x1F600)), Bytes({0xF0, 0x9F, 0x98, 0x80})},
      {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, Bytes({0xF0, 0x9F, 0x98, 0x80})},
  };
  for (const auto& c : cases) {
    // The old content shows that a conversion replaces the output instead of appending to it.
    std::string out = "stale";
    EXPECT_TRUE(WideToUtf8(c.in.c_str(), out));
    EXPECT_EQ(out, c.out);
  }
}

TEST(WideToUtf8, FailsOnLoneSurrogatesKeepingThePrefix) {
  // A high surrogate followed by "c", a low one with no high before it, and the value just past
  // U+10FFFF.
  for (wchar_t bad : {wchar_t(0xD83D), wchar_t(0xDE00), wchar_t(0x110000)}) {
    std::wstring in = L"ab";
    in.push_back(bad);
    in += L"c";
    std::string out;
    EXPECT_FALSE(WideToUtf8(in.c_str(), out)) << std::hex << static_cast<uint32_t>(bad);
    EXPECT_EQ(out, "ab");
  }
  std::string out = "x";
  EXPECT_TRUE(WideToUtf8(static_cast<const wchar_t*>(nullptr), out));
  EXPECT_EQ(out, "");
}

TEST(Utf8ToWide, RejectsMalformedAndOverlongForms) {
  // C0 80, E0 80 80 and F0 8F BF BF are overlong, ED A0 80 is a surrogate, EF BF BE is U+FFFE, and
  // F4 90 80 80 would be 0x110000.
  for (const std::string& bad : {Bytes({0xC0, 0x80}), Bytes({0xE0, 0x80, 0x80}), Bytes({0xED, 0xA0, 0x80}),
                                 Bytes({0xEF, 0xBF, 0xBE}), Bytes({0xF4, 0x90, 0x80, 0x80}), Bytes({0x80}),
                                 Bytes({0xF0, 0x8F, 0xBF, 0xBF}), Bytes({0xC3}), Bytes({0xE2, 0x82}),
                                 Bytes({0xC3, 0x41}), Bytes({0xF5, 0x80, 0x80, 0x80})}) {
    std::wstring out;
    EXPECT_FALSE(Utf8ToWide(bad.c_str(), out)) << testing::PrintToString(bad);
  }
  std::wstring out;
  EXPECT_TRUE(Utf8ToWide(Bytes({0xF0, 0x9F, 0x98, 0x80}).c_str(), out));
  EXPECT_EQ(out, std::wstring(1, wchar_t(0x1F600)));
}

TEST(Utf8ToWide, StopsAtNulInThePointerFormsOnly) {
  std::string withNul("a\0b", 3);
  std::wstring out;
  EXPECT_TRUE(Utf8StringToWide(withNul, out));
  EXPECT_EQ(out, L"a");
  EXPECT_TRUE(Utf8ToWide(std::string_view(withNul), out));
  EXPECT_EQ(out, std::wstring(L"a\0b", 3));
  std::string narrow;
  std::wstring wideWithNul(L"x\0y", 3);
  EXPECT_TRUE(WideToUtf8(wideWithNul.c_str(), narrow));
  EXPECT_EQ(narrow, "x");
}

TEST(WideToUtf8Buffer, GivesTerminatedCopyAndSize) {
  uint8_t* bytes = nullptr;
  size_t count = 0;
  EXPECT_TRUE(WideToUtf8Buffer(L"user:p\u00e4ss", &bytes, &count));
  ASSERT_NE(bytes, nullptr);
  // Six bytes for "user:p", two for the a-umlaut, two for "ss" and one for the terminator.
  EXPECT_EQ(count, 11u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes)), "user:p\xC3\xA4ss");
  // The buffer belongs to the caller and is released with the array form of delete.
  delete[] bytes;
}

}  // namespace
}  // namespace repoclient
