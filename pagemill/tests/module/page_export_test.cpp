// Documents of TIFF, JPEG and PNG pages at several depths and resolutions,
// stored through the repository client's page images in the local engine,
// exported to every format, to files and to memory: page counts and sizes
// read back with the imaging library, PDFs checked by qpdf and pdfimages;
// the page's own rotation, the cache, image sizes and thumbnails.
#include <gtest/gtest.h>

#include <fstream>

#include "module_fixture.h"
#include "oleauto.h"
#include "page_images.h"
#include "rasterkit.h"
#include "winreg.h"

namespace pagemill::test {
namespace {

// Builds one document whose four pages differ in depth, resolution and stored format, exports it
// under changing settings and measures what comes back. The fixture opens the repository, points
// the exporter's cache folder at a watched directory, stores one page per table entry and hands
// the document to a single exporter. The tests set properties on that exporter, export to a file
// or a variant, and judge the bytes mostly by page count and first-page width. Settings stay on
// the exporter between calls within a test, so the order of the puts matters.
struct Kind {
  int bpp, dpi, format;
};
// The order here is the page order, so pages_[0] is the 1-bit, 300 dpi page. The number of entries
// is also the 4 expected of the multi-page formats and of the PDF; adding a kind changes those
// numbers too.
const Kind kKinds[] = {{1, 300, HVIMAGE_FORMAT_TIFF_G4}, {8, 200, HVIMAGE_FORMAT_JPEG}, {24, 150, HVIMAGE_FORMAT_PNG},
                       {24, 300, HVIMAGE_FORMAT_TIFF_JPEG}};

// Pages and the first page's width of image-file bytes.
std::pair<int, int> Describe(const std::vector<uint8_t>& bytes) {
  int pages = 0, width = 0, h = 0;
  HVImage_GetFileInfo_Mem(bytes.data(), int(bytes.size()), &pages);
  HVImage_Create(&h);
  // Width keeps its 0 when the bytes cannot be read. No test expects 0, so a broken export shows
  // up as a failed comparison, and the handle is destroyed on both paths.
  if (HVImage_ReadMem(h, bytes.data(), int(bytes.size()), 0) == 0) HVImage_QueryImage(h, 1, &width);
  HVImage_Destroy(h);
  return {pages, width};
}

class PageExport : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(OpenRepository());
    // Temporary files of the exporter go to a folder the test watches.
    std::filesystem::create_directories(cache_);
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Halvorn\\Pagemill", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &k, nullptr),
              ERROR_SUCCESS);
    std::wstring folder = cache_.wstring();
    // REG_SZ data is measured in bytes and includes the closing zero: a folder name of 20
    // characters is passed as 21 wide characters. The value is written before NewExporter() below,
    // so it is in place before the exporter exists.
    RegSetValueExW(k, L"CacheDirectory", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                   DWORD((folder.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
    document_ = NewDocument(L"pages");
    // Each page is 640 by 480 whatever its kind, so a single expected width serves all the formats
    // that are read back.
    for (const Kind& k2 : kKinds) pages_.push_back(AddPage(document_, PageFile(640, 480, k2.bpp, k2.dpi, k2.format)));
    exporter_ = NewExporter();
    ASSERT_EQ(exporter_->put_SourceDocument(CComQIPtr<IDispatch>(document_)), S_OK);
  }
  // dir_ comes from the base fixture and is therefore constructed before this initializer uses it.
  std::filesystem::path cache_ = dir_ / "cache";
  CComPtr<IHVDocument> document_;
  std::vector<CComPtr<IHVPage>> pages_;
  CComPtr<IDocumentExporter> exporter_;
};

TEST_F(PageExport, EveryImageFormatToFileAndMemory) {
  struct Case {
    Document_Format format;
    int pages;  // read back; 0: not read back (raw rows, packed bitmap, PDF)
  } cases[] = {{DOCUMENT_FORMAT_TIFF, 4},     {DOCUMENT_FORMAT_PNG, 1},      {DOCUMENT_FORMAT_TWO_COLOR_PNG, 1},
               {DOCUMENT_FORMAT_DIB, 0},      {DOCUMENT_FORMAT_JPEG, 1},     {DOCUMENT_FORMAT_TIFFG4, 4},
               {DOCUMENT_FORMAT_TIFFLZW, 4},  {DOCUMENT_FORMAT_TIFFJPEG, 4}, {DOCUMENT_FORMAT_GIF, 1},
               {DOCUMENT_FORMAT_RAW, 0},      {DOCUMENT_FORMAT_BMP, 1},      {DOCUMENT_FORMAT_PDF, 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(exporter_->put_Format(c.format), S_OK);
    // The format's number is part of the name, so no format overwrites another's file and the PDF
    // can be found again after the loop.
    std::filesystem::path file = dir_ / ("out-" + std::to_string(int(c.format)));
    ASSERT_EQ(exporter_->ExportToFile(CComBSTR(file.wstring().c_str())), S_OK) << c.format << " " << ErrorDescription();
    CComVariant memory;
    ASSERT_EQ(exporter_->Export(&memory), S_OK) << c.format << " " << ErrorDescription();
    std::vector<uint8_t> written = FileBytes(file), held = HeldBytes(memory);
    ASSERT_FALSE(written.empty()) << c.format;
    // The PDF only has to be non-empty here; its structure and its images are checked after the
    // loop.
    if (c.format != DOCUMENT_FORMAT_PDF) {
      EXPECT_EQ(written, held) << c.format;  // one page, or all pages, the same either way
    }
    if (c.pages) {
      auto [pages, width] = Describe(written);
      EXPECT_EQ(pages, c.pages) << c.format;
      EXPECT_EQ(width, 640) << c.format;
    }
  }
  std::filesystem::path pdf = dir_ / ("out-" + std::to_string(int(DOCUMENT_FORMAT_PDF)));
  std::string out;
  EXPECT_TRUE(QpdfCheck(pdf, &out)) << out;
  // One image per page, none merged or dropped.
  EXPECT_EQ(PdfImages(pdf).size(), 4u);
  // Memory exports leave nothing in the cache folder.
  EXPECT_TRUE(std::filesystem::is_empty(cache_));
}

// Tells the two sources of rotation apart by width alone: a 640 by 480 page turned by 90 degrees
// comes out 480 wide.
TEST_F(PageExport, PagesOwnRotationUnlessTheExporterSetsOne) {
  CComPtr<IDispatch> imageObject;
  ASSERT_EQ(pages_[0]->get_Image(&imageObject), S_OK);
  CComQIPtr<IHVImage> image(imageObject);
  ASSERT_EQ(image->put_Rotation(DEGREES_90), S_OK);
  ASSERT_EQ(image->Update(), S_OK) << ErrorDescription();
  exporter_->put_Format(DOCUMENT_FORMAT_PNG);
  CComVariant turned, plain;
  ASSERT_EQ(exporter_->Export(&turned), S_OK) << ErrorDescription();
  EXPECT_EQ(Describe(HeldBytes(turned)).second, 480);
  // Setting 0 explicitly differs from setting nothing. The page still has its 90 degrees stored,
  // yet the exporter's own value now wins and the width is 640 again.
  exporter_->put_Rotation(ROTATION_DEGREES_0);
  ASSERT_EQ(exporter_->Export(&plain), S_OK);
  EXPECT_EQ(Describe(HeldBytes(plain)).second, 640);
  // The scale counts 10000 as full size: 640 * 5000 / 10000 = 320. The rotation of 0 is still in
  // force; with the page's own turn the result would be 240.
  exporter_->put_Scale(5000);
  ASSERT_EQ(exporter_->Export(&plain), S_OK);
  EXPECT_EQ(Describe(HeldBytes(plain)).second, 320);
}

TEST_F(PageExport, CacheKeepsTheBytesUntilCleared) {
  exporter_->put_Format(DOCUMENT_FORMAT_PNG);
  // Must be set before the first export, because that export is the one whose bytes are kept.
  exporter_->put_CacheInMemory(VARIANT_TRUE);
  CComVariant first;
  ASSERT_EQ(exporter_->Export(&first), S_OK);
  // The stored image becomes 320 wide behind the exporter's back, so a width of 640 from here on
  // can only come from the cache.
  ASSERT_NO_FATAL_FAILURE(PutImage(pages_[0], PageFile(320, 240, 1, 300, HVIMAGE_FORMAT_TIFF_G4)));
  CComVariant again;
  ASSERT_EQ(exporter_->Export(&again), S_OK);
  EXPECT_EQ(Describe(HeldBytes(again)).second, 640);
  LONG width = 0;
  // The width query answers from the kept image as well, not from the repository.
  ASSERT_EQ(exporter_->get_ImageWidth(CComQIPtr<IDispatch>(pages_[0]), &width), S_OK);
  EXPECT_EQ(width, 640);
  exporter_->ClearCache();
  ASSERT_EQ(exporter_->Export(&again), S_OK);
  EXPECT_EQ(Describe(HeldBytes(again)).second, 320);
  // Thumbnails are what the engine made from the stored image.
  exporter_->put_Thumbnail(VARIANT_TRUE);
  ASSERT_EQ(exporter_->get_ImageWidth(CComQIPtr<IDispatch>(pages_[0]), &width), S_OK) << ErrorDescription();
  // Strictly less than 320, so handing back the full stored image would fail.
  EXPECT_LT(width, 320);
  // A document passed where a page is wanted is refused with E_POINTER.
  EXPECT_EQ(exporter_->get_ImageWidth(CComQIPtr<IDispatch>(document_), &width), E_POINTER);
}

// The watermark: the repository's options place a grey stamp on every
// page; its temporary file goes with the export.
TEST_F(PageExport, WatermarkedPagesCarryAGreyStamp) {
  // The stamp's look is set by name on the repository's options and stored with Update, while its
  // text is set on the exporter. Both must be done before the export.
  CComPtr<IDispatch> options = Object(repository_, L"DatabaseOptions");
  struct Setting {
    const wchar_t* name;
    CComVariant value;
  } settings[] = {{L"WatermarkPointSize", CComVariant(80L)},       {L"WatermarkRotation", CComVariant(0L)},
                  {L"WatermarkXPosition", CComVariant(1L)},        {L"WatermarkYPosition", CComVariant(1L)},
                  {L"WatermarkHeader", CComVariant(L"for %(UserName)")}, {L"WatermarkHeaderPointSize", CComVariant(50L)}};
  for (const Setting& s : settings) {
    CComVariant none;
    ASSERT_EQ(Call(options, s.name, DISPATCH_PROPERTYPUT, {s.value}, &none), S_OK) << ErrorDescription();
  }
  CComVariant none;
  ASSERT_EQ(Call(options, L"Update", DISPATCH_METHOD, {}, &none), S_OK) << ErrorDescription();
  exporter_->put_Format(DOCUMENT_FORMAT_PNG);
  exporter_->put_WatermarkText(CComBSTR(L"CONFIDENTIAL"));
  CComVariant out;
  ASSERT_EQ(exporter_->Export(&out), S_OK) << ErrorDescription();
  std::vector<uint8_t> png = HeldBytes(out);
  int h = 0, width = 0, height = 0;
  HVImage_Create(&h);
  ASSERT_EQ(HVImage_ReadMem(h, png.data(), int(png.size()), 0), 0);
  // The loop below reads three bytes per pixel, so the image is brought to 24 bits before it is
  // written out as a DIB.
  HVImage_Modify(h, 2, 24);
  HVImage_QueryImage(h, 1, &width);
  HVImage_QueryImage(h, 2, &height);
  HGLOBAL memory = nullptr;
  int size = 0;
  ASSERT_EQ(HVImage_WriteAllocMem(h, &memory, &size, HVIMAGE_FORMAT_DIB, 0), 0);
  const auto* dib = static_cast<const uint8_t*>(GlobalLock(memory));
  // DIB rows are padded to a multiple of four bytes: 641 pixels take 1923 bytes, and (15384 + 31)
  // / 32 * 4 gives 1924.
  size_t stride = size_t((24 * width + 31) / 32 * 4);
  long grey = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // A 24-bit DIB has its pixels right after the 40-byte header, with no colour table. Whether
      // the rows run upwards or downwards does not matter for a count.
      const uint8_t* p = dib + 40 + size_t(y) * stride + size_t(x) * 3;
      // Grey means three equal channels from 0x41 to 0xCF. Black and white fall outside, so the
      // 1-bit page itself adds nothing to the count.
      if (p[0] == p[1] && p[1] == p[2] && p[0] > 0x40 && p[0] < 0xD0) ++grey;
    }
  }
  GlobalUnlock(memory);
  HVImage_DeallocMem(memory);
  HVImage_Destroy(h);
  EXPECT_GT(grey, 500);
  EXPECT_TRUE(std::filesystem::is_empty(cache_));
}

// Marks that cannot be read: the page goes out unmarked (and the log says
// why), except when it should carry redactions, which must not be left out.
TEST_F(PageExport, UnreadableRedactionsStopTheExport) {
  LONG count = 0;
  // The test needs a repository that cannot deliver annotations; where the count can be read, the
  // failure it expects would not occur.
  if (pages_[0]->get_AnnotationCount(ANN_BLACKOUT, &count) == S_OK) GTEST_SKIP() << "the repository keeps annotations";
  std::wstring log = (dir_ / "marks.log").wstring();
  exporter_->put_LogFile(CComBSTR(log.c_str()));
  exporter_->put_LogLevel(LOGLEVEL_DEBUG);
  exporter_->put_Format(DOCUMENT_FORMAT_PDF);
  exporter_->put_Annotate(VARIANT_TRUE);
  CComVariant out;
  EXPECT_EQ(exporter_->Export(&out), S_OK) << ErrorDescription();
  exporter_->put_BlackoutRedactions(VARIANT_TRUE);
  EXPECT_EQ(exporter_->Export(&out), HRESULT(0x80040867u));
  EXPECT_EQ(ErrorDescription(), L"The redactions could not be drawn into the page.");
  // Blackout is switched off first, so the next failure is due to IndicateRedactions alone.
  exporter_->put_BlackoutRedactions(VARIANT_FALSE);
  exporter_->put_IndicateRedactions(VARIANT_TRUE);
  EXPECT_EQ(exporter_->ExportToFile(CComBSTR((dir_ / "marked.pdf").wstring().c_str())), HRESULT(0x80040867u));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "marked.pdf"));
  exporter_->put_LogLevel(LOGLEVEL_CRITICAL);
  // Binary mode keeps the "\r\n" that the search below includes.
  std::ifstream in(std::filesystem::path(log), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(" annotating image\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Successfully annotated image"), std::string::npos) << text;
}

TEST_F(PageExport, PdfOfPagesWithoutImagesFails) {
  CComPtr<IHVDocument> blank = NewDocument(L"blank");
  CComPtr<IDispatch> pagesObject, page;
  ASSERT_EQ(blank->get_Pages(&pagesObject), S_OK);
  ASSERT_EQ(CComQIPtr<IHVDocumentPages>(pagesObject)->CreateNewPage(1, &page), S_OK);
  // Replaces the four-page document that SetUp gave to the exporter; the blank one has a page, but
  // no image was put into it.
  ASSERT_EQ(exporter_->put_SourceDocument(CComQIPtr<IDispatch>(blank)), S_OK);
  exporter_->put_Format(DOCUMENT_FORMAT_PDF);
  CComVariant out;
  EXPECT_EQ(exporter_->Export(&out), HRESULT(0x80041A62u));
  EXPECT_EQ(ErrorDescription(), L"The selected pages do not contain any image data.");
  EXPECT_EQ(ErrorSource(), L"pagemill.DocumentExporter.1");
  EXPECT_TRUE(std::filesystem::is_empty(cache_));
}

}  // namespace
}  // namespace pagemill::test
