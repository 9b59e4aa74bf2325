// The makers of the tag objects the repository and connection objects hand
// out (GetAllTags, GetTagByID, GetTagByName, GetAuthorizedTags).  The tag
// classes stand in a room built on this one, which fills these pointers
// while its code is loaded (static initialisation); until then the members
// answer E_NOTIMPL.
//
// Thread safety: written during static initialisation only, read after.
#pragma once

#include "atlbase.h"
#include "oaidl.h"

namespace repoclient {

class IHVObjectImpl;

struct TagFactories {
  // The tags of the owner's repository, or those the owner's session user
  // may assign (`authorizedOnly`).  Throws.
  CComPtr<IDispatch> (*tags)(IHVObjectImpl& owner, bool authorizedOnly) = nullptr;
  // One tag, read at once.  Throws.
  CComPtr<IDispatch> (*tagById)(IHVObjectImpl& owner, LONG id) = nullptr;
  CComPtr<IDispatch> (*tagByName)(IHVObjectImpl& owner, BSTR name) = nullptr;
};

inline TagFactories& TagMakers() {
  static TagFactories factories;
  return factories;
}

}  // namespace repoclient
