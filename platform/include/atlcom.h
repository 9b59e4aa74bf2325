// ATL-style COM objects: the object wrappers (CComObject, CComObjectNoLock,
// CComAggObject, CComPolyObject, CComContainedObject), creators and the
// class factory, CComCoClass with the aggregation declarations, the DLL
// module CAtlDllModuleT with OBJECT_ENTRY_AUTO, IDispatchImpl over the
// generated type information, ISupportErrorInfoImpl, and the enumerators
// CComEnum and IEnumOnSTLImpl.
//
// Thread safety: objects follow their CComObjectRootEx thread model; the
// class factory and the module's lock count are thread-safe.
#pragma once

#include <new>

#include "atlbase.h"
#include "hvtypeinfo.h"
#include "oaidl_typeinfo.h"

// ---- object wrappers --------------------------------------------------------------------------
// A stand-alone object that keeps its module loaded while it lives.
template <class Base>
class CComObject : public Base {
 public:
  using _BaseClass = Base;
  explicit CComObject(void* = nullptr) {
    if (_pAtlModule) _pAtlModule->Lock();
  }
  virtual ~CComObject() {
    this->m_dwRef = -(INT32_MAX / 2);  // guards against a reference taken in FinalRelease
    this->FinalRelease();
    if (_pAtlModule) _pAtlModule->Unlock();
  }
  ULONG AddRef() override { return this->InternalAddRef(); }
  ULONG Release() override {
    ULONG n = this->InternalRelease();
    if (n == 0) delete this;
    return n;
  }
  HRESULT QueryInterface(REFIID iid, void** ppv) override { return this->_InternalQueryInterface(iid, ppv); }
  template <class Q>
  HRESULT QueryInterface(Q** pp) {
    return QueryInterface(hv_uuidof<Q>(), reinterpret_cast<void**>(pp));
  }

  // A new object with a reference count of 0, FinalConstruct run.
  static HRESULT WINAPI CreateInstance(CComObject<Base>** pp) {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    auto* p = new (std::nothrow) CComObject<Base>();
    if (!p) return E_OUTOFMEMORY;
    p->SetVoid(nullptr);
    p->InternalFinalConstructAddRef();
    HRESULT hr = p->_AtlInitialConstruct();
    if (SUCCEEDED(hr)) hr = p->FinalConstruct();
    if (SUCCEEDED(hr)) hr = p->_AtlFinalConstruct();
    p->InternalFinalConstructRelease();
    if (FAILED(hr)) {
      delete p;
      return hr;
    }
    *pp = p;
    return S_OK;
  }
};

// A stand-alone object that does not count in the module's lock count
// (class factories, objects the module keeps itself).
template <class Base>
class CComObjectNoLock : public Base {
 public:
  explicit CComObjectNoLock(void* = nullptr) {}
  virtual ~CComObjectNoLock() {
    this->m_dwRef = -(INT32_MAX / 2);
    this->FinalRelease();
  }
  ULONG AddRef() override { return this->InternalAddRef(); }
  ULONG Release() override {
    ULONG n = this->InternalRelease();
    if (n == 0) delete this;
    return n;
  }
  HRESULT QueryInterface(REFIID iid, void** ppv) override { return this->_InternalQueryInterface(iid, ppv); }
};

// The inner object of an aggregate: its IUnknown methods go to the outer object.
template <class Base>
class CComContainedObject : public Base {
 public:
  using _BaseClass = Base;
  explicit CComContainedObject(void* outer) { this->m_pOuterUnknown = static_cast<IUnknown*>(outer); }
  ULONG AddRef() override { return this->OuterAddRef(); }
  ULONG Release() override { return this->OuterRelease(); }
  HRESULT QueryInterface(REFIID iid, void** ppv) override { return this->OuterQueryInterface(iid, ppv); }
  IUnknown* GetControllingUnknown() { return this->m_pOuterUnknown; }
};

namespace hv::atl {
// The non-delegating (inner) unknown of CComAggObject and CComPolyObject:
// it holds the contained object, whose IUnknown methods go to the outer
// object, or to this one when a poly object stands alone.
template <class Self, class contained>
class InnerUnknown : public IUnknown, public CComObjectRootEx<typename contained::_ThreadModel::ThreadModelNoCS> {
 public:
  using _BaseClass = contained;
  InnerUnknown(void* outer, bool own_identity_when_alone)
      : m_contained(outer ? outer : own_identity_when_alone ? static_cast<IUnknown*>(this) : nullptr) {
    if (_pAtlModule) _pAtlModule->Lock();
  }
  virtual ~InnerUnknown() {
    this->m_dwRef = -(INT32_MAX / 2);
    m_contained.FinalRelease();
    if (_pAtlModule) _pAtlModule->Unlock();
  }
  HRESULT _AtlInitialConstruct() { return m_contained._AtlInitialConstruct(); }
  HRESULT FinalConstruct() {
    HRESULT hr = m_contained.FinalConstruct();
    return SUCCEEDED(hr) ? m_contained._AtlFinalConstruct() : hr;
  }
  void InternalFinalConstructAddRef() { this->InternalAddRef(); }
  void InternalFinalConstructRelease() { this->InternalRelease(); }
  ULONG AddRef() override { return this->InternalAddRef(); }
  ULONG Release() override {
    ULONG n = this->InternalRelease();
    if (n == 0) delete this;
    return n;
  }
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (iid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return m_contained._InternalQueryInterface(iid, ppv);
  }
  static HRESULT WINAPI CreateInstance(LPUNKNOWN outer, Self** pp) {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (!outer && !Self::kStandsAlone) return E_INVALIDARG;
    auto* p = new (std::nothrow) Self(outer);
    if (!p) return E_OUTOFMEMORY;
    p->InternalFinalConstructAddRef();
    HRESULT hr = p->_AtlInitialConstruct();
    if (SUCCEEDED(hr)) hr = p->FinalConstruct();
    p->InternalFinalConstructRelease();
    if (FAILED(hr)) {
      delete p;
      return hr;
    }
    *pp = p;
    return S_OK;
  }

  CComContainedObject<contained> m_contained;
};
}  // namespace hv::atl

// An aggregated object (the outer unknown is required).
template <class contained>
class CComAggObject : public hv::atl::InnerUnknown<CComAggObject<contained>, contained> {
 public:
  static constexpr bool kStandsAlone = false;
  explicit CComAggObject(void* outer) : hv::atl::InnerUnknown<CComAggObject<contained>, contained>(outer, false) {}
};

// An object that works aggregated or stand-alone.
template <class contained>
class CComPolyObject : public hv::atl::InnerUnknown<CComPolyObject<contained>, contained> {
 public:
  static constexpr bool kStandsAlone = true;
  explicit CComPolyObject(void* outer) : hv::atl::InnerUnknown<CComPolyObject<contained>, contained>(outer, true) {}
};

// ---- creators ---------------------------------------------------------------------------------
// Makes a T (a wrapper above) and answers riid from it; the wrapper takes
// the outer unknown (null for stand-alone objects).
template <class T>
class CComCreator {
 public:
  static HRESULT WINAPI CreateInstance(void* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    auto* p = new (std::nothrow) T(outer);
    if (!p) return E_OUTOFMEMORY;
    p->SetVoid(nullptr);
    p->InternalFinalConstructAddRef();
    HRESULT hr = p->_AtlInitialConstruct();
    if (SUCCEEDED(hr)) hr = p->FinalConstruct();
    if (SUCCEEDED(hr)) hr = p->_AtlFinalConstruct();
    p->InternalFinalConstructRelease();
    if (SUCCEEDED(hr)) hr = p->QueryInterface(riid, ppv);
    if (FAILED(hr)) delete p;
    return hr;
  }
};

template <HRESULT hr>
class CComFailCreator {
 public:
  static HRESULT WINAPI CreateInstance(void*, REFIID, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return hr;
  }
};

// Stand-alone objects from T1, aggregated ones from T2.
template <class T1, class T2>
class CComCreator2 {
 public:
  static HRESULT WINAPI CreateInstance(void* outer, REFIID riid, void** ppv) {
    return outer ? T2::CreateInstance(outer, riid, ppv) : T1::CreateInstance(outer, riid, ppv);
  }
};

// The class factory of every creatable class.  It does not keep the module
// loaded by itself; LockServer does.
class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComGlobalsThreadModel> {
 public:
  BEGIN_COM_MAP(CComClassFactory)
    COM_INTERFACE_ENTRY(IClassFactory)
  END_COM_MAP()

  // An aggregated object must be asked for as IUnknown.
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    return m_pfnCreateInstance(outer, riid, ppv);
  }
  HRESULT LockServer(BOOL lock) override {
    if (_pAtlModule) lock ? _pAtlModule->Lock() : _pAtlModule->Unlock();
    return S_OK;
  }
  void SetVoid(void* pv) { m_pfnCreateInstance = reinterpret_cast<_ATL_CREATORFUNC*>(pv); }

  _ATL_CREATORFUNC* m_pfnCreateInstance = nullptr;
};

// Makes the class factory of a class, handing it the class's creator.
template <class T>
class CComClassFactoryCreator {
 public:
  static HRESULT WINAPI CreateInstance(void* creator, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    auto* p = new (std::nothrow) CComObjectNoLock<T>();
    if (!p) return E_OUTOFMEMORY;
    p->SetVoid(creator);
    HRESULT hr = p->QueryInterface(riid, ppv);
    if (FAILED(hr)) delete p;
    return hr;
  }
};

#define DECLARE_AGGREGATABLE(x) \
 public:                        \
  typedef CComCreator2<CComCreator<CComObject<x>>, CComCreator<CComAggObject<x>>> _CreatorClass;
#define DECLARE_NOT_AGGREGATABLE(x) \
 public:                            \
  typedef CComCreator2<CComCreator<CComObject<x>>, CComFailCreator<CLASS_E_NOAGGREGATION>> _CreatorClass;
#define DECLARE_ONLY_AGGREGATABLE(x) \
 public:                             \
  typedef CComCreator2<CComFailCreator<E_FAIL>, CComCreator<CComAggObject<x>>> _CreatorClass;
#define DECLARE_POLY_AGGREGATABLE(x) \
 public:                             \
  typedef CComCreator<CComPolyObject<x>> _CreatorClass;
#define DECLARE_CLASSFACTORY_EX(cf) typedef CComClassFactoryCreator<cf> _ClassFactoryCreatorClass;
#define DECLARE_CLASSFACTORY() DECLARE_CLASSFACTORY_EX(CComClassFactory)
// FinalConstruct may hand out and drop references: the object is kept alive
// around it in every case here, so this declaration only documents intent.
#define DECLARE_PROTECT_FINAL_CONSTRUCT()

// Base of a creatable class: its class id, creators and error helpers.
template <class T, const CLSID* pclsid = &CLSID_NULL>
class CComCoClass {
 public:
  DECLARE_CLASSFACTORY()
  DECLARE_AGGREGATABLE(T)
  static const CLSID& WINAPI GetObjectCLSID() { return *pclsid; }
  static const _ATL_CATMAP_ENTRY* GetCategoryMap() { return nullptr; }

  template <class Q>
  static HRESULT CreateInstance(IUnknown* outer, Q** pp) {
    return T::_CreatorClass::CreateInstance(outer, hv_uuidof<Q>(), reinterpret_cast<void**>(pp));
  }
  template <class Q>
  static HRESULT CreateInstance(Q** pp) {
    return T::_CreatorClass::CreateInstance(nullptr, hv_uuidof<Q>(), reinterpret_cast<void**>(pp));
  }
  static HRESULT WINAPI Error(LPCOLESTR desc, const IID& iid = GUID_NULL, HRESULT hr = 0) {
    return AtlReportError(GetObjectCLSID(), desc, iid, hr);
  }
};

// ---- the DLL module ------------------------------------------------------------------------------
// Adds a class to its module's object map.
#define OBJECT_ENTRY_AUTO(clsid, class)                                                              \
  namespace {                                                                                        \
  const _ATL_OBJMAP_ENTRY hv_objmap_entry_##class = {                                                \
      &(clsid), &class ::UpdateRegistry, &class ::_ClassFactoryCreatorClass::CreateInstance,         \
      &class ::_CreatorClass::CreateInstance, &class ::GetCategoryMap, &class ::ObjectMain};         \
  const hv::atl::ObjectMapRegistration hv_objmap_registration_##class(&hv_objmap_entry_##class);     \
  }

namespace hv::atl {
// The module's side of DllGetClassObject, DllRegisterServer and
// DllUnregisterServer (atlmodule.cpp).
HRESULT GetClassObject(const std::vector<const _ATL_OBJMAP_ENTRY*>& map, std::vector<IUnknown*>* factories,
                       std::mutex* lock, REFCLSID clsid, REFIID riid, void** ppv);
HRESULT RegisterServer(CAtlModule& module, const std::vector<const _ATL_OBJMAP_ENTRY*>& map, bool type_lib);
HRESULT UnregisterServer(CAtlModule& module, const std::vector<const _ATL_OBJMAP_ENTRY*>& map, bool type_lib);
}  // namespace hv::atl

// The module class of a COM in-process server.  T derives from it, is
// instantiated once per module, and exports the four functions through it:
//   class CMyModule : public CAtlDllModuleT<CMyModule> {
//    public: DECLARE_LIBID(LIBID_MyLib)
//   };
//   CMyModule _AtlModule;
//   STDAPI DllGetClassObject(REFCLSID c, REFIID i, void** p) { return _AtlModule.DllGetClassObject(c, i, p); }
//   ...
template <class T>
class CAtlDllModuleT : public CAtlModule {
 public:
  CAtlDllModuleT() noexcept { m_libid = T::hv_GetLibid(); }
  ~CAtlDllModuleT() override {
    for (IUnknown* f : factories_)
      if (f) f->Release();
  }
  static const GUID& hv_GetLibid() { return GUID_NULL; }

  BOOL WINAPI DllMain(DWORD reason, LPVOID) {
    if (reason == 1 /* DLL_PROCESS_ATTACH */)
      for (const _ATL_OBJMAP_ENTRY* e : ObjectMap()) e->pfnObjectMain(true);
    if (reason == 0 /* DLL_PROCESS_DETACH */)
      for (const _ATL_OBJMAP_ENTRY* e : ObjectMap()) e->pfnObjectMain(false);
    return TRUE;
  }
  HRESULT DllCanUnloadNow() { return GetLockCount() == 0 ? S_OK : S_FALSE; }
  HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return hv::atl::GetClassObject(ObjectMap(), &factories_, &factories_lock_, clsid, riid, ppv);
  }
  HRESULT DllRegisterServer(BOOL bRegTypeLib = TRUE) {
    return hv::atl::RegisterServer(*this, ObjectMap(), bRegTypeLib != FALSE);
  }
  HRESULT DllUnregisterServer(BOOL bUnRegTypeLib = TRUE) {
    return hv::atl::UnregisterServer(*this, ObjectMap(), bUnRegTypeLib != FALSE);
  }

 private:
  std::vector<IUnknown*> factories_;  // one cached class factory per object-map entry
  std::mutex factories_lock_;
};

// ---- IDispatchImpl ---------------------------------------------------------------------------------
// IDispatch for the dual interface T, answered from T's generated type
// information (hv::idl::Described<T>).  The IID, library and version
// arguments are ATL's; the tables already know them.  An object may derive
// from several IDispatchImpl; its COM map picks the one IDispatch answers.
template <class T, const IID* piid = &hv::InterfaceId<T>::value, const GUID* plibid = nullptr, WORD wMajor = 1,
          WORD wMinor = 0>
class IDispatchImpl : public T {
 public:
  HRESULT GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT itinfo, LCID, ITypeInfo** pptinfo) override {
    if (!pptinfo) return E_POINTER;
    *pptinfo = nullptr;
    if (itinfo != 0) return DISP_E_BADINDEX;
    *pptinfo = hv::idl::TypeInfoOf(hv::idl::Described<T>::desc);
    return S_OK;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return hv::idl::GetIDsOfNames(hv::idl::Described<T>::desc, names, count, ids);
  }
  // A jump to the member's direct call (positional arguments of exactly
  // the declared types for a member that needs no binding), which binds
  // every other call as hv::idl::Invoke does.
  HRESULT Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                 UINT* argerr) override {
    return hv::idl::InvokeDirect(hv::idl::Described<T>::desc, static_cast<T*>(this), id, lcid, flags, params, result,
                                 excep, argerr);
  }
};

// ISupportErrorInfo answering S_OK for the listed interfaces.
template <const IID*... piids>
class ISupportErrorInfoImpl : public ISupportErrorInfo {
 public:
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return ((riid == *piids) || ...) ? S_OK : S_FALSE; }
};

// ---- enumerators ---------------------------------------------------------------------------------
// Copy policies of the enumerators.
template <class T>
struct _Copy {
  static HRESULT copy(T* to, const T* from) {
    *to = *from;
    return S_OK;
  }
  static void init(T*) {}
  static void destroy(T*) {}
};
template <>
struct _Copy<VARIANT> {
  static HRESULT copy(VARIANT* to, const VARIANT* from) {
    VariantInit(to);
    return VariantCopy(to, from);
  }
  static void init(VARIANT* p) { VariantInit(p); }
  static void destroy(VARIANT* p) { VariantClear(p); }
};
template <class I>
struct _CopyInterface {
  static HRESULT copy(I** to, I* const* from) {
    *to = *from;
    if (*to) (*to)->AddRef();
    return S_OK;
  }
  static void init(I** p) { *p = nullptr; }
  static void destroy(I** p) {
    if (*p) (*p)->Release();
  }
};

enum CComEnumFlags {
  AtlFlagNoCopy = 0,          // the array belongs to pUnk's object, which the enumerator keeps alive
  AtlFlagTakeOwnership = 2,   // the enumerator frees the array
  AtlFlagCopy = 3,            // the enumerator copies the array and frees its copy
};

// The shared part of an enumerator over an array [begin, end).
template <class Base, const IID* piid, class T, class Copy>
class CComEnumImpl : public Base {
 public:
  ~CComEnumImpl() {
    if (own_) {
      for (T* p = begin_; p != end_; ++p) Copy::destroy(p);
      delete[] begin_;
    }
    if (unk_) unk_->Release();
  }
  HRESULT Init(T* begin, T* end, IUnknown* unk, CComEnumFlags flags = AtlFlagNoCopy) {
    if (flags == AtlFlagCopy) {
      size_t n = static_cast<size_t>(end - begin);
      T* copy = new (std::nothrow) T[n ? n : 1];
      if (!copy) return E_OUTOFMEMORY;
      for (size_t i = 0; i < n; ++i) {
        Copy::init(&copy[i]);
        HRESULT hr = Copy::copy(&copy[i], &begin[i]);
        if (FAILED(hr)) {
          for (size_t k = 0; k <= i; ++k) Copy::destroy(&copy[k]);
          delete[] copy;
          return hr;
        }
      }
      begin = copy;
      end = copy + n;
    }
    begin_ = begin;
    end_ = end;
    pos_ = begin;
    own_ = flags == AtlFlagCopy || flags == AtlFlagTakeOwnership;
    unk_ = unk;
    if (unk_) unk_->AddRef();
    return S_OK;
  }
  HRESULT Next(ULONG celt, T* rgelt, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (!rgelt || (celt > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    while (n < celt && pos_ != end_) {
      Copy::init(&rgelt[n]);
      HRESULT hr = Copy::copy(&rgelt[n], pos_);
      if (FAILED(hr)) {
        for (ULONG k = 0; k < n; ++k) Copy::destroy(&rgelt[k]);
        return hr;
      }
      ++pos_;
      ++n;
    }
    if (fetched) *fetched = n;
    return n == celt ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG celt) override {
    ULONG left = static_cast<ULONG>(end_ - pos_);
    pos_ += celt < left ? celt : left;
    return celt <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    pos_ = begin_;
    return S_OK;
  }
  HRESULT Clone(Base** out) override;

 protected:
  T* begin_ = nullptr;
  T* end_ = nullptr;
  T* pos_ = nullptr;
  bool own_ = false;
  IUnknown* unk_ = nullptr;
};

template <class Base, const IID* piid, class T, class Copy, class ThreadModel = CComObjectThreadModel>
class CComEnum : public CComEnumImpl<Base, piid, T, Copy>, public CComObjectRootEx<ThreadModel> {
 public:
  using _CComEnum = CComEnum<Base, piid, T, Copy, ThreadModel>;
  BEGIN_COM_MAP(_CComEnum)
    COM_INTERFACE_ENTRY_IID(*piid, Base)
  END_COM_MAP()
};

template <class Base, const IID* piid, class T, class Copy>
HRESULT CComEnumImpl<Base, piid, T, Copy>::Clone(Base** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  using Clone = CComObject<CComEnum<Base, piid, T, Copy>>;
  Clone* c = nullptr;
  HRESULT hr = Clone::CreateInstance(&c);
  if (FAILED(hr)) return hr;
  // The clone shares the array; it keeps this enumerator (and so the
  // array's owner) alive.
  hr = c->Init(begin_, end_, own_ ? static_cast<IUnknown*>(static_cast<Base*>(this)) : unk_, AtlFlagNoCopy);
  if (SUCCEEDED(hr)) {
    c->pos_ = pos_;
    hr = c->QueryInterface(*piid, reinterpret_cast<void**>(out));
  }
  if (FAILED(hr)) delete c;
  return hr;
}

// An enumerator over an STL collection that its owner holds.
template <class Base, const IID* piid, class T, class Copy, class Collection>
class IEnumOnSTLImpl : public Base {
 public:
  ~IEnumOnSTLImpl() {
    if (unk_) unk_->Release();
  }
  HRESULT Init(IUnknown* owner, Collection& collection) {
    if (unk_) unk_->Release();
    unk_ = owner;
    if (unk_) unk_->AddRef();
    coll_ = &collection;
    it_ = coll_->begin();
    return S_OK;
  }
  HRESULT Next(ULONG celt, T* rgelt, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (!rgelt || !coll_ || (celt > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    while (n < celt && it_ != coll_->end()) {
      Copy::init(&rgelt[n]);
      HRESULT hr = Copy::copy(&rgelt[n], &*it_);
      if (FAILED(hr)) {
        for (ULONG k = 0; k < n; ++k) Copy::destroy(&rgelt[k]);
        return hr;
      }
      ++it_;
      ++n;
    }
    if (fetched) *fetched = n;
    return n == celt ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG celt) override {
    while (celt && coll_ && it_ != coll_->end()) {
      ++it_;
      --celt;
    }
    return celt ? S_FALSE : S_OK;
  }
  HRESULT Reset() override {
    if (coll_) it_ = coll_->begin();
    return S_OK;
  }
  HRESULT Clone(Base** out) override;

  IUnknown* unk_ = nullptr;
  Collection* coll_ = nullptr;
  typename Collection::iterator it_{};
};

template <class Base, const IID* piid, class T, class Copy, class Collection,
          class ThreadModel = CComObjectThreadModel>
class CComEnumOnSTL : public IEnumOnSTLImpl<Base, piid, T, Copy, Collection>, public CComObjectRootEx<ThreadModel> {
 public:
  using _CComEnum = CComEnumOnSTL<Base, piid, T, Copy, Collection, ThreadModel>;
  BEGIN_COM_MAP(_CComEnum)
    COM_INTERFACE_ENTRY_IID(*piid, Base)
  END_COM_MAP()
};

template <class Base, const IID* piid, class T, class Copy, class Collection>
HRESULT IEnumOnSTLImpl<Base, piid, T, Copy, Collection>::Clone(Base** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  using Clone = CComObject<CComEnumOnSTL<Base, piid, T, Copy, Collection>>;
  Clone* c = nullptr;
  HRESULT hr = Clone::CreateInstance(&c);
  if (FAILED(hr)) return hr;
  c->Init(unk_, *coll_);
  c->it_ = it_;
  hr = c->QueryInterface(*piid, reinterpret_cast<void**>(out));
  if (FAILED(hr)) delete c;
  return hr;
}
