/*
 * Turns a page's image file and tells connected sinks about it. The settings live in properties_:
 * FinalConstruct puts in the defaults, put_Properties and Load change them, and ProcessPage copies
 * two of them into rotator_ on each call, so a change takes effect with the next page. Failures
 * travel as C++ exceptions inside and become HRESULTs at the COM methods, mostly with an error
 * object.
 */
#include "glyphturn.h"

#include "hvcommon/ks_exception.h"
#include "recipro/recipro.h"
#include "tamsik_wrapper.h"
#include "trace.h"

namespace glyphwest {
namespace {

// Carries a bare HRESULT to ProcessPage's handler, which puts its text into a 4001 error.
struct ComFailure {
  HRESULT hr;
};

VARIANT Long(LONG v) {
  VARIANT out;
  VariantInit(&out);
  out.vt = VT_I4;
  out.lVal = v;
  return out;
}

int16_t Short(const ProcessPropertyStore& store, const wchar_t* name) {
  CComVariant v;
  store.Get(name, &v);
  // An empty variant means there is no number to use, so the call fails instead of running with 0.
  if (v.vt == VT_EMPTY) throw CKSException(102);
  return static_cast<int16_t>(v.iVal);
}

}  // namespace

HRESULT CKSGlyphturn::FinalConstruct() {
  TraceScope trace("KSGlyphturn.FinalConstruct");
  try {
    properties_.Insert(L"NAME", CComVariant(L""));
    properties_.Insert(L"TURNBEFORE", Long(0));
    properties_.Insert(L"TURNAFTER", Long(0));
    properties_.Insert(L"AUTOPORTRAIT", Long(1));
    properties_.Insert(L"AUTOUPRIGHT", Long(0));
    properties_.Insert(L"SILENT", Long(0));
    properties_.Insert(L"USE_SHARED_DIB", Long(0));
    properties_.Insert(L"UPDATED_DIB", Long(0));
    properties_.Insert(L"UPDATED_FILE", Long(1));
    // Comes last: if it throws, the properties are in place and the object is still created.
    Engine();
  } catch (...) {
  }
  return S_OK;
}

void CKSGlyphturn::Fire(DISPID id, VARIANT* arg) {
  for (IUnknown* sink : SinkSnapshot()) {
    CComQIPtr<IDispatch> d(sink);
    if (d) {
      DISPPARAMS params{arg, nullptr, arg ? 1u : 0u, 0};
      d->Invoke(id, IID_NULL, 0x400, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    }
    // The snapshot holds one reference per sink; it is given back here whether or not the sink
    // offers IDispatch.
    sink->Release();
  }
}

HRESULT CKSGlyphturn::get_Properties(BSTR Name, VARIANT* pVal) {
  if (!pVal) return E_POINTER;
  try {
    CComVariant v;
    properties_.Get(Name ? Name : L"", &v);
    // The value is fetched first, so a lookup that throws leaves the caller's variant untouched.
    VariantClear(pVal);
    return v.Detach(pVal);
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSProcess);
  } catch (const _com_error& e) {
    return e.Error();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CKSGlyphturn::put_Properties(BSTR Name, VARIANT newVal) {
  try {
    CComVariant copy;
    HRESULT hr = copy.Copy(&newVal);
    if (FAILED(hr)) return hr;
    properties_.Set(Name ? Name : L"", copy);
    return S_OK;
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSProcess);
  } catch (const _com_error& e) {
    return e.Error();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CKSGlyphturn::ProcessPage(IDispatch* Page) {
  TraceScope trace("KSGlyphturn.ProcessPage");
  // Its destructor raises Finished on each way out, after the return value and any error object
  // are set.
  struct Finished {
    CKSGlyphturn* self;
    ~Finished() { self->Fire(7, nullptr); }
  };
  CComVariant status(L"Rotate"), progress(static_cast<LONG>(0));
  Fire(6, &status);
  Fire(5, &progress);
  Finished finished{this};
  try {
    CComPtr<IKSPage> page;
    HRESULT hr = Page ? Page->QueryInterface(IID_IKSPage, reinterpret_cast<void**>(&page)) : E_NOINTERFACE;
    // A null or foreign object passes here with page empty, so UPDATED_FILE is still set before
    // the E_POINTER failure below.
    if (FAILED(hr) && hr != E_NOINTERFACE) throw ComFailure{hr};
    rotator_.automatic = Short(properties_, L"AUTOPORTRAIT") == 1;
    rotator_.turn_code = Short(properties_, L"TURNAFTER");
    properties_.Set(L"UPDATED_FILE", Long(1));
    if (!page) throw ComFailure{E_POINTER};
    CComBSTR file;
    page->get_FileName(&file);
    rotator_.Rotate(file ? static_cast<const wchar_t*>(file) : L"");
    return S_OK;
  } catch (const ComFailure& f) {
    return CKSException(KSCodeOfId(4001), hv::common::ComErrorText(f.hr)).ReportError(IID_IKSProcess);
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSProcess);
  } catch (const _com_error& e) {
    return CKSException(KSCodeOfId(4001), hv::common::ComErrorText(e.Error())).ReportError(IID_IKSProcess);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

namespace {

// The stream operations' failures: the error object, a COM error made
// into one, out of memory as 409 and anything else as 106.
template <class F>
HRESULT PersistGuard(F&& body) {
  try {
    body();
    return S_OK;
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSProcess);
  } catch (const _com_error& e) {
    return CKSException(e).ReportError(IID_IKSProcess);
  } catch (const std::bad_alloc&) {
    return CKSException(409).ReportError(IID_IKSProcess);
  } catch (...) {
    return CKSException(106).ReportError(IID_IKSProcess);
  }
}

}  // namespace

HRESULT CKSGlyphturn::Save(IStream* stream, BOOL) {
  // The clear-dirty flag is ignored, as IsDirty answers S_OK, meaning changed, at all times.
  return PersistGuard([&] { properties_.Save(stream); });
}

HRESULT CKSGlyphturn::Load(IStream* stream) {
  return PersistGuard([&] { properties_.Load(stream); });
}

OBJECT_ENTRY_AUTO(CLSID_KSGlyphturn, CKSGlyphturn)

}  // namespace glyphwest
