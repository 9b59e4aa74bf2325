// CHVDomainAccount ("repoclient.DomainAccount"): a Windows account (a user
// or group, local or of a domain; here the platform's account table) seen
// as a trustee of one repository, identified by its textual SID.  The
// repository keeps security settings for it as for its own trustees:
// feature rights, privileges, audit flags, tags, attributes, read-only
// access, and whether it may log on (granted, denied).
//
// Reads: "GET /+HV/winacct" with "sid" and the fields asked; writes:
// Update posts the settings to "/+HV/setacctsec" (every Update of an
// account whose settings were made or changed), then the tag requests
// (by "sid"), then the attributes' "PROPPATCH"; Delete posts
// "/+HV/delacctsec".  A reply to the settings that reports a failed
// status fails Update.
//
// The lists of Windows accounts (CHVDeniedDomainAccountCollection,
// CHVGrantedDomainAccountCollection, CHVLinkedDomainAccountCollection,
// CHVSecuredDomainAccountCollection) are in domain_account_lists.h.
//
// Thread safety: threading model "Both"; no lock of its own.
#pragma once

#include "trustees/trustee_base.h"
#include "winsecurity.h"

#define IDR_HVDOMAINACCOUNT 214

namespace repoclient {

class CHVDomainAccount : public CComObjectRootEx<CComMultiThreadModel>,
                         public CComCoClass<CHVDomainAccount, &CLSID_HVDomainAccount>,
                         public ISupportErrorInfoImpl<&IID_IHVDomainAccount, &IID_IHVObject>,
                         public IDispatchImpl<IHVDomainAccount>,
                         public IDispatchImpl<IHVObject>,
                         public IDispatchImpl<IHVSecurableTrustee>,
                         public IHVTrusteeImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVDOMAINACCOUNT)

  BEGIN_COM_MAP(CHVDomainAccount)
    COM_INTERFACE_ENTRY(IHVDomainAccount)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY(IHVSecurableTrustee)
    COM_INTERFACE_ENTRY2(IDispatch, IHVDomainAccount)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVDomainAccount();
  ~CHVDomainAccount() override;

  // The account of `account` (a name or a textual SID) on the creator's
  // connection, read at once; thrown failures.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, BSTR account);
  // An account of the secured list from its row (no request); null when
  // the SID names no account.
  static CComPtr<IDispatch> CreateForCollection(IHVObjectImpl& creator, const PropVal& row);

  // IHVSecurableTrustee, as a Windows account does it
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get_Name(BSTR* pVal) override;
  HRESULT get_TrusteeType(Trustee_Type* pVal) override;
  HRESULT get_IsUser(VARIANT_BOOL* pVal) override;
  HRESULT get_FeatureRight(Feature_Right r, VARIANT_BOOL* pVal) override { return TrusteeGetFeatureRight(r, pVal); }
  HRESULT put_FeatureRight(Feature_Right r, VARIANT_BOOL v) override;
  HRESULT get_Privilege(Privilege p, VARIANT_BOOL* pVal) override { return TrusteeGetPrivilege(p, pVal); }
  HRESULT put_Privilege(Privilege p, VARIANT_BOOL v) override { return TrusteePutPrivilege(p, v); }
  HRESULT GetGroupNames(IDispatch** pVal) override;
  HRESULT get_TagCount(LONG* pVal) override { return TrusteeTagCount(pVal); }
  HRESULT get_Tag(LONG i, IDispatch** pVal) override { return TrusteeTag(i, pVal); }
  HRESULT AddTag(IDispatch* t) override { return TrusteeAddTag(t); }
  HRESULT RemoveTag(IDispatch* t) override { return TrusteeRemoveTag(t); }
  HRESULT get_AssignedReasons(Audit_Event e, IDispatch** pVal) override { return TrusteeAssignedReasons(e, pVal); }
  HRESULT get_AuditFlags(IDispatch** pVal) override { return TrusteeAuditFlags(pVal); }
  HRESULT get_EffectiveAuditFlags(IDispatch** pVal) override { return TrusteeEffectiveAuditFlags(pVal); }
  HRESULT ResetAuditFlags() override { return TrusteeResetAuditFlags(); }
  HRESULT get_SID(BSTR* pVal) override;
  HRESULT get_AttributeCount(LONG* pVal) override { return TrusteeAttributeCount(pVal); }
  HRESULT get_AttributeName(LONG i, BSTR* pVal) override { return TrusteeAttributeName(i, pVal); }
  HRESULT get_Attribute(BSTR n, BSTR* pVal) override { return TrusteeGetAttribute(n, pVal); }
  HRESULT put_Attribute(BSTR n, BSTR v) override { return TrusteePutAttribute(n, v); }
  HRESULT RemoveAttribute(BSTR n) override { return TrusteeRemoveAttribute(n); }
  HRESULT get_HasAttribute(BSTR n, VARIANT_BOOL* pVal) override { return TrusteeHasAttribute(n, pVal); }
  HRESULT get_ReadOnlyAccess(VARIANT_BOOL* pVal) override { return TrusteeGetReadOnly(pVal); }
  HRESULT put_ReadOnlyAccess(VARIANT_BOOL v) override;
  // IHVDomainAccount's own
  HRESULT Create(IDispatch* Database, BSTR Name) override;
  HRESULT Delete() override;
  HRESULT get_IsSecured(VARIANT_BOOL* pVal) override;
  HRESULT get_IsTrusted(VARIANT_BOOL* pVal) override;
  HRESULT get_IsDenied(VARIANT_BOOL* pVal) override;
  HRESULT get_LinkedTrustees(IDispatch** pVal) override;
  HRESULT get_Watermarks(IDispatch** pVal) override;
  HRESULT GetRecycleBin(IDispatch** pVal) override;
  HRESULT get_LastLogin(VARIANT* pVal) override;
  HRESULT get_LastLogout(VARIANT* pVal) override;
  HRESULT GetUserAreas(IDispatch** pVal) override;
  HRESULT GetUserAreaByName(BSTR Name, IDispatch** pVal) override;
  HRESULT GetUserAreaByID(LONG ID, IDispatch** pVal) override;

  // IHVTrusteeImpl and the object floor
  VARIANT_BOOL IsUserClass() override { return isUser_; }
  bool Exists() const override { return CachedSid().Length() > 0; }
  std::pair<std::wstring, std::wstring> TagOwner() override { return {L"sid", BstrText(CachedSid())}; }
  HttpUrlHvso GetObjectUrl() override;
  ULONG GetElementId() override { return kWinAcct; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  void PrepareUpdate(std::map<ULONG, PendingChange>& changes, PropVal::List& headers) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  GUID GetInterfaceId() override { return IID_IHVDomainAccount; }
  CComPtr<IDispatch> GetSelfDispatch() override;

  static constexpr ULONG kWinAcct = 100506;

 private:
  // The account's name, SID, kind and type from a name or a textual SID;
  // 0x80040460 for a SID of a kind that is no account.
  HRESULT ResolveAccount(const std::wstring& account);

  VARIANT_BOOL isUser_ = VARIANT_TRUE;
  VARIANT_BOOL secured_ = VARIANT_FALSE;
  VARIANT_BOOL trusted_ = VARIANT_FALSE;
  VARIANT_BOOL denied_ = VARIANT_FALSE;
  bool settingsChanged_ = false;
  CComVariant lastLogin_;
  CComVariant lastLogout_;
  SID_NAME_USE sidType_ = SidTypeInvalid;
};

// The "HV:col" body that names Windows accounts: each text as its
// upper-cased textual SID when it resolves, else as it stands.
std::shared_ptr<PropVal> BuildWinAccountList(const std::vector<std::wstring>& accounts);

}  // namespace repoclient
