// CHVEntryCollection: all entries directly inside a folder (the folder's
// GetChildren), or the entries of a user area, read with one "XREPORT"
// (every row at once, sorted by display name) and kept as reply rows; the
// entry object of a row is made when the caller first asks for it and
// kept.  No class id of its own.
//
// Paths: a row's path column gives its entry's path; otherwise a row
// that names its entry gets the folder's path and the name.  A collection
// not made from one folder (a user area's) has no path for a row without
// its path column: such a row, and a row whose name is no single path
// component (empty, ".", "..", or holding a backslash), fails with
// 0x8004030D for its own Item only.
//
// Counting, items and enumeration are the collection template's.
//
// Thread safety: registered "Both"; the template guards the rows and the
// objects made from them.
#pragma once

#include <string>

#include "protocol/collection.h"
#include "wire/http_url.h"

namespace repoclient {

class CHVEntryCollection : public CHVCollection<PropVal> {
 public:
  CHVEntryCollection();
  ~CHVEntryCollection() override;

  // A folder's children: the folder's path and URL, no path column.
  static CComPtr<IDispatch> CreateForFolder(IHVObjectImpl& folder, IHVFolder* folderInterface);
  // Entries listed at `url` (a user area's), with the path column.
  static CComPtr<IDispatch> CreateForUrl(IHVObjectImpl& creator, const HttpUrlHvso& url, bool withPathColumn);

  void Init(IHVObjectImpl& creator, bool withPathColumn, const HttpUrlHvso& url);

  std::wstring folderPath;  // backslash form; empty for a user area
  bool fromFolder = false;

 protected:
  CComPtr<IDispatch> instantiateChild(const PropVal& row, LONG index) override;
};

}  // namespace repoclient
