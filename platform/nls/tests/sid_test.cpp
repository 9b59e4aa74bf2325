/*
 * Exercises security identifiers in their text and binary forms. Text is parsed into an allocated
 * SID, printed back in canonical form or refused with a definite error. The binary test reads the
 * parsed bytes through the accessors, then damages a copy one field at a time to see which calls
 * refuse it. SIDs and strings from the converters are released with LocalFree, the one from
 * AllocateAndInitializeSid with FreeSid.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "winbase.h"
#include "globalmem.h"
#include "sddl.h"
#include "winerror.h"

namespace {
// Returns the canonical spelling, or a marker when the text is refused, so both outcomes compare
// as strings.
std::wstring RoundTrip(const wchar_t* text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(text, &sid)) return L"<invalid>";
  LPWSTR back = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidW(sid, &back));
  std::wstring out = back ? back : L"";
  LocalFree(back);
  LocalFree(sid);
  return out;
}

// An authority below 2^32 prints in decimal, a larger one as 12 hex digits: 0xFF becomes 255,
// while 4294967296 becomes 0x000100000000.
TEST(Sid, TextRoundTrips) {
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"S-1-5-32-544", L"S-1-5-32-544"},
      {L"S-1-0-0", L"S-1-0-0"},
      {L"S-1-5", L"S-1-5"},
      {L"s-1-1-0", L"S-1-1-0"},
      {L"S-1-5-21-3623811015-3361044348-30300820-1013", L"S-1-5-21-3623811015-3361044348-30300820-1013"},
      {L"S-1-9-12246189-1-2-3-4-4294967295", L"S-1-9-12246189-1-2-3-4-4294967295"},
      {L"S-1-0x0000000000FF-1", L"S-1-255-1"},
      {L"S-1-0x112233445566-7", L"S-1-0x112233445566-7"},
      {L"S-1-4294967296-1", L"S-1-0x000100000000-1"},
      {L"S-1-5-0x10", L"S-1-5-16"},
      {L"S-1-16-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", L"S-1-16-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundTrip(c.in), c.out) << c.in;
}

// Several rows sit one past a limit: 2^32 for a sub-authority, 2^48 for the six-byte authority,
// and 16 sub-authorities where 15 are allowed.
TEST(Sid, MalformedTextIsInvalidSid) {
  const wchar_t* bad[] = {
      L"",           L"S",           L"S-",          L"S-1",            L"S-1-",        L"S-2-5-32",
      L"X-1-5",      L"S-1-5-",      L"S-1--5",      L"S-1-5--32",      L"S-1-5-32-",   L"S-1-5-4294967296",
      L"S-1-5- 32",  L"S-1-5-+32",   L"S-1-5--1",    L"S-1-5-32x",      L"S-1-0x",      L"S-1-0x1000000000000",
      L"S-1-281474976710656", L"S-1-5-0xG",
      L"S-1-16-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",  // 16 sub-authorities
      L" S-1-5",      L"S-1-5 ",      L"S-1-99999999999999999999999",
  };
  for (const wchar_t* text : bad) {
    // Starts from a non-null value, so the null check below proves that a failure clears the
    // output.
    PSID sid = reinterpret_cast<PSID>(1);
    SetLastError(0);
    EXPECT_FALSE(ConvertStringSidToSidW(text, &sid)) << text;
    EXPECT_EQ(sid, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID) << text;
  }
  PSID sid;
  EXPECT_FALSE(ConvertStringSidToSidW(nullptr, &sid));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Sid, BinaryLayoutAndAccessors) {
  PSID sid = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-9-12246189-1-2-3-4-5", &sid));
  const BYTE* b = static_cast<const BYTE*>(sid);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 6);
  // The authority is stored with its high byte first, unlike the sub-authorities.
  const BYTE authority[6] = {0, 0, 0, 0, 0, 9};
  EXPECT_EQ(std::memcmp(GetSidIdentifierAuthority(sid)->Value, authority, 6), 0);
  EXPECT_EQ(*GetSidSubAuthorityCount(sid), 6);
  EXPECT_EQ(*GetSidSubAuthority(sid, 0), 0xBADCADu);
  EXPECT_EQ(*GetSidSubAuthority(sid, 5), 5u);
  // Eight bytes of header and six sub-authorities of four bytes: 8 + 6 * 4 = 32.
  EXPECT_EQ(GetLengthSid(sid), 32u);
  EXPECT_TRUE(IsValidSid(sid));
  EXPECT_TRUE(hv::IsValidSidBytes(sid, 32));
  EXPECT_FALSE(hv::IsValidSidBytes(sid, 31));  // short by one byte: an over-read
  // A longer buffer is refused as well: the size must match the sub-authority count exactly.
  EXPECT_FALSE(hv::IsValidSidBytes(sid, 36));
  EXPECT_FALSE(hv::IsValidSidBytes(sid, 4));

  BYTE copy[SECURITY_MAX_SID_SIZE];
  EXPECT_FALSE(CopySid(31, copy, sid));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(CopySid(sizeof copy, copy, sid));
  EXPECT_TRUE(EqualSid(copy, sid));
  // Byte 8 starts the first sub-authority, so the copy stays well formed but differs in value.
  copy[8] ^= 1;
  EXPECT_FALSE(EqualSid(copy, sid));
  copy[0] = 2;  // wrong revision
  EXPECT_FALSE(IsValidSid(copy));
  EXPECT_EQ(GetLengthSid(copy), 0u);
  LPWSTR text = nullptr;
  EXPECT_FALSE(ConvertSidToStringSidW(copy, &text));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
  EXPECT_EQ(text, nullptr);
  // Restores the revision, so that only the count can fail the next check.
  copy[0] = 1;
  copy[1] = 16;  // too many sub-authorities
  EXPECT_FALSE(IsValidSid(copy));
  EXPECT_FALSE(IsValidSid(nullptr));
  LocalFree(sid);

  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  // Only the first two sub-authorities count; the remaining arguments are placeholders.
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                       0, 0, &admins));
  ASSERT_TRUE(ConvertSidToStringSidW(admins, &text));
  EXPECT_STREQ(text, L"S-1-5-32-544");
  LocalFree(text);
  EXPECT_EQ(FreeSid(admins), nullptr);
}
}  // namespace
