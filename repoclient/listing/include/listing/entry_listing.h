// The entry listings that callers read row by row:
//
//   CHVEntryListing        "repoclient.EntryListing": a folder's contents
//                          with the columns, sort and filter of an
//                          EntryListingParams object, window by window; it
//                          shares the folder's lock object
//   CHVSingleEntryListing  "repoclient.SingleEntryListing": one entry (by
//                          path or by id) as a one-row listing
//
// Both are made by their CreateForDispatch (the folder's GetEntryListing,
// the repository's GetSingleEntryListingBy... members and the other
// subsystems' entry points), which loads the first rows before handing
// the listing out; failures are thrown.
//
// A preload count of 0 or below still asks the server for one row (the
// window "0,-1" would mean the whole folder), and one above the request
// limit for that limit: the first reply never outgrows the cache.
//
// Thread safety: registered "Both"; the row cache's lock serialises
// loading and reading.
#pragma once

#include "entries/lockable_dispatch.h"
#include "listing/entry_list.h"
#include "listing/resource_ids.h"

namespace repoclient {

class CHVEntryListing : public CComObjectRootEx<CComMultiThreadModel>,
                        public CComCoClass<CHVEntryListing, &CLSID_HVEntryListing>,
                        public ISupportErrorInfoImpl<&IID_IHVEntryListing, &IID_IHVObjectListing, &IID_IHVObject>,
                        public LockableDispatch<IHVEntryListing, IHVHasEntryLock>,
                        public IDispatchImpl<IHVObjectListing>,
                        public IDispatchImpl<IHVListing>,
                        public IHVEntryListImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVENTRYLISTING)
  BEGIN_COM_MAP(CHVEntryListing)
    COM_INTERFACE_ENTRY(IHVEntryListing)
    COM_INTERFACE_ENTRY(IHVObjectListing)
    COM_INTERFACE_ENTRY(IHVListing)
    COM_INTERFACE_ENTRY2(IHVLockable, IHVEntryListing)
    COM_INTERFACE_ENTRY2(IHVObject, IHVEntryListing)
    COM_INTERFACE_ENTRY2(IDispatch, IHVEntryListing)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVEntryListing();
  ~CHVEntryListing() override;

  static CComPtr<IDispatch> CreateForDispatch(IHVFolder* folder, IDispatch* parameters, LONG rowsToPreload);

  // object base
  GUID GetInterfaceId() override { return IID_IHVEntryListing; }
  CComPtr<IDispatch> GetSelfDispatch() override { return CComPtr<IDispatch>(static_cast<IHVEntryListing*>(this)); }
  bool IsIdentified() override { return IsLockHeld(); }
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }

  // row cache and rows
  void GetInitialRowData(LONG rowsToPreload, std::vector<ListingRow>& rows) override;
  void GetMoreRowData(LONG firstRow, LONG count, std::vector<ListingRow>& rows) override;
  Listing_Type ListingType() override { return LISTING_TYPE_ENTRY; }
  void DatumOfColumnType(const ListingRow& row, LONG type, VARIANT* value) override;
  void DatumOfColumnTypeAsString(const ListingRow& row, LONG type, CComBSTR& text) override;

  HV_LISTING_MEMBERS(IHVLateLoaderImplEx)
  HV_ENTRY_LIST_MEMBERS(IHVEntryListImpl)
  HRESULT get_ParentFolder(IDispatch** pVal) override;

 private:
  void AttachParentFolder(IHVFolder* folder);
  void InitFromParams(IDispatch* parameters, LONG rowsToPreload);
  HttpUrlEntryPath LockedPathUrl();
  LONG ParentId();

  CComPtr<IHVFolder> parentFolder_;
};

class CHVSingleEntryListing : public CComObjectRootEx<CComMultiThreadModel>,
                              public CComCoClass<CHVSingleEntryListing, &CLSID_HVSingleEntryListing>,
                              public IDispatchImpl<IHVObjectListing>,
                              public IDispatchImpl<IHVListing>,
                              public ISupportErrorInfoImpl<&IID_IHVObjectListing, &IID_IHVObject>,
                              public IHVEntryListImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVSINGLEENTRYLISTING)
  BEGIN_COM_MAP(CHVSingleEntryListing)
    COM_INTERFACE_ENTRY(IHVObjectListing)
    COM_INTERFACE_ENTRY(IHVListing)
    COM_INTERFACE_ENTRY2(IHVObject, IHVObjectListing)
    COM_INTERFACE_ENTRY2(IDispatch, IHVObjectListing)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVSingleEntryListing();
  ~CHVSingleEntryListing() override;

  // By repository path, or by id; parameters may be null (one name column).
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, const std::wstring& path, IDispatch* parameters);
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, LONG id, IDispatch* parameters);

  GUID GetInterfaceId() override { return IID_IHVObjectListing; }
  CComPtr<IDispatch> GetSelfDispatch() override { return CComPtr<IDispatch>(static_cast<IHVObjectListing*>(this)); }
  bool IsIdentified() override { return GetSession(true) != nullptr; }
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }

  void GetInitialRowData(LONG rowsToPreload, std::vector<ListingRow>& rows) override;
  void GetMoreRowData(LONG, LONG, std::vector<ListingRow>& rows) override { rows.clear(); }
  Listing_Type ListingType() override { return LISTING_TYPE_SINGLE_ENTRY; }

  HV_LISTING_MEMBERS(IHVLateLoaderImplEx)
  HV_ENTRY_LIST_MEMBERS(IHVEntryListImpl)

 private:
  static CComPtr<IDispatch> Create(IHVObjectImpl& creator, CComObject<CHVSingleEntryListing>*& object);
  void InitFromParams(IDispatch* parameters);

  LONG entryId_ = 0;
};

}  // namespace repoclient
