// The kernel object handle table: one table for every kind of object that
// lives behind a HANDLE (events, mutexes, semaphores, threads, processes,
// files, pipes, and objects of other areas of the platform layer).
//
// Extension point for other areas: derive from hv::KernelObject (or from
// hv::Waitable when WaitForSingleObject and friends must work on the
// object), put an instance behind a handle with hv::InsertHandle and find it
// again with hv::LookupHandle<T>.  CloseHandle drops the table's reference;
// the object is destroyed when the last std::shared_ptr goes, so a thread
// that is still waiting on or using an object whose handle was closed keeps
// it alive and does not crash.
//
// Handle values are multiples of 4 from 0x100 upwards and are not reused
// within a process, so a stale handle never names a newer object.  Null and
// INVALID_HANDLE_VALUE never name an object; CloseHandle of either fails
// with ERROR_INVALID_HANDLE, as on Windows.
//
// Thread safety: every function may be called from any thread.  The table
// is guarded by one lock held only for the lookup or insertion itself.
#pragma once

#include <memory>
#include <vector>

#include "wintypes.h"

namespace hv {

class Waitable;

// Base of every object behind a HANDLE.  Destroyed when the last handle is
// closed and the last user has let go of it.
class KernelObject {
 public:
  KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  virtual ~KernelObject();
  // The waitable part, or null when waits on this object fail with
  // ERROR_INVALID_HANDLE (files, for example).
  virtual Waitable* AsWaitable() { return nullptr; }
};

// An object that WaitForSingleObject / WaitForMultipleObjects can wait on.
//
// Protocol: all state that decides whether the object is signalled is
// guarded by the process-wide dispatcher lock (hv::DispatcherLock()).  The
// wait functions call TryAcquire and UndoAcquire with that lock held; code
// that changes the state takes the lock, changes it and calls WakeWaiters.
// An object whose state can change without the process noticing (one shared
// with other processes) answers Polled() true; waits containing it then
// re-evaluate it every few milliseconds.
class Waitable : public KernelObject {
 public:
  Waitable* AsWaitable() override { return this; }
  // With the dispatcher lock held: when the object is signalled, take what
  // a satisfied wait takes (resets an auto-reset event, owns a mutex,
  // decrements a semaphore) and answer true; *abandoned is set when the
  // wait is satisfied by an abandoned mutex.  threadId is the waiter's.
  virtual bool TryAcquire(DWORD threadId, bool* abandoned) = 0;
  // With the dispatcher lock held, right after a successful TryAcquire by
  // the same thread: gives back what it took (wait-all found another object
  // not signalled).
  virtual void UndoAcquire(DWORD /*threadId*/) {}
  virtual bool Polled() const { return false; }

  // Used by the wait functions, with the dispatcher lock held.
  struct Waiter;
  void AddWaiter(Waiter* w);
  void RemoveWaiter(Waiter* w);

 protected:
  // With the dispatcher lock held: wakes every thread waiting on this
  // object so that it re-evaluates its wait.
  void WakeWaiters();

 private:
  std::vector<Waiter*> waiters_;
};

// The lock that guards the state of every Waitable in the process.
class DispatcherLock {
 public:
  DispatcherLock();
  ~DispatcherLock();
  DispatcherLock(const DispatcherLock&) = delete;
  DispatcherLock& operator=(const DispatcherLock&) = delete;
};

// Puts an object behind a new handle.  Returns null (ERROR_NOT_ENOUGH_MEMORY)
// only when the object is null or memory runs out.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// The object behind a handle, or null for null, INVALID_HANDLE_VALUE, a
// closed or never issued handle (the last error is not changed).
std::shared_ptr<KernelObject> LookupObject(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandle(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupObject(handle));
}
// Number of live handles in the table; tests use it to find handle leaks.
size_t HandleCount();

}  // namespace hv
