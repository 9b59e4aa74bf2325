// The rows from which the property-id dictionary is built (property_table.cpp).
#pragma once

#include <cstddef>

#include "wire/prop_kinds.h"

namespace repoclient::property_table {

struct PropertyRow {
  ULONG id;
  const wchar_t* name;
  USHORT kind;
};
struct ListPropertyRow {
  ULONG elementId;  // the member element, registered among the PropertyRows
  ULONG id;
  const wchar_t* name;
};
struct HeaderRow {
  ULONG id;
  const wchar_t* name;
  USHORT kind;
  bool raw;
};

inline constexpr size_t kPropertyRowCount = 687;
inline constexpr size_t kListPropertyRowCount = 20;
inline constexpr size_t kHeaderRowCount = 43;

extern const PropertyRow kProperties[kPropertyRowCount];
extern const ListPropertyRow kListProperties[kListPropertyRowCount];
extern const HeaderRow kHeaders[kHeaderRowCount];

}  // namespace repoclient::property_table
