// Handles of this area's objects (WinHTTP handles, CryptoAPI providers,
// hashes and keys, SSPI credentials and contexts): numbers handed out once
// and never reused, mapped to shared objects.
//
// A stale or invented handle is found missing instead of reaching freed
// memory.  The table holds one reference per open handle; a call holds its
// own while it runs, so closing a handle from another thread never frees an
// object under a running call.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace hv::net {
template <class Base>
class HandleTable {
 public:
  // Enters `object` and returns its new handle (never 0).
  uintptr_t Register(std::shared_ptr<Base> object) {
    std::lock_guard lock(mutex_);
    const uintptr_t id = next_;
    next_ += 8;  // keeps handles pointer-aligned for the types that are pointers
    objects_.emplace(id, std::move(object));
    return id;
  }

  // The object of `handle`, or null when the handle is not open.
  std::shared_ptr<Base> Find(uintptr_t handle) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
  }

  // Removes `handle` and returns its object (null when unknown).
  std::shared_ptr<Base> Unregister(uintptr_t handle) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(handle);
    if (it == objects_.end()) return nullptr;
    std::shared_ptr<Base> object = std::move(it->second);
    objects_.erase(it);
    return object;
  }

 private:
  mutable std::mutex mutex_;
  uintptr_t next_ = 0x1000;
  std::unordered_map<uintptr_t, std::shared_ptr<Base>> objects_;
};
}  // namespace hv::net
