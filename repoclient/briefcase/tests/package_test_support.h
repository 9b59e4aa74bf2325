// What the package tests, the fuzz target and its seed program share: a
// byte source over a package in memory, a command sink that writes every
// call it gets as one line, and sample packages of every version built by
// the package writer.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "wire/package_reader.h"
#include "wire/package_writer.h"

namespace repoclient::test {

class MemorySource : public HVInputStream {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  int32_t Read(void* buffer, int32_t size, int32_t count) override;
  int64_t Tell() override { return position_; }
  int64_t Seek(int64_t offset, Seek_Origin origin) override;
  void Finished() override { finished = true; }

  bool finished = false;
  int64_t seeks = 0;

 private:
  std::string bytes_;
  int64_t position_ = 0;
};

// Entries get the ids 100, 101, ... and shortcuts 500, 501, ...; names in
// `renameTo` come back renamed; entries in `discard` are asked to be
// dropped by SetEntryFields.  Stream data is shown at CloseStream.
class RecordingSink : public HVServerInterface, public HVTemplateMatcher {
 public:
  std::vector<std::string> calls;
  std::map<std::string, std::string> renameTo;
  std::set<int32_t> discard;
  // Copies of the records AddTemplate and SetEntryFields were given.
  std::vector<BriefcaseTemplateRecord> added;
  std::vector<BriefcaseTemplateRecord> filled;

  void MatchTemplates() override { calls.push_back("MatchTemplates"); }
  void CreateEntry(BSTR* name, char kind, int32_t* newId) override;
  void CreateShortcut(int32_t targetId, int32_t* newId) override;
  void ApplyTemplateMatches() override { calls.push_back("ApplyTemplateMatches"); }
  void AddTemplate(BriefcaseTemplateRecord& record) override;
  void LoadRepositoryTemplates() override { calls.push_back("LoadRepositoryTemplates"); }
  void DeleteEntry(int32_t entryId) override { calls.push_back("DeleteEntry " + std::to_string(entryId)); }
  void SetEntryFields(int32_t entryId, BriefcaseTemplateRecord& record, std::vector<CComVariant>& values,
                      bool* discard) override;
  void OpenPages(int32_t documentId) override { calls.push_back("OpenPages " + std::to_string(documentId)); }
  void ClosePages() override { calls.push_back("ClosePages"); }
  bool IsPageTextEmpty(int32_t) override { return true; }
  void SetWordLocations(std::vector<BriefcaseWordLocation>& items, int32_t page) override;
  int32_t GetTemplateCount() override { return 0; }
  void MoveEntry(int32_t entryId, int32_t folderId, BSTR name) override;
  void CreateElectronicFile(int32_t documentId, BSTR extension, BSTR mimeType, uint32_t length) override;
  void CloseStream() override;
  void WriteChunk(VARIANT& chunk) override;
  void CreatePage(int32_t page) override { calls.push_back("CreatePage " + std::to_string(page)); }
  void SetPageRotation(int32_t page, uint32_t flags) override;
  void OpenImageStream(int32_t page, uint32_t length) override;
  void OpenTextStream(int32_t page, uint32_t length) override;
  void BeginAnnotations(int32_t page) override { calls.push_back("BeginAnnotations " + std::to_string(page)); }
  void EndAnnotations() override { calls.push_back("EndAnnotations"); }
  void AddAnnotation(const uint8_t* tag, const uint8_t* body, uint32_t bodyLength) override;

 private:
  int32_t nextEntry_ = 100;
  int32_t nextShortcut_ = 500;
  std::string stream_;
  std::vector<size_t> chunkSizes_;
};

// Reads `bytes` with a fresh reader; answers the code it ended with (S_OK
// when it read to the end and called Finished).
HRESULT ReadPackage(const std::string& bytes, RecordingSink& sink, MemorySource** sourceOut = nullptr);

// A package with every record kind that `version` holds: versions 1 to 4
// as one part of that version; 5 to 8 as a part of version 4 followed by
// a part of that version.
std::string BuildSamplePackage(uint16_t version);

// The templates of the sample packages.
std::vector<BriefcaseTemplateRecord> SampleTemplates();

// The wide text as UTF-8, for call lines and messages.
std::string Narrow(const wchar_t* text, size_t length);

}  // namespace repoclient::test
