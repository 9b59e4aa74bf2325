// CHVObjectCollection: the list object behind the library's repository and
// server lists, the name-list collection (CHVCollection<CComBSTR>) in list
// mode: an ordered vector of VT_DISPATCH VARIANTs answers IHVCollection
// (Count, Item with a 1-based index, _NewEnum over HVEnumVar, Dispose) and
// the row store stays empty.  Filled once by the owning class's fill
// routine right after creation.
//
// Thread safety: threading model "Both"; one lock guards the items.
#pragma once

#include <mutex>
#include <vector>

#include "atlcom.h"
#include "protocol/collection.h"
#include "wire/error_codes.h"
#include "repoclient.h"

namespace repoclient {

class CHVObjectCollection : public CHVCollection<CComBSTR> {
 public:
  CHVObjectCollection();
  ~CHVObjectCollection() override;

  // Replaces the items by these objects, in order.
  void SetItems(std::vector<CComPtr<IDispatch>> objects);
  void AppendItem(IDispatch* object);
  LONG ItemCount();

  // IHVCollection, from the item list
  HRESULT get_Count(LONG* result) override;
  HRESULT get_Item(LONG index, VARIANT* result) override;
  HRESULT get__NewEnum(IUnknown** result) override;
  HRESULT Dispose() override;

  // IHVObjectImpl
  bool AllowsNoSession() override { return true; }

 protected:
  // The items are made by the fill routines, not from rows.
  CComPtr<IDispatch> instantiateChild(const CComBSTR&, LONG) override { return nullptr; }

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
