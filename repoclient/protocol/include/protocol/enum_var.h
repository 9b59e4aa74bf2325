// HVEnumVar: the IEnumVARIANT that the _NewEnum of the library's
// collections returns.  It walks any collection through the collection's
// own dispatch property "Item", one 1-based index at a time, from 1 to the
// count the collection had when the enumerator was made; the elements are
// fetched when Next asks for them, so one class serves every collection.
//
// Ownership: the enumerator holds one reference to the collection and
// releases it when its own count drops to 0.
//
// Thread safety: the reference count is atomic; the position is not
// guarded (one enumerator is walked by one caller at a time; separate
// enumerators over one collection are independent).
#pragma once

#include <atomic>

#include "atlbase.h"
#include "oaidl.h"

namespace repoclient {

class HVEnumVar final : public IEnumVARIANT {
 public:
  // *result := a new enumerator (reference count 0) over `collection`,
  // whose reference the call takes over, for indexes 1..count.
  // E_OUTOFMEMORY (the reference released, *result null) when it cannot
  // be allocated.
  static HRESULT CreateForCollection(IDispatch* collection, LONG count, HVEnumVar** result);
  // The usual way of a collection's _NewEnum: a new enumerator over
  // `collection` (a reference of its own is taken) into *result as
  // IUnknown with one reference.
  static HRESULT NewEnum(IDispatch* collection, LONG count, IUnknown** result);

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT Next(ULONG count, VARIANT* items, ULONG* fetched) override;
  HRESULT Skip(ULONG count) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumVARIANT** result) override;

 private:
  HVEnumVar(IDispatch* collection, LONG last) : last_(last), collection_(collection) {}
  ~HVEnumVar();

  std::atomic<ULONG> refs_{0};
  LONG position_ = 1;
  LONG last_;
  IDispatch* collection_;  // one reference
};

}  // namespace repoclient
