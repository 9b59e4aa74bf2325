/*
 * Converts names and paths between the forms used in the program and on the wire. EscapeXmlName
 * writes characters an XML name cannot hold as _xHHHH_, one escape for each UTF-16 unit, and
 * UnescapeXmlName reads them back, joining surrogate pairs. Both hold the plain name to the same
 * length limit. IdnToAscii and IdnToUnicode share one ICU call path that reports failure as
 * E_FAIL, while the name and path functions throw. ExpandPathTokens folds a backslash path into
 * rooted form.
 */
#include "wire/xml_names.h"

#include <unicode/uidna.h>

#include <cstdio>
#include <vector>

#include "hvutf16.h"
#include "wire/error_codes.h"
#include "wire/text_convert.h"
#include "wire/url_codec.h"

namespace repoclient {
namespace {

constexpr size_t kMaxFieldNameUnits = 255;

// XML 1.0 (Appendix B) name classes, restricted to U+0000-U+00FF: names
// keep no character above that range anyway.
constexpr bool IsLatin1Letter(uint32_t c) {
  // The gaps at 0xD7 and 0xF7 are the multiplication and division signs, which are not letters.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) ||
         (c >= 0xF8 && c <= 0xFF);
}
constexpr bool IsLatin1NameStart(uint32_t c) { return c == '_' || IsLatin1Letter(c); }
constexpr bool IsLatin1NameChar(uint32_t c) {
  return IsLatin1NameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == 0xB7;
}

void AppendEscape(uint32_t unit, std::wstring& out) {
  // Room for seven characters and the NUL, which holds for units up to 0xFFFF: a space becomes
  // _x0020_.
  wchar_t buffer[8];
  std::swprintf(buffer, 8, L"_x%04x_", unit);
  out.append(buffer, 7);
}

// Wide text as ICU's UTF-16 units, up to the first NUL; false for a lone
// surrogate or a value beyond Unicode.
bool ToUChars(const std::wstring& text, std::u16string& out) {
  std::wstring_view view(text.c_str());
  for (wchar_t c : view) {
    auto u = static_cast<uint32_t>(c);
    if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) return false;
  }
  std::string le = hv::ToUtf16Le(view);
  out.resize(le.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(le[2 * i]) |
                                   (static_cast<unsigned char>(le[2 * i + 1]) << 8));
  return true;
}

bool FromUChars(const char16_t* units, size_t count, std::wstring& out) {
  std::string le;
  le.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    le.push_back(static_cast<char>(units[i] & 0xFF));
    le.push_back(static_cast<char>(units[i] >> 8));
  }
  return hv::FromUtf16LeStrict(le.data(), le.size(), out);
}

// The deprecated IDNA2003 entry points are the ones whose behaviour the
// protocol relies on (STD3 rules for ToASCII, per-name conversion).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
HRESULT Idn(const std::wstring& name, std::wstring& out, bool toAscii) {
  // name and out must be different strings, since out is emptied before name is read.
  out.clear();
  std::u16string src;
  if (!ToUChars(name, src)) return E_FAIL;
  UChar dest[128] = {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t length =
      toAscii ? uidna_toASCII(reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), dest, 128,
                              UIDNA_USE_STD3_RULES, nullptr, &status)
              : uidna_toUnicode(reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), dest,
                                128, UIDNA_DEFAULT, nullptr, &status);
  // ICU only warns when the result fills all 128 units and leaves no room for the NUL, so the
  // length is checked as well; 127 units is the most accepted.
  if (U_FAILURE(status) || length < 0 || length >= 128) return E_FAIL;
  if (!FromUChars(reinterpret_cast<const char16_t*>(dest), static_cast<size_t>(length), out)) {
    out.clear();
    return E_FAIL;
  }
  return S_OK;
}
#pragma GCC diagnostic pop

}  // namespace

std::wstring EscapeXmlName(std::wstring_view fieldName) {
  size_t units = hv::Utf16Length(fieldName);
  if (units == 0 || units > kMaxFieldNameUnits) throw kHrServerInvalidObjectName;
  std::wstring out;
  out.reserve(fieldName.size() + 8);
  for (size_t i = 0; i < fieldName.size(); ++i) {
    auto c = static_cast<uint32_t>(fieldName[i]);
    bool keep = i == 0 ? IsLatin1NameStart(c) : IsLatin1NameChar(c);
    // An underscore before x is escaped so that it cannot be read back as the start of an escape:
    // a_x becomes a_x005f_x.
    if (c == '_' && i + 1 < fieldName.size() && fieldName[i + 1] == L'x') keep = false;
    if (keep) {
      out.push_back(fieldName[i]);
    } else if (c >= 0x10000 && c <= 0x10FFFF) {
      // U+1F600 leaves 0xF600 here, whose upper ten bits 0x3D and lower ten bits 0x200 give
      // _xd83d__xde00_.
      c -= 0x10000;
      AppendEscape(0xD800 | (c >> 10), out);
      AppendEscape(0xDC00 | (c & 0x3FF), out);
    } else if (c <= 0xFFFF) {
      AppendEscape(c, out);
    } else {
      throw kHrServerInvalidObjectName;  // not a Unicode character
    }
  }
  return out;
}

std::wstring UnescapeXmlName(std::string_view name) {
  std::wstring out, piece;
  size_t i = 0;
  auto escapeAt = [&name](size_t at, uint32_t& unit) {
    // at must not exceed the name's size, or the subtraction wraps; i + 7 is within it because an
    // escape of seven characters was just matched at i.
    if (name.size() - at < 7 || name[at] != '_' || name[at + 1] != 'x' || name[at + 6] != '_') return false;
    unit = 0;
    for (size_t k = 2; k < 6; ++k) {
      int d = HexDigitValue(static_cast<unsigned char>(name[at + k]));
      if (d < 0) return false;
      unit = unit * 16 + static_cast<uint32_t>(d);
    }
    return true;
  };
  while (i < name.size()) {
    uint32_t unit;
    if (escapeAt(i, unit)) {
      uint32_t low;
      if (unit >= 0xD800 && unit <= 0xDBFF && escapeAt(i + 7, low) && low >= 0xDC00 && low <= 0xDFFF) {
        out.push_back(static_cast<wchar_t>(0x10000 + (((unit & 0x3FF) << 10) | (low & 0x3FF))));
        i += 14;
      } else {
        out.push_back(static_cast<wchar_t>(unit));
        i += 7;
      }
      continue;
    }
    // The search starts after i, where no escape was found, so a plain underscore there joins the
    // run and the loop always moves on.
    size_t next = name.find('_', i + 1);
    while (next != std::string_view::npos && !escapeAt(next, unit)) next = name.find('_', next + 1);
    size_t end = next == std::string_view::npos ? name.size() : next;
    if (!Utf8ToWide(name.substr(i, end - i), piece)) throw kHrServerInvalidObjectName;
    out += piece;
    i = end;
  }
  if (hv::Utf16Length(out) > kMaxFieldNameUnits) throw kHrServerInvalidObjectName;
  return out;
}

HRESULT IdnToAscii(const std::wstring& name, std::wstring& out) { return Idn(name, out, true); }
HRESULT IdnToUnicode(const std::wstring& name, std::wstring& out) { return Idn(name, out, false); }

namespace {

std::wstring ExpandedPath(std::wstring_view path, std::wstring_view repositoryName) {
  if (path.empty()) return L"\\";
  bool relative = path[0] != L'\\';
  std::vector<std::wstring_view> kept;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == L'\\') ++i;
    size_t end = path.find(L'\\', i);
    if (end == std::wstring_view::npos) end = path.size();
    std::wstring_view segment = path.substr(i, end - i);
    i = end;
    if (segment.empty() || segment == L".") continue;
    if (segment == L"..") {
      // A .. at the root is dropped, so the result never climbs above it: \a\..\..\b gives \b.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  if (kept.empty()) return L"\\";
  std::wstring out;
  for (size_t k = 0; k < kept.size(); ++k) {
    // Only a path without a leading backslash loses the repository name: with the name repo,
    // repo\docs gives \docs, while \repo\docs stays as it is.
    if (k == 0 && relative && kept[0] == repositoryName) continue;
    out.push_back(L'\\');
    out.append(kept[k]);
  }
  return out;
}

}  // namespace

BSTR ExpandPathTokens(BSTR path, BSTR repositoryName) {
  BSTR result = nullptr;
  try {
    result = hv::AllocBstr(ExpandedPath(hv::BstrView(path), hv::BstrView(repositoryName)));
  } catch (const std::bad_alloc&) {
  }
  // Both a failed allocation while building the path and a null BSTR end here, so callers never
  // get null; they own the BSTR returned.
  if (result == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  return result;
}

}  // namespace repoclient
