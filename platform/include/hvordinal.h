// Binding an outside engine's exports by ordinal: the one place where an
// ordinal becomes an address, for the deliverables that load the raster and
// OCR engines and fill a table of entry points from them.
//
//   bool ok = true;
//   hv::BindOrdinal(module, e.loadFile, kOrdLoadFile, ok);
//   ...
//   e.complete = ok;
//
// Thread safety: as GetProcAddress (any thread).
#pragma once

#include "winbase.h"

namespace hv {

// Sets `slot` to the export of `module` with the ordinal `ordinal`; a
// missing export leaves the slot null and clears `complete`.
template <typename F>
void BindOrdinal(HMODULE module, F& slot, int ordinal, bool& complete) {
  slot = reinterpret_cast<F>(GetProcAddress(module, MAKEINTRESOURCEA(WORD(ordinal))));
  if (!slot) complete = false;
}

}  // namespace hv
