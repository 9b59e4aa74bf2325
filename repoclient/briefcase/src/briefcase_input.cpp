/*
 * Lets a package reader that pulls its input run on its own thread while the importer's caller is
 * driven by requests. The reader posts a request or command and blocks on doneEvent_; the caller
 * waits on requestEvent_, carries out commands itself and returns plain requests to its client,
 * whose answer wakes the reader. The shared fields have no lock: each side writes them before
 * signalling and reads them after its wait, so the strict alternation must be kept. Start comes
 * first, then one answer per request, until the finished request or Cancel ends the exchange.
 */
#include "briefcase/briefcase_input.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "wire/com_errors.h"
#include "wire/trace.h"
#include "winbase.h"

namespace repoclient {

namespace {

// Reports what an answering operation of the importer's side threw.
template <class Body>
HRESULT Guarded(Body&& body) {
  // std::bad_alloc derives from std::exception, so its handler has to come first to keep
  // E_OUTOFMEMORY distinct from E_FAIL.
  try {
    return body();
  } catch (HRESULT code) {
    return code;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception&) {
    return E_FAIL;
  }
}

// A copy of a text argument; a copy that cannot be made ends the reader.
CComBSTR CopyText(BSTR text) {
  // Passing the length explicitly keeps text after an embedded null character.
  CComBSTR copy(static_cast<int>(SysStringLen(text)), text);
  if (copy.m_str == nullptr && text != nullptr) throw std::bad_alloc();
  return copy;
}

}  // namespace

// Both events reset themselves and start unsignalled, so one SetEvent releases exactly one wait.
HVBriefcaseInput::HVBriefcaseInput()
    : requestEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      doneEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  TraceA("HVBriefcaseInput::HVBriefcaseInput");
  if (requestEvent_ == nullptr || doneEvent_ == nullptr) {
    // The destructor does not run when a constructor throws, so a handle that was created must be
    // closed here.
    if (requestEvent_ != nullptr) CloseHandle(requestEvent_);
    if (doneEvent_ != nullptr) CloseHandle(doneEvent_);
    throw E_OUTOFMEMORY;
  }
}

// The reader must have stopped using the events by now, since closing a handle that a thread still
// waits on is undefined.
HVBriefcaseInput::~HVBriefcaseInput() {
  TraceA("HVBriefcaseInput::~HVBriefcaseInput");
  CloseHandle(requestEvent_);
  CloseHandle(doneEvent_);
}

void HVBriefcaseInput::SetTargetVolume(IDispatch* volume) { targetVolume_ = volume; }

// The repository is derived from the folder, so a caller sets only the folder. A null folder
// throws E_POINTER.
void HVBriefcaseInput::SetImportFolder(IHVFolder* folder) {
  if (folder == nullptr) throw E_POINTER;
  importFolder_ = folder;
  CComPtr<IDispatch> database;
  ThrowIfFailed(folder->get_Database(&database));
  repository_ = CComQIPtr<IHVDatabase>(database);
}

// ---- the reader's side -------------------------------------------------------

void HVBriefcaseInput::Post(Briefcase_Request_Type type, int32_t code) {
  // Once the exchange has ended nobody answers: a callback made then
  // (a reader cleaning up after a cancel) fails without waiting.
  if (ended_) throw kHrOperationCancelled;
  // Type and code must be in place before requestEvent_ is set, because the caller reads them as
  // soon as it wakes. Code 0 marks a plain request for the client; other codes are commands.
  requestType_ = type;
  commandCode_ = code;
  SetEvent(requestEvent_);
  WaitForSingleObject(doneEvent_, INFINITE);
  // Cancel also sets doneEvent_, so waking up does not prove there is an answer. This check stops
  // the reader from using one that was never given.
  if (ended_) throw kHrOperationCancelled;
}

// Works like fread: it returns the number of whole items and falls short only at the package's
// end. If 10 bytes remain and 3 items of 4 are wanted, all 10 are copied and 2 is returned.
int32_t HVBriefcaseInput::Read(void* buffer, int32_t size, int32_t count) {
  if (size <= 0 || count <= 0) return 0;
  // Multiplying in 64 bits lets the check below catch products that would overflow an int32_t.
  int64_t amount = static_cast<int64_t>(size) * count;
  if (amount > std::numeric_limits<int32_t>::max()) throw E_INVALIDARG;
  const size_t wanted = static_cast<size_t>(amount);
  size_t got = 0;
  while (got < wanted) {
    if (aheadAt_ < ahead_.size()) {
      size_t n = std::min(ahead_.size() - aheadAt_, wanted - got);
      std::memcpy(static_cast<uint8_t*>(buffer) + got, ahead_.data() + aheadAt_, n);
      aheadAt_ += n;
      got += n;
      continue;
    }
    // After a short answer nobody is asked again; later reads get only what is left in ahead_
    // until Seek clears the flag.
    if (aheadEnded_) break;
    // Past the first read from a place (a part's header, asked for exactly),
    // the caller is asked for a piece ahead of what this read needs, so that
    // the reader's small reads (a field of 1, 2 or 4 bytes) do not each
    // cross to the caller's thread.  An answer shorter than what was asked
    // for is the package's end.
    const size_t need = wanted - got;
    // Right after a seek, a read of 8 bytes asks for exactly 8. The next read of 2 asks for the
    // larger of kReadAhead and 2, and the surplus serves the reads that follow.
    const int32_t ask = static_cast<int32_t>(readAhead_ ? std::max(kReadAhead, need) : need);
    readAhead_ = true;
    requestedAmount_ = ask;
    Post(BRIEFCASE_REQUEST_DATA, 0);
    uint32_t length = dataLength_;
    const uint8_t* data = data_;
    data_ = nullptr;
    dataLength_ = 0;
    if (length > static_cast<uint32_t>(ask)) throw Hr(0x490);
    // The caller's bytes are copied before the next Post, so its buffer only has to stay valid
    // until WriteData returns.
    ahead_.assign(data, data + length);
    aheadAt_ = 0;
    if (length < static_cast<uint32_t>(ask)) aheadEnded_ = true;
  }
  return static_cast<int32_t>(got / static_cast<size_t>(size));
}

int64_t HVBriefcaseInput::Tell() {
  Post(BRIEFCASE_REQUEST_TELL_POSITION, 0);
  // The caller stands after the bytes read ahead, so the unread ones are subtracted. With the
  // caller at 4096 and 100 of 4096 buffered bytes used, the reader is at 4096 - 3996 = 100.
  return toldPosition_ - static_cast<int64_t>(ahead_.size() - aheadAt_);
}

// An unknown origin counts as SEEK_ORIGIN_SET. For a relative move of 20 with 3996 unread bytes
// the caller is asked for 20 - 3996 = -3976, which takes it from 4096 to 120. The offset must be
// computed before ahead_ is cleared. The result is 0, not the new position.
int64_t HVBriefcaseInput::Seek(int64_t offset, Seek_Origin origin) {
  seekOrigin_ = origin == SEEK_ORIGIN_CUR || origin == SEEK_ORIGIN_END ? origin : SEEK_ORIGIN_SET;
  // The caller stands after the bytes read ahead: a move from here counts
  // from the reader's position.
  seekOffset_ = seekOrigin_ == SEEK_ORIGIN_CUR ? offset - static_cast<int64_t>(ahead_.size() - aheadAt_) : offset;
  ahead_.clear();
  aheadAt_ = 0;
  aheadEnded_ = false;
  readAhead_ = false;
  Post(BRIEFCASE_REQUEST_SEEK, 0);
  return 0;
}

// Signals the end without waiting for doneEvent_, since no answer follows and the reader's thread
// may run out.
void HVBriefcaseInput::Finished() {
  // An error a handler recorded before the end stays the exchange's result.
  readerFinished_ = true;
  ended_ = true;
  commandCode_ = 0;
  requestType_ = BRIEFCASE_REQUEST_FINISHED;
  SetEvent(requestEvent_);
}

void HVBriefcaseInput::SetError(HRESULT code) {
  // The first failure is kept, so a cancellation that follows from it does not replace it.
  if (recordedError_ == S_OK) recordedError_ = code;
  if (code != S_OK) ended_ = true;
  commandCode_ = 0;
  requestType_ = BRIEFCASE_REQUEST_FINISHED;
  SetEvent(requestEvent_);
}

void HVBriefcaseInput::MatchTemplates() { Post(BRIEFCASE_REQUEST_MATCH_TEMPLATES, 0); }

// Takes the name in and gives the final one back, as the command may change command_.entryName.
// The new text is copied before the old is freed, so a failed copy leaves *name valid. The string
// passed in must be a BSTR that this method may free.
void HVBriefcaseInput::CreateEntry(BSTR* name, char kind, int32_t* newId) {
  command_.entryName = CopyText(*name);
  command_.kind = kind;
  PostCommand(kCommandCreateEntry);
  CComBSTR finalName = CopyText(command_.entryName);
  SysFreeString(*name);
  *name = finalName.Detach();
  *newId = command_.newId;
}

void HVBriefcaseInput::CreateShortcut(int32_t targetId, int32_t* newId) {
  command_.linkedEntryId = targetId;
  PostCommand(kCommandCreateShortcut);
  *newId = command_.newId;
}

void HVBriefcaseInput::ApplyTemplateMatches() { PostCommand(kCommandApplyTemplateMatches); }

void HVBriefcaseInput::AddTemplate(BriefcaseTemplateRecord& record) {
  // The record is passed by address, so the command works on the reader's own object, which must
  // live until the command is done. SetEntryFields, SetWordLocations and WriteChunk lend their
  // arguments in the same way.
  command_.templateRecord = &record;
  PostCommand(kCommandAddTemplate);
}

void HVBriefcaseInput::LoadRepositoryTemplates() { PostCommand(kCommandLoadRepositoryTemplates); }

void HVBriefcaseInput::DeleteEntry(int32_t entryId) {
  command_.entryToDelete = entryId;
  PostCommand(kCommandDeleteEntry);
}

void HVBriefcaseInput::SetEntryFields(int32_t entryId, BriefcaseTemplateRecord& record,
                                      std::vector<CComVariant>& values, bool* discard) {
  command_.entryForFields = entryId;
  command_.templateRecord = &record;
  command_.values = &values;
  command_.discard = discard;
  PostCommand(kCommandSetEntryFields);
}

void HVBriefcaseInput::OpenPages(int32_t documentId) {
  command_.documentId = documentId;
  PostCommand(kCommandOpenPages);
}

void HVBriefcaseInput::ClosePages() { PostCommand(kCommandClosePages); }

bool HVBriefcaseInput::IsPageTextEmpty(int32_t page) {
  command_.pageNumber = page;
  PostCommand(kCommandIsPageTextEmpty);
  // The command leaves its answer in command_, so it must be read before another command is
  // posted.
  return command_.textEmpty;
}

void HVBriefcaseInput::SetWordLocations(std::vector<BriefcaseWordLocation>& items, int32_t page) {
  command_.items = &items;
  command_.pageNumber = page;
  PostCommand(kCommandSetWordLocations);
}

void HVBriefcaseInput::MoveEntry(int32_t entryId, int32_t folderId, BSTR name) {
  // Attach takes ownership of the string, so the caller must not free or reuse it.
  // CreateElectronicFile does the same with both of its texts, whereas CreateEntry copies.
  command_.newName.Attach(name);
  command_.entryToMove = entryId;
  command_.targetFolder = folderId;
  PostCommand(kCommandMoveEntry);
}

void HVBriefcaseInput::CreateElectronicFile(int32_t documentId, BSTR extension, BSTR mimeType, uint32_t length) {
  command_.extension.Attach(extension);
  command_.mimeType.Attach(mimeType);
  command_.documentId = documentId;
  command_.streamLength = length;
  PostCommand(kCommandCreateElectronicFile);
}

void HVBriefcaseInput::CloseStream() { PostCommand(kCommandCloseStream); }

void HVBriefcaseInput::WriteChunk(VARIANT& chunk) {
  command_.chunk = &chunk;
  PostCommand(kCommandWriteChunk);
}

void HVBriefcaseInput::CreatePage(int32_t page) {
  command_.pageNumber = page;
  PostCommand(kCommandCreatePage);
}

void HVBriefcaseInput::SetPageRotation(int32_t page, uint32_t flags) {
  command_.pageNumber = page;
  command_.pageFlags = flags;
  PostCommand(kCommandSetPageRotation);
}

void HVBriefcaseInput::OpenImageStream(int32_t page, uint32_t length) {
  command_.pageNumber = page;
  command_.streamLength = length;
  PostCommand(kCommandOpenImageStream);
}

void HVBriefcaseInput::OpenTextStream(int32_t page, uint32_t length) {
  command_.pageNumber = page;
  command_.streamLength = length;
  PostCommand(kCommandOpenTextStream);
}

void HVBriefcaseInput::BeginAnnotations(int32_t page) {
  command_.pageNumber = page;
  PostCommand(kCommandBeginAnnotations);
}

void HVBriefcaseInput::EndAnnotations() { PostCommand(kCommandEndAnnotations); }

void HVBriefcaseInput::AddAnnotation(const uint8_t* tag, const uint8_t* body, uint32_t bodyLength) {
  // Tag and body are borrowed pointers that must stay valid until the command ends; only the body
  // travels with a length.
  command_.annotationTag = tag;
  command_.annotationBody = body;
  command_.annotationBodyLength = bodyLength;
  PostCommand(kCommandAddAnnotation);
}

// ---- the caller's side ---------------------------------------------------------

void HVBriefcaseInput::ExecuteCommand(int32_t code) {
  if (code == kCommandClosePages)
    command_.pages.Release();
  else if (code == kCommandCloseStream)
    command_.stream.Release();
  else
    throw E_NOTIMPL;
}

// Serves commands on the caller's thread until a plain request or the end arrives. If the reader
// posts a close-stream command and then wants data, the stream is released, the reader is woken,
// and the call returns with the data request filled in.
HRESULT HVBriefcaseInput::DispatchCommands(BriefcaseRequestRecord& request) {
  WaitForSingleObject(requestEvent_, INFINITE);
  while (!ended_ && commandCode_ != 0) {
    // If this throws, doneEvent_ is not set and commandCode_ stays non-zero. The reader then
    // remains blocked in Post, answers are refused, and Cancel is what releases it.
    ExecuteCommand(commandCode_);
    SetEvent(doneEvent_);
    WaitForSingleObject(requestEvent_, INFINITE);
  }
  request.type = requestType_;
  if (requestType_ == BRIEFCASE_REQUEST_DATA) {
    request.dataAmount = requestedAmount_;
  } else if (requestType_ == BRIEFCASE_REQUEST_SEEK) {
    request.seekOffset = seekOffset_;
    request.seekOrigin = seekOrigin_;
  } else if (requestType_ == BRIEFCASE_REQUEST_MATCH_TEMPLATES) {
    request.matchTemplates = matchTemplates_;
    request.matchFields = matchFields_;
  }
  // At the end the recorded error is the result, so a clean finish gives S_OK with the finished
  // type.
  return ended_ ? recordedError_ : S_OK;
}

// Only waits and answers nothing, so it belongs before the first answer, with the reader's thread
// started; otherwise the wait does not return.
HRESULT HVBriefcaseInput::Start(BriefcaseRequestRecord& request) {
  return Guarded([&] { return DispatchCommands(request); });
}

// A request is pending when the reader waits for a plain answer: not after
// the end, and not after a command whose handler failed (the reader waits
// for that command's result, which no answer can give).
bool HVBriefcaseInput::Pending(Briefcase_Request_Type type) const {
  // Refusing an answer out of turn keeps doneEvent_ in step. A stray signal would stay set and let
  // a later Post return before its answer exists.
  return !ended_ && commandCode_ == 0 && requestType_ == type;
}

HRESULT HVBriefcaseInput::Answer(BriefcaseRequestRecord& request) {
  SetEvent(doneEvent_);
  return Guarded([&] { return DispatchCommands(request); });
}

HRESULT HVBriefcaseInput::WriteData(const uint8_t* data, uint32_t length, BriefcaseRequestRecord& request) {
  if (!Pending(BRIEFCASE_REQUEST_DATA)) return kHrWrongBriefcaseRequest;
  // The answer must be stored before Answer is called, since that wakes the reader at once.
  data_ = data;
  dataLength_ = length;
  return Answer(request);
}

HRESULT HVBriefcaseInput::TellLocation(int64_t position, BriefcaseRequestRecord& request) {
  if (!Pending(BRIEFCASE_REQUEST_TELL_POSITION)) return kHrWrongBriefcaseRequest;
  toldPosition_ = position;
  return Answer(request);
}

HRESULT HVBriefcaseInput::FinishedMatch(BriefcaseRequestRecord& request) {
  if (!Pending(BRIEFCASE_REQUEST_MATCH_TEMPLATES)) return kHrWrongBriefcaseRequest;
  return Answer(request);
}

HRESULT HVBriefcaseInput::FinishedSeek(BriefcaseRequestRecord& request) {
  if (!Pending(BRIEFCASE_REQUEST_SEEK)) return kHrWrongBriefcaseRequest;
  return Answer(request);
}

// Wakes the blocked reader with ended_ set, so its Post throws, then waits without a timeout until
// Finished or SetError signals that the reader is done. An error recorded before the cancel is
// returned in preference. Once the exchange has ended, the call does nothing.
HRESULT HVBriefcaseInput::Cancel() {
  if (ended_) return S_OK;
  HRESULT remembered = recordedError_;
  ended_ = true;
  SetEvent(doneEvent_);
  WaitForSingleObject(requestEvent_, INFINITE);
  return remembered != S_OK ? remembered : recordedError_;
}

// ---- the reader's thread ---------------------------------------------------------

BriefcaseThread::BriefcaseThread(HVBriefcaseInput& input, bool deleteWhenDone)
    : Thread(65536, deleteWhenDone), input_(input) {
  TraceA("BriefcaseThread::BriefcaseThread");
}

BriefcaseThread::~BriefcaseThread() { TraceA("BriefcaseThread::~BriefcaseThread"); }

// No exception may leave the thread's function, as that would end the process; each is turned into
// SetError, which also wakes the waiting caller. Setting the bits of 0x80040000 leaves a code such
// as 0x80070005 unchanged. The input object must outlive this call.
void BriefcaseThread::Run() {
  try {
    reader_.Run(input_, input_, input_);
  } catch (HRESULT code) {
    // Client and server codes keep their form; a bare code such as 0x490
    // becomes the client code 0x80040490.
    input_.SetError(static_cast<HRESULT>(static_cast<uint32_t>(code) | 0x80040000u));
  } catch (...) {
    input_.SetError(kHrBriefcaseUnknown);
  }
}

}  // namespace repoclient
