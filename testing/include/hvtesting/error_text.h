// The description of the calling thread's error object, as the tests read
// what a failed call reported.  GetErrorInfo takes the object off the
// thread, so a second call sees none.
#pragma once

#include <string>

#include "atlbase.h"
#include "oleauto.h"

namespace hv::test {

// The description (empty for an object without one), or `none` when the
// thread holds no error object.
inline std::wstring ErrorText(const wchar_t* none = L"(none)") {
  CComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, &info) != S_OK || !info) return none;
  CComBSTR text;
  info->GetDescription(&text);
  return text ? std::wstring(text, text.Length()) : std::wstring();
}

}  // namespace hv::test
