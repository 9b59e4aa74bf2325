/*
 * Replays a package of chained parts into a sink, in two passes over the source. Run first has
 * ScanTemplates walk the chain for its template sections, so that templates are matched before
 * entries are created, then seeks back and lets ReplayParts walk it again for objects, relations,
 * and documents or locations. version_ steers how the reading primitives treat names, tags and
 * checksums, while templates_, objects_ and renames_ tie the sections together by id. Failures
 * travel as thrown HRESULT codes.
 */
#include "wire/package_reader.h"

#include <algorithm>
#include <cstring>

#include "oleauto.h"
#include "wire/binary_reader.h"
#include "wire/com_errors.h"
#include "wire/path_names.h"
#include "wire/trace.h"
#include "winnls.h"

namespace repoclient {

using namespace package;

namespace {

uint32_t LittleEndian(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  // The highest byte is taken first, so the bytes 34 12 give 0x1234.
  for (size_t i = n; i-- > 0;) v = v << 8 | p[i];
  return v;
}

// Trailing white space goes the way the entry handlers remove it; the ANSI
// code page is single-byte, so a character is a byte.
void TrimTrailing(std::string& name) {
  if (name.empty()) return;
  BSTR wide = AnsiToBstr(name);
  try {
    TrimTrailingWhitespace(&wide);
  } catch (...) {
    SysFreeString(wide);
    throw;
  }
  // Only the length of the trimmed wide string is used, and min keeps the name from growing.
  name.resize(std::min<size_t>(name.size(), SysStringLen(wide)));
  SysFreeString(wide);
}

// Runs `close` after a failure of `body`, then lets the failure travel on;
// a failure of `close` itself is dropped there.
template <class Body, class Close>
void WithClose(Body&& body, Close&& close) {
  try {
    body();
  } catch (...) {
    try {
      close();
    } catch (...) {
    }
    throw;
  }
  close();
}

}  // namespace

CBriefcaseImpl::CBriefcaseImpl() { TraceA("CBriefcaseImpl::CBriefcaseImpl"); }

CBriefcaseImpl::~CBriefcaseImpl() { TraceA("CBriefcaseImpl::~CBriefcaseImpl"); }

// The arguments are kept as plain pointers, so they must outlive the call. version_ and nextPart_
// describe the first part; ScanTemplates walks on copies, so ReplayParts can start from them
// again. Finished is reached only when nothing has thrown.
void CBriefcaseImpl::Run(HVInputStream& source, HVTemplateMatcher& matcher, HVServerInterface& sink) {
  source_ = &source;
  matcher_ = &matcher;
  sink_ = &sink;
  ReadPartHeader(&version_, &nextPart_, kFirstPartMaxVersion);
  ScanTemplates();
  ReplayParts();
  source_->Finished();
}

// ---- the container -------------------------------------------------------

void CBriefcaseImpl::ReadPartHeader(uint16_t* version, uint64_t* nextPart, uint16_t highestVersion) {
  char signature[5];
  if (source_->Read(signature, 5, 1) != 1) throw kHrBriefcaseInvalid;
  // Clearing bit 0x20 makes the comparison accept lower-case letters: 'a' (0x61) becomes 'A'
  // (0x41).
  for (size_t i = 0; i < kSignature.size(); ++i)
    if ((signature[i] & ~0x20) != kSignature[i]) throw kHrBriefcaseInvalid;
  uint8_t v[2];
  if (source_->Read(v, 2, 1) != 1) throw kHrBriefcaseInvalid;
  *version = static_cast<uint16_t>(LittleEndian(v, 2));
  if (*version < 1 || *version > highestVersion) throw kHrBriefcaseVersion;
  // A part without a next-part field is the last one.
  *nextPart = 0;
  if (!HasPartChain(*version)) return;
  char filler[kFiller.size()];
  // These bytes enter the running checksum, which does not matter because each section resets it
  // before its first field.
  ReadExact(filler, sizeof filler);
  if (std::string_view(filler, sizeof filler) != kFiller) throw kHrBriefcaseInvalid;
  *nextPart = ReadU32();
}

// A next part must begin beyond the header that names it, so every chain
// ends (the offsets grow) and no part is read twice.
void CBriefcaseImpl::SeekToPart(uint64_t offset, uint64_t* lastHeader) {
  // The callers start lastHeader at 0, the place of the first header. After a header at 1000, the
  // lowest offset accepted is 1000 plus kLongHeaderSize.
  if (offset < *lastHeader + kLongHeaderSize) throw kHrBriefcaseInvalid;
  source_->Seek(static_cast<int64_t>(offset), SEEK_ORIGIN_SET);
  *lastHeader = offset;
}

void CBriefcaseImpl::ScanTemplates() {
  sink_->LoadRepositoryTemplates();
  uint16_t version = version_;
  uint64_t next = nextPart_, header = 0;
  bool resumeSet = false;
  for (;;) {
    if (HasTemplateSection(version)) {
      // ReadTemplateSection and the primitives under it go by version_, so the scanned part's
      // version is swapped in for the call and the first part's is put back afterwards.
      std::swap(version, version_);
      ReadTemplateSection();
      std::swap(version, version_);
      // Only the end of the first template section found is remembered; the replay goes on from
      // there.
      if (!resumeSet) {
        resumePosition_ = static_cast<uint64_t>(source_->Tell());
        resumeSet = true;
      }
    }
    if (next == 0) break;
    SeekToPart(next, &header);
    ReadPartHeader(&version, &next, kPartMaxVersion);
  }
  // Matching waits for the end of the chain, because later parts can bring further templates.
  matcher_->MatchTemplates();
  sink_->ApplyTemplateMatches();
  source_->Seek(static_cast<int64_t>(resumePosition_), SEEK_ORIGIN_SET);
}

void CBriefcaseImpl::ReplayParts() {
  uint64_t header = 0;
  for (;;) {
    ReplayPart(version_);
    if (nextPart_ == 0) break;
    SeekToPart(nextPart_, &header);
    ReadPartHeader(&version_, &nextPart_, kPartMaxVersion);
    // The scan has taken this section in already; reading it again brings the source to the
    // objects behind it. templates_ keeps the record it has for an id.
    if (HasTemplateSection(version_)) ReadTemplateSection();
  }
}

void CBriefcaseImpl::ReplayPart(uint16_t version) {
  if (!HasContent(version)) return;
  if (HasTemplateSection(version)) {
    // A part with a template section starts a new set of objects. A part without one goes on with
    // the ids of the parts before it. templates_ is kept in both cases.
    objects_.clear();
    renames_.clear();
    seen_.clear();
  }
  // Mode 0 creates, moves and fills entries. In the other modes objects and relations are read and
  // checked without such calls, while page data still goes to the sink.
  int mode = ReplayMode(version);
  ReadObjects(mode);
  ReadRelations(mode);
  if (HasLocationBody(version))
    ReadLocations();
  else
    ReadDocuments(mode);
}

// ---- reading primitives ----------------------------------------------------

int32_t CBriefcaseImpl::ReadBytes(void* buffer, int32_t size, int32_t count) {
  // Nothing to read leaves the running checksum as it is.
  if (buffer == nullptr || size <= 0 || count <= 0) return count;
  int32_t got = source_->Read(buffer, size, count);
  // got counts whole items, so the checksum covers got * size bytes and leaves out an item that
  // was only partly read.
  if (got > 0) checksum_.Add(buffer, static_cast<size_t>(std::min(got, count)) * static_cast<size_t>(size));
  return got;
}

void CBriefcaseImpl::ReadExact(void* buffer, uint32_t size) {
  if (size == 0) return;
  if (ReadBytes(buffer, static_cast<int32_t>(size), 1) != 1) throw kHrBriefcaseEnd;
}

uint8_t CBriefcaseImpl::ReadU8() {
  uint8_t v;
  ReadExact(&v, 1);
  return v;
}

uint16_t CBriefcaseImpl::ReadU16() {
  uint8_t v[2];
  ReadExact(v, 2);
  return static_cast<uint16_t>(LittleEndian(v, 2));
}

uint32_t CBriefcaseImpl::ReadU32() {
  uint8_t v[4];
  ReadExact(v, 4);
  return LittleEndian(v, 4);
}

// Reads past the checksum and reports a short read through the count instead of throwing, so the
// caller must check it. A negative result from the source becomes 0.
uint32_t CBriefcaseImpl::ReadDirect(void* buffer, uint32_t size) {
  int32_t got = source_->Read(buffer, 1, static_cast<int32_t>(size));
  return static_cast<uint32_t>(std::clamp<int32_t>(got, 0, static_cast<int32_t>(size)));
}

// Passes over bytes until the whole tag has gone by; only the tag itself enters the checksum. The
// byte that breaks a match is tried as the start of a new one, so with the tag "AB" the input
// "xAAB" is a match.
bool CBriefcaseImpl::FindTag(std::string_view tag) {
  size_t matched = 0;
  for (;;) {
    char c;
    if (ReadDirect(&c, 1) != 1) return false;
    if (c == tag[matched]) {
      ++matched;
    } else {
      matched = c == tag[0] ? 1 : 0;
    }
    if (matched == tag.size()) {
      checksum_.Add(tag);
      return true;
    }
  }
}

void CBriefcaseImpl::ExpectTag(std::string_view tag) {
  if (!FindTag(tag)) throw kHrBriefcaseEnd;
}

bool CBriefcaseImpl::ChecksumMatches() {
  // Taken before the stored value is read, since ReadU32 feeds those four bytes into the checksum
  // as well.
  uint32_t value = checksum_.Value();
  return ReadU32() == value;
}

std::string CBriefcaseImpl::ReadName(uint32_t fieldSize, uint32_t capacity, bool needsNul) {
  if (HasFixedText(version_)) {
    // The buffer is sized by kFieldNameField, so no caller may pass a larger fieldSize.
    char field[kFieldNameField];
    ReadExact(field, fieldSize);
    const char* end = static_cast<const char*>(std::memchr(field, 0, fieldSize));
    if (end == nullptr && needsNul) throw kHrBriefcaseInvalid;
    return std::string(field, end == nullptr ? fieldSize : static_cast<size_t>(end - field));
  }
  std::string text;
  for (;;) {
    char c;
    if (ReadDirect(&c, 1) != 1) throw kHrBriefcaseEnd;
    if (c == '\0') return text;
    // The terminator is tested first, so a name of exactly capacity bytes still passes and one
    // byte more is refused.
    if (text.size() == capacity) throw kHrBriefcaseInvalid;
    text += c;
  }
}

// Consumes count bytes in either case. Without delivery they go into a scratch buffer, which still
// moves the source and the checksum forward as the end of the record requires.
void CBriefcaseImpl::CopyBlob(uint32_t count, bool deliver) {
  if (!deliver) {
    uint8_t chunk[kChunkSize];
    for (uint32_t left = count; left > 0;) {
      uint32_t n = std::min(left, kChunkSize);
      ReadExact(chunk, n);
      left -= n;
    }
    return;
  }
  CComVariant chunk;
  for (uint32_t left = count; left > 0;) {
    uint32_t n = std::min(left, kChunkSize);
    // The full-size chunks share one array; the last one has its own size.
    if (chunk.vt == VT_EMPTY || chunk.parray->rgsabound[0].cElements != n) {
      chunk.Clear();
      SAFEARRAY* array = CreateVectorSafeArray(n, VT_UI1);
      if (array == nullptr) throw E_OUTOFMEMORY;
      chunk.vt = VT_ARRAY | VT_UI1;
      chunk.parray = array;
    }
    ReadExact(chunk.parray->pvData, n);
    // The next round reads into the same array when the size is unchanged, so the sink must be
    // done with the bytes or have copied them when this returns.
    sink_->WriteChunk(chunk);
    left -= n;
  }
}

// Consumes the end mark, or steps back over the four bytes if they belong to a record. The peek
// has fed them into the checksum by then, so the callers must reset it after this call and not
// before.
bool CBriefcaseImpl::AtBodyEnd() {
  char mark[4];
  ReadExact(mark, sizeof mark);
  if (std::string_view(mark, sizeof mark) == kBodyEnd) return true;
  source_->Seek(-4, SEEK_ORIGIN_CUR);
  return false;
}

// ---- sections ----------------------------------------------------------------

void CBriefcaseImpl::ReadTemplateSection() {
  checksum_.Reset();
  uint32_t count = ReadU32();
  // Nothing is reserved from the count, so one that is too large simply runs into the end of the
  // data and throws.
  for (uint32_t i = 0; i < count; ++i) ReadTemplateRecord();
  if (IsChecksummed(version_) && !ChecksumMatches()) throw kHrBriefcaseInvalid;
}

void CBriefcaseImpl::ReadTemplateRecord() {
  BriefcaseTemplateRecord record;
  record.id = static_cast<int16_t>(ReadU16());
  record.name = ReadName(kTemplateNameField, kNameCapacity, false);
  // A count of 2^31 or more is negative: no fields.
  int32_t fieldCount = static_cast<int32_t>(ReadU32());
  for (int32_t i = 0; i < fieldCount; ++i) {
    BriefcaseFieldRecord field;
    field.name = ReadName(kFieldNameField, kFieldNameCapacity, true);
    field.dataWidth = ReadU16();
    field.typeCode = static_cast<int8_t>(ReadU8());
    if (HasChoiceText(field.typeCode)) {
      std::string text(ReadU16(), '\0');
      ReadExact(text.data(), static_cast<uint32_t>(text.size()));
      SplitChoiceText(text, field);
    }
    record.fields.push_back(std::move(field));
  }
  // emplace keeps the first record for an id, whereas the sink is told of each record read,
  // including those that ReplayParts reads a second time.
  templates_.emplace(record.id, record);
  sink_->AddTemplate(record);
}

// Turns ".." into "__" and "a\b" into "a_b". A name of "." is replaced by ReadObjects before it
// would get here.
std::string CBriefcaseImpl::SanitizeName(std::string name) {
  if (name == "..") return "__";
  std::replace(name.begin(), name.end(), '\\', '_');
  return name;
}

void CBriefcaseImpl::ReadObjects(int mode) {
  checksum_.Reset();
  if (IsChecksummed(version_)) ExpectTag(kObjectsTag);
  uint32_t count = ReadU32();
  std::vector<uint32_t> added;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = ReadU32();
    std::string name = ReadName(kObjectNameField, kNameCapacity, true);
    ObjectEntry entry;
    entry.kind = ReadU8();
    entry.linkId = id;
    if (HasLinkIds(version_)) {
      entry.linkId = ReadU32();
      entry.extra = ReadU32();
    }
    // An object that links to itself is a real entry; any other one stands for a shortcut to
    // linkId, made after the loop.
    bool root = entry.linkId == id;
    // Trimmed before it is fixed, so that a name such as ". " cannot come
    // out of the entry's own trimming as ".".
    TrimTrailing(name);
    std::string packageName = name == "." ? std::string("_") : SanitizeName(name);
    std::string current = packageName;
    if (root && mode == 0) {
      CComBSTR wide;
      wide.Attach(AnsiToBstr(packageName));
      int32_t newId = -1;
      sink_->CreateEntry(&wide.m_str, static_cast<char>(entry.kind), &newId);
      entry.targetId = newId;
      // CreateEntry gets the string by address and can replace it, so the name is read back and
      // cut to the package's limit before the comparison below.
      current = BstrToAnsi(wide);
      if (current.size() > kNameCapacity) current.resize(kNameCapacity);
    }
    // Keeps the package's own name where the entry may bear another: if "Plan" came back as "Plan
    // 2", ReadRelations passes "Plan" to MoveEntry. Shortcuts are listed too, since CreateShortcut
    // is given no name.
    if (!root || current != packageName) renames_.emplace(id, packageName);
    // An id known from an earlier part keeps its entry and with it its targetId, and is not listed
    // in added.
    if (objects_.emplace(id, entry).second) added.push_back(id);
  }
  if (!IsChecksummed(version_)) return;
  if (!ChecksumMatches()) throw kHrBriefcaseInvalid;
  if (mode != 0) return;
  // Shortcuts for the objects of this section only: those of an earlier
  // part were made when that part was read.
  std::sort(added.begin(), added.end());
  // Shortcuts need the targetId of the linked object, which can stand later in the section, so
  // they wait until the whole section is read and its checksum has matched. A link to an unknown
  // object is passed over.
  for (uint32_t id : added) {
    ObjectEntry& entry = objects_[id];
    if (entry.linkId == id) continue;
    auto linked = objects_.find(entry.linkId);
    if (linked == objects_.end()) continue;
    int32_t newId = -1;
    sink_->CreateShortcut(linked->second.targetId, &newId);
    entry.targetId = newId;
  }
}

void CBriefcaseImpl::ReadRelations(int mode) {
  checksum_.Reset();
  if (IsChecksummed(version_)) ExpectTag(kRelationsTag);
  uint32_t count = ReadU32();
  uint32_t top = ReadU32();
  HRESULT pending = S_OK;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t folderId = ReadU32();
    uint32_t entryId = ReadU32();
    // Relations that place the top object itself are ignored, before either id is looked up.
    if (entryId == top) continue;
    auto folder = objects_.find(folderId);
    auto entry = objects_.find(entryId);
    if (folder == objects_.end() || entry == objects_.end()) {
      // The failure is kept back until the end of the method; a failing checksum there replaces
      // the code but cannot clear it.
      pending = kHrBriefcaseInvalid;
      break;
    }
    if (mode != 0) continue;
    auto rename = renames_.find(entryId);
    // An empty name tells MoveEntry that no other name is wanted; AnsiToBstr throws by itself, so
    // the null check serves SysAllocString.
    BSTR name = rename == renames_.end() ? SysAllocString(L"") : AnsiToBstr(rename->second);
    if (name == nullptr) throw E_OUTOFMEMORY;
    sink_->MoveEntry(entry->second.targetId, folder->second.targetId, name);
  }
  if (IsChecksummed(version_)) {
    uint32_t value = checksum_.Value();
    uint8_t stored[4];
    if (ReadBytes(stored, 4, 1) != 1)
      pending = kHrBriefcaseEnd;
    else if (LittleEndian(stored, 4) != value)
      pending = kHrBriefcaseInvalid;
  }
  if (FAILED(pending)) throw pending;
}

void CBriefcaseImpl::ReadDocuments(int mode) {
  while (!AtBodyEnd()) {
    checksum_.Reset();
    if (IsChecksummed(version_)) ExpectTag(kDocumentTag);
    uint32_t id = ReadU32();
    uint16_t pageCount = ReadU16();
    auto object = objects_.find(id);
    if (object == objects_.end()) throw kHrBriefcaseInvalid;
    bool skip = false;
    // In mode 0 only the first record of an object is delivered; repeats are read through and
    // dropped. The other modes deliver repeats as well. ReadLocations enters its objects in seen_
    // too.
    if (!seen_.insert(id).second && mode == 0) skip = true;
    BriefcaseTemplateRecord* record = nullptr;
    if (CarriesTemplateId(version_, object->second.kind)) {
      uint16_t templateId = ReadU16();
      if (templateId != 0) {
        if (!IsChecksummed(version_)) throw kHrBriefcaseInvalid;
        // The id read here is unsigned, a template record's signed: one
        // of 32768 or more matches none.
        auto found = templates_.find(templateId);
        if (found == templates_.end())
          skip = true;
        else
          record = &found->second;
        // The block is read even when the template is unknown, because the page data starts behind
        // it.
        std::vector<uint8_t> block(ReadU16());
        ReadExact(block.data(), static_cast<uint32_t>(block.size()));
        if (!skip && mode == 0 && record != nullptr) {
          std::vector<CComVariant> values;
          DecodeDataBlock(block, *record, values);
          bool discard = false;
          sink_->SetEntryFields(object->second.targetId, *record, values, &discard);
          // The sink can turn the object down once it has seen the field values. The entry is
          // deleted and the rest of the record is read without delivery; -1 marks that there is no
          // target any more.
          if (discard) {
            sink_->DeleteEntry(object->second.targetId);
            skip = true;
            object->second.targetId = -1;
          }
        }
      }
    }
    // Only mode 0 gives this page count its special meaning; in the other modes it is an ordinary
    // number of pages.
    if (pageCount == kElectronicFilePages && mode == 0)
      ReadElectronicFile(object->second.targetId, skip);
    else
      ReadPages(object->second.targetId, skip, pageCount);
    // Skipped data is read through the checksum too, so a skipped record
    // is checked like any other.
    if (IsChecksummed(version_) && !ChecksumMatches()) throw kHrBriefcaseInvalid;
  }
}

// Cuts the block into one value per field, in field order. A block that ends before the last field
// is invalid, while bytes left over behind it are ignored.
void CBriefcaseImpl::DecodeDataBlock(const std::vector<uint8_t>& block, BriefcaseTemplateRecord& record,
                                     std::vector<CComVariant>& values) {
  size_t position = 0;
  for (BriefcaseFieldRecord& field : record.fields) {
    if (position >= block.size()) throw kHrBriefcaseInvalid;
    // A date always takes four bytes. record refers to the entry in templates_, so the corrected
    // width stays there and is what SetEntryFields sees.
    if (field.typeCode == kFieldDate) field.dataWidth = 4;
    uint32_t width = field.dataWidth;
    // The whole value lies inside the block, and is as wide as its type.
    uint32_t least = field.typeCode == kFieldNumber ? 4 : field.typeCode == kFieldShort ? 2 : 1;
    if (width < least || width > block.size() - position) throw kHrBriefcaseInvalid;
    const uint8_t* p = block.data() + position;
    CComVariant value;
    if (IsTextField(field.typeCode)) {
      value.vt = VT_BSTR;
      // The last byte of the field is left off as the terminator's place, so a width of 1 gives an
      // empty text.
      value.bstrVal = AnsiToBstr(std::string_view(reinterpret_cast<const char*>(p), width - 1));
    } else if (field.typeCode == kFieldNumber) {
      uint32_t n = LittleEndian(p, 4);
      // All bits set stands for no value, here and for the short type below.
      if (n == 0xFFFFFFFFu) {
        value.vt = VT_NULL;
      } else {
        value.vt = VT_UI4;
        value.ulVal = n;
      }
    } else if (field.typeCode == kFieldShort) {
      uint32_t n = LittleEndian(p, 2);
      if (n == 0xFFFFu) {
        value.vt = VT_NULL;
      } else {
        value.vt = VT_UI2;
        value.uiVal = static_cast<USHORT>(n);
      }
    } else if (field.typeCode == kFieldDate) {
      // Day and month take a byte each, then the year takes two: 1F 0C CF 07 is 31 December 1999.
      // Four zero bytes mean no date.
      if (LittleEndian(p, 4) == 0) {
        value.vt = VT_NULL;
      } else {
        SYSTEMTIME time{};
        time.wDay = p[0];
        time.wMonth = p[1];
        time.wYear = static_cast<WORD>(LittleEndian(p + 2, 2));
        double date = 0;
        // A day that the conversion refuses becomes date 0 and does not fail the package.
        if (!SystemTimeToVariantTime(&time, &date)) date = 0;
        value.vt = VT_DATE;
        value.date = date;
      }
    } else {
      throw kHrBriefcaseInvalid;
    }
    values.push_back(value);
    // Steps by the declared width and not by the type's size: a number field 6 bytes wide uses the
    // first four and passes over two.
    position += width;
  }
}

void CBriefcaseImpl::ReadPages(int32_t targetId, bool skip, uint16_t pageCount) {
  if (!skip) sink_->OpenPages(targetId);
  // The old layout has no page tag, index or leading flags. Instead, an extra 32-bit word stands
  // between a non-zero length and its data, for the image and for the text alike.
  bool old = HasOldPageLayout(version_);
  auto pages = [&] {
    for (uint32_t i = 0; i < pageCount;) {
      int32_t page = static_cast<int32_t>(i) + 1;
      uint32_t flags = 0;
      bool created = false;
      if (!old) {
        ExpectTag(kPageTag);
        if (ReadU16() != i) {
          // Scan on to the next page record.
          ExpectTag(kPageTag);
          ++i;
          continue;
        }
        flags = ReadU32();
        if (!skip) {
          sink_->CreatePage(page);
          created = true;
        }
      }
      uint32_t imageLength = ReadU32();
      if (skip) {
        // The skipping branches must consume exactly the fields the delivering ones do, or the
        // following reads would start in the wrong place.
        if (old && imageLength != 0) ReadU32();
        CopyBlob(imageLength, false);
      } else {
        if (!created) sink_->CreatePage(page);
        if (imageLength != 0) {
          sink_->OpenImageStream(page, imageLength);
          // The length does not count this word, so the whole imageLength is still to be copied. A
          // page without an image keeps flags at 0.
          if (old) flags = ReadU32();
          CopyBlob(imageLength, true);
          sink_->CloseStream();
        }
        sink_->SetPageRotation(page, flags);
      }
      if (HasOldAnnotations(version_)) ReadAnnotationBlock(page, skip);
      uint32_t textLength = ReadU32();
      if (skip) {
        if (old && textLength != 0) ReadU32();
        CopyBlob(textLength, false);
      } else if (textLength != 0) {
        sink_->OpenTextStream(page, textLength);
        if (old) ReadU32();
        CopyBlob(textLength, true);
        sink_->CloseStream();
      }
      if (HasAnnotations(version_)) ReadAnnotationBlock(page, skip);
      ++i;
    }
  };
  if (skip)
    pages();
  else
    WithClose(pages, [&] { sink_->ClosePages(); });
}

void CBriefcaseImpl::ReadAnnotationBlock(int32_t page, bool skip) {
  sink_->BeginAnnotations(page);
  std::vector<uint8_t> record;
  // The version alone picks the encoding: one block with a total length, or single records ended
  // by a zero length. This holds for both places from which ReadPages calls.
  if (HasOldAnnotations(version_)) {
    uint32_t blockLength = ReadU32();
    if (skip) {
      CopyBlob(blockLength, false);
    } else {
      for (uint32_t used = 0; used < blockLength;) {
        uint8_t header[kOldAnnotationHeader];
        ReadExact(header, sizeof header);
        // The size includes the header, so the lower bound has to be tested before the
        // subtraction. With a block of 30 bytes and 20 used, a size of 15 is refused because only
        // 10 are left.
        uint32_t size = LittleEndian(header + 4, 4);
        // A record is at least its header, fits the block and holds at
        // most the largest body.
        if (size < kOldAnnotationHeader || size - kOldAnnotationHeader > kMaxAnnotationRecord ||
            size > blockLength - used)
          throw kHrBriefcaseInvalid;
        record.resize(size - kOldAnnotationHeader);
        ReadExact(record.data(), static_cast<uint32_t>(record.size()));
        sink_->AddAnnotation(header + 8, record.data(), static_cast<uint32_t>(record.size()));
        used += size;
      }
    }
  } else {
    for (uint32_t n = ReadU32(); n != 0; n = ReadU32()) {
      // n counts the four leading bytes, the tag and the body, so the lower bound keeps the body
      // length passed on from wrapping below zero.
      if (n < kAnnotationHeader || n > kMaxAnnotationRecord) throw kHrBriefcaseInvalid;
      record.resize(n);
      ReadExact(record.data(), n);
      if (!skip) sink_->AddAnnotation(record.data() + 4, record.data() + kAnnotationHeader, n - kAnnotationHeader);
    }
  }
  sink_->EndAnnotations();
}

void CBriefcaseImpl::ReadElectronicFile(int32_t targetId, bool skip) {
  // Versions 1 and 2 have nothing in the block's place.
  if (!HasElectronicFiles(version_)) return;
  // Reads a length and that many bytes, then cuts the text at its first NUL. The buffer holds
  // kMaxMimeType bytes, so no limit passed in may be larger.
  auto text = [this](uint32_t limit) {
    uint32_t length = ReadU32();
    if (length > limit) throw kHrBriefcaseInvalid;
    char bytes[kMaxMimeType];
    ReadExact(bytes, length);
    std::string_view value(bytes, length);
    return std::string(value.substr(0, std::min(value.find('\0'), value.size())));
  };
  std::string extension = text(kMaxExtension);
  std::string mimeType = text(kMaxMimeType);
  uint32_t length = ReadU32();
  if (skip) {
    CopyBlob(length, false);
    return;
  }
  BSTR wideExtension = AnsiToBstr(extension);
  BSTR wideMimeType;
  // Should the second conversion throw, the first string would be lost, so it is freed before the
  // exception goes on.
  try {
    wideMimeType = AnsiToBstr(mimeType);
  } catch (...) {
    SysFreeString(wideExtension);
    throw;
  }
  sink_->CreateElectronicFile(targetId, wideExtension, wideMimeType, length);
  // The data goes into the stream that CloseStream ends; a length of 0 still creates the file and
  // writes no chunk.
  CopyBlob(length, true);
  sink_->CloseStream();
}

void CBriefcaseImpl::ReadLocations() {
  while (!AtBodyEnd()) {
    checksum_.Reset();
    ExpectTag(kLocationTag);
    uint32_t id = ReadU32();
    uint16_t pageCount = ReadU16();
    auto object = objects_.find(id);
    if (object == objects_.end()) throw kHrBriefcaseInvalid;
    seen_.insert(id);
    ReadLocationPages(object->second.targetId, pageCount);
    if (!ChecksumMatches()) throw kHrBriefcaseInvalid;
  }
}

void CBriefcaseImpl::ReadLocationPages(int32_t targetId, uint16_t pageCount) {
  if (targetId != -1) sink_->OpenPages(targetId);
  auto pages = [&] {
    for (uint32_t i = 0; i < pageCount; ++i) {
      if (i > 0) {
        // A record may end before its page count: its checksum and the
        // next record's tag (or the body's end) follow.  The bytes ahead
        // end the record only when the first four are the checksum this
        // record has reached.
        uint8_t ahead[8];
        // Peeking with ReadDirect leaves the checksum as it is. Both the comparison below and the
        // final ChecksumMatches depend on that.
        uint32_t got = ReadDirect(ahead, sizeof ahead);
        // Goes back by what was really read, which near the end of the source can be less than
        // eight bytes.
        if (got != 0) source_->Seek(-static_cast<int64_t>(got), SEEK_ORIGIN_CUR);
        if (got < sizeof ahead) break;
        std::string_view next(reinterpret_cast<const char*>(ahead + 4), 4);
        if (LittleEndian(ahead, 4) == checksum_.Value() && (next.starts_with(kLocationTag) || next == kBodyEnd))
          break;
      }
      ExpectTag(kPageTag);
      uint16_t index = ReadU16();
      uint16_t itemCount = ReadU16();
      if (itemCount != 0) {
        // Without a target the items are read as one blob of the same size, so the checksum still
        // comes out right.
        if (targetId == -1) {
          CopyBlob(static_cast<uint32_t>(itemCount) * kWordLocationSize, false);
        } else {
          std::vector<BriefcaseWordLocation> items(itemCount);
          for (BriefcaseWordLocation& item : items) {
            item.left = ReadU16();
            item.top = ReadU16();
            item.width = ReadU16();
            item.height = ReadU16();
          }
          sink_->SetWordLocations(items, index + 1);
        }
      }
      // The index read from the page decides the end, not the loop counter: in a record with 5
      // pages announced, pages 0 and 4 may be all there is, and 4 + 1 ends the loop.
      if (index + 1 == pageCount) break;
    }
  };
  WithClose(pages, [&] { sink_->ClosePages(); });
}

}  // namespace repoclient
