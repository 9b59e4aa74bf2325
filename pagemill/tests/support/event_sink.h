// A progress-event sink for the classes with events: records each call of
// dispid 1 (page number, total) and sets the Cancel flag at a chosen call.
// Advised on the object's connection point for `events`.
#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "atlbase.h"
#include "ocidl.h"
#include "oleauto.h"

namespace pagemill::test {

class ProgressSink final : public IDispatch {
 public:
  explicit ProgressSink(const IID& events) : events_(events) {}

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != events_) return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }  // lives on the test's stack
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                 UINT*) override {
    EXPECT_EQ(id, 1);
    EXPECT_EQ(lcid, LCID(0x400));
    EXPECT_EQ(flags, DISPATCH_METHOD);
    if (!params || params->cArgs != 3) return DISP_E_BADPARAMCOUNT;
    const VARIANTARG* a = params->rgvarg;  // last argument first
    EXPECT_EQ(a[2].vt, VT_I4);
    EXPECT_EQ(a[1].vt, VT_I4);
    EXPECT_EQ(a[0].vt, VT_BOOL | VT_BYREF);
    calls.emplace_back(a[2].lVal, a[1].lVal);
    if (cancelAt >= 0 && int(calls.size()) == cancelAt + 1) *a[0].pboolVal = VARIANT_TRUE;
    return S_OK;
  }

  // Advises the sink on `object`'s connection point.
  void Connect(IUnknown* object) {
    CComQIPtr<IConnectionPointContainer> container(object);
    ASSERT_TRUE(container);
    ASSERT_EQ(container->FindConnectionPoint(events_, &point_), S_OK);
    ASSERT_EQ(point_->Advise(this, &cookie_), S_OK);
  }
  ~ProgressSink() {
    if (point_) point_->Unadvise(cookie_);
  }

  std::vector<std::pair<LONG, LONG>> calls;
  int cancelAt = -1;  // the 0-based call that sets Cancel

 private:
  IID events_;
  ULONG refs_ = 1;
  CComPtr<IConnectionPoint> point_;
  DWORD cookie_ = 0;
};

using Calls = std::vector<std::pair<LONG, LONG>>;

}  // namespace pagemill::test
