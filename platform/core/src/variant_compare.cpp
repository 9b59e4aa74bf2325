// VarBstrCmp, VarCmp and VarBstrCat.
//
// Strings compare by the locale's collation (ICU, the locale of the LCID's
// format table; LOCALE_INVARIANT uses the root collation): case and accents
// matter unless NORM_IGNORECASE / NORM_IGNORENONSPACE say otherwise, and
// NORM_IGNORESYMBOLS skips punctuation and blanks.  A collator is opened
// once per thread, locale and flag set.
#include <unicode/ucol.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "hvlocale_format.h"
#include "numeric_value.h"
#include "oleauto.h"
#include "variant_types.h"

namespace {
struct CollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};
using CollatorPtr = std::unique_ptr<UCollator, CollatorCloser>;

std::string IcuLocaleOf(LCID lcid) {
  if ((lcid & 0xFFFF) == LOCALE_INVARIANT) return "";
  std::string name;
  for (const wchar_t* p = hv::LocaleFormatFor(lcid).name; *p; ++p) name += *p == L'-' ? '_' : char(*p);
  return name;
}

// The environment value the user's default locale is read from, as last
// seen ("" for one not set).
bool SameSetting(const std::string& seen, const char* now) {
  return now == nullptr ? seen.empty() : seen == now;
}

// The collator the thread used last, for its (lcid, flags) and, for the
// user's default locale, the environment values that locale was read from.
// A run of comparisons (a map's lookup) asks for the same one each time: it
// is answered without building the locale's name again.
struct LastCollator {
  UCollator* collator = nullptr;
  LCID lcid = 0;
  ULONG relevant = 0;
  std::string lcAll, lang;
};

// The thread's collator for (lcid, flags); null when ICU fails.
UCollator* CollatorFor(LCID lcid, ULONG flags) {
  thread_local std::map<std::pair<std::string, ULONG>, CollatorPtr> cache;
  thread_local LastCollator last;
  ULONG relevant = flags & (NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS);
  // Only the user's default locale depends on the environment.
  const bool userDefault = (lcid & 0xFFFF) == LOCALE_USER_DEFAULT;
  const char* lcAll = userDefault ? std::getenv("LC_ALL") : nullptr;
  const char* lang = userDefault ? std::getenv("LANG") : nullptr;
  if (last.collator != nullptr && last.lcid == lcid && last.relevant == relevant &&
      SameSetting(last.lcAll, lcAll) && SameSetting(last.lang, lang))
    return last.collator;
  auto remember = [&](UCollator* c) {
    last.collator = c;
    last.lcid = lcid;
    last.relevant = relevant;
    last.lcAll = lcAll ? lcAll : "";
    last.lang = lang ? lang : "";
    return c;
  };
  std::pair<std::string, ULONG> key{IcuLocaleOf(lcid), relevant};
  auto it = cache.find(key);
  if (it != cache.end()) return remember(it->second.get());
  UErrorCode status = U_ZERO_ERROR;
  CollatorPtr c(ucol_open(key.first.c_str(), &status));
  if (U_FAILURE(status)) return nullptr;
  UColAttributeValue strength = UCOL_TERTIARY;
  if (relevant & NORM_IGNORENONSPACE) strength = UCOL_PRIMARY;
  else if (relevant & NORM_IGNORECASE) strength = UCOL_SECONDARY;
  ucol_setAttribute(c.get(), UCOL_STRENGTH, strength, &status);
  if ((relevant & NORM_IGNORENONSPACE) && !(relevant & NORM_IGNORECASE))
    ucol_setAttribute(c.get(), UCOL_CASE_LEVEL, UCOL_ON, &status);
  if (relevant & NORM_IGNORESYMBOLS) ucol_setAttribute(c.get(), UCOL_ALTERNATE_HANDLING, UCOL_SHIFTED, &status);
  if (U_FAILURE(status)) return nullptr;
  return remember(cache.emplace(std::move(key), std::move(c)).first->second.get());
}

// A text as ICU takes it (UTF-16), made in place for the short texts that
// are compared most (a map with collated keys compares on every lookup):
// no allocation, and each unit written by index.
class Utf16Text {
 public:
  explicit Utf16Text(std::wstring_view s) {
    // A text of the basic plane alone (the usual one) is copied unit for
    // unit, a loop without branches.
    uint32_t wide = 0;
    for (wchar_t wc : s) wide |= static_cast<uint32_t>(wc);
    if (wide < 0x10000) {
      Reserve(s.size());
      for (size_t i = 0; i < s.size(); ++i) data_[i] = static_cast<char16_t>(s[i]);
      return;
    }
    size_t units = s.size();
    for (wchar_t wc : s) {
      const auto c = static_cast<uint32_t>(wc);
      units += c >= 0x10000 && c <= 0x10FFFF;
    }
    Reserve(units);
    char16_t* p = data_;
    for (wchar_t wc : s) {
      auto c = static_cast<uint32_t>(wc);
      if (c >= 0x10000 && c <= 0x10FFFF) {
        c -= 0x10000;
        *p++ = static_cast<char16_t>(0xD800 + (c >> 10));
        *p++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
      } else {
        *p++ = static_cast<char16_t>(c > 0x10FFFF ? 0xFFFD : c);
      }
    }
  }
  Utf16Text(const Utf16Text&) = delete;
  Utf16Text& operator=(const Utf16Text&) = delete;
  const UChar* data() const { return reinterpret_cast<const UChar*>(data_); }
  int32_t size() const { return static_cast<int32_t>(size_); }

 private:
  void Reserve(size_t units) {
    if (units > kInline) {
      heap_.resize(units);
      data_ = heap_.data();
    }
    size_ = units;
  }
  static constexpr size_t kInline = 128;
  char16_t inline_[kInline];
  std::u16string heap_;
  char16_t* data_ = inline_;
  size_t size_ = 0;
};

HRESULT CompareText(std::wstring_view a, std::wstring_view b, LCID lcid, ULONG flags) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? VARCMP_EQ : a.empty() ? VARCMP_LT : VARCMP_GT;
  UCollator* c = CollatorFor(lcid, flags);
  if (!c) {
    int r = a.compare(b);  // ICU failed to open: code-point order
    return r < 0 ? VARCMP_LT : r > 0 ? VARCMP_GT : VARCMP_EQ;
  }
  const Utf16Text ua(a), ub(b);
  UCollationResult r = ucol_strcoll(c, ua.data(), ua.size(), ub.data(), ub.size());
  return r == UCOL_LESS ? VARCMP_LT : r == UCOL_GREATER ? VARCMP_GT : VARCMP_EQ;
}

bool IsNumeric(VARTYPE t) {
  switch (t) {
    case VT_EMPTY: case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_INT:
    case VT_UINT: case VT_I8: case VT_UI8: case VT_R4: case VT_R8: case VT_DATE: case VT_CY: case VT_DECIMAL:
    case VT_BOOL:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" HRESULT VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID lcid, ULONG dwFlags) {
  return CompareText(hv::BstrView(bstrLeft), hv::BstrView(bstrRight), lcid, dwFlags);
}

extern "C" HRESULT VarCmp(LPVARIANT pvarLeft, LPVARIANT pvarRight, LCID lcid, ULONG dwFlags) {
  if (!pvarLeft || !pvarRight) return E_INVALIDARG;
  if (!hv::detail::IsValidVariantTag(pvarLeft->vt) || !hv::detail::IsValidVariantTag(pvarRight->vt))
    return DISP_E_BADVARTYPE;
  VARIANT l, r;
  HRESULT hr = hv::detail::ByRefView(*pvarLeft, &l);
  if (SUCCEEDED(hr)) hr = hv::detail::ByRefView(*pvarRight, &r);
  if (FAILED(hr)) return hr;
  if (l.vt == VT_NULL || r.vt == VT_NULL) return VARCMP_NULL;
  bool ls = l.vt == VT_BSTR, rs = r.vt == VT_BSTR;
  if (ls || rs) {
    if (ls && rs) return CompareText(hv::BstrView(l.bstrVal), hv::BstrView(r.bstrVal), lcid, dwFlags);
    // A string against nothing compares with the empty string.
    if (l.vt == VT_EMPTY) return CompareText(L"", hv::BstrView(r.bstrVal), lcid, dwFlags);
    if (r.vt == VT_EMPTY) return CompareText(hv::BstrView(l.bstrVal), L"", lcid, dwFlags);
    // A number is less than a string.
    if (!IsNumeric(ls ? r.vt : l.vt)) return DISP_E_TYPEMISMATCH;
    return ls ? VARCMP_GT : VARCMP_LT;
  }
  if (!IsNumeric(l.vt) || !IsNumeric(r.vt)) return DISP_E_TYPEMISMATCH;
  hv::detail::Num a, b;
  hr = hv::detail::NumOfValue(l, &a);
  if (SUCCEEDED(hr)) hr = hv::detail::NumOfValue(r, &b);
  if (FAILED(hr)) return hr;
  int c = hv::detail::NumCompare(a, b);
  return c < 0 ? VARCMP_LT : c > 0 ? VARCMP_GT : VARCMP_EQ;
}

extern "C" HRESULT VarBstrCat(BSTR bstrLeft, BSTR bstrRight, BSTR* pbstrResult) {
  if (!pbstrResult) return E_INVALIDARG;
  std::wstring s(hv::BstrView(bstrLeft));
  s += hv::BstrView(bstrRight);
  *pbstrResult = hv::AllocBstr(s);
  return *pbstrResult ? S_OK : E_OUTOFMEMORY;
}
