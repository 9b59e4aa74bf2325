/*
 * Percent-encodes and decodes URL text. The encoders share one set of characters that stay as they
 * are, but differ in what else they spare, in the case of their hex digits, and in whether they
 * replace the output or append to it.
 */
#include "wire/url_codec.h"

#include "hvutf8.h"

namespace repoclient {
namespace {

// A dot is not in this set, so the encoders write it as %2e or %2E.
constexpr bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '~';
}

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

bool PercentDecode(const std::string& in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // A '%' needs two characters after it, so "%4" fails. On failure the output keeps what was
    // decoded so far.
    if (in.size() - i < 3) return false;
    int hi = HexDigitValue(static_cast<unsigned char>(in[i + 1]));
    int lo = HexDigitValue(static_cast<unsigned char>(in[i + 2]));
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

void EscapeUrlPathUtf8(const std::string& in, std::string& out) {
  out.clear();
  size_t start = 0;
  size_t scheme = in.find("://");
  if (scheme != std::string::npos) {
    size_t slash = in.find('/', scheme + 3);
    start = slash == std::string::npos ? in.size() : slash + 1;
    out.assign(in, 0, start);
  }
  for (size_t i = start; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (IsUnreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
}

// Appends without clearing, and escapes '/' as well, as %2f.
void PercentEncodeUtf8(std::string_view bytes, std::string& out) {
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
    }
  }
}

bool AppendEscapedUrlComponent(std::wstring_view text, std::wstring& out) {
  // Escapes straight from the wide text: the UTF-8 bytes of each character
  // are produced and written as "%hh" without an intermediate string.
  const size_t rollback = out.size();
  auto putByte = [&out](unsigned b) {
    out.push_back(L'%');
    out.push_back(static_cast<wchar_t>(kLowerHex[b >> 4]));
    out.push_back(static_cast<wchar_t>(kLowerHex[b & 0xF]));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    auto cp = static_cast<uint32_t>(text[i]);
    if (cp < 0x80) {
      if (IsUnreserved(static_cast<unsigned char>(cp)))
        out.push_back(static_cast<wchar_t>(cp));
      else
        putByte(cp);
      continue;
    }
    // A surrogate pair is joined before encoding: D83D DE00 gives 0x1F600, written as
    // %f0%9f%98%80. A lone surrogate fails.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && static_cast<uint32_t>(text[i + 1]) >= 0xDC00 &&
        static_cast<uint32_t>(text[i + 1]) <= 0xDFFF) {
      cp = 0x10000 + (((cp & 0x3FF) << 10) | (static_cast<uint32_t>(text[i + 1]) & 0x3FF));
      ++i;
    } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      out.resize(rollback);
      return false;
    }
    char bytes[4];
    const size_t n = hv::EncodeUtf8(cp, bytes);
    for (size_t k = 0; k < n; ++k) putByte(static_cast<unsigned char>(bytes[k]));
  }
  return true;
}

}  // namespace repoclient
