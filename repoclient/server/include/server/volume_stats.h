// CHVVolumeStats ("repoclient.VolumeStats"): a read-only snapshot of one
// volume's statistics, read at once with one "GET" on the volume's address
// with "type" = "2".  Counts are 32-bit: a count the server reports beyond
// that range fails the read with the conversion's code (DISP_E_OVERFLOW);
// the two sizes are 64-bit.
//
// Thread safety: threading model "Both"; filled once, then only read.
#pragma once

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"
#include "server/volume_object.h"

namespace repoclient {

class CHVVolumeStats : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CHVVolumeStats, &CLSID_HVVolumeStats>,
                       public ISupportErrorInfoImpl<&IID_IHVVolumeStats, &IID_IHVObject>,
                       public IHVObjectImpl,
                       public IDispatchImpl<IHVObject>,
                       public IDispatchImpl<IHVVolumeStats> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVVOLUMESTATS)

  BEGIN_COM_MAP(CHVVolumeStats)
    COM_INTERFACE_ENTRY(IHVVolumeStats)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVVolumeStats)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVVolumeStats();
  ~CHVVolumeStats() override;

  static CComPtr<IDispatch> CreateForDispatch(CHVVolume& volume);

  // IHVObject
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  // IHVVolumeStats
  HRESULT get_RemovablePathFileCount(LONG* pVal) override;
  HRESULT get_FixedPathFileCount(LONG* pVal) override;
  HRESULT get_RemovablePathFileSize(LONGLONG* pVal) override;
  HRESULT get_FixedPathFileSize(LONGLONG* pVal) override;
  HRESULT get_NumberOfDocuments(LONG* pVal) override;
  HRESULT get_NumberOfPages(LONG* pVal) override;
  HRESULT get_NumberOfTemplates(LONG* pVal) override;
  HRESULT get_OldestDocument(DATE* pVal) override;
  HRESULT get_NewestDocument(DATE* pVal) override;
  HRESULT get_LastModified(DATE* pVal) override;
  HRESULT get_NumberOfIndexedDocuments(LONG* pVal) override;

  // IHVObjectImpl
  bool IsIdentified() override { return volumeId_ > 0 || volumeName_.Length() > 0; }
  HttpUrlHvso GetObjectUrl() override;
  ULONG GetElementId() override { return volume_ids::kVolume; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVVolumeStats; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  HRESULT GetSize(LONGLONG* result, ULONG id, const LONGLONG& field);

  LONG volumeId_ = 0;
  CComBSTR volumeName_;
  LONG removableFileCount_ = 0;
  LONG fixedFileCount_ = 0;
  LONGLONG removableFileSize_ = 0;
  LONGLONG fixedFileSize_ = 0;
  LONG documentCount_ = 0;
  LONG indexedDocumentCount_ = 0;
  LONG pageCount_ = 0;
  LONG templateCount_ = 0;
  DATE oldestDocument_ = 0;
  DATE newestDocument_ = 0;
  DATE lastModified_ = 0;
};

}  // namespace repoclient
