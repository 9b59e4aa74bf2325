/*
 * Serves search results and context hits as listings whose rows are fetched in blocks.
 * CHVSearchResultListing turns the chosen columns, sort order and row window into an XREPORT
 * request, and carries a listing id from one reply to the next request. CHVContextHitListing reads
 * a block into a two-dimensional array in GetMoreRowData; StoreRowData turns such an array into
 * CHVContextHit objects in the cache, where get_ContextHit finds them. Both need search and
 * connection set before Initialize runs. Rows count from 1 towards callers and from 0 in requests,
 * and CacheLock guards the shared cache.
 */
#include "listing/column_table.h"
#include "listing/search.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "wire/trace.h"
#include "protocol/session_process.h"

namespace repoclient {

CHVContextHit::Values ContextHitValues(const PropVal& record);

namespace {

constexpr ULONG kIdBrowse = 100360, kIdColumns = 100361, kIdWindow = 100362, kIdSortAsc = 100363,
                kIdSortBy = 100364, kIdListingId = 100885,
                kIdHeaderUuid = 200071, kIdContextHits = 100109, kIdContextHit = 100817, kIdHitCount = 100150;
// Width of a context-hit row. kFieldIds in GetMoreRowData and the longs table in StoreRowData both
// have this many entries in the same order, so the three have to change together.
constexpr LONG kContextFields = 11;

// Runs a COM call and throws if it returns a failure code, so the loading code can be written
// without checking each result.
template <class Getter>
void ThrowOnFailure(Getter&& getter) {
  HRESULT hr = getter();
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
}


// A null search gives an empty string instead of an error; a failing get_UUID throws.
CComBSTR UuidOf(IHVSearch* search) {
  CComBSTR uuid;
  if (search != nullptr) ThrowOnFailure([&] { return search->get_UUID(&uuid); });
  return uuid;
}

}  // namespace

// ---- result listing ----

CHVSearchResultListing::CHVSearchResultListing() {
  TraceA("CHVSearchResultListing::CHVSearchResultListing");
  // Type 0 together with an empty field name stands for "no sort column"; GetResultRows then
  // leaves out the sort-by element.
  sortColumn = ListingColumn{0, {}};
}
CHVSearchResultListing::~CHVSearchResultListing() { TraceA("CHVSearchResultListing::~CHVSearchResultListing"); }

// The reference held by dispatch frees the object if a later step throws. Connection and search_
// are set before Init, because loading rows needs the session and GetInitialRowData calls through
// search_.
CComPtr<IDispatch> CHVSearchResultListing::CreateForDispatch(IHVSearch* search, IDispatch* parameters,
                                                             LONG rowsToPreload) {
  CComObject<CHVSearchResultListing>* object = nullptr;
  ThrowIfFailed(CComObject<CHVSearchResultListing>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVSearchResultListing*>(object));
  ThrowIfFailed(object->put_Connection(search));
  object->search_ = search;
  object->Init(parameters, rowsToPreload);
  return dispatch;
}

// Reads the listing options and then starts the base listing. A null parameters pointer, or an
// object without IHVSearchListingParams, is not an error: the listing then requests just the id
// column and leaves sorting and omitOldVersions as they were.
void CHVSearchResultListing::Init(IDispatch* parameters, LONG rowsToPreload) {
  CComQIPtr<IHVSearchListingParams> params(parameters);
  // The requested columns and the index built from them are cleared together, so no index entry
  // can refer to an older column set.
  requestedColumns.clear();
  ClearColumnIndex();
  if (params) {
    ThrowOnFailure([&] { return params->get_OmitOldVersions(&omitOldVersions); });
    CComVariant columns, sort;
    ThrowOnFailure([&] { return params->get_ColumnTypes(&columns); });
    ThrowOnFailure([&] { return params->get_SortColumn(&sort); });
    Sort_Direction direction = SORT_DIRECTION_ASC;
    ThrowOnFailure([&] { return params->get_SortDirection(&direction); });
    sortDirection = direction;
    requestedColumns = ColumnsFromArray(columns);
    sortColumn = SortColumnOf(sort);
  } else {
    requestedColumns = {ListingColumn{COLUMN_TYPE_ID, {}}};
  }
  // Comes last because the columns and sorting set above shape the request for the first rows.
  ThrowOnFailure([&] { return Initialize(rowsToPreload); });
}

// Starts the listing afresh: the old listing id is dropped, the columns are prepared and the
// search UUID is read again, all before GetResultRows uses them. Rows are requested only if the
// search has finished; otherwise the listing stays empty and is marked incomplete, which is a
// normal outcome and not an error.
void CHVSearchResultListing::GetInitialRowData(LONG rowsToPreload, std::vector<ListingRow>& rows) {
  TraceA("CHVSearchResultListing::GetInitialRowData");
  listingId_.Empty();
  rows.clear();
  PrepareColumnRequest();
  searchUuid_ = UuidOf(search_);
  Search_Status status = SEARCH_STATUS_NO_SEARCH;
  ThrowOnFailure([&] { return search_->UpdateSearchStatus(&status); });
  if (status == SEARCH_STATUS_FINISHED) {
    GetResultRows(rows, 0, rowsToPreload);
    // Set after the rows have arrived, so a request that throws doesn't mark the listing complete.
    isComplete_ = VARIANT_TRUE;
  } else {
    isComplete_ = VARIANT_FALSE;
  }
}

void CHVSearchResultListing::GetMoreRowData(LONG firstRow, LONG count, std::vector<ListingRow>& rows) {
  rows.clear();
  // Callers count rows from 1 and the request counts from 0: firstRow 51 with count 25 becomes
  // offset 50.
  GetResultRows(rows, firstRow - 1, count);
}

// Builds the request body, sends it and converts the reply into rows. It relies on requestColumns,
// searchUuid_ and listingId_, which GetInitialRowData prepares.
void CHVSearchResultListing::GetResultRows(std::vector<ListingRow>& rows, LONG offset, LONG count) {
  TraceA("CHVSearchResultListing::GetResultRows");
  rows.clear();
  RequestContext context;
  context.tree = std::make_shared<PropVal>(kIdBrowse, kKindElement);
  PropVal& browse = *context.tree;
  PropVal& columns = browse.AddChild(PropVal(kIdColumns, kKindElement));
  for (const ListingColumn& column : requestColumns) {
    // Type 0 marks a template field, which is named by its text; other types are codes. A code
    // that maps to no element gives 0 and is left out of the request.
    if (column.type == 0) columns.AddChild(TemplateFieldElement(column.fieldName));
    else if (ULONG element = ColumnCodeToElement(column.type)) columns.AddChild(PropVal(element, kKindElement));
  }
  // Only one sort-by element is sent, for a named field or for a known column code. With neither,
  // none is sent, though the direction below still is.
  if (sortColumn.type == 0 && !sortColumn.fieldName.empty()) {
    browse.AddChild(PropVal(kIdSortBy, kKindElement)).AddChild(TemplateFieldElement(sortColumn.fieldName));
  } else if (ULONG element = sortColumn.type != 0 ? ColumnCodeToElement(sortColumn.type) : 0) {
    browse.AddChild(PropVal(kIdSortBy, kKindElement)).AddChild(PropVal(element, kKindElement));
  }
  browse.AddChild(BoolElement(kIdSortAsc, sortDirection == SORT_DIRECTION_ASC));
  browse.AddChild(BoolElement(100396, omitOldVersions != VARIANT_FALSE));  // HV:omitoldversions
  PropVal window(kIdWindow, kKindText);
  // The window is written as start and start plus count: offset 50 with count 25 gives "50,75".
  // The sum is formed in 64 bits because two large LONG values could overflow.
  window.SetString((std::to_wstring(offset) + L"," + std::to_wstring(static_cast<long long>(offset) + count)).c_str());
  browse.AddChild(std::move(window));
  PropVal listing(kIdListingId, kKindText);
  // Empty on the first request after GetInitialRowData; later requests send back the id received
  // with earlier rows.
  listing.SetString(listingId_.m_str != nullptr ? listingId_.m_str : L"");
  browse.AddChild(std::move(listing));
  HttpUrlHvso url(L"/+HV/search/result/");
  if (searchUuid_.Length() > 0) url.AppendSegment(std::wstring_view(searchUuid_.m_str, searchUuid_.Length()));
  PropVal::List headers;
  context.keepListingRows = true;
  GetSession(false)->SendRequest(L"XREPORT", url, headers, context, 0);
  // Taken after the request has returned, so this function's own lock isn't held during the server
  // call, only while the reply is read and the listing id is updated.
  std::lock_guard hold(CacheLock());
  ReadRowsReply(context, headers, rows, *this);
  // A reply without rows leaves the current listing id untouched; one with rows either replaces it
  // or, if the header is missing or not a string, clears it.
  if (rows.empty()) return;
  auto id = FindPropVal(headers, kIdHeaderUuid);
  if (id != headers.end() && id->value.vt == VT_BSTR) listingId_ = id->value.bstrVal;
  else listingId_.Empty();
}

HRESULT CHVSearchResultListing::GetContextHitListing(LONG, LONG, IDispatch** pVal) {
  TraceA("CHVSearchResultListing::GetContextHitListing");
  if (pVal != nullptr) *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVSearchResultListing::get_Search(IDispatch** pVal) {
  TraceA("CHVSearchResultListing::get_Search");
  if (pVal == nullptr) return E_POINTER;
  return getParent(pVal, search_);
}

HRESULT CHVSearchResultListing::get_IsCompleteResults(VARIANT_BOOL* pVal) {
  TraceA("CHVSearchResultListing::get_IsCompleteResults");
  if (pVal == nullptr) return E_POINTER;
  *pVal = isComplete_;
  return S_OK;
}

// ---- context-hit listing ----

CHVContextHitListing::CHVContextHitListing() { TraceA("CHVContextHitListing::CHVContextHitListing"); }
CHVContextHitListing::~CHVContextHitListing() { TraceA("CHVContextHitListing::~CHVContextHitListing"); }

// UUID and entry id are set before Initialize because GetMoreRowData puts both into its URL. The
// UUID is read once and kept, so fetching rows doesn't go back to the search object.
CComPtr<IDispatch> CHVContextHitListing::CreateForDispatch(IHVSearch* search, LONG entryId, LONG rowsToPreload) {
  CComObject<CHVContextHitListing>* object = nullptr;
  ThrowIfFailed(CComObject<CHVContextHitListing>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVContextHitListing*>(object));
  ThrowIfFailed(object->put_Connection(search));
  object->searchUuid_ = UuidOf(search);
  object->entryId_ = entryId;
  object->search_ = search;
  ThrowOnFailure([&] { return object->Initialize(rowsToPreload); });
  return dispatch;
}

// Fetches a block of hits and returns it as an array of fields by rows. The caller owns the array
// on success; on failure *rows stays null. Row 21 with count 20 is requested as start=20 and
// num=20.
void CHVContextHitListing::GetMoreRowData(LONG firstRow, LONG count, SAFEARRAY** rows) {
  *rows = nullptr;
  HttpUrlHvso url(L"/+HV/search/contexthit");
  url.AppendSegment(std::wstring_view(searchUuid_.m_str ? searchUuid_.m_str : L"", searchUuid_.Length()));
  url.AddQueryParam(L"num", std::to_wstring(count));
  url.AddQueryParam(L"start", std::to_wstring(firstRow - 1));
  url.AddQueryParam(L"docid", std::to_wstring(entryId_));
  RequestContext context;
  GetSession(false)->Send(IsXmlOnly() ? L"GET" : L"XREPORT", url, context);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != kIdContextHits) throw kHrBadResponse;
  const PropVal& root = *context.tree;
  size_t at = 0;
  // The total is looked for first among the root's properties, then among its children. If neither
  // has it, or the child's value can't be converted, the row count stays as it was.
  if (root.FindProperty(kIdHitCount, &at)) {
    SetRowCount(static_cast<LONG>((*root.properties)[at].value.lVal));
  } else if (root.FindChild(kIdHitCount, &at)) {
    CComVariant n;
    if (SUCCEEDED(VariantChangeType(&n, const_cast<VARIANT*>(&(*root.children)[at].value), 0, VT_I4)))
      SetRowCount(n.lVal);
  }
  // The hit records (other children, the count among them, leave their
  // row empty).
  std::vector<const PropVal*> records;
  // The count element is dropped here and takes up no row, so a count plus 20 hits gives 20 rows.
  if (root.children)
    for (const PropVal& child : *root.children)
      if (child.id != kIdHitCount) records.push_back(&child);
  // The first dimension is the field and the second the row, both counting from 0. StoreRowData
  // reads the bounds in the same order.
  SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(kContextFields), 0}, {static_cast<ULONG>(records.size()), 0}};
  SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 2, bounds);
  if (array == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  try {
    static constexpr ULONG kFieldIds[kContextFields] = {100107, 100105, 100108, 100106, 1000101, 100104,
                                                        100103, 100324, 100325, 100864, 100877};
    for (size_t r = 0; r < records.size(); ++r) {
      const PropVal& record = *records[r];
      // The row keeps its place but stays empty, so later rows don't shift. StoreRowData throws
      // kHrBadResponse when it meets such a row.
      if (record.id != kIdContextHit || !record.properties) continue;
      for (const PropVal& p : *record.properties) {
        for (LONG f = 0; f < kContextFields; ++f) {
          if (kFieldIds[f] != p.id) continue;
          LONG index[2] = {f, static_cast<LONG>(r)};
          // The array receives its own copy of the value, so it stays valid after the reply tree
          // is gone.
          ThrowIfFailed(SafeArrayPutElement(array, index, const_cast<VARIANT*>(&p.value)));
        }
      }
    }
  } catch (...) {
    // Until the array is assigned to *rows, nothing else would free it.
    SafeArrayDestroy(array);
    throw;
  }
  *rows = array;
}

// Converts an array laid out as in GetMoreRowData into hit objects and puts them into the cache.
// An argument that isn't an array, or has no rows, is ignored. Field types have to match exactly:
// a missing or differently typed field throws kHrBadResponse.
void CHVContextHitListing::StoreRowData(const VARIANT& rows, LONG zeroBasedFirst, LONG requestedStart,
                                        LONG requestedCount) {
  if (!(rows.vt & VT_ARRAY) || rows.parray == nullptr) return;
  SAFEARRAY* array = rows.parray;
  LONG fieldLow = 0, fieldHigh = -1, rowLow = 0, rowHigh = -1;
  ThrowIfFailed(SafeArrayGetLBound(array, 1, &fieldLow));
  ThrowIfFailed(SafeArrayGetUBound(array, 1, &fieldHigh));
  ThrowIfFailed(SafeArrayGetLBound(array, 2, &rowLow));
  ThrowIfFailed(SafeArrayGetUBound(array, 2, &rowHigh));
  const LONG n = rowHigh - rowLow + 1;
  if (n <= 0) return;
  // Cache keys count from 1, so a zeroBasedFirst of 50 makes the block start at 51.
  TrimCache(zeroBasedFirst + 1, n, requestedStart, requestedCount);
  std::vector<CComVariant> block;
  for (LONG r = rowLow; r <= rowHigh; ++r) {
    CHVContextHit::Values v;
    // Maps a field position to its target. Positions 6 and 7 are null because the text line and
    // the sticky-note flag have other types and are handled separately below.
    LONG* longs[] = {&v.offset1, &v.length1, &v.offset2, &v.length2, &v.lineOffset, &v.pageNumber,
                     nullptr,    nullptr,    &v.annotationId, &v.hitType, &v.width};
    for (LONG f = fieldLow; f <= fieldHigh && f < kContextFields; ++f) {
      LONG index[2] = {f, r};
      CComVariant value;
      ThrowIfFailed(SafeArrayGetElement(array, index, &value));
      if (f == 6) {
        if (value.vt != VT_BSTR) throw kHrBadResponse;
        v.line = value.bstrVal;
      } else if (f == 7) {
        if (value.vt != VT_BOOL) throw kHrBadResponse;
        v.stickyNote = value.boolVal;
      } else {
        if (value.vt != VT_I4) throw kHrBadResponse;
        *longs[f] = value.lVal;
      }
    }
    // Extra fields are ignored, but too few are refused: the highest index has to be at least 10,
    // so a block ending at 9 throws.
    if (fieldHigh < kContextFields - 1) throw kHrBadResponse;
    CComVariant row(CHVContextHit::CreateForDispatch(v));
    block.push_back(std::move(row));
  }
  // Stored only once all rows have been converted, so a bad record can't leave half a block in the
  // cache.
  cache().PutRows(zeroBasedFirst + 1, std::move(block));
}

HRESULT CHVContextHitListing::get_ContextHit(LONG RowIndex, IDispatch** pVal) {
  TraceA("CHVContextHitListing::get_ContextHit");
  return GuardComMethod(IID_IHVContextHitListing, [&]() -> HRESULT {
    // Held from loading to lookup, so that another thread using this lock can't trim the row in
    // between.
    std::lock_guard<std::recursive_mutex> hold(CacheLock());
    EnsureRowLoaded(RowIndex);
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    auto cached = cache().rows.find(RowIndex);
    // Guards against a row that is still absent after loading, or that holds something other than
    // an object.
    if (cached == cache().rows.end() || cached->second.vt != VT_DISPATCH) throw static_cast<HRESULT>(E_UNEXPECTED);
    *pVal = cached->second.pdispVal;
    // The cache keeps its own reference, so the caller needs one that survives trimming of the
    // row.
    if (*pVal != nullptr) (*pVal)->AddRef();
    return S_OK;
  });
}

HRESULT CHVContextHitListing::get_Search(IDispatch** pVal) {
  TraceA("CHVContextHitListing::get_Search");
  if (pVal == nullptr) return E_POINTER;
  // Dispose clears search_ under the same lock, so the pointer can't vanish while it is being
  // read.
  std::lock_guard<std::recursive_mutex> hold(CacheLock());
  return getParent(pVal, search_);
}

HRESULT CHVContextHitListing::get_EntryID(LONG* pVal) {
  TraceA("CHVContextHitListing::get_EntryID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = entryId_;
  return S_OK;
}

// Drops only the reference to the search. Cached rows, the entry id and the UUID stay, and a
// second call finds the pointer already empty and does nothing more.
HRESULT CHVContextHitListing::Dispose() {
  TraceA("CHVContextHitListing::Dispose");
  std::lock_guard<std::recursive_mutex> hold(CacheLock());
  search_.Release();
  return S_OK;
}

OBJECT_ENTRY_AUTO(CLSID_HVSearchResultListing, CHVSearchResultListing)
OBJECT_ENTRY_AUTO(CLSID_HVContextHitListing, CHVContextHitListing)

}  // namespace repoclient
