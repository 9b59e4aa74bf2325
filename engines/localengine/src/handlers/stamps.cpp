// The repository's stamps: named one-bit bitmaps (device-independent
// bitmaps without their file header) that stamp annotations name by id.
//
//   GET /+HV/stamp?id=<id>                 one stamp: "HV:publicstamp" or
//                                          "HV:personalstamp" with "HV:id",
//                                          "HV:name", "HV:stampdata" (and a
//                                          personal one's "HV:stampownersid")
//   GET /+HV/stamp/public|personal/<name>  the same by name
//   PUT /+HV/stamp/public|personal/<name>  a new stamp of that name (the
//                                          body's "HV:stampdata"); answered
//                                          like a GET
//
// A personal stamp is its owner's: other accounts neither see nor name it.
// Public stamps are made by administrators.  The bitmap must say one bit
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
Reply StampReply(Statement& s) {
  const bool isPublic = s.Int(1) != 0;
  PropVal root = Element(isPublic ? L"HV:publicstamp" : L"HV:personalstamp");
  root.AddProperty(Int32Property(L"HV:id", static_cast<int32_t>(s.Int(0))));
  root.AddProperty(TextProperty(L"HV:name", s.Text(3)));
  root.AddProperty(StampData(s.Blob(4)));
  if (!isPublic) root.AddProperty(TextProperty(L"HV:stampownersid", s.Text(2)));
  return Reply::Xml(200, XmlDocument(root));
}

constexpr const char* kSelect = "SELECT id, public, owner, name, data FROM stamps WHERE repository = ? ";

// "/+HV/stamp/public/<name>" -> (public, name); none for another path.
std::optional<std::pair<bool, std::string>> NamedStamp(const std::string& path) {
  std::vector<std::string> segments = PathSegments(path);
  if (segments.size() != 4 || (segments[2] != "public" && segments[2] != "personal")) return std::nullopt;
  return std::make_pair(segments[2] == "public", segments[3]);
}

Reply GetStamp(Call& call) {
  LockCaller caller(call);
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

Reply PutStamp(Call& call) {
  std::optional<std::pair<bool, std::string>> named = NamedStamp(call.request.path);
  if (!named) return Reply::Error(400, codes::kInvalidOperation);
  const std::wstring name = Wide(named->second);
  if (name.empty() || name.size() > 63) return Reply::Error(400, codes::kOutOfRange);
  if (named->first && !call.session->administrator) return Reply::Error(403, codes::kAccessDenied);
  const PropVal* root = call.xml.get();
  const ULONG wanted = named->first ? 210058 : 210057;  // HV:publicstamp, HV:personalstamp
  if (root == nullptr || root->id != wanted) return Reply::Error(400, codes::kInvalidOperation);
  size_t at = 0;
  if (!root->FindProperty(kIdStampData, &at)) return Reply::Error(400, codes::kInvalidOperation);
  const VARIANT& v = (*root->properties)[at].value;
  if (v.vt != (VT_ARRAY | VT_UI1) || v.parray == nullptr) return Reply::Error(400, codes::kInvalidOperation);
  const char* bytes = static_cast<const char*>(v.parray->pvData);
  const std::string data(bytes, v.parray->rgsabound[0].cElements);
  if (data.size() < 16 || data[14] != 1 || data[15] != 0) return Reply::Error(400, codes::kInvalidOperation);
  LockCaller caller(call);
  return call.engine.store().WithDatabase([&](sqlite3* db) -> Reply {
    const std::string owner = named->first ? std::string() : caller.sid;
    Transaction t(db);
    Statement insert(db, "INSERT OR IGNORE INTO stamps(repository, public, owner, name, data) VALUES(?, ?, ?, ?, ?)");
    insert.Bind(1, call.session->repository).Bind(2, static_cast<int64_t>(named->first)).Bind(3, owner);
    insert.Bind(4, named->second).BindBlob(5, data).Step();
    if (sqlite3_changes(db) == 0) return Reply::Error(412, codes::kInvalidOperation);
    Statement s(db, std::string(kSelect) + "AND id = ?");
    s.Bind(1, call.session->repository).Bind(2, sqlite3_last_insert_rowid(db));
    s.Step();
    Reply reply = StampReply(s);
    t.Commit();
    return reply;
  });
}

}  // namespace

LOCALENGINE_HANDLERS(stamps) {
  router.AddPrefix("GET", "/+HV/stamp", Needs().NoEntryRights(), GetStamp);
  router.AddPrefix("PUT", "/+HV/stamp", Needs().NoEntryRights(), PutStamp);
}

}  // namespace localengine
