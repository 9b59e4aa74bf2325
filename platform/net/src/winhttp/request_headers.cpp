#include "request_headers.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "../ansi_text.h"
#include "winhttp.h"

namespace hv::net {
namespace {
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

// The windows-1252 byte of `c`; false when it has none.
bool AnsiByte(wchar_t c, char& byte) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
    byte = static_cast<char>(c);
    return true;
  }
  std::optional<std::string> one = NarrowAnsi(std::wstring_view(&c, 1));
  if (!one) return false;
  byte = (*one)[0];
  return true;
}

bool Blank(wchar_t c) { return c == L' ' || c == L'\t'; }

std::wstring_view Trim(std::wstring_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits one line into name and value, as bytes; false when it is not a
// header line (no colon, a name that is not a token, a control character,
// a carriage return or NUL anywhere) or a character has no byte.  Each
// character is checked as the byte it becomes, in one pass over the value
// that also writes its bytes.
bool ParseLine(std::wstring_view line, RequestHeaders::Header& out) {
  const wchar_t* colon = std::wmemchr(line.data(), L':', line.size());
  if (colon == nullptr) return false;
  const size_t at = static_cast<size_t>(colon - line.data());
  std::wstring_view name = Trim(line.substr(0, at));
  std::wstring_view value = Trim(line.substr(at + 1));
  if (name.empty()) return false;
  // A token is ASCII: no character of a name needs the code page.
  out.first.resize(name.size());
  char* to = out.first.data();
  for (wchar_t c : name) {
    if (c >= 0x80 || !IsTokenChar(static_cast<unsigned char>(c))) return false;
    *to++ = static_cast<char>(c);
  }
  out.second.resize(value.size());
  to = out.second.data();
  const wchar_t* c = value.data();
  const wchar_t* const end = c + value.size();
#if defined(__SSE2__) && WCHAR_MAX > 0xFFFF
  // Four printable ASCII characters (most of a value) at a time.
  for (; end - c >= 4; c += 4, to += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
    const __m128i t = _mm_sub_epi32(v, _mm_set1_epi32(0x20));
    const __m128i plain = _mm_and_si128(_mm_cmpgt_epi32(t, _mm_set1_epi32(-1)), _mm_cmplt_epi32(t, _mm_set1_epi32(0x5F)));
    if (_mm_movemask_epi8(plain) != 0xFFFF) break;
    const __m128i halves = _mm_packs_epi32(v, v);
    const int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(halves, halves));
    std::memcpy(to, &bytes, 4);
  }
#endif
  for (; c != end; ++c) {
    if (!AnsiByte(*c, *to)) return false;
    const auto b = static_cast<unsigned char>(*to++);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}
}  // namespace

DWORD RequestHeaders::Parse(std::wstring_view lines, std::vector<Header>& parsed) {
  // One pass over the text: each line is checked and its bytes made as it
  // is split, with no copy of the whole text in bytes first.
  if (lines.empty()) return 0;
  size_t count = 1;
  for (const wchar_t *p = lines.data(), *end = p + lines.size(); (p = std::wmemchr(p, L'\n', end - p)); ++p) ++count;
  parsed.reserve(parsed.size() + count);
  std::wstring_view rest = lines;
  while (!rest.empty()) {
    const wchar_t* newline = std::wmemchr(rest.data(), L'\n', rest.size());
    const size_t end = newline ? static_cast<size_t>(newline - rest.data()) : rest.size();
    std::wstring_view line = rest.substr(0, end);
    rest = newline ? rest.substr(end + 1) : std::wstring_view();
    if (!line.empty() && line.back() == L'\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (!ParseLine(line, parsed.emplace_back())) return ERROR_WINHTTP_INVALID_HEADER;
  }
  return 0;
}

DWORD RequestHeaders::Apply(std::wstring_view lines, DWORD modifiers) {
  std::vector<Header> parsed;
  if (DWORD error = Parse(lines, parsed)) return error;

  auto find = [&](const std::string& name) {
    for (auto it = headers_.begin(); it != headers_.end(); ++it)
      if (SameHeaderName(it->first, name)) return it;
    return headers_.end();
  };
  const DWORD flags = modifiers & WINHTTP_ADDREQ_FLAGS_MASK;
  if (flags & WINHTTP_ADDREQ_FLAG_ADD_IF_NEW) {
    for (const Header& h : parsed)
      if (find(h.first) != headers_.end()) return ERROR_WINHTTP_HEADER_ALREADY_EXISTS;
  } else if ((flags & WINHTTP_ADDREQ_FLAG_REPLACE) && !(flags & WINHTTP_ADDREQ_FLAG_ADD)) {
    for (const Header& h : parsed)
      if (find(h.first) == headers_.end()) return ERROR_WINHTTP_HEADER_NOT_FOUND;
  }

  // A line only added (the usual call) needs no search for its name.
  const bool comma = flags & WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA;
  const bool semicolon = flags & WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON;
  if (!(flags & WINHTTP_ADDREQ_FLAG_REPLACE) && !comma && !semicolon) {
    if (headers_.empty()) {
      headers_.swap(parsed);
    } else {
      headers_.reserve(headers_.size() + parsed.size());
      for (Header& h : parsed) headers_.push_back(std::move(h));
    }
    return 0;
  }
  for (Header& h : parsed) {
    auto it = find(h.first);
    if (flags & WINHTTP_ADDREQ_FLAG_REPLACE) {
      if (it != headers_.end()) {
        if (h.second.empty())
          headers_.erase(it);
        else
          it->second = std::move(h.second);
        continue;
      }
      if (!h.second.empty()) headers_.push_back(std::move(h));
      continue;
    }
    if ((comma || semicolon) && it != headers_.end()) {
      it->second += comma ? ", " : "; ";
      it->second += h.second;
      continue;
    }
    headers_.push_back(std::move(h));
  }
  return 0;
}

std::optional<uint64_t> DeclaredLength(const std::vector<RequestHeaders::Header>& headers, DWORD& error) {
  error = 0;
  std::optional<uint64_t> length;
  for (const RequestHeaders::Header& h : headers) {
    if (!SameHeaderName(h.first, "Content-Length")) continue;
    const std::string& v = h.second;
    if (v.empty() || v.size() > 20) {
      error = ERROR_WINHTTP_INVALID_HEADER;
      return std::nullopt;
    }
    uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
        error = ERROR_WINHTTP_INVALID_HEADER;
        return std::nullopt;
      }
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (length && *length != n) {
      error = ERROR_WINHTTP_INVALID_HEADER;
      return std::nullopt;
    }
    length = n;
  }
  return length;
}
}  // namespace hv::net
