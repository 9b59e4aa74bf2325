// Version groups, the simple versioning of separate documents that are
// versions of one another: CHVVersionData ("repoclient.VersionData"), the
// membership of one document (its group, its number in the group, its
// notes, whether it is the group's latest), read with "GET" on
// /+HV/entry/<id>?vgroupid=0 and written with "PUT" (or "DELETE" when the
// document leaves its group); CHVVersionGroup ("repoclient.VersionGroup"),
// one group on /+HV/vergroup?id=<id> with its member documents.
//
// Thread safety: registered "Both"; that of the object base.
#pragma once

#include <vector>

#include "atlcom.h"
#include "protocol/collection.h"
#include "entries/lockable_dispatch.h"
#include "entries/version_ids.h"
#include "repoclient.h"

namespace repoclient {

class CHVVersionData : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CHVVersionData, &CLSID_HVVersionData>,
                       public LockableDispatch<IHVVersionData, IHVHasEntryLock>,
                       public ISupportErrorInfoImpl<&IID_IHVVersionData, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVVERSIONDATA)

  BEGIN_COM_MAP(CHVVersionData)
    COM_INTERFACE_ENTRY(IHVVersionData)
    COM_INTERFACE_ENTRY2(IHVLockable, IHVVersionData)
    COM_INTERFACE_ENTRY2(IHVObject, IHVVersionData)
    COM_INTERFACE_ENTRY2(IDispatch, IHVVersionData)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVVersionData();
  ~CHVVersionData() override;

  // The membership of `document` (an identified IHVDocument of the
  // library), sharing its lock object, read before it is returned.
  static CComPtr<IDispatch> CreateForDispatch(IDispatch* document);

  // IHVVersionData
  HRESULT get_Version(LONG* pVal) override;
  HRESULT put_Version(LONG newVal) override;
  HRESULT get_VersionGroup(IDispatch** pVal) override;
  HRESULT put_VersionGroup(IDispatch* newVal) override;
  HRESULT get_IsLatestVersion(VARIANT_BOOL* pVal) override;
  HRESULT AddToNewVersionGroup(IDispatch** pVal) override;
  HRESULT get_VersionNotes(BSTR* pVal) override;
  HRESULT put_VersionNotes(BSTR newVal) override;

  // object-base hooks
  bool IsIdentified() override { return IsLockHeld(); }
  ULONG GetElementId() override { return kIdDocVersion; }
  GUID GetInterfaceId() override { return IID_IHVVersionData; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  void CheckWritable() override {}

 private:
  // /+HV/entry/<document id>?vgroupid=<group>.
  HttpUrlHvso MembershipUrl(LONG group);
  void TouchCurrentConnection();

  CComPtr<IHVDocument> document_;
  VARIANT_BOOL latest_ = VARIANT_FALSE;
  LONG group_ = 0;
  LONG version_ = 0;
  CComBSTR notes_;
};

class CHVVersionGroup : public CComObjectRootEx<CComMultiThreadModel>,
                        public CComCoClass<CHVVersionGroup, &CLSID_HVVersionGroup>,
                        public ISupportErrorInfoImpl<&IID_IHVVersionGroup, &IID_IHVObject>,
                        public IHVHasChildrenImpl<LONG>,
                        public IDispatchImpl<IHVObject>,
                        public IDispatchImpl<IHVVersionGroup> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVVERSIONGROUP)

  BEGIN_COM_MAP(CHVVersionGroup)
    COM_INTERFACE_ENTRY(IHVVersionGroup)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVVersionGroup)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVVersionGroup();
  ~CHVVersionGroup() override;

  // Group `id` on `owner`'s connection, read before it is returned.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& owner, LONG id);

  // IHVObject
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  // IHVVersionGroup
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT Delete() override;
  HRESULT get_ID(LONG* pVal) override;
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_Item(LONG Index, IDispatch** pVal) override;
  HRESULT get_LatestVersionNumber(LONG* pVal) override;

  // object-base hooks
  bool IsIdentified() override { return id_ != 0; }
  HttpUrlHvso GetObjectUrl() override;
  ULONG GetElementId() override { return kIdVersionGroup; }
  GUID GetInterfaceId() override { return IID_IHVVersionGroup; }
  CComPtr<IDispatch> GetSelfDispatch() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  void CheckWritable() override {
    if (!IsIdentified()) throw kHrNotIdentified;
  }

 protected:
  // The member document of one entry-id row.
  CComPtr<IDispatch> instantiateChild(const LONG& row, LONG index) override;

 private:
  LONG id_ = 0;
  LONG latest_ = 0;
};

}  // namespace repoclient
