// A hand-written ICalc object for the type-information tests: its
// IDispatch answers from the generated tables, its methods do small,
// checkable things and record what they received.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "dispatch_test.h"
#include "oaidl_typeinfo.h"

namespace hv::test {

// The ways Invoke is answered, each test case run through every one: the
// library's Invoke, IDispatchImpl's (a jump to the member's direct call),
// and the binding rules alone.
enum class Road { kLibrary, kDirect, kBound };

// Invoke for `itf` on `self` by `road`.
HRESULT InvokeBy(Road road, const hv::idl::InterfaceDesc& itf, IUnknown* self, DISPID id, LCID lcid, WORD flags,
                 DISPPARAMS* params, VARIANT* result, EXCEPINFO* ei, UINT* argerr);

class Calc final : public ICalc {
 public:
  Calc();
  ~Calc();
  static std::atomic<int> live;  // objects alive, for leak checks

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  // IDispatch
  HRESULT GetTypeInfoCount(UINT* n) override;
  HRESULT GetTypeInfo(UINT i, LCID, ITypeInfo** out) override;
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* ei,
                 UINT* argerr) override;
  // ICalc
  HRESULT Add(LONG a, LONG b, LONG* sum) override;
  HRESULT get_Name(BSTR* value) override;
  HRESULT Other() override;
  HRESULT put_Name(BSTR value) override;
  HRESULT Format(BSTR text, VARIANT width, LONG precision, BSTR suffix, BSTR* result) override;
  HRESULT Split(BSTR text, BSTR* first, LONG* count, VARIANT_BOOL* ok) override;
  HRESULT Swap(LONG* a, BSTR* b) override;
  HRESULT get_Item(LONG index, VARIANT* item) override;
  HRESULT get__NewEnum(IUnknown** e) override;
  HRESULT get_Count(LONG* n) override;
  HRESULT Fail(LONG code) override;
  HRESULT putref_Peer(ICalc* peer) override;
  HRESULT get_Peer(ICalc** peer) override;
  HRESULT Sum(DOUBLE start, SAFEARRAY* values, DOUBLE* total) override;
  HRESULT Next(Colour c, Colour* next) override;
  HRESULT get_Bounds(Rect* r) override;
  HRESULT put_Bounds(Rect r) override;
  HRESULT Names(SAFEARRAY** names) override;
  HRESULT Locale(LONG lcid, LONG* result) override;
  HRESULT Scale(DECIMAL d, DECIMAL* twice, CY* cy) override;
  HRESULT Describe(LONG code, BSTR* text) override;
  HRESULT Minus(LONG a, DOUBLE b, DOUBLE* difference) override;

  Road road = Road::kLibrary;  // how Invoke answers
  std::wstring name;
  std::wstring last_width;  // how Format saw its optional VARIANT
  int calls = 0;
  std::vector<std::wstring> items{L"one", L"two", L"three"};

 private:
  std::atomic<ULONG> refs_{1};
  ICalc* peer_ = nullptr;
  Rect bounds_{};
};

// An object of `Itf` whose IDispatch goes straight to the tables under
// test, by `road`; the rest of IUnknown and IDispatch are stubs.
template <class Itf>
class Answering : public Itf {
 public:
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* ei,
                 UINT* argerr) override {
    return InvokeBy(road, hv::idl::Described<Itf>::desc, this, id, lcid, flags, params, result, ei, argerr);
  }
  Road road = Road::kLibrary;
};

// Doubles its argument.  One test of each test program calls IFresh, so
// that its first call comes before the interface's tables are built.
class Fresh final : public Answering<IFresh> {
 public:
  HRESULT Twice(LONG v, LONG* r) override { return *r = 2 * v, S_OK; }
};

}  // namespace hv::test
