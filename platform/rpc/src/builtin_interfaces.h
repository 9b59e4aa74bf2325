// The description a proxy or stub marshals an interface by: the system
// interfaces this layer describes itself, else the loaded libraries'.
//
// Thread safety: immutable tables; any thread.
#pragma once

#include "hvtypeinfo.h"

namespace hv::rpc {

// Null when no description of `iid` is loaded.
const idl::InterfaceDesc* FindInterface(REFIID iid);

}  // namespace hv::rpc
