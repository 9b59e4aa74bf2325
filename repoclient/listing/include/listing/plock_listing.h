// CHVPLockListing ("repoclient.HVPLockListing"): the persistent locks of a
// repository (all, or only the caller's own), sorted by one column and
// fetched window by window from /+HV/plocks as the row cache asks; each
// row is eight values and hands out the persistent-lock object of its
// document.
//
// Thread safety: registered "Both"; the row cache's lock guards the rows
// and the rows by entry id; requests run outside it.
#pragma once

#include <map>

#include "atlcom.h"
#include "entries/version_ids.h"
#include "listing/row_cache.h"
#include "repoclient.h"

namespace repoclient {

class CHVPLockListing : public CComObjectRootEx<CComMultiThreadModel>,
                        public CComCoClass<CHVPLockListing, &CLSID_HVPLockListing>,
                        public ISupportErrorInfoImpl<&IID_IHVPLockListing>,
                        public IDispatchImpl<IHVPLockListing>,
                        public IHVLateLoaderImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVPLOCKLISTING)

  BEGIN_COM_MAP(CHVPLockListing)
    COM_INTERFACE_ENTRY(IHVPLockListing)
    COM_INTERFACE_ENTRY(IHVListing)
    COM_INTERFACE_ENTRY2(IDispatch, IHVPLockListing)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVPLockListing();
  ~CHVPLockListing() override;

  // The listing on `repository`'s connection, initialised with
  // `rowsToPreload` rows.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& repository, LONG rowsToPreload, PLock_Column column,
                                              Sort_Direction direction, VARIANT_BOOL mine);

  // IHVListing
  HV_LISTING_MEMBERS(IHVLateLoaderImpl)
  // IHVPLockListing
  HRESULT get_DatumByColType(LONG Row, PLock_Column ColType, VARIANT* pVal) override;
  HRESULT get_PLockData(LONG Row, IDispatch** pVal) override;

  // object base
  GUID GetInterfaceId() override { return IID_IHVPLockListing; }
  CComPtr<IDispatch> GetSelfDispatch() override { return CComPtr<IDispatch>(static_cast<IHVPLockListing*>(this)); }

  // row cache
  void StoreRowData(const VARIANT& rows, LONG zeroBasedFirst, LONG requestedStart, LONG requestedCount) override;
  LONG GetRowMarkValue(LONG row) override;
  void GetInitialRowData(LONG rowsToPreload, SAFEARRAY** rows) override;
  void GetMoreRowData(LONG firstRow, LONG count, SAFEARRAY** rows) override;

 private:
  // One window from `offset` (0-based): an array of eight values by rows.
  SAFEARRAY* GetRows(LONG offset, LONG count, bool setCount);

  std::wstring ownerFilter_;
  PLock_Column column_ = PLOCK_COLUMN_PATH;
  Sort_Direction direction_ = SORT_DIRECTION_ASC;
  std::map<LONG, PropVal> rowsById_;
};

}  // namespace repoclient
