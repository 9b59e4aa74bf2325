/*
 * Checks the exchange of slashes and backslashes in paths, the rules for a single entry name, and
 * the ICU self-test.
 */
#include "protocol/path_names.h"

#include <gtest/gtest.h>

#include "protocol/error_codes.h"

namespace repoclient {
namespace {

TEST(SwapPathSeparators, ExchangesBothWays) {
  EXPECT_EQ(SwapPathSeparators(L"\\a/b\\"), L"/a\\b/");
  EXPECT_EQ(SwapPathSeparators(SwapPathSeparators(L"\\a/b\\").c_str()), L"\\a/b\\");
  // Null is accepted and gives an empty string.
  EXPECT_EQ(SwapPathSeparators(static_cast<const wchar_t*>(nullptr)), L"");
}

// A name that breaks two rules reports the one checked first, so the order of the checks is part
// of the result. The limit is 255 characters; a forward slash, a leading space and a final dot
// after other text are allowed, while "." and ".." are not.
TEST(ValidateEntryName, ChecksInOrder) {
  struct Case {
    std::wstring name;
    HRESULT hr;
  } cases[] = {
      {L"a.", S_OK},
      {L" a", S_OK},
      {L"a/b", S_OK},
      {std::wstring(255, L'n'), S_OK},
      {L"\u00e9t\u00e9", S_OK},
      {L"a ", kHrServerInvalidObjectName},
      {L"..", kHrServerInvalidObjectName},
      {L".", kHrServerInvalidObjectName},
      {L"a\\b", kHrServerInvalidObjectName},
      {L"a\tb", kHrServerInvalidObjectName},
      {L"a\u0085", kHrServerInvalidObjectName},
      {L"", kHrServerInvalidObjectName},
      {std::wstring(256, L'n'), kHrServerOutOfRange},
      {std::wstring(255, L'n') + L"\\", kHrServerInvalidObjectName},  // bad character before the length
      {std::wstring(256, L' '), kHrServerOutOfRange},                  // length before the trailing space
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateEntryName(c.name.c_str()), c.hr) << testing::PrintToString(c.name);
  // Null gets the same code as the empty name.
  EXPECT_EQ(ValidateEntryName(nullptr), kHrServerInvalidObjectName);
}

TEST(TestICU, ConvertsThePlainText) { EXPECT_TRUE(TestICU()); }

}  // namespace
}  // namespace repoclient
