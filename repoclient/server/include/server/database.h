// CHVDatabase ("repoclient.Database"): one named repository on one
// repository server, the hub through which the per-repository objects are
// reached and whose session they inherit.  It carries the repository's
// identity (name, server, from-CD flag, repository path), the session and
// connection that bound it, and the repository properties it loads on
// first use in one exchange ("/+HV/repositoryinfo", on a temporary
// anonymous session when it holds none; WMI as the fallback).  The two
// access-log settings are written over WMI.
//
// Members whose objects belong to later subsystems answer E_NOTIMPL
// (database_later_members.cpp).
//
// Thread safety: threading model "Both".  The object base serialises
// property loading; one lock of the class guards its own fields (the
// lazily made current connection and WMI service, the identity texts), so
// that two threads never fill or read them half-made.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"
#include "server/resource_ids.h"
#include "wbemcli.h"

namespace repoclient {

class CHVServer;

// The single-entry listings the listing subsystem makes for the
// repository's GetSingleEntryListingBy... members; it sets these when it
// is linked in, and until then the members answer E_NOTIMPL.  Failures
// are thrown.
struct SingleEntryListingHooks {
  CComPtr<IDispatch> (*byPath)(IHVObjectImpl& creator, const std::wstring& path, IDispatch* parameters) = nullptr;
  CComPtr<IDispatch> (*byId)(IHVObjectImpl& creator, LONG id, IDispatch* parameters) = nullptr;
};
extern SingleEntryListingHooks g_singleEntryListingHooks;

// The query objects of CreateQuery and QueryExternalDB, set by the listing
// subsystem in the same way (E_NOTIMPL until then); failures are thrown.
struct QueryHooks {
  CComPtr<IDispatch> (*query)(IHVObjectImpl& creator) = nullptr;
  CComPtr<IDispatch> (*externalDb)(IHVObjectImpl& creator) = nullptr;
  CComPtr<IDispatch> (*search)(IHVObjectImpl& creator) = nullptr;
  CComPtr<IDispatch> (*joinSearch)(IHVObjectImpl& creator, BSTR uuid) = nullptr;
};
extern QueryHooks g_queryHooks;

// The recycle bins of GetRecycleBin (the SID text of its trustee; empty:
// the whole repository's) and the trustee list of
// GetAllRecycleBinTrustees, set by the listing subsystem in the same way.
struct RecycleBinHooks {
  CComPtr<IDispatch> (*bin)(IHVObjectImpl& creator, BSTR sid) = nullptr;
  CComPtr<IDispatch> (*trustees)(IHVObjectImpl& creator) = nullptr;
};
extern RecycleBinHooks g_recycleBinHooks;

// The notification manager GetNotificationManager hands out, made from
// the repository object by the notification subsystem when it is linked in
// (E_NOTIMPL until then).  Failures are thrown.
extern CComPtr<IDispatch> (*g_makeNotificationManager)(IHVObjectImpl& creator);

// The users and groups the repository's trustee members hand out, set by
// the trustee subsystem when it is linked in (E_NOTIMPL until then):
// the user or group of a single-trustee reply (filled from it, no
// request), the lists of all users and all groups, and the group names and
// watermarks of a connection's own user.  Failures are thrown.
struct TrusteeHooks {
  CComPtr<IDispatch> (*fromReply)(IHVObjectImpl& creator, const PropVal& reply, bool group) = nullptr;
  CComPtr<IDispatch> (*users)(IHVObjectImpl& creator, VARIANT_BOOL preload) = nullptr;
  CComPtr<IDispatch> (*groups)(IHVObjectImpl& creator, VARIANT_BOOL preload) = nullptr;
  CComPtr<IDispatch> (*sessionGroups)(IHVObjectImpl& connection) = nullptr;
  CComPtr<IDispatch> (*sessionWatermarks)(IHVObjectImpl& connection) = nullptr;
  // A user area of no particular owner by id (name empty) or by name; the
  // areas of every owner.
  CComPtr<IDispatch> (*userArea)(IHVObjectImpl& creator, LONG id, const std::wstring& name) = nullptr;
  CComPtr<IDispatch> (*allUserAreas)(IHVObjectImpl& creator) = nullptr;
  // The Windows account of a name or textual SID, read; the lists of the
  // accounts granted (0), denied (1) and secured (2).
  CComPtr<IDispatch> (*domainAccount)(IHVObjectImpl& creator, BSTR account) = nullptr;
  CComPtr<IDispatch> (*domainAccounts)(IHVObjectImpl& creator, int which) = nullptr;
  // A repository user by its id.
  CComPtr<IDispatch> (*userById)(IHVObjectImpl& creator, LONG id) = nullptr;
};
extern TrusteeHooks g_trusteeHooks;

class CHVDatabase : public CComObjectRootEx<CComMultiThreadModel>,
                    public IDispatchImpl<IHVDatabase>,
                    public CComCoClass<CHVDatabase, &CLSID_HVDatabase>,
                    public IDispatchImpl<IHVObject>,
                    public IHVObjectImpl,
                    public ISupportErrorInfoImpl<&IID_IHVDatabase, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVDATABASE)

  BEGIN_COM_MAP(CHVDatabase)
    COM_INTERFACE_ENTRY(IHVDatabase)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVDatabase)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVDatabase();
  ~CHVDatabase() override;

  // A repository of a known server object: its connection is copied; the
  // IDispatch of the new object with one reference.  Throws.
  static CComPtr<IDispatch> CreateForDispatch(BSTR name, CHVServer& server, VARIANT_BOOL fromCD);
  // A repository that makes its server from serverName when `server` is
  // null (allowProbing false; a port after the last colon is taken); the
  // path, when not empty, counts as loaded; a given connection binds the
  // object (its result is ignored).  Throws.
  static CComPtr<IDispatch> CreateForDispatch(BSTR name, BSTR serverName, IDispatch* server, BSTR repositoryPath,
                                              VARIANT_BOOL fromCD, IDispatch* connection);
  static CHVDatabase* FromDispatch(IDispatch* database);

  void SetRepositoryPath(BSTR path);
  // The name the login settled on replaces the one the object was made with.
  void SetName(const std::wstring& name);
  // The protocol exchange (reports its failure through the error object
  // and returns it), the WMI read and the WMI write of one property.
  HRESULT RetrieveDataHttp();
  HRESULT RetrieveDataWMI();
  HRESULT SendData(BSTR propertyName, const VARIANT& value);

  // The name as it stands (empty when none).
  std::wstring StoredName();
  // `path` with the user tokens ("%(username)", "$username$",
  // "%(usersid)", "$usersid$", any case) replaced by the bound
  // connection's user name (backslashes as forward slashes) and SID; as it
  // is without a connection object.  Throws the connection's failure.
  std::wstring ExpandUserTokens(std::wstring path);

  // IHVObjectImpl
  bool IsConnected() override;
  bool IsIdentified() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  GUID GetInterfaceId() override { return IID_IHVDatabase; }
  CComPtr<IHVDatabase> GetDatabase() override;
  bool AllowsNoSession() override { return true; }
  CComPtr<IDispatch> GetSelfDispatch() override;

  // IHVDatabase (and IHVObject's two members)
  HRESULT get_Database(IDispatch** pVal) override;
  HRESULT Update() override;
  HRESULT GetAllTemplates(IDispatch** pVal) override;
  HRESULT GetAllUsers(IDispatch** pVal) override;
  HRESULT GetAllGroups(IDispatch** pVal) override;
  HRESULT get_RootFolder(IDispatch** pVal) override;
  HRESULT get_HasSecurity(VARIANT_BOOL* pVal) override;
  HRESULT get_Server(IDispatch** pVal) override;
  HRESULT GetAllTags(IDispatch** pVal) override;
  HRESULT GetTemplateByName(BSTR Name, IDispatch** pVal) override;
  HRESULT GetTemplateFieldByName(BSTR Name, IDispatch** pVal) override;
  HRESULT GetAllVolumes(IDispatch** pVal) override;
  HRESULT GetWritableVolumes(IDispatch** pVal) override;
  HRESULT GetBriefcaseExporter(IDispatch** pVal) override;
  HRESULT GetAllConnections(IDispatch** pVal) override;
  HRESULT get_WordStream(BSTR InitialValue, IDispatch** pVal) override;
  HRESULT GetPathEntries(IDispatch* Entry, IDispatch** pVal) override;
  HRESULT GetAllLinkTypes(IDispatch** pVal) override;
  HRESULT GetTrusteeByName(BSTR Name, IDispatch** pVal) override;
  HRESULT get_SQLDatabase(IDispatch** pVal) override;
  HRESULT GetTrusteeByID(LONG ID, IDispatch** pVal) override;
  HRESULT GetEntryByID(LONG ID, IDispatch** pVal) override;
  HRESULT GetEntryByNameAndParent(BSTR Name, IDispatch* ParentFolder, IDispatch** pVal) override;
  HRESULT get_Name(BSTR* pVal) override;
  HRESULT get_CurrentConnection(IDispatch** pVal) override;
  HRESULT GetVolumeByName(BSTR Name, IDispatch** pVal) override;
  HRESULT GetVolumeByID(LONG ID, IDispatch** pVal) override;
  HRESULT CreateSearch(IDispatch** pVal) override;
  HRESULT JoinSearchHandle(LONG SearchHandle, IDispatch** pVal) override;
  HRESULT GetLinkTypeByID(LONG ID, IDispatch** pVal) override;
  HRESULT GetEntryByPath(BSTR Path, IDispatch** pVal) override;
  HRESULT GetVersionGroupByID(LONG ID, IDispatch** pVal) override;
  HRESULT GetTagByID(LONG ID, IDispatch** pVal) override;
  HRESULT GetTagByName(BSTR Name, IDispatch** pVal) override;
  HRESULT GetTemplateByID(LONG ID, IDispatch** pVal) override;
  HRESULT GetTemplateFieldByID(LONG ID, IDispatch** pVal) override;
  HRESULT GetAllExtensions(IDispatch** pVal) override;
  HRESULT ReindexSearchbase(VARIANT_BOOL IndexAll) override;
  HRESULT ValidateExportedVolumePath(BSTR Path, VARIANT_BOOL* pVal) override;
  HRESULT GetSingleEntryListingByName(BSTR Name, IDispatch* ParentFolder, IDispatch* Params, IDispatch** pVal) override;
  HRESULT get_IndexStatus(IDispatch** pVal) override;
  HRESULT get_IndexConfiguration(IDispatch** pVal) override;
  HRESULT get_TrustedDomainAccounts(IDispatch** pVal) override;
  HRESULT get_DeniedDomainAccounts(IDispatch** pVal) override;
  HRESULT get_Path(BSTR* pVal) override;
  HRESULT get_MDFPath(BSTR* pVal) override;
  HRESULT get_IsFromCD(VARIANT_BOOL* pVal) override;
  HRESULT put_Connection(IDispatch* newVal) override;
  HRESULT GetPLockListing(LONG RowsToPreload, PLock_Column SortColumn, Sort_Direction SortDir, VARIANT_BOOL MyLocks, IDispatch** pVal) override;
  HRESULT get_SecuredDomainAccounts(IDispatch** pVal) override;
  HRESULT GetAllTemplateFields(IDispatch** pVal) override;
  HRESULT get_DatabaseOptions(IDispatch** pVal) override;
  HRESULT GetSingleEntryListingByPath(BSTR Path, IDispatch* Params, IDispatch** pVal) override;
  HRESULT GetSingleEntryListingByID(LONG ID, IDispatch* Params, IDispatch** pVal) override;
  HRESULT GetVolumeDefinition(BSTR ExportPath, IDispatch** pVal) override;
  HRESULT get_DefaultVolumeRights(IDispatch** pVal) override;
  HRESULT get_DefaultVolumeEffectiveRights(IDispatch** pVal) override;
  HRESULT get_DefaultVolumeACLDisplayRights(IDispatch* Trustee, IDispatch** pVal) override;
  HRESULT get_DefaultVolumeACLDisplayRightsByName(BSTR Name, IDispatch** pVal) override;
  HRESULT get_DefaultFieldRights(IDispatch** pVal) override;
  HRESULT get_DefaultFieldEffectiveRights(IDispatch** pVal) override;
  HRESULT get_DefaultFieldACLDisplayRights(IDispatch* Trustee, IDispatch** pVal) override;
  HRESULT get_DefaultFieldACLDisplayRightsByName(BSTR Name, IDispatch** pVal) override;
  HRESULT get_DefaultTemplateRights(IDispatch** pVal) override;
  HRESULT get_DefaultTemplateEffectiveRights(IDispatch** pVal) override;
  HRESULT get_DefaultTemplateACLDisplayRights(IDispatch* Trustee, IDispatch** pVal) override;
  HRESULT get_DefaultTemplateACLDisplayRightsByName(BSTR Name, IDispatch** pVal) override;
  HRESULT GetTrusteeNameFromSID(BSTR SID, BSTR* pVal) override;
  HRESULT GetEntryByGUID(BSTR EntryGUID, IDispatch** pVal) override;
  HRESULT GetActivitiesByGUID(BSTR EntryGUID, Sort_Direction SortDir, IDispatch** pVal) override;
  HRESULT GetActivities(LONGLONG SequenceNumberBegin, LONGLONG SequenceNumberEnd, IDispatch** pVal) override;
  HRESULT GetNotificationManager(IDispatch** pVal) override;
  HRESULT GetPersonalStampByName(BSTR Name, IDispatch** pVal) override;
  HRESULT GetPublicStampByName(BSTR Name, IDispatch** pVal) override;
  HRESULT GetAllPublicStamps(IDispatch** pVal) override;
  HRESULT GetAllPersonalStamps(IDispatch** pVal) override;
  HRESULT GetPublicStampByID(LONG ID, IDispatch** pVal) override;
  HRESULT GetPersonalStampByID(LONG ID, IDispatch** pVal) override;
  HRESULT GetRecycleBin(VARIANT_BOOL CurrentUserOnly, IDispatch** pVal) override;
  HRESULT GetTrusteeBySID(BSTR SID, IDispatch** pVal) override;
  HRESULT GetConnectionByID(LONG ID, IDispatch** pVal) override;
  HRESULT LookupDomainAccount(BSTR Name, IDispatch** pVal) override;
  HRESULT get_AccessLogPath(BSTR* pVal) override;
  HRESULT put_AccessLogPath(BSTR newVal) override;
  HRESULT get_AccessLogFormat(BSTR* pVal) override;
  HRESULT put_AccessLogFormat(BSTR newVal) override;
  HRESULT GetAllUsersEx(VARIANT_BOOL Preload, IDispatch** pVal) override;
  HRESULT GetAllGroupsEx(VARIANT_BOOL Preload, IDispatch** pVal) override;
  HRESULT CreateQuery(IDispatch** pVal) override;
  HRESULT GetAllRecycleBinTrustees(IDispatch** pVal) override;
  HRESULT JoinSearchUUID(BSTR SearchUUID, IDispatch** pVal) override;
  HRESULT MarkAllNotIndexed() override;
  HRESULT get_QueryExternalDB(IDispatch** pVal) override;
  HRESULT get_RecordMgrProperties(IDispatch** pVal) override;
  HRESULT get_StopwordConfiguration(IDispatch** pVal) override;
  HRESULT GetSourceVolumes(IDispatch** pVal) override;
  HRESULT GetUserAreaByName(BSTR Name, IDispatch** pVal) override;
  HRESULT GetUserAreaByID(LONG ID, IDispatch** pVal) override;
  HRESULT GetAllUserAreas(IDispatch** pVal) override;
  HRESULT PurgeAuditLogByName(BSTR Name) override;
  HRESULT GetAllArchivedAuditLogs(IDispatch** pVal) override;
  HRESULT get_GUID(BSTR* pVal) override;
  HRESULT ExportCurrentAuditLog(BSTR Destination) override;
  HRESULT GetAllTemplatesEx(VARIANT_BOOL Preload, IDispatch** pVal) override;
  HRESULT GetAllTemplateFieldsEx(VARIANT_BOOL Preload, IDispatch** pVal) override;
  HRESULT GetAllUnassignedFields(IDispatch** pVal) override;
  HRESULT ExportAuditLogByDateRange(BSTR Destination, DATE Start, DATE End, VARIANT_BOOL AttemptRecovery) override;
  HRESULT get_IndexFlag(IDispatch** pVal) override;
  HRESULT get_CurrentConnectionGUID(BSTR* pVal) override;
  HRESULT RollOverCurrentAuditLog() override;
  HRESULT GetDriveListing(LONG DriveTypes, SAFEARRAY** pVal) override;
  HRESULT GetDirectoryListing(BSTR Parent, SAFEARRAY** pVal) override;
  HRESULT get_DBMSType(BSTR* pVal) override;
  HRESULT get_AuditLogPath(BSTR* pVal) override;
  HRESULT get_AuditLogArchivePath(BSTR* pVal) override;
  HRESULT get_AutoMount(VARIANT_BOOL* pVal) override;
  HRESULT DeleteEntryByID(LONG ID) override;

 private:
  CComPtr<IDispatch> EnsureCurrentConnection();
  CComPtr<IWbemServices> EnsureWmi(const std::wstring& serverName);
  std::wstring ServerName();
  HRESULT PutAccessLog(const char* trace, CComBSTR& field, const wchar_t* wmiName, BSTR value);
  HRESULT GetLoadedText(const char* trace, const CComBSTR& field, ULONG id, BSTR* result);

  // The names GetTrusteeNameFromSID found, by lower-case SID: a repository
  // SID's for 60 seconds, a Windows SID's until the 256-entry bound pushes
  // it out (the oldest stamp first).  Guarded by its own lock, which no
  // lookup holds.
  struct SidName {
    CComBSTR name;
    ULONGLONG stamp = 0;       // tick count when the entry was made
    ULONGLONG lifetimeMs = 0;  // 0: never expires
  };
  std::mutex sidNamesLock_;
  std::map<std::wstring, SidName> sidNames_;

  std::recursive_mutex fieldsLock_;
  CComBSTR name_;
  CComPtr<IDispatch> server_;
  CComPtr<IDispatch> currentConnection_;
  CComBSTR repositoryPath_;
  VARIANT_BOOL fromCD_ = VARIANT_FALSE;
  CComPtr<IWbemServices> wmi_;
  CComBSTR accessLogFormat_;
  CComBSTR accessLogPath_;
  CComBSTR guid_;
  CComBSTR auditLogPath_;
  CComBSTR auditLogArchivePath_;
  CComBSTR dbmsType_;
  VARIANT_BOOL autoMount_ = VARIANT_FALSE;
};

// The path GetEntryByPath reads: separators in runs count once, "." is
// dropped, ".." removes the segment before it (ignored at the start), and a
// relative path whose first remaining segment equals the repository's
// name exactly loses that segment; the result is "\" + segments joined by
// "\", or "\" when none remains.
std::wstring NormalizeEntryPath(const std::wstring& path, const std::wstring& repositoryName);
// Whether `text` is a UUID as the system's parser takes it: 36 characters
// in five hyphen-separated groups, no braces.
bool IsUuidText(BSTR text);

// The records room's records-management root of a repository; set by that
// room, which this one does not link.  Throws.
extern CComPtr<IDispatch> (*g_recordMgrProperties)(CHVDatabase& database);

}  // namespace repoclient
