// CHVTemplate ("repoclient.Template"): one template of a repository, read
// with one "GET" on its address ("l" = "0", or "3" for the entry count,
// and "preloadprops" = "1"), created, renamed and re-described, its field
// list edited locally (add, move, remove) and sent with Update as one
// "PUT" of an HV:pset element (name and description as attributes, the
// whole field list as an HV:properties child that carries each field's
// own pending changes), and deleted.
//
// The template's rights: Rights is the template's access-control list
// (CHVTemplateRights); EffectiveRights the caller's rights, the
// display-rights members a named trustee's or a trustee object's.
//
// Thread safety: threading model "Both"; see IHVTemplateImpl.
#pragma once

#include "metadata/resource_ids.h"
#include "metadata/template_base.h"

namespace repoclient {

class CHVTemplate : public CComObjectRootEx<CComMultiThreadModel>,
                    public TemplateReaders<IHVTemplate>,
                    public CComCoClass<CHVTemplate, &CLSID_HVTemplate>,
                    public IDispatchImpl<IHVObject>,
                    public ISupportErrorInfoImpl<&IID_IHVTemplate, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVTEMPLATE)

  BEGIN_COM_MAP(CHVTemplate)
    COM_INTERFACE_ENTRY(IHVTemplate)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVTemplate)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVTemplate();
  ~CHVTemplate() override;

  // A template known by name (id 0) or id (name empty), read at once.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, BSTR name, LONG id);
  // A template of a reply row, filled from the row without a request.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, const PropVal& row);
  static CHVTemplate* FromDispatch(IDispatch* object);

  // IHVTemplate (the shared readers are TemplateReaders')
  HRESULT get_Database(IDispatch** p) override { return IHVObjectImpl::get_Database(p); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT put_Name(BSTR newVal) override;
  HRESULT Create(IDispatch* Database, BSTR Name, VARIANT_BOOL AutoRename) override;
  HRESULT Delete() override;
  HRESULT AddTemplateField(LONG Index, IDispatch* TemplateField) override;
  HRESULT MoveTemplateField(LONG OldPosition, LONG NewPosition) override;
  HRESULT RemoveTemplateField(LONG Index) override;
  HRESULT get_Rights(IDispatch** pVal) override;
  HRESULT get_EffectiveRights(IDispatch** pVal) override;
  HRESULT get_ACLDisplayRights(IDispatch* Trustee, IDispatch** pVal) override;
  HRESULT get_ACLDisplayRightsByName(BSTR Name, IDispatch** pVal) override;
  HRESULT get_EntryCount(LONG* pVal) override;
  HRESULT put_Description(BSTR newVal) override;

  // IHVTemplateImpl
  TemplateFieldSlot CreateField() override;
  bool HasIdentity() override { return id_ > 0; }

  // IHVObjectImpl
  void PrepareUpdate(std::map<ULONG, PendingChange>& changes, PropVal::List& headers) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  bool ReadUpdatedProperty(const PropVal& record) override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVTemplate; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  void LoadFieldsWhenIdentified();

  ULONG accessMask_ = 0;
  LONG entryCount_ = 0;
};

}  // namespace repoclient
