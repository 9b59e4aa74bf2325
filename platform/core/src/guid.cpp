/*
 * Converts GUIDs to and from their 36-character text form, optionally in braces, for wide and
 * narrow strings. The four public functions only choose the character type; the Format and Parse
 * templates do the work. Format writes lowercase digits, while Parse takes either case and returns
 * nullopt for text that departs from the fixed layout.
 */
#include "hvguid.h"

namespace hv {
namespace {
template <class Ch>
std::basic_string<Ch> Format(const GUID& g, GuidBraces braces) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::basic_string<Ch> out;
  out.reserve(38);
  auto put = [&](uint32_t v, int digits) {
    // Takes the highest digit first: for four digits the shifts are 12, 8, 4 and 0.
    for (int i = digits - 1; i >= 0; --i) out.push_back(static_cast<Ch>(kHex[(v >> (4 * i)) & 0xF]));
  };
  if (braces == GuidBraces::kWith) out.push_back(Ch('{'));
  put(g.Data1, 8);
  out.push_back(Ch('-'));
  put(g.Data2, 4);
  out.push_back(Ch('-'));
  put(g.Data3, 4);
  out.push_back(Ch('-'));
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  out.push_back(Ch('-'));
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  if (braces == GuidBraces::kWith) out.push_back(Ch('}'));
  return out;
}

template <class Ch>
std::optional<GUID> Parse(std::basic_string_view<Ch> s) {
  if (s.size() == 38) {
    if (s.front() != Ch('{') || s.back() != Ch('}')) return std::nullopt;
    // With the braces gone, both accepted forms share the same character positions below.
    s = s.substr(1, 36);
  } else if (s.size() != 36) {
    return std::nullopt;
  }
  auto hex = [&](size_t at, size_t n, uint32_t& v) {
    v = 0;
    for (size_t i = 0; i < n; ++i) {
      Ch c = s[at + i];
      unsigned d;
      if (c >= Ch('0') && c <= Ch('9')) d = unsigned(c - Ch('0'));
      else if (c >= Ch('a') && c <= Ch('f')) d = unsigned(c - Ch('a') + 10);
      else if (c >= Ch('A') && c <= Ch('F')) d = unsigned(c - Ch('A') + 10);
      else return false;
      v = v * 16 + d;
    }
    return true;
  };
  // The dashes part the text into groups of 8, 4, 4, 4 and 12 digits.
  for (size_t i : {8u, 13u, 18u, 23u})
    if (s[i] != Ch('-')) return std::nullopt;
  GUID g{};
  uint32_t v;
  if (!hex(0, 8, v)) return std::nullopt;
  g.Data1 = v;
  if (!hex(9, 4, v)) return std::nullopt;
  g.Data2 = static_cast<uint16_t>(v);
  if (!hex(14, 4, v)) return std::nullopt;
  g.Data3 = static_cast<uint16_t>(v);
  for (int i = 0; i < 2; ++i) {
    if (!hex(19 + 2 * i, 2, v)) return std::nullopt;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  // The last six bytes are two digits each, starting at positions 24, 26 and so on to 34.
  for (int i = 0; i < 6; ++i) {
    if (!hex(24 + 2 * i, 2, v)) return std::nullopt;
    g.Data4[2 + i] = static_cast<uint8_t>(v);
  }
  return g;
}
}  // namespace

std::wstring FormatGuid(const GUID& g, GuidBraces braces) { return Format<wchar_t>(g, braces); }
std::string FormatGuidA(const GUID& g, GuidBraces braces) { return Format<char>(g, braces); }
std::optional<GUID> ParseGuid(std::wstring_view text) { return Parse<wchar_t>(text); }
std::optional<GUID> ParseGuidA(std::string_view text) { return Parse<char>(text); }
}  // namespace hv
