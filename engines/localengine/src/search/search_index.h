// The full-text index and the running of a search over it.
//
// The index (store.h: search_rows, search_index, search_terms) holds every
// entry's name, every field value and every page text as rows of text;
// the triggers of the schema keep names and field values, IndexPageText
// keeps a page's text, each in the transaction of its change; a page
// copied or moved takes its text's rows along (CopyPageText, MovePageText).
// Words are split and folded by the index's own tokenizer (SplitWords,
// search_parser.h), in the index, in commands and in the hit marking.
//
// A search (RunSearch) finds the entries its command names and counts
// their hits (the words of the command, outside NOT, in each found entry's
// texts) from the index's own word positions, without reading a text: a
// command of words, phrases and field words joined by AND and OR takes one
// pass over the texts that hold one of its words, any other command a
// statement for the entries and that pass for the counts.  A document's
// hits are marked when first asked for (MarkHits), with their place: the
// page, the offset and length in the page text (UTF-16 units, as clients
// count), and the number of the page word that holds it (the words of
// the page-text rule, hv::IsPageWordCharacter in hvwchar.h, which the
// page's word locations follow), which gives its rectangle.
//
// Bounds: kMaxResults entries and kMaxHits hits in all (the rest is left
// out and `truncated` set), kMaxHitsPerEntry per entry, the time the
// caller gives; a cancel flag is heeded between entries and inside the
// statement.
//
// Thread safety: each function works on the connection it is given, under
// that connection's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search_parser.h"

struct sqlite3;

namespace localengine {
class Store;
struct ContentRecord;
struct Trustee;
}

namespace localengine::search {

inline constexpr size_t kMaxResults = 100000;
inline constexpr size_t kMaxHits = 1000000;
inline constexpr size_t kMaxHitsPerEntry = 10000;
// The most words one fuzzy word stands for.
inline constexpr size_t kMaxFuzzyTerms = 64;
// The most entries the one-pass search keeps while it reads the texts
// (past that the command's statement finds the entries).
inline constexpr size_t kMostEntriesMet = 4 * kMaxResults;

// The page's text changed (text: the new body, UTF-16LE, none when the
// text was removed): its rows in the index follow.  Run in the change's
// transaction.
void IndexPageText(sqlite3* db, const Store& store, int64_t entry, int64_t page,
                   const std::optional<ContentRecord>& text);

// The page `from`'s text rows given to page `to` of document `entry` as
// well (a copied page), or moved to document `entry` with the page (a
// moved page).  Run in the change's transaction.
void CopyPageText(sqlite3* db, int64_t from, int64_t entry, int64_t to);
void MovePageText(sqlite3* db, int64_t page, int64_t entry);

// A stored page text (UTF-16, little-endian unless a big-endian
// byte-order mark says otherwise) without its byte-order mark: the mark
// is no part of the text.
std::wstring PageText(std::string_view stored);

struct Fuzzy {
  int mode = 0;     // 0 exact, 1 by percentage, 2 by letter count
  int percent = 100;  // mode 1: how much of a word must agree
  int letters = 0;  // mode 2: how many letters may differ
};

struct Hit {
  int64_t row = 0;      // the search_rows row
  int32_t page = 0;     // the page's number (1..n); 0 for a name or field value
  int64_t field = 0;    // the field of a field value's hit
  int32_t offset = 0;   // in the text, UTF-16 units
  int32_t length = 0;
  int32_t word = -1;    // the word's number on the page (from 0)
};

struct Found {
  int64_t entry = 0;
  int type = 0;  // the entry's type (-2 document, -1 shortcut, 0 folder, 1 series)
  std::string name;
  bool hasFile = false;  // it had an electronic file when the search ran
  int32_t hitCount = 0;  // its hits, counted when the search ran
  bool marked = false;   // `hits` made (MarkHits)
  std::vector<Hit> hits;  // in the order of its pages, at most hitCount
};

// What the marking of a document's hits needs of its search.
struct Marking;

struct Outcome {
  std::vector<Found> found;  // in the order of their ids
  size_t hits = 0;
  bool truncated = false;
  std::shared_ptr<const Marking> marking;
};

struct RunLimits {
  std::chrono::steady_clock::time_point deadline;
  const std::atomic<bool>* cancel = nullptr;
  // Percent done, as the run goes.
  std::function<void(int)> progress;
  // Who searches: the results are the entries this caller may list
  // (MayListEntry, visibility.h); none: every entry.
  const Trustee* caller = nullptr;
};

// Why a run stopped short.
class SearchStopped : public std::runtime_error {
 public:
  enum class Why { kCancelled, kTime };
  explicit SearchStopped(Why why)
      : std::runtime_error(why == Why::kCancelled ? "cancelled" : "the search ran longer than its time"), why(why) {}
  Why why;
};

// Runs `command` in `repository` on `db` (the reading connection).
// Throws SearchStopped, StoreError.
Outcome RunSearch(sqlite3* db, int64_t repository, const SearchNode& command, const Fuzzy& fuzzy,
                  bool includeShortcuts, const RunLimits& limits);

// Marks the hits of `found`, a document of `outcome`, in its texts as
// they are now on `db` (once: later calls keep what the first made).
// Throws StoreError.
void MarkHits(sqlite3* db, const Outcome& outcome, Found& found);

// The edit distance of two words, or a value above `most` once it is
// certain to exceed it.
size_t EditDistance(const std::string& a, const std::string& b, size_t most);

// The line of `text` around byte `offset`: its start and end (bytes),
// at most `most` bytes on each side of the hit.
std::pair<size_t, size_t> LineAround(const std::string& text, size_t offset, size_t length, size_t most);
// The UTF-16 length of UTF-8 bytes.
int32_t Utf16Units(std::string_view utf8);
// The byte offset of a UTF-16 offset in UTF-8 text.
size_t ByteOffset(std::string_view utf8, int32_t units);

}  // namespace localengine::search
