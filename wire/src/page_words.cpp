/*
 * Counts "@" and alphanumerics as word characters, except superscript one to three and U+0192.
 */
#include "wire/page_words.h"

#include "hvwchar.h"

namespace repoclient {

bool IsPageWordCharacter(char32_t c) {
  if (c == U'@') return true;
  if (c == 0xB2 || c == 0xB3 || c == 0xB9 || c == 0x192) return false;
  return hv::IsWAlnum(static_cast<wint_t>(c));
}

}  // namespace repoclient
