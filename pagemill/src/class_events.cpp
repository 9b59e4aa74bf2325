/*
 * Finds a class's type information in the registered type library and sends progress events to a
 * list of sinks.
 */
#include "class_events.h"

#include "pagemill.h"

namespace pagemill {

HRESULT CoclassTypeInfo(REFCLSID clsid, ITypeInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComPtr<ITypeLib> library;
  HRESULT hr = LoadRegTypeLib(LIBID_pagemill, 1, 0, 0, &library);
  if (FAILED(hr)) return hr;
  return library->GetTypeInfoOfGuid(clsid, out);
}

void FireProgress(const std::vector<IUnknown*>& sinks, int32_t page, int32_t total, bool* cancel) {
  VARIANT_BOOL flag = VARIANT_FALSE;
  for (IUnknown* sink : sinks) {
    // Arguments in COM's order, last first.
    VARIANTARG args[3];
    args[2].vt = VT_I4;
    args[2].lVal = page;
    args[1].vt = VT_I4;
    args[1].lVal = total;
    args[0].vt = VT_BOOL | VT_BYREF;
    args[0].pboolVal = &flag;
    DISPPARAMS params{args, nullptr, 3, 0};
    VARIANT result;
    result.vt = VT_EMPTY;
    // The cast makes no query, so the list must hold IDispatch pointers.
    static_cast<IDispatch*>(sink)->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                                          nullptr, nullptr);
    VariantClear(&result);
    // Gives back the reference the list held, so the list needs one reference per entry and is
    // spent after this call.
    sink->Release();
  }
  if (flag != VARIANT_FALSE && cancel) *cancel = true;
}

}  // namespace pagemill
