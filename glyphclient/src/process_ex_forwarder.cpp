/*
 * Passes IKSProcessEx calls on to a process object in a host program and rebuilds that object's
 * state when a call shows that it has died. The plain operations go through Guarded and
 * ForwardCall, while put_Properties and LoadProperties also feed record_ and snapshot_.
 * RestartHost reads both back into a fresh host, the snapshot first and the record after it.
 * Process follows a longer path of its own, because a failed repetition there costs a second
 * replacement and ends in a reported error.
 */
#include "process_ex_forwarder.h"

#include "comdef.h"
#include "host_process.h"
#include "hvcommon/ks_exception.h"
#include "oleauto.h"
#include "winnls.h"

namespace glyphclient {

void ComCheck(HRESULT hr) {
  if (FAILED(hr)) _com_issue_error(hr);
}

// VARCMP_LT is 0, so the result has to be compared with it and cannot be used as a truth value.
bool VarBstrLess::operator()(const CComBSTR& a, const CComBSTR& b) const {
  return VarBstrCmp(a.m_str, b.m_str, GetUserDefaultLCID(), 0) == VARCMP_LT;
}

void ProcessExForwarder::Record(BSTR name, const VARIANT& value) {
  // Whatever goes wrong while keeping the value stays here, so put_Properties still reaches the
  // host.
  try {
    CComBSTR key(name);
    auto it = record_.find(key);
    if (it == record_.end()) {
      CComVariant copy;
      // The entry is added only once the copy has succeeded; otherwise Replay would send an empty
      // value under this name.
      if (SUCCEEDED(copy.Copy(&value))) record_.emplace(key, copy);
    } else {
      VariantCopy(&it->second, &value);
    }
  } catch (...) {
  }
}

void ProcessExForwarder::Replay(IKSProcessEx* host) {
  for (auto& [name, value] : record_) host->put_Properties(name.m_str, value);
}

void ProcessExForwarder::TakeSnapshot(IKSProcessEx* host) {
  // get_XML writes straight into the raw string pointer, so the old string must be freed first or
  // it would leak.
  snapshot_.Empty();
  if (host) host->get_XML(&snapshot_.m_str);
}

HRESULT ProcessExForwarder::LoadSnapshot(IKSProcessEx* host, bool strict) {
  CComPtr<IKSXMLMarkup> markup;
  ComCheck(hv::common::CreateBatchObject(L"KSObjects.KSXMLMarkup.1", IID_IKSXMLMarkup,
                                         reinterpret_cast<void**>(&markup)));
  HRESULT hr = markup->SetDocument(snapshot_);
  // RestartHost passes false, so there a refused document does not end the load and the code of
  // LoadProperties decides.
  if (strict && FAILED(hr)) return hr;
  return host->LoadProperties(markup);
}

HRESULT ProcessExForwarder::LoadProperties(IKSXMLMarkup* Markup) {
  return Guarded("LoadProperties", [&] {
    HRESULT hr = ForwardCall([&](IKSProcessEx* h) { return h->LoadProperties(Markup); });
    if (SUCCEEDED(hr)) TakeSnapshot(Host());
    return hr;
  });
}

HRESULT ProcessExForwarder::SaveProperties(IKSXMLMarkup* Markup) {
  return Forward("SaveProperties", [&](IKSProcessEx* h) { return h->SaveProperties(Markup); });
}

HRESULT ProcessExForwarder::get_XML(BSTR* Text) {
  return Forward("get_XML", [&](IKSProcessEx* h) { return h->get_XML(Text); });
}

HRESULT ProcessExForwarder::get_Properties(BSTR Name, VARIANT* pVal) {
  return Forward("get_Properties", [&](IKSProcessEx* h) { return h->get_Properties(Name, pVal); });
}

HRESULT ProcessExForwarder::put_Properties(BSTR Name, VARIANT newVal) {
  // Recorded before the call, so that if the host dies during it, RestartHost already replays the
  // new value.
  Record(Name, newVal);
  return Forward("put_Properties", [&](IKSProcessEx* h) { return h->put_Properties(Name, newVal); });
}

HRESULT ProcessExForwarder::GetPropertyNames(VARIANT* Names) {
  return Forward("GetPropertyNames", [&](IKSProcessEx* h) { return h->GetPropertyNames(Names); });
}

HRESULT ProcessExForwarder::get_Name(BSTR* pVal) {
  return Forward("get_Name", [&](IKSProcessEx* h) { return h->get_Name(pVal); });
}

HRESULT ProcessExForwarder::put_Name(BSTR newVal) {
  return Forward("put_Name", [&](IKSProcessEx* h) { return h->put_Name(newVal); });
}

HRESULT ProcessExForwarder::put_Mode(LONG newVal) {
  return Forward("put_Mode", [&](IKSProcessEx* h) { return h->put_Mode(newVal); });
}

HRESULT ProcessExForwarder::get_Mode(LONG* pVal) {
  return Forward("get_Mode", [&](IKSProcessEx* h) { return h->get_Mode(pVal); });
}

HRESULT ProcessExForwarder::GetZoneManager(IKSZoneManager** Manager) {
  return Forward("GetZoneManager", [&](IKSProcessEx* h) { return h->GetZoneManager(Manager); });
}

HRESULT ProcessExForwarder::put_ProcessType(LONG newVal) {
  return Forward("put_ProcessType", [&](IKSProcessEx* h) { return h->put_ProcessType(newVal); });
}

HRESULT ProcessExForwarder::get_ProcessType(LONG* pVal) {
  return Forward("get_ProcessType", [&](IKSProcessEx* h) { return h->get_ProcessType(pVal); });
}

HRESULT ProcessExForwarder::GetPageRange(IKSPageRange** Range) {
  return Forward("GetPageRange", [&](IKSProcessEx* h) { return h->GetPageRange(Range); });
}

CComPtr<IKSProcessEx> SingleHostForwarder::Host() {
  if (host_) return host_;
  CComPtr<IKSProcessEx> host;
  HRESULT hr = CreateHostObject(HostProgID(), CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                IID_IKSProcessEx, reinterpret_cast<void**>(&host));
  if (FAILED(hr)) throw CKSException::FromCode(hr);
  // Stored only after success, so a failed creation leaves host_ empty and the next call tries
  // again.
  host_ = host;
  return host_;
}

HRESULT SingleHostForwarder::RestartHost(bool report) {
  // Host() returns the held pointer when there is one, so it must be dropped here to get a new
  // object made.
  host_.Release();
  PumpThreadMessages();
  CComPtr<IKSProcessEx> host;
  try {
    host = Host();
  } catch (CKSException& e) {
    return e.code();
  }
  if (snapshot_.Length() > 0) {
    HRESULT hr = LoadSnapshot(host, false);
    if (FAILED(hr)) return hr;
  }
  // Runs after the snapshot so that properties put one by one override the values in the saved
  // form.
  Replay(host);
  if (!report) return S_OK;
  return CKSException(FinalFailure()).ReportError(IID_IKSProcessEx);
}

HRESULT SingleHostForwarder::Process(IKSBatchPage* Page, VARIANT_BOOL* Result) {
  return Guarded("Process", [&]() -> HRESULT {
    CComPtr<IKSBatchPage> page(Page);
    BeforeProcess(page);
    // BeforeProcess has run by now and is not run again for the repetition below.
    CComPtr<IKSProcessEx> host = Host();
    if (!host) ComCheck(E_POINTER);
    HRESULT hr = host->Process(page, Result);
    if (!IsRestartableCode(hr)) return hr;
    host.Release();
    HRESULT restart = RestartHost(false);
    if (FAILED(restart)) return restart;
    try {
      host = Host();
      hr = host ? host->Process(page, Result) : E_POINTER;
    } catch (...) {
      hr = E_FAIL;
    }
    // Any failure of the repetition, not only a restartable code, leads to another new host and
    // the final error.
    if (SUCCEEDED(hr)) return hr;
    try {
      return RestartHost(true);
    } catch (...) {
      return hr;
    }
  });
}

}  // namespace glyphclient
