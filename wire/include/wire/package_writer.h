// BriefcasePackageWriter: writes briefcase packages in the format the
// reader reads (package_format.h, README.md), part by part and section by
// section, with the checksums, tags and text forms each version takes.
//
// A package is written in file order: BeginPart, then the part's sections
// (the template section for versions 1 to 4, "OBJECTS", "RELATIONS", the
// "DOC" or "LOC" records, EndBody), then the next BeginPart, which links
// the part before to it.  Everything handed over is checked against the
// format (texts that do not fit their fields, a data block over 65535
// bytes, a value the field cannot hold): such a call throws E_INVALIDARG
// and writes nothing.
//
// Thread safety: one writer writes one package on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "atlbase.h"
#include "wire/package_format.h"

namespace repoclient {

// Where the writer's bytes go.
class BriefcasePackageSink {
 public:
  virtual ~BriefcasePackageSink() = default;
  virtual void Write(const void* bytes, size_t n) = 0;
  // Bytes written so far.
  virtual uint64_t Position() const = 0;
  // Replaces bytes written before (a part's next-part offset).
  virtual void Overwrite(uint64_t offset, const void* bytes, size_t n) = 0;
};

class MemoryPackageSink : public BriefcasePackageSink {
 public:
  void Write(const void* bytes, size_t n) override { bytes_.append(static_cast<const char*>(bytes), n); }
  uint64_t Position() const override { return bytes_.size(); }
  void Overwrite(uint64_t offset, const void* bytes, size_t n) override {
    bytes_.replace(offset, n, static_cast<const char*>(bytes), n);
  }
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// One object of an "OBJECTS" section.  An object whose link id is its own
// id stands for an entry of its own, any other for a shortcut to the
// object it names (versions 1 and 2 store no link id: every object is an
// entry).
struct BriefcasePackageObject {
  uint32_t id = 0;
  std::string name;
  uint8_t kind = 'B';
  uint32_t linkId = 0;
  uint32_t extra = 0;
};

struct BriefcaseRelation {
  uint32_t folderId = 0;
  uint32_t entryId = 0;
};

// One annotation record: 4 bytes the reader does not interpret, the
// 3-byte tag, the body.
struct BriefcaseAnnotation {
  uint32_t lead = 0;
  std::string tag;
  std::string body;
};

struct BriefcasePage {
  uint32_t flags = 0;
  std::string image;
  std::string text;
  // Version 2 only: the block between the image and the text.
  std::vector<BriefcaseAnnotation> imageAnnotations;
  // Versions 2 and later: the block after the text.
  std::vector<BriefcaseAnnotation> annotations;
};

struct BriefcaseElectronicFile {
  std::string extension;
  std::string mimeType;
  std::string data;
};

// A "DOC" record.  The template id is written for the kinds that carry one
// (its values then form the data block, one per field of the template as
// this writer wrote it); `electronic` writes the page count 0xFFFF and the
// file instead of pages.
struct BriefcaseDocument {
  uint32_t objectId = 0;
  uint16_t templateId = 0;
  std::vector<CComVariant> values;
  bool electronic = false;
  BriefcaseElectronicFile file;
  std::vector<BriefcasePage> pages;
};

struct BriefcaseLocationPage {
  uint16_t index = 0;
  std::vector<BriefcaseWordLocation> items;
};

// A "LOC" record (version 8); it may hold fewer pages than its count.
struct BriefcaseLocationRecord {
  uint32_t objectId = 0;
  uint16_t pageCount = 0;
  std::vector<BriefcaseLocationPage> pages;
};

class BriefcasePackageWriter {
 public:
  // The package begins at the sink's position 0.
  explicit BriefcasePackageWriter(BriefcasePackageSink& sink) : sink_(sink) {}

  // Writes a part header: the first part takes versions 1 to 4, later
  // ones 1 to 8, and only a part of version 3 or later can be followed.
  void BeginPart(uint16_t version);
  uint16_t Version() const { return version_; }
  void WriteTemplates(const std::vector<BriefcaseTemplateRecord>& templates);
  void WriteObjects(const std::vector<BriefcasePackageObject>& objects);
  void WriteRelations(uint32_t topId, const std::vector<BriefcaseRelation>& relations);
  // `kind` is the object's kind, which decides whether a template id is
  // stored.
  void WriteDocument(const BriefcaseDocument& document, uint8_t kind);
  void WriteLocation(const BriefcaseLocationRecord& record);
  // "DONE": the end of the "DOC" or "LOC" records.
  void EndBody();

 private:
  void Put(const void* bytes, size_t n);
  void Put(std::string_view bytes) { Put(bytes.data(), bytes.size()); }
  void PutU8(uint8_t v) { Put(&v, 1); }
  void PutU16(uint16_t v);
  void PutU32(uint32_t v);
  void BeginChecksummed(std::string_view tag);
  void EndChecksummed();
  void PutName(const std::string& name, uint32_t fieldSize, uint32_t capacity, bool needsNul);
  void PutAnnotations(const std::vector<BriefcaseAnnotation>& annotations, bool old);
  std::string EncodeDataBlock(const BriefcaseTemplateRecord& record, const std::vector<CComVariant>& values) const;

  BriefcasePackageSink& sink_;
  uint16_t version_ = 0;
  bool firstPart_ = true;
  uint64_t nextFieldOffset_ = 0;  // of the current part; 0: it has none
  std::map<int32_t, BriefcaseTemplateRecord> templates_;
  package::Checksum checksum_;
};

}  // namespace repoclient
