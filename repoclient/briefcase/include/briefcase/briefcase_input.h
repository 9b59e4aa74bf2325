// The local import's two threads.  The package reader runs on a
// BriefcaseThread of its own; the importer runs on the caller's thread and
// drives the import by a pull protocol through HVBriefcaseCommands: every
// call answers the reader's last request and returns its next one.
// HVBriefcaseInput implements the reader's three interfaces
// (reader_interfaces.h) and carries each call to the caller's thread with
// two auto-reset events: byte, position, seek and matching requests become
// request records for the importer's caller (reads past the first one from
// a place ask for 64 KiB ahead and are served from them, see README.md); repository commands run on
// the caller's thread, inside the importer's call (ExecuteCommand).
//
// Thread safety: the two threads strictly alternate.  A callback stores
// its arguments, sets the request event and waits for the done event; the
// caller's side does its work, sets the done event and waits for the
// request event.  A field is written by one side only while the other
// waits, and the event that wakes the other side is set after the writes,
// so no lock is taken.  One caller's thread at a time may use the
// commands.
#pragma once

#include <cstdint>
#include <vector>

#include "atlbase.h"
#include "wire/package_reader.h"
#include "wire/reader_interfaces.h"
#include "protocol/thread.h"
#include "repoclient.h"
#include "wintypes.h"

namespace repoclient {

// What the importer's caller is asked to do next.  Made with every field
// zero or empty.
struct BriefcaseRequestRecord {
  int32_t type = 0;  // a Briefcase_Request_Type
  int32_t dataAmount = 0;
  int64_t seekOffset = 0;
  int32_t seekOrigin = 0;  // a Seek_Origin
  std::vector<CComVariant> matchTemplates;
  std::vector<CComVariant> matchFields;
  int32_t processingProgress = 0;
};

// The importer's side of the exchange.  Every operation but the destructor
// and GetMatchList answers an HRESULT; the answering ones (WriteData,
// TellLocation, FinishedMatch, FinishedSeek) return 0x80040492 at once,
// changing nothing, unless the request they answer is the pending one.
class HVBriefcaseCommands {
 public:
  virtual ~HVBriefcaseCommands() = default;
  // The input's match-template list: the objects a MATCH_TEMPLATES request
  // hands out copies of, so choices made on them reach the replay.
  virtual std::vector<CComVariant>* GetMatchList() = 0;
  // Waits for the reader's first request; called once, after the thread
  // was started.
  virtual HRESULT Start(BriefcaseRequestRecord& request) = 0;
  // The bytes stay valid until the call returns.
  virtual HRESULT WriteData(const uint8_t* data, uint32_t length, BriefcaseRequestRecord& request) = 0;
  virtual HRESULT TellLocation(int64_t position, BriefcaseRequestRecord& request) = 0;
  virtual HRESULT FinishedMatch(BriefcaseRequestRecord& request) = 0;
  virtual HRESULT FinishedSeek(BriefcaseRequestRecord& request) = 0;
  // Ends the exchange: releases a waiting reader and waits until its
  // thread no longer uses the input.
  virtual HRESULT Cancel() = 0;
};

// The repository command posted to the caller's thread, with its
// arguments and results.  References point into the reader's variables
// and are valid only while the command runs.
struct BriefcaseCommandRecord {
  CComBSTR entryName;
  int32_t newId = 0;
  char kind = 0;
  int32_t linkedEntryId = 0;
  BriefcaseTemplateRecord* templateRecord = nullptr;
  int32_t entryToDelete = 0;
  int32_t entryForFields = 0;
  std::vector<CComVariant>* values = nullptr;
  bool* discard = nullptr;
  int32_t documentId = 0;
  CComPtr<IHVDocumentPages> pages;  // from OpenPages to ClosePages
  int32_t pageNumber = 0;
  bool textEmpty = false;
  std::vector<BriefcaseWordLocation>* items = nullptr;
  int32_t entryToMove = 0;
  int32_t targetFolder = 0;
  CComBSTR newName;
  CComBSTR extension;
  CComBSTR mimeType;
  CComPtr<IHVWriteStream> stream;  // from an open operation to CloseStream
  VARIANT* chunk = nullptr;
  uint32_t pageFlags = 0;
  CComPtr<IHVPage> annotationPage;  // from BeginAnnotations to EndAnnotations
  const uint8_t* annotationTag = nullptr;
  const uint8_t* annotationBody = nullptr;
  uint32_t annotationBodyLength = 0;
  bool annotationState = false;
  int64_t streamLength = 0;
};

// The command codes the HVServerInterface operations post.
enum BriefcaseCommand : int32_t {
  kCommandCreateEntry = 1,
  kCommandCreateShortcut = 2,
  kCommandApplyTemplateMatches = 3,
  kCommandAddTemplate = 4,
  kCommandLoadRepositoryTemplates = 5,
  kCommandDeleteEntry = 6,
  kCommandSetEntryFields = 7,
  kCommandOpenPages = 8,
  kCommandClosePages = 9,
  kCommandIsPageTextEmpty = 10,
  kCommandSetWordLocations = 11,
  kCommandMoveEntry = 12,
  kCommandCreateElectronicFile = 13,
  kCommandWriteChunk = 14,
  kCommandCreatePage = 15,
  kCommandSetPageRotation = 16,
  kCommandOpenImageStream = 17,
  kCommandOpenTextStream = 18,
  kCommandBeginAnnotations = 19,
  kCommandCloseStream = 20,
  kCommandEndAnnotations = 21,
  kCommandAddAnnotation = 22,
};

class HVBriefcaseInput : public HVInputStream,
                         public HVTemplateMatcher,
                         public HVBriefcaseCommands,
                         public HVServerInterface {
 public:
  HVBriefcaseInput();
  ~HVBriefcaseInput() override;
  HVBriefcaseInput(const HVBriefcaseInput&) = delete;
  HVBriefcaseInput& operator=(const HVBriefcaseInput&) = delete;

  // Volume of new documents (null allowed); the folder new entries go
  // into, whose repository the replay uses.  A failed Database call of
  // the folder is thrown as its HRESULT.
  void SetTargetVolume(IDispatch* volume);
  void SetImportFolder(IHVFolder* folder);
  // Runs on the caller's thread: waits for the reader, runs the commands
  // it posts and describes the next plain request in `request`.  Answers
  // the recorded error once the exchange has ended, else 0.
  HRESULT DispatchCommands(BriefcaseRequestRecord& request);
  // The reader's end by a failure: records `code` (the first error stays),
  // ends the exchange and wakes the caller's side; does not wait.
  void SetError(HRESULT code);
  // Why the exchange ended; the importer reads it and may clear it.
  HRESULT RecordedError() const { return recordedError_; }
  void ClearRecordedError() { recordedError_ = S_OK; }
  // Whether the reader read the package to its end.
  bool ReaderFinished() const { return readerFinished_; }

  // HVInputStream
  int32_t Read(void* buffer, int32_t size, int32_t count) override;
  int64_t Tell() override;
  int64_t Seek(int64_t offset, Seek_Origin origin) override;
  void Finished() override;
  // HVTemplateMatcher
  void MatchTemplates() override;
  // HVBriefcaseCommands
  std::vector<CComVariant>* GetMatchList() override { return &matchTemplates_; }
  HRESULT Start(BriefcaseRequestRecord& request) override;
  HRESULT WriteData(const uint8_t* data, uint32_t length, BriefcaseRequestRecord& request) override;
  HRESULT TellLocation(int64_t position, BriefcaseRequestRecord& request) override;
  HRESULT FinishedMatch(BriefcaseRequestRecord& request) override;
  HRESULT FinishedSeek(BriefcaseRequestRecord& request) override;
  HRESULT Cancel() override;
  // HVServerInterface
  void CreateEntry(BSTR* name, char kind, int32_t* newId) override;
  void CreateShortcut(int32_t targetId, int32_t* newId) override;
  void ApplyTemplateMatches() override;
  void AddTemplate(BriefcaseTemplateRecord& record) override;
  void LoadRepositoryTemplates() override;
  void DeleteEntry(int32_t entryId) override;
  void SetEntryFields(int32_t entryId, BriefcaseTemplateRecord& record, std::vector<CComVariant>& values,
                      bool* discard) override;
  void OpenPages(int32_t documentId) override;
  void ClosePages() override;
  bool IsPageTextEmpty(int32_t page) override;
  void SetWordLocations(std::vector<BriefcaseWordLocation>& items, int32_t page) override;
  int32_t GetTemplateCount() override { return static_cast<int32_t>(matchTemplates_.size()); }
  void MoveEntry(int32_t entryId, int32_t folderId, BSTR name) override;
  void CreateElectronicFile(int32_t documentId, BSTR extension, BSTR mimeType, uint32_t length) override;
  void CloseStream() override;
  void WriteChunk(VARIANT& chunk) override;
  void CreatePage(int32_t page) override;
  void SetPageRotation(int32_t page, uint32_t flags) override;
  void OpenImageStream(int32_t page, uint32_t length) override;
  void OpenTextStream(int32_t page, uint32_t length) override;
  void BeginAnnotations(int32_t page) override;
  void EndAnnotations() override;
  void AddAnnotation(const uint8_t* tag, const uint8_t* body, uint32_t bodyLength) override;

 protected:
  // Runs the repository command `code` on the caller's thread, with its
  // arguments and results in command_.  Here ClosePages and CloseStream
  // release the held page collection and write stream; the other commands
  // belong to the replay handlers, which override this and call it for
  // those two.  A failure ends DispatchCommands with it; the reader then
  // stays waiting for the command until Cancel.
  virtual void ExecuteCommand(int32_t code);
  // A handler's failure that does not stop the import: kept as the
  // exchange's result unless an error was recorded before.
  void RecordError(HRESULT code) {
    if (recordedError_ == S_OK) recordedError_ = code;
  }

  BriefcaseCommandRecord command_;
  std::vector<CComPtr<IHVTemplate>> repositoryTemplates_;
  std::vector<CComVariant> matchTemplates_;
  std::vector<CComVariant> matchFields_;
  CComPtr<IDispatch> targetVolume_;
  CComPtr<IHVFolder> importFolder_;
  CComPtr<IHVDatabase> repository_;

 private:
  // The reader's side: posts a plain request or the command in command_
  // and waits for the answer; fails with 0xC004177A when the exchange has
  // ended (without posting once it had ended before).
  void Post(Briefcase_Request_Type type, int32_t code);
  void PostCommand(int32_t code) { Post(static_cast<Briefcase_Request_Type>(requestType_), code); }
  // The caller's side: whether `type` is the pending request; releases the
  // reader and dispatches.
  bool Pending(Briefcase_Request_Type type) const;
  HRESULT Answer(BriefcaseRequestRecord& request);

  // Bytes the caller handed beyond what the reader has taken (the reader's
  // side alone uses them); the caller's position is after them.
  static constexpr size_t kReadAhead = 65536;
  std::vector<uint8_t> ahead_;
  size_t aheadAt_ = 0;
  bool aheadEnded_ = false;  // the last answer was short: nothing follows ahead_
  bool readAhead_ = false;   // false until the first read after the start or a seek
  const uint8_t* data_ = nullptr;
  uint32_t dataLength_ = 0;
  int64_t toldPosition_ = 0;
  bool ended_ = false;
  int32_t requestType_ = 0;
  int32_t commandCode_ = 0;
  int32_t requestedAmount_ = 0;
  int64_t seekOffset_ = 0;
  Seek_Origin seekOrigin_ = SEEK_ORIGIN_SET;
  HRESULT recordedError_ = S_OK;
  bool readerFinished_ = false;
  HANDLE requestEvent_ = nullptr;
  HANDLE doneEvent_ = nullptr;
};

// The reader's thread: runs a CBriefcaseImpl against an input (not owned)
// and reports how it ended through the input.  With `deleteWhenDone` (the
// importer's way) the object deletes itself, reader and all, when the
// reader has ended.
class BriefcaseThread : public Thread {
 public:
  explicit BriefcaseThread(HVBriefcaseInput& input, bool deleteWhenDone = true);
  ~BriefcaseThread() override;

 protected:
  void Run() override;

 private:
  CBriefcaseImpl reader_;
  HVBriefcaseInput& input_;
};

}  // namespace repoclient
