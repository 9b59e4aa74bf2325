// The objects of the persistent-lock, link-type and version classes that
// the repository object hands out.  Those classes live in the entries room,
// which builds on this one; they fill these hooks when their archive is
// loaded, and a member whose hook is empty answers E_NOTIMPL.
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
  CComPtr<IDispatch> (*allLinkTypes)(IHVObjectImpl& repository) = nullptr;
  CComPtr<IDispatch> (*linkTypeById)(IHVObjectImpl& repository, LONG id) = nullptr;
  CComPtr<IDispatch> (*versionGroupById)(IHVObjectImpl& repository, LONG id) = nullptr;
};

inline VersionObjectHooks versionObjectHooks;

}  // namespace repoclient
