/*
 * Checks the helpers that tell a SID text from other text, turn SIDs into account names and back,
 * find an account in a list, and decide whether a text may go into a header. The lookup tests
 * write a small account table to a temporary directory and name it in HV_ACCOUNT_TABLE. That
 * variable belongs to the whole process, so it is set before the first lookup and removed at the
 * end of each such test.
 */
#include "security/sid_strings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "hvtesting/temp_dir.h"
#include "globalmem.h"
#include "sddl.h"
#include "wintypes.h"
#include "winsecurity.h"

namespace repoclient {
namespace {

TEST(SidStringsTest, ShapeOfASidText) {
  // Only the form counts: S-1-5 passes without a sub-authority, while S-1- and S-1--1 fail because
  // a number is missing. The leading S must be upper case here.
  struct Case {
    const wchar_t* text;
    bool sid;
  } cases[] = {
      {L"S-1-5-21-1-2-3", true}, {L"S-1-5", true},   {L"S-1-0-0", true}, {L"S-1-", false},
      {L"S-1-55-1", true},       {L"s-1-5-1", false}, {L"S-2-5-1", false}, {L"", false},
      {L"S-1-x-1", false},       {nullptr, false},    {L"S-1-16-12288", true}, {L"S-1-16", true},
      {L"S-1-5x-1", false},      {L"S-1--1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSidString(c.text), c.sid) << (c.text ? c.text : L"(null)");
}

TEST(SidStringsTest, AccountNameFromTheAccountTable) {
  hv::test::TempDir dir;
  auto table = dir.path() / "accounts";
  std::ofstream(table) << "S-1-5-21-7-8-9-1001 user Corp\\jdoe\n"
                          "S-1-5-21-7-8-9-1002 user plain\n";
  ::setenv("HV_ACCOUNT_TABLE", table.c_str(), 1);
  // The table holds Corp\jdoe, yet the name comes back in upper case; a SID without a row gives an
  // empty text, not an exception.
  EXPECT_EQ(SidStringToAccountName(L"S-1-5-21-7-8-9-1001"), L"CORP\\JDOE");
  EXPECT_EQ(SidStringToAccountName(L"S-1-5-21-7-8-9-1002"), L"PLAIN");
  EXPECT_EQ(SidStringToAccountName(L"S-1-5-21-7-8-9-1003"), L"");
  // The null authority names no account; the local system does.
  EXPECT_EQ(SidStringToAccountName(L"S-1-0-0"), L"");
  EXPECT_EQ(SidStringToAccountName(L"S-1-5-18"), L"NT AUTHORITY\\SYSTEM");
  EXPECT_EQ(SidStringToAccountName(L"not a sid"), L"");
  EXPECT_EQ(SidStringToAccountName(nullptr), L"");
  ::unsetenv("HV_ACCOUNT_TABLE");
}

TEST(SidStringsTest, NullAuthority) {
  // The authority decides, not the sub-authority: S-1-1-0 ends in 0 but has authority 1, and S-1-0
  // is null with no sub-authority at all.
  for (const auto& [text, null] : {std::pair{L"S-1-0-0", true}, std::pair{L"S-1-5-18", false},
                                   std::pair{L"S-1-1-0", false}, std::pair{L"S-1-0", true}}) {
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(text, &sid)) << text;
    EXPECT_EQ(IsNullAuthoritySid(sid), null) << text;
    // The conversion allocates the SID, and its caller must free it with LocalFree.
    LocalFree(sid);
  }
}

TEST(SidStringsTest, AccountNamesToSidTexts) {
  hv::test::TempDir dir;
  auto table = dir.path() / "accounts";
  std::ofstream(table) << "S-1-5-21-7-8-9-1001 user Corp\\jdoe\n"
                          "S-1-5-21-7-8-9-1005 computer Corp\\box\n";
  ::setenv("HV_ACCOUNT_TABLE", table.c_str(), 1);
  struct Case {
    const wchar_t* name;
    const wchar_t* sid;
  } cases[] = {
      {L"corp\\JDOE", L"S-1-5-21-7-8-9-1001"},
      {L"BUILTIN\\Administrators", L"S-1-5-32-544"},  // an alias
      {L"jdoe", L""},                                   // no domain: not looked up
      {L"CORP\\box", L""},                             // not an account type
      {L"CORP\\nobody", L""},
      {L"", L""},
      {nullptr, L""},
  };
  for (const Case& c : cases) EXPECT_EQ(AccountNameToSidString(c.name), c.sid) << (c.name ? c.name : L"(null)");
  ::unsetenv("HV_ACCOUNT_TABLE");
}

TEST(SidStringsTest, DomainAccountsFoundInEitherForm) {
  hv::test::TempDir dir;
  auto table = dir.path() / "accounts";
  std::ofstream(table) << "S-1-5-21-7-8-9-1001 user Corp\\jdoe\n";
  ::setenv("HV_ACCOUNT_TABLE", table.c_str(), 1);
  // The match sits second in both lists, so an answer of 1 can't be mistaken for a default of 0.
  // Both differ in case from what is asked.
  const std::vector<std::wstring> bySid = {L"S-1-5-21-7-8-9-1000", L"s-1-5-21-7-8-9-1001"};
  const std::vector<std::wstring> byName = {L"CORP\\OTHER", L"corp\\jdoe"};
  EXPECT_EQ(FindDomainAccount(L"Corp\\JDoe", bySid), 1u);
  EXPECT_EQ(FindDomainAccount(L"S-1-5-21-7-8-9-1001", byName), 1u);
  // Not found is the size of the list, hence 0 for an empty one.
  EXPECT_EQ(FindDomainAccount(L"S-1-5-21-7-8-9-1001", {}), 0u);
  // A SID nobody has is still found by its own text.
  EXPECT_EQ(FindDomainAccount(L"S-1-5-21-7-8-9-4242", {L"x", L"S-1-5-21-7-8-9-4242"}), 1u);
  EXPECT_EQ(FindDomainAccount(L"S-1-5-21-7-8-9-4242", byName), byName.size());
  // A name that can't be resolved throws, unlike an unknown SID.
  for (const wchar_t* unknown : {L"CORP\\nobody", L"jdoe"}) {
    try {
      FindDomainAccount(unknown, {});
      ADD_FAILURE() << "found " << unknown;
    } catch (HRESULT code) {
      EXPECT_EQ(code, static_cast<HRESULT>(0x80040460u));
    }
  }
  ::unsetenv("HV_ACCOUNT_TABLE");
}

TEST(SidStringsTest, HeaderSafeTexts) {
  // Letters beyond ASCII pass; control characters, tab and 0x7f included, don't.
  EXPECT_TRUE(IsHeaderSafeText(L"CORP\\J\u00f6rg"));
  EXPECT_TRUE(IsHeaderSafeText(L""));
  for (const wchar_t* unsafe : {L"bob\r\nX-HV-Admin: 1", L"bob\n", L"a\tb", L"\x7f"})
    EXPECT_FALSE(IsHeaderSafeText(unsafe)) << unsafe;
}

}  // namespace
}  // namespace repoclient
