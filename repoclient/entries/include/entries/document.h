// CHVDocument ("repoclient.Document"): a document entry of the
// repository, on the entry base, with its creation and the accessors of
// its parts.
//
// Thread safety: registered "Both"; that of the entry base.
#pragma once

#include <functional>

#include "entries/entry_dispatch.h"

namespace repoclient {

class CHVDocument : public CComObjectRootEx<CComMultiThreadModel>,
                    public CComCoClass<CHVDocument, &CLSID_HVDocument>,
                    public TemplateEntryDispatch<IHVDocument>,
                    public ISupportErrorInfoImpl<&IID_IHVDocument, &IID_IHVHasTemplate, &IID_IHVEntry,
                                                 &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVDOCUMENT)

  BEGIN_COM_MAP(CHVDocument)
    COM_INTERFACE_ENTRY(IHVDocument)
    COM_INTERFACE_ENTRY2(IHVHasTemplate, IHVDocument)
    COM_INTERFACE_ENTRY2(IHVEntry, IHVDocument)
    COM_INTERFACE_ENTRY2(IHVLockable, IHVDocument)
    COM_INTERFACE_ENTRY2(IHVObject, IHVDocument)
    COM_INTERFACE_ENTRY2(IDispatch, IHVDocument)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVDocument();
  ~CHVDocument() override;

  GUID GetInterfaceId() override { return IID_IHVDocument; }
  Entry_Type GetEntryType() override { return ENTRY_TYPE_DOCUMENT; }
  void AddColumns(std::set<ULONG>& columns) override;
  bool ReadProperty(const PropVal& record) override;

  // IHVDocument
  HRESULT Create(BSTR Name, IDispatch* ParentFolder, IDispatch* Volume, VARIANT_BOOL AutoRename) override;
  HRESULT get_ElectFile(IDispatch** pVal) override;
  HRESULT FindLinks(IDispatch** pVal) override;
  HRESULT get_VersionData(IDispatch** pVal) override;
  HRESULT get_Pages(IDispatch** pVal) override;
  HRESULT get_Volume(IDispatch** pVal) override;
  HRESULT put_Volume(IDispatch* newVal) override;
  HRESULT Index() override;
  HRESULT get_PLockData(IDispatch** pVal) override;
  HRESULT get_PageStats(IDispatch** pVal) override;
  HRESULT get_VersionControlInfo(IDispatch** pVal) override;
  HRESULT GetAllAnnotations(LONG Type, IDispatch** pVal) override;

  // Not on a dual interface: signatures arrive later.
  virtual HRESULT get_NewSignature(IDispatch** pVal);
  virtual HRESULT GetAllSignatures(IDispatch** pVal);

 private:
  // A part accessor: the identity check, then `create` (none: the part
  // arrives with a later subsystem, E_NOTIMPL).
  HRESULT Part(const char* name, IDispatch** pVal, bool identityRequired,
               const std::function<CComPtr<IDispatch>()>& create = {});
  // A member whose object the content subsystem makes (document_parts.h).
  HRESULT ContentPart(const char* name, IDispatch** pVal, const std::function<CComPtr<IDispatch>()>& make);

  CComBSTR volumeName_;
};

}  // namespace repoclient
