// A connection seen from a peer writing raw frames: frames arriving together
// or a byte at a time, what a process does when it cannot start a thread for
// a connection or a request, and the limits on accepted connections and on
// the requests of one connection that run at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "../src/channel.h"
#include "socket_pair.h"
#include "hvtesting/temp_dir.h"
#include "hvlocalserver.h"
#include "objbase.h"

namespace {

using hv::rpc::Connection;
using probe_test::Pair;

constexpr CLSID kBlockingClass = {0x5a1c0e21, 0x7d4b, 0x4c1e, {0x9a, 0x11, 0x30, 0x2f, 0x6b, 0x0d, 0x11, 0x42}};

// Whether the connection's end of the socket is closed (waits up to 10 s).
bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return false;
  char c;
  return recv(fd, &c, 1, 0) == 0;
}

// The bytes of a frame: its size and call id filled in.
std::vector<uint8_t> Framed(hv::rpc::Writer& w, uint32_t id) {
  std::vector<uint8_t> b = w.bytes();
  uint32_t size = static_cast<uint32_t>(b.size() - 12);
  std::memcpy(b.data(), &size, 4);
  std::memcpy(b.data() + 8, &id, 4);
  return b;
}

std::vector<uint8_t> CreateFrame(uint32_t id) {
  hv::rpc::Writer w = Connection::NewFrame(hv::rpc::kCreate);
  w.Guid(kBlockingClass);
  w.Guid(IID_IUnknown);
  return Framed(w, id);
}

void SendAll(int fd, const std::vector<uint8_t>& b) {
  ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

void SendCreate(int fd, uint32_t id) { SendAll(fd, CreateFrame(id)); }

// The next frame (waits up to 10 s): its type, call id and body.
bool ReadFrame(int fd, uint8_t* type, uint32_t* id, std::vector<uint8_t>* body) {
  pollfd p{fd, POLLIN, 0};
  uint8_t header[12];
  if (poll(&p, 1, 10000) != 1 || recv(fd, header, 12, MSG_WAITALL) != 12) return false;
  uint32_t size;
  std::memcpy(&size, header, 4);
  *type = header[4];
  std::memcpy(id, header + 8, 4);
  body->resize(size);
  return recv(fd, body->data(), size, MSG_WAITALL) == static_cast<ssize_t>(size);
}

// The next reply frame: its call id and HRESULT.
bool ReadReply(int fd, uint32_t* id, HRESULT* hr) {
  uint8_t header[12];
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return false;
  if (recv(fd, header, 12, MSG_WAITALL) != 12 || header[4] != hv::rpc::kReply) return false;
  uint32_t size;
  std::memcpy(&size, header, 4);
  std::memcpy(id, header + 8, 4);
  std::vector<uint8_t> body(size);
  if (size < 4 || recv(fd, body.data(), size, MSG_WAITALL) != static_cast<ssize_t>(size)) return false;
  std::memcpy(hr, body.data(), 4);
  return true;
}

// A class object whose CreateInstance waits until the test opens it.
class BlockingFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown*, REFIID, void** ppv) override {
    *ppv = nullptr;
    std::unique_lock<std::mutex> lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
    return E_FAIL;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

  void WaitEntered(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  size_t entered = 0;
  bool open = false;
};

// A class object answering at once (E_FAIL), registered for the test.
class AnsweringClass : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_.Open();
    ASSERT_EQ(
        CoRegisterClassObject(kBlockingClass, &factory_, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_),
        S_OK);
  }
  void TearDown() override { CoRevokeClassObject(cookie_); }

  BlockingFactory factory_;
  DWORD cookie_ = 0;
};

TEST_F(AnsweringClass, FramesArrivingTogetherOrInPiecesAreAllRead) {
  Pair peer;
  ASSERT_NE(Connection::Accept(peer.theirs), nullptr);
  // Three requests in one write.
  std::vector<uint8_t> three;
  for (uint32_t id = 1; id <= 3; ++id) {
    std::vector<uint8_t> f = CreateFrame(id);
    three.insert(three.end(), f.begin(), f.end());
  }
  SendAll(peer.ours, three);
  std::vector<uint32_t> answered;
  uint32_t id = 0;
  HRESULT hr = S_OK;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ReadReply(peer.ours, &id, &hr)) << i;
    EXPECT_EQ(hr, E_FAIL);
    answered.push_back(id);
  }
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, (std::vector<uint32_t>{1, 2, 3}));
  // One request a byte at a time.
  std::vector<uint8_t> one = CreateFrame(4);
  for (uint8_t b : one) SendAll(peer.ours, {b});
  ASSERT_TRUE(ReadReply(peer.ours, &id, &hr));
  EXPECT_EQ(std::make_pair(id, hr), std::make_pair(4u, E_FAIL));
}

// A caller reads its own reply; a request that came with it in the same
// bytes is served too, though the socket has nothing more to say.
TEST_F(AnsweringClass, RequestArrivingWithACallersReplyIsServed) {
  Pair peer;
  std::shared_ptr<Connection> conn = Connection::Accept(peer.theirs);
  ASSERT_NE(conn, nullptr);
  IUnknown* remote = nullptr;
  ASSERT_EQ(conn->ImportRef(1, IID_IUnknown, hv::rpc::kFormVtable, &remote), S_OK);
  // The caller's QueryInterface for an interface the proxy does not have.
  HRESULT queried = S_OK;
  std::thread caller([&] {
    IUnknown* other = nullptr;
    queried = remote->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&other));
  });
  uint8_t type = 0;
  uint32_t id = 0;
  std::vector<uint8_t> body;
  ASSERT_TRUE(ReadFrame(peer.ours, &type, &id, &body));
  EXPECT_EQ(type, hv::rpc::kQuery);
  hv::rpc::Writer reply = Connection::NewFrame(hv::rpc::kReply);
  reply.U32(static_cast<uint32_t>(E_NOINTERFACE));
  reply.U8(0);
  std::vector<uint8_t> both = Framed(reply, id);
  std::vector<uint8_t> request = CreateFrame(77);
  both.insert(both.end(), request.begin(), request.end());
  SendAll(peer.ours, both);
  caller.join();
  EXPECT_EQ(queried, E_NOINTERFACE);
  HRESULT hr = S_OK;
  ASSERT_TRUE(ReadReply(peer.ours, &id, &hr));
  EXPECT_EQ(std::make_pair(id, hr), std::make_pair(77u, E_FAIL));
  remote->Release();
}

TEST(ConnectionLimits, ConnectionWithoutAThreadIsDroppedAndTheProcessGoesOn) {
  for (bool accepted : {false, true}) {
    SCOPED_TRACE(accepted ? "accepted" : "connected");
    Pair refused;
    hv::rpc::FailThreadStartsForTesting(1);
    auto conn = accepted ? Connection::Accept(refused.theirs) : Connection::Start(refused.theirs);
    EXPECT_EQ(conn, nullptr);
    EXPECT_TRUE(ClosedByPeer(refused.ours));
    Pair next;
    EXPECT_NE(accepted ? Connection::Accept(next.theirs) : Connection::Start(next.theirs), nullptr);
  }
}

TEST(ConnectionLimits, AcceptedConnectionsAreCappedAndFreedWhenTheyEnd) {
  std::vector<Pair> open(hv::rpc::kMaxServedConnections);
  for (Pair& p : open) ASSERT_NE(Connection::Accept(p.theirs), nullptr);
  Pair over;
  EXPECT_EQ(Connection::Accept(over.theirs), nullptr);
  EXPECT_TRUE(ClosedByPeer(over.ours));
  // Connections this process opened itself do not count.
  Pair outgoing;
  EXPECT_NE(Connection::Start(outgoing.theirs), nullptr);

  // A client that goes away frees its place (once its reader has seen the end).
  ::close(open.front().ours);
  open.front().ours = -1;
  int kept = -1;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       kept < 0 && std::chrono::steady_clock::now() < deadline;) {
    Pair retry;
    if (Connection::Accept(retry.theirs)) kept = std::exchange(retry.ours, -1);
  }
  EXPECT_GE(kept, 0);
  if (kept >= 0) ::close(kept);
}

TEST(ConnectionLimits, RequestsOfOneConnectionRunningAtOnceAreCapped) {
  // No apartment in this process: every request runs on a thread of its own.
  BlockingFactory factory;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kBlockingClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  Pair peer;
  ASSERT_NE(Connection::Accept(peer.theirs), nullptr);

  const uint32_t limit = hv::rpc::kMaxCallsPerConnection;
  for (uint32_t id = 1; id <= limit; ++id) SendCreate(peer.ours, id);
  factory.WaitEntered(limit);
  uint32_t id = 0;
  HRESULT hr = S_OK;
  SendCreate(peer.ours, limit + 1);
  ASSERT_TRUE(ReadReply(peer.ours, &id, &hr));
  EXPECT_EQ(id, limit + 1);
  EXPECT_EQ(hr, HV_RPC_E_SERVER_TOO_BUSY);

  factory.Open();
  for (uint32_t i = 0; i < limit; ++i) {
    ASSERT_TRUE(ReadReply(peer.ours, &id, &hr));
    EXPECT_EQ(hr, E_FAIL);
  }
  // Without a thread for it a request is answered, and the next one served.
  hv::rpc::FailThreadStartsForTesting(1);
  SendCreate(peer.ours, 100);
  ASSERT_TRUE(ReadReply(peer.ours, &id, &hr));
  EXPECT_EQ(std::make_pair(id, hr), std::make_pair(100u, E_OUTOFMEMORY));
  SendCreate(peer.ours, 101);
  ASSERT_TRUE(ReadReply(peer.ours, &id, &hr));
  EXPECT_EQ(std::make_pair(id, hr), std::make_pair(101u, E_FAIL));
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

TEST(ConnectionLimits, RegistrationWithoutAnAcceptThreadFailsAndLeavesNoEndpoint) {
  hv::test::TempDir runtime;
  setenv("HV_RUNTIME_DIR", runtime.path().c_str(), 1);
  BlockingFactory factory;
  DWORD cookie = 1;
  hv::rpc::FailThreadStartsForTesting(1);
  EXPECT_EQ(CoRegisterClassObject(kBlockingClass, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            E_OUTOFMEMORY);
  EXPECT_EQ(cookie, 0u);
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(runtime.path(), ec))
    EXPECT_FALSE(e.is_socket()) << e.path();
  // The same registration succeeds once threads start again.
  ASSERT_EQ(CoRegisterClassObject(kBlockingClass, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  unsetenv("HV_RUNTIME_DIR");
}

}  // namespace
