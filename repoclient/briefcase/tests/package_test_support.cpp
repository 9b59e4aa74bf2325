/*
 * Lets the tests run the package reader entirely in memory and compare what it did as plain text.
 * ReadPackage feeds a byte string through MemorySource into the reader, and RecordingSink turns
 * the calls it receives into lines in `calls`, handing out ids from its own counters so that the
 * lines are predictable. BuildSamplePackage makes the matching input with the package writer: a
 * first part of version 1 to 4 and, for higher versions, one further part. The expected lists in
 * the tests depend on the exact line format and on the sample's contents, so a change to either
 * must be made on both sides.
 */
#include "package_test_support.h"

#include <algorithm>
#include <cstring>

#include "oleauto.h"

namespace repoclient::test {

// Works like fread: the result counts whole elements, but the bytes of a partial one are copied
// and passed over too. With 6 bytes left, a read of 2 elements of 4 bytes copies 6, moves to the
// end and returns 1. The product is formed in 64 bits so that large sizes do not overflow.
int32_t MemorySource::Read(void* buffer, int32_t size, int32_t count) {
  if (size <= 0 || count <= 0) return 0;
  int64_t wanted = static_cast<int64_t>(size) * count;
  int64_t n = std::clamp<int64_t>(static_cast<int64_t>(bytes_.size()) - position_, 0, wanted);
  if (n > 0) std::memcpy(buffer, bytes_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return static_cast<int32_t>(n / size);
}

// The target is clamped to the data, so seeking past the end succeeds and the next Read returns 0.
// The result is 0 for success, not the new position.
int64_t MemorySource::Seek(int64_t offset, Seek_Origin origin) {
  ++seeks;
  int64_t base = origin == SEEK_ORIGIN_CUR ? position_ : origin == SEEK_ORIGIN_END ? bytes_.size() : 0;
  position_ = std::clamp<int64_t>(base + offset, 0, static_cast<int64_t>(bytes_.size()));
  return 0;
}

std::string Narrow(const wchar_t* text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    wchar_t c = text[i];
    if (c == 0)
      out += "\\0";
    else if (c < 0x80)
      out += static_cast<char>(c);
    else
      out += "\\u" + std::to_string(static_cast<uint32_t>(c));
  }
  return out;
}

namespace {

// SysStringLen counts embedded NULs and gives 0 for a null BSTR, so null and empty texts print
// alike.
std::string Text(BSTR text) { return Narrow(text, SysStringLen(text)); }

// Dates are cut to whole days, so a time of day would not show. A type without a case of its own
// prints only its number.
std::string Value(const VARIANT& v) {
  switch (v.vt) {
    case VT_BSTR:
      return "'" + Text(v.bstrVal) + "'";
    case VT_UI4:
      return "u4:" + std::to_string(v.ulVal);
    case VT_UI2:
      return "u2:" + std::to_string(v.uiVal);
    case VT_NULL:
      return "null";
    case VT_DATE:
      return "date:" + std::to_string(static_cast<int64_t>(v.date));
    default:
      return "vt" + std::to_string(v.vt);
  }
}

}  // namespace

// `name` goes in and out: a rename frees the caller's string and puts a new one in its place,
// which the caller then owns. The line keeps the requested name, which was copied before the free.
// Widening byte by byte suits ASCII names only.
void RecordingSink::CreateEntry(BSTR* name, char kind, int32_t* newId) {
  std::string requested = Text(*name);
  auto renamed = renameTo.find(requested);
  std::string line = "CreateEntry " + requested + " " + kind;
  if (renamed != renameTo.end()) {
    SysFreeString(*name);
    std::wstring wide(renamed->second.begin(), renamed->second.end());
    *name = SysAllocString(wide.c_str());
  }
  *newId = nextEntry_++;
  calls.push_back(line + " -> " + std::to_string(*newId));
}

// Shortcuts have their own counter, so their ids can be told from entry ids in the lines.
void RecordingSink::CreateShortcut(int32_t targetId, int32_t* newId) {
  *newId = nextShortcut_++;
  calls.push_back("CreateShortcut " + std::to_string(targetId) + " -> " + std::to_string(*newId));
}

// The braces appear only if there is a choice or a default, and each choice is followed by a
// comma, as in "{a,b,c,}".
void RecordingSink::AddTemplate(BriefcaseTemplateRecord& record) {
  added.push_back(record);
  std::string line = "AddTemplate " + std::to_string(record.id) + " " + record.name;
  for (const BriefcaseFieldRecord& f : record.fields) {
    line += " [" + f.name + " " + std::to_string(f.typeCode) + " " + std::to_string(f.dataWidth);
    if (!f.choices.empty() || !f.defaultValue.empty()) {
      line += " {";
      for (const std::string& c : f.choices) line += c + ",";
      line += "} default " + f.defaultValue;
    }
    line += "]";
  }
  calls.push_back(line);
}

void RecordingSink::SetEntryFields(int32_t entryId, BriefcaseTemplateRecord& record,
                                   std::vector<CComVariant>& values, bool* discardFlag) {
  // Keeps a copy of the record, so a test can check the widths the values were read with, which
  // the line does not show.
  filled.push_back(record);
  std::string line = "SetEntryFields " + std::to_string(entryId) + " " + std::to_string(record.id);
  for (const CComVariant& v : values) line += " " + Value(v);
  calls.push_back(line);
  *discardFlag = discard.count(entryId) != 0;
}

void RecordingSink::SetWordLocations(std::vector<BriefcaseWordLocation>& items, int32_t page) {
  std::string line = "SetWordLocations " + std::to_string(page);
  for (const BriefcaseWordLocation& w : items)
    line += " " + std::to_string(w.left) + "," + std::to_string(w.top) + "," + std::to_string(w.width) + "," +
            std::to_string(w.height);
  calls.push_back(line);
}

// Takes over `name` and frees it, once its text is in the line.
void RecordingSink::MoveEntry(int32_t entryId, int32_t folderId, BSTR name) {
  calls.push_back("MoveEntry " + std::to_string(entryId) + " " + std::to_string(folderId) + " '" + Text(name) + "'");
  SysFreeString(name);
}

void RecordingSink::CreateElectronicFile(int32_t documentId, BSTR extension, BSTR mimeType, uint32_t length) {
  calls.push_back("CreateElectronicFile " + std::to_string(documentId) + " " + Text(extension) + " " +
                  Text(mimeType) + " " + std::to_string(length));
  SysFreeString(extension);
  SysFreeString(mimeType);
}

// One chunk or none prints the content, several print only their sizes: 4500 bytes give "chunks
// 2000 2000 500". Clearing happens here and not when a stream opens, so a stream left unclosed
// would run into the next one.
void RecordingSink::CloseStream() {
  std::string line = "CloseStream";
  if (chunkSizes_.size() > 1) {
    line += " chunks";
    for (size_t n : chunkSizes_) line += " " + std::to_string(n);
  } else {
    line += " '" + stream_ + "'";
  }
  calls.push_back(line);
  stream_.clear();
  chunkSizes_.clear();
}

void RecordingSink::WriteChunk(VARIANT& chunk) {
  // A wrong chunk becomes a line of its own, which makes the comparison fail instead of reading
  // through a null array.
  if (chunk.vt != (VT_ARRAY | VT_UI1) || chunk.parray == nullptr) {
    calls.push_back("WriteChunk bad");
    return;
  }
  size_t n = chunk.parray->rgsabound[0].cElements;
  stream_.append(static_cast<const char*>(chunk.parray->pvData), n);
  chunkSizes_.push_back(n);
}

void RecordingSink::SetPageRotation(int32_t page, uint32_t flags) {
  calls.push_back("SetPageRotation " + std::to_string(page) + " " + std::to_string(flags));
}

// Records the announced length; the bytes that really arrived show in CloseStream.
void RecordingSink::OpenImageStream(int32_t page, uint32_t length) {
  calls.push_back("OpenImageStream " + std::to_string(page) + " " + std::to_string(length));
}

void RecordingSink::OpenTextStream(int32_t page, uint32_t length) {
  calls.push_back("OpenTextStream " + std::to_string(page) + " " + std::to_string(length));
}

// The tag is three bytes without a terminator, so its length is given explicitly.
void RecordingSink::AddAnnotation(const uint8_t* tag, const uint8_t* body, uint32_t bodyLength) {
  calls.push_back("AddAnnotation " + std::string(reinterpret_cast<const char*>(tag), 3) + " '" +
                  std::string(reinterpret_cast<const char*>(body), bodyLength) + "'");
}

// The source outlives the call, so the pointer in `sourceOut` stays valid until the next
// ReadPackage on the same thread. The sink is passed twice because it fills two roles for the
// reader.
HRESULT ReadPackage(const std::string& bytes, RecordingSink& sink, MemorySource** sourceOut) {
  static thread_local std::unique_ptr<MemorySource> source;
  source = std::make_unique<MemorySource>(bytes);
  if (sourceOut != nullptr) *sourceOut = source.get();
  CBriefcaseImpl reader;
  try {
    reader.Run(*source, sink, sink);
  } catch (HRESULT code) {
    return code;
  }
  // Returning without an exception is not enough: unless the source was marked finished, the
  // result is E_FAIL.
  return source->finished ? S_OK : E_FAIL;
}

namespace {

CComVariant Bstr(const wchar_t* text) { return CComVariant(text); }

CComVariant Typed(VARTYPE vt, uint32_t value) {
  CComVariant v;
  v.vt = vt;
  if (vt == VT_UI2)
    v.uiVal = static_cast<USHORT>(value);
  else
    v.ulVal = value;
  return v;
}

CComVariant Date(double date) {
  CComVariant v;
  v.vt = VT_DATE;
  v.date = date;
  return v;
}

}  // namespace

// The field order must match InvoiceValues. Id -2 covers negative template ids, and Due's width of
// 10 differs from the 4 bytes its values take.
std::vector<BriefcaseTemplateRecord> SampleTemplates() {
  BriefcaseFieldRecord kind{"Kind", package::kFieldChoice, 6, "b", {"a", "b", "c"}};
  return {
      {7,
       "Invoice",
       {{"Title", package::kFieldText, 8, "", {}},
        {"Count", package::kFieldNumber, 4, "", {}},
        {"Pages", package::kFieldShort, 2, "", {}},
        {"Due", package::kFieldDate, 10, "", {}},
        kind}},
      {-2, "Negative", {}},
  };
}

namespace {

// The values of one "Invoice" data block.
std::vector<CComVariant> InvoiceValues(bool empty) {
  CComVariant null;
  null.vt = VT_NULL;
  if (empty) return {Bstr(L""), null, null, null, Bstr(L"c")};
  // 1 February 2000
  return {Bstr(L"Q1"), Typed(VT_UI4, 5), Typed(VT_UI2, 9), Date(36557), Bstr(L"b")};
}

BriefcasePage Page(uint32_t flags, std::string image, std::string text, bool annotated, uint16_t version) {
  BriefcasePage page;
  page.flags = flags;
  page.image = std::move(image);
  page.text = std::move(text);
  // Version 2 gets a second list because its pages have one annotation block before the text and
  // one after it.
  if (annotated && package::HasAnnotations(version)) {
    page.annotations.push_back({0x01020304, "ANN", "note"});
    if (package::HasOldAnnotations(version)) page.imageAnnotations.push_back({0, "IMA", "mark"});
  }
  return page;
}

void WriteFirstPart(BriefcasePackageWriter& w, uint16_t version) {
  w.BeginPart(version);
  w.WriteTemplates(SampleTemplates());
  bool linked = package::HasLinkIds(version);
  std::vector<BriefcasePackageObject> objects = {
      {1, "Folder", 'A', 1, 0}, {2, "Doc ", 'B', 2, 0}, {3, "a\\b", 'B', 3, 0}};
  if (linked) {
    objects.push_back({4, "Link", 'B', 2, 7});
    objects.push_back({5, "Scan", 'C', 5, 0});
  }
  w.WriteObjects(objects);
  // Object 99 is not in the package. The relation is accepted only because its child is the top
  // object, whose own relation the reader skips.
  std::vector<BriefcaseRelation> relations = {{1, 2}, {1, 3}, {99, 1}};
  if (linked) relations.push_back({1, 4});
  w.WriteRelations(1, relations);

  BriefcaseDocument doc;
  doc.objectId = 2;
  if (package::IsChecksummed(version)) {
    doc.templateId = 7;
    doc.values = InvoiceValues(false);
  }
  doc.pages.push_back(Page(1, "IMG0", "text0", true, version));
  doc.pages.push_back(Page(2, "", "", false, version));
  w.WriteDocument(doc, 'B');

  BriefcaseDocument large;
  large.objectId = 3;
  large.pages.push_back(Page(0, std::string(4500, 'x'), "t", false, version));
  w.WriteDocument(large, 'B');

  if (linked) {
    BriefcaseDocument file;
    file.objectId = 5;
    file.electronic = true;
    file.file = {"pdf", "application/pdf", "PDFDATA"};
    w.WriteDocument(file, 'C');
  }
  // A second record of the same object, and the folder's record.
  BriefcaseDocument again;
  // This record's contents ("IMG9", "t9") differ from the first one's, so they would show in the
  // lines if it were replayed.
  again.objectId = 2;
  if (package::IsChecksummed(version)) {
    again.templateId = 7;
    again.values = InvoiceValues(true);
  }
  again.pages.push_back(Page(3, "IMG9", "t9", true, version));
  w.WriteDocument(again, 'B');
  BriefcaseDocument folder;
  folder.objectId = 1;
  w.WriteDocument(folder, 'A');
  w.EndBody();
}

}  // namespace

std::string BuildSamplePackage(uint16_t version) {
  MemoryPackageSink sink;
  BriefcasePackageWriter w(sink);
  WriteFirstPart(w, std::min<uint16_t>(version, 4));
  if (version <= 4) return sink.Bytes();
  w.BeginPart(version);
  // Version 6 gets a bare header, since the reader skips such a part as a whole.
  if (version == 6) return sink.Bytes();
  // Object 11 links to object 2, which only the first part introduced, so the link has to be
  // resolved across parts.
  w.WriteObjects({{10, "Second", 'B', 10, 0}, {11, "Short", 'B', 2, 0}});
  w.WriteRelations(1, {{1, 10}});
  if (version == 8) {
    w.WriteLocation({2, 3, {{0, {{1, 2, 3, 4}, {5, 6, 7, 8}}}, {1, {}}}});
    w.WriteLocation({10, 1, {{0, {{9, 9, 9, 9}}}}});
  } else {
    BriefcaseDocument doc;
    doc.objectId = 10;
    doc.pages.push_back(Page(0, "I10", "", false, version));
    w.WriteDocument(doc, 'B');
    BriefcaseDocument again;
    again.objectId = 2;
    again.pages.push_back(Page(0, "", "T2", false, version));
    w.WriteDocument(again, 'B');
  }
  w.EndBody();
  return sink.Bytes();
}

}  // namespace repoclient::test
