/*
 * Converts bytes to padded base64 and back, for narrow and wide text alike. One encoding and one
 * decoding template do the work; the pointer-based functions are thin instances of them that
 * return a length, or -1 on failure, and leave any buffer they malloc for the caller to free. The
 * string-based pair wraps the same templates: encoding writes into the string's own storage, while
 * decoding first checks the text strictly, because the decoding template tolerates foreign
 * characters.
 */
#include "wire/base64.h"

#include <cstdlib>
#include <limits>

namespace repoclient {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A non-null *text is the caller's buffer and must hold the padded text plus a NUL, which the
// returned length leaves out. With no input, *text stays untouched.
template <class Ch>
int Encode(const uint8_t* bytes, size_t count, Ch** text) {
  if (count == 0) return 0;
  size_t length = (count + 2) / 3 * 4;
  if (length >= static_cast<size_t>(std::numeric_limits<int>::max())) return -1;
  if (*text == nullptr) {
    // Sized in characters: the same room as the wire form needs, plus the NUL
    // and the slack that callers of the allocated form have always had.
    *text = static_cast<Ch*>(std::malloc((count * 4 / 3 + 4) * sizeof(Ch)));
    if (*text == nullptr) return -1;
  }
  Ch* out = *text;
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    *out++ = static_cast<Ch>(kAlphabet[v >> 18]);
    *out++ = static_cast<Ch>(kAlphabet[(v >> 12) & 63]);
    *out++ = static_cast<Ch>(kAlphabet[(v >> 6) & 63]);
    *out++ = static_cast<Ch>(kAlphabet[v & 63]);
  }
  size_t rest = count - i;
  // One leftover byte gives two characters and "==", two give three and "=". The byte 0x4D makes v
  // 0x4D0000, whose top six-bit groups are 19 and 16: "TQ==".
  if (rest > 0) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (rest == 2) v |= uint32_t(bytes[i + 1]) << 8;
    *out++ = static_cast<Ch>(kAlphabet[v >> 18]);
    *out++ = static_cast<Ch>(kAlphabet[(v >> 12) & 63]);
    *out++ = rest == 2 ? static_cast<Ch>(kAlphabet[(v >> 6) & 63]) : static_cast<Ch>('=');
    *out++ = static_cast<Ch>('=');
  }
  *out = 0;
  return static_cast<int>(length);
}

template <class Ch>
uint32_t SixBits(Ch c) {
  if (c >= 'A' && c <= 'Z') return uint32_t(c - 'A');
  if (c >= 'a' && c <= 'z') return uint32_t(c - 'a' + 26);
  if (c >= '0' && c <= '9') return uint32_t(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;  // "=" and characters outside the alphabet
}

template <class Ch>
int Decode(const Ch* text, uint8_t** bytes) {
  *bytes = nullptr;
  if (text == nullptr) return 0;
  size_t n = 0;
  while (text[n] != 0 && text[n] != '=') ++n;
  size_t padding = 0;
  if (text[n] == '=') padding = text[n + 1] == '=' ? 2 : 1;
  // For "TQ==", n is 2 and padding 2, so one group yields 1 * 3 - 2 = 1 byte.
  size_t groups = (n + padding) / 4;
  if (groups == 0) return 0;
  size_t count = groups * 3 - padding;
  if (count > static_cast<size_t>(std::numeric_limits<int>::max())) return -1;
  auto* out = static_cast<uint8_t*>(std::malloc(count + 3));
  if (out == nullptr) return -1;
  size_t written = 0;
  for (size_t g = 0; g < groups; ++g) {
    const Ch* p = text + g * 4;
    uint32_t v = (SixBits(p[0]) << 18) | (SixBits(p[1]) << 12) | (SixBits(p[2]) << 6) | SixBits(p[3]);
    uint8_t three[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    // Only the last group is shortened: "=" reads as zero bits in SixBits, and the bytes it pads
    // are left out.
    size_t keep = g + 1 == groups ? 3 - padding : 3;
    for (size_t k = 0; k < keep; ++k) out[written++] = three[k];
  }
  *bytes = out;
  return static_cast<int>(count);
}

}  // namespace

int Base64Encode(const uint8_t* bytes, size_t count, char** text) { return Encode(bytes, count, text); }
int Base64EncodeWide(const uint8_t* bytes, size_t count, wchar_t** text) { return Encode(bytes, count, text); }
int Base64DecodeNarrow(const char* text, uint8_t** bytes) { return Decode(text, bytes); }
int Base64Decode(const wchar_t* text, uint8_t** bytes) { return Decode(text, bytes); }

std::string Base64Text(std::string_view bytes) {
  // The extra character is room for the NUL that Encode writes; the resize then cuts it off.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  char* text = out.data();
  const int n = Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &text);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

bool Base64Bytes(std::string_view text, std::string& bytes) {
  bytes.clear();
  if (text.size() % 4 != 0 || text.size() > kMaxBase64Text) return false;
  if (text.empty()) return true;
  size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return false;
  // An "=" ahead of the trailing padding is refused here, as is a NUL, so Decode cannot stop
  // early.
  for (size_t i = 0; i + padding < text.size(); ++i) {
    const char c = text[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letter && c != '+' && c != '/') return false;
  }
  // Decode looks for a NUL, which a string_view need not have.
  const std::string terminated(text);
  uint8_t* decoded = nullptr;
  const int n = Decode(terminated.c_str(), &decoded);
  if (n < 0) return false;
  bytes.assign(reinterpret_cast<const char*>(decoded), static_cast<size_t>(n));
  std::free(decoded);
  return true;
}

}  // namespace repoclient
