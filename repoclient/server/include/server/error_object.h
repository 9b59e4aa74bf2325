// CHVErrorObject ("repoclient.ErrorObject"): one failed item of a larger
// operation, with the name of the object concerned, its error code and
// the texts that fill the placeholders "[1]", "[2]", ... of the code's
// message.  Made by the library (CreateForDispatch) or by its ProgID
// (then empty).
//
// Thread safety: threading model "Both"; the fields are set once at
// creation and only read afterwards.
#pragma once

#include <string>
#include <vector>

#include "atlcom.h"
#include "repoclient.h"
#include "server/resource_ids.h"

namespace repoclient {

class CHVErrorObject : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CHVErrorObject, &CLSID_HVErrorObject>,
                       public IDispatchImpl<IHVErrorObject>,
                       public ISupportErrorInfoImpl<&IID_IHVErrorObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVERROROBJECT)

  BEGIN_COM_MAP(CHVErrorObject)
    COM_INTERFACE_ENTRY(IHVErrorObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVErrorObject)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVErrorObject();
  ~CHVErrorObject();

  // A new error object holding a copy of the name (which the call frees),
  // the code and a copy of the strings; its IDispatch with one reference.
  // Throws E_OUTOFMEMORY.
  static CComPtr<IDispatch> CreateForDispatch(BSTR objectName, HRESULT errorCode,
                                              const std::vector<std::wstring>& errorStrings);

  HRESULT get_ObjectName(BSTR* result) override;
  HRESULT get_ErrorCode(LONG* result) override;
  HRESULT get_ErrorString(BSTR* result) override;

 private:
  HRESULT errorCode_ = S_OK;
  CComBSTR objectName_;
  std::vector<std::wstring> errorStrings_;
};

// The library's message text of `code` in the UI language, else in the
// neutral language, with "[n]" replaced by strings[n-1] for n = 1, 2, ...
// up to the first placeholder the text lacks; empty when the message
// table has no text for the code.
std::wstring FormatErrorObjectText(HRESULT code, const std::vector<std::wstring>& strings);

}  // namespace repoclient
