// Persistent locks, link types, version control and version groups of the
// documents of each repository.
//
//   LOCK "Timeout: infinite"   on a document's path: places the caller's
//                              persistent lock (comment from the body); with
//                              "Lock-Token" it changes the lock's comment
//   UNLOCK                     with a persistent lock's token: removes it
//   XREPORT/GET /+HV/plock/<id>  the lock of a document ("HV:plock")
//   XREPORT/GET /+HV/plocks    the listing (?sid, sort, order, offset, count)
//   PROPFIND "D:lockdiscovery" the persistent lock as an active lock
//   GET/PUT/DELETE /+HV/linktype[?id=<id>]  link types
//   VERSION-CONTROL, CHECKOUT, CHECKIN, UNCHECKOUT  on /+HV/entry/<id>
//   PROPFIND /+HV/entry/<id>   the check-out state; with "Label" a version
//   PROPFIND /+HV/history/<id> the hrefs of the stored versions
//   PROPFIND, GET /+HV/version/<id>/<n>  one version, its content
//   LABEL /+HV/version/<id>/<n>  moves a label onto the version
//   GET/PUT/DELETE /+HV/entry/<id>?vgroupid=<g>  version-group membership
//   GET/DELETE /+HV/vergroup?id=<g>  a version group
//
// Each of them needs the right its work needs on the document itself:
// reading a version, the history, a lock or a membership the read right,
// a label, a membership's change or a group's delete the write right on
// every document it changes (and none of them frozen); a group's read
// shows the members the caller may read.
//
// A persistent lock belongs to the account that placed it (its SID), not
// to a session: any other account's transient lock or change of the
// document is refused with "Document locked with a persistent lock.".
// A check-out belongs to the session that made it: another session's
// check-in, undo or content change is refused.  A version keeps the
// document's content as it was checked in; undoing a check-out puts the
// last version's content back.
//
// Thread safety: every table is read and written under the store's lock;
// account SIDs are looked up before it is taken.
#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <random>

#include "../reply_trees.h"
#include "../request_parts.h"
#include "../request_values.h"
#include "../sqlite_statement.h"
#include "entry_locks.h"
#include "records_keeping.h"
#include "localengine/engine.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "wire/prop_kinds.h"
#include "wire/prop_val.h"
#include "wire/xml_reply_writer.h"

namespace localengine {
namespace {

using repoclient::PropVal;

// These codes go into Reply::Error beside the HTTP status. This one is sent with 409 when
// CHECKOUT, CHECKIN or UNCHECKOUT names a document that has no version_control row yet.
constexpr uint32_t kNotCheckedIn = 0xC004238D;
constexpr uint32_t kLabelNotFound = 0xC004238F;
// Sent with 404 both for a group that does not exist in the caller's repository and for a group
// whose members are all hidden from the caller, so the two cases look alike to the client.
constexpr uint32_t kNoGroup = 0xC00423B1;
constexpr uint32_t kDuplicateVersion = 0xC00423B2;
constexpr uint32_t kAlreadyExists = 0xC004232A;
// The value of entries.type that marks a document. Persistent locks, version control and group
// membership compare against it and refuse other entries such as the root.
constexpr int kDocument = -2;

// Gives 32 hex digits from two 64-bit draws. The generator is one static object shared by the
// threads and its state changes with each draw, so the draws are made under the mutex.
std::string RandomHex() {
  static std::mutex guard;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard hold(guard);
  // 32 digits and the terminating zero need 33 bytes, so nothing is cut off.
  char text[40];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  return text;
}

// A copy of one entries row, taken within a store step. It is not refreshed by later updates, so
// code that writes the entry must not expect its new values here.
struct Doc {
  int64_t id = 0;
  int type = 0;
  std::string name, guid, comment;
  int64_t color = 0;
  // Empty when the column is NULL, that is for a document without content. This differs from a
  // content number of 0, and AddVersion keeps the difference.
  std::optional<int64_t> content;
};

// What lies in the recycle bin is not there to be versioned or read.
std::optional<Doc> DocById(sqlite3* db, int64_t repository, int64_t id) {
  // The repository is part of the condition, so an id that belongs to another repository ends as
  // "not found" just like an unknown one.
  Statement s(db,
              "SELECT id, type, name, guid, comment, color, content FROM entries WHERE repository = ? AND id = ?"
              " AND id NOT IN (SELECT entry FROM recycled_entries)");
  s.Bind(1, repository).Bind(2, id);
  if (!s.Step()) return std::nullopt;
  Doc d;
  d.id = s.Int(0);
  d.type = static_cast<int>(s.Int(1));
  d.name = s.Text(2);
  d.guid = s.Text(3);
  d.comment = s.Text(4);
  d.color = s.Int(5);
  if (!s.IsNull(6)) d.content = s.Int(6);
  return d;
}

// The entry of a tree path ("/A/B") or of "/+HV/entry/<id>".
std::optional<Doc> DocByPath(sqlite3* db, int64_t repository, std::string_view path) {
  // The id form needs at least three segments and ignores what follows the id: "/+HV/entry/12/x"
  // still names entry 12. EntryIdOfPath is stricter and wants exactly three. A third segment that
  // is not a number gives no document and is not tried as a tree path.
  std::vector<std::string> segments = PathSegments(path);
  if (segments.size() >= 3 && segments[0] == "+HV" && segments[1] == "entry") {
    auto id = Number(segments[2]);
    return id ? DocById(db, repository, *id) : std::nullopt;
  }
  // The root is the row without a parent and with an empty name. A path without segments runs no
  // step of the loop below and so yields the root itself, which is why callers test the type
  // afterwards.
  Statement root(db, "SELECT id FROM entries WHERE repository = ? AND parent IS NULL AND name = ''");
  root.Bind(1, repository);
  if (!root.Step()) return std::nullopt;
  int64_t at = root.Int(0);
  for (const std::string& name : segments) {
    // One lookup for each path segment, from the parent found before. NOCASE in SQLite folds the
    // ASCII letters only, so "/DOCS" finds "Docs" but an accented letter must match exactly.
    Statement child(db, "SELECT id FROM entries WHERE repository = ? AND parent = ? AND name = ? COLLATE NOCASE");
    child.Bind(1, repository).Bind(2, at).Bind(3, name);
    if (!child.Step()) return std::nullopt;
    at = child.Int(0);
  }
  // Reads the row again by id so that the recycle-bin filter of DocById also applies to documents
  // found by path.
  return DocById(db, repository, at);
}

// Climbs from the entry to the root and joins the names in reverse. For b.txt in folder A the
// names are collected as "b.txt", "A" and give "\A\b.txt".
std::string PathOf(sqlite3* db, int64_t id) {
  std::vector<std::string> names;
  for (;;) {
    Statement s(db, "SELECT parent, name FROM entries WHERE id = ?");
    s.Bind(1, id);
    // The root has no parent, so the loop ends there before its empty name is collected. A missing
    // row ends it too, with the part of the path found so far.
    if (!s.Step() || s.IsNull(0)) break;
    names.push_back(s.Text(1));
    id = s.Int(0);
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += "\\" + *it;
  // The root itself collects no names; a single backslash stands for it.
  return path.empty() ? "\\" : path;
}

// Runs body with the database and the caller's repository as one step under the store's lock and
// hands its result back. Checks and the writes that depend on them belong in the same body, or
// another thread could change the rows between them. The call must have a session, which is
// dereferenced here.
template <class Body>
auto InRepository(Call& call, Body&& body) {
  return call.engine.store().WithDatabase([&](sqlite3* db) { return body(db, call.session->repository); });
}

// Call this before InRepository and capture the string, as PlaceOrComment, RemovePLock and
// ChangeState do; inside the body the store's lock is already held.
std::string CallerSid(Call& call) { return call.engine.AccountSid(call.session->account); }

Reply XmlOk(const PropVal& tree) { return Reply::Xml(200, XmlDocument(tree)); }

// Builds a 207 reply with a single response element. With status left null the response keeps its
// own default status; InterceptEntryPropfind passes a 404 line to say that the properties, not the
// document, are absent.
Reply MultiStatus(const std::string& href, std::vector<PropVal> properties, const wchar_t* status = nullptr) {
  repoclient::wireformat::MultistatusResponse response;
  response.href = Wide(href);
  response.properties = std::move(properties);
  if (status != nullptr) response.status = status;
  return Reply::Xml(207, XmlDocument(repoclient::wireformat::MultistatusTree({response})));
}

// ---- persistent locks ----

struct PLock {
  // The token is kept in its bare form, without the angle brackets and the "opaquelocktoken:"
  // prefix, so a header value must go through BareToken before it is compared.
  std::string token, sid, comment;
  int64_t created = 0;
};

// Reads one row, which is enough because PlaceOrComment refuses to insert a second lock for an
// entry that has one.
std::optional<PLock> PLockOf(sqlite3* db, int64_t entry) {
  Statement s(db, "SELECT token, sid, comment, created FROM plocks WHERE entry = ?");
  s.Bind(1, entry);
  if (!s.Step()) return std::nullopt;
  return PLock{s.Text(0), s.Text(1), s.Text(2), s.Int(3)};
}

// The bare token of a "Lock-Token" header ("<opaquelocktoken:...>" or the
// bare form).
std::string BareToken(std::string_view header) {
  // The brackets must go first, since the prefix is looked for at position 0.
  // "<opaquelocktoken:plock-ab>" becomes "opaquelocktoken:plock-ab" and then "plock-ab". A value
  // with none of these parts comes back unchanged.
  if (!header.empty() && header.front() == '<') header.remove_prefix(1);
  if (!header.empty() && header.back() == '>') header.remove_suffix(1);
  // 16 is the length of "opaquelocktoken:", colon included.
  if (header.rfind("opaquelocktoken:", 0) == 0) header.remove_prefix(16);
  return std::string(header);
}

// Tells the two kinds of lock apart by the "plock-" that PlaceOrComment puts in front of its
// tokens. It is searched for anywhere in the header because the value may still carry the brackets
// and the prefix. Changing the prefix there means changing it here.
bool IsPersistentToken(std::optional<std::string_view> header) {
  return header && header->find("plock-") != std::string_view::npos;
}

// Accepts the comment either as the body's root element or as a child of the root. A missing body,
// a missing element or a value that is not a string gives an empty comment.
std::string CommentOf(const std::shared_ptr<PropVal>& xml) {
  if (!xml) return {};
  const PropVal* comment = nullptr;
  size_t at = 0;
  if (xml->id == 100743) comment = xml.get();
  else if (xml->FindChild(100743, &at)) comment = &(*xml->children)[at];
  if (comment == nullptr || comment->value.vt != VT_BSTR || comment->value.bstrVal == nullptr) return {};
  // The length comes from the BSTR and not from a search for a terminating zero, so text with an
  // embedded zero is kept whole.
  return Utf8(std::wstring(comment->value.bstrVal, SysStringLen(comment->value.bstrVal)));
}

// Serves two requests: without "Lock-Token" it inserts a lock, with one it only changes the
// comment of the lock that is there. Both answer with the token in the same header form.
Reply PlaceOrComment(Call& call) {
  std::string sid = CallerSid(call);
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    std::optional<Doc> doc = DocByPath(db, repository, call.request.path);
    if (!doc) return Reply::Error(404, codes::kEntryNotFound);
    if (doc->type != kDocument) return Reply::Error(405, codes::kInvalidOperation);
    std::optional<PLock> held = PLockOf(db, doc->id);
    // A token must match the lock held on the document, so sending one for an unlocked document
    // gives 412 and does not place a lock. The token is tested before the account: a wrong token
    // is a 412, the right token from another account a 423.
    if (auto token = call.request.Header("Lock-Token")) {
      if (!held || held->token != BareToken(*token)) return Reply::Error(412, codes::kInvalidOperation);
      if (held->sid != sid) return Reply::Error(423, kPersistentLock);
      Statement s(db, "UPDATE plocks SET comment = ? WHERE entry = ?");
      // The comment is replaced, not merged. A request without a comment element therefore leaves
      // the lock with an empty one.
      s.Bind(1, CommentOf(call.xml)).Bind(2, doc->id).Step();
      Reply r;
      r.Set("Lock-Token", "<opaquelocktoken:" + held->token + ">");
      return r;
    }
    // Without a token a held lock refuses everyone, its own account included. This keeps the lock
    // to one per document, on which PLockOf relies.
    if (held) return Reply::Error(423, kPersistentLock);
    std::string token = "plock-" + RandomHex();
    Statement s(db, "INSERT INTO plocks(entry, repository, token, sid, comment, created) VALUES(?, ?, ?, ?, ?, ?)");
    // The repository is stored in the lock's row too, so that ListPLocks can select on it
    // directly.
    s.Bind(1, doc->id).Bind(2, repository).Bind(3, token).Bind(4, sid).Bind(5, CommentOf(call.xml));
    s.Bind(6, UnixSeconds()).Step();
    Reply r;
    r.Set("Lock-Token", "<opaquelocktoken:" + token + ">");
    return r;
  });
}

// Deletes the lock in the same store step that checks its token and its account, so a lock placed
// in between cannot be removed by mistake.
Reply RemovePLock(Call& call) {
  std::string sid = CallerSid(call);
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    std::optional<Doc> doc = DocByPath(db, repository, call.request.path);
    if (!doc) return Reply::Error(404, codes::kEntryNotFound);
    std::optional<PLock> held = PLockOf(db, doc->id);
    // The header is dereferenced without a test. That holds because InterceptUnlock calls this
    // only after IsPersistentToken has found the header; another caller would have to check it
    // first.
    if (!held || held->token != BareToken(*call.request.Header("Lock-Token")))
      return Reply::Error(412, codes::kInvalidOperation);
    // Knowing the token is not enough: the lock must also belong to the caller's account.
    if (held->sid != sid) return Reply::Error(423, kPersistentLock);
    Statement s(db, "DELETE FROM plocks WHERE entry = ?");
    s.Bind(1, doc->id).Step();
    return Reply();
  });
}

// The lock's values as elements (a lock read) or attributes (a listing row).
void AddLockValues(PropVal& into, sqlite3* db, const Doc& doc, const PLock& lock, bool asAttributes) {
  // The extension is what follows the last dot: "report.tar.gz" gives "gz", while a name without a
  // dot gives an empty string.
  std::string name = doc.name;
  size_t dot = name.rfind('.');
  std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  std::vector<PropVal> values = {
      TextProperty(L"HV:locktoken", lock.token), TextProperty(L"HV:sid", lock.sid),
      TextProperty(L"HV:comment", lock.comment), DateProperty(L"HV:created", lock.created),
      PropVal(100795, repoclient::HttpUrlEntryPath(Wide(PathOf(db, doc.id)).c_str())), TextProperty(L"HV:name", doc.name),
      TextProperty(L"HV:mime", "application/octet-stream"), TextProperty(L"HV:extension", extension),
      Int32Property(L"HV:tocid", static_cast<int32_t>(doc.id)), TextProperty(L"HV:uuid", doc.guid)};
  // A value goes to just one of the two targets, so it can be moved. The choice between child and
  // attribute is the sole difference between the reply of ReadPLock and a row of ListPLocks.
  for (PropVal& v : values) {
    if (asAttributes) into.AddProperty(std::move(v));
    else into.AddChild(std::move(v));
  }
}

Reply ReadPLock(Call& call) {
  std::vector<std::string> segments = PathSegments(call.request.path);
  // The path must have exactly three segments, "/+HV/plock/<id>", with a number as the last;
  // anything else is a 400.
  std::optional<int64_t> id = segments.size() == 3 ? Number(segments[2]) : std::nullopt;
  if (!id) return Reply::Error(400, codes::kInvalidOperation);
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    std::optional<Doc> doc = DocById(db, repository, *id);
    if (!doc) return Reply::Error(404, codes::kEntryNotFound);
    // A document without a lock is answered with 200 and an empty element. 404 is kept for a
    // document that is not there.
    PropVal plock = Element(L"HV:plock");
    if (std::optional<PLock> held = PLockOf(db, doc->id)) AddLockValues(plock, db, *doc, *held, false);
    return XmlOk(plock);
  });
}

Reply ListPLocks(Call& call) {
  std::string column = Query(call.request, "sort").value_or("tocid");
  // Maps the client's sort key to a column. A column name cannot be bound as an SQL parameter and
  // is joined into the statement's text, so just the fixed strings of this table may reach it, and
  // an unknown key is refused.
  static const std::map<std::string, std::string> kOrder = {
      {"path", "e.name"}, {"name", "e.name"}, {"created", "p.created"}, {"owner", "p.sid"},
      {"comment", "p.comment"}, {"tocid", "p.entry"}};
  auto order = kOrder.find(column);
  if (order == kOrder.end()) return Reply::Error(400, codes::kInvalidOperation);
  // Any value other than exactly "desc" sorts ascending.
  bool descending = Query(call.request, "order").value_or("asc") == "desc";
  // Text that is not a number falls back to the same default as a missing value: "count=abc" lists
  // up to 1000 rows.
  int64_t offset = Number(Query(call.request, "offset").value_or("0")).value_or(0);
  int64_t count = Number(Query(call.request, "count").value_or("1000")).value_or(1000);
  std::optional<std::string> sid = Query(call.request, "sid");
  // The caller's trustee is worked out before the store's lock is taken and then used for the
  // rights test of the rows.
  const Trustee who = CallerOf(call);
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    // The locks of documents in the tree that the caller may browse, counted
    // and windowed as a listing of those alone.
    std::string sql = "SELECT p.entry FROM plocks p JOIN entries e ON e.id = p.entry WHERE p.repository = ?"
                      " AND p.entry NOT IN (SELECT entry FROM recycled_entries)";
    // This condition comes after the one on the repository, so its parameter has index 2; the Bind
    // calls below must follow the same order.
    if (sid) sql += " AND p.sid = ?";
    // The entry id breaks ties. Without it rows with equal names or times could change places
    // between two requests, and a client paging through the list could miss one or see it twice.
    sql += " ORDER BY " + order->second + (descending ? " DESC" : " ASC") + ", p.entry";
    Statement rows(db, sql.c_str());
    rows.Bind(1, repository);
    if (sid) rows.Bind(2, *sid);
    // The ids are filtered by rights first and windowed afterwards, so offset and count refer to
    // what the caller can see, and no gaps show where a hidden document lies.
    std::vector<int64_t> ids;
    while (rows.Step())
      if ((EntryRightsOf(db, rows.Int(0), who) & rights::kBrowse) != 0) ids.push_back(rows.Int(0));
    PropVal col = Element(L"HV:col");
    // Takes the positions from offset up to offset plus count: with ten ids, offset 2 and count 3
    // the rows 2, 3 and 4 are sent. An offset past the end gives an empty list, not an error.
    for (int64_t i = std::max<int64_t>(offset, 0); i < static_cast<int64_t>(ids.size()) && i - offset < count; ++i) {
      const int64_t id = ids[static_cast<size_t>(i)];
      PropVal row = Element(L"HV:plock");
      // Both optionals are dereferenced untested. They hold a value because the query above has
      // just found the lock and an entry outside the recycle bin, and the store's lock has been
      // held since.
      AddLockValues(row, db, *DocById(db, repository, id), *PLockOf(db, id), true);
      col.AddChild(std::move(row));
    }
    Reply r = XmlOk(col);
    // The header gives the number of visible locks before windowing, so a client that asked for 3
    // of 10 learns that there are 10.
    r.Set("X-HV-RowCount", std::to_string(ids.size()));
    return r;
  });
}

// Describes the persistent lock in WebDAV terms. The type, scope and timeout are constants, since
// a persistent lock is an exclusive write lock without an end; the token and the SID come from the
// row.
Reply LockDiscovery(Call& call, const Doc& doc, const PLock& lock) {
  PropVal active = Element(L"D:activelock");
  PropVal type = Element(L"D:locktype");
  type.AddChild(Element(L"D:write"));
  active.AddChild(std::move(type));
  PropVal scope = Element(L"D:lockscope");
  scope.AddChild(Element(L"D:exclusive"));
  active.AddChild(std::move(scope));
  active.AddChild(TextProperty(L"D:timeout", "Infinite"));
  PropVal token = Element(L"D:locktoken");
  PropVal href(210012, repoclient::kKindText);  // a token, not a URL: written as text
  href.SetString(Wide("opaquelocktoken:" + lock.token).c_str());
  token.AddChild(std::move(href));
  active.AddChild(std::move(token));
  active.AddChild(TextProperty(L"HV:sid", lock.sid));
  PropVal discovery = Element(L"D:lockdiscovery");
  discovery.AddChild(std::move(active));
  return MultiStatus("/+HV/entry/" + std::to_string(doc.id), {discovery});
}

// Interceptors: a persistent lock on the target of a PROPFIND, PROPPATCH,
// DELETE or MOVE.  A transient lock's taking, a content change (PUT) and a
// tag assignment test it in the store step that makes them.
std::optional<Reply> GuardPersistentLock(Call& call) {
  const Request& request = call.request;
  // Such a request concerns the document's place in a version group. Its DELETE removes a
  // membership and not the document, so it goes on to GroupMembership.
  if (request.query.find("vgroupid=") != std::string::npos) return std::nullopt;
  // A PROPFIND is answered here only when it asks for the lock discovery:
  // any other one goes on without a look at the database.
  if (request.verb == "PROPFIND" && request.body.find("lockdiscovery") == std::string::npos) return std::nullopt;
  // An empty result lets the request go on to its own handler; a Reply ends it here.
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> std::optional<Reply> {
    std::optional<Doc> doc = DocByPath(db, repository, request.path);
    if (!doc) return std::nullopt;
    std::optional<PLock> held = PLockOf(db, doc->id);
    if (request.verb == "PROPFIND") {
      // An unlocked document is answered as well, with an empty D:lockdiscovery, so the client can
      // tell "no lock" from a missing property.
      if (!held) return MultiStatus("/+HV/entry/" + std::to_string(doc->id), {Element(L"D:lockdiscovery")});
      return LockDiscovery(call, *doc, *held);
    }
    if (!held) return std::nullopt;
    // Whether this caller is stopped by the lock is decided by LockRefusal, asked for the
    // persistent lock alone. It may also let the request pass, for which the optional result is
    // returned as it is.
    return LockRefusal(LockCaller(call), db, doc->id, kPersistentLockTest);
  });
}

std::optional<Reply> InterceptLock(Call& call) {
  // The timeout is what marks a persistent lock. Two spellings are accepted, and a request that
  // carries "X-HV-CreateEntry" goes on even with an infinite timeout, as its document may not
  // exist yet for PlaceOrComment to find.
  auto timeout = call.request.Header("Timeout");
  if (timeout && (*timeout == "infinite" || *timeout == "Infinite") && !call.request.Header("X-HV-CreateEntry"))
    return PlaceOrComment(call);
  // A transient lock: its handler tests the persistent lock in the step
  // that takes it.
  return std::nullopt;
}

std::optional<Reply> InterceptUnlock(Call& call) {
  // Other tokens, and an UNLOCK without the header, are left to the handler of transient locks.
  if (IsPersistentToken(call.request.Header("Lock-Token"))) return RemovePLock(call);
  return std::nullopt;
}

// ---- link types ----

PropVal LinkTypeElement(Statement& s) {
  // Reads the row on which the statement stands, so Step must have succeeded before. The columns
  // are taken by position; both queries in GetLinkTypes must keep the order id, source, target,
  // description.
  PropVal type = Element(L"HV:linktype");
  type.AddChild(Int32Property(L"HV:id", static_cast<int32_t>(s.Int(0))));
  type.AddChild(TextProperty(L"HV:sourcelabel", s.Text(1)));
  type.AddChild(TextProperty(L"HV:targetlabel", s.Text(2)));
  type.AddChild(TextProperty(L"HV:descrip", s.Text(3)));
  return type;
}

// Looks for the value as a child element first and as an attribute second. The result has three
// cases: nothing when the name is absent, an empty string when it is present without text, and
// otherwise its text.
std::optional<std::string> ChildText(const PropVal& element, ULONG id) {
  size_t at = 0;
  const PropVal* p = nullptr;
  if (element.FindChild(id, &at)) p = &(*element.children)[at];
  else if (element.FindProperty(id, &at)) p = &(*element.properties)[at];
  if (p == nullptr) return std::nullopt;
  if (p->value.vt != VT_BSTR || p->value.bstrVal == nullptr) return std::string();
  return Utf8(std::wstring(p->value.bstrVal, SysStringLen(p->value.bstrVal)));
}

Reply GetLinkTypes(Call& call) {
  std::optional<std::string> idText = Query(call.request, "id");
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    if (idText) {
      // An id that is not a number is looked up as -1 and ends in the same 404 as an unknown id.
      auto id = Number(*idText);
      Statement s(db, "SELECT id, source, target, description FROM link_types WHERE repository = ? AND id = ?");
      s.Bind(1, repository).Bind(2, id.value_or(-1));
      if (!s.Step()) return Reply::Error(404, codes::kEntryNotFound);
      return XmlOk(LinkTypeElement(s));
    }
    Statement s(db, "SELECT id, source, target, description FROM link_types WHERE repository = ? ORDER BY id");
    s.Bind(1, repository);
    // A repository without link types gives an empty collection with 200.
    PropVal col = Element(L"HV:col");
    while (s.Step()) col.AddChild(LinkTypeElement(s));
    return XmlOk(col);
  });
}

Reply PutLinkType(Call& call) {
  // The body's root must be the link type element; its texts are read below, before the store's
  // lock is taken.
  if (!call.xml || call.xml->id != 210061) return Reply::Error(400, codes::kInvalidOperation);
  std::optional<std::string> idText = Query(call.request, "id");
  auto source = ChildText(*call.xml, 100089), target = ChildText(*call.xml, 100090),
       description = ChildText(*call.xml, 100036);
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    // The three values of an existing type change together or not at all.
    Transaction change(db);
    int64_t id = 0;
    // With an id this changes an existing type, without one it adds a new type.
    if (idText) {
      id = Number(*idText).value_or(-1);
      Statement find(db, "SELECT id FROM link_types WHERE repository = ? AND id = ?");
      // The find is what ties the id to the caller's repository. The updates below name the id
      // alone and depend on it.
      find.Bind(1, repository).Bind(2, id);
      if (!find.Step()) return Reply::Error(404, codes::kEntryNotFound);
      // A value missing from the body leaves its column as it is, while an empty one clears it.
      // This is why ChildText tells the two apart.
      if (source) Statement(db, "UPDATE link_types SET source = ? WHERE id = ?").Bind(1, *source).Bind(2, id).Step();
      if (target) Statement(db, "UPDATE link_types SET target = ? WHERE id = ?").Bind(1, *target).Bind(2, id).Step();
      if (description)
        Statement(db, "UPDATE link_types SET description = ? WHERE id = ?").Bind(1, *description).Bind(2, id).Step();
    } else {
      // A new type needs both labels; the description may be left out and is then stored empty.
      if (!source || !target) return Reply::Error(400, codes::kInvalidOperation);
      auto overwrite = call.request.Header("Overwrite");
      Statement same(db, "SELECT id FROM link_types WHERE repository = ? AND source = ? AND target = ?");
      same.Bind(1, repository).Bind(2, *source).Bind(3, *target);
      // An existing pair of labels is an error only when the client sends an "Overwrite" header
      // that starts with F.
      if (same.Step() && overwrite && !overwrite->empty() && overwrite->front() == 'F')
        return Reply::Error(412, kAlreadyExists);
      Statement add(db, "INSERT INTO link_types(repository, source, target, description) VALUES(?, ?, ?, ?)");
      add.Bind(1, repository).Bind(2, *source).Bind(3, *target).Bind(4, description.value_or("")).Step();
      // The rowid belongs to the connection's latest insert, so it must be read before another
      // insert runs. The store's lock keeps other threads from getting in between.
      id = sqlite3_last_insert_rowid(db);
    }
    // Committed before the reply is built, so that the id sent to the client belongs to a stored
    // row.
    change.Commit();
    PropVal reply = Element(L"HV:linktype");
    reply.AddChild(Int32Property(L"HV:id", static_cast<int32_t>(id)));
    return XmlOk(reply);
  });
}

Reply DeleteLinkType(Call& call) {
  auto id = Number(Query(call.request, "id").value_or(""));
  if (!id) return Reply::Error(400, codes::kInvalidOperation);
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    Statement s(db, "DELETE FROM link_types WHERE repository = ? AND id = ?");
    s.Bind(1, repository).Bind(2, *id).Step();
    // Counts the rows of the DELETE just run. It is 0 for an unknown id and for an id of another
    // repository, so no separate lookup is needed.
    if (sqlite3_changes(db) == 0) return Reply::Error(404, codes::kEntryNotFound);
    return Reply();
  });
}

// ---- version control ----

struct Control {
  // The holder fields are set by CHECKOUT and cleared when the check-out ends; they mean nothing
  // while this is false.
  bool checkedOut = false;
  // The SID is what a PROPFIND shows as the holder, while the session mark decides who may end the
  // check-out. A second session of the same account therefore has the same SID but is refused.
  std::string holderSid, holderSession;  // holderSession: HolderMark of the session
};

// No value means that the document was never put under version control, which callers answer
// differently from a row that is merely not checked out.
std::optional<Control> ControlOf(sqlite3* db, int64_t entry) {
  Statement s(db, "SELECT checked_out, holder_sid, holder_session FROM version_control WHERE entry = ?");
  s.Bind(1, entry);
  if (!s.Step()) return std::nullopt;
  return Control{s.Int(0) != 0, s.Text(1), s.Text(2)};
}

// Gives 0 for a document without versions, so that the first one gets number 1. A query with an
// aggregate and no grouping returns one row even from an empty table, hence Step needs no test.
int64_t LatestVersion(sqlite3* db, int64_t entry) {
  Statement s(db, "SELECT ifnull(max(number), 0) FROM versions WHERE entry = ?");
  s.Bind(1, entry);
  s.Step();
  return s.Int(0);
}

// Stores the state held in doc as the next version. Run it in the same transaction as the change
// of state it belongs to, so that neither is kept without the other.
void AddVersion(sqlite3* db, const Doc& doc, const std::string& sid) {
  Statement s(db,
              "INSERT INTO versions(entry, number, comment, created, creator_sid, color, content) "
              "VALUES(?, ?, ?, ?, ?, ?, ?)");
  // The new number is the highest plus one: after versions 1 and 2 comes 3. The number is read and
  // used under one hold of the store's lock, so two check-ins cannot get the same one.
  s.Bind(1, doc.id).Bind(2, LatestVersion(db, doc.id) + 1).Bind(3, doc.comment).Bind(4, UnixSeconds());
  s.Bind(5, sid).Bind(6, doc.color);
  // The version refers to the content by its number and does not copy the bytes. That content must
  // stay in the store as long as a version names it.
  if (doc.content) s.Bind(7, *doc.content);
  else s.BindNull(7);
  s.Step();
}

std::string VersionHref(int64_t entry, int64_t number) {
  return "/+HV/version/" + std::to_string(entry) + "/" + std::to_string(number);
}

// The document of "/+HV/entry/<id>" (and the rest of the path, if any).
std::optional<int64_t> EntryIdOfPath(const std::string& path) {
  std::vector<std::string> segments = PathSegments(path);
  // Exactly three segments match: "/+HV/entry/7" gives 7, while "/+HV/entry/7/x" gives nothing.
  if (segments.size() != 3 || segments[0] != "+HV" || segments[1] != "entry") return std::nullopt;
  return Number(segments[2]);
}

// Moves a document between three states: no control row, checked in, and checked out.
// VERSION-CONTROL leads from the first to the second, CHECKOUT to the third, and CHECKIN or
// UNCHECKOUT back to the second.
Reply ChangeState(Call& call) {
  std::optional<int64_t> id = EntryIdOfPath(call.request.path);
  if (!id) return Reply::Error(400, codes::kInvalidOperation);
  std::string sid = CallerSid(call);
  const std::string& verb = call.request.verb;
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    std::optional<Doc> doc = DocById(db, repository, *id);
    if (!doc) return Reply::Error(404, codes::kEntryNotFound);
    if (doc->type != kDocument) return Reply::Error(405, codes::kInvalidOperation);
    std::optional<Control> control = ControlOf(db, doc->id);
    // Tested before the transaction starts, so a frozen document is refused for all four verbs
    // with nothing written.
    if (std::optional<Reply> frozen = FreezeRefusal(db, doc->id)) return std::move(*frozen);
    Transaction change(db);
    if (verb == "VERSION-CONTROL") {
      // Repeating the request on a controlled document succeeds without a change and adds no
      // second copy of the first version.
      if (!control) {
        Statement(db, "INSERT INTO version_control(entry) VALUES(?)").Bind(1, doc->id).Step();
        // Version 1 records the document as it is now, so that an UNCHECKOUT after the first
        // check-out has something to go back to.
        AddVersion(db, *doc, sid);
      }
    } else if (!control) {
      return Reply::Error(409, kNotCheckedIn);
    } else if (verb == "CHECKOUT") {
      // A second check-out is refused even to the session that holds the first.
      if (control->checkedOut) return Reply::Error(409, kAlreadyCheckedOut);
      Statement s(db, "UPDATE version_control SET checked_out = 1, holder_sid = ?, holder_session = ? WHERE entry = ?");
      // The session is stored as its HolderMark, and the test below must build the mark in the
      // same way for the two to compare equal.
      s.Bind(1, sid).Bind(2, HolderMark(*call.session)).Bind(3, doc->id).Step();
    } else {
      // The order gives the two cases their own answers: 409 when nobody has checked the document
      // out, 423 when another session has.
      if (!control->checkedOut) return Reply::Error(409, kNotCheckedOut);
      if (control->holderSession != HolderMark(*call.session)) return Reply::Error(423, kAlreadyCheckedOut);
      if (verb == "CHECKIN") {
        // The document was read earlier in this same store step, so the version gets the content
        // that is current at the check-in.
        AddVersion(db, *doc, sid);
      } else {
        // What remains here is UNCHECKOUT. It restores the content of the newest version; the
        // name, comment and colour of the entry are not touched.
        Statement last(db, "SELECT content FROM versions WHERE entry = ? ORDER BY number DESC LIMIT 1");
        last.Bind(1, doc->id);
        if (last.Step()) {
          Statement s(db, "UPDATE entries SET content = ? WHERE id = ?");
          // A version without content turns the entry back into one without content.
          if (last.IsNull(0)) s.BindNull(1);
          else s.Bind(1, last.Int(0));
          s.Bind(2, doc->id).Step();
        }
      }
      // Shared by CHECKIN and UNCHECKOUT. The holder is wiped along with the flag, so that no
      // later PROPFIND reports somebody who no longer holds the document.
      Statement s(db, "UPDATE version_control SET checked_out = 0, holder_sid = '', holder_session = '' WHERE entry = ?");
      s.Bind(1, doc->id).Step();
    }
    change.Commit();
    return Reply();
  });
}

std::vector<PropVal> VersionProperties(sqlite3* db, int64_t entry, int64_t number) {
  Statement s(db, "SELECT label, comment, created, creator_sid, color FROM versions WHERE entry = ? AND number = ?");
  s.Bind(1, entry).Bind(2, number);
  // A missing version gives an empty list. The two callers have already found the version under
  // the same lock.
  if (!s.Step()) return {};
  PropVal pset = Element(L"HV:pset");
  pset.AddProperty(TextProperty(L"HV:name", ""));
  char color[16];
  // At least six hex digits with leading zeros: a stored 255 is sent as "0x0000ff".
  std::snprintf(color, sizeof color, "0x%06llx", static_cast<unsigned long long>(s.Int(4)));
  PropVal labels = Element(L"D:label-name-set");
  // A version has a single label column, so the set holds one name or, when the column is NULL,
  // none.
  if (!s.IsNull(0)) labels.AddChild(TextProperty(L"D:label-name", s.Text(0)));
  return {pset,
          TextProperty(L"HV:sid", s.Text(3)),
          TextProperty(L"HV:entrycolor", color),
          DateProperty(L"D:creationdate", s.Int(2)),
          Int32Property(L"D:version-name", static_cast<int32_t>(number)),
          labels,
          TextProperty(L"D:comment", s.Text(1))};
}

// PROPFIND of /+HV/entry/<id>: the check-out state, or with "Label" the
// version carrying that label.
std::optional<Reply> InterceptEntryPropfind(Call& call) {
  std::optional<int64_t> id = EntryIdOfPath(call.request.path);
  const std::string& body = call.request.body;
  auto label = call.request.Header("Label");
  // Looks for the property's name in the raw body and so does not depend on the namespace prefix
  // the client chose.
  bool state = body.find("checked-out") != std::string::npos;
  // A PROPFIND that asks for neither the state nor a label is passed on unanswered.
  if (!id || (!state && !label)) return std::nullopt;
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> std::optional<Reply> {
    std::optional<Doc> doc = DocById(db, repository, *id);
    if (!doc) return Reply::Error(404, codes::kEntryNotFound);
    std::string href = "/+HV/entry/" + std::to_string(doc->id);
    // The label comes first: with both a label and the state asked for, the version is described
    // and the state left out.
    if (label) {
      // The first row is enough, because VersionRequest takes a label off its old version before
      // setting it on another.
      Statement s(db, "SELECT number FROM versions WHERE entry = ? AND label = ?");
      s.Bind(1, doc->id).Bind(2, std::string(*label));
      if (!s.Step()) return Reply::Error(404, kLabelNotFound);
      return MultiStatus(VersionHref(doc->id, s.Int(0)), VersionProperties(db, doc->id, s.Int(0)));
    }
    std::optional<Control> control = ControlOf(db, doc->id);
    // A document outside version control exists, so the reply is a 207 that lists the three
    // properties as not found and not a 404 for the request itself.
    if (!control)
      return MultiStatus(href, {Element(L"HV:checked-out-by"), Element(L"D:checked-out"), Element(L"D:checked-in")},
                         L"HTTP/1.1 404 Not Found");
    // The property's name carries the state and its href the newest version. Entry 7 with versions
    // 1 to 3 gives D:checked-in with "/+HV/version/7/3", and D:checked-out with the same href
    // while it is checked out.
    PropVal mark = Element(control->checkedOut ? L"D:checked-out" : L"D:checked-in");
    mark.AddChild(PropVal(210012, repoclient::HttpUrlHvso(Wide(VersionHref(doc->id, LatestVersion(db, doc->id))))));
    return MultiStatus(href, {TextProperty(L"HV:checked-out-by", control->holderSid), mark});
  });
}

Reply History(Call& call) {
  std::vector<std::string> segments = PathSegments(call.request.path);
  std::optional<int64_t> id = segments.size() == 3 ? Number(segments[2]) : std::nullopt;
  if (!id) return Reply::Error(400, codes::kInvalidOperation);
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    std::optional<Doc> doc = DocById(db, repository, *id);
    if (!doc) return Reply::Error(404, codes::kEntryNotFound);
    // A document without versions gets an empty set, not an error.
    PropVal set = Element(L"D:version-set");
    Statement s(db, "SELECT number FROM versions WHERE entry = ? ORDER BY number");
    s.Bind(1, doc->id);
    while (s.Step()) set.AddChild(PropVal(210012, repoclient::HttpUrlHvso(Wide(VersionHref(doc->id, s.Int(0))))));
    return MultiStatus("/+HV/history/" + std::to_string(doc->id), {set});
  });
}

// The (entry, number) of "/+HV/version/<entry>/<number>".
std::optional<std::pair<int64_t, int64_t>> VersionOfPath(const std::string& path) {
  std::vector<std::string> segments = PathSegments(path);
  // Looks at the number of segments and at the last two; the fixed first part is left to the route
  // that leads here.
  if (segments.size() != 4) return std::nullopt;
  auto entry = Number(segments[2]), number = Number(segments[3]);
  if (!entry || !number) return std::nullopt;
  return std::make_pair(*entry, *number);
}

// Serves PROPFIND, LABEL and GET. The document and the version are looked up once for the three,
// so a missing one gives the same 404 whatever the verb.
Reply VersionRequest(Call& call) {
  auto version = VersionOfPath(call.request.path);
  if (!version) return Reply::Error(400, codes::kInvalidOperation);
  const int64_t entry = version->first, number = version->second;
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    // The versions table is queried by entry alone, so it is this lookup that confines the request
    // to the caller's repository and keeps out recycled documents.
    std::optional<Doc> doc = DocById(db, repository, entry);
    if (!doc) return Reply::Error(404, codes::kEntryNotFound);
    Statement s(db, "SELECT content FROM versions WHERE entry = ? AND number = ?");
    s.Bind(1, entry).Bind(2, number);
    if (!s.Step()) return Reply::Error(404, codes::kEntryNotFound);
    if (call.request.verb == "PROPFIND") return MultiStatus(VersionHref(entry, number), VersionProperties(db, entry, number));
    if (call.request.verb == "LABEL") {
      std::optional<std::string> label;
      // The body must be the label element with exactly one child, and the name is read from
      // inside that child. The count is tested first because the child is then taken by index.
      if (call.xml && call.xml->id == 210169 && call.xml->GetChildCount() == 1)
        label = ChildText((*call.xml->children)[0], 210168);
      if (!label || label->empty()) return Reply::Error(400, codes::kInvalidOperation);
      if (std::optional<Reply> frozen = FreezeRefusal(db, entry)) return std::move(*frozen);
      Transaction change(db);
      // Clears the label from the version that had it, so that a label names at most one version
      // of a document. Moving "final" from version 2 to 5 sets version 2 to NULL first. A
      // different label already on version 5 is replaced by the second update.
      Statement(db, "UPDATE versions SET label = NULL WHERE entry = ? AND label = ?").Bind(1, entry).Bind(2, *label).Step();
      Statement(db, "UPDATE versions SET label = ? WHERE entry = ? AND number = ?")
          .Bind(1, *label).Bind(2, entry).Bind(3, number).Step();
      change.Commit();
      return Reply();
    }
    Reply r;
    r.Set("Content-Type", "application/octet-stream");
    // The reply names the stored file and leaves the body to be read from there. A version without
    // content is answered with 200 and no file.
    if (!s.IsNull(0)) r.bodyFile = call.engine.store().ContentPath(static_cast<uint64_t>(s.Int(0)));
    return r;
  });
}

// ---- version groups ----

PropVal Membership(sqlite3* db, int64_t entry) {
  PropVal docversion = Element(L"HV:docversion");
  // The last column is computed by the database: 1 when this member has the highest version number
  // of its group, otherwise 0.
  Statement s(db,
              "SELECT m.grp, m.version, m.notes, m.version = (SELECT max(version) FROM version_group_members "
              "WHERE grp = m.grp) FROM version_group_members m WHERE m.entry = ?");
  s.Bind(1, entry);
  // A document in no group is answered with zeros, empty notes and false, so the client gets the
  // same elements in both cases.
  bool member = s.Step();
  docversion.AddChild(Int32Property(L"HV:vgroupid", member ? static_cast<int32_t>(s.Int(0)) : 0));
  docversion.AddChild(Int32Property(L"HV:docversionnumber", member ? static_cast<int32_t>(s.Int(1)) : 0));
  docversion.AddChild(TextProperty(L"HV:notes", member ? s.Text(2) : ""));
  docversion.AddChild(BoolProperty(L"HV:islatestversion", member && s.Int(3) != 0));
  return docversion;
}

// The number may arrive typed as an integer of one of three widths or as text. Other types, and
// text that is not a number, count as absent, and the caller then applies its default.
std::optional<int64_t> ChildNumber(const PropVal& element, ULONG id) {
  size_t at = 0;
  if (!element.FindChild(id, &at)) return std::nullopt;
  const VARIANT& v = (*element.children)[at].value;
  switch (v.vt) {
    case VT_I2: return v.iVal;
    case VT_I4: return v.lVal;
    case VT_I8: return v.llVal;
    case VT_BSTR: return v.bstrVal ? Number(Utf8(v.bstrVal)) : std::nullopt;
    default: return std::nullopt;
  }
}

// Decides whether a request on "/+HV/entry/" belongs to GroupMembership. It asks only that
// vgroupid is present; its value is judged in the handler. The second parameter is there for the
// signature the router expects.
bool NamesVersionGroup(const Request& request, const PropVal*) {
  return Query(request, "vgroupid").has_value() && EntryIdOfPath(request.path).has_value();
}

Reply GroupMembership(Call& call) {
  std::optional<std::string> groupText = Query(call.request, "vgroupid");
  std::optional<int64_t> id = EntryIdOfPath(call.request.path);
  if (!groupText || !id) return Reply::Error(400, codes::kInvalidOperation);
  // Matters for PUT alone: GET and DELETE act on whatever group the document is in. A value that
  // is not a number becomes -1 and fails as an unknown group, and must not become 0, which asks
  // for a new one.
  int64_t group = Number(*groupText).value_or(-1);
  const std::string& verb = call.request.verb;
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    std::optional<Doc> doc = DocById(db, repository, *id);
    if (!doc || doc->type != kDocument) return Reply::Error(404, codes::kEntryNotFound);
    // Reading comes before the freeze test, so a frozen document's membership can still be read.
    if (verb == "GET") return XmlOk(Membership(db, doc->id));
    if (std::optional<Reply> frozen = FreezeRefusal(db, doc->id)) return std::move(*frozen);
    Transaction change(db);
    if (verb == "DELETE") {
      // Succeeds as well for a document that is in no group, so the request can be repeated.
      Statement(db, "DELETE FROM version_group_members WHERE entry = ?").Bind(1, doc->id).Step();
      change.Commit();
      return Reply();
    }
    if (!call.xml || call.xml->id != 100133) return Reply::Error(400, codes::kInvalidOperation);
    std::optional<int64_t> number = ChildNumber(*call.xml, 210098);
    std::optional<std::string> notes = ChildText(*call.xml, 100094);
    PropVal reply = Element(L"HV:docversion");
    // Group 0 stands for "make a new group": the group is created, the document leaves its former
    // one and becomes the first member, with version 1 unless the body gives a number.
    if (group == 0) {
      Statement(db, "INSERT INTO version_groups(repository) VALUES(?)").Bind(1, repository).Step();
      group = sqlite3_last_insert_rowid(db);
      Statement(db, "DELETE FROM version_group_members WHERE entry = ?").Bind(1, doc->id).Step();
      Statement(db, "INSERT INTO version_group_members(entry, grp, version, notes) VALUES(?, ?, ?, ?)")
          .Bind(1, doc->id).Bind(2, group).Bind(3, number.value_or(1)).Bind(4, notes.value_or("")).Step();
      // The id is sent for a new group only, as the client does not know it yet; joining an
      // existing group returns an empty element.
      reply.AddProperty(Int32Property(L"HV:id", static_cast<int32_t>(group)));
    } else {
      // Ensures that the group is one of this repository before a document is attached to it,
      // since the member rows carry no repository.
      Statement exists(db, "SELECT id FROM version_groups WHERE repository = ? AND id = ?");
      exists.Bind(1, repository).Bind(2, group);
      if (!exists.Step()) return Reply::Error(404, kNoGroup);
      Statement current(db, "SELECT grp, version, notes FROM version_group_members WHERE entry = ?");
      current.Bind(1, doc->id);
      bool member = current.Step();
      // A number from the body wins, then the number the document already has in this same group,
      // then 1. A member of group 5 with version 3 keeps 3 when only its notes change, but starts
      // at 1 when it moves to group 6 without a number.
      int64_t version = number.value_or(member && current.Int(0) == group ? current.Int(1) : 1);
      // Notes left out of the request are carried over, even from a different group.
      std::string text = notes.value_or(member ? current.Text(2) : "");
      // A version number may occur once in a group. The document's own row is left out of the
      // test, or saving it again under its present number would be refused. The default of 1 is
      // tested too and clashes in a group that already has a version 1.
      Statement clash(db, "SELECT entry FROM version_group_members WHERE grp = ? AND version = ? AND entry <> ?");
      clash.Bind(1, group).Bind(2, version).Bind(3, doc->id);
      if (clash.Step()) return Reply::Error(409, kDuplicateVersion);
      // Replacing is how a move drops the former membership. It needs the entry to be unique in
      // the table, in keeping with the one group per document that Membership reads.
      Statement(db, "INSERT OR REPLACE INTO version_group_members(entry, grp, version, notes) VALUES(?, ?, ?, ?)")
          .Bind(1, doc->id).Bind(2, group).Bind(3, version).Bind(4, text).Step();
    }
    change.Commit();
    return XmlOk(reply);
  });
}

// The members of group "id" (in version order).
std::vector<int64_t> MembersOf(sqlite3* db, int64_t group) {
  // Does not look at the repository. Both GroupRequest and GroupMembers first check that the group
  // belongs to it.
  std::vector<int64_t> out;
  Statement members(db, "SELECT entry FROM version_group_members WHERE grp = ? ORDER BY version");
  members.Bind(1, group);
  while (members.Step()) out.push_back(members.Int(0));
  return out;
}

Reply GroupRequest(Call& call) {
  auto id = Number(Query(call.request, "id").value_or(""));
  if (!id) return Reply::Error(400, codes::kInvalidOperation);
  const Trustee who = CallerOf(call);
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    Statement exists(db, "SELECT id FROM version_groups WHERE repository = ? AND id = ?");
    exists.Bind(1, repository).Bind(2, *id);
    if (!exists.Step()) return Reply::Error(404, kNoGroup);
    const std::vector<int64_t> all = MembersOf(db, *id);
    // The freeze test runs over the whole group before the delete, so one frozen member refuses
    // the request and leaves the group as it was.
    if (call.request.verb == "DELETE") {
      // Every member leaves the group: none of them may be frozen.
      for (int64_t member : all)
        if (std::optional<Reply> frozen = FreezeRefusal(db, member)) return std::move(*frozen);
      Statement(db, "DELETE FROM version_groups WHERE id = ?").Bind(1, *id).Step();
      return Reply();
    }
    // The members the caller may read; a group of only others is not
    // there for the caller.
    std::vector<int64_t> shown;
    for (int64_t member : all)
      if ((EntryRightsOf(db, member, who) & rights::kRead) != 0) shown.push_back(member);
    // A group that has no members at all is still shown, with an empty list; the 404 is for a
    // group whose members are all out of the caller's sight.
    if (shown.empty() && !all.empty()) return Reply::Error(404, kNoGroup);
    PropVal group = Element(L"HV:versiongroup");
    Statement max(db, "SELECT ifnull(max(version), 0) FROM version_group_members WHERE grp = ?");
    // Yields one row even for a group without members, for which ifnull gives 0.
    max.Bind(1, *id).Step();
    group.AddChild(Int32Property(L"HV:maxver", static_cast<int32_t>(max.Int(0))));
    PropVal entries = Element(L"HV:vergroupentries");
    for (int64_t entry : shown) {
      PropVal member = Element(L"HV:entry");
      member.AddProperty(Int32Property(L"HV:tocid", static_cast<int32_t>(entry)));
      entries.AddChild(std::move(member));
    }
    group.AddChild(std::move(entries));
    return XmlOk(group);
  });
}

// The entries the version routes name: the document of
// "/+HV/version/<id>/<n>", of "/+HV/history/<id>" and "/+HV/plock/<id>",
// the members of the group "/+HV/vergroup?id=<g>".
std::vector<int64_t> DocumentNamed(sqlite3* db, int64_t repository, std::optional<int64_t> id) {
  // A missing id and a document that is unknown, recycled or in another repository all give an
  // empty list, so the three path forms share one meaning of "nothing named".
  if (!id) return {};
  std::optional<Doc> doc = DocById(db, repository, *id);
  if (!doc) return {};
  return {doc->id};
}
// Used for the rights test ahead of VersionRequest. It parses the path with the same
// VersionOfPath, so the document tested is the document served.
std::vector<int64_t> VersionDocument(sqlite3* db, int64_t repository, const Request& request) {
  auto version = VersionOfPath(request.path);
  return DocumentNamed(db, repository, version ? std::optional<int64_t>(version->first) : std::nullopt);
}
// Reads the id from the third segment under the same rule as ReadPLock and History; if one of them
// changes its path form, this must change with it.
std::vector<int64_t> DocumentOfPath(sqlite3* db, int64_t repository, const Request& request) {
  std::vector<std::string> segments = PathSegments(request.path);
  return DocumentNamed(db, repository, segments.size() == 3 ? Number(segments[2]) : std::nullopt);
}
// Lists the group's members so that the right can be tested on them. The group is checked against
// the repository first, and an unknown one gives an empty list.
std::vector<int64_t> GroupMembers(sqlite3* db, int64_t repository, const Request& request) {
  auto id = Number(Query(request, "id").value_or(""));
  if (!id) return {};
  Statement exists(db, "SELECT id FROM version_groups WHERE repository = ? AND id = ?");
  exists.Bind(1, repository).Bind(2, *id);
  if (!exists.Step()) return {};
  return MembersOf(db, *id);
}

}  // namespace

LOCALENGINE_HANDLERS(versions) {
  // Interceptors see a request ahead of its handler and either answer it or let it go on, which is
  // how the persistent lock comes into requests such as LOCK and DELETE that have handlers of
  // their own.
  router.Intercept("LOCK", "/", InterceptLock);
  router.Intercept("UNLOCK", "/", InterceptUnlock);
  router.Intercept("PROPFIND", "/", GuardPersistentLock);
  router.Intercept("PROPFIND", "/+HV/entry/", InterceptEntryPropfind);
  // One guard serves these verbs and PROPFIND and tells them apart by the verb: PROPFIND gets a
  // description of the lock, the others a possible refusal.
  for (const char* verb : {"PROPPATCH", "DELETE", "MOVE"}) router.Intercept(verb, "/", GuardPersistentLock);
  // A document's membership: read with the read right, changed with the
  // right a version's change needs.
  router.AddPrefixWhen("GET", "/+HV/entry/", Needs().Entry(rights::kRead), NamesVersionGroup, GroupMembership);
  // The condition restricts these routes to requests with vgroupid; a PUT or DELETE on the same
  // path without it is not taken by GroupMembership.
  for (const char* verb : {"PUT", "DELETE"})
    router.AddPrefixWhen(verb, "/+HV/entry/", Needs().Entry(rights::kWriteContent), NamesVersionGroup, GroupMembership);
  for (const char* verb : {"XREPORT", "GET"}) {
    router.Add(verb, "/+HV/plock/*", Needs().Named(DocumentOfPath).Entry(rights::kRead), ReadPLock);
    // Its rows are those of documents the caller may browse.
    router.Add(verb, "/+HV/plocks", Needs().NoEntryRights(), ListPLocks);
  }
  // Link types belong to the repository and not to an entry, so there is no entry right to ask
  // for. Reading them is open to callers in general, changing them to administrators.
  router.Add("GET", "/+HV/linktype", Needs().NoEntryRights(), GetLinkTypes);
  router.Add("PUT", "/+HV/linktype", Access::kAdministrator, PutLinkType);
  router.Add("DELETE", "/+HV/linktype", Access::kAdministrator, DeleteLinkType);
  // UNCHECKOUT replaces the entry's content and the other verbs prepare or record a change of it,
  // hence the right to write content for the four of them.
  for (const char* verb : {"VERSION-CONTROL", "CHECKOUT", "CHECKIN", "UNCHECKOUT"})
    router.AddPrefix(verb, "/+HV/entry/", Needs().Entry(rights::kWriteContent), ChangeState);
  router.Add("PROPFIND", "/+HV/history/*", Needs().Named(DocumentOfPath).Entry(rights::kRead), History);
  for (const char* verb : {"PROPFIND", "GET"})
    router.Add(verb, "/+HV/version/*", Needs().Named(VersionDocument).Entry(rights::kRead), VersionRequest);
  // Registered apart from PROPFIND and GET, although the handler is the same, because moving a
  // label changes the version's row and needs the write right.
  router.Add("LABEL", "/+HV/version/*", Needs().Named(VersionDocument).Entry(rights::kWriteContent), VersionRequest);
  // Its members are shown to those who may read them.
  router.Add("GET", "/+HV/vergroup", Needs().NoEntryRights(), GroupRequest);
  // Deleting names the members, so the right is asked for on them, whereas the GET above leaves
  // the choice of visible members to GroupRequest.
  router.Add("DELETE", "/+HV/vergroup", Needs().Named(GroupMembers).Entry(rights::kWriteContent), GroupRequest);
}

}  // namespace localengine
