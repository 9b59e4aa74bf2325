// The lookup structures the type information layer builds on first use of
// a generated table and keeps in the table's RuntimeSlot.
//
// Thread safety: built once under the slot's once_flag, immutable after.
#pragma once

#include "hvtypeinfo.h"

namespace hv::idl {

// Base of whatever a RuntimeSlot holds; the slot deletes it when the
// module that holds the table is unloaded.
struct RuntimeState {
  virtual ~RuntimeState() = default;
};

// The state of `slot`, made by `make` (a callable returning a new T*) the
// first time it is asked for.
template <class T, class Make>
T& StateOf(RuntimeSlot& slot, Make&& make) {
  std::call_once(slot.once, [&] { slot.state = static_cast<RuntimeState*>(make()); });
  return *static_cast<T*>(static_cast<RuntimeState*>(slot.state));
}

}  // namespace hv::idl
