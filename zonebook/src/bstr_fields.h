// Copying BSTR fields in and out of the objects.
#pragma once

#include "oleauto.h"
#include "winerror.h"

namespace zonebook {

// *out := a copy of `field` (null stays null); E_POINTER for a null out.
inline HRESULT CopyOut(BSTR field, BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!field) return S_OK;
  *out = SysAllocStringLen(field, SysStringLen(field));
  return *out ? S_OK : E_OUTOFMEMORY;
}

// field := a copy of `value`; the old string goes first, so a failed copy
// leaves the field null.
inline HRESULT CopyIn(BSTR& field, BSTR value) {
  SysFreeString(field);
  field = nullptr;
  if (!value) return S_OK;
  field = SysAllocStringLen(value, SysStringLen(value));
  return field ? S_OK : E_OUTOFMEMORY;
}

}  // namespace zonebook
