/*
 * Holds a list of automation objects as VARIANTs and serves it by count, by 1-based index and
 * through an enumerator. SetItems and AppendItem fill items_, and the readers take the same
 * itemsLock_, so calls from several threads see a consistent vector.
 */
#include "server/object_collection.h"
#include "protocol/self_dispatch.h"

#include "wire/com_errors.h"
#include "wire/trace.h"
#include "protocol/enum_var.h"

namespace repoclient {

CHVObjectCollection::CHVObjectCollection() { TraceA("CHVCollection<class ATL::CComBSTR>::CHVCollection"); }
CHVObjectCollection::~CHVObjectCollection() { TraceA("CHVCollection<class ATL::CComBSTR>::~CHVCollection"); }

void CHVObjectCollection::SetItems(std::vector<CComPtr<IDispatch>> objects) {
  std::vector<CComVariant> items;
  items.reserve(objects.size());
  for (CComPtr<IDispatch>& object : objects) items.emplace_back(object.p);
  // The new variants are built before locking. The swap leaves the old ones in the local vector,
  // which is destroyed after hold, so their releases run outside the lock.
  std::lock_guard<std::mutex> hold(itemsLock_);
  items_.swap(items);
}

void CHVObjectCollection::AppendItem(IDispatch* object) {
  std::lock_guard<std::mutex> hold(itemsLock_);
  items_.emplace_back(object);
}

LONG CHVObjectCollection::ItemCount() {
  std::lock_guard<std::mutex> hold(itemsLock_);
  return static_cast<LONG>(items_.size());
}

HRESULT CHVObjectCollection::get_Count(LONG* result) {
  TraceA("IHVHasChildrenImpl<class ATL::CComBSTR>::getCount");
  if (result == nullptr) return E_POINTER;
  *result = ItemCount();
  return S_OK;
}

HRESULT CHVObjectCollection::get_Item(LONG index, VARIANT* result) {
  TraceA("CHVCollection<class ATL::CComBSTR>::get_Item");
  if (result == nullptr) return E_POINTER;
  // VariantCopy clears its destination first, so the caller's memory has to be a valid VARIANT
  // before the copy.
  VariantInit(result);
  return GuardComMethod(IID_IHVCollection, [&]() -> HRESULT {
    std::lock_guard<std::mutex> hold(itemsLock_);
    // With three items, index 3 reads items_[2], while 0 and 4 throw.
    if (index < 1 || index > static_cast<LONG>(items_.size())) throw kHrIndexOutOfRange;
    ThrowIfFailed(VariantCopy(result, &items_[index - 1]));
    return S_OK;
  });
}

HRESULT CHVObjectCollection::get__NewEnum(IUnknown** result) {
  TraceA("CHVCollection<class ATL::CComBSTR>::get__NewEnum");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVCollection, [&]() -> HRESULT {
    CComPtr<IDispatch> self = GetSelfDispatch();
    // ItemCount takes the non-recursive itemsLock_ itself, so this method must not hold it here.
    return HVEnumVar::NewEnum(self, ItemCount(), result);
  });
}

HRESULT CHVObjectCollection::Dispose() {
  TraceA("CHVCollection<class ATL::CComBSTR>::Dispose");
  return S_OK;
}

}  // namespace repoclient
