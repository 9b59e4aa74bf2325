// Descriptions of the system interfaces that cross processes but come
// from no generated library: the connection-point pair, so that a sink in
// one program can subscribe to events of an object in another.
#include "builtin_interfaces.h"

#include <cstddef>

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

constexpr TypeRef kU1 = {VT_UI1, 0, Kind::kValue, "BYTE", nullptr, nullptr, nullptr, nullptr};
constexpr TypeRef kU2 = {VT_UI2, 0, Kind::kValue, "WORD", nullptr, nullptr, nullptr, nullptr};
constexpr TypeRef kU4 = {VT_UI4, 0, Kind::kValue, "DWORD", nullptr, nullptr, nullptr, nullptr};
constexpr TypeRef kU4Out = {VT_UI4, 1, Kind::kValue, "DWORD*", nullptr, nullptr, nullptr, nullptr};
constexpr TypeRef kHr = {VT_HRESULT, 0, Kind::kValue, "HRESULT", nullptr, nullptr, nullptr, nullptr};

// A GUID travels as a record of its fields.
constexpr FieldDesc kGuidFields[] = {
    {"Data1", &kU4, 0}, {"Data2", &kU2, 4}, {"Data3", &kU2, 6}, {"b0", &kU1, 8},  {"b1", &kU1, 9},
    {"b2", &kU1, 10},   {"b3", &kU1, 11},   {"b4", &kU1, 12},   {"b5", &kU1, 13}, {"b6", &kU1, 14},
    {"b7", &kU1, 15},
};
const RecordDesc kGuidRecord = {"GUID", nullptr, 16, 4, 11, kGuidFields, nullptr, nullptr, nullptr};
const TypeRef kIidIn = {VT_RECORD, 1, Kind::kRecord, "REFIID", nullptr, &kGuidRecord, nullptr, nullptr};
const TypeRef kIidOut = {VT_RECORD, 1, Kind::kRecord, "IID*", nullptr, &kGuidRecord, nullptr, nullptr};
constexpr TypeRef kUnkIn = {VT_UNKNOWN, 0, Kind::kInterface, "IUnknown*", &IID_IUnknown, nullptr, nullptr, nullptr};
constexpr TypeRef kCpOut = {VT_UNKNOWN, 1, Kind::kInterface, "IConnectionPoint**", &IID_IConnectionPoint, nullptr,
                            nullptr, nullptr};
constexpr TypeRef kCpcOut = {VT_UNKNOWN, 1, Kind::kInterface, "IConnectionPointContainer**",
                             &IID_IConnectionPointContainer, nullptr, nullptr, nullptr};

constexpr uint16_t kIn = idl::kParamIn;
constexpr uint16_t kOut = idl::kParamOut;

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

// Enumerators do not cross (no thunk: the call answers E_NOTIMPL).
const MemberDesc kCpcMembers[] = {
    {"EnumConnectionPoints", 1, INVOKE_FUNC, 0, 3, 0, nullptr, &kHr, nullptr, nullptr, nullptr},
    {"FindConnectionPoint", 2, INVOKE_FUNC, 0, 4, 2, kFindParams, &kHr, nullptr, nullptr, FindConnectionPointThunk},
};
const MemberDesc kCpMembers[] = {
    {"GetConnectionInterface", 1, INVOKE_FUNC, 0, 3, 1, kGetItfParams, &kHr, nullptr, nullptr,
     GetConnectionInterfaceThunk},
    {"GetConnectionPointContainer", 2, INVOKE_FUNC, 0, 4, 1, kGetCpcParams, &kHr, nullptr, nullptr, GetContainerThunk},
    {"Advise", 3, INVOKE_FUNC, 0, 5, 2, kAdviseParams, &kHr, nullptr, nullptr, AdviseThunk},
    {"Unadvise", 4, INVOKE_FUNC, 0, 6, 1, kUnadviseParams, &kHr, nullptr, nullptr, UnadviseThunk},
    {"EnumConnections", 5, INVOKE_FUNC, 0, 7, 0, nullptr, &kHr, nullptr, nullptr, nullptr},
};

const InterfaceDesc kCpc = {"IConnectionPointContainer", &IID_IConnectionPointContainer, nullptr, &IID_IUnknown, 0, 3,
                            2, kCpcMembers, nullptr, nullptr, nullptr};
const InterfaceDesc kCp = {"IConnectionPoint", &IID_IConnectionPoint, nullptr, &IID_IUnknown, 0, 3,
                           5, kCpMembers, nullptr, nullptr, nullptr};

}  // namespace

const idl::InterfaceDesc* FindInterface(REFIID iid) {
  if (iid == IID_IConnectionPointContainer) return &kCpc;
  if (iid == IID_IConnectionPoint) return &kCp;
  return idl::FindLoadedInterface(iid);
}

}  // namespace hv::rpc
