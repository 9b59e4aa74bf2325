// Descriptions of the system interfaces that cross processes but come
// from no generated library: the connection-point pair, so that a sink in
// one program can subscribe to events of an object in another; streams
// and the persistence interfaces over them, so that an object of one
// program saves itself into (and loads itself from) a stream of another;
// and the enumerators.
#include "builtin_interfaces.h"

#include <cstddef>

#include "objidl.h"
#include "ocidl.h"

namespace hv::rpc {
namespace {

using idl::FieldDesc;
using idl::InterfaceDesc;
using idl::Kind;
using idl::MemberDesc;
using idl::ParamDesc;
using idl::RecordDesc;
using idl::TypeRef;

// Holds constant tables that describe COM interfaces well enough for a proxy or stub to marshal
// their calls, plus the thunks that make those calls. TypeRefs build up into ParamDescs, those
// into MemberDescs with a vtable slot and a thunk, and those into InterfaceDescs; FindInterface
// hands one out by IID. A thunk takes the arguments as a VARIANTARG array in declaration order and
// calls the typed method on self. Each thunk must therefore read the union field that fits its
// parameter's TypeRef, and table, slot and thunk have to change together.
constexpr TypeRef kU1 = {VT_UI1, 0, Kind::kValue, "BYTE", nullptr, nullptr, nullptr, nullptr};
constexpr TypeRef kU2 = {VT_UI2, 0, Kind::kValue, "WORD", nullptr, nullptr, nullptr, nullptr};
constexpr TypeRef kU4 = {VT_UI4, 0, Kind::kValue, "DWORD", nullptr, nullptr, nullptr, nullptr};
// The second number is the pointer depth: 0 for a DWORD, 1 for a DWORD*. Thunks read the first
// from ulVal as a value and the second from pulVal as an address.
constexpr TypeRef kU4Out = {VT_UI4, 1, Kind::kValue, "DWORD*", nullptr, nullptr, nullptr, nullptr};
// BOOL is a 32-bit int, so it is VT_I4 and read from lVal; VT_BOOL would describe the 16-bit
// VARIANT_BOOL.
constexpr TypeRef kBool = {VT_I4, 0, Kind::kValue, "BOOL", nullptr, nullptr, nullptr, nullptr};
// LARGE_INTEGER and ULARGE_INTEGER: 8-byte unions of integers, passed and
// stored as the 64-bit integer they hold.
constexpr TypeRef kI8 = {VT_I8, 0, Kind::kValue, "LARGE_INTEGER", nullptr, nullptr, nullptr, nullptr};
constexpr TypeRef kU8 = {VT_UI8, 0, Kind::kValue, "ULARGE_INTEGER", nullptr, nullptr, nullptr, nullptr};
constexpr TypeRef kU8Out = {VT_UI8, 1, Kind::kValue, "ULARGE_INTEGER*", nullptr, nullptr, nullptr, nullptr};
// Describes one byte of the buffer, not its length; the count comes from size_is of the parameter
// that uses this type.
constexpr TypeRef kBytes = {VT_UI1, 1, Kind::kValue, "void*", nullptr, nullptr, nullptr, nullptr};
constexpr TypeRef kTaskString = {VT_LPWSTR, 0, Kind::kValue, "LPOLESTR", nullptr, nullptr, nullptr, nullptr};
constexpr TypeRef kVariants = {VT_VARIANT, 1, Kind::kValue, "VARIANT*", nullptr, nullptr, nullptr, nullptr};
constexpr TypeRef kHr = {VT_HRESULT, 0, Kind::kValue, "HRESULT", nullptr, nullptr, nullptr, nullptr};

// A GUID travels as a record of its fields.
constexpr FieldDesc kGuidFields[] = {
    {"Data1", &kU4, 0}, {"Data2", &kU2, 4}, {"Data3", &kU2, 6}, {"b0", &kU1, 8},  {"b1", &kU1, 9},
    {"b2", &kU1, 10},   {"b3", &kU1, 11},   {"b4", &kU1, 12},   {"b5", &kU1, 13}, {"b6", &kU1, 14},
    {"b7", &kU1, 15},
};
// Size 16, alignment 4, 11 fields: 4 + 2 + 2 + 8 single bytes. Data4 is spelled out as b0 to b7 at
// offsets 8 to 15. The field count is written by hand and must follow the array.
const RecordDesc kGuidRecord = {"GUID", nullptr, 16, 4, 11, kGuidFields, nullptr, nullptr, nullptr};
// kIidIn and kIidOut differ only in their type text; the direction comes from the flags of the
// ParamDesc. Depth 1 fits the C++ reference too, since a REFIID is passed as an address.
const TypeRef kIidIn = {VT_RECORD, 1, Kind::kRecord, "REFIID", nullptr, &kGuidRecord, nullptr, nullptr};
const TypeRef kIidOut = {VT_RECORD, 1, Kind::kRecord, "IID*", nullptr, &kGuidRecord, nullptr, nullptr};
const TypeRef kGuid = {VT_RECORD, 0, Kind::kRecord, "CLSID", nullptr, &kGuidRecord, nullptr, nullptr};
// For interfaces the depth counts from the interface pointer: 0 is an IUnknown*, 1 is the
// IUnknown** that receives one.
constexpr TypeRef kUnkIn = {VT_UNKNOWN, 0, Kind::kInterface, "IUnknown*", &IID_IUnknown, nullptr, nullptr, nullptr};
// Used both for the single result of FindConnectionPoint and for the element array of
// IEnumConnectionPoints::Next; size_is in the ParamDesc tells the two apart.
constexpr TypeRef kCpOut = {VT_UNKNOWN, 1, Kind::kInterface, "IConnectionPoint**", &IID_IConnectionPoint, nullptr,
                            nullptr, nullptr};
constexpr TypeRef kCpcOut = {VT_UNKNOWN, 1, Kind::kInterface, "IConnectionPointContainer**",
                             &IID_IConnectionPointContainer, nullptr, nullptr, nullptr};
constexpr TypeRef kUnkOut = {VT_UNKNOWN, 1, Kind::kInterface, "IUnknown**", &IID_IUnknown, nullptr, nullptr, nullptr};
constexpr TypeRef kStreamIn = {VT_UNKNOWN, 0, Kind::kInterface, "IStream*", &IID_IStream, nullptr, nullptr, nullptr};
constexpr TypeRef kStreamOut = {VT_UNKNOWN, 1, Kind::kInterface, "IStream**", &IID_IStream, nullptr, nullptr, nullptr};
constexpr TypeRef kEnumVariantOut = {VT_UNKNOWN, 1, Kind::kInterface, "IEnumVARIANT**", &IID_IEnumVARIANT, nullptr,
                                     nullptr, nullptr};
constexpr TypeRef kEnumUnknownOut = {VT_UNKNOWN, 1, Kind::kInterface, "IEnumUnknown**", &IID_IEnumUnknown, nullptr,
                                     nullptr, nullptr};
constexpr TypeRef kEnumConnectionsOut = {VT_UNKNOWN, 1, Kind::kInterface, "IEnumConnections**",
                                         &IID_IEnumConnections, nullptr, nullptr, nullptr};
constexpr TypeRef kEnumPointsOut = {VT_UNKNOWN, 1, Kind::kInterface, "IEnumConnectionPoints**",
                                    &IID_IEnumConnectionPoints, nullptr, nullptr, nullptr};

// The name is CoTaskMemAlloc'd on the side that receives the record.
const FieldDesc kStatFields[] = {
    {"pwcsName", &kTaskString, offsetof(STATSTG, pwcsName)},
    {"type", &kU4, offsetof(STATSTG, type)},
    {"cbSize", &kU8, offsetof(STATSTG, cbSize)},
    {"mtime", &kU8, offsetof(STATSTG, mtime)},
    {"ctime", &kU8, offsetof(STATSTG, ctime)},
    {"atime", &kU8, offsetof(STATSTG, atime)},
    {"grfMode", &kU4, offsetof(STATSTG, grfMode)},
    {"grfLocksSupported", &kU4, offsetof(STATSTG, grfLocksSupported)},
    {"clsid", &kGuid, offsetof(STATSTG, clsid)},
    {"grfStateBits", &kU4, offsetof(STATSTG, grfStateBits)},
    {"reserved", &kU4, offsetof(STATSTG, reserved)},
};
// The three times in kStatFields are described as kU8, which holds only while a FILETIME is
// exactly 8 bytes.
static_assert(sizeof(FILETIME) == 8);
// Size, alignment and offsets are taken from the real struct and follow it; the field count, 11,
// is typed in and has to be kept equal to the length of kStatFields.
const RecordDesc kStatRecord = {"STATSTG", nullptr, sizeof(STATSTG), alignof(STATSTG), 11, kStatFields, nullptr,
                                nullptr, nullptr};
const TypeRef kStatOut = {VT_RECORD, 1, Kind::kRecord, "STATSTG*", nullptr, &kStatRecord, nullptr, nullptr};

// pUnk uses kUnkIn although CONNECTDATA is only handed out here: in a field the type gives just
// the shape, an interface pointer at depth 0, and the direction is that of the whole parameter.
const FieldDesc kConnectDataFields[] = {
    {"pUnk", &kUnkIn, offsetof(CONNECTDATA, pUnk)},
    {"dwCookie", &kU4, offsetof(CONNECTDATA, dwCookie)},
};
const RecordDesc kConnectDataRecord = {"CONNECTDATA", nullptr, sizeof(CONNECTDATA), alignof(CONNECTDATA), 2,
                                       kConnectDataFields, nullptr, nullptr, nullptr};
const TypeRef kConnectDatas = {VT_RECORD, 1, Kind::kRecord, "CONNECTDATA*", nullptr, &kConnectDataRecord, nullptr,
                               nullptr};

constexpr uint16_t kIn = idl::kParamIn;
constexpr uint16_t kOut = idl::kParamOut;
// For results the caller may decline by passing null, such as pcbRead of Read.
constexpr uint16_t kOutOrNull = idl::kParamOut | idl::kParamUnique;

// A static_cast does no QueryInterface and no check: self must already point to interface T or one
// derived from it. That holds as long as a thunk is reached only through the description of an
// interface that has the method.
template <class T>
T* As(IUnknown* self) {
  return static_cast<T*>(self);
}
ULARGE_INTEGER Unsigned64(const VARIANTARG& a) {
  ULARGE_INTEGER v;
  v.QuadPart = a.ullVal;
  return v;
}

// ppunkVal is an IUnknown** whatever interface is returned, so the cast gives the callee the
// pointer type it expects. It relies on an IConnectionPoint* and its IUnknown* being the same
// address, as single inheritance gives.
HRESULT FindConnectionPointThunk(IUnknown* self, VARIANTARG* a) {
  return static_cast<IConnectionPointContainer*>(self)->FindConnectionPoint(*static_cast<IID*>(a[0].pvRecord),
                                                                            reinterpret_cast<IConnectionPoint**>(a[1].ppunkVal));
}
HRESULT GetConnectionInterfaceThunk(IUnknown* self, VARIANTARG* a) {
  return static_cast<IConnectionPoint*>(self)->GetConnectionInterface(static_cast<IID*>(a[0].byref));
}
HRESULT GetContainerThunk(IUnknown* self, VARIANTARG* a) {
  return static_cast<IConnectionPoint*>(self)->GetConnectionPointContainer(
      reinterpret_cast<IConnectionPointContainer**>(a[0].ppunkVal));
}
HRESULT AdviseThunk(IUnknown* self, VARIANTARG* a) {
  return static_cast<IConnectionPoint*>(self)->Advise(a[0].punkVal, a[1].pulVal);
}
HRESULT UnadviseThunk(IUnknown* self, VARIANTARG* a) {
  return static_cast<IConnectionPoint*>(self)->Unadvise(a[0].ulVal);
}

const ParamDesc kFindParams[] = {{"riid", &kIidIn, kIn, {}}, {"ppCP", &kCpOut, kOut, {}}};
const ParamDesc kGetItfParams[] = {{"pIID", &kIidOut, kOut, {}}};
const ParamDesc kGetCpcParams[] = {{"ppCPC", &kCpcOut, kOut, {}}};
const ParamDesc kAdviseParams[] = {{"pUnkSink", &kUnkIn, kIn, {}}, {"pdwCookie", &kU4Out, kOut, {}}};
const ParamDesc kUnadviseParams[] = {{"dwCookie", &kU4, kIn, {}}};

HRESULT EnumConnectionPointsThunk(IUnknown* self, VARIANTARG* a) {
  return As<IConnectionPointContainer>(self)->EnumConnectionPoints(reinterpret_cast<IEnumConnectionPoints**>(a[0].ppunkVal));
}
HRESULT EnumConnectionsThunk(IUnknown* self, VARIANTARG* a) {
  return As<IConnectionPoint>(self)->EnumConnections(reinterpret_cast<IEnumConnections**>(a[0].ppunkVal));
}

const ParamDesc kEnumPointsParams[] = {{"ppEnum", &kEnumPointsOut, kOut, {}}};
const ParamDesc kEnumConnectionsParams[] = {{"ppEnum", &kEnumConnectionsOut, kOut, {}}};

// After the name come a running number, the invoke kind, a zero, the vtable slot and the parameter
// count. Slots begin at 3 because IUnknown fills 0 to 2, and must match the order of the methods
// in the C++ interface; the running number is the slot minus 2.
const MemberDesc kCpcMembers[] = {
    {"EnumConnectionPoints", 1, INVOKE_FUNC, 0, 3, 1, kEnumPointsParams, &kHr, nullptr, nullptr,
     EnumConnectionPointsThunk},
    {"FindConnectionPoint", 2, INVOKE_FUNC, 0, 4, 2, kFindParams, &kHr, nullptr, nullptr, FindConnectionPointThunk},
};
const MemberDesc kCpMembers[] = {
    {"GetConnectionInterface", 1, INVOKE_FUNC, 0, 3, 1, kGetItfParams, &kHr, nullptr, nullptr,
     GetConnectionInterfaceThunk},
    {"GetConnectionPointContainer", 2, INVOKE_FUNC, 0, 4, 1, kGetCpcParams, &kHr, nullptr, nullptr, GetContainerThunk},
    {"Advise", 3, INVOKE_FUNC, 0, 5, 2, kAdviseParams, &kHr, nullptr, nullptr, AdviseThunk},
    {"Unadvise", 4, INVOKE_FUNC, 0, 6, 1, kUnadviseParams, &kHr, nullptr, nullptr, UnadviseThunk},
    {"EnumConnections", 5, INVOKE_FUNC, 0, 7, 1, kEnumConnectionsParams, &kHr, nullptr, nullptr, EnumConnectionsThunk},
};

// Only the IID of the base is given, with no description of IUnknown. The 3 is the first slot of
// the interface's own members, the 2 the length of kCpcMembers.
const InterfaceDesc kCpc = {"IConnectionPointContainer", &IID_IConnectionPointContainer, nullptr, &IID_IUnknown, 0, 3,
                            2, kCpcMembers, nullptr, nullptr, nullptr};
const InterfaceDesc kCp = {"IConnectionPoint", &IID_IConnectionPoint, nullptr, &IID_IUnknown, 0, 3,
                           5, kCpMembers, nullptr, nullptr, nullptr};

// ---- streams -------------------------------------------------------------------------------

HRESULT ReadThunk(IUnknown* self, VARIANTARG* a) {
  return As<ISequentialStream>(self)->Read(a[0].byref, a[1].ulVal, a[2].pulVal);
}
HRESULT WriteThunk(IUnknown* self, VARIANTARG* a) {
  return As<ISequentialStream>(self)->Write(a[0].byref, a[1].ulVal, a[2].pulVal);
}
HRESULT SeekThunk(IUnknown* self, VARIANTARG* a) {
  // The offset stays signed, unlike in Unsigned64, so that a move of -4 from the current position
  // survives.
  LARGE_INTEGER move;
  move.QuadPart = a[0].llVal;
  return As<IStream>(self)->Seek(move, a[1].ulVal, static_cast<ULARGE_INTEGER*>(a[2].byref));
}
HRESULT SetSizeThunk(IUnknown* self, VARIANTARG* a) { return As<IStream>(self)->SetSize(Unsigned64(a[0])); }
HRESULT CopyToThunk(IUnknown* self, VARIANTARG* a) {
  return As<IStream>(self)->CopyTo(static_cast<IStream*>(a[0].punkVal), Unsigned64(a[1]),
                                   static_cast<ULARGE_INTEGER*>(a[2].byref), static_cast<ULARGE_INTEGER*>(a[3].byref));
}
HRESULT CommitThunk(IUnknown* self, VARIANTARG* a) { return As<IStream>(self)->Commit(a[0].ulVal); }
HRESULT RevertThunk(IUnknown* self, VARIANTARG*) { return As<IStream>(self)->Revert(); }
HRESULT LockRegionThunk(IUnknown* self, VARIANTARG* a) {
  return As<IStream>(self)->LockRegion(Unsigned64(a[0]), Unsigned64(a[1]), a[2].ulVal);
}
HRESULT UnlockRegionThunk(IUnknown* self, VARIANTARG* a) {
  return As<IStream>(self)->UnlockRegion(Unsigned64(a[0]), Unsigned64(a[1]), a[2].ulVal);
}
HRESULT StatThunk(IUnknown* self, VARIANTARG* a) {
  return As<IStream>(self)->Stat(static_cast<STATSTG*>(a[0].byref), a[1].ulVal);
}
HRESULT CloneStreamThunk(IUnknown* self, VARIANTARG* a) {
  return As<IStream>(self)->Clone(reinterpret_cast<IStream**>(a[0].ppunkVal));
}

// Read sends only the count; the reply carries the bytes read.
const ParamDesc kReadParams[] = {
    {.name = "pv", .type = &kBytes, .flags = kOut, .size_is = 2, .length_is = 3},
    {.name = "cb", .type = &kU4, .flags = kIn},
    {.name = "pcbRead", .type = &kU4Out, .flags = kOutOrNull},
};
// size_is counts parameters from 1, so 2 means cb; left at 0, the parameter is a single item.
// There is no length_is because all cb bytes go out with the call.
const ParamDesc kWriteParams[] = {
    {.name = "pv", .type = &kBytes, .flags = kIn, .size_is = 2},
    {.name = "cb", .type = &kU4, .flags = kIn},
    {.name = "pcbWritten", .type = &kU4Out, .flags = kOutOrNull},
};
const ParamDesc kSeekParams[] = {
    {"dlibMove", &kI8, kIn, {}}, {"dwOrigin", &kU4, kIn, {}}, {"plibNewPosition", &kU8Out, kOutOrNull, {}}};
const ParamDesc kSetSizeParams[] = {{"libNewSize", &kU8, kIn, {}}};
const ParamDesc kCopyToParams[] = {{"pstm", &kStreamIn, kIn, {}},
                                   {"cb", &kU8, kIn, {}},
                                   {"pcbRead", &kU8Out, kOutOrNull, {}},
                                   {"pcbWritten", &kU8Out, kOutOrNull, {}}};
const ParamDesc kCommitParams[] = {{"grfCommitFlags", &kU4, kIn, {}}};
const ParamDesc kRegionParams[] = {{"libOffset", &kU8, kIn, {}}, {"cb", &kU8, kIn, {}}, {"dwLockType", &kU4, kIn, {}}};
const ParamDesc kStatParams[] = {{"pstatstg", &kStatOut, kOut, {}}, {"grfStatFlag", &kU4, kIn, {}}};
const ParamDesc kCloneStreamParams[] = {{"ppstm", &kStreamOut, kOut, {}}};

const MemberDesc kSequentialStreamMembers[] = {
    {"Read", 1, INVOKE_FUNC, 0, 3, 3, kReadParams, &kHr, nullptr, nullptr, ReadThunk},
    {"Write", 2, INVOKE_FUNC, 0, 4, 3, kWriteParams, &kHr, nullptr, nullptr, WriteThunk},
};
// Continues the numbering of the base: two inherited methods after IUnknown's three put Seek at
// slot 5, and Clone, the ninth entry, at 13.
const MemberDesc kStreamMembers[] = {
    {"Seek", 3, INVOKE_FUNC, 0, 5, 3, kSeekParams, &kHr, nullptr, nullptr, SeekThunk},
    {"SetSize", 4, INVOKE_FUNC, 0, 6, 1, kSetSizeParams, &kHr, nullptr, nullptr, SetSizeThunk},
    {"CopyTo", 5, INVOKE_FUNC, 0, 7, 4, kCopyToParams, &kHr, nullptr, nullptr, CopyToThunk},
    {"Commit", 6, INVOKE_FUNC, 0, 8, 1, kCommitParams, &kHr, nullptr, nullptr, CommitThunk},
    {"Revert", 7, INVOKE_FUNC, 0, 9, 0, nullptr, &kHr, nullptr, nullptr, RevertThunk},
    {"LockRegion", 8, INVOKE_FUNC, 0, 10, 3, kRegionParams, &kHr, nullptr, nullptr, LockRegionThunk},
    {"UnlockRegion", 9, INVOKE_FUNC, 0, 11, 3, kRegionParams, &kHr, nullptr, nullptr, UnlockRegionThunk},
    {"Stat", 10, INVOKE_FUNC, 0, 12, 2, kStatParams, &kHr, nullptr, nullptr, StatThunk},
    {"Clone", 11, INVOKE_FUNC, 0, 13, 1, kCloneStreamParams, &kHr, nullptr, nullptr, CloneStreamThunk},
};

const InterfaceDesc kSequentialStream = {"ISequentialStream", &IID_ISequentialStream, nullptr, &IID_IUnknown, 0, 3,
                                         2, kSequentialStreamMembers, nullptr, nullptr, nullptr};
// First slot 5 is the base's 3 plus its 2 members. The base is given both as a description and as
// an IID, and the two must name the same interface.
const InterfaceDesc kStream = {"IStream", &IID_IStream, &kSequentialStream, &IID_ISequentialStream, 0, 5,
                               9, kStreamMembers, nullptr, nullptr, nullptr};

// ---- persistence -----------------------------------------------------------------------------

HRESULT GetClassIdThunk(IUnknown* self, VARIANTARG* a) {
  return As<IPersist>(self)->GetClassID(static_cast<CLSID*>(a[0].byref));
}

// IPersistStream and IPersistStreamInit share their first members' form.
template <class T>
struct PersistThunks {
  // The answer is the HRESULT itself, S_OK for changed and S_FALSE for unchanged, so it has to be
  // passed on as it is and not reduced to success or failure.
  static HRESULT IsDirty(IUnknown* self, VARIANTARG*) { return As<T>(self)->IsDirty(); }
  // The cast needs T: both interfaces derive from IPersist but neither from the other, so each
  // must be called through its own type.
  static HRESULT Load(IUnknown* self, VARIANTARG* a) { return As<T>(self)->Load(static_cast<IStream*>(a[0].punkVal)); }
  static HRESULT Save(IUnknown* self, VARIANTARG* a) {
    return As<T>(self)->Save(static_cast<IStream*>(a[0].punkVal), a[1].lVal);
  }
  static HRESULT GetSizeMax(IUnknown* self, VARIANTARG* a) {
    return As<T>(self)->GetSizeMax(static_cast<ULARGE_INTEGER*>(a[0].byref));
  }
};
// Stands outside PersistThunks because the shared member table names it for both types, and a
// templated version would not compile for IPersistStream, which has no InitNew.
HRESULT InitNewThunk(IUnknown* self, VARIANTARG*) { return As<IPersistStreamInit>(self)->InitNew(); }

const ParamDesc kGetClassIdParams[] = {{"pClassID", &kIidOut, kOut, {}}};
const ParamDesc kLoadParams[] = {{"pStm", &kStreamIn, kIn, {}}};
const ParamDesc kSaveParams[] = {{"pStm", &kStreamIn, kIn, {}}, {"fClearDirty", &kBool, kIn, {}}};
const ParamDesc kSizeMaxParams[] = {{"pcbSize", &kU8Out, kOut, {}}};

const MemberDesc kPersistMembers[] = {
    {"GetClassID", 1, INVOKE_FUNC, 0, 3, 1, kGetClassIdParams, &kHr, nullptr, nullptr, GetClassIdThunk},
};
// The table has five rows for either T, but InitNew belongs to IPersistStreamInit alone, so it
// must stay last, where a smaller member count can leave it out.
template <class T>
constexpr MemberDesc kPersistStreamMembers[] = {
    {"IsDirty", 2, INVOKE_FUNC, 0, 4, 0, nullptr, &kHr, nullptr, nullptr, PersistThunks<T>::IsDirty},
    {"Load", 3, INVOKE_FUNC, 0, 5, 1, kLoadParams, &kHr, nullptr, nullptr, PersistThunks<T>::Load},
    {"Save", 4, INVOKE_FUNC, 0, 6, 2, kSaveParams, &kHr, nullptr, nullptr, PersistThunks<T>::Save},
    {"GetSizeMax", 5, INVOKE_FUNC, 0, 7, 1, kSizeMaxParams, &kHr, nullptr, nullptr, PersistThunks<T>::GetSizeMax},
    {"InitNew", 6, INVOKE_FUNC, 0, 8, 0, nullptr, &kHr, nullptr, nullptr, InitNewThunk},
};

const InterfaceDesc kPersist = {"IPersist", &IID_IPersist, nullptr, &IID_IUnknown, 0, 3,
                                1, kPersistMembers, nullptr, nullptr, nullptr};
// The count of 4 stops before InitNew; with 5, slot 8 would be called on an interface that ends at
// slot 7. First slot 4 follows IPersist's single member at 3.
const InterfaceDesc kPersistStream = {"IPersistStream", &IID_IPersistStream, &kPersist, &IID_IPersist, 0, 4,
                                      4, kPersistStreamMembers<IPersistStream>, nullptr, nullptr, nullptr};
const InterfaceDesc kPersistStreamInit = {"IPersistStreamInit", &IID_IPersistStreamInit, &kPersist, &IID_IPersist, 0, 4,
                                          5, kPersistStreamMembers<IPersistStreamInit>, nullptr, nullptr, nullptr};

// ---- enumerators -----------------------------------------------------------------------------
// Next(celt, rgelt, pceltFetched): the call carries celt, the reply the
// elements fetched (never more than celt); pceltFetched may be null.

template <class E, class Element, const TypeRef& kElements, const TypeRef& kSelf>
struct Enumerator {
  // kElements must describe Element, and kSelf the E** of Clone: the cast from byref is unchecked,
  // so a mismatch would still compile. S_FALSE, meaning fewer than celt elements, passes through
  // unchanged.
  static HRESULT Next(IUnknown* self, VARIANTARG* a) {
    return As<E>(self)->Next(a[0].ulVal, static_cast<Element*>(a[1].byref), a[2].pulVal);
  }
  static HRESULT Skip(IUnknown* self, VARIANTARG* a) { return As<E>(self)->Skip(a[0].ulVal); }
  static HRESULT Reset(IUnknown* self, VARIANTARG*) { return As<E>(self)->Reset(); }
  static HRESULT Clone(IUnknown* self, VARIANTARG* a) { return As<E>(self)->Clone(reinterpret_cast<E**>(a[0].ppunkVal)); }

  // size_is 1 is celt, the room in rgelt; length_is 3 is pceltFetched, how much of it is filled.
  // With celt 10 and 4 fetched, 4 elements travel back.
  static constexpr ParamDesc kNext[] = {
      {.name = "celt", .type = &kU4, .flags = kIn},
      {.name = "rgelt", .type = &kElements, .flags = kOut, .size_is = 1, .length_is = 3},
      {.name = "pceltFetched", .type = &kU4Out, .flags = kOutOrNull},
  };
  static constexpr ParamDesc kSkip[] = {{"celt", &kU4, kIn, {}}};
  static constexpr ParamDesc kClone[] = {{"ppenum", &kSelf, kOut, {}}};
  static constexpr MemberDesc kMembers[] = {
      {"Next", 1, INVOKE_FUNC, 0, 3, 3, kNext, &kHr, nullptr, nullptr, Next},
      {"Skip", 2, INVOKE_FUNC, 0, 4, 1, kSkip, &kHr, nullptr, nullptr, Skip},
      {"Reset", 3, INVOKE_FUNC, 0, 5, 0, nullptr, &kHr, nullptr, nullptr, Reset},
      {"Clone", 4, INVOKE_FUNC, 0, 6, 1, kClone, &kHr, nullptr, nullptr, Clone},
  };
  // The result is a copy, but it points at kMembers, which has static storage. name and iid are
  // kept as pointers and must outlive it.
  static constexpr InterfaceDesc Desc(const char* name, const IID* iid) {
    return {name, iid, nullptr, &IID_IUnknown, 0, 3, 4, kMembers, nullptr, nullptr, nullptr};
  }
};

const InterfaceDesc kEnumVariant =
    Enumerator<IEnumVARIANT, VARIANT, kVariants, kEnumVariantOut>::Desc("IEnumVARIANT", &IID_IEnumVARIANT);
// An element is itself an interface pointer, so the array is an IUnknown** and kUnkOut at depth 1
// fits it.
const InterfaceDesc kEnumUnknown =
    Enumerator<IEnumUnknown, IUnknown*, kUnkOut, kEnumUnknownOut>::Desc("IEnumUnknown", &IID_IEnumUnknown);
const InterfaceDesc kEnumConnections = Enumerator<IEnumConnections, CONNECTDATA, kConnectDatas,
                                                  kEnumConnectionsOut>::Desc("IEnumConnections", &IID_IEnumConnections);
const InterfaceDesc kEnumPoints =
    Enumerator<IEnumConnectionPoints, IConnectionPoint*, kCpOut, kEnumPointsOut>::Desc("IEnumConnectionPoints",
                                                                                      &IID_IEnumConnectionPoints);

// The built-in search sees only what is listed here. ISequentialStream and IPersist have entries
// of their own so that they are found by their own IIDs, not just as bases.
const InterfaceDesc* const kBuiltins[] = {
    &kCpc,         &kCp,          &kSequentialStream, &kStream,     &kPersist,    &kPersistStream,
    &kPersistStreamInit, &kEnumVariant, &kEnumUnknown, &kEnumConnections, &kEnumPoints,
};

}  // namespace

// Compares IIDs by value in table order, so a built-in description wins over a registered one for
// the same IID. The fallback's result is returned unchanged and may be null, which callers must
// test for. A built-in result points to static storage and is not to be freed.
const idl::InterfaceDesc* FindInterface(REFIID iid) {
  for (const idl::InterfaceDesc* d : kBuiltins)
    if (*d->iid == iid) return d;
  return idl::FindRegisteredInterface(iid);
}

}  // namespace hv::rpc
