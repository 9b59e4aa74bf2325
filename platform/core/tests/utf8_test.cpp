// The shared UTF-8 decoder: which sequences are well-formed, and how many
// bytes an ill-formed one consumes (its maximal well-formed prefix).
#include <gtest/gtest.h>

#include <string>

#include "hvutf8.h"

namespace {

// Runs a table of byte sequences through hv::DecodeUtf8 and checks the validity flag, the consumed
// length and the decoded value of each. Ill-formed input must still report how far to advance, so
// a caller can resume at the next byte. A second test encodes chosen scalars with hv::AppendUtf8
// and decodes them back.
struct Case {
  const char* name;
  std::string bytes;
  bool valid;
  size_t length;
  uint32_t value;  // U+FFFD when not valid
};

TEST(Utf8Decoder, WellFormedAndIllFormedSequences) {
  // In "\xF0\x9FX" the first two bytes could begin a character, so the length is 2 and X remains
  // to be read.
  const Case cases[] = {
      {"ascii", "A", true, 1, 0x41},
      {"two bytes", "\xC3\xA9", true, 2, 0xE9},
      {"three bytes", "\xE2\x82\xAC", true, 3, 0x20AC},
      {"four bytes", "\xF0\x9F\x98\x80", true, 4, 0x1F600},
      {"highest scalar", "\xF4\x8F\xBF\xBF", true, 4, 0x10FFFF},
      {"lone continuation", "\x80", false, 1, 0xFFFD},
      {"overlong two", "\xC0\x80", false, 1, 0xFFFD},
      {"overlong three", "\xE0\x80\x80", false, 1, 0xFFFD},
      {"surrogate", "\xED\xA0\x80", false, 1, 0xFFFD},
      {"above 10FFFF", "\xF4\x90\x80\x80", false, 1, 0xFFFD},
      {"cut three", "\xE2\x82", false, 2, 0xFFFD},
      {"cut four", "\xF0\x9F\x98", false, 3, 0xFFFD},
      {"bad second of four", "\xF0\x9FX", false, 2, 0xFFFD},
      {"F5 lead", "\xF5\x80\x80\x80", false, 1, 0xFFFD},
  };
  for (const Case& c : cases) {
    uint32_t value = 0;
    // Starts as the opposite of the expected flag, so a decoder that never writes it fails.
    bool valid = !c.valid;
    const size_t length =
        hv::DecodeUtf8(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), &value, &valid);
    EXPECT_EQ(valid, c.valid) << c.name;
    EXPECT_EQ(length, c.length) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
}

TEST(Utf8Decoder, EncoderAndDecoderAgreeOnEveryScalarBoundary) {
  // The values sit on both sides of each change in encoded length, and on both sides of the
  // surrogate range.
  for (uint32_t c : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string bytes;
    hv::AppendUtf8(bytes, c);
    uint32_t back = 0;
    bool valid = false;
    EXPECT_EQ(hv::DecodeUtf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &back, &valid),
              bytes.size());
    EXPECT_TRUE(valid);
    EXPECT_EQ(back, c);
  }
}

}  // namespace
