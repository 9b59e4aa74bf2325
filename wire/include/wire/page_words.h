// The words of a page text: the runs of word characters, an @, a letter or
// a digit (Unicode's Alphabetic property or any number), the superscript
// digits U+00B2 U+00B3 U+00B9 and U+0192 aside.  A page's word locations
// pair record i with word i of this rule, so the client's text object and
// the engine's search hits count words alike.
//
// Thread safety: pure.
#pragma once

namespace repoclient {

bool IsPageWordCharacter(char32_t c);

}  // namespace repoclient
