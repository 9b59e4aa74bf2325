// Entry listings: the contents of a folder, window by window, and the
// columns of one entry, as the client's browse request ("XREPORT" with an
// "HV:browse" body) asks for them.
//
//   HV:columns        the columns of each row, in the reply in this order
//                     (columns the engine does not keep are left out)
//   HV:depth          1: the folder's contents; 0: the entry itself
//   HV:filter         HV:doc documents (and shortcuts), HV:fold folders
//   HV:includeshortcuts, HV:sortby / HV:sortasc, HV:window
//                     (inclusive "first,last", "0,-1" every row)
//   ?continue=T       the first window opens a continuation, named in
//                     "X-HV-ContinuationGUID"; "XCLOSE
//                     /+HV/continuation/<id>" closes it
//
// A listing's rows are the entries its caller may browse: the condition
// (rights.h, BrowsableChildren) stands inside every statement that counts
// or reads its rows, so its totals, windows and the windows read ahead
// count the rows the caller sees and no others.
//
// Replies are "lst" listings whose total row count is counted afresh for
// every window, so a change of the folder between two windows shows in
// the next one.  By id ("/+HV/entry/<id>") the reply names the entry's
// path in "X-HV-Realname".
//
// Cost: a reply is read in one read transaction with the store's kept
// statements, selecting only the fields (and joining only the content and
// template tables) its columns need; its rows are written as the statement
// steps over them (texts go from SQLite into the reply as they stand),
// into the one buffer that becomes the reply's body.  In the name order
// the usual fields come from the index entries_listing alone (store.cpp),
// with no lookup of each entry's row; a folder's rows are not asked for
// their parent (it is the folder).  A continuation counts its rows once
// per state of the database; its window in the name order is one range of
// the name index from the nearest row whose place it knows (the last
// windows' edges), in other orders its rows are looked up by id from the
// order it took once.
//
// Reading ahead: once a continuation's window is served, the next one (in
// the direction the client went, of the same size) is read in the
// background on the store's reading connection, while the client reads
// the last one; when the client then asks for exactly that window and the
// database is as it was at the last window, that read is the reply (the
// same rows and total a new read would give), else it is dropped and the
// window read anew.  One such window per continuation at most, gone with
// the continuation.
//
// Thread safety: the tables are read under the store's lock (a window
// read ahead under the reading connection's); the continuation table has
// its own mutex, and the worker that reads ahead is the table's.
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include "../reply_trees.h"
#include "../request_values.h"
#include "../sqlite_statement.h"
#include "entry_tree.h"
#include "listing.h"
#include "localengine/engine.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "wire/column_code_table.h"
#include "wire/prop_val.h"
#include "wire/lst_writer.h"
#include "wire/row_window.h"

namespace localengine {
namespace {

using repoclient::PropVal;

constexpr ULONG kBrowse = 100360, kColumns = 100361, kWindow = 100362, kSortAsc = 100363, kSortBy = 100364,
                kFilter = 100390, kFolders = 100391, kDocuments = 100778, kDepth = 100405,
                kIncludeShortcuts = 210176, kTemplateField = 100407;
constexpr int kFolder = 0, kSeries = 1, kShortcut = -1, kDocument = -2;
constexpr size_t kMaxOpenContinuations = 64;

// The column codes the engine keeps, by what the entries table holds.
enum Code : int {
  kId = 1, kName = 2, kPath = 3, kUuid = 4, kTemplateName = 6, kTemplateId = 7, kLinkTo = 10, kFlags = 11, kCreated = 12, kModified = 13,
  kExtension = 16, kParentId = 19, kEntryType = 20, kIsIndexed = 21, kElecSize = 22, kSeriesCode = 25,
  kDisplayName = 41, kLinkType = 52, kColor = 55, kNotIndexable = 56, kComment = 57, kRecordFolderId = 60, kTemplate = 100,
};
const std::set<int> kKept = {kId, kName, kPath, kUuid, kTemplateName, kTemplateId, kLinkTo, kFlags, kCreated, kModified, kExtension,
                             kParentId, kEntryType, kIsIndexed, kElecSize, kSeriesCode, kDisplayName,
                             kLinkType, kColor, kNotIndexable, kComment, kRecordFolderId};

struct Column {
  int code = 0;
  std::wstring field;  // template field (code 100)
};

struct Browse {
  std::vector<Column> columns;
  int depth = 0;
  int filter = 0;  // 1 documents, 2 folders
  bool includeShortcuts = true;
  std::optional<Column> sort;
  bool ascending = true;
  repoclient::wireformat::RowWindow window;
};

const PropVal* Child(const PropVal& p, ULONG id) {
  size_t at = 0;
  return p.FindChild(id, &at) ? &(*p.children)[at] : nullptr;
}

bool BoolOf(const PropVal* p, bool otherwise) {
  return p && p->value.vt == VT_BOOL ? p->value.boolVal != VARIANT_FALSE : otherwise;
}

std::optional<Column> ColumnOf(const PropVal& element) {
  if (element.id == kTemplateField)
    return Column{kTemplate, element.name ? std::wstring(element.name, SysStringLen(element.name)) : L""};
  LONG code = repoclient::PropertyIdToColumnCode(element.id);
  if (code <= 0) return std::nullopt;
  return Column{static_cast<int>(code), {}};
}

// The browse request of the body; null when the body is none.
std::optional<Browse> ReadBrowse(const std::shared_ptr<PropVal>& body) {
  if (!body || body->id != kBrowse) return std::nullopt;
  Browse b;
  if (const PropVal* columns = Child(*body, kColumns); columns && columns->children)
    for (const PropVal& element : *columns->children)
      if (auto column = ColumnOf(element)) b.columns.push_back(*column);
  if (const PropVal* depth = Child(*body, kDepth); depth && depth->value.vt == VT_I4) b.depth = depth->value.lVal;
  if (const PropVal* filter = Child(*body, kFilter)) {
    if (Child(*filter, kDocuments)) b.filter = 1;
    if (Child(*filter, kFolders)) b.filter = 2;
  }
  b.includeShortcuts = BoolOf(Child(*body, kIncludeShortcuts), true);
  if (const PropVal* sort = Child(*body, kSortBy); sort && sort->GetChildCount() != 0)
    b.sort = ColumnOf((*sort->children)[0]);
  b.ascending = BoolOf(Child(*body, kSortAsc), true);
  if (const PropVal* window = Child(*body, kWindow); window && window->value.vt == VT_BSTR && window->value.bstrVal) {
    std::wstring text(window->value.bstrVal, SysStringLen(window->value.bstrVal));
    std::string narrow(text.begin(), text.end());
    auto parsed = repoclient::wireformat::ParseInclusiveWindow(narrow);
    if (!parsed) return Browse{.depth = -1};  // refused below
    b.window = *parsed;
  }
  return b;
}

// ---- continuations ----

// A listing request as its reply needs it (the caller's repository, the
// path, the browse body).
struct Asked {
  int64_t repository = 0;
  std::string path;
  Browse browse;
  Trustee caller;  // the rows are those the caller may browse
};

// The same request's text: two requests with the same key get the same
// reply from the same state of the database.
std::string KeyOf(const Asked& asked) {
  const Browse& b = asked.browse;
  std::string key = std::to_string(asked.repository) + '\n' + asked.caller.sid + '\n' + asked.path + '\n';
  auto column = [&](const Column& c) {
    key += std::to_string(c.code) + ':';
    for (wchar_t ch : c.field) key += std::to_string(static_cast<uint32_t>(ch)) + '.';
    key += ';';
  };
  for (const Column& c : b.columns) column(c);
  key += '\n';
  if (b.sort) column(*b.sort);
  key += '\n' + std::to_string(b.depth) + ',' + std::to_string(b.filter) + ',' + (b.includeShortcuts ? '1' : '0') +
         (b.ascending ? '1' : '0') + ',' + std::to_string(b.window.first) + ',' + std::to_string(b.window.count);
  return key;
}

// A window read ahead, in the background, for the request a
// continuation's client is expected to make next: the window after the
// last one served, in the direction the client went (see PrepareNext).
// It is served instead of a new read when that request comes and the
// database's state is still `stamp` (the state the last window, its count
// and its positions were read at): its rows and total are then those a
// new read would give.  Any other request, or a change, drops it.
struct Prepared {
  std::string key;  // the request it answers (KeyOf)
  std::pair<int64_t, int64_t> stamp;
  uint64_t ticket = 0;  // the read that makes it
  bool ready = false;   // false while it is being read
  Reply reply;
  std::vector<std::pair<int64_t, std::string>> anchors;  // positions the read found (Snapshot)
};

// What a continuation remembers of the listing it was opened for, as of
// the database's state `stamp`: the row count and where its rows stand,
// so that a later window neither counts nor sorts the folder again.  Any
// change of the database (by the engine or another writer) makes the next
// window count and order the rows afresh.
//
// In the name order (which the name index serves, and in which no two
// rows of a folder tie) a row's position is found from `anchors`, the
// names of rows at known positions: the first row of each window served
// and the row after it.  A window that goes on from the last one (either
// way) starts at an anchor; one further away steps over the index from
// the nearest anchor, or from either end.  In other orders `ids` holds
// every row's id in order (from position `idsFrom`: a prepared window's
// read gets only its own part).
struct Snapshot {
  static constexpr size_t kMaxAnchors = 64;

  std::string signature;  // folder, filter and sort
  std::pair<int64_t, int64_t> stamp{-1, -1};
  int64_t total = 0;
  std::map<int64_t, std::string> anchors;  // position -> name
  std::vector<int64_t> ids;
  int64_t idsFrom = 0;
  uint64_t used = 0;
  int64_t lastFirst = -1;  // where the last window served began; -1 none yet
  std::unique_ptr<Prepared> prepared;  // at most one

  void Anchor(int64_t position, std::string_view name) {
    anchors.insert_or_assign(position, std::string(name));
    if (anchors.size() <= kMaxAnchors) return;
    // The one furthest from where the listing is now goes.
    auto front = anchors.begin(), back = std::prev(anchors.end());
    anchors.erase(position - front->first > back->first - position ? front : back);
  }
};

// The read of a prepared window, waiting for the worker.
struct Job {
  Store* store = nullptr;
  std::string continuation;
  uint64_t ticket = 0;
  Asked asked;
  Snapshot known;  // the count and positions as of the prepared stamp
};

// The open continuations of an engine and the worker that reads their
// prepared windows, one at a time, on the store's reading connection.
struct Continuations {
  std::mutex mutex;
  std::map<std::string, Snapshot> open;
  uint64_t counter = 0;
  uint64_t servedAhead = 0;      // windows answered with a prepared read
  std::deque<Job> jobs;          // at most one for each continuation
  std::condition_variable work;  // a job came, or the engine stops
  std::condition_variable read;  // a prepared window was read (or given up)
  bool stopping = false;
  std::thread worker;  // started with the first job

  ~Continuations() {
    {
      std::lock_guard hold(mutex);
      stopping = true;
    }
    work.notify_all();
    if (worker.joinable()) worker.join();
  }

  // The prepared window `job` reads, while it is still wanted (its
  // continuation open and the window not dropped); the lock held.
  Prepared* Wanted(const Job& job) {
    auto it = open.find(job.continuation);
    if (it == open.end() || !it->second.prepared || it->second.prepared->ticket != job.ticket) return nullptr;
    return it->second.prepared.get();
  }

  void Run();  // the worker's loop (below the rows)
};

std::string OpenContinuation(Engine& engine) {
  static std::mutex randomGuard;
  static std::mt19937_64 random{std::random_device{}()};
  char text[40];
  {
    std::lock_guard hold(randomGuard);
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
  }
  Continuations& table = engine.State<Continuations>();
  std::lock_guard hold(table.mutex);
  if (table.open.size() >= kMaxOpenContinuations) {
    // The least recently used goes: a client that never closes cannot
    // grow the table.
    auto oldest = std::min_element(table.open.begin(), table.open.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    table.open.erase(oldest);
  }
  table.open[text].used = ++table.counter;
  return text;
}

Reply CloseContinuation(Call& call) {
  std::string id = call.request.path.substr(call.request.path.rfind('/') + 1);
  Continuations& table = call.engine.State<Continuations>();
  std::lock_guard hold(table.mutex);
  table.open.erase(id);
  return Reply();
}

// The database's change stamp: this connection's changes and other
// connections' commits.
std::pair<int64_t, int64_t> ChangeStamp(sqlite3* db) {
  Statement version(db, "PRAGMA data_version");
  int64_t other = version.Step() ? version.Int(0) : 0;
  return {sqlite3_total_changes64(db), other};
}

// Has the next window of a continuation read in the background, after the
// window [first, ...) of `asked` was served from `snapshot`: the one
// adjacent to it in the direction the client went (backward when this
// window starts before the last one, else forward), of the same size.
// The table's lock held.
void PrepareNext(Continuations& table, Store& store, const std::string& id, Snapshot& snapshot, const Asked& asked,
                 int64_t first) {
  const bool backward = snapshot.lastFirst >= 0 && first < snapshot.lastFirst;
  snapshot.lastFirst = first;
  snapshot.prepared.reset();
  const int64_t count = asked.browse.window.count;
  if (count <= 0 || (backward && first == 0)) return;
  // Compared before adding: a client's count may be near the largest.
  if (!backward && count >= snapshot.total - first) return;
  const int64_t next = backward ? std::max<int64_t>(0, first - count) : first + count;
  Job job;
  job.store = &store;
  job.continuation = id;
  job.ticket = ++table.counter;
  job.asked = asked;
  job.asked.browse.window.first = next;
  job.known.signature = snapshot.signature;
  job.known.total = snapshot.total;
  if (snapshot.ids.empty()) {
    // The anchors its read starts from (NameOrderWindow): the nearest at
    // or before it and the nearest after it.
    auto above = snapshot.anchors.upper_bound(next);
    if (above != snapshot.anchors.begin()) job.known.anchors.insert(*std::prev(above));
    if (above != snapshot.anchors.end()) job.known.anchors.insert(*above);
  } else {
    const int64_t end = next + std::min<int64_t>(snapshot.total - next, count);
    job.known.ids.assign(snapshot.ids.begin() + next, snapshot.ids.begin() + end);
    job.known.idsFrom = next;
  }
  auto prepared = std::make_unique<Prepared>();
  prepared->key = KeyOf(job.asked);
  prepared->stamp = snapshot.stamp;
  prepared->ticket = job.ticket;
  snapshot.prepared = std::move(prepared);
  // The continuation's earlier job, if it still waits, is not wanted.
  std::erase_if(table.jobs, [&](const Job& j) { return j.continuation == id; });
  table.jobs.push_back(std::move(job));
  if (!table.worker.joinable()) table.worker = std::thread([&table] { table.Run(); });
  table.work.notify_one();
}

// ---- rows ----

// The values of an entry a reply's columns are made of, each read only when
// a column needs it (a listing of names and types reads no comments, and
// joins the content and template tables only for the columns from there).
enum Field : unsigned {
  kFParent = 1u << 0, kFName = 1u << 1, kFType = 1u << 2, kFGuid = 1u << 3, kFCreated = 1u << 4,
  kFModified = 1u << 5, kFComment = 1u << 6, kFColor = 1u << 7, kFFlags = 1u << 8, kFIndexed = 1u << 9,
  kFNotIndexable = 1u << 10, kFLinkTo = 1u << 11, kFCode = 1u << 12, kFSize = 1u << 13, kFTemplate = 1u << 14,
  kFRecordFolder = 1u << 15,
};

unsigned FieldsOf(int code) {
  switch (code) {
    case kName:
    case kDisplayName:
    case kPath: return kFName;
    case kUuid: return kFGuid;
    case kTemplateName:
    case kTemplateId: return kFTemplate;
    case kLinkTo:
    case kLinkType: return kFLinkTo;
    case kFlags: return kFFlags;
    case kCreated: return kFCreated;
    case kModified: return kFModified;
    case kExtension: return kFName | kFType;
    case kParentId: return kFParent;
    case kEntryType: return kFType;
    case kIsIndexed: return kFIndexed;
    case kNotIndexable: return kFNotIndexable;
    case kElecSize: return kFSize;
    case kSeriesCode: return kFCode;
    case kColor: return kFColor;
    case kComment: return kFComment;
    case kRecordFolderId: return kFRecordFolder;
    default: return 0;  // the id (always read); template fields (none kept)
  }
}

// The SQL of each field, in the order they stand in a row's select list
// after the id; the template brings two (its id and name).
constexpr struct {
  unsigned field;
  const char* sql;
} kFieldSql[] = {
    {kFParent, "ifnull(e.parent, 0)"}, {kFName, "e.name"}, {kFType, "e.type"}, {kFGuid, "e.guid"},
    {kFCreated, "e.created"}, {kFModified, "e.modified"}, {kFComment, "e.comment"}, {kFColor, "e.color"},
    {kFFlags, "e.flags"}, {kFIndexed, "e.indexed"}, {kFNotIndexable, "e.not_indexable"}, {kFLinkTo, "e.link_to"},
    {kFCode, "ifnull(e.code, '')"}, {kFSize, "ifnull(c.length, 0)"}, {kFTemplate, "ifnull(t.id, 0), ifnull(t.name, '')"},
    // The record folder an entry belongs to (records_keeping.h).
    {kFRecordFolder, "CASE WHEN e.flags & 64 THEN e.id ELSE ifnull((SELECT p.id FROM entries p WHERE p.id = e.parent "
                     "AND p.flags & 64), 0) END"},
};

// What a reply's rows read: the select list of `fields` (the id first) and
// the tables they come from (an entry, with its content and the template
// assigned to it, templates.cpp keeping the assignments, when asked for).
struct RowShape {
  unsigned fields = 0;
  std::string select;  // "SELECT e.id, ..."
  std::string tables;  // " FROM entries e ..."

  explicit RowShape(unsigned wanted) : fields(wanted) {
    select = "SELECT e.id";
    for (const auto& f : kFieldSql)
      if (fields & f.field) (select += ", ") += f.sql;
    tables = " FROM entries e";
    if (fields & kFSize) tables += " LEFT JOIN contents c ON c.id = e.content";
    if (fields & kFTemplate)
      tables += " LEFT JOIN entry_templates et ON et.entry = e.id LEFT JOIN templates t ON t.id = et.template";
  }
};

// The row a statement of a RowShape stands on; texts are views of SQLite's
// own bytes, valid until its next step, so a row goes from the database
// into the reply without copies of its own.  Fields the shape does not
// read stay at their defaults.
struct Row {
  int64_t id = 0, parent = 0, created = 0, modified = 0, color = 0, flags = 0, linkTo = 0, size = 0;
  int64_t templateId = 0;  // 0: no template assigned
  int64_t recordFolder = 0;
  int type = 0;
  bool indexed = false, notIndexable = false, hasLink = false;
  std::string_view name, guid, comment, code, templateName;
};

Row ReadRow(const Statement& s, unsigned fields) {
  Row r;
  int i = 0;
  r.id = s.Int(i++);
  if (fields & kFParent) r.parent = s.Int(i++);
  if (fields & kFName) r.name = s.TextView(i++);
  if (fields & kFType) r.type = static_cast<int>(s.Int(i++));
  if (fields & kFGuid) r.guid = s.TextView(i++);
  if (fields & kFCreated) r.created = s.Int(i++);
  if (fields & kFModified) r.modified = s.Int(i++);
  if (fields & kFComment) r.comment = s.TextView(i++);
  if (fields & kFColor) r.color = s.Int(i++);
  if (fields & kFFlags) r.flags = s.Int(i++);
  if (fields & kFIndexed) r.indexed = s.Int(i++) != 0;
  if (fields & kFNotIndexable) r.notIndexable = s.Int(i++) != 0;
  if (fields & kFLinkTo) {
    r.hasLink = !s.IsNull(i);
    if (r.hasLink) r.linkTo = s.Int(i);
    ++i;
  }
  if (fields & kFCode) r.code = s.TextView(i++);
  if (fields & kFSize) r.size = s.Int(i++);
  if (fields & kFTemplate) {
    r.templateId = s.Int(i++);
    r.templateName = s.TextView(i++);
  }
  if (fields & kFRecordFolder) r.recordFolder = s.Int(i++);
  return r;
}

std::string_view Extension(const Row& r) {
  if (r.type != kDocument) return {};
  size_t dot = r.name.rfind('.');
  return dot == std::string_view::npos || dot + 1 == r.name.size() ? std::string_view() : r.name.substr(dot + 1);
}

// The SQL key of a sort column; the name when the engine keeps no such
// column.
constexpr const char* kNameKey = "e.name COLLATE NOCASE";
std::string SortKey(const std::optional<Column>& sort) {
  if (sort) {
    switch (sort->code) {
      case kId: return "e.id";
      case kEntryType: return "e.type";
      case kCreated: return "e.created";
      case kModified: return "e.modified";
      case kElecSize: return "ifnull(c.length, 0)";
      case kComment: return "e.comment COLLATE NOCASE";
      case kColor: return "e.color";
      case kFlags: return "e.flags";
      case kUuid: return "e.guid";
      case kIsIndexed: return "e.indexed";
      default: break;
    }
  }
  return kNameKey;
}

// The SQL order of a sort column.
std::string OrderBy(const std::optional<Column>& sort, bool ascending) {
  const std::string key = SortKey(sort);
  const char* direction = ascending ? " ASC" : " DESC";
  // Names are unique in a folder (and the name index serves this order);
  // other keys tie, and ties go by id.
  if (key == kNameKey) return " ORDER BY " + key + direction;
  return " ORDER BY " + key + direction + ", e.id" + direction;
}

uint64_t Ticks(int64_t unixSeconds) { return static_cast<uint64_t>(unixSeconds + 11644473600LL) * 10000000ULL; }

// The store keeps its texts in UTF-8, the reply's code page: they go out
// as they stand.
void WriteValue(repoclient::wireformat::LstWriter& out, int code, const Row& r, std::string_view folderPrefix,
                std::string& scratch) {
  switch (code) {
    case kId: return out.Int32(static_cast<int32_t>(r.id));
    case kName:
    case kDisplayName: return out.RawString(r.name);
    case kPath:
      scratch.assign(folderPrefix);
      scratch += '/';
      scratch += r.name;
      return out.RawString(scratch);
    case kUuid: return out.RawString(r.guid);
    case kTemplateName: return out.RawString(r.templateName);
    case kTemplateId: return out.Int32(static_cast<int32_t>(r.templateId));
    case kLinkTo: return out.Int32(static_cast<int32_t>(r.hasLink ? r.linkTo : 0));
    case kLinkType: return out.Int32(r.hasLink ? kDocument : 0);
    case kFlags: return out.Int32(static_cast<int32_t>(r.flags));
    case kCreated: return out.Date(7, Ticks(r.created));
    case kModified: return out.Date(7, Ticks(r.modified));
    case kExtension: return out.RawString(Extension(r));
    case kParentId: return out.Int32(static_cast<int32_t>(r.parent));
    case kEntryType: return out.Int32(r.type);
    case kIsIndexed: return out.Bool(r.indexed ? 1 : 0);
    case kNotIndexable: return out.Bool(r.notIndexable ? 1 : 0);
    case kElecSize: return out.Int64(r.size);
    case kSeriesCode: return out.RawString(r.code);
    case kColor: return out.Int32(static_cast<int32_t>(r.color));
    case kComment: return out.RawString(r.comment);
    case kRecordFolderId: return out.Int32(static_cast<int32_t>(r.recordFolder));
    default: return out.Null();  // template fields: the engine keeps none
  }
}

// One read transaction around a whole reply: the rows, the total and the
// change stamp are read at one state of the database, and the file lock
// is taken once rather than once for every statement run.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db) : db_(db) {
    if (sqlite3_get_autocommit(db) == 0) return;
    Statement begin(db, "BEGIN");
    begin.Step();
    open_ = true;
  }
  ~ReadTransaction() {
    if (!open_) return;
    try {
      Statement(db_, "COMMIT").Step();
    } catch (const StoreError&) {
      // A read transaction has nothing to lose: it ends either way.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  sqlite3* db_;
  bool open_ = false;
};

// About the bytes a row of `columns` takes in a reply (texts counted at a
// typical name's length): the room a reply's rows are written into.
size_t RowBytes(const std::vector<Column>& columns) {
  size_t bytes = 4;
  for (const Column& c : columns) {
    switch (c.code) {
      case kName: case kDisplayName: case kPath: case kUuid: case kTemplateName: case kExtension:
      case kSeriesCode: case kComment: bytes += 8 + 24; break;
      case kCreated: case kModified: case kElecSize: bytes += 14; break;
      case kIsIndexed: case kNotIndexable: bytes += 7; break;
      case kTemplate: bytes += 1; break;
      default: bytes += 10; break;
    }
  }
  return bytes;
}

// Writes rows into the reply as a query steps over them.
struct RowWriter {
  repoclient::wireformat::LstWriter& out;
  const std::vector<Column>& columns;
  std::string folderPrefix;  // "" for the root
  std::string scratch;
  int64_t parent = -1;  // the rows' parent (a folder's contents); -1: each row's own

  // Before the first row: the rows to come, so the reply is written into
  // one buffer of about their size.
  void Expect(int64_t rows) { out.Reserve(RowBytes(columns) * static_cast<size_t>(std::max<int64_t>(rows, 0))); }

  void Write(const Row& r) {
    out.BeginRow();
    if (parent < 0) {
      for (const Column& c : columns) WriteValue(out, c.code, r, folderPrefix, scratch);
      return;
    }
    Row inFolder = r;
    inFolder.parent = parent;
    for (const Column& c : columns) WriteValue(out, c.code, inFolder, folderPrefix, scratch);
  }
};


// The rows [first, first + count) of the name order from the continuation's
// anchors (see Snapshot), written as they are read.
void NameOrderWindow(sqlite3* db, Snapshot& snapshot, const RowShape& shape, const std::string& where,
                     const Browse& browse, int64_t repository, int64_t folder, int64_t first, int64_t count,
                     RowWriter& writer) {
  const char* const direction = browse.ascending ? " ASC" : " DESC";
  const char* const reverse = browse.ascending ? " DESC" : " ASC";
  const std::string after = std::string(" AND ") + kNameKey + (browse.ascending ? " >= ?" : " <= ?");
  const std::string before = std::string(" AND ") + kNameKey + (browse.ascending ? " < ?" : " > ?");
  // The nearest anchor at or before the window's start (the list's start
  // when there is none) and the nearest after it (the list's end).
  auto above = snapshot.anchors.upper_bound(first);
  const std::string* fromName = nullptr;
  int64_t from = 0;
  if (above != snapshot.anchors.begin()) {
    auto below = std::prev(above);
    from = below->first;
    fromName = &below->second;
  }
  const int64_t back = above == snapshot.anchors.end() ? snapshot.total : above->first;
  std::string startName;
  int64_t skip = first - from;
  if (back - first < skip) {
    // Closer from above: step back over the index to the window's start.
    const bool bounded = above != snapshot.anchors.end();
    Statement step(db, "SELECT e.name FROM entries e" + where + (bounded ? before : std::string()) + " ORDER BY " +
                           kNameKey + reverse + " LIMIT 1 OFFSET ?");
    step.Bind(1, repository).Bind(2, folder);
    if (bounded) step.Bind(3, above->second);
    step.Bind(bounded ? 4 : 3, back - first - 1);
    if (!step.Step()) return;
    startName.assign(step.TextView(0));
    fromName = &startName;
    skip = 0;
  }
  // The window and the row after it (the next window's anchor).
  Statement rows(db, shape.select + shape.tables + where + (fromName ? after : std::string()) + " ORDER BY " +
                         kNameKey + direction + " LIMIT ? OFFSET ?");
  rows.Bind(1, repository).Bind(2, folder);
  const int next = fromName ? 4 : 3;
  if (fromName) rows.Bind(3, *fromName);
  rows.Bind(next, count + 1).Bind(next + 1, skip);
  for (int64_t done = 0; rows.Step(); ++done) {
    Row r = ReadRow(rows, shape.fields);
    if (done == 0 || done == count) snapshot.Anchor(first + done, r.name);
    if (done == count) break;
    writer.Write(r);
  }
}

// What the rows of a contents listing are read with: the folder, its
// filter and order (binding 1 the repository, 2 the folder), the columns'
// select list and the reply they go into.
struct Frame {
  sqlite3* db;
  int64_t repository;
  int64_t folder;
  std::string where;  // " WHERE ..."
  std::string order;  // " ORDER BY ..."
  bool nameOrder;
  const RowShape& shape;
  RowWriter& writer;
  std::string caller;  // whose browse right keeps the rows
};

// Writes the rows of a contents listing and returns its total.
using RowsOf = std::function<int64_t(const Frame&)>;

// The reply to `asked`, read from `db` in the read transaction open there;
// a contents listing's rows come from `rows`.
Reply Compose(sqlite3* db, const Asked& asked, const RowsOf& rows) {
  const Browse& browse = asked.browse;
  const int64_t repository = asked.repository;
  std::optional<int64_t> target = ResolveEntryId(db, repository, asked.path);
  if (!target) return Reply::Error(404, codes::kEntryNotFound);
  const BrowsingAs browsing(asked.caller);
  const bool namedById = asked.path.rfind("/+HV/", 0) == 0;

  // The reply's columns: those asked for that the engine keeps, and
  // template fields (always empty here).
  std::vector<Column> columns;
  std::set<std::pair<int, std::wstring>> seen;
  auto add = [&](const Column& c) {
    if ((kKept.count(c.code) || c.code == kTemplate) && seen.emplace(c.code, c.field).second) columns.push_back(c);
  };
  for (const Column& c : browse.columns) add(c);
  if (browse.depth == 0) {
    add(Column{kLinkTo, {}});
    add(Column{kLinkType, {}});
  }
  if (columns.empty()) add(Column{kId, {}});

  const bool nameOrder = SortKey(browse.sort) == kNameKey;
  unsigned fields = 0;
  for (const Column& c : columns) fields |= FieldsOf(c.code);
  // A folder's rows all have the folder as their parent: it is not read.
  if (browse.depth == 0) fields |= kFParent;  // the path of the entry's folder
  else fields &= ~kFParent;
  if (nameOrder) fields |= kFName;            // the anchors of a continuation
  if (browse.sort && browse.sort->code == kElecSize) fields |= kFSize;  // the sort key's table
  const RowShape shape(fields);

  repoclient::wireformat::LstWriter out;
  for (const Column& c : columns) out.AddColumn(static_cast<int8_t>(c.code), c.field);
  // The entry's path, looked up only for what needs it: the path column
  // (its rows' folder) and the name of an entry asked for by id.
  const bool pathColumn = std::any_of(columns.begin(), columns.end(), [](const Column& c) { return c.code == kPath; });
  const std::string targetPath =
      namedById || (pathColumn && browse.depth != 0) ? EntryPathOf(db, repository, *target) : "/";
  RowWriter writer{out, columns, targetPath == "/" ? std::string() : targetPath, {}, browse.depth == 0 ? -1 : *target};
  int64_t total = 0;
  if (browse.depth == 0) {
    Statement s(db, shape.select + shape.tables + " WHERE e.id = ?");
    s.Bind(1, *target);
    if (s.Step()) {
      writer.Expect(1);
      Row r = ReadRow(s, shape.fields);
      if (r.parent != 0 && pathColumn) {
        const std::string parentPath = EntryPathOf(db, repository, r.parent);
        writer.folderPrefix = parentPath == "/" ? std::string() : parentPath;
      }
      writer.Write(r);
      total = 1;
    }
  } else {
    std::string where = " WHERE e.repository = ? AND ifnull(e.parent, 0) = ?";
    if (browse.filter == 1) where += browse.includeShortcuts ? " AND e.type IN (-2, -1)" : " AND e.type = -2";
    else if (browse.filter == 2) where += " AND e.type IN (0, 1)";
    else if (!browse.includeShortcuts) where += " AND e.type <> -1";
    where += BrowsableChildren(db, *target, asked.caller);
    total = rows(Frame{db, repository, *target, where, OrderBy(browse.sort, browse.ascending), nameOrder, shape, writer,
                       asked.caller.sid});
  }

  out.SetTotalRows(static_cast<uint32_t>(total));
  Reply reply;
  reply.Set("Content-Type", "application/vnd.halvorn.lst");
  reply.body = std::move(out).Finish();
  if (namedById) reply.Set("X-HV-Realname", EscapedEntryPath(targetPath));
  return reply;
}

// The window of `browse` within `total` rows.
std::pair<int64_t, int64_t> WindowIn(const Browse& browse, int64_t total) {
  const int64_t first = std::min<int64_t>(browse.window.first, total);
  const int64_t last =
      browse.window.count < 0 ? total : first + std::min<int64_t>(total - first, browse.window.count);
  return {first, last};
}

// A window with no continuation: counted and read by offset.
int64_t PlainRows(const Frame& f, const Browse& browse) {
  int64_t total = 0;
  Statement count(f.db, "SELECT count(*)" + f.shape.tables + f.where);
  count.Bind(1, f.repository).Bind(2, f.folder);
  if (count.Step()) total = count.Int(0);
  const auto [first, last] = WindowIn(browse, total);
  f.writer.Expect(last - first);
  Statement list(f.db, f.shape.select + f.shape.tables + f.where + f.order + " LIMIT ? OFFSET ?");
  list.Bind(1, f.repository).Bind(2, f.folder).Bind(3, browse.window.count).Bind(4, browse.window.first);
  while (list.Step()) f.writer.Write(ReadRow(list, f.shape.fields));
  return total;
}

// The rows [first, last) of a continuation's listing from what `snapshot`
// knows of it.  In the id order the rows are read after `hold` (the table's
// lock, when given) is let go.
void SnapshotWindow(const Frame& f, const Browse& browse, Snapshot& snapshot, int64_t first, int64_t last,
                    std::unique_lock<std::mutex>* hold) {
  if (first >= last) return;
  f.writer.Expect(last - first);
  if (f.nameOrder)
    return NameOrderWindow(f.db, snapshot, f.shape, f.where, browse, f.repository, f.folder, first, last - first,
                           f.writer);
  const int64_t from = std::clamp<int64_t>(first - snapshot.idsFrom, 0, static_cast<int64_t>(snapshot.ids.size()));
  const int64_t to = std::clamp<int64_t>(last - snapshot.idsFrom, from, static_cast<int64_t>(snapshot.ids.size()));
  std::vector<int64_t> ids(snapshot.ids.begin() + from, snapshot.ids.begin() + to);
  if (hold) hold->unlock();
  Statement byId(f.db, f.shape.select + f.shape.tables + " WHERE e.id = ?");
  for (int64_t id : ids) {
    byId.Reset();
    byId.Bind(1, id);
    if (byId.Step()) f.writer.Write(ReadRow(byId, f.shape.fields));
  }
}

// A window of an open continuation: its count and order taken afresh when
// the database changed since the last window, then the window from them;
// the next window is prepared.
int64_t ContinuationRows(const Frame& f, Engine& engine, const std::string& id, const Asked& asked) {
  Continuations& table = engine.State<Continuations>();
  std::unique_lock hold(table.mutex);
  auto open = table.open.find(id);
  if (open == table.open.end()) {
    hold.unlock();
    return PlainRows(f, asked.browse);
  }
  Snapshot& snapshot = open->second;
  snapshot.used = ++table.counter;
  const std::string signature = std::to_string(f.folder) + f.where + f.order + '\n' + f.caller;
  const auto stamp = ChangeStamp(f.db);
  if (snapshot.signature != signature || snapshot.stamp != stamp) {
    snapshot.anchors.clear();
    snapshot.ids.clear();
    if (f.nameOrder) {
      Statement count(f.db, "SELECT count(*) FROM entries e" + f.where);
      count.Bind(1, f.repository).Bind(2, f.folder);
      snapshot.total = count.Step() ? count.Int(0) : 0;
    } else {
      Statement ids(f.db, "SELECT e.id" + f.shape.tables + f.where + f.order);
      ids.Bind(1, f.repository).Bind(2, f.folder);
      while (ids.Step()) snapshot.ids.push_back(ids.Int(0));
      snapshot.total = static_cast<int64_t>(snapshot.ids.size());
    }
    snapshot.signature = signature;
    snapshot.stamp = stamp;
  }
  // The stamp is unchanged since the snapshot was taken (the store's lock
  // is held), so its count and positions hold.
  const int64_t total = snapshot.total;
  const auto [first, last] = WindowIn(asked.browse, total);
  Store& store = engine.store();
  // The next window's read starts from this one's anchors in the name
  // order; in the id order it needs only its ids.
  if (!f.nameOrder) PrepareNext(table, store, id, snapshot, asked, first);
  SnapshotWindow(f, asked.browse, snapshot, first, last, &hold);
  if (f.nameOrder) PrepareNext(table, store, id, snapshot, asked, first);
  return total;
}

// Waits until the window being read ahead for continuation `id`, when it
// is the one `asked` names, is read (or given up).  Called before the
// store's lock is taken, so that no request holds the store while the
// worker reads.
void AwaitReadAhead(Engine& engine, const std::string& id, const Asked& asked) {
  Continuations& table = engine.State<Continuations>();
  std::unique_lock hold(table.mutex);
  auto open = table.open.find(id);
  if (open == table.open.end() || !open->second.prepared || open->second.prepared->key != KeyOf(asked)) return;
  const uint64_t ticket = open->second.prepared->ticket;
  // Looked up again after each wake: the continuation may have been
  // closed or pushed out meanwhile, or its window dropped.
  table.read.wait(hold, [&] {
    auto it = table.open.find(id);
    return it == table.open.end() || !it->second.prepared || it->second.prepared->ticket != ticket ||
           it->second.prepared->ready;
  });
}

// The window read ahead for continuation `id` when it is read and answers
// `asked` at the database's present state; the next one is prepared then.
// Null otherwise, with the prepared window dropped.
std::optional<Reply> TakePrepared(sqlite3* db, Engine& engine, const std::string& id, const Asked& asked) {
  Continuations& table = engine.State<Continuations>();
  const auto stamp = ChangeStamp(db);
  std::lock_guard hold(table.mutex);
  auto open = table.open.find(id);
  if (open == table.open.end() || !open->second.prepared) return std::nullopt;
  Snapshot& snapshot = open->second;
  Prepared& prepared = *snapshot.prepared;
  if (!prepared.ready || prepared.key != KeyOf(asked) || prepared.stamp != stamp || snapshot.stamp != stamp) {
    snapshot.prepared.reset();
    return std::nullopt;
  }
  snapshot.used = ++table.counter;
  for (const auto& [position, name] : prepared.anchors) snapshot.Anchor(position, name);
  Reply reply = std::move(prepared.reply);
  ++table.servedAhead;
  PrepareNext(table, engine.store(), id, snapshot, asked, asked.browse.window.first);
  return reply;
}

void Continuations::Run() {
  std::unique_lock hold(mutex);
  for (;;) {
    work.wait(hold, [&] { return stopping || !jobs.empty(); });
    if (stopping) return;
    Job job = std::move(jobs.front());
    jobs.pop_front();
    if (!Wanted(job)) {
      read.notify_all();  // a request may wait for it (AwaitReadAhead)
      continue;
    }
    hold.unlock();
    // Plain locals: the reading lambda below uses them.
    const auto window = WindowIn(job.asked.browse, job.known.total);
    const auto first = window.first, last = window.second;
    std::optional<Reply> reply;
    try {
      reply = job.store->WithReader([&](sqlite3* db) {
        ReadTransaction reading(db);
        return Compose(db, job.asked, [&](const Frame& f) {
          SnapshotWindow(f, job.asked.browse, job.known, first, last, nullptr);
          return job.known.total;
        });
      });
    } catch (const std::exception&) {
      // Left to the request itself, which reads the window when it comes.
    }
    hold.lock();
    if (Prepared* prepared = Wanted(job)) {
      if (reply && reply->status == 200) {
        prepared->reply = std::move(*reply);
        // The window's edges, where the read after it starts.
        for (int64_t position : {first, last})
          if (auto it = job.known.anchors.find(position); it != job.known.anchors.end())
            prepared->anchors.emplace_back(it->first, std::move(it->second));
        prepared->ready = true;
      } else {
        open.find(job.continuation)->second.prepared.reset();
      }
    }
    read.notify_all();
  }
}

Reply Listing(Call& call, const Browse& browse, const std::string& continuation) {
  const Asked asked{call.session->repository, call.request.path, browse, CallerOf(call)};
  if (!continuation.empty() && browse.depth == 1) AwaitReadAhead(call.engine, continuation, asked);
  return call.engine.store().WithDatabase([&](sqlite3* db) -> Reply {
    ReadTransaction reading(db);
    if (!continuation.empty() && browse.depth == 1)
      if (std::optional<Reply> prepared = TakePrepared(db, call.engine, continuation, asked))
        return std::move(*prepared);
    return Compose(db, asked, [&](const Frame& f) {
      return continuation.empty() ? PlainRows(f, browse) : ContinuationRows(f, call.engine, continuation, asked);
    });
  });
}

// The hit count of a search's result row (its column is no entry's field).
constexpr int kHitCount = 40;

}  // namespace

std::string EntryRowsBody(sqlite3* db, int64_t repository, const PropVal* columnsElement,
                          const std::vector<int64_t>& ids, const std::vector<int32_t>& hitCounts, uint32_t total) {
  std::vector<Column> columns;
  std::set<std::pair<int, std::wstring>> seen;
  if (columnsElement && columnsElement->children)
    for (const PropVal& element : *columnsElement->children)
      if (std::optional<Column> c = ColumnOf(element))
        if ((kKept.count(c->code) || c->code == kTemplate || c->code == kHitCount) &&
            seen.emplace(c->code, c->field).second)
          columns.push_back(*c);
  if (columns.empty()) columns.push_back(Column{kId, {}});
  unsigned fields = kFParent;
  for (const Column& c : columns) fields |= FieldsOf(c.code);
  const RowShape shape(fields);
  repoclient::wireformat::LstWriter out;
  for (const Column& c : columns) out.AddColumn(static_cast<int8_t>(c.code), c.field);
  out.Reserve(RowBytes(columns) * ids.size());
  Statement byId(db, shape.select + shape.tables + " WHERE e.id = ? AND e.repository = ?");
  std::string scratch;
  for (size_t i = 0; i < ids.size(); ++i) {
    byId.Reset();
    byId.Bind(1, ids[i]).Bind(2, repository);
    if (!byId.Step()) continue;
    const Row r = ReadRow(byId, shape.fields);
    std::string prefix;
    for (const Column& c : columns)
      if (c.code == kPath && r.parent != 0) prefix = EntryPathOf(db, repository, r.parent);
    if (prefix == "/") prefix.clear();
    out.BeginRow();
    for (const Column& c : columns) {
      if (c.code == kHitCount) out.Int32(i < hitCounts.size() ? hitCounts[i] : 0);
      else WriteValue(out, c.code, r, prefix, scratch);
    }
  }
  out.SetTotalRows(total);
  return std::move(out).Finish();
}

uint64_t WindowsServedAhead(Engine& engine) {
  Continuations& table = engine.State<Continuations>();
  std::lock_guard hold(table.mutex);
  return table.servedAhead;
}

std::optional<Reply> BrowseReport(Call& call) {
  std::optional<Browse> browse = ReadBrowse(call.xml);
  if (!browse) return std::nullopt;
  if (browse->depth < 0 || browse->depth > 1) return Reply::Error(400, codes::kInvalidOperation);
  // The first window of a contents listing opens a continuation; later
  // ones name it.
  std::string continuation;
  bool opened = false;
  if (browse->depth == 1 && Query(call.request, "continue") == std::optional<std::string>("T")) {
    continuation = Query(call.request, "continuationguid").value_or("");
    if (continuation.empty()) {
      continuation = OpenContinuation(call.engine);
      opened = true;
    }
  }
  Reply reply = Listing(call, *browse, continuation);
  if (reply.status == 200 && opened) reply.Set("X-HV-ContinuationGUID", continuation);
  return reply;
}

LOCALENGINE_HANDLERS(listing) { router.AddPrefix("XCLOSE", "/+HV/continuation/", Needs().NoEntryRights(), CloseContinuation); }

}  // namespace localengine
