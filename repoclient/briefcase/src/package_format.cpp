/*
 * Converts a choice field between its text form, one choice per line with a mark before the
 * default, and the record's choices and defaultValue.
 */
#include "briefcase/package_format.h"

#include <algorithm>

namespace repoclient::package {

void SplitChoiceText(std::string_view text, BriefcaseFieldRecord& field) {
  text = text.substr(0, std::min(text.find('\0'), text.size()));
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    // For the last piece end is the text's size, so start passes it and the loop stops. The gap
    // between \r and \n gives an empty piece, skipped below.
    start = end + 1;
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
  bool marked = field.defaultValue.empty();
  for (const std::string& choice : field.choices) {
    if (!marked && choice == field.defaultValue) {
      text += kDefaultMark;
      marked = true;
    }
    text += choice;
    text += "\r\n";
  }
  // A default equal to none of the choices gets a marked line of its own at the end, so
  // SplitChoiceText reads it back as a choice too.
  if (!marked) {
    text += kDefaultMark;
    text += field.defaultValue;
    text += "\r\n";
  }
  return text;
}

}  // namespace repoclient::package
