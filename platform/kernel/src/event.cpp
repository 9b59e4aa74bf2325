// Events: auto- and manual-reset, unnamed or named (shared with the user's
// other processes through a state file).
#include "dispatcher.h"
#include "named_registry.h"
#include "object_names.h"
#include "sync_objects.h"
#include "win32_error.h"

namespace hv::detail {

// Takes no dispatcher lock itself, unlike Set and Reset, so the caller must hold it. For a shared
// event the test and the clearing happen under one LockState, so that two processes cannot both
// consume the same auto-reset signal.
bool EventObject::TryAcquire(DWORD, bool*) {
  if (shared_) {
    shared_->LockState();
    bool set = shared_->ReadState() != 0;
    if (set && !manual_) shared_->WriteState(0);
    shared_->UnlockState();
    return set;
  }
  if (!signalled_) return false;
  if (!manual_) signalled_ = false;
  return true;
}

// Gives back what a successful TryAcquire took. Acquiring a manual-reset event changes nothing, so
// there is nothing to restore.
void EventObject::UndoAcquire(DWORD) {
  if (manual_) return;
  if (shared_) {
    shared_->LockState();
    shared_->WriteState(1);
    shared_->UnlockState();
  } else {
    signalled_ = true;
  }
}

void EventObject::Set() {
  DispatcherLock lock;
  if (shared_) {
    shared_->LockState();
    shared_->WriteState(1);
    shared_->UnlockState();
  } else {
    signalled_ = true;
  }
  // Still under the dispatcher lock, so a waiter cannot test the old state and then miss this
  // wake-up.
  WakeWaiters();
}

// Wakes nobody, since clearing the state cannot let a wait succeed.
void EventObject::Reset() {
  DispatcherLock lock;
  if (shared_) {
    shared_->LockState();
    shared_->WriteState(0);
    shared_->UnlockState();
  } else {
    signalled_ = false;
  }
}

// Returns null with the reason in *error. The key without its namespace prefix serves both the
// lookup in this process and the name of the state file.
std::shared_ptr<Waitable> OpenNamedEvent(const wchar_t* name, bool create, bool manual, bool initial,
                                         bool* existed, DWORD* error) {
  std::wstring key = StripNamespacePrefix(name);
  *error = ERROR_SUCCESS;
  auto object = FindOrMakeNamed(
      key,
      [&]() -> std::shared_ptr<Waitable> {
        bool fileExisted = false;
        // The initial state is passed as 1 or 0, the same values that Set and Reset write.
        auto file = SharedObjectFile::Open(EncodeObjectName(key, kObjectFileNameMax), 'E', create,
                                           initial ? 1 : 0, manual ? 1 : 0, &fileExisted, error);
        if (!file) return nullptr;
        *existed = fileExisted;
        return std::make_shared<EventObject>(manual, initial, std::move(file));
      },
      existed);
  // The lookup yields a plain Waitable, so the name may belong to another kind of object; that
  // counts as a failure.
  if (object && !dynamic_cast<EventObject*>(object.get())) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  return object;
}

}  // namespace hv::detail

using hv::detail::EventObject;

extern "C" HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState,
                               LPCWSTR lpName) {
  // An unnamed event gets no state file, so its state lives in signalled_ alone.
  if (!lpName || !*lpName) {
    HANDLE h = hv::InsertHandle(std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE, nullptr));
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
  }
  bool existed = false;
  DWORD error = ERROR_SUCCESS;
  auto object = hv::detail::OpenNamedEvent(lpName, true, bManualReset != FALSE, bInitialState != FALSE,
                                           &existed, &error);
  if (!object) return hv::detail::FailHandle(error);
  HANDLE h = hv::InsertHandle(object);
  // Opening an existing event is still a success; only the last error tells the caller. It is set
  // after InsertHandle so that nothing there can overwrite it.
  if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

extern "C" HANDLE OpenEventW(DWORD, BOOL, LPCWSTR lpName) {
  if (!lpName || !*lpName) return hv::detail::FailHandle(ERROR_INVALID_PARAMETER);
  bool existed = false;
  DWORD error = ERROR_SUCCESS;
  auto object = hv::detail::OpenNamedEvent(lpName, false, false, false, &existed, &error);
  if (!object) return hv::detail::FailHandle(error);
  return hv::InsertHandle(object);
}

extern "C" BOOL SetEvent(HANDLE hEvent) {
  // The reference keeps the event alive through Set even if another thread closes the handle.
  auto event = hv::LookupHandle<EventObject>(hEvent);
  if (!event) return hv::detail::Fail(ERROR_INVALID_HANDLE);
  event->Set();
  return TRUE;
}

extern "C" BOOL ResetEvent(HANDLE hEvent) {
  auto event = hv::LookupHandle<EventObject>(hEvent);
  if (!event) return hv::detail::Fail(ERROR_INVALID_HANDLE);
  event->Reset();
  return TRUE;
}
