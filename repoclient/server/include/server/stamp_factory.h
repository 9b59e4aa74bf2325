// The makers of the stamps the repository object hands out
// (IHVDatabase::GetPublicStampByID and the others).  The classes stand in
// the content room, which fills the pointers while its code is loaded
// (static initialisation); until then the members answer E_NOTIMPL.
//
// Thread safety: written during static initialisation only, read after.
#pragma once

#include "atlbase.h"
#include "oaidl.h"

namespace repoclient {

class IHVObjectImpl;

struct StampFactories {
  // A stamp read by id or by name, public or personal.  Throw.
  CComPtr<IDispatch> (*byId)(IHVObjectImpl& repository, LONG id, bool isPublic) = nullptr;
  CComPtr<IDispatch> (*byName)(IHVObjectImpl& repository, BSTR name, bool isPublic) = nullptr;
  // The public or the personal stamps, listed.  Throws.
  CComPtr<IDispatch> (*all)(IHVObjectImpl& repository, bool isPublic) = nullptr;
};

inline StampFactories& StampMakers() {
  static StampFactories factories;
  return factories;
}

}  // namespace repoclient
