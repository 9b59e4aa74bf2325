/*
 * Caches rows of a server listing by 1-based row number, next to a row count, a cache limit and a
 * set of marked rows, and loads missing rows in chunks. Two classes do this over a store_ member:
 * one receives rows as SAFEARRAYs, the other as ListingRow objects. A load adjusts the wanted
 * range, fetches rows through GetMoreRowData or GetInitialRowData, trims the cache and puts the
 * rows in. The COM members work under a recursive lock_ inside GuardComMethod and report failures
 * by throwing. RequestListingWindow is separate: it sends one window request and returns the row
 * records.
 */
#include "listing/row_cache.h"

#include <algorithm>

#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "protocol/session_process.h"
#include "wire/trace.h"

namespace repoclient {

namespace {
using Hold = std::unique_lock<std::recursive_mutex>;

// The number of rows of a one-dimensional array, or of the last
// dimension of a two-dimensional one (rows along the second dimension).
VARTYPE ArrayElementType(SAFEARRAY* array) {
  if (array == nullptr) throw static_cast<HRESULT>(E_INVALIDARG);
  VARTYPE type = VT_EMPTY;
  ThrowIfFailed(SafeArrayGetVartype(array, &type));
  return type;
}
}  // namespace

// ---- the plain variant ----

IHVLateLoaderImpl::~IHVLateLoaderImpl() = default;

// Runs a member's body under lock_ and inside GuardComMethod. The body gets the lock object
// itself, so that PreloadData can let go of it during a request. lock_ has to be recursive because
// members call each other: Initialize calls ClearCache, and MarkRow calls get_RowCount, while
// already holding it.
template <class Body>
HRESULT IHVLateLoaderImpl::Member(const char* name, Body&& body) {
  TraceA("IHVLateLoaderImpl::%s", name);
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    Hold hold(lock_);
    body(hold);
    return S_OK;
  });
}

HRESULT IHVLateLoaderImpl::get_RowCount(LONG* pVal) {
  return Member("get_RowCount", [&](Hold&) {
    if (pVal == nullptr) throw static_cast<HRESULT>(E_POINTER);
    *pVal = store_.rowCount;
  });
}

HRESULT IHVLateLoaderImpl::PreloadData(LONG FirstRowIndex, LONG RowsToPreload) {
  return Member("PreloadData", [&](Hold& hold) {
    LONG start = FirstRowIndex;
    LONG count = std::max(RowsToPreload, minPreload);
    if (!AdjustLoadRange(start, count)) return;
    while (count > 0) {
      LONG chunk = std::min(count, maxRowsPerRequest);
      SAFEARRAY* rows = nullptr;
      // The request runs without this caller's hold on the lock, so that
      // others read cached rows meanwhile.
      hold.unlock();
      // The unlock gave back one level of the recursive lock; a thread that entered with lock_
      // already held still keeps others out during the request.
      try {
        GetMoreRowData(start, chunk, &rows);
      } catch (...) {
        hold.lock();
        throw;
      }
      hold.lock();
      // Destroys the array at the end of each turn, also when a line below throws. A null array
      // makes ArrayElementType throw E_INVALIDARG, which ends the preload.
      struct Free {
        SAFEARRAY* a;
        ~Free() {
          if (a) SafeArrayDestroy(a);
        }
      } free{rows};
      VARTYPE type = ArrayElementType(rows);
      // A bare VARIANT does not clear itself, so it only lends the array to StoreRowData and Free
      // stays the one owner.
      VARIANT array;
      array.vt = static_cast<VARTYPE>(VT_ARRAY | type);
      array.parray = rows;
      // The position is zero-based here, so start 41 goes in as 40. The last two arguments are the
      // caller's own range, not the adjusted one.
      StoreRowData(array, start - 1, FirstRowIndex, RowsToPreload);
      start += chunk;
      count -= chunk;
    }
  });
}

HRESULT IHVLateLoaderImpl::ClearCache() {
  // Drops the rows only: marks, row count and cache limit stay.
  return Member("ClearCache", [&](Hold&) { store_.rows.clear(); });
}

HRESULT IHVLateLoaderImpl::get_CacheLimit(LONG* pVal) {
  return Member("get_CacheLimit", [&](Hold&) {
    if (pVal == nullptr) throw static_cast<HRESULT>(E_POINTER);
    *pVal = store_.cacheLimit;
  });
}

HRESULT IHVLateLoaderImpl::put_CacheLimit(LONG newVal) {
  return Member("put_CacheLimit", [&](Hold&) {
    if (newVal < 1) throw static_cast<HRESULT>(E_INVALIDARG);
    store_.cacheLimit = newVal;
  });
}

HRESULT IHVLateLoaderImpl::Initialize(LONG RowsToPreload) {
  return Member("Initialize", [&](Hold&) {
    // Old rows go first, so a failed load leaves an empty cache. GetInitialRowData then runs with
    // lock_ held, unlike the request in PreloadData.
    ThrowIfFailed(ClearCache());
    SAFEARRAY* rows = nullptr;
    GetInitialRowData(RowsToPreload, &rows);
    if (rows == nullptr) return;
    struct Free {
      SAFEARRAY* a;
      ~Free() { SafeArrayDestroy(a); }
    } free{rows};
    VARTYPE type = ArrayElementType(rows);
    VARIANT array;
    array.vt = static_cast<VARTYPE>(VT_ARRAY | type);
    array.parray = rows;
    StoreRowData(array, 0, 0, 0);
  });
}

HRESULT IHVLateLoaderImpl::get_IsRowLoaded(LONG RowIndex, VARIANT_BOOL* pVal) {
  return Member("get_IsRowLoaded", [&](Hold&) {
    if (pVal == nullptr) throw static_cast<HRESULT>(E_POINTER);
    *pVal = store_.IsCached(RowIndex) ? VARIANT_TRUE : VARIANT_FALSE;
  });
}

HRESULT IHVLateLoaderImpl::MarkRow(LONG RowIndex) {
  return Member("MarkRow", [&](Hold&) {
    LONG count = 0;
    ThrowIfFailed(get_RowCount(&count));
    if (RowIndex <= 0 || RowIndex > count) throw static_cast<HRESULT>(E_INVALIDARG);
    store_.SetMark(RowIndex, GetRowMarkValue(RowIndex));
  });
}

HRESULT IHVLateLoaderImpl::UnmarkRow(LONG RowIndex) {
  return Member("UnmarkRow", [&](Hold&) { store_.RemoveMark(RowIndex); });
}

HRESULT IHVLateLoaderImpl::MarkAllRows() {
  return Member("MarkAllRows", [&](Hold&) {
    const LONG count = store_.rowCount;
    for (LONG row = 1; row <= count; ++row) MarkRow(row);
  });
}

HRESULT IHVLateLoaderImpl::UnmarkAllRows() {
  return Member("UnmarkAllRows", [&](Hold&) { store_.RemoveAllMarks(); });
}

HRESULT IHVLateLoaderImpl::get_IsRowMarked(LONG RowIndex, VARIANT_BOOL* pVal) {
  return Member("get_IsRowMarked", [&](Hold&) {
    if (pVal == nullptr) throw static_cast<HRESULT>(E_POINTER);
    *pVal = store_.marks.count(RowIndex) ? VARIANT_TRUE : VARIANT_FALSE;
  });
}

HRESULT IHVLateLoaderImpl::get_MarkedRowCount(LONG* pVal) {
  return Member("get_MarkedRowCount", [&](Hold&) {
    if (pVal == nullptr) throw static_cast<HRESULT>(E_POINTER);
    *pVal = static_cast<LONG>(store_.marks.size());
  });
}

HRESULT IHVLateLoaderImpl::get_FirstMarkedRow(LONG* pVal) {
  return Member("get_FirstMarkedRow", [&](Hold&) {
    if (pVal == nullptr) throw static_cast<HRESULT>(E_POINTER);
    // The position in the marks lives in store_, so callers that walk the marks of one object
    // share it, and asking for the first row restarts that shared walk.
    store_.RestartMarks();
    ThrowIfFailed(get_NextMarkedRow(pVal));
  });
}

HRESULT IHVLateLoaderImpl::get_NextMarkedRow(LONG* pVal) {
  return Member("get_NextMarkedRow", [&](Hold&) {
    if (pVal == nullptr) throw static_cast<HRESULT>(E_POINTER);
    *pVal = store_.NextMark();
  });
}

// Requests count rows from offset in the given sort order. The result is a reference into
// context.tree, so the caller must keep context alive while reading it. A reply without a tree or
// with another root id throws kHrBadResponse, while a root without children is an empty listing.
const PropVal::List& RequestListingWindow(IHVObjectImpl& listing, const wchar_t* path, const std::wstring& sid,
                                          const wchar_t* sortKey, bool ascending, LONG offset, LONG count,
                                          PropVal::List& headers, RequestContext& context) {
  HttpUrlHvso url(path);
  if (!sid.empty()) url.AddQueryParam(L"sid", sid);
  url.AddQueryParam(L"sort", sortKey);
  url.AddQueryParam(L"order", ascending ? L"asc" : L"desc");
  url.AddQueryParam(L"offset", std::to_wstring(offset));
  url.AddQueryParam(L"count", std::to_wstring(count));
  listing.GetSession(false)->SendRequest(IsXmlOnly() ? L"GET" : L"XREPORT", url, headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  constexpr ULONG kIdCol = 100332;  // "HV:col"
  if (!context.tree || context.tree->id != kIdCol) throw kHrBadResponse;
  static const PropVal::List kNoRows{};
  return context.tree->children ? *context.tree->children : kNoRows;
}

// Splits a two-dimensional array, values along dimension 1 and rows along dimension 2, into one
// VARIANT array per row and caches them from row zeroBasedFirst + 1. With 3 values, 4 rows and
// lower bounds of 0 and 1, r = 2 and v = 1 read element {1, 3}; for zeroBasedFirst 40 that is row
// 43.
void IHVLateLoaderImpl::StoreValueRows(const VARIANT& rows, LONG zeroBasedFirst, LONG requestedStart,
                                       LONG requestedCount) {
  if (!(rows.vt & VT_ARRAY) || rows.parray == nullptr) return;
  SAFEARRAY* array = rows.parray;
  // The starting bounds describe an empty range. If a bound call fails for lack of a second
  // dimension and leaves them as they are, n is -1 - 0 + 1 = 0 and nothing is stored.
  LONG lower = 0, upper = -1, valueLower = 0, valueUpper = -1;
  SafeArrayGetLBound(array, 2, &lower);
  SafeArrayGetUBound(array, 2, &upper);
  SafeArrayGetLBound(array, 1, &valueLower);
  SafeArrayGetUBound(array, 1, &valueUpper);
  const LONG n = upper - lower + 1, values = valueUpper - valueLower + 1;
  if (n <= 0 || values <= 0) return;
  TrimCache(zeroBasedFirst + 1, n, requestedStart, requestedCount);
  std::vector<CComVariant> block;
  for (LONG r = 0; r < n; ++r) {
    SAFEARRAYBOUND bound = {static_cast<ULONG>(values), 0};
    SAFEARRAY* one = SafeArrayCreate(VT_VARIANT, 1, &bound);
    if (one == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    CComVariant row;
    row.vt = VT_ARRAY | VT_VARIANT;
    row.parray = one;
    for (LONG v = 0; v < values; ++v) {
      LONG from[2] = {valueLower + v, lower + r};
      CComVariant value;
      if (SUCCEEDED(SafeArrayGetElement(array, from, &value))) ThrowIfFailed(SafeArrayPutElement(one, &v, &value));
    }
    block.push_back(std::move(row));
  }
  cache().PutRows(zeroBasedFirst + 1, std::move(block));
}

// PreloadData raises the count of 1 to at least minPreload, so neighbours come along. It can
// succeed without bringing the row, as when AdjustLoadRange returns false, hence the second
// IsCached test.
void IHVLateLoaderImpl::EnsureRowLoaded(LONG row) {
  if (row < 1 || row > store_.rowCount) throw static_cast<HRESULT>(E_INVALIDARG);
  if (store_.IsCached(row)) return;
  HRESULT hr = PreloadData(row, 1);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  if (!store_.IsCached(row)) throw static_cast<HRESULT>(E_UNEXPECTED);
}

// ---- the entry-listing variant ----

void ListingRow::Cell(size_t position, PropVal& cell) const {
  // replyColumns maps a position to a column of the reply. With {2, -1, 0}, position 0 reads reply
  // column 2 and position 1 leaves cell as it came in; so do a row without a reply and a position
  // past the end.
  if (!block || !block->reply || position >= block->replyColumns.size() || block->replyColumns[position] < 0) return;
  block->reply->ReadCell(index, static_cast<size_t>(block->replyColumns[position]), cell);
}

// -1 means the row count is not known yet: get_RowCount then reports 0, GetCachedRow skips its
// upper bound, and MarkRow refuses any index.
IHVLateLoaderImplEx::IHVLateLoaderImplEx() { store_.rowCount = -1; }
IHVLateLoaderImplEx::~IHVLateLoaderImplEx() = default;

// Unlike the plain variant's wrapper, the body gets no lock object and keeps lock_ throughout.
// RowCacheException becomes its HRESULT here, before GuardComMethod sees it.
template <class Body>
HRESULT IHVLateLoaderImplEx::Member(const char* name, Body&& body) {
  TraceA("IHVLateLoaderImplEx::%s", name);
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    Hold hold(lock_);
    try {
      body();
    } catch (const RowCacheException& e) {
      throw e.ToHresult();
    }
    return S_OK;
  });
}

void IHVLateLoaderImplEx::StoreRows(LONG first, std::vector<ListingRow>&& rows) {
  const LONG n = static_cast<LONG>(rows.size());
  store_.TrimCache(first, n, first, n);
  store_.PutRows(first, std::move(rows));
}

// Returns a reference into store_.rows, valid only until that entry is removed, for example by
// ClearCache or Initialize. The lookup takes no lock of its own, so the caller must hold lock_
// while it uses the row.
const ListingRow& IHVLateLoaderImplEx::GetCachedRow(LONG row) {
  if (row < 1 || (store_.rowCount != -1 && row > store_.rowCount))
    throw RowCacheException(RowCacheException::kOutOfRange, -1, 0);
  auto it = store_.rows.find(row);
  if (it != store_.rows.end()) return it->second;
  // Loads a window around the row, cut off at row 1. If minPreload were 50, row 500 would ask for
  // rows 450 to 549 and row 20 for rows 1 to 100.
  HRESULT hr = PreloadData(std::max(row - minPreload, 1), 2 * minPreload);
  if (hr != S_OK) throw RowCacheException(RowCacheException::kLoadFailed, row, hr);
  it = store_.rows.find(row);
  if (it == store_.rows.end()) throw RowCacheException(RowCacheException::kMissing, row, 0);
  return it->second;
}

HRESULT IHVLateLoaderImplEx::get_RowCount(LONG* pVal) {
  return Member("get_RowCount", [&] {
    if (pVal == nullptr) throw static_cast<HRESULT>(E_POINTER);
    *pVal = store_.rowCount == -1 ? 0 : store_.rowCount;
  });
}

HRESULT IHVLateLoaderImplEx::PreloadData(LONG FirstRowIndex, LONG RowsToPreload) {
  TraceA("IHVLateLoaderImplEx::PreloadData");
  if (FirstRowIndex < 1) return GuardComMethod(GetInterfaceId(), []() -> HRESULT { throw static_cast<HRESULT>(E_INVALIDARG); });
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    Hold hold(lock_);
    LONG start = FirstRowIndex;
    LONG count = std::max(RowsToPreload, minPreload);
    if (!store_.AdjustLoadRange(start, count, true)) return S_OK;
    while (count > 0) {
      LONG chunk = std::min(count, maxRowsPerRequest);
      std::vector<ListingRow> rows;
      GetMoreRowData(start, chunk, rows);
      const LONG n = static_cast<LONG>(rows.size());
      if (n == 0) break;
      StoreRows(start, std::move(rows));
      // Moves on by the rows received: 60 rows for a chunk of 100 turn start 1 and count 200 into
      // 61 and 140. An empty reply would change neither, hence the break above.
      start += n;
      count -= n;
    }
    return S_OK;
  });
}

HRESULT IHVLateLoaderImplEx::ClearCache() {
  return Member("ClearCache", [&] { store_.rows.clear(); });
}

HRESULT IHVLateLoaderImplEx::get_CacheLimit(LONG* pVal) {
  return Member("get_CacheLimit", [&] {
    if (pVal == nullptr) throw static_cast<HRESULT>(E_POINTER);
    *pVal = store_.cacheLimit;
  });
}

HRESULT IHVLateLoaderImplEx::put_CacheLimit(LONG newVal) {
  return Member("put_CacheLimit", [&] {
    // A limit below 1 is ignored and the call still returns S_OK, where the plain variant fails
    // with E_INVALIDARG.
    if (newVal >= 1) store_.cacheLimit = newVal;
  });
}

HRESULT IHVLateLoaderImplEx::Initialize(LONG RowsToPreload) {
  return Member("Initialize", [&] {
    store_.rows.clear();
    std::vector<ListingRow> rows;
    GetInitialRowData(RowsToPreload, rows);
    StoreRows(1, std::move(rows));
  });
}

HRESULT IHVLateLoaderImplEx::get_IsRowLoaded(LONG RowIndex, VARIANT_BOOL* pVal) {
  return Member("get_IsRowLoaded", [&] {
    if (pVal == nullptr) throw static_cast<HRESULT>(E_POINTER);
    *pVal = store_.IsCached(RowIndex) ? VARIANT_TRUE : VARIANT_FALSE;
  });
}

HRESULT IHVLateLoaderImplEx::MarkRow(LONG RowIndex) {
  return Member("MarkRow", [&] {
    if (RowIndex <= 0 || RowIndex > store_.rowCount) throw static_cast<HRESULT>(E_INVALIDARG);
    store_.SetMark(RowIndex, GetRowMarkValue(RowIndex));
  });
}

HRESULT IHVLateLoaderImplEx::UnmarkRow(LONG RowIndex) {
  return Member("UnmarkRow", [&] { store_.RemoveMark(RowIndex); });
}

HRESULT IHVLateLoaderImplEx::MarkAllRows() {
  return Member("MarkAllRows", [&] {
    const LONG count = store_.rowCount;
    // Makes no turn while rowCount is -1.
    for (LONG row = 1; row <= count; ++row) MarkRow(row);
  });
}

HRESULT IHVLateLoaderImplEx::UnmarkAllRows() {
  return Member("UnmarkAllRows", [&] { store_.RemoveAllMarks(); });
}

HRESULT IHVLateLoaderImplEx::get_IsRowMarked(LONG RowIndex, VARIANT_BOOL* pVal) {
  return Member("get_IsRowMarked", [&] {
    if (pVal == nullptr) throw static_cast<HRESULT>(E_POINTER);
    *pVal = store_.marks.count(RowIndex) ? VARIANT_TRUE : VARIANT_FALSE;
  });
}

HRESULT IHVLateLoaderImplEx::get_MarkedRowCount(LONG* pVal) {
  return Member("get_MarkedRowCount", [&] {
    if (pVal == nullptr) throw static_cast<HRESULT>(E_POINTER);
    *pVal = static_cast<LONG>(store_.marks.size());
  });
}

HRESULT IHVLateLoaderImplEx::get_FirstMarkedRow(LONG* pVal) {
  return Member("get_FirstMarkedRow", [&] {
    if (pVal == nullptr) throw static_cast<HRESULT>(E_POINTER);
    store_.RestartMarks();
    *pVal = store_.NextMark();
  });
}

HRESULT IHVLateLoaderImplEx::get_NextMarkedRow(LONG* pVal) {
  return Member("get_NextMarkedRow", [&] {
    if (pVal == nullptr) throw static_cast<HRESULT>(E_POINTER);
    *pVal = store_.NextMark();
  });
}

}  // namespace repoclient
