// CHVTemplateRights: the access-control list of one template, or the
// repository's default list for templates (object path "_DEFPROPSET"), on
// the rights room's list base (rights/rights_base.h), which reads, edits
// and writes the entries.  This class supplies what is particular to
// templates: the list's address ("/+HV/pset" with "id" = "default", "id" =
// the template's id, or the template's name as a path segment), the name
// an entry's object is shown under, and the two ways of making the
// object.  Its entries hold template rights and no scope.  It has no
// ProgID.
//
// Thread safety: threading model "Both"; one caller thread at a time.
#pragma once

#include <string>

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"
#include "rights/rights_base.h"

namespace repoclient {

class CHVTemplate;

class CHVTemplateRights : public CComObjectRootEx<CComMultiThreadModel>,
                          public IDispatchImpl<IHVObject>,
                          public IHVRightsImpl,
                          public RightsMembers<CHVTemplateRights, IHVRights>,
                          public RightsMembers<CHVTemplateRights, IHVTemplateRights>,
                          public ISupportErrorInfoImpl<&IID_IHVTemplateRights, &IID_IHVRights, &IID_IHVObject> {
 public:
  BEGIN_COM_MAP(CHVTemplateRights)
    COM_INTERFACE_ENTRY(IHVTemplateRights)
    COM_INTERFACE_ENTRY(IHVRights)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVTemplateRights)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVTemplateRights();
  ~CHVTemplateRights() override;

  // The repository's default list for templates.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& repository);
  // The list of one template.
  static CComPtr<IDispatch> CreateForDispatch(CHVTemplate& owner);
  static CHVTemplateRights* FromDispatch(IDispatch* rights);

  // The name an entry's object is shown under: the stored object path for
  // no object, else the template's name.
  std::wstring DisplayName(IDispatch* object) { return PathOfObject(object); }

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return RightsUpdate(); }

  // IHVRightsImpl
  int RightsKind() const override { return 3; }
  std::wstring PathOfObject(IDispatch* object) override;

  // IHVObjectImpl
  HttpUrlHvso GetObjectUrl() override;
  GUID GetInterfaceId() override { return IID_IHVTemplateRights; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  LONG templateId_ = 0;
};

}  // namespace repoclient
