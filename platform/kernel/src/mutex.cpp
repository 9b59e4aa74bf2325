// Mutexes: owned by a thread, re-entrant, abandoned when the owning thread
// (or, for a named mutex, the owning process) ends while owning it.
#include <algorithm>
#include <vector>

#include "dispatcher.h"
#include "named_registry.h"
#include "object_names.h"
#include "sync_objects.h"
#include "win32_error.h"

namespace hv::detail {
namespace {

// The mutexes the calling thread owns; abandoned when the thread ends.
struct OwnedMutexes {
  // The shared pointers keep an owned mutex alive even after its handles are closed, until it is
  // released or abandoned.
  std::vector<std::shared_ptr<MutexObject>> list;
  // Runs on the ending thread itself, as the destructor of a thread_local, so the current thread
  // id is the owner id that AbandonLocked checks.
  ~OwnedMutexes() {
    if (list.empty()) return;
    DWORD tid = GetCurrentThreadId();
    DispatcherLock lock;
    for (auto& m : list) m->AbandonLocked(tid);
    list.clear();
  }
};
thread_local OwnedMutexes t_owned;

// Searches only the calling thread's list, so a mutex has to be released or undone on the thread
// that acquired it.
void RemoveOwned(MutexObject* m) {
  auto& l = t_owned.list;
  auto it = std::find_if(l.begin(), l.end(), [m](const auto& p) { return p.get() == m; });
  if (it != l.end()) l.erase(it);
}

}  // namespace

// Never blocks: false means somebody else owns the mutex. Called with the dispatcher lock held. A
// repeated acquire only raises the count and leaves *abandoned as the caller set it.
bool MutexObject::TryAcquire(DWORD threadId, bool* abandoned) {
  if (owner_ == threadId) {
    ++count_;
    return true;
  }
  if (owner_ != 0) return false;
  undoSharedState_ = 0;
  if (shared_) {
    if (!shared_->TryLockState()) return false;  // another process owns it
    // Read only once the lock on the state is held. A clean release leaves 0, so a 1 found here
    // was left by an owner that ended without releasing.
    undoSharedState_ = shared_->ReadState();
    shared_->WriteState(1);
  }
  // The old flag is saved before it is cleared, so that UndoAcquire can put it back for the next
  // owner.
  undoAbandoned_ = abandoned_;
  *abandoned = abandoned_ || undoSharedState_ != 0;
  abandoned_ = false;
  owner_ = threadId;
  count_ = 1;
  t_owned.list.push_back(shared_from_this());
  return true;
}

// Takes back one TryAcquire as if it had not happened. If the state was 1 from an abandoned owner,
// 1 is written back and not 0, so the next acquire still reports the abandonment. Unlike Release
// it wakes nobody.
void MutexObject::UndoAcquire(DWORD threadId) {
  if (owner_ != threadId) return;
  if (--count_ > 0) return;
  owner_ = 0;
  abandoned_ = undoAbandoned_;
  if (shared_) {
    shared_->WriteState(undoSharedState_);
    shared_->UnlockState();
  }
  RemoveOwned(this);
}

bool MutexObject::Release(DWORD threadId) {
  // Declared before the lock, so it is destroyed after it. The owner's list may hold the last
  // reference, and RemoveOwned would then destroy this object in the middle of the method.
  std::shared_ptr<MutexObject> self;  // dropped after the lock is left
  DispatcherLock lock;
  if (owner_ != threadId || count_ == 0) return false;
  // Only the release that matches the first acquire gives the mutex up: after three acquires the
  // first two releases end here.
  if (--count_ > 0) return true;
  owner_ = 0;
  if (shared_) {
    // Written while the state is still locked, so that no other process can take the mutex and
    // read the old 1 as an abandonment.
    shared_->WriteState(0);
    shared_->UnlockState();
  }
  self = shared_from_this();
  RemoveOwned(this);
  WakeWaiters();
  return true;
}

// Drops the ownership whatever the count. It leaves the owner's list alone, because OwnedMutexes
// is iterating over it and clears it afterwards.
void MutexObject::AbandonLocked(DWORD threadId) {
  if (owner_ != threadId) return;
  owner_ = 0;
  count_ = 0;
  abandoned_ = true;
  // The state byte stays "owned": the next owner in any process learns
  // that the mutex was abandoned.
  if (shared_) shared_->UnlockState();
  WakeWaiters();
}

}  // namespace hv::detail

using hv::detail::MutexObject;

extern "C" HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
  std::shared_ptr<MutexObject> mutex;
  bool existed = false;
  if (!lpName || !*lpName) {
    mutex = std::make_shared<MutexObject>(nullptr);
  } else {
    std::wstring key = hv::detail::StripNamespacePrefix(lpName);
    DWORD error = ERROR_SUCCESS;
    auto object = hv::detail::FindOrMakeNamed(
        key,
        [&]() -> std::shared_ptr<hv::Waitable> {
          bool fileExisted = false;
          auto file = hv::detail::SharedObjectFile::Open(
              hv::detail::EncodeObjectName(key, hv::detail::kObjectFileNameMax), 'M', true, 0, 0,
              &fileExisted, &error);
          if (!file) return nullptr;
          // FindOrMakeNamed sets existed to false before it calls this, so the value stored here
          // survives and also reports an object that another process created.
          existed = fileExisted;
          return std::make_shared<MutexObject>(std::move(file));
        },
        &existed);
    if (!object) return hv::detail::FailHandle(error);
    mutex = std::dynamic_pointer_cast<MutexObject>(object);
    // The registry holds other kinds of objects too; a name already taken by one of them fails
    // here.
    if (!mutex) return hv::detail::FailHandle(ERROR_INVALID_HANDLE);
  }
  // For a mutex that already existed the wish for initial ownership is ignored, and the caller
  // learns this from ERROR_ALREADY_EXISTS.
  if (bInitialOwner && !existed) {
    // A new object: nobody else can own it yet.
    hv::DispatcherLock lock;
    bool abandoned = false;
    mutex->TryAcquire(GetCurrentThreadId(), &abandoned);
  }
  HANDLE h = hv::InsertHandle(mutex);
  if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

extern "C" HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR lpName) {
  if (!lpName || !*lpName) return hv::detail::FailHandle(ERROR_INVALID_PARAMETER);
  std::wstring key = hv::detail::StripNamespacePrefix(lpName);
  DWORD error = ERROR_SUCCESS;
  bool existed = false;
  auto object = hv::detail::FindOrMakeNamed(
      key,
      [&]() -> std::shared_ptr<hv::Waitable> {
        bool fileExisted = false;
        auto file = hv::detail::SharedObjectFile::Open(
            hv::detail::EncodeObjectName(key, hv::detail::kObjectFileNameMax), 'M', false, 0, 0,
            &fileExisted, &error);
        if (!file) return nullptr;
        return std::make_shared<MutexObject>(std::move(file));
      },
      &existed);
  if (!object) return hv::detail::FailHandle(error);
  // Only the type is checked; the handle is made from the registry's own pointer.
  if (!dynamic_cast<MutexObject*>(object.get())) return hv::detail::FailHandle(ERROR_INVALID_HANDLE);
  return hv::InsertHandle(object);
}

extern "C" BOOL ReleaseMutex(HANDLE hMutex) {
  auto mutex = hv::LookupHandle<MutexObject>(hMutex);
  if (!mutex) return hv::detail::Fail(ERROR_INVALID_HANDLE);
  if (!mutex->Release(GetCurrentThreadId())) return hv::detail::Fail(ERROR_NOT_OWNER);
  return TRUE;
}
