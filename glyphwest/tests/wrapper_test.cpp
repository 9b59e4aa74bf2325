// The SDK wrapper in this process: tiles of a large page, the resolution
// limit, its registry settings and its file names.
#include "tamsik_wrapper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "host_state.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "hvcommon/ks_exception.h"
#include "hvwchar.h"
#include "ocrtestpage/test_page.h"
#include "winreg.h"

namespace {

namespace fs = std::filesystem;
using glyphwest::CTamsikWrapper;

// Reads the whole file as raw bytes. A file that can't be opened gives an empty string, so the
// size checks in the tests also catch output that was never written.
std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Four two-word phrases sit near the corners of a 7000 by 7000 page. The test checks the text
// order, the number of location records, and that the records use coordinates of the whole page: a
// left edge near 6450 could not match if it were counted from the start of a tile.
TEST(Wrapper, LargePageIsReadInTilesRowByRow) {
  hv::test::TempDir dir("gwtiles");
  fs::path image = dir / "big.tif";
  auto page = hv::ocrtest::RenderPage({{300, 400, 14, "north west"},
                                       {6450, 400, 14, "north east"},
                                       {300, 6800, 14, "south west"},
                                       {6450, 6800, 14, "south east"}},
                                      7000, 7000, hv::ocrtest::PageKind::kBilevel, image.string());
  CTamsikWrapper w;
  std::wstring text = (dir / "big.txt").wstring(), loc = (dir / "big.loc").wstring();
  // The counter keeps its value between calls, so only the difference around this one call is
  // compared and earlier recognitions in the process don't matter.
  uint32_t before = glyphwest::PageCounter();
  ASSERT_TRUE(w.Recognize(image.wstring(), text, loc));
  EXPECT_EQ(glyphwest::PageCounter() - before, 3u);
  std::string t = Bytes(text);
  ASSERT_GE(t.size(), 2u);
  // FF FE is the byte-order mark of little-endian UTF-16, which is why the loop below starts at
  // byte 2 and takes the low byte first.
  EXPECT_EQ(t.substr(0, 2), "\xFF\xFE");
  std::string ascii;
  for (size_t i = 2; i + 1 < t.size(); i += 2) {
    unsigned u = static_cast<unsigned char>(t[i]) | (static_cast<unsigned char>(t[i + 1]) << 8);
    // Text joined from several tiles could carry a mark at each join; only the one at the start of
    // the file is allowed.
    EXPECT_NE(u, 0xFEFFu) << "a second byte-order mark inside the text";
    // Keeps the low byte only, which is enough for the plain ASCII phrases searched for below.
    ascii.push_back(static_cast<char>(u));
  }
  for (const char* phrase : {"north", "west", "east", "south"}) EXPECT_NE(ascii.find(phrase), std::string::npos) << ascii;
  // The upper row has to come out before the lower one: the first "north" stands ahead of the
  // first "south".
  EXPECT_LT(ascii.find("north"), ascii.find("south"));
  std::string l = Bytes(loc);
  // Four phrases of two words make eight records of eight bytes each. The reads through "at" below
  // rely on this size.
  ASSERT_EQ(l.size(), 8u * 8);
  // Reads one little-endian 16-bit field at a byte offset. Within a record, offset 0 is the left
  // edge, 2 the top, 4 the width and 6 the height.
  auto at = [&](size_t i) {
    return static_cast<int>(static_cast<uint16_t>(static_cast<unsigned char>(l[i]) |
                                                  (static_cast<unsigned char>(l[i + 1]) << 8)));
  };
  // Counts the drawn words that have a matching record. The right edge is compared as left plus
  // width, and each edge may be off by 3 pixels. The break makes a word count once even if several
  // records fit it.
  size_t placed = 0;
  for (const auto& line : page.lines)
    for (const auto& word : line)
      for (size_t r = 0; r < l.size(); r += 8)
        if (std::abs(at(r) - word.left) <= 3 && std::abs(at(r + 2) - word.top) <= 3 &&
            std::abs(at(r) + at(r + 4) - word.right) <= 3) {
          ++placed;
          break;
        }
  EXPECT_EQ(placed, 8u);
  // Nothing of the tiles is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST(Wrapper, LanguageByNameAndTextInUnicode) {
  hv::test::TempDir dir("gwlang");
  fs::path image = dir / "de.png";
  hv::ocrtest::RenderPage({{150, 300, 16, "Größe Straße Übung"}, {150, 450, 16, "Äpfel schmecken süß"}}, 1600, 600,
                          hv::ocrtest::PageKind::kGrey, image.string());
  CTamsikWrapper w;
  // The language is set by its name on the wrapper before Recognize. The umlauts and the sharp s
  // in the drawn words show whether characters outside ASCII survive into the UTF-16 file.
  w.language = L"german";
  std::wstring text = (dir / "de.txt").wstring(), loc = (dir / "de.loc").wstring();
  ASSERT_TRUE(w.Recognize(image.wstring(), text, loc));
  std::string b = Bytes(text);
  std::wstring got;
  for (size_t i = 2; i + 1 < b.size(); i += 2)
    got.push_back(static_cast<wchar_t>(static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8)));
  for (const wchar_t* word : {L"Größe", L"Straße", L"Übung", L"Äpfel", L"süß"})
    EXPECT_NE(got.find(word), std::wstring::npos) << std::string(word, word + wcslen(word));
}

// The words of a text as the stored page text splits it: runs of "@" and
// letters or digits (the superscripts one to three and the florin sign
// excepted), each with its first character's offset.
struct TextWord {
  std::wstring text;
  size_t at;
};
// Splits text in one pass. "12/31/2026", for instance, gives "12", "31" and "2026" at offsets 0, 3
// and 6. Text without word characters gives an empty list.
std::vector<TextWord> PageTextWords(const std::wstring& text) {
  auto word = [](wchar_t c) {
    if (c == L'@') return true;
    // Tested before IsWAlnum, so these four characters split words whatever that function says of
    // them.
    if (c == 0xB2 || c == 0xB3 || c == 0xB9 || c == 0x192) return false;
    return hv::IsWAlnum(static_cast<wint_t>(c));
  };
  std::vector<TextWord> out;
  // The loop has no step of its own: a separator advances i by one, and a word advances it through
  // the inner loop, which takes at least the character just tested.
  for (size_t i = 0; i < text.size();) {
    if (!word(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && word(text[i])) ++i;
    out.push_back({text.substr(start, i - start), start});
  }
  return out;
}

// Skips the first two bytes without checking that they are the mark, then turns each 16-bit unit
// into one wchar_t. A surrogate pair therefore stays two elements, and fewer than four bytes give
// an empty text.
std::wstring Utf16Text(const std::string& b) {
  std::wstring out;
  for (size_t i = 2; i + 1 < b.size(); i += 2)
    out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8)));
  return out;
}

// A page of each kind of token: the text file holds exactly one location
// record per word of the page text, in order, and each word's record lies
// on the drawn token that holds the word.
TEST(Wrapper, OneRecordPerWordOfTheTextForEveryKindOfToken) {
  // Records are counted per word, not per token between blanks. The "digits" line has 6 tokens but
  // splits into 11 words, so a correct reading needs 11 records, or 88 bytes.
  const struct {
    const char* kind;
    const char* line;
  } cases[] = {
      {"address", "Write to <info@halvorn.org> today"},
      {"url", "See <https://www.example.org/docs> now"},
      {"quotes", "He said \"hello\" and 'goodbye' twice"},
      {"underscores", "file_name and snake_case_value here"},
      {"dashes", "well-known text - with -- dashes"},
      {"digits", "Total 1,234.56 on 12/31/2026 at 10:45"},
      {"symbols", "Alpha & Beta + Gamma = Delta % Omega"},
  };
  hv::test::TempDir dir("gwtokens");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    fs::path image = dir / (std::string(c.kind) + ".tif");
    auto page = hv::ocrtest::RenderPage({{100, 200, 16, c.line}}, 2400, 320, hv::ocrtest::PageKind::kBilevel,
                                        image.string());
    CTamsikWrapper w;
    std::wstring text = (dir / (std::string(c.kind) + ".txt")).wstring();
    std::wstring loc = (dir / (std::string(c.kind) + ".loc")).wstring();
    ASSERT_TRUE(w.Recognize(image.wstring(), text, loc));
    std::wstring recognised = Utf16Text(Bytes(text));
    std::vector<TextWord> words = PageTextWords(recognised);
    std::string l = Bytes(loc);
    // Must hold before the loop below, which reads up to byte 8 * i + 7 for each word.
    ASSERT_EQ(l.size(), 8 * words.size()) << std::string(recognised.begin(), recognised.end());
    auto at = [&](size_t i) {
      return static_cast<int>(static_cast<uint16_t>(static_cast<unsigned char>(l[i]) |
                                                    (static_cast<unsigned char>(l[i + 1]) << 8)));
    };
    for (size_t i = 0; i < words.size(); ++i) {
      // Uses the centre of the record, because a word may be just a part of its drawn token and
      // then shares neither edge with the token's box.
      int cx = at(8 * i) + at(8 * i + 4) / 2, cy = at(8 * i + 2) + at(8 * i + 6) / 2;
      std::string word(words[i].text.begin(), words[i].text.end());
      const hv::ocrtest::WordBox* under = nullptr;
      for (const auto& box : page.lines.at(0))
        if (box.left <= cx && cx < box.right && box.top <= cy && cy < box.bottom) under = &box;
      ASSERT_NE(under, nullptr) << word << " at " << cx << "," << cy;
      std::wstring drawn(under->text.begin(), under->text.end());
      bool holds = false;
      // The drawn token is split by the same rules as the recognised text, so "234" has to equal a
      // whole piece of "1,234.56", not merely occur somewhere in it.
      for (const TextWord& d : PageTextWords(drawn)) holds = holds || d.text == words[i].text;
      EXPECT_TRUE(holds) << word << " lies on " << under->text;
    }
  }
}

TEST(Wrapper, OverSixHundredDpiIsRefused) {
  hv::test::TempDir dir("gwdpi");
  fs::path image = dir / "fine.png";
  // The last argument draws the page at 601 dpi, one above the limit named in the message.
  hv::ocrtest::RenderPage({{100, 200, 10, "fine"}}, 800, 400, hv::ocrtest::PageKind::kGrey, image.string(), 601);
  CTamsikWrapper w;
  std::wstring text, loc;
  try {
    w.Recognize(image.wstring(), text, loc);
    // Reached only if Recognize returns. Without it the test would pass when nothing is thrown.
    FAIL() << "a 601 dpi page was recognised";
  } catch (const CKSException& e) {
    EXPECT_EQ(e.code(), static_cast<HRESULT>(0x80040192));
    EXPECT_EQ(e.message(), L"Tamsik does not support images over 600 dpi");
  }
}

TEST(Wrapper, RegistrySettings) {
  struct Case {
    DWORD sensitivity, auto_locate;
    int module;
    // Sensitivities 0, 1 and 2 select modules 1, 11 and 13, and 7 gives 11, the same as a missing
    // value. For the zones, 0 stays 0, while both 1 and 5 become 1.
    unsigned zones;
  } cases[] = {{0, 0, 1, 0}, {1, 1, 11, 1}, {2, 5, 13, 1}, {7, 0, 11, 0}};
  for (const Case& c : cases) {
    hv::test::ScopedRegistry registry;
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Halvorn\\Halvorn Tamsik OCR", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, L"OCREngine Sensitivity", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&c.sensitivity), 4);
    RegSetValueExW(key, L"Auto Locate Zones", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&c.auto_locate), 4);
    RegCloseKey(key);
    // Made only after the values are written: the fields are checked straight after construction,
    // with no call in between that could load the settings.
    CTamsikWrapper w;
    EXPECT_EQ(w.module, c.module) << c.sensitivity;
    EXPECT_EQ(w.auto_zones, c.zones) << c.auto_locate;
  }
  // With no values written, the wrapper falls back to module 11 with automatic zones on.
  hv::test::ScopedRegistry empty;
  CTamsikWrapper w;
  EXPECT_EQ(w.module, 11);
  EXPECT_EQ(w.auto_zones, 1u);
}

TEST(Wrapper, RecognitionOverdueAfterSixteenMinutes) {
  struct Case {
    int32_t start;
    uint32_t now;
    // A start of 0 is not overdue however late it is. The limit itself counts as overdue: 959000
    // ms is not, 960000 ms is. In the last case the start of -100 and the time 959900 are also
    // 960000 ms apart, provided the difference is taken modulo 2^32.
    bool overdue;
  } cases[] = {{0, 99999999u, false},
               {1000, 1000 + 15 * 60000 + 59000, false},
               {1000, 1000 + 16 * 60000, true},
               {-100, 16 * 60000 - 100, true}};  // across the clock's wrap
  for (const Case& c : cases) EXPECT_EQ(glyphwest::RecognitionOverdue(c.start, c.now), c.overdue) << c.now;
}

TEST(Wrapper, Names) {
  EXPECT_EQ(CTamsikWrapper::GetLanguageString(0), L"English");
  EXPECT_EQ(CTamsikWrapper::GetLanguageString(118), L"Zulu");
  // 118 is the last index with a name; the one after it gives an empty string instead of failing.
  EXPECT_EQ(CTamsikWrapper::GetLanguageString(119), L"");
  hv::test::TempDir dir("gwnames");
  fs::path p = dir / "a.txt";
  // A free path comes back unchanged. Once the file exists, the number goes in front of the
  // extension, starting at 2.
  EXPECT_EQ(glyphwest::MakeNumberedFileName(p.wstring()), p.wstring());
  std::ofstream(p) << "x";
  EXPECT_EQ(glyphwest::MakeNumberedFileName(p.wstring()), (dir / "a (2).txt").wstring());
  EXPECT_EQ(glyphwest::WithExtension(L"/scan/p1.tif", L"loc"), L"/scan/p1.loc");
  // The dot belongs to the folder, so the extension is appended here, whereas ".tif" above is
  // replaced.
  EXPECT_EQ(glyphwest::WithExtension(L"/scan.d/p1", L"loc"), L"/scan.d/p1.loc");
}

}  // namespace
