// The repository's stamps: named one-bit bitmaps (device-independent
// bitmaps without their file header) that stamp annotations name by id.
//
//   GET /+HV/stamp?id=<id>                 one stamp: "HV:publicstamp" or
//                                          "HV:personalstamp" with "HV:id",
//                                          "HV:name", "HV:stampdata" (and a
//                                          personal one's "HV:stampownersid")
//   GET /+HV/stamp/public|personal/<name>  the same by name
//   GET /+HV/stamp/public|personal         "HV:col" of the public stamps,
//                                          or of the caller's personal ones
//   PUT /+HV/stamp/public|personal/<name>  a new stamp of that name (the
//                                          body's "HV:stampdata"); answered
//                                          like a GET
//   PUT /+HV/stamp?id=<id>                 a new name ("HV:name") or bitmap
//                                          of a stamp; answered like a GET
//   DELETE /+HV/stamp?id=<id>              the stamp removed (annotations
//                                          that name it keep their copy)
//
// A personal stamp is its owner's: other accounts neither see nor name it.
// Public stamps are made, changed and removed by administrators.  The bitmap must say one bit
// per pixel (at byte 14); a name is 1 to 63 characters.
//
// Thread safety: each request is one store step under the store's lock.
#include <sqlite3.h>

#include <optional>
#include <string>

#include "../reply_trees.h"
#include "../request_parts.h"
#include "../request_values.h"
#include "../sqlite_statement.h"
#include "entry_locks.h"
#include "localengine/engine.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "oleauto.h"

namespace localengine {
namespace {

using repoclient::PropVal;

constexpr ULONG kIdName = 10001, kIdStampData = 100730;
constexpr uint32_t kAlreadyExists = 0xC004232A;  // "Object already exists."

PropVal StampData(const std::string& bytes) {
  PropVal p = Element(L"HV:stampdata");
  p.value.vt = VT_ARRAY | VT_UI1;
  p.value.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  if (p.value.parray == nullptr) throw std::bad_alloc();
  void* data = nullptr;
  SafeArrayAccessData(p.value.parray, &data);
  std::copy(bytes.begin(), bytes.end(), static_cast<char*>(data));
  SafeArrayUnaccessData(p.value.parray);
  return p;
}

// The reply of the stamp the statement's row holds (id, public, owner,
// name, data).
PropVal StampElement(Statement& s) {
  const bool isPublic = s.Int(1) != 0;
  PropVal root = Element(isPublic ? L"HV:publicstamp" : L"HV:personalstamp");
  root.AddProperty(Int32Property(L"HV:id", static_cast<int32_t>(s.Int(0))));
  root.AddProperty(TextProperty(L"HV:name", s.Text(3)));
  root.AddProperty(StampData(s.Blob(4)));
  if (!isPublic) root.AddProperty(TextProperty(L"HV:stampownersid", s.Text(2)));
  return root;
}

Reply StampReply(Statement& s) { return Reply::Xml(200, XmlDocument(StampElement(s))); }

constexpr const char* kSelect = "SELECT id, public, owner, name, data FROM stamps WHERE repository = ? ";

// "/+HV/stamp/public/<name>" -> (public, name); none for another path.
std::optional<std::pair<bool, std::string>> NamedStamp(const std::string& path) {
  std::vector<std::string> segments = PathSegments(path);
  if (segments.size() != 4 || (segments[2] != "public" && segments[2] != "personal")) return std::nullopt;
  return std::make_pair(segments[2] == "public", segments[3]);
}

// "/+HV/stamp/public" -> public; none for another path.
std::optional<bool> StampList(const std::string& path) {
  std::vector<std::string> segments = PathSegments(path);
  if (segments.size() != 3 || (segments[2] != "public" && segments[2] != "personal")) return std::nullopt;
  return segments[2] == "public";
}

// The bitmap of a request body: a byte array that says one bit per pixel;
// none when the body has no "HV:stampdata", false when it is not such a
// bitmap.
std::optional<std::optional<std::string>> BitmapOf(const PropVal& root) {
  size_t at = 0;
  if (!root.FindProperty(kIdStampData, &at)) return std::optional<std::string>();
  const VARIANT& v = (*root.properties)[at].value;
  if (v.vt != (VT_ARRAY | VT_UI1) || v.parray == nullptr || SafeArrayGetDim(v.parray) != 1) return std::nullopt;
  const char* bytes = static_cast<const char*>(v.parray->pvData);
  std::string data(bytes, v.parray->rgsabound[0].cElements);
  if (data.size() < 16 || data[14] != 1 || data[15] != 0) return std::nullopt;
  return std::optional<std::string>(std::move(data));
}

std::optional<std::string> NameOf(const PropVal& root) {
  size_t at = 0;
  if (!root.FindProperty(kIdName, &at)) return std::nullopt;
  const VARIANT& v = (*root.properties)[at].value;
  if (v.vt != VT_BSTR || v.bstrVal == nullptr) return std::string();
  return Utf8(std::wstring(v.bstrVal, SysStringLen(v.bstrVal)));
}

bool GoodName(const std::string& utf8) {
  const std::wstring name = Wide(utf8);
  return !name.empty() && name.size() <= 63;
}

Reply ListStamps(Call& call, bool isPublic, const std::string& sid) {
  return call.engine.store().WithDatabase([&](sqlite3* db) -> Reply {
    Statement s(db, std::string(kSelect) + "AND public = ? AND owner = ? ORDER BY name");
    s.Bind(1, call.session->repository).Bind(2, static_cast<int64_t>(isPublic)).Bind(3, isPublic ? std::string() : sid);
    PropVal col = Element(L"HV:col");
    while (s.Step()) col.AddChild(StampElement(s));
    return Reply::Xml(200, XmlDocument(col));
  });
}

Reply GetStamp(Call& call) {
  LockCaller caller(call);
  if (std::optional<bool> list = StampList(call.request.path)) return ListStamps(call, *list, caller.sid);
  return call.engine.store().WithDatabase([&](sqlite3* db) -> Reply {
    std::optional<Statement> s;
    if (std::optional<std::pair<bool, std::string>> named = NamedStamp(call.request.path)) {
      s.emplace(db, std::string(kSelect) + "AND public = ? AND owner = ? AND name = ?");
      s->Bind(1, call.session->repository).Bind(2, static_cast<int64_t>(named->first));
      s->Bind(3, named->first ? std::string() : caller.sid).Bind(4, named->second);
    } else {
      std::optional<int64_t> id = Number(Query(call.request, "id").value_or(""));
      if (!id) return Reply::Error(400, codes::kInvalidOperation);
      s.emplace(db, std::string(kSelect) + "AND id = ? AND (public = 1 OR owner = ?)");
      s->Bind(1, call.session->repository).Bind(2, *id).Bind(3, caller.sid);
    }
    if (!s->Step()) return Reply::Error(404, codes::kEntryNotFound);
    return StampReply(*s);
  });
}

// The stamp `id` the caller may change: 404 for one it may not see, 403
// for a public one and a caller who is no administrator.
std::optional<Reply> ChangeRefusal(Call& call, sqlite3* db, int64_t id, const std::string& sid) {
  Statement s(db, std::string(kSelect) + "AND id = ? AND (public = 1 OR owner = ?)");
  s.Bind(1, call.session->repository).Bind(2, id).Bind(3, sid);
  if (!s.Step()) return Reply::Error(404, codes::kEntryNotFound);
  if (s.Int(1) != 0 && !call.session->administrator) return Reply::Error(403, codes::kAccessDenied);
  return std::nullopt;
}

Reply ChangeStamp(Call& call, int64_t id) {
  const PropVal* root = call.xml.get();
  if (root == nullptr || (root->id != 210058 && root->id != 210057)) return Reply::Error(400, codes::kInvalidOperation);
  std::optional<std::optional<std::string>> data = BitmapOf(*root);
  std::optional<std::string> name = NameOf(*root);
  if (!data || (name && !GoodName(*name))) return Reply::Error(400, codes::kInvalidOperation);
  LockCaller caller(call);
  return call.engine.store().WithDatabase([&](sqlite3* db) -> Reply {
    if (std::optional<Reply> refused = ChangeRefusal(call, db, id, caller.sid)) return std::move(*refused);
    Transaction t(db);
    if (name) {
      Statement u(db, "UPDATE OR IGNORE stamps SET name = ? WHERE id = ?");
      u.Bind(1, *name).Bind(2, id).Step();
      if (sqlite3_changes(db) == 0) return Reply::Error(412, kAlreadyExists);
    }
    if (*data) {
      Statement u(db, "UPDATE stamps SET data = ? WHERE id = ?");
      u.BindBlob(1, **data).Bind(2, id).Step();
    }
    Statement s(db, std::string(kSelect) + "AND id = ?");
    s.Bind(1, call.session->repository).Bind(2, id);
    s.Step();
    Reply reply = StampReply(s);
    t.Commit();
    return reply;
  });
}

Reply PutStamp(Call& call) {
  if (std::optional<int64_t> id = Number(Query(call.request, "id").value_or(""))) return ChangeStamp(call, *id);
  std::optional<std::pair<bool, std::string>> named = NamedStamp(call.request.path);
  if (!named) return Reply::Error(400, codes::kInvalidOperation);
  if (!GoodName(named->second)) return Reply::Error(400, codes::kOutOfRange);
  if (named->first && !call.session->administrator) return Reply::Error(403, codes::kAccessDenied);
  const PropVal* root = call.xml.get();
  const ULONG wanted = named->first ? 210058 : 210057;  // HV:publicstamp, HV:personalstamp
  if (root == nullptr || root->id != wanted) return Reply::Error(400, codes::kInvalidOperation);
  std::optional<std::optional<std::string>> data = BitmapOf(*root);
  if (!data || !*data) return Reply::Error(400, codes::kInvalidOperation);
  LockCaller caller(call);
  return call.engine.store().WithDatabase([&](sqlite3* db) -> Reply {
    const std::string owner = named->first ? std::string() : caller.sid;
    Transaction t(db);
    Statement insert(db, "INSERT OR IGNORE INTO stamps(repository, public, owner, name, data) VALUES(?, ?, ?, ?, ?)");
    insert.Bind(1, call.session->repository).Bind(2, static_cast<int64_t>(named->first)).Bind(3, owner);
    insert.Bind(4, named->second).BindBlob(5, **data).Step();
    if (sqlite3_changes(db) == 0) return Reply::Error(412, kAlreadyExists);
    Statement s(db, std::string(kSelect) + "AND id = ?");
    s.Bind(1, call.session->repository).Bind(2, sqlite3_last_insert_rowid(db));
    s.Step();
    Reply reply = StampReply(s);
    t.Commit();
    return reply;
  });
}

Reply DeleteStamp(Call& call) {
  std::optional<int64_t> id = Number(Query(call.request, "id").value_or(""));
  if (!id) return Reply::Error(400, codes::kInvalidOperation);
  LockCaller caller(call);
  return call.engine.store().WithDatabase([&](sqlite3* db) -> Reply {
    if (std::optional<Reply> refused = ChangeRefusal(call, db, *id, caller.sid)) return std::move(*refused);
    Statement d(db, "DELETE FROM stamps WHERE id = ?");
    d.Bind(1, *id).Step();
    return Reply();
  });
}

}  // namespace

LOCALENGINE_HANDLERS(stamps) {
  router.AddPrefix("GET", "/+HV/stamp", Needs().NoEntryRights(), GetStamp);
  router.AddPrefix("PUT", "/+HV/stamp", Needs().NoEntryRights(), PutStamp);
  router.AddPrefix("DELETE", "/+HV/stamp", Needs().NoEntryRights(), DeleteStamp);
}

}  // namespace localengine
