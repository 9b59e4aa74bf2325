// The per-LCID format table, the user's default locale and the date/time
// picture formatter.
#include <cstdlib>
#include <cwctype>
#include <string>

#include "hvlocale_format.h"

namespace hv {
namespace {
using D = DateOrder;

// Windows' default formats of these locales (Gregorian calendar).
constexpr LocaleFormat kFormats[] = {
    {1033, L"en-US", L".", L",", D::kMonthDayYear, L"/", L"M/d/yyyy", L"h:mm:ss tt", L"AM", L"PM", L"True", L"False"},
    {1031, L"de-DE", L",", L".", D::kDayMonthYear, L".", L"dd.MM.yyyy", L"HH:mm:ss", L"", L"", L"Wahr", L"Falsch"},
    {1036, L"fr-FR", L",", L"\u00a0", D::kDayMonthYear, L"/", L"dd/MM/yyyy", L"HH:mm:ss", L"", L"", L"Vrai", L"Faux"},
    {1034, L"es-ES", L",", L".", D::kDayMonthYear, L"/", L"dd/MM/yyyy", L"H:mm:ss", L"", L"", L"Verdadero", L"Falso"},
    {3082, L"es-ES", L",", L".", D::kDayMonthYear, L"/", L"dd/MM/yyyy", L"H:mm:ss", L"", L"", L"Verdadero", L"Falso"},
    {1040, L"it-IT", L",", L".", D::kDayMonthYear, L"/", L"dd/MM/yyyy", L"HH:mm:ss", L"", L"", L"Vero", L"Falso"},
    {1046, L"pt-BR", L",", L".", D::kDayMonthYear, L"/", L"dd/MM/yyyy", L"HH:mm:ss", L"", L"", L"Verdadeiro", L"Falso"},
    {2052, L"zh-CN", L".", L",", D::kYearMonthDay, L"/", L"yyyy/M/d", L"H:mm:ss", L"\u4e0a\u5348", L"\u4e0b\u5348", L"True", L"False"},
    {1028, L"zh-TW", L".", L",", D::kYearMonthDay, L"/", L"yyyy/M/d", L"tt hh:mm:ss", L"\u4e0a\u5348", L"\u4e0b\u5348", L"True", L"False"},
    {1025, L"ar-SA", L".", L",", D::kDayMonthYear, L"/", L"dd/MM/yyyy", L"hh:mm:ss tt", L"\u0635", L"\u0645", L"True", L"False"},
    {1041, L"ja-JP", L".", L",", D::kYearMonthDay, L"/", L"yyyy/MM/dd", L"H:mm:ss", L"\u5348\u524d", L"\u5348\u5f8c", L"True", L"False"},
    {1042, L"ko-KR", L".", L",", D::kYearMonthDay, L"-", L"yyyy-MM-dd", L"tt h:mm:ss", L"\uc624\uc804", L"\uc624\ud6c4", L"True", L"False"},
};

// Returns null for an LCID without a row in the table.
const LocaleFormat* Find(LCID lcid) {
  for (const LocaleFormat& f : kFormats)
    if (f.lcid == lcid) return &f;
  return nullptr;
}

// "de_DE.UTF-8@euro" -> language "de", country "DE".
LCID LcidFromPosix(const char* value) {
  std::string v(value ? value : "");
  // Cuts the encoding and modifier first, so "de_DE.UTF-8@euro" becomes "de_DE" before it is
  // split.
  size_t cut = v.find_first_of(".@");
  if (cut != std::string::npos) v.resize(cut);
  std::string lang = v.substr(0, v.find_first_of("_-"));
  // Without a separator lang is the whole text, and the size check keeps substr from starting past
  // its end.
  std::string country = lang.size() < v.size() ? v.substr(lang.size() + 1) : std::string();
  // The cast to unsigned char is needed because tolower and toupper are undefined for negative
  // values other than EOF.
  for (char& c : lang) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : country) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (lang == "de") return 1031;
  if (lang == "fr") return 1036;
  if (lang == "es") return 3082;
  if (lang == "it") return 1040;
  if (lang == "pt") return 1046;
  // Chinese is the one language where the country matters: "zh_TW" gives 1028, while plain "zh"
  // gives 2052.
  if (lang == "zh") return (country == "TW" || country == "HK" || country == "MO") ? 1028 : 2052;
  if (lang == "ar") return 1025;
  if (lang == "ja") return 1041;
  if (lang == "ko") return 1042;
  return 1033;
}

// Pads with zeros up to minDigits but does not shorten: 7 at two digits gives "07", and 2024 stays
// "2024".
void PutNumber(std::wstring& out, unsigned value, int minDigits) {
  std::wstring digits = std::to_wstring(value);
  if (int(digits.size()) < minDigits) out.append(size_t(minDigits) - digits.size(), L'0');
  out += digits;
}
}  // namespace

LCID UserDefaultLcid() {
  // LC_ALL outranks LANG, and a variable that is set but empty counts as unset.
  for (const char* name : {"LC_ALL", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) return LcidFromPosix(v);
  }
  return 1033;
}

LCID ResolveFormatLcid(LCID lcid) {
  if (lcid == LOCALE_USER_DEFAULT) return UserDefaultLcid();
  // For example 0x10407 becomes 0x0407, which is 1031 and has a row in the table.
  LCID lang = lcid & 0xFFFF;  // drop the sort id
  if (lang == LOCALE_USER_DEFAULT) return UserDefaultLcid();
  // An unknown language falls back to 1033, so the result can always be looked up.
  return Find(lang) ? lang : 1033;
}

// The dereference relies on ResolveFormatLcid returning only LCIDs that are in kFormats.
const LocaleFormat& LocaleFormatFor(LCID lcid) { return *Find(ResolveFormatLcid(lcid)); }

std::wstring FormatDateTimePicture(std::wstring_view picture, const SYSTEMTIME& st, const LocaleFormat& format) {
  std::wstring out;
  size_t i = 0;
  while (i < picture.size()) {
    wchar_t c = picture[i];
    if (c == L'\'') {
      // Quoted text; '' inside or outside quotes is one quote.
      ++i;
      if (i < picture.size() && picture[i] == L'\'') {
        out += L'\'';
        ++i;
        continue;
      }
      // Copies up to the closing quote, so 'o''clock' comes out as o'clock. Without a closing
      // quote, the rest of the picture is taken as text.
      while (i < picture.size()) {
        if (picture[i] == L'\'') {
          if (i + 1 < picture.size() && picture[i + 1] == L'\'') {
            out += L'\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        out += picture[i++];
      }
      continue;
    }
    // Equal letters are handled as one run, since its length picks the form: "d" writes 5 and "dd"
    // writes 05.
    size_t run = 1;
    while (i + run < picture.size() && picture[i + run] == c) ++run;
    int n = static_cast<int>(run);
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    unsigned hour12 = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
    const wchar_t* designator = st.wHour < 12 ? format.amDesignator : format.pmDesignator;
    switch (c) {
      case L'd': PutNumber(out, st.wDay, n >= 2 ? 2 : 1); break;
      case L'M': PutNumber(out, st.wMonth, n >= 2 ? 2 : 1); break;
      case L'y':
        // One or two letters give the year within its century, so 2005 is "5" for y and "05" for
        // yy. With four or more, the full year is padded to the run's length.
        if (n <= 2) PutNumber(out, st.wYear % 100, n);
        else PutNumber(out, st.wYear, n == 3 ? 1 : n);
        break;
      case L'h': PutNumber(out, hour12, n >= 2 ? 2 : 1); break;
      case L'H': PutNumber(out, st.wHour, n >= 2 ? 2 : 1); break;
      case L'm': PutNumber(out, st.wMinute, n >= 2 ? 2 : 1); break;
      case L's': PutNumber(out, st.wSecond, n >= 2 ? 2 : 1); break;
      case L't':
        if (n == 1) {
          // The designator is empty for some locales, and then nothing is written.
          if (*designator) out += designator[0];
        } else {
          out += designator;
        }
        break;
      // Any other character is copied as it stands, including separators such as "/" and ":".
      default: out.append(run, c); break;
    }
    i += run;
  }
  return out;
}
}  // namespace hv
