// The proxy entries and argument reader for the System V x86-64 calling
// convention (proxy_abi.h): integers and pointers in rdi, rsi, rdx, rcx, r8,
// r9 (rdi is `this`), floating values in xmm0..xmm7, VARIANT by value in
// memory on the stack, 9..16-byte aggregates in a pair of registers of their
// eightbytes' classes when enough are left, else on the stack.
#include <cstring>

#include "call_args.h"
#include "proxy_abi.h"

#if !defined(__x86_64__)
#error "this file holds the proxy entries of the x86-64 calling convention"
#endif

namespace hv::rpc {

// What the common entry saves (its stack frame, 128 bytes).
struct ProxyFrame {
  uint64_t gp[6];  // rdi, rsi, rdx, rcx, r8, r9
  uint64_t fp[8];  // xmm0..xmm7 (low 8 bytes)
  uint32_t slot;
  uint32_t pad;
  const uint64_t* stack;  // the first stack argument
};
static_assert(sizeof(ProxyFrame) == 128);

extern "C" __attribute__((visibility("hidden"))) const uint8_t hv_rpc_proxy_slots[];

// Each slot's entry is 16 bytes: it loads its slot number and jumps to the
// common entry, leaving the stack as the caller made it (the return address
// on top), which the CFI of the block states.  The common entry keeps a frame
// pointer; its CFI follows the pushes so that an unwinder reaches the
// caller from within hv_rpc_proxy_call.
asm(R"(
  .text
  .p2align 4
  .globl hv_rpc_proxy_slots
  .hidden hv_rpc_proxy_slots
  .type hv_rpc_proxy_slots, @function
hv_rpc_proxy_slots:
  .cfi_startproc
  .set hv_slot, 0
  .rept 1024
  endbr64
  movl $hv_slot, %eax
  jmp hv_rpc_proxy_common
  .p2align 4
  .set hv_slot, hv_slot + 1
  .endr
  .cfi_endproc
  .size hv_rpc_proxy_slots, . - hv_rpc_proxy_slots

  .type hv_rpc_proxy_common, @function
hv_rpc_proxy_common:
  .cfi_startproc
  endbr64
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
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
  .cfi_def_cfa %rsp, 8
  ret
  .cfi_endproc
  .size hv_rpc_proxy_common, . - hv_rpc_proxy_common
)");

namespace {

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

}  // namespace

const void* ProxySlotEntry(size_t slot) { return hv_rpc_proxy_slots + 16 * slot; }

void* ProxyFrameThis(const ProxyFrame& f) { return reinterpret_cast<void*>(f.gp[0]); }

uint16_t ProxyFrameSlot(const ProxyFrame& f) { return static_cast<uint16_t>(f.slot); }

void LocateArgs(const ProxyFrame& f, const idl::MemberDesc& m, void** where, uint64_t* pairs) {
  ArgCursor cursor(&f);
  for (uint16_t i = 0; i < m.param_count; ++i) {
    const idl::ParamDesc& p = m.params[i];
    where[i] = PassedByPointer(p) ? *static_cast<void* const*>(cursor.Integer())
                                  : const_cast<void*>(ValueArg(cursor, *p.type, &pairs[2 * i]));
  }
}

}  // namespace hv::rpc
