// The persistent-lock listing the repository object hands out: it stands on
// the listing room's row cache, and that room builds on this one, so it
// fills this hook when its archive is loaded; without it the member
// answers E_NOTIMPL.
//
// Thread safety: set once during static initialisation, then only read.
#pragma once

#include "atlbase.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

struct VersionObjectHooks {
  // The persistent-lock listing (rows to preload, sort column and
  // direction, only the caller's own locks).
  CComPtr<IDispatch> (*plockListing)(IHVObjectImpl& repository, LONG rows, PLock_Column column,
                                     Sort_Direction direction, VARIANT_BOOL mine) = nullptr;
};

inline VersionObjectHooks versionObjectHooks;

}  // namespace repoclient
