// The repository's trustees: its users (the engine's accounts, which log
// in) and groups (account rows that never log in), with their settings,
// group membership, tags and password changes.
//
//   GET /hv/+HV/trustee?tt=user|group  the list: HV:col of HV:trustee rows
//   GET /hv/+HV/trustee/<name>         one trustee by name, ?id=N by id;
//                                      "fields" = "tags", "members",
//                                      "groups" (direct), "allgroups",
//                                      "linkedaccts" or "effauditmask" adds
//                                      (or gives only) that part
//   PUT /hv/+HV/trustee/<name>         creates the trustee of the body's
//                                      HV:tt ("user" or "group"; with
//                                      "Overwrite" F a taken name is refused
//                                      with "Object already exists."), or
//                                      changes the trustee of that name;
//                                      ?id=N changes trustee N (a new name in
//                                      HV:name); the reply's "X-HV-ID" is the
//                                      trustee's id
//   DELETE /hv/+HV/trustee?id=N        removes the trustee
//   POST /hv/+HV/addmembers?name=G     adds the body's HV:trustee names to
//   POST /hv/+HV/delmembers?name=G     group G, or takes them out
//   POST /hv/+HV/assigntag?trustee=T&tag=X, /+HV/unassigntag: a trustee's tags
//   POST /hv/+HV/changepasswd          the caller's own password: the body's
//                                      HV:oldpasswd must be the present one
//   GET /hv/+HV/sess/cur?fields=groups the groups of the caller;
//                                      "fields=watermarks" the watermarks in
//                                      force for it (its own and its groups')
//   PROPFIND /hv/+HV/trustee...        a trustee's named attributes (a
//                                      multistatus of one response holding
//                                      HV:hvprops); PROPPATCH sets and
//                                      removes them (D:propertyupdate of
//                                      field elements named by the attribute)
//   GET /hv/+HV/watermark?trusteeid=N|sid=S   a trustee's or a Windows
//                                      account's watermark texts;
//   POST /hv/+HV/addwatermark?watermark=T&trusteeid=N|sid=S, delwatermark
//
// Passwords travel as the Base64 text of their UTF-16LE code units; a new
// one is hashed as every account's (salted PBKDF2) and ends the user's
// other sessions.  Only an administrator changes trustees (403 otherwise,
// decided before the body is read), and each change is one transaction: a
// refused request changes nothing.
//
// Thread safety: the tables are read and written under the store's lock.
#include <sqlite3.h>

#include "../negotiate.h"
#include "../reply_trees.h"
#include "../request_parts.h"
#include "../request_values.h"
#include "../sqlite_statement.h"
#include "entry_tree.h"
#include "trustee_values.h"
#include "localengine/engine.h"
#include "localengine/password.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "wire/prop_kinds.h"
#include "wire/xml_reply_writer.h"

namespace localengine {
namespace {

using repoclient::PropVal;

constexpr uint32_t kAlreadyExists = 0xC004232A;     // "Object already exists."
constexpr uint32_t kWrongPassword = 0xC0041903;     // "Password entered is not correct."
constexpr uint32_t kNoPasswordChange = 0xC0042372;  // "This user is not allowed to change their password."
constexpr ULONG kIdName = 10001, kIdId = 10009, kIdTt = 100329, kIdDescrip = 100036, kIdFlags = 100326,
                kIdPriv = 100175, kIdUif = 100327, kIdReadOnly = 210300, kIdAuditMask = 100215,
                kIdAuditAssigned = 210104, kIdTempPassword = 100281, kIdOldPassword = 100337,
                kIdPassword = 100037, kIdTrustee = 100500, kIdMembers = 100480;
constexpr uint32_t kPasswordChangeDisallowed = 0x10;
constexpr size_t kMaxName = 256;     // bytes of a trustee name
constexpr size_t kMaxMembers = 4096;  // names of one member request
constexpr const char* kTrusteePrefix = "/+HV/trustee/";
constexpr ULONG kIdPropFind = 210014, kIdHvProps = 100359, kIdPropertyUpdate = 210033, kIdSet = 210034,
                kIdRemove = 210035, kIdDProp = 210015, kIdTemplateField = 100407;
constexpr size_t kMaxAttribute = 64u << 10;  // bytes of one attribute value
constexpr size_t kMaxWatermark = 4096;       // bytes of one watermark text

struct TrusteeRow {
  int64_t id = 0;
  std::string name;
  bool group = false;
  bool administrator = false;
  std::string description;
  uint32_t flags = 0, privileges = 0, features = 0, auditMask = 0;
  bool readOnly = false, auditAssigned = false;
  int32_t tempPassword = 0;
  std::optional<int64_t> passwordChanged, lastLogon, lastLogout;
};

constexpr const char* kTrusteeColumns =
    "SELECT a.id, a.name, a.is_group, a.administrator, coalesce(s.description, ''), coalesce(s.flags, 0),"
    " coalesce(s.privileges, 0), coalesce(s.features, 0), coalesce(s.audit_mask, 0), coalesce(s.read_only, 0),"
    " coalesce(s.audit_assigned, 0), coalesce(s.temp_password, 0), s.password_changed, s.last_logon, s.last_logout"
    " FROM accounts a LEFT JOIN trustee_settings s ON s.account = a.id";

std::optional<int64_t> Optional(const Statement& s, int i) {
  return s.IsNull(i) ? std::nullopt : std::optional<int64_t>(s.Int(i));
}

TrusteeRow ReadRow(const Statement& s) {
  TrusteeRow t;
  t.id = s.Int(0);
  t.name = s.Text(1);
  t.group = s.Int(2) != 0;
  t.administrator = s.Int(3) != 0;
  t.description = s.Text(4);
  t.flags = static_cast<uint32_t>(s.Int(5));
  t.privileges = static_cast<uint32_t>(s.Int(6));
  t.features = static_cast<uint32_t>(s.Int(7));
  t.auditMask = static_cast<uint32_t>(s.Int(8));
  t.readOnly = s.Int(9) != 0;
  t.auditAssigned = s.Int(10) != 0;
  t.tempPassword = static_cast<int32_t>(s.Int(11));
  t.passwordChanged = Optional(s, 12);
  t.lastLogon = Optional(s, 13);
  t.lastLogout = Optional(s, 14);
  return t;
}

std::optional<TrusteeRow> TrusteeById(sqlite3* db, int64_t id) {
  Statement s(db, std::string(kTrusteeColumns) + " WHERE a.id = ?");
  s.Bind(1, id);
  if (!s.Step()) return std::nullopt;
  return ReadRow(s);
}

std::optional<TrusteeRow> TrusteeByName(sqlite3* db, const std::string& name) {
  Statement s(db, std::string(kTrusteeColumns) + " WHERE a.name = ?");
  s.Bind(1, name);
  if (!s.Step()) return std::nullopt;
  return ReadRow(s);
}

Reply NotFound() { return Reply::Error(404, codes::kEntryNotFound); }
Reply BadRequest() { return Reply::Error(400, codes::kInvalidOperation); }

std::string Sid(Engine& engine, const TrusteeRow& t) { return engine.AccountSid(t.id); }

// The trustee a "/+HV/trustee" request names: the segment after it (a
// name or the trustee's SID), else "?id=N".
std::optional<TrusteeRow> Addressed(Call& call, sqlite3* db) {
  const std::string& path = call.request.path;
  if (path.size() > std::string_view(kTrusteePrefix).size()) {
    const std::string named = path.substr(std::string_view(kTrusteePrefix).size());
    std::optional<TrusteeRow> t = TrusteeByName(db, named);
    if (t) return t;
    if (std::optional<int64_t> account = call.engine.AccountOfSid(named)) return TrusteeById(db, *account);
    return std::nullopt;
  }
  std::optional<std::string> id = Query(call.request, "id");
  std::optional<int64_t> number = id ? Number(*id) : std::nullopt;
  if (!number) return std::nullopt;
  return TrusteeById(db, *number);
}

PropVal TrusteeLink(Engine& engine, const TrusteeRow& t) {
  PropVal e = Element(L"HV:trustee");
  e.AddChild(Int32Property(L"HV:id", static_cast<int32_t>(t.id)));
  e.AddChild(TextProperty(L"HV:name", t.name));
  e.AddChild(TextProperty(L"HV:tt", t.group ? "group" : "user"));
  e.AddChild(TextProperty(L"HV:sid", Sid(engine, t)));
  return e;
}

// The trustees `ids` name, in order, as HV:trustee elements in a list.
PropVal TrusteeList(Engine& engine, sqlite3* db, const wchar_t* list, const std::vector<int64_t>& ids) {
  PropVal out = Element(list);
  for (int64_t id : ids)
    if (std::optional<TrusteeRow> t = TrusteeById(db, id)) out.AddChild(TrusteeLink(engine, *t));
  return out;
}

std::vector<int64_t> DirectGroups(sqlite3* db, int64_t id) {
  Statement s(db, "SELECT grp FROM group_members WHERE member = ? ORDER BY grp");
  s.Bind(1, id);
  std::vector<int64_t> out;
  while (s.Step()) out.push_back(s.Int(0));
  return out;
}

std::vector<int64_t> Members(sqlite3* db, int64_t id) {
  Statement s(db,
              "SELECT m.member FROM group_members m JOIN accounts a ON a.id = m.member WHERE m.grp = ? "
              "ORDER BY a.name");
  s.Bind(1, id);
  std::vector<int64_t> out;
  while (s.Step()) out.push_back(s.Int(0));
  return out;
}

PropVal TagsOf(sqlite3* db, const std::string& owner) {
  PropVal out = Element(L"HV:tags");
  Statement s(db,
              "SELECT t.id, t.name FROM trustee_tags x JOIN tags t ON t.id = x.tag WHERE x.owner = ? "
              "ORDER BY t.name");
  s.Bind(1, owner);
  while (s.Step()) {
    PropVal tag = Element(L"HV:tag");
    tag.AddProperty(Int32Property(L"HV:id", static_cast<int32_t>(s.Int(0))));
    tag.AddProperty(TextProperty(L"HV:name", s.Text(1)));
    out.AddChild(std::move(tag));
  }
  return out;
}

// The audit mask in force: the trustee's own, with its groups' when it has
// none assigned.
uint32_t EffectiveAuditMask(sqlite3* db, const TrusteeRow& t) {
  if (t.auditAssigned) return t.auditMask;
  uint32_t mask = t.auditMask;
  for (int64_t group : GroupsOf(db, t.id))
    if (std::optional<TrusteeRow> g = TrusteeById(db, group)) mask |= g->auditMask;
  return mask;
}

PropVal TrusteeElement(Engine& engine, sqlite3* db, const TrusteeRow& t, const std::string& fields) {
  PropVal e = TrusteeLink(engine, t);
  auto wants = [&](std::string_view field) {
    if (fields.empty()) return false;
    size_t start = 0;
    while (start <= fields.size()) {
      size_t bar = fields.find('|', start);
      if (bar == std::string::npos) bar = fields.size();
      if (std::string_view(fields).substr(start, bar - start) == field) return true;
      start = bar + 1;
    }
    return false;
  };
  const bool all = fields.empty() || fields.find("id") != std::string::npos;
  if (all) {
    e.AddChild(TextProperty(L"HV:descrip", t.description));
    e.AddChild(UInt32Property(L"HV:flags", t.flags));
    e.AddChild(UInt32Property(L"HV:priv", t.privileges));
    e.AddChild(UInt32Property(L"HV:uif", t.features));
    e.AddChild(BoolProperty(L"HV:readonlyaccess", t.readOnly));
    e.AddChild(UInt32Property(L"HV:auditmask", t.auditMask));
    e.AddChild(BoolProperty(L"HV:auditmaskassigned", t.auditAssigned));
    if (!t.group) {
      e.AddChild(Int32Property(L"HV:temppassword", t.tempPassword));
      if (t.passwordChanged) e.AddChild(DateProperty(L"HV:passwdchanged", *t.passwordChanged));
      if (t.lastLogon) e.AddChild(DateProperty(L"HV:lastlogon", *t.lastLogon));
      if (t.lastLogout) e.AddChild(DateProperty(L"HV:lastlogout", *t.lastLogout));
      e.AddChild(UInt32Property(L"HV:badlogons", 0));
    }
  }
  if (all || wants("effauditmask")) e.AddChild(UInt32Property(L"HV:effauditmask", EffectiveAuditMask(db, t)));
  if (wants("tags")) e.AddChild(TagsOf(db, Sid(engine, t)));
  if (wants("members") && t.group) e.AddChild(TrusteeList(engine, db, L"HV:members", Members(db, t.id)));
  if (wants("groups")) e.AddChild(TrusteeList(engine, db, L"HV:groups", DirectGroups(db, t.id)));
  if (wants("allgroups")) e.AddChild(TrusteeList(engine, db, L"HV:groups", GroupsOf(db, t.id)));
  if (all || wants("linkedaccts")) {
    PropVal linked = Element(L"HV:linkedaccts");
    Statement s(db, "SELECT sid FROM linked_accounts WHERE account = ? ORDER BY sid");
    s.Bind(1, t.id);
    while (s.Step()) {
      PropVal account = Element(L"HV:winacct");
      account.AddProperty(TextProperty(L"HV:name", s.Text(0)));
      linked.AddChild(std::move(account));
    }
    e.AddChild(std::move(linked));
  }
  return e;
}

Reply ListTrustees(Call& call) {
  std::optional<std::string> type = Query(call.request, "tt");
  if (type && *type != "user" && *type != "group") return BadRequest();
  const std::string fields = Query(call.request, "fields").value_or("");
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    PropVal list = Element(L"HV:col");
    std::string sql = std::string(kTrusteeColumns) + (type ? " WHERE a.is_group = ?" : "") + " ORDER BY a.name";
    Statement s(db, sql);
    if (type) s.Bind(1, int64_t{*type == "group"});
    std::vector<TrusteeRow> rows;
    while (s.Step()) rows.push_back(ReadRow(s));
    for (const TrusteeRow& t : rows) list.AddChild(TrusteeElement(call.engine, db, t, fields.empty() ? "id" : fields));
    return Reply::Xml(200, XmlDocument(list));
  });
}

Reply GetTrustee(Call& call) {
  if (call.request.path.size() <= std::string_view(kTrusteePrefix).size() && !Query(call.request, "id"))
    return ListTrustees(call);
  const std::string fields = Query(call.request, "fields").value_or("");
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    std::optional<TrusteeRow> t = Addressed(call, db);
    if (!t) return NotFound();
    return Reply::Xml(200, XmlDocument(TrusteeElement(call.engine, db, *t, fields)));
  });
}

// ---- passwords ----

// The password of a Base64 text of UTF-16LE code units, as UTF-8; none
// for a text that does not decode.
std::optional<std::string> DecodedPassword(const PropVal* record) {
  std::optional<std::string> text = TextOf(record);
  if (!text) return std::nullopt;
  std::string bytes;
  if (!text->empty() && !Base64Decode(*text, bytes)) return std::nullopt;
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::wstring wide;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    char32_t unit = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
      char32_t low = static_cast<unsigned char>(bytes[i + 2]) | static_cast<unsigned char>(bytes[i + 3]) << 8;
      if (low >= 0xDC00 && low < 0xE000) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    wide.push_back(static_cast<wchar_t>(unit));
  }
  std::fill(bytes.begin(), bytes.end(), '\0');
  std::string out = Utf8(wide);
  std::fill(wide.begin(), wide.end(), L'\0');
  return out;
}

// Every session of `account` but the one of `keep` (a token; empty: all).
void EndSessionsOf(Engine& engine, int64_t account, const std::string& keep) {
  for (const Session& session : engine.sessions().Live())
    if (session.account == account && session.token != keep) engine.sessions().EndNumber(session.number);
}

void RecordPasswordChanged(sqlite3* db, int64_t account) {
  Statement s(db,
              "INSERT INTO trustee_settings(account, password_changed) VALUES(?, ?) "
              "ON CONFLICT(account) DO UPDATE SET password_changed = excluded.password_changed");
  s.Bind(1, account).Bind(2, UnixSeconds()).Step();
}

// ---- changes ----

// The settings of the body over `t`; false for a value that does not read.
bool ApplySettings(const PropVal* body, TrusteeRow& t) {
  if (const PropVal* r = Child(body, kIdDescrip)) {
    std::optional<std::string> text = TextOf(r);
    if (!text) return false;
    t.description = *text;
  }
  struct Mask {
    ULONG id;
    uint32_t* field;
  };
  for (Mask m : {Mask{kIdFlags, &t.flags}, Mask{kIdPriv, &t.privileges}, Mask{kIdUif, &t.features},
                 Mask{kIdAuditMask, &t.auditMask}})
    if (const PropVal* r = Child(body, m.id)) {
      std::optional<uint32_t> v = UnsignedValue(r);
      if (!v) return false;
      *m.field = *v;
    }
  struct Bool {
    ULONG id;
    bool* field;
  };
  for (Bool b : {Bool{kIdReadOnly, &t.readOnly}, Bool{kIdAuditAssigned, &t.auditAssigned}})
    if (const PropVal* r = Child(body, b.id)) {
      std::optional<bool> v = FlagValue(r);
      if (!v) return false;
      *b.field = *v;
    }
  if (const PropVal* r = Child(body, kIdTempPassword)) {
    std::optional<uint32_t> v = UnsignedValue(r);
    if (!v) return false;
    t.tempPassword = static_cast<int32_t>(*v);
  }
  return true;
}

void StoreSettings(sqlite3* db, const TrusteeRow& t) {
  Statement s(db,
              "INSERT INTO trustee_settings(account, description, flags, privileges, features, read_only, audit_mask,"
              " audit_assigned, temp_password) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(account) DO UPDATE SET"
              " description = excluded.description, flags = excluded.flags, privileges = excluded.privileges,"
              " features = excluded.features, read_only = excluded.read_only, audit_mask = excluded.audit_mask,"
              " audit_assigned = excluded.audit_assigned, temp_password = excluded.temp_password");
  s.Bind(1, t.id).Bind(2, t.description).Bind(3, int64_t{t.flags}).Bind(4, int64_t{t.privileges});
  s.Bind(5, int64_t{t.features}).Bind(6, int64_t{t.readOnly}).Bind(7, int64_t{t.auditMask});
  s.Bind(8, int64_t{t.auditAssigned}).Bind(9, int64_t{t.tempPassword}).Step();
}

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > kMaxName) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == '/' || c == '\\') return false;
  return true;
}

Reply PutTrustee(Call& call) {
  if (!call.xml || call.xml->id != kIdTrustee) return BadRequest();
  const PropVal* body = call.xml.get();
  const bool byName = call.request.path.size() > std::string_view(kTrusteePrefix).size();
  std::optional<std::string> password;
  if (Child(body, kIdPassword)) {
    password = DecodedPassword(Child(body, kIdPassword));
    if (!password) return BadRequest();
  }
  // Hashed before the store is locked: the work factor takes its time.
  std::optional<PasswordHash> hash;
  if (password) hash = HashPassword(*password, kPasswordIterations);
  if (password) std::fill(password->begin(), password->end(), '\0');
  std::optional<int64_t> passwordOf;
  Reply reply = call.engine.store().WithDatabase([&](sqlite3* db) -> Reply {
    Transaction change(db);
    std::optional<TrusteeRow> t = Addressed(call, db);
    if (t && byName) {
      std::optional<std::string_view> overwrite = call.request.Header("Overwrite");
      if (overwrite && !overwrite->empty() && (overwrite->front() == 'F' || overwrite->front() == 'f'))
        return Reply::Error(412, kAlreadyExists);
    }
    if (!t && !byName) return NotFound();
    TrusteeRow updated;
    if (t) {
      updated = *t;
    } else {
      // A new trustee: a user unless the body says "group".
      updated.name = call.request.path.substr(std::string_view(kTrusteePrefix).size());
      std::optional<std::string> type = TextOf(Child(body, kIdTt));
      if (type && *type != "user" && *type != "group") return BadRequest();
      updated.group = type && *type == "group";
    }
    std::optional<std::string> type = TextOf(Child(body, kIdTt));
    if (t && type && *type != (t->group ? "group" : "user")) return BadRequest();
    if (std::optional<std::string> name = TextOf(Child(body, kIdName)); name && !name->empty()) updated.name = *name;
    if (!ValidName(updated.name)) return Reply::Error(400, 0xC004233B);
    if (!ApplySettings(body, updated)) return BadRequest();
    if (hash && updated.group) return BadRequest();
    std::optional<TrusteeRow> namesake = TrusteeByName(db, updated.name);
    if (namesake && namesake->id != updated.id) return Reply::Error(412, kAlreadyExists);
    if (!t) {
      // A user made without a password gets one nobody knows: it logs in
      // once an administrator (or a password change) sets one.
      PasswordHash made = hash ? *hash : HashPassword(HexText(RandomBytes(32)), 1000);
      Statement s(db,
                  "INSERT INTO accounts(name, principal, salt, hash, iterations, administrator, is_group) "
                  "VALUES(?, NULL, ?, ?, ?, 0, ?)");
      s.Bind(1, updated.name).BindBlob(2, made.salt).BindBlob(3, made.hash);
      s.Bind(4, static_cast<int64_t>(made.iterations)).Bind(5, int64_t{updated.group}).Step();
      updated.id = sqlite3_last_insert_rowid(db);
    } else {
      Statement s(db, "UPDATE accounts SET name = ? WHERE id = ?");
      s.Bind(1, updated.name).Bind(2, updated.id).Step();
      if (hash) {
        Statement p(db, "UPDATE accounts SET salt = ?, hash = ?, iterations = ? WHERE id = ?");
        p.BindBlob(1, hash->salt).BindBlob(2, hash->hash).Bind(3, static_cast<int64_t>(hash->iterations));
        p.Bind(4, updated.id).Step();
        passwordOf = updated.id;
      }
    }
    StoreSettings(db, updated);
    if (hash) RecordPasswordChanged(db, updated.id);
    change.Commit();
    Reply ok;
    ok.Set("X-HV-ID", std::to_string(updated.id));
    return ok;
  });
  // A password set by an administrator ends the user's sessions.
  if (passwordOf) EndSessionsOf(call.engine, *passwordOf, {});
  return reply;
}

Reply DeleteTrustee(Call& call) {
  std::optional<int64_t> gone;
  Reply reply = call.engine.store().WithDatabase([&](sqlite3* db) -> Reply {
    std::optional<TrusteeRow> t = Addressed(call, db);
    if (!t) return NotFound();
    // The caller's own account stays: a store without any administrator
    // could not be administered again.
    if (t->id == call.session->account) return Reply::Error(403, codes::kAccessDenied);
    const std::string sid = call.engine.AccountSid(t->id);
    Transaction change(db);
    for (const char* sql : {"DELETE FROM trustee_tags WHERE owner = ?", "DELETE FROM trustee_attributes WHERE owner = ?",
                            "DELETE FROM watermarks WHERE owner = ?", "DELETE FROM user_areas WHERE owner = ?"}) {
      Statement s(db, sql);
      s.Bind(1, sid).Step();
    }
    Statement s(db, "DELETE FROM accounts WHERE id = ?");
    s.Bind(1, t->id).Step();
    change.Commit();
    gone = t->id;
    return Reply();
  });
  if (gone) EndSessionsOf(call.engine, *gone, {});
  return reply;
}

// "/+HV/addmembers" and "/+HV/delmembers": the names of the body's
// HV:members list, all of them or none.
Reply ChangeMembers(Call& call, bool add) {
  std::optional<std::string> groupName = Query(call.request, "name");
  if (!groupName || !call.xml || call.xml->id != kIdMembers) return BadRequest();
  std::vector<std::string> names;
  if (call.xml->children)
    for (const PropVal& member : *call.xml->children) {
      if (member.id != kIdTrustee || names.size() >= kMaxMembers) return BadRequest();
      std::optional<std::string> name = TextOf(Child(&member, kIdName));
      if (!name) return BadRequest();
      names.push_back(*name);
    }
  return call.engine.store().WithDatabase([&](sqlite3* db) -> Reply {
    std::optional<TrusteeRow> group = TrusteeByName(db, *groupName);
    if (!group) return NotFound();
    if (!group->group) return Reply::Error(400, codes::kInvalidOperation);
    Transaction change(db);
    for (const std::string& name : names) {
      std::optional<TrusteeRow> member = TrusteeByName(db, name);
      if (!member) return NotFound();
      if (add) {
        // A group never holds itself, through others neither.
        std::vector<int64_t> above = GroupsOf(db, group->id);
        if (member->id == group->id || std::find(above.begin(), above.end(), member->id) != above.end())
          return Reply::Error(400, codes::kInvalidOperation);
        Statement s(db, "INSERT OR IGNORE INTO group_members(grp, member) VALUES(?, ?)");
        s.Bind(1, group->id).Bind(2, member->id).Step();
      } else {
        Statement s(db, "DELETE FROM group_members WHERE grp = ? AND member = ?");
        s.Bind(1, group->id).Bind(2, member->id).Step();
      }
    }
    change.Commit();
    return Reply();
  });
}

Reply AddMembers(Call& call) { return ChangeMembers(call, true); }
Reply DeleteMembers(Call& call) { return ChangeMembers(call, false); }

// "/+HV/assigntag" and "/+HV/unassigntag" for a repository trustee
// ("trustee" = its name); a Windows account's ("sid") stand in
// domain_accounts.cpp.
Reply ChangeTrusteeTag(Call& call, bool assign) {
  std::optional<std::string> trustee = Query(call.request, "trustee");
  std::optional<std::string> sid = Query(call.request, "sid");
  std::optional<std::string> tagName = Query(call.request, "tag");
  if ((!trustee && !sid) || !tagName) return BadRequest();
  return call.engine.store().WithDatabase([&](sqlite3* db) -> Reply {
    std::string owner;
    if (trustee) {
      std::optional<TrusteeRow> t = TrusteeByName(db, *trustee);
      if (!t) return NotFound();
      owner = call.engine.AccountSid(t->id);
    } else {
      owner = UpperAscii(*sid);
    }
    Statement tag(db, "SELECT id FROM tags WHERE repository = ? AND name = ?");
    tag.Bind(1, call.session->repository).Bind(2, *tagName);
    if (!tag.Step()) return NotFound();
    const int64_t tagId = tag.Int(0);
    Transaction change(db);
    Statement s(db, assign ? "INSERT OR IGNORE INTO trustee_tags(owner, tag) VALUES(?, ?)"
                           : "DELETE FROM trustee_tags WHERE owner = ? AND tag = ?");
    s.Bind(1, owner).Bind(2, tagId).Step();
    change.Commit();
    return Reply();
  });
}

Reply AssignTag(Call& call) { return ChangeTrusteeTag(call, true); }
Reply UnassignTag(Call& call) { return ChangeTrusteeTag(call, false); }

// The caller's own password: the old one must match; the new one is
// hashed and every other session of the account ends.
Reply ChangePassword(Call& call) {
  if (!call.xml || call.xml->id != kIdTrustee) return BadRequest();
  std::optional<std::string> old = DecodedPassword(Child(call.xml.get(), kIdOldPassword));
  std::optional<std::string> fresh = DecodedPassword(Child(call.xml.get(), kIdPassword));
  if (!old || !fresh) return BadRequest();
  const int64_t account = call.session->account;
  // The account of the session by its id: a rename since the login does
  // not lose it.
  std::optional<PasswordHash> stored = call.engine.store().WithDatabase([&](sqlite3* db) -> std::optional<PasswordHash> {
    Statement s(db, "SELECT salt, hash, iterations FROM accounts WHERE id = ? AND is_group = 0");
    s.Bind(1, account);
    if (!s.Step()) return std::nullopt;
    return PasswordHash{s.Blob(0), s.Blob(1), static_cast<int>(s.Int(2))};
  });
  const bool matches = stored && VerifyPassword(*old, *stored);
  std::fill(old->begin(), old->end(), '\0');
  if (!matches) {
    std::fill(fresh->begin(), fresh->end(), '\0');
    return Reply::Error(403, kWrongPassword);
  }
  const bool allowed = call.engine.store().WithDatabase([&](sqlite3* db) {
    std::optional<TrusteeRow> t = TrusteeById(db, account);
    return t && (t->flags & kPasswordChangeDisallowed) == 0;
  });
  if (!allowed) {
    std::fill(fresh->begin(), fresh->end(), '\0');
    return Reply::Error(403, kNoPasswordChange);
  }
  call.engine.store().SetPassword(account, *fresh);
  std::fill(fresh->begin(), fresh->end(), '\0');
  call.engine.store().WithDatabase([&](sqlite3* db) {
    Transaction change(db);
    RecordPasswordChanged(db, account);
    change.Commit();
    return 0;
  });
  EndSessionsOf(call.engine, account, call.session->token);
  return Reply();
}

// ---- attributes ----

bool Always(const Request&, const PropVal*) { return true; }

// Whose attributes a request names: the trustee of "/+HV/trustee...", or
// the Windows account of "/+HV/winacct?sid=S"; by the SID text.
std::optional<std::string> AttributeOwner(Call& call, sqlite3* db) {
  if (call.request.path.rfind("/+HV/winacct", 0) == 0) {
    std::optional<std::string> sid = Query(call.request, "sid");
    if (!sid || sid->empty() || sid->size() > kMaxName) return std::nullopt;
    return UpperAscii(*sid);
  }
  std::optional<TrusteeRow> t = Addressed(call, db);
  if (!t) return std::nullopt;
  return call.engine.AccountSid(t->id);
}

Reply GetAttributes(Call& call) {
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    std::optional<std::string> owner = AttributeOwner(call, db);
    if (!owner) return NotFound();
    PropVal props(Element(L"HV:hvprops").id, repoclient::kKindList);
    Statement s(db, "SELECT name, value FROM trustee_attributes WHERE owner = ? ORDER BY name");
    s.Bind(1, *owner);
    while (s.Step()) {
      PropVal prop = Element(L"HV:prop");
      prop.AddProperty(TextProperty(L"HV:name", s.Text(0)));
      prop.AddChild(TextProperty(L"HV:v", s.Text(1)));
      props.AddChild(std::move(prop));
    }
    repoclient::wireformat::MultistatusResponse response;
    response.href = Wide("/hv" + EscapedEntryPath(call.request.path));  // URL text: the decoded path escaped again
    response.properties.push_back(std::move(props));
    return Reply::Xml(207, XmlDocument(repoclient::wireformat::MultistatusTree({response})));
  });
}

// The field elements of the D:prop of a D:set or D:remove; false for
// another kind of element.
bool FieldsOf(const PropVal* part, std::vector<std::pair<std::string, std::string>>& out) {
  const PropVal* prop = Child(part, kIdDProp);
  if (prop == nullptr || !prop->children) return true;
  for (const PropVal& field : *prop->children) {
    if (field.id != kIdTemplateField || field.name == nullptr) return false;
    // The element's text, as the reader hands field values over.
    std::string value = TextOf(&field).value_or("");
    if (value.empty()) {
      const PropVal* v = Child(&field, Element(L"HV:v").id);
      value = TextOf(v != nullptr ? v : Child(&field, kIdName)).value_or("");
    }
    if (value.size() > kMaxAttribute) return false;
    out.emplace_back(Utf8(std::wstring(field.name, SysStringLen(field.name))), std::move(value));
  }
  return true;
}

Reply PatchAttributes(Call& call) {
  if (!call.xml || call.xml->id != kIdPropertyUpdate) return BadRequest();
  std::vector<std::pair<std::string, std::string>> set, removed;
  if (!FieldsOf(Child(call.xml.get(), kIdSet), set) || !FieldsOf(Child(call.xml.get(), kIdRemove), removed))
    return BadRequest();
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    std::optional<std::string> found = AttributeOwner(call, db);
    if (!found) return NotFound();
    const std::string owner = *found;
    Transaction change(db);
    for (const auto& [name, value] : set) {
      if (name.empty() || name.size() > kMaxName) return BadRequest();
      Statement s(db,
                  "INSERT INTO trustee_attributes(owner, name, value) VALUES(?, ?, ?) "
                  "ON CONFLICT(owner, name) DO UPDATE SET value = excluded.value");
      s.Bind(1, owner).Bind(2, name).Bind(3, value).Step();
    }
    for (const auto& [name, value] : removed) {
      Statement s(db, "DELETE FROM trustee_attributes WHERE owner = ? AND name = ?");
      s.Bind(1, owner).Bind(2, name).Step();
    }
    change.Commit();
    return Reply();
  });
}

// ---- watermarks ----

// The owner key of a watermark request: the trustee of "trusteeid" (its
// SID), or the Windows account of "sid" (upper-cased); none for neither.
std::optional<std::string> WatermarkOwner(Call& call, sqlite3* db) {
  if (std::optional<std::string> id = Query(call.request, "trusteeid")) {
    std::optional<int64_t> number = Number(*id);
    if (!number || !TrusteeById(db, *number)) return std::nullopt;
    return call.engine.AccountSid(*number);
  }
  std::optional<std::string> sid = Query(call.request, "sid");
  if (!sid || sid->empty() || sid->size() > kMaxName) return std::nullopt;
  return UpperAscii(*sid);
}

PropVal WatermarksOf(sqlite3* db, const std::vector<std::string>& owners) {
  PropVal list = Element(L"HV:watermarks");
  std::vector<std::string> seen;
  for (const std::string& owner : owners) {
    Statement s(db, "SELECT text FROM watermarks WHERE owner = ? ORDER BY rowid");
    s.Bind(1, owner);
    while (s.Step()) {
      std::string text = s.Text(0);
      if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
      seen.push_back(text);
      PropVal mark = Element(L"HV:watermark");
      mark.AddProperty(TextProperty(L"HV:text", text));
      list.AddChild(std::move(mark));
    }
  }
  return list;
}

Reply GetWatermarks(Call& call) {
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    std::optional<std::string> owner = WatermarkOwner(call, db);
    if (!owner) return NotFound();
    return Reply::Xml(200, XmlDocument(WatermarksOf(db, {*owner})));
  });
}

Reply ChangeWatermark(Call& call, bool add) {
  std::optional<std::string> text = Query(call.request, "watermark");
  if (!text || text->empty() || text->size() > kMaxWatermark) return BadRequest();
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    std::optional<std::string> owner = WatermarkOwner(call, db);
    if (!owner) return NotFound();
    Transaction change(db);
    Statement s(db, add ? "INSERT OR IGNORE INTO watermarks(owner, text) VALUES(?, ?)"
                        : "DELETE FROM watermarks WHERE owner = ? AND text = ?");
    s.Bind(1, *owner).Bind(2, *text).Step();
    change.Commit();
    return Reply();
  });
}

Reply AddWatermark(Call& call) { return ChangeWatermark(call, true); }
Reply DeleteWatermark(Call& call) { return ChangeWatermark(call, false); }

// "GET /+HV/sess/cur" with "fields" = "groups" (the groups the caller
// belongs to, directly or not) or "watermarks" (its own and its groups');
// other requests of the path go on to the session's.
std::optional<Reply> CurrentGroups(Call& call) {
  std::optional<std::string> fields = Query(call.request, "fields");
  if (call.request.path != "/+HV/sess/cur" || (fields != "groups" && fields != "watermarks")) return std::nullopt;
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    PropVal root = Element(L"HV:trustee");
    const std::vector<int64_t> groups = GroupsOf(db, call.session->account);
    if (*fields == "groups") {
      root.AddChild(TrusteeList(call.engine, db, L"HV:groups", groups));
    } else {
      std::vector<std::string> owners{call.engine.AccountSid(call.session->account)};
      for (int64_t group : groups) owners.push_back(call.engine.AccountSid(group));
      root.AddChild(WatermarksOf(db, owners));
    }
    return Reply::Xml(200, XmlDocument(root));
  });
}

}  // namespace

LOCALENGINE_HANDLERS(trustees) {
  router.Add("GET", "/+HV/trustee", Needs().NoEntryRights(), GetTrustee);
  router.AddPrefix("GET", kTrusteePrefix, Needs().NoEntryRights(), GetTrustee);
  router.Add("PUT", "/+HV/trustee", Access::kAdministrator, PutTrustee);
  router.AddPrefix("PUT", kTrusteePrefix, Access::kAdministrator, PutTrustee);
  router.Add("DELETE", "/+HV/trustee", Access::kAdministrator, DeleteTrustee);
  router.AddPrefix("DELETE", kTrusteePrefix, Access::kAdministrator, DeleteTrustee);
  router.Add("POST", "/+HV/addmembers", Access::kAdministrator, AddMembers);
  router.Add("POST", "/+HV/delmembers", Access::kAdministrator, DeleteMembers);
  router.Add("POST", "/+HV/assigntag", Access::kAdministrator, AssignTag);
  router.Add("POST", "/+HV/unassigntag", Access::kAdministrator, UnassignTag);
  router.Add("POST", "/+HV/changepasswd", Needs().NoEntryRights(), ChangePassword);
  router.Intercept("GET", "/+HV/sess/cur", CurrentGroups);
  // Guarded, so that they come before the entries' field routes on "/".
  router.AddPrefixWhen("PROPFIND", "/+HV/trustee", Needs().NoEntryRights(), Always, GetAttributes);
  router.AddPrefixWhen("PROPPATCH", "/+HV/trustee", Access::kAdministrator, Always, PatchAttributes);
  router.AddPrefixWhen("PROPFIND", "/+HV/winacct", Needs().NoEntryRights(), Always, GetAttributes);
  router.AddPrefixWhen("PROPPATCH", "/+HV/winacct", Access::kAdministrator, Always, PatchAttributes);
  router.Add("GET", "/+HV/watermark", Needs().NoEntryRights(), GetWatermarks);
  router.Add("POST", "/+HV/addwatermark", Access::kAdministrator, AddWatermark);
  router.Add("POST", "/+HV/delwatermark", Access::kAdministrator, DeleteWatermark);
}

}  // namespace localengine
