// Small helpers shared by the registry tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "windows.h"

namespace hv::reg_test {

// An open key closed at the end of the scope.
class Key {
 public:
  Key() = default;
  explicit Key(HKEY h) : h_(h) {}
  ~Key() { Reset(); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return h_; }
  HKEY* out() {
    Reset();
    return &h_;
  }
  HKEY release() {
    HKEY h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset() {
    if (h_) RegCloseKey(h_);
    h_ = nullptr;
  }

 private:
  HKEY h_ = nullptr;
};

inline std::vector<BYTE> Bytes(const void* p, size_t n) {
  const BYTE* b = static_cast<const BYTE*>(p);
  return std::vector<BYTE>(b, b + n);
}

// String data as RegSetValueExW wants it: the text and its terminator.
inline std::vector<BYTE> SzBytes(const std::wstring& text) {
  return Bytes(text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

inline LSTATUS Create(HKEY parent, const wchar_t* path, Key* key, REGSAM sam = KEY_ALL_ACCESS,
                      DWORD* disposition = nullptr) {
  return RegCreateKeyExW(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, key->out(),
                         disposition);
}

inline LSTATUS Open(HKEY parent, const wchar_t* path, Key* key, REGSAM sam = KEY_READ) {
  return RegOpenKeyExW(parent, path, 0, sam, key->out());
}

inline LSTATUS SetSz(HKEY key, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
  std::vector<BYTE> data = SzBytes(text);
  return RegSetValueExW(key, name, 0, type, data.data(), DWORD(data.size()));
}

inline LSTATUS SetDword(HKEY key, const wchar_t* name, DWORD v) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// Reads a value whole: type and bytes.
inline LSTATUS Get(HKEY key, const wchar_t* name, DWORD* type, std::vector<BYTE>* data) {
  DWORD size = 0;
  LSTATUS e = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
  if (e != ERROR_SUCCESS) return e;
  data->assign(size, 0);
  return RegQueryValueExW(key, name, nullptr, type, data->data(), &size);
}

// A REG_SZ/REG_EXPAND_SZ value as text (terminator dropped), or "<error N>".
inline std::wstring GetText(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  std::vector<BYTE> data;
  if (LSTATUS e = Get(key, name, &type, &data)) return L"<error " + std::to_wstring(e) + L">";
  std::wstring text(data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
  if (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

// A REG_DWORD value, or ~0u when it cannot be read as one.
inline DWORD GetDword(HKEY key, const wchar_t* name) {
  DWORD type = 0, v = 0, size = sizeof v;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) || type != REG_DWORD ||
      size != sizeof v)
    return ~0u;
  return v;
}

// The names that RegEnumKeyExW or RegEnumValueW (through `enumerate`)
// gives, in enumeration order.
template <class Enumerate>
std::vector<std::wstring> EnumNames(Enumerate enumerate) {
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    wchar_t buf[300];
    DWORD cch = 300;
    LSTATUS e = enumerate(i, buf, &cch);
    if (e == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(e, ERROR_SUCCESS);
    if (e != ERROR_SUCCESS) break;
    names.emplace_back(buf, cch);
  }
  return names;
}

inline std::vector<std::wstring> SubkeyNames(HKEY key) {
  return EnumNames([key](DWORD i, wchar_t* buf, DWORD* cch) {
    return RegEnumKeyExW(key, i, buf, cch, nullptr, nullptr, nullptr, nullptr);
  });
}

inline std::vector<std::wstring> ValueNames(HKEY key) {
  return EnumNames([key](DWORD i, wchar_t* buf, DWORD* cch) {
    return RegEnumValueW(key, i, buf, cch, nullptr, nullptr, nullptr, nullptr);
  });
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the registry drop what it holds in memory and read its files again
// on the next call, as a new process would: it briefly points the registry
// at an empty root.
inline void ForgetCache() {
  std::string root = std::getenv("HV_REGISTRY_ROOT");
  hv::test::TempDir elsewhere("hv-registry-other");
  ::setenv("HV_REGISTRY_ROOT", elsewhere.path().c_str(), 1);
  Key k;
  RegOpenKeyExW(HKEY_CURRENT_USER, L"x", 0, KEY_READ, k.out());
  ::setenv("HV_REGISTRY_ROOT", root.c_str(), 1);
}

}  // namespace hv::reg_test
