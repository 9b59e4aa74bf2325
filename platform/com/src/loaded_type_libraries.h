// Lookups in the process's list of loaded generated type libraries.
//
// Thread safety: any thread; the list is guarded by a mutex.
#pragma once

#include "hvtypeinfo.h"

namespace hv::idl {

// The loaded library `libid` with version `major` and at least `minor`
// (the highest minor when several are loaded), or null.
const TypeLibDesc* FindLoadedTypeLib(REFGUID libid, WORD major, WORD minor);

// The description of interface `iid` in any loaded library, or null.
const InterfaceDesc* FindLoadedInterface(REFIID iid);

}  // namespace hv::idl
