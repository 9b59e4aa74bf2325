// Internal: which VARTYPEs a VARIANT or SAFEARRAY may hold, and element
// sizes.  Shared by the VARIANT, SAFEARRAY and conversion code.
#pragma once

#include "oaidl.h"

namespace hv::detail {

// A base type (no flag bits) a VARIANT may hold by value.
constexpr bool IsVariantValueType(VARTYPE t) {
  switch (t) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY:
    case VT_DATE: case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN:
    case VT_DECIMAL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8:
    case VT_INT: case VT_UINT: case VT_RECORD:
      return true;
    default:
      return false;
  }
}

// A type a SAFEARRAY may hold as its elements.
constexpr bool IsArrayElementType(VARTYPE t) {
  return t == VT_VARIANT || (IsVariantValueType(t) && t != VT_EMPTY && t != VT_NULL);
}

// Whether `vt` (with its VT_ARRAY / VT_BYREF bits) is a valid VARIANT tag.
constexpr bool IsValidVariantTag(VARTYPE vt) {
  if (vt & (VT_VECTOR | VT_RESERVED)) return false;
  VARTYPE base = vt & VT_TYPEMASK;
  bool byref = (vt & VT_BYREF) != 0;
  if (vt & VT_ARRAY) return IsArrayElementType(base);
  if (byref) return base == VT_VARIANT || (IsVariantValueType(base) && base != VT_EMPTY && base != VT_NULL);
  return IsVariantValueType(base);
}

// Size of one element of an array of base type t (not for VT_RECORD);
// 0 when t is no array element type.
constexpr ULONG ElementSize(VARTYPE t) {
  switch (t) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
    case VT_BSTR: case VT_DISPATCH: case VT_UNKNOWN: return sizeof(void*);
    case VT_DECIMAL: return sizeof(DECIMAL);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
  }
}

// A shallow, non-owning view of the value src holds: src itself when it is
// not VT_BYREF, else the pointed-to value under the base type (VT_BYREF |
// VT_VARIANT: the inner VARIANT).  E_INVALIDARG for a null reference or a
// reference to a reference.
HRESULT ByRefView(const VARIANT& src, VARIANT* view);

}  // namespace hv::detail
