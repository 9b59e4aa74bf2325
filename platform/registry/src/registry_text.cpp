// One-call text access to registry values (hvregtext.h), over the Reg*
// functions.
#include "hvregtext.h"

namespace hv {
namespace {

// Closes a key handle at the end of a scope.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  // Not copyable, since two copies would close the same handle twice.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

}  // namespace

LSTATUS RegReadText(HKEY root, std::wstring_view path, const wchar_t* name, std::wstring* out) {
  // Cleared first, so a failure leaves *out empty.
  out->clear();
  Key key;
  std::wstring p(path);
  LSTATUS st = RegOpenKeyExW(root, p.c_str(), 0, KEY_QUERY_VALUE, key.out());
  if (st != ERROR_SUCCESS) return st;
  DWORD type = 0, size = 0;
  st = RegQueryValueExW(key.get(), name, nullptr, &type, nullptr, &size);
  if (st != ERROR_SUCCESS) return st;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  // One character more than the stored size. For "ab" stored with its terminator the buffer has 4
  // characters, the query fills 3, and dropping the trailing nulls leaves "ab"; text stored
  // without a terminator gives the same result.
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  DWORD cb = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  st = RegQueryValueExW(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &cb);
  if (st != ERROR_SUCCESS) return st;
  buf.resize(cb / sizeof(wchar_t));
  while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
  *out = std::move(buf);
  return ERROR_SUCCESS;
}

LSTATUS RegWriteText(HKEY root, std::wstring_view path, const wchar_t* name, std::wstring_view text) {
  Key key;
  std::wstring p(path);
  LSTATUS st = RegCreateKeyExW(root, p.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.out(), nullptr);
  if (st != ERROR_SUCCESS) return st;
  // A string_view need not end in a null; the copy does, and the size passed below includes it.
  std::wstring data(text);
  return RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
}

LSTATUS RegListSubkeys(HKEY root, std::wstring_view path, std::vector<std::wstring>* out) {
  out->clear();
  Key key;
  std::wstring p(path);
  LSTATUS st = RegOpenKeyExW(root, p.c_str(), 0, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, key.out());
  if (st != ERROR_SUCCESS) return st;
  DWORD count = 0, longest = 0;
  st = RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr);
  if (st != ERROR_SUCCESS) return st;
  // `longest` leaves out the terminator, hence the extra character.
  std::wstring name(longest + 1, L'\0');
  for (DWORD i = 0;; ++i) {
    // Set anew for each call, because RegEnumKeyExW overwrites it with the length of the name.
    DWORD len = static_cast<DWORD>(name.size());
    st = RegEnumKeyExW(key.get(), i, name.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (st == ERROR_MORE_DATA) {  // a key added since the count: grow and ask again
      name.assign(name.size() * 2 + 64, L'\0');
      // Undoes the loop's ++i so the same index is asked again. At index 0 the unsigned value
      // wraps around and ++i brings it back to 0.
      --i;
      continue;
    }
    if (st != ERROR_SUCCESS) return st;
    out->emplace_back(name.data(), len);
  }
}

}  // namespace hv
