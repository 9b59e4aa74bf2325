// ATL-style connection points: IConnectionPointContainerImpl over a
// connection-point map, IConnectionPointImpl holding the sinks in a
// dynamic array (CComDynamicUnkArray), and hv::atl::FireDispatchEvent for
// the proxy classes that fire dispatch events to every sink.
//
//   class CThing : public CComObjectRootEx<CComMultiThreadModel>, ...,
//                  public IConnectionPointContainerImpl<CThing>,
//                  public IConnectionPointImpl<CThing, &DIID__Events> {
//     BEGIN_COM_MAP(CThing) ... COM_INTERFACE_ENTRY(IConnectionPointContainer) END_COM_MAP()
//     BEGIN_CONNECTION_POINT_MAP(CThing)
//       CONNECTION_POINT_ENTRY(DIID__Events)
//     END_CONNECTION_POINT_MAP()
//   };
//
// Deliberate difference from ATL: the connection point is an object of
// its own inside the class (not a base reinterpreted as IConnectionPoint),
// so that its IUnknown answers IUnknown and IConnectionPoint only while
// its references are the container's.
//
// Thread safety: Advise/Unadvise/enumeration take the object's lock
// (CComObjectRootEx::Lock); firing works on a snapshot of the sinks, so a
// sink may unadvise while an event is delivered.
#pragma once

#include <atomic>
#include <new>
#include <vector>

#include "atlbase.h"
#include "ocidl.h"

class CComDynamicUnkArray {
 public:
  CComDynamicUnkArray() = default;
  CComDynamicUnkArray(const CComDynamicUnkArray&) = delete;
  CComDynamicUnkArray& operator=(const CComDynamicUnkArray&) = delete;
  ~CComDynamicUnkArray() {
    for (IUnknown* p : sinks_)
      if (p) p->Release();
  }
  // Stores p (already AddRef'd by the caller); the cookie, never 0.
  DWORD Add(IUnknown* p) {
    for (size_t i = 0; i < sinks_.size(); ++i)
      if (!sinks_[i]) {
        sinks_[i] = p;
        return static_cast<DWORD>(i + 1);
      }
    sinks_.push_back(p);
    return static_cast<DWORD>(sinks_.size());
  }
  // Takes the sink of `cookie` out (the caller releases it), or null.
  IUnknown* Remove(DWORD cookie) {
    if (cookie == 0 || cookie > sinks_.size()) return nullptr;
    IUnknown* p = sinks_[cookie - 1];
    sinks_[cookie - 1] = nullptr;
    return p;
  }
  int GetSize() const { return static_cast<int>(sinks_.size()); }
  // May be null: a slot whose sink unadvised.
  IUnknown* GetAt(int i) const { return i >= 0 && i < GetSize() ? sinks_[static_cast<size_t>(i)] : nullptr; }
  IUnknown* const* begin() const { return sinks_.data(); }
  IUnknown* const* end() const { return sinks_.data() + sinks_.size(); }

 private:
  std::vector<IUnknown*> sinks_;
};

namespace hv::atl {

// A snapshot enumerator over AddRef'd items.
template <class Itf, class Item, const IID* Iid>
class SnapshotEnum final : public Itf {
 public:
  explicit SnapshotEnum(std::vector<Item> items) : items_(std::move(items)) {}
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (iid != IID_IUnknown && iid != *Iid) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<Itf*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  HRESULT Next(ULONG count, Item* out, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (!out || (count > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    for (; n < count && pos_ < items_.size(); ++n, ++pos_) {
      out[n] = items_[pos_];
      Unknown(out[n])->AddRef();
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    size_t left = items_.size() - pos_;
    pos_ += count < left ? count : left;
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT Clone(Itf** out) override {
    if (!out) return E_POINTER;
    auto* copy = new (std::nothrow) SnapshotEnum(items_);
    *out = copy;
    if (!copy) return E_OUTOFMEMORY;
    copy->pos_ = pos_;
    return S_OK;
  }

 private:
  ~SnapshotEnum() {
    for (Item& i : items_) Unknown(i)->Release();
  }
  static IUnknown* Unknown(const CONNECTDATA& c) { return c.pUnk; }
  static IUnknown* Unknown(IConnectionPoint* p) { return p; }
  std::atomic<ULONG> refs_{1};
  std::vector<Item> items_;
  size_t pos_ = 0;
};

using ConnectionEnum = SnapshotEnum<IEnumConnections, CONNECTDATA, &IID_IEnumConnections>;
using ConnectionPointEnum = SnapshotEnum<IEnumConnectionPoints, IConnectionPoint*, &IID_IEnumConnectionPoints>;

struct ConnectionPointEntry {
  const IID* iid;  // null ends the map
  IConnectionPoint* (*point)(void* self);
};

// Calls member `id` of every sink with `args` (last argument first, as
// DISPPARAMS holds them).  The sinks were advised as the event interface,
// which for dispatch events derives from IDispatch: each is called as it
// is stored, without asking it again.  Sinks that fail are skipped; returns
// S_OK, or the last failure.  The sinks are a snapshot taken under the
// object's lock.
template <class Impl>
HRESULT FireDispatchEvent(Impl* point, DISPID id, VARIANTARG* args, UINT count) {
  std::vector<IUnknown*> sinks = point->SinkSnapshot();
  HRESULT last = S_OK;
  for (IUnknown* s : sinks) {
    auto* d = static_cast<IDispatch*>(s);
    DISPPARAMS params{args, nullptr, count, 0};
    VARIANT result;
    result.vt = VT_EMPTY;
    HRESULT hr = d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    VariantClear(&result);
    if (FAILED(hr)) last = hr;
    s->Release();
  }
  return last;
}

}  // namespace hv::atl

template <class T, const IID* piid, class CDV = CComDynamicUnkArray>
class IConnectionPointImpl {
 public:
  IConnectionPointImpl() : m_point(this) {}
  IConnectionPointImpl(const IConnectionPointImpl&) = delete;
  IConnectionPointImpl& operator=(const IConnectionPointImpl&) = delete;

  IConnectionPoint* GetConnectionPoint() { return &m_point; }
  // The sinks now, each AddRef'd (the caller releases them).
  std::vector<IUnknown*> SinkSnapshot() {
    T* t = static_cast<T*>(this);
    t->Lock();
    std::vector<IUnknown*> out;
    for (IUnknown* p : m_vec)
      if (p) {
        p->AddRef();
        out.push_back(p);
      }
    t->Unlock();
    return out;
  }

  CDV m_vec;

 private:
  class Point final : public IConnectionPoint {
   public:
    explicit Point(IConnectionPointImpl* owner) : owner_(owner) {}
    HRESULT QueryInterface(REFIID iid, void** ppv) override {
      if (!ppv) return E_POINTER;
      *ppv = nullptr;
      if (iid != IID_IUnknown && iid != IID_IConnectionPoint) return E_NOINTERFACE;
      AddRef();
      *ppv = static_cast<IConnectionPoint*>(this);
      return S_OK;
    }
    ULONG AddRef() override { return Owner()->AddRef(); }
    ULONG Release() override { return Owner()->Release(); }
    HRESULT GetConnectionInterface(IID* iid) override {
      if (!iid) return E_POINTER;
      *iid = *piid;
      return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override {
      if (!out) return E_POINTER;
      *out = nullptr;
      return Owner()->_InternalQueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(out));
    }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
      if (cookie) *cookie = 0;
      if (!sink || !cookie) return E_POINTER;
      IUnknown* p = nullptr;
      if (FAILED(sink->QueryInterface(*piid, reinterpret_cast<void**>(&p))) || !p) return CONNECT_E_CANNOTCONNECT;
      T* t = Owner();
      t->Lock();
      DWORD c = owner_->m_vec.Add(p);
      t->Unlock();
      if (!c) {
        p->Release();
        return CONNECT_E_ADVISELIMIT;
      }
      *cookie = c;
      return S_OK;
    }
    HRESULT Unadvise(DWORD cookie) override {
      T* t = Owner();
      t->Lock();
      IUnknown* p = owner_->m_vec.Remove(cookie);
      t->Unlock();
      if (!p) return CONNECT_E_NOCONNECTION;
      p->Release();
      return S_OK;
    }
    HRESULT EnumConnections(IEnumConnections** out) override {
      if (!out) return E_POINTER;
      *out = nullptr;
      std::vector<CONNECTDATA> items;
      T* t = Owner();
      t->Lock();
      for (int i = 0; i < owner_->m_vec.GetSize(); ++i)
        if (IUnknown* p = owner_->m_vec.GetAt(i)) {
          p->AddRef();
          items.push_back({p, static_cast<DWORD>(i + 1)});
        }
      t->Unlock();
      auto* e = new (std::nothrow) hv::atl::ConnectionEnum(std::move(items));
      if (!e) return E_OUTOFMEMORY;
      *out = e;
      return S_OK;
    }

   private:
    T* Owner() { return static_cast<T*>(owner_); }
    IConnectionPointImpl* owner_;
  };

  Point m_point;
};

namespace hv::atl {
// The connection point of interface piid of `t` (found through its
// IConnectionPointImpl base).
template <const IID* piid, class T, class CDV>
IConnectionPoint* PointOf(IConnectionPointImpl<T, piid, CDV>* impl) {
  return impl->GetConnectionPoint();
}
}  // namespace hv::atl

#define BEGIN_CONNECTION_POINT_MAP(x)                                  \
  using _HvCpMapClass = x;                                             \
  static const ::hv::atl::ConnectionPointEntry* GetConnMap() {         \
    static const ::hv::atl::ConnectionPointEntry _entries[] = {
#define CONNECTION_POINT_ENTRY(iid)                                                  \
  {&(iid), [](void* self) -> IConnectionPoint* {                                     \
     return ::hv::atl::PointOf<&(iid)>(static_cast<_HvCpMapClass*>(self));           \
   }},
#define END_CONNECTION_POINT_MAP() \
  {nullptr, nullptr}};             \
    return _entries;               \
  }

template <class T>
class IConnectionPointContainerImpl : public IConnectionPointContainer {
 public:
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::vector<IConnectionPoint*> points;
    for (const hv::atl::ConnectionPointEntry* e = T::GetConnMap(); e->iid; ++e) {
      IConnectionPoint* p = e->point(static_cast<T*>(this));
      p->AddRef();
      points.push_back(p);
    }
    auto* en = new (std::nothrow) hv::atl::ConnectionPointEnum(std::move(points));
    if (!en) return E_OUTOFMEMORY;
    *out = en;
    return S_OK;
  }
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    for (const hv::atl::ConnectionPointEntry* e = T::GetConnMap(); e->iid; ++e)
      if (*e->iid == iid) {
        IConnectionPoint* p = e->point(static_cast<T*>(this));
        p->AddRef();
        *out = p;
        return S_OK;
      }
    return CONNECT_E_NOCONNECTION;
  }
};
