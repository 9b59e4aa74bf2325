// CHVGroup ("repoclient.Group"): a repository group, a trustee with a list
// of members (users and groups).  Members are added and removed locally
// and sent by Update: one "POST" to "/+HV/delmembers" with the names taken
// out, then one to "/+HV/addmembers" with the names put in, each only when
// it has names.  A name added and removed again before Update (or the
// other way round) is sent by neither.
//
// CHVGroupCollection: group objects made from the rows of one "GET" (all
// groups of a repository, or the groups a trustee belongs to directly).
// CHVGroupNameCollection ("repoclient.GroupNameCollection"): the names
// and SIDs of the groups of a trustee, directly or not, or of the
// session's own user.
//
// Thread safety: threading model "Both"; no lock of their own.
#pragma once

#include <vector>

#include "protocol/collection.h"
#include "trustees/trustee_base.h"

namespace repoclient {

struct MemberRecord {
  CComBSTR name;
  bool isUser = true;
  PropVal row{trustee_ids::kTrustee, kKindElement};  // empty for a member added here
};
bool SameChildRow(const MemberRecord& a, const MemberRecord& b);

class HasMembers : public IHVHasChildrenImpl<MemberRecord> {
 protected:
  CComPtr<IDispatch> instantiateChild(const MemberRecord& record, LONG index) override;
  bool RequiresIdentifiedOwner() override { return false; }
};

class CHVGroup : public CComObjectRootEx<CComMultiThreadModel>,
                 public CComCoClass<CHVGroup, &CLSID_HVGroup>,
                 public ISupportErrorInfoImpl<&IID_IHVGroup, &IID_IHVTrustee, &IID_IHVObject>,
                 public IDispatchImpl<IHVGroup>,
                 public IDispatchImpl<IHVTrustee>,
                 public IDispatchImpl<IHVSecurableTrustee>,
                 public HasMembers,
                 public IHVTrusteeImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVGROUP)

  BEGIN_COM_MAP(CHVGroup)
    COM_INTERFACE_ENTRY(IHVGroup)
    COM_INTERFACE_ENTRY(IHVTrustee)
    COM_INTERFACE_ENTRY(IHVSecurableTrustee)
    COM_INTERFACE_ENTRY2(IDispatch, IHVGroup)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVGroup();
  ~CHVGroup() override;

  // A group by name, read at once; from a reply row (no request; a row
  // with neither id nor name: 0x8004030D).  Failures are thrown.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& source, const std::wstring& name);
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& source, const PropVal& row);

  HV_TRUSTEE_MEMBERS()
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_Item(LONG Index, IDispatch** pVal) override;
  HRESULT RemoveTrustee(IDispatch* TrusteeToRemove) override;
  HRESULT AddTrustee(IDispatch* newVal) override;
  HRESULT get_Watermarks(IDispatch** pVal) override;

  VARIANT_BOOL IsUserClass() override { return VARIANT_FALSE; }
  bool IsIdentified() override { return IHVTrusteeImpl::IsIdentified(); }
  bool IsConnected() override { return true; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  GUID GetInterfaceId() override { return IID_IHVGroup; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  void LoadMembers();
  MemberRecord RecordOf(IDispatch* trustee);
  NameSet additions_;
  NameSet removals_;
};

class CHVGroupCollection : public CHVCollection<PropVal> {
 public:
  // All groups of the repository (the eight fields with preload, else
  // "id|descrip"); the groups `trustee` belongs to directly.
  static CComPtr<IDispatch> ForRepository(IHVObjectImpl& repository, VARIANT_BOOL preload);
  static CComPtr<IDispatch> ForTrustee(IHVTrusteeImpl& trustee);

  bool AllowsNoSession() override { return true; }

 protected:
  CComPtr<IDispatch> instantiateChild(const PropVal& row, LONG index) override;
};

// The users of the repository (CHVUserCollection) are made the same way.
class CHVUserCollection : public CHVCollection<PropVal> {
 public:
  static CComPtr<IDispatch> ForRepository(IHVObjectImpl& repository, VARIANT_BOOL preload);

  bool AllowsNoSession() override { return true; }

 protected:
  CComPtr<IDispatch> instantiateChild(const PropVal& row, LONG index) override;
};

// The repository users and groups linked to one Windows account: the
// account's own HV:linkedaccts when it has one, else "GET /+HV/winacct"
// with "sid" and "fields" = "linkedaccts".
class CHVTrusteeCollection : public CHVCollection<PropVal> {
 public:
  static CComPtr<IDispatch> ForAccount(IHVObjectImpl& account, const PropVal& linked, const std::wstring& sid);
  bool AllowsNoSession() override { return true; }

 protected:
  CComPtr<IDispatch> instantiateChild(const PropVal& row, LONG index) override;
};

class CHVGroupNameCollection : public CComObjectRootEx<CComMultiThreadModel>,
                               public CComCoClass<CHVGroupNameCollection, &CLSID_HVGroupNameCollection>,
                               public ISupportErrorInfoImpl<&IID_IHVGroupNameCollection, &IID_IHVObject>,
                               public IDispatchImpl<IHVGroupNameCollection>,
                               public IDispatchImpl<IHVObject>,
                               public IHVObjectImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVGROUPNAMECOLLECTION)

  BEGIN_COM_MAP(CHVGroupNameCollection)
    COM_INTERFACE_ENTRY(IHVGroupNameCollection)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVGroupNameCollection)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // The groups of a repository trustee, directly or not ("allgroups"); of
  // the session's own user ("/+HV/sess/cur").
  static CComPtr<IDispatch> ForTrustee(IHVTrusteeImpl& trustee);
  static CComPtr<IDispatch> ForSession(IHVObjectImpl& connection);
  // The groups of the Windows account of `sid`.
  static CComPtr<IDispatch> ForAccount(IHVObjectImpl& account, const std::wstring& sid);

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_Item(LONG Index, BSTR* pVal) override;
  HRESULT get_SID(LONG Index, BSTR* pVal) override;

  bool AllowsNoSession() override { return true; }
  GUID GetInterfaceId() override { return IID_IHVGroupNameCollection; }
  CComPtr<IDispatch> GetSelfDispatch() override;

  void LoadFromServer(const HttpUrlHvso& url);

 private:
  std::vector<std::wstring> names_;
  std::vector<std::wstring> sids_;
};

}  // namespace repoclient
