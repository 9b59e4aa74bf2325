// The annotations of a document's pages, read and written with the
// client's own annotation codec (wire/annotation_wire.h).
//
//   XREPORT/GET <document>?pgid=<key>&ann=all   the page with its
//                                 "HV:annotations" (content.cpp's page
//                                 reply, filled here)
//   POST <document>?pgid=<key>&op=createann     "HV:col" of new "HV:ann"
//                                 (each with "HV:tempid"): made, and
//                                 answered with "HV:col" of "HV:ann" with
//                                 each one's "HV:tempid" and new "HV:id"
//   PUT <document>?pgid=<key>&ann=mult          "HV:annotations" of
//                                 changed "HV:ann" (each with "HV:id")
//   DELETE <document>?pgid=<key>&ann=<id>       one annotation removed
//   XREPORT/GET /+HV/entry/<id>?ann=all[&type=<kind>]   the document's
//                                 annotations of every page (or of one
//                                 kind) as "HV:annotations" rows, each with
//                                 its "HV:pagenum"
//
// The creator of an annotation is the caller's account; its dates are the
// engine's clock at the creation and at each change.  A change keeps what
// only the server sets (creator, creation date, an attachment's size); a
// stamp's owner is the owner of the personal stamp it names (from the
// stamps table; none for a public stamp).  A protected annotation is
// changed and deleted by its creator and administrators only (403 with the
// protected-annotation code, as the client refuses it).
//
// Reading a document's annotations needs the see-annotations right beside
// the read right: without it the replies hold the redactions (blackouts)
// alone, which cover what the reader may not see.  A request naming an annotation the page does not have,
// a body that does not read, or a kind that does not match the stored one
// is refused whole (nothing changes).  Every change passes the lock tests
// of a content change (entry_locks.h: kContentTests).
//
// Storage: one row per annotation (annotations, below the page row, gone
// with it); the common values in columns, the kind's values as the XML of
// the annotation's reply element, read back with the same codec.
//
// Thread safety: each request is one store step (one transaction for a
// change) under the store's lock.
#include "annotations.h"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "../reply_trees.h"
#include "../request_parts.h"
#include "../request_values.h"
#include "../sqlite_statement.h"
#include "entry_locks.h"
#include "entry_tree.h"
#include "sticky_notes.h"
#include "records_keeping.h"
#include "localengine/engine.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "wire/error_codes.h"
#include "wire/prop_val_reader.h"
#include "wire/annotation_wire.h"

namespace localengine {

namespace {

using repoclient::PropVal;
using repoclient::wireformat::AnnotationForm;
using repoclient::wireformat::AnnotationRead;
using repoclient::wireformat::AnnotationRecord;
namespace annid = repoclient::wireformat::annid;
namespace ann = repoclient::wireformat::ann;

constexpr int kDocumentType = -2;
// Bodies carry bitmaps (stamps, icons): larger than the usual requests.
constexpr uint64_t kMostAnnotationBodyBytes = 8u << 20;

DATE DateOf(int64_t unixSeconds) { return 25569.0 + static_cast<double>(unixSeconds) / 86400.0; }

// ---- rows ----

struct Row {
  int64_t id = 0, page = 0, created = 0, modified = 0;
  AnnotationRecord values;
};

// The stored annotation of a row (its kind's values read back from the
// kept element, the common ones from the columns).
std::optional<AnnotationRecord> RecordOf(Statement& s) {
  // id, type, creator, created, modified, protected, private, comment, body
  AnnotationRecord r;
  try {
    const std::string body = s.Text(8);
    repoclient::PropValReader reader;
    reader.Parse(body.data(), body.size());
    reader.Finish();
    std::shared_ptr<PropVal> tree = reader.GetResult();
    if (!tree || ReadAnnotation(*tree, AnnotationForm::kReply, r) != AnnotationRead::kRead) return std::nullopt;
  } catch (HRESULT) {
    return std::nullopt;
  }
  r.id = static_cast<int32_t>(s.Int(0));
  r.type = static_cast<int32_t>(s.Int(1));
  r.creatorSid = Wide(s.Text(2));
  r.created = DateOf(s.Int(3));
  r.lastModified = DateOf(s.Int(4));
  r.isProtected = s.Int(5) != 0;
  r.isPrivate = s.Int(6) != 0;
  r.comment.reset();
  if (!s.IsNull(7)) r.comment = Wide(s.Text(7));
  return r;
}

constexpr const char* kColumns = "a.id, a.type, a.creator, a.created, a.modified, a.protected, a.private, a.comment, a.body";

// Whether `who` sees every annotation of `document`; else only its
// redactions.
bool SeesAnnotations(sqlite3* db, int64_t document, const Trustee& who) {
  return (EntryRightsOf(db, document, who) & rights::kSeeAnnotations) != 0;
}

// The owner a stamp annotation names through its stamp: the personal
// stamp's owner, none for a public or unknown stamp.
std::optional<std::wstring> StampOwnerOf(sqlite3* db, const AnnotationRecord& r) {
  if (r.type != ann::kStamp) return std::nullopt;
  Statement s(db, "SELECT owner FROM stamps WHERE id = ? AND public = 0");
  s.Bind(1, static_cast<int64_t>(r.stampId));
  if (!s.Step() || s.Text(0).empty()) return std::nullopt;
  return Wide(s.Text(0));
}


// The kept element of a record: its reply element (the common values in
// it are placeholders; the columns hold them).
std::string BodyOf(AnnotationRecord r) {
  if (!r.creatorSid) r.creatorSid = L"";
  return XmlDocument(repoclient::wireformat::AnnotationReplyElement(r));
}

void Insert(sqlite3* db, int64_t page, const AnnotationRecord& r, const std::string& creator, int64_t created,
            int64_t modified) {
  Statement s(db, "INSERT INTO annotations(page, type, creator, created, modified, protected, private, comment, body) "
                  "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
  s.Bind(1, page).Bind(2, static_cast<int64_t>(r.type)).Bind(3, creator).Bind(4, created).Bind(5, modified);
  s.Bind(6, static_cast<int64_t>(r.isProtected)).Bind(7, static_cast<int64_t>(r.isPrivate));
  if (r.comment) {
    s.Bind(8, Utf8(*r.comment));
  } else {
    s.BindNull(8);
  }
  s.Bind(9, BodyOf(r)).Step();
}

// ---- targets ----

struct PageTarget {
  int64_t document = 0, page = 0;
};

std::optional<PageTarget> PageOf(Call& call, sqlite3* db) {
  std::optional<int64_t> id = ResolveEntryId(db, call.session->repository, call.request.path);
  if (!id) return std::nullopt;
  Statement s(db, "SELECT p.id FROM pages p JOIN entries e ON e.id = p.entry "
                  "WHERE e.id = ? AND e.type = ? AND p.page_key = ?");
  s.Bind(1, *id).Bind(2, static_cast<int64_t>(kDocumentType)).Bind(3, Query(call.request, "pgid").value_or(""));
  if (!s.Step()) return std::nullopt;
  return PageTarget{*id, s.Int(0)};
}

// The "HV:ann" children of a request body with root `rootId`, read in the
// request form; null when the body is not that.
std::optional<std::vector<AnnotationRecord>> RequestAnnotations(const Call& call, ULONG rootId) {
  const PropVal* root = call.xml.get();
  if (root == nullptr || root->id != rootId || !root->children) return std::nullopt;
  std::vector<AnnotationRecord> all;
  try {
    for (const PropVal& e : *root->children) {
      AnnotationRecord r;
      if (ReadAnnotation(e, AnnotationForm::kRequest, r) != AnnotationRead::kRead) return std::nullopt;
      all.push_back(std::move(r));
    }
  } catch (HRESULT) {
    return std::nullopt;
  }
  return all;
}

// A change of a page's annotations: the page found, its locks passed, the
// change made in one transaction.
template <class Change>
Reply ChangeAnnotations(Call& call, Change change) {
  LockCaller caller(call);
  return call.engine.store().WithDatabase([&](sqlite3* db) -> Reply {
    std::optional<PageTarget> target = PageOf(call, db);
    if (!target) return Reply::Error(404, codes::kEntryNotFound);
    if (std::optional<Reply> refused = LockRefusal(caller, db, target->document, kContentTests))
      return std::move(*refused);
    if (std::optional<Reply> frozen = FreezeRefusal(db, target->document)) return std::move(*frozen);
    Transaction t(db);
    Reply reply = change(db, *target, caller.sid);
    if (reply.status < 300) t.Commit();
    return reply;
  });
}

// ---- handlers ----

Reply Create(Call& call) {
  std::optional<std::vector<AnnotationRecord>> added = RequestAnnotations(call, annid::kCol);
  if (!added) return Reply::Error(400, codes::kInvalidOperation);
  return ChangeAnnotations(call, [&](sqlite3* db, const PageTarget& target, const std::string& sid) {
    const int64_t now = UnixSeconds();
    PropVal col = Element(L"HV:col");
    for (AnnotationRecord& r : *added) {
      // What only the server sets starts empty.
      r.size = 0;
      r.revisions = 0;
      r.stampOwnerSid = StampOwnerOf(db, r);
      Insert(db, target.page, r, sid, now, now);
      PropVal made = Element(L"HV:ann");
      made.AddProperty(Int32Property(L"HV:tempid", r.tempId));
      made.AddProperty(Int32Property(L"HV:id", static_cast<int32_t>(sqlite3_last_insert_rowid(db))));
      col.AddChild(std::move(made));
    }
    return Reply::Xml(200, XmlDocument(col));
  });
}

Reply Change(Call& call) {
  std::optional<std::vector<AnnotationRecord>> changed = RequestAnnotations(call, annid::kAnnotations);
  if (!changed) return Reply::Error(400, codes::kInvalidOperation);
  return ChangeAnnotations(call, [&](sqlite3* db, const PageTarget& target, const std::string& sid) -> Reply {
    const int64_t now = UnixSeconds();
    for (AnnotationRecord& r : *changed) {
      Statement s(db, std::string("SELECT ") + kColumns + " FROM annotations a WHERE a.id = ? AND a.page = ?");
      s.Bind(1, static_cast<int64_t>(r.id)).Bind(2, target.page);
      if (!s.Step()) return Reply::Error(404, codes::kEntryNotFound);
      std::optional<AnnotationRecord> stored = RecordOf(s);
      if (!stored || stored->type != r.type) return Reply::Error(400, codes::kInvalidOperation);
      if (std::optional<Reply> refused = ProtectedAnnotationRefusal(db, target.page, r.id, sid, call.session->administrator))
        return std::move(*refused);
      r.size = stored->size;
      r.revisions = stored->revisions + (KeepReplacedText(db, r.id, *stored, r, sid) ? 1 : 0);
      r.stampOwnerSid = StampOwnerOf(db, r);
      Statement u(db, "UPDATE annotations SET modified = ?, protected = ?, private = ?, comment = ?, body = ? "
                      "WHERE id = ?");
      u.Bind(1, now).Bind(2, static_cast<int64_t>(r.isProtected)).Bind(3, static_cast<int64_t>(r.isPrivate));
      if (r.comment) {
        u.Bind(4, Utf8(*r.comment));
      } else {
        u.BindNull(4);
      }
      u.Bind(5, BodyOf(r)).Bind(6, static_cast<int64_t>(r.id)).Step();
    }
    return Reply();
  });
}

Reply Delete(Call& call) {
  std::optional<int64_t> id = Number(Query(call.request, "ann").value_or(""));
  if (!id) return Reply::Error(400, codes::kInvalidOperation);
  return ChangeAnnotations(call, [&](sqlite3* db, const PageTarget& target, const std::string& sid) -> Reply {
    if (std::optional<Reply> refused = ProtectedAnnotationRefusal(db, target.page, *id, sid, call.session->administrator))
      return std::move(*refused);
    Statement s(db, "DELETE FROM annotations WHERE id = ? AND page = ?");
    s.Bind(1, *id).Bind(2, target.page).Step();
    if (sqlite3_changes(db) == 0) return Reply::Error(404, codes::kEntryNotFound);
    return Reply();
  });
}

Reply Listing(Call& call) {
  std::vector<std::string> segments = PathSegments(call.request.path);
  std::optional<int64_t> entry = segments.size() == 3 ? Number(segments[2]) : std::nullopt;
  if (!entry) return Reply::Error(404, codes::kEntryNotFound);
  std::optional<int64_t> type;
  if (std::optional<std::string> text = Query(call.request, "type")) {
    type = Number(*text);
    if (!type) return Reply::Error(400, codes::kInvalidOperation);
  }
  const Trustee who = CallerOf(call);
  return call.engine.store().WithDatabase([&](sqlite3* db) -> Reply {
    Statement doc(db,
                  "SELECT 1 FROM entries WHERE id = ? AND repository = ? AND type = ?"
                  " AND id NOT IN (SELECT entry FROM recycled_entries)");
    doc.Bind(1, *entry).Bind(2, call.session->repository).Bind(3, static_cast<int64_t>(kDocumentType));
    if (!doc.Step()) return Reply::Error(404, codes::kEntryNotFound);
    Statement s(db, std::string("SELECT ") + kColumns +
                        ", p.position FROM annotations a JOIN pages p ON p.id = a.page "
                        "WHERE p.entry = ? AND (? IS NULL OR a.type = ?) AND (? OR a.type = ?) "
                        "ORDER BY p.position, a.id");
    s.Bind(1, *entry);
    if (type) {
      s.Bind(2, *type).Bind(3, *type);
    } else {
      s.BindNull(2).BindNull(3);
    }
    s.Bind(4, static_cast<int64_t>(SeesAnnotations(db, *entry, who))).Bind(5, static_cast<int64_t>(ann::kBlackout));
    PropVal rows = Element(L"HV:annotations");
    while (s.Step()) {
      std::optional<AnnotationRecord> r = RecordOf(s);
      if (!r) continue;
      // Every row carries its comment, an empty one too.
      if (!r->comment) r->comment = L"";
      rows.AddChild(repoclient::wireformat::AnnotationReplyElement(*r, static_cast<int32_t>(s.Int(9))));
    }
    return Reply::Xml(200, XmlDocument(rows));
  });
}

// "l=1" names an attachment's file (attachments.cpp).
bool NamesPageAnnotations(const Request& request, const PropVal*) {
  return Query(request, "pgid") && Query(request, "ann") && !Query(request, "ppart") &&
         Query(request, "l") != std::optional<std::string>("1");
}

bool CreatesAnnotations(const Request& request, const PropVal*) {
  return Query(request, "pgid") && Query(request, "op") == std::optional<std::string>("createann");
}

bool ListsAnnotations(const Request& request, const PropVal*) { return Query(request, "ann").has_value(); }

}  // namespace

std::optional<Reply> ProtectedAnnotationRefusal(sqlite3* db, int64_t page, int64_t id, const std::string& sid,
                                       bool administrator) {
  if (administrator) return std::nullopt;
  Statement s(db, "SELECT 1 FROM annotations WHERE id = ? AND page = ? AND protected <> 0 AND creator <> ?");
  s.Bind(1, id).Bind(2, page).Bind(3, sid);
  if (!s.Step()) return std::nullopt;
  return Reply::Error(403, kProtectedAnnotation);
}

PropVal PageAnnotationsElement(sqlite3* db, int64_t page, const Call& call) {
  PropVal list = Element(L"HV:annotations");
  Statement document(db, "SELECT entry FROM pages WHERE id = ?");
  document.Bind(1, page);
  const bool all = document.Step() && SeesAnnotations(db, document.Int(0), CallerOf(call));
  Statement s(db, std::string("SELECT ") + kColumns + " FROM annotations a WHERE a.page = ? AND (? OR a.type = ?) "
                  "ORDER BY a.id");
  s.Bind(1, page).Bind(2, static_cast<int64_t>(all)).Bind(3, static_cast<int64_t>(ann::kBlackout));
  while (s.Step())
    if (std::optional<AnnotationRecord> r = RecordOf(s)) list.AddChild(repoclient::wireformat::AnnotationReplyElement(*r));
  return list;
}

std::optional<AnnotationRecord> StoredAnnotation(sqlite3* db, int64_t page, int64_t id) {
  Statement s(db, std::string("SELECT ") + kColumns + " FROM annotations a WHERE a.id = ? AND a.page = ?");
  s.Bind(1, id).Bind(2, page);
  if (!s.Step()) return std::nullopt;
  return RecordOf(s);
}

int64_t AddAnnotation(sqlite3* db, int64_t page, const AnnotationRecord& r, const std::string& creator) {
  const int64_t now = UnixSeconds();
  Insert(db, page, r, creator, now, now);
  return sqlite3_last_insert_rowid(db);
}

void StoreAnnotationValues(sqlite3* db, int64_t id, const AnnotationRecord& r) {
  Statement u(db, "UPDATE annotations SET modified = ?, body = ? WHERE id = ?");
  u.Bind(1, UnixSeconds()).Bind(2, BodyOf(r)).Bind(3, id).Step();
}

void CopyPageAnnotations(sqlite3* db, int64_t from, int64_t to, bool all) {
  Statement last(db, "SELECT ifnull(max(id), 0) FROM annotations");
  last.Step();
  const int64_t before = last.Int(0);
  Statement s(db, "INSERT INTO annotations(page, type, creator, created, modified, protected, private, comment, body) "
                  "SELECT ?, type, creator, created, modified, protected, private, comment, body FROM annotations "
                  "WHERE page = ? AND (? OR type = ?) ORDER BY id");
  s.Bind(1, to).Bind(2, from).Bind(3, static_cast<int64_t>(all)).Bind(4, static_cast<int64_t>(ann::kBlackout)).Step();
  // Attachments are copied only with every annotation (their files pair
  // the source's annotations with the copies in order).
  if (all) CopyAttachmentFiles(db, from, to, before);
}

bool HoldsAnnotationsBeyondRedactions(sqlite3* db, int64_t page) {
  Statement s(db, "SELECT 1 FROM annotations WHERE page = ? AND type <> ? LIMIT 1");
  s.Bind(1, page).Bind(2, static_cast<int64_t>(ann::kBlackout));
  return s.Step();
}

LOCALENGINE_HANDLERS(annotations) {
  const Needs changes = Needs(Access::kSession).XmlBody(kMostAnnotationBodyBytes).Entry(rights::kAnnotate);
  router.AddPrefixWhen("POST", "/", changes, CreatesAnnotations, Create);
  router.AddPrefixWhen("PUT", "/", changes, NamesPageAnnotations, Change);
  router.AddPrefixWhen("DELETE", "/", Needs().Entry(rights::kAnnotate), NamesPageAnnotations, Delete);
  router.AddPrefixWhen("XREPORT", "/+HV/entry/", Needs().Entry(rights::kRead), ListsAnnotations, Listing);
  router.AddPrefixWhen("GET", "/+HV/entry/", Needs().Entry(rights::kRead), ListsAnnotations, Listing);
}

}  // namespace localengine
