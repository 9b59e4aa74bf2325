// Test doubles for the COM side of the repository objects: objects on the
// stack that only count their references (a test checks that none is left
// behind), connection objects whose Database answers what the test sets
// (one of the library, with the object base behind it, and one of another
// implementation), and repository objects whose members answer E_NOTIMPL
// until a test overrides them.
//
// Thread safety: the reference counts are atomic; the scripted answers are
// set before other threads use a double.
#pragma once

#include <atomic>

#include "hvtesting/ihvdatabase_not_implemented.h"
#include "hvtesting/ihvobject_not_implemented.h"
#include "protocol/object_base.h"

namespace hv::test {

inline constexpr GUID kConnectionIid = hv::GuidLiteral("3e5a7c91-0b2d-4f46-8a1e-6c9d2b4f7a03");

// Answers IUnknown, IDispatch and I.
template <class I, class Base>
class StackObject : public Base {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == hv_uuidof<I>()) {
      *ppv = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  IDispatch* AsDispatch() { return static_cast<I*>(this); }

  std::atomic<ULONG> refs{0};
};

// A repository object.
using Database = StackObject<IHVDatabase, IHVDatabaseNotImplemented>;
// An object that offers IHVObject and nothing else of the library.
using PlainObject = StackObject<IHVObject, IHVObjectNotImplemented>;

// A connection object of another implementation than the library's.
class ForeignConnection : public PlainObject {
 public:
  HRESULT get_Database(IDispatch** result) override {
    *result = database;
    if (database != nullptr) database->AddRef();
    return answer;
  }

  IDispatch* database = nullptr;
  HRESULT answer = S_OK;
};

// A connection object of the library: the object base behind IHVObject.
class LibraryConnection : public ForeignConnection, public repoclient::IHVObjectImpl {
 public:
  GUID GetInterfaceId() override { return kConnectionIid; }
  CComPtr<IDispatch> GetSelfDispatch() override { return AsDispatch(); }
  HRESULT get_Database(IDispatch** result) override { return ForeignConnection::get_Database(result); }
  HRESULT Update() override { return repoclient::IHVObjectImpl::Update(); }
};

}  // namespace hv::test
