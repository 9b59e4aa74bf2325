// The template fields and templates recorded in an exported volume, as the
// volume's definition (server/volume_definition.h) hands them out:
//
// CHVTemplateFieldDefinition ("repoclient.TemplateFieldDefinition"): a
// read-only template field filled from its HV:propdef element, with the
// repository field the caller matches it with (MatchTemplateField; the
// types, sizes and multi-value flags must be compatible).
//
// CHVTemplateDefinition ("repoclient.TemplateDefinition"): a read-only
// template filled from its HV:propsetdef element (its field rows become
// field definitions), renamed only locally, with the repository template
// the caller matches it with (MatchTemplate) and the Ignore setting.
//
// Neither ever sends a request: a property their element did not carry
// answers 0x80040306.
//
// Thread safety: threading model "Both"; filled at creation, the match
// settings guarded by the object's own lock.
#pragma once

#include <mutex>

#include "metadata/resource_ids.h"
#include "metadata/template_base.h"
#include "metadata/template_field_base.h"

namespace repoclient {

class CHVTemplateFieldDefinition : public CComObjectRootEx<CComMultiThreadModel>,
                                   public TemplateFieldReaders<IHVTemplateFieldDefinition>,
                                   public CComCoClass<CHVTemplateFieldDefinition, &CLSID_HVTemplateFieldDefinition>,
                                   public ISupportErrorInfoImpl<&IID_IHVTemplateFieldDefinition, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVTEMPLATEFIELDDEFINITION)

  BEGIN_COM_MAP(CHVTemplateFieldDefinition)
    COM_INTERFACE_ENTRY(IHVTemplateFieldDefinition)
    COM_INTERFACE_ENTRY2(IDispatch, IHVTemplateFieldDefinition)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVTemplateFieldDefinition();
  ~CHVTemplateFieldDefinition() override;

  // The definition of one HV:propdef row, on the creator's connection.
  static CComPtr<IDispatch> Create(IHVObjectImpl& creator, const PropVal& row);

  HRESULT get_MatchTemplateField(IDispatch** pVal) override;
  HRESULT put_MatchTemplateField(IDispatch* newVal) override;

  bool HasIdentity() override { return name_.Length() > 0; }
  ULONG GetElementId() override { return metadata_ids::kPropDef; }
  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVTemplateFieldDefinition; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  std::mutex matchLock_;
  CComPtr<IHVTemplateField> match_;
};

class CHVTemplateDefinition : public CComObjectRootEx<CComMultiThreadModel>,
                              public TemplateReaders<IHVTemplateDefinition>,
                              public CComCoClass<CHVTemplateDefinition, &CLSID_HVTemplateDefinition>,
                              public IDispatchImpl<IHVObject>,
                              public ISupportErrorInfoImpl<&IID_IHVTemplateDefinition, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVTEMPLATEDEFINITION)

  BEGIN_COM_MAP(CHVTemplateDefinition)
    COM_INTERFACE_ENTRY(IHVTemplateDefinition)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVTemplateDefinition)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVTemplateDefinition();
  ~CHVTemplateDefinition() override;

  // The definition of one HV:propsetdef row, on the creator's connection.
  static CComPtr<IDispatch> Create(IHVObjectImpl& creator, const PropVal& row);

  HRESULT get_Database(IDispatch** p) override { return IHVObjectImpl::get_Database(p); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT put_Name(BSTR newVal) override;
  HRESULT get_MatchTemplate(IDispatch** pVal) override;
  HRESULT put_MatchTemplate(IDispatch* newVal) override;
  HRESULT get_ValidMatches(IDispatch** pVal) override;
  HRESULT get_Ignore(VARIANT_BOOL* pVal) override;
  HRESULT put_Ignore(VARIANT_BOOL newVal) override;

  TemplateFieldSlot CreateField() override;
  bool HasIdentity() override { return name_.Length() > 0; }
  ULONG GetElementId() override { return metadata_ids::kPropSetDef; }
  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVTemplateDefinition; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  std::mutex matchLock_;
  CComPtr<IHVTemplate> match_;
  VARIANT_BOOL ignore_ = VARIANT_FALSE;
};

}  // namespace repoclient
