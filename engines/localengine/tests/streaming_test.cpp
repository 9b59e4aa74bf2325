// Large bodies go through files both ways: a request body past the memory
// limit reaches its handler as a file, and a reply can be sent from a file.
// The route exists only in this suite.
#include <gtest/gtest.h>

#include <fstream>

#include "engine_fixture.h"

namespace localengine::testing {
namespace {

std::filesystem::path g_replyFile;

// Echoes the request's body from a file of its own.
Reply Echo(Call& call) {
  const Request& rq = call.request;
  if (rq.bodyFile.empty()) return Reply::Error(400, codes::kOutOfRange);
  std::filesystem::copy_file(rq.bodyFile, g_replyFile, std::filesystem::copy_options::overwrite_existing);
  Reply r;
  r.Set("Content-Type", "application/octet-stream");
  r.bodyFile = g_replyFile;
  return r;
}

}  // namespace
}  // namespace localengine::testing

LOCALENGINE_HANDLERS(streaming_test) { router.Add("PUT", "/+HV/echo", localengine::Needs().NoEntryRights(),
                                                  localengine::testing::Echo); }

namespace localengine::testing {
namespace {

class StreamingTest : public EngineTest {};

TEST_F(StreamingTest, LargeBodiesInAndOutThroughFiles) {
  g_replyFile = dir / "reply.bin";
  Start();
  std::string body(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string cookie = engine->sessions().Create(alice.id, alice.name, repository.id).token;
  const std::string request = "PUT /hv/%2bHV/echo HTTP/1.1\r\nHost: x\r\nCookie: sesstoken=" + cookie +
                              "\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buffer[65536];
  size_t headEnd = std::string::npos, expected = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
    if (headEnd == std::string::npos && (headEnd = reply.find("\r\n\r\n")) != std::string::npos) {
      size_t at = reply.find("Content-Length: ");
      ASSERT_NE(at, std::string::npos) << reply.substr(0, headEnd);
      expected = std::strtoul(reply.c_str() + at + 16, nullptr, 10);
    }
    if (headEnd != std::string::npos && reply.size() >= headEnd + 4 + expected) break;
  }
  ::close(fd);
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, headEnd);
  EXPECT_TRUE(reply.compare(headEnd + 4, std::string::npos, body) == 0);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "tmp", ec))
    ADD_FAILURE() << "left behind: " << entry.path();
}

// Over TLS the file is read and encrypted by the engine itself, in pieces
// of its own: a body of several pieces and an odd tail comes back whole,
// twice on one connection (the second reply starts from a fresh reader).
TEST_F(StreamingTest, AFileReplyComesBackWholeOverTls) {
  g_replyFile = dir / "reply.bin";
  secure = true;
  Start();
  std::string body(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 11);
  repoclient::IHVSession* s = Session();
  s->Login();
  for (int round = 0; round < 2; ++round) {
    repoclient::RequestContext context;
    context.bodyData = reinterpret_cast<const uint8_t*>(body.data());
    context.bodyLength = static_cast<ULONG>(body.size());
    try {
      s->Send(L"PUT", L"/+HV/echo", context);
    } catch (HRESULT hr) {
      FAIL() << std::hex << hr << " round " << round;
    }
    ASSERT_TRUE(context.stream) << round;
    if (!context.stream->IsReading()) context.stream->ReopenForReading();
    std::istream in(context.stream.get());
    const std::string got{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(got.size(), body.size()) << round;
    EXPECT_TRUE(got == body) << round;
  }
}

}  // namespace
}  // namespace localengine::testing
