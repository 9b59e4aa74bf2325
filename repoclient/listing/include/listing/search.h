// Full-text and field search:
//
//   CHVSearch               "repoclient.Search": one search, run on the
//                           server as an operation named by its UUID:
//                           started with "SEARCH" on /+HV/search/execute,
//                           polled with "GET" on /+HV/op/<id>, counted on
//                           /+HV/search/stats/<id> and /hitcount/<id>,
//                           cancelled with "POST" on /+HV/cancelop/<id> and
//                           ended with "POST" on /+HV/search/end/<id> (the
//                           id always one escaped path segment)
//   CHVSearchStats          "repoclient.SearchStats": the totals of the
//                           result, read once when made
//   CHVSearchHit            "repoclient.SearchHit": the hits of the search
//                           in one document: its hit count, the words found
//                           on a page (CHVWordFoundCollection of
//                           CHVWordFound, with their rectangles) and its
//                           context hits (CHVContextHitCollection)
//   CHVSearchHitCollection  the found documents (GetSearchHits), one
//                           search hit each, made on first access
//   CHVSearchResultListing  "repoclient.SearchResultListing": the found
//                           entries as an entry listing, window by window
//                           ("XREPORT" on /+HV/search/result/<id>; the
//                           window "first,end" leaves its end out)
//   CHVContextHit           "repoclient.ContextHit": one line of text
//                           around a hit
//   CHVContextHitListing    "repoclient.ContextHitListing": a document's
//                           context hits, row by row
//
// Behaviour worth knowing:
// - A start whose request fails leaves the search SEARCH_STATUS_OTHER_ERROR
//   with the failure as its last error, not in progress for ever.
// - A new Command ends a held operation on the server before the id is
//   dropped, so none is left running there.
// - Dispose ends the operation and also forgets the counts read from it:
//   NumObjectsFound and TotalHits read afterwards answer 0 (as a search
//   without an operation does), not the counts of an operation that is gone.
//
// Thread safety: registered "Both"; the search takes no lock of its own
// (each request is serialised by the session); the listings' row caches
// guard their rows; hits and context hits are fixed once made.
#pragma once

#include <string>
#include <vector>

#include "atlcom.h"
#include "listing/entry_list.h"
#include "listing/resource_ids.h"
#include "listing/row_cache.h"
#include "protocol/collection.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

class CHVSearch : public CComObjectRootEx<CComMultiThreadModel>,
                  public CComCoClass<CHVSearch, &CLSID_HVSearch>,
                  public IDispatchImpl<IHVSearch>,
                  public IDispatchImpl<IHVObject>,
                  public IHVObjectImpl,
                  public ISupportErrorInfoImpl<&IID_IHVSearch, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVSEARCH)

  BEGIN_COM_MAP(CHVSearch)
    COM_INTERFACE_ENTRY(IHVSearch)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVSearch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVSearch();
  ~CHVSearch() override;

  // A new search on `creator`'s connection; nothing is sent.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator);
  // A search of the operation `uuid` already running on the server; polled
  // once before it is returned (a failure of the poll is thrown).
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, BSTR uuid);

  // object base
  bool IsIdentified() override { return operationId_.Length() > 0; }
  GUID GetInterfaceId() override { return IID_IHVSearch; }
  CComPtr<IDispatch> GetSelfDispatch() override { return CComPtr<IDispatch>(static_cast<IHVSearch*>(this)); }

  // IHVSearch / IHVObject
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override;
  HRESULT get_Command(BSTR* pVal) override;
  HRESULT put_Command(BSTR newVal) override;
  HRESULT BeginSearch(VARIANT_BOOL WaitUntilFinished) override;
  HRESULT get_NumObjectsFound(LONG* pVal) override;
  HRESULT GetSearchHits(IDispatch** pVal) override;
  HRESULT get_Fuzzy(Fuzzy_Type* pVal) override;
  HRESULT put_Fuzzy(Fuzzy_Type newVal) override;
  HRESULT GetSearchHit(IDispatch* Document, IDispatch** pVal) override;
  HRESULT GetSearchResultListing(IDispatch* SearchListingParams, LONG RowsToPreload, IDispatch** pVal) override;
  HRESULT GetContextHitListing(LONG EntryID, LONG RowsToPreload, IDispatch** pVal) override;
  HRESULT Cancel() override;
  HRESULT get_TotalHits(LONG* pVal) override;
  HRESULT ThrowLastError() override;
  HRESULT Dispose() override;
  HRESULT get_FuzzyPercent(LONG* pVal) override;
  HRESULT put_FuzzyPercent(LONG newVal) override;
  HRESULT get_SearchStatus(Search_Status* pVal) override;
  HRESULT UpdateSearchStatus(Search_Status* pVal) override;
  HRESULT get_Stats(IDispatch** pVal) override;
  HRESULT get_UUID(BSTR* pVal) override;
  HRESULT get_FuzzyLetterNum(LONG* pVal) override;
  HRESULT put_FuzzyLetterNum(LONG newVal) override;
  HRESULT get_DateFormat(BSTR* pVal) override;
  HRESULT put_DateFormat(BSTR newVal) override;
  HRESULT get_IncludeShortcut(VARIANT_BOOL* pVal) override;
  HRESULT put_IncludeShortcut(VARIANT_BOOL newVal) override;
  HRESULT AllFieldHits(LONG ID, SAFEARRAY** pVal) override;

  const CComBSTR& operationId() const { return operationId_; }

 private:
  void ResetState();
  void Poll();
  // "POST" on `base` followed by the operation id; the reply is not read.
  void PostToOperation(const wchar_t* base);
  // The HV:hit-count of the whole result ("docid" -1).
  LONG FetchTotalHits();

  CComBSTR command_;
  CComBSTR dateFormat_;
  Fuzzy_Type fuzzy_ = FUZZY_TYPE_NONE_FUZZY;
  LONG fuzzyPercent_ = 1;
  LONG fuzzyLetters_ = 0;
  VARIANT_BOOL includeShortcut_ = VARIANT_FALSE;
  CComBSTR operationId_{L""};
  Search_Status status_ = SEARCH_STATUS_NO_SEARCH;
  LONG objectCount_ = -1;
  LONG totalHits_ = -1;
  HRESULT lastError_ = S_OK;
};

class CHVSearchStats : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CHVSearchStats, &CLSID_HVSearchStats>,
                       public ISupportErrorInfoImpl<&IID_IHVSearchStats, &IID_IHVObject>,
                       public IDispatchImpl<IHVSearchStats>,
                       public IDispatchImpl<IHVObject>,
                       public IHVObjectImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVSEARCHSTATS)

  BEGIN_COM_MAP(CHVSearchStats)
    COM_INTERFACE_ENTRY(IHVSearchStats)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVSearchStats)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVSearchStats();
  ~CHVSearchStats() override;

  // The totals of `search`'s result, read before they are returned.
  static CComPtr<IDispatch> CreateForDispatch(CHVSearch& search);

  GUID GetInterfaceId() override { return IID_IHVSearchStats; }
  CComPtr<IDispatch> GetSelfDispatch() override { return CComPtr<IDispatch>(static_cast<IHVSearchStats*>(this)); }
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }

  HRESULT get_NumberOfPages(LONGLONG* pVal) override { return Give(pVal, pages_); }
  HRESULT get_ImageFileSize(LONGLONG* pVal) override { return Give(pVal, imageSize_); }
  HRESULT get_TextFileSize(LONGLONG* pVal) override { return Give(pVal, textSize_); }
  HRESULT get_ElectronicFileSize(LONGLONG* pVal) override { return Give(pVal, fileSize_); }
  HRESULT get_NumberOfDocuments(LONG* pVal) override { return Give(pVal, documents_); }
  HRESULT get_NumberOfFolders(LONG* pVal) override { return Give(pVal, folders_); }
  HRESULT get_NumberOfShortcuts(LONG* pVal) override { return Give(pVal, shortcuts_); }

 private:
  template <class T>
  static HRESULT Give(T* out, T value) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
  }
  void Fetch();

  CComBSTR searchUuid_;
  LONGLONG pages_ = 0, imageSize_ = 0, textSize_ = 0, fileSize_ = 0;
  LONG documents_ = 0, folders_ = 0, shortcuts_ = 0;
};

class CHVWordFound : public CComObjectRootEx<CComMultiThreadModel>,
                     public IDispatchImpl<IHVWordFound>,
                     public ISupportErrorInfoImpl<&IID_IHVWordFound> {
 public:
  BEGIN_COM_MAP(CHVWordFound)
    COM_INTERFACE_ENTRY(IHVWordFound)
    COM_INTERFACE_ENTRY2(IDispatch, IHVWordFound)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  struct Values {
    LONG offset = 0, length = 0;
    VARIANT_BOOL stickyNote = VARIANT_FALSE;
    LONG annotationId = 0, pageNumber = 0;
    Hit_Type hitType = HIT_TYPE_DOC;
    HVRectStruct rectangle{0, 0, 0, 0};
  };
  static CComPtr<IDispatch> CreateForDispatch(const Values& values);

  HRESULT get_PageNumber(LONG* pVal) override { return Give(pVal, values_.pageNumber); }
  HRESULT get_Offset(LONG* pVal) override { return Give(pVal, values_.offset); }
  HRESULT get_Len(LONG* pVal) override { return Give(pVal, values_.length); }
  HRESULT get_Left(LONG* pVal) override { return Give(pVal, values_.rectangle.Left); }
  HRESULT get_Top(LONG* pVal) override { return Give(pVal, values_.rectangle.Top); }
  HRESULT get_Bottom(LONG* pVal) override { return Give(pVal, values_.rectangle.Bottom); }
  HRESULT get_Right(LONG* pVal) override { return Give(pVal, values_.rectangle.Right); }
  HRESULT get_Dimensions(HVRectStruct* pVal) override { return Give(pVal, values_.rectangle); }
  HRESULT get_IsStickyNoteHit(VARIANT_BOOL* pVal) override { return Give(pVal, values_.stickyNote); }
  HRESULT get_AnnotationID(LONG* pVal) override { return Give(pVal, values_.annotationId); }
  HRESULT get_HitType(Hit_Type* pVal) override { return Give(pVal, values_.hitType); }

 private:
  template <class T>
  static HRESULT Give(T* out, const T& value) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
  }
  Values values_;
};

class CHVContextHit : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CHVContextHit, &CLSID_HVContextHit>,
                      public IDispatchImpl<IHVContextHit>,
                      public ISupportErrorInfoImpl<&IID_IHVContextHit> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVCONTEXTHIT)

  BEGIN_COM_MAP(CHVContextHit)
    COM_INTERFACE_ENTRY(IHVContextHit)
    COM_INTERFACE_ENTRY2(IDispatch, IHVContextHit)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVContextHit();
  virtual ~CHVContextHit();

  // The eleven values in the order of the wire record's table: offset1,
  // length1, offset2, length2, line offset, page number, (line), (sticky
  // note), annotation id, hit type, width.
  struct Values {
    LONG offset1 = 0, length1 = 0, offset2 = 0, length2 = 0, lineOffset = 0, pageNumber = 0;
    CComBSTR line;
    VARIANT_BOOL stickyNote = VARIANT_FALSE;
    LONG annotationId = 0, hitType = 0, width = 0;
  };
  static CComPtr<IDispatch> CreateForDispatch(const Values& values);

  HRESULT get_OffsetOfFirstHighlightWithinLine(LONG* pVal) override;
  HRESULT get_OffsetOfSecondHighlightWithinLine(LONG* pVal) override;
  HRESULT get_LengthOfFirstHighlight(LONG* pVal) override;
  HRESULT get_LengthOfSecondHighlight(LONG* pVal) override;
  HRESULT get_PageNumber(LONG* pVal) override;
  HRESULT get_OffsetOfOutputLineWithinPage(LONG* pVal) override;
  HRESULT get_Outputline(BSTR* pVal) override;
  HRESULT get_IsStickyNoteHit(VARIANT_BOOL* pVal) override;
  HRESULT get_AnnotationID(LONG* pVal) override;
  HRESULT get_HitType(Hit_Type* pVal) override;
  HRESULT get_Width(LONG* pVal) override;

 private:
  Values values_;
};

// The words found on one page of a hit's document.
class CHVWordFoundCollection : public CHVCollection<CComPtr<IDispatch>> {
 public:
  CHVWordFoundCollection();
  ~CHVWordFoundCollection() override;
  // The hit words of `page` (start 1-based, count -1: all of them).
  void Load(IHVObjectImpl& hit, BSTR searchUuid, LONG entryId, LONG page, LONG start, LONG count);

 protected:
  CComPtr<IDispatch> instantiateChild(const CComPtr<IDispatch>& row, LONG) override { return row; }
};

// The context hits of one document.
class CHVContextHitCollection : public CHVCollection<CComPtr<IDispatch>> {
 public:
  CHVContextHitCollection();
  ~CHVContextHitCollection() override;
  void Load(IHVObjectImpl& hit, BSTR searchUuid, LONG entryId);

 protected:
  CComPtr<IDispatch> instantiateChild(const CComPtr<IDispatch>& row, LONG) override { return row; }
};

class CHVSearchHit : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CHVSearchHit, &CLSID_HVSearchHit>,
                     public IDispatchImpl<IHVSearchHit>,
                     public IDispatchImpl<IHVObject>,
                     public IHVObjectImpl,
                     public ISupportErrorInfoImpl<&IID_IHVSearchHit, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVSEARCHHIT)
  DECLARE_NOT_AGGREGATABLE(CHVSearchHit)

  BEGIN_COM_MAP(CHVSearchHit)
    COM_INTERFACE_ENTRY(IHVSearchHit)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVSearchHit)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVSearchHit();
  ~CHVSearchHit() override;

  // The hit of `search` (operation `uuid`) in `entry`, with its hit count
  // read before it is returned.
  static CComPtr<IDispatch> CreateForDispatch(IHVSearch* search, BSTR uuid, IHVEntry* entry);

  bool IsIdentified() override { return search_ != nullptr; }
  GUID GetInterfaceId() override { return IID_IHVSearchHit; }
  CComPtr<IDispatch> GetSelfDispatch() override { return CComPtr<IDispatch>(static_cast<IHVSearchHit*>(this)); }

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get_Entry(IDispatch** pVal) override;
  HRESULT get_Search(IDispatch** pVal) override;
  HRESULT GetWordsFound(IDispatch* Page, IDispatch** pVal) override;
  HRESULT GetContextHits(IDispatch** pVal) override;
  HRESULT get_HitCount(LONG* pVal) override;

  // The hit word after `word` in the document (null at the last one).
  virtual HRESULT FindNextWordFound(IHVWordFound* word, IDispatch** next);
  virtual HRESULT FindPreviousWordFound(IHVWordFound* word, IDispatch** previous);

 private:
  LONG EntryId();

  CComPtr<IHVEntry> entry_;
  CComPtr<IHVSearch> search_;
  CComBSTR searchUuid_;
  LONG hitCount_ = 0;
};

class CHVSearchHitCollection : public CHVCollection<PropVal> {
 public:
  CHVSearchHitCollection();
  ~CHVSearchHitCollection() override;
  void Init(CHVSearch& search);

 protected:
  CComPtr<IDispatch> instantiateChild(const PropVal& row, LONG index) override;

 private:
  CComPtr<IHVSearch> search_;
  CComBSTR searchUuid_;
};

class CHVSearchResultListing : public CComObjectRootEx<CComMultiThreadModel>,
                               public CComCoClass<CHVSearchResultListing, &CLSID_HVSearchResultListing>,
                               public ISupportErrorInfoImpl<&IID_IHVSearchResultListing, &IID_IHVObjectListing,
                                                            &IID_IHVObject>,
                               public IDispatchImpl<IHVSearchResultListing>,
                               public IDispatchImpl<IHVListing>,
                               public IHVEntryListImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVSEARCHRESULTLISTING)
  BEGIN_COM_MAP(CHVSearchResultListing)
    COM_INTERFACE_ENTRY(IHVSearchResultListing)
    COM_INTERFACE_ENTRY2(IHVObjectListing, IHVSearchResultListing)
    COM_INTERFACE_ENTRY(IHVListing)
    COM_INTERFACE_ENTRY2(IHVObject, IHVSearchResultListing)
    COM_INTERFACE_ENTRY2(IDispatch, IHVSearchResultListing)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVSearchResultListing();
  ~CHVSearchResultListing() override;

  static CComPtr<IDispatch> CreateForDispatch(IHVSearch* search, IDispatch* parameters, LONG rowsToPreload);

  GUID GetInterfaceId() override { return IID_IHVSearchResultListing; }
  CComPtr<IDispatch> GetSelfDispatch() override {
    return CComPtr<IDispatch>(static_cast<IHVSearchResultListing*>(this));
  }
  bool IsIdentified() override { return search_ != nullptr; }
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }

  void GetInitialRowData(LONG rowsToPreload, std::vector<ListingRow>& rows) override;
  void GetMoreRowData(LONG firstRow, LONG count, std::vector<ListingRow>& rows) override;
  Listing_Type ListingType() override { return LISTING_TYPE_SEARCH_RESULTS; }

  HV_LISTING_MEMBERS(IHVLateLoaderImplEx)
  HV_ENTRY_LIST_MEMBERS(IHVEntryListImpl)
  HRESULT GetContextHitListing(LONG Row, LONG RowsToPreload, IDispatch** pVal) override;
  HRESULT get_Search(IDispatch** pVal) override;
  HRESULT get_IsCompleteResults(VARIANT_BOOL* pVal) override;

 private:
  void Init(IDispatch* parameters, LONG rowsToPreload);
  void GetResultRows(std::vector<ListingRow>& rows, LONG offset, LONG count);

  CComPtr<IHVSearch> search_;
  VARIANT_BOOL isComplete_ = VARIANT_FALSE;
  CComBSTR searchUuid_;
  CComBSTR listingId_;
};

class CHVContextHitListing : public CComObjectRootEx<CComMultiThreadModel>,
                             public CComCoClass<CHVContextHitListing, &CLSID_HVContextHitListing>,
                             public ISupportErrorInfoImpl<&IID_IHVContextHitListing, &IID_IHVObject>,
                             public IDispatchImpl<IHVContextHitListing>,
                             public IDispatchImpl<IHVListing>,
                             public IHVLateLoaderImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVCONTEXTHITLISTING)
  BEGIN_COM_MAP(CHVContextHitListing)
    COM_INTERFACE_ENTRY(IHVContextHitListing)
    COM_INTERFACE_ENTRY(IHVListing)
    COM_INTERFACE_ENTRY2(IHVObject, IHVContextHitListing)
    COM_INTERFACE_ENTRY2(IDispatch, IHVContextHitListing)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVContextHitListing();
  ~CHVContextHitListing() override;

  static CComPtr<IDispatch> CreateForDispatch(IHVSearch* search, LONG entryId, LONG rowsToPreload);

  GUID GetInterfaceId() override { return IID_IHVContextHitListing; }
  CComPtr<IDispatch> GetSelfDispatch() override {
    return CComPtr<IDispatch>(static_cast<IHVContextHitListing*>(this));
  }
  bool IsIdentified() override { return searchUuid_.Length() > 0; }
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }

  HV_LISTING_MEMBERS(IHVLateLoaderImpl)
  HRESULT get_ContextHit(LONG RowIndex, IDispatch** pVal) override;
  HRESULT get_Search(IDispatch** pVal) override;
  HRESULT get_EntryID(LONG* pVal) override;
  HRESULT Dispose() override;

  void StoreRowData(const VARIANT& rows, LONG zeroBasedFirst, LONG requestedStart, LONG requestedCount) override;
  LONG GetRowMarkValue(LONG) override { return 0; }
  void GetInitialRowData(LONG rowsToPreload, SAFEARRAY** rows) override { GetMoreRowData(1, rowsToPreload, rows); }
  void GetMoreRowData(LONG firstRow, LONG count, SAFEARRAY** rows) override;

 private:
  CComPtr<IHVSearch> search_;
  LONG entryId_ = 0;
  CComBSTR searchUuid_;
};

}  // namespace repoclient
