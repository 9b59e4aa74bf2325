// Key paths of the registry: splitting "a\\b\\c" into components and the
// case rule by which names compare.
//
// Thread safety: reentrant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wintypes.h"

namespace hv::reg {

// Folds a key or value name for comparison: every character to its simple
// upper-case form, as Windows compares registry names.  Names compare
// equal when their folded forms are equal, and sort by their folded forms.
std::wstring FoldName(std::wstring_view name);

// The deepest a key may sit below the root of its tree, as on Windows.
// Besides matching Windows it bounds the recursion over a tree that a file
// describes.
constexpr size_t kMaxKeyDepth = 512;

// A path below some key: components as given and their folded forms.
struct KeyPath {
  std::vector<std::wstring> names;
  std::vector<std::wstring> folded;

  size_t size() const { return names.size(); }
  bool empty() const { return names.empty(); }
  void Push(std::wstring name);
  void Append(const KeyPath& more);
};

// Splits a caller's subkey text (null reads as empty) into *out.
// ERROR_BAD_PATHNAME for a path beginning with "\\" or with an empty
// component inside; one trailing "\\" is ignored.
DWORD ParseKeyPath(const wchar_t* text, KeyPath* out);

}  // namespace hv::reg
