// CHVLock ("repoclient.Lock"), the transient lock of one entry path, and
// IHVHasEntryLock, the mixin through which every lockable repository
// object counts its own lock levels and forwards to a (possibly shared)
// lock object.
//
// A lock object sends "LOCK" (time-out 120 s) and "UNLOCK" through its
// session and registers a held lock with the session, whose lock-refresh
// thread renews it while fewer than 30 s are left.  When the server
// answers a "LOCK" with "Document locked with a persistent lock." and
// that persistent lock is the caller's own and infinite, the lock object
// takes it over (adopted): such a lock is never renewed or unlocked here.
//
// Thread safety: registered "Both", but neither class guards its fields:
// one thread at a time per lock object and the objects that share it.
// The session guards its lock registry.
#pragma once

#include <string>

#include "atlcom.h"
#include "entries/resource_ids.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

class CHVLock : public CComObjectRootEx<CComMultiThreadModel>,
                public CComCoClass<CHVLock, &CLSID_HVLock>,
                public IDispatchImpl<IHVLock>,
                public ISupportErrorInfoImpl<&IID_IHVLock> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVLOCK)

  BEGIN_COM_MAP(CHVLock)
    COM_INTERFACE_ENTRY(IHVLock)
    COM_INTERFACE_ENTRY2(IDispatch, IHVLock)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVLock();
  ~CHVLock();

  // A new lock object for `path` on `session`, unlocked; with a type other
  // than LOCK_TYPE_NONE it locks at once (a failure is thrown).
  static CComPtr<IHVLock> CreateEntryLock(const wchar_t* path, Lock_Type type, IHVSession* session);
  // A lock object for a write lock the server already granted with
  // `token`: registered for refresh and counted once when the token is
  // not empty.
  static CComPtr<IHVLock> CreateEntryLock(const wchar_t* path, const std::wstring& token, IHVSession* session);
  // The "LOCK" headers and body of `type` (Timeout, Depth, X-HV-HeaderOnly,
  // D:lockinfo with the session user as owner).
  static void BuildLockRequest(Lock_Type type, IHVSession* session, PropVal::List& headers, RequestContext& context);
  // Checks a lock reply and gives its normalised "Lock-Token" (missing:
  // 0x8004030D).
  static std::wstring GetLockTokenFromReply(const PropVal::List& headers, RequestContext& context);
  // "<token>" for a bare token; an empty or bracketed one unchanged.
  static std::wstring NormalizeToken(const std::wstring& token);
  // Marks the lock object of a deleted entry: its Path get fails with
  // 0x80040304 from then on.
  static void MarkDeleted(IHVLock* lock);

  // IHVLock
  HRESULT Dispose() override;
  HRESULT get_Type(Lock_Type* pVal) override;
  HRESULT get_Path(BSTR* pVal) override;
  HRESULT put_Path(BSTR newVal) override;
  HRESULT LockObject(Lock_Type Type) override;
  HRESULT UnlockObject() override;
  HRESULT get_Token(BSTR* pVal) override;

  bool adopted() const { return adopted_; }

 private:
  void Lock(Lock_Type type);
  void Unlock();
  void DisposeLock();
  // The takeover of the caller's own infinite persistent lock after a
  // "LOCK" failed with `lockFailure`; throws `lockFailure` when the lock
  // is not the caller's or not infinite.
  void AdoptPersistentLock(HRESULT lockFailure);
  void SendUnlock();

  std::wstring path_;
  std::wstring token_;
  Lock_Type type_ = LOCK_TYPE_NONE;
  CComPtr<IHVSession> session_;
  LONG count_ = 0;
  bool adopted_ = false;
  bool deleted_ = false;
};

// The lock mixin of the lockable classes (virtual base: the object base).
class IHVHasEntryLock : public virtual IHVObjectImpl {
 public:
  ~IHVHasEntryLock() override;

  HRESULT put_HVSOLock(IHVLock* lock);
  HRESULT get_HVSOLock(IHVLock** result);
  HRESULT LockObject(Lock_Type type);
  HRESULT UnlockObject();
  HRESULT get_IsLocked(VARIANT_BOOL* result);
  HRESULT get_IsWritable(VARIANT_BOOL* result);
  HRESULT get_LockType(Lock_Type* result);
  // The class's own part of the identity test; true unless overridden.
  virtual bool IsLockTrusted() { return true; }
  // A lock object attached and trusted.
  bool IsLockHeld();

  // The attached lock object (may be null) and this object's count.
  IHVLock* lockObject() const { return lock_; }
  LONG lockCount() const { return lockCount_; }
  void SetLockCount(LONG count) { lockCount_ = count; }
  // Drops the lock object without touching the count.
  void ReleaseLockObject() { lock_.Release(); }

 protected:
  IHVHasEntryLock() = default;
  // The identity test the lock members require (entries add their own
  // part); the mixin's is IsLockHeld.
  virtual bool IsEntityIdentified() { return IsLockHeld(); }

 private:
  CComPtr<IHVLock> lock_;
  LONG lockCount_ = 0;
};

}  // namespace repoclient
