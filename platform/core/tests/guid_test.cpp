/*
 * Checks GUID formatting and parsing, wide and narrow, against one compile-time literal, and the
 * ids bound to interface types. Formatting gives lower case, while parsing takes either case, with
 * or without braces.
 */
#include <gtest/gtest.h>

#include "hvguid.h"
#include "unknwn.h"

namespace {
constexpr GUID kSample = hv::GuidLiteral("0123abcd-4567-89ef-0a1b-2c3d4e5f6071");

TEST(Guid, FormatsLowerCaseWithAndWithoutBraces) {
  EXPECT_EQ(hv::FormatGuid(kSample), L"{0123abcd-4567-89ef-0a1b-2c3d4e5f6071}");
  EXPECT_EQ(hv::FormatGuidA(kSample, hv::GuidBraces::kWithout), "0123abcd-4567-89ef-0a1b-2c3d4e5f6071");
}

TEST(Guid, ParsesEitherCaseAndForm) {
  EXPECT_EQ(hv::ParseGuid(L"{0123ABCD-4567-89EF-0A1B-2C3D4E5F6071}"), kSample);
  EXPECT_EQ(hv::ParseGuidA("0123abcd-4567-89ef-0a1b-2c3d4e5f6071"), kSample);
}

TEST(Guid, RejectsMalformedText) {
  // In order: empty, closing brace missing, one digit short, wrong separator, a non-hex digit,
  // wrong brackets, one digit too many.
  for (const wchar_t* bad : {L"", L"{0123abcd-4567-89ef-0a1b-2c3d4e5f6071", L"0123abcd-4567-89ef-0a1b-2c3d4e5f607",
                             L"0123abcd+4567-89ef-0a1b-2c3d4e5f6071", L"0123abcg-4567-89ef-0a1b-2c3d4e5f6071",
                             L"(0123abcd-4567-89ef-0a1b-2c3d4e5f6071)", L"0123abcd-4567-89ef-0a1b-2c3d4e5f60711"})
    EXPECT_FALSE(hv::ParseGuid(bad).has_value()) << bad;
}

TEST(Guid, InterfaceIdsAttachToTypes) {
  EXPECT_EQ(hv_uuidof<IUnknown>(), hv::GuidLiteral("00000000-0000-0000-C000-000000000046"));
  EXPECT_EQ(IID_IClassFactory.Data1, 1u);
}
}  // namespace
