// The members of the repository object whose objects belong to the
// subsystems built on this one (trustees and rights, volumes,
// listings, searches and queries, the audit-log list, activities,
// notifications, stamps, records management, briefcase packages): each
// writes its trace line, answers a null result pointer with E_POINTER and
// otherwise E_NOTIMPL with a null result, until its subsystem wires it.
#include "protocol/trace.h"
#include "server/database.h"
#include "server/volume_members.h"
#include "server/word_stream_factory.h"

namespace repoclient {

HRESULT CHVDatabase::GetAllUsers(IDispatch** pVal) {
  TraceA("CHVDatabase::GetAllUsers");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::GetAllGroups(IDispatch** pVal) {
  TraceA("CHVDatabase::GetAllGroups");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::GetAllVolumes(IDispatch** pVal) {
  return VolumeMember(*this, "CHVDatabase::GetAllVolumes", pVal, [&] { return VolumeList(*this, 0); });
}

HRESULT CHVDatabase::GetWritableVolumes(IDispatch** pVal) {
  return VolumeMember(*this, "CHVDatabase::GetWritableVolumes", pVal, [&] { return VolumeList(*this, 1); });
}

HRESULT CHVDatabase::GetBriefcaseExporter(IDispatch** pVal) {
  TraceA("CHVDatabase::GetBriefcaseExporter");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::get_WordStream(BSTR InitialValue, IDispatch** pVal) {
  TraceA("CHVDatabase::get_WordStream");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (WordStreamMaker() == nullptr) return E_NOTIMPL;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    *pVal = WordStreamMaker()(*this, InitialValue).Detach();
    return S_OK;
  });
}

HRESULT CHVDatabase::GetTrusteeByName(BSTR Name, IDispatch** pVal) {
  TraceA("CHVDatabase::GetTrusteeByName");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::GetTrusteeByID(LONG ID, IDispatch** pVal) {
  TraceA("CHVDatabase::GetTrusteeByID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::GetVolumeByName(BSTR Name, IDispatch** pVal) {
  return VolumeMember(*this, "CHVDatabase::GetVolumeByName", pVal, [&] {
    UINT length = SysStringLen(Name);
    if (length < 1 || length > 63) throw kHrInvalidObjectName;
    return CHVVolume::CreateForDispatch(*this, 0, Name);
  });
}

HRESULT CHVDatabase::GetVolumeByID(LONG ID, IDispatch** pVal) {
  return VolumeMember(*this, "CHVDatabase::GetVolumeByID", pVal,
                      [&] { return CHVVolume::CreateForDispatch(*this, ID, nullptr); });
}

HRESULT CHVDatabase::CreateSearch(IDispatch** pVal) {
  TraceA("CHVDatabase::CreateSearch");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::get_TrustedDomainAccounts(IDispatch** pVal) {
  TraceA("CHVDatabase::get_TrustedDomainAccounts");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::get_DeniedDomainAccounts(IDispatch** pVal) {
  TraceA("CHVDatabase::get_DeniedDomainAccounts");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::get_SecuredDomainAccounts(IDispatch** pVal) {
  TraceA("CHVDatabase::get_SecuredDomainAccounts");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::GetVolumeDefinition(BSTR ExportPath, IDispatch** pVal) {
  return VolumeMember(*this, "CHVDatabase::GetVolumeDefinition", pVal,
                      [&] { return CHVVolumeDefinition::CreateForDispatch(ExportPath, *this); });
}

HRESULT CHVDatabase::get_DefaultVolumeRights(IDispatch** pVal) {
  return VolumeMember(*this, "CHVDatabase::get_DefaultVolumeRights", pVal,
                      [&] { return CHVVolumeRights::CreateForDispatch(*this); });
}

HRESULT CHVDatabase::GetTrusteeNameFromSID(BSTR SID, BSTR* pVal) {
  TraceA("CHVDatabase::GetTrusteeNameFromSID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::GetActivities(LONGLONG SequenceNumberBegin, LONGLONG SequenceNumberEnd, IDispatch** pVal) {
  TraceA("CHVDatabase::GetActivities");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::GetNotificationManager(IDispatch** pVal) {
  TraceA("CHVDatabase::GetNotificationManager");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::GetAllPublicStamps(IDispatch** pVal) {
  TraceA("CHVDatabase::GetAllPublicStamps");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::GetAllPersonalStamps(IDispatch** pVal) {
  TraceA("CHVDatabase::GetAllPersonalStamps");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::GetPublicStampByID(LONG ID, IDispatch** pVal) {
  TraceA("CHVDatabase::GetPublicStampByID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::GetPersonalStampByID(LONG ID, IDispatch** pVal) {
  TraceA("CHVDatabase::GetPersonalStampByID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::GetRecycleBin(VARIANT_BOOL CurrentUserOnly, IDispatch** pVal) {
  TraceA("CHVDatabase::GetRecycleBin");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::GetTrusteeBySID(BSTR SID, IDispatch** pVal) {
  TraceA("CHVDatabase::GetTrusteeBySID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::LookupDomainAccount(BSTR Name, IDispatch** pVal) {
  TraceA("CHVDatabase::LookupDomainAccount");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::GetAllUsersEx(VARIANT_BOOL Preload, IDispatch** pVal) {
  TraceA("CHVDatabase::GetAllUsersEx");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::GetAllGroupsEx(VARIANT_BOOL Preload, IDispatch** pVal) {
  TraceA("CHVDatabase::GetAllGroupsEx");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::CreateQuery(IDispatch** pVal) {
  TraceA("CHVDatabase::CreateQuery");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::GetAllRecycleBinTrustees(IDispatch** pVal) {
  TraceA("CHVDatabase::GetAllRecycleBinTrustees");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::JoinSearchUUID(BSTR SearchUUID, IDispatch** pVal) {
  TraceA("CHVDatabase::JoinSearchUUID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::get_QueryExternalDB(IDispatch** pVal) {
  TraceA("CHVDatabase::get_QueryExternalDB");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::get_RecordMgrProperties(IDispatch** pVal) {
  TraceA("CHVDatabase::get_RecordMgrProperties");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::GetSourceVolumes(IDispatch** pVal) {
  return VolumeMember(*this, "CHVDatabase::GetSourceVolumes", pVal, [&] { return VolumeList(*this, 2); });
}

HRESULT CHVDatabase::GetUserAreaByName(BSTR Name, IDispatch** pVal) {
  TraceA("CHVDatabase::GetUserAreaByName");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::GetUserAreaByID(LONG ID, IDispatch** pVal) {
  TraceA("CHVDatabase::GetUserAreaByID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::GetAllUserAreas(IDispatch** pVal) {
  TraceA("CHVDatabase::GetAllUserAreas");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDatabase::GetAllArchivedAuditLogs(IDispatch** pVal) {
  TraceA("CHVDatabase::GetAllArchivedAuditLogs");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

}  // namespace repoclient
