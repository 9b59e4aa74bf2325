/*
 * Exercises the BSTR functions on strings, null pointers, raw bytes and oversized lengths. Strings
 * are made by the SysAllocString family, measured by the two length functions and compared through
 * hv::BstrView, which takes its length from the BSTR and so sees embedded NULs.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "oleauto.h"

namespace {
TEST(Bstr, LengthPrefixHoldsBytesAndStringIsTerminated) {
  BSTR b = SysAllocString(L"abc");
  ASSERT_NE(b, nullptr);
  uint32_t prefix;
  // The byte count lives in the four bytes just before the pointer; memcpy reads it without
  // assuming alignment.
  std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
  EXPECT_EQ(prefix, 3 * sizeof(wchar_t));
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(SysStringByteLen(b), 3 * sizeof(wchar_t));
  EXPECT_EQ(b[3], L'\0');
  SysFreeString(b);
}

TEST(Bstr, NullReadsAsEmpty) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  EXPECT_TRUE(hv::BstrView(nullptr).empty());
  SysFreeString(nullptr);
}

TEST(Bstr, LenKeepsEmbeddedNulsAndNullSourceGivesZeros) {
  const wchar_t src[] = {L'a', L'\0', L'b'};
  BSTR b = SysAllocStringLen(src, 3);
  EXPECT_EQ(hv::BstrView(b), std::wstring_view(src, 3));
  BSTR z = SysAllocStringLen(nullptr, 4);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(SysStringLen(z), 4u);
  // Runs to index 4 inclusive, so the terminator behind the four characters is checked too.
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(z[i], L'\0');
  SysFreeString(b);
  SysFreeString(z);
}

TEST(Bstr, ByteLenAllowsOddLengths) {
  BSTR b = SysAllocStringByteLen("hello", 5);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringByteLen(b), 5u);
  // Characters are counted rounding down: 5 bytes / 4 bytes per wchar_t = 1.
  EXPECT_EQ(SysStringLen(b), 1u);
  EXPECT_EQ(std::memcmp(b, "hello", 5), 0);
  // Everything behind the bytes up to and including the next character is zero.
  EXPECT_EQ(reinterpret_cast<char*>(b)[5], 0);
  EXPECT_EQ(b[SysStringLen(b) + 1], L'\0');
  SysFreeString(b);
  BSTR e = SysAllocStringByteLen(nullptr, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(SysStringByteLen(e), 0u);
  SysFreeString(e);
}

TEST(Bstr, ReAllocAcceptsItsOwnCharacters) {
  BSTR b = SysAllocString(L"hello world");
  // The source points into the string being replaced, so its characters must be copied before the
  // old block goes.
  ASSERT_TRUE(SysReAllocString(&b, b + 6));
  EXPECT_EQ(hv::BstrView(b), L"world");
  ASSERT_TRUE(SysReAllocStringLen(&b, b, 3));
  EXPECT_EQ(hv::BstrView(b), L"wor");
  ASSERT_TRUE(SysReAllocString(&b, nullptr));
  EXPECT_EQ(b, nullptr);
  EXPECT_FALSE(SysReAllocString(nullptr, L"x"));
}

TEST(Bstr, RefusesLengthsBeyondThePrefix) {
  // 0x40000000 characters of 4 bytes make 2^32 bytes, one more than a 32-bit prefix can hold.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x40000000u), nullptr);
  EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
}
}  // namespace
