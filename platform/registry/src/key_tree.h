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
  std::vector<RegValue> values;
  std::map<std::wstring, std::unique_ptr<RegKey>> subkeys;  // by folded name

  const RegValue* FindValue(std::wstring_view folded) const;
  // Replaces the data of an existing value (it keeps its name and place)
  // or appends a new one.
  void SetValue(std::wstring_view name, DWORD type, std::vector<BYTE> data);
  // False when there was no such value.
  bool DeleteValue(std::wstring_view folded);

  RegKey* FindChild(const std::wstring& folded) const;
  // The child of that name, created when missing (*created tells which).
  RegKey& Child(const std::wstring& name, const std::wstring& folded, bool* created = nullptr);

  // The key at path[from..] below this one, or null.
  RegKey* Find(const KeyPath& path, size_t from = 0);
  // The key at path below this one, created with any missing keys on the way.
  RegKey& Make(const KeyPath& path, bool* created);
};

}  // namespace hv::reg
