// The row cache of both variants over listings that record their window
// requests: what a preload asks for, what trimming keeps, and the marks.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "listing/row_cache.h"
#include "wire/lst_writer.h"

namespace repoclient {
namespace {

using Range = std::pair<LONG, LONG>;  // first row, last row (inclusive)

// Rows from..to.
std::vector<LONG> Span(LONG from, LONG to) {
  // Both ends are included, so Span(5, 7) is 5, 6, 7.
  std::vector<LONG> out;
  for (LONG i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// Gives the row numbers in the map's order. The tests compare them with ascending lists, so the
// rows have to be kept sorted by number.
template <class Map>
std::vector<LONG> Keys(const Map& rows) {
  std::vector<LONG> out;
  for (const auto& [key, row] : rows) out.push_back(key);
  return out;
}

// Neither sorts nor drops duplicates: the lower rows must be passed first for the result to match
// Keys.
std::vector<LONG> Join(std::vector<LONG> a, const std::vector<LONG>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A plain listing of `total` rows whose row i holds VT_I4 i.
class PlainListing : public IHVLateLoaderImpl {
 public:
  explicit PlainListing(LONG total) : total_(total) {}
  GUID GetInterfaceId() override { return IID_IHVListing; }
  CComPtr<IDispatch> GetSelfDispatch() override { return nullptr; }

  // `first` counts from 0 here and the cache keys from 1, hence the `first + 1` in both places.
  // `rs` and `rc` are handed on to TrimCache untouched.
  void StoreRowData(const VARIANT& rows, LONG first, LONG rs, LONG rc) override {
    LONG upper = -1;
    SafeArrayGetUBound(rows.parray, 1, &upper);
    // Trimming comes before storing, so room is made among the old rows and the new block is not
    // thinned out by its own arrival.
    TrimCache(first + 1, upper + 1, rs, rc);
    for (LONG i = 0; i <= upper; ++i) {
      CComVariant v;
      // Copies the element into `v`, which frees its copy at the end of the turn; the array keeps
      // its own.
      SafeArrayGetElement(rows.parray, &i, &v);
      cache().rows.insert_or_assign(first + 1 + i, v);
    }
  }
  LONG GetRowMarkValue(LONG) override { return 0; }
  void GetInitialRowData(LONG rows, SAFEARRAY** out) override {
    // The total is set even when no rows are asked for, so Initialize(0) makes the listing usable
    // without caching a row. This first load is not recorded in `requests`.
    SetRowCount(total_);
    *out = rows > 0 ? Make(1, std::min(rows, total_)) : nullptr;
  }
  void GetMoreRowData(LONG first, LONG count, SAFEARRAY** out) override {
    // Records the window as first and last row: row 51 with a count of 89 becomes {51, 139}.
    requests.emplace_back(first, first + count - 1);
    *out = Make(first, count);
  }
  void Fill(const std::vector<LONG>& numbers) {
    for (LONG n : numbers) cache().rows.insert_or_assign(n, CComVariant(n));
  }

  std::vector<Range> requests;

 private:
  static SAFEARRAY* Make(LONG first, LONG count) {
    // The array starts at 0, so element i holds the number of row first + i. SafeArrayPutElement
    // stores a copy, which is why `v` may go out of scope.
    SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(count));
    for (LONG i = 0; i < count; ++i) {
      CComVariant v(first + i);
      SafeArrayPutElement(a, &i, &v);
    }
    return a;
  }
  LONG total_;
};

// An entry-listing cache of `total` rows, each one cell holding its number.
class ExListing : public IHVLateLoaderImplEx {
 public:
  explicit ExListing(LONG total) : total_(total) {}
  GUID GetInterfaceId() override { return IID_IHVObjectListing; }
  CComPtr<IDispatch> GetSelfDispatch() override { return nullptr; }
  // Ten times the row, so a test can tell a stored mark value from the row number itself.
  LONG GetRowMarkValue(LONG row) override { return row * 10; }
  void GetInitialRowData(LONG rows, std::vector<ListingRow>& out) override {
    SetRowCount(total_);
    Make(1, std::min(rows, total_), out);
  }
  void GetMoreRowData(LONG first, LONG count, std::vector<ListingRow>& out) override {
    requests.emplace_back(first, first + count - 1);
    // Ends the reply at `served_`. Past it the count turns negative, for instance 700 - 800 + 1 =
    // -99 for a window from row 800, and Make then adds no rows.
    Make(first, std::min(count, served_ - first + 1), out);
  }
  void Fill(const std::vector<LONG>& numbers) {
    // Empty rows will do, as the preload test looks at which numbers are cached and does not read
    // a cell.
    for (LONG n : numbers) cache().rows.insert_or_assign(n, ListingRow{});
  }
  // Rows past this number are not served (a server that ends early).
  LONG served_ = 1 << 30;
  std::vector<Range> requests;

 private:
  // The rows as the reply a server would send: one kept block.
  static void Make(LONG first, LONG count, std::vector<ListingRow>& out) {
    // Writes the rows in the wire format and reads them back, so cells come through the same
    // reader as a reply.
    wireformat::LstWriter w;
    w.AddColumn(1);
    for (LONG i = 0; i < count; ++i) {
      w.BeginRow();
      w.Int32(first + i);
    }
    auto body = std::make_shared<std::string>(w.Finish());
    auto block = std::make_shared<ListingRowBlock>();
    block->reply = std::make_shared<EntryListReader>();
    // The shared pointer is passed along with the address into it, so the reader can hold on to
    // the bytes after this function returns.
    block->reply->LoadKept(body, body->data(), body->size());
    block->replyColumns = {0};
    // The rows share one block, and each carries its index in it.
    for (LONG i = 0; i < count; ++i) out.push_back(ListingRow{block, static_cast<uint32_t>(i)});
  }
  LONG total_;
};

TEST(RowCacheTest, PreloadAsksForWhatIsMissing) {
  // `plain` and `ex` are the windows the two variants must request. With rows 151 on cached, 120
  // to 219 lacks just 120 to 150; the entry variant reaches back to 51 to make up 100 rows. With 1
  // to 50 cached it cannot grow back, so both ask for 51 to 139.
  struct Case {
    const char* name;
    std::vector<LONG> cached;
    LONG first, count;
    std::vector<Range> plain, ex;
  };
  const Case cases[] = {
      {"short request raised to the minimum", {}, 1, 5, {{1, 100}}, {{1, 100}}},
      // Cut at the end; the entry cache then grows back to the asked count.
      {"cut at the end of the listing", {}, 2450, 500, {{2450, 2500}}, {{2001, 2500}}},
      {"front already cached", Span(1, 50), 40, 100, {{51, 139}}, {{51, 139}}},
      // The entry cache grows the batch back over missing rows.
      {"back already cached", Span(151, 300), 120, 100, {{120, 150}}, {{51, 150}}},
      {"all cached", Span(1, 200), 10, 50, {}, {}},
      {"chunked by the request limit", {}, 1, 2500, {{1, 1000}, {1001, 2000}, {2001, 2500}},
       {{1, 1000}, {1001, 2000}, {2001, 2500}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LONG total = 2500;
    PlainListing plain(total);
    // Sets the total directly instead of through Initialize, so the cache holds exactly the rows
    // of the case.
    plain.SetRowCount(total);
    // Above the total of 2500, so trimming does not take away rows and change what is missing.
    plain.cache().cacheLimit = 5000;
    plain.Fill(c.cached);
    EXPECT_EQ(plain.PreloadData(c.first, c.count), S_OK);
    EXPECT_EQ(plain.requests, c.plain);
    ExListing ex(total);
    ex.SetRowCount(total);
    ex.cache().cacheLimit = 5000;
    ex.Fill(c.cached);
    EXPECT_EQ(ex.PreloadData(c.first, c.count), S_OK);
    EXPECT_EQ(ex.requests, c.ex);
  }
}

TEST(RowCacheTest, BadRangesAreRefused) {
  PlainListing plain(500);
  ExListing ex(500);
  // Before the first request every row is out of range.
  EXPECT_EQ(plain.PreloadData(1, 10), E_INVALIDARG);
  EXPECT_EQ(ex.PreloadData(1, 10), E_INVALIDARG);
  // Learns the total of 500 and caches no rows, so from here on a refusal is due to the range
  // alone.
  ASSERT_EQ(plain.Initialize(0), S_OK);
  ASSERT_EQ(ex.Initialize(0), S_OK);
  for (auto [first, count] : {Range{0, 10}, Range{501, 10}, Range{-3, 0}}) {
    EXPECT_EQ(plain.PreloadData(first, count), E_INVALIDARG) << first;
    EXPECT_EQ(ex.PreloadData(first, count), E_INVALIDARG) << first;
  }
  // The range is checked before the listing is asked for rows.
  EXPECT_TRUE(plain.requests.empty());
  EXPECT_TRUE(ex.requests.empty());
}

TEST(RowCacheTest, TrimKeepsRowsNearTheWindow) {
  // In the first case the one row asked for is raised to a block of 100, 1001 to 1100. With 1000
  // rows cached and a limit of 1000, 100 must go: 1 to 100. In the second, 2001 to 2500 lies
  // slightly farther from the window than 1 to 500 and goes whole, though dropping 100 rows would
  // have met the limit.
  struct Case {
    const char* name;
    LONG limit;
    std::vector<LONG> cached;
    LONG first, count;
    std::vector<LONG> after;
  };
  const Case cases[] = {
      {"rows below the window go lowest first", 1000, Span(1, 1000), 1001, 1, Span(101, 1100)},
      {"a distant run goes whole", 1000, Join(Span(1, 500), Span(2001, 2500)), 1200, 100,
       Join(Span(1, 500), Span(1200, 1299))},
      {"a block above the limit empties the cache", 50, Span(1, 40), 200, 100, Span(200, 299)},
      {"rows above the window go highest first", 300, Span(400, 700), 300, 100, Join(Span(300, 399), Span(400, 599))},
      // Scrolling back a full cache's worth: the block alone stays.
      {"a full cache above the window goes whole", 100, Span(201, 300), 101, 100, Span(101, 200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainListing plain(3000);
    plain.SetRowCount(3000);
    // The limit does not cut the block itself: with 50, the 100 rows just loaded stay.
    plain.cache().cacheLimit = c.limit;
    plain.Fill(c.cached);
    ASSERT_EQ(plain.PreloadData(c.first, c.count), S_OK);
    EXPECT_EQ(Keys(plain.cache().rows), c.after);
  }
}

TEST(RowCacheTest, BlocksStoreOverEveryLayout) {
  // Each row holds its number times 10 plus the block it came from (1 for
  // the rows cached first, 2 for the block stored).
  struct Case {
    const char* name;
    std::vector<LONG> cached;
    LONG first, count;
    std::vector<LONG> after;
  };
  const Case cases[] = {
      {"into an empty cache", {}, 5, 3, Span(5, 7)},
      {"after the rows", Span(1, 4), 5, 3, Span(1, 7)},
      {"before the rows", Span(10, 12), 5, 3, Join(Span(5, 7), Span(10, 12))},
      {"into a gap", Join(Span(1, 2), Span(20, 21)), 5, 3, Join(Join(Span(1, 2), Span(5, 7)), Span(20, 21))},
      {"over part of the rows", Span(6, 9), 5, 3, Span(5, 9)},
      {"over all of its rows", Span(1, 9), 5, 3, Span(1, 9)},
      {"over rows with gaps", {2, 5, 7, 9}, 4, 5, {2, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tests the store without a listing around it. PutRows takes the number of the first row
    // counted from 1, the same as the keys.
    RowStore<LONG> store;
    for (LONG n : c.cached) store.rows.insert_or_assign(n, n * 10 + 1);
    std::vector<LONG> block;
    for (LONG i = 0; i < c.count; ++i) block.push_back((c.first + i) * 10 + 2);
    // The block is moved away here, so the checks below use the case's first and count.
    store.PutRows(c.first, std::move(block));
    EXPECT_EQ(Keys(store.rows), c.after);
    // Runs past the highest row in the table, 21, so a row stored where none belongs is noticed
    // too.
    for (LONG n = 0; n <= 25; ++n) {
      const bool inBlock = n >= c.first && n < c.first + c.count;
      const bool wasCached = std::find(c.cached.begin(), c.cached.end(), n) != c.cached.end();
      auto it = store.rows.find(n);
      ASSERT_EQ(it != store.rows.end(), inBlock || wasCached) << n;
      if (it != store.rows.end()) {
        // Row 5 cached first holds 51 and from the block 52, so this tells whether the block
        // replaced the old rows and left the others as they were.
        EXPECT_EQ(it->second, n * 10 + (inBlock ? 2 : 1)) << n;
      }
    }
  }
}

TEST(RowCacheTest, CacheLimitRulesDifferByVariant) {
  PlainListing plain(10);
  ExListing ex(10);
  EXPECT_EQ(plain.put_CacheLimit(0), E_INVALIDARG);
  // The entry variant takes 0 as a request for its default, which reads back as 1000; the plain
  // one refuses it.
  EXPECT_EQ(ex.put_CacheLimit(0), S_OK);
  LONG limit = 0;
  ex.get_CacheLimit(&limit);
  EXPECT_EQ(limit, 1000);
  // Starts at a value the call would not give, so the 0 has to be written by get_RowCount.
  LONG count = -5;
  ex.get_RowCount(&count);
  EXPECT_EQ(count, 0);  // not learned yet
}

TEST(RowCacheTest, MarksIterateInOrderAndSurviveReloads) {
  ExListing ex(10);
  ASSERT_EQ(ex.Initialize(10), S_OK);
  EXPECT_EQ(ex.MarkRow(0), E_INVALIDARG);
  EXPECT_EQ(ex.MarkRow(11), E_INVALIDARG);
  // Marking a row out of range is an error, but unmarking one is accepted and changes nothing.
  EXPECT_EQ(ex.UnmarkRow(11), S_OK);
  // Marked out of order, so 3, 7, 9 below shows that iteration follows the row numbers, not the
  // order of marking.
  for (LONG row : {9, 3, 7}) ASSERT_EQ(ex.MarkRow(row), S_OK);
  LONG row = 0;
  ex.get_FirstMarkedRow(&row);
  EXPECT_EQ(row, 3);
  ex.UnmarkRow(7);  // the mark under the position: the next one follows
  ex.get_NextMarkedRow(&row);
  EXPECT_EQ(row, 9);
  // 0 means there are no more marks, and asking again past the end keeps giving 0.
  ex.get_NextMarkedRow(&row);
  EXPECT_EQ(row, 0);
  ex.get_NextMarkedRow(&row);
  EXPECT_EQ(row, 0);
  // The value comes from GetRowMarkValue at the time of marking: row 9 gives 90.
  EXPECT_EQ(ex.cache().marks.at(9), 90);
  // Clearing drops the cached rows but not the marks: 3 and 9 are both still there, though just
  // five rows are loaded again and 9 is not among them.
  ex.ClearCache();
  ex.Initialize(5);
  LONG marked = 0;
  ex.get_MarkedRowCount(&marked);
  EXPECT_EQ(marked, 2);
  ex.get_FirstMarkedRow(&row);
  // The position was on row 3 when the marks went; the next step must report the end, not a row
  // that is no longer marked.
  ex.UnmarkAllRows();
  ex.get_NextMarkedRow(&row);
  EXPECT_EQ(row, 0);
}

TEST(RowCacheTest, CachedRowLoadsAroundAMiss) {
  ExListing ex(1000);
  ASSERT_EQ(ex.Initialize(10), S_OK);
  // The caller holds the lock across GetCachedRow and the reading of the cell, so the row stays in
  // place while it is used.
  std::lock_guard hold(ex.CacheLock());
  PropVal cell;
  // Rows 1 to 10 are cached, so this misses and loads 200 rows starting 100 before the one asked
  // for: 400 to 599. Neighbours on both sides are then there for the next reads.
  ex.GetCachedRow(500).Cell(0, cell);
  EXPECT_EQ(cell.value.lVal, 500);
  EXPECT_EQ(ex.requests, (std::vector<Range>{{400, 599}}));
  try {
    ex.GetCachedRow(0);
    ADD_FAILURE();
  } catch (const RowCacheException& e) {
    EXPECT_EQ(e.kind, RowCacheException::kOutOfRange);
    EXPECT_EQ(e.ToHresult(), E_INVALIDARG);
  }
  // Row 900 is within the counted 1000, so it passes the range check, but the load brings nothing
  // for it. That is kMissing with E_UNEXPECTED, kept apart from the caller's error of asking for
  // row 0.
  ex.served_ = 700;  // the server brings fewer rows than it counts
  try {
    ex.GetCachedRow(900);
    ADD_FAILURE();
  } catch (const RowCacheException& e) {
    EXPECT_EQ(e.kind, RowCacheException::kMissing);
    EXPECT_EQ(e.ToHresult(), E_UNEXPECTED);
  }
}

}  // namespace
}  // namespace repoclient
