// A local server built on CAtlExeModuleT: one class in its object map,
// served until the module's lock count has stayed at zero for a short
// time-out.  It writes its process id to <runtime dir>/atlprobe.pid as it
// starts, so that a test can watch it end, and adds it as a line to
// <runtime dir>/atlprobe.starts, so that a test can count the servers
// started.  <runtime dir>/atlprobe.idle,
// when present, holds the module's time-out and pause in milliseconds
// (100 and 20 otherwise); <runtime dir>/atlprobe.refuse, when present,
// holds the code (hex) each new object's construction fails with;
// with <runtime dir>/atlprobe.silent present it starts but never registers
// its class (it waits until it is killed); with <runtime dir>/atlprobe.relock
// present, SIGUSR1 has it take a module lock and register its class again,
// as its module does after its pause when a lock came in during it (the
// lock is held until the process is killed), and then make
// <runtime dir>/atlprobe.relocked: its endpoint's file appears as the
// endpoint is bound, a moment before it takes connections.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "atlcom.h"
#include "atlexe.h"
#include "objidl.h"
#include "probe.h"

namespace {

class CAtlProbe : public CComObjectRootEx<CComSingleThreadModel>,
                   public CComCoClass<CAtlProbe, &probe::kClsidAtlProbe>,
                   public IPersist {
 public:
  DECLARE_NO_REGISTRY()
  BEGIN_COM_MAP(CAtlProbe)
    COM_INTERFACE_ENTRY(IPersist)
  END_COM_MAP()
  HRESULT FinalConstruct() {
    unsigned long code = 0;
    if (const char* dir = std::getenv("HV_RUNTIME_DIR"))
      std::ifstream(std::string(dir) + "/atlprobe.refuse") >> std::hex >> code;
    return static_cast<HRESULT>(code);
  }
  HRESULT GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = probe::kClsidAtlProbe;
    return S_OK;
  }
};

OBJECT_ENTRY_AUTO(probe::kClsidAtlProbe, CAtlProbe)

class CAtlProbeModule : public CAtlExeModuleT<CAtlProbeModule> {};
CAtlProbeModule _AtlModule;

}  // namespace

int main(int argc, char** argv) {
  _AtlModule.m_dwTimeOut = 100;
  _AtlModule.m_dwPause = 20;
  if (const char* dir = std::getenv("HV_RUNTIME_DIR")) {
    if (FILE* f = std::fopen((std::string(dir) + "/atlprobe.pid").c_str(), "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(getpid()));
      std::fclose(f);
    }
    if (FILE* f = std::fopen((std::string(dir) + "/atlprobe.starts").c_str(), "a")) {
      std::fprintf(f, "%d\n", static_cast<int>(getpid()));
      std::fclose(f);
    }
    std::ifstream(std::string(dir) + "/atlprobe.idle") >> _AtlModule.m_dwTimeOut >> _AtlModule.m_dwPause;
    if (std::ifstream(std::string(dir) + "/atlprobe.silent"))
      for (;;) pause();
    if (std::ifstream(std::string(dir) + "/atlprobe.relock")) {
      const std::string relocked = std::string(dir) + "/atlprobe.relocked";
      // Blocked in every thread (they inherit the mask), taken by this one.
      sigset_t usr1;
      sigemptyset(&usr1);
      sigaddset(&usr1, SIGUSR1);
      pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
      std::thread([usr1, relocked] {
        int sig = 0;
        if (sigwait(&usr1, &sig) != 0) return;
        _AtlModule.Lock();
        if (SUCCEEDED(_AtlModule.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE)))
          std::ofstream(relocked) << "";
      }).detach();
    }
  }
  return _AtlModule.WinMain(argc, argv);
}
