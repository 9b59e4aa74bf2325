// The content of documents: the electronic file (the entry's content, its
// type in electronic_files) and the pages (pages, numbered 1..n by
// position per document).
//
//   XREPORT ?op=pageinfo&pg=a-b   "HV:doc-info": the page count and the
//                                 pages a..b
//   XREPORT ?pgid=<key>           one "HV:page" (with "ann": and its
//                                 "HV:annotations", annotations.h)
//   XREPORT (electronic columns)  one "lst" row: type, size, extension
//   PROPFIND "HV:doc-stats"       the document's page statistics
//   PROPFIND (content properties) type, size, extension and file path
//   PROPPATCH "HV:edocmime", "HV:extension"   the file's type
//   PUT                           a new electronic file, streamed into the
//                                 content store ("X-HV-DeleteElec": none,
//                                 and no type)
//   POST ?op=insertpg&pg=n        a new empty page at n ("X-HV-PageID")
//   XDELPAGE ?pg=list             the listed pages removed
//   XMOVEPAGE, XCOPYPAGE ?pg=list with "Destination" (a document URL with
//                                 ?pg=n): the listed pages moved or copied
//                                 before page n of that document
//
// Page lists are texts such as "3-5,9,1": numbers and ascending runs,
// joined by ","; a list naming a page twice or outside the document is
// refused (400, or 416 beyond the end) and changes nothing.
//
// A page change passes the same lock tests as a change of the electronic
// file (entry_locks.h: kContentTests) for each document it changes: the
// source of a move or delete, the target of a move or copy.
//
// Thread safety: every change is one transaction under the store's lock,
// in the store step that tests the locks (ChangeContent for the electronic
// file); a new file's body is kept in the content store before that step.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <set>

#include "../reply_trees.h"
#include "../request_parts.h"
#include "../request_values.h"
#include "../search/search_index.h"
#include "../sqlite_statement.h"
#include "annotations.h"
#include "audit_trail.h"
#include "entry_locks.h"
#include "entry_tree.h"
#include "page_copies.h"
#include "page_parts.h"
#include "records_keeping.h"
#include "localengine/engine.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "wire/prop_val.h"
#include "wire/lst_writer.h"

namespace localengine {
namespace {

using repoclient::PropVal;

// ---- request texts ----

bool ParseNumber(std::string_view text, int64_t& out) {
  if (text.empty() || text.size() > 9) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// The most page numbers one list may name, all its runs together: a head
// of a few kilobytes could otherwise name billions.
constexpr size_t kMaxListedPages = 1000000;

// "3-5,9,1" -> 3 4 5 9 1; false for anything else (a descending run, an
// empty part, a number of ten digits or more, more than kMaxListedPages
// numbers).
bool ParsePageList(std::string_view text, std::vector<int64_t>& pages) {
  pages.clear();
  if (text.empty()) return false;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(at, end - at);
    size_t dash = part.find('-');
    int64_t first = 0, last = 0;
    if (dash == std::string_view::npos) {
      if (!ParseNumber(part, first)) return false;
      last = first;
    } else if (!ParseNumber(part.substr(0, dash), first) || !ParseNumber(part.substr(dash + 1), last) || last < first) {
      return false;
    }
    if (static_cast<uint64_t>(last - first) >= kMaxListedPages - pages.size()) return false;
    for (int64_t n = first; n <= last; ++n) pages.push_back(n);
    at = end + 1;
  }
  return true;
}

std::string NewPageKey() {
  static std::mutex guard;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard hold(guard);
  char text[40];
  std::snprintf(text, sizeof text, "pg-%016llx%08llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random() & 0xFFFFFFFFu));
  return text;
}

// ---- reply trees ----

PropVal Multistatus(const std::string& href, PropVal prop) {
  PropVal propstat = Element(L"D:propstat");
  propstat.AddChild(std::move(prop));
  propstat.AddChild(TextProperty(L"D:status", "HTTP/1.1 200 OK"));
  PropVal response = Element(L"D:response");
  response.AddChild(TextProperty(L"D:href", href));
  response.AddChild(std::move(propstat));
  PropVal multistatus = Element(L"D:multistatus");
  multistatus.AddChild(std::move(response));
  return multistatus;
}

Reply NotFound() { return Reply::Error(404, codes::kEntryNotFound); }
Reply Invalid() { return Reply::Error(400, codes::kInvalidOperation); }

struct Page {
  int64_t id = 0;
  int64_t position = 0;
  std::string key;
  int64_t flags = 0;
  std::optional<int64_t> parts[4];  // image, text, locations, thumbnail
};

std::vector<Page> PagesOf(sqlite3* db, int64_t entry) {
  Statement s(db, "SELECT id, position, page_key, flags, image, text, locations, thumbnail FROM pages "
                  "WHERE entry = ? ORDER BY position");
  s.Bind(1, entry);
  std::vector<Page> out;
  while (s.Step()) {
    Page p;
    p.id = s.Int(0);
    p.position = s.Int(1);
    p.key = s.Text(2);
    p.flags = s.Int(3);
    for (int i = 0; i < 4; ++i)
      if (!s.IsNull(4 + i)) p.parts[i] = s.Int(4 + i);
    out.push_back(std::move(p));
  }
  return out;
}

int64_t ContentLength(sqlite3* db, std::optional<int64_t> content) {
  if (!content) return 0;
  Statement s(db, "SELECT length FROM contents WHERE id = ?");
  s.Bind(1, *content);
  return s.Step() ? s.Int(0) : 0;
}

PropVal PartElement(sqlite3* db, const wchar_t* name, std::optional<int64_t> content, bool image) {
  PropVal part = Element(name);
  if (!content) return part;
  part.AddChild(Int64Property(L"HV:size", ContentLength(db, content)));
  part.AddChild(TextProperty(L"HV:etag", "c" + std::to_string(*content)));
  part.AddChild(TextProperty(L"HV:filepath", "content/" + std::to_string(*content)));
  if (image) {
    ImageValues values = ImageValuesOf(db, *content);
    part.AddChild(UInt32Property(L"HV:width", static_cast<uint32_t>(values.width)));
    part.AddChild(UInt32Property(L"HV:height", static_cast<uint32_t>(values.height)));
    part.AddChild(UInt32Property(L"HV:xdpi", static_cast<uint32_t>(values.xdpi)));
    part.AddChild(UInt32Property(L"HV:ydpi", static_cast<uint32_t>(values.ydpi)));
    part.AddChild(UInt32Property(L"HV:bpp", static_cast<uint32_t>(values.bpp)));
  }
  return part;
}

PropVal PageElement(sqlite3* db, const Page& p, int64_t number) {
  PropVal page = Element(L"HV:page");
  page.AddChild(TextProperty(L"HV:pageid", p.key));
  page.AddChild(Int32Property(L"HV:pagenum", static_cast<int32_t>(number)));
  page.AddChild(UInt32Property(L"HV:flags", static_cast<uint32_t>(p.flags)));
  page.AddChild(PartElement(db, L"HV:imgpart", p.parts[0], true));
  page.AddChild(PartElement(db, L"HV:txtpart", p.parts[1], false));
  page.AddChild(PartElement(db, L"HV:locpart", p.parts[2], false));
  page.AddChild(PartElement(db, L"HV:hvtpart", p.parts[3], false));
  return page;
}

// Writes the order of `pages` back as positions 1..n of `entry`.
void Renumber(sqlite3* db, int64_t entry, const std::vector<Page>& pages) {
  // Positions are moved out of the way first so that no two rows of one
  // document ever share one while they are rewritten.
  Statement shift(db, "UPDATE pages SET position = -position - 1 WHERE entry = ?");
  shift.Bind(1, entry).Step();
  for (size_t i = 0; i < pages.size(); ++i) {
    Statement s(db, "UPDATE pages SET entry = ?, position = ? WHERE id = ?");
    s.Bind(1, entry).Bind(2, static_cast<int64_t>(i + 1)).Bind(3, pages[i].id).Step();
  }
}

template <class Body>
auto InRepository(Call& call, Body&& body) {
  return call.engine.store().WithDatabase([&](sqlite3* db) { return body(db, call.session->repository); });
}

constexpr int kDocumentType = -2;

// A document: its entry id and the id of its electronic file's content.
struct EntryRef {
  int64_t id = 0;
  std::optional<int64_t> content;
};

std::optional<EntryRef> DocumentAt(Call& call, std::string_view path) {
  return InRepository(call, [&](sqlite3* db, int64_t repository) -> std::optional<EntryRef> {
    std::optional<int64_t> id = ResolveEntryId(db, repository, path);
    if (!id) return std::nullopt;
    Statement s(db, "SELECT type, content FROM entries WHERE id = ?");
    s.Bind(1, *id);
    if (!s.Step() || s.Int(0) != kDocumentType) return std::nullopt;
    EntryRef e{*id, std::nullopt};
    if (!s.IsNull(1)) e.content = s.Int(1);
    return e;
  });
}

// ---- the electronic file ----

struct FileType {
  std::string mimetype, extension;
};

FileType TypeOf(sqlite3* db, int64_t entry) {
  Statement s(db, "SELECT mimetype, extension FROM electronic_files WHERE entry = ?");
  s.Bind(1, entry);
  if (!s.Step()) return {};
  return {s.Text(0), s.Text(1)};
}

void SetType(sqlite3* db, int64_t entry, const std::optional<std::string>& mimetype,
             const std::optional<std::string>& extension) {
  Statement add(db, "INSERT OR IGNORE INTO electronic_files(entry) VALUES(?)");
  add.Bind(1, entry).Step();
  if (mimetype) {
    Statement s(db, "UPDATE electronic_files SET mimetype = ? WHERE entry = ?");
    s.Bind(1, *mimetype).Bind(2, entry).Step();
  }
  if (extension) {
    Statement s(db, "UPDATE electronic_files SET extension = ? WHERE entry = ?");
    s.Bind(1, *extension).Bind(2, entry).Step();
  }
}

PropVal RowValue(ULONG id, const std::string& utf8) {
  PropVal p(id, USHORT{8});
  p.SetString(Wide(utf8).c_str());
  return p;
}

Reply ElectronicListing(Call& call, const EntryRef& doc) {
  return InRepository(call, [&](sqlite3* db, int64_t) {
    FileType type = TypeOf(db, doc.id);
    PropVal row(ULONG{100507}, USHORT{0});
    row.AddChild(RowValue(100376, type.mimetype));
    PropVal size(ULONG{100379}, USHORT{20});
    size.value.vt = VT_I8;
    size.value.llVal = ContentLength(db, doc.content);
    row.AddChild(std::move(size));
    row.AddChild(RowValue(100380, type.extension));
    PropVal listing(ULONG{100608}, USHORT{1});
    listing.AddChild(std::move(row));
    Reply r;
    r.Set("Content-Type", "application/vnd.halvorn.lst");
    r.body = repoclient::wireformat::BuildEntryListing(listing);
    return r;
  });
}

Reply ContentProperties(Call& call, const EntryRef& doc) {
  return InRepository(call, [&](sqlite3* db, int64_t) {
    FileType type = TypeOf(db, doc.id);
    PropVal prop = Element(L"D:prop");
    prop.AddChild(TextProperty(L"D:getcontenttype", type.mimetype));
    prop.AddChild(Int64Property(L"D:getcontentlength", ContentLength(db, doc.content)));
    prop.AddChild(TextProperty(L"HV:extension", type.extension));
    prop.AddChild(TextProperty(L"HV:filepath", doc.content ? "content/" + std::to_string(*doc.content) : ""));
    return Reply::Xml(207, XmlDocument(Multistatus(call.request.path, std::move(prop))));
  });
}

std::optional<std::string> ValueText(const PropVal* tree, ULONG id) {
  if (tree == nullptr) return std::nullopt;
  if (tree->id == id) {
    if (tree->value.vt == VT_BSTR) return Utf8(tree->value.bstrVal ? tree->value.bstrVal : L"");
    return std::string();
  }
  for (const auto* list : {tree->children.get(), tree->properties.get()}) {
    if (list == nullptr) continue;
    for (const PropVal& child : *list)
      if (std::optional<std::string> found = ValueText(&child, id)) return found;
  }
  return std::nullopt;
}

Reply PatchType(Call& call, const EntryRef& doc) {
  std::optional<std::string> mimetype = ValueText(call.xml.get(), 100809);
  std::optional<std::string> extension = ValueText(call.xml.get(), 100086);
  LockCaller caller(call);
  return InRepository(call, [&](sqlite3* db, int64_t) {
    if (std::optional<Reply> refused = LockRefusal(caller, db, doc.id, kPropertyTests)) return std::move(*refused);
    if (std::optional<Reply> frozen = FreezeRefusal(db, doc.id)) return std::move(*frozen);
    Transaction t(db);
    SetType(db, doc.id, mimetype, extension);
    t.Commit();
    return Reply();
  });
}

Reply PutFile(Call& call, const EntryRef& doc) {
  LockCaller caller(call);
  auto remove = call.request.Header("X-HV-DeleteElec");
  if (remove && !remove->empty() && (remove->front() == 'T' || remove->front() == 't' || remove->front() == '1')) {
    // The file's type goes with it: the document reads as one that never
    // had a file, and a later file's PUT names its own type.
    return ChangeContent(caller, doc.id, {}, [&](sqlite3* db) {
      if (!SetDocumentContent(db, doc.id, std::nullopt)) return false;
      Statement s(db, "DELETE FROM electronic_files WHERE entry = ?");
      s.Bind(1, doc.id).Step();
      return true;
    });
  }
  Store& store = call.engine.store();
  ContentRecord record;
  std::string mimetype(call.request.Header("Content-Type").value_or(""));
  auto keep = [&] {
    record = call.request.bodyFile.empty() ? store.AddContent(call.session->repository, call.request.body)
                                           : store.AddContentFile(call.session->repository, call.request.bodyFile, call.request.bodyDigest);
  };
  return ChangeContent(caller, doc.id, keep, [&](sqlite3* db) {
    if (!SetDocumentContent(db, doc.id, static_cast<int64_t>(record.id))) return false;
    SetType(db, doc.id, mimetype, std::nullopt);
    RecordAuditEvent(db, *call.session, audit_event::kWriteFile, doc.id);
    return true;
  });
}

// ---- pages ----

Reply PageInfo(Call& call, const EntryRef& doc, const std::string& range) {
  std::vector<int64_t> wanted;
  if (!ParsePageList(range, wanted)) return Invalid();
  return InRepository(call, [&](sqlite3* db, int64_t) {
    std::vector<Page> pages = PagesOf(db, doc.id);
    PropVal info = Element(L"HV:doc-info");
    info.AddChild(Int64Property(L"HV:page-count", static_cast<int64_t>(pages.size())));
    PropVal list = Element(L"HV:page-info");
    std::set<int64_t> seen;
    for (int64_t n : wanted) {
      if (n < 1 || n > static_cast<int64_t>(pages.size()) || !seen.insert(n).second) continue;
      list.AddChild(PageElement(db, pages[static_cast<size_t>(n - 1)], n));
    }
    info.AddChild(std::move(list));
    return Reply::Xml(200, XmlDocument(info));
  });
}

Reply OnePage(Call& call, const EntryRef& doc, const std::string& key) {
  return InRepository(call, [&](sqlite3* db, int64_t) {
    std::vector<Page> pages = PagesOf(db, doc.id);
    for (size_t i = 0; i < pages.size(); ++i)
      if (pages[i].key == key) {
        PropVal page = PageElement(db, pages[i], static_cast<int64_t>(i + 1));
        if (Query(call.request, "ann")) page.AddChild(PageAnnotationsElement(db, pages[i].id, call));
        return Reply::Xml(200, XmlDocument(page));
      }
    return NotFound();
  });
}

Reply Statistics(Call& call, const EntryRef& doc) {
  return InRepository(call, [&](sqlite3* db, int64_t) {
    std::vector<Page> pages = PagesOf(db, doc.id);
    int64_t counts[4] = {0, 0, 0, 0};
    for (const Page& p : pages)
      for (int i = 0; i < 4; ++i)
        if (p.parts[i]) ++counts[i];
    PropVal stats = Element(L"HV:doc-stats");
    stats.AddChild(Int64Property(L"HV:page-count", static_cast<int64_t>(pages.size())));
    stats.AddChild(Int64Property(L"HV:img-count", counts[0]));
    stats.AddChild(Int64Property(L"HV:txt-count", counts[1]));
    stats.AddChild(Int64Property(L"HV:loc-count", counts[2]));
    stats.AddChild(Int64Property(L"HV:hvt-count", counts[3]));
    PropVal prop = Element(L"D:prop");
    prop.AddChild(std::move(stats));
    return Reply::Xml(207, XmlDocument(Multistatus(call.request.path, std::move(prop))));
  });
}

Reply InsertPage(Call& call) {
  std::optional<EntryRef> doc = DocumentAt(call, call.request.path);
  if (!doc) return NotFound();
  int64_t at = 0;
  std::optional<std::string> pg = Query(call.request.query, "pg");
  if (!pg || !ParseNumber(*pg, at)) return Invalid();
  LockCaller caller(call);
  return InRepository(call, [&](sqlite3* db, int64_t) {
    if (std::optional<Reply> refused = LockRefusal(caller, db, doc->id, kContentTests)) return std::move(*refused);
    if (std::optional<Reply> frozen = FreezeRefusal(db, doc->id)) return std::move(*frozen);
    Transaction t(db);
    std::vector<Page> pages = PagesOf(db, doc->id);
    if (at < 1 || at > static_cast<int64_t>(pages.size()) + 1) return Reply::Error(416, codes::kOutOfRange);
    Page page;
    page.key = NewPageKey();
    Statement add(db, "INSERT INTO pages(entry, position, page_key) VALUES(?, ?, ?)");
    add.Bind(1, doc->id).Bind(2, -1000000000).Bind(3, page.key).Step();
    page.id = sqlite3_last_insert_rowid(db);
    pages.insert(pages.begin() + (at - 1), page);
    Renumber(db, doc->id, pages);
    t.Commit();
    Reply r;
    r.Set("X-HV-PageID", page.key);
    return r;
  });
}

// The listed pages of `pages` (page numbers), in list order; false when
// one is outside or named twice.
bool Pick(const std::vector<Page>& pages, const std::vector<int64_t>& list, std::vector<Page>& picked) {
  std::set<int64_t> seen;
  picked.clear();
  for (int64_t n : list) {
    if (n < 1 || n > static_cast<int64_t>(pages.size()) || !seen.insert(n).second) return false;
    picked.push_back(pages[static_cast<size_t>(n - 1)]);
  }
  return true;
}

// `p` copied into document `entry` at `position` (p becomes the copy):
// a new key, the same bodies, copies of its annotations (all, or its
// redactions alone: CopyPageAnnotations) and index rows.
void CopyPage(sqlite3* db, Page& p, int64_t entry, int64_t position, bool allAnnotations) {
  p.key = NewPageKey();
  Statement s(db, "INSERT INTO pages(entry, position, page_key, flags, image, text, locations, thumbnail) "
                  "VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
  s.Bind(1, entry).Bind(2, position).Bind(3, p.key);
  s.Bind(4, p.flags);
  for (int i = 0; i < 4; ++i) {
    if (p.parts[i]) {
      s.Bind(5 + i, *p.parts[i]);
    } else {
      s.BindNull(5 + i);
    }
  }
  s.Step();
  const int64_t copied = p.id;
  p.id = sqlite3_last_insert_rowid(db);
  CopyPageAnnotations(db, copied, p.id, allAnnotations);
  search::CopyPageText(db, copied, entry, p.id);
}

enum class PageOp { kDelete, kMove, kCopy };

Reply ChangePages(Call& call, PageOp op) {
  std::optional<EntryRef> source = DocumentAt(call, call.request.path);
  if (!source) return NotFound();
  std::vector<int64_t> list;
  std::optional<std::string> pg = Query(call.request.query, "pg");
  if (!pg || !ParsePageList(*pg, list)) return Invalid();
  std::optional<EntryRef> target;
  int64_t targetIndex = 0;
  if (op != PageOp::kDelete) {
    auto destination = call.request.Header("Destination");
    if (!destination) return Invalid();
    std::string_view url = *destination;
    size_t query = url.find('?');
    std::optional<std::string> index =
        query == std::string_view::npos ? std::nullopt : Query(url.substr(query + 1), "pg");
    if (!index || !ParseNumber(*index, targetIndex)) return Invalid();
    std::optional<std::string> path = HeaderUrlPath(url);
    if (!path) return Reply::Error(400, kInvalidName);
    target = DocumentAt(call, *path);
    if (!target) return NotFound();
  }
  // The documents whose pages change: the source loses pages unless they
  // are copied, the target gains them.
  std::vector<int64_t> changed;
  if (op != PageOp::kCopy) changed.push_back(source->id);
  if (target && (op == PageOp::kCopy || target->id != source->id)) changed.push_back(target->id);
  LockCaller caller(call);
  return InRepository(call, [&](sqlite3* db, int64_t) {
    for (int64_t id : changed)
      if (std::optional<Reply> refused = LockRefusal(caller, db, id, kContentTests)) return std::move(*refused);
    for (int64_t id : changed) if (std::optional<Reply> frozen = FreezeRefusal(db, id)) return std::move(*frozen);
    Transaction t(db);
    std::vector<Page> pages = PagesOf(db, source->id);
    std::vector<Page> picked;
    if (!Pick(pages, list, picked)) return Reply::Error(416, codes::kOutOfRange);
    std::set<int64_t> pickedIds;
    for (const Page& p : picked) pickedIds.insert(p.id);
    if (op == PageOp::kDelete) {
      for (const Page& p : picked) {
        Statement s(db, "DELETE FROM pages WHERE id = ?");
        s.Bind(1, p.id).Step();
      }
      std::erase_if(pages, [&](const Page& p) { return pickedIds.count(p.id) != 0; });
      Renumber(db, source->id, pages);
      t.Commit();
      return Reply();
    }
    bool same = target->id == source->id;
    std::vector<Page> into = same ? pages : PagesOf(db, target->id);
    if (targetIndex < 1 || targetIndex > static_cast<int64_t>(into.size()) + 1)
      return Reply::Error(416, codes::kOutOfRange);
    // Annotations the caller may not see on the source never reach a page
    // it may read elsewhere: a copy takes the redactions alone, a move of
    // pages holding others is refused (it would carry them along).
    const Trustee who = CallerOf(call);
    const bool seesAnnotations =
        who.administrator || (EntryRightsOf(db, source->id, who) & rights::kSeeAnnotations) != 0;
    if (op == PageOp::kMove && !same && !seesAnnotations)
      for (const Page& p : picked)
        if (HoldsAnnotationsBeyondRedactions(db, p.id)) return Reply::Error(403, codes::kAccessDenied);
    std::vector<Page> adding = picked;
    if (op == PageOp::kCopy)
      for (Page& p : adding)
        CopyPage(db, p, target->id, -2000000000 + static_cast<int64_t>(&p - adding.data()), seesAnnotations);
    // Insert before the page that had number targetIndex in the target:
    // after every target page before it that stays where it is.
    size_t before = 0;
    for (size_t i = 0; i + 1 < static_cast<size_t>(targetIndex) && i < into.size(); ++i)
      if (!(same && op == PageOp::kMove && pickedIds.count(into[i].id) != 0)) ++before;
    if (op == PageOp::kMove) {
      std::erase_if(into, [&](const Page& p) { return pickedIds.count(p.id) != 0; });
      if (!same) {
        std::erase_if(pages, [&](const Page& p) { return pickedIds.count(p.id) != 0; });
        Renumber(db, source->id, pages);
        for (const Page& p : picked) search::MovePageText(db, p.id, target->id);
      }
    }
    into.insert(into.begin() + static_cast<std::ptrdiff_t>(before), adding.begin(), adding.end());
    Renumber(db, target->id, into);
    t.Commit();
    return Reply();
  });
}

// The first element of `id` in a request tree, depth first.
const PropVal* FindElement(const PropVal* tree, ULONG id) {
  if (tree == nullptr) return nullptr;
  if (tree->id == id) return tree;
  if (tree->children)
    for (const PropVal& child : *tree->children)
      if (const PropVal* found = FindElement(&child, id)) return found;
  return nullptr;
}

// The ids of an element's child elements, in order.
std::vector<ULONG> ChildIds(const PropVal* element) {
  std::vector<ULONG> ids;
  if (element != nullptr && element->children)
    for (const PropVal& child : *element->children) ids.push_back(child.id);
  return ids;
}

// Whether the request body asks for exactly the electronic file's
// properties (and nothing the entry handlers answer).
bool AsksForElectronicFile(const Call& call) {
  const PropVal* body = call.xml.get();
  const std::string& verb = call.request.verb;
  if (verb == "PUT") return true;
  if (verb == "XREPORT" && body != nullptr && body->id == 100360)  // HV:browse
    return ChildIds(FindElement(body, 100361)) == std::vector<ULONG>{100376, 100379, 100380};
  if (verb == "PROPFIND" && body != nullptr && body->id == 210014) {  // D:propfind
    std::vector<ULONG> asked = ChildIds(FindElement(body, 210015));
    return asked == std::vector<ULONG>{210005, 210004, 100086} || asked == std::vector<ULONG>{210004, 210178};
  }
  if (verb == "PROPPATCH" && body != nullptr) {
    std::vector<ULONG> changed = ChildIds(FindElement(body, 210015));
    if (changed.empty()) return false;
    for (ULONG id : changed)
      if (id != 100809 && id != 100086) return false;
    return true;
  }
  return false;
}

bool AsksForStatistics(const Call& call) {
  return call.request.verb == "PROPFIND" && FindElement(call.xml.get(), 210155) != nullptr;  // HV:doc-stats
}

}  // namespace

std::string NewPageKeyText() { return NewPageKey(); }

void CopyDocumentPages(sqlite3* db, int64_t from, int64_t to, bool allAnnotations) {
  for (Page& p : PagesOf(db, from)) CopyPage(db, p, to, p.position, allAnnotations);
}

std::optional<Reply> ContentRequest(Call& call) {
  const std::string& verb = call.request.verb;
  std::optional<std::string> pgid = Query(call.request.query, "pgid");
  std::optional<std::string> op = Query(call.request.query, "op");
  bool pageInfo = op && *op == "pageinfo";
  bool electronic = AsksForElectronicFile(call);
  bool statistics = AsksForStatistics(call);
  if (!pgid && !pageInfo && !electronic && !statistics) return std::nullopt;
  std::optional<EntryRef> doc = DocumentAt(call, call.request.path);
  if (!doc) {
    // Requests about other entries stay the entry handlers' answer.
    if (electronic || statistics) return std::nullopt;
    return NotFound();
  }
  if (pgid) {
    if (verb == "XREPORT" || verb == "GET") return OnePage(call, *doc, *pgid);
    return NotFound();  // page parts are served by page_parts.cpp
  }
  if (pageInfo) {
    if (verb != "XREPORT" && verb != "GET") return Invalid();
    return PageInfo(call, *doc, Query(call.request.query, "pg").value_or(""));
  }
  if (statistics) return Statistics(call, *doc);
  if (verb == "XREPORT") return ElectronicListing(call, *doc);
  if (verb == "PROPFIND") return ContentProperties(call, *doc);
  if (verb == "PROPPATCH") return PatchType(call, *doc);
  return PutFile(call, *doc);
}

LOCALENGINE_HANDLERS(content) {
  router.AddPrefix("POST", "/", Needs().Entry(rights::kAddPage), [](Call& call) {
    if (Query(call.request.query, "op") != std::optional<std::string>("insertpg")) return Invalid();
    return InsertPage(call);
  });
  router.AddPrefix("XDELPAGE", "/", Needs().Entry(rights::kRemovePage), [](Call& call) { return ChangePages(call, PageOp::kDelete); });
  // Pages read from their document go into the one "Destination" names,
  // which needs the right to add them; a move also takes them away.
  router.AddPrefix("XMOVEPAGE", "/", Needs().Entry(rights::kRead | rights::kRemovePage).AtDestination(rights::kAddPage),
                   [](Call& call) { return ChangePages(call, PageOp::kMove); });
  router.AddPrefix("XCOPYPAGE", "/", Needs().Entry(rights::kRead).AtDestination(rights::kAddPage),
                   [](Call& call) { return ChangePages(call, PageOp::kCopy); });
}

}  // namespace localengine
