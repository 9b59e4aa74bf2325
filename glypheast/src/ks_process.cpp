#include "ks_process.h"

#include <cstring>

#include "comdef.h"
#include "engines.h"
#include "recognition.h"
#include "hvcommon/ks_exception.h"
#include "ole2.h"
#include "oleauto.h"
#include "winbase.h"
#include "winnls.h"
#include "winreg.h"

using hv::common::LoadModuleString;

namespace glypheast {

const wchar_t* const kConfigurationKey = L"Software\\Halvorn\\Tallyman\\Processes\\Belvora TSCapture";

namespace {

constexpr HRESULT kComCallFailed = KSCodeOfId(kStrComCallFailed);
constexpr HRESULT kStoredOnly = 0x000007EC;  // a success: the value is stored, nothing else changes
constexpr DWORD kMaxConfigurationBytes = 16u << 20;

std::wstring Folder(const std::wstring& path) {
  size_t sep = path.find_last_of(L"\\/");
  return sep == std::wstring::npos ? std::wstring() : path.substr(0, sep + 1);
}

std::wstring WithExtension(const std::wstring& path, const std::wstring& ext) {
  size_t sep = path.find_last_of(L"\\/");
  size_t dot = path.find_last_of(L'.');
  // A "." in a folder name is not the file's extension.
  if (dot == std::wstring::npos || (sep != std::wstring::npos && dot < sep)) return path;
  return path.substr(0, dot + 1) + ext;
}

bool g_engineStarted = false;  // once per process; the main thread only

void SetVariantArray(VARIANT* out, const std::vector<CComVariant>& items) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
  if (!sa) _com_issue_error(E_OUTOFMEMORY);
  VARIANT* data = static_cast<VARIANT*>(sa->pvData);
  for (size_t i = 0; i < items.size(); ++i) VariantCopy(&data[i], &items[i]);
  VariantClear(out);
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = sa;
}

// The array of a "DELIMITERLIST" or "LANGUAGESSUPPORTED" value.
SAFEARRAY* ArrayOf(const VARIANT& value) {
  if (value.vt == (VT_ARRAY | VT_VARIANT)) return value.parray;
  if (value.vt == (VT_ARRAY | VT_VARIANT | VT_BYREF) && value.pparray) return *value.pparray;
  throw CKSException(kStrInvalidDataType);
}

std::wstring AsString(const VARIANT& value) {
  CComVariant s;
  HRESULT hr = VariantChangeType(&s, &value, 0, VT_BSTR);
  if (FAILED(hr)) _com_issue_error(hr);
  return s.bstrVal ? std::wstring(s.bstrVal, SysStringLen(s.bstrVal)) : std::wstring();
}

template <typename F>
HRESULT Guarded(F&& body) {
  try {
    return body();
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSProcess);
  } catch (const _com_error& e) {
    CKSException k(kComCallFailed, e.ErrorMessage());
    return k.ReportError(IID_IKSProcess);
  }
}

}  // namespace

std::wstring RetrieveFilename(const VARIANT& item) {
  VARTYPE vt = item.vt;
  if (vt == VT_BSTR) return item.bstrVal ? std::wstring(item.bstrVal, SysStringLen(item.bstrVal)) : std::wstring();
  if (vt == (VT_BSTR | VT_BYREF))
    return item.pbstrVal && *item.pbstrVal ? std::wstring(*item.pbstrVal, SysStringLen(*item.pbstrVal))
                                           : std::wstring();
  IUnknown* object = nullptr;
  if (vt == VT_DISPATCH || vt == VT_UNKNOWN) object = item.punkVal;
  else if ((vt == (VT_DISPATCH | VT_BYREF) || vt == (VT_UNKNOWN | VT_BYREF)) && item.ppunkVal) object = *item.ppunkVal;
  if (!object) return std::wstring();
  CComPtr<IKSPage> page;
  HRESULT hr = object->QueryInterface(IID_IKSPage, reinterpret_cast<void**>(&page));
  if (hr == E_NOINTERFACE) return std::wstring();
  if (FAILED(hr)) _com_issue_error(hr);
  CComBSTR name;
  hr = page->get_FileName(&name);
  if (FAILED(hr)) _com_issue_error(hr);
  return name.m_str ? std::wstring(name.m_str, name.Length()) : std::wstring();
}

std::wstring GetDefaultFilename(const std::wstring& image, const std::wstring& ext,
                                std::vector<std::wstring>* reserved) {
  std::wstring candidate = WithExtension(image, ext);
  if (!FileExists(candidate)) return candidate;
  // The file is made at once, so that the name is ours.
  candidate = ReserveUniqueName(Folder(image), ext, ext);
  reserved->push_back(candidate);
  return candidate;
}

}  // namespace glypheast

using namespace glypheast;

HRESULT CKSProcess::FinalConstruct() {
  try {
    std::wstring korean = LoadModuleString(kStrKorean).substr(0, 128);
    auto boolean = [](bool b) { return CComVariant(b); };
    CComVariant orientation;
    orientation.vt = VT_I2;
    orientation.iVal = 1;
    store_.Insert(L"PROGID", CComVariant(L"RADUD.ExpCtrl.1"));
    store_.Insert(L"CanDecolumnize", boolean(false));
    store_.Insert(L"Decolumnize", boolean(false));
    store_.Insert(L"Language", CComVariant(korean.c_str()));
    store_.Insert(L"AutoOrientation", boolean(false));
    store_.Insert(L"Orientation", orientation);
    store_.Insert(L"NumericBias", boolean(false));
    store_.Insert(L"SingleLine", boolean(true));
    store_.Insert(L"NumericBiasWeight", CComVariant(LONG(75)));
    store_.Insert(L"FastOcr", boolean(false));

    std::memset(delimiters_, 0, sizeof delimiters_);
    auto mark = [this](int from, int to) {
      for (int c = from; c <= to; ++c) delimiters_[c] = 1;
    };
    mark(0x30, 0x39);
    mark(0x40, 0x5A);
    mark(0x61, 0x7A);
    for (int c : {0x8A, 0x8C, 0x9A, 0x9C, 0x9F}) delimiters_[c] = 1;
    mark(0xC0, 0xD6);
    mark(0xD8, 0xDE);
    mark(0xE0, 0xF6);
    mark(0xF8, 0xFF);

    for (WORD id : {kStrJapanese, kStrChineseSimplified, kStrChineseTraditional, kStrKorean})
      languages_.push_back(LoadModuleString(id).substr(0, 128));
    language_ = 3;
    orientation_ = 1;
    return S_OK;
  } catch (CKSException& e) {
    return e.ReportError(IID_IKSProcess);
  } catch (const _com_error& e) {
    CKSException k(kComCallFailed, e.ErrorMessage());
    return k.ReportError(IID_IKSProcess);
  } catch (...) {
    return E_POINTER;
  }
}

HRESULT CKSProcess::InterfaceSupportsErrorInfo(REFIID riid) { return riid == IID_IKSProcess ? S_OK : S_FALSE; }

void CKSProcess::SetLanguage(std::wstring name) { language_ = LanguagePosition(languages_, name); }

// ---- recognition ----

HRESULT CKSProcess::ProcessPage(IDispatch* Page) {
  std::vector<std::wstring> reserved;  // files this call made to hold a name
  HRESULT result;
  try {
    result = Guarded([&] {
      if (!Page) _com_issue_error(E_POINTER);
      CComPtr<IKSPage> page;
      HRESULT hr = Page->QueryInterface(IID_IKSPage, reinterpret_cast<void**>(&page));
      if (hr == E_NOINTERFACE || (SUCCEEDED(hr) && !page)) _com_issue_error(E_POINTER);
      if (FAILED(hr)) _com_issue_error(hr);

      CComBSTR type;
      if (FAILED(hr = page->get_PageType(&type))) _com_issue_error(hr);
      if (type.m_str && std::wstring(type.m_str, type.Length()) == L"ELECTRONIC") return S_OK;

      CComBSTR image;
      if (FAILED(hr = page->get_FileName(&image))) _com_issue_error(hr);
      std::wstring imagePath = image.m_str ? std::wstring(image.m_str, image.Length()) : std::wstring();

      auto resultPath = [&](const wchar_t* item, const wchar_t* ext) {
        CComVariant value;
        CComBSTR name(item);
        if (SUCCEEDED(page->get_Data(name, &value))) return RetrieveFilename(value);
        return GetDefaultFilename(imagePath, ext, &reserved);
      };
      std::wstring text = resultPath(L"TEXT", L"txt");
      std::wstring loc = resultPath(L"LOCFILE", L"loc");
      RecognisePage(imagePath, text, loc, language_, orientation_, &g_engineStarted, &reserved);
      return S_OK;
    });
  } catch (...) {
    result = E_POINTER;
  }
  if (FAILED(result))
    for (const std::wstring& path : reserved) DeleteFileW(path.c_str());
  return result;
}

// ---- configurations ----

HRESULT CKSProcess::SaveConfiguration(BSTR Name) {
  return Guarded([&] {
    std::wstring path = Name ? std::wstring(Name, SysStringLen(Name)) : std::wstring();
    CComPtr<IStream> stream;
    HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    if (FAILED(hr)) _com_issue_error(hr);
    if (FAILED(hr = WriteClassStm(stream, CLSID_KSProcess))) _com_issue_error(hr);
    store_.Save(stream);
    LARGE_INTEGER zero{};
    ULARGE_INTEGER size{};
    stream->Seek(zero, STREAM_SEEK_CUR, &size);
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) RaiseLastError();
    uint64_t left = size.QuadPart;
    while (left > 0) {
      char piece[512];
      ULONG n = 0;
      stream->Read(piece, left < 512 ? static_cast<ULONG>(left) : 512u, &n);
      DWORD written = 0;
      if (n == 0 || !WriteFile(file, piece, n, &written, nullptr) || written != n) {
        DWORD error = GetLastError();
        CloseHandle(file);
        SetLastError(error);
        RaiseLastError();
      }
      left -= n;
    }
    CloseHandle(file);
    HKEY key = nullptr;
    LSTATUS st = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kConfigurationKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                 nullptr);
    if (st != ERROR_SUCCESS) _com_issue_error(HRESULT_FROM_WIN32(st));
    st = RegSetValueExW(key, path.c_str(), 0, REG_SZ, nullptr, 0);
    RegCloseKey(key);
    if (st != ERROR_SUCCESS) _com_issue_error(HRESULT_FROM_WIN32(st));
    return S_OK;
  });
}

HRESULT CKSProcess::LoadConfiguration(BSTR Name) {
  return Guarded([&] {
    std::wstring path = Name ? std::wstring(Name, SysStringLen(Name)) : std::wstring();
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) _com_issue_error(E_FAIL);
    DWORD size = GetFileSize(file, nullptr);
    CComPtr<IStream> stream;
    HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    if (FAILED(hr) || size == INVALID_FILE_SIZE || size > kMaxConfigurationBytes) {
      CloseHandle(file);
      _com_issue_error(FAILED(hr) ? hr : E_FAIL);
    }
    for (DWORD left = size; left > 0;) {
      char piece[512];
      DWORD n = 0;
      if (!ReadFile(file, piece, left < 512 ? left : 512u, &n, nullptr) || n == 0) break;
      stream->Write(piece, n, nullptr);
      left -= n;
    }
    CloseHandle(file);
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    CLSID clsid{};
    if (FAILED(hr = ReadClassStm(stream, &clsid))) _com_issue_error(hr);
    store_.Load(stream);
    return S_OK;
  });
}

HRESULT CKSProcess::GetConfigurations(VARIANT* Names) {
  if (!Names) return E_POINTER;
  return Guarded([&] {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConfigurationKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
      throw CKSException(KSCodeOfId(kStrNoConfigurations), nullptr);
    std::vector<CComVariant> names;
    for (DWORD i = 0;; ++i) {
      wchar_t name[400];
      DWORD length = 400;
      if (RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.emplace_back(std::wstring(name, length).c_str());
    }
    RegCloseKey(key);
    SetVariantArray(Names, names);
    return S_OK;
  });
}

HRESULT CKSProcess::ShowDialog(LONG) { return E_NOTIMPL; }

HRESULT CKSProcess::SupportsDialog(LONG Kind, VARIANT_BOOL* Supported) {
  if (!Supported) return E_POINTER;
  *Supported = Kind == 2 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// ---- properties ----

HRESULT CKSProcess::get_Properties(BSTR Name, VARIANT* pVal) {
  if (!pVal) return E_POINTER;
  return Guarded([&] {
    std::wstring name = ProcessPropertyStore::Key(Name ? std::wstring(Name, SysStringLen(Name)) : std::wstring());
    if (name == L"DELIMITERLIST") {
      std::vector<CComVariant> items(256);
      for (size_t i = 0; i < 256; ++i) {
        items[i].vt = VT_UI1;
        items[i].bVal = delimiters_[i];
      }
      SetVariantArray(pVal, items);
      return S_OK;
    }
    if (name == L"LANGUAGESSUPPORTED") {
      std::vector<CComVariant> items;
      for (size_t i = 0; i < 4 && i < languages_.size(); ++i) items.emplace_back(languages_[i].c_str());
      SetVariantArray(pVal, items);
      return S_OK;
    }
    CComVariant value;
    store_.Get(name, &value);
    VariantClear(pVal);
    HRESULT hr = VariantCopy(pVal, &value);
    if (FAILED(hr)) _com_issue_error(hr);
    return S_OK;
  });
}

HRESULT CKSProcess::put_Properties(BSTR Name, VARIANT newVal) {
  return Guarded([&] {
    std::wstring name = ProcessPropertyStore::Key(Name ? std::wstring(Name, SysStringLen(Name)) : std::wstring());
    if (name == L"DELIMITERLIST") {
      SAFEARRAY* sa = ArrayOf(newVal);
      LONG lower = 0, upper = -1;
      if (sa) {
        SafeArrayGetLBound(sa, 1, &lower);
        SafeArrayGetUBound(sa, 1, &upper);
      }
      unsigned char table[256];
      std::memcpy(table, delimiters_, sizeof table);
      for (LONG i = lower; i <= upper; ++i) {
        CComVariant element;
        HRESULT hr = SafeArrayGetElement(sa, &i, &element);
        if (FAILED(hr)) _com_issue_error(hr);
        BYTE b;
        if (element.vt == VT_UI1) b = element.bVal;
        else if (element.vt == (VT_UI1 | VT_BYREF)) b = element.pbVal ? *element.pbVal : 0;
        else {
          CComVariant converted;
          if (FAILED(VariantChangeType(&converted, &element, 0, VT_UI1))) throw CKSException(kStrInvalidDataType);
          b = converted.bVal;
        }
        if (i >= 0 && upper < 256) table[i] = b;
      }
      std::memcpy(delimiters_, table, sizeof table);
      return S_OK;
    }
    if (name == L"LANGUAGESSUPPORTED") {
      SAFEARRAY* sa = ArrayOf(newVal);
      LONG lower = 0, upper = -1;
      if (sa) {
        SafeArrayGetLBound(sa, 1, &lower);
        SafeArrayGetUBound(sa, 1, &upper);
      }
      std::vector<std::wstring> added;
      for (LONG i = lower; i <= upper; ++i) {
        CComVariant element;
        HRESULT hr = SafeArrayGetElement(sa, &i, &element);
        if (FAILED(hr)) _com_issue_error(hr);
        CComVariant s;
        if (element.vt == VT_BSTR || element.vt == (VT_BSTR | VT_BYREF)) {
          VariantCopyInd(&s, &element);
        } else if (FAILED(VariantChangeType(&s, &element, 0, VT_BSTR))) {
          throw CKSException(KSCodeOfId(kStrNotAString), nullptr);
        }
        added.push_back(ProcessPropertyStore::Key(s.bstrVal ? std::wstring(s.bstrVal, SysStringLen(s.bstrVal))
                                                              : std::wstring()));
      }
      languages_.insert(languages_.end(), added.begin(), added.end());
      return S_OK;
    }
    store_.Set(name, newVal);
    if (name == L"LANGUAGE") {
      SetLanguage(AsString(newVal));
    } else if (name == L"AUTOORIENTATION") {
      orientation_ = static_cast<SHORT>(newVal.iVal) == VARIANT_TRUE ? 0 : 1;
    } else if (name == L"ORIENTATION") {
      switch (static_cast<SHORT>(newVal.iVal)) {
        case 1: orientation_ = 4; break;
        case 2: orientation_ = 3; break;
        case 3: orientation_ = 2; break;
        default: orientation_ = 1; break;
      }
    } else if (name != L"DECOLUMNIZE" && name != L"FASTOCR") {
      return kStoredOnly;
    }
    return S_OK;
  });
}

HRESULT CKSProcess::get_Zones(VARIANT*) { return E_NOTIMPL; }
HRESULT CKSProcess::AddZone(IDispatch*) { return E_NOTIMPL; }
HRESULT CKSProcess::RemoveZone(BSTR) { return E_NOTIMPL; }

// ---- persistence ----

HRESULT CKSProcess::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = CLSID_KSProcess;
  return S_OK;
}

HRESULT CKSProcess::IsDirty() { return S_FALSE; }

HRESULT CKSProcess::Load(IStream* pStm) {
  if (!pStm) return E_POINTER;
  try {
    store_.Load(pStm);
    CComVariant language;
    store_.Get(L"Language", &language);
    SetLanguage(AsString(language));
    unsigned char table[256];
    ULONG n = 0;
    if (FAILED(pStm->Read(table, sizeof table, &n)) || n != sizeof table) return E_FAIL;
    std::memcpy(delimiters_, table, sizeof table);
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CKSProcess::Save(IStream* pStm, BOOL) {
  if (!pStm) return E_POINTER;
  try {
    store_.Save(pStm);
    ULONG n = 0;
    if (FAILED(pStm->Write(delimiters_, sizeof delimiters_, &n)) || n != sizeof delimiters_) return E_FAIL;
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CKSProcess::GetSizeMax(ULARGE_INTEGER* pCbSize) {
  if (!pCbSize) return E_POINTER;
  CComPtr<IStream> stream;
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  if (SUCCEEDED(hr)) hr = Save(stream, FALSE);
  if (FAILED(hr)) return hr;
  LARGE_INTEGER zero{};
  return stream->Seek(zero, STREAM_SEEK_CUR, pCbSize);
}

HRESULT CKSProcess::InitNew() { return S_OK; }

OBJECT_ENTRY_AUTO(CLSID_KSProcess, CKSProcess)
