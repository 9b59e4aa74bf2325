#include "text_rules.h"

#include <vector>

#include "oleauto.h"
#include "winnls.h"

namespace zonebook {

std::string BytesOf(UINT code_page, std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0)
    WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string AnsiOf(std::wstring_view text) { return BytesOf(CP_ACP, text); }
std::string Utf8Of(std::wstring_view text) { return BytesOf(CP_UTF8, text); }

std::wstring WideOfAnsi(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::wstring TextOf(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

std::wstring UpperThroughAnsi(std::wstring_view text) {
  std::string ansi = AnsiOf(text);
  if (!ansi.empty()) CharUpperBuffA(ansi.data(), static_cast<DWORD>(ansi.size()));
  return WideOfAnsi(ansi);
}

bool LocaleEqual(std::wstring_view a, std::wstring_view b) {
  return CompareStringW(LOCALE_USER_DEFAULT, 0, a.data(), static_cast<int>(a.size()), b.data(),
                        static_cast<int>(b.size())) == CSTR_EQUAL;
}

bool AnsiEqualIgnoringCase(std::wstring_view a, std::wstring_view b) {
  std::wstring wa = WideOfAnsi(AnsiOf(a)), wb = WideOfAnsi(AnsiOf(b));
  return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, wa.data(), static_cast<int>(wa.size()), wb.data(),
                        static_cast<int>(wb.size())) == CSTR_EQUAL;
}

}  // namespace zonebook
