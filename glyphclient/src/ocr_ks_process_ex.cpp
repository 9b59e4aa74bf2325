/*
 * Recognises batch pages through a western or an Asian host, chosen by the flag asian_, which
 * follows the "Language" property. Calls reach a host through SelectHostProcess, which makes a
 * missing one on demand. Process first settles the names of the text and location files, then runs
 * the host, and after a restartable code calls RestartHost and tries once more. RestartHost
 * rebuilds a host from the snapshot taken by the last successful LoadProperties and from the
 * recorded properties. Files whose names were chosen here are tracked, so that they can be removed
 * when the page fails.
 */
#include "ocr_ks_process_ex.h"

#include <new>

#include "comdef.h"
#include "host_process.h"
#include "hvcommon/ks_exception.h"
#include "oleauto.h"
#include "result_files.h"
#include "winbase.h"

namespace glyphclient {
namespace {

constexpr WORD kFailedToOcr = 106;
constexpr WORD kDefaultLanguage = 501;

// [[gnu::used]]: the proxies of the batch pages handed on to the hosts
// marshal from the interfaces' descriptions.
[[gnu::used]] const void* const kDescriptions[] = {&hv::idl::lib::KSINTERFACES80Lib};

// Failure is reported as a null pointer, without its code. The getters store that null, so their
// next call tries again.
CComPtr<IKSProcessEx> MakeHost(const wchar_t* prog_id) {
  CComPtr<IKSProcessEx> host;
  if (FAILED(CreateHostObject(prog_id, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                              IID_IKSProcessEx, reinterpret_cast<void**>(&host))))
    host.Release();
  return host;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A result file of the page: the name its item gives (the file there is
// removed), or, without one, a name beside the image given to the item
// (made when the page has none).  Names this call chose are added to
// `fresh`.
template <class Item>
std::wstring PrepareResult(IKSBatchPage* page, HRESULT (IKSBatchPage::*get)(Item**),
                           HRESULT (IKSBatchPage::*put)(Item*), const wchar_t* prog_id, REFIID iid,
                           const wchar_t* extension, const std::wstring& image, std::vector<std::wstring>* fresh) {
  CComPtr<Item> item;
  ComCheck((page->*get)(&item));
  std::wstring name;
  if (item) {
    CComBSTR path;
    ComCheck(item->GetPath(&path));
    if (path) name.assign(path, path.Length());
    // A file left from an earlier run is removed, so that it cannot pass for the result of this
    // one.
    if (!name.empty() && Exists(name)) DeleteFileW(name.c_str());
  }
  if (!name.empty()) return name;
  bool made = false;
  name = ResultFileName(image, extension, &made);
  // Noted before the calls below, which can throw, so that the caller can still remove the file.
  if (!name.empty()) fresh->push_back(name);
  // An item that is present but has no path is reused and merely given the name.
  if (!item) ComCheck(hv::common::CreateBatchObject(prog_id, iid, reinterpret_cast<void**>(&item)));
  ComCheck(item->SetPath(CComBSTR(name.c_str())));
  ComCheck((page->*put)(item));
  return name;
}

}  // namespace

// The Asian host comes first because the language list depends on whether it exists. A missing
// western host does not make construction fail here; it is tried again when a call needs it.
HRESULT COCRKSProcessEx::FinalConstruct() {
  try {
    GetAsianHostProcess();
    languages_ = LanguageList(asian_host_ != nullptr);
    default_language_ = hv::common::LoadModuleString(kDefaultLanguage).substr(0, 127);
    record_.emplace(CComBSTR(L"Language"), CComVariant(default_language_.c_str()));
    GetWesternHostProcess();
    asian_ = false;
    return CreateMarshaler();
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSProcessEx);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

void COCRKSProcessEx::FinalRelease() {
  western_.Release();
  asian_host_.Release();
  ReleaseMarshaler();
}

CComPtr<IKSProcessEx> COCRKSProcessEx::GetWesternHostProcess() {
  if (!western_) western_ = MakeHost(L"glyphwest.KSProcessEx");
  return western_;
}

CComPtr<IKSProcessEx> COCRKSProcessEx::GetAsianHostProcess() {
  if (!asian_host_) asian_host_ = MakeHost(L"glypheast.KSProcessEx");
  return asian_host_;
}

// With a western host present, asian_ decides. Without one, a western host is made only if there
// is no Asian host either and asian_ is false; in the remaining cases the Asian host serves, even
// for a western language.
CComPtr<IKSProcessEx> COCRKSProcessEx::SelectHostProcess() {
  if (western_) return asian_ ? GetAsianHostProcess() : western_;
  if (!asian_host_ && !asian_) return GetWesternHostProcess();
  return GetAsianHostProcess();
}

// The first entry equal to the upper-case name decides by its position. A value that cannot be
// turned into text is looked up as an empty name, and a name not in the list counts as western.
bool COCRKSProcessEx::IsAsianLanguage(const VARIANT& value) const {
  CComVariant text;
  std::wstring name;
  if (SUCCEEDED(VariantChangeType(&text, &value, 0, VT_BSTR)) && text.bstrVal)
    name.assign(text.bstrVal, SysStringLen(text.bstrVal));
  name = UpperCase(name);
  for (size_t i = 0; i < languages_.size(); ++i)
    if (languages_[i] == name) return i >= kFirstAsianLanguage;
  return false;
}

// Drops both hosts but makes only the one asian_ selects. The snapshot is loaded before the
// recorded properties are replayed, so the latter are applied on top of it. With report set, the
// page failure is returned although the new host is ready.
HRESULT COCRKSProcessEx::RestartHost(bool report) {
  western_.Release();
  asian_host_.Release();
  PumpThreadMessages();
  CComPtr<IKSProcessEx> host = asian_ ? GetAsianHostProcess() : GetWesternHostProcess();
  if (snapshot_.Length() > 0) {
    if (!host) ComCheck(E_POINTER);
    HRESULT hr = LoadSnapshot(host, true);
    if (FAILED(hr)) return hr;
  }
  CComPtr<IKSProcessEx> selected = SelectHostProcess();
  if (!selected) ComCheck(E_POINTER);
  Replay(selected);
  if (!report) return S_OK;
  return CKSException(kFailedToOcr).ReportError(IID_IKSProcessEx);
}

HRESULT COCRKSProcessEx::LoadProperties(IKSXMLMarkup* Markup) {
  return Guarded("LoadProperties", [&] {
    // Selects afresh at each use, because both the language switch and the restart below can
    // change which host is right.
    auto select = [&] {
      CComPtr<IKSProcessEx> host = SelectHostProcess();
      if (!host) ComCheck(E_POINTER);
      return host;
    };
    HRESULT hr = select()->LoadProperties(Markup);
    CComVariant language;
    // Its result is not checked: if the host gives no language, the value stays empty and is
    // looked up as an empty name.
    select()->get_Properties(CComBSTR(L"Language"), &language);
    // Only a switch to the Asian host: the loaded settings stay with the
    // western host, the Asian host is told the language.
    if (!asian_ && IsAsianLanguage(language)) {
      asian_ = true;
      select()->put_Properties(CComBSTR(L"Language"), language);
    }
    if (IsRestartableCode(hr)) {
      HRESULT restart = RestartHost(false);
      if (FAILED(restart)) return restart;
      hr = select()->LoadProperties(Markup);
    }
    // Only a successful load replaces the snapshot, so a restart goes back to settings that a host
    // has accepted.
    if (SUCCEEDED(hr)) TakeSnapshot(select());
    return hr;
  });
}

HRESULT COCRKSProcessEx::put_Properties(BSTR Name, VARIANT newVal) {
  Record(Name, newVal);
  try {
    // Set before forwarding, so that the property already goes to the host of the new language.
    if (Name && UpperCase(Name) == L"LANGUAGE") asian_ = IsAsianLanguage(newVal);
  } catch (...) {
  }
  return Forward("put_Properties", [&](IKSProcessEx* h) { return h->put_Properties(Name, newVal); });
}

HRESULT COCRKSProcessEx::Process(IKSBatchPage* Page, VARIANT_BOOL* Result) {
  return Guarded("Process", [&]() -> HRESULT {
    if (!Page) ComCheck(E_POINTER);
    CComPtr<IKSBatchPage> page(Page);
    CComPtr<IKSBatchImage> image;
    ComCheck(page->GetImage(&image));
    // A page without an image, or below an image without a file name, is a success with nothing to
    // do; Result is left untouched.
    if (!image) return S_OK;
    CComBSTR file;
    ComCheck(image->GetFileName(&file));
    if (file.Length() == 0) return S_OK;
    const std::wstring path(file, file.Length());

    // Names this call chose: their files are removed again when the page
    // ends without results.
    std::vector<std::wstring> fresh;
    auto remove_fresh = [&] {
      for (const std::wstring& name : fresh) DeleteFileW(name.c_str());
    };
    std::wstring text, loc;
    try {
      text = PrepareResult<IKSTextFile>(page, &IKSBatchPage::GetTextFile, &IKSBatchPage::PutTextFile,
                                        L"KSObjects.KSTextFile", IID_IKSTextFile, L"txt", path, &fresh);
      loc = PrepareResult<IKSLocFile>(page, &IKSBatchPage::GetLocFile, &IKSBatchPage::PutLocFile,
                                      L"KSObjects.KSLocFile", IID_IKSLocFile, L"loc", path, &fresh);
    } catch (...) {
      remove_fresh();
      throw;
    }

    CComPtr<IKSProcessEx> host = SelectHostProcess();
    if (!host) {
      remove_fresh();
      ComCheck(E_POINTER);
    }
    HRESULT hr = host->Process(page, Result);
    if (IsRestartableCode(hr)) {
      // RestartHost releases only the members; this reference to the failed host has to go as
      // well.
      host.Release();
      HRESULT restart;
      try {
        restart = RestartHost(false);
      } catch (...) {
        remove_fresh();
        throw;
      }
      if (FAILED(restart)) {
        remove_fresh();
        return restart;
      }
      try {
        host = SelectHostProcess();
        hr = host ? host->Process(page, Result) : E_POINTER;
      } catch (...) {
        // An exception in the repetition is turned into a failure code, so that it takes the same
        // clean-up path as a failed call.
        hr = E_FAIL;
      }
      if (FAILED(hr)) {
        try {
          // The items are taken off the page before their files are deleted, so that the page does
          // not name files that are gone. Files named by the page's own items are not in fresh and
          // are not deleted here.
          ComCheck(page->PutTextFile(nullptr));
          ComCheck(page->PutLocFile(nullptr));
          remove_fresh();
          return RestartHost(true);
        } catch (...) {
          // The page keeps its items: it gets its files below.
        }
      }
    }
    // Also reached when the host fails with a code that calls for no restart: the caller gets that
    // code, and both files exist.
    CreateEmptyIfMissing(text);
    CreateEmptyIfMissing(loc);
    return hr;
  });
}

OBJECT_ENTRY_AUTO(CLSID_OCRKSProcessEx, COCRKSProcessEx)

}  // namespace glyphclient
