#include "listing/column_table.h"

namespace repoclient {

LONG ColumnTypeToColumnCode(LONG type) {
  for (const ColumnCode& row : ColumnCodeTable())
    if (row.columnType == type) return row.code;
  return 0;
}

ULONG ColumnCodeToElement(LONG code) { return ColumnCodeToPropertyId(code); }

LONG ElementToColumnCode(ULONG element) { return PropertyIdToColumnCode(element); }

}  // namespace repoclient
