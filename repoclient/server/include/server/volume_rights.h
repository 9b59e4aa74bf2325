// CHVVolumeRights ("repoclient.VolumeRights"): the access-control list of
// one volume, or the repository's default list for new volumes (object
// path "_DEFVOL"), on the rights room's list base (rights/rights_base.h),
// which reads, edits and writes the entries.  This class supplies what is
// particular to volumes: the list's address ("/+HV/vol" with "id" =
// "default", "id" = the volume's id, or the volume's name as a path
// segment), the name an entry's object is shown under, and the two ways of
// making the object.  Its entries hold volume rights and no scope.
//
// Thread safety: threading model "Both"; one caller thread at a time.
#pragma once

#include <string>

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"
#include "rights/rights_base.h"
#include "server/volume_object.h"

namespace repoclient {

class CHVVolumeRights : public CComObjectRootEx<CComMultiThreadModel>,
                        public CComCoClass<CHVVolumeRights, &CLSID_HVVolumeRights>,
                        public IDispatchImpl<IHVObject>,
                        public IHVRightsImpl,
                        public RightsMembers<CHVVolumeRights, IHVRights>,
                        public RightsMembers<CHVVolumeRights, IHVVolumeRights>,
                        public ISupportErrorInfoImpl<&IID_IHVVolumeRights, &IID_IHVRights, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVVOLUMERIGHTS)

  BEGIN_COM_MAP(CHVVolumeRights)
    COM_INTERFACE_ENTRY(IHVVolumeRights)
    COM_INTERFACE_ENTRY(IHVRights)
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
  std::wstring DisplayName(IDispatch* object) { return PathOfObject(object); }
  static CHVVolumeRights* FromDispatch(IDispatch* rights) {
    CComQIPtr<IHVVolumeRights> typed(rights);
    return typed ? dynamic_cast<CHVVolumeRights*>(typed.p) : nullptr;
  }

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return RightsUpdate(); }

  // IHVRightsImpl
  int RightsKind() const override { return 1; }
  std::wstring PathOfObject(IDispatch* object) override;

  // IHVObjectImpl
  HttpUrlHvso GetObjectUrl() override;
  GUID GetInterfaceId() override { return IID_IHVVolumeRights; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  LONG volumeId_ = 0;
};

}  // namespace repoclient
