// Registration of type libraries under HKEY_CLASSES_ROOT (the layout is
// written up in oaidl_typeinfo.h) and LoadRegTypeLib.
#include <cstdio>
#include <cwctype>
#include <optional>
#include <string>
#include <vector>

#include "hvguid.h"
#include "hvregtext.h"
#include "hvtypeinfo.h"
#include "oaidl_typeinfo.h"
#include "oleauto.h"
#include "winbase.h"

namespace {

// Automation's proxy/stub class: interfaces described by a type library
// are marshaled from their type information.
constexpr const wchar_t* kTypeLibMarshaler = L"{00020424-0000-0000-c000-000000000046}";

// Lower case, no prefix, no leading zeros: 10 becomes "a" and 0x409 becomes "409". Versions and
// language ids are both spelled this way in key names, so a change here would orphan keys already
// written.
std::wstring Hex(unsigned v) {
  wchar_t buf[16];
  std::swprintf(buf, 16, L"%x", v);
  return buf;
}

std::wstring VersionKey(WORD major, WORD minor) { return Hex(major) + L"." + Hex(minor); }

// Relative to HKEY_CLASSES_ROOT. Registering, unregistering and loading all build the path here,
// which keeps them on the same key.
std::wstring LibKey(REFGUID libid) { return L"TypeLib\\" + hv::FormatGuid(libid); }

// Parses "<major hex>.<minor hex>"; false for anything else.
bool ParseVersion(const std::wstring& text, unsigned* major, unsigned* minor) {
  size_t dot = text.find(L'.');
  // Both halves must be present: "1", ".1" and "1." are refused here. A second dot, as in "1.2.3",
  // gets past this line and fails below as a character that is no hex digit.
  if (dot == std::wstring::npos || dot == 0 || dot + 1 == text.size()) return false;
  auto hex = [](std::wstring_view s, unsigned* out) {
    // Four digits cap the value at 0xffff, so the sum cannot overflow and a later cast to WORD
    // loses nothing.
    if (s.size() > 4) return false;
    unsigned v = 0;
    for (wchar_t c : s) {
      unsigned d;
      if (c >= L'0' && c <= L'9') d = unsigned(c - L'0');
      else if (c >= L'a' && c <= L'f') d = unsigned(c - L'a' + 10);
      else if (c >= L'A' && c <= L'F') d = unsigned(c - L'A' + 10);
      else return false;
      v = v * 16 + d;
    }
    *out = v;
    return true;
  };
  std::wstring_view v(text);
  // The major number may already be stored when the minor one fails, so callers must test the
  // result before they use either.
  return hex(v.substr(0, dot), major) && hex(v.substr(dot + 1), minor);
}

// Registry key names ignore case, so "1.A" and "1.a" are the same version. Comparing the lengths
// first keeps the index valid in both strings.
bool SameText(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

// Owns one BSTR that a callee writes through out(). out() does not free an earlier value, so pass
// it to one call per object. text() returns a copy that outlives the object.
class Bstr {
 public:
  Bstr() = default;
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR* out() { return &b_; }
  std::wstring text() const { return std::wstring(hv::BstrView(b_)); }

 private:
  BSTR b_ = nullptr;
};

}  // namespace

// Writes the library's own keys first, then an Interface entry for each type that can be marshaled
// from type information. Those entries lead FindRegisteredInterface from an interface id back to
// this library.
extern "C" HRESULT RegisterTypeLib(ITypeLib* lib, LPCOLESTR path, LPCOLESTR help_dir) {
  if (!lib || !path) return E_INVALIDARG;
  TLIBATTR* attr = nullptr;
  HRESULT hr = lib->GetLibAttr(&attr);
  if (FAILED(hr)) return hr;
  // The attributes belong to the library and must not be read after ReleaseTLibAttr, so the needed
  // ones are copied out first.
  GUID libid = attr->guid;
  WORD major = attr->wMajorVerNum, minor = attr->wMinorVerNum;
  LCID lcid = attr->lcid;
  lib->ReleaseTLibAttr(attr);
  Bstr name, doc;
  // Index -1 asks for the documentation of the library itself, not of one of its types.
  lib->GetDocumentation(-1, name.out(), doc.out(), nullptr, nullptr);
  std::wstring title = doc.text().empty() ? name.text() : doc.text();
  std::wstring version = VersionKey(major, minor);
  std::wstring key = LibKey(libid) + L"\\" + version;
  // The chain stops at the first failed write. Its last key, such as 1.0\0\linux64 for version 1.0
  // and language 0, holds the path that LoadRegTypeLib reads.
  bool ok = hv::RegWriteText(HKEY_CLASSES_ROOT, key, nullptr, title) == ERROR_SUCCESS &&
            hv::RegWriteText(HKEY_CLASSES_ROOT, key + L"\\FLAGS", nullptr, L"0") == ERROR_SUCCESS &&
            hv::RegWriteText(HKEY_CLASSES_ROOT, key + L"\\HELPDIR", nullptr, help_dir ? help_dir : L"") ==
                ERROR_SUCCESS &&
            hv::RegWriteText(HKEY_CLASSES_ROOT, key + L"\\" + Hex(lcid) + L"\\linux64", nullptr, path) ==
                ERROR_SUCCESS;
  if (!ok) return TYPE_E_REGISTRYACCESS;
  std::wstring libid_text = hv::FormatGuid(libid);
  UINT count = lib->GetTypeInfoCount();
  for (UINT i = 0; i < count; ++i) {
    ITypeInfo* ti = nullptr;
    // A type that cannot be read is passed over and does not fail the registration.
    if (FAILED(lib->GetTypeInfo(i, &ti))) continue;
    TYPEATTR* ta = nullptr;
    if (FAILED(ti->GetTypeAttr(&ta))) {
      ti->Release();
      continue;
    }
    // Dispinterfaces always qualify. Other interfaces must carry the automation flag, since the
    // marshaler registered below works from the type description alone.
    bool automation = ta->typekind == TKIND_DISPATCH ||
                      (ta->typekind == TKIND_INTERFACE && (ta->wTypeFlags & TYPEFLAG_FOLEAUTOMATION));
    GUID iid = ta->guid;
    ti->ReleaseTypeAttr(ta);
    Bstr itf_name;
    ti->GetDocumentation(MEMBERID_NIL, itf_name.out(), nullptr, nullptr, nullptr);
    // Released before the test below, so that skipping a type leaks no reference.
    ti->Release();
    if (!automation) continue;
    std::wstring ikey = L"Interface\\" + hv::FormatGuid(iid);
    ok = hv::RegWriteText(HKEY_CLASSES_ROOT, ikey, nullptr, itf_name.text()) == ERROR_SUCCESS &&
         hv::RegWriteText(HKEY_CLASSES_ROOT, ikey + L"\\ProxyStubClsid32", nullptr, kTypeLibMarshaler) ==
             ERROR_SUCCESS &&
         hv::RegWriteText(HKEY_CLASSES_ROOT, ikey + L"\\TypeLib", nullptr, libid_text) == ERROR_SUCCESS &&
         hv::RegWriteText(HKEY_CLASSES_ROOT, ikey + L"\\TypeLib", L"Version", version) == ERROR_SUCCESS;
    if (!ok) return TYPE_E_REGISTRYACCESS;
  }
  return S_OK;
}

// Removes the interface entries that point at this version, then the version, then the library key
// if nothing is left under it. Language and system kind are ignored: the version goes with all its
// languages.
extern "C" HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID, SYSKIND) {
  std::wstring lib_key = LibKey(libid);
  std::wstring version = VersionKey(major, minor);
  std::vector<std::wstring> versions;
  if (hv::RegListSubkeys(HKEY_CLASSES_ROOT, lib_key, &versions) != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
  bool found = false;
  for (const std::wstring& v : versions) found = found || (SameText(v, version));
  if (!found) return TYPE_E_REGISTRYACCESS;
  // The interfaces that name this library and version.
  std::wstring libid_text = hv::FormatGuid(libid);
  // The ids are collected before anything is deleted, so the deletions cannot disturb the
  // enumeration.
  std::vector<std::wstring> iids;
  hv::RegListSubkeys(HKEY_CLASSES_ROOT, L"Interface", &iids);
  for (const std::wstring& iid : iids) {
    std::wstring key = L"Interface\\" + iid + L"\\TypeLib";
    std::wstring owner, owner_version;
    if (hv::RegReadText(HKEY_CLASSES_ROOT, key, nullptr, &owner) != ERROR_SUCCESS) continue;
    hv::RegReadText(HKEY_CLASSES_ROOT, key, L"Version", &owner_version);
    auto parsed = hv::ParseGuid(owner);
    // An interface may belong to another library or another version of this one, so both must
    // match before its key goes. Comparing parsed GUIDs makes the spelling of the stored text
    // irrelevant.
    if (!parsed || *parsed != libid || !SameText(owner_version, version)) continue;
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"Interface\\" + iid).c_str());
  }
  if (RegDeleteTreeW(HKEY_CLASSES_ROOT, (lib_key + L"\\" + version).c_str()) != ERROR_SUCCESS)
    return TYPE_E_REGISTRYACCESS;
  // Emptied so that versions listed earlier cannot count as still present.
  versions.clear();
  if (hv::RegListSubkeys(HKEY_CLASSES_ROOT, lib_key, &versions) == ERROR_SUCCESS && versions.empty())
    RegDeleteKeyW(HKEY_CLASSES_ROOT, lib_key.c_str());
  return S_OK;
}

// Tries the libraries already loaded, then the registry. An exact or higher minor version will do,
// but the major version must match.
extern "C" HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID, ITypeLib** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (const hv::idl::TypeLibDesc* lib = hv::idl::FindLoadedTypeLib(libid, major, minor)) {
    *out = hv::idl::TypeLibOf(*lib);
    return S_OK;
  }
  // The best registered version: this major, the highest minor not below `minor`.
  std::vector<std::wstring> versions;
  // The result is not checked: an empty list ends in TYPE_E_LIBNOTREGISTERED below.
  hv::RegListSubkeys(HKEY_CLASSES_ROOT, LibKey(libid), &versions);
  const std::wstring* best = nullptr;
  unsigned best_minor = 0;
  for (const std::wstring& v : versions) {
    unsigned ma = 0, mi = 0;
    // Asked for 1.2 with 1.1, 1.3, 1.a and 2.0 registered, this drops 1.1 and 2.0, and 1.a wins
    // because its minor number is 10.
    if (!ParseVersion(v, &ma, &mi) || ma != major || mi < minor) continue;
    // The null test lets a minor version of 0 be chosen, as 0 is not above the initial best_minor.
    // `best` points into `versions`, which must stay unchanged while it is used.
    if (!best || mi > best_minor) {
      best = &v;
      best_minor = mi;
    }
  }
  if (!best) return TYPE_E_LIBNOTREGISTERED;
  std::vector<std::wstring> lcids;
  hv::RegListSubkeys(HKEY_CLASSES_ROOT, LibKey(libid) + L"\\" + *best, &lcids);
  // FLAGS and HELPDIR are listed beside the languages. They have no linux64 key, so the failed
  // read skips them.
  for (const std::wstring& l : lcids) {
    std::wstring path;
    if (hv::RegReadText(HKEY_CLASSES_ROOT, LibKey(libid) + L"\\" + *best + L"\\" + l + L"\\linux64", nullptr,
                        &path) != ERROR_SUCCESS)
      continue;
    ITypeLib* loaded = nullptr;
    if (FAILED(LoadTypeLib(path.c_str(), &loaded))) continue;
    // Success means that the requested library can now be found. A file that loads without
    // providing it gives the next language a turn.
    if (const hv::idl::TypeLibDesc* lib = hv::idl::FindLoadedTypeLib(libid, major, minor)) {
      *out = hv::idl::TypeLibOf(*lib);
      return S_OK;
    }
  }
  // A fitting version is registered, but none of its paths produced the library.
  return TYPE_E_CANTLOADLIBRARY;
}

namespace hv::idl {

// Follows the keys RegisterTypeLib wrote, from interface to library and version, loads that
// library and looks again. Returns null if any step fails.
const InterfaceDesc* FindRegisteredInterface(REFIID iid) {
  if (const InterfaceDesc* loaded = FindLoadedInterface(iid)) return loaded;
  const std::wstring key = L"Interface\\" + hv::FormatGuid(iid) + L"\\TypeLib";
  std::wstring libid_text, version;
  if (hv::RegReadText(HKEY_CLASSES_ROOT, key, nullptr, &libid_text) != ERROR_SUCCESS ||
      hv::RegReadText(HKEY_CLASSES_ROOT, key, L"Version", &version) != ERROR_SUCCESS)
    return nullptr;
  std::optional<GUID> libid = hv::ParseGuid(libid_text);
  unsigned major = 0, minor = 0;
  if (!libid || !ParseVersion(version, &major, &minor)) return nullptr;
  ITypeLib* lib = nullptr;
  if (FAILED(LoadRegTypeLib(*libid, static_cast<WORD>(major), static_cast<WORD>(minor), 0, &lib))) return nullptr;
  const InterfaceDesc* found = FindLoadedInterface(iid);
  // The module that holds the description stays loaded: an unloading of
  // unused servers must not take it from the proxies that use it.
  HMODULE holder = nullptr;
  // FROM_ADDRESS makes the call take `found` as an address inside the module instead of a name,
  // hence the cast. A pinned module stays until the process ends, so `holder` needs no
  // FreeLibrary.
  if (found != nullptr)
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(found), &holder);
  return found;
}

}  // namespace hv::idl
