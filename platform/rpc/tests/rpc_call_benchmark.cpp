// A call with two BSTR arguments across the process boundary (proxy,
// socket, the server's apartment, stub and back), the same call late-bound
// through a dispatch-only reference (GetIDsOfNames once, Invoke crossing),
// against the late-bound call on an object of this process and against a
// bare round trip of a frame of the same size over a Unix-domain socket to
// a process that echoes it.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "server/probe.h"
#include "windows.h"

namespace {

void Invoke2(benchmark::State& state, IDispatch* p) {
  LPOLESTR name = const_cast<LPOLESTR>(L"Join");
  DISPID id = 0;
  if (p->GetIDsOfNames(IID_NULL, &name, 1, 0, &id) != S_OK) {
    state.SkipWithError("GetIDsOfNames failed");
    return;
  }
  VARIANT args[2];
  args[1].vt = VT_BSTR;
  args[1].bstrVal = SysAllocString(L"first argument");
  args[0].vt = VT_BSTR;
  args[0].bstrVal = SysAllocString(L"second argument");
  DISPPARAMS dp{args, nullptr, 2, 0};
  for (auto _ : state) {
    VARIANT result;
    VariantInit(&result);
    if (p->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr) != S_OK) {
      state.SkipWithError("Invoke failed");
      break;
    }
    VariantClear(&result);
  }
  VariantClear(&args[0]);
  VariantClear(&args[1]);
}

void BM_InProcessLateBound(benchmark::State& state) {
  IProbe* p = new probe::Probe;
  Invoke2(state, p);
  p->Release();
}
BENCHMARK(BM_InProcessLateBound);

// The test server registered in a private registry and started.
class Server {
 public:
  Server() {
    setenv("HV_RUNTIME_DIR", runtime_.path().c_str(), 1);
    std::string cmd = std::string(HV_PROBE_SERVER) + " -RegServer";
    if (std::system(cmd.c_str()) == 0)
      CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_LOCAL_SERVER, IID_IProbe, reinterpret_cast<void**>(&probe_));
  }
  ~Server() {
    if (probe_) probe_->Release();
    unsetenv("HV_RUNTIME_DIR");
  }
  IProbe* probe() const { return probe_; }

 private:
  hv::test::ScopedRegistry registry_;
  hv::test::TempDir runtime_;
  IProbe* probe_ = nullptr;
};

void BM_CrossProcess(benchmark::State& state) {
  Server server;
  IProbe* p = server.probe();
  if (!p) {
    state.SkipWithError("cannot start the server");
    return;
  }
  BSTR a = SysAllocString(L"first argument");
  BSTR b = SysAllocString(L"second argument");
  for (auto _ : state) {
    BSTR joined = nullptr;
    if (p->Join(a, b, &joined) != S_OK) {
      state.SkipWithError("Join failed");
      break;
    }
    SysFreeString(joined);
  }
  SysFreeString(a);
  SysFreeString(b);
}
// Wall time: most of a round trip is spent waiting for the other process.
BENCHMARK(BM_CrossProcess)->UseRealTime()->Repetitions(5);

void BM_CrossProcessDispatchOnly(benchmark::State& state) {
  Server server;
  IDispatch* d = nullptr;
  if (!server.probe() || server.probe()->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)) != S_OK) {
    state.SkipWithError("cannot start the server");
    return;
  }
  Invoke2(state, d);
  d->Release();
}
BENCHMARK(BM_CrossProcessDispatchOnly)->UseRealTime()->Repetitions(5);

// The floor under BM_CrossProcess: 120 bytes out (about the call's frame)
// and back, to a child that echoes them.
void BM_RawSocketRoundTrip(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  constexpr size_t kBytes = 120;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    char buf[kBytes];
    while (recv(fds[1], buf, kBytes, MSG_WAITALL) == static_cast<ssize_t>(kBytes))
      if (send(fds[1], buf, kBytes, MSG_NOSIGNAL) != static_cast<ssize_t>(kBytes)) break;
    _exit(0);
  }
  close(fds[1]);
  char buf[kBytes] = {};
  for (auto _ : state) {
    if (send(fds[0], buf, kBytes, MSG_NOSIGNAL) != static_cast<ssize_t>(kBytes) ||
        recv(fds[0], buf, kBytes, MSG_WAITALL) != static_cast<ssize_t>(kBytes)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  close(fds[0]);
  waitpid(child, nullptr, 0);
}
BENCHMARK(BM_RawSocketRoundTrip)->UseRealTime()->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
