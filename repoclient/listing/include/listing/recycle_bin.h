// The recycle bin of a repository, or of one trustee (by its SID text),
// on "/+HV/recyclebin":
//
//   CHVRecycleBin ("repoclient.RecycleBin")  reads the bin once ("XREPORT
//       ?count=0": its size and the server's time, up to which PurgeAll
//       purges), lists it, purges all of it, one entry by id or GUID, and
//       restores one entry to a repository path ("MOVE" to "Destination")
//   CHVRecycleBinListing ("repoclient.HVRecycleBinListing")  the bin's
//       entries as rows of eleven values on the plain row cache; the rows of
//       the entries the bin purged or restored count as gone from the
//       server's list when later rows are asked for
//   CHVRecycleBinEntry ("repoclient.RecycleBinEntry")  one row as an object
//   CHVRecycleBinTrusteeCollection ("repoclient.RecycleBinTrusteeCollection")
//       the trustees with entries in the bin ("GET /+HV/recyclebintrustees"),
//       each of whose bins can be opened; it enumerates the trustees' names
//
// Thread safety: registered "Both".  The bin's listing is made and replaced
// under the object's lock; the listing's rows, marks and removed rows are
// guarded by the row cache's lock; the collection is filled before it is
// handed out and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "atlcom.h"
#include "listing/resource_ids.h"
#include "listing/row_cache.h"
#include "repoclient.h"

namespace repoclient {

class CHVRecycleBin : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CHVRecycleBin, &CLSID_HVRecycleBin>,
                      public ISupportErrorInfoImpl<&IID_IHVRecycleBin>,
                      public IDispatchImpl<IHVRecycleBin>,
                      public IHVObjectImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVRECYCLEBIN)

  BEGIN_COM_MAP(CHVRecycleBin)
    COM_INTERFACE_ENTRY(IHVRecycleBin)
    COM_INTERFACE_ENTRY2(IDispatch, IHVRecycleBin)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVRecycleBin();
  ~CHVRecycleBin() override;

  // The bin of `sid` (null or empty: the whole repository's) on
  // `creator`'s connection, read at once.  A SID text that is no SID
  // fails with 0x80040461 before anything is sent.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, BSTR sid);

  // IHVRecycleBin
  HRESULT GetListing(LONG RowsToPreload, Recycle_Bin_Column SortColumn, Sort_Direction SortDir,
                     IDispatch** pVal) override;
  HRESULT PurgeAll() override;
  HRESULT PurgeByID(LONG ID) override;
  HRESULT PurgeByGUID(BSTR Path) override;
  HRESULT RestoreByID(LONG ID, BSTR Path) override;
  HRESULT RestoreByGUID(BSTR EntryGUID, BSTR Path) override;

  // object base
  bool IsConnected() override { return true; }
  GUID GetInterfaceId() override { return IID_IHVRecycleBin; }
  CComPtr<IDispatch> GetSelfDispatch() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;

  const std::wstring& Sid() const { return sid_; }
  // The server's time of the read (FILETIME units); 0: none known.
  uint64_t CutoffTime() const { return cutoff_; }
  // The bin's size as the read reported it; -1: not reported.
  int64_t ServerRowCount() const { return serverRowCount_; }

 private:
  void SetSid(BSTR sid);
  // Tells the cached listing (if any) that the entry left the bin.
  void MarkRemoved(const LONG* id, const wchar_t* guid);
  void Restore(const std::wstring& segment, BSTR path);

  std::wstring sid_;
  uint64_t cutoff_ = 0;
  int64_t serverRowCount_ = -1;
  std::mutex listingLock_;
  CComPtr<IDispatch> listing_;
  LONG listingColumn_ = RECYCLE_BIN_COLUMN_DELETED;
  LONG listingDirection_ = SORT_DIRECTION_ASC;
};

class CHVRecycleBinListing : public CComObjectRootEx<CComMultiThreadModel>,
                             public CComCoClass<CHVRecycleBinListing, &CLSID_HVRecycleBinListing>,
                             public ISupportErrorInfoImpl<&IID_IHVRecycleBinListing>,
                             public IDispatchImpl<IHVRecycleBinListing>,
                             public IHVLateLoaderImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVRECYCLEBINLISTING)

  BEGIN_COM_MAP(CHVRecycleBinListing)
    COM_INTERFACE_ENTRY(IHVRecycleBinListing)
    COM_INTERFACE_ENTRY(IHVListing)
    COM_INTERFACE_ENTRY2(IDispatch, IHVRecycleBinListing)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVRecycleBinListing();
  ~CHVRecycleBinListing() override;

  static CComPtr<IDispatch> CreateForDispatch(CHVRecycleBin& bin, LONG rowsToPreload, LONG sortColumn,
                                              LONG sortDirection);

  // IHVListing
  HV_LISTING_MEMBERS(IHVLateLoaderImpl)
  // IHVRecycleBinListing
  HRESULT get_DatumByColType(LONG Row, Recycle_Bin_Column ColType, VARIANT* pVal) override;
  HRESULT get_RecycleBinEntry(LONG Row, IDispatch** pVal) override;

  // After a purge or restore by the bin: marks the cached rows of the
  // entry and keeps them apart as gone from the server's list.
  void MarkRowsByID(LONG id);
  void MarkRowsByGUID(std::wstring guid);

  // object base
  bool IsConnected() override { return GetDatabase() != nullptr; }
  GUID GetInterfaceId() override { return IID_IHVRecycleBinListing; }
  CComPtr<IDispatch> GetSelfDispatch() override;

  // row cache
  void StoreRowData(const VARIANT& rows, LONG zeroBasedFirst, LONG requestedStart, LONG requestedCount) override;
  LONG GetRowMarkValue(LONG) override { return 0; }
  void GetInitialRowData(LONG rowsToPreload, SAFEARRAY** rows) override;
  void GetMoreRowData(LONG firstRow, LONG count, SAFEARRAY** rows) override;

 private:
  SAFEARRAY* GetRows(LONG offset, LONG count);
  // The cell of a cached row (VT_EMPTY when none); the caller holds the lock.
  CComVariant Cell(LONG row, LONG cell);
  // Marks every cached row whose `cell` matches and keeps it as removed.
  void MarkRemovedRows(LONG cell, const std::function<bool(const CComVariant&)>& matches);

  std::wstring sid_;
  uint64_t cutoff_ = 0;
  LONG sortColumn_ = RECYCLE_BIN_COLUMN_ID;
  LONG sortDirection_ = SORT_DIRECTION_ASC;
  bool rowCountKnown_ = false;
  std::map<LONG, PropVal> entryRows_;
  // Rows of entries the bin purged or restored: gone from the server's
  // numbering whatever the caller does with the marks.
  std::set<LONG> removed_;
};

class CHVRecycleBinEntry : public CComObjectRootEx<CComMultiThreadModel>,
                           public CComCoClass<CHVRecycleBinEntry, &CLSID_HVRecycleBinEntry>,
                           public ISupportErrorInfoImpl<&IID_IHVRecycleBinEntry>,
                           public IDispatchImpl<IHVRecycleBinEntry> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVRECYCLEBINENTRY)

  BEGIN_COM_MAP(CHVRecycleBinEntry)
    COM_INTERFACE_ENTRY(IHVRecycleBinEntry)
    COM_INTERFACE_ENTRY2(IDispatch, IHVRecycleBinEntry)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVRecycleBinEntry();
  ~CHVRecycleBinEntry();

  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& listing, const PropVal& row);

  HRESULT get_Path(BSTR* pVal) override;
  HRESULT get_Name(BSTR* pVal) override;
  HRESULT get_ID(LONG* pVal) override;
  HRESULT get_EntryGUID(BSTR* pVal) override;
  HRESULT get_EntryType(Entry_Type* pVal) override;
  HRESULT get_Created(DATE* pVal) override;
  HRESULT get_Deleted(DATE* pVal) override;
  HRESULT get_DeleterSID(BSTR* pVal) override;
  HRESULT get_DeleterName(BSTR* pVal) override;

 private:
  void LoadFromRow(const PropVal& row);

  CComPtr<IHVDatabase> database_;
  LONG entryType_ = 0;
  CComBSTR path_, name_, guid_, deleterSid_, deleterName_;
  DATE deleted_ = 0, created_ = 0;
  LONG id_ = 0;
};

class CHVRecycleBinTrusteeCollection : public CComObjectRootEx<CComMultiThreadModel>,
                                       public CComCoClass<CHVRecycleBinTrusteeCollection,
                                                          &CLSID_HVRecycleBinTrusteeCollection>,
                                       public ISupportErrorInfoImpl<&IID_IHVRecycleBinTrusteeCollection>,
                                       public IHVObjectImpl,
                                       public IDispatchImpl<IHVObject>,
                                       public IDispatchImpl<IHVRecycleBinTrusteeCollection> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVRECYCLEBINTRUSTEECOLLECTION)

  BEGIN_COM_MAP(CHVRecycleBinTrusteeCollection)
    COM_INTERFACE_ENTRY(IHVRecycleBinTrusteeCollection)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVRecycleBinTrusteeCollection)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVRecycleBinTrusteeCollection();
  ~CHVRecycleBinTrusteeCollection() override;

  // The list read on `creator`'s connection.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator);
  void Init(IHVObjectImpl& creator);

  // IHVObject / IHVRecycleBinTrusteeCollection
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_TrusteeName(LONG Index, BSTR* pVal) override;
  HRESULT get_TrusteeSID(LONG Index, BSTR* pVal) override;
  HRESULT GetRecycleBin(LONG Index, IDispatch** pVal) override;

  GUID GetInterfaceId() override { return IID_IHVRecycleBinTrusteeCollection; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  std::vector<CComBSTR> names_;
  std::vector<CComBSTR> sids_;
};

}  // namespace repoclient
