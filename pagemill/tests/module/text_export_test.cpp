// Page text through the repository client against the local engine: the
// text export (UTF-16LE with a byte-order mark in a file, a string in
// memory, form feeds between pages), pages without text, and the PDF's
// text layer from the pages' word locations as pdftotext reads it.
#include <gtest/gtest.h>

#include "module_fixture.h"
#include "page_images.h"
#include "rasterkit.h"

namespace pagemill::test {
namespace {

// Stores pages with known text, exports them as text or PDF and compares the result with what was
// put in. The fixture opens the repository and creates one exporter; each test builds its own
// document, makes it the exporter's source, chooses the format and only then exports. The plain
// text tests compare exact bytes, strings and error codes, while the PDF test turns pixel boxes
// into points and compares positions within a tolerance.
class TextExport : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(OpenRepository());
    exporter_ = NewExporter();
  }
  CComPtr<IDocumentExporter> exporter_;
};

TEST_F(TextExport, PagesTextWithFormFeedsBetweenPages) {
  CComPtr<IHVDocument> doc = NewDocument(L"two pages");
  std::vector<uint8_t> image = PageFile(200, 100, 1, 300, HVIMAGE_FORMAT_TIFF_G4);
  ASSERT_NO_FATAL_FAILURE(PutText(AddPage(doc, image), L"AB"));
  ASSERT_NO_FATAL_FAILURE(PutText(AddPage(doc, image), L"CD"));
  ASSERT_EQ(exporter_->put_SourceDocument(CComQIPtr<IDispatch>(doc)), S_OK);
  exporter_->put_Format(DOCUMENT_FORMAT_TEXT);
  std::filesystem::path file = dir_ / "text.txt";
  ASSERT_EQ(exporter_->ExportToFile(CComBSTR(file.wstring().c_str())), S_OK) << ErrorDescription();
  // Two bytes of byte-order mark, then two per character, low byte first: 0x0C 0 is the form feed.
  // It stands between the pages only, and no closing zero is written, so the file has 12 bytes.
  EXPECT_EQ(FileBytes(file), (std::vector<uint8_t>{0xFF, 0xFE, 'A', 0, 'B', 0, 0x0C, 0, 'C', 0, 'D', 0}));
  CComVariant out;
  ASSERT_EQ(exporter_->Export(&out), S_OK) << ErrorDescription();
  ASSERT_EQ(out.vt, VT_BSTR);
  // The in-memory string has no byte-order mark. Its length is taken from the BSTR itself, so an
  // embedded zero would not cut the comparison short.
  EXPECT_EQ(std::wstring(out.bstrVal, SysStringLen(out.bstrVal)), L"AB\fCD");
}

TEST_F(TextExport, PagesWithoutTextFailAndLeaveNoFile) {
  CComPtr<IHVDocument> doc = NewDocument(L"no text");
  AddPage(doc, PageFile(200, 100, 1, 300, HVIMAGE_FORMAT_TIFF_G4));
  ASSERT_EQ(exporter_->put_SourceDocument(CComQIPtr<IDispatch>(doc)), S_OK);
  exporter_->put_Format(DOCUMENT_FORMAT_TEXT);
  std::filesystem::path file = dir_ / "none.txt";
  EXPECT_EQ(exporter_->ExportToFile(CComBSTR(file.wstring().c_str())), HRESULT(0x8004083Du));
  EXPECT_EQ(ErrorDescription(), L"The selected pages do not contain any text data.");
  EXPECT_FALSE(std::filesystem::exists(file));
  CComVariant out;
  EXPECT_EQ(exporter_->Export(&out), HRESULT(0x8004083Du));
}

// Every word of the page text lies within 2 points of its word location.
TEST_F(TextExport, SearchablePdfFromTheWordLocations) {
  CComPtr<IHVDocument> doc = NewDocument(L"searchable");
  // Pixel boxes on a 2550 by 3300 page at 300 dpi, one for each word in reading order; the line
  // break in the text below separates words just as a space does.
  std::vector<HVRectStruct> boxes = {{300, 300, 600, 350}, {650, 300, 950, 350}, {1000, 300, 1200, 350},
                                     {300, 1000, 500, 1050}};
  std::vector<std::string> words = {"Invoice", "number", "4711", "Total"};
  for (int page = 0; page < 2; ++page) {
    CComPtr<IHVPage> p = AddPage(doc, PageFile(2550, 3300, 1, 300, HVIMAGE_FORMAT_TIFF_G4));
    ASSERT_NO_FATAL_FAILURE(PutText(p, L"Invoice number 4711\r\nTotal", boxes));
  }
  // The document as a later reader opens it.
  CComVariant stored;
  ASSERT_EQ(Call(repository_, L"GetEntryByPath", DISPATCH_METHOD, {CComVariant(L"\\searchable")}, &stored), S_OK);
  // The pointer still belongs to the variant, which lives until the end of the test.
  ASSERT_EQ(exporter_->put_SourceDocument(stored.pdispVal), S_OK);
  exporter_->put_Format(DOCUMENT_FORMAT_PDF);
  std::filesystem::path file = dir_ / "searchable.pdf";
  ASSERT_EQ(exporter_->ExportToFile(CComBSTR(file.wstring().c_str())), S_OK) << ErrorDescription();
  std::string check;
  EXPECT_TRUE(QpdfCheck(file, &check)) << check;
  EXPECT_EQ(PdfImages(file).size(), 2u);
  auto pages = PdfWords(file);
  ASSERT_EQ(pages.size(), 2u);
  // Points per metre over pixels per metre at 300 dpi, about 0.24 points per pixel. The first box
  // runs from 300 to 600 with its bottom at 350, which gives 72, 144 and 84 points.
  const double pt = 2834.64 / 11811;
  for (const auto& found : pages) {
    // The exact count rules out extra or split words, which the search by text below would not
    // notice.
    ASSERT_EQ(found.size(), words.size());
    for (size_t i = 0; i < words.size(); ++i) {
      bool seen = false;
      // Words are matched by their text, not by position in the list. This works because the four
      // words differ; a repeated word would be compared with the boxes of both its places.
      for (const BoxedWord& b : found) {
        if (b.text != words[i]) continue;
        seen = true;
        EXPECT_NEAR(b.xMin, boxes[i].Left * pt, 2.0) << words[i];
        EXPECT_NEAR(b.xMax, boxes[i].Right * pt, 2.0) << words[i];
        EXPECT_NEAR(b.yMax, boxes[i].Bottom * pt, 2.0) << words[i];
      }
      EXPECT_TRUE(seen) << words[i];
    }
  }
}

}  // namespace
}  // namespace pagemill::test
