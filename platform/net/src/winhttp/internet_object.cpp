/*
 * Keeps the process-wide table that turns HINTERNET values into live objects, and the settings
 * those objects have in common. RegisterHandle enters an object and tells it its handle; later
 * calls reach it through FindHandle or FindAs. These hand out a shared_ptr, so an object still in
 * use outlives its removal by UnregisterHandle. Callback and time-outs are copied in and out under
 * the object's mutex.
 */
#include "internet_object.h"

#include <utility>

#include "../handle_table.h"
#include "../last_error.h"
#include "connection.h"
#include "request.h"
#include "session.h"

namespace hv::net {
namespace {
HandleTable<InternetObject>& TheTable() {
  static auto* table = new HandleTable<InternetObject>;  // outlives every static destructor that may close a handle
  return *table;
}
}  // namespace

WINHTTP_STATUS_CALLBACK InternetObject::SetCallback(StatusCallback callback) {
  std::lock_guard lock(mutex_);
  WINHTTP_STATUS_CALLBACK old = callback_.function;
  callback_ = callback;
  // Stays 0 without a function, whatever flags came along, so NotifiesAny can say no without the
  // lock.
  callback_flags_.store(callback.function ? callback.flags : 0, std::memory_order_release);
  return old;
}

StatusCallback InternetObject::callback() const {
  std::lock_guard lock(mutex_);
  return callback_;
}

Timeouts InternetObject::timeouts() const {
  std::lock_guard lock(mutex_);
  return timeouts_;
}

void InternetObject::set_timeouts(const Timeouts& t) {
  std::lock_guard lock(mutex_);
  timeouts_ = t;
}

void InternetObject::OnClose() {
  // Works on a copy, so the mutex is free while the callback runs and the callback may use this
  // object.
  StatusCallback cb = callback();
  if (cb.function && (cb.flags & WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING)) {
    HINTERNET h = handle();
    cb.function(h, 0, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, &h, sizeof h);
  }
}

HINTERNET RegisterHandle(const std::shared_ptr<InternetObject>& object) {
  uintptr_t id = TheTable().Register(object);
  object->set_handle(reinterpret_cast<HINTERNET>(id));
  return reinterpret_cast<HINTERNET>(id);
}

std::shared_ptr<InternetObject> FindHandle(HINTERNET handle) {
  return TheTable().Find(reinterpret_cast<uintptr_t>(handle));
}

std::shared_ptr<InternetObject> UnregisterHandle(HINTERNET handle) {
  return TheTable().Unregister(reinterpret_cast<uintptr_t>(handle));
}

template <class T>
std::shared_ptr<T> FindAs(HINTERNET handle, HandleKind kind) {
  std::shared_ptr<InternetObject> object = FindHandle(handle);
  if (!object) {
    SetLastNetError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The static cast below relies on this test alone: callers must pass the kind that belongs to T.
  if (object->kind() != kind) {
    SetLastNetError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return std::static_pointer_cast<T>(std::move(object));  // no second count taken
}

// The template's body is visible only here, so each T used elsewhere needs its instantiation in
// this list to link.
template std::shared_ptr<Session> FindAs<Session>(HINTERNET, HandleKind);
template std::shared_ptr<Connection> FindAs<Connection>(HINTERNET, HandleKind);
template std::shared_ptr<Request> FindAs<Request>(HINTERNET, HandleKind);
}  // namespace hv::net
