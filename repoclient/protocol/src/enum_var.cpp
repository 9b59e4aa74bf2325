/*
 * Enumerates an automation collection by calling its "Item" property with indexes that start at 1.
 * Each enumerator holds one reference to its collection, taken by NewEnum or Clone before
 * construction and released by the destructor. Next, Skip and Reset move position_, the index of
 * the next element to fetch, and Clone copies it so that both enumerators go on from the same
 * place.
 */
#include "protocol/enum_var.h"

#include <new>

namespace repoclient {

// Takes over the caller's reference to the collection even on failure: when allocation fails there
// is no destructor to release it, so it is released here.
HRESULT HVEnumVar::CreateForCollection(IDispatch* collection, LONG count, HVEnumVar** result) {
  *result = new (std::nothrow) HVEnumVar(collection, count);
  if (*result == nullptr) {
    if (collection != nullptr) collection->Release();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT HVEnumVar::NewEnum(IDispatch* collection, LONG count, IUnknown** result) {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  if (collection != nullptr) collection->AddRef();
  HVEnumVar* enumerator = nullptr;
  HRESULT hr = CreateForCollection(collection, count, &enumerator);
  if (FAILED(hr)) return hr;
  // The caller's reference comes from QueryInterface. If that fails, deleting the enumerator also
  // gives back the collection reference taken above.
  hr = enumerator->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(result));
  if (FAILED(hr)) delete enumerator;
  return hr;
}

HVEnumVar::~HVEnumVar() {
  if (collection_ != nullptr) collection_->Release();
}

HRESULT HVEnumVar::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IEnumVARIANT) {
    *object = static_cast<IEnumVARIANT*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG HVEnumVar::AddRef() { return ++refs_; }

ULONG HVEnumVar::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT HVEnumVar::Next(ULONG count, VARIANT* items, ULONG* fetched) {
  if (fetched != nullptr) *fetched = 0;
  if (count > 0 && items == nullptr) return E_POINTER;
  // All slots are initialised up front, so the failure path below can clear the whole array,
  // including slots never filled.
  for (ULONG i = 0; i < count; ++i) VariantInit(&items[i]);
  ULONG got = 0;
  LONG index = position_;
  while (index <= last_ && got < count) {
    if (collection_ == nullptr) return E_POINTER;
    // Looked up for every element: the collection may be any dispatch
    // object, and a failed look-up leaves DISPID_UNKNOWN, whose call fails.
    DISPID id = DISPID_UNKNOWN;
    OLECHAR name[] = L"Item";
    LPOLESTR names[] = {name};
    collection_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    VARIANT argument;
    VariantInit(&argument);
    argument.vt = VT_I4;
    argument.lVal = index;
    DISPPARAMS params{&argument, nullptr, 1, 0};
    HRESULT hr = collection_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &params, &items[got],
                                     nullptr, nullptr);
    VariantClear(&argument);
    if (FAILED(hr)) {
      // All or nothing: elements already fetched are cleared, *fetched stays 0 and position_ is
      // not moved, so a retry starts at the same element.
      for (ULONG i = 0; i < count; ++i) VariantClear(&items[i]);
      return hr;
    }
    ++got;
    ++index;
  }
  position_ = index;
  if (fetched != nullptr) *fetched = got;
  // A short batch is a success with S_FALSE: at position 2 with last_ 3, a request for 5 yields 2
  // elements and leaves position_ at 4.
  return got < count ? S_FALSE : S_OK;
}

HRESULT HVEnumVar::Skip(ULONG count) {
  // Computed in 64 bits: a huge count must not wrap the position back into
  // the range.
  long long next = static_cast<long long>(position_) + count;
  if (next > last_) {
    position_ = last_ + 1;
    return S_FALSE;
  }
  position_ = static_cast<LONG>(next);
  return S_OK;
}

HRESULT HVEnumVar::Reset() {
  position_ = 1;
  return S_OK;
}

HRESULT HVEnumVar::Clone(IEnumVARIANT** result) {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  if (collection_ != nullptr) collection_->AddRef();
  HVEnumVar* copy = nullptr;
  HRESULT hr = CreateForCollection(collection_, last_, &copy);
  if (FAILED(hr)) return hr;
  copy->position_ = position_;
  *result = copy;
  // The reference handed to the caller; here no QueryInterface call adds it.
  copy->AddRef();
  return S_OK;
}

}  // namespace repoclient
