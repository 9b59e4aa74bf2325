// Small COM objects for the core tests: a reference-counted IUnknown that
// lives on the stack, a record info for a two-field record, and an
// IDispatch whose default property is a VARIANT of the test's choice.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "oleauto.h"

namespace hv::test {

// Implements IUnknown for an interface I. The count starts at 1 for the creator, and Release never
// deletes, so an object may live on the stack and a test can read refs() after the last user let
// go. It must outlive whatever holds a reference to it.
template <class I>
class Counted : public I {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == hv_uuidof<I>()) {
      *ppv = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  ULONG refs() const { return refs_; }

 private:
  std::atomic<ULONG> refs_{1};
};

struct CountedUnknown : Counted<IUnknown> {};

// The record owns its name: RecordClear frees it and RecordCopy duplicates it.
struct Pair {
  LONG id;
  BSTR name;
};

// Describes Pair to code that handles records without knowing their layout. The copies and live()
// counters let a test see how often records were copied and how many made by RecordCreate still
// exist.
class PairRecordInfo : public Counted<IRecordInfo> {
 public:
  HRESULT RecordInit(PVOID p) override {
    // Overwrites raw memory without freeing anything, so a record that holds a name needs
    // RecordClear instead.
    std::memset(p, 0, sizeof(Pair));
    return S_OK;
  }
  HRESULT RecordClear(PVOID p) override {
    auto* r = static_cast<Pair*>(p);
    SysFreeString(r->name);
    // Nulling the name after freeing it makes a second clear harmless, since SysFreeString accepts
    // null.
    r->name = nullptr;
    r->id = 0;
    return S_OK;
  }
  HRESULT RecordCopy(PVOID from, PVOID to) override {
    auto* s = static_cast<Pair*>(from);
    auto* d = static_cast<Pair*>(to);
    d->id = s->id;
    // A null name stays null, and any other gets its own BSTR so both records can be cleared
    // independently.
    d->name = s->name ? SysAllocString(s->name) : nullptr;
    ++copies;
    return S_OK;
  }
  HRESULT GetGuid(GUID* g) override {
    *g = GUID_NULL;
    return S_OK;
  }
  HRESULT GetName(BSTR* b) override {
    *b = SysAllocString(L"Pair");
    return S_OK;
  }
  HRESULT GetSize(ULONG* n) override {
    *n = sizeof(Pair);
    return S_OK;
  }
  HRESULT GetTypeInfo(ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetField(PVOID, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetFieldNoCopy(PVOID, LPCOLESTR, VARIANT*, PVOID*) override { return E_NOTIMPL; }
  HRESULT PutField(ULONG, PVOID, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT PutFieldNoCopy(ULONG, PVOID, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetFieldNames(ULONG*, BSTR*) override { return E_NOTIMPL; }
  // Types match by identity of the info object, not by comparing GUIDs.
  BOOL IsMatchingType(IRecordInfo* other) override { return other == this; }
  PVOID RecordCreate() override {
    void* p = std::calloc(1, sizeof(Pair));
    ++live_;
    return p;
  }
  HRESULT RecordCreateCopy(PVOID from, PVOID* to) override {
    *to = RecordCreate();
    // RecordCreate returns zeroed memory, so the copy starts from a record without a name.
    return RecordCopy(from, *to);
  }
  HRESULT RecordDestroy(PVOID p) override {
    // The name must be released first, because free knows nothing of the BSTR.
    RecordClear(p);
    std::free(p);
    --live_;
    return S_OK;
  }
  int live() const { return live_; }
  int copies = 0;

 private:
  int live_ = 0;
};

// IDispatch whose DISPID_VALUE property get returns `value` (or fails with
// `failure` when that is set).
class ValueDispatch : public Counted<IDispatch> {
 public:
  // Gives value a valid empty state, so that the destructor can clear it even if no test assigns
  // to it.
  ValueDispatch() { VariantInit(&value); }
  ~ValueDispatch() { VariantClear(&value); }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    // Counted before the checks, so refused and failing calls are included.
    ++calls;
    // Accepts a get of the default property without arguments. The flag is tested as a bit, so it
    // may be combined with others.
    if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || !params || params->cArgs != 0)
      return DISP_E_MEMBERNOTFOUND;
    if (FAILED(failure)) return failure;
    // The caller gets its own copy and must clear it, while value stays with this object.
    return VariantCopy(result, &value);
  }
  VARIANT value;
  HRESULT failure = S_OK;
  int calls = 0;
};

}  // namespace hv::test
