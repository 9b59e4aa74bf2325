/*
 * Converts separators in path texts and checks single entry names before they are used.
 * SwapPathSeparators exchanges both kinds of slash in one pass, so applying it twice restores the
 * text. ValidateEntryName works alone and returns a code instead of throwing. TestICU is a
 * separate probe that ICU's name conversion works.
 */
#include "protocol/path_names.h"

#include <unicode/uidna.h>

#include <cwchar>

#include "protocol/error_codes.h"
#include "protocol/text_convert.h"

namespace repoclient {

std::wstring SwapPathSeparators(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) {
    if (c == L'/')
      c = L'\\';
    else if (c == L'\\')
      c = L'/';
  }
  return out;
}

std::wstring SwapPathSeparators(const wchar_t* text) {
  return text == nullptr ? std::wstring() : SwapPathSeparators(std::wstring_view(text));
}

HRESULT ValidateEntryName(const wchar_t* name) {
  if (name == nullptr || name[0] == 0) return kHrServerInvalidObjectName;
  std::wstring_view text(name);
  for (wchar_t c : text) {
    auto u = static_cast<uint32_t>(c);
    if (c == L'\\' || u < 0x20 || (u >= 0x7F && u <= 0x9F)) return kHrServerInvalidObjectName;
  }
  // Characters are checked first, so an overlong name containing a backslash is reported as
  // invalid, not as out of range.
  if (Utf16Length(text) > 255) return kHrServerOutOfRange;
  if (text == L"." || text == L".." || text.back() == L' ') return kHrServerInvalidObjectName;
  return S_OK;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool TestICU() {
  static const UChar kText[] = u"TestICU";
  UChar out[16] = {};
  UErrorCode status = U_ZERO_ERROR;
  // Plain ASCII without an encoded prefix should come back unchanged, so any other length or
  // content means failure.
  int32_t length = uidna_toUnicode(kText, 7, out, 16, UIDNA_DEFAULT, nullptr, &status);
  return U_SUCCESS(status) && length == 7 && std::u16string_view(reinterpret_cast<const char16_t*>(out), 7) ==
                                                 std::u16string_view(reinterpret_cast<const char16_t*>(kText), 7);
}
#pragma GCC diagnostic pop

}  // namespace repoclient
