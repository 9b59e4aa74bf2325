/*
 * Checks the text codecs against tables of fixed inputs and outputs: percent and URL escapes,
 * colours as hexadecimal text, backslash escapes and Base64. The older-style Base64 functions hand
 * back a count and a buffer from the C heap, so Encode and Decode wrap them into strings and take
 * care of freeing. Two Base64 decoders are covered: a lenient one that reads the whole groups it
 * finds, and a strict one that refuses the text altogether. Several cases start with a filled
 * output string to show that it is replaced even on failure.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "wire/base64.h"
#include "wire/text_codec.h"
#include "wire/url_codec.h"

namespace repoclient {
namespace {

// On a bad escape the output keeps what was decoded before it: "a%2" fails and leaves "a". A plus
// sign stays a plus sign and does not become a space.
TEST(PercentDecode, DecodesEitherCaseAndRejectsShortEscapes) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"a%2Fb", true, "a/b"}, {"a%2fb", true, "a/b"}, {"a+b", true, "a+b"},
      {"a%2", false, "a"},    {"%zz", false, ""},     {"x%", false, "x"},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(PercentDecode(c.in, out), c.ok) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// The scheme, host and port pass unchanged, and escaping begins with the path. A dot in the path
// becomes %2E, and a character beyond ASCII is escaped byte by byte. Text without a scheme is
// treated as a path from its start.
TEST(EscapeUrlPathUtf8, KeepsAuthorityAndSlashesWithUpperCaseDigits) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://h/a b", "http://h/a%20b"},
      {"http://h", "http://h"},
      {"http://h:80/x/y.z~", "http://h:80/x/y%2Ez~"},
      {"/a b/\xC3\xA9", "/a%20b/%C3%A9"},
  };
  for (const auto& c : cases) {
    std::string out;
    EscapeUrlPathUtf8(c.in, out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(EscapedUrlComponent, KeepsOnlyUnreservedWithLowerCaseDigits) {
  std::wstring out;
  ASSERT_TRUE(AppendEscapedUrlComponent(L"a.b+c/d e=f\u00e9-_~", out));
  EXPECT_EQ(out, L"a%2eb%2bc%2fd%20e%3df%c3%a9-_~");
  // The function appends, so the earlier result has to be cleared. A lone surrogate has no UTF-8
  // form: the call fails and adds nothing.
  out.clear();
  EXPECT_FALSE(AppendEscapedUrlComponent(std::wstring(1, wchar_t(0xD800)), out));
  EXPECT_EQ(out, L"");
}

// The number is taken as 32 unsigned bits, so -1 prints as eight f digits. Six digits are a
// minimum, not a limit.
TEST(ColorToText, PadsToSixLowerCaseDigits) {
  EXPECT_EQ(ColorToText(255), L"0x0000ff");
  EXPECT_EQ(ColorToText(0x12ABCDEF), L"0x12abcdef");
  EXPECT_EQ(ColorToText(-1), L"0xffffffff");
}

TEST(BackslashHex, EscapesControlsAndBackslashAndRoundTrips) {
  std::wstring out;
  EscapeBackslashHex(L"a\\b\r\n\tc\u00e9\x01", out);
  // An escape is a backslash and exactly two digits, so "\\5cb" reads back as a backslash followed
  // by the letter b. The tab and the accented letter are left as they are.
  EXPECT_EQ(out, L"a\\5cb\\0d\\0a\tc\u00e9\\01");
  std::wstring back;
  EXPECT_TRUE(UnescapeBackslashHex(out, back));
  EXPECT_EQ(back, L"a\\b\r\n\tc\u00e9\x01");

  // A backslash without two hexadecimal digits after it is ordinary text: it is kept and the call
  // still succeeds.
  for (const wchar_t* kept : {L"\\5", L"\\zz1", L"\\", L"x\\g0"}) {
    EXPECT_TRUE(UnescapeBackslashHex(kept, back));
    EXPECT_EQ(back, kept);
  }
  EXPECT_TRUE(UnescapeBackslashHex(L"\\4A\\4a", back));
  EXPECT_EQ(back, L"JJ");
}

// The codec's buffers come from the C heap and must go back through free, not delete.
struct Freer {
  void operator()(void* p) const { std::free(p); }
};

std::string Encode(const std::string& bytes) {
  char* text = nullptr;
  int n = Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &text);
  std::unique_ptr<char, Freer> hold(text);
  // Empty input should give a count of 0 and no buffer. Any other result without text becomes "?",
  // which matches none of the expected strings.
  if (n <= 0) return n == 0 && text == nullptr ? "" : "?";
  EXPECT_EQ(static_cast<size_t>(n), std::string(text).size());
  return text;
}

std::string Decode(const char* text, int* count = nullptr) {
  // Starts as a non-null dummy so that the null check below proves the decoder itself cleared the
  // pointer when it had nothing to return.
  uint8_t* bytes = reinterpret_cast<uint8_t*>(1);
  int n = Base64DecodeNarrow(text, &bytes);
  std::unique_ptr<uint8_t, Freer> hold(bytes);
  if (count) *count = n;
  if (n <= 0) {
    EXPECT_EQ(bytes, nullptr);
    return "";
  }
  return std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(n));
}

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xFF\xFE\x00\x3F", 4), "//4APw=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.bytes), c.text);
    EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, DecodesOnlyWholeGroups) {
  // A start value of -2 is no count expected below, so the 3 that follows must have come from the
  // decoder.
  int n = -2;
  EXPECT_EQ(Decode("Zm9v", &n), "foo");
  EXPECT_EQ(n, 3);
  EXPECT_EQ(Decode("Zg==", &n), "f");
  EXPECT_EQ(n, 1);
  EXPECT_EQ(Decode("Zg", &n), "");
  EXPECT_EQ(n, 0);
  EXPECT_EQ(Decode("Zm9vYg", &n), "foo");  // a partial group is ignored
  EXPECT_EQ(Decode("", &n), "");
  EXPECT_EQ(n, 0);
  EXPECT_EQ(Decode("Z", &n), "");
  EXPECT_EQ(Decode("=", &n), "");
  EXPECT_EQ(Decode("Zm9v\n", &n), "foo");
}

TEST(Base64, WideFormsMatchNarrow) {
  const uint8_t bytes[] = {'h', 'i', '!', '?'};
  wchar_t* text = nullptr;
  int n = Base64EncodeWide(bytes, 4, &text);
  std::unique_ptr<wchar_t, Freer> hold(text);
  EXPECT_EQ(n, 8);
  EXPECT_EQ(std::wstring(text), L"aGkhPw==");
  uint8_t* back = nullptr;
  EXPECT_EQ(Base64Decode(text, &back), 4);
  std::unique_ptr<uint8_t, Freer> holdBack(back);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 4), "hi!?");

  // Eight characters and the terminator. A non-null pointer makes the encoder write into the
  // caller's buffer, where a null one made it allocate.
  wchar_t given[9];
  wchar_t* into = given;
  EXPECT_EQ(Base64EncodeWide(bytes, 4, &into), 8);
  EXPECT_EQ(into, given);
  EXPECT_EQ(std::wstring(given), L"aGkhPw==");
}

}  // namespace
}  // namespace repoclient

namespace repoclient {
namespace {

// What a peer sends (login tokens, "Basic" credentials) is decoded
// strictly: anything but whole groups of the alphabet with at most two "="
// at the end is refused, where the lenient decoder above would read a
// prefix or zero bits.
TEST(Base64, StrictDecodingRefusesWhatIsNotBase64) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"", true, ""},          {"YQ==", true, "a"},    {"YWI=", true, "ab"},  {"YWJj", true, "abc"},
      {"YWJjZA==", true, "abcd"}, {"YWJ", false, ""},  {"YQ=", false, ""},    {"Y===", false, ""},
      {"YQ==YQ==", false, ""}, {"YW J", false, ""},    {"YWJ-", false, ""},   {"YWJj\n", false, ""},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(Base64Bytes(c.in, out), c.ok) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
  std::string out;
  // Four characters over the limit is still a whole number of groups, so only the length can be
  // the reason for the refusal.
  EXPECT_FALSE(Base64Bytes(std::string(kMaxBase64Text + 4, 'A'), out));
  EXPECT_TRUE(Base64Bytes(std::string(kMaxBase64Text, 'A'), out));
  EXPECT_EQ(out.size(), kMaxBase64Text / 4 * 3);
}

TEST(Base64, TextOfBytesRoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 8; ++n) {
    const std::string text = Base64Text(bytes);
    // Each started group of three bytes takes four characters: 3 bytes give 5 / 3 * 4 = 4, and 4
    // bytes give 6 / 3 * 4 = 8.
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    std::string back;
    ASSERT_TRUE(Base64Bytes(text, back)) << text;
    EXPECT_EQ(back, bytes);
    bytes.push_back(static_cast<char>(0xF0 + n));
  }
  EXPECT_EQ(Base64Text(std::string("\0\xff", 2)), "AP8=");
}

TEST(BackslashHex, FullWidthDigitsAreNoEscape) {
  std::wstring out;
  // These are the digits one and two in their full-width forms. Unlike "\\zz1" above, which is
  // kept as text, they make the call fail, with the text before the backslash left in the output.
  EXPECT_FALSE(UnescapeBackslashHex(L"a\\\uff11\uff12", out));
  EXPECT_EQ(out, L"a");
}

}  // namespace
}  // namespace repoclient
