// IDispatch across processes against the real test server: events to
// dispatch-only sinks, late-bound calls on a dispatch-only object, and
// references handed on to a third process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "probe_fixture.h"
#include "server/probe.h"

extern char** environ;

namespace {

using probe_test::LocalServer;
using probe_test::StackDispatch;
using probe_test::WaitGone;

std::wstring Text(const VARIANT& v) {
  VARIANT s;
  VariantInit(&s);
  if (FAILED(VariantChangeType(&s, &v, 0, VT_BSTR))) return L"vt " + std::to_wstring(v.vt);
  std::wstring t = s.bstrVal ? s.bstrVal : L"";
  VariantClear(&s);
  return t;
}

// A sink that is IDispatch only: the events interface is answered with
// its IDispatch.  It tells what it saw, changes what is passed by
// reference and refuses event 4 with an exception.
class DispatchSink final : public StackDispatch<IDispatch> {
 public:
  explicit DispatchSink(const IID& events) : StackDispatch(events) {}
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO* excep, UINT*) override {
    std::wstring seen;
    VARIANTARG* a = p->rgvarg;
    if (id == 1 && p->cArgs == 2 && !p->cNamedArgs) {
      seen = L"Said:" + Text(a[1]) + L":" + Text(a[0]);
    } else if (id == 2) {
      seen = L"Named:";
      for (UINT j = 0; j < p->cNamedArgs; ++j)
        seen += (j ? L"," : L"") + std::to_wstring(p->rgdispidNamedArgs[j]) + L"=" + Text(a[j]);
    } else if (id == 3 && p->cArgs == 3 && a[2].vt == (VT_BYREF | VT_I4) && a[1].vt == (VT_BYREF | VT_BSTR) &&
               a[0].vt == (VT_BYREF | VT_VARIANT)) {
      seen = L"Changed:" + std::to_wstring(*a[2].plVal) + L":" + *a[1].pbstrVal + L":" + Text(*a[0].pvarVal);
      *a[2].plVal *= 10;
      SysFreeString(*a[1].pbstrVal);
      *a[1].pbstrVal = SysAllocString(L"out");
      VariantClear(a[0].pvarVal);
      a[0].pvarVal->vt = VT_BSTR;
      a[0].pvarVal->bstrVal = SysAllocString(L"changed");
    } else if (id == 4 && excep) {
      seen = L"Refused";
      std::memset(excep, 0, sizeof *excep);
      excep->bstrSource = SysAllocString(L"sink");
      excep->scode = static_cast<SCODE>(0x80040201);
      excep->pfnDeferredFillIn = [](EXCEPINFO* e) -> HRESULT {
        e->bstrDescription = SysAllocString(L"refused by the sink");
        return S_OK;
      };
      Record(seen);
      return DISP_E_EXCEPTION;
    } else {
      seen = L"unexpected " + std::to_wstring(id);
    }
    Record(seen);
    return S_OK;
  }
  std::wstring Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  // Called on the thread of the request; read by the test's.
  void Record(const std::wstring& s) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_ = s;
  }
  std::mutex mu_;
  std::wstring seen_;
};

void WaitRefs(const std::atomic<ULONG>& refs, ULONG want) {
  for (int i = 0; i < 5000 && refs.load() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(LocalServer, DispatchOnlySinksReceiveEvents) {
  IProbe* p = Create();
  ASSERT_NE(p, nullptr);
  IConnectionPointContainer* cpc = nullptr;
  ASSERT_EQ(p->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
  // One sink of the described dispinterface, one of events no library
  // describes (both processes know only the IID).
  DispatchSink described(IID__IProbeEvents), undescribed(probe::kUndescribedEventsIid);
  IConnectionPoint* points[2] = {};
  DWORD cookies[2] = {};
  DispatchSink* sinks[2] = {&described, &undescribed};
  const IID* iids[2] = {&IID__IProbeEvents, &probe::kUndescribedEventsIid};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(cpc->FindConnectionPoint(*iids[i], &points[i]), S_OK);
    ASSERT_EQ(points[i]->Advise(sinks[i], &cookies[i]), S_OK);
  }

  struct Case {
    LONG kind;
    const wchar_t* seen;    // by each sink
    const wchar_t* report;  // by the source, for each sink
  };
  const Case cases[] = {
      {probe::kEventPositional, L"Said:event:3", L"0x00000000"},
      {probe::kEventNamed, L"Named:1=second,0=7", L"0x00000000"},
      {probe::kEventByRef, L"Changed:5:in:1", L"0x00000000 number=50 text=out any=changed"},
      // The sink's deferred fill-in ran in the sink's process.
      {probe::kEventException, L"Refused",
       L"0x80020009 scode=0x80040201 source=sink description=refused by the sink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    BSTR report = nullptr;
    ASSERT_EQ(p->FireDispatchEvents(c.kind, &report), S_OK);
    EXPECT_EQ(std::wstring(report), std::wstring(c.report) + L";" + c.report);
    SysFreeString(report);
    EXPECT_EQ(described.Seen(), c.seen);
    EXPECT_EQ(undescribed.Seen(), c.seen);
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(points[i]->Unadvise(cookies[i]), S_OK);
    points[i]->Release();
  }
  cpc->Release();
  p->Release();
  WaitRefs(described.refs, 1);
  WaitRefs(undescribed.refs, 1);
  EXPECT_EQ(described.refs.load(), 1u);
  EXPECT_EQ(undescribed.refs.load(), 1u);
}

VARIANT I4(LONG v) {
  VARIANT r;
  r.vt = VT_I4;
  r.lVal = v;
  return r;
}

VARIANT Str(const wchar_t* s) {
  VARIANT r;
  r.vt = VT_BSTR;
  r.bstrVal = SysAllocString(s);
  return r;
}

TEST_F(LocalServer, LateBoundCallsOnADispatchOnlyObject) {
  IProbe* p = Create();
  ASSERT_NE(p, nullptr);
  LONG pid = 0;
  ASSERT_EQ(p->get_ProcessId(&pid), S_OK);
  IDispatch* calc = nullptr;
  ASSERT_EQ(p->Automation(&calc), S_OK);
  ASSERT_NE(calc, nullptr);
  UINT infos = 9;
  EXPECT_EQ(calc->GetTypeInfoCount(&infos), S_OK);
  EXPECT_EQ(infos, 0u);
  IProbe* not_there = nullptr;
  EXPECT_EQ(calc->QueryInterface(IID_IProbe, reinterpret_cast<void**>(&not_there)), E_NOINTERFACE);

  // The partial result crosses with DISP_E_UNKNOWNNAME.
  LPOLESTR names[3] = {const_cast<LPOLESTR>(L"subtract"), const_cast<LPOLESTR>(L"B"),
                       const_cast<LPOLESTR>(L"nothing")};
  DISPID ids[3] = {};
  EXPECT_EQ(calc->GetIDsOfNames(IID_NULL, names, 3, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], DISPID_UNKNOWN);

  struct Case {
    const char* what;
    DISPID id;
    std::vector<VARIANT> args;  // rgvarg order: last argument first
    std::vector<DISPID> named;
    HRESULT hr;
    LONG result;  // VT_I4 on success
    UINT argerr;  // on DISP_E_TYPEMISMATCH
  };
  Case cases[] = {
      {"positional, last first", 1, {I4(3), I4(10)}, {}, S_OK, 7, 0},
      {"named, in any order", 1, {I4(10), I4(3)}, {0, 1}, S_OK, 7, 0},
      {"too few arguments", 1, {I4(3)}, {}, DISP_E_BADPARAMCOUNT, 0, 0},
      {"an argument of the wrong type", 1, {I4(3), Str(L"ten")}, {}, DISP_E_TYPEMISMATCH, 0, 1},
      {"no such member", 99, {}, {}, DISP_E_MEMBERNOTFOUND, 0, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    DISPPARAMS dp{c.args.data(), c.named.empty() ? nullptr : c.named.data(), static_cast<UINT>(c.args.size()),
                  static_cast<UINT>(c.named.size())};
    VARIANT result;
    VariantInit(&result);
    UINT argerr = 99;
    EXPECT_EQ(calc->Invoke(c.id, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, &argerr), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(result.vt, VT_I4);
      EXPECT_EQ(result.lVal, c.result);
    }
    if (c.hr == DISP_E_TYPEMISMATCH) {
      EXPECT_EQ(argerr, c.argerr);
    }
    VariantClear(&result);
    for (VARIANT& v : c.args) VariantClear(&v);
  }

  // A property put names its value DISPID_PROPERTYPUT.
  VARIANT value = Str(L"abacus");
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS put_params{&value, &put, 1, 1};
  EXPECT_EQ(calc->Invoke(2, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put_params, nullptr, nullptr, nullptr), S_OK);
  VariantClear(&value);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT name;
  VariantInit(&name);
  EXPECT_EQ(calc->Invoke(2, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &name, nullptr, nullptr), S_OK);
  EXPECT_EQ(Text(name), L"abacus");
  VariantClear(&name);

  // The exception's description comes from a fill-in run in the server.
  EXCEPINFO ex;
  std::memset(&ex, 0, sizeof ex);
  EXPECT_EQ(calc->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, &ex, nullptr), DISP_E_EXCEPTION);
  EXPECT_EQ(ex.scode, static_cast<SCODE>(0x80040123));
  EXPECT_STREQ(ex.bstrSource, L"Calculator");
  EXPECT_STREQ(ex.bstrDescription, L"filled in later");
  EXPECT_EQ(ex.pfnDeferredFillIn, nullptr);
  SysFreeString(ex.bstrSource);
  SysFreeString(ex.bstrDescription);

  // By-reference arguments come back into the caller's storage.
  LONG number = 21;
  BSTR text = SysAllocString(L"ab");
  VARIANTARG ref;
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &number;
  DISPPARAMS ref_params{&ref, nullptr, 1, 0};
  EXPECT_EQ(calc->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &ref_params, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(number, 42);
  ref.vt = VT_BYREF | VT_BSTR;
  ref.pbstrVal = &text;
  EXPECT_EQ(calc->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &ref_params, nullptr, nullptr, nullptr), S_OK);
  EXPECT_STREQ(text, L"abab");
  SysFreeString(text);

  // An object of this process inside a VARIANT crosses as a reference and
  // is called back from the server.
  auto* local = new probe::Calculator(false);
  VARIANTARG call_args[3] = {I4(4), I4(9), {}};
  call_args[2].vt = VT_DISPATCH;
  call_args[2].pdispVal = local;
  DISPPARAMS call_params{call_args, nullptr, 3, 0};
  VARIANT diff;
  VariantInit(&diff);
  EXPECT_EQ(calc->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &call_params, &diff, nullptr, nullptr), S_OK);
  EXPECT_EQ(diff.lVal, 5);
  WaitRefs(local->refs, 1);
  EXPECT_EQ(local->refs.load(), 1u);
  local->Release();

  // The calculator keeps the server running until it is released too.
  p->Release();
  EXPECT_EQ(calc->Invoke(2, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &name, nullptr, nullptr), S_OK);
  VariantClear(&name);
  calc->Release();
  EXPECT_TRUE(WaitGone(static_cast<pid_t>(pid)));
}

// Three processes: this one (C), a server holding a Probe as its running
// object (B), and the class's local server (A), reached only through B.
class ThirdProcess : public LocalServer {
 protected:
  IProbe* StartMiddle() {
    std::string program = HV_PROBE_SERVER;
    char arg[] = "-Active";
    char* argv[] = {program.data(), arg, nullptr};
    if (posix_spawn(&middle_pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) return nullptr;
    IUnknown* found = nullptr;
    for (int i = 0; i < 5000 && GetActiveObject(CLSID_Probe, nullptr, &found) != S_OK; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!found) return nullptr;
    IProbe* p = nullptr;
    found->QueryInterface(IID_IProbe, reinterpret_cast<void**>(&p));
    found->Release();
    return p;
  }
  // A Probe of the origin, as the middle hands it on; *origin its process.
  IProbe* Forwarded(IProbe* middle, LONG* origin) {
    IProbe* forwarded = nullptr;
    EXPECT_EQ(middle->CreatePeer(&forwarded), S_OK);
    if (forwarded) {
      EXPECT_EQ(forwarded->get_ProcessId(origin), S_OK);
    }
    return forwarded;
  }
  void StopMiddle() {
    if (middle_pid_ <= 0) return;
    kill(middle_pid_, SIGKILL);
    int status = 0;
    waitpid(middle_pid_, &status, 0);
    middle_pid_ = 0;
  }
  void TearDown() override {
    StopMiddle();
    LocalServer::TearDown();
  }
  pid_t middle_pid_ = 0;
};

TEST_F(ThirdProcess, AReferenceHandedOnReachesItsObject) {
  IProbe* middle = StartMiddle();
  ASSERT_NE(middle, nullptr);
  LONG origin = 0;
  IProbe* forwarded = Forwarded(middle, &origin);
  ASSERT_NE(forwarded, nullptr);
  EXPECT_NE(origin, static_cast<LONG>(middle_pid_));
  EXPECT_NE(origin, static_cast<LONG>(getpid()));

  // Late-bound through the middle as well.
  IDispatch* late = nullptr;
  ASSERT_EQ(forwarded->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&late)), S_OK);
  LPOLESTR name = const_cast<LPOLESTR>(L"ProcessId");
  DISPID id = 0;
  ASSERT_EQ(late->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT pid;
  VariantInit(&pid);
  ASSERT_EQ(late->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &pid, nullptr, nullptr), S_OK);
  EXPECT_EQ(pid.vt, VT_I4);
  EXPECT_EQ(pid.lVal, origin);

  // Passed back, the middle gets its own reference (not one through us),
  // and we get ours again.
  VARIANT_BOOL same = VARIANT_FALSE;
  ASSERT_EQ(middle->IsPeer(forwarded, &same), S_OK);
  EXPECT_EQ(same, VARIANT_TRUE);
  VARIANT v, echo;
  v.vt = VT_UNKNOWN;
  v.punkVal = forwarded;
  VariantInit(&echo);
  ASSERT_EQ(middle->EchoVariant(v, &echo), S_OK);
  IUnknown* mine = nullptr;
  IUnknown* back = nullptr;
  forwarded->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&mine));
  ASSERT_EQ(echo.vt, VT_UNKNOWN);
  echo.punkVal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back));
  EXPECT_EQ(back, mine);
  back->Release();
  mine->Release();
  VariantClear(&echo);

  // Released here, the middle lets go and the origin's last object ends.
  late->Release();
  forwarded->Release();
  EXPECT_TRUE(WaitGone(static_cast<pid_t>(origin)));
  LONG alive = 0;
  EXPECT_EQ(middle->get_ProcessId(&alive), S_OK);
  middle->Release();
}

bool IsRpcFailure(HRESULT hr) { return hr == HV_RPC_E_SERVER_UNAVAILABLE || hr == HV_RPC_E_CALL_FAILED; }

TEST_F(ThirdProcess, CallsFailWhenEitherProcessDies) {
  for (bool origin_dies : {true, false}) {
    SCOPED_TRACE(origin_dies ? "the origin dies" : "the middle dies");
    IProbe* middle = StartMiddle();
    ASSERT_NE(middle, nullptr);
    LONG origin = 0;
    IProbe* forwarded = Forwarded(middle, &origin);
    ASSERT_NE(forwarded, nullptr);
    if (origin_dies) {
      kill(static_cast<pid_t>(origin), SIGKILL);
    } else {
      StopMiddle();
    }
    for (int call = 0; call < 2; ++call) {
      LONG none = -1;
      HRESULT hr = forwarded->get_ProcessId(&none);
      EXPECT_TRUE(IsRpcFailure(hr)) << std::hex << hr;
      EXPECT_EQ(none, 0);
    }
    if (origin_dies) {
      LONG alive = 0;
      EXPECT_EQ(middle->get_ProcessId(&alive), S_OK);
    } else {
      // What the dead middle held of the origin was released there.
      EXPECT_TRUE(WaitGone(static_cast<pid_t>(origin)));
    }
    forwarded->Release();
    middle->Release();
    StopMiddle();
  }
}

}  // namespace
