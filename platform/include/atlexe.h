// CAtlExeModuleT: the module object of a local server program.
//
//   class CMyModule : public CAtlExeModuleT<CMyModule> { public: DECLARE_LIBID(LIBID_MyLib) };
//   CMyModule _AtlModule;
//   int main(int argc, char** argv) { return _AtlModule.WinMain(argc, argv); }
//
// WinMain registers the program's classes with "-RegServer"/"/RegServer",
// removes them with "-UnregServer"/"/UnregServer" (case ignored), and
// otherwise ("-Embedding", as activation starts it) registers the class
// objects of its object map, serves calls on the calling thread (a
// single-threaded apartment) and ends when the module's lock count has
// stayed at zero for m_dwTimeOut milliseconds: the class objects are then
// revoked, calls still in flight get m_dwPause more milliseconds, and the
// program ends unless a new lock came in meanwhile (then the class objects
// are registered again and the module goes on serving).  With
// m_bDelayShutdown false it ends at once when the count reaches zero.
// Time is the kernel layer's clock (hvclock.h), so tests can drive it.
//
// Thread safety: Lock/Unlock from any thread; WinMain/Run from one.
#pragma once

#include <atomic>
#include <cwctype>
#include <string>
#include <thread>

#include "atlcom.h"
#include "hvlocalserver.h"
#include "hvrpc.h"
#include "objbase.h"
#include "winbase.h"

template <class T>
class CAtlExeModuleT : public CAtlModule {
 public:
  CAtlExeModuleT() noexcept : shutdown_event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    m_libid = T::hv_GetLibid();
  }
  ~CAtlExeModuleT() override {
    StopMonitor();
    if (shutdown_event_) CloseHandle(shutdown_event_);
  }
  static const GUID& hv_GetLibid() { return GUID_NULL; }

  LONG Lock() override {
    activity_ = true;
    return CAtlModule::Lock();
  }
  LONG Unlock() override {
    LONG n = CAtlModule::Unlock();
    if (n == 0) {
      activity_ = true;
      if (m_bDelayShutdown && shutdown_event_)
        SetEvent(shutdown_event_);
      else
        hv::rpc::QuitApartment(0);
    }
    return n;
  }

  int WinMain(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a.empty() || (a[0] != '-' && a[0] != '/')) continue;
      for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (a.substr(1) == "regserver") return FAILED(RegisterServer(TRUE)) ? 1 : 0;
      if (a.substr(1) == "unregserver") return FAILED(UnregisterServer(TRUE)) ? 1 : 0;
    }
    return Run();
  }

  HRESULT RegisterServer(BOOL bRegTypeLib = FALSE) {
    return hv::atl::RegisterServer(*this, ObjectMap(), bRegTypeLib != FALSE);
  }
  HRESULT UnregisterServer(BOOL bUnRegTypeLib = FALSE) {
    return hv::atl::UnregisterServer(*this, ObjectMap(), bUnRegTypeLib != FALSE);
  }

  int Run() {
    HRESULT hr = PreMessageLoop();
    if (FAILED(hr)) return 1;
    int code = RunMessageLoop();
    PostMessageLoop();
    return code;
  }
  HRESULT PreMessageLoop() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) return hr;
    initialized_ = true;
    if (m_bDelayShutdown) StartMonitor();
    return RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE);
  }
  int RunMessageLoop() { return hv::rpc::RunApartment(); }
  void PostMessageLoop() {
    StopMonitor();
    RevokeClassObjects();
    if (initialized_) CoUninitialize();
    initialized_ = false;
  }

  HRESULT RegisterClassObjects(DWORD context, DWORD flags) {
    std::lock_guard<std::mutex> lock(classes_mu_);
    for (const _ATL_OBJMAP_ENTRY* e : ObjectMap()) {
      IUnknown* factory = nullptr;
      HRESULT hr = e->pfnGetClassObject(reinterpret_cast<void*>(e->pfnCreateInstance), IID_IUnknown,
                                        reinterpret_cast<void**>(&factory));
      if (FAILED(hr)) return hr;
      DWORD cookie = 0;
      hr = CoRegisterClassObject(*e->pclsid, factory, context, flags, &cookie);
      factory->Release();
      if (FAILED(hr)) return hr;
      cookies_.push_back(cookie);
    }
    return S_OK;
  }
  HRESULT RevokeClassObjects() {
    std::lock_guard<std::mutex> lock(classes_mu_);
    for (DWORD c : cookies_) CoRevokeClassObject(c);
    cookies_.clear();
    return S_OK;
  }

  DWORD m_dwTimeOut = 5000;
  DWORD m_dwPause = 1000;
  bool m_bDelayShutdown = true;

 private:
  void StartMonitor() {
    stop_ = false;
    monitor_ = std::thread([this] { MonitorShutdown(); });
  }
  void StopMonitor() {
    if (!monitor_.joinable()) return;
    stop_ = true;
    SetEvent(shutdown_event_);
    monitor_.join();
  }
  void MonitorShutdown() {
    for (;;) {
      WaitForSingleObject(shutdown_event_, INFINITE);
      if (stop_) return;
      // Quiet for a whole time-out: no lock taken or released meanwhile.
      DWORD wait;
      do {
        activity_ = false;
        wait = WaitForSingleObject(shutdown_event_, m_dwTimeOut);
        if (stop_) return;
      } while (wait == WAIT_OBJECT_0);
      if (activity_ || GetLockCount() != 0) continue;
      RevokeClassObjects();
      Sleep(m_dwPause);
      if (stop_) return;
      if (GetLockCount() == 0) break;
      RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE);
    }
    hv::rpc::QuitApartment(0);
  }

  // Signalled by each release that brings the count to zero (also before
  // Run starts the monitor: the signal waits for it).
  HANDLE shutdown_event_;
  std::thread monitor_;
  std::atomic<bool> activity_{false};
  std::atomic<bool> stop_{false};
  bool initialized_ = false;
  std::mutex classes_mu_;
  std::vector<DWORD> cookies_;
};
