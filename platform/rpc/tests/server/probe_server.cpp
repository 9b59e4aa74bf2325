// The test local server: registers itself with -RegServer, removes itself
// with -UnregServer, and with -Embedding serves Probe objects until the
// last one is released and no client holds a server lock.  With -HoldLock
// it is a client instead that takes a server lock and dies holding it.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "hvguid.h"
#include "probe.h"

namespace {

using probe::Probe;

class Factory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* p = new Probe;
    HRESULT hr = p->QueryInterface(iid, ppv);
    p->Release();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock)
      CoAddRefServerProcess();
    else
      CoReleaseServerProcess();
    return S_OK;
  }
};

std::wstring Key() { return L"CLSID\\" + hv::FormatGuid(CLSID_Probe); }

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] + (argv[1][0] == '/' || argv[1][0] == '-') : "";
  if (mode == "RegServer") {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    std::wstring path(self, self + n);
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, (L"Software\\Classes\\" + Key() + L"\\LocalServer32").c_str(), 0,
                        nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
      return 1;
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return 0;
  }
  if (mode == "UnregServer") {
    return RegDeleteTreeW(HKEY_CURRENT_USER, (L"Software\\Classes\\" + Key()).c_str()) == ERROR_SUCCESS ? 0 : 1;
  }
  if (mode == "Active") {
    // Serves one Probe as the active object of its class until killed.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Probe* p = new Probe;
    DWORD cookie = 0;
    if (FAILED(RegisterActiveObject(static_cast<IProbe*>(p), CLSID_Probe, ACTIVEOBJECT_STRONG, &cookie))) return 3;
    p->Release();
    return hv::rpc::RunApartment();
  }
  if (mode == "HoldLock") {
    IClassFactory* factory = nullptr;
    if (FAILED(CoGetClassObject(CLSID_Probe, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory))) ||
        FAILED(factory->LockServer(TRUE)))
      return 4;
    kill(getpid(), SIGKILL);
  }
  if (mode != "Embedding") return 2;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  static Factory factory;
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(CLSID_Probe, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
    return 3;
  int code = hv::rpc::RunApartment();
  CoRevokeClassObject(cookie);
  CoUninitialize();
  return code;
}
