// A proxy's entries when memory runs out at any allocation of a call: the
// caller gets E_OUTOFMEMORY (the process goes on, nothing is left half
// made), and an unwinder started inside a call walks through the entries
// into the caller.  This program replaces operator new to fail on demand.
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>

#include "../src/channel.h"
#include "oleauto.h"
#include "rpcprobe.h"

namespace {

[[gnu::used]] const void* const kDescriptions[] = {&hv::idl::lib::ProbeLib};

// Allocations of this thread until the one that fails (-1: none fails).
thread_local long t_fail_in = -1;
thread_local bool t_in_hook = false;
thread_local void* t_trace[64];
thread_local int t_trace_depth = 0;

void* Allocate(size_t n) {
  if (!t_in_hook && t_fail_in >= 0 && t_fail_in-- == 0) {
    t_in_hook = true;
    t_trace_depth = backtrace(t_trace, 64);
    t_in_hook = false;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using hv::rpc::Connection;

// Proxies on a connection whose peer has gone: a call that gets as far as
// sending fails with RPC_S_SERVER_UNAVAILABLE.
class DeadPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    conn_ = Connection::Start(fds[0]);
    ASSERT_NE(conn_, nullptr);
    ::close(fds[1]);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !conn_->dead() && std::chrono::steady_clock::now() < end;)
      std::this_thread::yield();
    ASSERT_TRUE(conn_->dead());
  }

  std::shared_ptr<Connection> conn_;
};

TEST_F(DeadPeer, EveryAllocationFailureOfACallIsOutOfMemory) {
  IUnknown* vtable = nullptr;
  IUnknown* dispatch = nullptr;
  ASSERT_EQ(conn_->ImportRef(1, IID_IProbe, hv::rpc::kFormVtable, &vtable), S_OK);
  ASSERT_EQ(conn_->ImportRef(2, IID_IDispatch, hv::rpc::kFormDispatch, &dispatch), S_OK);
  BSTR a = SysAllocString(L"first argument");
  BSTR b = SysAllocString(L"second argument");
  VARIANT args[2];
  args[0].vt = args[1].vt = VT_BSTR;
  args[0].bstrVal = a;
  args[1].bstrVal = b;
  DISPPARAMS params{args, nullptr, 2, 0};

  struct Entry {
    const char* name;
    std::function<HRESULT()> call;
  };
  BSTR joined = nullptr;
  IUnknown* queried = nullptr;
  VARIANT result;
  VariantInit(&result);
  const Entry entries[] = {
      {"member", [&] { return static_cast<IProbe*>(vtable)->Join(a, b, &joined); }},
      {"QueryInterface",
       [&] { return vtable->QueryInterface(IID_IProbeCallback, reinterpret_cast<void**>(&queried)); }},
      {"Invoke",
       [&] {
         return static_cast<IDispatch*>(dispatch)->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr,
                                                          nullptr);
       }},
  };
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    long failing = 0;
    for (;; ++failing) {
      t_fail_in = failing;
      HRESULT hr = e.call();
      bool failed_allocation = t_fail_in < 0;
      t_fail_in = -1;
      EXPECT_EQ(joined, nullptr);
      EXPECT_EQ(queried, nullptr);
      EXPECT_EQ(result.vt, VT_EMPTY);
      if (!failed_allocation) {
        EXPECT_EQ(hr, HV_RPC_E_SERVER_UNAVAILABLE);
        break;
      }
      ASSERT_EQ(hr, E_OUTOFMEMORY) << "allocation " << failing;
    }
    EXPECT_GT(failing, 0);
  }
  SysFreeString(a);
  SysFreeString(b);
  vtable->Release();
  dispatch->Release();
}

// Where the return address `pc` lies: the object file it belongs to.
const void* ObjectOf(void* pc) {
  Dl_info info{};
  return dladdr(pc, &info) ? info.dli_fbase : nullptr;
}

// The entry of vtable slot `slot` of interface pointer `p`.
const void* EntryOf(IUnknown* p, int slot) { return (*reinterpret_cast<const void* const* const*>(p))[slot]; }

TEST_F(DeadPeer, UnwindingFromInsideACallReachesTheCaller) {
  IUnknown* vtable = nullptr;
  ASSERT_EQ(conn_->ImportRef(1, IID_IProbe, hv::rpc::kFormVtable, &vtable), S_OK);
  void* warm[4];
  backtrace(warm, 4);  // loads the unwinder before allocations fail
  BSTR joined = nullptr;
  t_fail_in = 0;
  EXPECT_EQ(static_cast<IProbe*>(vtable)->Join(nullptr, nullptr, &joined), E_OUTOFMEMORY);
  t_fail_in = -1;
  // The trace runs from this program's operator new through the layer's
  // library (the handler, the entries) back into this program (this test).
  const void* self = ObjectOf(reinterpret_cast<void*>(&ObjectOf));
  const void* layer = ObjectOf(const_cast<void*>(EntryOf(vtable, 7)));  // Join
  int in_layer = -1, back_here = -1;
  for (int i = 1; i < t_trace_depth; ++i) {
    if (in_layer < 0 && ObjectOf(t_trace[i]) == layer) in_layer = i;
    if (in_layer >= 0 && ObjectOf(t_trace[i]) == self) {
      back_here = i;
      break;
    }
  }
  EXPECT_GE(in_layer, 0);
  EXPECT_GT(back_here, in_layer);
  vtable->Release();
}

}  // namespace
