// The files of attachment annotations (kind 9), kept in the content store
// apart from the annotation's values:
//
//   GET <document>?pgid=<key>&ann=<id>&l=1   the file, with the
//                                 annotation's MIME type (else
//                                 "application/octet-stream")
//   PUT <document>?pgid=<key>&ann=<id>&l=1   a new file for the annotation,
//                                 streamed into the content store; its size
//                                 becomes the annotation's "HV:size".  With
//                                 ann=0 a new attachment annotation is made
//                                 (its values follow with the page's next
//                                 update).  The reply's "X-HV-ID" names the
//                                 annotation.
//
// The file goes with its annotation; a copied page's attachments share
// their originals' files.  Reading needs the read and see-annotations
// rights on the document, writing the right to annotate it, the lock tests
// of a content change (entry_locks.h: kContentTests) and, for a protected
// attachment, its creator or an administrator.  An annotation of another
// kind, or one the page does not have, is refused (nothing changes).
//
// Thread safety: the body is kept in the content store before the change's
// own store step, which is one transaction under the store's lock.
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>

#include "../reply_trees.h"
#include "../request_parts.h"
#include "../request_values.h"
#include "../sqlite_statement.h"
#include "annotations.h"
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
using repoclient::wireformat::AnnotationRecord;
namespace ann = repoclient::wireformat::ann;

constexpr int kDocumentType = -2;
constexpr uint32_t kPortionMissing = 0xC004232B;  // "The requested portion of the document does not exist."

struct Target {
  int64_t document = 0, page = 0, annotation = 0;
  AnnotationRecord values;
};

// The document, page and attachment a request names (annotation 0: none
// yet), or the reply that refuses it.
std::variant<Target, Reply> FindTarget(Call& call, sqlite3* db, int64_t annotation) {
  std::optional<int64_t> document = ResolveEntryId(db, call.session->repository, call.request.path);
  if (!document) return Reply::Error(404, codes::kEntryNotFound);
  Statement s(db, "SELECT p.id FROM pages p JOIN entries e ON e.id = p.entry "
                  "WHERE e.id = ? AND e.type = ? AND p.page_key = ?");
  s.Bind(1, *document).Bind(2, static_cast<int64_t>(kDocumentType)).Bind(3, Query(call.request, "pgid").value_or(""));
  if (!s.Step()) return Reply::Error(404, codes::kEntryNotFound);
  Target target{*document, s.Int(0), annotation, {}};
  if (annotation == 0) return target;
  std::optional<AnnotationRecord> stored = StoredAnnotation(db, target.page, annotation);
  if (!stored) return Reply::Error(404, codes::kEntryNotFound);
  if (stored->type != ann::kAttachment) return Reply::Error(400, codes::kInvalidOperation);
  target.values = std::move(*stored);
  return target;
}

std::optional<int64_t> AnnotationOf(const Request& request) {
  std::optional<int64_t> id = Number(Query(request, "ann").value_or(""));
  if (!id || *id < 0 || *id > INT32_MAX) return std::nullopt;
  return id;
}

// The content type of a file: the annotation's MIME type when it is a
// plain header value (it is the caller's text: a line break in it would
// end the header), else "application/octet-stream".
std::string ContentTypeOf(const AnnotationRecord& r) {
  const std::string type = Utf8(r.mimeType);
  const bool plain = !type.empty() && std::all_of(type.begin(), type.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
  });
  return plain ? type : "application/octet-stream";
}

Reply ReadFile(Call& call) {
  std::optional<int64_t> id = AnnotationOf(call.request);
  if (!id || *id == 0) return Reply::Error(400, codes::kInvalidOperation);
  Store& store = call.engine.store();
  return store.WithDatabase([&](sqlite3* db) -> Reply {
    auto found = FindTarget(call, db, *id);
    if (Reply* refused = std::get_if<Reply>(&found)) return std::move(*refused);
    const Target& target = std::get<Target>(found);
    Statement s(db, "SELECT content FROM attachment_bodies WHERE annotation = ?");
    s.Bind(1, target.annotation);
    if (!s.Step()) return Reply::Error(404, kPortionMissing);
    Reply r;
    r.Set("Content-Type", ContentTypeOf(target.values));
    r.bodyFile = store.ContentPath(static_cast<uint64_t>(s.Int(0)));
    return r;
  });
}

Reply WriteFile(Call& call) {
  std::optional<int64_t> id = AnnotationOf(call.request);
  if (!id) return Reply::Error(400, codes::kInvalidOperation);
  const Request& request = call.request;
  LockCaller caller(call);
  Store& store = call.engine.store();
  auto first = store.WithDatabase([&](sqlite3* db) -> std::variant<Target, Reply> {
    auto found = FindTarget(call, db, *id);
    if (const Target* target = std::get_if<Target>(&found))
      if (std::optional<Reply> refused = LockRefusal(caller, db, target->document, kContentTests))
        return std::move(*refused);
    if (const Target* target = std::get_if<Target>(&found)) if (std::optional<Reply> frozen = FreezeRefusal(db, target->document)) return std::move(*frozen);
    if (const Target* target = std::get_if<Target>(&found))
      if (std::optional<Reply> refused = ProtectedAnnotationRefusal(db, target->page, target->annotation, caller.sid,
                                                                    call.session->administrator))
        return std::move(*refused);
    return found;
  });
  if (Reply* refused = std::get_if<Reply>(&first)) return std::move(*refused);
  const uint64_t length = request.bodyFile.empty() ? request.body.size() : request.bodyLength;
  // Kept before the change's own step: no store step waits for a body.
  const ContentRecord record = request.bodyFile.empty()
                                   ? store.AddContent(call.session->repository, request.body)
                                   : store.AddContentFile(call.session->repository, request.bodyFile, request.bodyDigest);
  return store.WithDatabase([&](sqlite3* db) -> Reply {
    auto found = FindTarget(call, db, *id);
    if (Reply* refused = std::get_if<Reply>(&found)) return std::move(*refused);
    Target& target = std::get<Target>(found);
    if (target.page != std::get<Target>(first).page) return Reply::Error(404, codes::kEntryNotFound);
    if (std::optional<Reply> refused = LockRefusal(caller, db, target.document, kContentTests))
      return std::move(*refused);
    if (std::optional<Reply> frozen = FreezeRefusal(db, target.document)) return std::move(*frozen);
    if (std::optional<Reply> refused =
            ProtectedAnnotationRefusal(db, target.page, target.annotation, caller.sid, call.session->administrator))
      return std::move(*refused);
    Transaction t(db);
    if (target.annotation == 0) {
      target.values = repoclient::wireformat::DefaultAnnotation(ann::kAttachment);
      target.values.size = length;
      target.annotation = AddAnnotation(db, target.page, target.values, caller.sid);
    } else {
      target.values.size = length;
      StoreAnnotationValues(db, target.annotation, target.values);
    }
    Statement s(db, "INSERT INTO attachment_bodies(annotation, content) VALUES(?, ?) "
                    "ON CONFLICT(annotation) DO UPDATE SET content = excluded.content");
    s.Bind(1, target.annotation).Bind(2, static_cast<int64_t>(record.id)).Step();
    t.Commit();
    Reply r;
    r.Set("X-HV-ID", std::to_string(target.annotation));
    return r;
  });
}

bool NamesAttachmentFile(const Request& request, const PropVal*) {
  return Query(request, "pgid") && Query(request, "ann") && !Query(request, "ppart") && !Query(request, "op") &&
         Query(request, "l") == std::optional<std::string>("1");
}

}  // namespace

void CopyAttachmentFiles(sqlite3* db, int64_t from, int64_t to, int64_t before) {
  // The k-th annotation of the source page became the k-th one made on the
  // target page; a copy shares its original's stored file.
  Statement s(db, "INSERT INTO attachment_bodies(annotation, content) SELECT n.id, b.content FROM "
                  "(SELECT id, row_number() OVER (ORDER BY id) AS k FROM annotations WHERE page = ?1) o "
                  "JOIN (SELECT id, row_number() OVER (ORDER BY id) AS k FROM annotations WHERE page = ?2 AND id > ?3) n "
                  "ON n.k = o.k JOIN attachment_bodies b ON b.annotation = o.id");
  s.Bind(1, from).Bind(2, to).Bind(3, before).Step();
}

LOCALENGINE_HANDLERS(attachments) {
  router.AddPrefixWhen("GET", "/", Needs().Entry(rights::kRead | rights::kSeeAnnotations), NamesAttachmentFile, ReadFile);
  router.AddPrefixWhen("PUT", "/", Needs().Entry(rights::kAnnotate), NamesAttachmentFile, WriteFile);
}

}  // namespace localengine
