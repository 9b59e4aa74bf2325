// A real local server started from the registry and called across the
// process boundary with every kind of value, a callback, a failure and a
// kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../src/channel.h"
#include "hvclock.h"
#include "probe_fixture.h"

extern char** environ;

namespace {

using probe_test::Callback;
using probe_test::LocalServer;
using probe_test::WaitGone;

// The proxies marshal from the interfaces' descriptions: link them in.
[[gnu::used]] const void* const kDescriptions[] = {&hv::idl::lib::ProbeLib};

TEST_F(LocalServer, CarriesEveryValueKind) {
  IProbe* p = Create();
  ASSERT_NE(p, nullptr);
  BSTR joined = nullptr;
  BSTR a = SysAllocString(L"left-");
  BSTR b = SysAllocString(L"right");
  ASSERT_EQ(p->Join(a, b, &joined), S_OK);
  EXPECT_STREQ(joined, L"left-right");
  SysFreeString(joined);
  SysFreeString(a);
  SysFreeString(b);

  // A BSTR of an odd byte count with an embedded NUL survives as it is.
  VARIANT v, echo;
  VariantInit(&v);
  VariantInit(&echo);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocStringByteLen("ab\0cdefgh", 9);
  ASSERT_EQ(p->EchoVariant(v, &echo), S_OK);
  ASSERT_EQ(echo.vt, VT_BSTR);
  ASSERT_EQ(SysStringByteLen(echo.bstrVal), 9u);
  EXPECT_EQ(std::memcmp(echo.bstrVal, v.bstrVal, 9), 0);
  VariantClear(&v);
  VariantClear(&echo);

  // A raw 8-byte value under tag 14 comes back bytewise.
  v.vt = VT_DECIMAL;
  v.llVal = 0x0123456789ABCDEFLL;
  ASSERT_EQ(p->EchoVariant(v, &echo), S_OK);
  EXPECT_EQ(echo.vt, VT_DECIMAL);
  EXPECT_EQ(echo.llVal, 0x0123456789ABCDEFLL);

  // A 3-dimensional array inside a VARIANT, and a SAFEARRAY parameter.
  SAFEARRAYBOUND bounds[3] = {{2, 0}, {3, 1}, {4, -2}};
  SAFEARRAY* sa = SafeArrayCreate(VT_I4, 3, bounds);
  LONG* data = nullptr;
  SafeArrayAccessData(sa, reinterpret_cast<void**>(&data));
  for (int i = 0; i < 24; ++i) data[i] = i * 7;
  SafeArrayUnaccessData(sa);
  v.vt = VT_ARRAY | VT_I4;
  v.parray = sa;
  VariantClear(&echo);
  ASSERT_EQ(p->EchoVariant(v, &echo), S_OK);
  ASSERT_EQ(echo.vt, VT_ARRAY | VT_I4);
  EXPECT_EQ(SafeArrayGetDim(echo.parray), 3u);
  LONG lb = 0;
  SafeArrayGetLBound(echo.parray, 3, &lb);
  EXPECT_EQ(lb, -2);
  SafeArrayGetLBound(echo.parray, 2, &lb);
  EXPECT_EQ(lb, 1);
  LONG* back = static_cast<LONG*>(echo.parray->pvData);
  EXPECT_EQ(back[23], 23 * 7);
  VariantClear(&echo);
  SAFEARRAY* out = nullptr;
  ASSERT_EQ(p->EchoArray(sa, &out), S_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->rgsabound[0].cElements, sa->rgsabound[0].cElements);
  EXPECT_EQ(out->rgsabound[2].cElements, sa->rgsabound[2].cElements);
  SafeArrayDestroy(out);
  SafeArrayDestroy(sa);

  Span s{3, 9, SysAllocString(L"span")}, se{};
  ASSERT_EQ(p->EchoSpan(s, &se), S_OK);
  EXPECT_EQ(se.First, 3);
  EXPECT_EQ(se.Last, 9);
  EXPECT_STREQ(se.Label, L"span");
  SysFreeString(s.Label);
  SysFreeString(se.Label);

  DECIMAL dec{};
  dec.Lo64 = 12345;
  dec.scale = 2;
  CY cy{}, cy2{};
  cy.int64 = 41;
  double d2 = 0;
  DECIMAL dec2{};
  ASSERT_EQ(p->Numbers(1.5, 0.25f, 3, dec, cy, &d2, &dec2, &cy2), S_OK);
  EXPECT_DOUBLE_EQ(d2, 1.5 * 2 + 0.25 + 3);
  EXPECT_EQ(dec2.Lo64, 12345u);
  EXPECT_EQ(dec2.scale, 2);
  EXPECT_EQ(cy2.int64, 42);
  EXPECT_EQ(p->Release(), 0u);
}

TEST_F(LocalServer, LateBoundCallsCrossThroughTheProxy) {
  IProbe* p = Create();
  ASSERT_NE(p, nullptr);
  LPOLESTR name = const_cast<LPOLESTR>(L"Join");
  DISPID id = 0;
  ASSERT_EQ(p->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  VARIANT args[2], result;
  args[1].vt = VT_BSTR;
  args[1].bstrVal = SysAllocString(L"a");
  args[0].vt = VT_BSTR;
  args[0].bstrVal = SysAllocString(L"b");
  VariantInit(&result);
  DISPPARAMS dp{args, nullptr, 2, 0};
  ASSERT_EQ(p->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr), S_OK);
  EXPECT_STREQ(result.bstrVal, L"ab");
  VariantClear(&result);
  VariantClear(&args[0]);
  VariantClear(&args[1]);
  p->Release();
}

TEST_F(LocalServer, InterfacePointersCrossBothWays) {
  IProbe* p = Create();
  ASSERT_NE(p, nullptr);
  Callback cb;
  BSTR text = SysAllocString(L"hello");
  BSTR answer = nullptr;
  ASSERT_EQ(p->CallBack(&cb, text, &answer), S_OK);
  EXPECT_STREQ(answer, L"seen:hello");
  SysFreeString(answer);
  EXPECT_EQ(cb.refs.load(), 1u);  // the server's reference went back

  // Kept by the server: our object held remotely, and handed back as itself.
  ASSERT_EQ(p->Keep(&cb), S_OK);
  EXPECT_EQ(cb.refs.load(), 2u);
  IProbeCallback* back = nullptr;
  ASSERT_EQ(p->Kept(&back), S_OK);
  EXPECT_EQ(back, static_cast<IProbeCallback*>(&cb));
  back->Release();
  ASSERT_EQ(p->Keep(nullptr), S_OK);
  EXPECT_EQ(cb.refs.load(), 1u);
  SysFreeString(text);
  p->Release();
}

TEST_F(LocalServer, NestedCallsAreServedWhileACallWaits) {
  IProbe* p = Create();
  ASSERT_NE(p, nullptr);
  Callback cb;
  cb.nested = p;
  BSTR text = SysAllocString(L"x");
  BSTR answer = nullptr;
  ASSERT_EQ(p->CallBack(&cb, text, &answer), S_OK);
  EXPECT_STREQ(answer, L"seen:x+nested");
  SysFreeString(answer);
  SysFreeString(text);
  p->Release();
}

// Threads calling at once with frames far larger than a socket's buffer,
// both ways: requests going out while replies come in, each reply read by
// whichever thread holds the reading turn and handed to its caller.
TEST_F(LocalServer, ThreadsCallingAtOnceWithLargeFramesAllGetTheirReplies) {
  IProbe* p = Create();
  ASSERT_NE(p, nullptr);
  constexpr int kThreads = 4, kCalls = 4;
  const std::wstring half(1 << 19, L'h');  // 2 MiB a string on the wire
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::wstring mine = half + std::to_wstring(t * kCalls + i);
        BSTR a = SysAllocString(mine.c_str());
        BSTR joined = nullptr;
        if (p->Join(a, a, &joined) == S_OK && joined && mine + mine == joined) ++right;
        SysFreeString(joined);
        SysFreeString(a);
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(right.load(), kThreads * kCalls);
  p->Release();
}

TEST_F(LocalServer, DeadServerReleasesWhatItHeld) {
  IProbe* p = Create();
  ASSERT_NE(p, nullptr);
  Callback cb;
  ASSERT_EQ(p->Keep(&cb), S_OK);
  EXPECT_EQ(cb.refs.load(), 2u);
  LONG pid = 0;
  ASSERT_EQ(p->get_ProcessId(&pid), S_OK);
  kill(static_cast<pid_t>(pid), SIGKILL);
  for (int i = 0; i < 5000 && cb.refs.load() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(cb.refs.load(), 1u);
  p->Release();
}

// Calls racing the server's death, at several moments: a call that fails
// has given back every reference the server had of its argument (kept, or
// sent with the call) by the time it returns, so an object on the caller's
// stack may go at once.
TEST_F(LocalServer, CallFailingAsTheServerDiesHoldsNoReferenceToItsArguments) {
  for (int delay_ms : {0, 1, 3, 7, 15}) {
    IProbe* p = Create();
    ASSERT_NE(p, nullptr);
    LONG pid = 0;
    ASSERT_EQ(p->get_ProcessId(&pid), S_OK);
    constexpr int kThreads = 8;
    HRESULT failed[kThreads] = {};
    ULONG refs_after[kThreads] = {};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        Callback cb;
        ++started;
        for (;;) {
          HRESULT hr = p->Keep(&cb);
          if (FAILED(hr)) {
            failed[t] = hr;
            refs_after[t] = cb.refs.load();
            break;
          }
        }
      });
    while (started.load() < kThreads) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    kill(static_cast<pid_t>(pid), SIGKILL);
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_TRUE(failed[t] == HV_RPC_E_SERVER_UNAVAILABLE || failed[t] == HV_RPC_E_CALL_FAILED)
          << std::hex << failed[t];
      EXPECT_EQ(refs_after[t], 1u) << "thread " << t << ", kill after " << delay_ms << " ms";
    }
    p->Release();
    ASSERT_TRUE(WaitGone(static_cast<pid_t>(pid)));
  }
}

TEST_F(LocalServer, EventsReachASinkInThisProcess) {
  IProbe* p = Create();
  ASSERT_NE(p, nullptr);
  IConnectionPointContainer* cpc = nullptr;
  ASSERT_EQ(p->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
  IConnectionPoint* cp = nullptr;
  EXPECT_EQ(cpc->FindConnectionPoint(IID_IProbe, &cp), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IProbeCallback, &cp), S_OK);
  IID iid{};
  ASSERT_EQ(cp->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, IID_IProbeCallback);
  Callback sink;
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(&sink, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  BSTR text = SysAllocString(L"event");
  LONG sinks = 0;
  ASSERT_EQ(p->FireEvents(text, &sinks), S_OK);
  EXPECT_EQ(sinks, 1);
  EXPECT_EQ(sink.notified.load(), 1);
  ASSERT_EQ(cp->Unadvise(cookie), S_OK);
  EXPECT_EQ(cp->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(p->FireEvents(text, &sinks), S_OK);
  EXPECT_EQ(sinks, 0);
  EXPECT_EQ(sink.notified.load(), 1);
  SysFreeString(text);
  cp->Release();
  cpc->Release();
  p->Release();
  for (int i = 0; i < 5000 && sink.refs.load() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(sink.refs.load(), 1u);
}

TEST_F(LocalServer, ErrorObjectTravelsWithTheFailure) {
  IProbe* p = Create();
  ASSERT_NE(p, nullptr);
  BSTR why = SysAllocString(L"broken glass");
  EXPECT_EQ(p->Fail(why), E_FAIL);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  BSTR desc = nullptr, source = nullptr;
  GUID guid{};
  info->GetDescription(&desc);
  info->GetSource(&source);
  info->GetGUID(&guid);
  EXPECT_STREQ(desc, L"broken glass");
  EXPECT_STREQ(source, L"Probe");
  EXPECT_EQ(guid, IID_IProbe);
  SysFreeString(desc);
  SysFreeString(source);
  SysFreeString(why);
  info->Release();
  p->Release();
}

TEST_F(LocalServer, AProxyNamesTheProcessThatServesIt) {
  IProbe* p = Create();
  ASSERT_NE(p, nullptr);
  LONG pid = 0;
  ASSERT_EQ(p->get_ProcessId(&pid), S_OK);
  EXPECT_EQ(hv::rpc::ServerProcessId(p), static_cast<DWORD>(pid));
  IUnknown* identity = nullptr;
  ASSERT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(hv::rpc::ServerProcessId(identity), static_cast<DWORD>(pid));
  identity->Release();
  p->Release();
  // An object of this process, and none.
  Callback local;
  EXPECT_EQ(hv::rpc::ServerProcessId(&local), 0u);
  EXPECT_EQ(hv::rpc::ServerProcessId(nullptr), 0u);
}

TEST_F(LocalServer, KilledServerGivesRpcCodesAndRestarts) {
  IProbe* p = Create();
  ASSERT_NE(p, nullptr);
  LONG pid = 0;
  ASSERT_EQ(p->get_ProcessId(&pid), S_OK);
  HRESULT hung = S_OK;
  std::thread caller([&] { hung = p->Hang(60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(static_cast<pid_t>(pid), SIGKILL);
  caller.join();
  EXPECT_EQ(hung, HV_RPC_E_CALL_FAILED);
  LONG none = -1;
  EXPECT_EQ(p->get_ProcessId(&none), HV_RPC_E_SERVER_UNAVAILABLE);
  EXPECT_EQ(none, 0);  // an [out] is left empty by a failed call
  p->Release();
  ASSERT_TRUE(WaitGone(static_cast<pid_t>(pid)));

  IProbe* again = Create();
  ASSERT_NE(again, nullptr);
  LONG pid2 = 0;
  ASSERT_EQ(again->get_ProcessId(&pid2), S_OK);
  EXPECT_NE(pid2, pid);
  again->Release();
  // The last object released: the server ends by itself.
  EXPECT_TRUE(WaitGone(static_cast<pid_t>(pid2)));
}

// A server whose last object went withdraws its classes, refuses new
// objects until it ends, and ends a while later (or is killed): a creation
// or a lock in that window, through a class object got before it or a new
// one, waits that server out and gets its object (or lock) from a new
// server, which the class object then keeps.  A refusal of another kind
// passes through.
TEST_F(LocalServer, CreationOrLockMeetingAnEndingServerGetsANewServer) {
  RegisterAtlProbe();
  // Withdrawn 20 ms after the last object went, ended 2 s later.
  std::ofstream(runtime_.path() / "atlprobe.idle") << "20 2000";
  const struct {
    const char* name;
    bool killed;          // the server is killed rather than withdrawing
    bool held_factory;    // the class object was got before the server ended
    bool lock;            // LockServer(TRUE) meets the ending server
  } kCases[] = {
      {"withdrawn, new class object", false, false, false},
      {"withdrawn, held class object", false, true, false},
      {"killed, held class object", true, true, false},
      {"withdrawn, held class object, a lock", false, true, true},
      {"killed, held class object, a lock", true, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    IClassFactory* f = nullptr;
    ASSERT_EQ(CoGetClassObject(probe::kClsidAtlProbe, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&f)),
              S_OK);
    IPersist* obj = nullptr;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IPersist, reinterpret_cast<void**>(&obj)), S_OK);
    const pid_t first = AtlProbePid();
    ASSERT_GT(first, 0);
    IProbe* wrong = nullptr;
    EXPECT_EQ(f->CreateInstance(nullptr, IID_IProbe, reinterpret_cast<void**>(&wrong)), E_NOINTERFACE);
    EXPECT_EQ(wrong, nullptr);
    obj->Release();
    if (c.killed) {
      kill(first, SIGKILL);
      ASSERT_TRUE(WaitGone(first));
    } else {
      ASSERT_TRUE(AtlProbeWithdrawn());
    }
    if (!c.held_factory) {
      f->Release();
      ASSERT_EQ(CoGetClassObject(probe::kClsidAtlProbe, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                 reinterpret_cast<void**>(&f)),
                S_OK);
    }
    if (c.lock) {
      ASSERT_EQ(f->LockServer(TRUE), S_OK);
    }
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IPersist, reinterpret_cast<void**>(&obj)), S_OK);
    const pid_t second = AtlProbePid();
    EXPECT_NE(second, first);
    EXPECT_TRUE(probe_test::Ended(first));  // waited out, not served beside
    CLSID clsid{};
    EXPECT_EQ(obj->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, probe::kClsidAtlProbe);
    obj->Release();
    // The class object now reaches the new server without waiting again.
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IPersist, reinterpret_cast<void**>(&obj)), S_OK);
    EXPECT_EQ(AtlProbePid(), second);
    obj->Release();
    if (c.lock) {
      EXPECT_EQ(f->LockServer(FALSE), S_OK);
    }
    f->Release();
    kill(second, SIGKILL);
    ASSERT_TRUE(WaitGone(second));
  }
}

// Threads of a process that activate a class at once, meeting no server
// or the same ending one, start one new server between them and all get
// their objects from it.
TEST_F(LocalServer, ThreadsActivatingAtOnceStartOneServer) {
  RegisterAtlProbe();
  // Withdrawn 20 ms after the last object went, ended 300 ms later.
  std::ofstream(runtime_.path() / "atlprobe.idle") << "20 300";
  constexpr int kThreads = 6;
  for (bool ending : {false, true}) {
    SCOPED_TRACE(ending ? "meeting the same ending server" : "no server yet");
    std::filesystem::remove(runtime_.path() / "atlprobe.starts");
    IClassFactory* f = nullptr;
    if (ending) {
      ASSERT_NE(f = AtlProbeFactory(), nullptr);
      ASSERT_GT(IdleAtlProbe(f), 0);
    }
    const size_t before = AtlProbeStarts().size();
    std::atomic<int> ready{0};
    HRESULT results[kThreads] = {};
    IPersist* objects[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        void** out = reinterpret_cast<void**>(&objects[t]);
        results[t] = f ? f->CreateInstance(nullptr, IID_IPersist, out)
                       : CoCreateInstance(probe::kClsidAtlProbe, nullptr, CLSCTX_LOCAL_SERVER, IID_IPersist, out);
      });
    for (std::thread& th : threads) th.join();
    const std::vector<pid_t> starts = AtlProbeStarts();
    EXPECT_EQ(starts.size(), before + 1);
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(results[t], S_OK) << "thread " << t;
      if (objects[t]) objects[t]->Release();
    }
    if (f) f->Release();
    for (pid_t pid : starts) {
      kill(pid, SIGKILL);
      ASSERT_TRUE(WaitGone(pid));
    }
  }
}

// A creation through a class object on a thread of its own, begun under
// the manual clock while the class's server is ending.
struct LateCreation {
  HRESULT hr = E_FAIL;
  IPersist* obj = nullptr;
  std::atomic<bool> done{false};
  std::thread thread;
  // Whether the creation came to wait for the ending server's end.
  bool Begin(IClassFactory* f) {
    hv::SetManualClock(1000, 0);
    const size_t waiting = hv::TimedWaiterCount();
    thread = std::thread([this, f] {
      hr = f->CreateInstance(nullptr, IID_IPersist, reinterpret_cast<void**>(&obj));
      done = true;
    });
    return hv::WaitForTimedWaiters(waiting + 1, 10000);
  }
};

// An ending server that has not ended when the wait for it is over (stuck
// as it ends) does not hold its class: the creation then gets its object
// from a new server started beside it, while the old one runs on with its
// own objects.  None starts before the wait is over.  The wait runs on the
// manual clock.
TEST_F(LocalServer, AnEndingServerOutlivingTheWaitGetsANewServerBesideIt) {
  IClassFactory* f = nullptr;
  pid_t first = 0;
  ASSERT_NO_FATAL_FAILURE(EndingAtlProbe(&f, &first));

  LateCreation late;
  EXPECT_TRUE(late.Begin(f));  // waiting for the old server's end
  EXPECT_EQ(AtlProbeStarts().size(), 1u);
  hv::AdvanceManualClock(10000);
  late.thread.join();
  EXPECT_EQ(late.hr, S_OK);
  IPersist* obj = late.obj;
  ASSERT_NE(obj, nullptr);
  const std::vector<pid_t> starts = AtlProbeStarts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1], AtlProbePid());
  EXPECT_NE(starts[1], first);
  EXPECT_FALSE(probe_test::Ended(first));
  obj->Release();
  // The class object keeps the new server: no wait, no start.
  obj = nullptr;
  EXPECT_EQ(f->CreateInstance(nullptr, IID_IPersist, reinterpret_cast<void**>(&obj)), S_OK);
  hv::UseRealClock();
  EXPECT_EQ(AtlProbeStarts().size(), 2u);
  if (obj) obj->Release();
  f->Release();
  KillAtlProbes();
}

// An ending server that registers its class again while a creation waits
// for its end (a lock came in during its module's pause, so it lives on)
// serves that creation: no wait for the end it will not reach, no new
// server beside it.  The wait runs on the manual clock, which moves on
// only by one look once the class is back.
TEST_F(LocalServer, AnEndingServerServingItsClassAgainIsUsed) {
  RegisterAtlProbe();
  std::ofstream(runtime_.path() / "atlprobe.relock") << "";
  IClassFactory* f = nullptr;
  pid_t first = 0;
  ASSERT_NO_FATAL_FAILURE(EndingAtlProbe(&f, &first));

  LateCreation late;
  EXPECT_TRUE(late.Begin(f));  // waiting for the old server's end
  EXPECT_EQ(kill(first, SIGUSR1), 0);
  // Once the class is served again (the endpoint's file alone may still
  // refuse: it appears as the endpoint is bound, before it listens, and a
  // look then would wait on the standing clock).
  const std::filesystem::path relocked = runtime_.path() / "atlprobe.relocked";
  for (int i = 0; i < 5000 && !std::filesystem::exists(relocked); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(std::filesystem::exists(relocked));
  hv::AdvanceManualClock(2);  // the next look at the endpoint
  for (int i = 0; i < 5000 && !late.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const bool served_at_once = late.done;
  if (!served_at_once) hv::AdvanceManualClock(10000);  // let a refusing wait run out
  late.thread.join();
  EXPECT_TRUE(served_at_once);
  EXPECT_EQ(late.hr, S_OK);
  EXPECT_EQ(AtlProbeStarts().size(), 1u);
  if (late.obj) late.obj->Release();
  // The class object keeps that server.
  IPersist* obj = nullptr;
  EXPECT_EQ(f->CreateInstance(nullptr, IID_IPersist, reinterpret_cast<void**>(&obj)), S_OK);
  hv::UseRealClock();
  EXPECT_EQ(AtlProbeStarts().size(), 1u);
  EXPECT_EQ(AtlProbePid(), first);
  if (obj) obj->Release();
  f->Release();
  KillAtlProbes();
}

// A thread that waits for its turn to activate a class while another's
// activation fails (here: the server started never registers its class,
// and the wait for it to come up runs out on the manual clock) takes that
// answer at once rather than start and wait for a server all over again.
TEST_F(LocalServer, ThreadsWaitingForAFailedActivationTakeItsAnswer) {
  RegisterAtlProbe();
  std::ofstream(runtime_.path() / "atlprobe.silent") << "";
  hv::SetManualClock(1000, 0);
  HRESULT results[2] = {S_OK, S_OK};
  IPersist* objects[2] = {};
  std::atomic<bool> second_done{false};
  auto create = [&](int t) {
    results[t] = CoCreateInstance(probe::kClsidAtlProbe, nullptr, CLSCTX_LOCAL_SERVER, IID_IPersist,
                                  reinterpret_cast<void**>(&objects[t]));
  };
  std::thread one([&] { create(0); });
  for (int i = 0; i < 5000 && AtlProbeStarts().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(AtlProbeStarts().size(), 1u);  // the first waits for its server to come up
  std::thread two([&] {
    create(1);
    second_done = true;
  });
  for (int i = 0; i < 10000 && hv::rpc::ActivationsWaitingForTesting() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(hv::rpc::ActivationsWaitingForTesting(), 1u);  // the second waits for its turn
  hv::AdvanceManualClock(30000);
  one.join();
  // Should the second start a server of its own, its wait is let run out.
  bool started_again = false;
  for (int i = 0; i < 10000 && !second_done; ++i) {
    if (AtlProbeStarts().size() > 1) {
      started_again = true;
      hv::AdvanceManualClock(30000);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  two.join();
  hv::UseRealClock();
  EXPECT_FALSE(started_again);
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(results[t], CO_E_SERVER_EXEC_FAILURE) << "thread " << t;
    if (objects[t]) objects[t]->Release();
  }
  KillAtlProbes();
}

// An ending server whose process cannot be opened for its end to be
// watched (the client is out of descriptors at that moment) is still
// looked for by its id: while it runs, no second server starts beside it
// before the wait is over; after, one does, as for any ending server that
// outlives the wait.
TEST_F(LocalServer, AnEndingServerThatCannotBeOpenedIsStillWaitedOut) {
  RegisterAtlProbe();
  // Withdrawn 20 ms after the last object went, ended a minute later.
  std::ofstream(runtime_.path() / "atlprobe.idle") << "20 60000";
  IClassFactory* f = AtlProbeFactory();
  ASSERT_NE(f, nullptr);
  std::promise<pid_t> idle;
  std::promise<void> clock_set;
  std::vector<int> filler;  // descriptors taken up while the creation begins
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  auto release = [&] {
    for (int fd : filler) close(fd);
    filler.clear();
    setrlimit(RLIMIT_NOFILE, &limit);
  };
  HRESULT late = E_FAIL;
  IPersist* obj = nullptr;
  // The creation's thread makes its first call before the descriptors run
  // out (the call's wait object is the thread's own, made then).
  std::thread creating([&] {
    idle.set_value(IdleAtlProbe(f));
    clock_set.get_future().wait();
    int top = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      top = std::max(top, std::atoi(e.path().filename().c_str()));
    rlimit low = limit;
    low.rlim_cur = static_cast<rlim_t>(top) + 1;
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = eventfd(0, EFD_CLOEXEC)) >= 0;) filler.push_back(fd);
    late = f->CreateInstance(nullptr, IID_IPersist, reinterpret_cast<void**>(&obj));
  });
  const pid_t first = idle.get_future().get();
  ASSERT_GT(first, 0);
  hv::SetManualClock(1000, 0);
  const size_t waiting = hv::TimedWaiterCount();
  clock_set.set_value();
  const bool waited = hv::WaitForTimedWaiters(waiting + 1, 10000);  // waiting for the old server's end
  release();
  EXPECT_TRUE(waited);
  EXPECT_EQ(AtlProbeStarts().size(), 1u);
  hv::AdvanceManualClock(10000);
  creating.join();
  hv::UseRealClock();
  EXPECT_EQ(late, S_OK);
  if (obj) obj->Release();
  EXPECT_EQ(AtlProbeStarts().size(), 2u);
  EXPECT_NE(AtlProbePid(), first);
  EXPECT_FALSE(probe_test::Ended(first));
  f->Release();
  KillAtlProbes();
}

// A live server's own refusal, whatever its code (one a call through it
// to another server brought back among them), is the caller's answer: the
// server is neither dropped nor waited out, and none starts beside it.
TEST_F(LocalServer, ARefusalFromALiveServerPassesThrough) {
  RegisterAtlProbe();
  const HRESULT kRefusals[] = {E_OUTOFMEMORY, HV_RPC_E_CALL_FAILED, HV_RPC_E_SERVER_UNAVAILABLE};
  IClassFactory* f = nullptr;
  ASSERT_EQ(CoGetClassObject(probe::kClsidAtlProbe, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&f)),
            S_OK);
  IPersist* held = nullptr;  // keeps the server running
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IPersist, reinterpret_cast<void**>(&held)), S_OK);
  const pid_t server = AtlProbePid();
  ASSERT_GT(server, 0);
  for (HRESULT refusal : kRefusals) {
    SCOPED_TRACE(refusal);
    {
      std::ofstream(runtime_.path() / "atlprobe.refuse") << std::hex << static_cast<unsigned long>(refusal);
    }
    IPersist* obj = nullptr;
    EXPECT_EQ(f->CreateInstance(nullptr, IID_IPersist, reinterpret_cast<void**>(&obj)), refusal);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(AtlProbePid(), server);
  }
  std::filesystem::remove(runtime_.path() / "atlprobe.refuse");
  IPersist* obj = nullptr;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IPersist, reinterpret_cast<void**>(&obj)), S_OK);
  EXPECT_EQ(AtlProbePid(), server);
  obj->Release();
  held->Release();
  f->Release();
  if (AtlProbePid() != server) kill(AtlProbePid(), SIGKILL);
  kill(server, SIGKILL);
  ASSERT_TRUE(WaitGone(server));
}

TEST_F(LocalServer, SupervisionAbandonsAHungCall) {
  IProbe* p = Create();
  ASSERT_NE(p, nullptr);
  LONG pid = 0;
  ASSERT_EQ(p->get_ProcessId(&pid), S_OK);
  HRESULT hung = S_OK;
  std::atomic<DWORD> tid{0};
  std::thread caller([&] {
    tid = GetCurrentThreadId();
    hung = p->Hang(60000);
  });
  while (!tid) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  hv::rpc::CancelCallsOfThread(tid);
  caller.join();
  EXPECT_EQ(hung, RPC_E_CALL_CANCELED);
  kill(static_cast<pid_t>(pid), SIGKILL);
  p->Release();
}

TEST_F(LocalServer, UnregServerRemovesTheClass) {
  std::string cmd = std::string(HV_PROBE_SERVER) + " /UnregServer";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  IProbe* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_LOCAL_SERVER, IID_IProbe, reinterpret_cast<void**>(&p)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
}

}  // namespace

namespace {

TEST_F(LocalServer, RunningObjectTable) {
  // In this process: the registered object itself.
  Callback local;
  DWORD cookie = 0;
  ASSERT_EQ(RegisterActiveObject(&local, CLSID_Probe, ACTIVEOBJECT_STRONG, &cookie), S_OK);
  IUnknown* found = nullptr;
  ASSERT_EQ(GetActiveObject(CLSID_Probe, nullptr, &found), S_OK);
  EXPECT_EQ(found, static_cast<IUnknown*>(&local));
  found->Release();
  ASSERT_EQ(RevokeActiveObject(cookie, nullptr), S_OK);
  EXPECT_EQ(RevokeActiveObject(cookie, nullptr), E_INVALIDARG);
  EXPECT_EQ(local.refs.load(), 1u);
  EXPECT_EQ(GetActiveObject(CLSID_Probe, nullptr, &found), MK_E_UNAVAILABLE);
  EXPECT_EQ(found, nullptr);

  // Registered by another program of the user.
  pid_t pid = 0;
  std::string program = HV_PROBE_SERVER;
  char arg[] = "-Active";
  char* argv[] = {program.data(), arg, nullptr};
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  for (int i = 0; i < 5000 && GetActiveObject(CLSID_Probe, nullptr, &found) != S_OK; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_NE(found, nullptr);
  IProbe* p = nullptr;
  ASSERT_EQ(found->QueryInterface(IID_IProbe, reinterpret_cast<void**>(&p)), S_OK);
  found->Release();
  LONG remote = 0;
  ASSERT_EQ(p->get_ProcessId(&remote), S_OK);
  EXPECT_EQ(remote, static_cast<LONG>(pid));
  p->Release();
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(GetActiveObject(CLSID_Probe, nullptr, &found), MK_E_UNAVAILABLE);
}

}  // namespace

namespace {

// A server that outlives its test (or whoever made its runtime directory)
// revokes its class object and its running object after the directory is
// gone: the endpoints go, and the directory is not made again.
TEST_F(LocalServer, RevokingAfterTheRuntimeDirectoryWentMakesItNoMore) {
  hv::test::TempDir gone("hv-gone");
  const std::filesystem::path dir = gone.path() / "runtime";
  std::filesystem::create_directory(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  setenv("HV_RUNTIME_DIR", dir.c_str(), 1);
  Callback classObject, active;
  DWORD classCookie = 0, activeCookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_Probe, &classObject, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &classCookie),
            S_OK);
  ASSERT_EQ(RegisterActiveObject(&active, CLSID_Probe, ACTIVEOBJECT_STRONG, &activeCookie), S_OK);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(CoRevokeClassObject(classCookie), S_OK);
  EXPECT_EQ(RevokeActiveObject(activeCookie, nullptr), S_OK);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(classObject.refs.load(), 1u);
  EXPECT_EQ(active.refs.load(), 1u);
}

}  // namespace
