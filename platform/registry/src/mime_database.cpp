/*
 * Serves the extensions listed in /etc/mime.types as small keys that can be opened, read for their
 * MIME type and closed. The extension table is built at first use and then only read, so it needs
 * no lock. The map of open keys is shared and changes, so the functions touch it under TableLock.
 */
#include "mime_database.h"

#include <cwctype>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace hv::reg {
namespace {

std::wstring Lower(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return out;
}

// extension (lower case, without the dot) -> MIME type; the first line
// that names an extension wins.
const std::map<std::wstring, std::wstring>& Database() {
  // Initialization runs once, even with concurrent callers. If the file cannot be opened, the
  // table stays empty and every open returns null.
  static const std::map<std::wstring, std::wstring> table = [] {
    std::map<std::wstring, std::wstring> t;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      size_t hash = line.find('#');
      // A line left blank by this yields no type and is skipped.
      if (hash != std::string::npos) line.resize(hash);
      std::istringstream words(line);
      std::string type, extension;
      if (!(words >> type)) continue;
      std::wstring wideType(type.begin(), type.end());
      while (words >> extension) t.emplace(Lower(std::wstring(extension.begin(), extension.end())), wideType);
    }
    return t;
  }();
  return table;
}

struct MimeKey {
  std::wstring type;
};

std::mutex& TableLock() {
  static std::mutex lock;
  return lock;
}

std::map<HKEY, std::unique_ptr<MimeKey>>& OpenKeys() {
  static std::map<HKEY, std::unique_ptr<MimeKey>> keys;
  return keys;
}

}  // namespace

HKEY OpenMimeKey(const wchar_t* subKey) {
  if (subKey == nullptr || subKey[0] != L'.' || subKey[1] == L'\0') return nullptr;
  std::wstring_view name(subKey + 1);
  // A second dot is refused too, so ".tar.gz" never matches.
  if (name.find_first_of(L"\\/.") != std::wstring_view::npos) return nullptr;
  // Only the plain ASCII extensions the database can name.
  for (wchar_t c : name)
    if (c > 0x7E || c <= 0x20) return nullptr;
  const auto& table = Database();
  auto it = table.find(Lower(name));
  if (it == table.end()) return nullptr;
  auto key = std::make_unique<MimeKey>(MimeKey{it->second});
  // The handle is the object's heap address, which stays the same when the pointer moves into the
  // map.
  HKEY handle = reinterpret_cast<HKEY>(key.get());
  std::lock_guard hold(TableLock());
  OpenKeys().emplace(handle, std::move(key));
  return handle;
}

bool MimeKeyType(HKEY hkey, std::wstring* type) {
  std::lock_guard hold(TableLock());
  auto it = OpenKeys().find(hkey);
  if (it == OpenKeys().end()) return false;
  // Copied under the lock, because another thread could close the key and free the string.
  if (type != nullptr) *type = it->second->type;
  return true;
}

bool CloseMimeKey(HKEY hkey) {
  std::lock_guard hold(TableLock());
  // Erasing the entry also destroys the key; a handle not in the map gives false.
  return OpenKeys().erase(hkey) != 0;
}

}  // namespace hv::reg
