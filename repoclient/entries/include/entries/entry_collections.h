// The collections of the entry room, on the collection machinery
// (protocol/collection.h); neither has a class id, only the library makes
// them.
//
//   CHVFolderCollection    the folders above an entry, root first: its rows
//                          are repository paths ("\", "\A", "\A\B" for an
//                          entry "\A\B\C"), each loaded from the server as a
//                          folder object on its first Item
//   CHVShortcutCollection  the shortcuts that point to an entry: one
//                          PROPFIND for "HV:shortcuts", one row per shortcut
//                          ("HV:entry" with its "HV:tocid"), each loaded by id
//                          on its first Item
//
// Thread safety: threading model "Both"; the machinery guards rows and
// cache.
#pragma once

#include "protocol/collection.h"

namespace repoclient {

class CHVFolderCollection : public CHVCollection<CComBSTR> {
 public:
  CHVFolderCollection();
  ~CHVFolderCollection() override;

  // A new collection of the folders on `path` (the entry's full path),
  // on `creator`'s connection; its IDispatch.  Throws.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, const std::wstring& path);
  // Sets the rows for `path` on `creator`'s connection.
  void Init(IHVObjectImpl& creator, const std::wstring& path);

 protected:
  CComPtr<IDispatch> instantiateChild(const CComBSTR& row, LONG index) override;
};

class CHVShortcutCollection : public CHVCollection<PropVal> {
 public:
  CHVShortcutCollection();
  ~CHVShortcutCollection() override;

  // A new collection of the shortcuts to `entry`, read at once; its
  // IDispatch.  Throws (0x8004030D for a reply that is not one response
  // holding "HV:shortcuts").
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& entry);
  void Init(IHVObjectImpl& entry);

 protected:
  CComPtr<IDispatch> instantiateChild(const PropVal& row, LONG index) override;
};

}  // namespace repoclient
