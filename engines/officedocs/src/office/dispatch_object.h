// Automation objects of the office stand-ins: IDispatch over a table of
// member names and dispatch ids, the arguments handed to the member in
// their natural order (named DISPID_PROPERTYPUT value last).  Plain
// objects count their own references; the applications are the module's
// COM classes and use the same table through NamedDispatch.
//
// Thread safety: the server's single-threaded apartment.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "atlbase.h"
#include "oaidl.h"

namespace officedocs {

struct MemberName {
  const wchar_t* name;
  DISPID id;
};

// The arguments of one call, first argument first.
class Args {
 public:
  explicit Args(DISPPARAMS* params);
  size_t size() const { return values_.size(); }
  // Argument i, or null when it is missing or not given.
  const VARIANT* At(size_t i) const;
  bool Long(size_t i, LONG* out) const;
  bool String(size_t i, std::wstring* out) const;

 private:
  std::vector<const VARIANT*> values_;
};

template <class Derived>
class NamedDispatch : public IDispatch {
 public:
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (!names || !ids) return E_POINTER;
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) {
      ids[i] = DISPID_UNKNOWN;
      for (const MemberName& m : Derived::Members())
        if (names[i] && EqualNames(names[i], m.name)) ids[i] = m.id;
      if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD kind, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    if (!params) return E_POINTER;
    CComVariant out;
    HRESULT hr = static_cast<Derived*>(this)->Member(id, kind, Args(params), &out);
    if (SUCCEEDED(hr) && result) {
      VariantClear(result);
      out.Detach(result);
    }
    return hr;
  }

 private:
  static bool EqualNames(const wchar_t* a, const wchar_t* b);
};

bool EqualNamesIgnoringCase(const wchar_t* a, const wchar_t* b);

template <class Derived>
bool NamedDispatch<Derived>::EqualNames(const wchar_t* a, const wchar_t* b) {
  return EqualNamesIgnoringCase(a, b);
}

// A plain automation object (not a class of the module).
template <class Derived>
class AutomationObject : public NamedDispatch<Derived> {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDispatch) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IDispatch*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete static_cast<Derived*>(this);
    return n;
  }
  virtual ~AutomationObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// Puts a new object (reference held by *out) into a result.
HRESULT ReturnObject(IDispatch* object, VARIANT* out);
HRESULT ReturnLong(LONG value, VARIANT* out);
HRESULT ReturnString(const std::wstring& value, VARIANT* out);

constexpr bool IsGet(WORD kind) { return (kind & (DISPATCH_PROPERTYGET | DISPATCH_METHOD)) != 0; }
constexpr bool IsPut(WORD kind) { return (kind & DISPATCH_PROPERTYPUT) != 0; }

}  // namespace officedocs
