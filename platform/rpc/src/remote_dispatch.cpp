// IDispatch across processes (remote_dispatch.h).
#include "remote_dispatch.h"

#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "builtin_interfaces.h"
#include "channel.h"
#include "objbase.h"
#include "oleauto.h"

namespace hv::rpc {
namespace {

InterfaceProxy* Self(void* p) { return static_cast<InterfaceProxy*>(p); }

bool IsDispInterface(const idl::InterfaceDesc* d) { return d && (d->flags & idl::kInterfaceDispInterface); }

// Whether IDispatch's members may be called on `p`, the object's pointer
// for `iid`: IDispatch itself, an interface described as deriving from it,
// a dispatch-only proxy, or (undescribed here) the object's own IDispatch
// pointer, which it gives for a dispinterface.
bool CallableAsDispatch(IUnknown* p, REFIID iid) {
  if (iid == IID_IDispatch) return true;
  if (const idl::InterfaceDesc* d = FindInterface(iid))
    return d->flags & (idl::kInterfaceDispatchable | idl::kInterfaceDispInterface);
  if (ProxyOf(p)) return IsDispatchOnlyProxy(p);
  IDispatch* d = nullptr;
  if (FAILED(p->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d))) || !d) return false;
  bool same = static_cast<IUnknown*>(d) == p;
  d->Release();
  return same;
}

// How an argument crosses: by value, VT_BYREF of the value's own type, or
// VT_BYREF | VT_VARIANT.
enum ArgMode : uint8_t { kByValue = 0, kByRef = 1, kByRefVariant = 2 };

ArgMode ModeOf(VARTYPE vt) {
  if (!(vt & VT_BYREF)) return kByValue;
  return (vt & ~VT_BYREF) == VT_VARIANT ? kByRefVariant : kByRef;
}

// The value types a VT_BYREF argument of the value's own type may have.
bool ReferenceableType(VARTYPE vt) { return vt != VT_EMPTY && vt != VT_NULL && vt != VT_RECORD; }

void FreeExcepInfo(EXCEPINFO& e) {
  SysFreeString(e.bstrSource);
  SysFreeString(e.bstrDescription);
  SysFreeString(e.bstrHelpFile);
  std::memset(&e, 0, sizeof e);
}

void WriteExcepInfo(Writer& w, const EXCEPINFO& e) {
  w.U16(e.wCode);
  w.Bstr(e.bstrSource);
  w.Bstr(e.bstrDescription);
  w.Bstr(e.bstrHelpFile);
  w.U32(e.dwHelpContext);
  w.U32(static_cast<uint32_t>(e.scode));
}

bool ReadExcepInfo(Reader& r, EXCEPINFO* e) {
  std::memset(e, 0, sizeof *e);
  uint32_t scode = 0;
  bool ok = r.U16(&e->wCode) && r.Bstr(&e->bstrSource) && r.Bstr(&e->bstrDescription) && r.Bstr(&e->bstrHelpFile) &&
            r.U32(reinterpret_cast<uint32_t*>(&e->dwHelpContext)) && r.U32(&scode);
  e->scode = static_cast<SCODE>(scode);
  if (!ok) FreeExcepInfo(*e);
  return ok;
}

// The request frame of a call of `slot` through a dispatch-only proxy.
Writer CallFrame(const InterfaceProxy& ip, uint16_t slot) {
  Writer w = Connection::NewFrame(kCall);
  w.U64(ip.owner->oid);
  w.Guid(ip.iid);
  w.U16(slot);
  return w;
}

// Sends the call and waits; a failed call's error object is set.
HRESULT Cross(const InterfaceProxy& ip, Writer& w, std::vector<uint8_t>* reply) {
  HRESULT hr = ip.owner->conn->Call(kCall, w, reply);
  Reader r(reply->data(), reply->size());
  if (FAILED(hr)) ReadErrorInfo(r);
  return hr;
}

// The arguments of a served Invoke: what the callee sees, and the storage
// its VT_BYREF arguments point at.  Frees all of it.
class CalleeArgs {
 public:
  explicit CalleeArgs(uint32_t n) : args_(n), held_(n), base_(n, VT_EMPTY), mode_(n, kByValue) {
    for (uint32_t i = 0; i < n; ++i) {
      VariantInit(&args_[i]);
      VariantInit(&held_[i]);
    }
  }
  ~CalleeArgs() {
    for (size_t i = 0; i < args_.size(); ++i) {
      // A by-reference argument is only cleared (it owns nothing), unless
      // the callee stored a value in it.
      VariantClear(&args_[i]);
      if (mode_[i] != kByValue) VariantClear(&Held(i));
    }
  }
  CalleeArgs(const CalleeArgs&) = delete;
  CalleeArgs& operator=(const CalleeArgs&) = delete;

  // Takes `v` (a value read from the peer) as argument i.
  HRESULT Set(size_t i, ArgMode mode, VARIANT& v) {
    if (mode == kByRef && !ReferenceableType(v.vt)) return RPC_E_INVALID_DATA;
    mode_[i] = mode;
    if (mode == kByValue) {
      args_[i] = v;
    } else if (mode == kByRefVariant) {
      held_[i] = v;
      args_[i].vt = VT_BYREF | VT_VARIANT;
      args_[i].pvarVal = &held_[i];
    } else {
      held_[i] = v;
      base_[i] = v.vt;
      args_[i].vt = static_cast<VARTYPE>(VT_BYREF | v.vt);
      // A DECIMAL fills the whole VARIANT; every other value sits at 8.
      args_[i].byref = v.vt == VT_DECIMAL ? static_cast<void*>(&held_[i].decVal) : &held_[i].llVal;
    }
    VariantInit(&v);
    return S_OK;
  }
  ArgMode mode(size_t i) const { return mode_[i]; }
  // The referenced value as the callee left it (a DECIMAL written through
  // its pointer overwrote the tag).
  VARIANT& Held(size_t i) {
    if (mode_[i] == kByRef) held_[i].vt = base_[i];
    return held_[i];
  }
  VARIANTARG* args() { return args_.data(); }

 private:
  std::vector<VARIANTARG> args_;
  std::vector<VARIANT> held_;
  std::vector<VARTYPE> base_;
  std::vector<ArgMode> mode_;
};

// Stores `v` (taken) where the caller's by-reference argument points,
// freeing what was there (the callee of a local call would have).
void StoreByRef(VARIANTARG& arg, VARIANT& v) {
  VARTYPE base = arg.vt & ~VT_BYREF;
  if (base == VT_VARIANT) {
    VariantClear(arg.pvarVal);
    *arg.pvarVal = v;
  } else if (base & VT_ARRAY) {
    if (*arg.pparray) SafeArrayDestroy(*arg.pparray);
    *arg.pparray = v.parray;
  } else if (base == VT_BSTR) {
    SysFreeString(*arg.pbstrVal);
    *arg.pbstrVal = v.bstrVal;
  } else if (base == VT_UNKNOWN || base == VT_DISPATCH) {
    if (*arg.ppunkVal) (*arg.ppunkVal)->Release();
    *arg.ppunkVal = v.punkVal;
  } else if (base == VT_DECIMAL) {
    // The caller's word at the tag's place stays (it may be a VARIANT's tag).
    DECIMAL d = v.decVal;
    d.wReserved = arg.pdecVal->wReserved;
    *arg.pdecVal = d;
  } else {
    std::memcpy(arg.byref, &v.llVal, ScalarByteSize(base));
  }
  VariantInit(&v);
}

struct BstrList {
  std::vector<BSTR> items;
  explicit BstrList(size_t n) : items(n, nullptr) {}
  ~BstrList() {
    for (BSTR b : items) SysFreeString(b);
  }
};

HRESULT ServeGetIDsOfNames(IDispatch* d, Reader& r, Writer& reply) {
  GUID riid;
  uint32_t lcid, count;
  if (!r.Guid(&riid) || !r.U32(&lcid) || !r.U32(&count) || count > kMaxDispatchArgs || count > r.left())
    return RPC_E_INVALID_DATA;
  BstrList names(count);
  for (BSTR& name : names.items)
    if (!r.Bstr(&name) || !name) return RPC_E_INVALID_DATA;
  if (r.left()) return RPC_E_INVALID_DATA;
  std::vector<DISPID> ids(count, DISPID_UNKNOWN);
  SetErrorInfo(0, nullptr);
  HRESULT hr = d->GetIDsOfNames(riid, names.items.data(), count, lcid, ids.data());
  reply.U32(static_cast<uint32_t>(hr));
  for (DISPID id : ids) reply.U32(static_cast<uint32_t>(id));
  if (FAILED(hr)) WriteErrorInfo(reply);
  return S_OK;
}

}  // namespace

bool IsDispatchOnlyProxy(IUnknown* p) {
  return ProxyOf(p) &&
         reinterpret_cast<InterfaceProxy*>(p)->vtbl[kSlotInvoke] == reinterpret_cast<const void*>(&RemoteInvoke);
}

RefForm FormOf(IUnknown* p, REFIID iid) {
  if (iid == IID_IUnknown) return kFormVtable;
  const idl::InterfaceDesc* d = FindInterface(iid);
  if (d && !IsDispInterface(d)) return kFormVtable;
  return CallableAsDispatch(p, iid) ? kFormDispatch : kFormNone;
}

bool ImportableAs(RefForm form, REFIID iid, const idl::InterfaceDesc** desc, bool* dispatch) {
  *desc = nullptr;
  *dispatch = false;
  if (iid == IID_IUnknown) return true;
  const idl::InterfaceDesc* d = FindInterface(iid);
  bool vtable = d && !IsDispInterface(d);
  // A vtable interface here is called slot by slot, which only a peer
  // that describes it too can serve; anything else only through IDispatch.
  if (form == kFormVtable ? !vtable : (form != kFormDispatch || vtable)) return false;
  *desc = d;
  *dispatch = form == kFormDispatch;
  return true;
}

// ---- proxy side ----------------------------------------------------------------------------

namespace {

HRESULT GetIDsOfNamesAcross(void* self, REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) {
  if (count && (!names || !ids)) return E_INVALIDARG;
  if (count > kMaxDispatchArgs) return E_INVALIDARG;
  InterfaceProxy& ip = *Self(self);
  Writer w = CallFrame(ip, kSlotGetIDsOfNames);
  w.Guid(riid);
  w.U32(lcid);
  w.U32(count);
  for (UINT i = 0; i < count; ++i) {
    if (!names[i]) return E_INVALIDARG;
    size_t bytes = std::wcslen(names[i]) * sizeof(wchar_t);
    if (bytes > UINT32_MAX) return E_INVALIDARG;
    w.U8(1);
    w.U32(static_cast<uint32_t>(bytes));
    w.Raw(names[i], bytes);
  }
  std::vector<uint8_t> reply;
  HRESULT hr = Cross(ip, w, &reply);
  if (FAILED(hr)) return hr;
  Reader r(reply.data(), reply.size());
  uint32_t inner;
  std::vector<DISPID> got(count);
  bool ok = r.U32(&inner);
  for (UINT i = 0; ok && i < count; ++i) ok = r.U32(reinterpret_cast<uint32_t*>(&got[i]));
  hr = static_cast<HRESULT>(inner);
  if (ok && FAILED(hr)) ok = SUCCEEDED(ReadErrorInfo(r));
  if (!ok || r.left()) {
    SetErrorInfo(0, nullptr);
    return RPC_E_INVALID_DATA;
  }
  if (count) std::memcpy(ids, got.data(), count * sizeof(DISPID));
  return hr;
}

HRESULT InvokeAcross(void* self, DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                     EXCEPINFO* excep, UINT* argerr) {
  if (!params) return E_INVALIDARG;
  InterfaceProxy& ip = *Self(self);
  Connection& conn = *ip.owner->conn;
  if (result) VariantInit(result);
  Writer w = CallFrame(ip, kSlotInvoke);
  HRESULT hr = WriteInvokeRequest(w, id, riid, lcid, flags, *params, result != nullptr, excep != nullptr, conn);
  if (FAILED(hr)) return hr;
  std::vector<uint8_t> reply;
  hr = Cross(ip, w, &reply);
  if (FAILED(hr)) return hr;
  Reader r(reply.data(), reply.size());
  return ReadInvokeReply(r, *params, result, excep, argerr, conn);
}

}  // namespace

// The entries of the proxy: no exception leaves them.
HRESULT RemoteGetIDsOfNames(void* self, REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) {
  try {
    return GetIDsOfNamesAcross(self, riid, names, count, lcid, ids);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT RemoteInvoke(void* self, DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                     EXCEPINFO* excep, UINT* argerr) {
  try {
    return InvokeAcross(self, id, riid, lcid, flags, params, result, excep, argerr);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT WriteInvokeRequest(Writer& w, DISPID id, REFIID riid, LCID lcid, WORD flags, const DISPPARAMS& params,
                           bool want_result, bool want_excep, RefCodec& refs) {
  if (params.cNamedArgs > params.cArgs || (params.cArgs && !params.rgvarg) ||
      (params.cNamedArgs && !params.rgdispidNamedArgs) || params.cArgs > kMaxDispatchArgs)
    return E_INVALIDARG;
  w.U32(static_cast<uint32_t>(id));
  w.Guid(riid);
  w.U32(lcid);
  w.U16(flags);
  w.U8(static_cast<uint8_t>((want_result ? 1 : 0) | (want_excep ? 2 : 0)));
  w.U32(params.cArgs);
  w.U32(params.cNamedArgs);
  for (UINT i = 0; i < params.cNamedArgs; ++i) w.U32(static_cast<uint32_t>(params.rgdispidNamedArgs[i]));
  for (UINT i = 0; i < params.cArgs; ++i) {
    const VARIANTARG& a = params.rgvarg[i];
    ArgMode mode = ModeOf(a.vt);
    w.U8(mode);
    HRESULT hr;
    if (mode == kByRefVariant) {
      if (!a.pvarVal) return E_INVALIDARG;
      // A reference inside the referenced VARIANT could not be written
      // back through.
      if (a.pvarVal->vt & VT_BYREF) return DISP_E_BADVARTYPE;
      hr = WriteVariant(w, *a.pvarVal, refs);
    } else {
      // VT_BYREF of a value crosses as the value it points at.
      hr = WriteVariant(w, a, refs);
    }
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT ServeInvoke(IDispatch* d, Reader& r, Writer& reply, RefCodec& refs) {
  uint32_t id, lcid, cargs, cnamed;
  GUID riid;
  uint16_t flags;
  uint8_t wants;
  if (!r.U32(&id) || !r.Guid(&riid) || !r.U32(&lcid) || !r.U16(&flags) || !r.U8(&wants) || wants > 3 ||
      !r.U32(&cargs) || !r.U32(&cnamed))
    return RPC_E_INVALID_DATA;
  // Every named id takes 4 bytes, every argument at least 3: counts the
  // bytes cannot hold are refused before anything is allocated.
  if (cargs > kMaxDispatchArgs || cnamed > cargs || uint64_t{cnamed} * 4 + uint64_t{cargs} * 3 > r.left())
    return RPC_E_INVALID_DATA;
  std::vector<DISPID> named(cnamed);
  for (DISPID& n : named)
    if (!r.U32(reinterpret_cast<uint32_t*>(&n))) return RPC_E_INVALID_DATA;
  CalleeArgs args(cargs);
  for (uint32_t i = 0; i < cargs; ++i) {
    uint8_t mode;
    if (!r.U8(&mode) || mode > kByRefVariant) return RPC_E_INVALID_DATA;
    VARIANT v;
    HRESULT hr = ReadVariant(r, &v, refs);
    if (SUCCEEDED(hr)) hr = args.Set(i, static_cast<ArgMode>(mode), v);
    if (FAILED(hr)) {
      VariantClear(&v);
      return hr;
    }
  }
  if (r.left()) return RPC_E_INVALID_DATA;

  DISPPARAMS dp{args.args(), cnamed ? named.data() : nullptr, cargs, cnamed};
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO excep;
  std::memset(&excep, 0, sizeof excep);
  UINT argerr = 0;
  SetErrorInfo(0, nullptr);
  HRESULT hr = d->Invoke(static_cast<DISPID>(id), riid, lcid, flags, &dp, (wants & 1) ? &result : nullptr,
                         (wants & 2) ? &excep : nullptr, &argerr);
  // The fill-in is code of this process: it runs here.
  if (hr == DISP_E_EXCEPTION && excep.pfnDeferredFillIn) {
    excep.pfnDeferredFillIn(&excep);
    excep.pfnDeferredFillIn = nullptr;
  }
  reply.U32(static_cast<uint32_t>(hr));
  reply.U32(argerr);
  HRESULT wh = (wants & 1) ? WriteVariant(reply, result, refs) : S_OK;
  for (uint32_t i = 0; i < cargs && SUCCEEDED(wh); ++i)
    if (args.mode(i) != kByValue) wh = WriteVariant(reply, args.Held(i), refs);
  if (SUCCEEDED(wh)) {
    bool send = hr == DISP_E_EXCEPTION && (wants & 2);
    reply.U8(send ? 1 : 0);
    if (send) WriteExcepInfo(reply, excep);
    if (FAILED(hr)) WriteErrorInfo(reply);
  }
  VariantClear(&result);
  FreeExcepInfo(excep);
  return wh;
}

HRESULT ReadInvokeReply(Reader& r, DISPPARAMS& params, VARIANT* result, EXCEPINFO* excep, UINT* argerr,
                        RefCodec& refs) {
  uint32_t inner, err;
  if (!r.U32(&inner) || !r.U32(&err)) return RPC_E_INVALID_DATA;
  HRESULT hr = static_cast<HRESULT>(inner);
  VARIANT res;
  VariantInit(&res);
  std::vector<VARIANT> back(params.cArgs);
  for (VARIANT& v : back) VariantInit(&v);
  EXCEPINFO ex;
  std::memset(&ex, 0, sizeof ex);
  auto fail = [&](HRESULT why) {
    VariantClear(&res);
    for (VARIANT& v : back) VariantClear(&v);
    FreeExcepInfo(ex);
    SetErrorInfo(0, nullptr);
    return FAILED(why) ? why : RPC_E_INVALID_DATA;
  };
  HRESULT rh = result ? ReadVariant(r, &res, refs) : S_OK;
  if (FAILED(rh)) return fail(rh);
  for (UINT i = 0; i < params.cArgs; ++i) {
    const VARIANTARG& a = params.rgvarg[i];
    ArgMode mode = ModeOf(a.vt);
    if (mode == kByValue) continue;
    rh = ReadVariant(r, &back[i], refs);
    if (FAILED(rh)) return fail(rh);
    // The callee's value must fit the caller's storage.
    if (mode == kByRef && back[i].vt != (a.vt & ~VT_BYREF)) return fail(RPC_E_INVALID_DATA);
  }
  uint8_t has_excep;
  if (!r.U8(&has_excep) || has_excep > 1 || (has_excep && (hr != DISP_E_EXCEPTION || !excep)))
    return fail(RPC_E_INVALID_DATA);
  if (has_excep && !ReadExcepInfo(r, &ex)) return fail(RPC_E_INVALID_DATA);
  if (FAILED(hr) && FAILED(ReadErrorInfo(r))) return fail(RPC_E_INVALID_DATA);
  if (r.left()) return fail(RPC_E_INVALID_DATA);

  for (UINT i = 0; i < params.cArgs; ++i)
    if (ModeOf(params.rgvarg[i].vt) != kByValue) StoreByRef(params.rgvarg[i], back[i]);
  if (result) *result = res;
  if (has_excep) *excep = ex;
  if (argerr && (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND) && err < params.cArgs) *argerr = err;
  return hr;
}

// ---- stub side -----------------------------------------------------------------------------

HRESULT ServeDispatchCall(IUnknown* identity, REFIID iid, uint16_t slot, Reader& r, Writer& reply, RefCodec& refs) {
  if (slot != kSlotGetIDsOfNames && slot != kSlotInvoke) return RPC_E_INVALID_DATA;
  IUnknown* p = nullptr;
  HRESULT hr = identity->QueryInterface(iid, reinterpret_cast<void**>(&p));
  if (FAILED(hr)) return hr;
  if (!p) return E_NOINTERFACE;
  if (!CallableAsDispatch(p, iid)) {
    p->Release();
    return E_NOINTERFACE;
  }
  auto* d = static_cast<IDispatch*>(p);
  hr = slot == kSlotInvoke ? ServeInvoke(d, r, reply, refs) : ServeGetIDsOfNames(d, r, reply);
  d->Release();
  return hr;
}

}  // namespace hv::rpc
