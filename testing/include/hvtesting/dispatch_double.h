// Test doubles of COM objects of the test's own process that a server or
// host calls back (callbacks, event sinks, page objects): they answer
// IUnknown, IDispatch and one more interface id with `Itf`, count their
// references and offer no type information or names; Invoke answers
// E_NOTIMPL unless the double says otherwise.
//
//   class Sink final : public hv::test::StackDispatch<IProbeCallback> {
//    public:
//     Sink() : StackDispatch(IID_IProbeCallback) {}
//     HRESULT Notify(BSTR text, BSTR* answer) override { ... }
//   };
//
// StackDispatch lives on the caller's stack (or in a fixture): its
// references are counted but it is never deleted.  HeapDispatch is made
// with new and deleted when its last reference goes, for an object the
// other side may release after the test is done with it.
//
// Thread safety: the count is atomic; the rest is the double's own.
#pragma once

#include <atomic>

#include "oaidl.h"
#include "winerror.h"

namespace hv::test {

template <class Itf>
class StackDispatch : public Itf {
 public:
  explicit StackDispatch(const IID& iid) : iid_(iid) {}
  virtual ~StackDispatch() = default;
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != iid_) return E_NOINTERFACE;
    this->AddRef();
    *ppv = static_cast<Itf*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

  std::atomic<ULONG> refs{1};

 private:
  IID iid_;
};

template <class Itf>
class HeapDispatch : public StackDispatch<Itf> {
 public:
  using StackDispatch<Itf>::StackDispatch;
  ULONG Release() override {
    ULONG left = --this->refs;
    if (!left) delete this;
    return left;
  }
};

}  // namespace hv::test
