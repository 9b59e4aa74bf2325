// IDispatch across processes: late-bound calls on objects whose interface
// is dispatch-only (a dispinterface, plain IDispatch, or an interface the
// exporting process has no vtable description of), and how a reference
// tells the importer which way to call it.
//
// A reference to an object of the sender carries a form: kFormVtable when
// the sender describes the interface as a vtable interface (calls go slot
// by slot from the description; a dual interface's IDispatch is then
// answered in the importer from the same tables), kFormDispatch when only
// IDispatch reaches it, kFormNone when neither does.  A dispatch-only
// reference becomes a proxy whose GetIDsOfNames and Invoke cross as calls
// of vtable slots 5 and 6 (which no description holds) with the encoding
// below; GetTypeInfoCount and GetTypeInfo are answered by the importer
// (1 and the description when it describes the dispinterface, else 0).
//
//   GetIDsOfNames: riid, u32 lcid, u32 count, count names (as BSTRs)
//     -> i32 hr, count i32 dispids (also on DISP_E_UNKNOWNNAME), the error
//        object when hr failed
//   Invoke: i32 dispid, riid, u32 lcid, u16 flags, u8 wants (1: a result,
//     2: an EXCEPINFO), u32 cArgs, u32 cNamedArgs, the named dispids, then
//     each argument in rgvarg order as u8 mode (0 by value, 1 VT_BYREF of
//     the value's type, 2 VT_BYREF | VT_VARIANT) and the value
//     -> i32 hr, u32 puArgErr, the result when wanted, the referenced
//        values of the mode 1 and 2 arguments as the callee left them,
//        u8 + EXCEPINFO (DISP_E_EXCEPTION with one wanted; a deferred
//        fill-in already run by the callee), the error object when hr failed
//
// The callee's HRESULT travels inside the reply (the transport reply is
// S_OK), so that partial results, puArgErr and EXCEPINFO cross with a
// failure.  Everything from the peer is checked: counts against limits and
// the bytes left, named <= args, modes, byref types on the way back (the
// caller's storage is written only after the whole reply has been read).
//
// Thread safety: no state; any thread.
#pragma once

#include "hvtypeinfo.h"
#include "oaidl.h"
#include "wire.h"

namespace hv::rpc {

enum RefForm : uint8_t {
  kFormVtable = 0,
  kFormDispatch = 1,
  kFormNone = 2,
};

constexpr uint16_t kSlotGetIDsOfNames = 5;
constexpr uint16_t kSlotInvoke = 6;
// Arguments of one Invoke, names of one GetIDsOfNames.
constexpr uint32_t kMaxDispatchArgs = 1024;

// The form in which `p`, a pointer of interface `iid`, is exported.
RefForm FormOf(IUnknown* p, REFIID iid);
// Whether a reference of `form` for `iid` can be called here: then *desc
// is the description the proxy goes by (null for IUnknown, IDispatch and
// undescribed interfaces) and *dispatch whether it is a dispatch-only one.
bool ImportableAs(RefForm form, REFIID iid, const idl::InterfaceDesc** desc, bool* dispatch);
// Whether `p` is a dispatch-only proxy.
bool IsDispatchOnlyProxy(IUnknown* p);

// The dispatch-only proxy's entries that cross (self is the
// InterfaceProxy); the type information entries are the dual proxy's.
HRESULT RemoteGetIDsOfNames(void* self, REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids);
HRESULT RemoteInvoke(void* self, DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                     EXCEPINFO* excep, UINT* argerr);

// The stub of a call of slot kSlotGetIDsOfNames or kSlotInvoke on
// interface `iid` of the exported `identity`; the callee's reply goes to
// `reply`.  Returns a transport failure (the interface is no IDispatch,
// the request is malformed) or S_OK.
HRESULT ServeDispatchCall(IUnknown* identity, REFIID iid, uint16_t slot, Reader& r, Writer& reply, RefCodec& refs);

// The two halves of a remote Invoke, for the proxy and for tests.
HRESULT WriteInvokeRequest(Writer& w, DISPID id, REFIID riid, LCID lcid, WORD flags, const DISPPARAMS& params,
                           bool want_result, bool want_excep, RefCodec& refs);
HRESULT ServeInvoke(IDispatch* d, Reader& r, Writer& reply, RefCodec& refs);
// Reads the callee's reply into the caller's byref arguments, result,
// EXCEPINFO and argerr (all or nothing); returns the callee's HRESULT, or
// RPC_E_INVALID_DATA for a malformed reply.
HRESULT ReadInvokeReply(Reader& r, DISPPARAMS& params, VARIANT* result, EXCEPINFO* excep, UINT* argerr,
                        RefCodec& refs);

}  // namespace hv::rpc
