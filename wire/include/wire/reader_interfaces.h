// The three interfaces through which the package reader sees the world:
// HVInputStream gives it bytes, HVTemplateMatcher has the package's
// templates matched by the caller, HVServerInterface carries out its
// repository commands.  One object may implement all three (the local
// import's HVBriefcaseInput does); the reader holds three references.
//
// Every operation may fail by throwing an HRESULT; the reader then ends
// with it.  None of the interfaces owns or deletes its implementation.
//
// Thread safety: all three are called on the reader's thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "atlbase.h"
#include "briefcase.h"
#include "wire/package_format.h"
#include "oaidl.h"

namespace repoclient {

class HVInputStream {
 public:
  // Copies at most size * count bytes into `buffer` and answers the number
  // of whole items delivered (0 for a size of 0 or below).  Fewer items
  // than asked for is how the end of the package shows.
  virtual int32_t Read(void* buffer, int32_t size, int32_t count) = 0;
  virtual int64_t Tell() = 0;
  // Moves the position; an origin other than the three counts as
  // SEEK_ORIGIN_SET.  Answers 0.
  virtual int64_t Seek(int64_t offset, Seek_Origin origin) = 0;
  // The reader's last call after reading the package to its end; does not
  // wait.
  virtual void Finished() = 0;

 protected:
  ~HVInputStream() = default;
};

class HVTemplateMatcher {
 public:
  // Called once per package, after every package template was offered
  // through HVServerInterface::AddTemplate; on return the caller has chosen
  // a repository template for each.
  virtual void MatchTemplates() = 0;

 protected:
  ~HVTemplateMatcher() = default;
};

class HVServerInterface {
 public:
  // `name` in and out: the requested name, replaced by the entry's final
  // name.
  virtual void CreateEntry(BSTR* name, char kind, int32_t* newId) = 0;
  virtual void CreateShortcut(int32_t targetId, int32_t* newId) = 0;
  virtual void ApplyTemplateMatches() = 0;
  virtual void AddTemplate(BriefcaseTemplateRecord& record) = 0;
  virtual void LoadRepositoryTemplates() = 0;
  virtual void DeleteEntry(int32_t entryId) = 0;
  // One value per template field; *discard comes back true when the entry
  // is to be dropped.
  virtual void SetEntryFields(int32_t entryId, BriefcaseTemplateRecord& record, std::vector<CComVariant>& values,
                              bool* discard) = 0;
  virtual void OpenPages(int32_t documentId) = 0;
  virtual void ClosePages() = 0;
  // True when no page collection is held.
  virtual bool IsPageTextEmpty(int32_t page) = 0;
  virtual void SetWordLocations(std::vector<BriefcaseWordLocation>& items, int32_t page) = 0;
  // Answered at once, on the reader's thread.
  virtual int32_t GetTemplateCount() = 0;
  // Takes `name` over (may be empty: no rename).
  virtual void MoveEntry(int32_t entryId, int32_t folderId, BSTR name) = 0;
  // Takes both texts over.
  virtual void CreateElectronicFile(int32_t documentId, BSTR extension, BSTR mimeType, uint32_t length) = 0;
  virtual void CloseStream() = 0;
  // A VT_ARRAY | VT_UI1 chunk of at most 2000 bytes.
  virtual void WriteChunk(VARIANT& chunk) = 0;
  virtual void CreatePage(int32_t page) = 0;
  virtual void SetPageRotation(int32_t page, uint32_t flags) = 0;
  virtual void OpenImageStream(int32_t page, uint32_t length) = 0;
  virtual void OpenTextStream(int32_t page, uint32_t length) = 0;
  virtual void BeginAnnotations(int32_t page) = 0;
  virtual void EndAnnotations() = 0;
  // `tag` points at the record's 3-byte annotation tag.
  virtual void AddAnnotation(const uint8_t* tag, const uint8_t* body, uint32_t bodyLength) = 0;

 protected:
  ~HVServerInterface() = default;
};

}  // namespace repoclient
