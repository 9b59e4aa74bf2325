// The tags of each repository and their assignments to entries.
//
//   GET /hv/+HV/tag               the list (HV:col of HV:tag); "id=auth" the
//                                 tags the caller may assign (all of them:
//                                 the engine keeps no tag rights)
//   GET /hv/+HV/tag?id=N          one tag by id; /hv/+HV/tag/<name> by name
//   PUT /hv/+HV/tag/<name>        creates the tag (with "Overwrite" F a
//                                 taken name is refused with "Object already
//                                 exists."), or changes the tag of that name
//   PUT /hv/+HV/tag?id=N          changes name, description, secure flag
//   DELETE /hv/+HV/tag?id=N|/<name>  removes the tag and its assignments
//   GET <entry>?tagid=all         the entry's assignments (HV:tags of
//                                 HV:tagapp: HV:tag and HV:comment)
//   PUT <entry>?tagid=N           assigns tag N with the HV:comment of the
//                                 HV:tagapp body (or changes its note)
//   DELETE <entry>?tagid=N        removes the assignment
//
// The secure mark of a tag is never taken off again.  Changes of an entry's
// assignments meet the locks others hold on it as every change of its
// properties does (entry_locks.h: kPropertyTests).
//
// Thread safety: the tables are read and written under the store's lock.
#include <sqlite3.h>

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

namespace localengine {
namespace {

using repoclient::PropVal;

constexpr uint32_t kAlreadyExists = 0xC004232A;  // "Object already exists."
constexpr ULONG kIdName = 10001, kIdDescrip = 100036, kIdSecure = 100214, kIdComment = 100743;
constexpr const char* kTagPrefix = "/+HV/tag/";

struct Tag {
  int64_t id = 0;
  std::string name;
  std::string description;
  bool secure = false;
};


std::optional<Tag> ReadOne(Statement& s) {
  if (!s.Step()) return std::nullopt;
  return Tag{s.Int(0), s.Text(1), s.Text(2), s.Int(3) != 0};
}

std::optional<Tag> TagById(sqlite3* db, int64_t repository, int64_t id) {
  Statement s(db, "SELECT id, name, description, secure FROM tags WHERE repository = ? AND id = ?");
  s.Bind(1, repository).Bind(2, id);
  return ReadOne(s);
}

std::optional<Tag> TagByName(sqlite3* db, int64_t repository, const std::string& name) {
  Statement s(db, "SELECT id, name, description, secure FROM tags WHERE repository = ? AND name = ?");
  s.Bind(1, repository).Bind(2, name);
  return ReadOne(s);
}

// The tag element of replies: id and name as attributes, the rest as
// children, so that a client can make the tag object from it alone.
PropVal TagElement(const Tag& tag) {
  PropVal e = Element(L"HV:tag");
  e.AddProperty(Int32Property(L"HV:id", static_cast<int32_t>(tag.id)));
  e.AddProperty(TextProperty(L"HV:name", tag.name));
  e.AddChild(TextProperty(L"HV:descrip", tag.description));
  e.AddChild(BoolProperty(L"HV:secure", tag.secure));
  return e;
}

template <class Body>
auto InRepository(Call& call, Body&& body) {
  return call.engine.store().WithDatabase([&](sqlite3* db) { return body(db, call.session->repository); });
}

Reply NotFound() { return Reply::Error(404, codes::kEntryNotFound); }
Reply BadRequest() { return Reply::Error(400, codes::kInvalidOperation); }

// The tag a "/+HV/tag" request names: "?id=N" or the segment after it.
std::optional<Tag> Addressed(Call& call, sqlite3* db, int64_t repository) {
  const std::string& path = call.request.path;
  if (path.size() > std::string_view(kTagPrefix).size())
    return TagByName(db, repository, path.substr(std::string_view(kTagPrefix).size()));
  std::optional<std::string> id = Query(call.request, "id");
  std::optional<int64_t> number = id ? Number(*id) : std::nullopt;
  if (!number) return std::nullopt;
  return TagById(db, repository, *number);
}

Reply ListTags(Call& call) {
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    PropVal list = Element(L"HV:col");
    Statement s(db, "SELECT id, name, description, secure FROM tags WHERE repository = ? ORDER BY name");
    s.Bind(1, repository);
    while (std::optional<Tag> tag = ReadOne(s)) list.AddChild(TagElement(*tag));
    return Reply::Xml(200, XmlDocument(list));
  });
}

Reply GetTag(Call& call) {
  std::optional<std::string> id = Query(call.request, "id");
  if (call.request.path.size() <= std::string_view(kTagPrefix).size() && (!id || *id == "auth")) return ListTags(call);
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    std::optional<Tag> tag = Addressed(call, db, repository);
    if (!tag) return NotFound();
    return Reply::Xml(200, XmlDocument(TagElement(*tag)));
  });
}

Reply PutTag(Call& call) {
  if (!call.xml || call.xml->id != Element(L"HV:tag").id) return BadRequest();
  const PropVal* body = call.xml.get();
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    Transaction change(db);
    std::optional<Tag> tag = Addressed(call, db, repository);
    const bool byName = call.request.path.size() > std::string_view(kTagPrefix).size();
    if (tag && byName) {
      std::optional<std::string_view> overwrite = call.request.Header("Overwrite");
      if (overwrite && !overwrite->empty() && (overwrite->front() == 'F' || overwrite->front() == 'f'))
        return Reply::Error(412, kAlreadyExists);
    }
    if (!tag && !byName) return NotFound();
    Tag updated = tag ? *tag : Tag{0, call.request.path.substr(std::string_view(kTagPrefix).size()), "", false};
    if (std::optional<std::string> name = TextOf(Child(body, kIdName)); name && !name->empty()) updated.name = *name;
    if (std::optional<std::string> text = TextOf(Child(body, kIdDescrip))) updated.description = *text;
    if (const PropVal* secure = Child(body, kIdSecure)) {
      bool on = secure->value.vt == VT_BOOL ? secure->value.boolVal != VARIANT_FALSE : IntegerOf(secure).value_or(0) != 0;
      if (updated.secure && !on) return Reply::Error(403, codes::kAccessDenied);
      updated.secure = on;
    }
    if (updated.name.empty()) return BadRequest();
    std::optional<Tag> namesake = TagByName(db, repository, updated.name);
    if (namesake && namesake->id != updated.id) return Reply::Error(412, kAlreadyExists);
    if (tag) {
      Statement s(db, "UPDATE tags SET name = ?, description = ?, secure = ? WHERE id = ?");
      s.Bind(1, updated.name).Bind(2, updated.description).Bind(3, int64_t{updated.secure}).Bind(4, updated.id).Step();
    } else {
      Statement s(db, "INSERT INTO tags(repository, name, description, secure) VALUES(?, ?, ?, ?)");
      s.Bind(1, repository).Bind(2, updated.name).Bind(3, updated.description).Bind(4, int64_t{updated.secure}).Step();
      updated.id = sqlite3_last_insert_rowid(db);
    }
    change.Commit();
    Reply ok;
    ok.Set("X-HV-ID", std::to_string(updated.id));
    return ok;
  });
}

Reply DeleteTag(Call& call) {
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    std::optional<Tag> tag = Addressed(call, db, repository);
    if (!tag) return NotFound();
    Transaction change(db);
    Statement s(db, "DELETE FROM tags WHERE id = ?");
    s.Bind(1, tag->id).Step();
    change.Commit();
    return Reply();
  });
}

// ---- assignments ----

bool NamesTag(const Request& request, const PropVal*) { return Query(request, "tagid").has_value(); }

Reply GetAssignments(Call& call) {
  if (Query(call.request, "tagid") != "all") return BadRequest();
  return InRepository(call, [&](sqlite3* db, int64_t repository) {
    std::optional<int64_t> entry = ResolveEntryId(db, repository, call.request.path);
    if (!entry) return NotFound();
    PropVal list = Element(L"HV:tags");
    Statement s(db,
                "SELECT t.id, t.name, t.description, t.secure, a.comment FROM tag_assignments a "
                "JOIN tags t ON t.id = a.tag WHERE a.entry = ? ORDER BY t.name");
    s.Bind(1, *entry);
    while (s.Step()) {
      PropVal assignment = Element(L"HV:tagapp");
      assignment.AddChild(TagElement(Tag{s.Int(0), s.Text(1), s.Text(2), s.Int(3) != 0}));
      assignment.AddChild(TextProperty(L"HV:comment", s.Text(4)));
      list.AddChild(assignment);
    }
    return Reply::Xml(200, XmlDocument(list));
  });
}

// Runs `change(db, entry, tag)` on the assignment the request names, in
// one step with finding it and testing the locks others hold on the entry
// (as every change of its properties: entry_locks.h); the refusal else.
template <class Change>
Reply ChangeAssignment(Call& call, Change&& change) {
  std::optional<std::string> id = Query(call.request, "tagid");
  std::optional<int64_t> number = id ? Number(*id) : std::nullopt;
  if (!number) return BadRequest();
  LockCaller caller(call);
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> Reply {
    std::optional<int64_t> entry = ResolveEntryId(db, repository, call.request.path);
    if (!entry || !TagById(db, repository, *number)) return NotFound();
    if (std::optional<Reply> refused = LockRefusal(caller, db, *entry, kPropertyTests)) return std::move(*refused);
    if (std::optional<Reply> frozen = FreezeRefusal(db, *entry)) return std::move(*frozen);
    return change(db, *entry, *number);
  });
}

Reply PutAssignment(Call& call) {
  return ChangeAssignment(call, [&](sqlite3* db, int64_t entry, int64_t tag) {
    if (!call.xml || call.xml->id != Element(L"HV:tagapp").id) return BadRequest();
    std::string comment = TextOf(Child(call.xml.get(), kIdComment)).value_or("");
    Transaction change(db);
    Statement s(db,
                "INSERT INTO tag_assignments(entry, tag, comment) VALUES(?, ?, ?) "
                "ON CONFLICT(entry, tag) DO UPDATE SET comment = excluded.comment");
    s.Bind(1, entry).Bind(2, tag).Bind(3, comment).Step();
    change.Commit();
    return Reply();
  });
}

Reply DeleteAssignment(Call& call) {
  return ChangeAssignment(call, [&](sqlite3* db, int64_t entry, int64_t tag) {
    Transaction change(db);
    Statement s(db, "DELETE FROM tag_assignments WHERE entry = ? AND tag = ?");
    s.Bind(1, entry).Bind(2, tag).Step();
    change.Commit();
    return Reply();
  });
}

}  // namespace

LOCALENGINE_HANDLERS(tags) {
  router.Add("GET", "/+HV/tag", Needs().NoEntryRights(), GetTag);
  router.AddPrefix("GET", kTagPrefix, Needs().NoEntryRights(), GetTag);
  router.Add("PUT", "/+HV/tag", Access::kAdministrator, PutTag);
  router.AddPrefix("PUT", kTagPrefix, Access::kAdministrator, PutTag);
  router.Add("DELETE", "/+HV/tag", Access::kAdministrator, DeleteTag);
  router.AddPrefix("DELETE", kTagPrefix, Access::kAdministrator, DeleteTag);
  router.AddPrefixWhen("GET", "/", Needs().Entry(rights::kRead), NamesTag, GetAssignments);
  router.AddPrefixWhen("PUT", "/", Needs().Entry(rights::kWriteProperties), NamesTag, PutAssignment);
  router.AddPrefixWhen("DELETE", "/", Needs().Entry(rights::kWriteProperties), NamesTag, DeleteAssignment);
}

}  // namespace localengine
