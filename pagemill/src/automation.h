// Late-bound calls on automation objects (the office applications and the
// objects they hand out): by name or by dispatch id, with the arguments in
// their natural order and "missing" for optional ones left out.  A failed
// call raises its HRESULT (the exception's code when the callee answers
// DISP_E_EXCEPTION), with the error object the callee left on the thread.
//
// Thread safety: calls run on the caller's thread.
#pragma once

#include <string>
#include <vector>

#include "atlbase.h"

namespace pagemill {

constexpr WORD kMethod = DISPATCH_METHOD;
constexpr WORD kGet = DISPATCH_PROPERTYGET;

// The value of an optional argument left out (VT_ERROR, DISP_E_PARAMNOTFOUND).
CComVariant Missing();

HRESULT TryCallId(IDispatch* object, DISPID id, WORD kind, std::vector<CComVariant> args, VARIANT* result = nullptr,
                  LCID lcid = LOCALE_USER_DEFAULT);
CComVariant CallId(IDispatch* object, DISPID id, WORD kind, std::vector<CComVariant> args,
                   LCID lcid = LOCALE_USER_DEFAULT);
CComVariant Call(IDispatch* object, const wchar_t* name, WORD kind, std::vector<CComVariant> args,
                 LCID lcid = LOCALE_USER_DEFAULT);
CComPtr<IDispatch> CallObject(IDispatch* object, const wchar_t* name, WORD kind, std::vector<CComVariant> args,
                              LCID lcid = LOCALE_USER_DEFAULT);
void PutProperty(IDispatch* object, const wchar_t* name, const CComVariant& value);

// The object a result holds; raises E_POINTER when it holds none.
CComPtr<IDispatch> ObjectOf(const VARIANT& v);
// A string result's text (other types converted; empty when they do not).
std::wstring StringOf(const VARIANT& v);

}  // namespace pagemill
