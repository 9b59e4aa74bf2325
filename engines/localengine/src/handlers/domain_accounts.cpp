// Windows accounts as trustees: the security settings a repository keeps
// for accounts of the platform's account table (by textual SID), the
// logon lists (granted, denied) and the accounts linked to trustees.
//
//   GET /hv/+HV/winacct?sid=S[&fields=..]  one account: HV:winacct with its
//                                      settings ("fields" = "tags",
//                                      "groups" (none: the engine's groups
//                                      hold its own accounts), "linkedaccts"
//                                      or "effauditmask" add that part)
//   GET /hv/+HV/winacct?type=denied|granted|secured   HV:col of HV:winacct
//   POST /hv/+HV/winauth?op=grant|revokegrant|deny|revokedeny   the body's
//                                      HV:col of HV:winacct names (SIDs)
//   POST /hv/+HV/setacctsec            the body's account settings (its
//                                      HV:sid property and the values)
//   POST /hv/+HV/delacctsec            removes an account's settings, tags,
//                                      watermarks and attributes
//   POST /hv/+HV/linkacct?user=N|group=N, /+HV/unlinkacct   links the
//                                      body's accounts to the trustee named
//
// Changes need an administrator and are one transaction each.
//
// Thread safety: the tables are read and written under the store's lock.
#include <sqlite3.h>

#include "../reply_trees.h"
#include "../request_values.h"
#include "../sqlite_statement.h"
#include "trustee_values.h"
#include "localengine/engine.h"
#include "localengine/sessions.h"
#include "localengine/store.h"

namespace localengine {
namespace {

using repoclient::PropVal;

// Ids compared with those of the parsed body's nodes. Replies are built from the textual names
// instead, so these serve only the reading of requests.
constexpr ULONG kIdCol = 100332, kIdWinAcct = 100506, kIdName = 10001, kIdSid = 100714, kIdPriv = 100175,
                kIdUif = 100327, kIdAuditMask = 100215, kIdAuditAssigned = 210104, kIdReadOnly = 210300;
// Longest SID text accepted, in characters; a text of exactly 256 still passes.
constexpr size_t kMaxSid = 256;
// Most accounts one body may name. The test runs before each append, so 4096 are taken and a
// 4097th refuses the whole body.
constexpr size_t kMaxAccounts = 4096;

// One row of domain_accounts. The member defaults stand for an account that has no row yet, so a
// new field needs a default that means "nothing set".
struct Settings {
  std::string sid;
  bool secured = false, granted = false, denied = false, readOnly = false, auditAssigned = false;
  uint32_t privileges = 0, features = 0, auditMask = 0;
};

// Expects upper case, so callers pass the text through UpperAscii first: "s-1-5-18" is accepted
// once it has become "S-1-5-18". The minimum of five characters asks for something after the
// prefix: "S-1-5" passes, "S-1-" alone does not.
bool IsSidText(const std::string& s) {
  if (s.size() < 5 || s.size() > kMaxSid || s.compare(0, 4, "S-1-") != 0) return false;
  for (char c : s)
    if (!(c == '-' || (c >= '0' && c <= '9') || c == 'S')) return false;
  return true;
}

// Reads the account's row, or returns the defaults with just the SID filled in when there is none.
// Callers therefore can't tell an unknown account from one with everything off, and a change can
// start from either.
Settings SettingsOf(sqlite3* db, const std::string& sid) {
  Settings out;
  out.sid = sid;
  Statement s(db,
              "SELECT secured, granted, denied, privileges, features, read_only, audit_mask, audit_assigned "
              "FROM domain_accounts WHERE sid = ?");
  s.Bind(1, sid);
  if (s.Step()) {
    out.secured = s.Int(0) != 0;
    out.granted = s.Int(1) != 0;
    out.denied = s.Int(2) != 0;
    // StoreSettings writes these masks widened to 64 bits, so the cast back gives the same 32
    // bits: 0x80000000 is stored as 2147483648 and not as a negative number.
    out.privileges = static_cast<uint32_t>(s.Int(3));
    out.features = static_cast<uint32_t>(s.Int(4));
    out.readOnly = s.Int(5) != 0;
    out.auditMask = static_cast<uint32_t>(s.Int(6));
    out.auditAssigned = s.Int(7) != 0;
  }
  return out;
}

// Inserts the row or overwrites every column of the existing one. A caller that means to change
// one setting must start from SettingsOf, or the others are reset to their defaults.
void StoreSettings(sqlite3* db, const Settings& a) {
  Statement s(db,
              "INSERT INTO domain_accounts(sid, secured, granted, denied, privileges, features, read_only, audit_mask,"
              " audit_assigned) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(sid) DO UPDATE SET"
              " secured = excluded.secured, granted = excluded.granted, denied = excluded.denied,"
              " privileges = excluded.privileges, features = excluded.features, read_only = excluded.read_only,"
              " audit_mask = excluded.audit_mask, audit_assigned = excluded.audit_assigned");
  s.Bind(1, a.sid).Bind(2, int64_t{a.secured}).Bind(3, int64_t{a.granted}).Bind(4, int64_t{a.denied});
  s.Bind(5, int64_t{a.privileges}).Bind(6, int64_t{a.features}).Bind(7, int64_t{a.readOnly});
  s.Bind(8, int64_t{a.auditMask}).Bind(9, int64_t{a.auditAssigned}).Step();
}

// Builds the reply element for one account from settings already read, and queries the links and
// tags itself, so it must run inside WithDatabase. The linked accounts are added whatever `fields`
// says; tags and groups only on request.
PropVal AccountElement(Engine& engine, sqlite3* db, const Settings& a, const std::string& fields) {
  PropVal e = Element(L"HV:winacct");
  e.AddProperty(TextProperty(L"HV:sid", a.sid));
  e.AddChild(BoolProperty(L"HV:issecured", a.secured));
  e.AddChild(BoolProperty(L"HV:granted", a.granted));
  e.AddChild(BoolProperty(L"HV:denied", a.denied));
  e.AddChild(UInt32Property(L"HV:priv", a.privileges));
  e.AddChild(UInt32Property(L"HV:uif", a.features));
  e.AddChild(BoolProperty(L"HV:readonlyaccess", a.readOnly));
  e.AddChild(UInt32Property(L"HV:auditmask", a.auditMask));
  e.AddChild(BoolProperty(L"HV:auditmaskassigned", a.auditAssigned));
  e.AddChild(UInt32Property(L"HV:effauditmask", a.auditMask));
  PropVal linked = Element(L"HV:linkedaccts");
  // The inner join leaves out a link whose account no longer has a row in accounts.
  Statement s(db,
              "SELECT a.id, a.name, a.is_group FROM linked_accounts l JOIN accounts a ON a.id = l.account "
              "WHERE l.sid = ? ORDER BY a.name");
  s.Bind(1, a.sid);
  while (s.Step()) {
    PropVal t = Element(L"HV:trustee");
    t.AddChild(Int32Property(L"HV:id", static_cast<int32_t>(s.Int(0))));
    t.AddChild(TextProperty(L"HV:name", s.Text(1)));
    t.AddChild(TextProperty(L"HV:tt", s.Int(2) != 0 ? "group" : "user"));
    t.AddChild(TextProperty(L"HV:sid", engine.AccountSid(s.Int(0))));
    linked.AddChild(std::move(t));
  }
  e.AddChild(std::move(linked));
  // A substring test on the raw list, so "tags,groups" adds both parts and the order doesn't
  // matter.
  if (fields.find("tags") != std::string::npos) {
    PropVal tags = Element(L"HV:tags");
    Statement t(db,
                "SELECT t.id, t.name FROM trustee_tags x JOIN tags t ON t.id = x.tag WHERE x.owner = ? ORDER BY t.name");
    t.Bind(1, a.sid);
    while (t.Step()) {
      PropVal tag = Element(L"HV:tag");
      tag.AddProperty(Int32Property(L"HV:id", static_cast<int32_t>(t.Int(0))));
      tag.AddProperty(TextProperty(L"HV:name", t.Text(1)));
      tags.AddChild(std::move(tag));
    }
    e.AddChild(std::move(tags));
  }
  // An empty element answers the request for groups, as no membership is kept here for these
  // accounts.
  if (fields.find("groups") != std::string::npos) e.AddChild(Element(L"HV:groups"));
  return e;
}

Reply BadRequest() { return Reply::Error(400, codes::kInvalidOperation); }

// Answers a list when "type" is given, even if "sid" is present too; otherwise one account.
Reply GetAccounts(Call& call) {
  const std::string fields = Query(call.request, "fields").value_or("");
  if (std::optional<std::string> type = Query(call.request, "type")) {
    // The condition is picked from fixed texts and the caller's value is only compared, so nothing
    // from the request enters the SQL built below. An unknown type leaves null and is refused.
    const char* where = *type == "denied" ? "denied = 1" : *type == "granted" ? "granted = 1"
                        : *type == "secured"                      ? "secured = 1"
                                                                  : nullptr;
    if (where == nullptr) return BadRequest();
    return call.engine.store().WithDatabase([&](sqlite3* db) {
      PropVal list = Element(L"HV:col");
      Statement s(db, std::string("SELECT sid FROM domain_accounts WHERE ") + where + " ORDER BY sid");
      // The SIDs are gathered first, so the list query has run to its end before AccountElement
      // starts its own queries for each account.
      std::vector<std::string> sids;
      while (s.Step()) sids.push_back(s.Text(0));
      for (const std::string& sid : sids) list.AddChild(AccountElement(call.engine, db, SettingsOf(db, sid), fields));
      return Reply::Xml(200, XmlDocument(list));
    });
  }
  std::optional<std::string> sid = Query(call.request, "sid");
  // Only a missing or malformed SID gives 404. A well-formed one without a row gets a 200 with
  // default settings, as SettingsOf supplies them.
  if (!sid || !IsSidText(UpperAscii(*sid))) return Reply::Error(404, codes::kEntryNotFound);
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    return Reply::Xml(200, XmlDocument(AccountElement(call.engine, db, SettingsOf(db, UpperAscii(*sid)), fields)));
  });
}

// The SIDs the body's HV:col names (HV:name of each HV:winacct); none for
// a body of another shape.
std::optional<std::vector<std::string>> NamedAccounts(const Call& call, ULONG property) {
  // `property` says which value holds the SID: HV:name for the logon lists and links, HV:sid for
  // the settings. A missing body is refused, while an HV:col without children gives an empty list.
  if (!call.xml || call.xml->id != kIdCol) return std::nullopt;
  std::vector<std::string> out;
  if (call.xml->children)
    for (const PropVal& account : *call.xml->children) {
      std::optional<std::string> sid = TextOf(Child(&account, property));
      // One bad account refuses the whole body. The callers get this result before they open the
      // store, so no part of such a request is applied.
      if (account.id != kIdWinAcct || !sid || !IsSidText(UpperAscii(*sid)) || out.size() >= kMaxAccounts) return std::nullopt;
      out.push_back(UpperAscii(*sid));
    }
  return out;
}

// Changes one flag for each account named. Granting doesn't clear a denial, nor the reverse: the
// two flags are independent.
Reply LogonList(Call& call) {
  std::optional<std::string> op = Query(call.request, "op");
  std::optional<std::vector<std::string>> sids = NamedAccounts(call, kIdName);
  if (!op || !sids) return BadRequest();
  // `granting` picks the flag and `on` its new value. For "revokedeny" both are false, so denied
  // becomes false; "grant" makes both true, so granted becomes true.
  const bool granting = *op == "grant" || *op == "revokegrant";
  const bool on = *op == "grant" || *op == "deny";
  // An op outside the four leaves `granting` false and matches neither deny form, so it ends here.
  if (!granting && *op != "deny" && *op != "revokedeny") return BadRequest();
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    Transaction change(db);
    for (const std::string& sid : *sids) {
      // Reading the row first keeps the account's other settings. It also makes a SID named twice
      // harmless, as the second pass finds the first one's result. Revoking for an unknown account
      // still stores a row.
      Settings a = SettingsOf(db, sid);
      (granting ? a.granted : a.denied) = on;
      StoreSettings(db, a);
    }
    change.Commit();
    return Reply();
  });
}

// Merges the values present in the body into the account's stored settings; those absent keep what
// they had.
Reply SetSecurity(Call& call) {
  std::optional<std::vector<std::string>> sids = NamedAccounts(call, kIdSid);
  if (!sids || sids->size() != 1) return BadRequest();
  // NamedAccounts returned exactly one SID, and it adds one per child, so the children exist and
  // the first is the only one.
  const PropVal* body = &(*call.xml->children)[0];
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    Settings a = SettingsOf(db, sids->front());
    // Set even when the body holds nothing but the SID, which is enough to bring the account into
    // the "secured" list.
    a.secured = true;
    // Each pair ties a body id to the member it fills. The pointers lead into `a`, so a new
    // setting of this type needs one more pair.
    for (auto [id, field] : {std::pair<ULONG, uint32_t*>{kIdPriv, &a.privileges}, {kIdUif, &a.features},
                             {kIdAuditMask, &a.auditMask}})
      if (const PropVal* r = Child(body, id)) {
        std::optional<uint32_t> v = UnsignedValue(r);
        // An unreadable value leaves before the transaction starts. Values already copied into `a`
        // are lost with it, and the stored row stays as it was.
        if (!v) return BadRequest();
        *field = *v;
      }
    for (auto [id, field] : {std::pair<ULONG, bool*>{kIdReadOnly, &a.readOnly}, {kIdAuditAssigned, &a.auditAssigned}})
      if (const PropVal* r = Child(body, id)) {
        std::optional<bool> v = FlagValue(r);
        if (!v) return BadRequest();
        *field = *v;
      }
    Transaction change(db);
    StoreSettings(db, a);
    change.Commit();
    return Reply();
  });
}

// Removing an account that has nothing stored also succeeds, as the deletes then match no rows.
Reply DeleteSecurity(Call& call) {
  std::optional<std::vector<std::string>> sids = NamedAccounts(call, kIdSid);
  if (!sids || sids->size() != 1) return BadRequest();
  const std::string& sid = sids->front();
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    Transaction change(db);
    // The granted and denied flags go too, since they sit in the domain_accounts row. Links are
    // not touched; ChangeLinks removes those.
    for (const char* sql : {"DELETE FROM domain_accounts WHERE sid = ?", "DELETE FROM trustee_tags WHERE owner = ?",
                            "DELETE FROM watermarks WHERE owner = ?", "DELETE FROM trustee_attributes WHERE owner = ?"}) {
      Statement s(db, sql);
      s.Bind(1, sid).Step();
    }
    change.Commit();
    return Reply();
  });
}

// Links or unlinks all the SIDs named for one trustee. "user" is taken before "group" when both
// are given, and either is looked up by name in the same accounts table.
Reply ChangeLinks(Call& call, bool link) {
  std::optional<std::string> owner = Query(call.request, "user");
  if (!owner) owner = Query(call.request, "group");
  std::optional<std::vector<std::string>> sids = NamedAccounts(call, kIdName);
  if (!owner || !sids) return BadRequest();
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    Statement who(db, "SELECT id FROM accounts WHERE name = ?");
    who.Bind(1, *owner);
    // Tested before any change, so an unknown trustee leaves the links alone.
    if (!who.Step()) return Reply::Error(404, codes::kEntryNotFound);
    const int64_t account = who.Int(0);
    Transaction change(db);
    for (const std::string& sid : *sids) {
      // Both statements take the account first and the SID second, which lets them share the
      // binding below. Repeating a request does no harm: an existing link is ignored, and a
      // missing one deletes nothing.
      Statement s(db, link ? "INSERT OR IGNORE INTO linked_accounts(account, sid) VALUES(?, ?)"
                           : "DELETE FROM linked_accounts WHERE account = ? AND sid = ?");
      s.Bind(1, account).Bind(2, sid).Step();
    }
    change.Commit();
    return Reply();
  });
}

// The router's handlers take only the call, so the direction is fixed here.
Reply Link(Call& call) { return ChangeLinks(call, true); }
Reply Unlink(Call& call) { return ChangeLinks(call, false); }

}  // namespace

// The handlers make no administrator test of their own, so a new route that changes accounts must
// ask for kAdministrator here. Reading asks for no entry rights, as an account is not an entry.
LOCALENGINE_HANDLERS(domain_accounts) {
  router.Add("GET", "/+HV/winacct", Needs().NoEntryRights(), GetAccounts);
  router.Add("POST", "/+HV/winauth", Access::kAdministrator, LogonList);
  router.Add("POST", "/+HV/setacctsec", Access::kAdministrator, SetSecurity);
  router.Add("POST", "/+HV/delacctsec", Access::kAdministrator, DeleteSecurity);
  router.Add("POST", "/+HV/linkacct", Access::kAdministrator, Link);
  router.Add("POST", "/+HV/unlinkacct", Access::kAdministrator, Unlink);
}

}  // namespace localengine
