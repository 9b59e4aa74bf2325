// Type information as the interface compiler (tools/idlc) generates it:
// constant tables describing each interface, member, parameter, enum,
// record, class and library of an IDL file, with a typed invoke thunk per
// member; and the functions that answer IDispatch from those tables.
//
// The tables are plain constant data, initialised at compile time, one set
// per generated `<name>_typeinfo.cpp`.  They are the single description of
// an interface: IDispatchImpl answers GetIDsOfNames and Invoke from them,
// ITypeInfo/ITypeLib (oaidl_typeinfo.h) present them, and the marshaling
// layer reads the parameter descriptions to carry calls across processes
// (tools/idlc/README.md writes the format up).
//
// Thread safety: the tables are immutable.  Each table's lookup structures
// (name and dispid maps) are built once, on first use, under std::call_once;
// every function here may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "oaidl.h"
#include "wintypes.h"

// Colour as automation carries it: 0x00BBGGRR (or a system colour index
// with the top bit set).
typedef DWORD OLE_COLOR;

enum INVOKEKIND : int32_t {
  INVOKE_FUNC = 1,
  INVOKE_PROPERTYGET = 2,
  INVOKE_PROPERTYPUT = 4,
  INVOKE_PROPERTYPUTREF = 8,
};

namespace hv::idl {

struct InterfaceDesc;
struct RecordDesc;
struct EnumDesc;
struct TypeLibDesc;

// What a TypeRef names.
enum class Kind : uint8_t {
  kValue,      // a value type carried in a VARIANT as `vt` (BSTR, long, VARIANT, ...)
  kEnum,       // an enumeration; carried as VT_I4
  kRecord,     // a record (struct); carried as VT_RECORD
  kInterface,  // an interface pointer (the pointer is the value); VT_DISPATCH or VT_UNKNOWN
  kSafeArray,  // SAFEARRAY(element); the SAFEARRAY* is the value; vt = VT_ARRAY | element vt
  kVoid,       // the return type of a dispinterface method
  kNative,     // a C type automation cannot carry (LPWSTR, GUID, void*); plain interfaces only
};

// One parameter, field or result type.
struct TypeRef {
  VARTYPE vt;            // automation type of the value (see Kind)
  uint8_t pointers;      // '*' beyond the value: BSTR* and IFoo** have 1
  Kind kind;
  const char* spelling;  // as written in IDL, e.g. "SAFEARRAY(BSTR)*"
  const IID* iid;        // kInterface: the interface's IID
  const RecordDesc* record;        // kRecord
  const EnumDesc* enumeration;     // kEnum
  const TypeRef* element;          // kSafeArray
};

enum ParamFlags : uint16_t {
  kParamIn = 0x1,
  kParamOut = 0x2,
  kParamRetval = 0x4,
  kParamOptional = 0x8,
  kParamHasDefault = 0x10,
  kParamLcid = 0x20,
  // A pointer the caller may pass as null ([unique]); on [out]-only
  // parameters.  The callee of a call marshaled across processes still
  // gets storage, and the value it leaves there is dropped.
  kParamUnique = 0x40,
};

// [defaultvalue(...)] of a parameter: VT_EMPTY (none), VT_I8 (integer in
// `i`), VT_R8 (number in `d`) or VT_BSTR (text in `s`); the value is
// converted to the parameter's type when it is used.
struct DefaultValue {
  VARTYPE vt;
  int64_t i;
  double d;
  const wchar_t* s;
};

struct ParamDesc {
  const char* name;      // "" for an unnamed parameter
  const TypeRef* type;
  uint16_t flags;        // ParamFlags
  DefaultValue def;
  // Arrays, for interfaces the marshaling layer describes itself (idlc
  // leaves both 0).  size_is = 1 + the index of a by-value integer [in]
  // parameter n: this parameter points at n elements of `type` (its
  // `pointers` counts the pointer to the first element), [in] or [out],
  // never both.  length_is (on an [out] array) = 1 + the index of the
  // [out] ULONG* parameter through which the callee tells how many
  // elements from the start it filled; without it all n are.  A null
  // array pointer is allowed when n is 0.
  uint8_t size_is = 0;
  uint8_t length_is = 0;
};

enum MemberFlags : uint16_t {
  kMemberRestricted = 0x1,
  kMemberHidden = 0x2,
  kMemberVararg = 0x4,
};

// Calls one member through the vtable.  `args` holds one VARIANTARG per
// declared parameter, in declaration order, prepared by the caller:
//   [in] value       the value, already of the declared type (an [in] T*
//                    parameter gets the address of that value);
//   [out], [in,out]  VT_BYREF | type with `byref` pointing at storage of the
//                    declared C type ([retval] included);
//   interface        punkVal holds a pointer of the declared interface;
//   record           pvRecord points at the record;
//   enumeration      lVal (storage: a LONG).
// Returns what the member returns.
using Thunk = HRESULT (*)(IUnknown* self, VARIANTARG* args);

struct MemberDesc {
  const char* name;
  DISPID dispid;
  INVOKEKIND invkind;
  uint16_t flags;        // MemberFlags
  uint16_t vtbl_slot;    // 0-based vtable index (IUnknown's three come first); 0xFFFF for dispinterfaces
  uint16_t param_count;
  const ParamDesc* params;
  const TypeRef* result; // HRESULT for vtable members; dispinterface methods may return void or a value
  const char* helpstring;  // null when none
  const char* idl;         // the member's declaration as written
  Thunk thunk;             // null when the member cannot be called through Invoke
};

struct DirectEntry;

// Lookup structures built on first use by the type information layer.
struct RuntimeSlot {
  std::once_flag once;
  void* state = nullptr;
  // The interface's table of direct calls (FindDirect), published once it
  // is built; `direct_mask` is written before it.
  const DirectEntry* direct = nullptr;
  uint32_t direct_mask = 0;
  constexpr RuntimeSlot() = default;
  RuntimeSlot(const RuntimeSlot&) = delete;
  RuntimeSlot& operator=(const RuntimeSlot&) = delete;
  ~RuntimeSlot();
};

enum InterfaceFlags : uint16_t {
  kInterfaceDual = 0x1,
  kInterfaceOleAutomation = 0x2,
  kInterfaceDispatchable = 0x4,  // derives from IDispatch: Invoke can reach it
  kInterfaceDispInterface = 0x8,
  kInterfaceNonExtensible = 0x10,
  kInterfaceHidden = 0x20,
  kInterfaceRestricted = 0x40,
};

struct InterfaceDesc {
  const char* name;
  const IID* iid;
  const InterfaceDesc* base;   // an interface of a generated library, or null
  const IID* base_iid;         // IID of the direct base (IID_IUnknown, IID_IDispatch, ...)
  uint16_t flags;              // InterfaceFlags
  uint16_t first_slot;         // vtable index of members[0]
  uint32_t member_count;
  const MemberDesc* members;   // this interface's own members, in vtable order
  const char* helpstring;
  const TypeLibDesc* library;  // null for an interface declared outside a library block
  RuntimeSlot* runtime;
};

struct FieldDesc {
  const char* name;
  const TypeRef* type;
  uint32_t offset;
};

struct RecordDesc {
  const char* name;
  const GUID* guid;            // null when the record has no uuid
  uint32_t size;
  uint32_t alignment;
  uint32_t field_count;
  const FieldDesc* fields;
  const char* helpstring;
  const TypeLibDesc* library;
  RuntimeSlot* runtime;
};

struct EnumValue {
  const char* name;
  LONG value;
  const char* helpstring;
};

struct EnumDesc {
  const char* name;
  const GUID* guid;
  uint32_t count;
  const EnumValue* values;
  const char* helpstring;
  const TypeLibDesc* library;
  RuntimeSlot* runtime;
};

enum ImplTypeFlags : uint16_t {
  kImplDefault = 0x1,
  kImplSource = 0x2,
  kImplRestricted = 0x4,
};

struct CoClassEntry {
  const IID* iid;
  const InterfaceDesc* itf;    // null for a built-in interface
  uint16_t flags;              // ImplTypeFlags
};

enum CoClassFlags : uint16_t {
  kCoClassNonCreatable = 0x1,
  kCoClassControl = 0x2,
  kCoClassHidden = 0x4,
};

struct CoClassDesc {
  const char* name;
  const CLSID* clsid;
  uint16_t flags;              // CoClassFlags
  uint32_t entry_count;
  const CoClassEntry* entries;
  const char* helpstring;
  const TypeLibDesc* library;
  RuntimeSlot* runtime;
};

struct TypeLibDesc {
  const char* name;
  const GUID* libid;
  WORD major;
  WORD minor;
  LCID lcid;
  const char* helpstring;
  const char* idl_file;        // base name of the IDL file
  uint32_t interface_count;
  const InterfaceDesc* const* interfaces;
  uint32_t record_count;
  const RecordDesc* const* records;
  uint32_t enum_count;
  const EnumDesc* const* enums;
  uint32_t coclass_count;
  const CoClassDesc* const* coclasses;
  RuntimeSlot* runtime;
};

// Specialised by each generated header for its interfaces, records and
// enums:  hv::idl::Described<IFoo>::desc is IFoo's InterfaceDesc.
template <class T>
struct Described;

// Adds a generated library to the process's list of loaded type libraries
// for as long as the module that holds it is loaded (a static object of
// each generated typeinfo file).
class TypeLibRegistration {
 public:
  explicit TypeLibRegistration(const TypeLibDesc* lib);
  ~TypeLibRegistration();
  TypeLibRegistration(const TypeLibRegistration&) = delete;
  TypeLibRegistration& operator=(const TypeLibRegistration&) = delete;

 private:
  const TypeLibDesc* lib_;
};

// ---- IDispatch over the tables -------------------------------------------------

// IDispatch::GetIDsOfNames for `itf` (its members and those of its project
// bases).  names[0] is a member name, names[1..] names of its parameters,
// whose ids are their 0-based positions.  Case-insensitive (ASCII); the
// cost does not grow with the number of members.  ids[i] is DISPID_UNKNOWN
// for every name not found, and the result DISP_E_UNKNOWNNAME then.
HRESULT GetIDsOfNames(const InterfaceDesc& itf, LPOLESTR* names, UINT count, DISPID* ids);

// IDispatch::Invoke for `itf` on `self`, a pointer to that interface
// passed as its IUnknown.  Arguments come in rgvarg last-first; named ones
// (rgdispidNamedArgs: parameter positions, or DISPID_PROPERTYPUT for the
// value of a property put) come first.  Each argument is converted to the
// declared type (VariantChangeTypeEx with `lcid`); [out] arguments must be
// VT_BYREF of the declared type or VT_BYREF | VT_VARIANT; missing
// [optional] arguments (absent, or VT_ERROR DISP_E_PARAMNOTFOUND) get
// their [defaultvalue], VT_ERROR DISP_E_PARAMNOTFOUND for a VARIANT, or
// zero.  [retval] goes to *result (which may be null; it is VariantInit'd
// first).  DISPATCH_METHOD | DISPATCH_PROPERTYGET together picks the method
// or, failing that, the property get of `id`.
//
// Results: S_OK; DISP_E_MEMBERNOTFOUND (no such id or kind, or a member
// Invoke cannot reach), DISP_E_BADPARAMCOUNT, DISP_E_PARAMNOTOPTIONAL,
// DISP_E_PARAMNOTFOUND (a named argument that names no parameter; *argerr
// is its index in rgvarg), DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW (an
// argument that cannot be converted; *argerr is its index in rgvarg),
// E_INVALIDARG (malformed DISPPARAMS), and DISP_E_EXCEPTION when the member
// fails: EXCEPINFO then holds its HRESULT in scode and the source,
// description and help of the thread's error object, which it takes.
// Deliberate difference from Windows: without an EXCEPINFO the member's own
// HRESULT is returned and its error object stays on the thread, so that a
// caller with no EXCEPINFO still learns what failed.  [out]-only arguments
// are freed (BSTR, interface, array, VARIANT) before the call, so that a
// value left in them cannot leak.
HRESULT Invoke(const InterfaceDesc& itf, IUnknown* self, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params,
               VARIANT* result, EXCEPINFO* excep, UINT* argerr);
// Invoke without its direct call: every call bound by the rules above (the
// same answers).  For a caller that has tried the direct call already.
HRESULT InvokeBound(const InterfaceDesc& itf, IUnknown* self, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params,
                    VARIANT* result, EXCEPINFO* excep, UINT* argerr);

// ---- the direct call ---------------------------------------------------------------

// A member Invoke calls without binding or converting anything: [in] values
// of plain types (no VARIANT, DECIMAL or SCODE; nothing by reference) and
// at most a trailing [retval] of such a type, up to kParams parameters.  It
// applies when the caller passes every argument by position with exactly
// its declared VARTYPE; the arguments are then copied into the thunk's
// frame as they are, and the member writes its [retval] straight into the
// caller's result.  Each interface keeps a table of them by the dispid's
// low bits (a dispid whose slot another holds takes the general path).
struct DirectEntry {
  static constexpr uint16_t kParams = 8;
  static constexpr VARTYPE kLargestPlain = 0xFF;
  // Calls the member with the caller's arguments (`Accepts` held).
  using Invoker = HRESULT (*)(IUnknown* self, const VARIANTARG* rgvarg, const DirectEntry& e, VARIANT* result,
                              EXCEPINFO* excep);

  DISPID id = 0;
  // Bit f set: a call whose flags' low four bits are f takes this member
  // (the same member the general rules pick); 0 in an empty slot.
  uint16_t accept = 0;
  uint8_t inputs = 0;          // [in] parameters, all before the [retval]
  // The [retval]'s VARTYPE (VT_EMPTY when there is none), and the VARTYPE
  // each rgvarg[j] must have: the [in]s' in reverse order (rgvarg holds
  // the last argument first).  A plain value's VARTYPE fits a byte, which
  // keeps an entry at 32 bytes.
  uint8_t retval = VT_EMPTY;
  uint8_t expect[kParams] = {};
  Thunk thunk = nullptr;
  Invoker invoke = nullptr;

  // The caller's arguments are exactly the declared ones, by position.
  [[gnu::always_inline]] bool Accepts(const DISPPARAMS& dp) const {
    // cArgs and cNamedArgs side by side: `inputs` and none named.
    static_assert(offsetof(DISPPARAMS, cNamedArgs) == offsetof(DISPPARAMS, cArgs) + sizeof(UINT));
    uint64_t counts;
    std::memcpy(&counts, &dp.cArgs, sizeof counts);
    if (counts != inputs) return false;
    const VARIANTARG* a = dp.rgvarg;
    if (inputs != 0 && !a) return false;
    // Unrolled: no loop state, so that the caller needs no registers of
    // its own saved.
    switch (inputs) {
      case 8: if (a[7].vt != expect[7]) return false; [[fallthrough]];
      case 7: if (a[6].vt != expect[6]) return false; [[fallthrough]];
      case 6: if (a[5].vt != expect[5]) return false; [[fallthrough]];
      case 5: if (a[4].vt != expect[4]) return false; [[fallthrough]];
      case 4: if (a[3].vt != expect[3]) return false; [[fallthrough]];
      case 3: if (a[2].vt != expect[2]) return false; [[fallthrough]];
      case 2: if (a[1].vt != expect[1]) return false; [[fallthrough]];
      case 1: return a[0].vt == expect[0];
      default: return true;
    }
  }
};

static_assert(sizeof(DirectEntry) == 32);

// A direct call's member failed with `hr`: its prepared [retval] in *ret
// (null when it has none) is cleared, and the failure reported as Invoke
// reports a member's (the EXCEPINFO takes the error object).
[[gnu::cold]] HRESULT DirectCallFailed(HRESULT hr, VARIANT* ret, EXCEPINFO* excep);

// The direct call of `id` for `flags` on `itf` that takes `params`, or
// null (the general path decides: no such call, other arguments, or the
// table is not built yet).
[[gnu::always_inline]] inline const DirectEntry* FindDirect(const InterfaceDesc& itf, DISPID id, WORD flags,
                                                            const DISPPARAMS* params);

// ---- loaded libraries --------------------------------------------------------------

// The loaded library `libid` with version `major` and at least `minor`
// (the highest such minor when several are loaded), or null.
const TypeLibDesc* FindLoadedTypeLib(REFGUID libid, WORD major, WORD minor);

// The first library registered from `module` (a LoadLibraryW handle), or null.
const TypeLibDesc* FirstTypeLibOfModule(HMODULE module);

// The description of interface `iid` in any loaded library, or null.  The
// marshaling layer finds the parameter descriptions of an IID here.
const InterfaceDesc* FindLoadedInterface(REFIID iid);

// The description of interface `iid` in a loaded library, else in the
// type library the registry names for it (HKCR\Interface\{iid}\TypeLib and
// its "Version"), loaded from its registered module and kept loaded for the
// rest of the process (the descriptions handed out point into it); null
// when neither has it.  How a program that links no description of an
// interface still calls it on an object of another process.
const InterfaceDesc* FindRegisteredInterface(REFIID iid);

inline const DirectEntry* FindDirect(const InterfaceDesc& itf, DISPID id, WORD flags, const DISPPARAMS* params) {
  RuntimeSlot& slot = *itf.runtime;
  const DirectEntry* table = std::atomic_ref<const DirectEntry*>(slot.direct).load(std::memory_order_acquire);
  if (!table) [[unlikely]]
    return nullptr;
  const DirectEntry& e = table[static_cast<uint32_t>(id) & slot.direct_mask];
  if (e.id != id || !((e.accept >> (flags & 15)) & 1) || !params || !e.Accepts(*params)) return nullptr;
  return &e;
}

// The direct call of `id` for `flags` on `itf`, as FindDirect finds it,
// with the caller's arguments copied into the thunk's frame `args` (in
// declared order) while their types are checked; null as FindDirect.
[[gnu::always_inline]] inline const DirectEntry* TakeDirect(const InterfaceDesc& itf, DISPID id, WORD flags,
                                                            const DISPPARAMS* params, VARIANTARG* args) {
  RuntimeSlot& slot = *itf.runtime;
  const DirectEntry* table = std::atomic_ref<const DirectEntry*>(slot.direct).load(std::memory_order_acquire);
  if (!table) [[unlikely]]
    return nullptr;
  const DirectEntry& e = table[static_cast<uint32_t>(id) & slot.direct_mask];
  if (e.id != id || !((e.accept >> (flags & 15)) & 1) || !params) return nullptr;
  uint64_t counts;
  std::memcpy(&counts, &params->cArgs, sizeof counts);
  const unsigned inputs = e.inputs;
  if (counts != inputs) return nullptr;
  const VARIANTARG* a = params->rgvarg;
  if (!a) [[unlikely]] {
    if (inputs != 0) return nullptr;
  }
  // The table holds no entry of more (DirectCallOf).
  if (inputs > DirectEntry::kParams) __builtin_unreachable();
  // rgvarg holds the last argument first: a[j] goes to args[inputs-1-j].
  // A plain value is the VARIANT's first 16 bytes (tag, reserved words,
  // value), all a thunk reads of it.
  VARIANTARG* last = args + inputs - 1;
  constexpr size_t kPlainBytes = 16;
  static_assert(offsetof(VARIANT, llVal) + sizeof(LONGLONG) == kPlainBytes);
#define HV_DIRECT_ARG(j)                              \
  if (a[j].vt != e.expect[j]) return nullptr;         \
  std::memcpy(static_cast<void*>(last - (j)), &a[j], kPlainBytes)
  switch (inputs) {
    case 8: HV_DIRECT_ARG(7); [[fallthrough]];
    case 7: HV_DIRECT_ARG(6); [[fallthrough]];
    case 6: HV_DIRECT_ARG(5); [[fallthrough]];
    case 5: HV_DIRECT_ARG(4); [[fallthrough]];
    case 4: HV_DIRECT_ARG(3); [[fallthrough]];
    case 3: HV_DIRECT_ARG(2); [[fallthrough]];
    case 2: HV_DIRECT_ARG(1); [[fallthrough]];
    case 1: HV_DIRECT_ARG(0); [[fallthrough]];
    default: break;
  }
#undef HV_DIRECT_ARG
  return &e;
}

// Invoke with its common call made inline: what IDispatchImpl::Invoke
// answers with.  The same answers as Invoke.  The direct call is made
// here, in the caller's frame (no invoker's frame besides): the arguments
// copied as they are checked, the [retval] written straight into *result.
[[gnu::always_inline]] inline HRESULT InvokeInline(const InterfaceDesc& itf, IUnknown* self, DISPID id, LCID lcid,
                                                   WORD flags, DISPPARAMS* params, VARIANT* result,
                                                   EXCEPINFO* excep, UINT* argerr) {
  VARIANTARG args[DirectEntry::kParams + 1];
  const DirectEntry* e = TakeDirect(itf, id, flags, params, args);
  if (!e) [[unlikely]] {
    HRESULT hr = InvokeBound(itf, self, id, lcid, flags, params, result, excep, argerr);
    // A call, not a jump: a jump onward with arguments on the stack has the
    // compiler hold them all in registers on the common path too.
    asm("" : "+r"(hr));
    return hr;
  }
  const VARTYPE vt = e->retval;
  if (vt == VT_EMPTY) {
    if (excep) std::memset(excep, 0, sizeof *excep);
    if (result) result->vt = VT_EMPTY;
    const HRESULT hr = e->thunk(self, args);
    return FAILED(hr) ? DirectCallFailed(hr, nullptr, excep) : S_OK;
  }
  // A [retval] no one takes is made and freed by the library's invoker.
  if (!result) [[unlikely]]
    return e->invoke(self, params->rgvarg, *e, result, excep);
  if (excep) std::memset(excep, 0, sizeof *excep);
  // The tag and the three reserved words in one store, then the value.
  const uint64_t header = vt;
  std::memcpy(static_cast<void*>(result), &header, sizeof header);
  result->llVal = 0;
  VARIANTARG& slot = args[e->inputs];
  slot.vt = VT_BYREF | vt;
  slot.byref = &result->llVal;
  const HRESULT hr = e->thunk(self, args);
  if (FAILED(hr)) [[unlikely]]
    return DirectCallFailed(hr, result, excep);
  return S_OK;
}

}  // namespace hv::idl
