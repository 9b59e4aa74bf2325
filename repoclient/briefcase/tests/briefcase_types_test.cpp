// The room's enumerations as the type library (repoclient.idl imports
// them) lists them.
#include <gtest/gtest.h>

#include <string>

#include "repoclient.h"

namespace {

// Joins the entries as NAME=number in the description's own order, each followed by a space, which
// is why the expected texts end in one.
std::string Values(const hv::idl::EnumDesc& desc) {
  std::string text;
  for (uint32_t i = 0; i < desc.count; ++i)
    text += std::string(desc.values[i].name) + "=" + std::to_string(desc.values[i].value) + " ";
  return text;
}

// Names, numbers and order are all compared: SEEK_ORIGIN_SET=0 stands last although its value is
// the lowest.
TEST(BriefcaseTypes, EnumerationsOfTheTypeLibrary) {
  EXPECT_EQ("SEEK_ORIGIN_CUR=1 SEEK_ORIGIN_END=2 SEEK_ORIGIN_SET=0 ", Values(hv::idl::Described<Seek_Origin>::desc));
  EXPECT_EQ(
      "BRIEFCASE_REQUEST_DATA=1 BRIEFCASE_REQUEST_SEEK=2 BRIEFCASE_REQUEST_TELL_POSITION=3 "
      "BRIEFCASE_REQUEST_MATCH_TEMPLATES=4 BRIEFCASE_REQUEST_WAIT=5 BRIEFCASE_REQUEST_FINISHED=6 ",
      Values(hv::idl::Described<Briefcase_Request_Type>::desc));
}

}  // namespace
