// The fixture of the tests against the real test server: a private
// registry with the server registered, a private runtime directory for
// its endpoints.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hvguid.h"
#include "hvregtext.h"
#include "hvtesting/dispatch_double.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "objidl.h"
#include "rpcprobe.h"
#include "server/probe.h"
#include "windows.h"

namespace probe_test {

inline bool WaitGone(pid_t pid);

class LocalServer : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HV_RUNTIME_DIR", runtime_.path().c_str(), 1);
    std::string cmd = std::string(HV_PROBE_SERVER) + " -RegServer";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override {
    // However the test ended, no ATL server it started lives on (one that
    // waits long to end would hold the test's output open).
    for (pid_t pid : AtlProbeStarts()) {
      std::ifstream command("/proc/" + std::to_string(pid) + "/cmdline");
      std::string program;
      if (std::getline(command, program, '\0') && program == HV_ATL_PROBE_SERVER) kill(pid, SIGKILL);
    }
    unsetenv("HV_RUNTIME_DIR");
  }

  // Registers the CAtlExeModuleT server (atl_probe_server) for its class.
  void RegisterAtlProbe() {
    std::string program = HV_ATL_PROBE_SERVER;
    ASSERT_EQ(hv::RegWriteText(HKEY_CLASSES_ROOT, L"CLSID\\" + hv::FormatGuid(probe::kClsidAtlProbe) + L"\\LocalServer32",
                               nullptr, std::wstring(program.begin(), program.end())),
              ERROR_SUCCESS);
  }
  // The process id the ATL server wrote as it started last (0 if none).
  pid_t AtlProbePid() {
    pid_t pid = 0;
    std::ifstream(runtime_.path() / "atlprobe.pid") >> pid;
    return pid;
  }

  // The ATL server's class object (null on failure).
  IClassFactory* AtlProbeFactory() {
    IClassFactory* f = nullptr;
    EXPECT_EQ(CoGetClassObject(probe::kClsidAtlProbe, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&f)),
              S_OK);
    return f;
  }
  // Whether the ATL server's endpoint went (its module withdrew its class
  // after its last object) within 10 s.
  bool AtlProbeWithdrawn() {
    const std::filesystem::path endpoint = runtime_.path() / "com" / hv::FormatGuid(probe::kClsidAtlProbe);
    for (int i = 0; i < 5000 && std::filesystem::exists(endpoint); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return !std::filesystem::exists(endpoint);
  }
  // Makes an object through `f` and lets it go, so that its server ends:
  // the server's process id once it has withdrawn its class (0 if not).
  pid_t IdleAtlProbe(IClassFactory* f) {
    IPersist* obj = nullptr;
    if (f->CreateInstance(nullptr, IID_IPersist, reinterpret_cast<void**>(&obj)) != S_OK) return 0;
    const pid_t pid = AtlProbePid();
    obj->Release();
    return AtlProbeWithdrawn() ? pid : 0;
  }
  // The ATL server withdrawn after its last object went and running on
  // for a minute: *f its class object, got before, *pid its process.
  void EndingAtlProbe(IClassFactory** f, pid_t* pid) {
    RegisterAtlProbe();
    std::ofstream(runtime_.path() / "atlprobe.idle") << "20 60000";
    ASSERT_NE(*f = AtlProbeFactory(), nullptr);
    ASSERT_GT(*pid = IdleAtlProbe(*f), 0);
  }
  // The process ids of the ATL servers started in this test, in order
  // (each adds its own as it starts).
  std::vector<pid_t> AtlProbeStarts() {
    std::vector<pid_t> pids;
    std::ifstream in(runtime_.path() / "atlprobe.starts");
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }
  // Kills every ATL server this test started and expects each gone.
  void KillAtlProbes() {
    for (pid_t pid : AtlProbeStarts()) {
      kill(pid, SIGKILL);
      EXPECT_TRUE(WaitGone(pid));
    }
  }

  IProbe* Create() {
    IProbe* p = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_ALL, IID_IProbe, reinterpret_cast<void**>(&p)), S_OK);
    return p;
  }

  hv::test::ScopedRegistry registry_;
  hv::test::TempDir runtime_;
};

// A test object of this process that lives on the stack
// (hvtesting/dispatch_double.h).
using hv::test::StackDispatch;

// A callback and event sink of this process; with `nested` it calls back
// into the server while the server waits for its answer.
class Callback final : public StackDispatch<IProbeCallback> {
 public:
  Callback() : StackDispatch(IID_IProbeCallback) {}
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  HRESULT Notify(BSTR text, BSTR* answer) override {
    ++notified;
    std::wstring s = L"seen:";
    if (nested) {
      // Back into the server while its main thread waits for this answer.
      BSTR inner = nullptr;
      BSTR suffix = SysAllocString(L"+nested");
      HRESULT hr = nested->Join(text, suffix, &inner);
      SysFreeString(suffix);
      if (FAILED(hr)) return hr;
      s += inner;
      SysFreeString(inner);
      *answer = SysAllocString(s.c_str());
      return S_OK;
    }
    s += text;
    *answer = SysAllocString(s.c_str());
    return S_OK;
  }
  std::atomic<int> notified{0};
  IProbe* nested = nullptr;
};

// Whether process `pid` has ended.  A process whose parent has not reaped
// it yet counts as ended once only its main thread is left, as a zombie:
// the other threads (and with the last of them its files) are gone then.
inline bool Ended(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::string dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  int tasks = 0;
  for (auto it = std::filesystem::directory_iterator(dir + "/task", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    ++tasks;
  std::ifstream stat(dir + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t close = line.rfind(')');
  return tasks == 1 && close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

inline bool WaitGone(pid_t pid) {
  for (int i = 0; i < 5000; ++i) {
    if (Ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace probe_test
