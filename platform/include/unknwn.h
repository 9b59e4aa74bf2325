// IUnknown and IClassFactory, and the way interface ids are attached to
// interface types.
//
// g++ has no __uuidof; an interface type T carries its IID through the
// trait hv::InterfaceId<T>, declared with HV_DECLARE_INTERFACE_ID next to
// the interface (the interface compiler emits one per interface).  Code
// asks for it with hv_uuidof<T>() or the IID_<Name> constant.
//
// Thread safety: declarations only.
#pragma once

#include "winerror.h"
#include "wintypes.h"

#include <type_traits>

namespace hv {
template <class T>
struct InterfaceId;  // specialised once per interface
}  // namespace hv

#define HV_DECLARE_INTERFACE_ID(Type, literal)                              \
  template <>                                                               \
  struct hv::InterfaceId<Type> {                                            \
    static constexpr IID value = ::hv::GuidLiteral(literal);               \
  };                                                                        \
  inline constexpr IID IID_##Type = ::hv::InterfaceId<Type>::value

template <class T>
constexpr const IID& hv_uuidof() {
  return hv::InterfaceId<T>::value;
}

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

  // Typed form: QueryInterface(&p) with the IID taken from p's type.
  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(hv_uuidof<Q>(), reinterpret_cast<void**>(pp));
  }
};
typedef IUnknown* LPUNKNOWN;
HV_DECLARE_INTERFACE_ID(IUnknown, "00000000-0000-0000-c000-000000000046");

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  virtual HRESULT LockServer(BOOL fLock) = 0;
};
typedef IClassFactory* LPCLASSFACTORY;
HV_DECLARE_INTERFACE_ID(IClassFactory, "00000001-0000-0000-c000-000000000046");

#define IID_PPV_ARGS(pp) hv_uuidof<std::remove_pointer_t<std::remove_reference_t<decltype(*(pp))>>>(), reinterpret_cast<void**>(pp)
