// CHVVolumeDefinition ("repoclient.VolumeDefinition"): the read-only
// description of a volume exported to a folder of the server: the export
// format version, the volume's name and unique id and the field and
// template definitions its documents use.  Read once at creation with a
// "GET" on "/+HV/volxmlquery" whose body names the folder.
//
// The field and template definition objects belong to the templates
// room: the lists keep the definitions' reply elements, and Field /
// Template make the object of an element through that room's factory
// (metadata_hooks.h) on first use and keep it; without the factory they
// answer E_NOTIMPL for an index inside the list.
//
// A read that repeats (a property the first reply lacked) replaces the
// lists instead of adding to them.
//
// Thread safety: threading model "Both"; filled at creation, then read.
#pragma once

#include <vector>

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"
#include "server/volume_object.h"

namespace repoclient {

class CHVVolumeDefinition : public CComObjectRootEx<CComMultiThreadModel>,
                            public IDispatchImpl<IHVVolumeDefinition>,
                            public CComCoClass<CHVVolumeDefinition, &CLSID_HVVolumeDefinition>,
                            public IDispatchImpl<IHVObject>,
                            public IHVObjectImpl,
                            public ISupportErrorInfoImpl<&IID_IHVVolumeDefinition, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVVOLUMEDEFINITION)

  BEGIN_COM_MAP(CHVVolumeDefinition)
    COM_INTERFACE_ENTRY(IHVVolumeDefinition)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVVolumeDefinition)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVVolumeDefinition();
  ~CHVVolumeDefinition() override;

  static CComPtr<IDispatch> CreateForDispatch(BSTR exportPath, IHVObjectImpl& repository);

  // IHVObject
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  // IHVVolumeDefinition
  HRESULT get_MajorVersion(LONG* pVal) override;
  HRESULT get_MinorVersion(LONG* pVal) override;
  HRESULT get_FieldCount(LONG* pVal) override;
  HRESULT get_Field(LONG Index, IDispatch** pVal) override;
  HRESULT get_TemplateCount(LONG* pVal) override;
  HRESULT get_Template(LONG Index, IDispatch** pVal) override;
  HRESULT get_Path(BSTR* pVal) override;
  HRESULT get_Name(BSTR* pVal) override;
  HRESULT get_UniqueID(BSTR* pVal) override;
  HRESULT get_FolderCount(LONG* pVal) override;
  HRESULT get_DocumentCount(LONG* pVal) override;

  // IHVObjectImpl
  bool IsIdentified() override { return exportPath_.Length() > 0; }
  ULONG GetElementId() override { return volume_ids::kVolInfo; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVVolumeDefinition; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  HRESULT GetVersion(LONG* result, const LONG& field, const char* trace);
  using DefinitionFactory = CComPtr<IDispatch> (*)(IHVObjectImpl& creator, const PropVal& row);
  HRESULT GetListItem(const std::vector<PropVal>& list, std::vector<CComPtr<IDispatch>>& objects,
                      DefinitionFactory make, LONG index, IDispatch** result, const char* trace);

  std::vector<PropVal> fieldDefinitions_;
  std::vector<PropVal> templateDefinitions_;
  std::vector<CComPtr<IDispatch>> fieldObjects_;
  std::vector<CComPtr<IDispatch>> templateObjects_;
  CComBSTR exportPath_;
  CComBSTR name_;
  CComBSTR uniqueId_;
  LONG majorVersion_ = 0;
  LONG minorVersion_ = 0;
};

}  // namespace repoclient
