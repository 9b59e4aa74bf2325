// The test server's class, also built into the benchmark to time the same
// call in-process.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "atlcom.h"
#include "atlconnpt.h"
#include "hvutf16.h"
#include "ole2.h"
#include "rpcprobe.h"
#include "windows.h"

namespace probe {

// Dispatch events that no library describes: the sink's process and the
// source's know only this IID.
inline constexpr IID kUndescribedEventsIid = hv::GuidLiteral("7c41e2a0-5d3b-4f6a-9e21-3b8d0c6f5013");

// The class of the CAtlExeModuleT test server (atl_probe_server), which
// answers IPersist only.
inline constexpr CLSID kClsidAtlProbe = hv::GuidLiteral("7c41e2a0-5d3b-4f6a-9e21-3b8d0c6f5021");

// The ways IProbe::FireDispatchEvents calls the dispatch sinks.
enum ProbeEventKind : LONG {
  kEventPositional = 1,  // FireDispatchEvent: Said("event", 3)
  kEventNamed = 2,       // Named(second := "second", first := 7), the named arguments in that order
  kEventByRef = 3,       // Changed(&5, &"in", &VARIANT 1), reported as the sink left them
  kEventException = 4,   // Refused() with an EXCEPINFO
};

inline std::wstring Hex(HRESULT hr) {
  wchar_t b[16];
  std::swprintf(b, 16, L"0x%08X", static_cast<unsigned>(hr));
  return b;
}

// A dispatch-only object: members by name, arguments by hand.
//   Subtract(a, b) -> a - b (dispid 1; parameters "a" 0, "b" 1, by position or name)
//   Name (dispid 2): a text property
//   Raise() (dispid 3): fails with an exception whose description a deferred fill-in gives
//   Twice(ref x) (dispid 4): doubles a VT_BYREF long or text
//   Call(obj, a, b) (dispid 5): obj.Subtract(a, b), late-bound
class Calculator final : public IDispatch {
 public:
  // `holds_server`: keeps a local server's process running while it lives.
  explicit Calculator(bool holds_server) : holds_server_(holds_server) {
    if (holds_server_) CoAddRefServerProcess();
  }
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDispatch) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<IDispatch*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  [[gnu::noinline]] ULONG Release() override {
    ULONG n = --refs;
    if (!n) delete this;
    return n;
  }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return DISP_E_BADINDEX; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    static const wchar_t* const kMembers[] = {L"Subtract", L"Name", L"Raise", L"Twice", L"Call"};
    static const wchar_t* const kSubtractParams[] = {L"a", L"b"};
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) {
      ids[i] = DISPID_UNKNOWN;
      if (i == 0) {
        for (DISPID m = 0; m < 5; ++m)
          if (!wcscasecmp(names[0], kMembers[m])) ids[0] = m + 1;
      } else if (ids[0] == 1) {
        for (DISPID p = 0; p < 2; ++p)
          if (!wcscasecmp(names[i], kSubtractParams[p])) ids[i] = p;
      }
      if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }
  HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* p, VARIANT* result, EXCEPINFO* excep,
                 UINT* argerr) override {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    switch (id) {
      case 1: {
        if (p->cArgs != 2) return DISP_E_BADPARAMCOUNT;
        LONG v[2];
        for (UINT i = 0; i < 2; ++i) {
          // Named ones first, then the positional ones last-first.
          UINT param = i < p->cNamedArgs ? static_cast<UINT>(p->rgdispidNamedArgs[i]) : p->cArgs - 1 - i;
          VARIANT c;
          VariantInit(&c);
          if (param > 1) return DISP_E_PARAMNOTFOUND;
          if (FAILED(VariantChangeType(&c, &p->rgvarg[i], 0, VT_I4))) {
            if (argerr) *argerr = i;
            return DISP_E_TYPEMISMATCH;
          }
          v[param] = c.lVal;
        }
        if (result) {
          result->vt = VT_I4;
          result->lVal = v[0] - v[1];
        }
        return S_OK;
      }
      case 2:
        if (flags & DISPATCH_PROPERTYPUT) {
          if (p->cArgs != 1) return DISP_E_BADPARAMCOUNT;
          if (p->cNamedArgs != 1 || p->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) return DISP_E_PARAMNOTFOUND;
          if (p->rgvarg[0].vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
          name_ = p->rgvarg[0].bstrVal ? p->rgvarg[0].bstrVal : L"";
          return S_OK;
        }
        if (p->cArgs) return DISP_E_BADPARAMCOUNT;
        if (result) {
          result->vt = VT_BSTR;
          result->bstrVal = SysAllocString(name_.c_str());
        }
        return S_OK;
      case 3:
        if (!excep) return E_FAIL;
        std::memset(excep, 0, sizeof *excep);
        excep->scode = static_cast<SCODE>(0x80040123);
        excep->bstrSource = SysAllocString(L"Calculator");
        excep->pfnDeferredFillIn = [](EXCEPINFO* e) -> HRESULT {
          e->bstrDescription = SysAllocString(L"filled in later");
          return S_OK;
        };
        return DISP_E_EXCEPTION;
      case 4: {
        if (p->cArgs != 1) return DISP_E_BADPARAMCOUNT;
        VARIANTARG& a = p->rgvarg[0];
        if (a.vt == (VT_BYREF | VT_I4)) {
          *a.plVal *= 2;
        } else if (a.vt == (VT_BYREF | VT_BSTR)) {
          std::wstring twice = std::wstring(*a.pbstrVal ? *a.pbstrVal : L"") + (*a.pbstrVal ? *a.pbstrVal : L"");
          SysFreeString(*a.pbstrVal);
          *a.pbstrVal = SysAllocString(twice.c_str());
        } else {
          if (argerr) *argerr = 0;
          return DISP_E_TYPEMISMATCH;
        }
        return S_OK;
      }
      case 5: {
        if (p->cArgs != 3 || p->cNamedArgs) return DISP_E_BADPARAMCOUNT;
        if (p->rgvarg[2].vt != VT_DISPATCH || !p->rgvarg[2].pdispVal) return DISP_E_TYPEMISMATCH;
        DISPPARAMS inner{p->rgvarg, nullptr, 2, 0};
        return p->rgvarg[2].pdispVal->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &inner, result, excep, argerr);
      }
      default: return DISP_E_MEMBERNOTFOUND;
    }
  }
  std::atomic<ULONG> refs{1};

 private:
  ~Calculator() {
    if (holds_server_) CoReleaseServerProcess();
  }
  bool holds_server_;
  std::wstring name_;
};

using VariantEnum = CComObject<CComEnum<IEnumVARIANT, &IID_IEnumVARIANT, VARIANT, _Copy<VARIANT>>>;

// Also the source of IProbeCallback events, over the ATL-style
// connection-point templates (which ask only for Lock/Unlock,
// _InternalQueryInterface, AddRef and Release of the class), and an
// object that saves its Text to a stream: u32 byte count, then the text
// as UTF-16LE; the count is written last, after a seek back.
class Probe final : public IProbe,
                    public IConnectionPointContainerImpl<Probe>,
                    public IConnectionPointImpl<Probe, &IID_IProbeCallback>,
                    public IConnectionPointImpl<Probe, &IID__IProbeEvents>,
                    public IConnectionPointImpl<Probe, &kUndescribedEventsIid>,
                    public IPersistStreamInit,
                    public IPersistStream {
 public:
  using CallbackPoint = IConnectionPointImpl<Probe, &IID_IProbeCallback>;
  using EventsPoint = IConnectionPointImpl<Probe, &IID__IProbeEvents>;
  using UndescribedPoint = IConnectionPointImpl<Probe, &kUndescribedEventsIid>;
  BEGIN_CONNECTION_POINT_MAP(Probe)
    CONNECTION_POINT_ENTRY(IID_IProbeCallback)
    CONNECTION_POINT_ENTRY(IID__IProbeEvents)
    CONNECTION_POINT_ENTRY(kUndescribedEventsIid)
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
    if (iid == IID_IPersistStreamInit || iid == IID_IPersist) {
      AddRef();
      *ppv = static_cast<IPersistStreamInit*>(this);
      return S_OK;
    }
    if (iid == IID_IPersistStream) {
      AddRef();
      *ppv = static_cast<IPersistStream*>(this);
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
    return hv::atl::FireDispatchEvent(static_cast<CallbackPoint*>(this), 1, &arg, 1);
  }
  HRESULT FireDispatchEvents(LONG kind, BSTR* report) override {
    std::wstring out;
    auto add = [&out](const std::wstring& line) { out += (out.empty() ? L"" : L";") + line; };
    if (kind == kEventPositional) {
      VARIANTARG args[2];
      args[1].vt = VT_BSTR;
      args[1].bstrVal = SysAllocString(L"event");
      args[0].vt = VT_I4;
      args[0].lVal = 3;
      add(Hex(hv::atl::FireDispatchEvent(static_cast<EventsPoint*>(this), 1, args, 2)));
      add(Hex(hv::atl::FireDispatchEvent(static_cast<UndescribedPoint*>(this), 1, args, 2)));
      VariantClear(&args[1]);
    } else {
      std::vector<IUnknown*> sinks = EventsPoint::SinkSnapshot();
      std::vector<IUnknown*> more = UndescribedPoint::SinkSnapshot();
      sinks.insert(sinks.end(), more.begin(), more.end());
      for (IUnknown* s : sinks) {
        add(FireOne(static_cast<IDispatch*>(s), kind));
        s->Release();
      }
    }
    *report = SysAllocString(out.c_str());
    return S_OK;
  }
  HRESULT Automation(IDispatch** calculator) override {
    *calculator = new Calculator(true);
    return S_OK;
  }
  HRESULT CreatePeer(IProbe** peer) override {
    HRESULT hr = CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_LOCAL_SERVER, IID_IProbe, reinterpret_cast<void**>(peer));
    if (FAILED(hr)) return hr;
    IUnknown* identity = nullptr;
    (*peer)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    peer_identity_ = identity;
    identity->Release();
    return S_OK;
  }
  HRESULT IsPeer(IUnknown* obj, VARIANT_BOOL* same) override {
    IUnknown* identity = nullptr;
    if (obj) obj->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    *same = identity && identity == peer_identity_ ? VARIANT_TRUE : VARIANT_FALSE;
    if (identity) identity->Release();
    return S_OK;
  }
  HRESULT get_ProcessId(LONG* pid) override {
    *pid = static_cast<LONG>(getpid());
    return S_OK;
  }
  HRESULT get_Text(BSTR* text) override {
    *text = SysAllocStringLen(text_.data(), static_cast<UINT>(text_.size()));
    return S_OK;
  }
  HRESULT put_Text(BSTR text) override {
    text_ = text ? text : L"";
    dirty_ = true;
    return S_OK;
  }
  HRESULT Items(LONG count, IUnknown** items) override {
    *items = nullptr;
    if (count < 0) return E_INVALIDARG;
    std::vector<VARIANT> values(static_cast<size_t>(count));
    for (LONG i = 0; i < count; ++i) {
      VARIANT& v = values[static_cast<size_t>(i)];
      VariantInit(&v);
      if (i == 2) {
        v.vt = VT_DISPATCH;
        v.pdispVal = static_cast<IProbe*>(this);
        AddRef();
      } else if (i % 2 == 0) {
        v.vt = VT_I4;
        v.lVal = 10 * i;
      } else {
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString((L"item" + std::to_wstring(i)).c_str());
      }
    }
    VariantEnum* e = nullptr;
    HRESULT hr = VariantEnum::CreateInstance(&e);
    if (SUCCEEDED(hr)) hr = e->Init(values.data(), values.data() + values.size(), nullptr, AtlFlagCopy);
    if (SUCCEEDED(hr)) hr = e->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(items));
    if (FAILED(hr)) delete e;
    for (VARIANT& v : values) VariantClear(&v);
    return hr;
  }
  HRESULT MakeStream(BSTR text, IUnknown** stream) override {
    *stream = nullptr;
    IStream* s = nullptr;
    HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &s);
    if (FAILED(hr)) return hr;
    std::string bytes = hv::ToUtf16Le(text ? text : L"");
    hr = s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
    LARGE_INTEGER zero{};
    if (SUCCEEDED(hr)) hr = s->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (SUCCEEDED(hr)) *stream = s;
    else s->Release();
    return hr;
  }
  HRESULT StatStream(IUnknown* stream, LONG flags, BSTR* name, LONG* size) override {
    IStream* s = nullptr;
    if (!stream || FAILED(stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(&s)))) return E_NOINTERFACE;
    STATSTG st{};
    HRESULT hr = s->Stat(&st, static_cast<DWORD>(flags));
    s->Release();
    if (FAILED(hr)) return hr;
    *name = st.pwcsName ? SysAllocString(st.pwcsName) : nullptr;
    CoTaskMemFree(st.pwcsName);
    *size = static_cast<LONG>(st.cbSize.QuadPart);
    return S_OK;
  }

  // IPersistStreamInit and IPersistStream
  HRESULT GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_Probe;
    return S_OK;
  }
  HRESULT IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
  HRESULT Load(IStream* stm) override {
    if (!stm) return E_POINTER;
    STATSTG st{};
    ULARGE_INTEGER at{};
    LARGE_INTEGER zero{};
    HRESULT hr = stm->Stat(&st, STATFLAG_NONAME);
    if (SUCCEEDED(hr)) hr = stm->Seek(zero, STREAM_SEEK_CUR, &at);
    if (FAILED(hr)) return hr;
    uint32_t n = 0;
    ULONG got = 0;
    hr = stm->Read(&n, 4, &got);
    if (FAILED(hr)) return hr;
    if (got != 4 || n > st.cbSize.QuadPart - at.QuadPart - 4) return STG_E_READFAULT;
    std::string bytes(n, '\0');
    hr = stm->Read(bytes.data(), n, &got);
    if (FAILED(hr)) return hr;
    if (got != n) return STG_E_READFAULT;
    text_ = hv::FromUtf16Le(bytes.data(), bytes.size());
    return S_OK;
  }
  HRESULT Save(IStream* stm, BOOL clear_dirty) override {
    if (!stm) return E_POINTER;
    LARGE_INTEGER zero{};
    ULARGE_INTEGER start{}, end{};
    HRESULT hr = stm->Seek(zero, STREAM_SEEK_CUR, &start);
    uint32_t n = 0;
    if (SUCCEEDED(hr)) hr = stm->Write(&n, 4, nullptr);
    std::string bytes = hv::ToUtf16Le(text_);
    if (SUCCEEDED(hr)) hr = stm->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
    if (SUCCEEDED(hr)) hr = stm->Seek(zero, STREAM_SEEK_CUR, &end);
    LARGE_INTEGER back;
    back.QuadPart = static_cast<LONGLONG>(start.QuadPart);
    if (SUCCEEDED(hr)) hr = stm->Seek(back, STREAM_SEEK_SET, nullptr);
    n = static_cast<uint32_t>(bytes.size());
    ULONG put = 0;
    if (SUCCEEDED(hr)) hr = stm->Write(&n, 4, &put);
    if (SUCCEEDED(hr) && put != 4) hr = STG_E_MEDIUMFULL;
    back.QuadPart = static_cast<LONGLONG>(end.QuadPart);
    if (SUCCEEDED(hr)) hr = stm->Seek(back, STREAM_SEEK_SET, nullptr);
    if (SUCCEEDED(hr) && clear_dirty) dirty_ = false;
    return hr;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (!size) return E_POINTER;
    size->QuadPart = 4 + hv::ToUtf16Le(text_).size();
    return S_OK;
  }
  HRESULT InitNew() override {
    text_.clear();
    dirty_ = true;
    return S_OK;
  }

 private:
  // One sink called as `kind` says; what came back.
  static std::wstring FireOne(IDispatch* sink, LONG kind) {
    if (kind == kEventNamed) {
      VARIANTARG args[2];
      DISPID names[2] = {1, 0};
      args[0].vt = VT_BSTR;
      args[0].bstrVal = SysAllocString(L"second");
      args[1].vt = VT_I4;
      args[1].lVal = 7;
      DISPPARAMS dp{args, names, 2, 2};
      HRESULT hr = sink->Invoke(2, IID_NULL, 0x400, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr);
      VariantClear(&args[0]);
      return Hex(hr);
    }
    if (kind == kEventByRef) {
      LONG number = 5;
      BSTR text = SysAllocString(L"in");
      VARIANT any;
      any.vt = VT_I4;
      any.lVal = 1;
      VARIANTARG args[3];
      args[2].vt = VT_BYREF | VT_I4;
      args[2].plVal = &number;
      args[1].vt = VT_BYREF | VT_BSTR;
      args[1].pbstrVal = &text;
      args[0].vt = VT_BYREF | VT_VARIANT;
      args[0].pvarVal = &any;
      DISPPARAMS dp{args, nullptr, 3, 0};
      HRESULT hr = sink->Invoke(3, IID_NULL, 0x400, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr);
      std::wstring r = Hex(hr) + L" number=" + std::to_wstring(number) + L" text=" + (text ? text : L"(null)") +
                       L" any=" + (any.vt == VT_BSTR ? std::wstring(any.bstrVal) : L"vt " + std::to_wstring(any.vt));
      SysFreeString(text);
      VariantClear(&any);
      return r;
    }
    EXCEPINFO ex;
    std::memset(&ex, 0, sizeof ex);
    UINT argerr = 0;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    HRESULT hr = sink->Invoke(4, IID_NULL, 0x400, DISPATCH_METHOD, &none, nullptr, &ex, &argerr);
    std::wstring r = Hex(hr) + L" scode=" + Hex(ex.scode) + L" source=" + (ex.bstrSource ? ex.bstrSource : L"") +
                     L" description=" + (ex.bstrDescription ? ex.bstrDescription : L"") +
                     (ex.pfnDeferredFillIn ? L" deferred" : L"");
    SysFreeString(ex.bstrSource);
    SysFreeString(ex.bstrDescription);
    SysFreeString(ex.bstrHelpFile);
    return r;
  }

  std::atomic<ULONG> refs_{1};
  size_t SinkSnapshotCount() {
    std::vector<IUnknown*> sinks = CallbackPoint::SinkSnapshot();
    for (IUnknown* s : sinks) s->Release();
    return sinks.size();
  }
  IProbeCallback* kept_ = nullptr;
  // Compared, never called: IsPeer tells whether a reference is this one.
  IUnknown* peer_identity_ = nullptr;
  std::mutex mu_;
  std::wstring text_;
  bool dirty_ = false;
};

}  // namespace probe
