/*
 * Forwards page, property and persistence calls to a Glyphturn80.KSProcess object that is created
 * on first use and held in host_. Two records outlive that object: kept_, fed by put_Properties,
 * and saved_, a stream refreshed by a successful Load. When a call returns a restartable code, the
 * object is dropped and RestoreProcess replays both records into a new one. ProcessPage then
 * repeats the call, while the property calls report an error even after a good restore.
 */
#include "glyphturn.h"

#include "comdef.h"
#include "host_process.h"
#include "hvcommon/ks_exception.h"
#include "hvcommon/memory_stream.h"
#include "objidl_marshal.h"
#include "oleauto.h"
#include "windows.h"
#include "winuser.h"

namespace {

constexpr WORD kFailedToCreateRotate = 101;

// Picks E_FAIL, E_UNEXPECTED and the RPC "server unavailable" code as signs of a lost host;
// ProcessPage and the property calls return other results with host_ kept.
bool IsRestartable(HRESULT hr) {
  return hr == static_cast<HRESULT>(0x80004005u) || hr == static_cast<HRESULT>(0x8000FFFFu) ||
         hr == static_cast<HRESULT>(0x800706BAu);
}

void SetReload(IKSPage* page) {
  VARIANT zero;
  VariantInit(&zero);
  zero.vt = VT_UINT;
  zero.uintVal = 0;
  page->put_Data(CComBSTR(L"RELOAD_DIB"), zero);
}

}  // namespace

HRESULT CGlyphturn::FinalConstruct() {
  return CoCreateFreeThreadedMarshaler(static_cast<IKSProcess*>(this), &marshaler_);
}

void CGlyphturn::FinalRelease() {
  marshaler_.Release();
  host_.Release();
  saved_.Release();
}

// The pointer is borrowed from host_ and holds until host_ is released. A failed creation throws
// CKSException, so callers need a handler.
IKSProcess* CGlyphturn::GetGlyphturnProcess() {
  if (host_) return host_;
  HRESULT hr = glyphclient::CreateHostObject(L"Glyphturn80.KSProcess",
                                             CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                             IID_IKSProcess, reinterpret_cast<void**>(&host_));
  if (FAILED(hr)) throw CKSException::FromCode(hr);
  return host_;
}

void CGlyphturn::RestoreProperties() {
  std::wstring name;
  for (size_t i = 0;; ++i) {
    CComVariant value;
    if (!kept_.GetAt(i, &name, &value)) break;
    GetGlyphturnProcess()->put_Properties(CComBSTR(name.c_str()), value);
  }
}

// With saved_ and kept_ both empty no host is created here; the next call does that. With report
// true, even a good restore returns the kFailedToCreateRotate error, since the caller's request
// was not carried out.
HRESULT CGlyphturn::RestoreProcess(bool report) {
  glyphclient::PumpThreadMessages();
  host_.Release();
  try {
    if (saved_) {
      CComPtr<IPersistStreamInit> persist;
      HRESULT hr =
          GetGlyphturnProcess()->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist));
      if (FAILED(hr)) return hr;
      // Each load moves the stream position, so a second restore would otherwise start reading
      // past the state.
      LARGE_INTEGER zero{};
      if (FAILED(hr = saved_->Seek(zero, STREAM_SEEK_SET, nullptr))) return hr;
      persist->Load(saved_);
    }
    // Follows the stream load so that the caller's properties are applied on top of the loaded
    // state.
    RestoreProperties();
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSProcess);
  }
  if (!report) return S_OK;
  return CKSException(kFailedToCreateRotate).ReportError(IID_IKSProcess);
}

HRESULT CGlyphturn::ProcessPage(IDispatch* Page) {
  try {
    CComPtr<IKSPage> page;
    // A null Page takes the E_NOINTERFACE value, passes the next test and ends as E_POINTER, as
    // does an object without IKSPage.
    HRESULT hr = Page ? Page->QueryInterface(IID_IKSPage, reinterpret_cast<void**>(&page)) : E_NOINTERFACE;
    if (FAILED(hr) && hr != E_NOINTERFACE) return hr;
    if (!page) return E_POINTER;
    hr = GetGlyphturnProcess()->ProcessPage(Page);
    // Runs before hr is examined, so the page is told to reload after a failed call too.
    SetReload(page);
    if (!IsRestartable(hr)) return hr;
    host_.Release();
    HRESULT restart = RestoreProcess(false);
    if (FAILED(restart)) return restart;
    try {
      hr = GetGlyphturnProcess()->ProcessPage(Page);
      SetReload(page);
    } catch (...) {
      hr = E_FAIL;
    }
    // The one retry failed as well: another restore readies the object for later pages, and its
    // error replaces hr unless it throws.
    if (FAILED(hr)) {
      try {
        hr = RestoreProcess(true);
      } catch (...) {
      }
    }
    return hr;
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSProcess);
  } catch (const _com_error& e) {
    return e.Error();
  }
}

HRESULT CGlyphturn::get_Properties(BSTR Name, VARIANT* pVal) {
  try {
    HRESULT hr = GetGlyphturnProcess()->get_Properties(Name, pVal);
    if (!IsRestartable(hr)) return hr;
    host_.Release();
    return RestoreProcess(true);
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSProcess);
  }
}

HRESULT CGlyphturn::put_Properties(BSTR Name, VARIANT newVal) {
  try {
    // Recorded before the host is called, so a restore triggered by this very call can replay the
    // new value.
    glyphclient::KeepProperty(kept_, Name, newVal);
  } catch (...) {
  }
  try {
    HRESULT hr = GetGlyphturnProcess()->put_Properties(Name, newVal);
    if (!IsRestartable(hr)) return hr;
    host_.Release();
    return RestoreProcess(true);
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSProcess);
  }
}

HRESULT CGlyphturn::Save(IStream* pStm, BOOL fClearDirty) {
  try {
    CComPtr<IPersistStreamInit> persist;
    HRESULT hr = GetGlyphturnProcess()->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist));
    if (hr == HV_RPC_E_SERVER_UNAVAILABLE) {
      if (FAILED(hr = RestoreProcess(false))) return hr;
      hr = GetGlyphturnProcess()->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist));
    }
    if (FAILED(hr)) return hr;
    return persist ? persist->Save(pStm, fClearDirty) : S_OK;
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSProcess);
  }
}

HRESULT CGlyphturn::Load(IStream* pStm) {
  try {
    CComPtr<IPersistStreamInit> persist;
    HRESULT hr = GetGlyphturnProcess()->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist));
    if (FAILED(hr)) return hr;
    if (!persist) return E_POINTER;
    if (FAILED(hr = persist->Load(pStm))) return hr;
    saved_.Release();
    // The snapshot is taken from the host, not from pStm, which Load has already consumed. If
    // saving fails, saved_ stays empty and a restore replays properties alone.
    CComPtr<IStream> state = hv::common::MemoryStream();
    if (SUCCEEDED(persist->Save(state, FALSE))) {
      LARGE_INTEGER zero{};
      state->Seek(zero, STREAM_SEEK_SET, nullptr);
      saved_ = state;
    }
    return S_OK;
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSProcess);
  }
}

OBJECT_ENTRY_AUTO(CLSID_Glyphturn, CGlyphturn)
