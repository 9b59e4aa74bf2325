// CHVUserAreaEntryListing ("repoclient.UserAreaEntryListing"): the entries
// of one user area page by page, with the columns, sort and filter of an
// EntryListingParams object, on the listing engine of the folder
// listings.  It lists "/+HV/uarea" with the area's "id", asked of the area
// each time rows are fetched (a deleted area's listing fails rather than
// fetch).  Its ListingType is that of a folder listing.  A listing made
// through its ProgID has no area: its row members fail with 0x80040304.
//
// Thread safety: registered "Both"; the row cache's lock serialises
// loading and reading.
#pragma once

#include "listing/entry_list.h"
#include "trustees/trustee_base.h"

#define IDR_HVUSERAREAENTRYLISTING 221

namespace repoclient {

class CHVUserAreaEntryListing : public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CHVUserAreaEntryListing, &CLSID_HVUserAreaEntryListing>,
                                public ISupportErrorInfoImpl<&IID_IHVUserAreaEntryListing, &IID_IHVObjectListing,
                                                             &IID_IHVObject>,
                                public IDispatchImpl<IHVUserAreaEntryListing>,
                                public IDispatchImpl<IHVObjectListing>,
                                public IDispatchImpl<IHVListing>,
                                public IHVEntryListImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVUSERAREAENTRYLISTING)
  BEGIN_COM_MAP(CHVUserAreaEntryListing)
    COM_INTERFACE_ENTRY(IHVUserAreaEntryListing)
    COM_INTERFACE_ENTRY(IHVObjectListing)
    COM_INTERFACE_ENTRY(IHVListing)
    COM_INTERFACE_ENTRY2(IHVObject, IHVUserAreaEntryListing)
    COM_INTERFACE_ENTRY2(IDispatch, IHVUserAreaEntryListing)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVUserAreaEntryListing();

  // The listing of `area` with `parameters` (an EntryListingParams object,
  // else E_INVALIDARG), its first rows fetched.  Thrown failures.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& areaObject, IHVUserArea* area, IDispatch* parameters,
                                              LONG rowsToPreload);

  GUID GetInterfaceId() override { return IID_IHVUserAreaEntryListing; }
  CComPtr<IDispatch> GetSelfDispatch() override {
    return CComPtr<IDispatch>(static_cast<IHVUserAreaEntryListing*>(this));
  }
  bool IsIdentified() override { return area_ != nullptr; }
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }

  void GetInitialRowData(LONG rowsToPreload, std::vector<ListingRow>& rows) override;
  void GetMoreRowData(LONG firstRow, LONG count, std::vector<ListingRow>& rows) override;
  Listing_Type ListingType() override { return LISTING_TYPE_ENTRY; }

  HV_LISTING_MEMBERS(IHVLateLoaderImplEx)
  HV_ENTRY_LIST_MEMBERS(IHVEntryListImpl)
  HRESULT get_UserArea(IDispatch** pVal) override;

 private:
  HttpUrlHvso AreaUrl();
  CComPtr<IHVUserArea> area_;
};

}  // namespace repoclient
