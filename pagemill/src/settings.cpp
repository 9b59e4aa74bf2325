/*
 * Reads string values from the registry and turns them into settings with defaults. Profile values
 * pass through ReadProfileString, which asks ProfileValue for the user's root and then the
 * machine's; ReadProfileInt parses what it answers. Pagemill's own values come from a single key
 * through ReadPagemillSetting, on which GetCacheDirectory builds.
 */
#include "settings.h"

#include <cwctype>
#include <vector>

#include "winbase.h"
#include "winreg.h"

namespace pagemill {

namespace {

constexpr wchar_t kProfileKey[] = L"Software\\Halvorn\\Client\\Profile";
constexpr wchar_t kPagemillKey[] = L"SOFTWARE\\Halvorn\\Pagemill";

// A string value of an open key, whole; false when missing or not a string.
bool QueryString(HKEY key, const wchar_t* name, std::wstring* out) {
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS || type != REG_SZ) return false;
  // One character more than reported, since a registry string may be stored without its
  // terminating null. If the value outgrows this buffer between the two queries, the second one
  // fails and the value counts as missing.
  std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1, L'\0');
  DWORD size = DWORD(buf.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return false;
  }
  // The second query has set size to the bytes really read. Stored terminators are then dropped,
  // so that the length counts text only.
  size_t n = size / sizeof(wchar_t);
  while (n > 0 && buf[n - 1] == L'\0') --n;
  out->assign(buf.data(), n);
  return true;
}

// The profile value under one root, when it exists and fits.
bool ProfileValue(HKEY root, const wchar_t* subkey, const wchar_t* name, size_t capacity, std::wstring* out) {
  HKEY profile = nullptr, sub = nullptr;
  // RegCreateKeyExW opens the key or creates it when absent. Where it can do neither, this root
  // simply has no value.
  if (RegCreateKeyExW(root, kProfileKey, 0, nullptr, 0, KEY_READ, nullptr, &profile, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  bool found = false;
  if (RegCreateKeyExW(profile, subkey, 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr) == ERROR_SUCCESS) {
    std::wstring value;
    // The terminator needs room too: a capacity of 20 takes 19 characters. A longer value is
    // refused, not cut, so ReadProfileString moves on to the next root.
    found = QueryString(sub, name, &value) && value.size() + 1 <= capacity;
    if (found) *out = value;
    RegCloseKey(sub);
  }
  RegCloseKey(profile);
  return found;
}

}  // namespace

size_t ReadProfileString(const wchar_t* subkey, const wchar_t* name, const wchar_t* fallback, std::wstring* out,
                         size_t capacity) {
  out->clear();
  // Keeps capacity - 1 below from wrapping round.
  if (capacity == 0) return 0;
  if (!ProfileValue(HKEY_CURRENT_USER, subkey, name, capacity, out) &&
      !ProfileValue(HKEY_LOCAL_MACHINE, subkey, name, capacity, out)) {
    *out = fallback ? std::wstring(fallback) : std::wstring();
    if (out->size() > capacity - 1) out->resize(capacity - 1);
  }
  return out->size();
}

int ReadProfileInt(const wchar_t* subkey, const wchar_t* name, int fallback) {
  std::wstring text;
  if (ReadProfileString(subkey, name, L"", &text, 20) == 0) return fallback;
  size_t i = 0;
  while (i < text.size() && std::iswspace(wint_t(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
  long long v = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    v = v * 10 + (text[i] - L'0');
    // Held at the limit after each digit, so v cannot overflow: "3000000000" gives 2147483647 and
    // "-3000000000" gives -2147483647.
    if (v > 0x7FFFFFFFLL) v = 0x7FFFFFFFLL;
  }
  return int(negative ? -v : v);
}

std::wstring ReadPagemillSetting(const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kPagemillKey, 0, KEY_READ, &key) != ERROR_SUCCESS &&
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPagemillKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return std::wstring();
  }
  std::wstring value;
  if (!QueryString(key, name, &value)) value.clear();
  RegCloseKey(key);
  return value;
}

std::wstring GetCacheDirectory() {
  std::wstring folder = ReadPagemillSetting(L"CacheDirectory");
  if (folder.empty()) {
    wchar_t buf[MAX_PATH + 1] = {};
    DWORD n = GetTempPathW(MAX_PATH, buf);
    // GetTempPathW answers 0 on failure and the size it needs when the buffer is too small; in
    // neither case is buf used.
    folder.assign(buf, n > 0 && n < MAX_PATH ? n : 0);
    if (folder.empty()) folder = L"/tmp/";
  }
  if (folder.back() != L'/' && folder.back() != L'\\') folder += L'/';
  return folder;
}

int JpegQuality() { return ReadProfileInt(L"Settings", L"JPEGCompression", 90); }

}  // namespace pagemill
