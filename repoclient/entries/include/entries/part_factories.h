// The makers of the objects an entry hands out for its tag assignments and
// its field values.  Those classes stand in a room built on this one, which
// fills these pointers while its code is loaded (static initialisation);
// until then TagData, FieldData and FieldDataEx answer E_NOTIMPL.
//
// Thread safety: written during static initialisation only, read after.
#pragma once

#include "atlbase.h"
#include "oaidl.h"

namespace repoclient {

class IHVEntryImpl;
class IHVHasEntryLock;

struct EntryPartFactories {
  // The tag assignments of `entry`; `newEntry`: the entry object created
  // the entry and has not handed out its assignments yet.  Throws.
  CComPtr<IDispatch> (*tagData)(IHVHasEntryLock& entry, bool newEntry) = nullptr;
  // The field values of `entry`, all template fields preloaded or not.
  // Throws.
  CComPtr<IDispatch> (*fieldData)(IHVEntryImpl& entry, bool preloadAllFields) = nullptr;
};

inline EntryPartFactories& PartFactories() {
  static EntryPartFactories factories;
  return factories;
}

}  // namespace repoclient
