// ATL-style base classes: smart pointers (CComPtr, CComQIPtr), CComBSTR,
// CComVariant, the thread models, the object roots with their COM maps,
// the module base CAtlModule with the per-module object map, and
// AtlReportError.  atlcom.h adds the object wrappers, class factories,
// IDispatchImpl and the enumerators; statreg.h the registrar.
//
// Written for this platform from what the system's classes use; it keeps
// ATL's names and behaviour, and differs where Linux needs it:
//   - there is no __uuidof: COM_INTERFACE_ENTRY(I) takes the IID of I from
//     hv_uuidof<I>(), declared with HV_DECLARE_INTERFACE_ID;
//   - a COM map entry casts through a function instead of a byte offset;
//   - registry scripts are text compiled into the module (hv_com_module's
//     RGS argument) and found by their resource id, not Win32 resources.
// Each COM module (.so) has its own module object, object map and lock
// count: hv_com_module links modules so that these do not interpose.
//
// Thread safety: smart pointers and strings as their Windows counterparts
// (a value is one thread's at a time); object roots use their thread
// model; the module lock count is atomic.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "combaseapi_activation.h"
#include "oaidl.h"
#include "oleauto.h"
#include "unknwn.h"
#include "winerror.h"
#include "wintypes.h"

// ---- smart pointers -------------------------------------------------------------------
template <class T>
class CComPtr {
 public:
  CComPtr() noexcept = default;
  CComPtr(T* p) noexcept : p(p) {  // NOLINT: implicit as in ATL
    if (p) p->AddRef();
  }
  CComPtr(const CComPtr& o) noexcept : CComPtr(o.p) {}
  CComPtr(CComPtr&& o) noexcept : p(o.p) { o.p = nullptr; }
  ~CComPtr() {
    if (p) p->Release();
  }
  CComPtr& operator=(T* q) noexcept {
    if (q) q->AddRef();
    if (p) p->Release();
    p = q;
    return *this;
  }
  CComPtr& operator=(const CComPtr& o) noexcept { return *this = o.p; }
  CComPtr& operator=(CComPtr&& o) noexcept {
    if (this != std::addressof(o)) {
      if (p) p->Release();
      p = o.p;
      o.p = nullptr;
    }
    return *this;
  }
  operator T*() const noexcept { return p; }
  T& operator*() const { return *p; }
  T* operator->() const noexcept { return p; }
  // The address for an out argument; the pointer must be empty.
  T** operator&() noexcept { return &p; }
  bool operator!() const noexcept { return p == nullptr; }
  void Release() noexcept {
    T* q = p;
    p = nullptr;
    if (q) q->Release();
  }
  void Attach(T* q) noexcept {
    if (p) p->Release();
    p = q;
  }
  T* Detach() noexcept {
    T* q = p;
    p = nullptr;
    return q;
  }
  HRESULT CopyTo(T** out) const noexcept {
    if (!out) return E_POINTER;
    *out = p;
    if (p) p->AddRef();
    return S_OK;
  }
  template <class Q>
  HRESULT QueryInterface(Q** out) const noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    return p ? p->QueryInterface(hv_uuidof<Q>(), reinterpret_cast<void**>(out)) : E_POINTER;
  }
  bool IsEqualObject(IUnknown* other) const noexcept {
    if (!p && !other) return true;
    if (!p || !other) return false;
    IUnknown* a = nullptr;
    IUnknown* b = nullptr;
    p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
    other->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
    bool same = a == b;
    if (a) a->Release();
    if (b) b->Release();
    return same;
  }
  HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer = nullptr, DWORD context = CLSCTX_ALL);
  HRESULT CoCreateInstance(LPCOLESTR prog_id, IUnknown* outer = nullptr, DWORD context = CLSCTX_ALL);

  T* p = nullptr;
};

// A CComPtr filled by QueryInterface from any interface pointer.
template <class T, const IID* piid = &hv::InterfaceId<T>::value>
class CComQIPtr : public CComPtr<T> {
 public:
  CComQIPtr() noexcept = default;
  CComQIPtr(T* p) noexcept : CComPtr<T>(p) {}  // NOLINT
  CComQIPtr(const CComQIPtr& o) noexcept : CComPtr<T>(o.p) {}
  CComQIPtr(IUnknown* u) noexcept { Assign(u); }  // NOLINT
  template <class Q, typename = std::enable_if_t<!std::is_same_v<Q, T> && !std::is_same_v<Q, IUnknown>>>
  CComQIPtr(const CComPtr<Q>& o) noexcept {  // NOLINT
    Assign(o.p);
  }
  CComQIPtr& operator=(const CComQIPtr& o) noexcept {
    CComPtr<T>::operator=(o.p);
    return *this;
  }
  CComQIPtr& operator=(T* p) noexcept {
    CComPtr<T>::operator=(p);
    return *this;
  }
  CComQIPtr& operator=(IUnknown* u) noexcept {
    CComPtr<T>::Release();
    Assign(u);
    return *this;
  }

 private:
  void Assign(IUnknown* u) noexcept {
    if (u) u->QueryInterface(*piid, reinterpret_cast<void**>(&this->p));
  }
};

// ---- CComBSTR -------------------------------------------------------------------------
class CComBSTR {
 public:
  CComBSTR() noexcept = default;
  CComBSTR(LPCOLESTR s) : m_str(SysAllocString(s)) {}  // NOLINT
  CComBSTR(int length, LPCOLESTR s) : m_str(SysAllocStringLen(s, static_cast<UINT>(length))) {}
  explicit CComBSTR(std::wstring_view s) : m_str(hv::AllocBstr(s)) {}
  CComBSTR(const CComBSTR& o) : m_str(o.Copy()) {}
  CComBSTR(CComBSTR&& o) noexcept : m_str(o.m_str) { o.m_str = nullptr; }
  ~CComBSTR() { SysFreeString(m_str); }
  CComBSTR& operator=(const CComBSTR& o) {
    if (this != std::addressof(o)) {
      BSTR c = o.Copy();
      SysFreeString(m_str);
      m_str = c;
    }
    return *this;
  }
  CComBSTR& operator=(CComBSTR&& o) noexcept {
    if (this != std::addressof(o)) {
      SysFreeString(m_str);
      m_str = o.m_str;
      o.m_str = nullptr;
    }
    return *this;
  }
  CComBSTR& operator=(LPCOLESTR s) {
    BSTR c = SysAllocString(s);
    SysFreeString(m_str);
    m_str = c;
    return *this;
  }
  operator BSTR() const noexcept { return m_str; }
  BSTR* operator&() noexcept { return &m_str; }
  bool operator!() const noexcept { return m_str == nullptr; }
  unsigned int Length() const noexcept { return SysStringLen(m_str); }
  std::wstring_view view() const { return hv::BstrView(m_str); }
  // A new BSTR holding the same text (null for null); the caller frees it.
  BSTR Copy() const { return m_str ? SysAllocStringLen(m_str, SysStringLen(m_str)) : nullptr; }
  HRESULT CopyTo(BSTR* out) const {
    if (!out) return E_POINTER;
    *out = Copy();
    return (*out || !m_str) ? S_OK : E_OUTOFMEMORY;
  }
  void Attach(BSTR b) noexcept {
    SysFreeString(m_str);
    m_str = b;
  }
  BSTR Detach() noexcept {
    BSTR b = m_str;
    m_str = nullptr;
    return b;
  }
  void Empty() noexcept {
    SysFreeString(m_str);
    m_str = nullptr;
  }
  HRESULT Append(std::wstring_view s) {
    std::wstring joined(view());
    joined.append(s);
    BSTR b = hv::AllocBstr(joined);
    if (!b) return E_OUTOFMEMORY;
    Attach(b);
    return S_OK;
  }
  HRESULT Append(LPCOLESTR s) { return Append(std::wstring_view(s ? s : L"")); }
  CComBSTR& operator+=(LPCOLESTR s) {
    Append(s);
    return *this;
  }
  bool operator==(LPCOLESTR s) const { return view() == std::wstring_view(s ? s : L""); }

  BSTR m_str = nullptr;
};

// ---- CComVariant ------------------------------------------------------------------------
class CComVariant : public VARIANT {
 public:
  CComVariant() noexcept { VariantInit(this); }
  CComVariant(const VARIANT& v) {  // NOLINT
    VariantInit(this);
    VariantCopy(this, &v);
  }
  CComVariant(const CComVariant& v) : CComVariant(static_cast<const VARIANT&>(v)) {}
  CComVariant(LPCOLESTR s) {  // NOLINT
    VariantInit(this);
    vt = VT_BSTR;
    bstrVal = SysAllocString(s);
  }
  CComVariant(BSTR s) : CComVariant(static_cast<LPCOLESTR>(s)) {}  // NOLINT
  CComVariant(bool b) noexcept {  // NOLINT
    VariantInit(this);
    vt = VT_BOOL;
    boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  }
  CComVariant(int v, VARTYPE type = VT_I4) noexcept {  // NOLINT
    VariantInit(this);
    vt = type;
    lVal = v;
  }
  // A double as VT_R8 or VT_DATE; any other type gives an error variant
  // (VT_ERROR, E_INVALIDARG) rather than a value read under the wrong type.
  CComVariant(double v, VARTYPE type = VT_R8) noexcept {  // NOLINT
    VariantInit(this);
    if (type == VT_R8 || type == VT_DATE) {
      vt = type;
      dblVal = v;
    } else {
      vt = VT_ERROR;
      scode = E_INVALIDARG;
    }
  }
  CComVariant(LONGLONG v) noexcept {  // NOLINT
    VariantInit(this);
    vt = VT_I8;
    llVal = v;
  }
  CComVariant(IDispatch* d) noexcept {  // NOLINT
    VariantInit(this);
    vt = VT_DISPATCH;
    pdispVal = d;
    if (d) d->AddRef();
  }
  CComVariant(IUnknown* u) noexcept {  // NOLINT
    VariantInit(this);
    vt = VT_UNKNOWN;
    punkVal = u;
    if (u) u->AddRef();
  }
  ~CComVariant() { VariantClear(this); }
  CComVariant& operator=(const CComVariant& v) {
    if (this != std::addressof(v)) VariantCopy(this, &v);
    return *this;
  }
  CComVariant& operator=(const VARIANT& v) {
    if (this != std::addressof(v)) VariantCopy(this, &v);
    return *this;
  }
  HRESULT Clear() { return VariantClear(this); }
  HRESULT Copy(const VARIANT* src) { return VariantCopy(this, src); }
  HRESULT CopyTo(VARIANT* out) const {
    if (!out) return E_POINTER;
    VariantInit(out);
    return VariantCopy(out, this);
  }
  HRESULT Attach(VARIANT* src) {
    HRESULT hr = VariantClear(this);
    if (FAILED(hr)) return hr;
    *static_cast<VARIANT*>(this) = *src;
    src->vt = VT_EMPTY;
    return S_OK;
  }
  HRESULT Detach(VARIANT* out) {
    if (!out) return E_POINTER;
    VariantClear(out);
    *out = *static_cast<VARIANT*>(this);
    vt = VT_EMPTY;
    return S_OK;
  }
  HRESULT ChangeType(VARTYPE to, const VARIANT* src = nullptr) {
    return VariantChangeType(this, src ? src : this, 0, to);
  }
};

// ---- thread models ----------------------------------------------------------------------
// Critical sections of the object roots: re-entrant, as Windows'.
class CComCriticalSection {
 public:
  HRESULT Init() noexcept { return S_OK; }
  HRESULT Term() noexcept { return S_OK; }
  HRESULT Lock() {
    m_.lock();
    return S_OK;
  }
  HRESULT Unlock() {
    m_.unlock();
    return S_OK;
  }

 private:
  std::recursive_mutex m_;
};
using CComAutoCriticalSection = CComCriticalSection;
using CComSafeDeleteCriticalSection = CComCriticalSection;

class CComFakeCriticalSection {
 public:
  HRESULT Init() noexcept { return S_OK; }
  HRESULT Term() noexcept { return S_OK; }
  HRESULT Lock() noexcept { return S_OK; }
  HRESULT Unlock() noexcept { return S_OK; }
};

struct CComMultiThreadModelNoCS {
  static ULONG Increment(LONG* p) noexcept {
    return static_cast<ULONG>(std::atomic_ref<LONG>(*p).fetch_add(1) + 1);
  }
  static ULONG Decrement(LONG* p) noexcept {
    return static_cast<ULONG>(std::atomic_ref<LONG>(*p).fetch_sub(1) - 1);
  }
  using AutoCriticalSection = CComFakeCriticalSection;
  using CriticalSection = CComFakeCriticalSection;
  using ThreadModelNoCS = CComMultiThreadModelNoCS;
};

struct CComMultiThreadModel : CComMultiThreadModelNoCS {
  using AutoCriticalSection = CComAutoCriticalSection;
  using CriticalSection = CComCriticalSection;
  using ThreadModelNoCS = CComMultiThreadModelNoCS;
};

struct CComSingleThreadModel {
  static ULONG Increment(LONG* p) noexcept { return static_cast<ULONG>(++*p); }
  static ULONG Decrement(LONG* p) noexcept { return static_cast<ULONG>(--*p); }
  using AutoCriticalSection = CComFakeCriticalSection;
  using CriticalSection = CComFakeCriticalSection;
  using ThreadModelNoCS = CComSingleThreadModel;
};

using CComObjectThreadModel = CComMultiThreadModel;
using CComGlobalsThreadModel = CComMultiThreadModel;

// ---- COM maps -------------------------------------------------------------------------------
// One entry of a COM map.  A simple entry (func null) answers its IID with
// cast(this); the first entry of every map is simple and gives the
// object's identity.  Other entries call func, which answers S_OK with
// *ppv set, E_NOINTERFACE to stop, or S_FALSE to go on with the map.
struct _ATL_INTMAP_ENTRY {
  const IID* piid;  // null: any IID (blind aggregation, chains)
  void* (*cast)(void* self);
  HRESULT (*func)(void* self, REFIID riid, void** ppv);
};

HRESULT AtlInternalQueryInterface(void* self, const _ATL_INTMAP_ENTRY* entries, REFIID iid, void** ppv);

#define BEGIN_COM_MAP(x)                                                                          \
 public:                                                                                          \
  typedef x _ComMapClass;                                                                         \
  IUnknown* _GetRawUnknown() { return static_cast<IUnknown*>(_GetEntries()[0].cast(this)); }      \
  HRESULT _InternalQueryInterface(REFIID iid, void** ppv) {                                       \
    return AtlInternalQueryInterface(this, _GetEntries(), iid, ppv);                              \
  }                                                                                               \
  static const _ATL_INTMAP_ENTRY* _GetEntries() {                                                 \
    static const _ATL_INTMAP_ENTRY _entries[] = {

#define COM_INTERFACE_ENTRY_IID(iid, x) \
  {&(iid), [](void* self) -> void* { return static_cast<x*>(static_cast<_ComMapClass*>(self)); }, nullptr},
#define COM_INTERFACE_ENTRY(x) COM_INTERFACE_ENTRY_IID(hv::InterfaceId<x>::value, x)
// The interface x reached through its base x2 (to pick one of several x).
#define COM_INTERFACE_ENTRY2(x, x2)                                                              \
  {&hv::InterfaceId<x>::value,                                                                   \
   [](void* self) -> void* {                                                                     \
     return static_cast<x*>(static_cast<x2*>(static_cast<_ComMapClass*>(self)));                 \
   },                                                                                            \
   nullptr},
#define COM_INTERFACE_ENTRY2_IID(iid, x, x2)                                                     \
  {&(iid),                                                                                       \
   [](void* self) -> void* {                                                                     \
     return static_cast<x*>(static_cast<x2*>(static_cast<_ComMapClass*>(self)));                 \
   },                                                                                            \
   nullptr},
// Answers iid from the inner unknown `punk` (a member IUnknown*).
#define COM_INTERFACE_ENTRY_AGGREGATE(iid, punk)                                                 \
  {&(iid), nullptr, [](void* self, REFIID riid, void** ppv) -> HRESULT {                         \
     IUnknown* inner = static_cast<_ComMapClass*>(self)->punk;                                   \
     return inner ? inner->QueryInterface(riid, ppv) : S_FALSE;                                  \
   }},
// Any IID not answered before goes to the inner unknown `punk`.
#define COM_INTERFACE_ENTRY_AGGREGATE_BLIND(punk)                                                \
  {nullptr, nullptr, [](void* self, REFIID riid, void** ppv) -> HRESULT {                        \
     IUnknown* inner = static_cast<_ComMapClass*>(self)->punk;                                   \
     if (!inner) return S_FALSE;                                                                 \
     return SUCCEEDED(inner->QueryInterface(riid, ppv)) ? S_OK : S_FALSE;                        \
   }},
// The COM map of the base class `classname` answers what this map does not.
#define COM_INTERFACE_ENTRY_CHAIN(classname)                                                     \
  {nullptr, nullptr, [](void* self, REFIID riid, void** ppv) -> HRESULT {                        \
     auto* base = static_cast<classname*>(static_cast<_ComMapClass*>(self));                     \
     return SUCCEEDED(AtlInternalQueryInterface(base, classname::_GetEntries(), riid, ppv))      \
                ? S_OK : S_FALSE;                                                                \
   }},
// func(self, riid, ppv) of the class decides (static HRESULT func(void*, REFIID, void**)).
#define COM_INTERFACE_ENTRY_FUNC(iid, func) {&(iid), nullptr, &func},
#define COM_INTERFACE_ENTRY_FUNC_BLIND(func) {nullptr, nullptr, &func},

#define END_COM_MAP()                  \
  {nullptr, nullptr, nullptr}};        \
    return _entries;                   \
  }                                    \
  virtual ULONG AddRef() override = 0; \
  virtual ULONG Release() override = 0;

// ---- object roots ---------------------------------------------------------------------------
class CComObjectRootBase {
 public:
  CComObjectRootBase() noexcept = default;
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}
  HRESULT _AtlFinalConstruct() { return S_OK; }
  void _AtlFinalRelease() {}
  void InternalFinalConstructAddRef() {}
  void InternalFinalConstructRelease() {}
  static void WINAPI ObjectMain(bool) {}
  void SetVoid(void*) {}

  static HRESULT InternalQueryInterface(void* self, const _ATL_INTMAP_ENTRY* entries, REFIID iid, void** ppv) {
    return AtlInternalQueryInterface(self, entries, iid, ppv);
  }
  ULONG OuterAddRef() { return m_pOuterUnknown->AddRef(); }
  ULONG OuterRelease() { return m_pOuterUnknown->Release(); }
  HRESULT OuterQueryInterface(REFIID iid, void** ppv) { return m_pOuterUnknown->QueryInterface(iid, ppv); }

  // The reference count of a stand-alone object, or the controlling
  // unknown of an aggregated one.
  union {
    LONG m_dwRef = 0;
    IUnknown* m_pOuterUnknown;
  };
};

template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
 public:
  using _ThreadModel = ThreadModel;
  using _CritSec = typename ThreadModel::AutoCriticalSection;

  ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
  ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
  HRESULT _AtlInitialConstruct() { return m_critsec.Init(); }
  void Lock() { m_critsec.Lock(); }
  void Unlock() { m_critsec.Unlock(); }
  // Keeps the object alive while FinalConstruct hands out references.
  void InternalFinalConstructAddRef() { InternalAddRef(); }
  void InternalFinalConstructRelease() { InternalRelease(); }

 private:
  _CritSec m_critsec;
};

using CComObjectRoot = CComObjectRootEx<CComObjectThreadModel>;

// Takes the object's lock for the scope.
template <class T>
class CComObjectLockT {
 public:
  explicit CComObjectLockT(T* p) : p_(p) {
    if (p_) p_->Lock();
  }
  ~CComObjectLockT() {
    if (p_) p_->Unlock();
  }
  CComObjectLockT(const CComObjectLockT&) = delete;
  CComObjectLockT& operator=(const CComObjectLockT&) = delete;

 private:
  T* p_;
};

// ---- the module ----------------------------------------------------------------------------------
typedef HRESULT(_ATL_CREATORFUNC)(void* outer, REFIID riid, void** ppv);

struct _ATL_CATMAP_ENTRY {
  int iType;  // _ATL_CATMAP_ENTRY_IMPLEMENTED, _REQUIRED or _END
  const GUID* pcatid;
};
#define _ATL_CATMAP_ENTRY_END 0
#define _ATL_CATMAP_ENTRY_IMPLEMENTED 1
#define _ATL_CATMAP_ENTRY_REQUIRED 2

// One creatable class of a module.
struct _ATL_OBJMAP_ENTRY {
  const CLSID* pclsid;
  HRESULT (*pfnUpdateRegistry)(BOOL bRegister);
  _ATL_CREATORFUNC* pfnGetClassObject;  // makes the class factory
  _ATL_CREATORFUNC* pfnCreateInstance;  // makes an object (outer may be null)
  const _ATL_CATMAP_ENTRY* (*pfnGetCategoryMap)();
  void (*pfnObjectMain)(bool bStarting);
};

namespace hv::atl {
// A registry script compiled into a module (hv_com_module RGS).
struct RegistryScript {
  UINT id;
  const wchar_t* text;
};
}  // namespace hv::atl

class CAtlModule;
// The module object of the calling module (set by its CAtlModule).
inline CAtlModule* _pAtlModule = nullptr;

// The part of a module every class sees: lock count, type library id,
// object map and registry scripts.  One per COM module (or program).
class CAtlModule {
 public:
  CAtlModule() noexcept { _pAtlModule = this; }
  virtual ~CAtlModule() {
    if (_pAtlModule == this) _pAtlModule = nullptr;
  }
  virtual LONG Lock() { return ++lock_count_; }
  virtual LONG Unlock() { return --lock_count_; }
  virtual LONG GetLockCount() { return lock_count_; }

  // The object map of this module: OBJECT_ENTRY_AUTO adds to it.  Inline,
  // so that each module has its own.
  static std::vector<const _ATL_OBJMAP_ENTRY*>& ObjectMap() {
    static std::vector<const _ATL_OBJMAP_ENTRY*> map;
    return map;
  }
  // The registry scripts of this module: hv_com_module adds them.
  static std::vector<hv::atl::RegistryScript>& Scripts() {
    static std::vector<hv::atl::RegistryScript> scripts;
    return scripts;
  }

  // Runs the registry script `id` of this module (registering or
  // unregistering) with %MODULE% and the added replacements.
  HRESULT UpdateRegistryFromResource(UINT id, BOOL bRegister) {
    for (const hv::atl::RegistryScript& script : Scripts())
      if (script.id == id) return UpdateRegistryFromScript(script.text, bRegister);
    return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
  }
  HRESULT UpdateRegistryFromScript(LPCOLESTR script, BOOL bRegister);
  void AddReplacement(std::wstring name, std::wstring value);
  // The path of the module that holds this module object.
  std::wstring ModulePath() const;
  HMODULE ModuleHandle() const;

  GUID m_libid{};

 private:
  std::atomic<LONG> lock_count_{0};
  std::vector<std::pair<std::wstring, std::wstring>> replacements_;
};

namespace hv::atl {
struct ObjectMapRegistration {
  explicit ObjectMapRegistration(const _ATL_OBJMAP_ENTRY* entry) { CAtlModule::ObjectMap().push_back(entry); }
};
struct ScriptRegistration {
  ScriptRegistration(UINT id, const wchar_t* text) { CAtlModule::Scripts().push_back({id, text}); }
};
}  // namespace hv::atl

#define DECLARE_LIBID(libid) \
  static const GUID& hv_GetLibid() { return libid; }

// Registration of a class from the module's registry script `id`.
#define DECLARE_REGISTRY_RESOURCEID(id)                                \
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister) {               \
    return _pAtlModule->UpdateRegistryFromResource(id, bRegister);      \
  }
#define DECLARE_NO_REGISTRY() \
  static HRESULT WINAPI UpdateRegistry(BOOL) { return S_OK; }

#define BEGIN_CATEGORY_MAP(x)                            \
  static const _ATL_CATMAP_ENTRY* GetCategoryMap() {     \
    static const _ATL_CATMAP_ENTRY pMap[] = {
#define IMPLEMENTED_CATEGORY(catid) {_ATL_CATMAP_ENTRY_IMPLEMENTED, &(catid)},
#define REQUIRED_CATEGORY(catid) {_ATL_CATMAP_ENTRY_REQUIRED, &(catid)},
#define END_CATEGORY_MAP()               \
  {_ATL_CATMAP_ENTRY_END, nullptr}};     \
    return pMap;                         \
  }

// ---- errors ---------------------------------------------------------------------------------------
// Sets the thread's error object: source = the ProgID of clsid (empty when
// it has none), description, interface iid; returns hRes, or
// DISP_E_EXCEPTION when hRes is 0.
HRESULT AtlReportError(const CLSID& clsid, LPCOLESTR lpszDesc, const IID& iid = GUID_NULL, HRESULT hRes = 0);
// The same with the source given.
HRESULT AtlSetErrorInfo(const CLSID& clsid, LPCOLESTR lpszDesc, DWORD dwHelpID, LPCOLESTR lpszHelpFile,
                        const IID& iid, HRESULT hRes, LPCOLESTR lpszSource);

template <class T>
HRESULT CComPtr<T>::CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context) {
  Release();
  return ::CoCreateInstance(clsid, outer, context, hv_uuidof<T>(), reinterpret_cast<void**>(&p));
}
template <class T>
HRESULT CComPtr<T>::CoCreateInstance(LPCOLESTR prog_id, IUnknown* outer, DWORD context) {
  CLSID clsid{};
  HRESULT hr = ::CLSIDFromProgID(prog_id, &clsid);
  if (FAILED(hr)) return hr;
  return CoCreateInstance(clsid, outer, context);
}
