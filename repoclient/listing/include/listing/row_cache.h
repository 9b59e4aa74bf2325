// The row cache every listing of the library stands on: a numbered list of
// rows (1-based) of which only a bounded window is held, loaded from the
// server in bounded batches, trimmed around the caller's position, with a
// set of marked rows and an iteration over them.  It implements the
// IHVListing members for the listing classes.
//
// Two variants, mix-in bases of the listing COM classes:
//   IHVLateLoaderImpl    a row is one VARIANT; fetched rows arrive as a
//                        SAFEARRAY that the subclass stores itself
//                        (StoreRowData).  Used by listings whose rows are
//                        plain values (persistent locks, context hits, the
//                        recycle bin).
//   IHVLateLoaderImplEx  a row is a row of a listing reply kept as its
//                        bytes (ListingRow), its cells made when read;
//                        fetched rows arrive as a vector of rows; a row read that misses
//                        the cache loads the rows around it (GetCachedRow).
//                        Used by the entry listings.
//
// A subclass supplies GetInitialRowData (the first request, which sets the
// row count), GetMoreRowData (a later window) and GetRowMarkValue; the
// listing COM class routes its IHVListing members here with
// HV_LISTING_MEMBERS(Base) inside its class body.
//
// Limits: CacheLimit rows cached (1000), MaxRowsPerRequest rows per server
// request (1000), MinPreload rows at least per preload (100).  A subclass
// may change them in its constructor.
//
// Failures: the IHVListing members report thrown HRESULTs and standard
// exceptions through the object base's error object (the class's
// GetInterfaceId) and return the code.  Out-of-range rows give
// E_INVALIDARG.
//
// Thread safety: one recursive lock per listing (CacheLock) guards rows,
// marks and counts.  The plain variant lets go of its own hold while a
// server request of PreloadData runs (a caller that already held the lock
// keeps it); the Ex variant holds it across requests.
#pragma once

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "atlbase.h"
#include "oaidl.h"
#include "wire/entry_list_reader.h"
#include "protocol/object_base.h"
#include "wire/prop_val.h"

namespace repoclient {

// The cached rows by number: one array sorted by row number.  A window is
// stored and trimmed as a run, so the rows of a cache live side by side
// and need no allocation each; a lookup is a step when the cached rows are
// one run (the common case) and a binary search otherwise.  Iterators and
// references go stale at the next store or erase (a fetch may trim any
// row anyway, so no one keeps them across one).
template <class Row>
class RowMap {
 public:
  using value_type = std::pair<LONG, Row>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator begin() { return rows_.begin(); }
  iterator end() { return rows_.end(); }
  const_iterator begin() const { return rows_.begin(); }
  const_iterator end() const { return rows_.end(); }
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  void clear() { rows_.clear(); }

  iterator lower_bound(LONG key) { return rows_.begin() + static_cast<ptrdiff_t>(LowerIndex(key)); }
  iterator find(LONG key) { return rows_.begin() + static_cast<ptrdiff_t>(FindIndex(key)); }
  const_iterator find(LONG key) const { return rows_.begin() + static_cast<ptrdiff_t>(FindIndex(key)); }
  size_t count(LONG key) const { return FindIndex(key) != rows_.size() ? 1 : 0; }
  iterator erase(const_iterator at) { return rows_.erase(at); }
  iterator erase(const_iterator first, const_iterator last) { return rows_.erase(first, last); }

  template <class R>
  void insert_or_assign(LONG key, R&& row) {
    const size_t at = LowerIndex(key);
    if (at != rows_.size() && rows_[at].first == key) {
      rows_[at].second = std::forward<R>(row);
    } else {
      rows_.emplace(rows_.begin() + static_cast<ptrdiff_t>(at), key, std::forward<R>(row));
    }
  }

  // Puts the block's rows under first, first + 1, ... in one step,
  // replacing the rows already there.
  void PutBlock(LONG first, std::vector<Row>&& block) {
    if (block.empty()) return;
    const long long last = static_cast<long long>(first) + static_cast<long long>(block.size()) - 1;
    const size_t from = LowerIndex(first);
    size_t to = from;
    while (to != rows_.size() && rows_[to].first <= last) ++to;
    if (to - from == block.size()) {
      // Every row of the block is cached already: replaced in place.
      for (size_t i = 0; i < block.size(); ++i) rows_[from + i].second = std::move(block[i]);
      return;
    }
    rows_.erase(rows_.begin() + static_cast<ptrdiff_t>(from), rows_.begin() + static_cast<ptrdiff_t>(to));
    LONG number = first;
    if (from == rows_.size()) {
      // After every cached row (scrolling forward): appended as they come.
      rows_.reserve(rows_.size() + block.size());
      for (Row& row : block) rows_.emplace_back(number++, std::move(row));
      return;
    }
    std::vector<value_type> placed;
    placed.reserve(block.size());
    for (Row& row : block) placed.emplace_back(number++, std::move(row));
    rows_.insert(rows_.begin() + static_cast<ptrdiff_t>(from), std::make_move_iterator(placed.begin()),
                 std::make_move_iterator(placed.end()));
  }

 private:
  // The index of the first row numbered key or higher.
  size_t LowerIndex(LONG key) const {
    if (rows_.empty() || key <= rows_.front().first) return 0;
    if (key > rows_.back().first) return rows_.size();
    // One run: the row's place is its distance from the first.
    const long long offset = static_cast<long long>(key) - rows_.front().first;
    if (static_cast<long long>(rows_.back().first) - rows_.front().first + 1 == static_cast<long long>(rows_.size()))
      return static_cast<size_t>(offset);
    return static_cast<size_t>(
        std::lower_bound(rows_.begin(), rows_.end(), key, [](const value_type& r, LONG k) { return r.first < k; }) -
        rows_.begin());
  }
  size_t FindIndex(LONG key) const {
    const size_t at = LowerIndex(key);
    return at != rows_.size() && rows_[at].first == key ? at : rows_.size();
  }

  std::vector<value_type> rows_;
};

// The rows, marks and limits of one cache, and the two rules shared by
// both variants: which part of a requested range still has to be fetched
// (AdjustLoadRange) and which cached rows make room for a new block
// (TrimCache).
template <class Row>
struct RowStore {
  LONG rowCount = 0;
  LONG cacheLimit = 1000;
  RowMap<Row> rows;
  std::map<LONG, LONG> marks;
  std::map<LONG, LONG>::iterator markPosition = marks.end();

  bool IsCached(LONG row) const { return rows.count(row) != 0; }

  // Narrows [start, start + count) to the rows still missing; false when
  // nothing is left.  growBack: the batch also grows back towards the
  // front over missing rows until it again holds the requested count.
  // A start outside 1..rowCount or a negative count throws E_INVALIDARG.
  bool AdjustLoadRange(LONG& start, LONG& count, bool growBack) const {
    if (count == 0) return false;
    if (start < 1 || start > rowCount || count < 0) throw static_cast<HRESULT>(E_INVALIDARG);
    const LONG requested = count;
    if (static_cast<long long>(start) + count - 1 > rowCount) count = rowCount - start + 1;
    while (IsCached(start)) {
      ++start;
      if (--count == 0) return false;
    }
    while (IsCached(start + count - 1)) {
      if (--count == 0) return false;
    }
    if (growBack) {
      while (start > 1 && count < requested && !IsCached(start - 1)) {
        --start;
        ++count;
      }
    }
    return true;
  }

  // Makes room for the block of n rows from row a that is about to be
  // stored, for the requested window [rs, rs + rc) (0 stands for the block
  // itself).  Rows in runs touching the window stay longest; whole runs
  // away from it go first, then rows below the window start from the
  // lowest up, then rows above it from the highest down.
  void TrimCache(LONG a, LONG n, LONG rs, LONG rc) {
    const LONG limit = cacheLimit;
    if (n > limit) {
      rows.clear();
      return;
    }
    if (static_cast<long long>(rows.size()) + n <= limit) return;
    if (rs == 0) rs = a;
    if (rc == 0) rc = n;
    long long excess = static_cast<long long>(rows.size()) + n - limit;
    // C: the first row of the run that reaches the window; D: the first
    // row of the first run beyond it.  Keys, so that drops cannot leave a
    // dangling position.
    bool cAtEnd = false, dAtEnd = true;
    LONG cKey = rows.begin()->first, dKey = 0;
    for (auto it = rows.begin(); it != rows.end();) {
      const LONG x = it->first;
      if (x >= a && static_cast<long long>(x) <= static_cast<long long>(a) + n - 1) --excess;
      auto next = std::next(it);
      if (next == rows.end() || next->first != x + 1) {
        if (static_cast<long long>(x) < static_cast<long long>(rs) - 1) {
          cAtEnd = next == rows.end();
          if (!cAtEnd) cKey = next->first;
        }
        if (next == rows.end() || static_cast<long long>(next->first) > static_cast<long long>(rs) + rc + 1) {
          dAtEnd = next == rows.end();
          if (!dAtEnd) dKey = next->first;
          break;
        }
      }
      it = next;
    }
    if (excess <= 0) return;
    if (cAtEnd || cKey < rs) {
      auto c = cAtEnd ? rows.end() : rows.lower_bound(cKey);
      excess -= std::distance(rows.begin(), c);
      rows.erase(rows.begin(), c);
    }
    if (!dAtEnd) {
      auto d = rows.lower_bound(dKey);
      excess -= std::distance(d, rows.end());
      rows.erase(d, rows.end());
    }
    if (excess <= 0 || rows.empty()) return;
    // Front trim: from C (or, when C went with the far run, the lowest
    // row) upwards over rows below the window start.
    auto walk = cAtEnd ? rows.end() : rows.lower_bound(cKey);
    if (walk == rows.end() && !cAtEnd) walk = rows.begin();
    while (walk != rows.end() && walk->first < rs && excess > 0) {
      ++walk;
      --excess;
    }
    rows.erase(rows.begin(), walk);
    if (excess <= 0 || rows.empty()) return;
    // Back trim: from the highest row down over rows above the window
    // start, down to the lowest row at most (the new block must fit).
    while (excess > 0 && !rows.empty()) {
      auto last = std::prev(rows.end());
      if (last->first <= rs) break;
      rows.erase(last);
      --excess;
    }
  }

  // Puts rows under first, first + 1, ... (replacing rows already there).
  void PutRows(LONG first, std::vector<Row>&& block) { rows.PutBlock(first, std::move(block)); }

  // Marks.
  void SetMark(LONG row, LONG value) { marks.insert_or_assign(row, value); }
  void RemoveMark(LONG row) {
    auto it = marks.find(row);
    if (it == marks.end()) return;
    if (markPosition == it) ++markPosition;
    marks.erase(it);
  }
  void RemoveAllMarks() {
    marks.clear();
    markPosition = marks.end();
  }
  LONG NextMark() {
    if (markPosition == marks.end()) return 0;
    return (markPosition++)->first;
  }
  void RestartMarks() { markPosition = marks.begin(); }

  RowStore() = default;
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;
};

// The IHVListing members as each variant declares them.
#define HV_ROW_CACHE_MEMBERS                                  \
  HRESULT get_RowCount(LONG* pVal);                           \
  HRESULT PreloadData(LONG FirstRowIndex, LONG RowsToPreload); \
  HRESULT ClearCache();                                       \
  HRESULT get_CacheLimit(LONG* pVal);                         \
  HRESULT put_CacheLimit(LONG newVal);                        \
  HRESULT Initialize(LONG RowsToPreload);                     \
  HRESULT get_IsRowLoaded(LONG RowIndex, VARIANT_BOOL* pVal); \
  HRESULT MarkRow(LONG RowIndex);                             \
  HRESULT UnmarkRow(LONG RowIndex);                           \
  HRESULT MarkAllRows();                                      \
  HRESULT UnmarkAllRows();                                    \
  HRESULT get_IsRowMarked(LONG RowIndex, VARIANT_BOOL* pVal); \
  HRESULT get_MarkedRowCount(LONG* pVal);                     \
  HRESULT get_FirstMarkedRow(LONG* pVal);                     \
  HRESULT get_NextMarkedRow(LONG* pVal);

// One window of a listing of plain rows: "XREPORT" ("GET" when the library
// speaks XML only) on `path` with the query "sid" (when not empty),
// "sort", "order", "offset" and "count".  The reply must be an "HV:col"
// (else 0x8004030D); its rows are returned (they live in context.tree) and
// its header records are left in `headers`.  Failures are thrown.
const PropVal::List& RequestListingWindow(IHVObjectImpl& listing, const wchar_t* path, const std::wstring& sid,
                                          const wchar_t* sortKey, bool ascending, LONG offset, LONG count,
                                          PropVal::List& headers, RequestContext& context);

// The plain variant.
class IHVLateLoaderImpl : public virtual IHVObjectImpl {
 public:
  ~IHVLateLoaderImpl() override;

  // ---- supplied by the subclass ----
  // Stores the rows of `rows` (an array VARIANT): calls TrimCache(first + 1,
  // rows in the array, requestedStart, requestedCount) and then puts each
  // row under first + 1, first + 2, ... into cache().rows.
  virtual void StoreRowData(const VARIANT& rows, LONG zeroBasedFirst, LONG requestedStart, LONG requestedCount) = 0;
  virtual LONG GetRowMarkValue(LONG row) = 0;
  // The first request: sets the row count and hands out the first rows
  // (or null for none).
  virtual void GetInitialRowData(LONG rowsToPreload, SAFEARRAY** rows) = 0;
  // A later window; a null array fails the preload.  Failures are thrown.
  virtual void GetMoreRowData(LONG firstRow, LONG count, SAFEARRAY** rows) = 0;

  // ---- for subclasses ----
  virtual void TrimCache(LONG firstRow, LONG count, LONG requestedStart, LONG requestedCount) {
    store_.TrimCache(firstRow, count, requestedStart, requestedCount);
  }
  virtual bool AdjustLoadRange(LONG& start, LONG& count) { return store_.AdjustLoadRange(start, count, false); }
  // StoreRowData for rows of plain values: `rows` holds a two-dimensional
  // array (values by rows); each row is stored as a one-dimensional array
  // VARIANT of its values.  Nothing is stored for an array without rows.
  void StoreValueRows(const VARIANT& rows, LONG zeroBasedFirst, LONG requestedStart, LONG requestedCount);
  // With the lock held: loads the row when it is not cached; a row
  // outside 1..RowCount gives E_INVALIDARG, a row still missing after its
  // preload E_UNEXPECTED (thrown).
  void EnsureRowLoaded(LONG row);
  RowStore<CComVariant>& cache() { return store_; }
  std::recursive_mutex& CacheLock() { return lock_; }
  void SetRowCount(LONG count) { store_.rowCount = count; }
  LONG maxRowsPerRequest = 1000;
  LONG minPreload = 100;

  // ---- IHVListing ----
  HV_ROW_CACHE_MEMBERS

 protected:
  IHVLateLoaderImpl() = default;

 private:
  template <class Body>
  HRESULT Member(const char* name, Body&& body);

  std::recursive_mutex lock_;
  RowStore<CComVariant> store_;
};

// The rows of one listing reply, kept as the reply's bytes, and where each
// of the listing's columns stands among the reply's.
struct ListingRowBlock {
  std::shared_ptr<EntryListReader> reply;  // null: rows without cells
  std::vector<int32_t> replyColumns;       // by the listing's column; -1: not in the reply
};

// One row of an entry listing: a row of a kept reply, its cells made from
// the bytes when they are read.  Rows of one reply share its block.
struct ListingRow {
  std::shared_ptr<ListingRowBlock> block;
  uint32_t index = 0;  // the row's place in the reply

  // Makes `cell`, a record just made (PropVal()), the cell of the
  // listing's column `position` as the reply's record tree would hold it;
  // left empty (id 0, VT_EMPTY) for a column the reply lacks.  The caller
  // holds the cache's lock (the reply's reader is used).
  void Cell(size_t position, PropVal& cell) const;
};

// The failure of a row lookup of the Ex variant.
template <class T, int Tag>
class CacheException : public std::exception {
 public:
  enum Kind : T { kMissing = 0, kLoadFailed = 1, kOutOfRange = 2 };
  CacheException(T kind, T row, T code) : kind(kind), row(row), code(code) {}
  const char* what() const noexcept override { return "Cache exception"; }
  // The code a value member answers with.
  HRESULT ToHresult() const {
    if (kind == kOutOfRange) return E_INVALIDARG;
    if (kind == kLoadFailed && FAILED(static_cast<HRESULT>(code))) return static_cast<HRESULT>(code);
    return E_UNEXPECTED;
  }
  T kind, row, code;
};
using RowCacheException = CacheException<long, 0>;

// The entry-listing variant.
class IHVLateLoaderImplEx : public virtual IHVObjectImpl {
 public:
  ~IHVLateLoaderImplEx() override;

  // ---- supplied by the subclass ----
  virtual LONG GetRowMarkValue(LONG row) = 0;
  virtual void GetInitialRowData(LONG rowsToPreload, std::vector<ListingRow>& rows) = 0;
  virtual void GetMoreRowData(LONG firstRow, LONG count, std::vector<ListingRow>& rows) = 0;

  // ---- for subclasses and the row engine ----
  // The cached row, loaded on demand (the 2 x MinPreload rows from
  // MinPreload before it); the caller holds the lock.  The row stays
  // valid until the next store or trim.  Throws RowCacheException.
  const ListingRow& GetCachedRow(LONG row);
  // Stores a block from `first` on, trimming first.
  void StoreRows(LONG first, std::vector<ListingRow>&& rows);
  RowStore<ListingRow>& cache() { return store_; }
  std::recursive_mutex& CacheLock() { return lock_; }
  // -1 until the first reply.
  LONG KnownRowCount() const { return store_.rowCount; }
  void SetRowCount(LONG count) { store_.rowCount = count; }
  LONG maxRowsPerRequest = 1000;
  LONG minPreload = 100;

  // ---- IHVListing ----
  HV_ROW_CACHE_MEMBERS

 protected:
  IHVLateLoaderImplEx();

 private:
  template <class Body>
  HRESULT Member(const char* name, Body&& body);

  std::recursive_mutex lock_;
  RowStore<ListingRow> store_;
};

}  // namespace repoclient

// The IHVListing members of a listing COM class, routed to its row cache
// base (IHVLateLoaderImpl or IHVLateLoaderImplEx).
#define HV_LISTING_MEMBERS(Base)                                                                              \
  HRESULT get_RowCount(LONG* pVal) override { return Base::get_RowCount(pVal); }                              \
  HRESULT PreloadData(LONG first, LONG count) override { return Base::PreloadData(first, count); }            \
  HRESULT ClearCache() override { return Base::ClearCache(); }                                                \
  HRESULT get_CacheLimit(LONG* pVal) override { return Base::get_CacheLimit(pVal); }                          \
  HRESULT put_CacheLimit(LONG newVal) override { return Base::put_CacheLimit(newVal); }                       \
  HRESULT Initialize(LONG count) override { return Base::Initialize(count); }                                 \
  HRESULT get_IsRowLoaded(LONG row, VARIANT_BOOL* pVal) override { return Base::get_IsRowLoaded(row, pVal); } \
  HRESULT MarkRow(LONG row) override { return Base::MarkRow(row); }                                           \
  HRESULT UnmarkRow(LONG row) override { return Base::UnmarkRow(row); }                                       \
  HRESULT MarkAllRows() override { return Base::MarkAllRows(); }                                              \
  HRESULT UnmarkAllRows() override { return Base::UnmarkAllRows(); }                                          \
  HRESULT get_IsRowMarked(LONG row, VARIANT_BOOL* pVal) override { return Base::get_IsRowMarked(row, pVal); } \
  HRESULT get_MarkedRowCount(LONG* pVal) override { return Base::get_MarkedRowCount(pVal); }                  \
  HRESULT get_FirstMarkedRow(LONG* pVal) override { return Base::get_FirstMarkedRow(pVal); }                  \
  HRESULT get_NextMarkedRow(LONG* pVal) override { return Base::get_NextMarkedRow(pVal); }
