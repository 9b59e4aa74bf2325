// CHVExtensionCollection: the file extensions the repository's electronic
// documents use, as the server lists them ("/+HV/extensions"), in reply
// order and with repeats kept.  Items are texts (VT_BSTR), counted from 1.
// Made and filled by the repository's GetAllExtensions.
//
// Thread safety: threading model "Both"; filled once before it is handed
// out, then one lock guards the rows.
#pragma once

#include <mutex>
#include <vector>

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

class CHVDatabase;

class CHVExtensionCollection : public CComObjectRootEx<CComMultiThreadModel>,
                               public IDispatchImpl<IHVCollection>,
                               public ISupportErrorInfoImpl<&IID_IHVCollection>,
                               public IHVObjectImpl {
 public:
  BEGIN_COM_MAP(CHVExtensionCollection)
    COM_INTERFACE_ENTRY(IHVCollection)
    COM_INTERFACE_ENTRY2(IDispatch, IHVCollection)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVExtensionCollection();
  ~CHVExtensionCollection() override;

  // A new collection read from the repository's server; throws.
  static CComPtr<IDispatch> CreateForDispatch(CHVDatabase& repository);
  // Takes the repository's connection and reads the list; throws.
  void Init(CHVDatabase& repository);

  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_Item(LONG Index, VARIANT* pVal) override;
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT Dispose() override { return S_OK; }

  GUID GetInterfaceId() override { return IID_IHVCollection; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  std::mutex rowsLock_;
  std::vector<CComBSTR> rows_;
};

}  // namespace repoclient
