// A server's sessions as the client's connection objects read and end
// them, and the client's logout.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "wire/prop_val_reader.h"

namespace localengine::testing {
namespace {

using repoclient::PropVal;

class ServerSessionsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Store::Open(dir.path(), false)->AddAccount("bob", "pl4in", false, "", 1000);
    Start();
  }
  struct Login {
    std::string cookie;
    int32_t number = 0;
  };
  // A login by raw request: its cookie and session number.
  Login LogIn(const std::string& basic, const std::string& host) {
    RawReply reply = Exchange(port, "PROPFIND /hv/ HTTP/1.1\r\nHost: x\r\nX-HV-Repository: Repo\r\nX-HV-Hostname: " +
                                        host + "\r\nUser-Agent: tester\r\nAuthorization: Basic " + basic + "\r\n\r\n");
    Login login;
    std::string cookie = reply.Header("Set-Cookie");
    login.cookie = cookie.substr(0, cookie.find(';'));
    size_t at = reply.body.find("sessid>");
    if (at != std::string::npos) login.number = std::atoi(reply.body.c_str() + at + 7);
    return login;
  }
  Login Alice() { return LogIn("YWxpY2U6czNjcmV0", "alices-pc"); }
  Login Bob() { return LogIn("Ym9iOnBsNGlu", "bobs-pc"); }
  RawReply Send(const Login& as, const std::string& verb, const std::string& path, const std::string& headers = "") {
    return Exchange(port, verb + " /hv" + path + " HTTP/1.1\r\nHost: x\r\nCookie: " + as.cookie + "\r\n" + headers +
                              "\r\n");
  }
  static std::shared_ptr<PropVal> Tree(const std::string& body) {
    repoclient::PropValReader reader;
    reader.Parse(body.data(), body.size());
    reader.Finish();
    return reader.GetResult();
  }
  // The text of the child `id` of a row, or empty.
  static std::wstring Child(const PropVal& row, ULONG id) {
    size_t at = 0;
    if (!row.FindChild(id, &at)) return {};
    const VARIANT& v = (*row.children)[at].value;
    if (v.vt == VT_BSTR && v.bstrVal) return v.bstrVal;
    if (v.vt == VT_I4) return std::to_wstring(v.lVal);
    return L"?";
  }
};

TEST_F(ServerSessionsTest, LogoutEndsTheSession) {
  Login alice = Alice();
  ASSERT_EQ(Send(alice, "OPTIONS", "/").status, 200);
  // A ping is not a logout.
  ASSERT_EQ(Send(alice, "OPTIONS", "/", "X-HV-Session: Ping\r\n").status, 200);
  EXPECT_EQ(Send(alice, "OPTIONS", "/", "X-HV-Session: Close\r\n").status, 200);
  RawReply after = Send(alice, "OPTIONS", "/");
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.Header("X-HV-ErrorCode"), "C004236B");
  EXPECT_EQ(Send(alice, "XREPORT", "/+HV/sess").status, 401);
}

TEST_F(ServerSessionsTest, SessionsAreListedReadAndEnded) {
  Login alice = Alice(), bob = Bob(), bob2 = Bob();
  ASSERT_GT(alice.number, 0);
  ASSERT_GT(bob.number, 0);
  for (const char* verb : {"XREPORT", "GET"}) {
    RawReply list = Send(bob, verb, "/+HV/sess");
    ASSERT_EQ(list.status, 200) << verb;
    std::shared_ptr<PropVal> root = Tree(list.body);
    ASSERT_TRUE(root && root->id == 100332 && root->children) << list.body;  // HV:col
    ASSERT_EQ(root->children->size(), 3u);
    const PropVal& first = (*root->children)[0];
    EXPECT_EQ(first.id, 100508u);  // HV:sess
    EXPECT_EQ(Child(first, 100419), std::to_wstring(alice.number));
    EXPECT_EQ(Child(first, 100180), L"alice");
    EXPECT_EQ(Child(first, 100187), L"alices-pc");
    EXPECT_EQ(Child(first, 100420), L"tester");
    EXPECT_FALSE(Child(first, 100219).empty());  // the login time
  }
  RawReply one = Send(alice, "GET", "/+HV/sess/" + std::to_string(bob.number));
  EXPECT_EQ(one.status, 207);
  EXPECT_NE(one.body.find("bob"), std::string::npos) << one.body;
  EXPECT_NE(one.body.find("bobs-pc"), std::string::npos) << one.body;

  struct Case {
    const char* what;
    const Login* as;
    std::string target;
    int status;
    std::string code;
  } cases[] = {
      {"another's session by a plain account", &bob, std::to_string(alice.number), 403, "C0042335"},
      {"no such session", &bob, "99999", 404, "C004234D"},
      {"no number", &bob, "x1", 404, "C004234D"},
      {"the caller's own", &bob, std::to_string(bob.number), 200, ""},
      {"another's by an administrator", &alice, std::to_string(bob2.number), 200, ""},
      {"one that ended", &alice, std::to_string(bob2.number), 404, "C004234D"},
  };
  for (const Case& c : cases) {
    RawReply reply = Send(*c.as, "POST", "/+HV/terminate/" + c.target);
    EXPECT_EQ(reply.status, c.status) << c.what << "\n" << reply.head;
    EXPECT_EQ(reply.Header("X-HV-ErrorCode"), c.code) << c.what;
  }
  EXPECT_EQ(Send(bob, "OPTIONS", "/").Header("X-HV-ErrorCode"), "C004236B");
  EXPECT_EQ(Send(bob2, "OPTIONS", "/").Header("X-HV-ErrorCode"), "C004236B");
  EXPECT_EQ(Send(alice, "OPTIONS", "/").status, 200);
  EXPECT_EQ(Send(alice, "GET", "/+HV/sess/" + std::to_string(bob.number)).status, 404);
}

// A request in progress holds its session: an upload whose body comes, and
// a download whose reply goes, after the session's time-out has passed is
// served, and the session lives on from the request's end.
TEST_F(ServerSessionsTest, ARequestInProgressKeepsItsSessionAlive) {
  Login alice = Alice();
  ASSERT_EQ(Send(alice, "LOCK", "/Doc", "X-HV-CreateEntry: document\r\n").status, 200);
  const size_t size = 3u << 20;
  auto send = [](int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  // What arrives until `until` is in it, or `most` bytes came.
  auto receive = [](int fd, std::string& got, const std::string& until, size_t most) {
    char piece[16384];
    for (ssize_t n; got.find(until) == std::string::npos && got.size() < most &&
                    (n = ::recv(fd, piece, sizeof piece, 0)) > 0;)
      got.append(piece, static_cast<size_t>(n));
  };
  const std::chrono::seconds pastTheTimeOut = engine->sessions().timeout() * 2;

  // The head is taken (the engine asks for the body), then time passes.
  int up = ConnectLoopback(port, 60);
  ASSERT_TRUE(send(up, "PUT /hv/Doc HTTP/1.1\r\nHost: x\r\nCookie: " + alice.cookie +
                           "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
  std::string got;
  receive(up, got, "\r\n\r\n", SIZE_MAX);
  ASSERT_EQ(got.rfind("HTTP/1.1 100", 0), 0u) << got;
  Advance(pastTheTimeOut);
  ASSERT_TRUE(send(up, std::string(size, 'u')));
  got.clear();
  receive(up, got, "\r\n\r\n", SIZE_MAX);
  ::close(up);
  EXPECT_EQ(got.rfind("HTTP/1.1 2", 0), 0u) << got;
  EXPECT_EQ(Send(alice, "OPTIONS", "/").status, 200);

  // The reply's head is in (its handler is done), then time passes.
  // A narrow connection: the engine's socket holds far less than the
  // reply, which stays in progress while nothing is read.
  int down = ConnectLoopback(port, 60, 0, true);
  ASSERT_TRUE(send(down, "GET /hv/Doc HTTP/1.1\r\nHost: x\r\nCookie: " + alice.cookie + "\r\n\r\n"));
  got.clear();
  receive(down, got, "\r\n\r\n", SIZE_MAX);
  ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  Advance(pastTheTimeOut);
  receive(down, got, "never", got.find("\r\n\r\n") + 4 + size);
  ::close(down);
  EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, size);
  EXPECT_EQ(Send(alice, "OPTIONS", "/").status, 200);
}

}  // namespace
}  // namespace localengine::testing
