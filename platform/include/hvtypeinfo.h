// Type information as the interface compiler (tools/idlc) generates it:
// constant tables describing each interface, member, parameter, enum,
// record, class and library of an IDL file, with a typed invoke thunk per
// member and a direct call per member that needs no binding; and the
// functions that answer IDispatch from those tables.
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

struct DirectEntry;

// Invoke's direct call of one member, `e` the entry of the interface's
// table of direct calls the call's dispid falls on; the other arguments
// are IDispatch::Invoke's.  It calls the member straight from `params`
// when the call is the entry's (its dispid and flags) with exactly the
// declared arguments (see DirectEntry), and otherwise answers as
// InvokeBound for the entry's interface.  The signature keeps Invoke's
// own argument registers and stack slots, with `e` in the place of the
// IID: IDispatchImpl::Invoke reaches it by a plain jump.
using DirectInvoker = HRESULT (*)(IUnknown* self, DISPID id, const DirectEntry& e, LCID lcid, WORD flags,
                                  DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep, UINT* argerr);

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
  // The member's direct call (DirectInvoker below), made by the interface
  // compiler with the member's parameter types written into it; null when
  // the member has none.
  DirectInvoker direct = nullptr;
};

// Lookup structures built on first use by the type information layer.
struct RuntimeSlot {
  std::once_flag once;
  void* state = nullptr;
  // An interface's table of direct calls (DirectSlot), published once it
  // is built; never null for a generated interface, whose table until then
  // is its one empty entry, `unbuilt`.
  const DirectEntry* direct = nullptr;
  const DirectEntry* unbuilt = nullptr;
  constexpr RuntimeSlot() = default;
  explicit constexpr RuntimeSlot(const DirectEntry* none) : direct(none), unbuilt(none) {}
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
// its declared VARTYPE (and, for a [retval], a result to hold it): the
// member's DirectInvoker then reads the arguments where they are and the
// member writes its [retval] straight into the caller's result.  Each
// interface keeps a table of them by the dispid's low bits (a dispid whose
// slot another holds takes the general path); every entry has an invoker,
// an empty one InvokeEntryBound.
struct DirectEntry {
  static constexpr uint16_t kParams = 8;
  static constexpr VARTYPE kLargestPlain = 0xFF;

  DISPID id = 0;
  // Bit f set: a call whose flags' low four bits are f takes this member
  // (the same member the general rules pick); 0 in an empty slot.
  uint16_t accept = 0;
  // The size of the entry's table less one, the same in every entry: read
  // through the table's pointer, it always fits the table read.
  uint32_t mask = 0;
  const InterfaceDesc* itf = nullptr;  // whose table holds the entry
  DirectInvoker invoke = nullptr;

  // The call is this entry's, with `inputs` arguments by position and none
  // named; their types are the invoker's to check.
  [[gnu::always_inline]] bool Takes(DISPID call, WORD flags, const DISPPARAMS* params, unsigned inputs) const {
    if (call != id || !((accept >> (flags & 15)) & 1) || !params) return false;
    // cArgs and cNamedArgs side by side: `inputs` and none named.
    static_assert(offsetof(DISPPARAMS, cNamedArgs) == offsetof(DISPPARAMS, cArgs) + sizeof(UINT));
    uint64_t counts;
    std::memcpy(&counts, &params->cArgs, sizeof counts);
    return counts == inputs && (inputs == 0 || params->rgvarg);
  }
};

// What every entry of an interface's table answers when the call is not
// its own: InvokeBound for the entry's interface.
HRESULT InvokeEntryBound(IUnknown* self, DISPID id, const DirectEntry& e, LCID lcid, WORD flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO* excep, UINT* argerr);

// A direct call's member failed with `hr`: its prepared [retval] in *ret
// (null when it has none) is cleared, and the failure reported as Invoke
// reports a member's (the EXCEPINFO takes the error object).
[[gnu::cold]] HRESULT DirectCallFailed(HRESULT hr, VARIANT* ret, EXCEPINFO* excep);

// Before a direct call: the EXCEPINFO cleared, and *result made ready for
// a [retval] of `vt` (the tag and the three reserved words in one store,
// the value zeroed), or VT_EMPTY when there is none (`vt` VT_EMPTY; the
// result may then be null).
[[gnu::always_inline]] inline void StartDirectCall(VARIANT* result, VARTYPE vt, EXCEPINFO* excep) {
  if (excep) std::memset(excep, 0, sizeof *excep);
  if (vt == VT_EMPTY) {
    if (result) result->vt = VT_EMPTY;
    return;
  }
  static_assert(offsetof(VARIANT, llVal) == sizeof(uint64_t));
  const uint64_t header = vt;
  std::memcpy(static_cast<void*>(result), &header, sizeof header);
  result->llVal = 0;
}

// After a direct call that returned `hr`; `ret` is the result holding the
// [retval], or null when the member has none.
[[gnu::always_inline]] inline HRESULT EndDirectCall(HRESULT hr, VARIANT* ret, EXCEPINFO* excep) {
  if (FAILED(hr)) [[unlikely]]
    return DirectCallFailed(hr, ret, excep);
  return S_OK;
}

static_assert(sizeof(DirectEntry) == 32);

// The entry of `id` in the table of direct calls of `slot` (a generated
// interface's, whose table is never null).
[[gnu::always_inline]] inline const DirectEntry& DirectSlot(RuntimeSlot& slot, DISPID id) {
  const DirectEntry* table = std::atomic_ref<const DirectEntry*>(slot.direct).load(std::memory_order_acquire);
  return table[static_cast<uint32_t>(id) & table->mask];
}

// Invoke for a generated interface as IDispatchImpl::Invoke answers it:
// the entry of `id` in the interface's table, then a jump to its invoker,
// which makes the direct call or binds.  The same answers as Invoke.
[[gnu::always_inline]] inline HRESULT InvokeDirect(const InterfaceDesc& itf, IUnknown* self, DISPID id, LCID lcid,
                                                   WORD flags, DISPPARAMS* params, VARIANT* result,
                                                   EXCEPINFO* excep, UINT* argerr) {
  const DirectEntry& e = DirectSlot(*itf.runtime, id);
  return e.invoke(self, id, e, lcid, flags, params, result, excep, argerr);
}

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

}  // namespace hv::idl
