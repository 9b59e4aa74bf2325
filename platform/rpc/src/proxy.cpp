// Proxies: an interface pointer whose vtable marshals each call to the
// object's process.  Members past IUnknown (and IDispatch, answered
// locally from the same type information) enter one generic handler
// through a trampoline per vtable slot, which saves the argument
// registers; the handler reads the arguments by the System V x86-64
// calling convention from the member's parameter descriptions.
#include <cxxabi.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "call_args.h"
#include "channel.h"
#include "oaidl_typeinfo.h"
#include "objbase.h"
#include "oleauto.h"

#if !defined(__x86_64__)
#error "the proxy trampolines are written for x86-64"
#endif

namespace hv::rpc {

// What the trampoline saved.
struct ProxyFrame {
  uint64_t gp[6];   // rdi, rsi, rdx, rcx, r8, r9
  uint64_t fp[8];   // xmm0..xmm7 (low 8 bytes)
  uint32_t slot;
  uint32_t pad;
  const uint64_t* stack;  // the first stack argument
};

extern "C" __attribute__((visibility("hidden"))) HRESULT hv_rpc_proxy_call(ProxyFrame* f);
extern "C" __attribute__((visibility("hidden"))) const uint8_t hv_rpc_proxy_slots[];

constexpr unsigned kMaxSlots = 1024;

asm(R"(
  .text
  .p2align 4
  .globl hv_rpc_proxy_slots
  .hidden hv_rpc_proxy_slots
hv_rpc_proxy_slots:
  .set hv_slot, 0
  .rept 1024
  endbr64
  movl $hv_slot, %eax
  jmp hv_rpc_proxy_common
  .p2align 4
  .set hv_slot, hv_slot + 1
  .endr
hv_rpc_proxy_common:
  endbr64
  pushq %rbp
  movq %rsp, %rbp
  subq $128, %rsp
  movq %rdi, 0(%rsp)
  movq %rsi, 8(%rsp)
  movq %rdx, 16(%rsp)
  movq %rcx, 24(%rsp)
  movq %r8, 32(%rsp)
  movq %r9, 40(%rsp)
  movsd %xmm0, 48(%rsp)
  movsd %xmm1, 56(%rsp)
  movsd %xmm2, 64(%rsp)
  movsd %xmm3, 72(%rsp)
  movsd %xmm4, 80(%rsp)
  movsd %xmm5, 88(%rsp)
  movsd %xmm6, 96(%rsp)
  movsd %xmm7, 104(%rsp)
  movl %eax, 112(%rsp)
  leaq 16(%rbp), %rax
  movq %rax, 120(%rsp)
  movq %rsp, %rdi
  call hv_rpc_proxy_call
  leave
  ret
)");

namespace {

InterfaceProxy* Self(void* p) { return static_cast<InterfaceProxy*>(p); }

HRESULT ProxyQueryInterface(void* self, REFIID iid, void** ppv);

ULONG ProxyAddRef(void* self) { return ++Self(self)->owner->refs; }

ULONG ProxyRelease(void* self) {
  ProxyObject* po = Self(self)->owner;
  ULONG n = --po->refs;
  if (n == 0) po->conn->ProxyFinalRelease(po);
  return n;
}

HRESULT ProxyQueryInterface(void* self, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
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

// Where each argument came from, by the calling convention.
class ArgCursor {
 public:
  explicit ArgCursor(const ProxyFrame* f) : f_(f) {}
  const void* Integer() { return gi_ < 6 ? &f_->gp[gi_++] : f_->stack + si_++; }
  const void* Sse() { return fi_ < 8 ? &f_->fp[fi_++] : f_->stack + si_++; }
  const void* Memory(size_t size) {
    const void* p = f_->stack + si_;
    si_ += (size + 7) / 8;
    return p;
  }
  // A 9..16-byte aggregate of the given eightbyte classes (true: SSE),
  // copied into `buf`: in registers when enough of both kinds are left,
  // else on the stack.
  const void* Pair(bool sse0, bool sse1, uint64_t* buf) {
    unsigned need_g = !sse0 + !sse1, need_f = sse0 + sse1;
    if (gi_ + need_g > 6 || fi_ + need_f > 8) return Memory(16);
    buf[0] = sse0 ? f_->fp[fi_++] : f_->gp[gi_++];
    buf[1] = sse1 ? f_->fp[fi_++] : f_->gp[gi_++];
    return buf;
  }
  const void* Single(bool sse) { return sse ? Sse() : Integer(); }

 private:
  const ProxyFrame* f_;
  unsigned gi_ = 1;  // rdi is `this`
  unsigned fi_ = 0;
  unsigned si_ = 0;
};

bool IsFloat(const idl::TypeRef& t) {
  return t.kind == idl::Kind::kValue && (t.vt == VT_R4 || t.vt == VT_R8 || t.vt == VT_DATE);
}

// Whether every field within eightbyte `half` of a record is floating.
bool RecordHalfIsSse(const idl::RecordDesc& rec, unsigned half) {
  bool any = false;
  for (uint32_t i = 0; i < rec.field_count; ++i) {
    const idl::FieldDesc& f = rec.fields[i];
    size_t size = StorageSize(*f.type);
    if (f.offset >= (half + 1) * 8 || f.offset + size <= half * 8) continue;
    if (!IsFloat(*f.type)) return false;
    any = true;
  }
  return any;
}

// The address of a by-value argument of type `t`.
const void* ValueArg(ArgCursor& c, const idl::TypeRef& t, uint64_t* buf) {
  size_t size = StorageSize(t);
  if (t.kind == idl::Kind::kRecord) {
    if (size > 16) return c.Memory(size);
    if (size > 8) return c.Pair(RecordHalfIsSse(*t.record, 0), RecordHalfIsSse(*t.record, 1), buf);
    return c.Single(RecordHalfIsSse(*t.record, 0));
  }
  if (t.kind == idl::Kind::kValue && t.vt == VT_VARIANT) return c.Memory(size);
  if (t.kind == idl::Kind::kValue && t.vt == VT_DECIMAL) return c.Pair(false, false, buf);
  return c.Single(IsFloat(t));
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

}  // namespace

extern "C" HRESULT hv_rpc_proxy_call(ProxyFrame* f) {
  InterfaceProxy* self = Self(reinterpret_cast<void*>(f->gp[0]));
  const idl::MemberDesc* m = MemberAtSlot(self->desc, static_cast<uint16_t>(f->slot));
  if (!m) return E_NOTIMPL;
  Connection& conn = *self->owner->conn;
  ArgCursor cursor(f);
  std::vector<void*> where(m->param_count, nullptr);
  std::vector<uint64_t> pairs(2 * m->param_count);
  for (uint16_t i = 0; i < m->param_count; ++i) {
    const idl::ParamDesc& p = m->params[i];
    where[i] = PassedByPointer(p) ? *static_cast<void* const*>(cursor.Integer())
                                  : const_cast<void*>(ValueArg(cursor, *p.type, &pairs[2 * i]));
  }
  Writer w = Connection::NewFrame(kCall);
  w.U64(self->owner->oid);
  w.Guid(self->iid);
  w.U16(static_cast<uint16_t>(f->slot));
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
    for (size_t i = 0; i < slots; ++i) v[i] = hv_rpc_proxy_slots + 16 * i;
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

}  // namespace hv::rpc
