// The document members whose objects belong to the content subsystem
// (electronic file, pages, page statistics).  The entries room does not
// link that subsystem: the content room fills these factories when the
// module loads, and the document members answer E_NOTIMPL while one is
// missing.  Each factory takes the object lending its connection and the
// owner (the document's IDispatch; a stored version's works too) and
// throws its failure.
//
// Thread safety: filled once during static initialisation, then only read.
#pragma once

#include "atlbase.h"
#include "protocol/object_base.h"

namespace repoclient {

struct DocumentPartFactories {
  CComPtr<IDispatch> (*electFile)(IHVObjectImpl& creator, IDispatch* owner) = nullptr;
  // fresh: the owner has just created its entry (no page can exist yet).
  CComPtr<IDispatch> (*pages)(IHVObjectImpl& creator, IDispatch* owner, bool fresh) = nullptr;
  CComPtr<IDispatch> (*pageStats)(IHVObjectImpl& creator, IDispatch* owner) = nullptr;
  // The listing of the document's annotations of one kind (18: all).
  CComPtr<IDispatch> (*annotations)(IHVObjectImpl& creator, IDispatch* owner, LONG type) = nullptr;
};

DocumentPartFactories& DocumentParts();

}  // namespace repoclient
