// CHVTemplateField ("repoclient.TemplateField"): one template field of a
// repository, read with one "GET" on its address and written with one
// "PUT" of an HV:prop element (name as an attribute, the other changes as
// children); creation with automatic renaming, rename, delete, the
// drop-down list, counts and the collection of templates that hold it.
//
// A field made through its ProgID is new: setters only record changes
// until Create sends them with the field.  A template holds field objects
// of this class and takes their pending changes into its own update
// (GetArrayOfChanges).
//
// The field's rights: Rights is its access-control list (CHVFieldRights),
// EffectiveRights the caller's rights (from the access mask a listing
// brought, else from the server), ACLDisplayRightsByName a named
// trustee's, ACLDisplayRights a trustee object's (a repository trustee or
// a Windows account).
//
// Thread safety: threading model "Both"; the object base serialises its
// own state.
#pragma once

#include "metadata/resource_ids.h"
#include "metadata/template_field_base.h"

namespace repoclient {

class CHVTemplateField : public CComObjectRootEx<CComMultiThreadModel>,
                         public TemplateFieldReaders<IHVTemplateField>,
                         public CComCoClass<CHVTemplateField, &CLSID_HVTemplateField>,
                         public IDispatchImpl<IHVObject>,
                         public ISupportErrorInfoImpl<&IID_IHVTemplateField> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVTEMPLATEFIELD)

  BEGIN_COM_MAP(CHVTemplateField)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY(IHVTemplateField)
    COM_INTERFACE_ENTRY2(IDispatch, IHVTemplateField)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVTemplateField();
  ~CHVTemplateField() override;

  // A field known by id, read at once.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, LONG id);
  // A field known by name, read at once.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, BSTR name);
  // A field of a reply row (its "HV:id" and "HV:name" attributes, the
  // rest as children), filled without a request.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, const PropVal& row);
  // A new, empty field object with one reference (not bound).
  static CComObject<CHVTemplateField>* CreateEmpty();
  static CHVTemplateField* FromDispatch(IDispatch* field);

  // IHVTemplateField (the shared readers are TemplateFieldReaders')
  HRESULT get_Database(IDispatch** p) override { return IHVObjectImpl::get_Database(p); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get_EffectiveRights(IDispatch** pVal) override;
  HRESULT RemoveDropDownListEntry(LONG Index) override;
  HRESULT ClearDropDownList() override;
  HRESULT get_Rights(IDispatch** pVal) override;
  HRESULT get_ACLDisplayRights(IDispatch* Trustee, IDispatch** pVal) override;
  HRESULT get_ACLDisplayRightsByName(BSTR Name, IDispatch** pVal) override;
  HRESULT Create(IDispatch* Database, BSTR Name, Field_Type Type, VARIANT_BOOL AutoRename) override;
  HRESULT Delete() override;
  HRESULT GetAllTemplates(IDispatch** pVal) override;
  HRESULT get_TemplateCount(LONG* pVal) override;
  HRESULT get_EntryCount(LONG* pVal) override;
  HRESULT put_Required(VARIANT_BOOL newVal) override;
  HRESULT put_Type(Field_Type newVal) override;
  HRESULT put_Name(BSTR newVal) override;
  HRESULT put_Indexed(VARIANT_BOOL newVal) override;
  HRESULT put_Item(LONG Index, BSTR newVal) override;
  HRESULT put_Default(VARIANT newVal) override;
  HRESULT put_Regex(BSTR newVal) override;
  HRESULT put_RegexError(BSTR newVal) override;
  HRESULT put_MultiValued(VARIANT_BOOL newVal) override;
  HRESULT put_Size(LONG newVal) override;
  HRESULT Append(BSTR newVal) override;

  // IHVTemplateFieldImpl
  void GetArrayOfChanges(PropVal& element, bool& changed) override;
  bool HasIdentity() override { return id_ > 0; }

  // IHVObjectImpl
  void PrepareUpdate(std::map<ULONG, PendingChange>& changes, PropVal::List& headers) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  bool ReadUpdatedProperty(const PropVal& record) override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVTemplateField; }
  CComPtr<IDispatch> GetSelfDispatch() override;

  bool HasAccessMask() { return IsPropertyLoaded(metadata_ids::kAccessMask); }
  ULONG AccessMask() const { return accessMask_; }

 private:
  void RecordList();
  void ApplyDefault(const VARIANT& value);
  template <class Body>
  HRESULT EditList(const char* trace, Body&& body);
  HRESULT PutFlag(const char* trace, ULONG mask, VARIANT_BOOL value);

  bool listChanged_ = false;
  CComVariant pendingDefault_;
  LONG templateCount_ = 0;
  LONG entryCount_ = 0;
  ULONG accessMask_ = 0;
};

}  // namespace repoclient
