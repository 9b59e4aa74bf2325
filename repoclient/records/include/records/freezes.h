// Freezes: CHVFreezeData is the view of one entry (a record folder, a
// record, a record series): the freezes that cover it, read with one
// "PROPFIND" of "HV:coveringfreezes" on "/+HV/entry/<id>", and the
// "XHVFREEZE" and "XHVUNFREEZE" of the entry; CHVFreeze is one of those
// freezes (the frozen entry's id, the reason, the date).  Neither is
// registered for creation by callers.
//
// Thread safety: threading model "Both"; no lock of their own.
#pragma once

#include <string>

#include "records/definition_base.h"

namespace repoclient {

class CHVFreeze : public CComObjectRootEx<CComMultiThreadModel>,
                  public ISupportErrorInfoImpl<&IID_IHVFreeze, &IID_IHVObject>,
                  public virtual IHVObjectImpl,
                  public IDispatchImpl<IHVObject>,
                  public IDispatchImpl<IHVFreeze> {
 public:
  BEGIN_COM_MAP(CHVFreeze)
  COM_INTERFACE_ENTRY(IHVFreeze)
  COM_INTERFACE_ENTRY(IHVObject)
  COM_INTERFACE_ENTRY2(IDispatch, IHVFreeze)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVFreeze();
  ~CHVFreeze() override;

  // A freeze of entry `frozenEntry` on the connection of `source`; one
  // reference for the caller.
  static CComObject<CHVFreeze>* CreateForEntry(IHVObjectImpl& source, LONG frozenEntry);
  void SetReason(const BSTR reason);
  void SetDate(DATE date);
  LONG frozenEntry() const { return frozenEntry_; }

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT GetSingleEntryListing(IDispatch* Params, IDispatch** Listing) override;
  HRESULT get_Reason(BSTR* pVal) override;
  HRESULT put_Reason(BSTR newVal) override;
  HRESULT get_Date(DATE* pVal) override;

  bool IsConnected() override { return frozenEntry_ >= 0; }
  bool IsIdentified() override { return frozenEntry_ >= 0; }
  HttpUrlHvso GetObjectUrl() override;
  ULONG GetElementId() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  GUID GetInterfaceId() override { return IID_IHVFreeze; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  LONG frozenEntry_ = -1;
  CComBSTR reason_;
  DATE date_ = 0.0;
};

class CHVFreezeData : public CComObjectRootEx<CComMultiThreadModel>,
                      public IDispatchImpl<IHVFreezeData>,
                      public IDispatchImpl<IHVObject>,
                      public virtual IHVObjectImpl,
                      public ISupportErrorInfoImpl<&IID_IHVFreezeData, &IID_IHVObject> {
 public:
  BEGIN_COM_MAP(CHVFreezeData)
  COM_INTERFACE_ENTRY(IHVFreezeData)
  COM_INTERFACE_ENTRY(IHVObject)
  COM_INTERFACE_ENTRY2(IDispatch, IHVFreezeData)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVFreezeData();
  ~CHVFreezeData() override;

  // The freezes of `entry` (an IHVEntry), bound to its connection and
  // read at once; failures are thrown.
  static CComPtr<IDispatch> CreateForDispatch(IDispatch* entry);

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_Item(LONG Index, IDispatch** pVal) override;
  HRESULT Freeze(BSTR Reason) override;
  HRESULT Unfreeze() override;
  HRESULT RetrieveFreeze(IDispatch** pVal) override;
  HRESULT RetrieveFreezeForEntry(IDispatch* Entry, IDispatch** pVal) override;
  HRESULT get_Entry(IDispatch** pVal) override;

  bool IsConnected() override { return entryId_ != 0; }
  bool IsIdentified() override { return entryId_ != 0; }
  HttpUrlHvso GetObjectUrl() override;
  ULONG GetElementId() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  bool CanUpdate() override { return true; }
  GUID GetInterfaceId() override { return IID_IHVFreezeData; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  HRESULT Retrieve(LONG entryId, IDispatch** pVal);

  HVHasSubobjects<CHVFreeze> freezes_;
  LONG entryId_ = 0;
  CComPtr<IHVEntry> entry_;
};

// "/+HV/entry/<id>".
HttpUrlHvso RecordsEntryUrl(LONG id);
// A "PROPFIND" (Depth 0) of the one empty property `property` on `url`;
// the reply's one row, or a thrown failure (0x8004030D for any other
// reply shape).
std::shared_ptr<PropVal> PropfindOneRow(IHVSession& session, const HttpUrlHvso& url,
                                        const std::vector<ULONG>& properties);

}  // namespace repoclient
