/*
 * Splits subkey text into components and keeps each one twice, as given and folded, so that a
 * lookup need not fold it again. The two lists must grow in step, since one index serves both.
 */
#include "key_path.h"

#include <unicode/uchar.h>

#include "winerror.h"

namespace hv::reg {

std::wstring FoldName(std::wstring_view name) {
  std::wstring out(name);
  for (wchar_t& c : out) {
    if (c < 0x80) {
      if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - 32);
    } else if (static_cast<uint32_t>(c) <= 0x10FFFFu) {
      // The simple mapping gives one character for one, so the folded name keeps its length.
      UChar32 up = u_toupper(static_cast<UChar32>(c));
      c = static_cast<wchar_t>(up);
    }
  }
  return out;
}

void KeyPath::Push(std::wstring name) {
  folded.push_back(FoldName(name));
  names.push_back(std::move(name));
}

void KeyPath::Append(const KeyPath& more) {
  names.insert(names.end(), more.names.begin(), more.names.end());
  folded.insert(folded.end(), more.folded.begin(), more.folded.end());
}

DWORD ParseKeyPath(const wchar_t* text, KeyPath* out) {
  out->names.clear();
  out->folded.clear();
  if (text == nullptr || *text == L'\0') return ERROR_SUCCESS;
  std::wstring_view rest(text);
  if (rest.front() == L'\\') return ERROR_BAD_PATHNAME;
  // Just one separator goes: "a\\b\\" gives a and b, while "a\\\\" still leaves an empty last part
  // and fails below.
  if (rest.back() == L'\\') rest.remove_suffix(1);
  while (true) {
    size_t cut = rest.find(L'\\');
    std::wstring_view part = rest.substr(0, cut);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    out->Push(std::wstring(part));
    if (cut == std::wstring_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return ERROR_SUCCESS;
}

}  // namespace hv::reg
