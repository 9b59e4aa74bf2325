// The objects behind HINTERNET handles and the table that maps handles to
// them (see handle_table.h: a stale handle gives ERROR_INVALID_HANDLE).
//
// Thread safety: the table is guarded by its own lock; each object guards
// its settings with its own mutex.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "winhttp.h"

namespace hv::net {
enum class HandleKind { kSession, kConnect, kRequest };

// Time-outs in milliseconds; 0 or less means none.
struct Timeouts {
  int resolve = 0;
  int connect = 60000;
  int send = 30000;
  int receive = 30000;
};

struct StatusCallback {
  WINHTTP_STATUS_CALLBACK function = nullptr;
  DWORD flags = 0;
};

class InternetObject {
 public:
  explicit InternetObject(HandleKind kind) : kind_(kind) {}
  virtual ~InternetObject() = default;
  InternetObject(const InternetObject&) = delete;
  InternetObject& operator=(const InternetObject&) = delete;

  HandleKind kind() const { return kind_; }
  HINTERNET handle() const { return handle_; }
  void set_handle(HINTERNET h) { handle_ = h; }

  // Replaces the status callback and returns the previous one.
  WINHTTP_STATUS_CALLBACK SetCallback(StatusCallback callback);
  StatusCallback callback() const;
  // Whether a status callback is set for any of `statuses`: read without
  // the lock, so that a request without a callback (nearly all) does not
  // take it for each notification.
  bool NotifiesAny(DWORD statuses) const { return (callback_flags_.load(std::memory_order_acquire) & statuses) != 0; }

  virtual Timeouts timeouts() const;
  virtual void set_timeouts(const Timeouts& t);

  // Called once by WinHttpCloseHandle, before the table lets go: tells the
  // status callback that the handle closes.
  virtual void OnClose();

 protected:
  mutable std::mutex mutex_;

 private:
  const HandleKind kind_;
  HINTERNET handle_ = nullptr;
  StatusCallback callback_;
  std::atomic<DWORD> callback_flags_{0};  // callback_.flags while a function is set
  Timeouts timeouts_;
};

// Enters `object` into the table and returns its new handle.
HINTERNET RegisterHandle(const std::shared_ptr<InternetObject>& object);

// The object of `handle`, or null when the handle is not open.
std::shared_ptr<InternetObject> FindHandle(HINTERNET handle);

// Removes `handle` from the table and returns its object (null if unknown).
std::shared_ptr<InternetObject> UnregisterHandle(HINTERNET handle);

// The object of `handle` as T when it is of `kind`; otherwise null, with the
// last error ERROR_INVALID_HANDLE or ERROR_WINHTTP_INCORRECT_HANDLE_TYPE.
template <class T>
std::shared_ptr<T> FindAs(HINTERNET handle, HandleKind kind);
}  // namespace hv::net
