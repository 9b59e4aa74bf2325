// The scripted session's answers as a repository object sees them.
#include "hvtesting/scripted_session.h"
#include "hvtesting/thrown.h"

#include "wire/error_codes.h"
#include "wire/lazy_spool_buf.h"
#include "wire/multistatus.h"
#include "protocol/reply_status.h"

#include <gtest/gtest.h>

namespace repoclient {
namespace {

class ScriptedSessionTest : public ::testing::Test {
 protected:
  // Gives back the reference from Create. The fixture is built anew for each test, so no answers
  // or recorded requests carry over.
  void TearDown() override { session_->Release(); }
  hv::test::ScriptedSession* session_ = hv::test::ScriptedSession::Create();
};

TEST_F(ScriptedSessionTest, AnswersInOrderAndCountsRequests) {
  // The three answers are queued up front and used one per request, in this order.
  hv::test::ScriptedSession::Answer withHeaders;
  PropVal header(9, VT_BSTR);
  header.SetString(L"reply");
  withHeaders.replyHeaders.push_back(header);
  session_->AddAnswer(withHeaders);
  session_->AnswerRawBody("raw bytes");
  session_->AnswerMultiStatusFailure(static_cast<HRESULT>(0xC0042335u));

  PropVal::List headers;
  session_->Send(L"OPTIONS", L"/Repo", headers);
  // The list passed to Send comes back holding the headers of the reply.
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].id, 9u);

  RequestContext context;
  session_->Send(L"GET", L"/Repo/doc", context);
  ASSERT_TRUE(context.stream);
  EXPECT_FALSE(context.tree);
  char bytes[16] = {};
  // The buffer holds 16 bytes but the body only 9, so the read returns the shorter count.
  EXPECT_EQ(context.stream->sgetn(bytes, sizeof bytes), 9);
  EXPECT_EQ(std::string(bytes, 9), "raw bytes");

  session_->Send(L"PROPFIND", L"/Repo/doc", context);
  ASSERT_TRUE(context.tree);
  // The context still held the stream of the previous reply, so each Send must clear what it does
  // not set.
  EXPECT_FALSE(context.stream);
  HRESULT thrown = S_OK;
  try {
    // Send itself did not throw: a failure inside a multistatus travels in the tree until this
    // check raises it.
    CheckMultiStatusReply(*context.tree);
  } catch (HRESULT hr) {
    thrown = hr;
  }
  EXPECT_EQ(thrown, static_cast<HRESULT>(0xC0042335u));

  session_->Send(L"DELETE", L"/Repo/doc", context);  // nothing scripted: an empty reply
  EXPECT_FALSE(context.tree);
  EXPECT_EQ(session_->RequestCount(), 4u);
  EXPECT_EQ(session_->Requests()[3].verb, L"DELETE");
}

using hv::test::Thrown;

PropVal Header(ULONG id, const wchar_t* text) {
  PropVal h(id, VT_BSTR);
  h.SetString(text);
  return h;
}

TEST_F(ScriptedSessionTest, StreamedDownloadReadsTheScriptedBodyInBlocks) {
  hv::test::ScriptedSession::Answer answer;
  answer.rawBody = "0123456789";
  answer.replyHeaders.push_back(Header(9, L"image/tiff"));
  session_->AddAnswer(answer);

  // This list works both ways: id 7 goes out with the request, and BeginRequest replaces it with
  // the reply's id 9. The request's own header is found again in the record below.
  PropVal::List headers{Header(7, L"asked")};
  USHORT status = 0;
  ULONG id = 0;
  session_->BeginRequest(L"GET", HttpUrlHvso(std::wstring(L"http://server/Repo/doc?page=2")), headers, status, id, 0, nullptr);
  EXPECT_EQ(status, 200);
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].id, 9u);

  std::string body;
  uint8_t block[4];
  std::vector<DWORD> counts;
  for (DWORD count = sizeof block; count != 0;) {
    // The count is the room on the way in and the bytes read on the way out, so it is set again
    // each round. Ten bytes come as 4, 4, 2 and then 0, which ends the loop.
    count = sizeof block;
    session_->ReadData(id, block, count);
    counts.push_back(count);
    body.append(reinterpret_cast<const char*>(block), count);
  }
  EXPECT_EQ(body, "0123456789");
  EXPECT_EQ(counts, (std::vector<DWORD>{4, 4, 2, 0}));
  DWORD none = 1;
  EXPECT_EQ(Thrown([&] { session_->WriteData(id, block, none); }), kHrInvalidStreamState);  // not an upload

  RequestContext context;
  headers.clear();
  session_->EndRequest(id, headers, context);
  // The list was emptied first, so this header shows that EndRequest delivers the reply's headers
  // again.
  EXPECT_EQ(headers.size(), 1u);
  // Ending a request retires its id, so a second end finds no stream.
  EXPECT_EQ(Thrown([&] { session_->EndRequest(id, headers, context); }), kHrInvalidStream);

  auto requests = session_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].streamed);
  EXPECT_TRUE(requests[0].ended);
  EXPECT_EQ(requests[0].verb, L"GET");
  // The record keeps only path and query; scheme and host of the full URL are gone.
  EXPECT_EQ(requests[0].target, L"/Repo/doc?page=2");
  ASSERT_EQ(requests[0].headers.size(), 1u);
  EXPECT_EQ(requests[0].headers[0].id, 7u);
}

TEST_F(ScriptedSessionTest, StreamedUploadKeepsItsBytesForTheTest) {
  PropVal::List headers;
  USHORT status = 1;
  ULONG id = 0;
  session_->BeginRequest(L"PUT", HttpUrlHvso(L"/Repo/doc"), headers, status, id, 6, nullptr);
  // An upload has no reply yet at this point, so the 1 set above is overwritten with 0.
  EXPECT_EQ(status, 0);
  const uint8_t bytes[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
  DWORD count = 3;
  session_->WriteData(id, bytes, count);
  count = 4;  // one more than is owed: refused, nothing written
  // Three of the six announced bytes are in, so four more would make seven. If any of the refused
  // block had been kept, the final text would not be "abcdef".
  EXPECT_EQ(Thrown([&] { session_->WriteData(id, bytes + 3, count); }), kHrInvalidStreamState);
  uint8_t buffer[4];
  DWORD size = sizeof buffer;
  EXPECT_EQ(Thrown([&] { session_->ReadData(id, buffer, size); }), kHrInvalidStreamState);  // body still owed
  count = 3;
  session_->WriteData(id, bytes + 3, count);
  RequestContext context;
  // Allowed now that 3 + 3 bytes match the announced length of 6.
  session_->EndRequest(id, headers, context);

  auto requests = session_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].bodyLength, 6u);
  EXPECT_EQ(requests[0].upload, "abcdef");
}

TEST_F(ScriptedSessionTest, StreamedFailuresComeWhereTheSessionRaisesThem) {
  constexpr HRESULT kDenied = static_cast<HRESULT>(0xC0042335u);
  PropVal::List headers;
  USHORT status = 0;
  ULONG id = 0;
  RequestContext context;
  const uint8_t byte = 'x';
  DWORD one = 1;

  // A download is judged by its reply head, in BeginRequest.
  session_->AnswerError(kDenied);
  EXPECT_EQ(Thrown([&] { session_->BeginRequest(L"GET", HttpUrlHvso(L"/a"), headers, status, id, 0, nullptr); }),
            kDenied);
  // The failed start left no open stream behind, so there is nothing to end.
  EXPECT_EQ(Thrown([&] { session_->EndRequest(id, headers, context); }), kHrInvalidStream);

  // An upload by the reply that follows its body, in EndRequest.
  session_->AnswerError(kDenied);
  session_->BeginRequest(L"PUT", HttpUrlHvso(L"/b"), headers, status, id, 1, nullptr);
  session_->WriteData(id, &byte, one);
  EXPECT_EQ(Thrown([&] { session_->EndRequest(id, headers, context); }), kDenied);

  // An upload ended before its last byte gets no reply at all.
  session_->BeginRequest(L"PUT", HttpUrlHvso(L"/c"), headers, status, id, 2, nullptr);
  // None of the two announced bytes was written.
  EXPECT_EQ(Thrown([&] { session_->EndRequest(id, headers, context); }), kHrNoResponse);

  // An id that was not handed out is refused as an invalid stream, even with no buffer given.
  EXPECT_EQ(Thrown([&] { session_->ReadData(999, nullptr, one); }), kHrInvalidStream);
  // Each BeginRequest counts, including the one that failed; the refused calls on a stream add
  // nothing.
  EXPECT_EQ(session_->RequestCount(), 3u);
}

}  // namespace
}  // namespace repoclient
