// Test helper: the text of a BSTR result, freeing it.
#pragma once

#include <string>

#include "oleauto.h"

namespace repoclient::test {

inline std::wstring TakeBstr(BSTR b) {
  std::wstring text(hv::BstrView(b));
  SysFreeString(b);
  return text;
}

// The description of the thread's error object (taken off the thread),
// and whether there was one.
inline bool TakeErrorDescription(std::wstring& description, GUID* guid = nullptr) {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return false;
  BSTR text = nullptr;
  info->GetDescription(&text);
  description = TakeBstr(text);
  if (guid) info->GetGUID(guid);
  info->Release();
  return true;
}

}  // namespace repoclient::test
