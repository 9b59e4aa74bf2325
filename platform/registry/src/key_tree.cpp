/*
 * Finds, creates and changes the keys and values of one tree, matching by folded name. Find and
 * Make walk a path one component at a time through FindChild and Child. A change to a key's values
 * drops its cached text, while adding a subkey leaves the parent's text valid.
 */
#include "key_tree.h"

#include <algorithm>

namespace hv::reg {

const RegValue* RegKey::FindValue(std::wstring_view folded) const {
  for (const RegValue& v : values_)
    if (v.folded == folded) return &v;
  return nullptr;
}

void RegKey::SetValue(std::wstring_view value_name, DWORD type, std::vector<BYTE> data) {
  file_text.clear();
  std::wstring folded = FoldName(value_name);
  for (RegValue& v : values_) {
    if (v.folded == folded) {
      v.type = type;
      v.data = std::move(data);
      return;
    }
  }
  values_.push_back(RegValue{std::wstring(value_name), std::move(folded), type, std::move(data)});
}

bool RegKey::DeleteValue(std::wstring_view folded) {
  auto it = std::find_if(values_.begin(), values_.end(), [&](const RegValue& v) { return v.folded == folded; });
  if (it == values_.end()) return false;
  values_.erase(it);
  file_text.clear();
  return true;
}

void RegKey::ClearValues() {
  values_.clear();
  file_text.clear();
}

RegKey* RegKey::FindChild(const std::wstring& folded) const {
  auto it = subkeys.find(folded);
  return it == subkeys.end() ? nullptr : it->second.get();
}

RegKey& RegKey::Child(const std::wstring& child_name, const std::wstring& folded, bool* created) {
  // One search both finds and inserts. A new entry holds a null pointer until it is filled just
  // below; an existing child keeps its first spelling.
  auto [it, inserted] = subkeys.try_emplace(folded);
  if (inserted) {
    it->second = std::make_unique<RegKey>();
    it->second->name = child_name;
  }
  if (created) *created = inserted;
  return *it->second;
}

RegKey* RegKey::Find(const KeyPath& path, size_t from) {
  RegKey* k = this;
  // A missing component makes k null and ends the walk. With from equal to the path's size, the
  // result is this key.
  for (size_t i = from; i < path.size() && k; ++i) k = k->FindChild(path.folded[i]);
  return k;
}

RegKey& RegKey::Make(const KeyPath& path, bool* created) {
  RegKey* k = this;
  bool any = false;
  for (size_t i = 0; i < path.size(); ++i) {
    bool made = false;
    k = &k->Child(path.names[i], path.folded[i], &made);
    // True once one key on the path was new: with "a" present, making "a\\b" reports true.
    any = any || made;
  }
  if (created) *created = any;
  return *k;
}

}  // namespace hv::reg
