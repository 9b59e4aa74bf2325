/*
 * Puts a call's arguments into natural order and fills its result VARIANT. Args keeps pointers
 * into the caller's DISPPARAMS, so it must not outlive the call; Long and String read through At
 * and leave their output alone on failure.
 */
#include "dispatch_object.h"

#include <cwctype>

namespace officedocs {

Args::Args(DISPPARAMS* params) {
  // The positional arguments come last first; a put's value is the named one.
  UINT named = params->cNamedArgs;
  // With cArgs 3 and cNamedArgs 1, this takes rgvarg[2], then rgvarg[1]; a put's value in
  // rgvarg[0] follows as the last argument.
  for (UINT i = params->cArgs; i > named; --i) values_.push_back(&params->rgvarg[i - 1]);
  if (named == 1 && params->rgdispidNamedArgs && params->rgdispidNamedArgs[0] == DISPID_PROPERTYPUT)
    values_.push_back(&params->rgvarg[0]);
}

const VARIANT* Args::At(size_t i) const {
  if (i >= values_.size()) return nullptr;
  const VARIANT* v = values_[i];
  if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
  if (v->vt == VT_ERROR && v->scode == DISP_E_PARAMNOTFOUND) return nullptr;
  return v;
}

bool Args::Long(size_t i, LONG* out) const {
  const VARIANT* v = At(i);
  if (!v) return false;
  CComVariant c;
  if (FAILED(VariantChangeType(&c, v, 0, VT_I4))) return false;
  *out = c.lVal;
  return true;
}

bool Args::String(size_t i, std::wstring* out) const {
  const VARIANT* v = At(i);
  if (!v || v->vt != VT_BSTR) return false;
  *out = v->bstrVal ? std::wstring(v->bstrVal, SysStringLen(v->bstrVal)) : std::wstring();
  return true;
}

bool EqualNamesIgnoringCase(const wchar_t* a, const wchar_t* b) {
  for (; *a && *b; ++a, ++b)
    if (std::towlower(wint_t(*a)) != std::towlower(wint_t(*b))) return false;
  // True only when both names end together: "ab" against "abc" compares the terminator with 'c'.
  return *a == *b;
}

HRESULT ReturnObject(IDispatch* object, VARIANT* out) {
  if (!object) return E_OUTOFMEMORY;
  VariantClear(out);
  out->vt = VT_DISPATCH;
  // No AddRef here: the caller's reference passes to the result.
  out->pdispVal = object;
  return S_OK;
}

HRESULT ReturnLong(LONG value, VARIANT* out) {
  VariantClear(out);
  out->vt = VT_I4;
  out->lVal = value;
  return S_OK;
}

HRESULT ReturnString(const std::wstring& value, VARIANT* out) {
  VariantClear(out);
  out->vt = VT_BSTR;
  out->bstrVal = SysAllocStringLen(value.data(), UINT(value.size()));
  // A null BSTR is a failure only when there was text to copy.
  return out->bstrVal || value.empty() ? S_OK : E_OUTOFMEMORY;
}

}  // namespace officedocs
