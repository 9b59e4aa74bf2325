// The class templates behind every process the batch product drives
// through IKSProcessEx:
//
//   ProcessExImpl<&CLSID_X, kName>      every IKSProcessEx method but
//                                        Process: the property bag, page
//                                        range, name, mode, type and the
//                                        XML form;
//   ZoneProcessExImpl<&CLSID_X, kName>  the same with a zone manager;
//   MarshalerImpl<&IID_IKSProcessEx, &CLSID_X>  IMarshal over an
//                                        aggregated free-threaded marshaler.
//
// kName is the class id's name ("CLSID_KSOCRProcessEx"), which stands in
// the error names of the methods.  The batch utility objects (markup,
// property bag, page range, zone manager) are made by ProgID, wherever
// their server lives.
//
// Saved form, written into a markup object:
//   <Process Name=".." ProgID="..">  page range, property bag
//   [, zone manager] </Process>
// Mode and process type are not part of it.
//
// Errors: every method but put_Mode and put_ProcessType runs in Guard(),
// which reports the error object on the thread with IID_IKSProcessEx and
// returns its code; anything unexpected is 0x800407D1 "Unknown error in
// <error name>." (string 2001 of the module's table).
//
// Thread safety: none of its own; the host's apartment serialises calls.
#pragma once

#include <cstring>
#include <string>
#include <utility>

#include "atlbase.h"
#include "atlcom.h"
#include "comdef.h"
#include "hvcommon/ks_exception.h"
#include "hvwchar.h"
#include "ksinterfaces80.h"
#include "objidl_marshal.h"
#include "ole2.h"

namespace hv::common {

// Code of the unknown errors of the processes over IKSProcessEx.
inline constexpr HRESULT kUnknownProcessExError = static_cast<HRESULT>(0x800407D1u);

// A batch utility object by ProgID: class id from the registry, created in
// any server context, started (OleRun), then asked for `iid`.
inline HRESULT CreateBatchObject(const wchar_t* prog_id, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(prog_id, &clsid);
  if (FAILED(hr)) return hr;
  CComPtr<IUnknown> unk;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unk));
  if (FAILED(hr)) return hr;
  if (!unk) return E_POINTER;
  hr = OleRun(unk);
  if (FAILED(hr)) return hr;
  return unk->QueryInterface(iid, out);
}

// Throws the HRESULT as an error object when it is a failure.
inline void Check(HRESULT hr) {
  if (FAILED(hr)) throw CKSException::FromCode(hr);
}

// The versioned ProgID registered for a class id, empty when none is.
inline std::wstring RegisteredProgID(REFCLSID clsid) {
  LPOLESTR text = nullptr;
  if (FAILED(ProgIDFromCLSID(clsid, &text)) || !text) return {};
  std::wstring out = text;
  CoTaskMemFree(text);
  return out;
}

// Runs `body` and turns whatever it throws into the method's HRESULT and
// the thread's error information (interface IKSProcessEx).
template <class F>
HRESULT ProcessExGuard(const std::string& error_name, F&& body) {
  try {
    return body();
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSProcessEx);
  } catch (CKSException* e) {
    HRESULT hr = e ? e->ReportError(IID_IKSProcessEx) : kUnknownProcessExError;
    delete e;
    return hr;
  } catch (const _com_error& e) {
    return CKSException(e).ReportError(IID_IKSProcessEx);
  } catch (...) {
    std::wstring name(error_name.begin(), error_name.end());
    std::wstring text = FormatModuleString(2001, name);
    if (text.empty()) text = L"Unknown error in " + name + L".";
    return CKSException(kUnknownProcessExError, text).ReportError(IID_IKSProcessEx);
  }
}

}  // namespace hv::common

// The property bag of a process (owned).
class PropertyBagImpl {
 protected:
  CComPtr<IKSPropertyBag> m_pPropertyBag;
};

// The page range of a process (owned).
class PageRangeImpl {
 protected:
  CComPtr<IKSPageRange> m_pPageRange;
};

// The mode word and the flags taken from its bits 0 to 3.
class ProcessModeImpl {
 protected:
  void SetModeWord(LONG mode) {
    m_lMode = mode;
    m_bAllPages = (mode & 8) != 0;
    m_bBit0 = (mode & 1) != 0;
    m_bBit2 = (mode & 4) != 0;
    m_bBit1 = (mode & 2) != 0;
  }
  LONG m_lMode = 0;
  bool m_bAllPages = false;
  bool m_bBit0 = false;
  bool m_bBit2 = false;
  bool m_bBit1 = false;
};

template <const CLSID* pclsid, const char* clsid_name>
class ProcessExImpl : public IDispatchImpl<IKSProcessEx>,
                      public PropertyBagImpl,
                      public PageRangeImpl,
                      public ProcessModeImpl {
 public:
  virtual ~ProcessExImpl() {
    m_pPageRange.Release();
    m_pPropertyBag.Release();
  }

  // Property bag and page range by ProgID, then an empty range text.
  virtual HRESULT FinalConstruct() {
    return Guard("FinalConstruct", [&] {
      HRESULT hr = hv::common::CreateBatchObject(L"KSObjects.KSPropertyBag.1", IID_IKSPropertyBag,
                                                 reinterpret_cast<void**>(&m_pPropertyBag));
      if (FAILED(hr)) return hr;
      hr = hv::common::CreateBatchObject(L"KSObjects.KSPageRange.1", IID_IKSPageRange,
                                         reinterpret_cast<void**>(&m_pPageRange));
      if (FAILED(hr)) return hr;
      CComBSTR empty(L"");
      return m_pPageRange->SetRange(empty);
    });
  }
  virtual void FinalRelease() {
    m_pPropertyBag.Release();
    m_pPageRange.Release();
  }
  virtual HRESULT GetProcessTokens(VARIANT* tokens) {
    return Guard("GetProcessTokens", [&] {
      if (!tokens) return E_POINTER;
      VariantInit(tokens);
      return S_OK;
    });
  }
  // False for no page; true with the all-pages flag; else by the page
  // number, or, when the page cannot tell it, when the range is empty.
  virtual bool IsPageInRange(IKSBatchPage* page) {
    if (!page) return false;
    CComPtr<IKSBatchPage> hold(page);
    if (m_bAllPages) return true;
    LONG number = 0;
    if (FAILED(page->GetPageNumber(&number))) {
      CComBSTR text;
      if (m_pPageRange) m_pPageRange->GetRange(&text);
      return text.Length() == 0;
    }
    VARIANT_BOOL inside = VARIANT_FALSE;
    if (!m_pPageRange || FAILED(m_pPageRange->Contains(number, &inside))) return false;
    return inside != VARIANT_FALSE;
  }

  HRESULT LoadProperties(IKSXMLMarkup* markup) override {
    return Guard("LoadProperties", [&] {
      if (!markup) return E_POINTER;
      CComPtr<IKSXMLMarkup> hold(markup);
      return LoadElements(markup, nullptr);
    });
  }
  HRESULT SaveProperties(IKSXMLMarkup* markup) override {
    return Guard("SaveProperties", [&] {
      if (!markup) return E_POINTER;
      CComPtr<IKSXMLMarkup> hold(markup);
      SaveElements(markup, nullptr);
      return S_OK;
    });
  }
  HRESULT get_XML(BSTR* text) override {
    return Guard("get_XML", [&] {
      if (!text) return E_POINTER;
      *text = nullptr;
      CComPtr<IKSXMLMarkup> markup;
      hv::common::Check(hv::common::CreateBatchObject(L"KSObjects.KSXMLMarkup.1", IID_IKSXMLMarkup,
                                                      reinterpret_cast<void**>(&markup)));
      hv::common::Check(static_cast<IKSProcessEx*>(this)->SaveProperties(markup));
      hv::common::Check(markup->GetDocument(text));
      return S_OK;
    });
  }
  HRESULT get_Properties(BSTR name, VARIANT* value) override {
    return Guard("get_Properties", [&] {
      if (!value || !m_pPropertyBag) return E_POINTER;
      VariantClear(value);
      return m_pPropertyBag->GetProperty(name, value);
    });
  }
  HRESULT put_Properties(BSTR name, VARIANT value) override {
    return Guard("put_Properties", [&] {
      if (!m_pPropertyBag) return E_POINTER;
      CComVariant copy;
      hv::common::Check(copy.Copy(&value));
      hv::common::Check(m_pPropertyBag->SetProperty(name, copy));
      return S_OK;
    });
  }
  HRESULT GetPropertyNames(VARIANT* names) override {
    return Guard("GetPropertyNames", [&] {
      if (!names || !m_pPropertyBag) return E_POINTER;
      hv::common::Check(m_pPropertyBag->GetPropertyNames(names));
      return S_OK;
    });
  }
  HRESULT get_Name(BSTR* name) override {
    return Guard("get_Name", [&] {
      if (!name) return E_POINTER;
      *name = SysAllocString(m_name.c_str());
      return *name ? S_OK : E_OUTOFMEMORY;
    });
  }
  HRESULT put_Name(BSTR name) override {
    return Guard("put_Name", [&] {
      m_name = name ? std::wstring(name) : std::wstring();  // up to the first null character
      m_name = m_name.c_str();
      return S_OK;
    });
  }
  HRESULT put_Mode(LONG mode) override {
    SetModeWord(mode);
    return S_OK;
  }
  HRESULT get_Mode(LONG* mode) override {
    return Guard("get_Mode", [&] {
      if (!mode) return E_POINTER;
      *mode = m_lMode;
      return S_OK;
    });
  }
  HRESULT GetZoneManager(IKSZoneManager** manager) override {
    return Guard("GetZoneManager", [&] {
      if (!manager) return E_POINTER;
      *manager = nullptr;
      return S_OK;
    });
  }
  HRESULT put_ProcessType(LONG type) override {
    m_lProcessType = type;
    return S_OK;
  }
  HRESULT get_ProcessType(LONG* type) override {
    return Guard("get_ProcessType", [&] {
      if (!type) return E_POINTER;
      *type = m_lProcessType;
      return S_OK;
    });
  }
  HRESULT GetPageRange(IKSPageRange** range) override {
    return Guard("GetPageRange", [&] {
      if (!range) return E_POINTER;
      *range = nullptr;
      if (!m_pPageRange) return S_OK;
      return m_pPageRange->QueryInterface(IID_IKSPageRange, reinterpret_cast<void**>(range));
    });
  }

 protected:
  template <class F>
  HRESULT Guard(const char* method, F&& body) {
    return hv::common::ProcessExGuard(ErrorName("ProcessExImpl", method), std::forward<F>(body));
  }
  static std::string ErrorName(const char* tmpl, const char* method) {
    return std::string(tmpl) + "<&struct _GUID const " + clsid_name + ">::" + method;
  }

  // The "Process" element; `extra` (the zone manager) is saved last.
  void SaveElements(IKSXMLMarkup* markup, IKSZoneManager* extra) {
    CComBSTR process(L"Process"), empty(L""), name_key(L"Name"), name(m_name.c_str()), prog_key(L"ProgID"),
        prog_id(hv::common::RegisteredProgID(*pclsid).c_str());
    hv::common::Check(markup->OpenElement(process, empty));
    hv::common::Check(markup->AddValue(name_key, name));
    hv::common::Check(markup->AddValue(prog_key, prog_id));
    if (!m_pPageRange || !m_pPropertyBag) hv::common::Check(E_POINTER);
    hv::common::Check(m_pPageRange->SaveProperties(markup));
    hv::common::Check(m_pPropertyBag->SaveProperties(markup));
    if (extra) hv::common::Check(extra->SaveProperties(markup));
    hv::common::Check(markup->CloseElement());
  }

  // Reads the "Process" element at the markup's position; `zones`, when
  // given, takes the element "ZoneManager".
  HRESULT LoadElements(IKSXMLMarkup* markup, IKSZoneManager* zones) {
    CComBSTR element;
    hv::common::Check(markup->GetElementName(&element));
    if (!element || _wcsicmp(element, L"Process") != 0) return S_OK;
    LONG depth = 0;
    hv::common::Check(markup->GetDepth(&depth));
    CComBSTR name_key(L"Name"), name;
    hv::common::Check(markup->GetValue(name_key, &name));
    m_name = name ? static_cast<const wchar_t*>(name) : L"";
    for (;;) {
      VARIANT_BOOL more = VARIANT_FALSE;
      hv::common::Check(markup->ReadNext(&more));
      if (!more) break;
      LONG now = 0;
      hv::common::Check(markup->GetDepth(&now));
      if (now <= depth) break;
      VARIANT_BOOL start = VARIANT_FALSE;
      hv::common::Check(markup->IsElementStart(&start));
      if (!start) continue;
      CComBSTR child;
      hv::common::Check(markup->GetElementName(&child));
      std::wstring c = child ? static_cast<const wchar_t*>(child) : L"";
      if (c == L"PageRange") {
        if (!m_pPageRange) return E_POINTER;
        hv::common::Check(m_pPageRange->LoadProperties(markup));
      } else if (c == L"PropertyBag") {
        if (!m_pPropertyBag) return E_POINTER;
        hv::common::Check(m_pPropertyBag->LoadProperties(markup));
      } else if (zones_element_ && c == L"ZoneManager") {
        if (!zones) return E_POINTER;
        hv::common::Check(zones->LoadProperties(markup));
      }
    }
    return S_OK;
  }

  std::wstring m_name;
  LONG m_lProcessType = 798;
  bool zones_element_ = false;
};

// ProcessExImpl with a zone manager (KSObjects.KSZoneManager.1), saved and
// loaded as the element "ZoneManager" after the property bag.
template <const CLSID* pclsid, const char* clsid_name>
class ZoneProcessExImpl : public ProcessExImpl<pclsid, clsid_name> {
  using Base = ProcessExImpl<pclsid, clsid_name>;

 public:
  ZoneProcessExImpl() { this->zones_element_ = true; }
  ~ZoneProcessExImpl() override { m_pZoneManager.Release(); }

  HRESULT FinalConstruct() override {
    HRESULT hr = Base::FinalConstruct();
    if (FAILED(hr)) return hr;
    return ZoneGuard("FinalConstruct", [&] {
      return hv::common::CreateBatchObject(L"KSObjects.KSZoneManager.1", IID_IKSZoneManager,
                                           reinterpret_cast<void**>(&m_pZoneManager));
    });
  }
  void FinalRelease() override {
    Base::FinalRelease();
    m_pZoneManager.Release();
  }
  HRESULT LoadProperties(IKSXMLMarkup* markup) override {
    return ZoneGuard("LoadProperties", [&] {
      if (!markup) return E_POINTER;
      CComPtr<IKSXMLMarkup> hold(markup);
      return this->LoadElements(markup, m_pZoneManager);
    });
  }
  HRESULT SaveProperties(IKSXMLMarkup* markup) override {
    return ZoneGuard("SaveProperties", [&] {
      if (!markup) return E_POINTER;
      if (!m_pZoneManager) return E_POINTER;
      CComPtr<IKSXMLMarkup> hold(markup);
      this->SaveElements(markup, m_pZoneManager);
      return S_OK;
    });
  }
  HRESULT GetZoneManager(IKSZoneManager** manager) override {
    return ZoneGuard("GetZoneManager", [&] {
      if (!manager) return E_POINTER;
      *manager = nullptr;
      if (!m_pZoneManager) return S_OK;
      return m_pZoneManager->QueryInterface(IID_IKSZoneManager, reinterpret_cast<void**>(manager));
    });
  }

 protected:
  template <class F>
  HRESULT ZoneGuard(const char* method, F&& body) {
    return hv::common::ProcessExGuard(Base::ErrorName("ZoneProcessExImpl", method), std::forward<F>(body));
  }
  CComPtr<IKSZoneManager> m_pZoneManager;
};

// IMarshal for a process class that aggregates a free-threaded marshaler.
// Within a process the object's pointer is handed out as it is (the inner
// marshaler).  For every other destination the object's own interfaces
// answer what the inner marshaler answers for them, so that standard
// marshaling carries the object: naming the class as the unmarshal class
// there would make the receiving program create a process object of its
// own, which a class served only by the host program cannot do.
template <const IID* piid, const CLSID* pclsid>
class MarshalerImpl : public IMarshal {
 public:
  virtual ~MarshalerImpl() = default;

  HRESULT GetUnmarshalClass(REFIID riid, void* pv, DWORD ctx, void* pvctx, DWORD flags, CLSID* cid) override {
    if (Own(riid) && InProcess(ctx)) {
      if (!cid) return E_POINTER;
      *cid = *pclsid;
      return S_OK;
    }
    CComPtr<IMarshal> inner;
    HRESULT hr = Inner(&inner);
    return FAILED(hr) ? hr : inner->GetUnmarshalClass(riid, pv, ctx, pvctx, flags, cid);
  }
  HRESULT GetMarshalSizeMax(REFIID riid, void* pv, DWORD ctx, void* pvctx, DWORD flags, DWORD* size) override {
    if (Own(riid)) {
      HRESULT hr = GetSizeHook(riid, size);
      if (hr != S_FALSE) return hr;
    }
    CComPtr<IMarshal> inner;
    HRESULT hr = Inner(&inner);
    return FAILED(hr) ? hr : inner->GetMarshalSizeMax(riid, pv, ctx, pvctx, flags, size);
  }
  HRESULT MarshalInterface(IStream* stm, REFIID riid, void* pv, DWORD ctx, void* pvctx, DWORD flags) override {
    if (m_pOwner && Own(riid)) {
      HRESULT hr = WriteStateHook(riid, stm);
      if (hr != S_FALSE) return hr;
    }
    CComPtr<IMarshal> inner;
    HRESULT hr = Inner(&inner);
    if (FAILED(hr)) return hr;
    BeforeMarshal();
    return inner->MarshalInterface(stm, riid, pv, ctx, pvctx, flags);
  }
  HRESULT UnmarshalInterface(IStream* stm, REFIID riid, void** ppv) override {
    if (Own(riid)) {
      HRESULT hr = ReadStateHook(riid, stm);
      if (hr != S_FALSE) return m_pOwner ? m_pOwner->QueryInterface(riid, ppv) : E_UNEXPECTED;
    }
    CComPtr<IMarshal> inner;
    HRESULT hr = Inner(&inner);
    if (FAILED(hr)) return hr;
    BeforeUnmarshal();
    return inner->UnmarshalInterface(stm, riid, ppv);
  }
  HRESULT ReleaseMarshalData(IStream* stm) override {
    CComPtr<IMarshal> inner;
    HRESULT hr = Inner(&inner);
    return FAILED(hr) ? hr : inner->ReleaseMarshalData(stm);
  }
  HRESULT DisconnectObject(DWORD reserved) override {
    CComPtr<IMarshal> inner;
    HRESULT hr = Inner(&inner);
    return FAILED(hr) ? hr : inner->DisconnectObject(reserved);
  }

  // Hooks for a derived class; S_FALSE: not handled.
  virtual HRESULT WriteStateHook(REFIID, IStream*) { return S_FALSE; }
  virtual HRESULT ReadStateHook(REFIID, IStream*) { return S_FALSE; }
  virtual void BeforeUnmarshal() {}
  virtual void BeforeMarshal() {}
  virtual HRESULT GetSizeHook(REFIID, DWORD*) { return S_FALSE; }

 protected:
  static bool Own(REFIID riid) { return riid == *piid || riid == IID_IDispatch || riid == IID_IUnknown; }
  static bool InProcess(DWORD ctx) { return ctx == MSHCTX_INPROC || ctx == MSHCTX_CROSSCTX; }
  HRESULT Inner(IMarshal** out) {
    if (!m_pInnerMarshaler) return E_NOINTERFACE;
    return m_pInnerMarshaler->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(out));
  }

  CComPtr<IUnknown> m_pInnerMarshaler;
  IUnknown* m_pOwner = nullptr;  // not counted
};
