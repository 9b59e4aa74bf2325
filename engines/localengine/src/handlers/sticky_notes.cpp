// The revisions of sticky notes: a note that keeps its history ("HV:keephist")
// keeps each text a change replaces, with the account that wrote it and
// when, and counts them in its "HV:revisions".
//
//   GET <document>?pgid=<key>&ann=<id>&op=history   "HV:revhist" of one
//                                 "HV:revision" per kept text, oldest
//                                 first ("HV:timestamp", "HV:sid",
//                                 "HV:text")
//
// Reading needs the read and see-annotations rights on the document.
//
// Thread safety: each request is one store step under the store's lock.
#include "sticky_notes.h"

#include <optional>

#include "../reply_trees.h"
#include "../request_parts.h"
#include "../request_values.h"
#include "../sqlite_statement.h"
#include "annotations.h"
#include "entry_tree.h"
#include "localengine/engine.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"

namespace localengine {

namespace ann = repoclient::wireformat::ann;
using repoclient::PropVal;
using repoclient::wireformat::AnnotationRecord;

bool KeepReplacedText(sqlite3* db, int64_t id, const AnnotationRecord& stored, const AnnotationRecord& changed,
                      const std::string& sid) {
  if (stored.type != ann::kStickyNote || !stored.keepHistory || stored.text == changed.text) return false;
  // The stored text's writer: whoever replaced the text before it, else
  // the note's creator.
  std::string writer = Utf8(stored.creatorSid.value_or(L""));
  int64_t position = 0;
  Statement last(db, "SELECT position, replaced_by FROM sticky_note_revisions WHERE annotation = ? "
                     "ORDER BY position DESC LIMIT 1");
  last.Bind(1, id);
  if (last.Step()) {
    position = last.Int(0) + 1;
    writer = last.Text(1);
  }
  const int64_t written = static_cast<int64_t>((stored.lastModified - 25569.0) * 86400.0 + 0.5);
  Statement add(db, "INSERT INTO sticky_note_revisions(annotation, position, written, writer, text, replaced_by) "
                    "VALUES(?, ?, ?, ?, ?, ?)");
  add.Bind(1, id).Bind(2, position).Bind(3, written).Bind(4, writer).Bind(5, Utf8(stored.text.value_or(L"")));
  add.Bind(6, sid).Step();
  return true;
}

namespace {

constexpr int kDocumentType = -2;

Reply History(Call& call) {
  std::optional<int64_t> id = Number(Query(call.request, "ann").value_or(""));
  if (!id) return Reply::Error(400, codes::kInvalidOperation);
  return call.engine.store().WithDatabase([&](sqlite3* db) -> Reply {
    std::optional<int64_t> document = ResolveEntryId(db, call.session->repository, call.request.path);
    if (!document) return Reply::Error(404, codes::kEntryNotFound);
    Statement page(db, "SELECT p.id FROM pages p JOIN entries e ON e.id = p.entry "
                       "WHERE e.id = ? AND e.type = ? AND p.page_key = ?");
    page.Bind(1, *document).Bind(2, static_cast<int64_t>(kDocumentType));
    page.Bind(3, Query(call.request, "pgid").value_or(""));
    if (!page.Step()) return Reply::Error(404, codes::kEntryNotFound);
    std::optional<AnnotationRecord> note = StoredAnnotation(db, page.Int(0), *id);
    if (!note || note->type != ann::kStickyNote) return Reply::Error(404, codes::kEntryNotFound);
    Statement s(db, "SELECT written, writer, text FROM sticky_note_revisions WHERE annotation = ? ORDER BY position");
    s.Bind(1, *id);
    PropVal history = Element(L"HV:revhist");
    while (s.Step()) {
      PropVal revision = Element(L"HV:revision");
      revision.AddProperty(DateProperty(L"HV:timestamp", s.Int(0)));
      revision.AddProperty(TextProperty(L"HV:sid", s.Text(1)));
      revision.AddProperty(TextProperty(L"HV:text", s.Text(2)));
      history.AddChild(std::move(revision));
    }
    return Reply::Xml(200, XmlDocument(history));
  });
}

bool AsksForHistory(const Request& request, const PropVal*) {
  return Query(request, "pgid") && Query(request, "ann") && Query(request, "op") == std::optional<std::string>("history");
}

}  // namespace

LOCALENGINE_HANDLERS(sticky_notes) {
  router.AddPrefixWhen("GET", "/", Needs().Entry(rights::kRead | rights::kSeeAnnotations), AsksForHistory, History);
}

}  // namespace localengine
