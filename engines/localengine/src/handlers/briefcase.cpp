// Briefcase packages built by the engine:
//
//   XHVBEXPORT /hv/+HV/briefcase     the HV:exportbriefcase body's items
//                                    (HV:entries: each HV:entry's
//                                    HV:entryuri, each HV:searchresult's
//                                    HV:searchopid, the session's finished
//                                    search whose found entries go in, each
//                                    HV:volume's HV:volumeid, whose
//                                    documents go in, each with its
//                                    HV:recursion) as a package of the
//                                    library's own format, in the reply
//                                    body; "X-HV-OperationID" names the
//                                    export's operation.  An item the
//                                    engine cannot export (none such, or
//                                    of another kind) fails the export.
//   GET /hv/+HV/op/<id>              HV:opstatus of that operation (an
//                                    export has ended when its reply was
//                                    made; an import, briefcase_import.cpp,
//                                    reports its progress and failure)
//   POST /hv/+HV/cancelop/<id>       stops an import that is running at
//                                    its next entry
//   DELETE /hv/+HV/op/<id>           forgets the operation
//
// The package: a part of version 4 with the templates of the exported
// documents, the objects (folders, documents, shortcuts whose target is
// exported too), their relations and one "DOC" record per document (its
// field values, its pages with images, texts, rotations and annotations,
// or its electronic file), then, when a page has word locations, a part of
// version 8 with the "LOC" records.  It is written with the library's own
// package writer, so the client's reader reads what the engine writes.
//
// Rights: the caller sees in the package only the entries it may read
// (rights::kRead); folders it may not read are left out with all below
// them.  Annotations the caller may not see (private ones of others, and
// without the see-annotations right on a document every one of its
// annotations but the redactions) are left out.
//
// The package is written into a file of the engine's folder one document
// at a time (no more of it is held than one document) and the reply
// streams that file; the file goes with its operation.
//
// Thread safety: the package is read in one read transaction on the
// store's reading connection; the operation table has its own mutex.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../reply_trees.h"
#include "../request_parts.h"
#include "../request_values.h"
#include "../search/search_index.h"
#include "../sqlite_statement.h"
#include "wire/package_format.h"
#include "wire/package_writer.h"
#include "briefcase_operations.h"
#include "entry_tree.h"
#include "search.h"
#include "localengine/content_store.h"
#include "localengine/engine.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "localengine/templates.h"
#include "oleauto.h"
#include "wire/date_text.h"
#include "wire/prop_val_reader.h"
#include "wire/text_codec.h"
#include "winbase.h"
#include "wire/annotation_wire.h"

namespace localengine {
namespace {

using repoclient::BriefcaseAnnotation;
using repoclient::BriefcaseDocument;
using repoclient::BriefcaseFieldRecord;
using repoclient::BriefcaseLocationRecord;
using repoclient::BriefcasePackageObject;
using repoclient::BriefcasePackageWriter;
using repoclient::BriefcasePage;
using repoclient::BriefcaseRelation;
using repoclient::BriefcaseTemplateRecord;
using repoclient::BriefcaseWordLocation;
using repoclient::PropVal;
using repoclient::wireformat::AnnotationRecord;
namespace pkg = repoclient::package;

constexpr int64_t kFolderType = 0;
constexpr int64_t kDocumentType = -2;
constexpr int64_t kShortcutType = -1;
constexpr ULONG kEntries = 210070, kEntry = 100505, kEntryUri = 210071, kRecursion = 210072;
constexpr ULONG kSearchResult = 210313, kSearchOpId = 210312, kVolume = 100501, kVolumeId = 210324;
// "Volume not found."
constexpr uint32_t kVolumeNotFound = 0xC004232E;

// ---- reading the tree ----

struct ExportEntry {
  int64_t id = 0, parent = 0, type = 0, linkTo = 0, content = 0;
  std::string name;
};

std::optional<ExportEntry> EntryRow(sqlite3* db, int64_t repository, int64_t id) {
  Statement s(db, "SELECT id, ifnull(parent, 0), type, ifnull(link_to, 0), ifnull(content, 0), name FROM entries "
                  "WHERE id = ? AND repository = ?");
  s.Bind(1, id).Bind(2, repository);
  if (!s.Step()) return std::nullopt;
  return ExportEntry{s.Int(0), s.Int(1), s.Int(2), s.Int(3), s.Int(4), s.Text(5)};
}

std::vector<int64_t> ChildrenOf(sqlite3* db, int64_t id) {
  Statement s(db, "SELECT id FROM entries WHERE parent = ? ORDER BY id");
  s.Bind(1, id);
  std::vector<int64_t> out;
  while (s.Step()) out.push_back(s.Int(0));
  return out;
}

// The entry id of an HV:entryuri ("/+HV/entry/<id>", with or without the
// server's address in front).
std::optional<int64_t> EntryIdOfUri(const std::string& uri) {
  size_t at = uri.rfind("/+HV/entry/");
  if (at == std::string::npos) return std::nullopt;
  return Number(uri.substr(at + 11));
}

// The package text of a name: ANSI, trimmed to what the object field
// holds.
std::string PackageName(const std::string& utf8, size_t capacity) {
  std::wstring wide = Wide(utf8);
  CComBSTR text(static_cast<int>(wide.size()), wide.data());
  std::string narrow = pkg::BstrToAnsi(text);
  if (narrow.size() > capacity) narrow.resize(capacity);
  return narrow;
}

std::string ReadContent(Store& store, int64_t content) {
  if (content <= 0) return {};
  std::ifstream in(store.ContentPath(static_cast<uint64_t>(content)), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A stored page text as package text (without its byte-order mark).
std::string PackageText(const std::string& utf16) {
  std::wstring wide = search::PageText(utf16);
  CComBSTR text(static_cast<int>(wide.size()), wide.data());
  return pkg::BstrToAnsi(text);
}

// The documents whose bodies (the electronic file, a page's image, text
// or word locations) lie on volume `volume` of the repository; none when
// the repository has no such volume.
std::optional<std::vector<int64_t>> DocumentsOnVolume(sqlite3* db, int64_t repository, int64_t volume) {
  Statement known(db, "SELECT 1 FROM volumes WHERE id = ? AND repository = ?");
  known.Bind(1, volume).Bind(2, repository);
  if (!known.Step()) return std::nullopt;
  Statement s(db,
              "SELECT e.id FROM entries e WHERE e.repository = ?1 AND e.type = -2 AND e.parent IS NOT NULL AND "
              "(e.content IN (SELECT content FROM volume_contents WHERE volume = ?2) OR e.id IN (SELECT p.entry FROM "
              "volume_contents v JOIN pages p ON v.content IN (p.image, p.text, p.locations) WHERE v.volume = ?2)) "
              "ORDER BY e.id");
  s.Bind(1, repository).Bind(2, volume);
  std::vector<int64_t> out;
  while (s.Step()) out.push_back(s.Int(0));
  return out;
}

// An item of the export request the engine cannot export: the reply.
struct Unexportable {
  Reply reply;
};

// The package flags of a page: its rotation in the package's code.
uint32_t PackageFlags(int64_t flags) {
  static constexpr uint32_t kCode[] = {0, 2, 1, 3};  // stored bits -> package code
  return kCode[flags & 3];
}

std::string Le16(uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; }
std::string Le32(uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }
uint16_t Clamp16(int32_t v) { return static_cast<uint16_t>(std::clamp(v, 0, 0xFFFF)); }

// The package record of a stored annotation; none for the kinds the
// format does not carry.
std::optional<BriefcaseAnnotation> PackageAnnotation(const AnnotationRecord& r) {
  namespace ann = repoclient::wireformat::ann;
  BriefcaseAnnotation a;
  uint8_t kind = 0;
  if (r.type == ann::kStickyNote) {
    kind = 1;
    std::wstring text = r.text.value_or(L"");
    CComBSTR wide(static_cast<int>(text.size()), text.data());
    std::string narrow = pkg::BstrToAnsi(wide);
    if (narrow.size() > pkg::kMaxAnnotationRecord - 16) narrow.resize(pkg::kMaxAnnotationRecord - 16);
    a.body = Le16(Clamp16(r.position.x)) + Le16(Clamp16(r.position.y)) + narrow + std::string(1, '\0');
  } else if ((r.type == ann::kHighlight || r.type == ann::kBlackout) && r.start >= 0 && r.rects.empty()) {
    kind = r.type == ann::kHighlight ? 5 : 6;
    a.body = Le16(Clamp16(r.start)) + Le16(Clamp16(r.end)) + std::string(8, '\0') + Le32(r.color);
  } else if (r.type == ann::kHighlight || r.type == ann::kBlackout) {
    kind = r.type == ann::kHighlight ? 3 : 4;
    size_t count = std::min<size_t>(r.rects.size(), (pkg::kMaxAnnotationRecord - 16) / 8);
    a.body = Le32(r.color) + Le16(0) + Le16(static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) {
      const auto& rect = r.rects[i];
      a.body += Le16(Clamp16(rect.left)) + Le16(Clamp16(rect.top)) + Le16(Clamp16(rect.right)) +
                Le16(Clamp16(rect.bottom));
    }
  } else if (r.type == ann::kStamp) {
    kind = 7;
    static constexpr uint8_t kRotation[] = {0, 3, 2, 1};  // 0, 90, 180, 270 degrees
    int quarter = ((r.rotation % 360) + 360) % 360 / 90;
    std::string data(r.bitmap.begin(), r.bitmap.end());
    data.resize(std::max<size_t>(data.size(), 48), '\0');
    std::string tail = data.substr(48, std::min<size_t>(data.size() - 48, pkg::kMaxAnnotationRecord - 80));
    a.body = Le16(Clamp16(r.rect.left)) + Le16(Clamp16(r.rect.top)) + Le32(r.color) +
             static_cast<char>(kRotation[quarter]) + data.substr(0, 48) + Le16(static_cast<uint32_t>(tail.size())) +
             tail;
  } else {
    return std::nullopt;
  }
  a.tag = std::string("AN") + static_cast<char>(kind);
  return a;
}

std::optional<AnnotationRecord> StoredAnnotation(const std::string& body, int64_t type) {
  AnnotationRecord r;
  try {
    repoclient::PropValReader reader;
    reader.Parse(body.data(), body.size());
    reader.Finish();
    std::shared_ptr<PropVal> tree = reader.GetResult();
    if (!tree || repoclient::wireformat::ReadAnnotation(*tree, repoclient::wireformat::AnnotationForm::kReply, r) !=
                     repoclient::wireformat::AnnotationRead::kRead)
      return std::nullopt;
  } catch (HRESULT) {
    return std::nullopt;
  }
  r.type = static_cast<int32_t>(type);
  return r;
}

// The bytes (without the closing zero) a package text field needs for the
// values of `f`: a string or list field's size (the import gives the field
// the same size back); the whole wire text of a decimal number (its digits,
// sign, point and exponent), a date-time ("Tue, 01 Feb 2000 13:45:00 GMT")
// and a time ("13:45:00"), which the format carries as texts; for a field
// without a size (a binary field's Base64 text among them) the longest
// value stored.  At most what a field's width holds.
uint32_t PackageTextBytes(const FieldDefinition& f, size_t longestValue) {
  constexpr int64_t kMost = 0xFFFE;
  int64_t bytes = f.maxLength;
  if (f.type == 'N') bytes = 64;
  if (f.type == 'A') bytes = 29;
  if (f.type == 'T') bytes = 8;
  if (f.type == 'B' || bytes <= 0) bytes = static_cast<int64_t>(std::max<size_t>(longestValue, 1));
  return static_cast<uint32_t>(std::min(bytes, kMost));
}

// A field's package record, each type as the format carries it: whole
// numbers, short numbers and dates in their own form, lists as choices,
// every other type as text (`longestValue`: PackageTextBytes).
BriefcaseFieldRecord PackageField(const FieldDefinition& f, size_t longestValue) {
  BriefcaseFieldRecord field;
  field.name = PackageName(f.name, pkg::kFieldNameField - 1);
  switch (f.type) {
    case 'I': field.typeCode = pkg::kFieldNumber, field.dataWidth = 4; break;
    case 'H': field.typeCode = pkg::kFieldShort, field.dataWidth = 2; break;
    case 'D': field.typeCode = pkg::kFieldDate, field.dataWidth = 4; break;
    case 'L':
      field.typeCode = pkg::kFieldChoice;
      field.dataWidth = PackageTextBytes(f, longestValue) + 1;
      for (const std::string& v : f.list) field.choices.push_back(PackageName(v, 255));
      break;
    default:
      field.typeCode = pkg::kFieldText;
      field.dataWidth = PackageTextBytes(f, longestValue) + 1;
      break;
  }
  return field;
}

CComVariant PackageValue(const FieldDefinition& f, const BriefcaseFieldRecord& field, const std::string* wire) {
  CComVariant v;
  v.vt = VT_NULL;
  if (wire == nullptr || wire->empty()) {
    if (pkg::IsTextField(field.typeCode)) return CComVariant(L"");
    return v;
  }
  if (pkg::IsTextField(field.typeCode)) {
    std::wstring plain;
    std::wstring wide = Wide(*wire);
    if (!repoclient::UnescapeBackslashHex(wide, plain)) plain = wide;
    CComBSTR text(static_cast<int>(plain.size()), plain.data());
    std::string narrow = pkg::BstrToAnsi(text);
    if (narrow.size() > field.dataWidth - 1) narrow.resize(field.dataWidth - 1);
    CComBSTR back;
    back.Attach(pkg::AnsiToBstr(narrow));
    return CComVariant(back);
  }
  if (field.typeCode == pkg::kFieldNumber || field.typeCode == pkg::kFieldShort) {
    std::optional<int64_t> n = Number(*wire);
    int64_t limit = field.typeCode == pkg::kFieldNumber ? 0xFFFFFFFEll : 0xFFFEll;
    if (!n || *n > limit) return v;
    if (field.typeCode == pkg::kFieldNumber) {
      v.vt = VT_UI4;
      v.ulVal = static_cast<ULONG>(*n);
    } else {
      v.vt = VT_UI2;
      v.uiVal = static_cast<USHORT>(*n);
    }
    return v;
  }
  FILETIME time = repoclient::ParseDateTimeText(repoclient::kDateRfc1123, (Wide(*wire) + L" 00:00:00 GMT").c_str());
  SYSTEMTIME parts{};
  double date = 0;
  if (repoclient::IsNullFileTime(time) || !FileTimeToSystemTime(&time, &parts)) return v;
  parts.wHour = parts.wMinute = parts.wSecond = parts.wMilliseconds = 0;
  if (!SystemTimeToVariantTime(&parts, &date)) return v;
  v.vt = VT_DATE;
  v.date = date;
  return v;
}

// ---- the package ----

class PackageBuilder {
 public:
  PackageBuilder(Store& store, sqlite3* db, const Call& call)
      : store_(store), db_(db), repository_(call.session->repository), caller_(CallerOf(call)) {}

  // Adds `id` and, by `depth` (-1: all), what lies below a folder.
  void Add(int64_t id, int depth) {
    if (taken_.count(id) != 0) return;
    std::optional<ExportEntry> entry = EntryRow(db_, repository_, id);
    if (!entry || (EntryRightsOf(db_, id, caller_) & rights::kRead) == 0) return;
    taken_.insert(id);
    entries_.push_back(*entry);
    if (entry->type == kFolderType && depth != 0)
      for (int64_t child : ChildrenOf(db_, id)) Add(child, depth < 0 ? -1 : depth - 1);
  }

  // Writes the package into `sink` one document at a time: no more of it
  // is held than the document being written.
  void Write(repoclient::BriefcasePackageSink& sink) {
    BriefcasePackageWriter w(sink);
    std::vector<BriefcasePackageObject> objects;
    std::vector<BriefcaseRelation> relations;
    std::vector<const ExportEntry*> documents;
    for (const ExportEntry& e : entries_) {
      BriefcasePackageObject o;
      o.id = static_cast<uint32_t>(e.id);
      o.name = PackageName(e.name, pkg::kObjectNameField - 1);
      o.kind = e.type == kFolderType ? 'A' : 'B';
      o.linkId = o.id;
      if (e.type == kShortcutType) {
        if (taken_.count(e.linkTo) == 0) continue;  // its target is not in the package
        o.linkId = static_cast<uint32_t>(e.linkTo);
      }
      objects.push_back(o);
      if (taken_.count(e.parent) != 0)
        relations.push_back({static_cast<uint32_t>(e.parent), static_cast<uint32_t>(e.id)});
      if (e.type == kDocumentType) documents.push_back(&e);
    }
    // The templates come first: those of the documents, found before any
    // document is read.
    for (const ExportEntry* e : documents)
      if (std::optional<AssignedTemplate> assigned = TemplateOfEntry(db_, e->id);
          assigned && assigned->id > 0 && assigned->id < 0x7FFF)
        TemplateRecord(*assigned);
    std::vector<BriefcaseTemplateRecord> templates;
    for (const auto& [id, record] : templates_) templates.push_back(record);
    std::vector<BriefcaseLocationRecord> locations;
    w.BeginPart(4);
    w.WriteTemplates(templates);
    w.WriteObjects(objects);
    w.WriteRelations(0, relations);
    for (const ExportEntry* e : documents) w.WriteDocument(Document(*e, locations), 'B');
    w.EndBody();
    if (!locations.empty()) {
      w.BeginPart(8);
      w.WriteObjects({});
      w.WriteRelations(0, {});
      for (const BriefcaseLocationRecord& l : locations) w.WriteLocation(l);
      w.EndBody();
    }
  }

 private:
  BriefcaseDocument Document(const ExportEntry& e, std::vector<BriefcaseLocationRecord>& locations) {
    BriefcaseDocument d;
    d.objectId = static_cast<uint32_t>(e.id);
    if (std::optional<AssignedTemplate> assigned = TemplateOfEntry(db_, e.id);
        assigned && assigned->id > 0 && assigned->id < 0x7FFF) {
      const BriefcaseTemplateRecord& record = TemplateRecord(*assigned);
      d.templateId = static_cast<uint16_t>(assigned->id);
      std::vector<FieldDefinition> fields = FieldsOfTemplate(db_, assigned->id);
      std::map<int64_t, std::string> values;
      Statement s(db_, "SELECT field, value FROM entry_field_values WHERE entry = ? AND position = 0");
      s.Bind(1, e.id);
      while (s.Step()) values[s.Int(0)] = s.Text(1);
      for (size_t i = 0; i < fields.size(); ++i) {
        auto found = values.find(fields[i].id);
        d.values.push_back(PackageValue(fields[i], record.fields[i], found == values.end() ? nullptr : &found->second));
      }
    }
    Statement file(db_, "SELECT mimetype, extension FROM electronic_files WHERE entry = ?");
    file.Bind(1, e.id);
    if (e.content > 0 && file.Step()) {
      d.electronic = true;
      d.file.mimeType = file.Text(0).substr(0, pkg::kMaxMimeType);
      d.file.extension = file.Text(1).substr(0, pkg::kMaxExtension);
      d.file.data = ReadContent(store_, e.content);
      return d;
    }
    Statement pages(db_, "SELECT id, flags, ifnull(image, 0), ifnull(text, 0), ifnull(locations, 0) FROM pages "
                         "WHERE entry = ? ORDER BY position");
    pages.Bind(1, e.id);
    BriefcaseLocationRecord record;
    record.objectId = d.objectId;
    // Without the see-annotations right the pages' annotations are their
    // redactions alone, as the page's own reply gives them.
    const bool seesAnnotations =
        caller_.administrator || (EntryRightsOf(db_, e.id, caller_) & rights::kSeeAnnotations) != 0;
    while (pages.Step()) {
      BriefcasePage page;
      page.flags = PackageFlags(pages.Int(1));
      page.image = ReadContent(store_, pages.Int(2));
      page.text = PackageText(ReadContent(store_, pages.Int(3)));
      Statement notes(db_, "SELECT type, body, private, creator FROM annotations WHERE page = ? ORDER BY id");
      notes.Bind(1, pages.Int(0));
      while (notes.Step()) {
        if (notes.Int(2) != 0 && notes.Text(3) != caller_.sid && !caller_.administrator) continue;
        if (!seesAnnotations && notes.Int(0) != repoclient::wireformat::ann::kBlackout) continue;
        std::optional<AnnotationRecord> stored = StoredAnnotation(notes.Text(1), notes.Int(0));
        if (!stored) continue;
        if (std::optional<BriefcaseAnnotation> a = PackageAnnotation(*stored)) page.annotations.push_back(*a);
      }
      std::string words = ReadContent(store_, pages.Int(4));
      if (!words.empty()) {
        repoclient::BriefcaseLocationPage located;
        located.index = static_cast<uint16_t>(d.pages.size());
        for (size_t i = 0; i + pkg::kWordLocationSize <= words.size(); i += pkg::kWordLocationSize) {
          auto u16 = [&](size_t at) {
            return static_cast<uint16_t>(static_cast<uint8_t>(words[i + at]) | static_cast<uint8_t>(words[i + at + 1]) << 8);
          };
          located.items.push_back({u16(0), u16(2), u16(4), u16(6)});
        }
        record.pages.push_back(std::move(located));
      }
      d.pages.push_back(std::move(page));
    }
    if (!record.pages.empty()) {
      record.pageCount = static_cast<uint16_t>(std::min<size_t>(d.pages.size(), 0xFFFE));
      locations.push_back(std::move(record));
    }
    return d;
  }

  const BriefcaseTemplateRecord& TemplateRecord(const AssignedTemplate& assigned) {
    auto found = templates_.find(assigned.id);
    if (found != templates_.end()) return found->second;
    BriefcaseTemplateRecord record;
    record.id = static_cast<int32_t>(assigned.id);
    record.name = PackageName(assigned.name, pkg::kTemplateNameField - 1);
    for (const FieldDefinition& f : FieldsOfTemplate(db_, assigned.id)) {
      Statement longest(db_, "SELECT ifnull(max(length(CAST(value AS BLOB))), 0) FROM entry_field_values WHERE field = ?");
      longest.Bind(1, f.id);
      record.fields.push_back(PackageField(f, longest.Step() ? static_cast<size_t>(longest.Int(0)) : 0));
    }
    return templates_.emplace(assigned.id, std::move(record)).first->second;
  }

  Store& store_;
  sqlite3* db_;
  int64_t repository_;
  Trustee caller_;
  std::set<int64_t> taken_;
  std::vector<ExportEntry> entries_;
  std::map<int64_t, BriefcaseTemplateRecord> templates_;
};

// A package written into a file of the engine's folder.
class FilePackageSink : public repoclient::BriefcasePackageSink {
 public:
  explicit FilePackageSink(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_) throw StoreError("cannot write " + path.string());
  }
  void Write(const void* bytes, size_t n) override {
    out_.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(n));
    position_ += n;
    if (!out_) throw StoreError("package write failed");
  }
  uint64_t Position() const override { return position_; }
  void Overwrite(uint64_t offset, const void* bytes, size_t n) override {
    out_.seekp(static_cast<std::streamoff>(offset));
    out_.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(n));
    out_.seekp(static_cast<std::streamoff>(position_));
    if (!out_) throw StoreError("package write failed");
  }
  void Close() {
    out_.close();
    if (!out_) throw StoreError("package write failed");
  }

 private:
  std::ofstream out_;
  uint64_t position_ = 0;
};

Reply Export(Call& call) {
  const PropVal* entries = Child(call.xml.get(), kEntries);
  Store& store = call.engine.store();
  // The package goes into a file that lives as long as its operation (the
  // exporter's Dispose deletes it), and the reply streams that file.
  std::filesystem::path file;
  try {
    std::filesystem::create_directories(store.folder() / "briefcase");
    ::close(ContentStore(store.folder() / "briefcase").CreateTemporary(file));
  } catch (const std::exception&) {
    return Reply::Error(500, codes::kDatabaseError);
  }
  try {
    store.WithReader([&](sqlite3* db) {
      // One read transaction: the package shows the tree at one moment.
      Statement begin(db, "BEGIN");
      begin.Step();
      struct EndRead {
        sqlite3* db;
        ~EndRead() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
      } end{db};
      PackageBuilder builder(store, db, call);
      if (entries != nullptr && entries->children) {
        for (const PropVal& item : *entries->children) {
          const std::string recursion = TextOf(Child(&item, kRecursion)).value_or("infinity");
          const int depth = recursion == "infinity" ? -1 : static_cast<int>(std::min<int64_t>(Number(recursion).value_or(1), 1));
          if (item.id == kSearchResult) {
            std::optional<std::vector<int64_t>> found = SearchResultEntries(
                call.engine, *call.session, TextOf(Child(&item, kSearchOpId)).value_or(""));
            if (!found) throw Unexportable{Reply::Error(404, codes::kEntryNotFound)};
            for (int64_t id : *found) builder.Add(id, depth);
            continue;
          }
          if (item.id == kVolume) {
            std::optional<int64_t> volume = IntegerOf(Child(&item, kVolumeId));
            std::optional<std::vector<int64_t>> documents =
                volume ? DocumentsOnVolume(db, call.session->repository, *volume) : std::nullopt;
            if (!documents) throw Unexportable{Reply::Error(404, kVolumeNotFound)};
            for (int64_t id : *documents) builder.Add(id, 0);
            continue;
          }
          if (item.id != kEntry) throw Unexportable{Reply::Error(400, codes::kInvalidOperation)};
          // The reader shows an entry URL as a repository path ("\+HV\entry\2").
          std::string text = TextOf(Child(&item, kEntryUri)).value_or("");
          std::replace(text.begin(), text.end(), '\\', '/');
          std::string uri;
          std::optional<int64_t> id;
          if (DecodePath(text, uri, false) == PathDecoding::kDecoded) id = EntryIdOfUri(uri);
          if (!id) {
            std::optional<std::string> path = HeaderUrlPath(uri);
            if (path) id = ResolveEntryId(db, call.session->repository, *path);
          }
          if (!id || !EntryRow(db, call.session->repository, *id)) throw Unexportable{Reply::Error(404, codes::kEntryNotFound)};
          builder.Add(*id, depth);
        }
      }
      FilePackageSink sink(file);
      builder.Write(sink);
      sink.Close();
    });
  } catch (Unexportable& refused) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return std::move(refused.reply);
  } catch (HRESULT) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return Reply::Error(400, codes::kInvalidOperation);
  } catch (const std::exception&) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return Reply::Error(500, codes::kDatabaseError);
  }
  Reply reply;
  reply.Set("Content-Type", "application/octet-stream");
  BriefcaseOperation op;
  op.session = call.session->number;
  op.package = file;
  reply.Set("X-HV-OperationID", call.engine.State<BriefcaseOperations>().Add(op));
  reply.bodyFile = file;
  return reply;
}

std::optional<Reply> Poll(Call& call) {
  std::string id = Below(call.request, "/+HV/op/");
  if (!IsBriefcaseOperationId(id)) return std::nullopt;
  std::optional<BriefcaseOperation> op = call.engine.State<BriefcaseOperations>().Find(call.session->number, id);
  if (!op) return Reply::Error(404, codes::kEntryNotFound);
  PropVal status = Element(L"HV:opstatus");
  status.AddChild(Int32Property(L"HV:errorcode", op->error));
  status.AddChild(Int32Property(L"HV:percent", op->percent));
  return Reply::Xml(200, XmlDocument(status));
}

std::optional<Reply> CancelOperation(Call& call) {
  std::string id = Below(call.request, "/+HV/cancelop/");
  if (!IsBriefcaseOperationId(id)) return std::nullopt;
  // An import that is running stops at its next entry.
  if (!call.engine.State<BriefcaseOperations>().Update(call.session->number, id,
                                                      [](BriefcaseOperation& op) { op.cancelled = true; }))
    return Reply::Error(404, codes::kEntryNotFound);
  Reply r;
  r.status = 204;
  return r;
}

Reply DeleteOperation(Call& call) {
  std::string id = Below(call.request, "/+HV/op/");
  if (!call.engine.State<BriefcaseOperations>().Remove(call.session->number, id))
    return Reply::Error(404, codes::kEntryNotFound);
  Reply r;
  r.status = 204;
  return r;
}

}  // namespace

LOCALENGINE_HANDLERS(briefcase) {
  // The rights of each exported entry are tested as the package is made.
  router.Add("XHVBEXPORT", "/+HV/briefcase", Needs().NoEntryRights(), Export);
  router.Intercept("GET", "/+HV/op/", Poll);
  router.Intercept("POST", "/+HV/cancelop/", CancelOperation);
  router.Add("DELETE", "/+HV/op/*", Needs().NoEntryRights(), DeleteOperation);
}

}  // namespace localengine
