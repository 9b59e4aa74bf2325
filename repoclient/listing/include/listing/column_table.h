// The column vocabulary of the entry listings over the protocol's column
// table (wire/column_code_table.h): a Column_Type's column code, the
// element that names a code in requests, and the code of a reply cell's
// element.  Every lookup takes the first matching row of the table.
//
// Thread safety: constant data.
#pragma once

#include "wire/column_code_table.h"

namespace repoclient {

// The code of the first row with `type`; 0 when there is none (the
// template-field type 0 gives 100).
LONG ColumnTypeToColumnCode(LONG type);
// The element id of the first row with `code`; 0 when there is none.
ULONG ColumnCodeToElement(LONG code);
// The code of the first row with `element`; -1 when there is none.
LONG ElementToColumnCode(ULONG element);

}  // namespace repoclient
