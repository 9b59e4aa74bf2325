// The frame of the repository object's members whose objects come with
// later subsystems: the trace line (when `trace` is not null), a null
// result pointer (E_POINTER), the connection test (a repository without a
// session: 0x80040304), the member's own `checks` (which throw), then
// E_NOTIMPL with a null result; failures are reported with the
// repository's interface as the source.
#pragma once

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/trace.h"
#include "server/database.h"

namespace repoclient {

template <class Checks>
HRESULT LaterMember(CHVDatabase& repository, const char* trace, IDispatch** result, Checks&& checks) {
  if (trace != nullptr) TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    if (!repository.IsConnected()) throw kHrNotIdentified;
    checks();
    return E_NOTIMPL;
  });
}

// The frame of the stamp members: LaterMember's, then the object that
// `make` returns (null: E_NOTIMPL, the stamp classes are not loaded).
template <class Make>
HRESULT StampMember(CHVDatabase& repository, const char* trace, IDispatch** result, Make&& make) {
  if (trace != nullptr) TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    if (!repository.IsConnected()) throw kHrNotIdentified;
    CComPtr<IDispatch> object = make();
    if (!object) return E_NOTIMPL;
    *result = object.Detach();
    return S_OK;
  });
}

}  // namespace repoclient
