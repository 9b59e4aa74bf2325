// VARIANT life cycle: VariantInit, VariantClear, VariantCopy, VariantCopyInd.
#include <cstring>

#include "oleauto.h"
#include "variant_types.h"

using hv::detail::IsValidVariantTag;

namespace {
// Deep copy of a non-VT_BYREF value into *out (which holds nothing).  On
// failure *out is VT_EMPTY.
HRESULT CopyValue(VARIANT* out, const VARIANT& src) {
  // Plain values, DECIMAL included, are copied bytewise: all 24 bytes.
  std::memcpy(static_cast<void*>(out), &src, sizeof(VARIANT));
  VARTYPE vt = src.vt;
  if (vt & VT_ARRAY) {
    // The bytewise copy left out pointing at the source's array; that alias must not survive, or
    // clearing out would destroy an array it does not own.
    out->parray = nullptr;
    HRESULT hr = SafeArrayCopy(src.parray, &out->parray);
    if (FAILED(hr)) out->vt = VT_EMPTY;
    return hr;
  }
  switch (vt) {
    case VT_BSTR:
      if (src.bstrVal) {
        // Replaces the aliased pointer with a string of its own. A null source string stays null.
        out->bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src.bstrVal),
                                             SysStringByteLen(src.bstrVal));
        if (!out->bstrVal) {
          out->vt = VT_EMPTY;
          return E_OUTOFMEMORY;
        }
      }
      return S_OK;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      // Both interface types share one pointer slot, so the copied pointer just needs one more
      // reference.
      if (src.punkVal) src.punkVal->AddRef();
      return S_OK;
    case VT_RECORD:
      out->pvRecord = nullptr;
      if (src.pRecInfo && src.pvRecord) {
        HRESULT hr = src.pRecInfo->RecordCreateCopy(src.pvRecord, &out->pvRecord);
        if (FAILED(hr)) {
          out->vt = VT_EMPTY;
          out->pRecInfo = nullptr;
          return hr;
        }
      }
      // Taken only after the record copy has succeeded, so the failure path has no reference to
      // give back.
      if (src.pRecInfo) src.pRecInfo->AddRef();
      return S_OK;
    default:
      return S_OK;
  }
}
}  // namespace

namespace hv::detail {
// Builds a by-value view of what src refers to. Pointers are borrowed, with no AddRef and no
// duplication, so the view must not be passed to VariantClear; CopyValue turns it into an owned
// value.
HRESULT ByRefView(const VARIANT& src, VARIANT* view) {
  VARTYPE vt = src.vt;
  // Types narrower than the union are filled by 1, 2 or 4 bytes below, and the rest must be zero.
  std::memset(static_cast<void*>(view), 0, sizeof *view);
  if (!(vt & VT_BYREF)) {
    *view = src;
    return S_OK;
  }
  if (!src.byref) return E_INVALIDARG;
  VARTYPE base = vt & ~VT_BYREF;
  view->vt = base;
  const void* p = src.byref;
  if (base == VT_VARIANT) {
    const VARIANT* inner = src.pvarVal;
    if (inner->vt & VT_BYREF) return E_INVALIDARG;  // no second indirection
    if (!IsValidVariantTag(inner->vt)) return DISP_E_BADVARTYPE;
    *view = *inner;
    return S_OK;
  }
  if (base & VT_ARRAY) {
    view->parray = *src.pparray;
    return S_OK;
  }
  // Cases are grouped by width, so one memcpy serves signed, unsigned and floating types alike
  // without converting them.
  switch (base) {
    case VT_I1: case VT_UI1: std::memcpy(&view->bVal, p, 1); break;
    case VT_I2: case VT_UI2: case VT_BOOL: std::memcpy(&view->iVal, p, 2); break;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR:
      std::memcpy(&view->lVal, p, 4);
      break;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: std::memcpy(&view->llVal, p, 8); break;
    case VT_DECIMAL:
      view->decVal = *src.pdecVal;
      // A DECIMAL overlays the whole VARIANT, its first two bytes included, so the assignment
      // overwrote the tag and it must be set again.
      view->vt = VT_DECIMAL;
      break;
    case VT_BSTR: view->bstrVal = *src.pbstrVal; break;
    case VT_UNKNOWN: case VT_DISPATCH: view->punkVal = *src.ppunkVal; break;
    case VT_RECORD:  // a by-reference record uses the same two fields
      view->pvRecord = src.pvRecord;
      view->pRecInfo = src.pRecInfo;
      break;
    default: return DISP_E_BADVARTYPE;
  }
  return S_OK;
}
}  // namespace hv::detail

// Sets the tag and reserved words without reading or releasing the old contents, which makes it
// fit for uninitialised memory but a leak on a live value.
extern "C" void VariantInit(VARIANTARG* pvarg) {
  if (!pvarg) return;
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
}

extern "C" HRESULT VariantClear(VARIANTARG* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  VARTYPE vt = pvarg->vt;
  // An unknown tag gives no way to tell what is owned, so the variant is left untouched.
  if (!IsValidVariantTag(vt)) return DISP_E_BADVARTYPE;
  if (!(vt & VT_BYREF)) {
    if (vt & VT_ARRAY) {
      HRESULT hr = SafeArrayDestroy(pvarg->parray);
      // A locked array cannot be destroyed. Returning here keeps the tag and pointer, so the
      // caller can unlock and clear again.
      if (FAILED(hr)) return hr;
    } else {
      switch (vt) {
        case VT_BSTR:
          SysFreeString(pvarg->bstrVal);
          break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
          if (pvarg->punkVal) pvarg->punkVal->Release();
          break;
        case VT_RECORD:
          // The record's memory belongs to its record info (RecordCreate /
          // RecordCreateCopy), so it goes back through RecordDestroy.
          if (pvarg->pRecInfo) {
            // The record goes back before the Release, which may drop the last reference to the
            // object that frees it.
            if (pvarg->pvRecord) pvarg->pRecInfo->RecordDestroy(pvarg->pvRecord);
            pvarg->pRecInfo->Release();
          }
          break;
        default:
          break;
      }
    }
  }
  pvarg->vt = VT_EMPTY;
  pvarg->llVal = 0;
  pvarg->pRecInfo = nullptr;
  return S_OK;
}

extern "C" HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (!pvargDest || !pvargSrc) return E_INVALIDARG;
  if (!IsValidVariantTag(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  // Without this test, clearing the destination would destroy the source before it is copied.
  if (pvargDest == pvargSrc) return S_OK;
  HRESULT hr = VariantClear(pvargDest);
  if (FAILED(hr)) return hr;
  if (pvargSrc->vt & VT_BYREF) {
    // A by-reference variant is copied as a pointer, so both then refer to the same storage, which
    // neither of them owns.
    std::memcpy(static_cast<void*>(pvargDest), pvargSrc, sizeof(VARIANT));
    return S_OK;
  }
  return CopyValue(pvargDest, *pvargSrc);
}

extern "C" HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
  if (!pvarDest || !pvargSrc) return E_INVALIDARG;
  VARTYPE vt = pvargSrc->vt;
  if (!IsValidVariantTag(vt)) return DISP_E_BADVARTYPE;
  if (!(vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);

  VARIANT value;
  HRESULT hr = hv::detail::ByRefView(*pvargSrc, &value);
  if (FAILED(hr)) return hr;
  VARIANT copy;
  // The copy is finished before the destination is cleared, because the source may refer to data
  // the destination owns. A failure up to here leaves the destination unchanged.
  hr = CopyValue(&copy, value);
  if (FAILED(hr)) return hr;
  // Clearing a VT_BYREF destination (also when it is the source) frees nothing.
  hr = VariantClear(pvarDest);
  if (FAILED(hr)) {
    // The destination could not be cleared, for instance because it holds a locked array, so the
    // new copy is released instead of leaking.
    VariantClear(&copy);
    return hr;
  }
  *pvarDest = copy;
  return S_OK;
}
