/*
 * Forwards page recognition to one of two host objects, western or Asian, and recovers when the
 * host in use dies. The language picks current_ from the two; properties go into kept_ and on to
 * both hosts, so that either can take over. When ProcessPage or a property call fails with a
 * restartable code, RestoreProcess replaces the hosts, replays kept_, and the call is repeated
 * once. CallHost stamps call_start_, from which the monitor thread recognises a hanging page and
 * ends its host, so that the blocked call fails and takes the same path.
 */
#include "ocr_ks_process.h"

#include <cwctype>

#include "comdef.h"
#include "hvcommon/ks_exception.h"
#include "hvrpc.h"
#include "objidl_marshal.h"
#include "oleauto.h"
#include "result_files.h"
#include "windows.h"
#include "winuser.h"

namespace {

constexpr WORD kFirstLanguage = 501;
constexpr size_t kFirstAsianPosition = glyphclient::kFirstAsianLanguage;
constexpr WORD kFailedToOcr = 106;
constexpr size_t kMaxText = 127;

std::wstring Upper(std::wstring s) { return glyphclient::UpperCase(std::move(s)); }

// Creates an object of `prog_id` through its class object (in-process,
// local or remote server) and keeps a handle on the host process it
// reached: the process at the other end of the new object's connection.
HRESULT CreateHost(const wchar_t* prog_id, IKSProcess** out, glyphclient::HostProcess* process) {
  *out = nullptr;
  HRESULT hr = glyphclient::CreateHostObject(prog_id, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                             IID_IKSProcess, reinterpret_cast<void**>(out));
  if (FAILED(hr)) return hr;
  // 0 for an object of this process, which is never ended.
  process->Attach(hv::rpc::ServerProcessId(*out));
  return S_OK;
}

// COM promises a stable pointer only for IUnknown, so two interface pointers are compared through
// it. Two null pointers count as the same object, which is why SetLanguage also tests current_
// before it sets asian_in_use_.
bool SameObject(IUnknown* a, IUnknown* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  CComPtr<IUnknown> ia, ib;
  a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ia));
  b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ib));
  return ia && ia == ib;
}

}  // namespace

// The Asian host is tried first because its outcome sets asian_available_, from which the language
// list is built. It may be missing; a missing western host makes construction fail. The monitor
// thread starts last, when everything it uses exists.
HRESULT COCRKSProcess::FinalConstruct() {
  GetGlypheastProcess();
  languages_ = glyphclient::LanguageList(asian_available_);
  default_language_ = hv::common::LoadModuleString(kFirstLanguage).substr(0, kMaxText);
  try {
    kept_.Insert(L"Language", CComVariant(default_language_.c_str()));
    GetWesternOCRProcess();
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSProcess);
  }
  current_ = western_;
  asian_in_use_ = false;
  HRESULT hr = CoCreateFreeThreadedMarshaler(static_cast<IKSProcess*>(this), &marshaler_);
  if (FAILED(hr)) return hr;
  // Manual reset and initially unsignalled: once set, it stays set for the monitor's wait.
  stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stop_) return E_OUTOFMEMORY;
  call_start_ = 0;
  monitor_ = std::thread(&COCRKSProcess::Monitor, this);
  return S_OK;
}

void COCRKSProcess::FinalRelease() {
  // The thread is not joinable when construction ended before starting it. Otherwise it must be
  // joined before stop_ is closed, since it waits on that handle.
  if (monitor_.joinable()) {
    SetEvent(stop_);
    monitor_.join();
  }
  if (stop_) CloseHandle(stop_);
  stop_ = nullptr;
  marshaler_.Release();
  current_.Release();
  western_.Release();
  asian_.Release();
}

// Returns the present host or makes one; unlike the Asian counterpart it throws when none can be
// made, so callers need a catch for CKSException.
IKSProcess* COCRKSProcess::GetWesternOCRProcess() {
  if (western_) return western_;
  CComPtr<IKSProcess> host;
  HRESULT hr = CreateHost(L"glyphwest.KSProcess", &host, &western_process_);
  if (FAILED(hr)) throw CKSException::FromCode(hr);
  western_ = host;
  return western_;
}

IKSProcess* COCRKSProcess::GetGlypheastProcess() {
  if (asian_ || !asian_available_) return asian_;
  CComPtr<IKSProcess> host;
  if (FAILED(CreateHost(L"glypheast.KSProcess", &host, &asian_process_))) {
    // One failure turns the Asian host off for the life of the object: later restarts no longer
    // try it, and null is returned from then on.
    asian_available_ = false;
    return nullptr;
  }
  asian_ = host;
  return asian_;
}

bool COCRKSProcess::CurrentIsAsian() const { return SameObject(current_, asian_); }

// Chooses the host by the position of the name in languages_, compared in upper case. A name that
// is not found leaves position at languages_.size() and selects the western host, as does an Asian
// language while there is no Asian host.
void COCRKSProcess::SetLanguage(std::wstring language) {
  language = Upper(std::move(language));
  size_t position = languages_.size();
  for (size_t i = 0; i < languages_.size(); ++i)
    if (!languages_[i].empty() && languages_[i] == language) {
      position = i;
      break;
    }
  current_.Release();
  current_ = position < languages_.size() && position >= kFirstAsianPosition && asian_ ? asian_ : western_;
  asian_in_use_ = current_ && SameObject(current_, asian_);
}

bool COCRKSProcess::IsRestartableError(HRESULT hr) { return glyphclient::IsRestartableCode(hr); }

// Replays the kept properties in store order to both hosts, not just the one in use. A host's
// refusal of one property is ignored, so the remaining ones still reach it.
void COCRKSProcess::RestoreProperties() {
  std::wstring name;
  for (size_t i = 0;; ++i) {
    CComVariant value;
    if (!kept_.GetAt(i, &name, &value)) break;
    CComBSTR n(name.c_str());
    if (western_) western_->put_Properties(n, value);
    if (asian_) asian_->put_Properties(n, value);
  }
}

// Ends the host in use, drops both hosts and makes them anew, then replays the properties. With
// report set, a successful restart still returns the failure to recognise the page; otherwise it
// returns S_OK. current_ can be null afterwards when the Asian host was in use and could not be
// made again, so callers test it.
HRESULT COCRKSProcess::RestoreProcess(bool report) {
  // Must be read before the pointers are released, because it is found by comparing them.
  const bool asian = CurrentIsAsian();
  // Ends only the host process this object is connected to; one that has
  // ended by itself is gone already and nothing else is touched.
  (asian ? asian_process_ : western_process_).Terminate();
  current_.Release();
  western_.Release();
  asian_.Release();
  western_process_.Clear();
  asian_process_.Clear();
  glyphclient::PumpThreadMessages();
  Sleep(200);
  try {
    GetGlypheastProcess();
    GetWesternOCRProcess();
    current_ = asian ? asian_ : western_;
  } catch (CKSException& e) {
    // The western host could not be made. An Asian host in use can carry on; otherwise no host is
    // left and current_ stays null.
    current_ = asian ? asian_ : CComPtr<IKSProcess>();
    asian_in_use_ = asian;
    return e.ReportError(IID_IKSProcess);
  }
  asian_in_use_ = asian;
  RestoreProperties();
  if (!report) return S_OK;
  return CKSException(kFailedToOcr).ReportError(IID_IKSProcess);
}

HRESULT COCRKSProcess::CallHost(IKSProcess* host, IDispatch* page) {
  // One is added so that a tick count of 0 is not taken for "no call running". The monitor adds
  // one as well, so the difference is unaffected.
  call_start_ = GetTickCount64() + 1;
  HRESULT hr = host->ProcessPage(page);
  call_start_ = 0;
  return hr;
}

HRESULT COCRKSProcess::ProcessPage(IDispatch* Page) {
  try {
    CComPtr<IKSPage> page;
    // A null page and an object without IKSPage both end as E_POINTER; other query failures are
    // returned as they are.
    HRESULT hr = Page ? Page->QueryInterface(IID_IKSPage, reinterpret_cast<void**>(&page)) : E_NOINTERFACE;
    if (FAILED(hr) && hr != E_NOINTERFACE) return hr;
    if (!page) return E_POINTER;
    if (FAILED(hr = glyphclient::AddPageObjects(page))) return hr;
    if (!current_) return E_POINTER;
    hr = CallHost(current_, Page);
    if (IsRestartableError(hr)) {
      HRESULT restart = RestoreProcess(false);
      if (FAILED(restart)) {
        hr = restart;
      } else {
        hr = current_ ? CallHost(current_, Page) : E_FAIL;
        // After a second failure the hosts are replaced once more, which leaves new ones for the
        // next page. The result of that restart is dropped, and the caller gets the code of the
        // repeated call.
        if (FAILED(hr)) {
          try {
            RestoreProcess(true);
          } catch (...) {
          }
        }
      }
    }
    // Whatever the host answered, the caller finds both files.
    glyphclient::CreateBlankFiles(page);
    return hr;
  } catch (CKSException& e) {
    // An exception out of the host call skips the reset in CallHost; without this one the monitor
    // would go on timing a call that has ended.
    call_start_ = 0;
    return e.ReportError(IID_IKSProcess);
  } catch (const _com_error& e) {
    call_start_ = 0;
    return e.Error();
  } catch (...) {
    call_start_ = 0;
    return E_FAIL;
  }
}

HRESULT COCRKSProcess::SupportsDialog(LONG Kind, VARIANT_BOOL* Supported) {
  if (!current_) return E_POINTER;
  return current_->SupportsDialog(Kind, Supported);
}

HRESULT COCRKSProcess::get_Properties(BSTR Name, VARIANT* pVal) {
  if (!pVal) return E_POINTER;
  try {
    const std::wstring name = Upper(Name ? Name : L"");
    // The language list and the current language are answered from this object's own data, so they
    // need no working host.
    if (name == L"LANGUAGESSUPPORTED") {
      SAFEARRAY* list = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(languages_.size()));
      if (!list) return E_OUTOFMEMORY;
      for (LONG i = 0; i < static_cast<LONG>(languages_.size()); ++i) {
        CComVariant entry(languages_[i].c_str());
        SafeArrayPutElement(list, &i, &entry);
      }
      VariantClear(pVal);
      pVal->vt = VT_ARRAY | VT_VARIANT;
      pVal->parray = list;
      return S_OK;
    }
    if (name == L"LANGUAGE") {
      kept_.Get(L"Language", pVal);
      return S_OK;
    }
    if (!current_) return E_POINTER;
    HRESULT hr = current_->get_Properties(Name, pVal);
    if (IsRestartableError(hr)) {
      HRESULT restart = RestoreProcess(false);
      if (FAILED(restart)) return restart;
      hr = current_ ? current_->get_Properties(Name, pVal) : E_POINTER;
    }
    // Success codes other than S_OK, such as S_FALSE, are reported as S_OK.
    return FAILED(hr) ? hr : S_OK;
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSProcess);
  } catch (const _com_error& e) {
    return e.Error();
  }
}

HRESULT COCRKSProcess::put_Properties(BSTR Name, VARIANT newVal) {
  try {
    // Kept before the host is called, so that the replay after a restart already includes the new
    // value.
    glyphclient::KeepProperty(kept_, Name, newVal);
    const std::wstring name = Name ? Name : L"";
    if (Upper(name) == L"LANGUAGE") {
      CComVariant text;
      std::wstring language;
      if (SUCCEEDED(VariantChangeType(&text, &newVal, 0, VT_BSTR)) && text.bstrVal) language = text.bstrVal;
      SetLanguage(language);
    }
  } catch (...) {
  }
  if (!current_) return E_POINTER;
  HRESULT hr = current_->put_Properties(Name, newVal);
  // The replay discards results, so the property is put again to obtain the host's answer for the
  // caller.
  if (IsRestartableError(hr) && SUCCEEDED(RestoreProcess(false)))
    hr = current_ ? current_->put_Properties(Name, newVal) : E_POINTER;
  // The host not in use gets the value too, so that a later change of language finds it with the
  // same settings. Its answer does not affect the result.
  if (CurrentIsAsian()) {
    if (!western_) return E_POINTER;
    western_->put_Properties(Name, newVal);
  } else if (asian_) {
    asian_->put_Properties(Name, newVal);
  }
  return FAILED(hr) ? hr : S_OK;
}

// Writes the western host's state, then the Asian host's, then kept_. Load reads in the same
// order, so the two must be changed together.
HRESULT COCRKSProcess::Save(IStream* pStm, BOOL fClearDirty) {
  if (!pStm) return E_POINTER;
  try {
    for (int asian = 0; asian < 2; ++asian) {
      // Fetched anew in each round, since a restart in the first round replaces both pointers.
      IKSProcess* host = asian ? asian_.p : western_.p;
      if (!host) continue;
      CComPtr<IPersistStreamInit> persist;
      HRESULT hr = host->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist));
      if (hr == HV_RPC_E_SERVER_UNAVAILABLE && SUCCEEDED(RestoreProcess(false))) {
        host = asian ? asian_.p : western_.p;
        if (host) host->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist));
      }
      if (persist) persist->Save(pStm, fClearDirty);
    }
    kept_.Save(pStm);
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT COCRKSProcess::Load(IStream* pStm) {
  if (!pStm) return E_POINTER;
  try {
    for (IKSProcess* host : {western_.p, asian_.p}) {
      if (!host) continue;
      CComPtr<IPersistStreamInit> persist;
      if (SUCCEEDED(host->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist))) && persist)
        persist->Load(pStm);
    }
    kept_.Load(pStm);
    CComVariant language;
    kept_.Get(L"Language", &language);
    // A language that is not text is treated as empty, which selects the western host.
    SetLanguage(language.vt == VT_BSTR && language.bstrVal ? language.bstrVal : L"");
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

// Wakes once per period until stop_ is signalled. It only ends the process; making a new host is
// left to the thread whose call then fails.
void COCRKSProcess::Monitor() {
  while (WaitForSingleObject(stop_, kMonitorPeriodMs) == WAIT_TIMEOUT) {
    const uint64_t start = call_start_.load();
    if (!start) continue;
    const uint64_t now = GetTickCount64() + 1;
    // The division drops part minutes: 1,859,999 ms gives 30 and the host is left alone, 1,860,000
    // ms gives 31 and it is ended. The first test keeps the unsigned subtraction from wrapping.
    if (now < start || (now - start) / 60000 <= kHangMinutes) continue;
    (asian_in_use_.load() ? asian_process_ : western_process_).Terminate();
  }
}

OBJECT_ENTRY_AUTO(CLSID_KSProcess, COCRKSProcess)
