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
// Thread safety: the tables are read under the store's lock; the
// continuation table has its own mutex.
#include <sqlite3.h>

#include <map>
#include <mutex>
#include <random>
#include <set>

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
  kId = 1, kName = 2, kPath = 3, kUuid = 4, kLinkTo = 10, kFlags = 11, kCreated = 12, kModified = 13,
  kExtension = 16, kParentId = 19, kEntryType = 20, kIsIndexed = 21, kElecSize = 22, kSeriesCode = 25,
  kDisplayName = 41, kLinkType = 52, kColor = 55, kNotIndexable = 56, kComment = 57, kTemplate = 100,
};
const std::set<int> kKept = {kId, kName, kPath, kUuid, kLinkTo, kFlags, kCreated, kModified, kExtension,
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

struct Row {
  int64_t id = 0, parent = 0, created = 0, modified = 0, color = 0, flags = 0, linkTo = 0, size = 0;
  int type = 0;
  bool indexed = false, notIndexable = false, hasLink = false;
  std::string name, guid, comment, code;
};

constexpr const char* kRowColumns =
    "e.id, ifnull(e.parent, 0), e.name, e.type, e.guid, e.created, e.modified, e.comment, e.color, e.flags, "
    "e.indexed, e.not_indexable, e.link_to, ifnull(e.code, ''), ifnull(c.length, 0)";

Row ReadRow(const Statement& s) {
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
  return r;
}

std::string Extension(const Row& r) {
  if (r.type != kDocument) return {};
  size_t dot = r.name.rfind('.');
  return dot == std::string::npos || dot + 1 == r.name.size() ? std::string() : r.name.substr(dot + 1);
}

// The SQL order of a sort column; the name order when the engine keeps no
// such column.
std::string OrderBy(const std::optional<Column>& sort, bool ascending) {
  std::string key = "e.name COLLATE NOCASE";
  if (sort) {
    switch (sort->code) {
      case kId: key = "e.id"; break;
      case kEntryType: key = "e.type"; break;
      case kCreated: key = "e.created"; break;
      case kModified: key = "e.modified"; break;
      case kElecSize: key = "ifnull(c.length, 0)"; break;
      case kComment: key = "e.comment COLLATE NOCASE"; break;
      case kColor: key = "e.color"; break;
      case kFlags: key = "e.flags"; break;
      case kUuid: key = "e.guid"; break;
      case kIsIndexed: key = "e.indexed"; break;
      default: break;
    }
  }
  const char* direction = ascending ? " ASC" : " DESC";
  // Names are unique in a folder (and the name index serves this order);
  // other keys tie, and ties go by id.
  if (key == "e.name COLLATE NOCASE") return " ORDER BY " + key + direction;
  return " ORDER BY " + key + direction + ", e.id" + direction;
}

uint64_t Ticks(int64_t unixSeconds) { return static_cast<uint64_t>(unixSeconds + 11644473600LL) * 10000000ULL; }

void WriteValue(repoclient::wireformat::LstWriter& out, int code, const Row& r, const std::string& folderPath) {
  switch (code) {
    case kId: return out.Int32(static_cast<int32_t>(r.id));
    case kName:
    case kDisplayName: return out.String(Wide(r.name));
    case kPath: return out.String(Wide((folderPath == "/" ? "" : folderPath) + "/" + r.name));
    case kUuid: return out.String(Wide(r.guid));
    case kLinkTo: return out.Int32(static_cast<int32_t>(r.hasLink ? r.linkTo : 0));
    case kLinkType: return out.Int32(r.hasLink ? kDocument : 0);
    case kFlags: return out.Int32(static_cast<int32_t>(r.flags));
    case kCreated: return out.Date(7, Ticks(r.created));
    case kModified: return out.Date(7, Ticks(r.modified));
    case kExtension: return out.String(Wide(Extension(r)));
    case kParentId: return out.Int32(static_cast<int32_t>(r.parent));
    case kEntryType: return out.Int32(r.type);
    case kIsIndexed: return out.Bool(r.indexed ? 1 : 0);
    case kNotIndexable: return out.Bool(r.notIndexable ? 1 : 0);
    case kElecSize: return out.Int64(r.size);
    case kSeriesCode: return out.String(Wide(r.code));
    case kColor: return out.Int32(static_cast<int32_t>(r.color));
    case kComment: return out.String(Wide(r.comment));
    default: return out.Null();  // template fields: the engine keeps none
  }
}

Reply Listing(Call& call, const Browse& browse, const std::string& continuation) {
  return call.engine.store().WithDatabase([&](sqlite3* db) -> Reply {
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

    std::string where;
    std::vector<Row> rows;
    int64_t total = 0;
    std::string folderPath = targetPath;
    if (browse.depth == 0) {
      Statement s(db, (std::string("SELECT ") + kRowColumns +
                       " FROM entries e LEFT JOIN contents c ON c.id = e.content WHERE e.id = ?")
                          .c_str());
      s.Bind(1, *target);
      if (s.Step()) rows.push_back(ReadRow(s));
      total = static_cast<int64_t>(rows.size());
      if (!rows.empty() && rows[0].parent != 0) folderPath = EntryPathOf(db, repository, rows[0].parent);
    } else {
      where = " WHERE e.repository = ? AND ifnull(e.parent, 0) = ?";
      if (browse.filter == 1) where += browse.includeShortcuts ? " AND e.type IN (-2, -1)" : " AND e.type = -2";
      else if (browse.filter == 2) where += " AND e.type IN (0, 1)";
      else if (!browse.includeShortcuts) where += " AND e.type <> -1";
      const std::string order = OrderBy(browse.sort, browse.ascending);
      const std::string from = " FROM entries e LEFT JOIN contents c ON c.id = e.content" + where;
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
        // The window's rows by id, in one statement, then in the
        // snapshot's order.
        std::map<int64_t, size_t> position;
        for (size_t i = 0; i < ids.size(); ++i) position.emplace(ids[i], i);
        std::vector<std::optional<Row>> found(ids.size());
        for (size_t at = 0; at < ids.size(); at += 500) {
          const size_t n = std::min<size_t>(500, ids.size() - at);
          std::string marks;
          for (size_t i = 0; i < n; ++i) marks += i ? ",?" : "?";
          Statement some(db, (std::string("SELECT ") + kRowColumns +
                              " FROM entries e LEFT JOIN contents c ON c.id = e.content WHERE e.id IN (" + marks + ")")
                                 .c_str());
          for (size_t i = 0; i < n; ++i) some.Bind(static_cast<int>(i + 1), ids[at + i]);
          while (some.Step()) {
            Row r = ReadRow(some);
            found[position[r.id]] = std::move(r);
          }
        }
        for (auto& r : found)
          if (r) rows.push_back(std::move(*r));
      } else {
        hold.unlock();
        Statement count(db, ("SELECT count(*)" + from).c_str());
        count.Bind(1, repository).Bind(2, *target);
        if (count.Step()) total = count.Int(0);
        Statement list(db, (std::string("SELECT ") + kRowColumns + from + order + " LIMIT ? OFFSET ?").c_str());
        list.Bind(1, repository).Bind(2, *target).Bind(3, browse.window.count).Bind(4, browse.window.first);
        while (list.Step()) rows.push_back(ReadRow(list));
      }
    }

    repoclient::wireformat::LstWriter out;
    for (const Column& c : columns) out.AddColumn(static_cast<int8_t>(c.code), c.field);
    out.SetTotalRows(static_cast<uint32_t>(total));
    for (const Row& r : rows) {
      out.BeginRow();
      for (const Column& c : columns) WriteValue(out, c.code, r, folderPath);
    }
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
