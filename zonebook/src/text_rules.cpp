/*
 * Converts text between wide strings, the ANSI code page and UTF-8, and compares it under the
 * user's locale.
 */
#include "text_rules.h"

#include <vector>

#include "hvcommon/code_page_text.h"
#include "oleauto.h"
#include "winnls.h"

namespace zonebook {

std::string AnsiOf(std::wstring_view text) { return hv::common::BytesInCodePage(CP_ACP, text); }
std::string Utf8Of(std::wstring_view text) { return hv::common::BytesInCodePage(CP_UTF8, text); }

std::wstring WideOfAnsi(std::string_view text) { return hv::common::TextInCodePage(CP_ACP, text); }

// Takes the BSTR's stored length, so embedded nulls survive; a null BSTR is empty text.
std::wstring TextOf(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

std::wstring UpperThroughAnsi(std::wstring_view text) {
  std::string ansi = AnsiOf(text);
  // Upper-casing works on code-page bytes, so the result holds only characters that page can
  // express.
  if (!ansi.empty()) CharUpperBuffA(ansi.data(), static_cast<DWORD>(ansi.size()));
  return WideOfAnsi(ansi);
}

bool LocaleEqual(std::wstring_view a, std::wstring_view b) {
  return CompareStringW(LOCALE_USER_DEFAULT, 0, a.data(), static_cast<int>(a.size()), b.data(),
                        static_cast<int>(b.size())) == CSTR_EQUAL;
}

bool AnsiEqualIgnoringCase(std::wstring_view a, std::wstring_view b) {
  // Both sides make the round trip through the code page, so texts that differ only in what it
  // cannot express may compare equal.
  std::wstring wa = WideOfAnsi(AnsiOf(a)), wb = WideOfAnsi(AnsiOf(b));
  return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, wa.data(), static_cast<int>(wa.size()), wb.data(),
                        static_cast<int>(wb.size())) == CSTR_EQUAL;
}

}  // namespace zonebook
