// CHVTagCollection: the tags of a repository ("GET" on "/+HV/tag"), or the
// tags the session's user may assign (the same with "id" = "auth").  The
// reply's HV:col rows are kept; a tag object is made from a row only when
// that item is asked for, and kept for later asks.  No ProgID: only the
// library makes it.
//
// Thread safety: that of the collection machinery (collection.h).
#pragma once

#include "protocol/collection.h"

namespace repoclient {

class CHVTagCollection : public CHVCollection<PropVal> {
 public:
  // The filled list of the owner's repository (all tags) or of the
  // owner's session user (`authorizedOnly`).  Throws.
  static CComPtr<IDispatch> Create(IHVObjectImpl& owner, bool authorizedOnly);

 protected:
  CComPtr<IDispatch> instantiateChild(const PropVal& row, LONG index) override;

 private:
  void Init(IHVObjectImpl& owner, bool authorizedOnly);
};

}  // namespace repoclient
