// The test server's class, also built into the benchmark to time the same
// call in-process.
#pragma once

#include <unistd.h>

#include <atomic>
#include <string>

#include <mutex>

#include "atlconnpt.h"
#include "rpcprobe.h"
#include "windows.h"

namespace probe {

// Also the source of IProbeCallback events, over the ATL-style
// connection-point templates (which ask only for Lock/Unlock,
// _InternalQueryInterface, AddRef and Release of the class).
class Probe final : public IProbe,
                    public IConnectionPointContainerImpl<Probe>,
                    public IConnectionPointImpl<Probe, &IID_IProbeCallback> {
 public:
  BEGIN_CONNECTION_POINT_MAP(Probe)
    CONNECTION_POINT_ENTRY(IID_IProbeCallback)
  END_CONNECTION_POINT_MAP()
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  HRESULT _InternalQueryInterface(REFIID iid, void** ppv) { return QueryInterface(iid, ppv); }
  Probe() { CoAddRefServerProcess(); }
  ~Probe() {
    if (kept_) kept_->Release();
    CoReleaseServerProcess();
  }
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (iid == IID_IConnectionPointContainer) {
      AddRef();
      *ppv = static_cast<IConnectionPointContainer*>(this);
      return S_OK;
    }
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IProbe) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<IProbe*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  // Out of line: GCC 12 under the address sanitizer misreads the inlined
  // decrement of a just-made object as an overflow.
  [[gnu::noinline]] ULONG Release() override {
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
  HRESULT FireEvents(BSTR text, LONG* sinks) override {
    *sinks = static_cast<LONG>(SinkSnapshotCount());
    VARIANTARG arg;
    arg.vt = VT_BSTR;
    arg.bstrVal = text;
    return hv::atl::FireDispatchEvent(static_cast<IConnectionPointImpl<Probe, &IID_IProbeCallback>*>(this), 1, &arg,
                                      1);
  }
  HRESULT get_ProcessId(LONG* pid) override {
    *pid = static_cast<LONG>(getpid());
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  size_t SinkSnapshotCount() {
    std::vector<IUnknown*> sinks = SinkSnapshot();
    for (IUnknown* s : sinks) s->Release();
    return sinks.size();
  }
  IProbeCallback* kept_ = nullptr;
  std::mutex mu_;
};

}  // namespace probe
