// The calling-convention part of proxies (proxy_x86_64.cpp for the System V
// x86-64 convention): the entry each vtable slot of a proxy past IUnknown
// and IDispatch starts at, and where a call's arguments are.
//
// An entry saves the argument registers into a ProxyFrame and calls
// hv_rpc_proxy_call (proxy.cpp) with it; what that returns is the member's
// HRESULT.  The entries carry unwind information, so debuggers, profilers
// and the exception unwinder walk through them into the proxy's caller.
//
// Thread safety: the entries keep no state; every function is pure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hvtypeinfo.h"
#include "winerror.h"

namespace hv::rpc {

// The saved registers and stack position of one call (layout of the ABI's file).
struct ProxyFrame;

// Slots a proxy vtable can have.
constexpr unsigned kMaxSlots = 1024;

// The entry of vtable slot `slot` (< kMaxSlots).
const void* ProxySlotEntry(size_t slot);

// `this` of the call, and the slot it entered by.
void* ProxyFrameThis(const ProxyFrame& f);
uint16_t ProxyFrameSlot(const ProxyFrame& f);

// where[i] is the caller's parameter i of `m` as WriteCallArgs takes it (the
// pointer passed, or the address of the value); `pairs` is scratch space of
// 2 * m.param_count words for small aggregates passed in registers.
void LocateArgs(const ProxyFrame& f, const idl::MemberDesc& m, void** where, uint64_t* pairs);

}  // namespace hv::rpc

// What every entry calls (proxy.cpp).
extern "C" __attribute__((visibility("hidden"))) HRESULT hv_rpc_proxy_call(hv::rpc::ProxyFrame* f);
