// CHVObjectCollection: the list object behind the library's repository and
// server lists: an ordered vector of VT_DISPATCH VARIANTs exposed by
// IHVCollection (Count, Item with a 1-based index, _NewEnum over HVEnumVar,
// Dispose), with the object base for the collection's connection.
// Filled once by the owning class's fill routine right after creation.
//
// Thread safety: threading model "Both"; one lock guards the items.
#pragma once

#include <mutex>
#include <vector>

#include "atlcom.h"
#include "protocol/error_codes.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

class CHVObjectCollection : public CComObjectRootEx<CComMultiThreadModel>,
                            public IDispatchImpl<IHVCollection>,
                            public IDispatchImpl<IHVObject>,
                            public ISupportErrorInfoImpl<&IID_IHVCollection>,
                            public IHVObjectImpl {
 public:
  BEGIN_COM_MAP(CHVObjectCollection)
    COM_INTERFACE_ENTRY(IHVCollection)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVCollection)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVObjectCollection();
  ~CHVObjectCollection() override;

  // Replaces the items by these objects, in order.
  void SetItems(std::vector<CComPtr<IDispatch>> objects);
  void AppendItem(IDispatch* object);
  LONG ItemCount();

  // IHVCollection
  HRESULT get_Count(LONG* result) override;
  HRESULT get_Item(LONG index, VARIANT* result) override;
  HRESULT get__NewEnum(IUnknown** result) override;
  HRESULT Dispose() override;
  // IHVObject
  HRESULT get_Database(IDispatch** result) override { return IHVObjectImpl::get_Database(result); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }

  // IHVObjectImpl
  GUID GetInterfaceId() override { return IID_IHVCollection; }
  CComPtr<IDispatch> GetSelfDispatch() override;
  bool AllowsNoSession() override { return true; }

 private:
  std::mutex itemsLock_;
  std::vector<CComVariant> items_;
};

// A new, empty list of class Collection; its IDispatch with one reference.
template <class Collection>
CComPtr<IDispatch> CreateCollection() {
  CComObject<Collection>* object = nullptr;
  HRESULT hr = CComObject<Collection>::CreateInstance(&object);
  if (FAILED(hr)) throw hr;
  CComPtr<IDispatch> dispatch;
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  return dispatch;
}

// The Collection behind a list of the library, or null.
template <class Collection>
Collection* CollectionOf(IDispatch* list) {
  CComQIPtr<IHVCollection> typed(list);
  return typed ? dynamic_cast<Collection*>(typed.p) : nullptr;
}

}  // namespace repoclient
