/*
 * Turns the variant inside a property value into a plain integer or string, with a fallback when
 * its type does not fit, and refuses header text holding a line break by throwing an HRESULT.
 */
#include "entries/version_ids.h"

#include "wire/com_errors.h"

namespace repoclient {

LONGLONG Integer64Of(const PropVal& r, LONGLONG fallback) {
  switch (r.value.vt) {
    case VT_I1: return r.value.cVal;
    case VT_UI1: return r.value.bVal;
    case VT_I2: return r.value.iVal;
    case VT_UI2: return r.value.uiVal;
    case VT_I4:
    case VT_INT: return r.value.lVal;
    case VT_UI4:
    case VT_UINT: return r.value.ulVal;
    case VT_I8:
    case VT_UI8: return r.value.llVal;
    default: return fallback;
  }
}

// Keeps the low 32 bits: a VT_UI4 of 4294967295 comes back as -1, and a value of no integer type
// as 0.
LONG IntegerOf(const PropVal& r) { return static_cast<LONG>(Integer64Of(r, 0)); }

std::wstring TextOf(const PropVal& r) {
  if (r.value.vt != VT_BSTR || r.value.bstrVal == nullptr) return {};
  return std::wstring(r.value.bstrVal, SysStringLen(r.value.bstrVal));
}

void CheckHeaderText(std::wstring_view text) {
  if (text.find_first_of(L"\r\n") != std::wstring_view::npos) throw static_cast<HRESULT>(E_INVALIDARG);
}

void CheckHeaderText(BSTR text) { CheckHeaderText(std::wstring_view(text, SysStringLen(text))); }

}  // namespace repoclient
