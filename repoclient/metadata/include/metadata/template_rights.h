// CHVTemplateRights: the access-control list of one template, or the
// repository's default list for templates (object path "_DEFPROPSET").
// This class supplies what is particular to templates: the list's address
// ("/+HV/pset" with "id" = "default", "id" = the template's id, or the
// template's name as a path segment), the name an entry's object is shown
// under, and the two ways of making the object; it reads the list at
// creation ("PROPFIND", "Depth" 0).  It has no ProgID.
//
// The entries themselves (their reading, editing and writing back, the
// filter trustee) are built on the trustee subsystem's objects: until it
// exists those members answer E_NOTIMPL.
//
// Thread safety: threading model "Both"; filled at creation, then read.
#pragma once

#include <string>

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

class CHVTemplate;

class CHVTemplateRights : public CComObjectRootEx<CComMultiThreadModel>,
                          public IDispatchImpl<IHVTemplateRights>,
                          public IDispatchImpl<IHVObject>,
                          public IHVObjectImpl,
                          public ISupportErrorInfoImpl<&IID_IHVTemplateRights, &IID_IHVObject> {
 public:
  BEGIN_COM_MAP(CHVTemplateRights)
    COM_INTERFACE_ENTRY(IHVTemplateRights)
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
  std::wstring DisplayName(IDispatch* object);
  const std::wstring& ObjectPath() const { return objectPath_; }

  // IHVTemplateRights
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override;
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_Item(LONG Index, IDispatch** pVal) override;
  HRESULT AddAccessControlEntry(IDispatch* Trustee, LONG Scope, IDispatch** pVal) override;
  HRESULT AddAccessControlEntryByName(BSTR Trustee, LONG Scope, IDispatch** pVal) override;
  HRESULT RemoveAccessControlEntry(IDispatch* Ace) override;
  HRESULT get_FilterTrustee(IDispatch** pVal) override;
  HRESULT put_FilterTrustee(IDispatch* newVal) override;
  HRESULT RetrieveAccessControlEntry(IDispatch* Trustee, LONG Scope, IDispatch* Object, IDispatch** pVal) override;
  HRESULT RetrieveAccessControlEntryByName(BSTR Trustee, LONG Scope, IDispatch* Object, IDispatch** pVal) override;
  HRESULT get_Object(IDispatch** pVal) override;

  // IHVObjectImpl
  HttpUrlHvso GetObjectUrl() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal&) override { return true; }
  GUID GetInterfaceId() override { return IID_IHVTemplateRights; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  std::wstring objectPath_;
  CComPtr<IDispatch> object_;
  bool defaultRights_ = false;
  LONG templateId_ = 0;
};

}  // namespace repoclient
