// The test local server: registers itself with -RegServer, removes itself
// with -UnregServer, and with -Embedding serves Probe objects until the
// last one is released.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "hvguid.h"
#include "rpcprobe.h"
#include "windows.h"

namespace {

class Probe final : public IProbe {
 public:
  Probe() { CoAddRefServerProcess(); }
  ~Probe() {
    if (kept_) kept_->Release();
    CoReleaseServerProcess();
  }
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IProbe) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<IProbe*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return hv::idl::GetIDsOfNames(hv::idl::Described<IProbe>::desc, names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                 UINT* argerr) override {
    return hv::idl::Invoke(hv::idl::Described<IProbe>::desc, static_cast<IProbe*>(this), id, lcid, flags, params,
                           result, excep, argerr);
  }
  HRESULT Join(BSTR a, BSTR b, BSTR* joined) override {
    std::wstring s(a ? a : L"");
    s += b ? b : L"";
    *joined = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return S_OK;
  }
  HRESULT EchoVariant(VARIANT v, VARIANT* echo) override { return VariantCopy(echo, &v); }
  HRESULT EchoArray(SAFEARRAY* a, SAFEARRAY** echo) override { return a ? SafeArrayCopy(a, echo) : S_OK; }
  HRESULT EchoSpan(Span s, Span* echo) override {
    echo->First = s.First;
    echo->Last = s.Last;
    echo->Label = SysAllocString(s.Label);
    return S_OK;
  }
  HRESULT Numbers(double d, float f, SHORT s, DECIMAL dec, CY cy, double* d2, DECIMAL* dec2, CY* cy2) override {
    *d2 = d * 2 + f + s;
    *dec2 = dec;
    cy2->int64 = cy.int64 + 1;
    return S_OK;
  }
  HRESULT CallBack(IProbeCallback* cb, BSTR text, BSTR* answer) override {
    if (!cb) return E_POINTER;
    return cb->Notify(text, answer);
  }
  HRESULT Keep(IProbeCallback* cb) override {
    if (cb) cb->AddRef();
    if (kept_) kept_->Release();
    kept_ = cb;
    return S_OK;
  }
  HRESULT Kept(IProbeCallback** cb) override {
    *cb = kept_;
    if (kept_) kept_->AddRef();
    return S_OK;
  }
  HRESULT Hang(LONG ms) override {
    usleep(static_cast<useconds_t>(ms) * 1000);
    return S_OK;
  }
  HRESULT Fail(BSTR why) override {
    ICreateErrorInfo* create = nullptr;
    CreateErrorInfo(&create);
    create->SetDescription(why);
    create->SetSource(const_cast<LPOLESTR>(L"Probe"));
    create->SetGUID(IID_IProbe);
    IErrorInfo* info = nullptr;
    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    SetErrorInfo(0, info);
    info->Release();
    create->Release();
    return E_FAIL;
  }
  HRESULT get_ProcessId(LONG* pid) override {
    *pid = static_cast<LONG>(getpid());
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  IProbeCallback* kept_ = nullptr;
};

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
