/*
 * Settles which files the recognition results of a page go to and makes sure they exist
 * afterwards. AddPageObjects works out one name for each result item, from the item already held,
 * from the image name or from a unique name, and hangs a carrier page with that name on the page.
 * CreateBlankFiles later reads the same items back through ItemFileName and creates the files
 * still missing. The only state kept between calls is the atomic counter in MakeUniqueFileName.
 */
#include "result_files.h"

#include <atomic>
#include <cwctype>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#include "atlbase.h"
#include "hvcommon/ks_exception.h"
#include "windows.h"

namespace glyphclient {
namespace fs = std::filesystem;

namespace {

// The error_code form keeps exists from throwing; a path that cannot be examined counts as
// missing. Folders count as existing.
bool FileExists(const std::wstring& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(fs::path(path), ec);
}

// The folder of a path up to and including its last separator; empty
// without one.
std::wstring FolderOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L"/\\");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The image name with everything after its last "." (of the file name
// itself) replaced by `extension`; empty without one.
std::wstring DerivedName(const std::wstring& image, const wchar_t* extension) {
  size_t slash = image.find_last_of(L"/\\");
  size_t dot = image.rfind(L'.');
  // A dot before the last separator belongs to a folder: in C:\a.b\scan the dot is at 4 and the
  // separator at 6, so there is no extension to replace.
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return std::wstring();
  return image.substr(0, dot + 1) + extension;
}

}  // namespace

std::wstring ResultFileName(const std::wstring& image, const wchar_t* extension, bool* made) {
  *made = false;
  std::wstring name = DerivedName(image, extension);
  if (!name.empty() && !FileExists(name)) return name;
  name = MakeUniqueFileName(extension, FolderOf(image));
  *made = !name.empty();
  return name;
}

void CreateEmptyIfMissing(const std::wstring& path) {
  if (path.empty() || FileExists(path)) return;
  // CREATE_NEW fails if a file has appeared since the check, so existing content is never
  // truncated.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

std::wstring UpperCase(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

std::vector<std::wstring> LanguageList(bool asian) {
  constexpr WORD kFirst = 501, kLastWestern = 619, kLast = 623;
  constexpr size_t kMaxText = 127;
  std::vector<std::wstring> list;
  // Each id gives one entry, so id 501+n stands at position n. The 119 western names fill 0 to
  // 118, which is why kFirstAsianLanguage is 119; with the Asian ones there are 123.
  for (WORD id = kFirst; id <= (asian ? kLast : kLastWestern); ++id)
    list.push_back(UpperCase(hv::common::LoadModuleString(id).substr(0, kMaxText)));
  return list;
}

std::wstring ItemFileName(const VARIANT& item) {
  const VARIANT* v = &item;
  if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
  if (v->vt == VT_BSTR) return v->bstrVal ? v->bstrVal : L"";
  IUnknown* object = nullptr;
  // Both pointer types share the variant's storage and derive from IUnknown. The pointer is
  // borrowed, so it is not released here.
  if (v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN) object = v->punkVal;
  else if ((v->vt == (VT_BYREF | VT_DISPATCH) || v->vt == (VT_BYREF | VT_UNKNOWN)) && v->ppunkVal)
    object = *v->ppunkVal;
  if (!object) return std::wstring();
  CComPtr<IKSPage> carrier;
  if (FAILED(object->QueryInterface(IID_IKSPage, reinterpret_cast<void**>(&carrier))) || !carrier)
    return std::wstring();
  CComBSTR name;
  if (FAILED(carrier->get_FileName(&name)) || !name) return std::wstring();
  return static_cast<const wchar_t*>(name);
}

std::wstring MakeUniqueFileName(const std::wstring& extension, const std::wstring& folder) {
  static std::atomic<unsigned> counter{0};
  std::wstring dir = folder;
  if (dir.empty()) {
    std::error_code ec;
    dir = fs::temp_directory_path(ec).wstring();
    if (ec) dir = L"/tmp";
  }
  if (dir.back() != L'/' && dir.back() != L'\\') dir += L'/';
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t name[64];
    // The fixed part takes 20 characters, which leaves 43 for the extension and one for the
    // terminator.
    std::swprintf(name, 64, L"hvi%08x%08x.%ls", static_cast<unsigned>(random()), counter.fetch_add(1) + 1,
                  extension.c_str());
    std::wstring path = dir + name;
    // Creating the file claims the name in one step, so two callers cannot be given the same path.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return path;
    }
    // Only a taken name is worth another attempt; other errors, such as a missing folder, end the
    // loop.
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return std::wstring();
}

HRESULT AddPageObjects(IKSPage* page) {
  CComBSTR file;
  HRESULT hr = page->get_FileName(&file);
  if (FAILED(hr)) return hr;
  std::wstring image = file ? static_cast<const wchar_t*>(file) : L"";
  std::wstring folder = FolderOf(image);
  const struct {
    const wchar_t* item;
    const wchar_t* extension;
  } results[] = {{L"TEXT", L"txt"}, {L"LOCFILE", L"loc"}};
  for (const auto& r : results) {
    CComVariant held;
    std::wstring name;
    // A held item names its own file, the empty name when its value is no
    // name (an empty value too).
    if (SUCCEEDED(page->get_Data(CComBSTR(r.item), &held))) {
      name = ItemFileName(held);
      if (FileExists(name)) DeleteFileW(name.c_str());
      // A file that could not be deleted is still there, so the result moves to a new name, as it
      // does when the item gives none.
      if (name.empty() || FileExists(name)) name = MakeUniqueFileName(r.extension, folder);
    } else {
      bool made = false;
      name = ResultFileName(image, r.extension, &made);
    }
    CComPtr<IKSPage> carrier;
    hr = carrier.CoCreateInstance(L"zonebook.KSPage", nullptr, CLSCTX_ALL);
    if (FAILED(hr) || !carrier) return E_POINTER;
    if (FAILED(hr = carrier->put_FileName(CComBSTR(name.c_str())))) return hr;
    // The variant becomes a VT_DISPATCH, one of the types ItemFileName can read back.
    CComVariant value(static_cast<IDispatch*>(carrier.p));
    if (FAILED(hr = page->put_Data(CComBSTR(r.item), value))) return hr;
  }
  return S_OK;
}

void CreateBlankFiles(IKSPage* page) {
  for (const wchar_t* item : {L"TEXT", L"LOCFILE"}) {
    CComVariant held;
    if (SUCCEEDED(page->get_Data(CComBSTR(item), &held))) CreateEmptyIfMissing(ItemFileName(held));
  }
}

}  // namespace glyphclient
