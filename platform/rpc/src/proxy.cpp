// Proxies: an interface pointer whose vtable marshals each call to the
// object's process.  Members past IUnknown (and IDispatch, answered
// locally from the same type information) enter one generic handler
// through an entry per vtable slot, which saves the argument registers;
// the handler finds the arguments by the calling convention
// (proxy_abi.h) from the member's parameter descriptions.  The entries
// answer E_OUTOFMEMORY when memory runs out: no exception leaves a proxy.
#include <cxxabi.h>

#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <string>

#include "call_args.h"
#include "channel.h"
#include "hvrpc.h"
#include "proxy_abi.h"
#include "oaidl_typeinfo.h"
#include "objbase.h"
#include "oleauto.h"

namespace hv::rpc {

namespace {

InterfaceProxy* Self(void* p) { return static_cast<InterfaceProxy*>(p); }

HRESULT ProxyQueryInterface(void* self, REFIID iid, void** ppv);
HRESULT QueryRemote(void* self, REFIID iid, void** ppv);
HRESULT CallRemote(ProxyFrame* f);

ULONG ProxyAddRef(void* self) { return ++Self(self)->owner->refs; }

// Imports find the proxy in the connection's table and add a reference
// under the process lock: a release that may take the count to zero runs
// under it too (Connection::ReleaseProxy), so that the proxy leaves the
// table with its last reference.  Above one the count drops without it.
ULONG ProxyRelease(void* self) {
  ProxyObject* po = Self(self)->owner;
  ULONG n = po->refs.load(std::memory_order_relaxed);
  while (n > 1)
    if (po->refs.compare_exchange_weak(n, n - 1, std::memory_order_release, std::memory_order_relaxed)) return n - 1;
  return po->conn->ReleaseProxy(po);
}

HRESULT QueryRemote(void* self, REFIID iid, void** ppv) {
  ProxyObject* po = Self(self)->owner;
  {
    std::lock_guard<std::mutex> lock(ProcessLock());
    auto it = po->itfs.find(iid);
    if (it != po->itfs.end()) {
      ++po->refs;
      *ppv = it->second;
      return S_OK;
    }
  }
  Writer w = Connection::NewFrame(kQuery);
  w.U64(po->oid);
  w.Guid(iid);
  std::vector<uint8_t> reply;
  HRESULT hr = po->conn->Call(kQuery, w, &reply);
  Reader r(reply.data(), reply.size());
  if (FAILED(hr)) {
    ReadErrorInfo(r);
    return hr;
  }
  IUnknown* out = nullptr;
  hr = po->conn->ReadRef(r, iid, &out);
  if (SUCCEEDED(hr)) *ppv = out;
  return hr;
}

HRESULT ProxyQueryInterface(void* self, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  try {
    return QueryRemote(self, iid, ppv);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// IDispatch of a dual interface, answered here from its description: the
// late-bound call comes back through this proxy's vtable.
HRESULT ProxyGetTypeInfoCount(void* self, UINT* n) {
  if (!n) return E_POINTER;
  *n = Self(self)->desc ? 1 : 0;
  return S_OK;
}

HRESULT ProxyGetTypeInfo(void* self, UINT index, LCID, ITypeInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (index != 0 || !Self(self)->desc) return DISP_E_BADINDEX;
  *out = idl::TypeInfoOf(*Self(self)->desc);
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT ProxyGetIDsOfNames(void* self, REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (!Self(self)->desc) return E_NOTIMPL;
  return idl::GetIDsOfNames(*Self(self)->desc, names, count, ids);
}

HRESULT ProxyInvoke(void* self, DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                    EXCEPINFO* excep, UINT* argerr) {
  if (!Self(self)->desc) return E_NOTIMPL;
  return idl::Invoke(*Self(self)->desc, static_cast<IUnknown*>(self), id, lcid, flags, params, result, excep, argerr);
}

// Type information for the C++ run time, in the form the compiler gives
// an interface class: a proxy's vtable carries it where a real vtable
// does, so that tools checking the dynamic type of a call's object (the
// undefined-behaviour sanitizer) see the interface and its bases.
const std::type_info* CxxTypeOf(const char* name, const IID* base_iid, const idl::InterfaceDesc* base) {
  static std::mutex mu;
  static auto* made = new std::map<std::string, const std::type_info*>;
  // The mangled names the type objects point into, kept for the process.
  static auto* names = new std::deque<std::string>;
  std::lock_guard<std::mutex> lock(mu);
  auto make = [&](const std::string& n, const abi::__class_type_info* b) -> const abi::__class_type_info* {
    auto it = made->find(n);
    if (it != made->end()) return static_cast<const abi::__class_type_info*>(it->second);
    std::string* stored = &names->emplace_back(std::to_string(n.size()) + n);
    const abi::__class_type_info* t = b ? new abi::__si_class_type_info(stored->c_str(), b)
                                        : new abi::__class_type_info(stored->c_str());
    (*made)[n] = t;
    return t;
  };
  const abi::__class_type_info* unknown = make("IUnknown", nullptr);
  const abi::__class_type_info* dispatch = make("IDispatch", unknown);
  std::vector<const char*> chain;
  const IID* root = base_iid;
  for (const idl::InterfaceDesc* d = base; d; d = d->base) {
    chain.push_back(d->name);
    root = d->base_iid;
  }
  const abi::__class_type_info* t = root && *root == IID_IDispatch ? dispatch : unknown;
  for (size_t i = chain.size(); i-- > 0;) t = make(chain[i], t);
  if (std::string(name) == "IUnknown") return unknown;
  if (std::string(name) == "IDispatch") return dispatch;
  return make(name, t);
}

HRESULT CallRemote(ProxyFrame* f) {
  InterfaceProxy* self = Self(ProxyFrameThis(*f));
  uint16_t slot = ProxyFrameSlot(*f);
  const idl::MemberDesc* m = MemberAtSlot(self->desc, slot);
  if (!m) return E_NOTIMPL;
  Connection& conn = *self->owner->conn;
  std::vector<void*> where(m->param_count, nullptr);
  std::vector<uint64_t> pairs(2 * m->param_count);
  LocateArgs(*f, *m, where.data(), pairs.data());
  Writer w = Connection::NewFrame(kCall);
  w.U64(self->owner->oid);
  w.Guid(self->iid);
  w.U16(slot);
  HRESULT hr = WriteCallArgs(*m, where.data(), w, conn);
  if (FAILED(hr)) return hr;
  std::vector<uint8_t> reply;
  hr = conn.Call(kCall, w, &reply);
  Reader r(reply.data(), reply.size());
  if (FAILED(hr)) {
    ReadErrorInfo(r);
    return hr;
  }
  HRESULT rh = ReadReplyArgs(*m, where.data(), r, conn);
  return FAILED(rh) ? rh : hr;
}

}  // namespace

extern "C" HRESULT hv_rpc_proxy_call(ProxyFrame* f) {
  try {
    return CallRemote(f);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

const void* const* ProxyVtable(const IID& iid, const idl::InterfaceDesc* desc, bool dispatch_only) {
  static std::mutex mu;
  static auto* tables = new std::map<std::pair<const idl::InterfaceDesc*, int>, std::vector<const void*>>;
  bool dispatch = dispatch_only || iid == IID_IDispatch || (desc && (desc->flags & idl::kInterfaceDispatchable));
  std::lock_guard<std::mutex> lock(mu);
  std::vector<const void*>& t = (*tables)[{desc, dispatch_only ? 2 : dispatch ? 1 : 0}];
  if (t.empty()) {
    size_t slots = 7;
    for (const idl::InterfaceDesc* d = desc; d && !dispatch_only; d = d->base)
      for (uint32_t i = 0; i < d->member_count; ++i) slots = std::max<size_t>(slots, d->members[i].vtbl_slot + 1u);
    // A dispatch-only interface may be known to a caller by a header of a
    // dual one: its further slots answer E_NOTIMPL rather than run off
    // the table.
    slots = dispatch_only ? kMaxSlots : std::min<size_t>(slots, kMaxSlots);
    // The prefix a C++ vtable has: the offset to the top, the type.
    t.resize(slots + 2);
    t[0] = nullptr;
    t[1] = desc ? CxxTypeOf(desc->name, desc->base_iid, desc->base)
                : CxxTypeOf(dispatch ? "IDispatch" : "IUnknown", nullptr, nullptr);
    const void** v = t.data() + 2;
    for (size_t i = 0; i < slots; ++i) v[i] = ProxySlotEntry(i);
    v[0] = reinterpret_cast<const void*>(&ProxyQueryInterface);
    v[1] = reinterpret_cast<const void*>(&ProxyAddRef);
    v[2] = reinterpret_cast<const void*>(&ProxyRelease);
    if (dispatch) {
      v[3] = reinterpret_cast<const void*>(&ProxyGetTypeInfoCount);
      v[4] = reinterpret_cast<const void*>(&ProxyGetTypeInfo);
      v[5] = reinterpret_cast<const void*>(dispatch_only ? &RemoteGetIDsOfNames : &ProxyGetIDsOfNames);
      v[6] = reinterpret_cast<const void*>(dispatch_only ? &RemoteInvoke : &ProxyInvoke);
    }
  }
  return t.data() + 2;
}

ProxyObject* ProxyOf(IUnknown* p) {
  if (!p) return nullptr;
  auto* ip = reinterpret_cast<InterfaceProxy*>(p);
  if (ip->vtbl[0] != reinterpret_cast<const void*>(&ProxyQueryInterface)) return nullptr;
  return ip->owner;
}

DWORD ServerProcessId(IUnknown* object) {
  ProxyObject* po = ProxyOf(object);
  return po && po->conn ? po->conn->PeerProcessId() : 0;
}

}  // namespace hv::rpc
