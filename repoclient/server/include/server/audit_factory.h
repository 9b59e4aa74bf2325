// The makers of the audit objects the repository and connection objects
// hand out (the connection's GetAvailableAuditReasons, the repository's
// GetAllArchivedAuditLogs, GetActivities and GetActivitiesByGUID, the
// briefcase exporter's AuditReason).  The
// classes stand in the audit room, which fills the pointers while its code
// is loaded (static initialisation); until then the members answer
// E_NOTIMPL.
//
// Thread safety: written during static initialisation only, read after.
#pragma once

#include <string>

#include "atlbase.h"
#include "oaidl.h"
#include "repoclient.h"

namespace repoclient {

class IHVObjectImpl;

struct AuditFactories {
  // The stored reason `id`, read on `source`'s session.  Throws.
  CComPtr<IDispatch> (*reasonById)(IHVObjectImpl& source, LONG id) = nullptr;
  // The reasons for `type` that the connection's user may give.  Throws.
  CComPtr<IDispatch> (*sessionReasons)(IHVObjectImpl& connection, Audit_Event type) = nullptr;
  // The archived audit logs of the repository, listed.  Throws.
  CComPtr<IDispatch> (*archivedLogs)(IHVObjectImpl& repository) = nullptr;
  // The activities from `begin` to `end` (begin == end: that one), or
  // those of the entry `guid` (GUID text) in one direction; the first page
  // fetched.  Throw.
  CComPtr<IDispatch> (*activityRange)(IHVObjectImpl& repository, LONGLONG begin, LONGLONG end) = nullptr;
  CComPtr<IDispatch> (*entryActivities)(IHVObjectImpl& repository, const std::wstring& guid, bool ascending) = nullptr;
};

inline AuditFactories& AuditMakers() {
  static AuditFactories factories;
  return factories;
}

}  // namespace repoclient
