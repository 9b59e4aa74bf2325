/*
 * Turns a message id into its string-table text and hands that text to COM as the calling thread's
 * error object. The text is loaded when the exception is built, so reporting needs no second
 * lookup.
 */
#include "pictolink_exception.h"

#include "atlbase.h"
#include "combaseapi_activation.h"
#include "objbase.h"
#include "oleauto.h"
#include "pictolink.h"
#include "winresource.h"

namespace pictolink {

std::wstring LoadMessage(WORD id) {
  HMODULE module = _pAtlModule ? _pAtlModule->ModuleHandle() : nullptr;
  // The table holds texts of at most 255 characters.
  wchar_t buffer[256];
  int n = LoadStringW(module, id, buffer, 256);
  return n > 0 ? std::wstring(buffer, static_cast<size_t>(n)) : std::wstring();
}

HRESULT CPictolinkException::ReportError(REFGUID iid) const {
  HRESULT code = CodeOfId(id_);
  ICreateErrorInfo* create = nullptr;
  // The code is fixed before any COM call: id 104 (0x68) gives 0x80040068 on this early exit too.
  if (FAILED(CreateErrorInfo(&create)) || !create) return code;
  create->SetDescription(const_cast<LPOLESTR>(text_.c_str()));
  create->SetGUID(iid);
  LPOLESTR progId = nullptr;
  if (SUCCEEDED(ProgIDFromCLSID(CLSID_Pictolink, &progId)) && progId) {
    create->SetSource(progId);
    CoTaskMemFree(progId);
  } else {
    create->SetSource(const_cast<LPOLESTR>(L"Halvorn.Pictolink80.1"));
  }
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info) {
    // SetErrorInfo takes its own reference, so the local ones are still released below.
    SetErrorInfo(0, info);
    info->Release();
  }
  create->Release();
  return code;
}

}  // namespace pictolink
