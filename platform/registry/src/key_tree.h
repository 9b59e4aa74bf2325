// The in-memory tree of one registry file: keys with their values and
// subkeys.
//
// Subkeys are kept by folded name, so they enumerate in the order Windows
// gives (names compared without regard to case); values keep the order in
// which they were first set.
//
// Thread safety: none; the registry guards each tree with its lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "key_path.h"
#include "wintypes.h"

namespace hv::reg {

struct RegValue {
  std::wstring name;    // as first set
  std::wstring folded;  // FoldName(name)
  DWORD type = 0;
  std::vector<BYTE> data;
};

struct RegKey {
  std::wstring name;  // as created; empty for the root of a tree
  std::map<std::wstring, std::unique_ptr<RegKey>> subkeys;  // by folded name

  const std::vector<RegValue>& values() const { return values_; }
  const RegValue* FindValue(std::wstring_view folded) const;
  // Replaces the data of an existing value (it keeps its name and place)
  // or appends a new one.
  void SetValue(std::wstring_view name, DWORD type, std::vector<BYTE> data);
  // False when there was no such value.
  bool DeleteValue(std::wstring_view folded);
  void ClearValues();

  RegKey* FindChild(const std::wstring& folded) const;
  // The child of that name, created when missing (*created tells which).
  RegKey& Child(const std::wstring& name, const std::wstring& folded, bool* created = nullptr);

  // The key at path[from..] below this one, or null.
  RegKey* Find(const KeyPath& path, size_t from = 0);
  // The key at path below this one, created with any missing keys on the way.
  RegKey& Make(const KeyPath& path, bool* created);

  // The key's own lines in the file (its key line and value lines), kept
  // by the writer between writes so that a write formats only the keys
  // whose values changed; empty until formatted, cleared by every change of
  // the values.  Key lines depend on the names on the key's path, which
  // never change once the keys exist.
  mutable std::string file_text;

 private:
  std::vector<RegValue> values_;
};

}  // namespace hv::reg
