// The entry tree of each repository: folders, record series, documents
// and shortcuts by path ("/A/B", below "/hv") or by id ("/+HV/entry/7"),
// with their properties, creation, rename, move, copy and delete, the
// transient locks, folder statistics, document content and shortcuts.
//
//   XREPORT      one "lst" row of the entry's columns (by id the reply
//                names the path in "X-HV-Realname")
//   LOCK         with "X-HV-CreateEntry": creates a folder or document
//                locked; with "Lock-Token": renews that lock; else locks
//   UNLOCK       releases the lock of "Lock-Token"
//   PROPPATCH    comment, colour, indexing switch, filter expression, the
//                entry's template (HV:pset)
//   MOVE, COPY   to "Destination"; "X-HV-Autorename" picks a free name; a
//                copy leaves out what its caller may not see
//   DELETE       the entry and everything below it (the delete right on
//                each of them)
//   XMKLINK      a shortcut to "X-HV-Target" (one its maker may browse)
//   XHVMKSERIES  a record series with its code ("XHVMKSERIES " as sent)
//   XMARKINDEXED the indexing flag of "/+HV/entry/<id>"
//   PROPFIND     folder statistics ("HV:fold-stats", "HV:fold-stats-inf"),
//                or the shortcuts that point to the entry ("HV:shortcuts":
//                one "HV:entry" with its "HV:tocid" each)
//   GET, PUT     a document's content; GET ?op=namesuggestion a free name
//   POST         /+HV/index/doc?id=<id>: the document is marked indexed
//
// Transient locks live in memory, per engine: a token, the session that
// took it and an expiry 120 s after the lock or its last renewal, on the
// engine's clock.  A lock of another session that has not expired refuses
// every change of the entry with "Entry locked.".  A delete or move takes
// every entry below along, so it passes the lock tests of each of them
// (entry_locks.h): a folder cannot take away what another session holds.
//
// Thread safety: the tables are read and written under the store's lock;
// the lock table has its own mutex, never held while the store's is taken.
// A transient lock is taken (its entry found, the locks of others and a
// persistent lock tested) under the store's lock, where a delete or move, a
// content change (and every change that tests the locks inside its store
// step) tests them and commits: the two never interleave.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include "../reply_trees.h"
#include "../request_parts.h"
#include "audit_trail.h"
#include "change_notices.h"
#include "entry_locks.h"
#include "entry_tree.h"
#include "page_copies.h"
#include "recycle_bin.h"
#include "records_keeping.h"
#include "../sqlite_statement.h"
#include "localengine/engine.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "localengine/templates.h"
#include "wire/prop_val.h"
#include "wire/text_convert.h"
#include "wire/lst_writer.h"

namespace localengine {
namespace {

using repoclient::PropVal;

constexpr uint32_t kAlreadyExists = 0xC004232A;  // "Object already exists."
constexpr int kLockSeconds = 120;
constexpr int kMaxRenames = 1000;  // free names tried before giving up
constexpr size_t kMaxNameCharacters = 255;  // UTF-16 characters, as the client counts them
constexpr int kFolder = 0, kSeries = 1, kShortcut = -1, kDocument = -2;

// ---- SQL ----

struct Entry {
  int64_t id = 0;
  std::optional<int64_t> parent;
  std::string name;
  int type = kFolder;
  std::string guid;
  int64_t created = 0, modified = 0;
  std::string comment;
  int64_t color = 0xFFFFFF, flags = 0, indexed = 0, notIndexable = 0;
  std::optional<int64_t> linkTo;
  std::string code;
  std::optional<int64_t> content;
};

constexpr const char* kColumns =
    "id, parent, name, type, guid, created, modified, comment, color, flags, indexed, not_indexable, link_to, "
    "code, content";

Entry ReadEntry(const Statement& s) {
  Entry e;
  e.id = s.Int(0);
  if (!s.IsNull(1)) e.parent = s.Int(1);
  e.name = s.Text(2);
  e.type = static_cast<int>(s.Int(3));
  e.guid = s.Text(4);
  e.created = s.Int(5);
  e.modified = s.Int(6);
  e.comment = s.Text(7);
  e.color = s.Int(8);
  e.flags = s.Int(9);
  e.indexed = s.Int(10);
  e.notIndexable = s.Int(11);
  if (!s.IsNull(12)) e.linkTo = s.Int(12);
  e.code = s.Text(13);
  if (!s.IsNull(14)) e.content = s.Int(14);
  return e;
}

std::string NewGuid() {
  static std::mutex guard;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard hold(guard);
  uint64_t a = random(), b = random();
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFF),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return text;
}

// The root of the repository's tree (the store makes it with the
// repository: a read never writes).
std::optional<int64_t> Root(sqlite3* db, int64_t repository) {
  Statement find(db, "SELECT id FROM entries WHERE repository = ? AND parent IS NULL AND name = ''");
  find.Bind(1, repository);
  if (!find.Step()) return std::nullopt;
  return find.Int(0);
}

std::optional<Entry> EntryById(sqlite3* db, int64_t repository, int64_t id) {
  Statement s(db, (std::string("SELECT ") + kColumns + " FROM entries WHERE repository = ? AND id = ?").c_str());
  s.Bind(1, repository).Bind(2, id);
  if (!s.Step()) return std::nullopt;
  return ReadEntry(s);
}

std::optional<Entry> Child(sqlite3* db, int64_t repository, int64_t parent, const std::string& name) {
  Statement s(db, (std::string("SELECT ") + kColumns +
             " FROM entries WHERE repository = ? AND ifnull(parent, 0) = ? AND name = ? COLLATE NOCASE")
                .c_str());
  s.Bind(1, repository).Bind(2, parent).Bind(3, name);
  if (!s.Step()) return std::nullopt;
  return ReadEntry(s);
}

// The id of the entry of a path below "/hv" ("/" the root), or of
// "/+HV/entry/<id or guid>": the walk down reads only ids.
std::optional<int64_t> EntryIdOf(sqlite3* db, int64_t repository, std::string_view path) {
  std::vector<std::string> segments = PathSegments(path);
  if (segments.size() == 3 && segments[0] == "+HV" && segments[1] == "entry") {
    const std::string& key = segments[2];
    const bool byGuid = key.find('-') != std::string::npos;
    int64_t id = 0;
    if (!byGuid) {
      char* end = nullptr;
      id = std::strtoll(key.c_str(), &end, 10);
      if (end == key.c_str() || *end != 0) return std::nullopt;
    }
    // What lies in the recycle bin is no longer there to be named.
    Statement s(db, byGuid ? "SELECT id FROM entries WHERE repository = ? AND guid = ?"
                             " AND id NOT IN (SELECT entry FROM recycled_entries)"
                           : "SELECT id FROM entries WHERE repository = ? AND id = ?"
                             " AND id NOT IN (SELECT entry FROM recycled_entries)");
    s.Bind(1, repository);
    if (byGuid) s.Bind(2, key);
    else s.Bind(2, id);
    if (!s.Step()) return std::nullopt;
    return s.Int(0);
  }
  std::optional<int64_t> root = Root(db, repository);
  if (!root) return std::nullopt;
  int64_t at = *root;
  Statement child(db, "SELECT id FROM entries WHERE repository = ? AND ifnull(parent, 0) = ? AND name = ? COLLATE NOCASE");
  for (const std::string& segment : segments) {
    child.Reset();
    child.Bind(1, repository).Bind(2, at).Bind(3, segment);
    if (!child.Step()) return std::nullopt;
    at = child.Int(0);
  }
  return at;
}

// The entry of a path (as EntryIdOf finds it).
std::optional<Entry> Resolve(sqlite3* db, int64_t repository, std::string_view path) {
  std::optional<int64_t> id = EntryIdOf(db, repository, path);
  return id ? EntryById(db, repository, *id) : std::nullopt;
}

std::string PathOf(sqlite3* db, int64_t repository, const Entry& entry) {
  std::vector<std::string> names;
  std::optional<Entry> at = entry;
  while (at && at->parent) {
    names.push_back(at->name);
    at = EntryById(db, repository, *at->parent);
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + *it;
  return path.empty() ? "/" : path;
}

// The path of a header URL ("http://host/A/B" or "/A/B"), decoded segment
// by segment; null when a segment names no entry (an escaped "/" in it, a
// control byte, "." or "..").
std::optional<std::string> UrlPath(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    size_t slash = url.find('/', scheme + 3);
    url = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
  }
  size_t query = url.find('?');
  if (query != std::string_view::npos) url = url.substr(0, query);
  std::string out;
  if (DecodePath(url, out, false) != PathDecoding::kDecoded) return std::nullopt;
  return out;
}

std::string Escaped(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Whether `name` may be given to a new or moved entry: a segment a path
// can address (IsAddressableSegment) and valid UTF-8 (the replies carry
// names as text, and a name they cannot carry could not be addressed
// again).
// The client's refusal of an entry name, 0 for one it accepts: "Invalid
// object name." for a name the URL handling would fold away (empty, "." or
// "..", a control byte), that is not UTF-8, that holds a backslash (the
// client's path separator) or ends in a blank; "The parameter is out of
// range or too long." past 255 UTF-16 characters.
uint32_t NameRefusal(const std::string& name) {
  if (!IsAddressableSegment(name) || name.find('\\') != std::string::npos || name.back() == ' ') return kInvalidName;
  // Past 255 characters of four bytes at most: too long before decoding.
  if (name.size() > 4 * kMaxNameCharacters) return codes::kOutOfRange;
  std::wstring wide;
  if (!repoclient::Utf8ToWide(std::string_view(name), wide)) return kInvalidName;
  size_t units = 0;
  for (wchar_t c : wide) units += static_cast<uint32_t>(c) > 0xFFFF ? 2 : 1;
  return units > kMaxNameCharacters ? codes::kOutOfRange : 0;
}

bool IsTrue(const Request& request, std::string_view header) {
  auto value = request.Header(header);
  return value && !value->empty() && (value->front() == 'T' || value->front() == 't');
}

// A name the parent does not hold yet: the name itself, then "name (2)",
// "name (3)" ... up to a bound.
std::optional<std::string> FreeName(sqlite3* db, int64_t repository, int64_t parent, const std::string& name,
                                    bool autoRename) {
  if (!Child(db, repository, parent, name)) return name;
  if (!autoRename) return std::nullopt;
  for (int n = 2; n <= kMaxRenames; ++n) {
    std::string candidate = name + " (" + std::to_string(n) + ")";
    if (!Child(db, repository, parent, candidate)) return candidate;
  }
  return std::nullopt;
}

// ---- transient locks ----

struct HeldLock {
  std::string token;
  std::string session;
  int type = 1;
  std::chrono::steady_clock::time_point expiry;
};

struct LockTable {
  std::mutex mutex;
  std::map<std::pair<int64_t, int64_t>, HeldLock> locks;  // (repository, entry)
  uint64_t counter = 0;
  std::function<void()> beforeTaking;  // SetLockTakingHook
};

// The engine's table, made on first use and gone with the engine.
LockTable& LocksOf(Engine& engine) { return engine.State<LockTable>(); }

std::chrono::steady_clock::time_point Now(Engine& engine) {
  return engine.options().clock ? engine.options().clock() : std::chrono::steady_clock::now();
}

// True when another session holds a lock of the entry that has not expired.
bool LockedByOther(Call& call, int64_t entry) {
  LockTable& table = LocksOf(call.engine);
  std::lock_guard hold(table.mutex);
  auto it = table.locks.find({call.session->repository, entry});
  if (it == table.locks.end()) return false;
  if (it->second.expiry <= Now(call.engine)) {
    table.locks.erase(it);
    return false;
  }
  return it->second.session != call.session->token;
}

std::string TakeLock(Call& call, int64_t entry, int type) {
  LockTable& table = LocksOf(call.engine);
  std::lock_guard hold(table.mutex);
  HeldLock& held = table.locks[{call.session->repository, entry}];
  held.token = "<opaquelocktoken:" + NewGuid() + "-" + std::to_string(++table.counter) + ">";
  held.session = call.session->token;
  held.type = type;
  held.expiry = Now(call.engine) + std::chrono::seconds(kLockSeconds);
  return held.token;
}

void DropLock(Engine& engine, int64_t repository, int64_t entry) {
  LockTable& table = LocksOf(engine);
  std::lock_guard hold(table.mutex);
  table.locks.erase({repository, entry});
}

// ---- replies ----

Reply Locked() { return Reply::Error(423, kEntryLocked); }
Reply NotFound() { return Reply::Error(404, codes::kEntryNotFound); }

PropVal Value(ULONG id, int64_t v) {
  PropVal p(id, USHORT{3});
  p.value.vt = VT_I4;
  p.value.lVal = static_cast<LONG>(v);
  return p;
}

PropVal TextValue(ULONG id, const std::string& utf8) {
  PropVal p(id, USHORT{8});
  p.SetString(Wide(utf8).c_str());
  return p;
}

PropVal BoolValue(ULONG id, bool v) {
  PropVal p(id, USHORT{11});
  p.SetBool(v ? VARIANT_TRUE : VARIANT_FALSE);
  return p;
}

PropVal DateValue(ULONG id, int64_t unixSeconds) {
  PropVal p(id, USHORT{7});
  p.value.vt = VT_DATE;
  p.value.date = 25569.0 + static_cast<double>(unixSeconds) / 86400.0;
  return p;
}

PropVal RowOf(const Entry& e) {
  PropVal row(ULONG{100507}, USHORT{0});
  row.AddChild(Value(100365, e.id));
  row.AddChild(Value(100377, e.type));
  row.AddChild(TextValue(100384, e.name));
  row.AddChild(DateValue(100373, e.created));
  row.AddChild(DateValue(100374, e.modified));
  row.AddChild(TextValue(100378, e.guid));
  row.AddChild(BoolValue(100388, e.indexed != 0));
  row.AddChild(BoolValue(100403, e.notIndexable != 0));
  row.AddChild(Value(100395, e.color));
  row.AddChild(TextValue(100404, e.comment));
  row.AddChild(Value(100372, e.flags));
  row.AddChild(Value(100367, e.linkTo.value_or(0)));
  row.AddChild(Value(100386, e.linkTo ? kDocument : 0));
  return row;
}

Reply Listing(sqlite3* db, const Entry& entry) {
  PropVal listing(ULONG{100608}, USHORT{1});
  PropVal row = RowOf(entry);
  AddTemplateColumns(db, entry.id, row);
  AddRecordColumns(db, entry.id, row);
  listing.AddChild(std::move(row));
  Reply r;
  r.Set("Content-Type", "application/vnd.halvorn.lst");
  r.body = repoclient::wireformat::BuildEntryListing(listing);
  return r;
}

template <class Body>
auto InRepository(Call& call, Body&& body) {
  return call.engine.store().WithDatabase([&](sqlite3* db) { return body(db, call.session->repository); });
}

// ---- handlers ----

Reply Report(Call& call) {
  if (std::optional<Reply> content = ContentRequest(call)) return std::move(*content);
  if (std::optional<Reply> listing = BrowseReport(call)) return std::move(*listing);
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    std::optional<Entry> entry = Resolve(db, repository, call.request.path);
    if (!entry) return NotFound();
    Reply r = Listing(db, *entry);
    if (call.request.path.rfind("/+HV/", 0) == 0) r.Set("X-HV-Realname", Escaped(PathOf(db, repository, *entry)));
    return r;
  });
}

// A new entry of `type` at the request's path; the reply carries its id
// and, when the server chose another name, its path.
Reply CreateAt(Call& call, int type, const std::string& code, std::optional<int64_t> linkTo, bool lock) {
  Reply r = InRepository(call, [&](sqlite3* db, int64_t repository) {
    std::vector<std::string> segments = PathSegments(call.request.path);
    if (segments.empty()) return Reply::Error(405, codes::kInvalidOperation);
    std::string name = segments.back();
    if (uint32_t refusal = NameRefusal(name)) return Reply::Error(400, refusal);
    segments.pop_back();
    std::string parentPath;
    for (const std::string& s : segments) parentPath += "/" + s;
    std::optional<Entry> parent = Resolve(db, repository, parentPath.empty() ? "/" : parentPath);
    if (!parent || (parent->type != kFolder && parent->type != kSeries)) return NotFound();
    Transaction change(db);
    std::optional<std::string> free = FreeName(db, repository, parent->id, name, IsTrue(call.request, "X-HV-Autorename"));
    if (!free) return Reply::Error(412, kAlreadyExists);
    Statement add(db,
            "INSERT INTO entries(repository, parent, name, type, guid, created, modified, code, link_to) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
    add.Bind(1, repository).Bind(2, parent->id).Bind(3, *free).Bind(4, type).Bind(5, NewGuid());
    add.Bind(6, UnixSeconds()).Bind(7, UnixSeconds()).Bind(8, code);
    if (linkTo) {
      add.Bind(9, *linkTo);
    } else {
      add.BindNull(9);
    }
    add.Step();
    int64_t id = sqlite3_last_insert_rowid(db);
    MarkRecordsEntry(db, id);
    RecordAuditEvent(db, *call.session, CreateEventOf(type), id);
    RecordActivity(db, call, activity::kCreateEntry, id);
    NoteCreated(db, *call.session, id);
    change.Commit();
    Reply ok;
    ok.Set("X-HV-ID", std::to_string(id));
    if (*free != name) ok.Set("X-HV-Realname", Escaped(parentPath + "/" + *free));
    // Locked before the store's lock goes: no other change comes between.
    if (lock) ok.Set("Lock-Token", TakeLock(call, id, 1));
    return ok;
  });
  return r;
}

Reply LockEntry(Call& call) {
  if (auto kind = call.request.Header("X-HV-CreateEntry"))
    return CreateAt(call, *kind == "document" ? kDocument : kFolder, "", std::nullopt, true);
  LockTable& table = LocksOf(call.engine);
  if (auto token = call.request.Header("Lock-Token")) {
    // A renewal of the caller's own lock.
    std::optional<Entry> entry =
        InRepository(call, [&](sqlite3* db, int64_t repository) { return Resolve(db, repository, call.request.path); });
    if (!entry) return NotFound();
    std::lock_guard hold(table.mutex);
    auto it = table.locks.find({call.session->repository, entry->id});
    if (it == table.locks.end() || it->second.token != *token || it->second.session != call.session->token ||
        it->second.expiry <= Now(call.engine))
      return Reply::Error(412, codes::kInvalidOperation);
    it->second.expiry = Now(call.engine) + std::chrono::seconds(kLockSeconds);
    Reply r;
    r.Set("Lock-Token", it->second.token);
    return r;
  }
  // The lock is taken in one step with finding its entry and testing the
  // locks others hold, under the store's lock: a delete or move, a content
  // change (which test the locks and make their change under that lock too)
  // or a persistent lock's placing comes wholly before it or wholly after.
  std::function<void()> hook;
  {
    std::lock_guard hold(table.mutex);
    hook = table.beforeTaking;
  }
  if (hook) hook();
  bool shared = call.xml && call.request.body.find("shared") != std::string::npos;
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    std::optional<Entry> entry = Resolve(db, repository, call.request.path);
    if (!entry) return NotFound();
    // A persistently locked document takes no transient lock, its owner's
    // neither: the owner takes the persistent lock over instead.
    if (PersistentLockOwner(db, entry->id)) return Reply::Error(423, kPersistentLock);
    if (LockedByOther(call, entry->id)) return Locked();
    Reply r;
    r.Set("Lock-Token", TakeLock(call, entry->id, shared ? 2 : 1));
    return r;
  });
}

Reply UnlockEntry(Call& call) {
  std::optional<Entry> entry =
      InRepository(call, [&](sqlite3* db, int64_t repository) { return Resolve(db, repository, call.request.path); });
  if (!entry) return NotFound();
  auto token = call.request.Header("Lock-Token");
  LockTable& table = LocksOf(call.engine);
  std::lock_guard hold(table.mutex);
  auto it = table.locks.find({call.session->repository, entry->id});
  if (!token || it == table.locks.end() || it->second.token != *token) return Reply::Error(412, codes::kInvalidOperation);
  if (it->second.session != call.session->token) return Locked();
  table.locks.erase(it);
  return Reply();
}

// The text or attribute `id` of a PROPPATCH's D:prop.
const PropVal* Find(const PropVal& prop, ULONG id) {
  size_t at = 0;
  if (prop.FindProperty(id, &at)) return &(*prop.properties)[at];
  if (prop.FindChild(id, &at)) return &(*prop.children)[at];
  return nullptr;
}

std::string Utf8Of(const PropVal& p) {
  return p.value.vt == VT_BSTR && p.value.bstrVal ? Utf8(std::wstring(p.value.bstrVal, SysStringLen(p.value.bstrVal)))
                                                  : std::string();
}

Reply PatchEntry(Call& call) {
  if (std::optional<Reply> content = ContentRequest(call)) return std::move(*content);
  LockCaller caller(call);
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    std::optional<Entry> entry = Resolve(db, repository, call.request.path);
    if (!entry) return NotFound();
    if (std::optional<Reply> refused = LockRefusal(caller, db, entry->id, kPropertyTests)) return std::move(*refused);
    if (std::optional<Reply> frozen = FreezeRefusal(db, entry->id)) return std::move(*frozen);
    const PropVal* prop = nullptr;
    // The D:prop of the first D:set that has one, wherever the set stands
    // among the update's parts.
    if (call.xml && call.xml->children) {
      for (const PropVal& part : *call.xml->children) {
        size_t at = 0;
        if (part.id != 210034 || !part.FindChild(210015, &at)) continue;
        prop = &(*part.children)[at];
        break;
      }
    }
    if (prop == nullptr) return Reply::Error(400, codes::kInvalidOperation);
    Transaction change(db);
    if (const PropVal* comment = Find(*prop, 210170)) {
      Statement s(db, "UPDATE entries SET comment = ? WHERE id = ?");
      s.Bind(1, Utf8Of(*comment)).Bind(2, entry->id).Step();
    }
    if (const PropVal* color = Find(*prop, 100836)) {
      Statement s(db, "UPDATE entries SET color = ? WHERE id = ?");
      s.Bind(1, static_cast<int64_t>(std::strtoul(Utf8Of(*color).c_str(), nullptr, 16))).Bind(2, entry->id).Step();
    }
    if (const PropVal* flag = Find(*prop, 100840)) {
      Statement s(db, "UPDATE entries SET not_indexable = ? WHERE id = ?");
      s.Bind(1, flag->value.vt == VT_BOOL && flag->value.boolVal ? 1 : 0).Bind(2, entry->id).Step();
    }
    // The template assigned to the entry ("HV:pset" naming it, as its
    // text or its "HV:name"; empty: none).
    if (const PropVal* pset = Find(*prop, 100504)) {
      const PropVal* named = Find(*pset, 10001);
      std::string name = named != nullptr ? Utf8Of(*named) : Utf8Of(*pset);
      if (uint32_t code = AssignTemplate(db, repository, entry->id, name)) return Reply::Error(404, code);
    }
    Statement touch(db, "UPDATE entries SET modified = ? WHERE id = ?");
    touch.Bind(1, UnixSeconds()).Bind(2, entry->id).Step();
    RecordAuditEvent(db, *call.session, audit_event::kSetProperties, entry->id);
    change.Commit();
    return Reply();
  });
}

// The parent and name a "Destination" names; null, with the reply in
// `refusal`, when it names none.
std::optional<std::pair<Entry, std::string>> Destination(Call& call, sqlite3* db, int64_t repository, Reply& refusal) {
  refusal = Reply::Error(409, codes::kEntryNotFound);
  auto destination = call.request.Header("Destination");
  if (!destination) return std::nullopt;
  std::optional<std::string> path = UrlPath(*destination);
  if (!path) {
    refusal = Reply::Error(400, kInvalidName);
    return std::nullopt;
  }
  std::vector<std::string> segments = PathSegments(*path);
  if (segments.empty()) return std::nullopt;
  std::string name = segments.back();
  segments.pop_back();
  std::string parentPath;
  for (const std::string& s : segments) parentPath += "/" + s;
  std::optional<Entry> parent = Resolve(db, repository, parentPath.empty() ? "/" : parentPath);
  if (!parent || (parent->type != kFolder && parent->type != kSeries)) return std::nullopt;
  if (uint32_t refused = NameRefusal(name)) {
    refusal = Reply::Error(400, refused);
    return std::nullopt;
  }
  return std::make_pair(*parent, name);
}

bool IsBelow(sqlite3* db, int64_t repository, int64_t entry, int64_t ancestor) {
  std::optional<Entry> at = EntryById(db, repository, entry);
  while (at) {
    if (at->id == ancestor) return true;
    if (!at->parent) return false;
    at = EntryById(db, repository, *at->parent);
  }
  return false;
}

// Visits `top` and the entries below it, at most `depth` levels down (0:
// top alone), depth first: each entry before its contents, the contents in
// the store's order.  The walk keeps its own stack, as a tree may be
// deeper than the thread's stack could recurse.  `visit(entry, value)`
// gets what the visit of the entry's parent returned (`topValue` for top)
// and returns what the visits of its contents get.
template <class T, class Visit>
void WalkTree(sqlite3* db, int64_t repository, const Entry& top, T topValue, size_t depth, Visit&& visit) {
  struct Pending {
    Entry entry;
    T value;
    size_t level;
  };
  std::vector<Pending> stack;
  stack.push_back({top, std::move(topValue), 0});
  const std::string children = std::string("SELECT ") + kColumns + " FROM entries WHERE repository = ? AND parent = ?";
  while (!stack.empty()) {
    Pending at = std::move(stack.back());
    stack.pop_back();
    T value = visit(at.entry, at.value);
    if (at.level >= depth) continue;
    size_t first = stack.size();
    Statement list(db, children);
    list.Bind(1, repository).Bind(2, at.entry.id);
    while (list.Step()) stack.push_back({ReadEntry(list), value, at.level + 1});
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
  }
}

constexpr size_t kWholeTree = SIZE_MAX;

// The ids of `top` and of every entry below it, each before its contents;
// null, with the refusal in `refusal`, when the locks of one of them refuse
// its removal (a delete or move takes every entry below along), or, for a
// delete (`deleter`), when the deleter may not delete one of them.
std::optional<std::vector<int64_t>> RemovableTree(const LockCaller& caller, sqlite3* db, int64_t repository,
                                                  const Entry& top, Reply& refusal, const Trustee* deleter = nullptr) {
  std::vector<int64_t> ids;
  WalkTree(db, repository, top, 0, kWholeTree, [&](const Entry& entry, int) {
    ids.push_back(entry.id);
    return 0;
  });
  if (deleter != nullptr && !deleter->administrator) {
    TreeRights held(db, *deleter);
    for (int64_t id : ids)
      if ((held.Of(id) & rights::kDelete) == 0) {
        refusal = Reply::Error(403, codes::kAccessDenied);
        return std::nullopt;
      }
  }
  if (std::optional<Reply> frozen = FreezeRefusalOfTree(db, ids)) { refusal = std::move(*frozen); return std::nullopt; }
  for (int64_t id : ids) {
    if (std::optional<Reply> refused = LockRefusal(caller, db, id, kRemovalTests)) {
      refusal = std::move(*refused);
      return std::nullopt;
    }
  }
  return ids;
}

Reply MoveEntry(Call& call) {
  LockCaller caller(call);
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    std::optional<Entry> entry = Resolve(db, repository, call.request.path);
    if (!entry) return NotFound();
    if (!entry->parent) return Reply::Error(403, codes::kAccessDenied);
    // As a delete's: the lock test and the change in one transaction.
    Transaction change(db);
    Reply refusal;
    if (!RemovableTree(caller, db, repository, *entry, refusal)) return refusal;
    auto target = Destination(call, db, repository, refusal);
    if (!target) return refusal;
    auto& [parent, name] = *target;
    if (IsBelow(db, repository, parent.id, entry->id)) return Reply::Error(403, codes::kInvalidOperation);
    std::optional<std::string> free = name;
    std::optional<Entry> existing = Child(db, repository, parent.id, name);
    if (existing && existing->id != entry->id)
      free = FreeName(db, repository, parent.id, name, IsTrue(call.request, "X-HV-Autorename"));
    if (!free) return Reply::Error(412, kAlreadyExists);
    std::optional<ActivityEntry> before = ActivityEntryOf(db, repository, entry->id);
    Statement s(db, "UPDATE entries SET parent = ?, name = ?, modified = ? WHERE id = ?");
    s.Bind(1, parent.id).Bind(2, *free).Bind(3, UnixSeconds()).Bind(4, entry->id).Step();
    RecordAuditEvent(db, *call.session, audit_event::kMoveEntry, entry->id);
    RecordActivity(db, call, activity::kMoveEntry, entry->id, before);
    NoteMoved(db, *call.session, entry->id, *entry->parent, entry->name);
    change.Commit();
    Reply r;
    if (*free != name) r.Set("X-HV-Realname", Escaped(PathOf(db, repository, *EntryById(db, repository, entry->id))));
    return r;
  });
}

// What a copied entry carries beside its row (whose content, the
// electronic file's body, it shares): its template with the field
// values, its tags, the electronic file's type and its pages (with every
// annotation, or the redactions alone: CopyDocumentPages).
void CopyEntryContent(sqlite3* db, int64_t from, int64_t to, bool allAnnotations) {
  static constexpr const char* kCopies[] = {
      "INSERT INTO entry_templates(entry, template) SELECT ?1, template FROM entry_templates WHERE entry = ?2",
      "INSERT INTO entry_field_values(entry, field, position, value) SELECT ?1, field, position, value "
      "FROM entry_field_values WHERE entry = ?2 ORDER BY field, position",
      "INSERT INTO tag_assignments(entry, tag, comment) SELECT ?1, tag, comment FROM tag_assignments WHERE entry = ?2",
      "INSERT INTO electronic_files(entry, mimetype, extension) SELECT ?1, mimetype, extension FROM electronic_files "
      "WHERE entry = ?2",
  };
  for (const char* sql : kCopies) Statement(db, sql).Bind(1, to).Bind(2, from).Step();
  CopyDocumentPages(db, from, to, allAnnotations);
}

// A copy of `source` and everything below it as `name` in `parent`; the
// copy's id.  With `copier`, what the copier may not see below the source
// (a folder it may not browse, a document or shortcut it may not browse and
// read) stays out of the copy with everything below it: a copy gives no
// more than its source gave.
int64_t CopyTree(sqlite3* db, int64_t repository, const Entry& source, int64_t parent, const std::string& name,
                 TreeRights* copier = nullptr) {
  std::optional<int64_t> top;
  WalkTree(db, repository, source, parent, kWholeTree, [&](const Entry& from, int64_t into) -> int64_t {
    if (into == 0) return 0;
    if (top && copier != nullptr) {
      const uint32_t held = copier->Of(from.id);
      const uint32_t needed = from.type == kFolder || from.type == kSeries ? rights::kBrowse : rights::kBrowse | rights::kRead;
      if ((held & needed) != needed) return 0;
    }
    Statement add(db,
            "INSERT INTO entries(repository, parent, name, type, guid, created, modified, comment, color, flags, "
            "indexed, not_indexable, link_to, code, content) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    add.Bind(1, repository).Bind(2, into).Bind(3, top ? from.name : name).Bind(4, from.type).Bind(5, NewGuid());
    add.Bind(6, UnixSeconds()).Bind(7, UnixSeconds()).Bind(8, from.comment).Bind(9, from.color);
    add.Bind(10, from.flags).Bind(11, from.indexed).Bind(12, from.notIndexable);
    if (from.linkTo) {
      add.Bind(13, *from.linkTo);
    } else {
      add.BindNull(13);
    }
    add.Bind(14, from.code);
    if (from.content) {
      add.Bind(15, *from.content);
    } else {
      add.BindNull(15);
    }
    add.Step();
    int64_t id = sqlite3_last_insert_rowid(db);
    CopyEntryContent(db, from.id, id,
                     copier == nullptr || (copier->Of(from.id) & rights::kSeeAnnotations) != 0);
    if (!top) top = id;
    return id;
  });
  return *top;
}

Reply CopyEntry(Call& call) {
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    std::optional<Entry> entry = Resolve(db, repository, call.request.path);
    if (!entry) return NotFound();
    Reply refusal;
    auto target = Destination(call, db, repository, refusal);
    if (!target) return refusal;
    auto& [parent, name] = *target;
    if (IsBelow(db, repository, parent.id, entry->id)) return Reply::Error(403, codes::kInvalidOperation);
    if (LockedByOther(call, parent.id)) return Locked();
    Transaction change(db);
    std::optional<std::string> free = FreeName(db, repository, parent.id, name, IsTrue(call.request, "X-HV-Autorename"));
    if (!free) return Reply::Error(412, kAlreadyExists);
    const Trustee who = CallerOf(call);
    std::optional<TreeRights> copier;
    if (!who.administrator) copier.emplace(db, who);
    int64_t id = CopyTree(db, repository, *entry, parent.id, *free, copier ? &*copier : nullptr);
    RecordAuditEvent(db, *call.session, audit_event::kCopyEntry, id);
    RecordActivity(db, call, activity::kCopyEntry, id, ActivityEntryOf(db, repository, entry->id));
    NoteCopied(db, *call.session, id, entry->id);
    change.Commit();
    Reply r;
    r.Set("X-HV-ID", std::to_string(id));
    if (*free != name) r.Set("X-HV-Realname", Escaped(PathOf(db, repository, *EntryById(db, repository, id))));
    return r;
  });
}

Reply DeleteEntry(Call& call) {
  LockCaller caller(call);
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    std::optional<Entry> entry = Resolve(db, repository, call.request.path);
    if (!entry) return NotFound();
    if (!entry->parent) return Reply::Error(403, codes::kAccessDenied);
    // The locks are tested inside the change's transaction, under the
    // store's lock, under which every lock is taken too.
    Transaction change(db);
    Reply refusal;
    const Trustee who = CallerOf(call);
    std::optional<std::vector<int64_t>> tree = RemovableTree(caller, db, repository, *entry, refusal, &who);
    if (!tree) return refusal;
    RecordActivity(db, call, activity::kDeleteEntry, entry->id);
    NoteDeleted(db, *call.session, entry->id);
    if (UsesRecycleBin(db, repository)) {
      MoveToRecycleBin(call, db, repository, *tree);
    } else {
      // Each entry after its contents: a row with no rows below it leaves
      // the store's cascade nothing to follow, however deep the tree.
      for (auto it = tree->rbegin(); it != tree->rend(); ++it) {
        Statement s(db, "DELETE FROM entries WHERE id = ?");
        s.Bind(1, *it).Step();
      }
    }
    RecordAuditEvent(db, *call.session, audit_event::kDeleteEntry, entry->id);
    change.Commit();
    // The caller's own locks of what went, before a new entry may take up
    // one of their ids.
    for (int64_t id : *tree) DropLock(call.engine, repository, id);
    return Reply();
  });
}

Reply MakeLink(Call& call) {
  auto target = call.request.Header("X-HV-Target");
  if (!target) return Reply::Error(400, codes::kInvalidOperation);
  std::optional<std::string> path = UrlPath(*target);
  if (!path) return Reply::Error(400, kInvalidName);
  // A target its maker may not browse is answered as a missing one: the
  // answer must not tell what a listing hides.
  const Trustee who = CallerOf(call);
  std::optional<Entry> linked = InRepository(call, [&](sqlite3* db, int64_t repository) -> std::optional<Entry> {
    std::optional<Entry> found = Resolve(db, repository, *path);
    if (found && (EntryRightsOf(db, found->id, who) & rights::kBrowse) == 0) return std::nullopt;
    return found;
  });
  if (!linked) return NotFound();
  return CreateAt(call, kShortcut, "", linked->id, false);
}

Reply MakeSeries(Call& call) {
  std::string code;
  if (call.xml) {
    size_t at = 0;
    if (call.xml->FindProperty(210191, &at)) code = Utf8Of((*call.xml->properties)[at]);
    else if (call.xml->FindChild(210191, &at)) code = Utf8Of((*call.xml->children)[at]);
  }
  if (code.empty()) return Reply::Error(400, codes::kInvalidOperation);
  return CreateAt(call, kSeries, code, std::nullopt, false);
}

Reply MarkIndexed(Call& call) {
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    std::optional<Entry> entry = Resolve(db, repository, call.request.path);
    if (!entry) return NotFound();
    if (LockedByOther(call, entry->id)) return Locked();
    Statement s(db, "UPDATE entries SET indexed = ? WHERE id = ?");
    s.Bind(1, IsTrue(call.request, "X-HV-IsIndexed") ? 1 : 0).Bind(2, entry->id).Step();
    return Reply();
  });
}

// The document "?id=<id>" names, for the rights its marking needs.
std::vector<int64_t> IndexedDocument(sqlite3* db, int64_t repository, const Request& request) {
  const std::string& query = request.query;
  if (query.rfind("id=", 0) != 0) return {};
  std::optional<int64_t> id = EntryIdOf(db, repository, "/+HV/entry/" + query.substr(3));
  if (!id) return {};
  return {*id};
}

// POST /+HV/index/doc?id=<id>: the document joins the full-text index.
Reply IndexDocument(Call& call) {
  const std::string& query = call.request.query;
  if (query.rfind("id=", 0) != 0) return Reply::Error(400, codes::kInvalidOperation);
  char* end = nullptr;
  long long id = std::strtoll(query.c_str() + 3, &end, 10);
  if (end == query.c_str() + 3 || *end != 0) return Reply::Error(400, codes::kInvalidOperation);
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    // Named as the rights' test named it: what lies in the recycle bin is
    // not there.
    std::optional<Entry> entry = Resolve(db, repository, "/+HV/entry/" + std::to_string(id));
    if (!entry || entry->type != kDocument) return NotFound();
    Statement s(db, "UPDATE entries SET indexed = 1 WHERE id = ?");
    s.Bind(1, entry->id).Step();
    return Reply();
  });
}

struct Counts {
  int64_t documents = 0, folders = 0, shortcuts = 0, indexed = 0, bytes = 0;
};

// The entries of `entry` and, one level down (`recursive`: all the way
// down), of its contents.
void Count(sqlite3* db, int64_t repository, const Entry& entry, bool recursive, Counts& counts) {
  WalkTree(db, repository, entry, 0, recursive ? kWholeTree : 1, [&](const Entry& e, int) {
    if (e.type == kDocument) ++counts.documents;
    if (e.type == kFolder || e.type == kSeries) ++counts.folders;
    if (e.type == kShortcut) ++counts.shortcuts;
    if (e.indexed) ++counts.indexed;
    return 0;
  });
}

// The one-response multistatus of a PROPFIND: `property` for `entry`.
Reply PropFindReply(sqlite3* db, int64_t repository, const Entry& entry, const PropVal& property) {
  PropVal prop = Element(L"D:prop");
  prop.AddChild(property);
  PropVal propstat = Element(L"D:propstat");
  propstat.AddChild(prop);
  propstat.AddChild(TextProperty(L"D:status", "HTTP/1.1 200 OK"));
  PropVal response = Element(L"D:response");
  response.AddChild(TextProperty(L"D:href", Escaped(PathOf(db, repository, entry))));
  response.AddChild(propstat);
  PropVal multistatus = Element(L"D:multistatus");
  multistatus.AddChild(response);
  return Reply::Xml(207, XmlDocument(multistatus));
}

Reply Shortcuts(Call& call) {
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    std::optional<Entry> entry = Resolve(db, repository, call.request.path);
    if (!entry) return NotFound();
    PropVal list = Element(L"HV:shortcuts");
    Statement s(db, "SELECT id FROM entries WHERE repository = ? AND type = ? AND link_to = ? ORDER BY id");
    s.Bind(1, repository).Bind(2, static_cast<int64_t>(kShortcut)).Bind(3, entry->id);
    while (s.Step()) {
      PropVal shortcut = Element(L"HV:entry");
      shortcut.AddProperty(Int32Property(L"HV:tocid", static_cast<int32_t>(s.Int(0))));
      list.AddChild(shortcut);
    }
    return PropFindReply(db, repository, *entry, list);
  });
}

Reply Statistics(Call& call) {
  if (std::optional<Reply> content = ContentRequest(call)) return std::move(*content);
  if (call.request.body.find("shortcuts") != std::string::npos) return Shortcuts(call);
  bool recursive = call.request.body.find("fold-stats-inf") != std::string::npos;
  if (!recursive && call.request.body.find("fold-stats") == std::string::npos)
    return Reply::Error(405, codes::kInvalidOperation);
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    std::optional<Entry> entry = Resolve(db, repository, call.request.path);
    if (!entry) return NotFound();
    Counts counts;
    Count(db, repository, *entry, recursive, counts);
    PropVal stats = Element(recursive ? L"HV:fold-stats-inf" : L"HV:fold-stats");
    stats.AddChild(Int32Property(L"HV:doc-count", static_cast<int32_t>(counts.documents)));
    stats.AddChild(Int32Property(L"HV:folder-count", static_cast<int32_t>(counts.folders)));
    stats.AddChild(Int32Property(L"HV:shortcut-count", static_cast<int32_t>(counts.shortcuts)));
    stats.AddChild(Int32Property(L"HV:indexed-count", static_cast<int32_t>(counts.indexed)));
    stats.AddChild(Int32Property(L"HV:pset-count", 0));
    stats.AddChild(Int32Property(L"HV:edoc-count", 0));
    for (const wchar_t* name : {L"HV:page-count", L"HV:img-count", L"HV:txt-count", L"HV:img-size", L"HV:txt-size",
                                L"HV:edoc-size", L"HV:loc-size", L"HV:hvt-size", L"HV:ann-size"})
      stats.AddChild(Int64Property(name, 0));
    return PropFindReply(db, repository, *entry, stats);
  });
}

Reply GetEntry(Call& call) {
  if (std::optional<Reply> content = ContentRequest(call)) return std::move(*content);
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    if (call.request.query == "op=namesuggestion") {
      std::vector<std::string> segments = PathSegments(call.request.path);
      if (segments.empty()) return Reply::Error(400, codes::kInvalidOperation);
      std::string name = segments.back();
      segments.pop_back();
      std::string parentPath;
      for (const std::string& s : segments) parentPath += "/" + s;
      std::optional<Entry> parent = Resolve(db, repository, parentPath.empty() ? "/" : parentPath);
      if (!parent) return NotFound();
      std::optional<std::string> free = FreeName(db, repository, parent->id, name, true);
      if (!free) return Reply::Error(412, kAlreadyExists);
      return Reply::Xml(200, XmlDocument(TextProperty(L"HV:name", *free)));
    }
    std::optional<Entry> entry = Resolve(db, repository, call.request.path);
    if (!entry) return NotFound();
    if (entry->type != kDocument) return Reply::Error(405, codes::kInvalidOperation);
    Reply r;
    r.Set("Content-Type", "application/octet-stream");
    if (entry->content) r.bodyFile = call.engine.store().ContentPath(static_cast<uint64_t>(*entry->content));
    return r;
  });
}

Reply PutEntry(Call& call) {
  if (std::optional<Reply> content = ContentRequest(call)) return std::move(*content);
  std::optional<Entry> entry =
      InRepository(call, [&](sqlite3* db, int64_t repository) { return Resolve(db, repository, call.request.path); });
  if (!entry) return NotFound();
  if (entry->type != kDocument) return Reply::Error(405, codes::kInvalidOperation);
  if (!call.request.bodyFile.empty()) return Reply::Error(413, codes::kOutOfRange);
  ContentRecord record;
  auto keep = [&] { record = call.engine.store().AddContent(call.session->repository, call.request.body); };
  return ChangeContent(LockCaller(call), entry->id, keep,
                       [&](sqlite3* db) { return SetDocumentContent(db, entry->id, static_cast<int64_t>(record.id)); });
}

}  // namespace

std::optional<int64_t> ResolveEntryId(sqlite3* db, int64_t repository, std::string_view path) {
  return EntryIdOf(db, repository, path);
}

std::string EntryPathOf(sqlite3* db, int64_t repository, int64_t id) {
  std::optional<Entry> entry = EntryById(db, repository, id);
  return entry ? PathOf(db, repository, *entry) : std::string("/");
}

std::string EscapedEntryPath(const std::string& path) { return Escaped(path); }

bool IsEntryLockedByOther(Call& call, int64_t entry) { return LockedByOther(call, entry); }

void SetLockTakingHook(Engine& engine, std::function<void()> hook) {
  LockTable& table = LocksOf(engine);
  std::lock_guard hold(table.mutex);
  table.beforeTaking = std::move(hook);
}

std::optional<std::string> HeaderUrlPath(std::string_view url) { return UrlPath(url); }

uint32_t EntryNameRefusal(const std::string& name) { return NameRefusal(name); }

std::string NewEntryGuid() { return NewGuid(); }

std::optional<std::string> FreeEntryName(sqlite3* db, int64_t repository, int64_t parent, const std::string& name) {
  return FreeName(db, repository, parent, name, true);
}

LOCALENGINE_HANDLERS(entries) {
  router.AddPrefix("XREPORT", "/", Needs().Entry(rights::kBrowse), Report);
  router.AddPrefix("LOCK", "/", Needs().Entry(rights::kWriteProperties).Creates(), LockEntry);
  router.AddPrefix("UNLOCK", "/", Needs().NoEntryRights(), UnlockEntry);
  router.AddPrefix("PROPPATCH", "/", Needs().Entry(rights::kWriteProperties), PatchEntry);
  router.AddPrefix("MOVE", "/", Needs().Entry(rights::kDelete).Moves(), MoveEntry);
  router.AddPrefix("COPY", "/", Needs().Entry(rights::kRead).Copies(), CopyEntry);
  router.AddPrefix("DELETE", "/", Needs().Entry(rights::kDelete), DeleteEntry);
  router.AddPrefix("XMKLINK", "/", Needs().InParent(rights::kCreateDocument), MakeLink);
  router.AddPrefix("XHVMKSERIES ", "/", Needs().InParent(rights::kCreateFolder), MakeSeries);
  router.AddPrefix("XMARKINDEXED", "/+HV/entry/", Needs().Entry(rights::kWriteProperties), MarkIndexed);
  router.AddPrefix("PROPFIND", "/", Needs().Entry(rights::kRead), Statistics);
  router.AddPrefix("GET", "/", Needs().Entry(rights::kRead), GetEntry);
  router.AddPrefix("PUT", "/", Needs().Entry(rights::kWriteContent), PutEntry);
  router.Add("POST", "/+HV/index/doc", Needs().Named(IndexedDocument).Entry(rights::kWriteProperties), IndexDocument);
}

}  // namespace localengine
