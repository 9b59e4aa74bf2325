// CHVDocumentPageStats ("repoclient.DocumentPageStats"): how many pages a
// document or stored version has, and how many of them have an image,
// text, word locations and a thumbnail, read at creation with one
// "PROPFIND" of "HV:doc-stats".  A snapshot: a new figure needs a new
// object.  Made through COM it has no owner, is not identified and
// answers 0 for every count.
//
// Errors: COM members return HRESULTs; CreateForDispatch throws.
// Thread safety: registered "Both"; read once, then only read.
#pragma once

#include "atlcom.h"
#include "content/content_owner.h"
#include "content/resource_ids.h"
#include "entries/lockable_dispatch.h"
#include "repoclient.h"

namespace repoclient::content {

class CHVDocumentPageStats : public CComObjectRootEx<CComMultiThreadModel>,
                             public CComCoClass<CHVDocumentPageStats, &CLSID_HVDocumentPageStats>,
                             public LockableDispatch<IHVDocumentPageStats, IHVHasEntryLock>,
                             public ISupportErrorInfoImpl<&IID_IHVDocumentPageStats, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVDOCUMENTPAGESTATS)

  BEGIN_COM_MAP(CHVDocumentPageStats)
    COM_INTERFACE_ENTRY(IHVDocumentPageStats)
    COM_INTERFACE_ENTRY2(IHVLockable, IHVDocumentPageStats)
    COM_INTERFACE_ENTRY2(IHVObject, IHVDocumentPageStats)
    COM_INTERFACE_ENTRY2(IDispatch, IHVDocumentPageStats)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVDocumentPageStats();
  ~CHVDocumentPageStats() override;

  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, IDispatch* owner);

  // ---- object-base hooks ----
  bool IsIdentified() override { return owner_.isVersion() || lockObject() != nullptr; }
  bool ReadUpdatedProperty(const PropVal& record) override { return ReadProperty(record); }
  HttpUrlHvso GetObjectUrl() override { return owner_.Url(); }
  ULONG GetElementId() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVDocumentPageStats; }
  void CheckWritable() override;

  // ---- IHVDocumentPageStats ----
  HRESULT get_PageCount(LONG* pVal) override;
  HRESULT get_ImageCount(LONG* pVal) override;
  HRESULT get_TextCount(LONG* pVal) override;
  HRESULT get_LocationCount(LONG* pVal) override;
  HRESULT get_ThumbnailCount(LONG* pVal) override;

  // Not on the interface: the document's or the version's IDispatch.
  HRESULT get_Document(IDispatch** pVal);

 private:
  HRESULT Get(const char* name, LONG* result, ULONG id, const LONG& field);

  template <class T, class I>
  friend CComObject<T>* MakeOwnedObject(IHVObjectImpl&, IDispatch*, CComPtr<IDispatch>&);
  ContentOwner owner_;
  LONG pages_ = 0, images_ = 0, texts_ = 0, locations_ = 0, thumbnails_ = 0;
};

}  // namespace repoclient::content
