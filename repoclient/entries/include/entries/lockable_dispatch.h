// LockableDispatch<I, Base>: the dual interface I, a descendant of
// IHVLockable and IHVObject (or one that repeats their members, as the
// electronic-file streams do), with those members routed to the lock mixin
// and the object base inside Base (IHVHasEntryLock or a class on it).
//
// Thread safety: that of the bases.
#pragma once

#include "entries/lock.h"

namespace repoclient {

template <class I, class Base>
class LockableDispatch : public IDispatchImpl<I>, public Base {
 public:
  CComPtr<IDispatch> GetSelfDispatch() override { return CComPtr<IDispatch>(static_cast<I*>(this)); }

  // IHVObject
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  // IHVLockable
  HRESULT get_HVSOLock(IHVLock** pVal) override { return IHVHasEntryLock::get_HVSOLock(pVal); }
  HRESULT put_HVSOLock(IHVLock* newVal) override { return IHVHasEntryLock::put_HVSOLock(newVal); }
  HRESULT LockObject(Lock_Type Type) override { return IHVHasEntryLock::LockObject(Type); }
  HRESULT UnlockObject() override { return IHVHasEntryLock::UnlockObject(); }
  HRESULT get_IsLocked(VARIANT_BOOL* pVal) override { return IHVHasEntryLock::get_IsLocked(pVal); }
  HRESULT get_IsWritable(VARIANT_BOOL* pVal) override { return IHVHasEntryLock::get_IsWritable(pVal); }
  HRESULT get_LockType(Lock_Type* pVal) override { return IHVHasEntryLock::get_LockType(pVal); }
};

}  // namespace repoclient
