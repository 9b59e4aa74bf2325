// Races between threads over one connection: the last release of a proxy
// against a new import of the same object, a callback still running when
// the call that caused it fails, and a release being sent while the
// connection ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../src/channel.h"
#include "probe_fixture.h"
#include "server/probe.h"
#include "socket_pair.h"

namespace {

using hv::rpc::Connection;
using Clock = std::chrono::steady_clock;
using probe_test::Pair;

// Reads frames from a raw peer until it ends; the counts of the releases.
uint64_t ReleasedUntilEnd(int fd) {
  uint64_t released = 0;
  for (;;) {
    uint8_t header[12];
    if (recv(fd, header, 12, MSG_WAITALL) != 12) return released;
    uint32_t size;
    std::memcpy(&size, header, 4);
    std::vector<uint8_t> body(size);
    if (size && recv(fd, body.data(), size, MSG_WAITALL) != static_cast<ssize_t>(size)) return released;
    if (header[4] == hv::rpc::kRelease && size == 12) {
      uint32_t count;
      std::memcpy(&count, body.data() + 8, 4);
      released += count;
    }
  }
}

// The last release of a proxy races imports of the same object on other
// threads (each import finds the proxy in the table and adds a reference):
// the proxy is freed once, never handed out freed, and the peer gets back
// exactly the references it gave.
TEST(ReferenceRace, LastReleaseAgainstNewImportsOfTheSameObject) {
  Pair s;
  std::shared_ptr<Connection> conn = Connection::Start(s.theirs);
  ASSERT_NE(conn, nullptr);
  uint64_t released = 0;
  std::thread peer([&] { released = ReleasedUntilEnd(s.ours); });

  constexpr int kThreads = 4, kRounds = 400;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        IUnknown* p = nullptr;
        if (conn->ImportRef(1, IID_IUnknown, hv::rpc::kFormVtable, &p) != S_OK || !p) {
          ++failures;
          continue;
        }
        // A second reference through AddRef, so that both paths of
        // Release run.
        p->AddRef();
        p->Release();
        p->Release();
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  ::shutdown(s.theirs, SHUT_WR);  // the peer reads to the end of what was sent
  peer.join();
  EXPECT_EQ(released, static_cast<uint64_t>(kThreads) * kRounds);
}

// A callback of this process that cuts the connection, then runs on for a
// while, noting whether the call that caused it returned meanwhile.
class CuttingCallback final : public probe_test::StackDispatch<IProbeCallback> {
 public:
  CuttingCallback() : StackDispatch(IID_IProbeCallback) {}
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  HRESULT Notify(BSTR, BSTR* answer) override {
    running = true;
    ::shutdown(cut_fd, SHUT_RDWR);
    for (auto end = Clock::now() + std::chrono::milliseconds(2); Clock::now() < end && !caller_returned;)
      std::this_thread::yield();
    if (caller_returned) outlived = true;
    running = false;
    *answer = SysAllocString(L"late");
    return S_OK;
  }
  int cut_fd = -1;
  std::atomic<bool> running{false}, caller_returned{false}, outlived{false};
};

// The caller may free what it passed once a failed call returns: no
// callback the call caused still runs on it by then.
TEST(ReferenceRace, CallbackDoesNotOutliveTheFailedCallThatCausedIt) {
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    Pair s;
    int cut = s.ours;
    std::shared_ptr<Connection> client = Connection::Start(std::exchange(s.ours, -1));
    std::shared_ptr<Connection> server = Connection::Start(s.theirs);
    ASSERT_TRUE(client && server);
    IProbe* object = new probe::Probe;
    hv::rpc::Writer w;
    ASSERT_EQ(server->WriteRef(w, object, IID_IProbe), S_OK);
    object->Release();
    hv::rpc::Reader r(w.bytes().data(), w.bytes().size());
    IUnknown* remote = nullptr;
    ASSERT_EQ(client->ReadRef(r, IID_IProbe, &remote), S_OK);

    CuttingCallback cb;
    cb.cut_fd = cut;
    BSTR text = SysAllocString(L"ping");
    BSTR answer = nullptr;
    HRESULT hr = static_cast<IProbe*>(remote)->CallBack(&cb, text, &answer);
    cb.caller_returned = true;
    EXPECT_EQ(hr, HV_RPC_E_CALL_FAILED);
    EXPECT_EQ(answer, nullptr);
    EXPECT_FALSE(cb.running.load());
    EXPECT_FALSE(cb.outlived.load());
    // What the peer held of it went back with the connection's end.
    EXPECT_EQ(cb.refs.load(), 1u);
    SysFreeString(text);
    remote->Release();
    if (HasFailure()) break;
  }
}

// Whether thread `tid` of this process is blocked in a send.
bool InSend(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string nr;
  return f >> nr && (nr == "44" || nr == "46");  // sendto, sendmsg
}

// A release that cannot go out (the peer reads nothing) while the
// connection ends (the peer sends a frame it cannot have sent): the end
// does not wait for the send, and the send gives up.
TEST(ReferenceRace, ReleaseBlockedInSendWhileTheConnectionEnds) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Pair s;
    std::shared_ptr<Connection> conn = Connection::Start(s.theirs);
    ASSERT_NE(conn, nullptr);
    IUnknown* remote = nullptr;
    ASSERT_EQ(conn->ImportRef(1, IID_IUnknown, hv::rpc::kFormVtable, &remote), S_OK);
    // The connection's socket holds as much as it takes: the next frame
    // out waits for the peer.
    std::vector<uint8_t> junk(4096);
    while (send(s.theirs, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    // Detached: a release that never returns must not hang the test.
    auto tid = std::make_shared<std::atomic<pid_t>>(0);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([remote, tid, done] {
      *tid = gettid();
      remote->Release();
      *done = true;
    }).detach();
    auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end && !*done && !(*tid && InSend(*tid))) std::this_thread::yield();
    ASSERT_FALSE(*done) << "the release was sent at once";
    uint8_t bad[12] = {0, 0, 0, 0, hv::rpc::kCall, 1, 0, 0};  // a reserved byte set
    ASSERT_EQ(send(s.ours, bad, sizeof bad, MSG_NOSIGNAL), 12);
    while (Clock::now() < end && !(*done && conn->dead())) std::this_thread::yield();
    ASSERT_TRUE(*done) << "the release still waits";
    EXPECT_TRUE(conn->dead());
  }
}

}  // namespace
