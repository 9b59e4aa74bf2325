/*
 * Checks the string helpers with small tables of input and expected output. Replacement moves
 * forward past the text it has inserted, so it ends even when the new text contains the old. The
 * search compares without case for ASCII letters only and takes a length and a start position;
 * both kinds of replacement leave the text alone when the search text is empty.
 */
#include "protocol/string_replace.h"

#include <gtest/gtest.h>

namespace repoclient {
namespace {

TEST(ReplaceAll, NeverSearchesInsertedText) {
  struct Case {
    const wchar_t *text, *find, *with, *out;
  } cases[] = {
      {L"aaa", L"a", L"aa", L"aaaaaa"},
      {L"a.b.c", L".", L"", L"abc"},
      {L"xyz", L"", L"Q", L"xyz"},
      {L"abab", L"ab", L"b", L"bb"},
      {L"AbA", L"a", L"x", L"AbA"},
  };
  for (const auto& c : cases) {
    std::wstring text = c.text;
    ReplaceAll(text, c.find, c.with);
    EXPECT_EQ(text, c.out) << c.text;
  }
}

TEST(FindNoCase, FoldsOnlyAsciiLetters) {
  std::wstring text = L"Caf\u00c9 Host";
  EXPECT_EQ(FindNoCase(text, L"host", 4, 0), 5u);
  EXPECT_EQ(FindNoCase(text, L"caf\u00e9", 4, 0), std::wstring::npos);  // E-acute is compared exactly
  EXPECT_EQ(FindNoCase(text, L"CAF\u00c9", 4, 0), 0u);
  EXPECT_EQ(FindNoCase(text, L"h", 1, 6), std::wstring::npos);
  EXPECT_EQ(FindNoCase(text, L"", 0, 3), 3u);
  // An empty search text is found at any start up to and including the end; one position further
  // is out of range.
  EXPECT_EQ(FindNoCase(text, L"", 0, text.size()), text.size());
  EXPECT_EQ(FindNoCase(text, L"", 0, text.size() + 1), std::wstring::npos);
  EXPECT_EQ(FindNoCase(text, L"HOSTS", 5, 5), std::wstring::npos);
  EXPECT_EQ(FindNoCase(text, L"t", 1, text.size()), std::wstring::npos);
  EXPECT_EQ(FindNoCase(L"[a]", L"[A]", 3, 0), 0u);
  // The codes of '{' and '[' differ by the same single bit as a letter's two cases, so folding by
  // that bit alone would wrongly match them.
  EXPECT_EQ(FindNoCase(L"{", L"[", 1, 0), std::wstring::npos);  // '{' is not a letter
}

TEST(ReplaceAllNoCase, ReplacesEveryHitOnce) {
  std::wstring text = L"Server=A;server=B;SERVER=C";
  ReplaceAllNoCase(text, L"server=", L"Server=server=");
  EXPECT_EQ(text, L"Server=server=A;Server=server=B;Server=server=C");
  std::wstring unchanged = L"abc";
  ReplaceAllNoCase(unchanged, L"", L"x");
  EXPECT_EQ(unchanged, L"abc");
}

}  // namespace
}  // namespace repoclient
