// The PDF writer over files the imaging library wrote: the numbering of
// its objects, the page sizes, the text layer as pdftotext reads it back
// (also under the exporter's rotation and scale), blacked-out words, the
// word walk's edge cases, and a file that is no library PDF.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "errors.h"
#include "hvfile/disk_file.h"
#include "hvtesting/temp_dir.h"
#include "page_images.h"
#include "page_pipeline.h"
#include "pdf_writer.h"

namespace pagemill {
namespace {

// The words of a page as a list (the page text is their concatenation).
class ListedWords : public PageWords {
 public:
  explicit ListedWords(std::vector<PdfWord> words, std::vector<HiddenArea> hidden = {})
      : words_(std::move(words)), hidden_(std::move(hidden)) {}
  long WordCount() override { return long(words_.size()); }
  PdfWord Word(long index) override { return words_.at(size_t(index - 1)); }
  std::vector<HiddenArea> Blackouts() override { return hidden_; }

 private:
  std::vector<PdfWord> words_;
  std::vector<HiddenArea> hidden_;
};

std::vector<PdfWord> SampleWords() {
  // Words 50 pixels high (12 points at 300 dots per inch).
  return {{L"Invoice", L" ", {300, 300, 600, 350}},
          {L"number", L" ", {650, 300, 950, 350}},
          {L"4711", L"\n", {1000, 300, 1200, 350}},
          {L"Total", L" ", {300, 1000, 500, 1050}},
          {L"(net)", L"", {550, 1000, 700, 1050}}};
}

struct Written {
  hv::test::TempDir dir{"pm-pdf"};
  std::filesystem::path path = dir / "out.pdf";
};

// Writes pages of `width` x `height` at `dpi` through the pipeline and the
// writer, each with the sample words.
void WritePdf(const std::filesystem::path& path, int pages, PipelineOptions options, int width, int height, int dpi,
              std::vector<HiddenArea> hidden = {}, int storedRotation = 0, bool blackout = false) {
  options.format = kFormatPdf;
  MultiPageFile file(path.wstring(), kFormatPdf, 90);
  for (int i = 0; i < pages; ++i) {
    PreparedPage page = PreparePageImage(DecodeImage(test::PageFile(width, height, 1, dpi, HVIMAGE_FORMAT_TIFF_G4)),
                                         options, storedRotation);
    file.Append(page, std::make_shared<ListedWords>(SampleWords(), hidden), i + 1);
  }
  file.Finish(blackout);
}

std::string Text(const std::filesystem::path& p) {
  std::vector<uint8_t> b = test::FileBytes(p);
  return std::string(b.begin(), b.end());
}

TEST(PdfWriter, NumbersItsObjectsAfterTheLibrarysAndPassesQpdf) {
  Written w;
  WritePdf(w.path, 2, {}, 2550, 3300, 300);
  std::string pdf = Text(w.path);
  // The library's file of two pages has 18 entries: 0 to 17.
  EXPECT_NE(pdf.find("18 0 obj\r\n<<\r\n/Type /Catalog\r\n/Pages 19 0 R"), std::string::npos);
  EXPECT_NE(pdf.find("/Kids [23 0 R\r\n25 0 R\r\n]\r\n/Count 2"), std::string::npos);
  EXPECT_NE(pdf.find("/Veradozev1 12 0 R"), std::string::npos);
  EXPECT_NE(pdf.find("/MediaBox [ 0 0 611 791 ]"), std::string::npos);
  EXPECT_NE(pdf.find("trailer\r\n<<\r\n/Size 28\r\n/Root 18 0 R\r\n/Info 27 0 R"), std::string::npos);
  std::string out;
  EXPECT_TRUE(test::QpdfCheck(w.path, &out)) << out;
  EXPECT_EQ(test::PdfImages(w.path).size(), 2u);
}

// Each word of the layer lies within 2 points of its location, for the
// stored rotation and for the exporter's own rotation and scale alike.
TEST(PdfWriter, TextLayerLiesOverTheWords) {
  struct Case {
    const char* name;
    PipelineOptions options;
    int storedRotation, dpi;
  } cases[] = {
      {"plain 300", {kFormatPdf, -1, 10000}, 0, 300},
      {"plain 200", {kFormatPdf, -1, 10000}, 0, 200},
      {"scaled by the exporter", {kFormatPdf, 0, 5000}, 0, 300},
      {"turned by the exporter", {kFormatPdf, 180, 10000}, 0, 300},
  };
  for (const Case& c : cases) {
    Written w;
    WritePdf(w.path, 1, c.options, 2550, 3300, c.dpi, {}, c.storedRotation);
    auto pages = test::PdfWords(w.path);
    ASSERT_EQ(pages.size(), 1u) << c.name;
    ASSERT_EQ(pages[0].size(), SampleWords().size()) << c.name;
    PageGeometry g{2550, 3300, c.options.rotation == -1 ? c.storedRotation : c.options.rotation, c.options.scale,
                   c.dpi * 3937 / 100, c.dpi * 3937 / 100};
    double ptPerPixel = 2834.64 / (c.dpi * 3937 / 100);
    for (const PdfWord& word : SampleWords()) {
      PageRect r = TransformRect(word.box, g);
      std::string text(word.text.begin(), word.text.end());
      bool found = false;
      for (const test::BoxedWord& b : pages[0]) {
        if (b.text != text) continue;
        found = true;
        EXPECT_NEAR(b.xMin, r.left * ptPerPixel, 2.0) << c.name << " " << text;
        EXPECT_NEAR(b.xMax, r.right * ptPerPixel, 2.0) << c.name << " " << text;
        EXPECT_NEAR(b.yMax, r.bottom * ptPerPixel, 2.0) << c.name << " " << text;
      }
      EXPECT_TRUE(found) << c.name << " " << text;
    }
  }
}

// With blackouts on, a word under a blackout never reaches the layer: by
// its text range, or, for a blackout without one, by its rectangle.
TEST(PdfWriter, BlackedOutWordsAreLeftOut) {
  Written w;
  // "Invoice number 4711\nTotal (net)": "number" is 8-13, "(net)" 26-30.
  WritePdf(w.path, 1, {}, 2550, 3300, 300, {{9, 10, {}}, {0, 0, {{560, 1010, 600, 1040}}}}, 0, true);
  auto pages = test::PdfWords(w.path);
  ASSERT_EQ(pages.size(), 1u);
  std::vector<std::string> texts;
  for (const auto& b : pages[0]) texts.push_back(b.text);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"4711", "Invoice", "Total"}));
  EXPECT_EQ(Text(w.path).find("number"), std::string::npos);
  Written off;
  WritePdf(off.path, 1, {}, 2550, 3300, 300, {{9, 10, {}}}, 0, false);
  EXPECT_EQ(test::PdfWords(off.path)[0].size(), 5u);
}

TEST(PageWordReader, EmptyFirstWordAndBlackoutEdges) {
  // "  ab cd ef": the empty first word's two delimiters count.
  ListedWords words({{L"", L"  ", {}}, {L"ab", L" ", {}}, {L"cd", L" ", {}}, {L"ef", L"", {}}},
                    {{0, 1, {}}, {7, 7, {}}});
  PageWordReader reader(&words, true);
  std::vector<std::wstring> got;
  for (PdfWord w; reader.NextWord(&w);) got.push_back(w.text);
  // "ab" (2-3) lies after the range 0-1 and stays; "cd" (5-6) is skipped
  // because its offset and length reach the range starting at 7.
  EXPECT_EQ(got, (std::vector<std::wstring>{L"ab", L"ef"}));
  PageWordReader open(&words, false);
  got.clear();
  for (PdfWord w; open.NextWord(&w);) got.push_back(w.text);
  EXPECT_EQ(got, (std::vector<std::wstring>{L"ab", L"cd", L"ef"}));
}

// A blackout's rectangle hides the words whose boxes share pixels with it
// (in either corner order); a box that only touches its edge stays.
TEST(PageWordReader, RectanglesHideTheWordsTheyMeet) {
  const PageRect box{100, 100, 200, 150};
  struct Case {
    PageRect rect;
    bool hidden;
  } cases[] = {
      {{150, 120, 160, 130}, true},  {{0, 0, 1000, 1000}, true},  {{160, 130, 150, 120}, true},
      {{199, 149, 300, 300}, true},  {{200, 100, 300, 150}, false}, {{100, 150, 200, 200}, false},
      {{0, 0, 100, 100}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsUnderBlackout(0, 4, box, {{0, 0, {c.rect}}}), c.hidden) << c.rect.left << "," << c.rect.top;
  }
  EXPECT_FALSE(IsUnderBlackout(0, 4, box, {{0, 0, {}}}));
}

TEST(PdfWriter, EscapesAndMeasuresTheEscapedText) {
  EXPECT_EQ(EscapePdfText(L"(a)b\\c"), L"\\(a\\)b\\\\c");
  // Nine characters: three backslashes (278 each) and the rest.
  long expected = (278 * 3 + 333 + 556 + 333 + 556 + 278 + 500) * 100 / 1000;
  EXPECT_EQ(MeasureTextWidth(EscapePdfText(L"(a)b\\c"), 100), expected);
  EXPECT_EQ(MeasureTextWidth(L"\u4e2d", 1000), 750);
}

TEST(PdfWriter, AFileThatIsNoLibraryPdfFailsWithErrorReadingFile) {
  hv::test::TempDir dir("pm-bad");
  for (std::string content : {std::string("short"), std::string(200, 'x'), std::string("")}) {
    std::filesystem::path p = dir / "bad.pdf";
    std::ofstream(p, std::ios::binary) << content;
    DiskFile file(p.wstring().c_str());
    try {
      PdfWriter().WriteDocument({}, file, false);
      FAIL() << content.size();
    } catch (const _com_error& e) {
      EXPECT_EQ(e.Error(), HRESULT(0x80041908u)) << content.size();
    }
  }
}

}  // namespace
}  // namespace pagemill
