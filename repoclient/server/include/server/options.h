// CHVDatabaseOptions ("repoclient.HVSecurityOptions"): the repository-wide
// options, named texts on the server.  The typed properties read a cache
// filled by one "GET /+HV/dboptions" on first need (and again when a name
// is missing); every write goes to the server at once ("POST
// /+HV/dboptions", one option) and changes the cache only after the server
// took it, so a failed write leaves the old value readable.  Any option is
// also read ("GET /+HV/dboption/<name>", past the cache) and written by
// name.  Nothing is ever pending: Update sends nothing.
//
// Thread safety: threading model "Both"; the class's lock guards the cache
// and is never held while a request runs.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"
#include "server/admin_resource_ids.h"

namespace repoclient {

class CHVDatabase;

// The typed options: property, option name.
#define HV_LONG_OPTIONS(X)                                   \
  X(AccountLockoutThreshold, L"Autolockout")                 \
  X(MaximumPasswordAge, L"PasswordMaxAge")                   \
  X(MinimumCharacterSets, L"PasswordCharSets")               \
  X(ExpirationWarning, L"PasswordExpWarning")                \
  X(MinimumPasswordSize, L"PasswordMinLength")               \
  X(AuditMask, L"AuditMask")                                 \
  X(RecycleBinDays, L"RecycleBinDays")                       \
  X(LogRetentionDays, L"LogRetentionDays")                   \
  X(PasswordReusePeriod, L"PasswordReusePeriod")             \
  X(IdleLogoutTime, L"IdleLogoutMinutes")                    \
  X(UnusedAccountLockout, L"UnusedAccountLockout")           \
  X(WatermarkXPosition, L"WatermarkHorizontalPosition")      \
  X(WatermarkYPosition, L"WatermarkVerticalPosition")        \
  X(WatermarkHeaderPointSize, L"WatermarkHeaderPointSize")   \
  X(WatermarkFooterPointSize, L"WatermarkFooterPointSize")   \
  X(WatermarkPointSize, L"WatermarkPointSize")               \
  X(WatermarkRotation, L"WatermarkAngle")                    \
  X(ConflictNumberWidth, L"ConflictNumberWidth")             \
  X(MaxAuditLogSize, L"MaxAuditLogSize")                     \
  X(MaxAuditLogInterval, L"MaxAuditLogInterval")             \
  X(CountToken, L"CountToken")
#define HV_BOOL_OPTIONS(X)                          \
  X(CheckForName, L"PasswordCheckName")             \
  X(SaveStickyNoteHistory, L"SaveStickyNoteHistory") \
  X(UseRecycleBin, L"UseRecycleBin")                \
  X(DisplayLastLogin, L"DisplayLastLogin")          \
  X(AutoIndex, L"AutoIndex")                        \
  X(UseLowResThumbnail, L"UseLowResThumbnail")      \
  X(AuditingEnabled, L"Audit")                      \
  X(ReturnFolderChildCount, L"ReturnFolderChildCount")
#define HV_TEXT_OPTIONS(X)                 \
  X(WatermarkHeader, L"WatermarkHeader")   \
  X(WatermarkFooter, L"WatermarkFooter")

// The number an option text stands for: leading blanks skipped, an
// optional sign, the digits up to the first other character (none: 0);
// values past 32 bits stop at the nearest bound (the platform's _wtoi).
LONG OptionTextToLong(const wchar_t* text);
// True for a SID text of the repository's own trustees
// (S-1-9-12246189-a-b-c-d-e: resource-manager authority, six
// sub-authorities, the first 12246189).
bool IsRepositorySidString(const wchar_t* text);
// Reads the dispatch property `name` of `object` (a trustee of the library
// answers "SID" and "Name" so); the failure of the name lookup or the call.
HRESULT GetNamedProperty(IDispatch* object, const wchar_t* name, VARIANT* result);

class CHVDatabaseOptions : public CComObjectRootEx<CComMultiThreadModel>,
                           public CComCoClass<CHVDatabaseOptions, &CLSID_HVDatabaseOptions>,
                           public ISupportErrorInfoImpl<&IID_IHVDatabaseOptions>,
                           public IHVObjectImpl,
                           public IDispatchImpl<IHVObject>,
                           public IDispatchImpl<IHVDatabaseOptions> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVDATABASEOPTIONS)

  BEGIN_COM_MAP(CHVDatabaseOptions)
    COM_INTERFACE_ENTRY(IHVDatabaseOptions)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVDatabaseOptions)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVDatabaseOptions();
  ~CHVDatabaseOptions() override;

  static CComPtr<IDispatch> CreateForDispatch(CHVDatabase& repository);

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT GetOptionByName(BSTR Name, BSTR* pVal) override;
  HRESULT SetOptionByName(BSTR Name, BSTR newVal) override;

#define HV_DECLARE_LONG(Property, Name)              \
  HRESULT get_##Property(LONG* pVal) override;       \
  HRESULT put_##Property(LONG newVal) override;
#define HV_DECLARE_BOOL(Property, Name)              \
  HRESULT get_##Property(VARIANT_BOOL* pVal) override; \
  HRESULT put_##Property(VARIANT_BOOL newVal) override;
#define HV_DECLARE_TEXT(Property, Name)              \
  HRESULT get_##Property(BSTR* pVal) override;       \
  HRESULT put_##Property(BSTR newVal) override;
  HV_LONG_OPTIONS(HV_DECLARE_LONG)
  HV_BOOL_OPTIONS(HV_DECLARE_BOOL)
  HV_TEXT_OPTIONS(HV_DECLARE_TEXT)
#undef HV_DECLARE_LONG
#undef HV_DECLARE_BOOL
#undef HV_DECLARE_TEXT
  HRESULT get_WipePasses(LONG* pVal) override;
  HRESULT put_WipePasses(LONG newVal) override;
  HRESULT get_AuditLog(BSTR* pVal) override;
  HRESULT put_AuditLog(BSTR newVal) override;
  HRESULT get_AuditLogArchiveDir(BSTR* pVal) override;
  HRESULT put_AuditLogArchiveDir(BSTR newVal) override;
  HRESULT get_DefaultEntryOwner(IDispatch** pVal) override;
  HRESULT put_DefaultEntryOwner(IDispatch* newVal) override;

  // IHVObjectImpl
  void SendPropertiesToServer(const ListPtr&, const ListPtr&, PropVal::List&, std::shared_ptr<PropVal>&) override;
  ULONG GetElementId() override { return 100609; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVDatabaseOptions; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  // The cached text of `name` (loading the cache when it is missing);
  // throws 0x8004030D when the server does not list it.  Null: an option
  // without text.
  CComBSTR GetCachedOption(const wchar_t* name);
  void SetOption(const wchar_t* name, BSTR value);
  HRESULT GetLong(const char* trace, const wchar_t* name, LONG* result);
  HRESULT PutLong(const char* trace, const wchar_t* name, LONG value);
  HRESULT GetBool(const char* trace, const wchar_t* name, VARIANT_BOOL* result);
  HRESULT PutBool(const char* trace, const wchar_t* name, VARIANT_BOOL value);
  HRESULT GetText(const char* trace, const wchar_t* name, BSTR* result);
  HRESULT PutText(const char* trace, const wchar_t* name, BSTR value, bool checkPath);

  std::mutex cacheLock_;
  std::map<std::wstring, CComBSTR> cache_;
  CComPtr<IDispatch> owner_;
};

}  // namespace repoclient
