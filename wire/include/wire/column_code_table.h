// The listing column vocabulary shared by the entry-listing reader and the
// listing code: each row joins a column type (the Column_Type value of the
// object model; 0 for a template field column), the column code the server
// uses on the wire and in requests, and the property id of the column's
// element.
//
// The rows are kept in one fixed order and every lookup takes the first
// matching row; the only value that stands in two rows (code 17, property
// 100382) gives the same answer from either.
//
// Thread safety: constant data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "wintypes.h"

namespace repoclient {

struct ColumnCode {
  LONG columnType;  // Column_Type; 0 for the template field column
  LONG code;        // wire column code
  ULONG propertyId;
};

// The column code of template field columns; their name travels with the
// column description and their values are HV:templatefield records.
inline constexpr LONG kTemplateFieldColumnCode = 100;

// All 68 rows in their fixed order.
std::span<const ColumnCode> ColumnCodeTable();

// The property id of the first row with `code`; 0 when there is none.
ULONG ColumnCodeToPropertyId(LONG code);
// The code of the first row with `propertyId`; -1 when there is none.
LONG PropertyIdToColumnCode(ULONG propertyId);

}  // namespace repoclient
