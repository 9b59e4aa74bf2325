// The frame of the repository object's volume members: the trace line, a
// null result pointer (E_POINTER), the session check (0x80040304), then the
// member's object made by `make`; failures are reported with the
// repository's interface as the source.
#pragma once

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/trace.h"
#include "server/database.h"
#include "server/volume_collection.h"
#include "server/volume_definition.h"
#include "server/volume_object.h"
#include "server/volume_rights.h"

namespace repoclient {

template <class Make>
HRESULT VolumeMember(CHVDatabase& repository, const char* trace, IDispatch** result, Make&& make) {
  TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    if (!repository.GetSession(true)) throw kHrNotIdentified;
    *result = make().Detach();
    return S_OK;
  });
}

inline CComPtr<IDispatch> VolumeList(CHVDatabase& repository, LONG kind) {
  CComPtr<IDispatch> list = CHVVolumeCollection::CreateEmpty();
  CHVVolumeCollection::FromDispatch(list)->Init(repository, kind);
  return list;
}

}  // namespace repoclient
