#include "listing/column_table.h"

#include <array>

namespace repoclient {

namespace {
// Column types are small numbers: the code of each, looked up once, so
// that the value reads of every row take a step, not a walk of the table.
constexpr size_t kTypeSlots = 256;
const std::array<LONG, kTypeSlots>& CodesByType() {
  static const std::array<LONG, kTypeSlots> codes = [] {
    std::array<LONG, kTypeSlots> made{};
    std::array<bool, kTypeSlots> seen{};
    for (const ColumnCode& row : ColumnCodeTable()) {
      if (row.columnType < 0 || static_cast<size_t>(row.columnType) >= kTypeSlots) continue;
      const size_t at = static_cast<size_t>(row.columnType);
      if (!seen[at]) made[at] = row.code;  // the first row with the type
      seen[at] = true;
    }
    return made;
  }();
  return codes;
}
}  // namespace

LONG ColumnTypeToColumnCode(LONG type) {
  if (type >= 0 && static_cast<size_t>(type) < kTypeSlots) return CodesByType()[static_cast<size_t>(type)];
  for (const ColumnCode& row : ColumnCodeTable())
    if (row.columnType == type) return row.code;
  return 0;
}

ULONG ColumnCodeToElement(LONG code) { return ColumnCodeToPropertyId(code); }

LONG ElementToColumnCode(ULONG element) { return PropertyIdToColumnCode(element); }

}  // namespace repoclient
