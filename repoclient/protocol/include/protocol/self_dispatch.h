// The IDispatch of one of the library's objects, asked through one of its
// dual interfaces (the object's own QueryInterface, so an aggregated
// object answers for its outer object); a failing query is thrown.
#pragma once

#include "atlbase.h"
#include "wire/com_errors.h"

namespace repoclient {

template <class Interface>
CComPtr<IDispatch> SelfDispatch(Interface* self) {
  CComPtr<IDispatch> dispatch;
  ThrowIfFailed(self->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  return dispatch;
}

}  // namespace repoclient
