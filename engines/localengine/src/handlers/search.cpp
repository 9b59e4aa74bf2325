// Full-text and field searches (the command language: search/search_parser.h
// and the engine's README, "Search language"; the index:
// search/search_index.h):
//
//   SEARCH /hv/+HV/search/execute      starts the D:searchrequest's
//                                      HV:query (with its fuzzy mode, date
//                                      format and shortcut choice); HV:opinfo
//                                      with the operation's id and its code
//                                      (negative: the command is wrong)
//   GET /hv/+HV/op/<id>                HV:opstatus: code and percent done
//   POST /hv/+HV/cancelop/<id>         stops it; its results are dropped
//   POST /hv/+HV/search/end/<id>       ends it (the id is forgotten)
//   XREPORT /hv/+HV/search/result/<id> the found entries as a listing
//                                      ("HV:browse": columns, sort, window
//                                      "first,end" with the end excluded,
//                                      "0,-1" every row)
//   GET .../search/stats/<id>?docid=   HV:search-stats (docid -1: all)
//   GET .../search/hitcount/<id>?docid= HV:hit-count (docid -1: all)
//   GET|XREPORT .../search/contexthit/<id>?docid=&start=&num=
//                                      HV:context-hits: each hit's line of
//                                      text, its place and page
//   GET .../search/words/<id>?docid=&pagenum=&start=&count=
//                                      HV:word-founds: the hit words of a
//                                      page with their rectangles (the
//                                      page's word locations)
//   GET .../search/wordfoundindex/<id> HV:indexes: where the last single
//                                      word asked for lies in its document
//   GET .../search/prophit/<id>?docid= HV:prop-hits: the fields with hits
//
// An operation runs on a worker of its own (in its start request when the
// client waits for the end), on the store's reading connection, bounded by
// kSearchTime and the index's bounds (search_index.h); a poll waits up to
// the engine's searchPollWait for the end (a search that ends meanwhile is
// answered as finished), then tells its percent.  It belongs to the
// session that started it (another session's requests for its id are told
// it does not exist); a session keeps at most kOperationsPerSession, the
// oldest giving way (stopped first), and those of a session that ended go
// (stopped) when the next search starts.  Ending or cancelling stops a running
// worker and waits for it, and the engine's end stops and waits for every
// one, so nothing runs on after its operation.
// What a search shows passes MayListEntry (search/visibility.h).
//
// Thread safety: the operation table has its own mutex; each operation's
// results are written by its worker before `done` is set under the
// operation's mutex, and read only after.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "../reply_trees.h"
#include "../request_parts.h"
#include "../request_values.h"
#include "../search/search_index.h"
#include "../search/search_parser.h"
#include "../search/visibility.h"
#include "../sqlite_statement.h"
#include "listing.h"
#include "search.h"
#include "localengine/engine.h"
#include "localengine/password.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "wire/column_code_table.h"

namespace localengine {
namespace {

using repoclient::PropVal;

// "The query is not valid: [1]."
constexpr uint32_t kSearchInvalid = 0xC00423BB;
// "Operation cancelled."
constexpr uint32_t kCancelled = 0xC004177A;
// "The operation timed out."
constexpr uint32_t kTimedOut = 0xC00405B4;

constexpr std::chrono::seconds kSearchTime{20};
constexpr size_t kOperationsPerSession = 16;
constexpr size_t kMostOutputLine = 120;  // bytes on each side of a hit

constexpr ULONG kIdSearchRequest = 100816, kIdQuery = 100815, kIdFuzzy = 100813, kIdFuzzyPercent = 100814,
                kIdFuzzyLetters = 100828, kIdDateFormat = 100839, kIdWait = 100838, kIdShortcuts = 100865,
                kIdColumns = 100361, kIdWindow = 100362, kIdSortAsc = 100363, kIdSortBy = 100364;

struct SearchOperation {
  std::string id;
  Session session;  // the owner's, as it was at the start
  Trustee caller;   // whose rights decide what the search shows
  std::atomic<bool> cancel{false};
  std::atomic<int> percent{0};
  std::mutex mutex;
  std::condition_variable finished;  // `done` set
  bool done = false;
  uint32_t code = 0;
  std::string detail;
  search::Outcome outcome;
  int64_t listings = 0;
  // The last single word handed out: its document, its number among the
  // document's hits and among the page's.
  int64_t cursorEntry = 0;
  int32_t cursorInDocument = 0, cursorInPage = 0;
  std::thread worker;
  std::mutex joining;

  // Stops the worker and waits for it.
  void Stop() {
    cancel = true;
    std::lock_guard hold(joining);
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  }
};

class SearchOperations {
 public:
  ~SearchOperations() {
    std::deque<std::shared_ptr<SearchOperation>> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(list_);
    }
    for (const auto& op : all) op->Stop();
  }
  // Adds `op`; the operations of sessions that no longer live go (and
  // stop), as nobody can ask for them again.
  void Add(std::shared_ptr<SearchOperation> op, SessionTable& sessions) {
    std::vector<std::shared_ptr<SearchOperation>> evicted;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(list_, [&](const std::shared_ptr<SearchOperation>& o) {
        if (sessions.IsLive(o->session.token)) return false;
        evicted.push_back(o);
        return true;
      });
      size_t mine = 0;
      for (const auto& o : list_) mine += o->session.token == op->session.token;
      if (mine >= kOperationsPerSession) {
        for (auto it = list_.begin(); it != list_.end(); ++it) {
          if ((*it)->session.token == op->session.token) {
            evicted.push_back(*it);
            list_.erase(it);
            break;
          }
        }
      }
      list_.push_back(std::move(op));
    }
    for (const auto& gone : evicted) gone->Stop();
  }
  std::shared_ptr<SearchOperation> Find(const Session& session, const std::string& id) {
    std::lock_guard lock(mutex_);
    for (const auto& o : list_)
      if (o->id == id && o->session.token == session.token) return o;
    return nullptr;
  }
  bool Remove(const Session& session, const std::string& id) {
    std::shared_ptr<SearchOperation> removed;
    {
      std::lock_guard lock(mutex_);
      for (auto it = list_.begin(); it != list_.end(); ++it) {
        if ((*it)->id == id && (*it)->session.token == session.token) {
          removed = *it;
          list_.erase(it);
          break;
        }
      }
    }
    if (!removed) return false;
    removed->Stop();
    return true;
  }
  size_t Kept() {
    std::lock_guard lock(mutex_);
    return list_.size();
  }
  // The operations whose worker still runs (the tests' view).
  size_t Running() {
    std::lock_guard lock(mutex_);
    size_t running = 0;
    for (const auto& o : list_) {
      std::lock_guard hold(o->mutex);
      running += !o->done;
    }
    return running;
  }

 private:
  std::mutex mutex_;
  std::deque<std::shared_ptr<SearchOperation>> list_;
};

// The workers of every engine of the process that have not returned.
std::atomic<size_t> g_liveWorkers{0};

bool IsSearchOperationId(const std::string& id) {
  if (id.size() != 33 || id[0] != 's') return false;
  for (size_t i = 1; i < id.size(); ++i)
    if (HexDigit(id[i]) < 0) return false;
  return true;
}

void Finish(SearchOperation& op, uint32_t code, std::string detail, search::Outcome outcome) {
  {
    std::lock_guard lock(op.mutex);
    if (op.cancel && code == 0) code = kCancelled;
    op.code = code;
    op.detail = std::move(detail);
    if (code == 0) op.outcome = std::move(outcome);
    op.percent = code == 0 ? 100 : 0;
    op.done = true;
  }
  op.finished.notify_all();
}

void RunOperation(Engine& engine, SearchOperation& op, const search::SearchNode& command, search::Fuzzy fuzzy,
                  bool shortcuts) {
  search::RunLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + kSearchTime;
  limits.cancel = &op.cancel;
  limits.progress = [&op](int percent) { op.percent = std::min(percent, 99); };
  limits.caller = &op.caller;
  try {
    search::Outcome outcome = engine.store().WithReader([&](sqlite3* db) {
      return search::RunSearch(db, op.session.repository, command, fuzzy, shortcuts, limits);
    });
    Finish(op, 0, {}, std::move(outcome));
  } catch (const search::SearchStopped& e) {
    Finish(op, e.why == search::SearchStopped::Why::kCancelled ? kCancelled : kTimedOut, e.what(), {});
  } catch (const StoreError&) {
    Finish(op, codes::kDatabaseError, {}, {});
  } catch (const std::exception&) {
    Finish(op, codes::kDatabaseError, {}, {});
  }
}

std::string DetailText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

Reply NoContent() {
  Reply r;
  r.status = 204;
  return r;
}

Reply Execute(Call& call) {
  const PropVal* body = call.xml && call.xml->id == kIdSearchRequest ? call.xml.get() : nullptr;
  std::optional<std::string> text = TextOf(Child(body, kIdQuery));
  if (!text) return Reply::Error(400, codes::kInvalidOperation);
  search::Fuzzy fuzzy;
  fuzzy.mode = static_cast<int>(IntegerOf(Child(body, kIdFuzzy)).value_or(0));
  fuzzy.percent = static_cast<int>(std::clamp<int64_t>(IntegerOf(Child(body, kIdFuzzyPercent)).value_or(100), 0, 100));
  fuzzy.letters = static_cast<int>(std::clamp<int64_t>(IntegerOf(Child(body, kIdFuzzyLetters)).value_or(0), 0, 8));
  const std::string dateFormat = TextOf(Child(body, kIdDateFormat)).value_or("");
  const bool wait = IntegerOf(Child(body, kIdWait)).value_or(0) != 0;
  const bool shortcuts = IntegerOf(Child(body, kIdShortcuts)).value_or(0) != 0;

  auto op = std::make_shared<SearchOperation>();
  op->id = "s" + HexText(RandomBytes(16));
  op->session = *call.session;
  op->caller = CallerOf(call);
  std::shared_ptr<search::SearchNode> command;
  try {
    command = search::Parse(*text, dateFormat.size() <= 64 ? dateFormat : std::string());
  } catch (const search::SearchSyntaxError& e) {
    Finish(*op, kSearchInvalid, e.what(), {});
  }
  call.engine.State<SearchOperations>().Add(op, call.engine.sessions());
  if (command) {
    if (wait) {
      RunOperation(call.engine, *op, *command, fuzzy, shortcuts);
    } else {
      Engine& engine = call.engine;
      std::lock_guard lock(op->mutex);  // the worker is stored before anyone joins it
      ++g_liveWorkers;
      op->worker = std::thread([&engine, raw = op.get(), command, fuzzy, shortcuts] {
        RunOperation(engine, *raw, *command, fuzzy, shortcuts);
        --g_liveWorkers;
      });
    }
  }
  PropVal info = Element(L"HV:opinfo");
  info.AddChild(TextProperty(L"HV:opid", op->id));
  std::lock_guard lock(op->mutex);
  info.AddChild(Int32Property(L"HV:errorcode", static_cast<int32_t>(op->code)));
  return Reply::Xml(200, XmlDocument(info));
}

std::shared_ptr<SearchOperation> Below_(Call& call, std::string_view prefix, bool* ours) {
  std::string id = Below(call.request, prefix);
  *ours = IsSearchOperationId(id);
  if (!*ours) return nullptr;
  return call.engine.State<SearchOperations>().Find(*call.session, id);
}

std::optional<Reply> Poll(Call& call) {
  bool ours = false;
  std::shared_ptr<SearchOperation> op = Below_(call, "/+HV/op/", &ours);
  if (!ours) return std::nullopt;
  if (!op) return Reply::Error(404, codes::kEntryNotFound);
  std::unique_lock lock(op->mutex);
  op->finished.wait_for(lock, call.engine.options().searchPollWait, [&] { return op->done; });
  PropVal status = Element(L"HV:opstatus");
  status.AddChild(Int32Property(L"HV:errorcode", static_cast<int32_t>(op->code)));
  status.AddChild(Int32Property(L"HV:percent", op->done ? (op->code == 0 ? 100 : 0) : op->percent.load()));
  if (op->code != 0) status.AddChild(TextProperty(L"HV:errorstrings", DetailText(op->detail)));
  return Reply::Xml(200, XmlDocument(status));
}

std::optional<Reply> CancelOperation(Call& call) {
  bool ours = false;
  std::shared_ptr<SearchOperation> op = Below_(call, "/+HV/cancelop/", &ours);
  if (!ours) return std::nullopt;
  if (!op) return Reply::Error(404, codes::kEntryNotFound);
  op->Stop();
  std::lock_guard lock(op->mutex);
  if (op->code == 0) {
    op->code = kCancelled;
    op->outcome = {};
  }
  op->done = true;
  op->finished.notify_all();
  return NoContent();
}

Reply End(Call& call) {
  std::string id = Below(call.request, "/+HV/search/end/");
  if (!call.engine.State<SearchOperations>().Remove(*call.session, id)) return Reply::Error(404, codes::kEntryNotFound);
  return NoContent();
}

// Runs `body` with the session's finished operation below `prefix`, under
// the operation's mutex.
template <class Body>
Reply WithResult(Call& call, std::string_view prefix, Body&& body) {
  std::string id = Below(call.request, prefix);
  std::shared_ptr<SearchOperation> op = call.engine.State<SearchOperations>().Find(*call.session, id);
  if (!op) return Reply::Error(404, codes::kEntryNotFound);
  std::lock_guard lock(op->mutex);
  if (!op->done) return Reply::Error(400, codes::kInvalidOperation);
  if (op->code != 0) return Reply::Error(400, op->code);
  return body(*op);
}

// The document a request names by "docid"; -1 (or none) is the whole result.
int64_t DocumentOf(Call& call) {
  std::optional<std::string> text = Query(call.request, "docid");
  if (!text || text->empty() || (*text)[0] == '-') return -1;
  return Number(*text).value_or(0);
}

// The found entry `entry` (the results are in the order of their ids);
// null when it is not among them.
search::Found* FoundOf(SearchOperation& op, int64_t entry) {
  std::vector<search::Found>& found = op.outcome.found;
  auto it = std::lower_bound(found.begin(), found.end(), entry,
                             [](const search::Found& f, int64_t id) { return f.entry < id; });
  return it == found.end() || it->entry != entry ? nullptr : &*it;
}

// The found document `entry` with its hits marked (when first asked for,
// under the operation's mutex); null when it is not among the results.
const search::Found* MarkedOf(Call& call, SearchOperation& op, int64_t entry) {
  search::Found* found = FoundOf(op, entry);
  if (found && !found->marked)
    call.engine.store().WithReader([&](sqlite3* db) {
      search::MarkHits(db, op.outcome, *found);
      return 0;
    });
  return found;
}

int64_t SignedQuery(Call& call, const char* name, int64_t otherwise) {
  std::optional<std::string> text = Query(call.request, name);
  if (!text || text->empty()) return otherwise;
  return SignedNumber(*text).value_or((*text)[0] == '-' ? 0 : otherwise);
}

Reply HitCount(Call& call) {
  const int64_t doc = DocumentOf(call);
  return WithResult(call, "/+HV/search/hitcount/", [&](SearchOperation& op) {
    int64_t hits = 0;
    if (doc < 0) {
      hits = static_cast<int64_t>(op.outcome.hits);
    } else if (const search::Found* found = FoundOf(op, doc)) {
      hits = found->hitCount;
    }
    return Reply::Xml(200, XmlDocument(Int32Property(L"HV:hit-count", static_cast<int32_t>(hits))));
  });
}

Reply Stats(Call& call) {
  const int64_t doc = DocumentOf(call);
  return WithResult(call, "/+HV/search/stats/", [&](SearchOperation& op) {
    std::vector<const search::Found*> chosen;
    if (doc < 0) {
      for (const search::Found& f : op.outcome.found) chosen.push_back(&f);
    } else if (const search::Found* found = FoundOf(op, doc)) {
      chosen.push_back(found);
    }
    int32_t documents = 0, folders = 0, shortcuts = 0;
    int64_t pages = 0, images = 0, texts = 0, files = 0;
    // The documents' pages and files are summed by one statement over the
    // lists of their ids: a row of each document's page sums
    // (document_pages), and the file's length of each that had a file
    // when the search ran (the others' rows are not read).
    std::string ids = "[", withFiles = "[";
    for (const search::Found* f : chosen) {
      if (f->type == -2) {
        ++documents;
        if (ids.size() > 1) ids += ',';
        ids += std::to_string(f->entry);
        if (f->hasFile) {
          if (withFiles.size() > 1) withFiles += ',';
          withFiles += std::to_string(f->entry);
        }
      } else if (f->type == -1) {
        ++shortcuts;
      } else {
        ++folders;
      }
    }
    ids += ']';
    withFiles += ']';
    if (documents > 0)
      call.engine.store().WithReader([&](sqlite3* db) {
        Statement sizes(db,
                        "SELECT ifnull(sum(d.pages), 0), ifnull(sum(d.image_size), 0), ifnull(sum(d.text_size), 0), "
                        "(SELECT ifnull(sum(c.length), 0) FROM json_each(?2) f CROSS JOIN entries e ON e.id = f.value "
                        "JOIN contents c ON c.id = e.content) "
                        "FROM json_each(?1) chosen CROSS JOIN document_pages d ON d.entry = chosen.value");
        sizes.Bind(1, ids).Bind(2, withFiles);
        if (sizes.Step()) {
          pages = sizes.Int(0);
          images = sizes.Int(1);
          texts = sizes.Int(2);
          files = sizes.Int(3);
        }
        return 0;
      });
    PropVal stats = Element(L"HV:search-stats");
    stats.AddChild(Int32Property(L"HV:doc-count", documents));
    stats.AddChild(Int32Property(L"HV:folder-count", folders));
    stats.AddChild(Int32Property(L"HV:shortcut-count", shortcuts));
    stats.AddChild(Int64Property(L"HV:page-count", pages));
    stats.AddChild(Int64Property(L"HV:img-size", images));
    stats.AddChild(Int64Property(L"HV:txt-size", texts));
    stats.AddChild(Int64Property(L"HV:edoc-size", files));
    return Reply::Xml(200, XmlDocument(stats));
  });
}

// The first and end rows of a window "first,end" (end excluded; -1 every
// row after first) within `total`.
std::pair<size_t, size_t> WindowOf(const PropVal* window, size_t total) {
  std::string text = TextOf(window).value_or("0,-1");
  size_t comma = text.find(',');
  int64_t first = 0, end = -1;
  if (comma != std::string::npos) {
    first = Number(text.substr(0, comma)).value_or(0);
    std::string last = text.substr(comma + 1);
    end = !last.empty() && last[0] == '-' ? -1 : Number(last).value_or(0);
  }
  const size_t from = std::min<size_t>(static_cast<size_t>(std::max<int64_t>(first, 0)), total);
  const size_t to = end < 0 ? total : std::clamp<size_t>(static_cast<size_t>(end), from, total);
  return {from, to};
}

Reply Result(Call& call) {
  const std::shared_ptr<PropVal>& browse = call.xml;
  if (!browse || browse->id != 100360) return Reply::Error(400, codes::kInvalidOperation);  // HV:browse
  return WithResult(call, "/+HV/search/result/", [&](SearchOperation& op) {
    const std::vector<search::Found>& found = op.outcome.found;
    std::vector<size_t> order(found.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    LONG sortCode = 0;
    if (const PropVal* sortBy = Child(browse.get(), kIdSortBy); sortBy && sortBy->children && !sortBy->children->empty())
      sortCode = repoclient::PropertyIdToColumnCode(sortBy->children->front().id);
    const PropVal* ascending = Child(browse.get(), kIdSortAsc);
    const bool up = !(ascending && ascending->value.vt == VT_BOOL && ascending->value.boolVal == VARIANT_FALSE);
    auto key = [&](size_t i) -> std::pair<int64_t, std::string> {
      if (sortCode == 40) return {static_cast<int64_t>(found[i].hitCount), {}};
      if (sortCode == 2) {
        std::string name = found[i].name;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return {0, name};
      }
      return {found[i].entry, {}};
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return up ? key(a) < key(b) : key(b) < key(a); });
    const auto [from, to] = WindowOf(Child(browse.get(), kIdWindow), order.size());
    std::vector<int64_t> ids;
    std::vector<int32_t> hits;
    for (size_t i = from; i < to; ++i) {
      ids.push_back(found[order[i]].entry);
      hits.push_back(found[order[i]].hitCount);
    }
    const PropVal* columns = Child(browse.get(), kIdColumns);
    std::string body = call.engine.store().WithReader([&](sqlite3* db) {
      return EntryRowsBody(db, op.session.repository, columns, ids, hits, static_cast<uint32_t>(found.size()));
    });
    Reply r;
    r.Set("Content-Type", "application/vnd.halvorn.lst");
    r.Set("X-HV-UUID", op.id + "-" + std::to_string(++op.listings));
    r.body = std::move(body);
    return r;
  });
}

// The word rectangles of a document's page (its word-location part).
std::vector<std::array<int32_t, 4>> LocationsOf(Store& store, int64_t entry, int32_t page) {
  std::optional<int64_t> content = store.WithReader([&](sqlite3* db) -> std::optional<int64_t> {
    Statement s(db, "SELECT locations FROM pages WHERE entry = ? AND position = ?");
    s.Bind(1, entry).Bind(2, page);
    if (!s.Step() || s.IsNull(0)) return std::nullopt;
    return s.Int(0);
  });
  std::vector<std::array<int32_t, 4>> out;
  if (!content) return out;
  std::ifstream in(store.ContentPath(static_cast<uint64_t>(*content)), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [&](size_t at) {
    return static_cast<int32_t>(static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    const int32_t left = u16(at), top = u16(at + 2);
    out.push_back({left, top, left + u16(at + 4), top + u16(at + 6)});
  }
  return out;
}

Reply ContextHits(Call& call) {
  const int64_t doc = DocumentOf(call);
  const int64_t start = std::max<int64_t>(SignedQuery(call, "start", -1), 0);
  const int64_t num = SignedQuery(call, "num", -1);
  return WithResult(call, "/+HV/search/contexthit/", [&](SearchOperation& op) {
    PropVal root = Element(L"HV:context-hits");
    const search::Found* found = MarkedOf(call, op, doc);
    const size_t total = found ? found->hits.size() : 0;
    root.AddChild(Int32Property(L"HV:hit-count", static_cast<int32_t>(total)));
    const size_t from = std::min<size_t>(static_cast<size_t>(start), total);
    const size_t to = num < 0 ? total : std::min<size_t>(total, from + static_cast<size_t>(num));
    std::map<int64_t, std::string> bodies;
    std::map<int32_t, std::vector<std::array<int32_t, 4>>> rectangles;
    for (size_t i = from; i < to; ++i) {
      const search::Hit& hit = found->hits[i];
      auto body = bodies.find(hit.row);
      if (body == bodies.end()) {
        std::string text = call.engine.store().WithReader([&](sqlite3* db) {
          Statement s(db, "SELECT body FROM search_rows WHERE id = ?");
          s.Bind(1, hit.row);
          return s.Step() ? s.Text(0) : std::string();
        });
        body = bodies.emplace(hit.row, std::move(text)).first;
      }
      const std::string& text = body->second;
      const size_t at = search::ByteOffset(text, hit.offset);
      const size_t length = search::ByteOffset(std::string_view(text).substr(at), hit.length);
      const auto [lineStart, lineEnd] = search::LineAround(text, at, length, kMostOutputLine);
      const int32_t lineUnits = search::Utf16Units(std::string_view(text).substr(0, lineStart));
      int32_t width = 0;
      if (hit.page > 0 && hit.word >= 0) {
        auto r = rectangles.find(hit.page);
        if (r == rectangles.end()) r = rectangles.emplace(hit.page, LocationsOf(call.engine.store(), doc, hit.page)).first;
        if (static_cast<size_t>(hit.word) < r->second.size()) width = r->second[hit.word][2] - r->second[hit.word][0];
      }
      PropVal record = Element(L"HV:context-hit");
      record.AddProperty(Int32Property(L"HV:offset1", hit.offset - lineUnits));
      record.AddProperty(Int32Property(L"HV:length1", hit.length));
      record.AddProperty(Int32Property(L"HV:offset2", 0));
      record.AddProperty(Int32Property(L"HV:length2", 0));
      record.AddProperty(Int32Property(L"HV:offset", lineUnits));
      record.AddProperty(Int32Property(L"HV:pagenum", hit.page));
      record.AddProperty(TextProperty(L"HV:output-line", text.substr(lineStart, lineEnd - lineStart)));
      record.AddProperty(BoolProperty(L"HV:is-sticknotehit", false));
      record.AddProperty(Int32Property(L"HV:context-annotation-itemid", 0));
      record.AddProperty(Int32Property(L"HV:hit-type", 0));
      record.AddProperty(Int32Property(L"HV:hit-width", width));
      root.AddChild(std::move(record));
    }
    return Reply::Xml(200, XmlDocument(root));
  });
}

Reply Words(Call& call) {
  const int64_t doc = DocumentOf(call);
  const int64_t page = SignedQuery(call, "pagenum", 0);
  const int64_t start = std::max<int64_t>(SignedQuery(call, "start", -1), 0);
  const int64_t count = SignedQuery(call, "count", -1);
  return WithResult(call, "/+HV/search/words/", [&](SearchOperation& op) {
    PropVal root = Element(L"HV:word-founds");
    const search::Found* found = MarkedOf(call, op, doc);
    if (found == nullptr) return Reply::Xml(200, XmlDocument(root));
    std::vector<size_t> onPage;
    for (size_t i = 0; i < found->hits.size(); ++i)
      if (found->hits[i].page == page && page > 0) onPage.push_back(i);
    const size_t from = std::min<size_t>(static_cast<size_t>(start), onPage.size());
    const size_t to = count < 0 ? onPage.size() : std::min<size_t>(onPage.size(), from + static_cast<size_t>(count));
    const auto rectangles = from < to ? LocationsOf(call.engine.store(), doc, static_cast<int32_t>(page))
                                      : std::vector<std::array<int32_t, 4>>();
    for (size_t k = from; k < to; ++k) {
      const search::Hit& hit = found->hits[onPage[k]];
      std::array<int32_t, 4> r{0, 0, 0, 0};
      if (hit.word >= 0 && static_cast<size_t>(hit.word) < rectangles.size()) r = rectangles[hit.word];
      PropVal word = Element(L"HV:word-found");
      word.AddChild(Int32Property(L"HV:left", r[0]));
      word.AddChild(Int32Property(L"HV:top", r[1]));
      word.AddChild(Int32Property(L"HV:right", r[2]));
      word.AddChild(Int32Property(L"HV:bottom", r[3]));
      word.AddChild(Int32Property(L"HV:offset", hit.offset));
      word.AddChild(Int32Property(L"HV:length", hit.length));
      word.AddChild(BoolProperty(L"HV:is-sticknotehit", false));
      word.AddChild(Int32Property(L"HV:context-annotation-itemid", 0));
      word.AddChild(Int32Property(L"HV:hit-type", 0));
      root.AddChild(std::move(word));
    }
    if (count == 1 && from < to) {
      op.cursorEntry = doc;
      op.cursorInDocument = static_cast<int32_t>(onPage[from]);
      op.cursorInPage = static_cast<int32_t>(from);
    }
    return Reply::Xml(200, XmlDocument(root));
  });
}

Reply WordIndex(Call& call) {
  return WithResult(call, "/+HV/search/wordfoundindex/", [&](SearchOperation& op) {
    const search::Found* found = MarkedOf(call, op, op.cursorEntry);
    PropVal indexes = Element(L"HV:indexes");
    indexes.AddChild(Int32Property(L"HV:index-in-document", op.cursorInDocument));
    indexes.AddChild(Int32Property(L"HV:index-in-page", op.cursorInPage));
    indexes.AddChild(Int32Property(L"HV:hit-count", found ? static_cast<int32_t>(found->hits.size()) : 0));
    return Reply::Xml(200, XmlDocument(indexes));
  });
}

Reply FieldHits(Call& call) {
  const int64_t doc = DocumentOf(call);
  return WithResult(call, "/+HV/search/prophit/", [&](SearchOperation& op) {
    PropVal root = Element(L"HV:prop-hits");
    std::set<int64_t> fields;
    if (const search::Found* found = MarkedOf(call, op, doc))
      for (const search::Hit& hit : found->hits)
        if (hit.field != 0) fields.insert(hit.field);
    for (int64_t field : fields) root.AddChild(Int32Property(L"HV:propid", static_cast<int32_t>(field)));
    return Reply::Xml(200, XmlDocument(root));
  });
}

}  // namespace

std::optional<std::vector<int64_t>> SearchResultEntries(Engine& engine, const Session& session, const std::string& id) {
  std::shared_ptr<SearchOperation> op = engine.State<SearchOperations>().Find(session, id);
  if (!op) return std::nullopt;
  std::lock_guard lock(op->mutex);
  if (!op->done || op->code != 0) return std::nullopt;
  std::vector<int64_t> entries;
  for (const search::Found& found : op->outcome.found) entries.push_back(found.entry);
  return entries;
}

size_t RunningSearches(Engine& engine) { return engine.State<SearchOperations>().Running(); }
size_t KeptSearches(Engine& engine) { return engine.State<SearchOperations>().Kept(); }
size_t LiveSearchWorkers() { return g_liveWorkers.load(); }

LOCALENGINE_HANDLERS(search) {
  router.Add("SEARCH", "/+HV/search/execute", Needs().NoEntryRights(), Execute);
  router.Intercept("GET", "/+HV/op/", Poll);
  router.Intercept("POST", "/+HV/cancelop/", CancelOperation);
  router.Add("POST", "/+HV/search/end/*", Needs().NoEntryRights(), End);
  router.Add("XREPORT", "/+HV/search/result/*", Needs().NoEntryRights(), Result);
  router.Add("GET", "/+HV/search/stats/*", Needs().NoEntryRights(), Stats);
  router.Add("GET", "/+HV/search/hitcount/*", Needs().NoEntryRights(), HitCount);
  router.Add("GET", "/+HV/search/contexthit/*", Needs().NoEntryRights(), ContextHits);
  router.Add("XREPORT", "/+HV/search/contexthit/*", Needs().NoEntryRights(), ContextHits);
  router.Add("GET", "/+HV/search/words/*", Needs().NoEntryRights(), Words);
  router.Add("GET", "/+HV/search/wordfoundindex/*", Needs().NoEntryRights(), WordIndex);
  router.Add("GET", "/+HV/search/prophit/*", Needs().NoEntryRights(), FieldHits);
}

}  // namespace localengine
