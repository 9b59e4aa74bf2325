// The members of the repository object whose objects belong to the
// subsystems built on this one (trustees and rights, volumes,
// listings, searches and queries, the audit-log list, activities,
// notifications, stamps, records management, briefcase packages): each
// writes its trace line, answers a null result pointer with E_POINTER,
// makes its own checks (a repository without a session: 0x80040304) and
// then answers E_NOTIMPL with a null result, until its subsystem wires it.
#include "winnls.h"

#include "wire/multistatus.h"
#include "wire/trace.h"
#include "server/audit_factory.h"
#include "server/database.h"
#include "server/later_member.h"
#include "server/options.h"
#include "server/volume_members.h"
#include "server/stamp_factory.h"
#include "server/word_stream_factory.h"

namespace repoclient {

// Both lists with every field of their rows.
HRESULT CHVDatabase::GetAllUsers(IDispatch** pVal) { return GetAllUsersEx(VARIANT_TRUE, pVal); }

HRESULT CHVDatabase::GetAllGroups(IDispatch** pVal) { return GetAllGroupsEx(VARIANT_TRUE, pVal); }

// Function pointers that the trustee members read at call time. A null one makes the members that
// need it answer E_NOTIMPL.
TrusteeHooks g_trusteeHooks;

namespace {
// The trustee of one "GET" on `url`: a group or a user by the reply's
// HV:tt (lower-cased), filled from the reply.
HRESULT SingleTrustee(CHVDatabase& self, const char* trace, IDispatch** pVal, const HttpUrlHvso& url) {
  // GetTrusteeBySID has already written its own trace line and passes null here to avoid a second
  // one.
  if (trace != nullptr) TraceA("%s", trace);
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    // The session is checked before the hook, so a repository that is not connected gets
    // kHrNotIdentified even while the hook is null.
    if (!self.IsConnected()) throw kHrNotIdentified;
    // Checked before the request goes out, because without the hook the reply could not be turned
    // into an object.
    if (g_trusteeHooks.fromReply == nullptr) return E_NOTIMPL;
    RequestContext context;
    self.GetSession(false)->Send(L"GET", url, context);
    if (context.tree) CheckMultiStatusReply(*context.tree);
    TraceA("CHVDatabase::GetTrustee");
    const PropVal* reply = context.tree.get();
    if (reply == nullptr || reply->GetChildCount() == 0) throw kHrBadResponse;
    size_t at = 0;
    if (!reply->FindChild(100329, &at)) throw kHrBadResponse;  // HV:tt
    const VARIANT& type = (*reply->children)[at].value;
    if (type.vt != VT_BSTR) throw kHrBadResponse;
    // SysStringLen gives 0 for a null BSTR, so null becomes an empty string, which matches neither
    // type below and ends in kHrBadResponse.
    std::wstring lower(type.bstrVal ? type.bstrVal : L"", SysStringLen(type.bstrVal));
    if (!lower.empty()) CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
    CComBSTR text(static_cast<int>(lower.size()), lower.data()), group(L"group"), user(L"user");
    // With flags 0 the comparison keeps upper and lower case apart, hence the lower-casing above:
    // "GROUP" becomes "group" and sets isGroup, "User" becomes "user" and leaves it false, and
    // "role" throws kHrBadResponse.
    const bool isGroup = VarBstrCmp(text, group, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
    if (!isGroup && VarBstrCmp(text, user, LOCALE_USER_DEFAULT, 0) != VARCMP_EQ) throw kHrBadResponse;
    *pVal = g_trusteeHooks.fromReply(self, *reply, isGroup).Detach();
    return S_OK;
  });
}

// A member whose object a trustee hook makes from the repository and
// `args` (E_NOTIMPL without the hook).
template <class Hook, class... Args>
HRESULT TrusteeMember(CHVDatabase& self, const char* trace, IDispatch** pVal, Hook hook, Args&&... args) {
  TraceA("%s", trace);
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // `args` are held by reference, which is enough because the lambda runs before this call
  // returns: temporaries such as the std::wstring() of GetUserAreaByID live until then.
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    if (!self.IsConnected()) throw kHrNotIdentified;
    if (hook == nullptr) return E_NOTIMPL;
    *pVal = hook(self, std::forward<Args>(args)...).Detach();
    return S_OK;
  });
}
}  // namespace

HRESULT CHVDatabase::GetAllVolumes(IDispatch** pVal) {
  // The number selects the list: 0 for all volumes, 1 for the writable ones, and 2 in
  // GetSourceVolumes.
  return VolumeMember(*this, "CHVDatabase::GetAllVolumes", pVal, [&] { return VolumeList(*this, 0); });
}

HRESULT CHVDatabase::GetWritableVolumes(IDispatch** pVal) {
  return VolumeMember(*this, "CHVDatabase::GetWritableVolumes", pVal, [&] { return VolumeList(*this, 1); });
}

HRESULT CHVDatabase::GetBriefcaseExporter(IDispatch** pVal) {
  TraceA("CHVDatabase::GetBriefcaseExporter");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // Detach moves the reference to the caller, who must release it. If the maker throws, *pVal
  // stays null because it was cleared beforehand.
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNotIdentified;
    if (BriefcaseExporterMaker() == nullptr) return E_NOTIMPL;
    *pVal = BriefcaseExporterMaker()(*this).Detach();
    return S_OK;
  });
}

HRESULT CHVDatabase::get_WordStream(BSTR InitialValue, IDispatch** pVal) {
  TraceA("CHVDatabase::get_WordStream");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNotIdentified;
    if (WordStreamMaker() == nullptr) return E_NOTIMPL;
    *pVal = WordStreamMaker()(*this, InitialValue).Detach();
    return S_OK;
  });
}

HRESULT CHVDatabase::GetTrusteeByName(BSTR Name, IDispatch** pVal) {
  UINT length = SysStringLen(Name);
  // 1 to 47 characters are accepted, and a null Name counts as length 0. A name of 48 goes to
  // LaterMember with a check that throws kHrInvalidObjectName, so no request is built for it.
  if (length < 1 || length > 47) {
    return LaterMember(*this, "CHVDatabase::GetTrusteeByName", pVal, [] { throw kHrInvalidObjectName; });
  }
  HttpUrlHvso url(L"/+HV/trustee");
  url.AppendSegment(std::wstring_view(Name, length));
  return SingleTrustee(*this, "CHVDatabase::GetTrusteeByName", pVal, url);
}

HRESULT CHVDatabase::GetTrusteeByID(LONG ID, IDispatch** pVal) {
  // The number travels as a query parameter, whereas a name or SID becomes a path segment of the
  // same address: ID 42 asks /+HV/trustee with id=42.
  HttpUrlHvso url(L"/+HV/trustee");
  url.AddQueryParam(L"id", std::to_wstring(ID));
  return SingleTrustee(*this, "CHVDatabase::GetTrusteeByID", pVal, url);
}

HRESULT CHVDatabase::GetVolumeByName(BSTR Name, IDispatch** pVal) {
  return VolumeMember(*this, "CHVDatabase::GetVolumeByName", pVal, [&] {
    UINT length = SysStringLen(Name);
    // Volume names may have 1 to 63 characters, against 47 for trustees. The check sits inside the
    // lambda, so VolumeMember's own handling applies to the throw.
    if (length < 1 || length > 63) throw kHrInvalidObjectName;
    return CHVVolume::CreateForDispatch(*this, 0, Name);
  });
}

HRESULT CHVDatabase::GetVolumeByID(LONG ID, IDispatch** pVal) {
  return VolumeMember(*this, "CHVDatabase::GetVolumeByID", pVal,
                      [&] { return CHVVolume::CreateForDispatch(*this, ID, nullptr); });
}

HRESULT CHVDatabase::get_TrustedDomainAccounts(IDispatch** pVal) {
  // One hook makes all three account lists and the last argument picks which: 0 trusted, 1 denied,
  // 2 secured. The numbers must stay in step with the hook.
  return TrusteeMember(*this, "CHVDatabase::get_TrustedDomainAccounts", pVal, g_trusteeHooks.domainAccounts, 0);
}

HRESULT CHVDatabase::get_DeniedDomainAccounts(IDispatch** pVal) {
  return TrusteeMember(*this, "CHVDatabase::get_DeniedDomainAccounts", pVal, g_trusteeHooks.domainAccounts, 1);
}

HRESULT CHVDatabase::get_SecuredDomainAccounts(IDispatch** pVal) {
  return TrusteeMember(*this, "CHVDatabase::get_SecuredDomainAccounts", pVal, g_trusteeHooks.domainAccounts, 2);
}

HRESULT CHVDatabase::GetVolumeDefinition(BSTR ExportPath, IDispatch** pVal) {
  return VolumeMember(*this, "CHVDatabase::GetVolumeDefinition", pVal,
                      [&] { return CHVVolumeDefinition::CreateForDispatch(ExportPath, *this); });
}

HRESULT CHVDatabase::get_DefaultVolumeRights(IDispatch** pVal) {
  return VolumeMember(*this, "CHVDatabase::get_DefaultVolumeRights", pVal,
                      [&] { return CHVVolumeRights::CreateForDispatch(*this); });
}

HRESULT CHVDatabase::GetActivities(LONGLONG SequenceNumberBegin, LONGLONG SequenceNumberEnd, IDispatch** pVal) {
  // The return type is spelled out because one return gives nullptr and the other the maker's
  // object, so it could not be deduced. Without a maker StampMember receives null.
  return StampMember(*this, "CHVDatabase::GetActivities", pVal, [&]() -> CComPtr<IDispatch> {
    if (AuditMakers().activityRange == nullptr) return nullptr;
    return AuditMakers().activityRange(*this, SequenceNumberBegin, SequenceNumberEnd);
  });
}

// Takes an IHVObjectImpl rather than a CHVDatabase, so the hook is not tied to repositories. While
// it is null, GetNotificationManager gives StampMember a null object.
CComPtr<IDispatch> (*g_makeNotificationManager)(IHVObjectImpl& creator) = nullptr;

HRESULT CHVDatabase::GetNotificationManager(IDispatch** pVal) {
  return StampMember(*this, "CHVDatabase::GetNotificationManager", pVal, [&]() -> CComPtr<IDispatch> {
    return g_makeNotificationManager ? g_makeNotificationManager(*this) : nullptr;
  });
}

HRESULT CHVDatabase::GetAllPublicStamps(IDispatch** pVal) {
  // The last argument tells public stamps (true) from personal ones (false); the four stamp
  // members share the two makers `all` and `byId` this way.
  return StampMember(*this, "CHVDatabase::GetAllPublicStamps", pVal,
                     [&] { return StampMakers().all ? StampMakers().all(*this, true) : nullptr; });
}

HRESULT CHVDatabase::GetAllPersonalStamps(IDispatch** pVal) {
  return StampMember(*this, "CHVDatabase::GetAllPersonalStamps", pVal,
                     [&] { return StampMakers().all ? StampMakers().all(*this, false) : nullptr; });
}

HRESULT CHVDatabase::GetPublicStampByID(LONG ID, IDispatch** pVal) {
  return StampMember(*this, "CHVDatabase::GetPublicStampByID", pVal,
                     [&] { return StampMakers().byId ? StampMakers().byId(*this, ID, true) : nullptr; });
}

HRESULT CHVDatabase::GetPersonalStampByID(LONG ID, IDispatch** pVal) {
  return StampMember(*this, "CHVDatabase::GetPersonalStampByID", pVal,
                     [&] { return StampMakers().byId ? StampMakers().byId(*this, ID, false) : nullptr; });
}

RecycleBinHooks g_recycleBinHooks;

HRESULT CHVDatabase::GetRecycleBin(VARIANT_BOOL CurrentUserOnly, IDispatch** pVal) {
  TraceA("CHVDatabase::GetRecycleBin");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNotIdentified;
    if (g_recycleBinHooks.bin == nullptr) return E_NOTIMPL;
    // Stays null when CurrentUserOnly is VARIANT_FALSE, and the hook then gets no SID to narrow
    // the bin to. Every other value, 1 as well as VARIANT_TRUE (-1), takes the branch below.
    CComBSTR sid;
    // The logged-in user's bin: the SID of the current connection.
    if (CurrentUserOnly != VARIANT_FALSE) {
      CComPtr<IDispatch> current;
      HRESULT hr = get_CurrentConnection(&current);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      CComQIPtr<IHVConnection> connection(current);
      // The connection arrives as a plain IDispatch, so the cast can give null. Going on without a
      // SID would look to the hook like a request that is not limited to one user.
      if (!connection) return E_FAIL;
      hr = connection->get_SID(&sid);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    }
    *pVal = g_recycleBinHooks.bin(*this, sid).Detach();
    return S_OK;
  });
}

HRESULT CHVDatabase::GetTrusteeBySID(BSTR SID, IDispatch** pVal) {
  TraceA("CHVDatabase::GetTrusteeBySID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // A SID that is none of the repository's own names a Windows account.
  if (!IsRepositorySidString(SID)) return LookupDomainAccount(SID, pVal);
  HttpUrlHvso url(L"/+HV/trustee");
  url.AppendSegment(std::wstring_view(SID, SysStringLen(SID)));
  return SingleTrustee(*this, nullptr, pVal, url);
}

HRESULT CHVDatabase::LookupDomainAccount(BSTR Name, IDispatch** pVal) {
  // The hook must take an account name or a SID in text form, since GetTrusteeBySID hands its SID
  // over as Name. On that route two trace lines are written, one by each member.
  return TrusteeMember(*this, "CHVDatabase::LookupDomainAccount", pVal, g_trusteeHooks.domainAccount, Name);
}

HRESULT CHVDatabase::GetAllUsersEx(VARIANT_BOOL Preload, IDispatch** pVal) {
  return TrusteeMember(*this, "CHVDatabase::GetAllUsersEx", pVal, g_trusteeHooks.users, Preload);
}

HRESULT CHVDatabase::GetAllGroupsEx(VARIANT_BOOL Preload, IDispatch** pVal) {
  return TrusteeMember(*this, "CHVDatabase::GetAllGroupsEx", pVal, g_trusteeHooks.groups, Preload);
}

QueryHooks g_queryHooks;

namespace {
// A query object from the listing subsystem's hook (E_NOTIMPL without it),
// on a repository object that is connected.
HRESULT QueryObject(CHVDatabase& self, IDispatch** pVal, CComPtr<IDispatch> (*hook)(IHVObjectImpl&)) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    if (!self.IsConnected()) throw kHrNotIdentified;
    if (hook == nullptr) return E_NOTIMPL;
    *pVal = hook(self).Detach();
    return S_OK;
  });
}
}  // namespace

HRESULT CHVDatabase::CreateQuery(IDispatch** pVal) {
  TraceA("CHVDatabase::CreateQuery");
  return QueryObject(*this, pVal, g_queryHooks.query);
}

HRESULT CHVDatabase::GetAllRecycleBinTrustees(IDispatch** pVal) {
  TraceA("CHVDatabase::GetAllRecycleBinTrustees");
  // The hook belongs to g_recycleBinHooks but has the same signature as the query hooks, so
  // QueryObject can run it.
  return QueryObject(*this, pVal, g_recycleBinHooks.trustees);
}

HRESULT CHVDatabase::CreateSearch(IDispatch** pVal) {
  TraceA("CHVDatabase::CreateSearch");
  return QueryObject(*this, pVal, g_queryHooks.search);
}

HRESULT CHVDatabase::JoinSearchUUID(BSTR SearchUUID, IDispatch** pVal) {
  TraceA("CHVDatabase::JoinSearchUUID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // Written out rather than sent through QueryObject, whose hook type takes the repository alone
  // and has no place for SearchUUID.
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNotIdentified;
    if (g_queryHooks.joinSearch == nullptr) return E_NOTIMPL;
    *pVal = g_queryHooks.joinSearch(*this, SearchUUID).Detach();
    return S_OK;
  });
}

HRESULT CHVDatabase::get_QueryExternalDB(IDispatch** pVal) {
  TraceA("CHVDatabase::get_QueryExternalDB");
  return QueryObject(*this, pVal, g_queryHooks.externalDb);
}

HRESULT CHVDatabase::get_RecordMgrProperties(IDispatch** pVal) {
  TraceA("CHVDatabase::get_RecordMgrProperties");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // Unlike its neighbours, this member makes no session test of its own: the hook is called
  // whether or not the repository is connected.
  if (g_recordMgrProperties == nullptr) return E_NOTIMPL;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    *pVal = g_recordMgrProperties(*this).Detach();
    return S_OK;
  });
}

// Initialised with a constant, which happens before any start-up code runs, so a value set by a
// static initialiser elsewhere is not overwritten.
CComPtr<IDispatch> (*g_recordMgrProperties)(CHVDatabase& database) = nullptr;

HRESULT CHVDatabase::GetSourceVolumes(IDispatch** pVal) {
  return VolumeMember(*this, "CHVDatabase::GetSourceVolumes", pVal, [&] { return VolumeList(*this, 2); });
}

HRESULT CHVDatabase::GetUserAreaByName(BSTR Name, IDispatch** pVal) {
  // Null and empty names are refused alike, as both have length 0. No upper limit is applied here,
  // unlike for trustee and volume names.
  if (SysStringLen(Name) == 0)
    return LaterMember(*this, "CHVDatabase::GetUserAreaByName", pVal, [] { throw kHrInvalidObjectName; });
  const std::wstring name(Name, SysStringLen(Name));
  // The hook takes a number and a name together: here 0 with the name, in GetUserAreaByID the
  // number with an empty name. An empty name let through above would arrive as 0 and "", with
  // nothing to look up.
  return TrusteeMember(*this, "CHVDatabase::GetUserAreaByName", pVal, g_trusteeHooks.userArea, LONG{0}, name);
}

HRESULT CHVDatabase::GetUserAreaByID(LONG ID, IDispatch** pVal) {
  return TrusteeMember(*this, "CHVDatabase::GetUserAreaByID", pVal, g_trusteeHooks.userArea, ID, std::wstring());
}

HRESULT CHVDatabase::GetAllUserAreas(IDispatch** pVal) {
  return TrusteeMember(*this, "CHVDatabase::GetAllUserAreas", pVal, g_trusteeHooks.allUserAreas);
}

HRESULT CHVDatabase::GetAllArchivedAuditLogs(IDispatch** pVal) {
  // archivedLogs and activityRange are separate pointers, so this member can work while
  // GetActivities has no maker. Without archivedLogs, StampMember receives null.
  return StampMember(*this, "CHVDatabase::GetAllArchivedAuditLogs", pVal,
                     [&] { return AuditMakers().archivedLogs ? AuditMakers().archivedLogs(*this) : nullptr; });
}

}  // namespace repoclient
