/*
 * Converts choice lists between their text form and field records, and strings between the
 * thread's ANSI code page and BSTR. SplitChoiceText and JoinChoiceText are counterparts that both
 * use kDefaultMark to flag the default choice.
 */
#include "wire/package_format.h"

#include <algorithm>

#include "winnls.h"

namespace repoclient::package {

void SplitChoiceText(std::string_view text, BriefcaseFieldRecord& field) {
  text = text.substr(0, std::min(text.find('\0'), text.size()));
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    // A "\r\n" pair ends a piece at each of its characters, so the empty piece between them is
    // dropped here.
    if (piece.empty()) continue;
    if (piece.starts_with(kDefaultMark)) {
      piece.remove_prefix(kDefaultMark.size());
      if (!piece.empty()) field.defaultValue = piece;
    }
    field.choices.emplace_back(piece);
  }
}

std::string JoinChoiceText(const BriefcaseFieldRecord& field) {
  std::string text;
  // An empty default counts as already marked, so no mark is written for it.
  bool marked = field.defaultValue.empty();
  for (const std::string& choice : field.choices) {
    if (!marked && choice == field.defaultValue) {
      text += kDefaultMark;
      marked = true;
    }
    text += choice;
    text += "\r\n";
  }
  // A default that is not among the choices gets a marked line of its own, and SplitChoiceText
  // will then return it as a choice as well.
  if (!marked) {
    text += kDefaultMark;
    text += field.defaultValue;
    text += "\r\n";
  }
  return text;
}

// The caller owns the result and must free it. Empty text gives an empty BSTR and not null; a
// failed allocation throws E_OUTOFMEMORY.
BSTR AnsiToBstr(std::string_view text) {
  int n = text.empty() ? 0
                       : MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(n));
  if (result == nullptr) throw E_OUTOFMEMORY;
  if (n > 0) MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), result, n);
  return result;
}

std::string BstrToAnsi(BSTR text) {
  int length = static_cast<int>(SysStringLen(text));
  if (length == 0) return {};
  int n = WideCharToMultiByte(CP_THREAD_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<size_t>(std::max(n, 0)), '\0');
  if (n > 0) WideCharToMultiByte(CP_THREAD_ACP, 0, text, length, result.data(), n, nullptr, nullptr);
  return result;
}

}  // namespace repoclient::package
