// The description a proxy or stub marshals an interface by: the system
// interfaces this layer describes itself, else the loaded libraries', else
// the type library the registry names for the interface (loaded then).
//
// Thread safety: immutable tables; any thread.
#pragma once

#include "hvtypeinfo.h"

namespace hv::rpc {

// Null when no description of `iid` is loaded or registered.
const idl::InterfaceDesc* FindInterface(REFIID iid);

}  // namespace hv::rpc
