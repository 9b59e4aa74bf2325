/*
 * Turns converter output into chunks in two steps that callers chain: DecodeUtf8 makes wide
 * characters of the bytes, and ChunksOf cuts those at line feeds and form feeds. Neither keeps
 * state or reports an error; bad bytes only leave replacement characters in the text.
 */
#include "officedocs/converter_text.h"

namespace officedocs {

std::vector<TextChunk> ChunksOf(const std::wstring& text) {
  std::vector<TextChunk> chunks;
  TextChunk current{CHUNK_NO_BREAK, std::wstring()};
  for (wchar_t c : text) {
    if (c == L'\r') continue;
    if (c == L'\n') {
      chunks.push_back(std::move(current));
      current = {CHUNK_EOP, std::wstring()};
    } else if (c == L'\f') {
      // Blank lines that end a page are not part of its text.
      if (!current.text.empty()) chunks.push_back(std::move(current));
      while (!chunks.empty() && chunks.back().text.empty() && chunks.back().breakType == CHUNK_EOP) chunks.pop_back();
      current = {CHUNK_EOC, std::wstring()};
    } else {
      current.text += c;
    }
  }
  // A last line without a line feed still counts: "a\nb" gives two chunks, "a\n" one.
  if (!current.text.empty()) chunks.push_back(std::move(current));
  return chunks;
}

std::wstring DecodeUtf8(const std::string& bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > bytes.size()) {
      out += L'\xFFFD';
      ++i;
      continue;
    }
    uint32_t c = n == 1 ? b : b & (0x7F >> n);
    bool ok = true;
    for (size_t k = 1; k < n; ++k) {
      unsigned char t = static_cast<unsigned char>(bytes[i + k]);
      if ((t & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (t & 0x3F);
    }
    // The least code point for each length, which rejects overlong forms. C0 80 decodes to 0,
    // below 0x80, so C0 is replaced; decoding resumes at 80, which is replaced too.
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || c < kLeast[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += L'\xFFFD';
      ++i;
      continue;
    }
    out += wchar_t(c);
    i += n;
  }
  return out;
}

}  // namespace officedocs
