/*
 * Makes late-bound calls on automation objects. Call resolves a name through IdOf and passes the
 * id to CallId, which raises whatever failure TryCallId returns; CallObject also unwraps the
 * result with ObjectOf, and PutProperty resolves its name the same way. Invoke is called in
 * TryCallId alone, so argument order and exception details are settled there.
 */
#include "automation.h"

#include <algorithm>

#include "errors.h"

namespace pagemill {

namespace {

DISPID IdOf(IDispatch* object, const wchar_t* name) {
  if (!object) RaiseIfFailed(E_POINTER);
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  DISPID id = DISPID_UNKNOWN;
  RaiseIfFailed(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id));
  return id;
}

}  // namespace

CComVariant Missing() {
  CComVariant v;
  v.vt = VT_ERROR;
  v.scode = DISP_E_PARAMNOTFOUND;
  return v;
}

HRESULT TryCallId(IDispatch* object, DISPID id, WORD kind, std::vector<CComVariant> args, VARIANT* result,
                  LCID lcid) {
  if (!object) return E_POINTER;
  // Invoke expects the last argument first: (a, b, c) goes out as c, b, a. The vector is a
  // by-value copy, so the caller's order is untouched.
  std::reverse(args.begin(), args.end());
  DISPPARAMS params{args.empty() ? nullptr : args.data(), nullptr, UINT(args.size()), 0};
  DISPID named = DISPID_PROPERTYPUT;
  if (kind == DISPATCH_PROPERTYPUT) {
    // A property put must pass its new value under the name DISPID_PROPERTYPUT.
    params.rgdispidNamedArgs = &named;
    params.cNamedArgs = 1;
  }
  EXCEPINFO info{};
  HRESULT hr = object->Invoke(id, IID_NULL, lcid, kind, &params, result, &info, nullptr);
  if (hr == DISP_E_EXCEPTION) {
    // The callee may postpone filling in info, so scode is read only after this call. The three
    // strings then belong to this function, which frees them.
    if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
    HRESULT code = info.scode ? info.scode : E_FAIL;
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    return code;
  }
  return hr;
}

CComVariant CallId(IDispatch* object, DISPID id, WORD kind, std::vector<CComVariant> args, LCID lcid) {
  CComVariant result;
  RaiseIfFailed(TryCallId(object, id, kind, std::move(args), &result, lcid));
  return result;
}

CComVariant Call(IDispatch* object, const wchar_t* name, WORD kind, std::vector<CComVariant> args, LCID lcid) {
  return CallId(object, IdOf(object, name), kind, std::move(args), lcid);
}

CComPtr<IDispatch> CallObject(IDispatch* object, const wchar_t* name, WORD kind, std::vector<CComVariant> args,
                              LCID lcid) {
  return ObjectOf(Call(object, name, kind, std::move(args), lcid));
}

void PutProperty(IDispatch* object, const wchar_t* name, const CComVariant& value) {
  RaiseIfFailed(TryCallId(object, IdOf(object, name), DISPATCH_PROPERTYPUT, {value}));
}

CComPtr<IDispatch> ObjectOf(const VARIANT& v) {
  CComPtr<IDispatch> out;
  // The assignment takes a reference of its own, so the object outlives the variant.
  if (v.vt == VT_DISPATCH) out = v.pdispVal;
  else if (v.vt == VT_UNKNOWN && v.punkVal) v.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&out));
  if (!out) RaiseIfFailed(E_POINTER);
  return out;
}

std::wstring StringOf(const VARIANT& v) {
  if (v.vt == VT_BSTR) return v.bstrVal ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : std::wstring();
  CComVariant text;
  if (FAILED(VariantChangeType(&text, &v, 0, VT_BSTR)) || !text.bstrVal) return std::wstring();
  return std::wstring(text.bstrVal, SysStringLen(text.bstrVal));
}

}  // namespace pagemill
