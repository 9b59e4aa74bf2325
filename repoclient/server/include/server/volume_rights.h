// CHVVolumeRights ("repoclient.VolumeRights"): the access-control list of
// one volume, or the repository's default list for new volumes.  This
// class supplies what is particular to volumes: the list's address
// ("/+HV/vol" with "id" = "default", "id" = the volume's id, or the
// volume's name as a path segment), the name an entry's object is shown
// under, and the two ways of making the object; it reads the list at
// creation ("PROPFIND", "Depth" 0, one response expected).
//
// The entries themselves (their reading, editing and writing back, the
// filter trustee) are built on the trustee subsystem's objects: until it
// exists those members answer E_NOTIMPL (Update, _NewEnum, Count, Item,
// AddAccessControlEntry, AddAccessControlEntryByName,
// RemoveAccessControlEntry, FilterTrustee get and put,
// RetrieveAccessControlEntry, RetrieveAccessControlEntryByName).
//
// Thread safety: threading model "Both"; filled at creation, then read.
#pragma once

#include <string>

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"
#include "server/volume_object.h"

namespace repoclient {

class CHVVolumeRights : public CComObjectRootEx<CComMultiThreadModel>,
                        public IDispatchImpl<IHVVolumeRights>,
                        public CComCoClass<CHVVolumeRights, &CLSID_HVVolumeRights>,
                        public IDispatchImpl<IHVObject>,
                        public IHVObjectImpl,
                        public ISupportErrorInfoImpl<&IID_IHVVolumeRights, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVVOLUMERIGHTS)

  BEGIN_COM_MAP(CHVVolumeRights)
    COM_INTERFACE_ENTRY(IHVVolumeRights)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVVolumeRights)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVVolumeRights();
  ~CHVVolumeRights() override;

  // The repository's default list for new volumes.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& repository);
  // The list of one volume.
  static CComPtr<IDispatch> CreateForDispatch(CHVVolume& volume);

  // The name an entry's object is shown under: the stored object path for
  // no object, else the object's volume name.
  std::wstring DisplayName(IDispatch* object);
  static CHVVolumeRights* FromDispatch(IDispatch* rights) {
    CComQIPtr<IHVVolumeRights> typed(rights);
    return typed ? dynamic_cast<CHVVolumeRights*>(typed.p) : nullptr;
  }

  // IHVVolumeRights
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override;
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_Item(LONG Index, IDispatch** pVal) override;
  HRESULT AddAccessControlEntry(IDispatch* Trustee, IDispatch** pVal) override;
  HRESULT AddAccessControlEntryByName(BSTR Name, IDispatch** pVal) override;
  HRESULT RemoveAccessControlEntry(IDispatch* Entry) override;
  HRESULT get_FilterTrustee(IDispatch** pVal) override;
  HRESULT put_FilterTrustee(IDispatch* newVal) override;
  HRESULT RetrieveAccessControlEntry(IDispatch* Trustee, IDispatch** pVal) override;
  HRESULT RetrieveAccessControlEntryByName(BSTR Name, IDispatch** pVal) override;
  HRESULT get_Object(IDispatch** pVal) override;

  // IHVObjectImpl
  HttpUrlHvso GetObjectUrl() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal&) override { return true; }
  GUID GetInterfaceId() override { return IID_IHVVolumeRights; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  std::wstring objectPath_;
  CComPtr<IDispatch> object_;
  bool defaultRights_ = false;
  LONG volumeId_ = 0;
};

}  // namespace repoclient
