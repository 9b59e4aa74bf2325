// The client against a scripted HRNP peer: the greeting's checks, the
// management replies it takes and refuses, and the bounds of its waits.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hrnp/hrnp.h"

namespace repoclient::testing {
namespace {

// One frame as the peer sends it.
std::string Frame(const char* keyword, int channel, const std::string& body, int message = 0) {
  // The size in the first line counts the empty line before the body but not the END trailer. A
  // body of "1.1\r\n" has 5 bytes, so the frame announces 7. ANS frames carry one more number
  // after the size.
  const std::string entity = std::string("\r\n") + body;
  return std::string(keyword) + " " + std::to_string(channel) + " " + std::to_string(message) + " . 0 " +
         std::to_string(entity.size()) + (std::string(keyword) == "ANS" ? " 0" : "") + "\r\n" + entity + "END\r\n";
}

// Three lines, each with its line end; the cases of GreetingRepliesAreChecked vary the version,
// the line count, the length and the final line end.
const std::string kGreeting = Frame("RPY", 0, "HRNP/1.1\r\nscripted\r\nScripted peer\r\n");
const std::string kConfirm = Frame("RPY", 0, "1.1\r\n");

// A peer on a loopback port that answers the client's frames, one reply
// (maybe empty: none) per frame it reads, and keeps their bodies.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back for the client.
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 1);
    socklen_t n = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // The thread starts in the constructor body, when the members declared after thread_ (mutex_
    // and bodies_) exist. The socket already listens, so a client may connect before Run reaches
    // accept.
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedPeer() {
    // Shutting the sockets down wakes Run from a blocking accept or read, so that the join can
    // end. The listener is closed after the join, when the thread has stopped using it.
    shutdown(listener_, SHUT_RDWR);
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> Bodies() {
    std::lock_guard hold(mutex_);
    return bodies_;
  }

 private:
  // Reads the client's frames with the library's own receive code. The first reply answers the
  // client's greeting, the second its version frame, and the later ones its management messages.
  void Run() {
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    fd_ = fd;
    HrnpConnection* c = HrnpConnectionCreate();
    c->socket = HrnpSocketAdopt(static_cast<SOCKET>(fd));
    HrnpChannel* zero = HrnpChannelCreate(c);
    // Channel 0 has to be known before the first receive, because the greeting and the management
    // messages arrive on it.
    HrnpRegisterChannel(c, zero, 0);
    HrnpChannelRelease(zero);
    for (const std::string& reply : replies_) {
      HrnpMessage* m = HrnpMessageOf(HrnpReceive(c, nullptr, 0, 5000));
      // A failed or timed-out receive ends the script, and the remaining replies are not sent.
      if (m == nullptr) break;
      {
        // The body is stored before the reply goes out, so a client that has its reply finds the
        // frame in Bodies().
        std::lock_guard hold(mutex_);
        bodies_.emplace_back(m->Body());
      }
      HrnpFreeMessage(m);
      if (!reply.empty()) send(static_cast<SOCKET>(fd), reply.data(), static_cast<int>(reply.size()), 0);
    }
    // Then silence until the client goes.
    char byte;
    while (recv(fd, &byte, 1, 0) > 0) {
    }
    std::vector<HrnpChannel*> channels;
    // The list is emptied first, then its references are dropped, and the connection is released
    // last.
    channels.swap(c->channels);
    for (HrnpChannel* ch : channels) HrnpChannelRelease(ch);
    HrnpConnectionRelease(c);
  }

  std::vector<std::string> replies_;
  int listener_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = HrnpClientCreate();
    // Short, so that the tests with a silent peer end quickly.
    client->replyTimeoutMs = 300;
  }
  void TearDown() override { HrnpClientDestroy(client); }
  int Connect(ScriptedPeer& peer, const std::string& host = "client-host",
              const std::string& credentials = "sesstoken=secret-token") {
    // The host argument is the client's own name, sent in its greeting; the address connected to
    // is the loopback one.
    return HrnpClientConnect(client, "127.0.0.1", peer.port(), host.c_str(), credentials.c_str(), &status);
  }
  HrnpClient* client = nullptr;
  HRESULT status = 0;
};

// The greeting answers the client's first frame and the confirm its second; status is what Connect
// should leave behind, 0 unless a case says otherwise.
struct GreetingCase {
  const char* name;
  std::string greeting;
  std::string confirm;
  int result;
  HRESULT status = 0;
};

TEST_F(ClientTest, GreetingRepliesAreChecked) {
  const std::string hundredAndOne(101, 'g');
  const GreetingCase cases[] = {
      {"version 1.1", kGreeting, kConfirm, kHrnpOk},
      {"version 1.0 negotiates 1.0", Frame("RPY", 0, "HRNP/1.0\r\nx\r\nOld\r\n"), Frame("RPY", 0, "1.0\r\n"), kHrnpOk},
      {"version 1.0 wants 1.0 back", Frame("RPY", 0, "HRNP/1.0\r\nx\r\nOld\r\n"), kConfirm, kHrnpNotEstablished},
      {"version 2.0 negotiates 1.1", Frame("RPY", 0, "HRNP/2.0\r\nx\r\nNew\r\n"), kConfirm, kHrnpOk},
      {"version 0.9", Frame("RPY", 0, "HRNP/0.9\r\nx\r\nOld\r\n"), kConfirm, kHrnpNotEstablished},
      {"two lines", Frame("RPY", 0, "HRNP/1.1\r\nx\r\n"), kConfirm, kHrnpNotEstablished},
      {"greeting of 101", Frame("RPY", 0, "HRNP/1.1\r\nx\r\n" + hundredAndOne + "\r\n"), kConfirm, kHrnpNotEstablished},
      {"no final line end", Frame("RPY", 0, "HRNP/1.1\r\nx\r\nPeer"), kConfirm, kHrnpNotEstablished},
      // Only a positive reply greets: another kind on channel 0 is no greeting.
      {"ans as greeting", Frame("ANS", 0, "HRNP/1.1\r\nx\r\nPeer\r\n"), kConfirm, kHrnpNotEstablished},
      {"msg as greeting", Frame("MSG", 0, "HRNP/1.1\r\nx\r\nPeer\r\n"), kConfirm, kHrnpNotEstablished},
      {"greeting left half sent", "RPY 0 0 . 0 50\r\n\r\nHRNP/1.1", kConfirm, kHrnpNotEstablished},
      {"refused", kGreeting, Frame("ERR", 0, "401 -2147467259\r\n"), kHrnpNotEstablished, static_cast<HRESULT>(E_FAIL)},
  };
  for (const GreetingCase& c : cases) {
    // One client serves every case, so the last connection is dropped first; in the first round
    // there is none yet.
    HrnpClientDisconnect(client);
    status = 0;
    ScriptedPeer peer({c.greeting, c.confirm});
    EXPECT_EQ(Connect(peer), c.result) << c.name;
    // The refused case expects E_FAIL: the -2147467259 after its 401 is 0x80004005 read as a
    // signed 32-bit number.
    EXPECT_EQ(status, c.status) << c.name;
  }
}

TEST_F(ClientTest, SilentPeerEndsTheConnectWithinTheLimit) {
  // The empty reply makes the peer read the greeting and say nothing, so the connect ends through
  // the 300 ms limit.
  ScriptedPeer peer({""});
  EXPECT_EQ(Connect(peer), kHrnpNotEstablished);
  EXPECT_EQ(client->connection, nullptr);
}

TEST_F(ClientTest, GreetingBodyKeepsTheWholeHostName) {
  ScriptedPeer peer({kGreeting, kConfirm});
  const std::string host(200, 'h');
  const std::string token = "sesstoken=" + std::string(127, 't');
  ASSERT_EQ(Connect(peer, host, token), kHrnpOk);
  std::vector<std::string> bodies = peer.Bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(bodies[0], "HRNP/1.1\r\n" + token + "\r\n" + host + "\r\n");
  // The second frame names the agreed version, which the peer's confirm repeats.
  EXPECT_EQ(bodies[1], "1.1\r\n");
}

// The log hook is a plain function without a context argument, so its lines are gathered in a
// global.
std::vector<std::string> g_trace;
void Capture(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  g_trace.emplace_back(line);
}

TEST_F(ClientTest, TokenNeverReachesTheTrace) {
  g_trace.clear();
  HrnpSetLogHook(&Capture);
  {
    ScriptedPeer peer({kGreeting, kConfirm});
    ASSERT_EQ(Connect(peer), kHrnpOk);
  }
  {
    // The refused connect is traced too, as failure paths log lines of their own choosing.
    ScriptedPeer refusing({kGreeting, Frame("ERR", 0, "401 -1\r\n")});
    EXPECT_EQ(Connect(refusing), kHrnpNotEstablished);
  }
  // Taken out before the checks, so a failing assertion does not leave the hook set for later
  // tests.
  HrnpSetLogHook(nullptr);
  // An empty trace would let the loop below pass without checking a line.
  ASSERT_FALSE(g_trace.empty());
  for (const std::string& line : g_trace) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
}

TEST_F(ClientTest, SubscribeSendsItsLinesAndNumbersChannels) {
  // Each string answers one client frame. A successful subscribe gets two frames at once: the 200
  // on channel 0 and a START on the new channel.
  ScriptedPeer peer({kGreeting, kConfirm, Frame("RPY", 0, "200 OK\r\n") + Frame("MSG", 1, "START\r\n"),
                     Frame("RPY", 0, "404 No\r\n"), Frame("ERR", 0, "404 -2147221504\r\n"),
                     Frame("RPY", 0, "200 OK\r\n") + Frame("MSG", 11, "START\r\n")});
  ASSERT_EQ(Connect(peer), kHrnpOk);
  int32_t n = 0;
  EXPECT_EQ(HrnpSubscribe(client, 0, 16252943, "", 1, &status, &n), kHrnpOk);
  EXPECT_EQ(n, 1);
  // Refused before anything is sent, each still takes its number (3, 5).
  EXPECT_EQ(HrnpSubscribe(client, 3, 1, "", 0, &status, &n), kHrnpNothing);        // no such type
  EXPECT_EQ(HrnpSubscribe(client, 0, 1, "/A", 0, &status, &n), kHrnpNothing);      // a path with type 0
  // A refusal: the channel does not stay registered.
  EXPECT_EQ(HrnpSubscribe(client, 1, 1, "/A", 0, &status, &n), kHrnpNothing);
  // The 404 came in a positive RPY, so it is the code that refuses here; the call returns
  // kHrnpNothing and the reason is in lastError.
  EXPECT_EQ(client->connection->lastError, kHrnpNotConfirmed);
  EXPECT_EQ(HrnpFindChannel(client->connection, 7), nullptr);
  status = 0;
  EXPECT_EQ(HrnpSubscribe(client, 2, 1, "/B", 0, &status, &n), kHrnpNothing);
  // The -2147221504 of the ERR reply is 0x80040000 as a signed number.
  EXPECT_EQ(status, static_cast<HRESULT>(0x80040000));
  EXPECT_EQ(HrnpFindChannel(client->connection, 9), nullptr);
  EXPECT_EQ(HrnpSubscribe(client, 1, 2, "/C%20D", 0, &status, &n), kHrnpOk);
  // Numbers are odd and go up by two for each attempt: 1, then 3 and 5 refused locally, 7 and 9
  // refused by the peer, and now 11.
  EXPECT_EQ(n, 11);
  std::vector<std::string> bodies = peer.Bodies();
  // Greeting, version and four subscribes make six; the two local refusals sent nothing.
  ASSERT_EQ(bodies.size(), 6u);
  // Type 0 is written as ** without a path, type 1 as + and type 2 as = before the path. The flags
  // line appears for the nonzero argument and is left out for 0.
  EXPECT_EQ(bodies[2], "SUBSCRIBE 1\r\n16252943**\r\nflags=1\r\n");
  EXPECT_EQ(bodies[3], "SUBSCRIBE 7\r\n1+/A\r\n");
  EXPECT_EQ(bodies[4], "SUBSCRIBE 9\r\n1=/B\r\n");
  EXPECT_EQ(bodies[5], "SUBSCRIBE 11\r\n2+/C%20D\r\n");
}

TEST_F(ClientTest, OnlyAPositive200ConfirmsAManagementMessage) {
  ScriptedPeer peer({kGreeting, kConfirm, Frame("RPY", 0, "200 OK\r\n") + Frame("MSG", 1, "START\r\n"),
                     Frame("ERR", 0, "200 -1\r\n"), Frame("RPY", 0, " 200 fine\r\n"), Frame("ERR", 0, "200 -1\r\n"),
                     Frame("RPY", 0, "500 no\r\n"), ""});
  ASSERT_EQ(Connect(peer), kHrnpOk);
  int32_t n = 0;
  ASSERT_EQ(HrnpSubscribe(client, 0, 1, "", 0, &status, &n), kHrnpOk);
  // Channels 0 and 9 are turned down without a frame being sent, so the next scripted reply is
  // still there for the update of channel n.
  EXPECT_EQ(HrnpUpdateSubscription(client, 0, 1), kHrnpNothing);
  EXPECT_EQ(HrnpUpdateSubscription(client, 9, 1), kHrnpNoChannel);
  EXPECT_EQ(HrnpUpdateSubscription(client, n, 3), kHrnpNotConfirmed);  // ERR 200
  // The reply " 200 fine" counts: a leading blank and other text after the code do not matter.
  EXPECT_EQ(HrnpUpdateSubscription(client, n, 3), kHrnpOk);
  EXPECT_EQ(HrnpCloseSubscription(client, n), kHrnpNotConfirmed);       // ERR 200 is no success
  EXPECT_EQ(HrnpCloseSubscription(client, n), kHrnpNotConfirmed);       // a closed channel is still found
  // No reply at all is no success either; the connection is given up.
  EXPECT_EQ(HrnpCloseSubscription(client, n), kHrnpNothing);
  EXPECT_TRUE(HrnpServerClosed(client));
}

TEST_F(ClientTest, ReceiveOfNothingTimesOutAtOnce) {
  ScriptedPeer peer({kGreeting, kConfirm});
  ASSERT_EQ(Connect(peer), kHrnpOk);
  HrnpMessage* m = nullptr;
  // The script is used up and the peer stays silent, so a limit of 0 finds nothing and m stays
  // null.
  EXPECT_EQ(HrnpReceiveMessage(client, 0, &m), kHrnpTimedOut);
  EXPECT_EQ(m, nullptr);
}

TEST_F(ClientTest, MessagesAreRoutedByChannel) {
  // The last reply packs five frames into one send, with the message for channel 1 ahead of the
  // one for channel 3.
  ScriptedPeer peer({kGreeting, kConfirm,
                     Frame("RPY", 0, "200 OK\r\n") + Frame("MSG", 1, "START\r\n"),
                     Frame("RPY", 0, "200 OK\r\n") + Frame("MSG", 3, "START\r\n") + Frame("ANS", 1, "for one") +
                         Frame("ANS", 3, "for three") + Frame("MSG", 0, "CLOSE 0\r\n")});
  ASSERT_EQ(Connect(peer), kHrnpOk);
  int32_t a = 0, b = 0;
  ASSERT_EQ(HrnpSubscribe(client, 0, 1, "", 0, &status, &a), kHrnpOk);
  ASSERT_EQ(HrnpSubscribe(client, 2, 1, "/X", 0, &status, &b), kHrnpOk);
  HrnpMessage* m = nullptr;
  ASSERT_EQ(HrnpReceiveMessageFor(client, {b}, 1000, &m), kHrnpOk);
  EXPECT_EQ(m->Body(), "for three");  // the other channel's message waits for its reader
  HrnpFreeMessage(m);
  // With nothing left for b, the same call hands over the CLOSE from channel 0, after which the
  // server counts as closed.
  ASSERT_EQ(HrnpReceiveMessageFor(client, {b}, 1000, &m), kHrnpOk);
  EXPECT_EQ(m->Body(), "CLOSE 0\r\n");
  HrnpFreeMessage(m);
  EXPECT_TRUE(HrnpServerClosed(client));
  // A message set aside before the CLOSE can still be read after it.
  ASSERT_EQ(HrnpReceiveMessageFor(client, {a}, 1000, &m), kHrnpOk);
  EXPECT_EQ(m->Body(), "for one");
  HrnpFreeMessage(m);
}

}  // namespace
}  // namespace repoclient::testing
