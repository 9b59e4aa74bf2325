// The lists of Windows accounts of a repository:
//
//   CHVDeniedDomainAccountCollection   the accounts denied logon
//   CHVGrantedDomainAccountCollection  the accounts granted logon
//   CHVSecuredDomainAccountCollection  the accounts with security settings,
//                                      as CHVDomainAccount objects
//
// The denied and granted lists show each account as its upper-cased
// "DOMAIN\NAME" when it resolves on this computer, else as the server's
// text; accounts are added and removed locally, found whatever form a text
// has, and Update posts the additions, then the removals, to
// "/+HV/winauth" ("op" = "deny"/"revokedeny", "grant"/"revokegrant"), each
// request's statuses checked before the next is sent.
//
// Thread safety: threading model "Both"; no lock of their own.
#pragma once

#include <vector>

#include "protocol/collection.h"
#include "trustees/domain_account.h"

#define IDR_HVDENIEDDOMAINACCOUNTCOLLECTION 215
#define IDR_HVGRANTEDDOMAINACCOUNTCOLLECTION 217
#define IDR_HVSECUREDDOMAINACCOUNTCOLLECTION 218
#define IDR_HVLINKEDDOMAINACCOUNTCOLLECTION 220

namespace repoclient {

// What tells the denied list from the granted one.
struct DeniedList {
  static constexpr const wchar_t* kType = L"denied";
  static constexpr const wchar_t* kAdd = L"deny";
  static constexpr const wchar_t* kRemove = L"revokedeny";
  static constexpr bool kRootChecked = false;
};
struct LinkedList {
  static constexpr const wchar_t* kType = L"";
  static constexpr const wchar_t* kAdd = L"";
  static constexpr const wchar_t* kRemove = L"";
  static constexpr bool kRootChecked = false;
};
struct GrantedList {
  static constexpr const wchar_t* kType = L"granted";
  static constexpr const wchar_t* kAdd = L"grant";
  static constexpr const wchar_t* kRemove = L"revokegrant";
  static constexpr bool kRootChecked = true;
};

// The logon list of `Kind` behind interface `Interface`.
template <class Interface, class Kind>
class DomainAccountTextList : public IDispatchImpl<Interface>, public IDispatchImpl<IHVObject>, public IHVObjectImpl {
 public:
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_Item(LONG Index, BSTR* pVal) override;
  HRESULT AddAccount(BSTR Account) override;
  HRESULT RemoveAccount(BSTR Account) override;

  bool IsIdentified() override { return true; }
  void CheckWritable() override {}
  ULONG GetElementId() override { return trustee_ids::kCol; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  GUID GetInterfaceId() override { return hv_uuidof<Interface>(); }
  CComPtr<IDispatch> GetSelfDispatch() override;

  // The list of the repository, read at once.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& repository);

 protected:
  std::vector<std::wstring> accounts_;
  NameSet additions_;
  NameSet removals_;
};

class CHVDeniedDomainAccountCollection
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CHVDeniedDomainAccountCollection, &CLSID_HVDeniedDomainAccountCollection>,
      public ISupportErrorInfoImpl<&IID_IHVDeniedDomainAccountCollection, &IID_IHVObject>,
      public DomainAccountTextList<IHVDeniedDomainAccountCollection, DeniedList> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVDENIEDDOMAINACCOUNTCOLLECTION)
  BEGIN_COM_MAP(CHVDeniedDomainAccountCollection)
    COM_INTERFACE_ENTRY(IHVDeniedDomainAccountCollection)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVDeniedDomainAccountCollection)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()
};

class CHVGrantedDomainAccountCollection
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CHVGrantedDomainAccountCollection, &CLSID_HVGrantedDomainAccountCollection>,
      public ISupportErrorInfoImpl<&IID_IHVGrantedDomainAccountCollection, &IID_IHVObject>,
      public DomainAccountTextList<IHVGrantedDomainAccountCollection, GrantedList> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVGRANTEDDOMAINACCOUNTCOLLECTION)
  BEGIN_COM_MAP(CHVGrantedDomainAccountCollection)
    COM_INTERFACE_ENTRY(IHVGrantedDomainAccountCollection)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVGrantedDomainAccountCollection)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()
};

// The Windows accounts linked to one repository user or group: read from
// the trustee's own HV:linkedaccts when it has one, else with "GET
// /+HV/trustee?id=N&fields=linkedaccts"; sent as "/+HV/linkacct" and
// "/+HV/unlinkacct" with "user" or "group" = the owner's name.
class CHVLinkedDomainAccountCollection
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CHVLinkedDomainAccountCollection, &CLSID_HVLinkedDomainAccountCollection>,
      public ISupportErrorInfoImpl<&IID_IHVLinkedDomainAccountCollection, &IID_IHVObject>,
      public DomainAccountTextList<IHVLinkedDomainAccountCollection, LinkedList> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVLINKEDDOMAINACCOUNTCOLLECTION)
  BEGIN_COM_MAP(CHVLinkedDomainAccountCollection)
    COM_INTERFACE_ENTRY(IHVLinkedDomainAccountCollection)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVLinkedDomainAccountCollection)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  static CComPtr<IDispatch> ForTrustee(IHVTrusteeImpl& trustee, const PropVal& linked);

  ULONG GetElementId() override { return trustee_ids::kTrustee; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;

 private:
  CComPtr<IHVTrustee> owner_;
  bool ownerIsUser_ = true;
};

class CHVSecuredDomainAccountCollection
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CHVSecuredDomainAccountCollection, &CLSID_HVSecuredDomainAccountCollection>,
      public ISupportErrorInfoImpl<&IID_IHVSecuredDomainAccountCollection, &IID_IHVObject>,
      public IDispatchImpl<IHVSecuredDomainAccountCollection>,
      public IDispatchImpl<IHVObject>,
      public IHVObjectImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVSECUREDDOMAINACCOUNTCOLLECTION)
  BEGIN_COM_MAP(CHVSecuredDomainAccountCollection)
    COM_INTERFACE_ENTRY(IHVSecuredDomainAccountCollection)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVSecuredDomainAccountCollection)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& repository);

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_Item(LONG Index, IDispatch** pVal) override;

  bool IsIdentified() override { return true; }
  GUID GetInterfaceId() override { return IID_IHVSecuredDomainAccountCollection; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  std::vector<CComPtr<IDispatch>> accounts_;
};

}  // namespace repoclient
