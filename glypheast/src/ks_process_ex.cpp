#include "ks_process_ex.h"

#include "comdef.h"
#include "hvcommon/ks_exception.h"
#include "ks_process.h"
#include "oleauto.h"
#include "winbase.h"

using hv::common::LoadModuleString;

namespace glypheast {
namespace {

// The proxies of the batch pages the callers hand in marshal from the
// interfaces' descriptions: link them in.
[[gnu::used]] const void* const kDescriptions[] = {&hv::idl::lib::KSINTERFACES80Lib};

bool g_engineStarted = false;  // once per process for this class; the main thread only

void Com(HRESULT hr) {
  if (FAILED(hr)) _com_issue_error(hr);
}

template <class Item>
std::wstring ItemPath(Item* item) {
  if (!item) return std::wstring();
  CComBSTR path;
  Com(item->GetPath(&path));
  return path ? std::wstring(path, path.Length()) : std::wstring();
}

}  // namespace
}  // namespace glypheast

using namespace glypheast;

HRESULT CKSProcessEx::FinalConstruct() {
  HRESULT hr = ProcessExImpl::FinalConstruct();
  if (FAILED(hr)) return hr;
  try {
    auto add = [this](const wchar_t* name, const VARIANT& value) {
      hv::common::Check(m_pPropertyBag->AddProperty(CComBSTR(name), value));
    };
    add(L"CanDecolumnize", CComVariant(false));
    add(L"Decolumnize", CComVariant(false));
    add(L"Language", CComVariant(LoadModuleString(kStrKorean).substr(0, 128).c_str()));
    add(L"AutoOrientation", CComVariant(false));
    add(L"FastOcr", CComVariant(false));
    for (WORD id : {kStrJapanese, kStrChineseSimplified, kStrChineseTraditional, kStrKorean})
      languages_.push_back(LoadModuleString(id).substr(0, 128));
    language_ = 3;
    return S_OK;
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSProcessEx);
  } catch (const _com_error& e) {
    return CKSException(e).ReportError(IID_IKSProcessEx);
  } catch (...) {
    return E_POINTER;
  }
}

HRESULT CKSProcessEx::put_Mode(LONG mode) {
  return Guard("put_Mode", [&] { return ProcessExImpl::put_Mode(mode); });
}

HRESULT CKSProcessEx::put_ProcessType(LONG type) {
  return Guard("put_ProcessType", [&] { return ProcessExImpl::put_ProcessType(type); });
}

HRESULT CKSProcessEx::Process(IKSBatchPage* Page, VARIANT_BOOL* Result) {
  if (!Result) return E_POINTER;
  *Result = VARIANT_TRUE;
  std::vector<std::wstring> reserved;  // files this call made to hold a name
  KeptFile kept_text, kept_loc;
  // An unexpected failure is reported as the framework's unknown error, not
  // as success: the page has not been recognised.
  HRESULT hr = hv::common::ProcessExGuard("CKSProcessEx::Process",
                                          [&] { return Recognise(Page, &reserved, &kept_text, &kept_loc); });
  if (FAILED(hr)) {
    for (const std::wstring& path : reserved) DeleteFileW(path.c_str());
    kept_text.Restore();
    kept_loc.Restore();
  } else {
    kept_text.Drop();
    kept_loc.Drop();
  }
  return hr;
}

HRESULT CKSProcessEx::Recognise(IKSBatchPage* Page, std::vector<std::wstring>* reserved, KeptFile* kept_text,
                                KeptFile* kept_loc) {
  if (!Page) _com_issue_error(E_POINTER);
  CComPtr<IKSBatchPage> page(Page);
  CComPtr<IKSBatchImage> image;
  Com(page->GetImage(&image));
  if (!image) return S_OK;
  CComBSTR file;
  Com(image->GetFileName(&file));
  const std::wstring imagePath = file ? std::wstring(file, file.Length()) : std::wstring();

  CComPtr<IKSTextFile> textItem;
  Com(page->GetTextFile(&textItem));
  std::wstring text = ItemPath(textItem.p);
  if (!text.empty() && FileExists(text)) kept_text->MoveAside(text);
  if (text.empty()) text = GetDefaultFilename(imagePath, L"txt", reserved);

  CComPtr<IKSLocFile> locItem;
  Com(page->GetLocFile(&locItem));
  std::wstring loc = ItemPath(locItem.p);
  if (!loc.empty() && FileExists(loc)) kept_loc->MoveAside(loc);
  if (loc.empty()) loc = GetDefaultFilename(imagePath, L"loc", reserved);

  CComVariant language, orientation;
  Com(m_pPropertyBag->GetProperty(CComBSTR(L"Language"), &language));
  Com(m_pPropertyBag->GetProperty(CComBSTR(L"AutoOrientation"), &orientation));
  std::wstring name;
  if (SUCCEEDED(language.ChangeType(VT_BSTR)) && language.bstrVal)
    name.assign(language.bstrVal, SysStringLen(language.bstrVal));
  language_ = LanguagePosition(languages_, name);
  orientation_ = SUCCEEDED(orientation.ChangeType(VT_BOOL)) && orientation.boolVal == VARIANT_TRUE ? 0 : 1;

  RecognisePage(imagePath, text, loc, language_, orientation_, &g_engineStarted, reserved, [&] {
    // Only a text file the engine wrote is attached.
    if (!FileExists(text)) return;
    if (!textItem) {
      if (FAILED(hv::common::CreateBatchObject(L"KSObjects.KSTextFile", IID_IKSTextFile,
                                               reinterpret_cast<void**>(&textItem))) ||
          !textItem)
        _com_issue_error(E_POINTER);
      Com(page->PutTextFile(textItem));
    }
    Com(textItem->SetPath(CComBSTR(text.c_str())));
  });
  return S_OK;
}

OBJECT_ENTRY_AUTO(CLSID_KSProcessEx, CKSProcessEx)
