// The recycle bin of each repository: the trees its deletes moved there
// (recycle_bin.h), listed, restored into the tree or purged for good.
//
//   XREPORT/GET /+HV/recyclebin      the bin's top entries (?sid, sort,
//                                    order, offset, count): "HV:col" of
//                                    "HV:entry" rows, "X-HV-RowCount" the
//                                    number in the bin, "Date" the time of
//                                    the answer (what "all" purges up to)
//   DELETE /+HV/recyclebin/all       purges the bin (?sid: that trustee's
//                                    deletions; ?cutoff=YYYY-MM-DDTHH:MM:SSZ:
//                                    those deleted at or before it)
//   DELETE /+HV/recyclebin/<id|guid> purges one deleted tree
//   MOVE /+HV/recyclebin/<id|guid>   restores it to "Destination" (the
//                                    entry's new path); a name taken there is
//                                    refused with "Object already exists."
//   GET /+HV/recyclebintrustees      the trustees with deletions in the bin:
//                                    "HV:col" of "HV:trustee" (name, SID)
//
// A purge deletes the tree's rows, children first; the contents they held
// go once the change committed (the engine collects released contents
// after every changing request).
//
// Thread safety: the tables are read and written under the store's lock.
#include "recycle_bin.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "../reply_trees.h"
#include "../request_parts.h"
#include "../request_values.h"
#include "../sqlite_statement.h"
#include "entry_locks.h"
#include "entry_tree.h"
#include "localengine/engine.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "wire/http_url.h"
#include "wire/prop_val.h"

namespace localengine {
namespace {

using repoclient::PropVal;

constexpr uint32_t kAlreadyExists = 0xC004232A;  // "Object already exists."
constexpr const char* kBinPrefix = "/+HV/recyclebin/";

template <class Body>
auto InRepository(Call& call, Body&& body) {
  return call.engine.store().WithDatabase([&](sqlite3* db) { return body(db, call.session->repository); });
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// "YYYY-MM-DDTHH:MM:SSZ" as seconds since 1970; anything else: nullopt.
std::optional<int64_t> CutoffSeconds(const std::string& text) {
  std::tm parts{};
  int year = 0, month = 0;
  char zone = 0;
  if (text.size() != 20 || std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &year, &month, &parts.tm_mday,
                                       &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &zone) != 7 || zone != 'Z')
    return std::nullopt;
  if (month < 1 || month > 12 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
      parts.tm_min > 59 || parts.tm_sec > 60)
    return std::nullopt;
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  return static_cast<int64_t>(timegm(&parts));
}

// The top entry of a deleted tree named by the last segment of the path
// (its id, or its GUID in any letter case).
std::optional<int64_t> BinnedTop(sqlite3* db, int64_t repository, const std::string& key) {
  Statement s(db, key.find('-') != std::string::npos
                      ? "SELECT b.entry FROM recycle_bin b JOIN entries e ON e.id = b.entry "
                        "WHERE b.repository = ? AND lower(e.guid) = lower(?)"
                      : "SELECT entry FROM recycle_bin WHERE repository = ? AND entry = ?");
  s.Bind(1, repository);
  if (key.find('-') != std::string::npos) {
    s.Bind(2, key);
  } else {
    std::optional<int64_t> id = Number(key);
    if (!id) return std::nullopt;
    s.Bind(2, *id);
  }
  if (!s.Step()) return std::nullopt;
  return s.Int(0);
}

// Whether the entry is a folder or a record series (what can hold others).
bool IsContainer(sqlite3* db, int64_t id) {
  Statement s(db, "SELECT type FROM entries WHERE id = ?");
  s.Bind(1, id);
  return s.Step() && (s.Int(0) == 0 || s.Int(0) == 1);
}

// Whose deleted entries a caller reaches: an administrator everyone's
// (nullopt), anyone else their own, by their SID.
std::optional<std::string> OwnBinOnly(const Call& call) {
  if (call.session->administrator) return std::nullopt;
  return call.engine.AccountSid(call.session->account);
}

bool SameSid(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// The SID a listing or purge of the bin is limited to (the query's "sid",
// or the caller's own for one who is no administrator), or the refusal of
// a caller who names another's.
std::variant<std::optional<std::string>, Reply> BinSid(const Call& call) {
  std::optional<std::string> sid = Query(call.request, "sid");
  std::optional<std::string> own = OwnBinOnly(call);
  if (!own) return sid;
  if (sid && !SameSid(*sid, *own)) return Reply::Error(403, codes::kAccessDenied);
  return own;
}

// Whether the caller may purge or restore the deleted tree `top`: an
// administrator any, anyone else the ones they deleted.
bool MayTakeFromBin(const Call& call, sqlite3* db, int64_t top) {
  std::optional<std::string> own = OwnBinOnly(call);
  if (!own) return true;
  Statement s(db, "SELECT sid FROM recycle_bin WHERE entry = ?");
  s.Bind(1, top);
  return s.Step() && SameSid(s.Text(0), *own);
}

// Deletes a deleted tree's rows for good, every entry before the one it
// lies in (the cascade then has nothing below to follow).
void Purge(sqlite3* db, int64_t top) {
  std::vector<int64_t> ids;
  {
    Statement s(db, "SELECT entry FROM recycled_entries WHERE top = ? ORDER BY position DESC");
    s.Bind(1, top);
    while (s.Step()) ids.push_back(s.Int(0));
  }
  for (int64_t id : ids) {
    Statement s(db, "DELETE FROM entries WHERE id = ?");
    s.Bind(1, id).Step();
  }
}

// ---- the listing ----

struct SortKey {
  const char* name;
  const char* sql;
};
constexpr SortKey kSortKeys[] = {
    {"path", "b.path"},         {"name", "b.name COLLATE NOCASE"}, {"tocid", "b.entry"},
    {"uuid", "e.guid"},         {"etype", "e.type"},               {"created", "e.created"},
    {"deleted", "b.deleted"},   {"deleter", "b.sid"},              {"edocmime", "f.mimetype"},
    {"extension", "f.extension"}};

// A path "/A/B" in the backslash form of a repository path.
std::wstring RepositoryPath(const std::string& path) {
  std::wstring wide = Wide(path);
  for (wchar_t& c : wide)
    if (c == L'/') c = L'\\';
  return wide;
}

Reply ListBin(Call& call) {
  const std::string sort = Query(call.request, "sort").value_or("tocid");
  const SortKey* key = nullptr;
  for (const SortKey& k : kSortKeys)
    if (sort == k.name) key = &k;
  if (key == nullptr) return Reply::Error(400, codes::kInvalidOperation);
  const bool descending = Query(call.request, "order").value_or("asc") == "desc";
  const int64_t offset = Number(Query(call.request, "offset").value_or("0")).value_or(0);
  const int64_t count = std::min<int64_t>(Number(Query(call.request, "count").value_or("1000")).value_or(1000), 1000);
  auto limited = BinSid(call);
  if (Reply* refused = std::get_if<Reply>(&limited)) return std::move(*refused);
  const std::optional<std::string> sid = std::get<std::optional<std::string>>(limited);
  const int64_t now = UnixSeconds();
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    std::string where =
        " FROM recycle_bin b JOIN entries e ON e.id = b.entry LEFT JOIN electronic_files f ON f.entry = b.entry"
        " WHERE b.repository = ?";
    if (sid) where += " AND b.sid = ? COLLATE NOCASE";
    Statement total(db, "SELECT count(*)" + where);
    total.Bind(1, repository);
    if (sid) total.Bind(2, *sid);
    total.Step();
    Statement rows(db, "SELECT b.entry, b.path, b.name, e.guid, e.type, e.created, b.deleted, b.sid, b.username,"
                       " f.mimetype, f.extension" +
                           where + " ORDER BY " + key->sql + (descending ? " DESC" : " ASC") +
                           ", b.entry LIMIT ? OFFSET ?");
    int at = 1;
    rows.Bind(at++, repository);
    if (sid) rows.Bind(at++, *sid);
    rows.Bind(at++, count);
    rows.Bind(at, offset);
    PropVal col = Element(L"HV:col");
    while (rows.Step()) {
      PropVal row = Element(L"HV:entry");
      row.AddProperty(PropVal(100795, repoclient::HttpUrlEntryPath(RepositoryPath(rows.Text(1)).c_str())));
      row.AddProperty(TextProperty(L"HV:entryname", rows.Text(2)));
      row.AddProperty(Int32Property(L"HV:tocid", static_cast<int32_t>(rows.Int(0))));
      row.AddProperty(TextProperty(L"HV:uuid", rows.Text(3)));
      row.AddProperty(Int32Property(L"HV:etype", static_cast<int32_t>(rows.Int(4))));
      row.AddProperty(DateProperty(L"HV:created", rows.Int(5)));
      row.AddProperty(DateProperty(L"HV:deleted", rows.Int(6)));
      row.AddProperty(TextProperty(L"HV:sid", rows.Text(7)));
      row.AddProperty(TextProperty(L"HV:username", rows.Text(8)));
      if (!rows.IsNull(9)) row.AddProperty(TextProperty(L"HV:edocmime", rows.Text(9)));
      if (!rows.IsNull(10)) row.AddProperty(TextProperty(L"HV:extension", rows.Text(10)));
      col.AddChild(std::move(row));
    }
    Reply r = Reply::Xml(200, XmlDocument(col));
    r.Set("X-HV-RowCount", std::to_string(total.Int(0)));
    r.Set("Date", HttpDate(now));
    return r;
  });
}

Reply ListTrustees(Call& call) {
  const std::optional<std::string> own = OwnBinOnly(call);
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    Statement s(db, "SELECT sid, max(username) FROM recycle_bin WHERE repository = ? GROUP BY sid ORDER BY sid");
    s.Bind(1, repository);
    PropVal col = Element(L"HV:col");
    while (s.Step()) {
      if (own && !SameSid(s.Text(0), *own)) continue;
      PropVal trustee = Element(L"HV:trustee");
      trustee.AddProperty(TextProperty(L"HV:name", s.Text(1)));
      trustee.AddProperty(TextProperty(L"HV:sid", s.Text(0)));
      col.AddChild(std::move(trustee));
    }
    return Reply::Xml(200, XmlDocument(col));
  });
}

// ---- purge and restore ----

Reply PurgeAll(Call& call) {
  auto limited = BinSid(call);
  if (Reply* refused = std::get_if<Reply>(&limited)) return std::move(*refused);
  const std::optional<std::string> sid = std::get<std::optional<std::string>>(limited);
  std::optional<int64_t> cutoff;
  if (std::optional<std::string> text = Query(call.request, "cutoff")) {
    cutoff = CutoffSeconds(*text);
    if (!cutoff) return Reply::Error(400, codes::kOutOfRange);
  }
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    Transaction change(db);
    std::vector<int64_t> tops;
    {
      std::string sql = "SELECT entry FROM recycle_bin WHERE repository = ?";
      if (sid) sql += " AND sid = ? COLLATE NOCASE";
      if (cutoff) sql += " AND deleted <= ?";
      Statement s(db, sql);
      int at = 1;
      s.Bind(at++, repository);
      if (sid) s.Bind(at++, *sid);
      if (cutoff) s.Bind(at, *cutoff);
      while (s.Step()) tops.push_back(s.Int(0));
    }
    for (int64_t top : tops) Purge(db, top);
    change.Commit();
    return Reply();
  });
}

Reply PurgeOne(Call& call) {
  const std::string key = Below(call.request, kBinPrefix);
  if (key == "all") return PurgeAll(call);
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    Transaction change(db);
    std::optional<int64_t> top = BinnedTop(db, repository, key);
    if (!top) return Reply::Error(404, codes::kEntryNotFound);
    if (!MayTakeFromBin(call, db, *top)) return Reply::Error(403, codes::kAccessDenied);
    Purge(db, *top);
    change.Commit();
    return Reply();
  });
}

Reply Restore(Call& call) {
  const std::string key = Below(call.request, kBinPrefix);
  auto destination = call.request.Header("Destination");
  if (!destination) return Reply::Error(400, codes::kInvalidOperation);
  std::optional<std::string> path = HeaderUrlPath(*destination);
  if (!path) return Reply::Error(400, kInvalidName);
  std::vector<std::string> segments = PathSegments(*path);
  if (segments.empty()) return Reply::Error(409, codes::kEntryNotFound);
  const std::string name = segments.back();
  if (uint32_t refused = EntryNameRefusal(name)) return Reply::Error(400, refused);
  segments.pop_back();
  std::string parentPath;
  for (const std::string& s : segments) parentPath += "/" + s;
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    Transaction change(db);
    std::optional<int64_t> top = BinnedTop(db, repository, key);
    if (!top) return Reply::Error(404, codes::kEntryNotFound);
    std::optional<int64_t> parent = ResolveEntryId(db, repository, parentPath.empty() ? "/" : parentPath);
    if (!parent || !IsContainer(db, *parent)) return Reply::Error(409, codes::kEntryNotFound);
    // The deleter (or an administrator) restores, into a folder where they
    // may make an entry of its kind.
    if (!MayTakeFromBin(call, db, *top) ||
        (EntryRightsOf(db, *parent, CallerOf(call)) & (IsContainer(db, *top) ? rights::kCreateFolder
                                                                              : rights::kCreateDocument)) == 0)
      return Reply::Error(403, codes::kAccessDenied);
    if (IsEntryLockedByOther(call, *parent)) return Reply::Error(423, kEntryLocked);
    Statement taken(db, "SELECT 1 FROM entries WHERE repository = ? AND parent = ? AND name = ? COLLATE NOCASE");
    taken.Bind(1, repository).Bind(2, *parent).Bind(3, name);
    if (taken.Step()) return Reply::Error(412, kAlreadyExists);
    Statement put(db, "UPDATE entries SET parent = ?, name = ? WHERE id = ?");
    put.Bind(1, *parent).Bind(2, name).Bind(3, *top).Step();
    Statement out(db, "DELETE FROM recycle_bin WHERE entry = ?");
    out.Bind(1, *top).Step();
    change.Commit();
    Reply r;
    r.Set("X-HV-ID", std::to_string(*top));
    return r;
  });
}

}  // namespace

bool UsesRecycleBin(sqlite3* db, int64_t repository) {
  Statement s(db, "SELECT value FROM repository_options WHERE repository = ? AND name = 'UseRecycleBin'");
  s.Bind(1, repository);
  if (!s.Step()) return true;
  const std::string value = s.Text(0);
  return !value.empty() && value != "0";
}

void MoveToRecycleBin(Call& call, sqlite3* db, int64_t repository, const std::vector<int64_t>& tree) {
  if (tree.empty()) return;
  const int64_t top = tree.front();
  std::string name, guid;
  {
    Statement s(db, "SELECT name, guid FROM entries WHERE id = ?");
    s.Bind(1, top);
    if (!s.Step()) return;
    name = s.Text(0);
    guid = s.Text(1);
  }
  const std::string path = EntryPathOf(db, repository, top);
  Statement bin(db, "INSERT INTO recycle_bin(entry, repository, name, path, deleted, sid, username) "
                    "VALUES(?, ?, ?, ?, ?, ?, ?)");
  bin.Bind(1, top).Bind(2, repository).Bind(3, name).Bind(4, path).Bind(5, UnixSeconds());
  bin.Bind(6, call.engine.AccountSid(call.session->account)).Bind(7, call.session->accountName).Step();
  int64_t position = 0;
  for (int64_t id : tree) {
    Statement s(db, "INSERT INTO recycled_entries(entry, top, position) VALUES(?, ?, ?)");
    s.Bind(1, id).Bind(2, top).Bind(3, position++).Step();
  }
  // Out of the tree: no parent, and a name no other parentless row has.
  Statement out(db, "UPDATE entries SET parent = NULL, name = ? WHERE id = ?");
  out.Bind(1, guid).Bind(2, top).Step();
}

LOCALENGINE_HANDLERS(recycle_bin) {
  router.Add("XREPORT", "/+HV/recyclebin", Needs().NoEntryRights(), ListBin);
  router.Add("GET", "/+HV/recyclebin", Needs().NoEntryRights(), ListBin);
  router.AddPrefix("DELETE", kBinPrefix, Needs().NoEntryRights(), PurgeOne);
  router.AddPrefix("MOVE", kBinPrefix, Needs().NoEntryRights(), Restore);
  router.Add("GET", "/+HV/recyclebintrustees", Needs().NoEntryRights(), ListTrustees);
}

}  // namespace localengine
