// Briefcase packages imported by the engine (the server road of a client's
// import):
//
//   XHVBIMPORT /hv/+HV/briefcase     the body is the package; it is kept in
//                                    a file of its own and "X-HV-OperationID"
//                                    names the import's operation
//   XHVBIMPQUERY /hv/+HV/briefcase   HV:briefcaseinfo: the package's fields
//                                    (HV:properties) and templates (HV:psets)
//                                    with their default mappings and the
//                                    repository's templates they may match
//   XHVBEXECUTE /hv/+HV/briefcase    HV:briefcaseexecute: the folder, the
//                                    folder-conflict choice and the mappings
//                                    of fields and templates; the package is
//                                    imported before the reply is made, and
//                                    the operation's HV:errorcode then holds
//                                    the first failure
//
// The package is the library's own format, read with the client's own
// reader (wire/package_reader.h) straight from the kept file, so no
// package is ever held in memory.  A package uploaded by the client's
// importer carries the signature "HVSRV" in place of "HVWIN" (the client
// keeps packages that begin with "HVWIN" for its own reader); both are
// read the same way.
//
// One transaction per entry, in the package's order: a folder is made when
// the first entry below it is made (or at the end), a document when its
// record has been read whole and its checksum found right, with its
// template, field values, pages, images, texts, annotations or its file
// all at once; word locations of a later part are one transaction per
// record.  Bodies (images, texts, files) are streamed into the content
// store before their entry's transaction.  So a damaged package keeps the
// entries before the damage and reports the damage; an engine killed at any
// moment leaves no entry half made.
//
// Rights and checks are those of the routes that make entries: the right to
// create a folder or document in the folder an entry goes to, the name
// rules, the field-write right and the field's value checks for each value,
// image bodies the imaging library reads; fields and templates are made
// only for an administrator (their routes are an administrator's).  An
// entry refused is left out and its failure recorded; the import goes on.
//
// Thread safety: an import runs on the thread of its execute request; its
// changes take the store's lock one entry at a time.
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../reply_trees.h"
#include "../request_parts.h"
#include "../request_values.h"
#include "../search/search_index.h"
#include "../sqlite_statement.h"
#include "annotations.h"
#include "audit_trail.h"
#include "wire/package_annotation.h"
#include "wire/package_format.h"
#include "wire/package_reader.h"
#include "briefcase_operations.h"
#include "entry_tree.h"
#include "localengine/content_store.h"
#include "localengine/engine.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "localengine/templates.h"
#include "oleauto.h"
#include "page_parts.h"
#include "wire/date_text.h"
#include "wire/text_codec.h"
#include "winbase.h"

namespace localengine {
namespace {

using repoclient::BriefcaseTemplateRecord;
using repoclient::BriefcaseWordLocation;
using repoclient::PropVal;
using repoclient::wireformat::AnnotationRecord;
namespace pkg = repoclient::package;

// These values are stored in entries.type and double as Pending::kind, so a pending entry's kind
// can be bound straight into the INSERT.
constexpr int64_t kFolderType = 0, kShortcutType = -1, kDocumentType = -2;
// Ids by which Execute and MappingsOf look up the parts of the request body.
constexpr ULONG kBriefcaseExecute = 210075, kImportPath = 100729, kOnFolderConflict = 100728, kPropMap = 100736,
                kPropSetMap = 100737, kMapping = 100738, kBriefcaseId = 210079, kAction = 210082, kRealId = 210084,
                kRealName = 100740;

// Step throws this when the progress callback answers false. It unwinds through the reader to
// Execute, where it becomes the operation's error.
constexpr HRESULT kCancelled = static_cast<HRESULT>(0xC004177A);
// Thrown for a mapping that cannot be used. From MappingsOf it turns into a 400 reply; from
// Resolve, when the import is already running, it becomes the operation's error.
constexpr HRESULT kInvalidMatch = static_cast<HRESULT>(0x80040495);
// The largest page text kept (the text route's bound), the most one
// document's annotations may hold, and the most templates and fields a
// package may describe.
constexpr uint32_t kMostTextBytes = 1048576;
// 32u << 20 is 33,554,432 bytes. AddAnnotation counts the fixed size of a record as well as its
// body, so a flood of tiny annotations reaches the bound too.
constexpr size_t kMostAnnotationBytes = 32u << 20;
constexpr size_t kMostTemplates = 4096, kMostFields = 65536;
constexpr char kServerSignature[] = "HVSRV";

// The values are indexes into kActionWords, so the two lists must keep the same order and length.
enum Action { kFollow = 0, kMatch = 1, kCreate = 2, kIgnoreProperty = 3, kIgnoreEntry = 4, kIgnoreAllFieldData = 5 };
constexpr const char* kActionWords[] = {"followpropset", "match", "createprop", "ignoreprop", "ignoredoc",
                                        "ignoreallfielddata"};

// Letter case does not matter: "IgnoreDoc" matches index 4, which is kIgnoreEntry. An unknown or
// empty word gives nullopt, and MappingsOf then rejects the whole request.
std::optional<int> ActionOf(const std::string& word) {
  for (int i = 0; i < 6; ++i)
    if (strcasecmp(word.c_str(), kActionWords[i]) == 0) return i;
  return std::nullopt;
}

// The wire letter of a package field type and the size the repository
// gives it.
char LetterOf(int32_t typeCode) {
  // A code without a case of its own becomes 'S', so an unfamiliar field type is still kept, as
  // text.
  switch (typeCode) {
    case 2: return 'I';
    case 3: return 'H';
    case 5: return 'D';
    case 6: return 'A';
    case 17: return 'L';
    default: return 'S';
  }
}
int64_t MaxLengthOf(const repoclient::BriefcaseFieldRecord& f) {
  char letter = LetterOf(f.typeCode);
  // For 'S' and 'L' one is taken off the package's width, with a floor of 1: width 41 gives 40,
  // width 0 gives 1. Widening to 64 bits first keeps the subtraction from overflowing. Other
  // letters pass the width through unchanged.
  return letter == 'S' || letter == 'L' ? std::max<int64_t>(int64_t{f.dataWidth} - 1, 1) : f.dataWidth;
}

// The length comes from the BSTR itself, not from a terminator, so embedded null characters
// survive here. A null BSTR reads as an empty string.
std::string Utf8Of(BSTR text) { return text == nullptr ? std::string() : Utf8(std::wstring(text, SysStringLen(text))); }
std::string Utf8OfAnsi(const std::string& ansi) {
  CComBSTR wide;
  // Attach takes over the new string without copying it, and the wrapper frees it on return.
  wide.Attach(pkg::AnsiToBstr(ansi));
  return Utf8Of(wide);
}

// A text in its wire form (backslash-hex escapes).
std::string WireText(const std::wstring& text) {
  std::wstring escaped;
  repoclient::EscapeBackslashHex(text, escaped);
  return Utf8(escaped);
}

// The wire text of a package value; none for an empty one.
std::optional<std::string> WireValue(const CComVariant& v) {
  switch (v.vt) {
    case VT_BSTR: {
      std::wstring text = v.bstrVal == nullptr ? std::wstring() : std::wstring(v.bstrVal, SysStringLen(v.bstrVal));
      // The value ends at the first null character: "ab", null, "cd" is kept as "ab". Without a
      // null, find returns npos and substr keeps the whole text.
      text = text.substr(0, text.find(L'\0'));
      // An empty text counts as no value, so SetEntryFields adds nothing for that field.
      if (text.empty()) return std::nullopt;
      return WireText(text);
    }
    case VT_UI4: return std::to_string(v.ulVal);
    case VT_UI2: return std::to_string(v.uiVal);
    case VT_I4: return std::to_string(v.lVal);
    case VT_I2: return std::to_string(v.iVal);
    case VT_DATE: {
      SYSTEMTIME parts{};
      FILETIME time{};
      // A date that either conversion rejects is dropped as if the field were empty; no failure is
      // recorded for it.
      if (!VariantTimeToSystemTime(v.date, &parts) || !SystemTimeToFileTime(&parts, &time)) return std::nullopt;
      wchar_t text[40];
      int n = repoclient::FormatFileTime(text, 40, repoclient::kDateRfc1123, false, time);
      // The next line reads exactly 16 characters, so a shorter result must leave here. The cut
      // keeps weekday, day, month and year and drops the time of day.
      if (n < 16) return std::nullopt;
      return Utf8(std::wstring(text, 16));  // "Tue, 01 Feb 2000"
    }
    default: return std::nullopt;
  }
}

// The mapping element's item `id` (an attribute or a child).
const PropVal* Item(const PropVal& element, ULONG id) {
  // An attribute wins over a child with the same id. The pointer leads into the element's own
  // storage, so it is good only while the element lives and is unchanged.
  size_t at = 0;
  if (element.FindProperty(id, &at)) return &(*element.properties)[at];
  if (element.FindChild(id, &at)) return &(*element.children)[at];
  return nullptr;
}

// One choice from the execute request. realId has meaning with kMatch and realName with kCreate.
// The default action, kFollow, lets a field go the way of its template; for a template itself
// Resolve rejects it.
struct Mapping {
  int action = kFollow;
  int64_t realId = 0;
  std::string realName;
};

// ---- the package file ----

// The kept package as the reader's byte source, with the server's
// signature read as the library's.
class PackageFile : public repoclient::HVInputStream {
 public:
  // A file that cannot be opened is reported as an HRESULT, the same kind of exception the callers
  // already catch for a damaged package. The length is found by seeking to the end and back.
  explicit PackageFile(const std::filesystem::path& path) : in_(path, std::ios::binary) {
    if (!in_) throw repoclient::kHrBriefcaseInvalid;
    in_.seekg(0, std::ios::end);
    length_ = static_cast<int64_t>(in_.tellg());
    in_.seekg(0);
  }
  // Returns the number of whole items, not bytes: with size 4, count 10 and 30 bytes left, 30
  // bytes are consumed and 7 is returned. Zero or negative sizes read nothing.
  int32_t Read(void* buffer, int32_t size, int32_t count) override {
    if (size <= 0 || count <= 0) return 0;
    // The offset is taken before the read because the signature replacement below works on
    // positions in the file, and a read may begin in the middle of the signature.
    const int64_t at = Tell();
    in_.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size) * count);
    const int64_t got = in_.gcount();
    // A short read sets the stream's end and fail flags. Left set, they would make tellg answer -1
    // and later reads fail.
    in_.clear();
    // The signature's bytes of the server's form read as "HVWIN".
    for (int64_t i = 0; i < got && at + i < 5; ++i)
      if (serverForm_) static_cast<char*>(buffer)[i] = pkg::kSignature[static_cast<size_t>(at + i)];
    return static_cast<int32_t>(got / size);
  }
  // A position the stream cannot tell is reported as the end of the file, so callers get no
  // negative offset.
  int64_t Tell() override {
    std::streamoff at = in_.tellg();
    return at < 0 ? length_ : static_cast<int64_t>(at);
  }
  // The result is 0 on both paths. A seek the stream refuses, such as one before the start, leaves
  // the position at the end, so the next Read returns 0 instead of repeating old bytes.
  int64_t Seek(int64_t offset, Seek_Origin origin) override {
    in_.clear();
    if (origin == SEEK_ORIGIN_CUR)
      in_.seekg(offset, std::ios::cur);
    else if (origin == SEEK_ORIGIN_END)
      in_.seekg(offset, std::ios::end);
    else
      in_.seekg(offset, std::ios::beg);
    if (!in_) {
      in_.clear();
      in_.seekg(0, std::ios::end);
    }
    return 0;
  }
  void Finished() override {}
  int64_t length() const { return length_; }
  // Call this before the reader runs, since Read replaces the signature only after the flag is
  // set. It reads the raw first five bytes and rewinds. In a shorter file the unread bytes stay
  // zero and do not match.
  void ReadServerForm() {
    char head[5] = {};
    in_.read(head, 5);
    in_.clear();
    in_.seekg(0);
    serverForm_ = std::string_view(head, 5) == std::string_view(kServerSignature, 5);
  }

 private:
  std::ifstream in_;
  int64_t length_ = 0;
  bool serverForm_ = false;
};

// ---- the import ----

// Pass 1 only (the query): the reader stops once the templates are known.
struct TemplatesGathered {};

// Turns the reader's calls into entries of the store. Entries are noted in entries_ under handles
// that are positions counted from 1, and one document at a time is gathered in doc_. The end of a
// record merely marks it whole; the following command, through Step, makes it. With gatherOnly the
// run stops once the templates are known and nothing is written to the store.
class PackageImport : public repoclient::HVTemplateMatcher, public repoclient::HVServerInterface {
 public:
  struct PackageField {
    int32_t id = 0;  // the field's package id (its HV:briefcaseid)
    const repoclient::BriefcaseFieldRecord* record = nullptr;
  };
  // record.fields, fieldIds and repositoryFields run in parallel: index i in each is the same
  // package field.
  struct PackageTemplate {
    BriefcaseTemplateRecord record;
    std::vector<int32_t> fieldIds;
    // Decided by the execute step.
    int action = kCreate;
    // Zero until Resolve has matched or made a template.
    int64_t repositoryTemplate = 0;
    std::vector<int64_t> repositoryFields;  // per field; 0: not kept
  };

  // The caller is worked out once here and used for the rights test of every entry, field and
  // template of the run.
  PackageImport(Call& call, bool gatherOnly) : call_(call), store_(call.engine.store()), gatherOnly_(gatherOnly) {
    caller_ = CallerOf(call);
  }

  std::vector<PackageTemplate>& templates() { return templates_; }
  HRESULT firstError() const { return firstError_; }

  // The execute step's choices.
  void Decide(int64_t folder, bool merge, std::map<int32_t, Mapping> fields, std::map<int32_t, Mapping> psets) {
    // Must come before the reader runs, because ApplyTemplateMatches reads the mappings. The maps
    // are keyed by the ids that Describe handed to the client.
    folder_ = folder;
    merge_ = merge;
    fieldMappings_ = std::move(fields);
    templateMappings_ = std::move(psets);
  }
  void SetProgress(std::function<bool(int32_t)> report) { progress_ = std::move(report); }
  // Not owned. Execute's source lives in a narrower scope than the import, so nothing that calls
  // Step may run after that scope ends.
  void SetSource(PackageFile* source) { source_ = source; }

  // The reader failed: what was read whole stays, the rest goes.
  void Abandon() {
    // Even a document marked whole is dropped here: the mark means its content ended, while the
    // proof that its record was good is the next command, which never came. Folders and shortcuts
    // are then made from what is known.
    DiscardDocument();
    DiscardLocations();
    ClearStream();
    MakeRemaining(false);
  }

  // ---- HVTemplateMatcher ----
  void MatchTemplates() override {
    // In the query the exception is the normal way out: it unwinds the reader, and Describe
    // catches it and goes on with the templates gathered so far.
    if (gatherOnly_) throw TemplatesGathered{};
  }

  // ---- HVServerInterface ----
  void LoadRepositoryTemplates() override {}
  int32_t GetTemplateCount() override { return static_cast<int32_t>(templates_.size()); }

  void AddTemplate(BriefcaseTemplateRecord& record) override {
    // Later parts offer their templates again in the second pass.
    if (matched_) return;
    // A template id seen before is skipped, so the first description of a template stands and its
    // field ids are not handed out twice.
    for (const PackageTemplate& t : templates_)
      if (t.record.id == record.id) return;
    // The bound on fields is for the package as a whole, not per template, and it is tested before
    // anything is added.
    if (templates_.size() >= kMostTemplates || fieldCount_ + record.fields.size() > kMostFields)
      throw repoclient::kHrBriefcaseInvalid;
    PackageTemplate t;
    t.record = record;
    // Ids run on across templates: if the first has three fields they get 1, 2 and 3, and the next
    // template starts at 4. The query and the execute run read the same file in the same order, so
    // an id from the query names the same field later.
    for (size_t i = 0; i < record.fields.size(); ++i) t.fieldIds.push_back(++fieldCount_);
    templates_.push_back(std::move(t));
  }

  void ApplyTemplateMatches() override {
    // From here on AddTemplate ignores what it is offered, so the decisions made below and the
    // field numbering cannot shift.
    matched_ = true;
    for (PackageTemplate& t : templates_) Resolve(t);
  }

  // Notes the entry without touching the store; it is placed in the import folder until MoveEntry
  // says otherwise. Kind 'A' is a folder and any other letter is taken as a document.
  void CreateEntry(BSTR* name, char kind, int32_t* newId) override {
    Step();
    Pending p;
    p.kind = kind == 'A' ? kFolderType : kDocumentType;
    p.name = Utf8Of(*name);
    entries_.push_back(std::move(p));
    *newId = static_cast<int32_t>(entries_.size());
  }

  void CreateShortcut(int32_t targetId, int32_t* newId) override {
    Step();
    *newId = -1;
    Pending* target = PendingOf(targetId);
    // The handle stays -1, which PendingOf rejects, so later calls that use it do nothing.
    if (target == nullptr) return;
    Pending p;
    p.kind = kShortcutType;
    // The name is copied before push_back, because growing entries_ may move its elements and
    // leave target dangling.
    p.name = target->name;
    p.target = targetId;
    entries_.push_back(std::move(p));
    *newId = static_cast<int32_t>(entries_.size());
  }

  void MoveEntry(int32_t entryId, int32_t folderId, BSTR name) override {
    CComBSTR owned;
    // The name is owned from the first line on, so it is freed even when Step throws to cancel the
    // import.
    owned.Attach(name);
    Step();
    Pending* entry = PendingOf(entryId);
    Pending* folder = PendingOf(folderId);
    // An unknown handle, or a target that is not a folder, leaves the entry where it is without
    // recording a failure.
    if (entry == nullptr || folder == nullptr || folder->kind != kFolderType) return;
    // A folder never goes below itself: the package's relations may not
    // make a cycle.
    for (int32_t above = folderId, steps = 0; above != 0; above = PendingOf(above)->parent, ++steps)
      if (above == entryId || steps > static_cast<int32_t>(entries_.size())) {
        // Say folder 1 lies in folder 2 and folder 2 is to go into folder 1: the walk visits 1,
        // then 2, meets the moved handle and stops. The entry keeps its old parent. ParentOf
        // recurses along these links, so a cycle would have no end there.
        Record(repoclient::kHrBriefcaseInvalid);
        return;
      }
    entry->parent = folderId;
    if (owned.Length() > 0) entry->name = Utf8Of(owned);
    // An entry still waiting takes up its new parent and name when it is made; one already in the
    // store has to be moved there.
    if (entry->id != 0) MoveMade(*entry);
  }

  // The element stays in entries_, because handles are positions and removing one would renumber
  // those after it. The failed mark keeps a waiting entry from being made, along with whatever
  // still has to be placed below it.
  void DeleteEntry(int32_t entryId) override {
    Step();
    Pending* entry = PendingOf(entryId);
    if (entry == nullptr) return;
    // Step has already made a document that was whole, so one still open here is unfinished and
    // its kept bodies are let go.
    if (doc_ && doc_->handle == entryId) DiscardDocument();
    entry->failed = true;
  }

  void SetEntryFields(int32_t entryId, BriefcaseTemplateRecord& record, std::vector<CComVariant>& values,
                      bool* discard) override {
    // Step comes first so that the previous document is made before BeginDocument would replace
    // it.
    Step();
    BeginDocument(entryId);
    if (!doc_) return;
    PackageTemplate* t = TemplateOf(record.id);
    // A record without a known template still leaves its document open; it is then made without
    // field values.
    if (t == nullptr) return;
    if (t->action == kIgnoreEntry) {
      *discard = true;
      // BeginDocument has set hadRecord by now, which keeps MakeRemaining from later making an
      // empty document in place of the ignored one.
      return;
    }
    // Resolve turns a created template into kMatch, so this one test covers both. With the actions
    // that ignore field data the document goes on without template or values.
    if (t->action != kMatch || t->repositoryTemplate == 0) return;
    doc_->templateId = t->repositoryTemplate;
    // The loop stops at the shorter of the two lists, so a record with fewer values than its
    // template has fields leaves the rest unset.
    for (size_t i = 0; i < t->repositoryFields.size() && i < values.size(); ++i) {
      if (t->repositoryFields[i] == 0) continue;
      if (std::optional<std::string> wire = WireValue(values[i])) doc_->values.emplace_back(t->repositoryFields[i], *wire);
    }
  }

  void OpenPages(int32_t documentId) override {
    Step();
    Pending* entry = PendingOf(documentId);
    if (entry != nullptr && entry->id != 0) {
      // Word locations of a later part, for a document made before.
      locations_ = LocationWork{};
      // The id of the stored entry is kept, not the handle, since CommitLocations updates page
      // rows directly.
      locations_->document = entry->id;
      return;
    }
    // Does nothing when SetEntryFields has already opened this document, so its values are kept.
    BeginDocument(documentId);
  }

  // Marks the open work as ended but does not write it; the next command or Finish does that
  // through CommitWhole.
  void ClosePages() override {
    if (locations_) {
      locations_->whole = true;
      return;
    }
    if (doc_) doc_->whole = true;
  }

  // A missing document or page counts as empty. Text shows up here once CloseStream has stored it,
  // so a refused text still reads as empty.
  bool IsPageTextEmpty(int32_t page) override {
    if (!doc_ || page < 1 || static_cast<size_t>(page) > doc_->pages.size()) return true;
    return !doc_->pages[static_cast<size_t>(page) - 1].text;
  }

  void SetWordLocations(std::vector<BriefcaseWordLocation>& items, int32_t page) override {
    // Only a record of a later part sets word locations of a document
    // made before; each page's are kept at once, so no record's are held.
    if (!locations_ || items.empty()) return;
    // Eight bytes per word: left, top, width and height, each as 16 bits with the low byte first.
    // A left of 258 (0x0102) is written as 02 01.
    std::string bytes;
    for (const BriefcaseWordLocation& w : items)
      for (uint16_t v : {w.left, w.top, w.width, w.height}) bytes += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    // The bytes are in the content store before a page row refers to them. The id is held in
    // locations_ so that it can be released if the record is dropped or the page does not exist.
    locations_->pages.emplace_back(page, store_.AddContent(call_.session->repository, bytes).id);
  }

  // Gaps are filled with blank pages: creating page 3 of an empty document yields pages 1 to 3.
  // That keeps index i equal to page number i + 1. Creating an existing page changes nothing.
  void CreatePage(int32_t page) override {
    if (!doc_ || page < 1) return;
    while (doc_->pages.size() < static_cast<size_t>(page)) doc_->pages.emplace_back();
  }

  void SetPageRotation(int32_t page, uint32_t flags) override {
    // Codes 1 and 2 change places when stored, while 0 and 3 stay the same. The mask at the use
    // keeps the index within the four items.
    static constexpr int64_t kStored[] = {0, 2, 1, 3};  // package code -> stored bits
    if (PageWork* p = PageOf(page)) p->flags = kStored[flags & 3];
  }

  void OpenImageStream(int32_t page, uint32_t length) override { OpenStream(Stream::kImage, page, length); }
  void OpenTextStream(int32_t page, uint32_t length) override { OpenStream(Stream::kText, page, length); }

  void CreateElectronicFile(int32_t documentId, BSTR extension, BSTR mimeType, uint32_t length) override {
    // Both strings are attached before Step, which may throw, so neither leaks on a cancel.
    CComBSTR ownedExtension, ownedMime;
    ownedExtension.Attach(extension);
    ownedMime.Attach(mimeType);
    Step();
    BeginDocument(documentId);
    if (!doc_) return;
    // The flag tells CloseStream that the end of the stream also ends the record, since pages are
    // not expected for this document.
    doc_->electronic = true;
    doc_->extension = Utf8Of(ownedExtension);
    doc_->mimeType = Utf8Of(ownedMime);
    OpenStream(Stream::kFile, 0, length);
  }

  // A chunk that arrives with no stream open is dropped. That is how the body of a refused text or
  // of an unknown page runs past without being kept.
  void WriteChunk(VARIANT& chunk) override {
    if (!stream_ || chunk.vt != (VT_ARRAY | VT_UI1) || chunk.parray == nullptr) return;
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(chunk.parray, 1, &lower);
    SafeArrayGetUBound(chunk.parray, 1, &upper);
    // An empty array has an upper bound one below its lower bound.
    if (upper < lower) return;
    // Both bounds are inclusive: 0 to 4095 is 4096 bytes.
    const size_t n = static_cast<size_t>(upper - lower + 1);
    // The reader's own chunk: a vector of bytes, not locked by anyone.
    const char* bytes = static_cast<const char*>(chunk.parray->pvData);
    if (bytes == nullptr) return;
    // Text is gathered in memory, its declared length having been bounded in OpenStream; images
    // and files go straight to a temporary file.
    if (stream_->kind == Stream::kText) {
      stream_->text.append(bytes, n);
    } else {
      stream_->out.write(bytes, static_cast<std::streamsize>(n));
    }
  }

  void CloseStream() override {
    if (!stream_) {
      // With no stream open, an electronic document is still marked whole, because no other call
      // would mark its end.
      if (doc_ && doc_->electronic) doc_->whole = true;
      return;
    }
    std::optional<Stream> s = std::move(stream_);
    // Moving out of an optional leaves it engaged, so without the reset stream_ would still look
    // open.
    stream_.reset();
    if (!doc_) return;
    const int64_t repository = call_.session->repository;
    try {
      if (s->kind == Stream::kText) {
        // Page text is converted from the package's ANSI form and stored as UTF-16 with the low
        // byte first, without a byte order mark.
        CComBSTR wide;
        wide.Attach(pkg::AnsiToBstr(s->text));
        std::string utf16;
        for (UINT i = 0; i < wide.Length(); ++i) {
          const uint32_t c = static_cast<uint32_t>(wide[i]);
          // Writes one 16-bit unit low byte first, so 0xD83D becomes 3D D8.
          auto unit = [&](uint32_t u) { utf16 += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8 & 0xFF)}; };
          // Where wchar_t has 32 bits one character may need a surrogate pair. For U+1F600 the
          // remainder is 0xF600: its upper part 0x3D gives D83D and its lower ten bits 0x200 give
          // DE00.
          if (c >= 0x10000) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
          } else {
            unit(c);
          }
        }
        ContentRecord r = store_.AddContent(repository, utf16);
        // The id is noted before the page is looked up, so the text is released with the document
        // even when no page takes it.
        doc_->contents.push_back(r.id);
        if (PageWork* p = PageOf(s->page)) p->text = r;
        return;
      }
      // Closing writes out what is still buffered; the file must be complete before the content
      // store takes it.
      s->out.close();
      ContentRecord r = store_.AddContentFile(repository, s->file);
      // Noted before the image is examined, so that a body refused below is still released.
      doc_->contents.push_back(r.id);
      if (s->kind == Stream::kFile) {
        doc_->file = r.id;
        doc_->whole = true;
        return;
      }
      // The values are read from the stored content, and they later fill the page_images row.
      std::optional<ImageValues> values = ReadPageImageValues(store_.ContentPath(r.id));
      if (!values) {
        // The image route refuses what the imaging library cannot read.
        Refuse(static_cast<HRESULT>(codes::kInvalidOperation));
        return;
      }
      if (PageWork* p = PageOf(s->page)) {
        p->image = r.id;
        p->imageValues = *values;
      }
    } catch (const StoreError&) {
      // Clears away a temporary file the store did not take. A text stream has no file, and the
      // error for its empty path is ignored.
      std::error_code ignored;
      std::filesystem::remove(s->file, ignored);
      Refuse(static_cast<HRESULT>(codes::kDatabaseError));
    }
  }

  void BeginAnnotations(int32_t page) override { annotationPage_ = page; }
  // Page 0 does not exist for PageOf, so an annotation outside a begin and end pair is dropped.
  void EndAnnotations() override { annotationPage_ = 0; }

  void AddAnnotation(const uint8_t* tag, const uint8_t* body, uint32_t bodyLength) override {
    // PageOf gives a page only while a document is open, so doc_ can be used below without a test
    // of its own.
    PageWork* p = PageOf(annotationPage_);
    if (p == nullptr) return;
    // A document's annotations are held until it is made: their bodies
    // are bounded (each record is, their number is not).
    doc_->annotationBytes += bodyLength + sizeof(AnnotationRecord);
    // Going over the bound refuses the document as a whole, so it is not made with part of its
    // annotations.
    if (doc_->annotationBytes > kMostAnnotationBytes) {
      Refuse(static_cast<HRESULT>(codes::kOutOfRange));
      return;
    }
    // The kind is the third byte of the tag; it selects how the body is read.
    const uint8_t kind = tag[2];
    AnnotationRecord values;
    repoclient::PackageAnnotationRead read = repoclient::ReadPackageAnnotation(kind, body, bodyLength, values);
    // A kind the reader does not know is left out without recording a failure, and the document is
    // still made.
    if (read == repoclient::PackageAnnotationRead::kUnknownKind) return;
    if (read == repoclient::PackageAnnotationRead::kShort) {
      // A body that is too short is recorded as damage. For kinds other than blackouts only this
      // annotation is lost.
      Record(repoclient::kHrBriefcaseInvalid);
      // A page is never kept without the blackouts its package gives it.
      if (repoclient::IsPackageBlackout(kind)) Refuse(repoclient::kHrBriefcaseInvalid);
      return;
    }
    // These two kinds are nothing but their rectangles here: without one the annotation is left
    // out.
    if ((kind == 3 || kind == 4) && values.rects.empty()) return;
    // The annotation starts from the defaults of its type and the package's values are laid over
    // them, so whatever the package does not give has a usable value.
    AnnotationRecord made = repoclient::wireformat::DefaultAnnotation(values.type);
    repoclient::ApplyPackageAnnotation(kind, values, made);
    p->annotations.push_back(std::move(made));
  }

  // The reader's end: the last record was found whole.
  void Finish() {
    // The last record has no command after it, so no Step has made it yet; that has to happen
    // before the entries left over are looked at.
    CommitWhole();
    MakeRemaining(true);
  }

 private:
  // An entry is waiting while id is 0 and failed is false, made once id is set, and given up once
  // failed is set. Make and MakeRemaining rely on these states to handle an entry once.
  struct Pending {
    int64_t kind = kDocumentType;
    std::string name;  // UTF-8
    int32_t parent = 0;  // the handle of its package folder; 0: the import folder
    int32_t target = 0;  // a shortcut's
    int64_t id = 0;      // once made
    bool failed = false;
    // Set when a record for the document was begun. MakeRemaining uses it to tell a document that
    // has no content from one whose content was lost or ignored.
    bool hadRecord = false;
  };
  struct PageWork {
    int64_t flags = 0;
    std::optional<uint64_t> image;
    ImageValues imageValues;
    std::optional<ContentRecord> text;
    std::vector<AnnotationRecord> annotations;
  };
  // What is known of the open document until its one transaction. refused holds the first reason
  // not to make it; the rest of its record is still taken in, then dropped.
  struct DocumentWork {
    int32_t handle = 0;
    bool whole = false;
    HRESULT refused = S_OK;
    int64_t templateId = 0;
    std::vector<std::pair<int64_t, std::string>> values;
    bool electronic = false;
    std::string extension, mimeType;
    std::optional<uint64_t> file;
    std::vector<PageWork> pages;
    size_t annotationBytes = 0;
    std::vector<uint64_t> contents;  // kept bodies, let go when the document is not made
  };
  // Word locations for a document already in the store, gathered until their record ends.
  struct LocationWork {
    int64_t document = 0;
    bool whole = false;
    std::vector<std::pair<int32_t, uint64_t>> pages;  // page number, kept content
  };
  // The body being received. Images and files use file and out, while a text uses the string.
  struct Stream {
    enum Kind { kImage, kText, kFile } kind = kImage;
    int32_t page = 0;
    std::filesystem::path file;
    std::ofstream out;
    std::string text;
  };

  // Handle 0 (the import folder) and -1 (a shortcut without a target) give null. The pointer is
  // good until entries_ grows, so it must not be kept across a push_back.
  Pending* PendingOf(int32_t handle) {
    if (handle < 1 || static_cast<size_t>(handle) > entries_.size()) return nullptr;
    return &entries_[static_cast<size_t>(handle) - 1];
  }
  PackageTemplate* TemplateOf(int32_t id) {
    for (PackageTemplate& t : templates_)
      if (t.record.id == id) return &t;
    return nullptr;
  }
  PageWork* PageOf(int32_t page) {
    if (!doc_ || page < 1 || static_cast<size_t>(page) > doc_->pages.size()) return nullptr;
    return &doc_->pages[static_cast<size_t>(page) - 1];
  }

  // The first failure stands; later ones do not overwrite it. Recording alone lets the current
  // entry go on, while Refuse also gives up the open document.
  void Record(HRESULT hr) {
    if (SUCCEEDED(firstError_)) firstError_ = hr;
  }
  void Refuse(HRESULT hr) {
    Record(hr);
    if (doc_ && SUCCEEDED(doc_->refused)) doc_->refused = hr;
  }

  // Every command after a record's content means the reader went on past
  // that record's checksum: the record is whole and its entry is made.
  void Step() {
    // Comes before the progress report, so a document read whole is kept even if the same call
    // then finds the import cancelled.
    CommitWhole();
    if (progress_ && source_ != nullptr && source_->length() > 0) {
      // At byte 500 of 2000 this gives 25. It stops at 99, because pollers should see 100 only
      // when Execute has stored the result.
      int32_t percent = static_cast<int32_t>(std::min<int64_t>(99, source_->Tell() * 100 / source_->length()));
      // Reporting on a change alone spares the operation table an update for every command.
      if (percent != percent_) {
        percent_ = percent;
        // The exception passes through the reader to Execute, which abandons the open work and
        // keeps the entries made so far.
        if (!progress_(percent)) throw kCancelled;
      }
    }
  }

  void CommitWhole() {
    if (doc_ && doc_->whole) CommitDocument();
    if (locations_ && locations_->whole) CommitLocations();
  }

  void BeginDocument(int32_t handle) {
    // The fields and the pages of one record both come here with the same handle; the second call
    // must not wipe what the first gathered.
    if (doc_ && doc_->handle == handle) return;
    // The former document is made if its record ended, and whatever is still open after that is
    // discarded.
    CommitWhole();
    DiscardDocument();
    Pending* entry = PendingOf(handle);
    // For an unknown, failed or already made entry doc_ stays empty, and the content calls that
    // follow find nothing to add to.
    if (entry == nullptr || entry->kind != kDocumentType || entry->failed || entry->id != 0) return;
    entry->hadRecord = true;
    doc_ = DocumentWork{};
    doc_->handle = handle;
  }

  void OpenStream(Stream::Kind kind, int32_t page, uint32_t length) {
    // A stream left open by an earlier record goes first, together with its temporary file.
    ClearStream();
    if (!doc_) return;
    // Without its page a body has nowhere to go, so no stream is opened and its chunks are
    // dropped.
    if (kind != Stream::kFile && PageOf(page) == nullptr) return;
    Stream s;
    s.kind = kind;
    s.page = page;
    if (kind == Stream::kText) {
      // The declared length is tested before a byte arrives, so an oversized text is not gathered
      // in memory.
      if (length > kMostTextBytes) {
        Refuse(static_cast<HRESULT>(codes::kOutOfRange));
        return;
      }
    } else {
      // The declared length is checked against the free room before the temporary file is made.
      RequireRoom(store_.folder(), length);
      // CreateTemporary picks the name and creates the file. Its descriptor is closed at once
      // because the body is written through a stream opened on the same path.
      int fd = ContentStore(store_.folder() / "tmp").CreateTemporary(s.file);
      ::close(fd);
      s.out.open(s.file, std::ios::binary | std::ios::trunc);
    }
    stream_ = std::move(s);
  }

  void ClearStream() {
    if (!stream_) return;
    // The file is closed before it is removed. A text stream has no path, hence the test for an
    // empty one.
    stream_->out.close();
    std::error_code ignored;
    if (!stream_->file.empty()) std::filesystem::remove(stream_->file, ignored);
    stream_.reset();
  }

  // The ids are first put on the list of released contents in one transaction and then collected.
  // INSERT OR IGNORE allows for the same id twice, either within this call or from an earlier one.
  void ReleaseContents(const std::vector<uint64_t>& contents) {
    if (contents.empty()) return;
    store_.WithDatabase([&](sqlite3* db) {
      Transaction t(db);
      for (uint64_t id : contents) {
        Statement s(db, "INSERT OR IGNORE INTO released_contents(id) VALUES(?)");
        s.Bind(1, static_cast<int64_t>(id)).Step();
      }
      t.Commit();
    });
    store_.CollectReleasedContent();
  }

  void DiscardDocument() {
    if (!doc_) return;
    ClearStream();
    // The ids are moved out before the reset destroys the document that holds them.
    std::vector<uint64_t> contents = std::move(doc_->contents);
    doc_.reset();
    ReleaseContents(contents);
  }

  void DiscardLocations() {
    if (!locations_) return;
    std::vector<uint64_t> contents;
    for (const auto& [page, content] : locations_->pages) contents.push_back(content);
    locations_.reset();
    ReleaseContents(contents);
  }

  // The folder an entry goes to, made when needed.
  std::optional<int64_t> ParentOf(const Pending& entry) {
    // Parent 0 is the folder chosen in the execute request. Any other parent is made on demand,
    // which recurses upward until it meets a made folder or the import folder.
    if (entry.parent == 0) return folder_;
    return Make(entry.parent);
  }

  // Makes a folder or shortcut (one transaction); a document is made by
  // CommitDocument.
  std::optional<int64_t> Make(int32_t handle) {
    Pending* entry = PendingOf(handle);
    if (entry == nullptr || entry->failed) return std::nullopt;
    // An entry already made just gives its id, so ten documents in one package folder make that
    // folder once.
    if (entry->id != 0) return entry->id;
    std::optional<int64_t> parent = ParentOf(*entry);
    // A folder that could not be made fails what lies below it, level by level, without recording
    // a second error.
    if (!parent) {
      entry->failed = true;
      return std::nullopt;
    }
    std::optional<int64_t> target;
    if (entry->kind == kShortcutType) {
      Pending* linked = PendingOf(entry->target);
      // A document cannot be made from here, so its shortcut works only after the document exists.
      // MakeRemaining therefore leaves shortcuts to the very end.
      if (linked == nullptr || (linked->kind == kDocumentType && linked->id == 0)) {
        entry->failed = true;
        return std::nullopt;
      }
      // A shortcut's target was in the list before the shortcut itself, so a chain of shortcuts
      // leads to ever lower handles and comes to an end.
      target = Make(entry->target);
      if (!target) {
        entry->failed = true;
        return std::nullopt;
      }
    }
    HRESULT refused = S_OK;
    int64_t id = store_.WithDatabase([&](sqlite3* db) -> int64_t {
      Transaction t(db);
      int64_t made = 0;
      // When merging, a folder of the same name is used as it is, with no right to create asked
      // for. NOCASE makes "Invoices" and "INVOICES" one name, but it folds ASCII letters only.
      if (entry->kind == kFolderType && merge_) {
        Statement s(db, "SELECT id FROM entries WHERE repository = ? AND parent = ? AND name = ? COLLATE NOCASE "
                        "AND type = ?");
        s.Bind(1, call_.session->repository).Bind(2, *parent).Bind(3, entry->name).Bind(4, kFolderType);
        if (s.Step()) return s.Int(0);
      }
      // The right asked for follows the kind: creating folders for a folder, creating documents
      // for a shortcut.
      refused = CreationRefusal(db, *parent, entry->kind == kFolderType ? rights::kCreateFolder : rights::kCreateDocument,
                                entry->name);
      if (FAILED(refused)) return 0;
      made = InsertEntry(db, *parent, entry->kind, entry->name, target);
      if (made == 0) return 0;
      t.Commit();
      return made;
    });
    if (id == 0) {
      // With no refusal given, id 0 means that no free name was found.
      Record(FAILED(refused) ? refused : static_cast<HRESULT>(codes::kInvalidOperation));
      entry->failed = true;
      return std::nullopt;
    }
    entry->id = id;
    return id;
  }

  // The name is judged before the right, so a bad name in a forbidden folder reports the name.
  // Runs inside the caller's transaction.
  HRESULT CreationRefusal(sqlite3* db, int64_t parent, uint32_t right, const std::string& name) {
    if (uint32_t code = EntryNameRefusal(name)) return static_cast<HRESULT>(code);
    if ((EntryRightsOf(db, parent, caller_) & right) == 0) return static_cast<HRESULT>(codes::kAccessDenied);
    return S_OK;
  }

  // Inserts the entry under a free name; 0 when no name is free.
  int64_t InsertEntry(sqlite3* db, int64_t parent, int64_t type, const std::string& name,
                      std::optional<int64_t> linkTo) {
    const int64_t repository = call_.session->repository;
    // Must run in the caller's transaction, so that the name found free is still free when the row
    // is added.
    std::optional<std::string> free = FreeEntryName(db, repository, parent, name);
    if (!free) return 0;
    Statement add(db,
                  "INSERT INTO entries(repository, parent, name, type, guid, created, modified, link_to) "
                  "VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    add.Bind(1, repository).Bind(2, parent).Bind(3, *free).Bind(4, type).Bind(5, NewEntryGuid());
    add.Bind(6, UnixSeconds()).Bind(7, UnixSeconds());
    if (linkTo) {
      add.Bind(8, *linkTo);
    } else {
      add.BindNull(8);
    }
    add.Step();
    // Read before the audit event, whose own insert could change the last row id.
    int64_t id = sqlite3_last_insert_rowid(db);
    RecordAuditEvent(db, *call_.session, CreateEventOf(static_cast<int>(type)), id);
    return id;
  }

  void MoveMade(Pending& entry) {
    // May make the new parent folder, in a transaction of its own, before the move begins.
    std::optional<int64_t> parent = ParentOf(entry);
    if (!parent) return;
    const int64_t repository = call_.session->repository;
    store_.WithDatabase([&](sqlite3* db) {
      Transaction t(db);
      // A move asks for the same right in the new folder as creating the entry there would.
      if ((EntryRightsOf(db, *parent, caller_) &
           (entry.kind == kFolderType ? rights::kCreateFolder : rights::kCreateDocument)) == 0) {
        Record(static_cast<HRESULT>(codes::kAccessDenied));
        return;
      }
      // The entry first gives up its name for a unique one. Otherwise, staying in the same folder,
      // its own name would count as taken and "Report" would come out under another name. Commit
      // is reached only with the final name in place.
      Statement clear(db, "UPDATE entries SET name = ? WHERE id = ?");
      clear.Bind(1, NewEntryGuid()).Bind(2, entry.id).Step();
      std::optional<std::string> free = FreeEntryName(db, repository, *parent, entry.name);
      if (!free) return;
      Statement s(db, "UPDATE entries SET parent = ?, name = ? WHERE id = ?");
      s.Bind(1, *parent).Bind(2, *free).Bind(3, entry.id).Step();
      RecordAuditEvent(db, *call_.session, audit_event::kMoveEntry, entry.id);
      t.Commit();
    });
  }

  // The document of the record read whole: one transaction.
  void CommitDocument() {
    // The reference leads into doc_, so it must not be used after doc_ is reset or discarded.
    DocumentWork& d = *doc_;
    Pending* entry = PendingOf(d.handle);
    // The folder is made first and in its own transaction, even when the document turns out to be
    // refused.
    std::optional<int64_t> parent = entry != nullptr ? ParentOf(*entry) : std::nullopt;
    if (entry == nullptr || !parent || FAILED(d.refused)) {
      if (entry != nullptr) entry->failed = true;
      DiscardDocument();
      return;
    }
    const int64_t repository = call_.session->repository;
    HRESULT refused = S_OK;
    int64_t id = store_.WithDatabase([&](sqlite3* db) -> int64_t {
      Transaction t(db);
      refused = CreationRefusal(db, *parent, rights::kCreateDocument, entry->name);
      if (FAILED(refused)) return 0;
      // The rights to all fields are tested before the row is inserted. One forbidden field
      // refuses the whole document, whereas a bad value further down costs only that value.
      for (const auto& [field, value] : d.values)
        if ((FieldRightsOf(db, repository, field, caller_) & rights::kFieldWrite) == 0) {
          refused = static_cast<HRESULT>(codes::kAccessDenied);
          return 0;
        }
      int64_t made = InsertEntry(db, *parent, kDocumentType, entry->name, std::nullopt);
      if (made == 0) return 0;
      if (d.templateId != 0) {
        Statement s(db, "INSERT INTO entry_templates(entry, template) VALUES(?, ?)");
        s.Bind(1, made).Bind(2, d.templateId).Step();
        for (const auto& [field, value] : d.values) {
          std::optional<FieldDefinition> f = FindFieldById(db, repository, field);
          // A field that is no longer defined is skipped without recording a failure.
          if (!f) continue;
          // The document is still made without the rejected value, and the failure is recorded for
          // the operation.
          if (uint32_t code = CheckFieldValue(*f, value)) {
            Record(static_cast<HRESULT>(code));
            continue;
          }
          Statement v(db, "INSERT OR REPLACE INTO entry_field_values(entry, field, position, value) VALUES(?, ?, 0, ?)");
          v.Bind(1, made).Bind(2, field).Bind(3, value).Step();
        }
      }
      if (d.electronic && d.file) {
        Statement c(db, "UPDATE entries SET content = ? WHERE id = ?");
        c.Bind(1, static_cast<int64_t>(*d.file)).Bind(2, made).Step();
        Statement f(db, "INSERT INTO electronic_files(entry, mimetype, extension) VALUES(?, ?, ?)");
        f.Bind(1, made).Bind(2, d.mimeType).Bind(3, d.extension).Step();
      }
      for (size_t i = 0; i < d.pages.size(); ++i) {
        const PageWork& p = d.pages[i];
        std::optional<ContentRecord> words;
        Statement s(db, "INSERT INTO pages(entry, position, page_key, flags, image, text) VALUES(?, ?, ?, ?, ?, ?)");
        // Positions count from 1, matching the page numbers that CommitLocations uses later.
        s.Bind(1, made).Bind(2, static_cast<int64_t>(i + 1)).Bind(3, NewPageKeyText()).Bind(4, p.flags);
        if (p.image) {
          s.Bind(5, static_cast<int64_t>(*p.image));
        } else {
          s.BindNull(5);
        }
        if (p.text) {
          s.Bind(6, static_cast<int64_t>(p.text->id));
        } else {
          s.BindNull(6);
        }
        s.Step();
        // Taken right after the page's insert, since the image, text and annotation statements
        // below may add rows of their own.
        const int64_t page = sqlite3_last_insert_rowid(db);
        if (p.image) {
          // The image's measures are kept under its content id, not under the page; REPLACE covers
          // a content that already has such a row.
          Statement v(db, "INSERT OR REPLACE INTO page_images(content, width, height, xdpi, ydpi, bpp) "
                          "VALUES(?, ?, ?, ?, ?, ?)");
          v.Bind(1, static_cast<int64_t>(*p.image)).Bind(2, p.imageValues.width).Bind(3, p.imageValues.height);
          v.Bind(4, p.imageValues.xdpi).Bind(5, p.imageValues.ydpi).Bind(6, p.imageValues.bpp).Step();
        }
        // Indexed inside the same transaction, so a page and its search words appear together.
        if (p.text) search::IndexPageText(db, store_, made, page, p.text);
        for (const AnnotationRecord& a : p.annotations) localengine::AddAnnotation(db, page, a, caller_.sid);
      }
      t.Commit();
      return made;
    });
    // The list is saved before the reset ends the life of d. It is needed below if the document
    // was not made; otherwise the new rows now refer to these contents.
    std::vector<uint64_t> contents = std::move(d.contents);
    doc_.reset();
    if (id == 0) {
      Record(FAILED(refused) ? refused : static_cast<HRESULT>(codes::kInvalidOperation));
      entry->failed = true;
      ReleaseContents(contents);
      return;
    }
    entry->id = id;
  }

  // Word locations of one record: kept first, then set in one transaction.
  void CommitLocations() {
    LocationWork work = std::move(*locations_);
    locations_.reset();
    std::vector<uint64_t> unused;
    store_.WithDatabase([&](sqlite3* db) {
      Transaction t(db);
      for (const auto& [page, content] : work.pages) {
        Statement s(db, "UPDATE pages SET locations = ? WHERE entry = ? AND position = ?");
        s.Bind(1, static_cast<int64_t>(content)).Bind(2, work.document).Bind(3, int64_t{page}).Step();
        // No row changed means the document has no such page, so the content kept for it has no
        // user and is released. The count must be read before another statement changes rows.
        if (sqlite3_changes(db) == 0) unused.push_back(content);
      }
      t.Commit();
    });
    ReleaseContents(unused);
  }

  // The entries not made yet: at the end every one (a document without a
  // record is made empty); after a failure the folders and the shortcuts
  // to entries that were made.
  void MakeRemaining(bool whole) {
    // Goes through the entries twice: documents and folders first, shortcuts after. Nothing is
    // added to entries_ meanwhile, so the reference stays good.
    for (size_t i = 0; i < entries_.size(); ++i) {
      Pending& entry = entries_[i];
      if (entry.id != 0 || entry.failed) continue;
      const int32_t handle = static_cast<int32_t>(i + 1);
      if (entry.kind == kDocumentType) {
        // After a failure a waiting document is left out, because its content may lie beyond the
        // damage. One that had a record is not replaced by an empty document even at a good end.
        if (!whole || entry.hadRecord) continue;
        // An empty piece of work is passed through CommitDocument, so the name and rights checks
        // are the same as for a document with content.
        doc_ = DocumentWork{};
        doc_->handle = handle;
        CommitDocument();
        continue;
      }
      if (entry.kind == kFolderType) Make(handle);
    }
    // Shortcuts come last because their targets must already be in the store; those whose target
    // was not made fail quietly.
    for (size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].kind == kShortcutType && entries_[i].id == 0 && !entries_[i].failed)
        Make(static_cast<int32_t>(i + 1));
  }

  // ---- templates ----

  Mapping MappingOf(const std::map<int32_t, Mapping>& mappings, int32_t id, const Mapping& fallback) {
    // An item the client did not mention gets the fallback. The mapping is returned as a copy.
    auto found = mappings.find(id);
    return found == mappings.end() ? fallback : found->second;
  }

  // Settles what one package template becomes. Afterwards its action is kMatch, with the
  // repository's template and field ids filled in, or one of the ignoring actions. An unusable
  // mapping or a missing right throws and so ends the import.
  void Resolve(PackageTemplate& t) {
    const int64_t repository = call_.session->repository;
    Mapping fallback;
    fallback.action = kCreate;
    // Without a mapping from the client, a template of the same name in the repository is matched,
    // and otherwise a new one is made.
    std::optional<int64_t> sameName = store_.WithDatabase([&](sqlite3* db) -> std::optional<int64_t> {
      Statement s(db, "SELECT id FROM templates WHERE repository = ? AND name = ?");
      s.Bind(1, repository).Bind(2, Utf8OfAnsi(t.record.name));
      if (s.Step()) return s.Int(0);
      return std::nullopt;
    });
    if (sameName) fallback = Mapping{kMatch, *sameName, {}};
    Mapping chosen = MappingOf(templateMappings_, t.record.id, fallback);
    int action = chosen.action;
    // Following the template makes sense for a field; a template has nothing to follow.
    if (action == kFollow) throw kInvalidMatch;
    std::vector<int64_t> matchedFields;
    if (action == kMatch) {
      // The id comes from the client, so it must belong to this repository and be readable by the
      // caller.
      HRESULT refused = store_.WithDatabase([&](sqlite3* db) -> HRESULT {
        Statement s(db, "SELECT 1 FROM templates WHERE id = ? AND repository = ?");
        s.Bind(1, chosen.realId).Bind(2, repository);
        if (!s.Step()) return kInvalidMatch;
        // A template the caller may not read is no match of its.
        if ((DefinitionRightsOf(db, repoclient::wireformat::kTemplateRights, repository, chosen.realId, caller_) &
             rights::kTemplateRead) == 0)
          return static_cast<HRESULT>(codes::kAccessDenied);
        return S_OK;
      });
      if (FAILED(refused)) throw refused;
      t.repositoryTemplate = chosen.realId;
      store_.WithDatabase([&](sqlite3* db) {
        // The order of this list matters: unmapped fields are paired with it by position below.
        for (const FieldDefinition& f : FieldsOfTemplate(db, chosen.realId)) matchedFields.push_back(f.id);
      });
    }
    // Zero means that the package field's values are not kept.
    t.repositoryFields.assign(t.record.fields.size(), 0);
    std::vector<bool> create(t.record.fields.size(), false);
    for (size_t i = 0; i < t.record.fields.size() && action != kIgnoreEntry; ++i) {
      Mapping field = MappingOf(fieldMappings_, t.fieldIds[i], Mapping{});
      switch (field.action) {
        case kFollow:
          // Pairing is by position: with three package fields and a template of two, the first two
          // are matched in order and the third stays 0.
          if (action == kMatch && i < matchedFields.size()) t.repositoryFields[i] = matchedFields[i];
          if (action == kCreate) create[i] = true;
          break;
        case kMatch: {
          // A field chosen by id must exist in this repository; it need not belong to the matched
          // template.
          bool known = store_.WithDatabase(
              [&](sqlite3* db) { return FindFieldById(db, repository, field.realId).has_value(); });
          if (!known) throw kInvalidMatch;
          t.repositoryFields[i] = field.realId;
          break;
        }
        case kCreate: create[i] = true; break;
        case kIgnoreProperty: break;
        // The two remaining actions, ignoring the document and ignoring all field data, reach
        // beyond the field and replace the action of the whole template.
        default: action = field.action; break;
      }
    }
    t.action = action;
    // Nothing is made in the repository for an ignored template, even if some of its fields were
    // mapped to be created.
    if (action == kIgnoreEntry || action == kIgnoreAllFieldData || action == kIgnoreProperty) return;
    // Tested before the first field is made, so a caller without the right leaves nothing behind
    // from this template.
    if (!caller_.administrator && (action == kCreate || std::find(create.begin(), create.end(), true) != create.end()))
      throw static_cast<HRESULT>(codes::kAccessDenied);
    for (size_t i = 0; i < create.size(); ++i)
      if (create[i]) t.repositoryFields[i] = MakeField(t.record.fields[i], MappingOf(fieldMappings_, t.fieldIds[i], {}));
    if (action != kCreate) return;
    // The client's name, if given, goes before the package's own.
    std::string name = chosen.realName.empty() ? Utf8OfAnsi(t.record.name) : chosen.realName;
    t.repositoryTemplate = MakeTemplate(name, t.repositoryFields);
    // The template now exists, so documents are handled exactly as for a match the client chose.
    t.action = kMatch;
  }

  // A field made for a package field: one of the same name and type is
  // taken as it is.
  int64_t MakeField(const repoclient::BriefcaseFieldRecord& record, const Mapping& mapping) {
    const int64_t repository = call_.session->repository;
    // mapping may be the plain default for a field that follows a created template; the package's
    // name is used then.
    std::string name = mapping.action == kCreate && !mapping.realName.empty() ? mapping.realName : Utf8OfAnsi(record.name);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    const char letter = LetterOf(record.typeCode);
    return store_.WithDatabase([&](sqlite3* db) -> int64_t {
      Transaction t(db);
      std::string free = name;
      // If "Date" exists with another type, "Date (2)" is tried, then "Date (3)". An existing
      // field of the right type under one of these names is used instead of making a new one.
      for (int n = 2;; ++n) {
        std::optional<FieldDefinition> existing = FindFieldByName(db, repository, free);
        if (!existing) break;
        if (existing->type == letter) return existing->id;
        free = name + " (" + std::to_string(n) + ")";
      }
      // The drop-down values and the default in their wire form.
      auto wire = [](const std::string& ansi) {
        CComBSTR text;
        text.Attach(pkg::AnsiToBstr(ansi));
        return WireText(std::wstring(text.m_str ? text.m_str : L"", text.Length()));
      };
      std::string list;
      // Choices are joined by line feeds with none at the end: "A" and "B" become A, line feed, B.
      for (const std::string& choice : record.choices) list += (list.empty() ? "" : "\n") + wire(choice);
      Statement add(db, "INSERT INTO fields(repository, name, type, maxlength, def, list) VALUES(?, ?, ?, ?, ?, ?)");
      add.Bind(1, repository).Bind(2, free).Bind(3, std::string(1, letter)).Bind(4, MaxLengthOf(record));
      add.Bind(5, wire(record.defaultValue)).Bind(6, list).Step();
      int64_t id = sqlite3_last_insert_rowid(db);
      t.Commit();
      return id;
    });
  }

  int64_t MakeTemplate(const std::string& name, const std::vector<int64_t>& fields) {
    const int64_t repository = call_.session->repository;
    return store_.WithDatabase([&](sqlite3* db) -> int64_t {
      Transaction t(db);
      std::string free = name;
      // Unlike a field, an existing template is not reused here: a taken name gets a number,
      // beginning with " (2)".
      for (int n = 2;; ++n) {
        Statement s(db, "SELECT 1 FROM templates WHERE repository = ? AND name = ?");
        s.Bind(1, repository).Bind(2, free);
        if (!s.Step()) break;
        free = name + " (" + std::to_string(n) + ")";
      }
      Statement add(db, "INSERT INTO templates(repository, name) VALUES(?, ?)");
      add.Bind(1, repository).Bind(2, free).Step();
      int64_t id = sqlite3_last_insert_rowid(db);
      int64_t position = 0;
      // A template holds a field once, even if two package fields were mapped to it. The position
      // advances only for fields added: 7, 0, 7, 9 gives 7 at position 0 and 9 at position 1.
      std::set<int64_t> held;
      for (int64_t field : fields) {
        if (field == 0 || !held.insert(field).second) continue;
        Statement f(db, "INSERT INTO template_fields(template, position, field) VALUES(?, ?, ?)");
        f.Bind(1, id).Bind(2, position++).Bind(3, field).Step();
      }
      t.Commit();
      return id;
    });
  }

  Call& call_;
  Store& store_;
  Trustee caller_;
  bool gatherOnly_ = false;
  bool matched_ = false;
  bool merge_ = false;
  int64_t folder_ = 0;
  int32_t fieldCount_ = 0;
  // Starts below the possible range so that the first report, even of 0 percent, goes out.
  int32_t percent_ = -1;
  HRESULT firstError_ = S_OK;
  PackageFile* source_ = nullptr;
  std::function<bool(int32_t)> progress_;
  std::map<int32_t, Mapping> fieldMappings_, templateMappings_;
  std::vector<PackageTemplate> templates_;
  // Grows only. A handle given to the reader is its position plus one and must stay valid for the
  // whole run.
  std::vector<Pending> entries_;
  std::optional<DocumentWork> doc_;
  std::optional<LocationWork> locations_;
  std::optional<Stream> stream_;
  int32_t annotationPage_ = 0;
};

// ---- the routes ----

std::optional<BriefcaseOperation> ImportOf(Call& call) {
  std::string id(call.request.Header("X-HV-OperationID").value_or(""));
  // The lookup includes the session's number along with the id from the header. The result is a
  // copy, so changes must go through BriefcaseOperations::Update.
  std::optional<BriefcaseOperation> op = call.engine.State<BriefcaseOperations>().Find(call.session->number, id);
  // An operation that is not an import is treated as not found.
  if (!op || !op->import) return std::nullopt;
  return op;
}

Reply Upload(Call& call) {
  Store& store = call.engine.store();
  std::filesystem::path folder = store.folder() / "briefcase";
  std::filesystem::path file;
  try {
    std::filesystem::create_directories(folder);
    int fd = ContentStore(folder).CreateTemporary(file);
    // A body held in memory is written to the new file. One already in a file is moved over it,
    // which spares copying a large package.
    if (call.request.bodyFile.empty()) {
      RequireRoom(store.folder(), call.request.body.size());
      WriteAll(fd, call.request.body);
      ::close(fd);
    } else {
      ::close(fd);
      std::filesystem::rename(call.request.bodyFile, file);
    }
  } catch (const StorageFull&) {
    return Reply::Error(507, codes::kDatabaseError);
  } catch (const std::exception&) {
    std::error_code ignored;
    if (!file.empty()) std::filesystem::remove(file, ignored);
    return Reply::Error(500, codes::kDatabaseError);
  }
  // The operation is registered after the package file is complete, so a client that knows the id
  // can query it at once.
  BriefcaseOperation op;
  op.session = call.session->number;
  op.import = true;
  op.package = file;
  op.percent = 0;
  op.volume = std::string(call.request.Header("X-HV-Volume").value_or(""));
  op.name = std::string(call.request.Header("X-HV-BriefcaseName").value_or(""));
  Reply reply;
  reply.Set("X-HV-OperationID", call.engine.State<BriefcaseOperations>().Add(op));
  return reply;
}

PropVal MappingElement(const char* action, std::optional<int64_t> realId) {
  PropVal mapping = Element(L"HV:defaultmapping");
  mapping.AddProperty(TextProperty(L"HV:action", action));
  if (realId) mapping.AddProperty(Int32Property(L"HV:realid", static_cast<int32_t>(*realId)));
  return mapping;
}

PropVal ListElement(const wchar_t* name) {
  PropVal list = Element(name);
  // Gives the list a child vector even when nothing is added, so an empty list is told apart from
  // a missing one.
  list.children = std::make_shared<PropVal::List>();
  return list;
}

Reply Describe(Call& call) {
  std::optional<BriefcaseOperation> op = ImportOf(call);
  if (!op) return Reply::Error(404, codes::kEntryNotFound);
  // The second argument makes this a gathering run: reading stops at MatchTemplates, before
  // entries are made.
  PackageImport import(call, true);
  try {
    PackageFile source(op->package);
    source.ReadServerForm();
    repoclient::CBriefcaseImpl reader;
    reader.Run(source, import, import);
  } catch (const TemplatesGathered&) {
  } catch (HRESULT hr) {
    return Reply::Error(400, static_cast<uint32_t>(hr));
  } catch (const std::exception&) {
    return Reply::Error(400, codes::kInvalidOperation);
  }
  const int64_t repository = call.session->repository;
  PropVal info = Element(L"HV:briefcaseinfo");
  PropVal properties = ListElement(L"HV:properties");
  PropVal psets = ListElement(L"HV:psets");
  call.engine.store().WithDatabase([&](sqlite3* db) {
    // The gathered templates become two lists: the fields with their details, and the templates,
    // which refer to those fields by id.
    for (const PackageImport::PackageTemplate& t : import.templates()) {
      for (size_t i = 0; i < t.record.fields.size(); ++i) {
        const repoclient::BriefcaseFieldRecord& f = t.record.fields[i];
        PropVal prop = Element(L"HV:prop");
        prop.AddProperty(TextProperty(L"HV:name", Utf8OfAnsi(f.name)));
        // The client sends this id back in its field mapping, and Resolve looks the mapping up by
        // it.
        prop.AddProperty(Int32Property(L"HV:briefcaseid", t.fieldIds[i]));
        prop.AddChild(TextProperty(L"HV:proptype", std::string(1, LetterOf(f.typeCode))));
        prop.AddChild(Int32Property(L"HV:maxlength", static_cast<int32_t>(MaxLengthOf(f))));
        // The default value is described only for a field with choices.
        if (!f.choices.empty()) {
          PropVal list = ListElement(L"HV:list");
          for (const std::string& choice : f.choices) list.AddChild(TextProperty(L"HV:v", Utf8OfAnsi(choice)));
          prop.AddChild(std::move(list));
          if (!f.defaultValue.empty()) prop.AddChild(TextProperty(L"HV:def", Utf8OfAnsi(f.defaultValue)));
        }
        prop.AddChild(MappingElement("followpropset", std::nullopt));
        properties.AddChild(std::move(prop));
      }
      PropVal pset = Element(L"HV:pset");
      const std::string name = Utf8OfAnsi(t.record.name);
      pset.AddProperty(TextProperty(L"HV:name", name));
      pset.AddProperty(Int32Property(L"HV:briefcaseid", t.record.id));
      PropVal fields = ListElement(L"HV:properties");
      for (int32_t id : t.fieldIds) {
        PropVal prop = Element(L"HV:prop");
        prop.AddProperty(Int32Property(L"HV:briefcaseid", id));
        fields.AddChild(std::move(prop));
      }
      pset.AddChild(std::move(fields));
      // A template of the package's name is its match; the reader's
      // rights decide which templates are offered.
      Statement s(db, "SELECT id FROM templates WHERE repository = ? AND name = ?");
      s.Bind(1, repository).Bind(2, name);
      std::optional<int64_t> same;
      if (s.Step() && (DefinitionRightsOf(db, repoclient::wireformat::kTemplateRights, repository, s.Int(0), CallerOf(call)) &
                       rights::kTemplateRead) != 0)
        same = s.Int(0);
      // A template of the same name is proposed as a match if the caller may read it; otherwise
      // the proposal is to create one.
      pset.AddChild(same ? MappingElement("match", same) : MappingElement("createprop", std::nullopt));
      PropVal matching = ListElement(L"HV:matchingpsets");
      if (same) {
        PropVal candidate = Element(L"HV:pset");
        candidate.AddProperty(Int32Property(L"HV:id", static_cast<int32_t>(*same)));
        matching.AddChild(std::move(candidate));
      }
      pset.AddChild(std::move(matching));
      psets.AddChild(std::move(pset));
    }
  });
  info.AddChild(std::move(properties));
  info.AddChild(std::move(psets));
  return Reply::Xml(200, XmlDocument(info));
}

// A missing or childless list gives an empty map, and Resolve then falls back to its defaults for
// each item.
std::map<int32_t, Mapping> MappingsOf(const PropVal* list) {
  std::map<int32_t, Mapping> out;
  if (list == nullptr || !list->children) return out;
  for (const PropVal& m : *list->children) {
    if (m.id != kMapping) continue;
    std::optional<int64_t> id = IntegerOf(Item(m, kBriefcaseId));
    std::optional<int> action = ActionOf(TextOf(Item(m, kAction)).value_or(""));
    // One mapping without an id or with an unknown action rejects the request, before anything is
    // imported.
    if (!id || !action) throw kInvalidMatch;
    Mapping mapping;
    mapping.action = *action;
    // The repository id is demanded for a match alone; with other actions one that was sent is
    // ignored.
    if (*action == kMatch) {
      std::optional<int64_t> real = IntegerOf(Item(m, kRealId));
      if (!real) throw kInvalidMatch;
      mapping.realId = *real;
    }
    if (*action == kCreate) mapping.realName = TextOf(Item(m, kRealName)).value_or("");
    // If an id is mapped twice, the later mapping wins.
    out[static_cast<int32_t>(*id)] = mapping;
  }
  return out;
}

Reply Execute(Call& call) {
  std::optional<BriefcaseOperation> op = ImportOf(call);
  if (!op) return Reply::Error(404, codes::kEntryNotFound);
  const PropVal* body = call.xml && call.xml->id == kBriefcaseExecute ? call.xml.get() : nullptr;
  // An operation is executed once: its package is removed afterwards, so a repeat has nothing to
  // read.
  if (body == nullptr || op->executed) return Reply::Error(400, codes::kInvalidOperation);
  std::map<int32_t, Mapping> fields, psets;
  try {
    fields = MappingsOf(Child(body, kPropMap));
    psets = MappingsOf(Child(body, kPropSetMap));
  } catch (HRESULT) {
    return Reply::Error(400, codes::kInvalidOperation);
  }
  std::string path = TextOf(Child(body, kImportPath)).value_or("");
  std::replace(path.begin(), path.end(), '\\', '/');
  Store& store = call.engine.store();
  const int64_t repository = call.session->repository;
  std::optional<int64_t> folder = store.WithDatabase([&](sqlite3* db) -> std::optional<int64_t> {
    // Keeps the part from "/+HV/" on: "\hv\+HV\Docs" has become "/hv/+HV/Docs" and gives
    // "/+HV/Docs". If the marker is missing, find returns npos, min turns it into the length and
    // the text passed on is empty.
    std::optional<int64_t> id = ResolveEntryId(db, repository, path.substr(std::min(path.find("/+HV/"), path.size())));
    if (!id) return std::nullopt;
    Statement s(db, "SELECT type FROM entries WHERE id = ? AND repository = ?");
    s.Bind(1, *id).Bind(2, repository);
    // The path must lead to a folder of this repository; a document or shortcut is answered as not
    // found.
    if (!s.Step() || s.Int(0) != kFolderType) return std::nullopt;
    return id;
  });
  if (!folder) return Reply::Error(404, codes::kEntryNotFound);
  bool allowed = store.WithDatabase([&](sqlite3* db) {
    // Either right is enough to begin, since a package may hold only folders or only documents.
    // The exact right is tested again for each new entry.
    return (EntryRightsOf(db, *folder, CallerOf(call)) & (rights::kCreateDocument | rights::kCreateFolder)) != 0;
  });
  if (!allowed) return Reply::Error(403, codes::kAccessDenied);

  BriefcaseOperations& operations = call.engine.State<BriefcaseOperations>();
  const int64_t session = call.session->number;
  // Marked before the work begins, so that a repeated request during a long import finds it taken.
  operations.Update(session, op->id, [](BriefcaseOperation& o) { o.executed = true; });
  PackageImport import(call, false);
  import.Decide(*folder, TextOf(Child(body, kOnFolderConflict)).value_or("") == "M", std::move(fields),
                std::move(psets));
  import.SetProgress([&](int32_t percent) {
    // Progress is stored and the cancel request picked up in the same update. Answering false
    // makes Step throw kCancelled.
    bool cancelled = false;
    operations.Update(session, op->id, [&](BriefcaseOperation& o) {
      o.percent = percent;
      cancelled = o.cancelled;
    });
    return !cancelled;
  });
  HRESULT result = S_OK;
  try {
    // Opened inside the try block, so the file is closed by the time it is removed below.
    PackageFile source(op->package);
    source.ReadServerForm();
    import.SetSource(&source);
    repoclient::CBriefcaseImpl reader;
    try {
      reader.Run(source, import, import);
      import.Finish();
    } catch (...) {
      import.Abandon();
      // Thrown on after the clean-up, so the handlers below can turn it into a result code.
      throw;
    }
  } catch (HRESULT hr) {
    result = hr;
  } catch (const StorageFull&) {
    result = static_cast<HRESULT>(codes::kDatabaseError);
  } catch (const std::exception&) {
    result = static_cast<HRESULT>(codes::kDatabaseError);
  }
  // The first failure recorded, or the reader's own.
  if (FAILED(import.firstError())) result = import.firstError();
  // The package is not needed any more; the operation stays for its polls.
  operations.Update(session, op->id, [&](BriefcaseOperation& o) {
    // Set even after a failure: 100 tells a polling client that the work has ended, and the error
    // field says how.
    o.percent = 100;
    o.error = result;
    o.package.clear();
  });
  std::error_code ignored;
  // The path comes from the copy taken at the start, since the stored operation's path has just
  // been cleared.
  std::filesystem::remove(op->package, ignored);
  return Reply();
}

}  // namespace

LOCALENGINE_HANDLERS(briefcase_import) {
  // The rights of each entry made are tested as it is made; the execute
  // step needs the right to create entries in its folder.
  router.Add("XHVBIMPORT", "/+HV/briefcase", Needs().NoEntryRights(), Upload);
  router.Add("XHVBIMPQUERY", "/+HV/briefcase", Needs().NoEntryRights(), Describe);
  router.Add("XHVBEXECUTE", "/+HV/briefcase", Needs().NoEntryRights(), Execute);
}

}  // namespace localengine
