// CHVTagCollection: the tags of a repository ("GET" on "/+HV/tag"), or the
// tags the session's user may assign (the same with "id" = "auth").  The
// reply's HV:col rows are kept; a tag object is made from a row only when
// that item is asked for, and kept for later asks.  No ProgID: only the
// library makes it.
//
// Thread safety: threading model "Both"; one lock guards rows and cache.
#pragma once

#include <mutex>
#include <vector>

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

class CHVTagCollection : public CComObjectRootEx<CComMultiThreadModel>,
                         public IDispatchImpl<IHVCollection>,
                         public IDispatchImpl<IHVObject>,
                         public ISupportErrorInfoImpl<&IID_IHVCollection, &IID_IHVObject>,
                         public IHVObjectImpl {
 public:
  BEGIN_COM_MAP(CHVTagCollection)
    COM_INTERFACE_ENTRY(IHVCollection)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVCollection)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVTagCollection();
  ~CHVTagCollection() override;

  // The filled list of the owner's repository (all tags) or of the
  // owner's session user (`authorizedOnly`).  Throws.
  static CComPtr<IDispatch> Create(IHVObjectImpl& owner, bool authorizedOnly);

  // IHVCollection
  HRESULT get_Count(LONG* result) override;
  HRESULT get_Item(LONG index, VARIANT* result) override;
  HRESULT get__NewEnum(IUnknown** result) override;
  HRESULT Dispose() override { return S_OK; }
  // IHVObject
  HRESULT get_Database(IDispatch** result) override { return IHVObjectImpl::get_Database(result); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }

  // IHVObjectImpl
  GUID GetInterfaceId() override { return IID_IHVCollection; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  void Init(IHVObjectImpl& owner, bool authorizedOnly);

  std::mutex lock_;
  PropVal::List rows_;
  std::vector<CComPtr<IDispatch>> children_;
};

}  // namespace repoclient
