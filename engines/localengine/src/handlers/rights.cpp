// Access-control lists of entries and template fields, the rights they
// give, and the test every session request passes before its handler
// (rights.h says how rights are found).
//
//   PROPFIND <entry>       with a D:acl body: the entry's list (207, one
//                          response: D:acl with its own entries, then those
//                          it inherits with D:inherited naming their
//                          folder, and HV:inherits-rights "0" or "1")
//   PROPFIND <entry>       with D:current-user-privilege-set: the caller's
//                          rights as D:privilege elements
//   XCALCACCESS <entry>    the rights of the trustee "X-HV-Trustee" names
//                          (an account's name or SID) as
//                          HV:user-privilege-set
//   ACL <entry>            replaces the entry's own list with the body's
//                          D:acl (grant and deny elements of one trustee
//                          and scope merge); HV:inherits-rights sets the
//                          mark; "Depth" "Infinity" also takes the own
//                          lists off every entry below, which then inherit
//   PROPFIND, ACL /+HV/prop?id=N|default, /+HV/prop/<name>   a template
//                          field's list, or the default list of fields
//
// Listings and queries keep the rows their caller may browse with
// BrowsableChildren and hv_may_browse (rights.h).
//
// A body that is not a well-formed list (an entry without trustee, a
// trustee reference of neither trustee form, a text with control
// characters) gets 400 "Operation or command invalid ..." and nothing
// changes.  A list change meets the locks others hold on the entry as
// every change of its properties does.
//
// Thread safety: the tables are read and written under the store's lock.
#include "localengine/rights.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <vector>

#include "../reply_trees.h"
#include "../request_parts.h"
#include "../request_values.h"
#include "audit_trail.h"
#include "../sqlite_statement.h"
#include "entry_locks.h"
#include "entry_tree.h"
#include "records_keeping.h"
#include "localengine/engine.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "wire/http_url.h"
#include "wire/property_dictionary.h"
#include "wire/xml_reply_writer.h"

namespace localengine {
namespace {

using repoclient::PropVal;
namespace wf = repoclient::wireformat;

// Ids of the elements these handlers know: ParseAcl, TrusteeOf and AsksFor compare them with the
// ids of a parsed body, and the reply builders pass them to ElementOf. A list read and a list
// written use the same ids, so a client can send back what it was given.
constexpr ULONG kIdPropFind = 210014, kIdAcl = 210016, kIdAce = 210017, kIdPrincipal = 210018, kIdHref = 210012,
                kIdWinTrustee = 100358, kIdGrant = 210019, kIdDeny = 210020, kIdAceFlags = 100429,
                kIdInheritsRights = 100716, kIdCurrentPrivileges = 210039;
// The values of entries.type that can hold other entries. The SQL text built in BrowsableChildren
// repeats them as "IN (0, 1)", so a new kind of container has to be added there as well as in
// IsContainer.
constexpr int kFolder = 0, kSeries = 1;
constexpr int kScopeTotal = 3;
// Two well-known SIDs that Names lets match every trustee. They are compared byte for byte, which
// works for trustees given by a SID reference because TrusteeOf puts those in capitals.
constexpr const char* kEveryone = "S-1-1-0";
constexpr const char* kAuthenticatedUsers = "S-1-5-11";
constexpr size_t kMaxTrustee = 512;  // bytes of a trustee's name or SID
constexpr size_t kMaxAces = 4096;    // entries of one list

// What one list says of one trustee at one scope. ParseAcl keeps a single Ace per trustee and
// scope and takes denied bits out of allowed, so the two masks never overlap in a list it returns.
// Entry lists carry a scope other than 0, definition lists carry scope 0.
struct Ace {
  std::string trustee;
  int scope = 0;
  uint32_t allowed = 0, denied = 0;
};

// Changes ASCII letters only, whatever the locale. Bytes of a multi-byte UTF-8 character pass
// through unchanged, so names that differ in the case of an accented letter stay different
// trustees.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Uppered(std::string s) {
  for (char& c : s) c = Upper(c);
  return s;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

// A trustee may be stored as a SID or as an account name, so both are tried. The name is empty
// when a SID belongs to no known account, hence the test before it is compared. The group test
// needs the groups of `who`, so the functions that evaluate lists call WithGroups before they get
// here.
bool Names(const Ace& ace, const Trustee& who) {
  return SameText(ace.trustee, who.sid) || (!who.name.empty() && SameText(ace.trustee, who.name)) ||
         ace.trustee == kEveryone || ace.trustee == kAuthenticatedUsers || NamesGroupOf(ace.trustee, who);
}

// Reads a list in the order it was written. `table` and `key` become part of the SQL text, so they
// must be the engine's own constants and never text from a request. Entry lists leave `repository`
// at -1; definition lists must pass it, since every repository keeps its default list under the
// same id 0.
std::vector<Ace> AcesOf(sqlite3* db, const char* table, const char* key, int64_t id, int64_t repository = -1) {
  std::string sql = std::string("SELECT trustee, scope, allowed, denied FROM ") + table + " WHERE " + key + " = ?" +
                    (repository >= 0 ? " AND repository = ?" : "") + " ORDER BY position";
  Statement s(db, sql);
  s.Bind(1, id);
  if (repository >= 0) s.Bind(2, repository);
  std::vector<Ace> out;
  while (s.Step())
    out.push_back({s.Text(0), static_cast<int>(s.Int(1)), static_cast<uint32_t>(s.Int(2)),
                   static_cast<uint32_t>(s.Int(3))});
  return out;
}

// The inherits mark of an entry's list; none when its list was never written.
std::optional<bool> InheritsOf(sqlite3* db, int64_t entry) {
  // "Never written" is kept apart from a stored mark because the two differ for the root, see
  // OwnAces. Elsewhere callers use value_or(true), so an entry without a mark inherits.
  Statement s(db, "SELECT inherits FROM entry_acls WHERE entry = ?");
  s.Bind(1, entry);
  if (!s.Step()) return std::nullopt;
  return s.Int(0) != 0;
}

// The part of an entry that the rights depend on. It need not exist in the table:
// BrowsableChildren and BrowseRights::MayBrowse fill one in by hand to ask what a child of a
// folder would inherit.
struct Node {
  int64_t id = 0;
  std::optional<int64_t> parent;
  int type = kFolder;
  bool root = false;  // the repository's root (a deleted tree's top has no parent either)
};

std::optional<Node> NodeOf(sqlite3* db, int64_t id) {
  // SQLite gives the comparison name = '' as 0 or 1. The root is the row with neither parent nor
  // name; the top of a deleted tree has no parent either but bears its GUID as name, so it does
  // not receive the open list meant for the root.
  Statement s(db, "SELECT parent, type, name = '' FROM entries WHERE id = ?");
  s.Bind(1, id);
  if (!s.Step()) return std::nullopt;
  Node n;
  n.id = id;
  if (!s.IsNull(0)) n.parent = s.Int(0);
  n.type = static_cast<int>(s.Int(1));
  n.root = !n.parent && s.Int(2) != 0;
  return n;
}

bool IsContainer(int type) { return type == kFolder || type == kSeries; }

// The entries an entry's own list holds: the stored ones, or, for a root
// never given a list, the one that opens the tree to everyone.
std::vector<Ace> OwnAces(sqlite3* db, const Node& node) {
  // The open list stands in only while the root has no row in entry_acls. Once any list is written
  // there, even one without entries, the stored entries alone count, and an empty list then gives
  // nothing to anyone but administrators.
  if (node.root && !InheritsOf(db, node.id))
    return {Ace{kEveryone, kScopeTotal, wf::AllRightsOf(wf::kEntryRights), 0}};
  return AcesOf(db, "entry_aces", "entry", node.id);
}

// Whether an entry of `holder`'s list at `distance` levels above the
// target reaches a target of `targetType`.
bool Reaches(const Ace& ace, size_t distance, int targetType) {
  // Distance 0 is the entry that carries the list, 1 its children, 2 and more everything deeper.
  // For example, an entry with only kContainerInherit reaches a folder two levels down but no
  // document; with kNoPropagate added it reaches a child folder and stops there. Distances above 1
  // are treated alike, which TreeRights::PassedBy builds on.
  const uint32_t flags = wf::ScopeFlags(ace.scope);
  if (flags == 0) return false;
  if (distance == 0) return (flags & wf::kInheritOnly) == 0;
  if ((flags & wf::kNoPropagate) != 0 && distance > 1) return false;
  return (flags & (IsContainer(targetType) ? wf::kContainerInherit : wf::kObjectInherit)) != 0;
}

// One list's decision on the rights not decided yet: deny first.
void Decide(const std::vector<const Ace*>& aces, uint32_t& decided, uint32_t& allowed) {
  // All denials of the list are collected before any allowance is looked at, so the order of
  // entries within one list does not matter. Example with decided 0: one entry denies 001, another
  // allows 011; allowed becomes 010 and decided 011. A farther list that denies 010 can no longer
  // take it away, because nothing here clears a bit of `allowed`.
  for (const Ace* ace : aces) decided |= ace->denied;
  for (const Ace* ace : aces) {
    allowed |= ace->allowed & ~decided;
  }
  for (const Ace* ace : aces) decided |= ace->allowed;
}

// The entries of the lists above `node` that reach it, nearest first, with
// the folder each comes from.
struct Inherited {
  // Entries of one folder lie next to each other in the result. RightsAt and BrowseChainOf group
  // by this id, so that a folder's denials are weighed against all of its own allowances before
  // the next folder is considered.
  int64_t from;
  Ace ace;
};
// Climbs from the parent towards the root, counting the distance up at every folder, including
// those whose lists are empty or do not reach the node. An entry marked as not inheriting gets an
// empty result at once.
std::vector<Inherited> InheritedAces(sqlite3* db, const Node& node) {
  std::vector<Inherited> out;
  if (!InheritsOf(db, node.id).value_or(true)) return out;
  std::optional<int64_t> up = node.parent;
  for (size_t distance = 1; up; ++distance) {
    std::optional<Node> holder = NodeOf(db, *up);
    if (!holder) break;
    for (const Ace& ace : OwnAces(db, *holder))
      if (Reaches(ace, distance, node.type)) out.push_back({holder->id, ace});
    // The mark is tested after the folder's own entries were taken, since it cuts off only what
    // lies above that folder. With /A/B/doc and B not inheriting, doc still receives B's entries
    // but none of A's.
    if (!InheritsOf(db, holder->id).value_or(true)) break;
    up = holder->parent;
  }
  return out;
}

// Rights from a single list without inheritance, as definitions have them. The scope is not looked
// at, so it does not suit entry lists.
uint32_t ListRights(const std::vector<Ace>& aces, const Trustee& who) {
  uint32_t decided = 0, allowed = 0;
  std::vector<const Ace*> naming;
  for (const Ace& ace : aces)
    if (Names(ace, who)) naming.push_back(&ace);
  Decide(naming, decided, allowed);
  return allowed;
}

// ---- replies ----

PropVal ElementOf(ULONG id) {
  // An id the property dictionary does not know still gives an element, with kind 0.
  const repoclient::PropDef* def = repoclient::FindPropertyById(id);
  return PropVal(id, def ? def->kind : 0);
}

Reply Refused() { return Reply::Error(403, codes::kAccessDenied); }
Reply BadRequest() { return Reply::Error(400, codes::kInvalidOperation); }

// Builds the 207 reply with exactly one response, for the path that was asked about.
Reply MultiStatus(const Call& call, std::vector<PropVal> properties) {
  wf::MultistatusResponse response;
  // The href is URL text: the decoded path escaped again (a name with a
  // space or a percent sign is no URL as it stands).
  response.href = Wide("/hv" + EscapedEntryPath(call.request.path));
  response.properties = std::move(properties);
  Reply r;
  r.status = 207;
  r.Set("Content-Type", "text/xml; charset=utf-8");
  r.body = XmlDocument(wf::MultistatusTree({response}));
  return r;
}

// Goes by the prefix alone: any text that starts with "S-1-" and has something after it counts as
// a SID, so an account with such a name would be looked up as a SID by TrusteeNamed.
bool IsSidText(std::string_view t) { return t.size() > 4 && (t.substr(0, 4) == "S-1-" || t.substr(0, 4) == "s-1-"); }

// Writes the two reference forms that TrusteeOf reads back; a change to either path has to be made
// in both functions.
std::string TrusteeHref(const std::string& trustee) {
  return (IsSidText(trustee) ? "/hv/sid/" : "/hv/+HV/trustee/") + EscapedEntryPath(trustee);
}

PropVal PrivilegeList(ULONG listId, uint32_t mask, int kind) {
  PropVal list = ElementOf(listId);
  // The loop ends when the single bit is shifted out of the 32-bit mask and leaves 0. Each set bit
  // becomes one privilege element, and a bit without a privilege element for this kind of list is
  // left out of the reply.
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((mask & bit) == 0) continue;
    ULONG element = wf::RightToPrivilege(bit, kind);
    if (element == 0) continue;
    PropVal privilege = ElementOf(210021);
    privilege.AddChild(ElementOf(element));
    list.AddChild(std::move(privilege));
  }
  return list;
}

PropVal Href(const std::string& path) { return PropVal(kIdHref, repoclient::HttpUrlHvso(Wide(path))); }

// An Ace with both masks becomes two elements, the denial first, each repeating trustee and flags;
// ParseAcl joins such a pair again. A mask of 0 gives no element. `inheritedFrom` is the path of
// the folder the entry comes from, or null for the entry's own list.
void AddAceElements(PropVal& acl, const Ace& ace, int kind, const std::string* inheritedFrom) {
  for (int pass = 0; pass < 2; ++pass) {
    const uint32_t mask = pass == 0 ? ace.denied : ace.allowed;
    if (mask == 0) continue;
    PropVal e = ElementOf(kIdAce);
    PropVal principal = ElementOf(kIdPrincipal);
    principal.AddChild(Href(TrusteeHref(ace.trustee)));
    e.AddChild(std::move(principal));
    e.AddChild(PrivilegeList(pass == 0 ? kIdDeny : kIdGrant, mask, kind));
    if (uint32_t flags = wf::ScopeFlags(ace.scope)) {
      PropVal f = ElementOf(kIdAceFlags);
      for (ULONG element : wf::FlagElements(flags)) f.AddChild(ElementOf(element));
      e.AddChild(std::move(f));
    }
    if (inheritedFrom != nullptr) {
      PropVal from = Element(L"D:inherited");
      from.AddChild(Href("/hv" + EscapedEntryPath(*inheritedFrom)));
      e.AddChild(std::move(from));
    }
    acl.AddChild(std::move(e));
  }
}

// ---- request bodies ----

// Texts a list keeps: bounded, printable.
bool IsCleanText(const std::string& text) {
  // The length is counted in bytes. The cast keeps UTF-8 bytes from 0x80 up from looking negative
  // and being taken for control characters. Refusing control characters also matters to
  // BrowseChainOf, which separates trustees with tabs and levels with line feeds.
  if (text.empty() || text.size() > kMaxTrustee) return false;
  return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// The percent-decoded segments of a trustee reference's path.
std::optional<std::vector<std::string>> HrefSegments(const std::string& href) {
  std::string_view path = href;
  if (size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    size_t slash = path.find('/', scheme + 3);
    // A URL with nothing after its host has no path; the empty result then matches neither trustee
    // form in TrusteeOf.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  if (size_t query = path.find_first_of("?#"); query != std::string_view::npos) path = path.substr(0, query);
  std::vector<std::string> out;
  for (const std::string& raw : PathSegments(path)) {
    std::string decoded;
    if (DecodePath(raw, decoded, true) != PathDecoding::kDecoded) return std::nullopt;
    out.push_back(decoded);
  }
  return out;
}

// A reference takes precedence over a trustee given as text: if one is present but has neither
// known form, the trustee is refused without trying the text. SIDs are put in capitals here so
// that they equal constants such as kEveryone.
std::optional<std::string> TrusteeOf(const PropVal& principal) {
  if (const PropVal* href = Child(&principal, kIdHref)) {
    std::optional<std::string> text = TextOf(href);
    if (!text) return std::nullopt;
    std::optional<std::vector<std::string>> s = HrefSegments(*text);
    if (!s) return std::nullopt;
    if (s->size() >= 4 && (*s)[0] == "hv" && (*s)[1] == "+HV" && (*s)[2] == "trustee") return (*s)[3];
    if (s->size() >= 3 && (*s)[0] == "hv" && (*s)[1] == "sid") return Uppered((*s)[2]);
    return std::nullopt;
  }
  if (const PropVal* text = Child(&principal, kIdWinTrustee)) return TextOf(text);
  return std::nullopt;
}

// The rights sit two levels down: each child of the grant or deny element is a wrapper, and the
// elements inside it name the rights. The result is the union of them all, or 0 for an element
// without children.
uint32_t MaskOf(const PropVal& list, int kind) {
  uint32_t mask = 0;
  if (!list.children) return mask;
  for (const PropVal& privilege : *list.children) {
    if (!privilege.children) continue;
    for (const PropVal& element : *privilege.children) mask |= wf::PrivilegeToRights(element.id, kind);
  }
  return mask;
}

// `inherits` stays empty when the body does not mention the mark, which lets WriteEntryAcl keep
// the stored one.
struct ParsedAcl {
  std::vector<Ace> aces;
  std::optional<bool> inherits;
};

// The D:acl of a body; none when it is not a well-formed list.  `entries`:
// an entry list (scopes 1-9), else a field list (no scope).
std::optional<ParsedAcl> ParseAcl(const PropVal* xml, int kind) {
  // A body that is no list gives none and is refused by the callers, while a D:acl without
  // children is a valid empty list that removes all own entries. Nothing is stored during parsing,
  // so a fault in the last entry leaves the old list whole.
  if (xml == nullptr || xml->id != kIdAcl) return std::nullopt;
  ParsedAcl out;
  if (!xml->children) return out;
  for (const PropVal& part : *xml->children) {
    if (part.id == kIdInheritsRights) {
      // Only the text "0" turns inheritance off; other texts count as on, and so does an element
      // that yields no text.
      out.inherits = TextOf(&part).value_or("1") != "0";
      continue;
    }
    // Unknown parts and ace elements without any children are passed over. An ace that has
    // children but no principal is not: it fails the trustee test below and refuses the whole
    // body.
    if (part.id != kIdAce || !part.children || part.children->empty()) continue;
    std::optional<std::string> trustee;
    uint32_t flags = 0, allowed = 0, denied = 0;
    bool grant = false, deny = false;
    for (const PropVal& c : *part.children) {
      if (c.id == kIdPrincipal) {
        trustee = TrusteeOf(c);
        if (!trustee) return std::nullopt;
      } else if (c.id == kIdAceFlags && c.children) {
        for (const PropVal& f : *c.children) flags |= wf::FlagOfElement(f.id);
      } else if (c.id == kIdGrant) {
        allowed = MaskOf(c, kind);
        grant = true;
      } else if (c.id == kIdDeny) {
        denied = MaskOf(c, kind);
        deny = true;
      }
    }
    if (!trustee || !IsCleanText(*trustee)) return std::nullopt;
    const int scope = wf::ScopeOfFlags(flags);
    // The two conditions must agree: an entry list needs flags that make a scope, a definition
    // list must have none. A field list whose flags give scope 3 is refused, and so is an entry
    // ace whose flags come out as scope 0.
    if ((kind == wf::kEntryRights) != (scope != 0)) return std::nullopt;
    // Brings the grant and the deny element of one trustee and scope into a single Ace, wherever
    // they stand in the body. Trustees are compared without regard to ASCII case, and the spelling
    // met first is kept.
    auto same = std::find_if(out.aces.begin(), out.aces.end(),
                             [&](const Ace& a) { return SameText(a.trustee, *trustee) && a.scope == scope; });
    if (same == out.aces.end()) {
      // The limit counts merged entries, not elements, so a body with 4096 trustees that each have
      // a grant and a deny element still fits.
      if (out.aces.size() >= kMaxAces) return std::nullopt;
      out.aces.push_back({*trustee, scope, 0, 0});
      same = out.aces.end() - 1;
    }
    // Only the mask the element actually carried is set; otherwise a deny element would wipe the
    // grant read before it. A second grant for the same trustee and scope replaces the first one.
    if (grant) same->allowed = allowed;
    if (deny) same->denied = denied;
  }
  // Done after the loop because a denial may follow the grant it limits. For example, allowed 0110
  // with denied 0010 is kept as allowed 0100.
  for (Ace& ace : out.aces) ace.allowed &= ~ace.denied;
  return out;
}

// ---- the account a trustee text names ----

Trustee TrusteeNamed(Engine& engine, const std::string& text) {
  // Completes a SID with its account's name, or a name with its account's SID, so that lists using
  // either form match. A text without an account is no error: the trustee keeps just that text and
  // holds what the lists give to it or to everyone.
  Trustee who;
  if (IsSidText(text)) {
    who.sid = Uppered(text);
    if (std::optional<int64_t> account = engine.AccountOfSid(who.sid)) {
      engine.store().WithDatabase([&](sqlite3* db) {
        Statement s(db, "SELECT name, administrator FROM accounts WHERE id = ?");
        s.Bind(1, *account);
        if (s.Step()) {
          who.name = s.Text(0);
          who.administrator = s.Int(1) != 0;
        }
        return 0;
      });
    }
    return who;
  }
  who.name = text;
  if (std::optional<Account> account = engine.store().FindAccount(text)) {
    who.sid = engine.AccountSid(account->id);
    who.administrator = account->administrator;
  }
  return who;
}

// ---- entry lists ----

std::optional<int64_t> EntryOfPath(sqlite3* db, int64_t repository, const std::string& path) {
  return ResolveEntryId(db, repository, path);
}

// "/A/B" gives "/A" and "/A" gives "/". The root has no parent and gives an empty text, which must
// not be confused with "/".
std::string ParentPath(const std::string& path) {
  std::vector<std::string> segments = PathSegments(path);
  if (segments.empty()) return {};
  segments.pop_back();
  std::string out;
  for (const std::string& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

// True only for a PROPFIND body that names the property among those it asks for; a request without
// a body asks for nothing here.
bool AsksFor(const PropVal* xml, ULONG property) {
  if (xml == nullptr || xml->id != kIdPropFind) return false;
  const PropVal* prop = Child(xml, 210015);
  return prop != nullptr && Child(prop, property) != nullptr;
}

// Entry paths: the repository's tree, or "/+HV/entry/<id>"; the lists of
// the definitions ("/+HV/prop", "/+HV/vol", ...) have routes of their own.
bool IsEntryPath(const std::string& path) {
  // The prefix is compared in capitals, so its letter case does not matter. "/Invoices" and
  // "/+HV/entry/12" are entry paths, "/+HV/prop" is not, and "/+HV/entry/" without an id is not
  // either, since the text must be longer than those 11 characters.
  if (path.size() < 5 || Uppered(path.substr(0, 5)) != "/+HV/") return true;
  return path.size() > 11 && Uppered(path.substr(0, 11)) == "/+HV/ENTRY/";
}

bool AsksForAcl(const Request& request, const PropVal* xml) {
  return IsEntryPath(request.path) && AsksFor(xml, kIdAcl);
}
bool AsksForPrivileges(const Request& request, const PropVal* xml) {
  return IsEntryPath(request.path) && AsksFor(xml, kIdCurrentPrivileges);
}

template <class Body>
auto InRepository(const Call& call, Body&& body) {
  // Runs `body` under the store's lock with the session's repository and returns its result. The
  // call must have a session; callers that may lack one test for that first.
  return call.engine.store().WithDatabase([&](sqlite3* db) { return body(db, call.session->repository); });
}

Reply NotFound() { return Reply::Error(404, codes::kEntryNotFound); }

Reply ReadEntryAcl(Call& call) {
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    std::optional<int64_t> id = EntryOfPath(db, repository, call.request.path);
    std::optional<Node> node = id ? NodeOf(db, *id) : std::nullopt;
    if (!node) return NotFound();
    PropVal acl = ElementOf(kIdAcl);
    // The root's open list is reported like a stored one, so a client sees the rights that really
    // apply even where no list was ever written.
    for (const Ace& ace : OwnAces(db, *node)) AddAceElements(acl, ace, wf::kEntryRights, nullptr);
    for (const Inherited& i : InheritedAces(db, *node)) {
      const std::string from = EntryPathOf(db, repository, i.from);
      AddAceElements(acl, i.ace, wf::kEntryRights, &from);
    }
    acl.AddChild(TextProperty(L"HV:inherits-rights", InheritsOf(db, node->id).value_or(true) ? "1" : "0"));
    std::vector<PropVal> properties;
    properties.push_back(std::move(acl));
    return MultiStatus(call, std::move(properties));
  });
}

// Replaces a whole list by deleting and inserting. It opens no transaction of its own, so the
// caller must hold one, or a failure in between would leave the list cut short. `repository` at -1
// means an entry list, as in AcesOf.
void StoreAces(sqlite3* db, const char* table, const char* key, int64_t id, const std::vector<Ace>& aces,
               int64_t repository = -1) {
  {
    std::string sql = std::string("DELETE FROM ") + table + " WHERE " + key + " = ?" +
                      (repository >= 0 ? " AND repository = ?" : "");
    Statement s(db, sql);
    s.Bind(1, id);
    if (repository >= 0) s.Bind(2, repository);
    s.Step();
  }
  int64_t position = 0;
  for (const Ace& ace : aces) {
    // An entry that neither allows nor denies anything has no effect and is not stored; the
    // positions stay consecutive because it does not use one up.
    if (ace.allowed == 0 && ace.denied == 0) continue;
    std::string sql = std::string("INSERT INTO ") + table + "(" + key +
                      (repository >= 0 ? ", repository" : "") +
                      ", position, trustee, scope, allowed, denied) VALUES(?, " +
                      (repository >= 0 ? "?, " : "") + "?, ?, ?, ?, ?)";
    Statement s(db, sql);
    int i = 1;
    s.Bind(i++, id);
    if (repository >= 0) s.Bind(i++, repository);
    s.Bind(i, position++);
    s.Bind(i + 1, ace.trustee);
    s.Bind(i + 2, static_cast<int64_t>(ace.scope));
    s.Bind(i + 3, static_cast<int64_t>(ace.allowed));
    s.Bind(i + 4, static_cast<int64_t>(ace.denied));
    s.Step();
  }
}

Reply WriteEntryAcl(Call& call) {
  // The order of tests is body, entry, lock, freeze, then the rights and freezes of the entries
  // below. All of them come before the transaction opens, so a refusal has nothing to undo. The
  // write-acl right on the entry itself was tested by the route's needs.
  std::optional<ParsedAcl> parsed = ParseAcl(call.xml.get(), wf::kEntryRights);
  if (!parsed) return BadRequest();
  const bool subtree = call.request.Header("Depth").value_or("0") == "Infinity" ||
                       call.request.Header("Depth").value_or("0") == "infinity";
  std::optional<int64_t> id =
      InRepository(call, [&](sqlite3* db, int64_t repository) { return EntryOfPath(db, repository, call.request.path); });
  if (!id) return NotFound();
  if (IsEntryLockedByOther(call, *id)) return Reply::Error(423, kEntryLocked);
  const Trustee who = CallerOf(call);
  return InRepository(call, [&](sqlite3* db, int64_t) -> Reply {
    if (std::optional<Reply> frozen = FreezeRefusal(db, *id)) return std::move(*frozen);
    // The lists below that a change of the whole tree takes off: each is
    // changed as its own would be, with its write-acl right, and none of
    // them frozen.
    std::vector<int64_t> ids;
    // Gathers every entry below that has a row in entry_acls. The others have no list to remove
    // and need no test of their own.
    if (subtree) {
      Statement below(db, "WITH RECURSIVE below(id) AS (SELECT id FROM entries WHERE parent = ?1 "
                          "UNION ALL SELECT e.id FROM entries e JOIN below b ON e.parent = b.id) "
                          "SELECT id FROM below WHERE id IN (SELECT entry FROM entry_acls)");
      below.Bind(1, *id);
      while (below.Step()) ids.push_back(below.Int(0));
      // One TreeRights serves all entries, so folders shared by many of them are evaluated once.
      // It remembers what it read, so it has to be finished before the lists are changed.
      if (!who.administrator) {
        TreeRights held(db, who);
        for (int64_t b : ids)
          if ((held.Of(b) & rights::kWriteAcl) == 0) return Refused();
      }
      for (int64_t b : ids)
        if (std::optional<Reply> frozen = FreezeRefusal(db, b)) return std::move(*frozen);
    }
    Transaction change(db);
    std::optional<bool> inherits = InheritsOf(db, *id);
    StoreAces(db, "entry_aces", "entry", *id, parsed->aces);
    Statement mark(db, "INSERT INTO entry_acls(entry, inherits) VALUES(?, ?) "
                       "ON CONFLICT(entry) DO UPDATE SET inherits = excluded.inherits");
    // The body's mark wins, then the one stored before, then true. An entry marked 0 therefore
    // stays cut off when a client sends a list without HV:inherits-rights. The row is written even
    // for an empty list, because its presence is what makes the list count as written.
    mark.Bind(1, *id).Bind(2, static_cast<int64_t>(parsed->inherits.value_or(inherits.value_or(true)) ? 1 : 0));
    mark.Step();
    if (subtree) {
      // Both rows have to go. If only the entries were deleted, a remaining mark of 0 would leave
      // the entry without its own rights and without inherited ones.
      for (int64_t b : ids) {
        Statement aces(db, "DELETE FROM entry_aces WHERE entry = ?");
        aces.Bind(1, b);
        aces.Step();
        Statement acl(db, "DELETE FROM entry_acls WHERE entry = ?");
        acl.Bind(1, b);
        acl.Step();
      }
    }
    // Recorded before the commit, on the same connection, so the event and the change are kept or
    // dropped together.
    RecordAuditEvent(db, *call.session, audit_event::kWriteEntryRights, *id);
    change.Commit();
    Reply r;
    r.status = 200;
    return r;
  });
}

Reply PrivilegeReply(Call& call, ULONG listId, const Trustee& who) {
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    std::optional<int64_t> id = EntryOfPath(db, repository, call.request.path);
    if (!id) return NotFound();
    std::vector<PropVal> properties;
    properties.push_back(PrivilegeList(listId, EntryRightsOf(db, *id, who), wf::kEntryRights));
    return MultiStatus(call, std::move(properties));
  });
}

Reply OwnPrivileges(Call& call) { return PrivilegeReply(call, kIdCurrentPrivileges, CallerOf(call)); }

Reply TrusteePrivileges(Call& call) {
  std::optional<std::string_view> named = call.request.Header("X-HV-Trustee");
  // The header is held to the same rule as a trustee in a body, so an empty, overlong or
  // control-bearing text is refused before any lookup.
  if (!named || !IsCleanText(std::string(*named))) return BadRequest();
  return PrivilegeReply(call, 210056, TrusteeNamed(call.engine, std::string(*named)));
}

// ---- the lists of definitions: fields, volumes and templates ----

// Where a kind of definition keeps its lists.
struct DefinitionList {
  const char* prefix;   // its requests' path
  int kind;             // the rights its entries hold
  const char* objects;  // the definitions' table
  const char* acls;     // the lists written
  const char* aces;     // their entries
  const char* key;      // the definition's column there
};
// The names in these rows are pasted into SQL text, so they must match the schema exactly and stay
// constants. The functions below work from a row alone; another kind of definition with the same
// table layout needs only another row.
constexpr DefinitionList kDefinitionLists[] = {
    {"/+HV/prop", wf::kFieldRights, "fields", "field_acls", "field_aces", "field"},
    {"/+HV/vol", wf::kVolumeRights, "volumes", "volume_acls", "volume_aces", "volume"},
    {"/+HV/pset", wf::kTemplateRights, "templates", "template_acls", "template_aces", "template"},
};

const DefinitionList& ListOfKind(int kind) {
  for (const DefinitionList& list : kDefinitionLists)
    if (list.kind == kind) return list;
  // Reached only for a kind without a row above, such as kEntryRights, which is an error of the
  // calling code and not of a request.
  throw std::logic_error("no such list");
}

// The list a request's path names (its prefix, alone or followed by a
// name); none for another path.
const DefinitionList* ListOfPath(const std::string& path) {
  const std::string upper = Uppered(path);
  for (const DefinitionList& list : kDefinitionLists) {
    const std::string prefix = Uppered(list.prefix);
    // The slash is part of the second test so that "/+HV/property" is not taken for a field under
    // "/+HV/prop".
    if (upper == prefix || upper.rfind(prefix + "/", 0) == 0) return &list;
  }
  return nullptr;
}

// The definition a request names: 0 for the default list; none for one
// the repository does not have.
std::optional<int64_t> AddressedObject(const DefinitionList& list, const Call& call, sqlite3* db,
                                       int64_t repository) {
  // The name is cut off by length, not by comparing the prefix again, because ListOfPath has
  // already matched it in any letter case. Without a name the "id" parameter decides, and only
  // there does "default" mean the default list: "/+HV/prop/default" looks for a field with that
  // name.
  const std::string prefix = std::string(list.prefix) + "/";
  std::string name;
  if (call.request.path.size() > prefix.size()) name = call.request.path.substr(prefix.size());
  if (name.empty()) {
    std::optional<std::string> id = Query(call.request, "id");
    if (!id) return std::nullopt;
    if (*id == "default") return 0;
    std::optional<int64_t> number = Number(*id);
    if (!number) return std::nullopt;
    Statement s(db, std::string("SELECT id FROM ") + list.objects + " WHERE repository = ? AND id = ?");
    s.Bind(1, repository).Bind(2, *number);
    if (!s.Step()) return std::nullopt;
    return s.Int(0);
  }
  Statement s(db, std::string("SELECT id FROM ") + list.objects + " WHERE repository = ? AND name = ?");
  s.Bind(1, repository).Bind(2, name);
  if (!s.Step()) return std::nullopt;
  return s.Int(0);
}

// Asks for the row that marks a list as written, not for entries, so that a list emptied on
// purpose differs from one that was never made.
bool ListWritten(const DefinitionList& list, sqlite3* db, int64_t repository, int64_t object) {
  Statement s(db, std::string("SELECT 1 FROM ") + list.acls + " WHERE repository = ? AND " + list.key + " = ?");
  s.Bind(1, repository).Bind(2, object);
  return s.Step();
}

// A definition's list as it stands (the default's for one without its
// own; the open list for a default never written).
std::vector<Ace> DefinitionAces(const DefinitionList& list, sqlite3* db, int64_t repository, int64_t object) {
  // Falls back in two steps. Field 7 without a list uses the list of id 0, and if that was never
  // written either, everyone holds all rights of the kind. Once a list is written for field 7,
  // even an empty one, neither fallback applies to it.
  if (object != 0 && !ListWritten(list, db, repository, object)) object = 0;
  if (object == 0 && !ListWritten(list, db, repository, 0))
    return {Ace{kEveryone, 0, wf::AllRightsOf(list.kind), 0}};
  return AcesOf(db, list.aces, list.key, object, repository);
}

// Administrators are answered before any list is read. For others the groups are loaded first,
// since Names would otherwise miss entries that name a group.
uint32_t ListRightsOf(const DefinitionList& list, sqlite3* db, int64_t repository, int64_t object,
                      const Trustee& who) {
  if (who.administrator) return wf::AllRightsOf(list.kind);
  WithGroups(db, who);
  return ListRights(DefinitionAces(list, db, repository, object), who);
}

Reply WriteListOfDefinition(Call& call) {
  const DefinitionList* list = ListOfPath(call.request.path);
  if (list == nullptr) return NotFound();
  std::optional<ParsedAcl> parsed = ParseAcl(call.xml.get(), list->kind);
  if (!parsed) return BadRequest();
  const Trustee who = CallerOf(call);
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    std::optional<int64_t> object = AddressedObject(*list, call, db, repository);
    if (!object) return NotFound();
    // The routes of definitions ask for no entry rights, so this is the place where write-acl is
    // demanded. It is judged by the list as it stands before the change.
    if ((ListRightsOf(*list, db, repository, *object, who) & rights::kWriteAcl) == 0) return Refused();
    Transaction change(db);
    StoreAces(db, list->aces, list->key, *object, parsed->aces, repository);
    // The mark holds nothing besides its presence, so writing a list again leaves the existing row
    // alone. An inherits mark in the body has no meaning for definitions and is not stored.
    Statement mark(db, std::string("INSERT OR IGNORE INTO ") + list->acls + "(repository, " + list->key +
                           ") VALUES(?, ?)");
    mark.Bind(1, repository).Bind(2, *object);
    mark.Step();
    change.Commit();
    return Reply{};
  });
}

// XCALCACCESS of a definition: the rights of the trustee "X-HV-Trustee"
// names, for a caller who may read the list.
Reply TrusteePrivilegesOnDefinition(Call& call) {
  // Two trustees take part: the caller, who must hold the read-acl right on the definition, and
  // the one named in the header, whose rights are reported.
  const DefinitionList* list = ListOfPath(call.request.path);
  std::optional<std::string_view> named = call.request.Header("X-HV-Trustee");
  if (list == nullptr) return NotFound();
  if (!named || !IsCleanText(std::string(*named))) return BadRequest();
  const Trustee trustee = TrusteeNamed(call.engine, std::string(*named));
  const Trustee who = CallerOf(call);
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    std::optional<int64_t> object = AddressedObject(*list, call, db, repository);
    if (!object) return NotFound();
    if ((ListRightsOf(*list, db, repository, *object, who) & rights::kReadAcl) == 0) return Refused();
    std::vector<PropVal> properties;
    properties.push_back(PrivilegeList(210056, ListRightsOf(*list, db, repository, *object, trustee), list->kind));
    return MultiStatus(call, std::move(properties));
  });
}

// A request that reads one definition (GET of a volume or a template)
// needs the read right its list gives; refused otherwise.
std::optional<Reply> ReadOfDefinitionRefusal(Call& call, const DefinitionList& list, uint32_t read) {
  // The lists are compared by address, which works because ListOfPath and ListOfKind both hand out
  // elements of kDefinitionLists. No refusal is returned for administrators, for calls without a
  // session and for paths of another kind.
  if (call.session == nullptr || call.session->administrator || ListOfPath(call.request.path) != &list)
    return std::nullopt;
  const Trustee who = CallerOf(call);
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> std::optional<Reply> {
    std::optional<int64_t> object = AddressedObject(list, call, db, repository);
    // What names no definition is the route's to answer.
    if (!object || *object == 0) return std::nullopt;
    if ((ListRightsOf(list, db, repository, *object, who) & read) == 0) return Refused();
    return std::nullopt;
  });
}

// ---- the test before the handler ----

uint32_t CreateRight(int type) { return IsContainer(type) ? rights::kCreateFolder : rights::kCreateDocument; }

}  // namespace

// Without a session the result is an empty trustee who is no administrator. The SID is put in
// capitals to match the form TrusteeOf gives to SID references.
Trustee CallerOf(const Call& call) {
  Trustee who;
  if (call.session == nullptr) return who;
  who.sid = Uppered(call.engine.AccountSid(call.session->account));
  who.name = call.session->accountName;
  who.administrator = call.session->administrator;
  return who;
}

namespace {

// The rights `who` holds on `node` (an entry, or one that would stand
// there).
uint32_t RightsAt(sqlite3* db, const Node& node, const Trustee& who) {
  // Weighs the entry's own list first, then each folder's upwards, and the nearest list that
  // mentions a right settles it. If a document's own list allows browse and its folder denies
  // browse and read, the caller keeps browse and lacks read. Administrators are not treated
  // specially here, so callers test for them first.
  WithGroups(db, who);
  uint32_t decided = 0, allowed = 0;
  auto level = [&](const std::vector<const Ace*>& aces) { Decide(aces, decided, allowed); };
  std::vector<Ace> own = OwnAces(db, node);
  std::vector<const Ace*> naming;
  for (const Ace& ace : own)
    if (Names(ace, who) && Reaches(ace, 0, node.type)) naming.push_back(&ace);
  level(naming);
  std::vector<Inherited> inherited = InheritedAces(db, node);
  // The inner loop moves `i` past all entries of one folder, and always past at least the first,
  // so the outer loop comes to an end.
  for (size_t i = 0; i < inherited.size();) {
    // One folder's entries decide together.
    std::vector<const Ace*> fromOne;
    const int64_t from = inherited[i].from;
    for (; i < inherited.size() && inherited[i].from == from; ++i)
      if (Names(inherited[i].ace, who)) fromOne.push_back(&inherited[i].ace);
    level(fromOne);
  }
  return allowed;
}

}  // namespace

// An administrator gets all rights even for an id that does not exist, so a full mask is no proof
// of the entry; anyone else gets 0 for a missing one.
uint32_t EntryRightsOf(sqlite3* db, int64_t entry, const Trustee& who) {
  if (who.administrator) return wf::AllRightsOf(wf::kEntryRights);
  std::optional<Node> node = NodeOf(db, entry);
  if (!node) return 0;
  return RightsAt(db, *node, who);
}

uint32_t FieldRightsOf(sqlite3* db, int64_t repository, int64_t field, const Trustee& who) {
  return ListRightsOf(ListOfKind(wf::kFieldRights), db, repository, field, who);
}

uint32_t DefinitionRightsOf(sqlite3* db, int kind, int64_t repository, int64_t object, const Trustee& who) {
  return ListRightsOf(ListOfKind(kind), db, repository, object, who);
}

// Returns none to let the request go on. What cannot be resolved (no such entry, no or bad
// destination) is not refused here but left for the handler to answer. Administrators and routes
// that need nothing pass without a look at the database.
std::optional<Reply> EntryRightsRefusal(const Call& call, const EntryNeeds& needs) {
  if (call.session == nullptr || call.session->administrator) return std::nullopt;
  if (needs.NeedsNothing()) return std::nullopt;
  const Trustee who = CallerOf(call);
  const std::string& path = call.request.path;
  const uint32_t asked = needs.entry | (needs.rightsOf != nullptr ? needs.rightsOf(call) : 0);
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> std::optional<Reply> {
    // All bits of the mask must be held, not just one of them. An entry that was not found counts
    // as holding them, and a mask of 0 always passes.
    auto holds = [&](std::optional<int64_t> entry, uint32_t mask) {
      return !entry || (EntryRightsOf(db, *entry, who) & mask) == mask;
    };
    if (needs.destination != 0) {
      std::optional<std::string_view> destination = call.request.Header("Destination");
      std::optional<std::string> target = destination ? HeaderUrlPath(*destination) : std::nullopt;
      if (std::optional<int64_t> into = target ? EntryOfPath(db, repository, *target) : std::nullopt) {
        const uint32_t held = EntryRightsOf(db, *into, who);
        // A destination the caller may not browse is answered as not found, so the reply does not
        // confirm that it exists.
        if ((held & rights::kBrowse) == 0) return NotFound();
        if ((held & needs.destination) != needs.destination) return Refused();
      }
    }
    // Some requests name their entries elsewhere than in the path; each of these must hold the
    // asked rights. The path is looked at afterwards only if the route also needs a parent right
    // or special treatment, and then `onEntry` starts at 0 because the asked rights were tested
    // already.
    if (needs.locator != nullptr) {
      for (int64_t named : needs.locator(db, repository, call.request))
        if (!holds(named, asked)) return Refused();
      if (needs.parent == 0 && needs.special == EntryNeeds::Special::kNone) return std::nullopt;
    }
    std::optional<int64_t> entry = EntryOfPath(db, repository, path);
    // The entry's node as a plain value with a flag (g++ 12 at -O3 reads an
    // optional node here as maybe uninitialized).
    bool found = false;
    Node node;
    if (entry) {
      if (std::optional<Node> n = NodeOf(db, *entry)) {
        node = *n;
        found = true;
      }
    }
    // For an entry that does not exist yet the parent is found through the path, so that a parent
    // right can be demanded before the entry is made.
    std::optional<int64_t> parent = found ? node.parent : EntryOfPath(db, repository, ParentPath(path));
    uint32_t onEntry = needs.locator != nullptr ? 0 : asked;
    // With the creation header the right is needed on the folder that will hold the entry, and the
    // path itself needs none. The value "document" asks for the right to create documents, any
    // other for the right to create folders.
    if (needs.special == EntryNeeds::Special::kCreates) {
      if (std::optional<std::string_view> kind = call.request.Header("X-HV-CreateEntry")) {
        onEntry = 0;
        if (!holds(EntryOfPath(db, repository, ParentPath(path)),
                   *kind == "document" ? rights::kCreateDocument : rights::kCreateFolder))
          return Refused();
      }
    }
    if (needs.special == EntryNeeds::Special::kMoves || needs.special == EntryNeeds::Special::kCopies) {
      std::optional<std::string_view> destination = call.request.Header("Destination");
      std::optional<std::string> target = destination ? HeaderUrlPath(*destination) : std::nullopt;
      std::optional<int64_t> into = target ? EntryOfPath(db, repository, ParentPath(*target)) : std::nullopt;
      if (found && into) {
        // A move that stays in the same folder only changes the name: MOVE /A/x to /A/y needs the
        // rename right on x instead of the usual ones. A copy, or a move to another folder, needs
        // the create right for the entry's kind on the target folder.
        if (needs.special == EntryNeeds::Special::kMoves && node.parent == into) {
          onEntry = rights::kRename;
        } else if (!holds(into, CreateRight(node.type))) {
          return Refused();
        }
      }
    }
    if (!holds(entry, onEntry)) return Refused();
    if (needs.parent != 0 && !holds(parent, needs.parent)) return Refused();
    return std::nullopt;
  });
}

Reply WriteDefinitionAcl(Call& call) { return WriteListOfDefinition(call); }
Reply DefinitionTrusteePrivileges(Call& call) { return TrusteePrivilegesOnDefinition(call); }
std::optional<Reply> DefinitionReadRefusal(Call& call, int kind, uint32_t read) {
  return ReadOfDefinitionRefusal(call, ListOfKind(kind), read);
}

Reply DefinitionAccessControlList(const Call& call) {
  const DefinitionList* list = ListOfPath(call.request.path);
  if (list == nullptr) return NotFound();
  const Trustee who = CallerOf(call);
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    std::optional<int64_t> object = AddressedObject(*list, call, db, repository);
    // Callers may always ask what they hold themselves, so this branch does not demand read-acl. A
    // definition that is not found gives an empty set of privileges here and an empty list below,
    // not an error.
    if (AsksFor(call.xml.get(), kIdCurrentPrivileges)) {
      std::vector<PropVal> properties;
      properties.push_back(PrivilegeList(
          kIdCurrentPrivileges, object ? ListRightsOf(*list, db, repository, *object, who) : 0, list->kind));
      return MultiStatus(call, std::move(properties));
    }
    PropVal acl = ElementOf(kIdAcl);
    if (object) {
      if ((ListRightsOf(*list, db, repository, *object, who) & rights::kReadAcl) == 0) return Refused();
      for (const Ace& ace : DefinitionAces(*list, db, repository, *object))
        AddAceElements(acl, ace, list->kind, nullptr);
    }
    std::vector<PropVal> properties;
    properties.push_back(std::move(acl));
    return MultiStatus(call, std::move(properties));
  });
}

// ---- listings filtered by the browse right ----

namespace {
// SQL text cannot carry the caller, so the listing sets this pointer through BrowsingAs and
// hv_may_browse reads it on the same thread. The trustee is not copied and must outlive the
// BrowsingAs object.
thread_local const Trustee* browsingAs = nullptr;

// hv_may_browse(entry): 1 when the caller of the listing this thread reads
// (BrowsingAs) holds the browse right on the entry, or when no caller is
// set; else 0.
void MayBrowseFunction(sqlite3_context* context, int, sqlite3_value** values) {
  const Trustee* who = browsingAs;
  if (who == nullptr || who->administrator) return sqlite3_result_int(context, 1);
  // SQLite calls this function through C code, which an exception must not pass through, so it is
  // turned into an error of the running statement.
  try {
    const int64_t entry = sqlite3_value_int64(values[0]);
    sqlite3_result_int(context, (EntryRightsOf(sqlite3_context_db_handle(context), entry, *who) & rights::kBrowse) != 0);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  }
}
}  // namespace

// The previous caller is remembered and put back by the destructor, so listings may nest as long
// as the objects end in reverse order.
BrowsingAs::BrowsingAs(const Trustee& who) : previous_(browsingAs) { browsingAs = &who; }
BrowsingAs::~BrowsingAs() { browsingAs = previous_; }

void InstallRightsFunctions(sqlite3* db) {
  // Functions belong to one SQLite connection, so each connection that runs the conditions of
  // BrowsableChildren needs this call first. The function is not declared deterministic, because
  // its result also depends on the caller set for the thread.
  sqlite3_create_function_v2(db, "hv_may_browse", 1, SQLITE_UTF8, nullptr, MayBrowseFunction, nullptr, nullptr,
                             nullptr);
}

// Returns text to append to a WHERE clause in which the entries table is called `e`; an empty text
// means that nothing needs filtering.
std::string BrowsableChildren(sqlite3* db, int64_t folder, const Trustee& who) {
  if (who.administrator) return {};
  // A child without a list of its own holds what the folders above give a
  // child of its kind: decided once for a folder and once for a document.
  Node child;
  // No row is meant to have the id -1, so the lookups find neither a list nor a mark, and the node
  // holds purely what it inherits from the folder.
  child.id = -1;
  child.parent = folder;
  child.type = kFolder;
  const bool folders = (RightsAt(db, child, who) & rights::kBrowse) != 0;
  // Any type other than 0 and 1 would do, since Reaches only asks whether the target is a
  // container.
  child.type = -2;
  const bool documents = (RightsAt(db, child, who) & rights::kBrowse) != 0;
  const char* plain = folders && documents ? "1" : folders ? "e.type IN (0, 1)" : documents ? "e.type NOT IN (0, 1)" : "0";
  // If no child has a list of its own, the answer by kind is enough and no row needs a function
  // call. A caller who may browse folders only then gets " AND e.type IN (0, 1)", and one who may
  // browse neither gets " AND 0".
  Statement own(db, "SELECT 1 FROM entry_acls a JOIN entries c ON c.id = a.entry WHERE c.parent = ? LIMIT 1");
  own.Bind(1, folder);
  if (!own.Step()) return folders && documents ? std::string() : std::string(" AND ") + plain;
  // Children with their own list are judged one by one through hv_may_browse. The statement must
  // run while a BrowsingAs is alive, because without one the function answers 1 for every entry.
  return std::string(" AND CASE WHEN e.id IN (SELECT entry FROM entry_acls) THEN hv_may_browse(e.id) ELSE ") + plain +
         " END";
}

TreeRights::TreeRights(sqlite3* db, const Trustee& who) : db_(db), who_(who) { WithGroups(db, who); }

namespace {
// A level's entries that name `who` and reach a target at `distance` of
// `type`, decided together (deny first).
struct LevelDecision {
  uint32_t decided = 0, allowed = 0;
};
// The same rule as Decide, for one list by itself: with allowed 011 and denied 001 it returns
// decided 011 and allowed 010. Returning `decided` lets levels be joined later without reading the
// lists again.
LevelDecision LevelOf(const std::vector<Ace>& aces, const Trustee& who, size_t distance, int type) {
  uint32_t allowed = 0, denied = 0;
  for (const Ace& ace : aces)
    if (Names(ace, who) && Reaches(ace, distance, type)) {
      allowed |= ace.allowed;
      denied |= ace.denied;
    }
  return {allowed | denied, allowed & ~denied};
}
}  // namespace

// Works out what a folder hands down, its own list joined with everything above it, and remembers
// it. `near` is for its children and `far` for anything deeper; index 0 is for containers, 1 for
// other entries. Two distances are enough because Reaches treats all distances above 1 alike.
const TreeRights::Passed& TreeRights::PassedBy(int64_t folder) {
  // The folders up to one already known (or the root), then down again.
  std::vector<Node> up;
  for (std::optional<int64_t> at = folder; at && folders_.count(*at) == 0;) {
    std::optional<Node> node = NodeOf(db_, *at);
    if (!node) break;
    up.push_back(*node);
    at = node->parent;
  }
  // Joins two decisions so that the nearer one stands: near decided 011 allowed 010 with far
  // decided 110 allowed 110 gives decided 111 and allowed 110. The far side adds only bits the
  // near side left open.
  auto then = [](Decision near, Decision far) {
    return Decision{near.decided | far.decided, near.allowed | (far.allowed & ~near.decided)};
  };
  // Goes from the highest collected folder down, so that a parent's result is already in
  // `folders_` when its child needs it.
  for (auto it = up.rbegin(); it != up.rend(); ++it) {
    const std::vector<Ace> own = OwnAces(db_, *it);
    const bool inherits = InheritsOf(db_, it->id).value_or(true);
    const Passed* above = nullptr;
    if (inherits && it->parent) {
      auto known = folders_.find(*it->parent);
      if (known != folders_.end()) above = &known->second;
    }
    Passed passed;
    for (int kind = 0; kind < 2; ++kind) {
      const int type = kind == 0 ? kFolder : -2;
      const LevelDecision near = LevelOf(own, who_, 1, type), far = LevelOf(own, who_, 2, type);
      // Takes the parent's `far` for both distances, since the lists above this folder are at
      // least two levels away from its children. A folder that does not inherit starts from an
      // empty decision.
      const Decision beyond = above != nullptr ? above->far[kind] : Decision{};
      passed.near[kind] = then({near.decided, near.allowed}, beyond);
      passed.far[kind] = then({far.decided, far.allowed}, beyond);
    }
    // Kept for the life of the object, so changes made to lists afterwards are not seen by it.
    folders_[it->id] = passed;
  }
  static const Passed kNothing;
  auto found = folders_.find(folder);
  return found != folders_.end() ? found->second : kNothing;
}

// Gives the result of EntryRightsOf for many entries at less cost: only the entry's own list is
// read each time, and the part from above comes from PassedBy.
uint32_t TreeRights::Of(int64_t entry) {
  if (who_.administrator) return wf::AllRightsOf(wf::kEntryRights);
  std::optional<Node> node = NodeOf(db_, entry);
  if (!node) return 0;
  const LevelDecision own = LevelOf(OwnAces(db_, *node), who_, 0, node->type);
  if (!node->parent || !InheritsOf(db_, node->id).value_or(true)) return own.allowed;
  const Decision passed = PassedBy(*node->parent).near[IsContainer(node->type) ? 0 : 1];
  return own.allowed | (passed.allowed & ~own.decided);
}

// Reduces the lists that reach an entry to the browse right alone, without regard to a caller, so
// that ChainLetsBrowse can test one chain for many callers. An own list that allows "editors"
// below a folder that denies everyone gives two lines, "+editors" and "-S-1-1-0".
std::string BrowseChainOf(sqlite3* db, int64_t entry, std::optional<int64_t> asIn) {
  std::optional<Node> node = NodeOf(db, entry);
  if (!node) return {};
  // Judges the entry as if it lay in the folder `asIn`: the walk upwards starts there, while its
  // own list and its inherits mark still count.
  if (asIn) {
    node->parent = *asIn;
    node->root = false;
  }
  // Levels one a line, nearest first; a level's entries "+trustee" (allows)
  // or "-trustee" (denies), separated by tabs (a trustee holds neither).
  std::string chain;
  auto level = [&](const std::vector<const Ace*>& aces) {
    std::string line;
    for (const Ace* ace : aces) {
      for (int pass = 0; pass < 2; ++pass) {
        if (((pass == 0 ? ace->denied : ace->allowed) & rights::kBrowse) == 0) continue;
        if (!line.empty()) line += '\t';
        line += pass == 0 ? '-' : '+';
        line += ace->trustee;
      }
    }
    // A level that says nothing about browse decides nothing, so leaving it out does not change
    // the answer, and the order of the other lines still runs from near to far.
    if (line.empty()) return;
    if (!chain.empty()) chain += '\n';
    chain += line;
  };
  std::vector<Ace> own = OwnAces(db, *node);
  std::vector<const Ace*> reaching;
  for (const Ace& ace : own)
    if (Reaches(ace, 0, node->type)) reaching.push_back(&ace);
  level(reaching);
  std::vector<Inherited> inherited = InheritedAces(db, *node);
  for (size_t i = 0; i < inherited.size();) {
    std::vector<const Ace*> fromOne;
    const int64_t from = inherited[i].from;
    for (; i < inherited.size() && inherited[i].from == from; ++i) fromOne.push_back(&inherited[i].ace);
    level(fromOne);
  }
  return chain;
}

// The first line that names the caller decides, and within a line a denial beats an allowance.
// With "+editors", then "-S-1-1-0", a member of editors may browse and everyone else is refused by
// the second line. A chain that is empty or never names the caller refuses.
bool ChainLetsBrowse(sqlite3* db, const std::string& chain, const Trustee& who) {
  if (who.administrator) return true;
  WithGroups(db, who);
  size_t start = 0;
  while (start < chain.size()) {
    size_t end = chain.find('\n', start);
    if (end == std::string::npos) end = chain.size();
    bool allowed = false, denied = false;
    for (size_t at = start; at < end;) {
      size_t stop = chain.find('\t', at);
      // The search for a tab can run on into a later line, so the end of the trustee is held to
      // the end of this one.
      if (stop == std::string::npos || stop > end) stop = end;
      Ace ace;
      ace.trustee = chain.substr(at + 1, stop - at - 1);
      if (Names(ace, who)) (chain[at] == '-' ? denied : allowed) = true;
      at = stop + 1;
    }
    if (denied) return false;
    if (allowed) return true;
    start = end + 1;
  }
  return false;
}

// `ownList` must tell whether the entry has a written list; only then is it judged by itself. All
// other children of a folder differ just by being a container or not, so one answer per parent and
// kind is worked out and reused for the life of the object.
bool BrowseRights::MayBrowse(int64_t entry, int64_t parent, int type, bool ownList) {
  if (who_.administrator) return true;
  if (ownList) return (EntryRightsOf(db_, entry, who_) & rights::kBrowse) != 0;
  auto [at, added] = children_.try_emplace({parent, IsContainer(type)}, false);
  if (added) {
    Node child;
    child.id = -1;
    child.parent = parent;
    child.type = type;
    at->second = (RightsAt(db_, child, who_) & rights::kBrowse) != 0;
  }
  return at->second;
}

LOCALENGINE_HANDLERS(rights) {
  router.AddPrefixWhen("PROPFIND", "/", Needs().Entry(rights::kReadAcl), AsksForAcl, ReadEntryAcl);
  // No right is needed to learn one's own rights, whereas reading a list or the rights of another
  // trustee needs read-acl.
  router.AddPrefixWhen("PROPFIND", "/", Needs().NoEntryRights(), AsksForPrivileges, OwnPrivileges);
  router.AddPrefix("ACL", "/", Needs().Entry(rights::kWriteAcl), WriteEntryAcl);
  router.AddPrefix("XCALCACCESS", "/", Needs().Entry(rights::kReadAcl), TrusteePrivileges);
  // These paths name no entry, so the route demands no entry right and the handler tests write-acl
  // against the field's list.
  router.Add("ACL", "/+HV/prop", Needs().NoEntryRights(), WriteDefinitionAcl);
  router.Add("ACL", "/+HV/prop/*", Needs().NoEntryRights(), WriteDefinitionAcl);
}

}  // namespace localengine
