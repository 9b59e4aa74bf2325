// The registry functions of winreg.h over hv::reg::Registry.
#include <algorithm>
#include <cstring>
#include <functional>

#include "mime_database.h"
#include "registry.h"
#include "winreg.h"

namespace hv::reg {
namespace {

LSTATUS Status(DWORD e) { return static_cast<LSTATUS>(e); }

// Copies a name into a caller's buffer of *cch characters (terminator
// included); *cch receives the length without terminator.
DWORD PutName(const std::wstring& name, LPWSTR buf, LPDWORD cch) {
  // The terminator needs room too: a name of 5 characters takes a *cch of at least 6. On
  // ERROR_MORE_DATA *cch keeps the caller's value.
  if (*cch <= name.size()) return ERROR_MORE_DATA;
  std::memcpy(buf, name.data(), name.size() * sizeof(wchar_t));
  buf[name.size()] = L'\0';
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Answers a value's type, size and data as RegQueryValueExW does.
DWORD PutData(const RegValue& v, LPDWORD type, LPBYTE data, LPDWORD cb) {
  DWORD size = static_cast<DWORD>(v.data.size());
  // Set before the size is tested, so the type is answered with ERROR_MORE_DATA as well.
  if (type) *type = v.type;
  // Without a buffer this is a size query and succeeds; cb may then be null too, for a caller that
  // only asks whether the value exists.
  if (data == nullptr) {
    if (cb) *cb = size;
    return ERROR_SUCCESS;
  }
  // cb is not null here: the exported functions turn away a data buffer that comes without a size.
  if (*cb < size) {
    *cb = size;
    return ERROR_MORE_DATA;
  }
  // An empty vector may have a null data pointer, which memcpy does not accept even for zero
  // bytes.
  if (size) std::memcpy(data, v.data.data(), size);
  *cb = size;
  return ERROR_SUCCESS;
}

// Answers a value's name and then its type, size and data as
// RegEnumValueW does: a name that does not fit still answers the size.
DWORD PutNameAndData(const RegValue& v, LPWSTR name, LPDWORD cch, LPDWORD type, LPBYTE data, LPDWORD cb) {
  // The name goes first. When it does not fit, the null data pointer makes PutData answer type and
  // size only, and the caller's data buffer stays untouched.
  if (DWORD e = PutName(v.name, name, cch)) {
    PutData(v, type, nullptr, cb);
    return e;
  }
  return PutData(v, type, data, cb);
}

// The one value of a MIME database key: "Content Type", the key's MIME
// type as REG_SZ.
RegValue MimeTypeValue(const std::wstring& mimeType) {
  RegValue v;
  v.name = L"Content Type";
  v.type = REG_SZ;
  const auto* bytes = reinterpret_cast<const uint8_t*>(mimeType.c_str());
  // The stored size counts the terminator: "application/pdf" has 15 characters and becomes 16 *
  // sizeof(wchar_t) bytes.
  v.data.assign(bytes, bytes + (mimeType.size() + 1) * sizeof(wchar_t));
  return v;
}

// The handle behind hkey when it has every right in `needed`.
DWORD Use(Registry& r, HKEY hkey, REGSAM needed, const Handle** h) {
  *h = r.Get(hkey);
  if (*h == nullptr) return ERROR_INVALID_HANDLE;
  // All bits of `needed` must be present. A `needed` of 0 asks only for a valid handle.
  return ((*h)->access & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Applies `change` to the handle's own key in the file that takes writes
// for it; `change` notes each step it makes at the key's path `full`.  A
// key gone from the file is ERROR_KEY_DELETED, except the root of a tree
// (for HKEY_CLASSES_ROOT, a Software\Classes not made yet), which `change`
// gets as null, or made first when `make_root`.
DWORD ChangeOwn(Registry& r, const Handle& h, bool make_root,
                const std::function<DWORD(RegKey* key, const KeyPath& full, Edits& edits)>& change) {
  HiveFile* file;
  KeyPath full;
  if (DWORD e = r.Target(h, KeyPath{}, &file, &full)) return e;
  // Judged by the handle's path, not by `full`, which for HKEY_CLASSES_ROOT is Software\Classes
  // and so not empty.
  bool is_root = h.path.empty();
  return file->Update([&](RegKey& root, Edits& edits) -> DWORD {
    // Target gives a path and no key, so the key is looked up in the tree that Update hands over.
    // For a kClasses key that is in neither file this is the machine tree, and the lookup fails.
    RegKey* key = root.Find(full);
    if (key == nullptr && !is_root) return ERROR_KEY_DELETED;
    if (key == nullptr && make_root) {
      bool made = false;
      key = &root.Make(full, &made);
      // Noted before the change's own edits, so the key's creation precedes whatever is set in it.
      if (made) edits.MadeKey(full);
    }
    return change(key, full, edits);
  });
}

// The key of the handle itself, for calls that read it.
DWORD FindOwn(Registry& r, const Handle& h, Found* f) {
  // Find reports a missing key as success with a null key. For a handle's own key that means it
  // was deleted after the handle was opened, for instance through another handle.
  if (DWORD e = r.Find(h, KeyPath{}, f)) return e;
  return f->key ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// RegOpenKeyExW, and RegCreateKeyExW when `create`.
DWORD OpenKey(Registry& r, HKEY hkey, LPCWSTR subkey, REGSAM sam, bool create, PHKEY out, LPDWORD disposition) {
  KeyPath sub;
  if (DWORD e = ParseKeyPath(subkey, &sub)) return e;
  const Handle* h;
  // No right on the parent is needed to open a key. KEY_CREATE_SUB_KEY is tested further down,
  // once the key is known to be missing, so creating a key that exists works through a read-only
  // handle.
  if (DWORD e = Use(r, hkey, 0, &h)) return e;
  DWORD how = REG_OPENED_EXISTING_KEY;
  // A predefined key opened without a subkey is answered as itself: no table entry is made and
  // `sam` is not recorded.
  if (sub.empty() && Registry::IsPredefined(hkey)) {
    *out = hkey;
  } else {
    Found f;
    if (DWORD e = r.Find(*h, sub, &f)) return e;
    if (f.key == nullptr) {
      // Tells a missing subkey from a parent that is itself gone. The latter answers
      // ERROR_KEY_DELETED, also when creating, so a stale handle cannot bring its deleted key
      // back.
      Found own;
      if (DWORD e = FindOwn(r, *h, &own)) return e;
      if (!create) return ERROR_FILE_NOT_FOUND;
      if ((h->access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
      HiveFile* file;
      KeyPath full;
      if (DWORD e = r.Target(*h, sub, &file, &full)) return e;
      // The depth is counted from the file's root: under HKEY_CLASSES_ROOT, Software and Classes
      // use up two of the levels.
      if (full.size() > kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
      DWORD e = file->Update([&](RegKey& root, Edits& edits) {
        bool made = false;
        root.Make(full, &made);
        // `how` follows what Make reports, not the failed lookup above; a key that turns out to
        // exist counts as opened and leaves no edit.
        if (made) {
          how = REG_CREATED_NEW_KEY;
          edits.MadeKey(full);
        }
        return DWORD(ERROR_SUCCESS);
      });
      if (e) return e;
    }
    // The handle keeps the path within its own tree, not `full`: HKEY_CLASSES_ROOT\.pdf is stored
    // as kClasses with ".pdf". Find and Target add Software\Classes on each use, so storing `full`
    // would add it twice.
    Handle opened{h->tree, h->path, sam};
    opened.path.Append(sub);
    *out = r.Open(std::move(opened));
  }
  if (disposition) *disposition = how;
  return ERROR_SUCCESS;
}

// The key of an open handle that has the rights `needed`, for reading.
DWORD ReadOwn(Registry& r, HKEY hkey, REGSAM needed, Found* f) {
  const Handle* h;
  if (DWORD e = Use(r, hkey, needed, &h)) return e;
  return FindOwn(r, *h, f);
}

// Deletes the key at h's path plus sub (with its subtree when `tree`).
DWORD DeleteKey(Registry& r, const Handle& h, const KeyPath& sub, bool tree) {
  if (h.path.empty() && sub.empty()) return ERROR_ACCESS_DENIED;  // a predefined key
  Found own;
  // A stale handle answers ERROR_KEY_DELETED here, before the subkey is looked for.
  if (DWORD e = FindOwn(r, h, &own)) return e;
  HiveFile* file;
  KeyPath full;
  // One file is changed. If a kClasses key exists in both, the per-user copy goes and the
  // machine's copy shows through afterwards.
  if (DWORD e = r.Target(h, sub, &file, &full)) return e;
  return file->Update([&](RegKey& root, Edits& edits) -> DWORD {
    // Splits the path into parent and last name: Software\Classes\.pdf becomes Software\Classes
    // and ".pdf". The test at the top ensures that `full` has a last part, and both lists are
    // shortened together to stay in step.
    KeyPath parent_path = full;
    std::wstring folded = std::move(parent_path.folded.back());
    parent_path.folded.pop_back();
    parent_path.names.pop_back();
    RegKey* parent = root.Find(parent_path);
    RegKey* key = parent ? parent->FindChild(folded) : nullptr;
    if (key == nullptr) return ERROR_FILE_NOT_FOUND;
    // Looks at the subkeys in the file being changed, not at the merged view.
    if (!tree && !key->subkeys.empty()) return ERROR_ACCESS_DENIED;
    parent->subkeys.erase(folded);
    edits.RemovedKey(full);
    return ERROR_SUCCESS;
  });
}

}  // namespace
}  // namespace hv::reg

using hv::reg::Found;
using hv::reg::Handle;
using hv::reg::HiveFile;
using hv::reg::KeyPath;
using hv::reg::RegKey;
using hv::reg::Registry;
using hv::reg::RegValue;

extern "C" {

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  // The database is asked after Run has returned, so the registry's lock is not held while it is
  // read.
  LSTATUS status = hv::reg::Status(Registry::Run([&](Registry& r) {
    return hv::reg::OpenKey(r, hKey, lpSubKey, samDesired, false, phkResult, nullptr);
  }));
  // An extension nobody registered: the system's MIME database answers
  // for it (read-only).
  if (status == ERROR_FILE_NOT_FOUND && hKey == HKEY_CLASSES_ROOT && (samDesired & ~(KEY_READ | KEY_WOW64_64KEY | KEY_WOW64_32KEY)) == 0) {
    // Reached for read rights only. A request that includes a write right keeps its
    // ERROR_FILE_NOT_FOUND.
    if (HKEY mime = hv::reg::OpenMimeKey(lpSubKey)) {
      *phkResult = mime;
      return ERROR_SUCCESS;
    }
  }
  return status;
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes,
                               PHKEY phkResult, LPDWORD lpdwDisposition) {
  // Stays 0 on failure; OpenKey sets it as its last step on success.
  if (lpdwDisposition) *lpdwDisposition = 0;
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
  return hv::reg::Status(Registry::Run([&](Registry& r) {
    return hv::reg::OpenKey(r, hKey, lpSubKey, samDesired, true, phkResult, lpdwDisposition);
  }));
}

// Any valid handle will do, whatever its rights. The whole file behind its tree is flushed, not
// just the one key.
LSTATUS WINAPI RegFlushKey(HKEY hKey) {
  return hv::reg::Status(Registry::Run([&](Registry& r) -> DWORD {
    const Handle* h;
    if (DWORD e = hv::reg::Use(r, hKey, 0, &h)) return e;
    return r.Flush(h->tree);
  }));
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  // Database handles live in their own table, so they are tried first; Registry would not know
  // them.
  if (hv::reg::CloseMimeKey(hKey)) return ERROR_SUCCESS;
  return hv::reg::Status(Registry::Run([&](Registry& r) -> DWORD {
    // Closing a predefined key succeeds and changes nothing, so callers may close whatever
    // RegOpenKeyExW gave them.
    if (Registry::IsPredefined(hKey) || r.Close(hKey)) return ERROR_SUCCESS;
    return ERROR_INVALID_HANDLE;
  }));
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
  // Preset so that a failed call leaves REG_NONE rather than the caller's old content.
  if (lpType) *lpType = REG_NONE;
  if (lpData && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  std::wstring mimeType;
  if (hv::reg::MimeKeyType(hKey, &mimeType)) {
    RegValue v = hv::reg::MimeTypeValue(mimeType);
    // Both names are folded, as in the lookup for ordinary keys. A null name means the unnamed
    // default value, which a database key does not have.
    if (hv::reg::FoldName(lpValueName ? lpValueName : L"") != hv::reg::FoldName(v.name)) return ERROR_FILE_NOT_FOUND;
    return hv::reg::Status(hv::reg::PutData(v, lpType, lpData, lpcbData));
  }
  return hv::reg::Status(Registry::Run([&](Registry& r) -> DWORD {
    Found f;
    if (DWORD e = hv::reg::ReadOwn(r, hKey, KEY_QUERY_VALUE, &f)) return e;
    const RegValue* v = f.key->FindValue(hv::reg::FoldName(lpValueName ? lpValueName : L""));
    if (v == nullptr) return ERROR_FILE_NOT_FOUND;
    return hv::reg::PutData(*v, lpType, lpData, lpcbData);
  }));
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                              DWORD cbData) {
  // Null data with a size of 0 is accepted and stores an empty value.
  if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
  return hv::reg::Status(Registry::Run([&](Registry& r) -> DWORD {
    const Handle* h;
    if (DWORD e = hv::reg::Use(r, hKey, KEY_SET_VALUE, &h)) return e;
    std::wstring name = lpValueName ? lpValueName : L"";
    std::wstring folded = hv::reg::FoldName(name);
    std::vector<BYTE> data(lpData, lpData + cbData);
    // With make_root set, `key` is not null in the callback: a missing root is made and any other
    // missing key has already failed.
    return hv::reg::ChangeOwn(r, *h, true, [&](RegKey* key, const KeyPath& full, hv::reg::Edits& edits) -> DWORD {
      const RegValue* old = key->FindValue(folded);
      if (old && old->type == dwType && old->data == data) return ERROR_SUCCESS;  // nothing to write
      key->SetValue(name, dwType, std::move(data));
      // `data` has been moved from by now, so the edit takes the value as the tree holds it.
      edits.SetValue(full, *key->FindValue(folded));
      return ERROR_SUCCESS;
    });
  }));
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
  return hv::reg::Status(Registry::Run([&](Registry& r) -> DWORD {
    KeyPath sub;
    if (DWORD e = hv::reg::ParseKeyPath(lpSubKey, &sub)) return e;
    const Handle* h;
    // The handle's own rights do not matter for deleting. An empty subkey path names the handle's
    // own key, which DeleteKey refuses for a predefined one.
    if (DWORD e = hv::reg::Use(r, hKey, 0, &h)) return e;
    return hv::reg::DeleteKey(r, *h, sub, false);
  }));
}

LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved) {
  return RegDeleteKeyW(hKey, lpSubKey);
}

LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  return hv::reg::Status(Registry::Run([&](Registry& r) -> DWORD {
    KeyPath sub;
    if (DWORD e = hv::reg::ParseKeyPath(lpSubKey, &sub)) return e;
    const Handle* h;
    // Without a subkey hKey's own key is emptied (and stays), which needs
    // these rights on it.
    REGSAM needed = lpSubKey ? 0 : DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;
    if (DWORD e = hv::reg::Use(r, hKey, needed, &h)) return e;
    if (lpSubKey != nullptr) return hv::reg::DeleteKey(r, *h, sub, true);
    return hv::reg::ChangeOwn(r, *h, false, [&](RegKey* key, const KeyPath& full, hv::reg::Edits& edits) -> DWORD {
      if (key == nullptr) return ERROR_SUCCESS;
      // An already empty key is left alone, so no edit is noted for it.
      if (key->values().empty() && key->subkeys.empty()) return ERROR_SUCCESS;
      key->ClearValues();
      key->subkeys.clear();
      // One edit stands for the loss of all values and subkeys together.
      edits.EmptiedKey(full);
      return ERROR_SUCCESS;
    });
  }));
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  return hv::reg::Status(Registry::Run([&](Registry& r) -> DWORD {
    const Handle* h;
    if (DWORD e = hv::reg::Use(r, hKey, KEY_SET_VALUE, &h)) return e;
    std::wstring folded = hv::reg::FoldName(lpValueName ? lpValueName : L"");
    return hv::reg::ChangeOwn(r, *h, false, [&](RegKey* key, const KeyPath& full, hv::reg::Edits& edits) -> DWORD {
      // A root not made yet has no values, so it answers the same as a missing value.
      if (key == nullptr || !key->DeleteValue(folded)) return ERROR_FILE_NOT_FOUND;
      edits.DeletedValue(full, lpValueName ? lpValueName : L"");
      return ERROR_SUCCESS;
    });
  }));
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{};
  if (lpName == nullptr || lpcchName == nullptr) return ERROR_INVALID_PARAMETER;
  return hv::reg::Status(Registry::Run([&](Registry& r) -> DWORD {
    Found f;
    if (DWORD e = hv::reg::ReadOwn(r, hKey, KEY_ENUMERATE_SUB_KEYS, &f)) return e;
    const RegKey* at = nullptr;
    DWORD i = 0;
    // The index counts positions in the merged order. The visitor returns true to go on and false
    // to stop: for dwIndex 2 it passes two keys and stops at the third.
    Registry::ForEachSubkey(f, [&](const RegKey& k) {
      if (i++ != dwIndex) return true;
      at = &k;
      return false;
    });
    if (at == nullptr) return ERROR_NO_MORE_ITEMS;
    if (DWORD e = hv::reg::PutName(at->name, lpName, lpcchName)) return e;
    // No key class is kept, so the class is answered as an empty string.
    if (lpClass && lpcchClass && *lpcchClass > 0) lpClass[0] = L'\0';
    if (lpcchClass) *lpcchClass = 0;
    return ERROR_SUCCESS;
  }));
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpType) *lpType = REG_NONE;
  if (lpValueName == nullptr || lpcchValueName == nullptr) return ERROR_INVALID_PARAMETER;
  if (lpData && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  std::wstring mimeType;
  if (hv::reg::MimeKeyType(hKey, &mimeType)) {
    // The key's one value is index 0; lpValueName is the caller's buffer
    // for the name, not a name to look for.
    if (dwIndex != 0) return ERROR_NO_MORE_ITEMS;
    return hv::reg::Status(hv::reg::PutNameAndData(hv::reg::MimeTypeValue(mimeType), lpValueName, lpcchValueName,
                                                   lpType, lpData, lpcbData));
  }
  return hv::reg::Status(Registry::Run([&](Registry& r) -> DWORD {
    Found f;
    if (DWORD e = hv::reg::ReadOwn(r, hKey, KEY_QUERY_VALUE, &f)) return e;
    // Values come from the one key the view resolves to. When a kClasses key exists in both trees,
    // the per-user key's values hide the machine's, while subkeys are merged.
    if (dwIndex >= f.key->values().size()) return ERROR_NO_MORE_ITEMS;
    return hv::reg::PutNameAndData(f.key->values()[dwIndex], lpValueName, lpcchValueName, lpType, lpData, lpcbData);
  }));
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
  // Cleared before anything can fail. The class and security descriptor sizes get no other value
  // later and stay 0.
  for (LPDWORD out : {lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen, lpcValues, lpcbMaxValueNameLen,
                      lpcbMaxValueLen, lpcbSecurityDescriptor})
    if (out) *out = 0;
  if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{};
  if (lpClass && lpcchClass && *lpcchClass > 0) lpClass[0] = L'\0';
  if (lpcchClass) *lpcchClass = 0;
  return hv::reg::Status(Registry::Run([&](Registry& r) -> DWORD {
    Found f;
    if (DWORD e = hv::reg::ReadOwn(r, hKey, KEY_QUERY_VALUE, &f)) return e;
    DWORD subkeys = 0, max_subkey = 0, max_name = 0, max_data = 0;
    // Counts the merged view: a subkey present in both trees counts once, which matches what
    // RegEnumKeyExW enumerates.
    Registry::ForEachSubkey(f, [&](const RegKey& k) {
      ++subkeys;
      // Name lengths are in characters without the terminator, data sizes in bytes. If "shell" is
      // the longest subkey this is 5, and the buffer for RegEnumKeyExW needs 6.
      max_subkey = std::max(max_subkey, DWORD(k.name.size()));
      return true;
    });
    for (const RegValue& v : f.key->values()) {
      max_name = std::max(max_name, DWORD(v.name.size()));
      max_data = std::max(max_data, DWORD(v.data.size()));
    }
    if (lpcSubKeys) *lpcSubKeys = subkeys;
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = max_subkey;
    if (lpcValues) *lpcValues = DWORD(f.key->values().size());
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = max_name;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = max_data;
    return ERROR_SUCCESS;
  }));
}

}  // extern "C"
