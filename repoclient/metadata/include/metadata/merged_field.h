// CHVMergedTemplateField ("repoclient.MergedTemplateField"): replaces two or
// more template fields of a repository by one new field.  The caller lists
// the fields (AddTemplateField), then Create asks the server to merge them
// ("XHVPROPMERGE" on "/+HV/prop/<name>" with an HV:propmerge body: the
// conflict rule, whether the old fields leave their templates, and the
// fields by id), renaming under AutoRename while the name is taken, and
// hands out the new field.  A field listed twice is sent once: the server
// merges a set of fields.  A reply without the new field's id ("X-HV-ID")
// finds the new field by its name: the merge has happened by then.
//
// Thread safety: threading model "Both"; the list has its own lock.
#pragma once

#include <mutex>
#include <vector>

#include "atlcom.h"
#include "metadata/resource_ids.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

class CHVMergedTemplateField : public CComObjectRootEx<CComMultiThreadModel>,
                               public IDispatchImpl<IHVMergedTemplateField>,
                               public CComCoClass<CHVMergedTemplateField, &CLSID_HVMergedTemplateField>,
                               public IDispatchImpl<IHVObject>,
                               public IHVObjectImpl,
                               public ISupportErrorInfoImpl<&IID_IHVMergedTemplateField> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVMERGEDTEMPLATEFIELD)

  BEGIN_COM_MAP(CHVMergedTemplateField)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY(IHVMergedTemplateField)
    COM_INTERFACE_ENTRY2(IDispatch, IHVMergedTemplateField)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVMergedTemplateField();
  ~CHVMergedTemplateField() override;

  // IHVMergedTemplateField
  HRESULT Create(IDispatch* Database, BSTR Name, VARIANT_BOOL AutoRename, Merge_Conflict_Action ConflictResolution,
                 VARIANT_BOOL RemoveFieldsFromTemplates, IDispatch** NewField) override;
  HRESULT AddTemplateField(IDispatch* Field) override;
  // IHVObject
  HRESULT get_Database(IDispatch** p) override { return IHVObjectImpl::get_Database(p); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }

  // IHVObjectImpl
  bool IsIdentified() override { return created_; }
  GUID GetInterfaceId() override { return IID_IHVMergedTemplateField; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  std::mutex lock_;
  bool created_ = false;
  std::vector<CComPtr<IHVTemplateField>> fields_;
};

}  // namespace repoclient
