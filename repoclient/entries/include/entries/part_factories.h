// The makers of the objects an entry hands out for its tag assignments (its
// template and field values: template_hooks.h), its rights and effective
// rights.  That class stands in a
// room built on this one, which fills the pointer while its code is loaded
// (static initialisation); until then TagData answers E_NOTIMPL.
//
// Thread safety: written during static initialisation only, read after.
#pragma once

#include <string>

#include "atlbase.h"
#include "oaidl.h"

namespace repoclient {

class IHVHasEntryLock;

struct EntryPartFactories {
  // The tag assignments of `entry`; `newEntry`: the entry object created
  // the entry and has not handed out its assignments yet.  Throws.
  CComPtr<IDispatch> (*tagData)(IHVHasEntryLock& entry, bool newEntry) = nullptr;
  // The rights `trustee` holds on `entry` as the server reports them
  // (empty: the caller's own); null when the server reports none.  Throws.
  CComPtr<IDispatch> (*effectiveRights)(IHVHasEntryLock& entry, const std::wstring& trustee) = nullptr;
  // The same for a trustee object (a repository trustee or a Windows
  // account; anything else: E_INVALIDARG).  Throws.
  CComPtr<IDispatch> (*displayRights)(IHVHasEntryLock& entry, IDispatch* trustee) = nullptr;
  // The access-control list of `entry` at `fullPath`, read.  Throws.
  CComPtr<IDispatch> (*accessRights)(IHVHasEntryLock& entry, const std::wstring& fullPath) = nullptr;
  // The activity stream of `entry`, its first page read.  Throws.
  CComPtr<IDispatch> (*activities)(IHVHasEntryLock& entry, bool ascending) = nullptr;
};

inline EntryPartFactories& PartFactories() {
  static EntryPartFactories factories;
  return factories;
}

}  // namespace repoclient
