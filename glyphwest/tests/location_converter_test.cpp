// The converter from the engine's XML to the text and word-location files,
// read back from the files it writes.
#include "location_converter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "hvtesting/temp_dir.h"
#include "text_lines.h"

namespace {

namespace fs = std::filesystem;
using glyphwest::LocationConverter;

struct Rec {
  int left, top, width, height;
  bool operator==(const Rec& o) const {
    return left == o.left && top == o.top && width == o.width && height == o.height;
  }
};

std::wstring W(const std::filesystem::path& p) { return p.wstring(); }

std::string Bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<Rec> Records(const std::filesystem::path& p) {
  std::string b = Bytes(p);
  EXPECT_EQ(b.size() % 8, 0u);
  std::vector<Rec> out;
  auto at = [&](size_t i) {
    return static_cast<int>(static_cast<uint16_t>(static_cast<unsigned char>(b[i]) |
                                                  (static_cast<unsigned char>(b[i + 1]) << 8)));
  };
  for (size_t i = 0; i + 8 <= b.size(); i += 8) out.push_back({at(i), at(i + 2), at(i + 4), at(i + 6)});
  return out;
}

// The text file: must start FF FE and hold no other mark.
std::wstring Text(const std::filesystem::path& p) {
  std::string b = Bytes(p);
  EXPECT_GE(b.size(), 2u);
  EXPECT_EQ(b.substr(0, 2), "\xFF\xFE");
  std::wstring out;
  for (size_t i = 2; i + 1 < b.size(); i += 2)
    out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8)));
  EXPECT_EQ(out.find(L'\xFEFF'), std::wstring::npos);
  return out;
}

class Converter : public ::testing::Test {
 protected:
  // Resolution 1440 at 1440 dpi: XML units are pixels.
  bool Convert(const std::string& body, bool columns = false, int16_t orientation = 0, bool with_res = true,
               int width = 2000, int height = 3000) {
    std::string xml = "<?xml version=\"1.0\"?>\n<document>\n";
    if (with_res) xml += "<page x-res=\"1440\" y-res=\"1440\">\n";
    xml += body + "</page>\n</document>\n";
    std::ofstream(dir_ / "p.xml", std::ios::binary) << xml;
    return conv_.CreateLocationAndTextFile(W(dir_ / "p.xml"), W(dir_ / "p.loc"), W(dir_ / "p.txt"), 1440, 1440,
                                           orientation, columns, width, height);
  }
  hv::test::TempDir dir_{"locconv"};
  LocationConverter conv_;
};

TEST_F(Converter, BaselinesPlaceLinesAndEmptyLinesBetween) {
  ASSERT_TRUE(Convert("<ln baseline=\"0\">\n<wd l=\"10\" t=\"0\" r=\"50\" b=\"20\">one</wd>\n</ln>\n"
                      "<ln baseline=\"280\">\n<wd l=\"10\" t=\"300\" r=\"60\" b=\"320\">two</wd>\n</ln>\n"
                      "<ln baseline=\"1120\">\n<wd l=\"10\" t=\"1100\" r=\"70\" b=\"1130\">three</wd>\n</ln>\n"));
  EXPECT_EQ(Text(dir_ / "p.txt"), L" one\r\n two\r\n\r\n\r\n three\r\n");
  EXPECT_EQ(Records(dir_ / "p.loc"), (std::vector<Rec>{{10, 0, 40, 20}, {10, 300, 50, 20}, {10, 1100, 60, 30}}));
}

struct SpacingCase {
  const char* name;
  bool columns;
  std::string words;
  std::wstring text;
  int width = 2000;  // of the page, in pixels (here also XML units)
};

void PrintTo(const SpacingCase& c, std::ostream* os) { *os << c.name; }

class Spacing : public Converter, public ::testing::WithParamInterface<SpacingCase> {};

TEST_P(Spacing, GapsBecomeTabsAndBlanks) {
  ASSERT_TRUE(
      Convert("<ln baseline=\"0\">\n" + GetParam().words + "</ln>\n", GetParam().columns, 0, true, GetParam().width));
  EXPECT_EQ(Text(dir_ / "p.txt"), GetParam().text);
}

const std::string kGap250 = "<wd l=\"0\" t=\"0\" r=\"100\" b=\"9\">a</wd>\n<wd l=\"350\" t=\"0\" r=\"400\" b=\"9\">b</wd>\n";
INSTANTIATE_TEST_SUITE_P(
    Cases, Spacing,
    ::testing::Values(
        SpacingCase{"gap250", false, kGap250, L" a   \tb\r\n"},
        SpacingCase{"gap50", false,
                    "<wd l=\"1\" t=\"0\" r=\"100\" b=\"9\">a</wd>\n<wd l=\"150\" t=\"0\" r=\"200\" b=\"9\">b</wd>\n",
                    L" a b\r\n"},
        SpacingCase{"overlap", false,
                    "<wd l=\"1\" t=\"0\" r=\"100\" b=\"9\">a</wd>\n<wd l=\"90\" t=\"0\" r=\"200\" b=\"9\">b</wd>\n",
                    L" a b\r\n"},
        SpacingCase{"indent700", false, "<wd l=\"700\" t=\"0\" r=\"800\" b=\"9\">a</wd>\n", L"\t  \ta\r\n"},
        SpacingCase{"columns", true, "<wd l=\"700\" t=\"0\" r=\"800\" b=\"9\">a</wd>\n<wd l=\"1500\" t=\"0\" r=\"1600\" b=\"9\">b</wd>\n",
                    L"a b\r\n"},
        SpacingCase{"columnsAtZero", true, kGap250, L" a b\r\n"},
        // A negative left is before the previous right, not millions of
        // units after it; a huge one is bounded by the page's width (2000:
        // 21 steps).
        SpacingCase{"negative", false, "<wd l=\"-5000\" t=\"0\" r=\"10\" b=\"9\">a</wd>\n", L" a\r\n"},
        SpacingCase{"huge", false, "<wd l=\"2000000000\" t=\"0\" r=\"2000000100\" b=\"9\">a</wd>\n",
                    L"\t\t\t   \ta\r\n"},
        // A real wide page keeps its gaps: 401 steps on a page 60000 wide.
        SpacingCase{"widePage", false, "<wd l=\"40000\" t=\"0\" r=\"40100\" b=\"9\">a</wd>\n",
                    std::wstring(66, L'\t') + L"     \ta\r\n", 60000}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Converter, ColumnSettingDropsPlaceholdersButKeepsEmptyTextLines) {
  ASSERT_TRUE(Convert("<ln baseline=\"0\">\n<wd l=\"10\" t=\"0\" r=\"50\" b=\"20\">one</wd>\n</ln>\n"
                      "<ln baseline=\"840\">\n<wd l=\"10\" t=\"0\" r=\"50\" b=\"20\">--</wd>\n</ln>\n"
                      "<ln baseline=\"1120\">\n<wd l=\"10\" t=\"0\" r=\"50\" b=\"20\">two</wd>\n</ln>\n",
                      true));
  EXPECT_EQ(Text(dir_ / "p.txt"), L"one\r\n\r\ntwo\r\n");
}

struct PiecesCase {
  const char* name;
  std::string text;
  size_t records;
  std::wstring written;
};

class Pieces : public Converter, public ::testing::WithParamInterface<PiecesCase> {};

TEST_P(Pieces, WordBreakingGivesRecordsAndText) {
  ASSERT_TRUE(Convert("<ln baseline=\"0\">\n<wd l=\"10\" t=\"0\" r=\"50\" b=\"20\">" + GetParam().text + "</wd>\n</ln>\n"));
  EXPECT_EQ(Records(dir_ / "p.loc").size(), GetParam().records);
  EXPECT_EQ(Text(dir_ / "p.txt"), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Cases, Pieces,
                         ::testing::Values(PiecesCase{"hyphenated", "foo-bar", 2, L" foo-bar\r\n"},
                                           PiecesCase{"entity", "AT&amp;T", 2, L" AT&T\r\n"},
                                           PiecesCase{"twoHyphens", "--", 0, L"\r\n"},
                                           PiecesCase{"hyphen", "-", 0, L" -\r\n"},
                                           PiecesCase{"ampersand", "&amp;", 0, L" &\r\n"},
                                           // The text file holds "&lt;": one word.
                                           PiecesCase{"nested", "&amp;lt;", 1, L" &lt;\r\n"},
                                           // One record per word the stored text has.
                                           PiecesCase{"address", "&lt;name@host.org&gt;", 2, L" <name@host.org>\r\n"},
                                           PiecesCase{"addressComma", "&lt;name@host.org&gt;,", 2,
                                                      L" <name@host.org>,\r\n"},
                                           PiecesCase{"url", "&lt;https://ex.org/a_b&gt;", 5,
                                                      L" <https://ex.org/a_b>\r\n"},
                                           PiecesCase{"quoted", "\"word\"", 1, L" \"word\"\r\n"},
                                           PiecesCase{"between", "x&lt;y&gt;", 2, L" x<y>\r\n"},
                                           PiecesCase{"number", "3.14,", 2, L" 3.14,\r\n"}),
                         [](const auto& p) { return std::string(p.param.name); });

struct ScriptCase {
  const char* name;
  std::wstring word;
  size_t records;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class Scripts : public Converter, public ::testing::WithParamInterface<ScriptCase> {};

// The engine's XML in UTF-16: letters and digits of every script are word
// characters, by the rule the page text splits its words with.
TEST_P(Scripts, LettersOfAnyScriptMakeWords) {
  const ScriptCase& c = GetParam();
  std::wstring xml = L"<page x-res=\"1440\" y-res=\"1440\">\n<ln baseline=\"0\">\n"
                     L"<wd l=\"10\" t=\"0\" r=\"50\" b=\"20\">" + c.word + L"</wd>\n</ln>\n</page>\n";
  ASSERT_TRUE(glyphwest::WriteUtf16File(W(dir_ / "p.xml"), xml));
  ASSERT_TRUE(conv_.CreateLocationAndTextFile(W(dir_ / "p.xml"), W(dir_ / "p.loc"), W(dir_ / "p.txt"), 1440, 1440, 0,
                                              false, 2000, 3000));
  EXPECT_EQ(Records(dir_ / "p.loc").size(), c.records);
  EXPECT_EQ(Text(dir_ / "p.txt"), L" " + c.word + L"\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Words, Scripts,
    ::testing::Values(ScriptCase{"cyrillic", L"\u041F\u0440\u0438\u0432\u0435\u0442", 1},
                      ScriptCase{"greek", L"\u0395\u03BB\u03BB\u03AC\u03B4\u03B1", 1},
                      ScriptCase{"cyrillicDigits", L"\u0433\u043E\u0434 1999", 2},
                      ScriptCase{"hyphenated", L"\u043F\u0440\u0438-\u0432\u0435\u0442", 2},
                      ScriptCase{"latinExtended", L"Szcz\u0119\u015Bcie", 1},
                      // Guillemets (0xAB, 0xBB) are delimiters by the table.
                      ScriptCase{"guillemets", L"\u00AB\u043C\u0438\u0440\u00BB", 1},
                      // The sharp s (0xDF) is a letter: one word, as the page text has it.
                      ScriptCase{"sharpS", L"Stra\u00DFe", 1},
                      // Superscript digits are no word characters of the page text.
                      ScriptCase{"squared", L"m\u00B2", 1},
                      // A sign that is no letter or digit stays a delimiter.
                      ScriptCase{"emDash", L"\u2014", 0},
                      ScriptCase{"numeroSign", L"\u2116 5", 1}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Converter, ZeroWidthWordKeepsItsRecordSoTheNextWordsKeepTheirs) {
  ASSERT_TRUE(Convert("<ln baseline=\"0\">\n<wd l=\"10\" t=\"0\" r=\"10\" b=\"20\">i</wd>\n"
                      "<wd l=\"200\" t=\"0\" r=\"250\" b=\"20\">w</wd>\n</ln>\n"));
  EXPECT_EQ(Records(dir_ / "p.loc"), (std::vector<Rec>{{10, 0, 0, 20}, {200, 0, 50, 20}}));
  EXPECT_EQ(Text(dir_ / "p.txt").substr(0, 2), L" i");
}

TEST_F(Converter, OrientationTurnsTheBox) {
  ASSERT_TRUE(Convert("<ln baseline=\"0\">\n<wd l=\"100\" t=\"200\" r=\"150\" b=\"220\">w</wd>\n</ln>\n", false, 90));
  EXPECT_EQ(Records(dir_ / "p.loc"), (std::vector<Rec>{{200, 1850, 20, 50}}));
}

TEST_F(Converter, WithoutResolutionWordsGetNoRecords) {
  ASSERT_TRUE(Convert("<ln baseline=\"0\">\n<wd l=\"100\" t=\"200\" r=\"150\" b=\"220\">w</wd>\n</ln>\n", false, 0, false));
  EXPECT_TRUE(Records(dir_ / "p.loc").empty());
  EXPECT_EQ(Text(dir_ / "p.txt"), L"  w\r\n");
}

TEST_F(Converter, MissingOrEmptyXmlWritesNothing) {
  EXPECT_FALSE(conv_.CreateLocationAndTextFile(W(dir_ / "none.xml"), W(dir_ / "p.loc"), W(dir_ / "p.txt"), 300, 300, 0,
                                               false, 100, 100));
  EXPECT_FALSE(Convert(""));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "p.loc"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "p.txt"));
}

TEST_F(Converter, TextLineRightAfterTheWordsIsRead) {
  ASSERT_TRUE(Convert("<ln baseline=\"0\">\n<wd l=\"10\" t=\"0\" r=\"50\" b=\"20\">one</wd>\n"
                      "<ln baseline=\"280\">\n<wd l=\"10\" t=\"300\" r=\"50\" b=\"320\">two</wd>\n"));
  EXPECT_EQ(Text(dir_ / "p.txt"), L" one\r\n two\r\n");
  EXPECT_EQ(Records(dir_ / "p.loc").size(), 2u);
}

TEST_F(Converter, HugeBaselineInsertsNoMillionsOfLines) {
  ASSERT_TRUE(Convert("<ln baseline=\"0\">\n<wd l=\"10\" t=\"0\" r=\"50\" b=\"20\">one</wd>\n</ln>\n"
                      "<ln baseline=\"2000000000\">\n<wd l=\"10\" t=\"0\" r=\"50\" b=\"20\">two</wd>\n</ln>\n"));
  EXPECT_LE(conv_.Lines().size(), static_cast<size_t>(LocationConverter::kMaxLineIndex) + 2);
  EXPECT_EQ(Text(dir_ / "p.txt"), L" one two\r\n");
}

// One tile of a row: its XML body (after the resolution line) and its left
// edge on the page.
struct Tile {
  std::string body;
  int left;
};

struct TileCase {
  const char* name;
  std::vector<Tile> tiles;
  bool columns;
  std::wstring text;
  std::vector<Rec> records;
};

void PrintTo(const TileCase& c, std::ostream* os) { *os << c.name; }

class TileRows : public Converter, public ::testing::WithParamInterface<TileCase> {};

std::string Line(int baseline, const std::string& word) {
  return "<ln baseline=\"" + std::to_string(baseline) + "\">\n<wd l=\"10\" t=\"0\" r=\"50\" b=\"20\">" + word +
         "</wd>\n</ln>\n";
}

// The tiles of a row join by baseline: the text and the location file
// agree line for line (every word with a record is in the text, in the
// records' order), whichever tile inserted a line.
TEST_P(TileRows, TilesJoinByBaseline) {
  const TileCase& c = GetParam();
  int count = 5;
  for (size_t i = 0; i < c.tiles.size(); ++i) {
    fs::path xml = dir_ / ("t" + std::to_string(i) + ".xml");
    std::ofstream(xml) << "<page x-res=\"1440\" y-res=\"1440\">\n" << c.tiles[i].body;
    ASSERT_TRUE(conv_.ReadLineData(W(xml), 1440, 1440, &count, true, i == 0, c.tiles[i].left, 0, 8000, 100));
    EXPECT_EQ(count, 0);
  }
  ASSERT_TRUE(conv_.CreateLocationAndTextFile(W(dir_ / "r.loc"), W(dir_ / "r.txt"), c.columns));
  EXPECT_EQ(Records(dir_ / "r.loc"), c.records);
  EXPECT_EQ(Text(dir_ / "r.txt"), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TileRows,
    ::testing::Values(
        TileCase{"sameLine", {{Line(280, "left"), 0}, {Line(280, "right"), 6100}}, false,
                 L"\r\n left right\r\n", {{10, 0, 40, 20}, {6110, 0, 40, 20}}},
        // The second tile's line lies where the first inserted a placeholder:
        // it is a line of text now.
        TileCase{"joinsAPlaceholder", {{Line(560, "low"), 0}, {Line(280, "mid"), 6100}}, false,
                 L"\r\n  mid\r\n low\r\n", {{6110, 0, 40, 20}, {10, 0, 40, 20}}},
        TileCase{"joinsAPlaceholderInColumns", {{Line(560, "low"), 0}, {Line(280, "mid"), 6100}}, true,
                 L" mid\r\nlow\r\n", {{6110, 0, 40, 20}, {10, 0, 40, 20}}},
        TileCase{"joinsAPlaceholderTwice",
                 {{Line(840, "low"), 0}, {Line(280, "one"), 6100}, {Line(280, "two"), 12000}}, false,
                 L"\r\n  one two\r\n\r\n low\r\n", {{6110, 0, 40, 20}, {12010, 0, 40, 20}, {10, 0, 40, 20}}},
        TileCase{"belowTheFirstTile", {{Line(0, "top"), 0}, {Line(840, "far"), 6100}}, false,
                 L" top\r\n\r\n\r\n far\r\n", {{10, 0, 40, 20}, {6110, 0, 40, 20}}},
        // A line of exactly one entry whose right edge is 0 is a placeholder,
        // whoever made it.
        TileCase{"oneWordAtRightEdgeZero",
                 {{"<ln baseline=\"0\">\n<wd l=\"0\" t=\"0\" r=\"0\" b=\"20\">A</wd>\n</ln>\n" + Line(280, "next"), 0}},
                 false, L"\r\n next\r\n", {{10, 0, 40, 20}}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Converter, NegativeBaselineWhileAppendingStartsALine) {
  std::ofstream(dir_ / "a.xml") << "<page x-res=\"1440\" y-res=\"1440\">\n<ln baseline=\"280\">\n"
                                   "<wd l=\"10\" t=\"0\" r=\"50\" b=\"20\">up</wd>\n</ln>\n"
                                   "<ln baseline=\"-5000\">\n<wd l=\"10\" t=\"0\" r=\"50\" b=\"20\">down</wd>\n</ln>\n";
  ASSERT_TRUE(conv_.ReadLineData(W(dir_ / "a.xml"), 1440, 1440, nullptr, true, true, 0, 0, 100, 100));
  ASSERT_TRUE(conv_.CreateLocationAndTextFile(W(dir_ / "r.loc"), W(dir_ / "r.txt"), false));
  EXPECT_EQ(Text(dir_ / "r.txt"), L"\r\n up\r\n down\r\n");
}

// Malformed lines from a damaged file: never a crash, an over-read or a
// runaway allocation; whatever words are readable are kept.
TEST_F(Converter, MalformedLinesAreReadSafely) {
  const char* bodies[] = {
      "<ln baseline=\"\n<wd \n",
      "<wd l=\"1\">orphan</wd>\n<ln >\n<wd >x\n",
      "<ln baseline=\"99999999999999999999\">\n<wd l=\"-1\" t=\"-1\" r=\"-1\" b=\"-1\">neg</wd>\n",
      "<ln baseline=\"280\">\n<wd l=\"65535\" t=\"65535\" r=\"0\" b=\"0\">wrap&amp</wd>\n",
      "<ln baseline=\"0\">\n<wd l=\"10\" t=\"0\" r=\"50\" b=\"20\">&;&&;;</wd>\n",
      "\xFF\xFF\x00<ln baseline=\"0\">\n",
  };
  for (const char* body : bodies) {
    Convert(body, false, 90);
    EXPECT_LE(conv_.Lines().size(), static_cast<size_t>(LocationConverter::kMaxLineIndex) + 2) << body;
    Convert(body, true, 270);
  }
}

TEST(FileAppendTest, SecondTextKeepsOneByteOrderMark) {
  hv::test::TempDir dir("append");
  ASSERT_TRUE(glyphwest::WriteUtf16File(W(dir / "row.txt"), L"a\r\n"));
  EXPECT_EQ(glyphwest::FileAppend(W(dir / "page.txt"), W(dir / "row.txt"), true), 8);
  EXPECT_EQ(glyphwest::FileAppend(W(dir / "page.txt"), W(dir / "row.txt"), true), 6);
  EXPECT_EQ(Text(dir / "page.txt"), L"a\r\na\r\n");
  EXPECT_EQ(glyphwest::FileAppend(W(dir / "page.txt"), W(dir / "missing.txt"), true), 0);
}

}  // namespace
