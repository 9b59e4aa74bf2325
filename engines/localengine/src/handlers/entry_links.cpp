// Typed links between the entries of a repository, each with a note.  A
// link has no address of its own: every request goes to its source entry
// (its path or "/+HV/entry/<id>") and names the link by its link type and
// target.
//
//   XLINK <source>              body "HV:linkoperations": each "HV:add"
//                               (HV:linktypeid, HV:linkto, HV:comment) makes
//                               a link ("Overwrite: F" refuses one that
//                               exists with "Object already exists.", else
//                               its note is replaced), each "HV:remove"
//                               (HV:linktypeid, HV:linkto) removes one
//   GET <entry>?links=src,dest  the entry's links as source ("src") and as
//                               target ("dest"): "HV:col" of "HV:entrylink"
//                               (HV:id the source, HV:linkto, HV:linktypeid,
//                               HV:comment)
//   GET <source>?notes=1        body "HV:entrylink" (HV:linktypeid,
//                               HV:linkto): that link, with its note
//   PUT <source>?notes=1        body "HV:entrylink" with HV:comment: the new
//                               note of that link
//
// Links to or from an entry in the recycle bin are not listed; a purge
// takes them with it.  A link names its target, so it is made only to an
// entry its maker may see (else the target is not found), and a listing
// shows only the links whose other end the caller may see.  A change of an entry's links meets the locks others
// hold on it as every change of its properties does (entry_locks.h).
//
// Thread safety: the table is read and written under the store's lock.
#include <sqlite3.h>

#include <optional>
#include <string>

#include "../reply_trees.h"
#include "../request_values.h"
#include "../sqlite_statement.h"
#include "entry_locks.h"
#include "entry_tree.h"
#include "records_keeping.h"
#include "localengine/engine.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "wire/prop_val.h"
#include "../search/visibility.h"

namespace localengine {
namespace {

using repoclient::PropVal;

constexpr uint32_t kAlreadyExists = 0xC004232A;  // "Object already exists."
constexpr ULONG kIdLinkTo = 10007, kIdLinkTypeId = 210062, kIdEntryLink = 210063, kIdLinkOperations = 210064,
                kIdAdd = 210065, kIdRemove = 210066, kIdComment = 100743;

template <class Body>
auto InRepository(Call& call, Body&& body) {
  return call.engine.store().WithDatabase([&](sqlite3* db) { return body(db, call.session->repository); });
}

Reply BadRequest() { return Reply::Error(400, codes::kInvalidOperation); }
Reply NotFound() { return Reply::Error(404, codes::kEntryNotFound); }

// The link named by an element's link type id and target id.
struct LinkKey {
  int64_t linkType = 0;
  int64_t target = 0;
};

std::optional<LinkKey> KeyOf(const PropVal* element) {
  std::optional<int64_t> type = IntegerOf(Child(element, kIdLinkTypeId));
  std::optional<int64_t> target = IntegerOf(Child(element, kIdLinkTo));
  if (!type || !target || *type <= 0 || *target <= 0) return std::nullopt;
  return LinkKey{*type, *target};
}

bool LinkTypeExists(sqlite3* db, int64_t repository, int64_t id) {
  Statement s(db, "SELECT 1 FROM link_types WHERE repository = ? AND id = ?");
  s.Bind(1, repository).Bind(2, id);
  return s.Step();
}

bool LinkExists(sqlite3* db, int64_t source, const LinkKey& key) {
  Statement s(db, "SELECT 1 FROM entry_links WHERE source = ? AND link_type = ? AND target = ?");
  s.Bind(1, source).Bind(2, key.linkType).Bind(3, key.target);
  return s.Step();
}

PropVal LinkElement(int64_t source, int64_t linkType, int64_t target, const std::string& comment) {
  PropVal link = Element(L"HV:entrylink");
  link.AddChild(Int32Property(L"HV:id", static_cast<int32_t>(source)));
  link.AddChild(Int32Property(L"HV:linkto", static_cast<int32_t>(target)));
  link.AddChild(Int32Property(L"HV:linktypeid", static_cast<int32_t>(linkType)));
  link.AddChild(TextProperty(L"HV:comment", comment));
  return link;
}

// ---- requests ----

bool NamesLinks(const Request& request, const PropVal*) { return Query(request, "links").has_value(); }

bool NamesLink(const Request& request, const PropVal* xml) {
  return Query(request, "notes").has_value() && xml != nullptr && xml->id == kIdEntryLink;
}

Reply Operations(Call& call) {
  if (!call.xml || call.xml->id != kIdLinkOperations) return BadRequest();
  const bool overwrite = call.request.Header("Overwrite").value_or("T") != "F";
  LockCaller caller(call);
  const Trustee who = CallerOf(call);
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    Transaction change(db);
    std::optional<int64_t> source = ResolveEntryId(db, repository, call.request.path);
    if (!source) return NotFound();
    if (std::optional<Reply> refused = LockRefusal(caller, db, *source, kPropertyTests)) return std::move(*refused);
    if (std::optional<Reply> frozen = FreezeRefusal(db, *source)) return std::move(*frozen);
    if (!call.xml->children) return BadRequest();
    for (const PropVal& operation : *call.xml->children) {
      if (operation.id != kIdAdd && operation.id != kIdRemove) return BadRequest();
      std::optional<LinkKey> key = KeyOf(&operation);
      if (!key) return BadRequest();
      if (operation.id == kIdRemove) {
        Statement s(db, "DELETE FROM entry_links WHERE source = ? AND link_type = ? AND target = ?");
        s.Bind(1, *source).Bind(2, key->linkType).Bind(3, key->target).Step();
        if (sqlite3_changes(db) == 0) return NotFound();
        continue;
      }
      if (!LinkTypeExists(db, repository, key->linkType)) return NotFound();
      if (!ResolveEntryId(db, repository, "/+HV/entry/" + std::to_string(key->target)) ||
          !MayListEntry(who, db, key->target))
        return NotFound();
      const std::string comment = TextOf(Child(&operation, kIdComment)).value_or("");
      if (!overwrite && LinkExists(db, *source, *key)) return Reply::Error(412, kAlreadyExists);
      Statement s(db,
                  "INSERT INTO entry_links(source, link_type, target, comment) VALUES(?, ?, ?, ?) "
                  "ON CONFLICT(source, link_type, target) DO UPDATE SET comment = excluded.comment");
      s.Bind(1, *source).Bind(2, key->linkType).Bind(3, key->target).Bind(4, comment).Step();
    }
    change.Commit();
    return Reply();
  });
}

Reply ListLinks(Call& call) {
  const std::string which = Query(call.request, "links").value_or("");
  bool asSource = false, asTarget = false;
  size_t start = 0;
  while (start <= which.size()) {
    size_t end = which.find(',', start);
    if (end == std::string::npos) end = which.size();
    const std::string part = which.substr(start, end - start);
    if (part == "src") asSource = true;
    else if (part == "dest") asTarget = true;
    else if (!part.empty()) return BadRequest();
    start = end + 1;
  }
  const Trustee who = CallerOf(call);
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    std::optional<int64_t> entry = ResolveEntryId(db, repository, call.request.path);
    if (!entry) return NotFound();
    PropVal col = Element(L"HV:col");
    auto add = [&](const char* end, const char* other) {
      Statement s(db, std::string("SELECT source, link_type, target, comment, ") + other +
                          " FROM entry_links WHERE " + end + " = ? ORDER BY source, link_type, target");
      s.Bind(1, *entry);
      while (s.Step())
        if (MayListEntry(who, db, s.Int(4))) col.AddChild(LinkElement(s.Int(0), s.Int(1), s.Int(2), s.Text(3)));
    };
    if (asSource) add("source", "target");
    if (asTarget) add("target", "source");
    return Reply::Xml(200, XmlDocument(col));
  });
}

Reply ReadLink(Call& call) {
  std::optional<LinkKey> key = KeyOf(call.xml.get());
  if (!key) return BadRequest();
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    std::optional<int64_t> source = ResolveEntryId(db, repository, call.request.path);
    if (!source) return NotFound();
    Statement s(db, "SELECT comment FROM entry_links WHERE source = ? AND link_type = ? AND target = ?");
    s.Bind(1, *source).Bind(2, key->linkType).Bind(3, key->target);
    if (!s.Step()) return NotFound();
    return Reply::Xml(200, XmlDocument(LinkElement(*source, key->linkType, key->target, s.Text(0))));
  });
}

Reply WriteLink(Call& call) {
  std::optional<LinkKey> key = KeyOf(call.xml.get());
  if (!key) return BadRequest();
  const PropVal* comment = Child(call.xml.get(), kIdComment);
  LockCaller caller(call);
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    Transaction change(db);
    std::optional<int64_t> source = ResolveEntryId(db, repository, call.request.path);
    if (!source) return NotFound();
    if (std::optional<Reply> refused = LockRefusal(caller, db, *source, kPropertyTests)) return std::move(*refused);
    if (std::optional<Reply> frozen = FreezeRefusal(db, *source)) return std::move(*frozen);
    if (!LinkExists(db, *source, *key)) return NotFound();
    if (comment != nullptr) {
      Statement s(db, "UPDATE entry_links SET comment = ? WHERE source = ? AND link_type = ? AND target = ?");
      s.Bind(1, TextOf(comment).value_or("")).Bind(2, *source).Bind(3, key->linkType).Bind(4, key->target).Step();
    }
    change.Commit();
    return Reply();
  });
}

}  // namespace

LOCALENGINE_HANDLERS(entry_links) {
  router.AddPrefix("XLINK", "/", Needs().Entry(rights::kWriteProperties), Operations);
  router.AddPrefixWhen("GET", "/", Needs().Entry(rights::kRead), NamesLinks, ListLinks);
  router.AddPrefixWhen("GET", "/", Needs().Entry(rights::kRead), NamesLink, ReadLink);
  router.AddPrefixWhen("PUT", "/", Needs().Entry(rights::kWriteProperties), NamesLink, WriteLink);
}

}  // namespace localengine
