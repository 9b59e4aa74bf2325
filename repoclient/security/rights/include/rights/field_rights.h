// CHVFieldRights: the access-control list of one template field, or the
// repository's default list for fields that have none of their own
// (object path "_DEFPROP"), on the list base (rights_base.h).  Its
// entries hold field rights and no scope.  The list lives at "/+HV/prop"
// with "id" = "default" (the default list), "id" = the field's id, or the
// field's name as a path segment for a field not yet given an id.  The
// class has no ProgID: a field's Rights and the repository's
// DefaultFieldRights make it.
//
// Thread safety: threading model "Both"; one caller thread at a time.
#pragma once

#include "rights/rights_base.h"

namespace repoclient {

class CHVFieldRights : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CHVFieldRights, &CLSID_HVFieldRights>,
                       public ISupportErrorInfoImpl<&IID_IHVFieldRights, &IID_IHVRights, &IID_IHVObject>,
                       public IDispatchImpl<IHVObject>,
                       public IHVRightsImpl,
                       public RightsMembers<CHVFieldRights, IHVRights>,
                       public RightsMembers<CHVFieldRights, IHVFieldRights> {
 public:
  BEGIN_COM_MAP(CHVFieldRights)
    COM_INTERFACE_ENTRY(IHVFieldRights)
    COM_INTERFACE_ENTRY(IHVRights)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVFieldRights)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // The list of a template field (an object answering IHVTemplateField),
  // read at once.  Throws.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& field);
  // The repository's default list for fields, read at once.  Throws.
  struct DefaultList {};
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& repository, DefaultList);

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return RightsUpdate(); }

  // IHVRightsImpl
  int RightsKind() const override { return 2; }
  std::wstring PathOfObject(IDispatch* object) override;

  // IHVObjectImpl
  HttpUrlHvso GetObjectUrl() override;
  GUID GetInterfaceId() override { return IID_IHVFieldRights; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  LONG fieldId_ = 0;
};

}  // namespace repoclient
