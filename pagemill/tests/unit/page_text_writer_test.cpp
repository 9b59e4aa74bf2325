// The page text writer over a recording target: where lines and pages
// end, the byte-order mark of each page, the encodings of text files and
// their progress, and the one-page writer, which keeps a whole text.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "errors.h"
#include "hvtesting/temp_dir.h"
#include "import_values.h"
#include "page_text_writer.h"

namespace pagemill {
namespace {

using Bytes = std::vector<uint8_t>;

// What the target received, kept outside it because the writer takes ownership of the target while
// the tests still need the bytes afterwards. One entry in pages per opened page; closing a page
// only clears open and keeps its bytes.
struct Recorder {
  std::vector<Bytes> pages;
  bool open = false;
};

// Stands in for the two kinds of target. With places true, each OpenPage starts a new entry in the
// recorder; with places false, the single page is open from construction and OpenPage refuses
// another. The recorder is not owned and must outlive the writer, so the tests declare it first.
class RecordingTarget : public PageTextTarget {
 public:
  RecordingTarget(Recorder* r, bool places) : r_(r), places_(places) {
    if (!places_) Open();
  }
  bool PlacesPages() const override { return places_; }
  bool OpenPage() override {
    if (!places_) return false;
    Open();
    return true;
  }
  bool IsOpen() const override { return r_->open; }
  void Write(const uint8_t* bytes, size_t count) override {
    // A write with no open page throws, so a writer that gets the order of OpenPage, Write and
    // ClosePage wrong fails its test instead of adding to an earlier page.
    if (!r_->open) throw _com_error(E_POINTER);
    r_->pages.back().insert(r_->pages.back().end(), bytes, bytes + count);
  }
  void ClosePage() override { r_->open = false; }

 private:
  void Open() {
    r_->pages.emplace_back();
    r_->open = true;
  }
  Recorder* r_;
  bool places_;
};

// A linesPerPage of 0 sets no limit on lines; pages then end by form feed or length alone.
PageTextWriter Writer(Recorder* r, int32_t linesPerPage = 0, bool places = true) {
  return PageTextWriter(std::make_unique<RecordingTarget>(r, places), linesPerPage);
}

// The pages' UTF-16LE text as wide strings, the mark checked and removed.
std::vector<std::u16string> Texts(const Recorder& r) {
  std::vector<std::u16string> out;
  for (const Bytes& page : r.pages) {
    EXPECT_GE(page.size(), 2u);
    EXPECT_EQ(page[0], 0xFF);
    EXPECT_EQ(page[1], 0xFE);
    std::u16string text;
    // The low byte comes first: 'a', 0 gives U+0061. The loop starts behind the two bytes of the
    // mark.
    for (size_t i = 2; i + 1 < page.size(); i += 2) text += char16_t(page[i] | page[i + 1] << 8);
    out.push_back(text);
  }
  return out;
}

// The lengths of the lines of a text (CR LF between them).
std::vector<size_t> LineLengths(const std::u16string& text) {
  std::vector<size_t> out;
  size_t start = 0;
  // Each break separates two lengths, so n breaks give n + 1 entries; a text that ends with a
  // break gets a final 0.
  for (size_t at; (at = text.find(u"\r\n", start)) != std::u16string::npos; start = at + 2) out.push_back(at - start);
  out.push_back(text.size() - start);
  return out;
}

struct CutCase {
  const char* name;
  std::u16string text;
  int32_t linesPerPage;
  std::vector<std::u16string> pages;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of its members.
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class Cutting : public ::testing::TestWithParam<CutCase> {};

TEST_P(Cutting, LinesAndPagesEndWhereTheRulesSay) {
  const CutCase& c = GetParam();
  Recorder r;
  PageTextWriter w = Writer(&r, c.linesPerPage);
  w.AddText(c.text.c_str(), c.text.size());
  // Text short of a full buffer reaches the target only here, so the pages are compared after this
  // call.
  w.EndPage();
  EXPECT_EQ(Texts(r), c.pages);
}

// A page that ends by the line limit keeps its last CR LF, while one ended by a form feed gets
// none. In line_limit_one the LF belongs to the CR before it: the second page is "b", without an
// empty line in front.
INSTANTIATE_TEST_SUITE_P(
    Cases, Cutting,
    ::testing::Values(CutCase{"line_limit_one", u"a\r\nb", 1, {u"a\r\n", u"b"}},
                      CutCase{"lone_lf", u"a\nb", 0, {u"a\r\nb"}}, CutCase{"lone_cr", u"a\rb", 0, {u"a\r\nb"}},
                      CutCase{"cr_lf_is_one_break", u"a\r\nb", 0, {u"a\r\nb"}},
                      CutCase{"two_crs_two_breaks", u"a\r\rb", 0, {u"a\r\n\r\nb"}},
                      CutCase{"form_feed_ends_the_page", u"ab\fcd", 0, {u"ab", u"cd"}},
                      CutCase{"form_feed_at_the_end_places_nothing_more", u"ab\f", 0, {u"ab"}},
                      CutCase{"line_limit_two", u"1\n2\n3\n4\n5", 2, {u"1\r\n2\r\n", u"3\r\n4\r\n", u"5"}},
                      CutCase{"empty_text_no_page", u"", 0, {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PageTextWriter, LongLinesAreCutAt199AndAtASpaceFrom181) {
  Recorder r;
  PageTextWriter w = Writer(&r);
  std::u16string letters(400, u'x');
  w.AddText(letters.c_str(), letters.size());
  w.AddWideChar(u'\n');
  std::u16string spaced = std::u16string(185, u'y') + u" z";
  w.AddText(spaced.c_str(), spaced.size());
  w.EndPage();
  auto texts = Texts(r);
  ASSERT_EQ(texts.size(), 1u);
  // The 400 letters hold no space and are cut into 199 + 199 + 2; the added line feed ends the
  // third piece. The space after 185 letters lies in the range where a space ends the line, which
  // leaves 185 and 1.
  EXPECT_EQ(LineLengths(texts[0]), (std::vector<size_t>{199, 199, 2, 185, 1}));
  EXPECT_EQ(texts[0].substr(texts[0].size() - 3), u"\r\nz");  // the space became the break
}

TEST(PageTextWriter, PagesEndAfter29000CharactersOrAtASpaceAfter28900) {
  // Lines of 150 letters: each line with its break is 152 characters.
  std::u16string text;
  while (text.size() < 40000) text += std::u16string(150, u'w') + u"\r\n";
  Recorder r;
  PageTextWriter w = Writer(&r);
  w.AddText(text.c_str(), text.size());
  w.EndPage();
  auto texts = Texts(r);
  ASSERT_EQ(texts.size(), 2u);
  // 190 whole lines make 28,880 characters, and 121 letters of the next line bring the page to
  // 29,001, so the page ends in the middle of a line.
  EXPECT_EQ(texts[0].size(), 29001u);
  // The same with a space after the 28,900th character: the page ends
  // there and the space is not stored.
  std::u16string spaced = std::u16string(28800, u'v');
  // Line feeds keep the lines below the length at which they would be cut. Each of the 189 is
  // stored as CR LF, so the 28,800 characters become 28,989 and the space that follows falls
  // between 28,900 and 29,000.
  for (size_t i = 150; i < spaced.size(); i += 152) spaced[i] = u'\n';
  spaced += u" tail";
  Recorder s;
  PageTextWriter w2 = Writer(&s);
  w2.AddText(spaced.c_str(), spaced.size());
  w2.EndPage();
  auto split = Texts(s);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[1], u"tail");
}

TEST(PageTextWriter, OnePageWriterKeepsAFormFeedAndALongTextOnItsPage) {
  std::u16string text = u"first\fsecond ";
  while (text.size() < 40000) text += u"word ";
  Recorder r;
  PageTextWriter w = Writer(&r, 0, false);
  w.AddText(text.c_str(), text.size());
  w.EndPage();
  auto texts = Texts(r);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].substr(0, 13), u"first\r\nsecond");
  std::u16string joined;
  for (char16_t c : texts[0])
    if (c != u'\r' && c != u'\n') joined += c;
  // The form feed became a line break, which takes off one character. Of the breaks, one fewer
  // than the lines, the others each replaced a space: lines - 2 more characters are gone.
  EXPECT_EQ(joined.size(), text.size() - 1 - (LineLengths(texts[0]).size() - 2));
}

TEST(PageTextWriter, BuffersReachTheTargetAsTheyFill) {
  Recorder r;
  PageTextWriter w = Writer(&r);
  std::u16string text(5000, u'q');
  for (size_t i = 100; i < text.size(); i += 101) text[i] = u'\n';
  w.AddText(text.c_str(), text.size());
  EXPECT_EQ(w.Flushes(), 1);  // 8,192 bytes of the 10,000 and more
  ASSERT_EQ(r.pages.size(), 1u);
  // The mark comes on top of the full buffer and does not take up room in it. The 49 line feeds
  // grow to CR LF, so the text is 5,049 characters or 10,098 bytes; the last 1,906 wait for
  // EndPage.
  EXPECT_EQ(r.pages[0].size(), 2u + PageTextWriter::kBufferSize);
  w.EndPage();
  EXPECT_FALSE(r.open);
}

TEST(PageTextWriter, EmptyPageIsPlacedWithItsMarkOnly) {
  Recorder r;
  PageTextWriter w = Writer(&r);
  w.AddText(L"one");
  w.AddEmptyPage();
  w.AddText(L"three");
  w.EndPage();
  ASSERT_EQ(r.pages.size(), 3u);
  // The page is opened and closed without a single byte, not even the mark. It is compared as raw
  // bytes because Texts() expects a mark on each page. The text before it is closed off as a page
  // of its own.
  EXPECT_EQ(r.pages[1], Bytes{});
}

// ---- text files ----

struct Progress : IPageImportedCallback {
  void PageImported(int32_t page, int32_t total, bool* cancel) override {
    calls.push_back({page, total});
    // cancelAt counts calls from 0: with 1, the first report passes and the second cancels. A
    // negative value never cancels.
    if (cancelAt >= 0 && int(calls.size()) > cancelAt) *cancel = true;
  }
  std::vector<std::pair<int32_t, int32_t>> calls;
  int cancelAt = -1;
};

class TextFile : public ::testing::Test {
 protected:
  std::wstring File(const Bytes& bytes) {
    // The counter gives each file of a test its own name, so a second call does not overwrite the
    // first file.
    std::filesystem::path p = dir_.path() / ("f" + std::to_string(n_++));
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p.wstring();
  }
  hv::test::TempDir dir_{"pm-text"};
  int n_ = 0;
};

struct FileCase {
  const char* name;
  Bytes file;
  int32_t encoding;
  std::vector<Bytes> pages;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// TextFile already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Encodings : public TextFile, public ::testing::WithParamInterface<FileCase> {};

TEST_P(Encodings, EachPageBeginsWithTheMarkOfTheFilesEncoding) {
  const FileCase& c = GetParam();
  Recorder r;
  PageTextWriter w = Writer(&r);
  w.ReadTextFile(File(c.file), nullptr);
  EXPECT_EQ(w.Encoding(), c.encoding);
  EXPECT_EQ(r.pages, c.pages);
}

// The file's own mark is not taken over as text but written anew at the head of each page, also
// when the file had none (utf16le_without_mark). Encoding 0 writes no mark. An empty file opens no
// page and reports encoding 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Encodings,
    ::testing::Values(
        FileCase{"utf16le_mark", {0xFF, 0xFE, 'a', 0, 0x0C, 0, 'b', 0}, 1,
                 {{0xFF, 0xFE, 'a', 0}, {0xFF, 0xFE, 'b', 0}}},
        FileCase{"utf16be_mark", {0xFE, 0xFF, 0, 'a', 0, '\n', 0, 'b'}, 2,
                 {{0xFE, 0xFF, 0, 'a', 0, 0x0D, 0, 0x0A, 0, 'b'}}},
        FileCase{"utf16le_without_mark", {'A', 0, 'B', 0}, 1, {{0xFF, 0xFE, 'A', 0, 'B', 0}}},
        FileCase{"utf8_mark", {0xEF, 0xBB, 0xBF, 'h', 0xC3, 0xA9, 0x0C, 'x'}, 3,
                 {{0xEF, 0xBB, 0xBF, 'h', 0xC3, 0xA9}, {0xEF, 0xBB, 0xBF, 'x'}}},
        FileCase{"ansi_no_mark", {'a', 'b', 'c', '\n', 'd', 0x0C, 'e'}, 0, {{'a', 'b', 'c', 0x0D, 0x0A, 'd'}, {'e'}}},
        FileCase{"one_byte", {'z'}, 0, {{'z'}}},
        FileCase{"empty", {}, 0, {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(TextFile, ProgressIsReportedPerBufferAndAnEmptyFileReportsTwice) {
  Progress empty;
  Recorder r;
  PageTextWriter w = Writer(&r);
  w.ReadTextFile(File({}), &empty);
  EXPECT_EQ(empty.calls, (std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {1, 1}}));
  EXPECT_TRUE(r.pages.empty());

  // 20,000 ANSI bytes: total 3, a report at each of the two flushes.
  Bytes text(20000, 'k');
  for (size_t i = 150; i < text.size(); i += 151) text[i] = ' ';
  Progress p;
  Recorder r2;
  PageTextWriter w2 = Writer(&r2);
  w2.ReadTextFile(File(text), &p);
  // The total is 20,000 bytes over buffers of 8,192, rounded up: 3. The first report comes before
  // any flush and the last at the end, around those of the two full buffers.
  EXPECT_EQ(p.calls, (std::vector<std::pair<int32_t, int32_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
}

TEST_F(TextFile, CancelAndMissingFilesFailWithTheirMessages) {
  Progress p;
  // The report at the start passes and the one at the first flush cancels, so a page is already
  // open when the reading stops.
  p.cancelAt = 1;
  Recorder r;
  PageTextWriter w = Writer(&r);
  Bytes text(20000, 'k');
  try {
    w.ReadTextFile(File(text), &p);
    ADD_FAILURE() << "no failure";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), MessageHresult(6010));
  }
  EXPECT_TRUE(r.open);  // the cancelled page is not closed
  try {
    w.ReadTextFile((dir_.path() / "missing").wstring(), nullptr);
    ADD_FAILURE() << "no failure";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), MessageHresult(6721));
  }
}

}  // namespace
}  // namespace pagemill

namespace pagemill {
namespace {

TEST(WordRectangles, RecordsBecomeRectanglesAndARestIsIgnored) {
  // Each record is four unsigned 16-bit values, low byte first: left, top, width and height. 10,
  // 20, 30, 40 gives right 40 and bottom 60. In the second, 0xFF 0xFF is 65535, not -1, and 2, 1
  // is a height of 258. The four 7s are half a record and are dropped.
  std::vector<uint8_t> bytes = {10, 0, 20, 0, 30, 0, 40, 0, 0xFF, 0xFF, 1, 0, 0, 0, 2, 1, 7, 7, 7, 7};
  std::vector<HVRectStruct> r = WordRectangles(bytes);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ((std::vector<LONG>{r[0].Left, r[0].Top, r[0].Right, r[0].Bottom}), (std::vector<LONG>{10, 20, 40, 60}));
  EXPECT_EQ((std::vector<LONG>{r[1].Left, r[1].Top, r[1].Right, r[1].Bottom}),
            (std::vector<LONG>{65535, 1, 65535, 1 + 258}));
}

}  // namespace
}  // namespace pagemill
