// The volume objects that folders and documents hand out (a document's
// volume, a folder's default volume) are the server room's, which builds
// on this one: that room fills the factory at static initialisation, and
// the members answer E_NOTIMPL while it is missing.
//
// Thread safety: filled once during static initialisation, then only read.
#pragma once

#include "atlbase.h"
#include "protocol/object_base.h"

namespace repoclient {

struct EntryVolumeHooks {
  // The volume `name` of the repository of `creator`, read on its
  // connection; throws its failure.
  CComPtr<IDispatch> (*byName)(IHVObjectImpl& creator, BSTR name) = nullptr;
};
extern EntryVolumeHooks g_entryVolumeHooks;

}  // namespace repoclient
