// The two window forms of listing requests, each read back by its own
// parser and refused by the other's rules where they differ.
#include <gtest/gtest.h>

#include "wire/row_window.h"

namespace repoclient::wireformat {
namespace {

TEST(RowWindowTest, FolderWindowsAreInclusiveAndSearchWindowsExclusive) {
  EXPECT_EQ(WriteInclusiveWindow(0, 100), L"0,99");
  EXPECT_EQ(WriteInclusiveWindow(100, 100), L"100,199");
  EXPECT_EQ(WriteExclusiveWindow(0, 100), L"0,100");
  EXPECT_EQ(WriteExclusiveWindow(100, 100), L"100,200");
  // The same text names one row more as a search window.
  EXPECT_EQ(ParseInclusiveWindow("0,99")->count, 100);
  EXPECT_EQ(ParseExclusiveWindow("0,99")->count, 99);
}

TEST(RowWindowTest, ParsesEdgesAndRefusesMalformedTexts) {
  struct Case {
    const char* text;
    std::optional<int64_t> inclusiveCount, exclusiveCount;
  };
  const Case cases[] = {
      {"0,-1", -1, std::nullopt},  // every row: folder form only
      {"5,4", 0, std::nullopt},    // an empty folder window
      {"5,5", 1, 0},
      {"0,9223372036854775807", INT64_MAX, INT64_MAX},  // no overflow
      {"1,9223372036854775807", INT64_MAX, INT64_MAX - 1},
      {"7,3", std::nullopt, std::nullopt},
      {"-1,5", std::nullopt, std::nullopt},
      {"1;5", std::nullopt, std::nullopt},
      {"1,", std::nullopt, std::nullopt},
      {"1,5x", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto inclusive = ParseInclusiveWindow(c.text);
    auto exclusive = ParseExclusiveWindow(c.text);
    EXPECT_EQ(inclusive ? std::optional(inclusive->count) : std::nullopt, c.inclusiveCount);
    EXPECT_EQ(exclusive ? std::optional(exclusive->count) : std::nullopt, c.exclusiveCount);
  }
}

}  // namespace
}  // namespace repoclient::wireformat
