// CBriefcaseImpl: the reader of the library's own briefcase packages.  It
// pulls the package's bytes through an HVInputStream, has the templates
// matched through an HVTemplateMatcher and turns every record into calls
// of an HVServerInterface (reader_interfaces.h).  The format is
// package_format.h and README.md.
//
// Run reads the whole package in two passes: the first gathers the
// templates of every part and has them matched, the second replays the
// parts in chain order.  Every failure is thrown as an HRESULT and ends
// Run at once; what was replayed before stays.  The package is outside
// input: every offset, length, count and text is checked before it is
// used, and nothing is allocated by a size the package states alone (the
// largest piece held is a data block of at most 65535 bytes).
//
// Thread safety: one reader runs once, on one thread; its state (the
// checksum included) is its own.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wire/package_format.h"
#include "wire/reader_interfaces.h"

namespace repoclient {

class CBriefcaseImpl {
 public:
  CBriefcaseImpl();
  CBriefcaseImpl(const CBriefcaseImpl&) = delete;
  CBriefcaseImpl& operator=(const CBriefcaseImpl&) = delete;
  virtual ~CBriefcaseImpl();

  // Reads the package from the source's current position to the end of
  // its last part, then calls HVInputStream::Finished.
  void Run(HVInputStream& source, HVTemplateMatcher& matcher, HVServerInterface& sink);

  // What "OBJECTS" records leave for the later sections.
  struct ObjectEntry {
    int32_t targetId = -1;  // -1: no entry (mode 1, or discarded)
    uint8_t kind = 0;
    uint32_t linkId = 0;
    uint32_t extra = 0;
  };

 private:
  // The bytes of every part header read so far, by offset: a next-part
  // offset must lie beyond the header that names it, so the chain ends.
  void ReadPartHeader(uint16_t* version, uint64_t* nextPart, uint16_t highestVersion);
  void ScanTemplates();
  void ReplayParts();
  void ReplayPart(uint16_t version);
  void SeekToPart(uint64_t offset, uint64_t* lastHeader);

  void ReadTemplateSection();
  void ReadTemplateRecord();
  void ReadObjects(int mode);
  void ReadRelations(int mode);
  void ReadDocuments(int mode);
  void ReadPages(int32_t targetId, bool skip, uint16_t pageCount);
  void ReadAnnotationBlock(int32_t page, bool skip);
  void ReadElectronicFile(int32_t targetId, bool skip);
  void DecodeDataBlock(const std::vector<uint8_t>& block, BriefcaseTemplateRecord& record,
                       std::vector<CComVariant>& values);
  void ReadLocations();
  void ReadLocationPages(int32_t targetId, uint16_t pageCount);

  // Reads through the checksum; a short read fails with kHrBriefcaseEnd.
  void ReadExact(void* buffer, uint32_t size);
  uint8_t ReadU8();
  uint16_t ReadU16();
  uint32_t ReadU32();
  // Reads directly from the source, outside the checksum; answers the
  // bytes delivered.
  uint32_t ReadDirect(void* buffer, uint32_t size);
  int32_t ReadBytes(void* buffer, int32_t size, int32_t count);
  bool FindTag(std::string_view tag);
  void ExpectTag(std::string_view tag);
  // Compares the running checksum with the stored u32 that follows.
  bool ChecksumMatches();
  // A name field: fixed text of version 3 and later, a NUL-terminated
  // string of at most `capacity` characters in versions 1 and 2.
  std::string ReadName(uint32_t fieldSize, uint32_t capacity, bool needsNul);
  // Reads `count` bytes through the checksum in chunks; with `deliver`
  // each chunk goes to HVServerInterface::WriteChunk.
  void CopyBlob(uint32_t count, bool deliver);
  // "DONE" ends a body; anything else is put back.
  bool AtBodyEnd();
  static std::string SanitizeName(std::string name);

  HVInputStream* source_ = nullptr;
  HVTemplateMatcher* matcher_ = nullptr;
  HVServerInterface* sink_ = nullptr;
  uint16_t version_ = 0;
  uint64_t nextPart_ = 0;
  std::map<uint32_t, ObjectEntry> objects_;
  std::map<uint32_t, std::string> renames_;
  std::map<int32_t, BriefcaseTemplateRecord> templates_;
  std::set<uint32_t> seen_;
  package::Checksum checksum_;
  uint64_t resumePosition_ = 0;
};

}  // namespace repoclient
