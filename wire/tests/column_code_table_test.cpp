#include "wire/column_code_table.h"

#include <gtest/gtest.h>

namespace repoclient {
namespace {

// The code's property is the first row of the table with that code, for
// every code a reply may carry (unknown ones have none).
TEST(ColumnCodeTable, PropertyOfACodeIsItsFirstRow) {
  for (LONG code = -300; code <= 300; ++code) {
    ULONG first = 0;
    for (const ColumnCode& row : ColumnCodeTable()) {
      if (row.code == code) {
        first = row.propertyId;
        break;
      }
    }
    EXPECT_EQ(ColumnCodeToPropertyId(code), first) << code;
  }
  EXPECT_EQ(ColumnCodeToPropertyId(17), 100382u);  // two columns, one property
  EXPECT_EQ(ColumnCodeToPropertyId(100), 100407u);
}

}  // namespace
}  // namespace repoclient
