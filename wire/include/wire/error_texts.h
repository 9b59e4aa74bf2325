// Where the texts of error codes come from, in the UI language.
//
//   client codes 0x8004xxxx      the client string of the low 16 bits
//                                (WMI codes 0x80041001-0x8004108A show the
//                                text of 0x80040530, 0x80041002 that of
//                                0x8004030C)
//   other facility-4 codes       the server message of the code (thirteen
//                                codes show another message's text), in
//                                the UI language or else any language;
//                                "Unknown error <low word>" when none
//   any other code               the system's message text
//
// Texts are looked up at each call; nothing is cached.
//
// Thread safety: all functions are reentrant; the UI language is set once
// at load, before other threads run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "oleauto.h"
#include "wintypes.h"

namespace repoclient {

// The module whose string and message tables hold the library's texts:
// the one this code is linked into.
HMODULE TextModule();

// The language of every error text and display word; 0 until set.
LANGID GetUiLanguage();
// Fixes the UI language: the module calls it once at load; tests call it
// to pick a language.
void SetUiLanguage(LANGID language);

// The client string `id` in the UI language, else in English; empty when
// neither has it.  The caller frees the result; null only when memory runs
// out.
BSTR LoadResourceStringForLanguage(UINT id);

class HVOException {
 public:
  // The text of `code` (see above), traced as "Error: <text>".  The caller
  // frees the result; an empty BSTR when there is no text.
  static BSTR GetErrorMessage(HRESULT code);
};

// The text of `code` as GetErrorMessage gives it.
std::wstring ErrorMessageText(HRESULT code);

// Splits the detail text the server sends with an error at every "|" that
// is not preceded by a backslash; "\|" inside a piece becomes "|".  An
// empty text gives no pieces.
std::vector<std::wstring> FormatErrorTemplate(std::wstring_view detail);

// Puts "[<code>] <text>" into the thread's error object, where <text> is
// the server message of `code` with "[1]", "[2]"... replaced by the pieces
// of `detail` (up to the first placeholder the text lacks).  False, with
// nothing set, when the code has no message text.  Callers then throw
// kHrDescriptionSet.
bool FormatServerErrorStrings(std::wstring_view detail, HRESULT code);

}  // namespace repoclient
