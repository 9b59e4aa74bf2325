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
// Replies are "lst" listings whose total row count is counted afresh for
// every window, so a change of the folder between two windows shows in
// the next one.  By id ("/+HV/entry/<id>") the reply names the entry's
// path in "X-HV-Realname".
//
// Cost: a reply is read in one read transaction and its rows are written
// as the statement steps over them (texts go from SQLite into the reply
// as they stand).  A continuation's window in the name order is one range
// of the name index; in other orders its rows are looked up by id.
//
// Thread safety: the tables are read under the store's lock; the
// continuation table has its own mutex.
#include <sqlite3.h>

#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string_view>

#include "../reply_trees.h"
#include "../sqlite_statement.h"
#include "entry_tree.h"
#include "localengine/engine.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "protocol/column_code_table.h"
#include "protocol/prop_val.h"
#include "wireformat/lst_writer.h"
#include "wireformat/row_window.h"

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
  kDisplayName = 41, kLinkType = 52, kColor = 55, kNotIndexable = 56, kComment = 57, kTemplate = 100,
};
const std::set<int> kKept = {kId, kName, kPath, kUuid, kTemplateName, kTemplateId, kLinkTo, kFlags, kCreated, kModified, kExtension,
                             kParentId, kEntryType, kIsIndexed, kElecSize, kSeriesCode, kDisplayName,
                             kLinkType, kColor, kNotIndexable, kComment};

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

// What a continuation remembers: the listing it was opened for and the
// order of its rows, as of the database's state `stamp`; a window of a
// later request takes its rows from there instead of sorting the folder
// again.  Any change of the database (by the engine or another writer)
// makes the next window order the rows afresh.
struct Snapshot {
  std::string signature;  // folder, filter and sort
  std::pair<int64_t, int64_t> stamp{-1, -1};
  std::vector<int64_t> ids;
  uint64_t used = 0;
};

struct Continuations {
  std::mutex mutex;
  std::map<std::string, Snapshot> open;
  uint64_t counter = 0;
};

Continuations& ContinuationsOf(Engine& engine) {
  static std::mutex guard;
  static std::map<const Store*, std::unique_ptr<Continuations>> tables;
  std::lock_guard hold(guard);
  auto& table = tables[&engine.store()];
  if (!table) table = std::make_unique<Continuations>();
  return *table;
}

std::string OpenContinuation(Engine& engine) {
  static std::mutex randomGuard;
  static std::mt19937_64 random{std::random_device{}()};
  char text[40];
  {
    std::lock_guard hold(randomGuard);
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
  }
  Continuations& table = ContinuationsOf(engine);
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
  Continuations& table = ContinuationsOf(call.engine);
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

// The value of a query parameter ("" when absent).
std::string QueryValue(const std::string& query, const std::string& name) {
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string_view pair(query.data() + at, end - at);
    if (pair.substr(0, name.size() + 1) == name + "=") return std::string(pair.substr(name.size() + 1));
    at = end + 1;
  }
  return {};
}

// ---- rows ----

constexpr const char* kRowColumns =
    "e.id, ifnull(e.parent, 0), e.name, e.type, e.guid, e.created, e.modified, e.comment, e.color, e.flags, "
    "e.indexed, e.not_indexable, e.link_to, ifnull(e.code, ''), ifnull(c.length, 0), ifnull(t.id, 0), "
    "ifnull(t.name, '')";
// An entry with its content and the template assigned to it (templates.cpp
// keeps the assignments).
constexpr const char* kRowsFrom =
    " FROM entries e LEFT JOIN contents c ON c.id = e.content"
    " LEFT JOIN entry_templates et ON et.entry = e.id LEFT JOIN templates t ON t.id = et.template";

// A statement whose current row is read in place: its texts are views of
// SQLite's own bytes, valid until the next step, so a row goes from the
// database into the reply without copies of its own.  One statement serves
// every row of a window (bound, stepped, reset per row).
class RowQuery {
 public:
  RowQuery(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK)
      throw StoreError(std::string("prepare: ") + sqlite3_errmsg(db));
  }
  ~RowQuery() { sqlite3_finalize(stmt_); }
  RowQuery(const RowQuery&) = delete;
  RowQuery& operator=(const RowQuery&) = delete;

  RowQuery& Bind(int i, int64_t v) {
    if (sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK) throw StoreError(std::string("bind: ") + sqlite3_errmsg(db_));
    return *this;
  }
  RowQuery& Bind(int i, const std::string& text) {
    if (sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      throw StoreError(std::string("bind: ") + sqlite3_errmsg(db_));
    return *this;
  }
  void Reset() { sqlite3_reset(stmt_); }
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw StoreError(std::string("step: ") + sqlite3_errmsg(db_));
  }
  int64_t Int(int i) const { return sqlite3_column_int64(stmt_, i); }
  bool IsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  std::string_view Text(int i) const {
    const unsigned char* t = sqlite3_column_text(stmt_, i);
    return t ? std::string_view(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt_, i)))
             : std::string_view();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The row a RowQuery stands on (kRowColumns); texts valid until its next step.
struct Row {
  int64_t id = 0, parent = 0, created = 0, modified = 0, color = 0, flags = 0, linkTo = 0, size = 0;
  int64_t templateId = 0;  // 0: no template assigned
  int type = 0;
  bool indexed = false, notIndexable = false, hasLink = false;
  std::string_view name, guid, comment, code, templateName;
};

Row ReadRow(const RowQuery& s) {
  Row r;
  r.id = s.Int(0);
  r.parent = s.Int(1);
  r.name = s.Text(2);
  r.type = static_cast<int>(s.Int(3));
  r.guid = s.Text(4);
  r.created = s.Int(5);
  r.modified = s.Int(6);
  r.comment = s.Text(7);
  r.color = s.Int(8);
  r.flags = s.Int(9);
  r.indexed = s.Int(10) != 0;
  r.notIndexable = s.Int(11) != 0;
  r.hasLink = !s.IsNull(12);
  r.linkTo = s.Int(12);
  r.code = s.Text(13);
  r.size = s.Int(14);
  r.templateId = s.Int(15);
  r.templateName = s.Text(16);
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
    default: return out.Null();  // template fields: the engine keeps none
  }
}

// One read transaction around a whole reply: the rows, the total and the
// change stamp are read at one state of the database, and the file lock
// is taken once rather than once for every statement run.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db) : db_(db) {
    if (sqlite3_get_autocommit(db) != 0 && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) open_ = true;
  }
  ~ReadTransaction() {
    if (open_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  sqlite3* db_;
  bool open_ = false;
};

// Writes rows into the reply as a query steps over them.
struct RowWriter {
  repoclient::wireformat::LstWriter& out;
  const std::vector<Column>& columns;
  std::string folderPrefix;  // "" for the root
  std::string scratch;

  void Write(const Row& r) {
    out.BeginRow();
    for (const Column& c : columns) WriteValue(out, c.code, r, folderPrefix, scratch);
  }
};

Reply Listing(Call& call, const Browse& browse, const std::string& continuation) {
  return call.engine.store().WithDatabase([&](sqlite3* db) -> Reply {
    ReadTransaction reading(db);
    const int64_t repository = call.session->repository;
    std::optional<int64_t> target = ResolveEntryId(db, repository, call.request.path);
    if (!target) return Reply::Error(404, codes::kEntryNotFound);
    const std::string targetPath = EntryPathOf(db, repository, *target);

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

    repoclient::wireformat::LstWriter out;
    for (const Column& c : columns) out.AddColumn(static_cast<int8_t>(c.code), c.field);
    RowWriter writer{out, columns, targetPath == "/" ? std::string() : targetPath, {}};
    int64_t total = 0;
    if (browse.depth == 0) {
      RowQuery s(db, std::string("SELECT ") + kRowColumns + kRowsFrom + " WHERE e.id = ?");
      s.Bind(1, *target);
      if (s.Step()) {
        Row r = ReadRow(s);
        if (r.parent != 0) {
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
      const std::string order = OrderBy(browse.sort, browse.ascending);
      const std::string from = kRowsFrom + where;
      Continuations& table = ContinuationsOf(call.engine);
      std::unique_lock hold(table.mutex);
      auto open = continuation.empty() ? table.open.end() : table.open.find(continuation);
      if (open != table.open.end()) {
        Snapshot& snapshot = open->second;
        snapshot.used = ++table.counter;
        const std::string signature = std::to_string(*target) + where + order;
        const auto stamp = ChangeStamp(db);
        if (snapshot.signature != signature || snapshot.stamp != stamp) {
          snapshot.ids.clear();
          Statement ids(db, ("SELECT e.id" + from + order).c_str());
          ids.Bind(1, repository).Bind(2, *target);
          while (ids.Step()) snapshot.ids.push_back(ids.Int(0));
          snapshot.signature = signature;
          snapshot.stamp = stamp;
        }
        total = static_cast<int64_t>(snapshot.ids.size());
        const int64_t first = std::min<int64_t>(browse.window.first, total);
        const int64_t last = browse.window.count < 0 ? total : std::min<int64_t>(total, first + browse.window.count);
        std::vector<int64_t> ids(snapshot.ids.begin() + first, snapshot.ids.begin() + last);
        hold.unlock();
        // The window's rows in the snapshot's order.  The stamp is
        // unchanged since the ids were taken (the store's lock is held), so
        // each id is there and the order is the query's own.  In the name
        // order, which the name index serves and in which no two rows tie,
        // the window is one range read from its first row's name on; each
        // row read is checked against the snapshot, and from a row that
        // differs on (or in other orders) the rows are looked up by id.
        size_t done = 0;
        if (SortKey(browse.sort) == kNameKey && !ids.empty()) {
          RowQuery firstName(db, "SELECT name FROM entries WHERE id = ?");
          firstName.Bind(1, ids.front());
          if (firstName.Step()) {
            const std::string name(firstName.Text(0));
            RowQuery range(db, std::string("SELECT ") + kRowColumns + from + " AND " + kNameKey +
                                   (browse.ascending ? " >= ?" : " <= ?") + order + " LIMIT ?");
            range.Bind(1, repository).Bind(2, *target).Bind(3, name).Bind(4, static_cast<int64_t>(ids.size()));
            while (done < ids.size() && range.Step()) {
              Row r = ReadRow(range);
              if (r.id != ids[done]) break;
              writer.Write(r);
              ++done;
            }
          }
        }
        if (done < ids.size()) {
          RowQuery byId(db, std::string("SELECT ") + kRowColumns + kRowsFrom + " WHERE e.id = ?");
          for (; done < ids.size(); ++done) {
            byId.Reset();
            byId.Bind(1, ids[done]);
            if (byId.Step()) writer.Write(ReadRow(byId));
          }
        }
      } else {
        hold.unlock();
        Statement count(db, ("SELECT count(*)" + from).c_str());
        count.Bind(1, repository).Bind(2, *target);
        if (count.Step()) total = count.Int(0);
        RowQuery list(db, std::string("SELECT ") + kRowColumns + from + order + " LIMIT ? OFFSET ?");
        list.Bind(1, repository).Bind(2, *target).Bind(3, browse.window.count).Bind(4, browse.window.first);
        while (list.Step()) writer.Write(ReadRow(list));
      }
    }

    out.SetTotalRows(static_cast<uint32_t>(total));
    Reply reply;
    reply.Set("Content-Type", "application/vnd.halvorn.lst");
    reply.body = out.Finish();
    if (call.request.path.rfind("/+HV/", 0) == 0) reply.Set("X-HV-Realname", EscapedEntryPath(targetPath));
    return reply;
  });
}

}  // namespace

std::optional<Reply> BrowseReport(Call& call) {
  std::optional<Browse> browse = ReadBrowse(call.xml);
  if (!browse) return std::nullopt;
  if (browse->depth < 0 || browse->depth > 1) return Reply::Error(400, codes::kInvalidOperation);
  // The first window of a contents listing opens a continuation; later
  // ones name it.
  std::string continuation;
  bool opened = false;
  if (browse->depth == 1 && QueryValue(call.request.query, "continue") == "T") {
    continuation = QueryValue(call.request.query, "continuationguid");
    if (continuation.empty()) {
      continuation = OpenContinuation(call.engine);
      opened = true;
    }
  }
  Reply reply = Listing(call, *browse, continuation);
  if (reply.status == 200 && opened) reply.Set("X-HV-ContinuationGUID", continuation);
  return reply;
}

LOCALENGINE_HANDLERS(listing) { router.AddPrefix("XCLOSE", "/+HV/continuation/", Access::kSession, CloseContinuation); }

}  // namespace localengine
