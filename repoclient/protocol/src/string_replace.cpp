/*
 * Replaces a text inside a wide string in place, either exactly or without regard to ASCII letter
 * case. The second form steps through the string with FindNoCase, and an empty search text changes
 * nothing in both.
 */
#include "protocol/string_replace.h"

namespace repoclient {
namespace {

constexpr wchar_t FoldAscii(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; }

}  // namespace

void ReplaceAll(std::wstring& text, std::wstring_view find, std::wstring_view replacement) {
  if (find.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(find, pos)) != std::wstring::npos) {
    text.replace(pos, find.size(), replacement);
    // Searching goes on behind the inserted text, so a replacement that contains the searched text
    // still ends: "a" to "aa" turns "aba" into "aabaa".
    pos += replacement.size();
  }
}

size_t FindNoCase(const std::wstring& text, const wchar_t* needle, size_t needleLength, size_t start) {
  if (needleLength == 0) return start <= text.size() ? start : std::wstring::npos;
  // start is compared first, so the unsigned subtraction after it cannot wrap.
  if (start >= text.size() || needleLength > text.size() - start) return std::wstring::npos;
  wchar_t first = FoldAscii(needle[0]);
  for (size_t i = start; i + needleLength <= text.size(); ++i) {
    if (FoldAscii(text[i]) != first) continue;
    size_t k = 1;
    while (k < needleLength && FoldAscii(text[i + k]) == FoldAscii(needle[k])) ++k;
    if (k == needleLength) return i;
  }
  return std::wstring::npos;
}

void ReplaceAllNoCase(std::wstring& text, std::wstring_view find, std::wstring_view replacement) {
  if (find.empty()) return;
  size_t pos = 0;
  while ((pos = FindNoCase(text, find.data(), find.size(), pos)) != std::wstring::npos) {
    text.replace(pos, find.size(), replacement);
    pos += replacement.size();
  }
}

}  // namespace repoclient
