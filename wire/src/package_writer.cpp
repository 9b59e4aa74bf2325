/*
 * Writes a package part by part into a sink. A part starts with BeginPart, followed by
 * WriteTemplates where the version has such a section, WriteObjects, WriteRelations, the documents
 * or locations, and EndBody. The version given to BeginPart decides the layout of what follows,
 * and the templates written are remembered so that later documents can encode their values. Input
 * that the format cannot hold is refused with E_INVALIDARG.
 */
#include "wire/package_writer.h"

#include <cstring>

#include "oleauto.h"
#include "winnls.h"

namespace repoclient {

using namespace package;

namespace {

void Require(bool condition) {
  if (!condition) throw E_INVALIDARG;
}

std::string WideToAnsi(const wchar_t* text, size_t length) {
  if (length == 0) return {};
  int n = WideCharToMultiByte(CP_THREAD_ACP, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_THREAD_ACP, 0, text, static_cast<int>(length), result.data(), n, nullptr, nullptr);
  return result;
}

// Builds numbers inside a string without touching the checksum, so the block or offset can be
// written as a whole later.
void AppendLittleEndian(std::string& out, uint32_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

}  // namespace

// The common way out for package bytes, which keeps the checksum in step with the sink. Only the
// later patch of a part offset goes round it.
void BriefcasePackageWriter::Put(const void* bytes, size_t n) {
  checksum_.Add(bytes, n);
  sink_.Write(bytes, n);
}

void BriefcasePackageWriter::PutU16(uint16_t v) {
  uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  Put(b, 2);
}

void BriefcasePackageWriter::PutU32(uint32_t v) {
  uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 24)};
  Put(b, 4);
}

void BriefcasePackageWriter::BeginChecksummed(std::string_view tag) {
  checksum_.Reset();
  if (IsChecksummed(version_)) Put(tag);
}

void BriefcasePackageWriter::EndChecksummed() {
  // The value is taken as the argument before PutU32 feeds its own bytes in, which matches
  // ChecksumMatches on the reading side.
  if (IsChecksummed(version_)) PutU32(checksum_.Value());
}

void BriefcasePackageWriter::PutName(const std::string& name, uint32_t fieldSize, uint32_t capacity,
                                     bool needsNul) {
  Require(name.find('\0') == std::string::npos);
  if (HasFixedText(version_)) {
    // A field that needs its NUL gives up one byte for it: of 32 bytes, 31 can hold the name.
    // Otherwise the name may fill the field, and the reader then takes its full size.
    Require(name.size() <= (needsNul ? fieldSize - 1 : fieldSize));
    std::string field(name);
    field.resize(fieldSize, '\0');
    Put(field);
  } else {
    Require(name.size() <= capacity);
    Put(name.c_str(), name.size() + 1);
  }
}

void BriefcasePackageWriter::BeginPart(uint16_t version) {
  Require(version >= 1 && version <= (firstPart_ ? kFirstPartMaxVersion : kPartMaxVersion));
  uint64_t start = sink_.Position();
  if (!firstPart_) {
    // The part before names this one.
    Require(nextFieldOffset_ != 0 && start <= 0xFFFFFFFFu);
    // The earlier part wrote 0 as its next offset, and the real one is filled in now: a start of
    // 0x12345 is stored as 45 23 01 00. Without it a reader would take that part for the last.
    std::string offset;
    AppendLittleEndian(offset, static_cast<uint32_t>(start), 4);
    sink_.Overwrite(nextFieldOffset_, offset.data(), offset.size());
  }
  firstPart_ = false;
  version_ = version;
  Put(kSignature);
  PutU16(version);
  // 0 means that this version has no next-part field, so no further part can follow it. A real
  // offset is never 0, since the signature comes first.
  nextFieldOffset_ = 0;
  if (HasPartChain(version)) {
    Put(kFiller);
    nextFieldOffset_ = sink_.Position();
    PutU32(0);
  }
}

void BriefcasePackageWriter::WriteTemplates(const std::vector<BriefcaseTemplateRecord>& templates) {
  Require(HasTemplateSection(version_));
  for (const BriefcaseTemplateRecord& t : templates) {
    Require(t.id >= -32768 && t.id <= 32767);
    Require(t.name.size() <= kNameCapacity && t.name.find('\0') == std::string::npos);
    for (const BriefcaseFieldRecord& f : t.fields) {
      Require(f.name.size() <= kFieldNameCapacity && f.name.find('\0') == std::string::npos);
      Require(f.dataWidth <= 0xFFFF && f.typeCode >= -128 && f.typeCode <= 127);
      // A choice that is empty, holds a line break or NUL, or begins with the mark would come back
      // from SplitChoiceText as something else. The joined text must also fit its 16-bit length.
      if (HasChoiceText(f.typeCode)) {
        for (const std::string& c : f.choices)
          Require(!c.empty() && c.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos &&
                  !c.starts_with(kDefaultMark));
        Require(JoinChoiceText(f).size() <= 0xFFFF);
      }
    }
  }
  checksum_.Reset();
  PutU32(static_cast<uint32_t>(templates.size()));
  for (const BriefcaseTemplateRecord& t : templates) {
    // The id keeps its 16 bits, so -1 is stored as FFFF and the reader's signed cast restores it.
    PutU16(static_cast<uint16_t>(t.id));
    PutName(t.name, kTemplateNameField, kNameCapacity, false);
    PutU32(static_cast<uint32_t>(t.fields.size()));
    for (const BriefcaseFieldRecord& f : t.fields) {
      PutName(f.name, kFieldNameField, kFieldNameCapacity, true);
      PutU16(static_cast<uint16_t>(f.dataWidth));
      PutU8(static_cast<uint8_t>(f.typeCode));
      if (HasChoiceText(f.typeCode)) {
        std::string text = JoinChoiceText(f);
        PutU16(static_cast<uint16_t>(text.size()));
        Put(text);
      }
    }
    // Kept for WriteDocument, which needs the field list to encode values. The first record for an
    // id stays, as it does in the reader.
    templates_.emplace(t.id, t);
  }
  EndChecksummed();
}

void BriefcasePackageWriter::WriteObjects(const std::vector<BriefcasePackageObject>& objects) {
  for (const BriefcasePackageObject& o : objects) {
    Require(o.name.size() <= kNameCapacity && o.name.find('\0') == std::string::npos);
    // Where no link id is stored, the reader takes an object's own id for it, so any other link
    // would be lost.
    Require(HasLinkIds(version_) || o.linkId == o.id);
  }
  BeginChecksummed(kObjectsTag);
  PutU32(static_cast<uint32_t>(objects.size()));
  for (const BriefcasePackageObject& o : objects) {
    PutU32(o.id);
    PutName(o.name, kObjectNameField, kNameCapacity, true);
    PutU8(o.kind);
    if (HasLinkIds(version_)) {
      PutU32(o.linkId);
      PutU32(o.extra);
    }
  }
  EndChecksummed();
}

void BriefcasePackageWriter::WriteRelations(uint32_t topId, const std::vector<BriefcaseRelation>& relations) {
  BeginChecksummed(kRelationsTag);
  PutU32(static_cast<uint32_t>(relations.size()));
  PutU32(topId);
  for (const BriefcaseRelation& r : relations) {
    PutU32(r.folderId);
    PutU32(r.entryId);
  }
  EndChecksummed();
}

// Packs one value per field in the order and widths that DecodeDataBlock expects. The caller has
// to pass as many values as the template has fields.
std::string BriefcasePackageWriter::EncodeDataBlock(const BriefcaseTemplateRecord& record,
                                                    const std::vector<CComVariant>& values) const {
  Require(values.size() == record.fields.size());
  std::string block;
  for (size_t i = 0; i < values.size(); ++i) {
    const BriefcaseFieldRecord& field = record.fields[i];
    const VARIANT& value = values[i];
    uint32_t width = ValueWidth(field);
    std::string bytes;
    if (IsTextField(field.typeCode)) {
      Require(width >= 1 && value.vt == VT_BSTR);
      bytes = WideToAnsi(value.bstrVal, SysStringLen(value.bstrVal));
      // The text may fill all but the last byte of the field, counted after conversion to the code
      // page; the resize pads with zeros.
      Require(bytes.size() <= width - 1);
      bytes.resize(width, '\0');
    } else if (field.typeCode == kFieldNumber || field.typeCode == kFieldShort) {
      uint32_t size = field.typeCode == kFieldNumber ? 4 : 2;
      uint32_t none = field.typeCode == kFieldNumber ? 0xFFFFFFFFu : 0xFFFFu;
      Require(width >= size);
      uint32_t n = none;
      if (value.vt == VT_UI4 || value.vt == VT_I4)
        n = value.ulVal;
      else if (value.vt == VT_UI2)
        n = value.uiVal;
      else
        Require(value.vt == VT_NULL);
      // The all-ones number is reserved for no value, so it cannot be stored as a number: a VT_I4
      // of -1 is refused. For the short type this also refuses anything beyond 16 bits.
      Require(value.vt == VT_NULL || n < none);
      AppendLittleEndian(bytes, n, size);
      bytes.resize(width, '\0');
    } else if (field.typeCode == kFieldDate) {
      if (value.vt == VT_NULL) {
        bytes.assign(4, '\0');
      } else {
        Require(value.vt == VT_DATE);
        SYSTEMTIME time{};
        Require(VariantTimeToSystemTime(value.date, &time) != FALSE);
        // Only the calendar day is stored, as day, month and two-byte year; a time of day in the
        // value is dropped.
        bytes += static_cast<char>(time.wDay);
        bytes += static_cast<char>(time.wMonth);
        AppendLittleEndian(bytes, time.wYear, 2);
      }
    } else {
      Require(false);
    }
    block += bytes;
  }
  // The block's length is written as a 16-bit number in front of it.
  Require(block.size() <= 0xFFFF);
  return block;
}

// The old form states the total size first, each record counting its own header; the other form
// has single records and a closing zero. An empty list is a 32-bit zero in both.
void BriefcasePackageWriter::PutAnnotations(const std::vector<BriefcaseAnnotation>& annotations, bool old) {
  if (old) {
    uint32_t length = 0;
    for (const BriefcaseAnnotation& a : annotations)
      length += kOldAnnotationHeader + static_cast<uint32_t>(a.body.size());
    PutU32(length);
    for (const BriefcaseAnnotation& a : annotations) {
      PutU32(a.lead);
      PutU32(kOldAnnotationHeader + static_cast<uint32_t>(a.body.size()));
      Put(a.tag);
      Put(a.body);
    }
    return;
  }
  for (const BriefcaseAnnotation& a : annotations) {
    PutU32(kAnnotationHeader + static_cast<uint32_t>(a.body.size()));
    PutU32(a.lead);
    Put(a.tag);
    Put(a.body);
  }
  PutU32(0);
}

void BriefcasePackageWriter::WriteDocument(const BriefcaseDocument& document, uint8_t kind) {
  bool carriesTemplate = CarriesTemplateId(version_, kind);
  Require(carriesTemplate || document.templateId == 0);
  // Versions 1 and 2 store no data blocks.
  Require(IsChecksummed(version_) || document.templateId == 0);
  std::string block;
  if (document.templateId != 0) {
    // The template must have been written earlier through this writer, in this part or a previous
    // one, because its fields are needed for the block.
    auto found = templates_.find(document.templateId);
    Require(found != templates_.end());
    block = EncodeDataBlock(found->second, document.values);
  }
  Require(!HasLocationBody(version_));
  // The page count 0xFFFF announces an electronic file in mode 0 only;
  // versions 1 and 2 store nothing in its place.
  bool electronic = document.electronic;
  bool fileBlock = electronic && HasElectronicFiles(version_);
  Require(!electronic || ReplayMode(version_) == 0);
  if (electronic) {
    Require(document.pages.empty());
    Require(document.file.extension.size() <= kMaxExtension && document.file.mimeType.size() <= kMaxMimeType);
    Require(document.file.data.size() <= 0xFFFFFFFFu);
    // Where the version has no file block, only the page count is written, so a file with any
    // content is refused instead of being dropped.
    Require(fileBlock || (document.file.extension.empty() && document.file.mimeType.empty() &&
                          document.file.data.empty()));
  } else {
    Require(document.pages.size() < kElectronicFilePages);
  }
  auto checkAnnotations = [&](const std::vector<BriefcaseAnnotation>& list, bool old) {
    for (const BriefcaseAnnotation& a : list) {
      // These are the reader's bounds. The old form limits the body alone, the other one the
      // record with its header, so its body must be shorter by kAnnotationHeader.
      Require(a.tag.size() == 3 && a.body.size() <= kMaxAnnotationRecord - (old ? 0 : kAnnotationHeader));
    }
  };
  for (const BriefcasePage& p : document.pages) {
    Require(HasOldAnnotations(version_) || p.imageAnnotations.empty());
    Require(HasAnnotations(version_) || p.annotations.empty());
    checkAnnotations(p.imageAnnotations, true);
    checkAnnotations(p.annotations, HasOldAnnotations(version_));
  }

  // The checks are complete at this point, so a refused document has put no byte into the sink.
  BeginChecksummed(kDocumentTag);
  PutU32(document.objectId);
  PutU16(electronic ? kElectronicFilePages : static_cast<uint16_t>(document.pages.size()));
  if (carriesTemplate) {
    PutU16(document.templateId);
    if (document.templateId != 0) {
      PutU16(static_cast<uint16_t>(block.size()));
      Put(block);
    }
  }
  if (fileBlock) {
    PutU32(static_cast<uint32_t>(document.file.extension.size()));
    Put(document.file.extension);
    PutU32(static_cast<uint32_t>(document.file.mimeType.size()));
    Put(document.file.mimeType);
    PutU32(static_cast<uint32_t>(document.file.data.size()));
    Put(document.file.data);
  }
  bool old = HasOldPageLayout(version_);
  for (size_t i = 0; i < document.pages.size(); ++i) {
    const BriefcasePage& p = document.pages[i];
    if (!old) {
      Put(kPageTag);
      PutU16(static_cast<uint16_t>(i));
      // In this layout the flags are stored for each page, with or without an image.
      PutU32(p.flags);
    }
    PutU32(static_cast<uint32_t>(p.image.size()));
    // The old layout has room for the flags only in front of image data, so those of a page
    // without an image are not stored.
    if (old && !p.image.empty()) PutU32(p.flags);
    Put(p.image);
    if (HasOldAnnotations(version_)) PutAnnotations(p.imageAnnotations, true);
    PutU32(static_cast<uint32_t>(p.text.size()));
    // A filler word that the reader consumes and ignores; it is there only when text follows.
    if (old && !p.text.empty()) PutU32(0);
    Put(p.text);
    // In a version that has both annotation places, this one uses the old form too, since the
    // reader picks the form by version.
    if (HasAnnotations(version_)) PutAnnotations(p.annotations, HasOldAnnotations(version_));
  }
  EndChecksummed();
}

void BriefcasePackageWriter::WriteLocation(const BriefcaseLocationRecord& record) {
  Require(HasLocationBody(version_));
  Require(record.pages.size() <= record.pageCount);
  // A page whose index + 1 is the count ends the record: only the last
  // one may have it.
  for (size_t i = 0; i < record.pages.size(); ++i) {
    Require(record.pages[i].items.size() <= 0xFFFF);
    // With a page count of 5, index 4 makes the reader stop. Pages behind it would be read as the
    // checksum.
    Require(i + 1 == record.pages.size() || record.pages[i].index + 1 != record.pageCount);
  }
  BeginChecksummed(kLocationTag);
  PutU32(record.objectId);
  PutU16(record.pageCount);
  for (const BriefcaseLocationPage& p : record.pages) {
    Put(kPageTag);
    PutU16(p.index);
    PutU16(static_cast<uint16_t>(p.items.size()));
    for (const BriefcaseWordLocation& w : p.items) {
      PutU16(w.left);
      PutU16(w.top);
      PutU16(w.width);
      PutU16(w.height);
    }
  }
  EndChecksummed();
}

// Has to follow the last document or location of a part: the reader looks for this mark before
// each record and otherwise goes on reading.
void BriefcasePackageWriter::EndBody() { Put(kBodyEnd); }

}  // namespace repoclient
