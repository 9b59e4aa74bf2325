// User areas: named lists of entries that belong to one trustee (a
// repository user, or a Windows account by its SID), each with an id.
//
//   GET /hv/+HV/uarea[?sid=S]          the areas of owner S (without: of
//                                      every owner, for an administrator;
//                                      the caller's own otherwise): HV:col
//                                      of HV:userarea rows (id and name)
//   GET /hv/+HV/uarea?id=N[&sid=S]     one area by id, /+HV/uarea/<name>
//                                      [?sid=S] by name (owner: S, else the
//                                      caller): an HV:userarea element
//   POST /hv/+HV/uarea/<name>[?sid=S]  makes the area (with "Overwrite" F a
//                                      taken name is refused with "Object
//                                      already exists."), or changes it;
//   POST /hv/+HV/uarea?id=N            changes area N: a new HV:name, and
//                                      the entry ids of the body's
//                                      HV:userareaop (HV:addentry,
//                                      HV:rmentry: decimal ids separated by
//                                      spaces); the reply is the area
//   DELETE /hv/+HV/uarea?id=N          removes the area
//   XREPORT /hv/+HV/uarea?id=N         the area's entries the caller may
//                                      browse, as a listing (the HV:browse
//                                      body's columns and window)
//
// An account reaches its own areas; an administrator everyone's.  An area
// of someone else's is answered as not found.  Each change is one
// transaction: a refused request changes nothing.
//
// Thread safety: the tables are read and written under the store's lock.
#include <sqlite3.h>

#include "../reply_trees.h"
#include "../request_values.h"
#include "../sqlite_statement.h"
#include "trustee_values.h"
#include "listing.h"
#include "localengine/engine.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "wire/row_window.h"

namespace localengine {
namespace {

using repoclient::PropVal;

constexpr uint32_t kAlreadyExists = 0xC004232A;  // "Object already exists."
constexpr uint32_t kAreaNotFound = 0xC0042402;   // "The specified user area cannot be found."
constexpr ULONG kIdName = 10001, kIdUserArea = 210291, kIdOp = 210294, kIdAdd = 210292, kIdRemove = 210293,
                kIdBrowse = 100360, kIdColumns = 100361, kIdWindow = 100362;
constexpr const char* kAreaPrefix = "/+HV/uarea/";
constexpr size_t kMaxName = 256;
constexpr size_t kMaxIds = 100000;  // entry ids of one change

struct Area {
  int64_t id = 0;
  std::string owner;
  std::string name;
};

// The owner the request names ("sid"), else the caller; none when the
// caller may not reach that owner's areas.
std::optional<std::string> OwnerOf(Call& call) {
  const std::string own = UpperAscii(call.engine.AccountSid(call.session->account));
  std::optional<std::string> sid = Query(call.request, "sid");
  if (!sid || sid->empty()) return own;
  std::string owner = UpperAscii(*sid);
  if (owner != own && !call.session->administrator) return std::nullopt;
  return owner;
}

bool Reaches(Call& call, const Area& area) {
  return call.session->administrator || area.owner == UpperAscii(call.engine.AccountSid(call.session->account));
}

std::optional<Area> ReadArea(Statement& s) {
  if (!s.Step()) return std::nullopt;
  return Area{s.Int(0), s.Text(1), s.Text(2)};
}

// The area the request names: "?id=N" (and, given, its owner "sid"), or
// the name after the prefix for the owner of OwnerOf.
std::optional<Area> Addressed(Call& call, sqlite3* db) {
  const std::string& path = call.request.path;
  if (path.size() > std::string_view(kAreaPrefix).size()) {
    std::optional<std::string> owner = OwnerOf(call);
    if (!owner) return std::nullopt;
    Statement s(db, "SELECT id, owner, name FROM user_areas WHERE repository = ? AND owner = ? AND name = ?");
    s.Bind(1, call.session->repository).Bind(2, *owner).Bind(3, path.substr(std::string_view(kAreaPrefix).size()));
    return ReadArea(s);
  }
  std::optional<std::string> id = Query(call.request, "id");
  std::optional<int64_t> number = id ? Number(*id) : std::nullopt;
  if (!number) return std::nullopt;
  Statement s(db, "SELECT id, owner, name FROM user_areas WHERE repository = ? AND id = ?");
  s.Bind(1, call.session->repository).Bind(2, *number);
  std::optional<Area> area = ReadArea(s);
  if (!area || !Reaches(call, *area)) return std::nullopt;
  if (std::optional<std::string> sid = Query(call.request, "sid"); sid && !sid->empty() && UpperAscii(*sid) != area->owner)
    return std::nullopt;
  return area;
}

PropVal AreaElement(const Area& area) {
  PropVal e = Element(L"HV:userarea");
  e.AddProperty(Int32Property(L"HV:id", static_cast<int32_t>(area.id)));
  e.AddProperty(TextProperty(L"HV:name", area.name));
  return e;
}

Reply NotFound() { return Reply::Error(404, kAreaNotFound); }
Reply BadRequest() { return Reply::Error(400, codes::kInvalidOperation); }

Reply GetAreas(Call& call) {
  if (call.request.path.size() > std::string_view(kAreaPrefix).size() || Query(call.request, "id")) {
    return call.engine.store().WithDatabase([&](sqlite3* db) {
      std::optional<Area> area = Addressed(call, db);
      if (!area) return NotFound();
      return Reply::Xml(200, XmlDocument(AreaElement(*area)));
    });
  }
  std::optional<std::string> sid = Query(call.request, "sid");
  const bool everyone = (!sid || sid->empty()) && call.session->administrator;
  std::optional<std::string> owner = OwnerOf(call);
  if (!owner) return Reply::Error(403, codes::kAccessDenied);
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    PropVal list = Element(L"HV:col");
    Statement s(db, everyone ? "SELECT id, owner, name FROM user_areas WHERE repository = ? ORDER BY id"
                             : "SELECT id, owner, name FROM user_areas WHERE repository = ? AND owner = ? ORDER BY id");
    s.Bind(1, call.session->repository);
    if (!everyone) s.Bind(2, *owner);
    while (std::optional<Area> area = ReadArea(s)) list.AddChild(AreaElement(*area));
    return Reply::Xml(200, XmlDocument(list));
  });
}

// The entry ids of a text of decimal numbers separated by spaces.
std::optional<std::vector<int64_t>> IdsOf(const PropVal* record) {
  std::vector<int64_t> out;
  if (record == nullptr) return out;
  std::optional<std::string> text = TextOf(record);
  if (!text) return std::nullopt;
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find(' ', at);
    if (end == std::string::npos) end = text->size();
    if (end > at) {
      std::optional<int64_t> id = Number(text->substr(at, end - at));
      if (!id || out.size() >= kMaxIds) return std::nullopt;
      out.push_back(*id);
    }
    at = end + 1;
  }
  return out;
}

Reply PostArea(Call& call) {
  if (!call.xml || call.xml->id != kIdUserArea) return BadRequest();
  const PropVal* op = Child(call.xml.get(), kIdOp);
  std::optional<std::vector<int64_t>> added = IdsOf(Child(op, kIdAdd)), removed = IdsOf(Child(op, kIdRemove));
  if (!added || !removed) return BadRequest();
  const bool byName = call.request.path.size() > std::string_view(kAreaPrefix).size();
  const Trustee who = CallerOf(call);
  return call.engine.store().WithDatabase([&](sqlite3* db) -> Reply {
    Transaction change(db);
    std::optional<Area> area = Addressed(call, db);
    if (area && byName) {
      std::optional<std::string_view> overwrite = call.request.Header("Overwrite");
      if (overwrite && !overwrite->empty() && (overwrite->front() == 'F' || overwrite->front() == 'f'))
        return Reply::Error(412, kAlreadyExists);
    }
    if (!area) {
      if (!byName) return NotFound();
      std::optional<std::string> owner = OwnerOf(call);
      if (!owner) return Reply::Error(403, codes::kAccessDenied);
      area = Area{0, *owner, call.request.path.substr(std::string_view(kAreaPrefix).size())};
    }
    if (std::optional<std::string> name = TextOf(Child(call.xml.get(), kIdName)); name && !name->empty())
      area->name = *name;
    if (area->name.empty() || area->name.size() > kMaxName) return Reply::Error(400, 0xC004233B);
    Statement namesake(db, "SELECT id FROM user_areas WHERE repository = ? AND owner = ? AND name = ? AND id <> ?");
    namesake.Bind(1, call.session->repository).Bind(2, area->owner).Bind(3, area->name).Bind(4, area->id);
    if (namesake.Step()) return Reply::Error(412, kAlreadyExists);
    if (area->id == 0) {
      Statement s(db, "INSERT INTO user_areas(repository, owner, name) VALUES(?, ?, ?)");
      s.Bind(1, call.session->repository).Bind(2, area->owner).Bind(3, area->name).Step();
      area->id = sqlite3_last_insert_rowid(db);
    } else {
      Statement s(db, "UPDATE user_areas SET name = ? WHERE id = ?");
      s.Bind(1, area->name).Bind(2, area->id).Step();
    }
    for (int64_t entry : *added) {
      Statement known(db, "SELECT 1 FROM entries WHERE id = ? AND repository = ?");
      known.Bind(1, entry).Bind(2, call.session->repository);
      // An entry the caller may not browse is one it does not know of.
      if (!known.Step() || (EntryRightsOf(db, entry, who) & rights::kBrowse) == 0)
        return Reply::Error(404, codes::kEntryNotFound);
      Statement s(db, "INSERT OR IGNORE INTO user_area_entries(area, entry) VALUES(?, ?)");
      s.Bind(1, area->id).Bind(2, entry).Step();
    }
    for (int64_t entry : *removed) {
      Statement s(db, "DELETE FROM user_area_entries WHERE area = ? AND entry = ?");
      s.Bind(1, area->id).Bind(2, entry).Step();
    }
    change.Commit();
    Reply ok = Reply::Xml(200, XmlDocument(AreaElement(*area)));
    ok.Set("X-HV-ID", std::to_string(area->id));
    return ok;
  });
}

Reply DeleteArea(Call& call) {
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    std::optional<Area> area = Addressed(call, db);
    if (!area) return NotFound();
    Transaction change(db);
    Statement s(db, "DELETE FROM user_areas WHERE id = ?");
    s.Bind(1, area->id).Step();
    change.Commit();
    return Reply();
  });
}

// The area's entries as a listing, in the order they were added, within
// the body's window.
Reply ListArea(Call& call) {
  if (!call.xml || call.xml->id != kIdBrowse) return BadRequest();
  repoclient::wireformat::RowWindow window;
  if (std::optional<std::string> text = TextOf(Child(call.xml.get(), kIdWindow))) {
    std::optional<repoclient::wireformat::RowWindow> parsed = repoclient::wireformat::ParseInclusiveWindow(*text);
    if (!parsed) return BadRequest();
    window = *parsed;
  }
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    std::optional<Area> area = Addressed(call, db);
    if (!area) return NotFound();
    Statement s(db,
                "SELECT u.entry FROM user_area_entries u JOIN entries e ON e.id = u.entry "
                "WHERE u.area = ? ORDER BY u.rowid");
    s.Bind(1, area->id);
    // Only what the caller may browse is shown.
    const Trustee who = CallerOf(call);
    std::vector<int64_t> listed, all;
    while (s.Step()) listed.push_back(s.Int(0));
    for (int64_t entry : listed)
      if ((EntryRightsOf(db, entry, who) & rights::kBrowse) != 0) all.push_back(entry);
    const size_t from = std::min<size_t>(static_cast<size_t>(window.first), all.size());
    const size_t to = window.count < 0 ? all.size() : std::min<size_t>(all.size(), from + window.count);
    std::vector<int64_t> ids(all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to));
    Reply r;
    r.Set("Content-Type", "application/vnd.halvorn.lst");
    r.body = EntryRowsBody(db, call.session->repository, Child(call.xml.get(), kIdColumns), ids, {},
                           static_cast<uint32_t>(all.size()));
    return r;
  });
}

}  // namespace

LOCALENGINE_HANDLERS(user_areas) {
  router.Add("GET", "/+HV/uarea", Access::kSession, GetAreas);
  router.AddPrefix("GET", kAreaPrefix, Needs().NoEntryRights(), GetAreas);
  router.Add("POST", "/+HV/uarea", Access::kSession, PostArea);
  router.AddPrefix("POST", kAreaPrefix, Needs().NoEntryRights(), PostArea);
  router.Add("DELETE", "/+HV/uarea", Access::kSession, DeleteArea);
  router.AddPrefix("DELETE", kAreaPrefix, Needs().NoEntryRights(), DeleteArea);
  router.Add("XREPORT", "/+HV/uarea", Access::kSession, ListArea);
}

}  // namespace localengine
