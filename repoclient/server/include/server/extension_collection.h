// CHVExtensionCollection: the file extensions the repository's electronic
// documents use, as the server lists them ("/+HV/extensions"), in reply
// order and with repeats kept.  A collection of texts on the shared
// collection machinery: Item answers the row's text (VT_BSTR), counted
// from 1.  Made and filled by the repository's GetAllExtensions.
//
// Thread safety: threading model "Both"; the row store guards the rows.
#pragma once

#include "protocol/collection.h"

namespace repoclient {

class CHVDatabase;

class CHVExtensionCollection : public CHVCollection<CComBSTR> {
 public:
  CHVExtensionCollection();
  ~CHVExtensionCollection() override;

  // A new collection read from the repository's server; throws.
  static CComPtr<IDispatch> CreateForDispatch(CHVDatabase& repository);
  // Takes the repository's connection and reads the list; throws.
  void Init(CHVDatabase& repository);

  HRESULT get_Item(LONG Index, VARIANT* pVal) override;

 protected:
  // The rows are texts, not objects.
  CComPtr<IDispatch> instantiateChild(const CComBSTR&, LONG) override { return nullptr; }
};

}  // namespace repoclient
