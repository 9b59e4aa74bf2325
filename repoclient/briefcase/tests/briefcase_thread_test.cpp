// The local import's exchange: the reader on its own thread, every byte,
// position, seek and match request answered by a scripted caller, every
// command run on the caller's thread by a scripted handler; wrong answers,
// too much data, cancel, handler failures and how the exchange ends.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "briefcase/briefcase_input.h"
#include "package_test_support.h"

namespace repoclient::test {
namespace {

// Runs every command through a RecordingSink, so its lines can be compared
// with those of a reader that calls the sink directly.  `before` may fail
// a command or record an error first.
class ScriptedInput : public HVBriefcaseInput {
 public:
  RecordingSink sink;
  std::function<void(int32_t)> before;
  std::vector<int32_t> codes;
  using HVBriefcaseInput::RecordError;

 protected:
  void ExecuteCommand(int32_t code) override {
    codes.push_back(code);
    if (before) before(code);
    BriefcaseCommandRecord& c = command_;
    switch (code) {
      case kCommandCreateEntry:
        sink.CreateEntry(&c.entryName.m_str, c.kind, &c.newId);
        break;
      case kCommandCreateShortcut:
        sink.CreateShortcut(c.linkedEntryId, &c.newId);
        break;
      case kCommandApplyTemplateMatches:
        sink.ApplyTemplateMatches();
        break;
      case kCommandAddTemplate:
        sink.AddTemplate(*c.templateRecord);
        break;
      case kCommandLoadRepositoryTemplates:
        sink.LoadRepositoryTemplates();
        break;
      case kCommandDeleteEntry:
        sink.DeleteEntry(c.entryToDelete);
        break;
      case kCommandSetEntryFields:
        sink.SetEntryFields(c.entryForFields, *c.templateRecord, *c.values, c.discard);
        break;
      case kCommandOpenPages:
        sink.OpenPages(c.documentId);
        break;
      case kCommandClosePages:
        sink.ClosePages();
        break;
      case kCommandSetWordLocations:
        sink.SetWordLocations(*c.items, c.pageNumber);
        break;
      case kCommandMoveEntry:
        sink.MoveEntry(c.entryToMove, c.targetFolder, c.newName.Detach());
        break;
      case kCommandCreateElectronicFile:
        sink.CreateElectronicFile(c.documentId, c.extension.Detach(), c.mimeType.Detach(),
                                  static_cast<uint32_t>(c.streamLength));
        break;
      case kCommandWriteChunk:
        sink.WriteChunk(*c.chunk);
        break;
      case kCommandCreatePage:
        sink.CreatePage(c.pageNumber);
        break;
      case kCommandSetPageRotation:
        sink.SetPageRotation(c.pageNumber, c.pageFlags);
        break;
      case kCommandOpenImageStream:
        sink.OpenImageStream(c.pageNumber, static_cast<uint32_t>(c.streamLength));
        break;
      case kCommandOpenTextStream:
        sink.OpenTextStream(c.pageNumber, static_cast<uint32_t>(c.streamLength));
        break;
      case kCommandBeginAnnotations:
        sink.BeginAnnotations(c.pageNumber);
        break;
      case kCommandCloseStream:
        sink.CloseStream();
        break;
      case kCommandEndAnnotations:
        sink.EndAnnotations();
        break;
      case kCommandAddAnnotation:
        sink.AddAnnotation(c.annotationTag, c.annotationBody, c.annotationBodyLength);
        break;
      default:
        ADD_FAILURE() << "command " << code;
    }
    if (code == kCommandClosePages || code == kCommandCloseStream) HVBriefcaseInput::ExecuteCommand(code);
  }
};

// The importer's caller: answers each request from the package bytes.
struct Exchange {
  explicit Exchange(std::string package, bool selfDeleting = false) : bytes(std::move(package)) {
    BriefcaseThread* t = new BriefcaseThread(input, selfDeleting);
    if (!selfDeleting) thread.reset(t);
    t->Start();
  }
  ~Exchange() {
    input.Cancel();
    if (thread) thread->Join();
  }
  HRESULT Start() {
    started = true;
    return input.Start(request);
  }
  HRESULT WriteBytes(size_t n) {
    n = std::min(n, bytes.size() - static_cast<size_t>(position));
    HRESULT hr = input.WriteData(reinterpret_cast<const uint8_t*>(bytes.data()) + position, static_cast<uint32_t>(n),
                                 request);
    position += static_cast<int64_t>(n);
    return hr;
  }
  HRESULT Answer() {
    switch (request.type) {
      case BRIEFCASE_REQUEST_DATA:
        ++dataRequests;
        return WriteBytes(static_cast<size_t>(request.dataAmount));
      case BRIEFCASE_REQUEST_SEEK: {
        ++seeks;
        int64_t base = request.seekOrigin == SEEK_ORIGIN_CUR   ? position
                       : request.seekOrigin == SEEK_ORIGIN_END ? static_cast<int64_t>(bytes.size())
                                                               : 0;
        position = std::clamp<int64_t>(base + request.seekOffset, 0, static_cast<int64_t>(bytes.size()));
        return input.FinishedSeek(request);
      }
      case BRIEFCASE_REQUEST_TELL_POSITION:
        return input.TellLocation(position, request);
      case BRIEFCASE_REQUEST_MATCH_TEMPLATES:
        input.sink.MatchTemplates();
        return input.FinishedMatch(request);
      default:
        ADD_FAILURE() << "request " << request.type;
        return E_FAIL;
    }
  }
  // Starts unless started, then answers until the exchange ends or an
  // answer fails.
  HRESULT Run() {
    HRESULT hr = started ? S_OK : Start();
    while (hr == S_OK && request.type != BRIEFCASE_REQUEST_FINISHED) hr = Answer();
    return hr;
  }

  ScriptedInput input;
  std::string bytes;
  int64_t position = 0;
  int dataRequests = 0, seeks = 0;
  bool started = false;
  BriefcaseRequestRecord request;
  std::unique_ptr<BriefcaseThread> thread;
};

TEST(BriefcaseExchange, EveryVersionReplaysAsTheReaderDirectly) {
  for (uint16_t version = 1; version <= 8; ++version) {
    std::string package = BuildSamplePackage(version);
    RecordingSink direct;
    direct.renameTo["Doc"] = "Doc (2)";
    ASSERT_EQ(S_OK, ReadPackage(package, direct));
    Exchange e(package);
    e.input.sink.renameTo = direct.renameTo;
    EXPECT_EQ(S_OK, e.Start());
    // The part header's signature comes first.
    EXPECT_EQ(BRIEFCASE_REQUEST_DATA, e.request.type);
    EXPECT_EQ(5, e.request.dataAmount);
    EXPECT_EQ(S_OK, e.Run());
    EXPECT_EQ(BRIEFCASE_REQUEST_FINISHED, e.request.type);
    EXPECT_EQ(direct.calls, e.input.sink.calls) << version;
    // The name the repository gave reaches the reader, which moves the
    // entry under its package name.
    EXPECT_NE(std::find(direct.calls.begin(), direct.calls.end(), "MoveEntry 101 100 'Doc'"), direct.calls.end());
    // After the end nothing is pending.
    EXPECT_EQ(kHrWrongBriefcaseRequest, e.input.WriteData(nullptr, 0, e.request));
    EXPECT_EQ(S_OK, e.input.Cancel());
  }
}

// The reader's small reads (fields of 1, 2 or 4 bytes, a tag sought byte
// by byte) do not each cross to the caller: past the first read from each
// place the caller is asked for a piece ahead, so a package costs a few
// DATA requests per seek, whatever its records hold.
TEST(BriefcaseExchange, SmallReadsDoNotEachBecomeARequest) {
  for (uint16_t version : {4, 8}) {
    Exchange e(BuildSamplePackage(version));
    ASSERT_EQ(S_OK, e.Run());
    EXPECT_LE(e.dataRequests, 2 * (e.seeks + 1) + 1) << version;
  }
}

TEST(BriefcaseExchange, AnswersToTheWrongRequestChangeNothing) {
  Exchange e(BuildSamplePackage(5));
  ASSERT_EQ(S_OK, e.Start());
  EXPECT_EQ(kHrWrongBriefcaseRequest, e.input.FinishedSeek(e.request));
  EXPECT_EQ(kHrWrongBriefcaseRequest, e.input.TellLocation(0, e.request));
  EXPECT_EQ(kHrWrongBriefcaseRequest, e.input.FinishedMatch(e.request));
  HRESULT hr = S_OK;
  while (hr == S_OK && e.request.type != BRIEFCASE_REQUEST_SEEK) hr = e.Answer();
  ASSERT_EQ(S_OK, hr);
  EXPECT_EQ(kHrWrongBriefcaseRequest, e.input.WriteData(reinterpret_cast<const uint8_t*>("HVWIN"), 5, e.request));
  EXPECT_EQ(BRIEFCASE_REQUEST_SEEK, e.request.type);
  EXPECT_EQ(S_OK, e.Answer());
  EXPECT_EQ(S_OK, e.Run());
}

TEST(BriefcaseExchange, WhatTheCallerDeliversForTheFirstFiveBytes) {
  struct Case {
    std::string delivered;
    HRESULT expected;
  } cases[] = {
      {"HVWIN!", kHrTooMuchBriefcaseData},
      {"HVW", kHrBriefcaseInvalid},
      {"", kHrBriefcaseInvalid},
  };
  for (const Case& c : cases) {
    Exchange e(c.delivered);
    ASSERT_EQ(S_OK, e.Start());
    EXPECT_EQ(c.expected, e.WriteBytes(c.delivered.size())) << c.delivered;
    EXPECT_EQ(BRIEFCASE_REQUEST_FINISHED, e.request.type);
    EXPECT_EQ(c.expected, e.input.RecordedError());
  }
}

TEST(BriefcaseExchange, CancelReleasesAWaitingReaderOnce) {
  auto e = std::make_unique<Exchange>(BuildSamplePackage(4), true);
  ASSERT_EQ(S_OK, e->Start());
  ASSERT_EQ(S_OK, e->Answer());
  EXPECT_EQ(kHrOperationCancelled, e->input.Cancel());
  EXPECT_EQ(S_OK, e->input.Cancel());
  EXPECT_EQ(kHrWrongBriefcaseRequest, e->WriteBytes(5));
}

TEST(BriefcaseExchange, HandlerFailureEndsTheAnswerAndCancelEndsTheReader) {
  Exchange e(BuildSamplePackage(4));
  e.input.before = [](int32_t code) {
    if (code == kCommandCreateEntry) throw E_ACCESSDENIED;
  };
  EXPECT_EQ(E_ACCESSDENIED, e.Run());
  // The reader waits for a result no answer can give.
  EXPECT_EQ(kHrWrongBriefcaseRequest, e.Answer());
  EXPECT_EQ(kHrOperationCancelled, e.input.Cancel());
  e.thread->Join();
  EXPECT_FALSE(e.thread->Running());
}

TEST(BriefcaseExchange, ErrorRecordedBeforeTheEndStaysTheResult) {
  Exchange e(BuildSamplePackage(3));
  e.input.before = [&](int32_t code) {
    if (code == kCommandMoveEntry) e.input.RecordError(kHrBriefcaseUnknown);
  };
  EXPECT_EQ(kHrBriefcaseUnknown, e.Run());
  EXPECT_EQ(BRIEFCASE_REQUEST_FINISHED, e.request.type);
  EXPECT_EQ(kHrBriefcaseUnknown, e.input.RecordedError());
}

TEST(BriefcaseExchange, RequestsCarryTheirValues) {
  // A reader's seek with an origin outside the three is a seek from the
  // start; a match request hands out the input's match lists.
  ScriptedInput input;
  input.GetMatchList()->push_back(CComVariant(L"template"));
  std::thread reader([&] {
    input.Seek(-3, static_cast<Seek_Origin>(7));
    input.Seek(-3, SEEK_ORIGIN_END);
    input.MatchTemplates();
    input.Finished();
  });
  BriefcaseRequestRecord request;
  ASSERT_EQ(S_OK, input.Start(request));
  EXPECT_EQ(BRIEFCASE_REQUEST_SEEK, request.type);
  EXPECT_EQ(SEEK_ORIGIN_SET, request.seekOrigin);
  EXPECT_EQ(-3, request.seekOffset);
  ASSERT_EQ(S_OK, input.FinishedSeek(request));
  EXPECT_EQ(SEEK_ORIGIN_END, request.seekOrigin);
  ASSERT_EQ(S_OK, input.FinishedSeek(request));
  EXPECT_EQ(BRIEFCASE_REQUEST_MATCH_TEMPLATES, request.type);
  ASSERT_EQ(1u, request.matchTemplates.size());
  EXPECT_EQ(1, input.GetTemplateCount());
  EXPECT_EQ(S_OK, input.FinishedMatch(request));
  EXPECT_EQ(BRIEFCASE_REQUEST_FINISHED, request.type);
  reader.join();
}

}  // namespace
}  // namespace repoclient::test
