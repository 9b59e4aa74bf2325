// The scripted session's answers as a repository object sees them.
#include "hvtesting/scripted_session.h"

#include "protocol/lazy_spool_buf.h"
#include "protocol/multistatus.h"

#include <gtest/gtest.h>

namespace repoclient {
namespace {

class ScriptedSessionTest : public ::testing::Test {
 protected:
  void TearDown() override { session_->Release(); }
  hv::test::ScriptedSession* session_ = hv::test::ScriptedSession::Create();
};

TEST_F(ScriptedSessionTest, AnswersInOrderAndCountsRequests) {
  hv::test::ScriptedSession::Answer withHeaders;
  PropVal header(9, VT_BSTR);
  header.SetString(L"reply");
  withHeaders.replyHeaders.push_back(header);
  session_->AddAnswer(withHeaders);
  session_->AnswerRawBody("raw bytes");
  session_->AnswerMultiStatusFailure(static_cast<HRESULT>(0xC0042335u));

  PropVal::List headers;
  session_->Send(L"OPTIONS", L"/Repo", headers);
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].id, 9u);

  RequestContext context;
  session_->Send(L"GET", L"/Repo/doc", context);
  ASSERT_TRUE(context.stream);
  EXPECT_FALSE(context.tree);
  char bytes[16] = {};
  EXPECT_EQ(context.stream->sgetn(bytes, sizeof bytes), 9);
  EXPECT_EQ(std::string(bytes, 9), "raw bytes");

  session_->Send(L"PROPFIND", L"/Repo/doc", context);
  ASSERT_TRUE(context.tree);
  EXPECT_FALSE(context.stream);
  HRESULT thrown = S_OK;
  try {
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

}  // namespace
}  // namespace repoclient
