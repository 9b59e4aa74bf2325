// VariantVector: a one-dimensional VARIANT array (lower bound 0) of `n`
// elements, each set by `fill(element, index)`, as the process objects
// answer lists (languages, delimiters, zones).  Null when the array cannot
// be made; the caller owns it.
#pragma once

#include <cstddef>

#include "oleauto.h"

namespace glyphwest {

template <class Fill>
SAFEARRAY* VariantVector(size_t n, Fill&& fill) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(n));
  if (!sa) return nullptr;
  VARIANT* data = nullptr;
  SafeArrayAccessData(sa, reinterpret_cast<void**>(&data));
  for (size_t i = 0; i < n; ++i) fill(data[i], i);
  SafeArrayUnaccessData(sa);
  return sa;
}

}  // namespace glyphwest
