// The lookup structures the type information layer builds on first use of
// a generated table and keeps in the table's RuntimeSlot.
//
// Thread safety: built once under the slot's once_flag, immutable after.
#pragma once

#include <atomic>

#include "hvtypeinfo.h"

namespace hv::idl {

// Base of whatever a RuntimeSlot holds; the slot deletes it when the
// module that holds the table is unloaded.
struct RuntimeState {
  virtual ~RuntimeState() = default;
};

// The state of `slot` once built, else null: one acquire load.
template <class T>
T* BuiltState(RuntimeSlot& slot) {
  return static_cast<T*>(static_cast<RuntimeState*>(std::atomic_ref<void*>(slot.state).load(std::memory_order_acquire)));
}

// Builds the state of `slot` the first time; out of line, so that the
// callers' fast path stays small.
template <class Make>
[[gnu::cold, gnu::noinline]] void* BuildState(RuntimeSlot& slot, Make& make) {
  std::call_once(slot.once, [&] {
    std::atomic_ref<void*>(slot.state).store(static_cast<RuntimeState*>(make()), std::memory_order_release);
  });
  return std::atomic_ref<void*>(slot.state).load(std::memory_order_acquire);
}

// The state of `slot`, made by `make` (a callable returning a new T*) the
// first time it is asked for.
// After the first call this is one acquire load: Invoke asks for it on
// every call.
template <class T, class Make>
T& StateOf(RuntimeSlot& slot, Make&& make) {
  void* ready = std::atomic_ref<void*>(slot.state).load(std::memory_order_acquire);
  if (!ready) [[unlikely]]
    ready = BuildState(slot, make);
  return *static_cast<T*>(static_cast<RuntimeState*>(ready));
}

}  // namespace hv::idl
