// Audit reasons: the texts offered for one event type to one owner, a
// repository trustee (by its id) or a Windows account (by its SID).
//
//   GET    /hv/+HV/auditreason?id=<id>          one reason (HV:auditreason)
//   GET    /hv/+HV/auditreason?trusteeid=<id>&auditevent=<type>
//   GET    /hv/+HV/auditreason?sid=<SID>&auditevent=<type>
//          an owner's reasons for the event type (HV:col of HV:auditreason)
//   PUT    /hv/+HV/auditreason?trusteeid=<id> | ?sid=<SID>
//          a new reason: HV:auditreason with HV:aetype and HV:reasontext;
//          the reply names its HV:id (administrators)
//   PUT    /hv/+HV/auditreason?id=<id>          a changed HV:reasontext
//   DELETE /hv/+HV/auditreason?id=<id>          (administrators)
//   GET    /hv/+HV/sess/cur?fields=auditreasons the reasons the caller may
//          give: its own and its groups' (HV:auditreasons)
//
// An owner is named by its key or not at all: an empty or malformed key is
// refused, never taken for "every owner".
#include <sqlite3.h>

#include "../reply_trees.h"
#include "../request_values.h"
#include "../sqlite_statement.h"
#include "localengine/engine.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"

namespace localengine {

namespace {

using repoclient::PropVal;

constexpr ULONG kReason = 100511, kReasonText = 100199, kAeType = 100200;
constexpr uint32_t kBadRequest = codes::kInvalidOperation;
// The event types of the client's enumeration.
constexpr int64_t kLastEventType = 102;

struct Owner {
  std::string sid;
  std::optional<int64_t> trustee;
};

bool IsSidText(const std::string& text) {
  if (text.size() < 5 || text.size() > 184 || text.compare(0, 4, "S-1-") != 0) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-' && c != 'S') return false;
  return true;
}

// The owner the query names by "trusteeid" or "sid"; nothing when it names
// none, names one badly, or names a trustee that does not exist.
std::optional<Owner> OwnerOf(Call& call, sqlite3* db) {
  if (std::optional<std::string> id = Query(call.request, "trusteeid")) {
    std::optional<int64_t> n = Number(*id);
    if (!n || *n <= 0) return std::nullopt;
    Statement s(db, "SELECT 1 FROM accounts WHERE id = ?");
    s.Bind(1, *n);
    if (!s.Step()) return std::nullopt;
    return Owner{call.engine.AccountSid(*n), *n};
  }
  if (std::optional<std::string> sid = Query(call.request, "sid")) {
    std::string upper = *sid;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!IsSidText(upper)) return std::nullopt;
    return Owner{upper, std::nullopt};
  }
  return std::nullopt;
}

constexpr const char* kColumns = "SELECT id, event, text, disabled, owner, trustee FROM audit_reasons ";

PropVal ReasonRow(Statement& s) {
  PropVal row = Element(L"HV:auditreason");
  row.AddChild(Int32Property(L"HV:id", static_cast<int32_t>(s.Int(0))));
  row.AddChild(TextProperty(L"HV:reasontext", s.Text(2)));
  row.AddChild(Int32Property(L"HV:aetype", static_cast<int32_t>(s.Int(1))));
  row.AddChild(BoolProperty(L"HV:disabled", s.Int(3) != 0));
  // A Windows account's reason names its owner; a trustee's is asked for
  // by the trustee's id.
  if (s.IsNull(5)) row.AddChild(TextProperty(L"HV:sid", s.Text(4)));
  return row;
}

std::optional<int64_t> ReasonId(Call& call) {
  std::optional<std::string> text = Query(call.request, "id");
  std::optional<int64_t> id = text ? Number(*text) : std::nullopt;
  if (!id || *id <= 0) return std::nullopt;
  return id;
}

Reply GetReasons(Call& call) {
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    const int64_t repository = call.session->repository;
    if (Query(call.request, "id")) {
      std::optional<int64_t> id = ReasonId(call);
      if (!id) return Reply::Error(400, kBadRequest);
      Statement s(db, (std::string(kColumns) + "WHERE id = ? AND repository = ?").c_str());
      s.Bind(1, *id).Bind(2, repository);
      if (!s.Step()) return Reply::Error(404, codes::kEntryNotFound);
      return Reply::Xml(200, XmlDocument(ReasonRow(s)));
    }
    std::optional<Owner> owner = OwnerOf(call, db);
    std::optional<std::string> eventText = Query(call.request, "auditevent");
    std::optional<int64_t> event = eventText ? Number(*eventText) : std::nullopt;
    if (!owner || !event) return Reply::Error(400, kBadRequest);
    PropVal list = Element(L"HV:col");
    list.children = std::make_shared<PropVal::List>();
    Statement s(db, (std::string(kColumns) + "WHERE repository = ? AND owner = ? AND event = ? ORDER BY id").c_str());
    s.Bind(1, repository).Bind(2, owner->sid).Bind(3, *event);
    while (s.Step()) list.AddChild(ReasonRow(s));
    return Reply::Xml(200, XmlDocument(list));
  });
}

Reply PutReason(Call& call) {
  const PropVal* body = call.xml && call.xml->id == kReason ? call.xml.get() : nullptr;
  if (body == nullptr) return Reply::Error(400, kBadRequest);
  std::optional<std::string> text = TextOf(Child(body, kReasonText));
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    const int64_t repository = call.session->repository;
    Transaction change(db);
    int64_t id = 0;
    if (Query(call.request, "id")) {
      std::optional<int64_t> known = ReasonId(call);
      if (!known) return Reply::Error(400, kBadRequest);
      Statement s(db, "UPDATE audit_reasons SET text = coalesce(?, text) WHERE id = ? AND repository = ?");
      if (text) s.Bind(1, *text);
      else s.BindNull(1);
      s.Bind(2, *known).Bind(3, repository).Step();
      if (sqlite3_changes(db) == 0) return Reply::Error(404, codes::kEntryNotFound);
      id = *known;
    } else {
      std::optional<Owner> owner = OwnerOf(call, db);
      std::optional<int64_t> event = IntegerOf(Child(body, kAeType));
      if (!owner || !event || *event < 1 || *event > kLastEventType) return Reply::Error(400, kBadRequest);
      Statement s(db, "INSERT INTO audit_reasons(repository, owner, trustee, event, text) VALUES(?, ?, ?, ?, ?)");
      s.Bind(1, repository).Bind(2, owner->sid);
      if (owner->trustee) s.Bind(3, *owner->trustee);
      else s.BindNull(3);
      s.Bind(4, *event).Bind(5, text.value_or("")).Step();
      id = sqlite3_last_insert_rowid(db);
    }
    change.Commit();
    PropVal reply = Element(L"HV:auditreason");
    reply.AddChild(Int32Property(L"HV:id", static_cast<int32_t>(id)));
    return Reply::Xml(200, XmlDocument(reply));
  });
}

Reply DeleteReason(Call& call) {
  std::optional<int64_t> id = ReasonId(call);
  if (!id) return Reply::Error(400, kBadRequest);
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    Statement s(db, "DELETE FROM audit_reasons WHERE id = ? AND repository = ?");
    s.Bind(1, *id).Bind(2, call.session->repository).Step();
    if (sqlite3_changes(db) == 0) return Reply::Error(404, codes::kEntryNotFound);
    return Reply();
  });
}

// "GET /+HV/sess/cur" with "fields" = "auditreasons": the reasons of the
// caller and of the groups it belongs to; other requests of the path go on.
std::optional<Reply> CurrentReasons(Call& call) {
  if (call.request.path != "/+HV/sess/cur" || Query(call.request, "fields") != "auditreasons") return std::nullopt;
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    std::vector<int64_t> owners = GroupsOf(db, call.session->account);
    owners.push_back(call.session->account);
    PropVal list = Element(L"HV:auditreasons");
    list.children = std::make_shared<PropVal::List>();
    for (int64_t owner : owners) {
      Statement s(db, (std::string(kColumns) + "WHERE repository = ? AND trustee = ? AND disabled = 0 ORDER BY id").c_str());
      s.Bind(1, call.session->repository).Bind(2, owner);
      while (s.Step()) list.AddChild(ReasonRow(s));
    }
    PropVal root = Element(L"HV:trustee");
    root.AddChild(std::move(list));
    return Reply::Xml(200, XmlDocument(root));
  });
}

}  // namespace

LOCALENGINE_HANDLERS(audit_reasons) {
  router.Add("GET", "/+HV/auditreason", Needs().NoEntryRights(), GetReasons);
  router.Add("PUT", "/+HV/auditreason", Access::kAdministrator, PutReason);
  router.Add("DELETE", "/+HV/auditreason", Access::kAdministrator, DeleteReason);
  router.Intercept("GET", "/+HV/sess/cur", CurrentReasons);
}

}  // namespace localengine
