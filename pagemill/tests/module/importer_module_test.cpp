// The document importer by ProgID against the local engine: where image
// pages go (insert, overwrite, append, from a page index), the progress
// events and cancel, colour to black and white, pages that cannot be read,
// text and text files, blank pages, the properties' checks, and electronic
// files from a file and from memory read back byte for byte with their
// extension and MIME type.
#include <gtest/gtest.h>

#include <fstream>

#include "class_events.h"
#include "event_sink.h"
#include "hvregtext.h"
#include "module_fixture.h"
#include "page_images.h"
#include "rasterkit.h"
#include "winreg.h"

namespace pagemill::test {
namespace {

// Runs the importer against real repository documents and judges it by what can be read back. The
// Importer fixture opens the repository and creates one importer, and DocumentOf makes a document
// and sets it as the target, so it has to run before an import. Input is written with WriteTiff or
// a plain stream, a ProgressSink records progress as pairs of done and total, and Widths,
// TextOfPage, StoredImage and ReadElectronicFile fetch the outcome. Image widths serve as page
// identities: 101 upwards for pages already there, 301 upwards for imported ones. Msg builds the
// importer's error codes, for instance 6010 gives 0x8004177A.
constexpr HRESULT Msg(unsigned id) { return HRESULT(0x80040000u + id); }

// The raw pointer is returned into a CComPtr, which takes its own reference before the temporary
// CComQIPtr gives up the one it holds. The same pattern is used by PageAt and ImageOf.
CComPtr<IHVDocumentPages> PagesOf(IHVDocument* document) {
  CComPtr<IDispatch> pages;
  EXPECT_EQ(document->get_Pages(&pages), S_OK);
  return CComQIPtr<IHVDocumentPages>(pages).p;
}

// Indexes start at 1, as the loops over get_Count show. A failure is recorded but does not stop
// the test, because fatal assertions cannot be used in a function that returns a value.
CComPtr<IHVPage> PageAt(IHVDocumentPages* pages, LONG index) {
  CComPtr<IDispatch> page;
  EXPECT_EQ(pages->get_Item(index, &page), S_OK) << ErrorDescription();
  return CComQIPtr<IHVPage>(page).p;
}

CComPtr<IHVImage> ImageOf(IHVPage* page) {
  CComPtr<IDispatch> image;
  EXPECT_EQ(page->get_Image(&image), S_OK);
  return CComQIPtr<IHVImage>(image).p;
}

// The image width of every page (0 for a page without an image).
std::vector<LONG> Widths(IHVDocumentPages* pages) {
  LONG count = 0;
  pages->get_Count(&count);
  std::vector<LONG> out;
  for (LONG i = 1; i <= count; ++i) {
    CComPtr<IHVImage> image = ImageOf(PageAt(pages, i));
    VARIANT_BOOL empty = VARIANT_TRUE;
    image->get_IsEmpty(&empty);
    LONG width = 0;
    // The width is asked for only when there is an image, so a blank page stays in the list as 0
    // and the positions of the other pages remain right.
    if (!empty) {
      EXPECT_EQ(image->get_Width(&width), S_OK) << ErrorDescription();
    }
    out.push_back(width);
  }
  return out;
}

// Returns the image as the repository stores it, without decoding, so that a test can look at the
// file signature.
std::vector<uint8_t> StoredImage(IHVPage* page) {
  CComPtr<IDispatch> s;
  EXPECT_EQ(ImageOf(page)->get_ReadStream(&s), S_OK);
  CComQIPtr<IHVImageReadStream> stream(s);
  EXPECT_EQ(stream->Open(), S_OK);
  std::vector<uint8_t> out;
  // The end of the stream is a successful read that yields no bytes, not an error code, so the
  // loop runs until a piece comes back empty.
  for (;;) {
    CComVariant piece;
    EXPECT_EQ(stream->ReadData(65536, &piece), S_OK);
    std::vector<uint8_t> bytes = HeldBytes(piece);
    if (bytes.empty()) break;
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  stream->Close();
  return out;
}

std::wstring TextOfPage(IHVPage* page) {
  CComPtr<IDispatch> t;
  EXPECT_EQ(page->get_Text(&t), S_OK);
  CComQIPtr<IHVText> text(t);
  // A page without a text object gives "(none)", which keeps it apart from a page whose text is
  // empty.
  if (!text) return L"(none)";
  CComBSTR value;
  EXPECT_EQ(text->get_Text(&value), S_OK) << ErrorDescription();
  // The length is taken from the string itself, so a null character inside the text would not cut
  // it short. A null string counts as empty.
  std::wstring out = value.m_str ? std::wstring(value.m_str, value.Length()) : std::wstring();
  // One leading byte order mark is dropped, so that expected texts can be written without it.
  if (!out.empty() && out[0] == L'\xFEFF') out.erase(0, 1);
  return out;
}

// A multi-page Group 4 TIFF with one page of each width.
void WriteTiff(const std::filesystem::path& path, const std::vector<int>& widths, int bpp = 1, int format = 28) {
  // Writing to an existing path adds a page to that file, which is how the loop builds several
  // pages. A file left from an earlier call would therefore keep its old pages in front.
  std::filesystem::remove(path);
  for (int w : widths) {
    std::vector<uint8_t> page = PageFile(w, 120, bpp, 300, bpp == 1 ? 28 : 21);
    HVImageHandle h = 0;
    // A fatal assertion leaves only this helper and not the test, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(HVImage_Create(&h), 0);
    ASSERT_EQ(HVImage_ReadMem(h, page.data(), int(page.size()), 0), 0);
    ASSERT_EQ(HVImage_WriteFile(h, path.wstring().c_str(), HVImageFormat(format), 1, 0), 0);
    HVImage_Destroy(h);
  }
}

// Gives a test an open repository and a new importer with no target document yet. The base SetUp
// has to come first, because both of the later steps build on it.
class Importer : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(OpenRepository());
    ASSERT_EQ(importer_.CoCreateInstance(L"pagemill.DocumentImporter", nullptr, CLSCTX_INPROC_SERVER), S_OK);
  }
  // A document of pages with images of widths 101, 102, ...
  CComPtr<IHVDocument> DocumentOf(const wchar_t* name, int pages) {
    // The document also becomes the importer's target, so a second call in the same test redirects
    // later imports. With 0 pages the document is simply empty.
    CComPtr<IHVDocument> doc = NewDocument(name);
    for (int i = 0; i < pages; ++i) AddPage(doc, PageFile(101 + i, 120, 1, 300, 28));
    EXPECT_EQ(importer_->put_Document(CComQIPtr<IDispatch>(doc)), S_OK) << ErrorDescription();
    return doc;
  }
  std::wstring File(const char* name) const { return (dir_ / name).wstring(); }

  CComPtr<IDocumentImporter> importer_;
};

// One row of the placement table: file holds the page widths of the TIFF to import, widths those
// expected in the five-page document afterwards.
struct PlacementCase {
  const char* name;
  LONG pageIndex;  // 0: left as the new object has it
  Import_Page_Action action;
  std::vector<int> file;
  std::vector<LONG> widths;
};

// Found by GoogleTest when it prints a parameter, so a failure shows the name of the case.
void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class Placement : public Importer, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(Placement, ImagePagesGoWhereIndexAndActionSay) {
  const PlacementCase& c = GetParam();
  CComPtr<IHVDocument> doc = DocumentOf(L"placed", 5);
  // With page index 0 neither property is touched, so that row tests the state of a new importer
  // and its action value is not used.
  if (c.pageIndex) {
    ASSERT_EQ(importer_->put_PageIndex(c.pageIndex), S_OK);
    ASSERT_EQ(importer_->put_PageAction(c.action), S_OK);
  }
  ASSERT_NO_FATAL_FAILURE(WriteTiff(dir_ / "in.tif", c.file));
  ASSERT_EQ(importer_->ImportImagesFromFile(CComBSTR(File("in.tif").c_str())), S_OK) << ErrorDescription();
  EXPECT_EQ(Widths(PagesOf(doc)), c.widths);
}

// The document starts as 101 to 105. Overwriting at 3 with two pages replaces 103 and 104 and
// keeps 105. Overwriting at 5 with three pages replaces 105 and appends the other two. Inserting
// at 9, past the last page, is no error and appends.
INSTANTIATE_TEST_SUITE_P(
    Cases, Placement,
    ::testing::Values(
        PlacementCase{"new_importer_appends", 0, IMPORT_PAGE_ACTION_APPEND, {301, 302},
                      {101, 102, 103, 104, 105, 301, 302}},
        PlacementCase{"insert_at_3", 3, IMPORT_PAGE_ACTION_INSERT, {301, 302}, {101, 102, 301, 302, 103, 104, 105}},
        PlacementCase{"overwrite_at_3", 3, IMPORT_PAGE_ACTION_OVERWRITE, {301, 302}, {101, 102, 301, 302, 105}},
        PlacementCase{"overwrite_at_5_runs_past_the_end", 5, IMPORT_PAGE_ACTION_OVERWRITE, {301, 302, 303},
                      {101, 102, 103, 104, 301, 302, 303}},
        PlacementCase{"insert_beyond_the_end_appends", 9, IMPORT_PAGE_ACTION_INSERT, {301, 302},
                      {101, 102, 103, 104, 105, 301, 302}}),
    [](const auto& p) { return std::string(p.param.name); });

// The insert position moves on with the imported pages and survives the end of a run. Had the
// second run started at page 1 again, the result would be 302, 301, 101, 102.
TEST_F(Importer, SecondInsertRunFollowsTheFirst) {
  CComPtr<IHVDocument> doc = DocumentOf(L"two runs", 2);
  importer_->put_PageIndex(1);
  importer_->put_PageAction(IMPORT_PAGE_ACTION_INSERT);
  ASSERT_NO_FATAL_FAILURE(WriteTiff(dir_ / "a.tif", {301}));
  ASSERT_NO_FATAL_FAILURE(WriteTiff(dir_ / "b.tif", {302}));
  ASSERT_EQ(importer_->ImportImagesFromFile(CComBSTR(File("a.tif").c_str())), S_OK) << ErrorDescription();
  ASSERT_EQ(importer_->ImportImagesFromFile(CComBSTR(File("b.tif").c_str())), S_OK) << ErrorDescription();
  EXPECT_EQ(Widths(PagesOf(doc)), (std::vector<LONG>{301, 302, 101, 102}));
}

TEST_F(Importer, EventsPerPageAndACancelThatEndsTheRun) {
  CComPtr<IHVDocument> doc = DocumentOf(L"events", 0);
  ASSERT_NO_FATAL_FAILURE(WriteTiff(dir_ / "three.tif", {301, 302, 303}));
  {
    ProgressSink sink(IID__IDocumentImporterEvents);
    ASSERT_NO_FATAL_FAILURE(sink.Connect(importer_));
    ASSERT_EQ(importer_->ImportImagesFromFile(CComBSTR(File("three.tif").c_str())), S_OK) << ErrorDescription();
    // The run opens with a report of 0 done and then sends one after each page, so three pages
    // give four events.
    EXPECT_EQ(sink.calls, (Calls{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  }
  CComPtr<IHVDocument> cancelled = DocumentOf(L"cancelled", 0);
  ProgressSink sink(IID__IDocumentImporterEvents);
  sink.cancelAt = 1;  // at (1, 3)
  ASSERT_NO_FATAL_FAILURE(sink.Connect(importer_));
  EXPECT_EQ(importer_->ImportImagesFromFile(CComBSTR(File("three.tif").c_str())), Msg(6010));
  EXPECT_EQ(ErrorDescription(), L"Operation cancelled.");
  // The event for page 1 comes after that page is stored, so a cancel there keeps it and stops
  // before page 2. Nothing is rolled back.
  EXPECT_EQ(Widths(PagesOf(cancelled)), (std::vector<LONG>{301}));
  // From memory a cancelled run answers S_OK.
  std::vector<uint8_t> bytes = FileBytes(dir_ / "three.tif");
  sink.calls.clear();
  EXPECT_EQ(importer_->ImportImages(ByteArray(bytes.data(), bytes.size())), S_OK) << ErrorDescription();
  EXPECT_EQ(sink.calls, (Calls{{0, 3}, {1, 3}}));
  // The sink still cancels at 1, so the run from memory also adds just its first page, appended
  // behind the one from the file run.
  EXPECT_EQ(Widths(PagesOf(cancelled)), (std::vector<LONG>{301, 301}));
}

// Two passes give four pages. With the option off, the colour page is stored as a 24-bit JPEG and
// the bilevel one as TIFF. With it on, both end up as 1-bit TIFF.
TEST_F(Importer, ColourPagesAreJpegUnlessColourToBlackAndWhite) {
  CComPtr<IHVDocument> doc = DocumentOf(L"colour", 0);
  std::vector<uint8_t> colour = PageFile(200, 120, 24, 300, 21), bilevel = PageFile(200, 120, 1, 300, 28);
  for (bool toBw : {false, true}) {
    SCOPED_TRACE(toBw);
    ASSERT_EQ(importer_->put_ColorToBW(toBw ? VARIANT_TRUE : VARIANT_FALSE), S_OK);
    ASSERT_EQ(importer_->ImportImages(ByteArray(colour.data(), colour.size())), S_OK) << ErrorDescription();
    ASSERT_EQ(importer_->ImportImages(ByteArray(bilevel.data(), bilevel.size())), S_OK) << ErrorDescription();
  }
  CComPtr<IHVDocumentPages> pages = PagesOf(doc);
  const char* expected[] = {"jpeg", "tiff", "tiff", "tiff"};
  for (LONG i = 1; i <= 4; ++i) {
    std::vector<uint8_t> stored = StoredImage(PageAt(pages, i));
    // Has to be fatal, since the signature bytes are indexed right below.
    ASSERT_GE(stored.size(), 4u);
    // JPEG data starts with FF D8, and a little-endian TIFF with the letters II.
    std::string kind = stored[0] == 0xFF && stored[1] == 0xD8 ? "jpeg" : stored[0] == 'I' && stored[1] == 'I' ? "tiff" : "?";
    EXPECT_EQ(kind, expected[i - 1]) << i;
    LONG bits = 0;
    ImageOf(PageAt(pages, i))->get_BitsPerPixel(&bits);
    EXPECT_EQ(bits, i == 1 ? 24 : 1) << i;
  }
}

// The file offset of page `index`'s strip offsets in a little-endian
// TIFF, whose value is moved past the end so that the page cannot be
// decoded while the file still counts it.
void BreakTiffPage(std::vector<uint8_t>& tiff, int index) {
  auto u16 = [&](size_t at) { return size_t(tiff[at] | tiff[at + 1] << 8); };
  // The highest byte is widened before the shift. As an int it could reach the sign bit and spread
  // into the upper half of the size_t.
  auto u32 = [&](size_t at) { return size_t(tiff[at] | tiff[at + 1] << 8 | tiff[at + 2] << 16 | size_t(tiff[at + 3]) << 24); };
  ASSERT_EQ(tiff[0], 'I');
  // Bytes 4 to 7 of the header hold the offset of the first image file directory.
  size_t ifd = u32(4);
  // A directory is a 2-byte entry count, 12 bytes for each entry, then the offset of the next
  // directory. At offset 8 with 10 entries that link lies at 8 + 2 + 120 = 130. The index counts
  // from 0, so 1 breaks page 2.
  for (int i = 0; i < index; ++i) ifd = u32(ifd + 2 + 12 * u16(ifd));
  size_t entries = u16(ifd);
  for (size_t e = 0; e < entries; ++e) {
    size_t at = ifd + 2 + 12 * e;
    if (u16(at) != 273) continue;  // StripOffsets
    // With a count of 1 the entry's value field holds the strip offset itself. With more strips it
    // would point to a table, and the bytes written below would break something else.
    ASSERT_EQ(u32(at + 4), 1u) << "one strip expected";
    // Stored low byte first, the four bytes read as offset 0x7FF0F0F0, far beyond the end of these
    // small files.
    tiff[at + 8] = tiff[at + 9] = tiff[at + 10] = 0xF0;
    tiff[at + 11] = 0x7F;
    return;
  }
  FAIL() << "no strip offsets";
}

TEST_F(Importer, PageThatCannotBeReadFailsTheRunAfterTheOthersAreImported) {
  CComPtr<IHVDocument> doc = DocumentOf(L"broken page", 0);
  ASSERT_NO_FATAL_FAILURE(WriteTiff(dir_ / "broken.tif", {301, 302, 303}, 1, 28));
  std::vector<uint8_t> bytes = FileBytes(dir_ / "broken.tif");
  ASSERT_NO_FATAL_FAILURE(BreakTiffPage(bytes, 1));
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before the importer opens it.
  std::ofstream(dir_ / "broken.tif", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  for (bool memory : {true, false}) {
    SCOPED_TRACE(memory);
    ProgressSink sink(IID__IDocumentImporterEvents);
    ASSERT_NO_FATAL_FAILURE(sink.Connect(importer_));
    HRESULT hr = memory ? importer_->ImportImages(ByteArray(bytes.data(), bytes.size()))
                        : importer_->ImportImagesFromFile(CComBSTR(File("broken.tif").c_str()));
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    // Only the upper half of the code is fixed here. The page is identified by the description.
    EXPECT_EQ(uint32_t(hr) >> 16, 0x8004u) << std::hex << hr;
    EXPECT_EQ(ErrorDescription(), L"Page 2 could not be read.");
    // The broken page sends no event of its own, so the count jumps from 1 to 3. The error is
    // returned after page 3 has been handled.
    EXPECT_EQ(sink.calls, (Calls{{0, 3}, {1, 3}, {3, 3}}));
  }
  // One pass from memory and one from the file each stored pages 1 and 3 and left no blank in
  // place of page 2.
  EXPECT_EQ(Widths(PagesOf(doc)), (std::vector<LONG>{301, 303, 301, 303}));
}

// Files the imaging library reads no page from fail the import with the
// importer's error naming the file, before anything is stored.
TEST_F(Importer, FileWithoutAReadablePageFailsAndStoresNothing) {
  CComPtr<IHVDocument> doc = DocumentOf(L"unreadable", 1);
  ASSERT_NO_FATAL_FAILURE(WriteTiff(dir_ / "whole.tif", {301}, 1, 28));
  std::vector<uint8_t> tiff = FileBytes(dir_ / "whole.tif");
  const std::string pdf = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty.tif", ""},
      {"document.tif", pdf},
      {"notes.tif", "Plain text, not an image.\r\n"},
      // Header kept, cut before the image file directory it points to.
      {"cut.tif", std::string(tiff.begin(), tiff.begin() + 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ / c.name, std::ios::binary) << c.bytes;
    ProgressSink sink(IID__IDocumentImporterEvents);
    ASSERT_NO_FATAL_FAILURE(sink.Connect(importer_));
    EXPECT_EQ(importer_->ImportImagesFromFile(CComBSTR(File(c.name).c_str())), Msg(6384));
    EXPECT_NE(ErrorDescription().find(File(c.name)), std::wstring::npos) << std::string(c.name);
    // The sink sees not even the opening report of 0 done, so the failure comes before the run
    // starts.
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_EQ(importer_->ImportImages(ByteArray(c.bytes.data(), c.bytes.size())), Msg(6384));
  }
  EXPECT_EQ(Widths(PagesOf(doc)), (std::vector<LONG>{101}));
}

TEST_F(Importer, TextIsCutIntoPagesAndTextFilesKeepTheirEncoding) {
  CComPtr<IHVDocument> doc = DocumentOf(L"text", 3);
  ProgressSink sink(IID__IDocumentImporterEvents);
  ASSERT_NO_FATAL_FAILURE(sink.Connect(importer_));
  // Overwrite from page 2: the texts of pages 2 and 3 replaced.
  importer_->put_PageIndex(2);
  importer_->put_PageAction(IMPORT_PAGE_ACTION_OVERWRITE);
  // The form feed separates pages. Two texts from page 2 on fill pages 2 and 3, so the count stays
  // at 3.
  ASSERT_EQ(importer_->ImportText(CComBSTR(L"second page\fnew fourth")), S_OK) << ErrorDescription();
  EXPECT_EQ(sink.calls, (Calls{{0, 1}, {1, 1}}));
  CComPtr<IHVDocumentPages> pages = PagesOf(doc);
  LONG count = 0;
  pages->get_Count(&count);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(TextOfPage(PageAt(pages, 2)), L"second page");
  EXPECT_EQ(TextOfPage(PageAt(pages, 3)), L"new fourth");
  // A UTF-8 file appended with a line limit of 2.
  importer_->put_PageAction(IMPORT_PAGE_ACTION_APPEND);
  importer_->put_TextLinesPerPage(2);
  // The literal is split after the byte order mark because a hex escape takes in all hex digits
  // that follow, and the c, a and f of the word would count as such.
  std::ofstream(dir_ / "in.txt", std::ios::binary) << "\xEF\xBB\xBF" "caf\xC3\xA9\none\ntwo";
  sink.calls.clear();
  ASSERT_EQ(importer_->ImportTextFromFile(CComBSTR(File("in.txt").c_str())), S_OK) << ErrorDescription();
  // The first page's buffer is written at its page break: a report.
  EXPECT_EQ(sink.calls, (Calls{{0, 1}, {0, 1}, {1, 1}}));
  pages = PagesOf(doc);
  pages->get_Count(&count);
  ASSERT_EQ(count, 5);
  // The limit of 2 lines closes page 4 after "one" and leaves "two" for page 5. Bare line feeds in
  // the file are stored as carriage return and line feed.
  EXPECT_EQ(TextOfPage(PageAt(pages, 4)), L"caf\u00e9\r\none\r\n");
  EXPECT_EQ(TextOfPage(PageAt(pages, 5)), L"two");
  // Empty text: one event, no page.
  sink.calls.clear();
  ASSERT_EQ(importer_->ImportText(CComBSTR(L"")), S_OK) << ErrorDescription();
  EXPECT_EQ(sink.calls, (Calls{{0, 1}}));
  // A path that does not exist is refused with the same code by the text, electronic file and
  // image check calls.
  EXPECT_EQ(importer_->ImportTextFromFile(CComBSTR(File("missing.txt").c_str())), Msg(6721));
}

TEST_F(Importer, LongTextFiresAnEventPerPiece) {
  CComPtr<IHVDocument> doc = DocumentOf(L"long text", 0);
  std::wstring text;
  while (text.size() < 300000) text += L"lorem ";
  text.resize(300000);
  ProgressSink sink(IID__IDocumentImporterEvents);
  ASSERT_NO_FATAL_FAILURE(sink.Connect(importer_));
  ASSERT_EQ(importer_->ImportText(CComBSTR(text.c_str())), S_OK) << ErrorDescription();
  // The total counts pieces of text, not pages: there are 3 pieces here but at least 10 pages.
  EXPECT_EQ(sink.calls, (Calls{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  // Every character but the spaces that became line or page breaks.
  CComPtr<IHVDocumentPages> pages = PagesOf(doc);
  LONG count = 0;
  pages->get_Count(&count);
  EXPECT_GE(count, 10);
  size_t letters = 0;
  for (LONG i = 1; i <= count; ++i)
    for (wchar_t c : TextOfPage(PageAt(pages, i))) letters += c != L' ' && c != L'\r' && c != L'\n';
  // The text is 50000 repeats of "lorem ", six characters each, so 50000 times 5 letters must
  // survive. Spaces and line ends are left out of the count because wrapping may change them.
  EXPECT_EQ(letters, 250000u);
}

TEST_F(Importer, BlankPagesAndTheChecksOfTheProperties) {
  CComPtr<IHVDocument> doc = DocumentOf(L"blank", 2);
  // A new importer appends, so the document becomes 101, 102, blank.
  ASSERT_EQ(importer_->AddBlankPage(), S_OK) << ErrorDescription();
  importer_->put_PageIndex(1);
  importer_->put_PageAction(IMPORT_PAGE_ACTION_OVERWRITE);
  ASSERT_EQ(importer_->AddBlankPage(), S_OK) << ErrorDescription();  // page 1 left as it is
  ASSERT_NO_FATAL_FAILURE(WriteTiff(dir_ / "one.tif", {301}));
  ASSERT_EQ(importer_->ImportImagesFromFile(CComBSTR(File("one.tif").c_str())), S_OK) << ErrorDescription();
  // In overwrite mode a blank page does not erase page 1 but still moves the position on by one.
  // The image therefore replaces page 2, and the blank appended earlier stays third.
  EXPECT_EQ(Widths(PagesOf(doc)), (std::vector<LONG>{101, 301, 0}));

  EXPECT_EQ(importer_->put_PageIndex(0), Msg(2103));
  EXPECT_EQ(ErrorDescription(), L"The page index must be a positive integer.");
  EXPECT_EQ(ErrorSource(), L"pagemill.DocumentImporter.1");
  LONG index = 0;
  importer_->get_PageIndex(&index);
  // The refused 0 leaves the index as it was. It also reads 1 although two steps have run since it
  // was set, so the moving position is kept apart from this property.
  EXPECT_EQ(index, 1);
  EXPECT_EQ(importer_->put_PageAction(Import_Page_Action(-1)), E_INVALIDARG);
  EXPECT_EQ(importer_->put_TextLinesPerPage(-1), Msg(2102));
  EXPECT_EQ(importer_->get_PageIndex(nullptr), E_INVALIDARG);
  EXPECT_EQ(importer_->put_Document(repository_), Msg(2101));
  CComPtr<IDispatch> held;
  // The refused repository does not displace the document that was set before.
  ASSERT_EQ(importer_->get_Document(&held), S_OK);
  EXPECT_TRUE(held.IsEqualObject(doc));
  // A pages collection is a target too.
  EXPECT_EQ(importer_->put_Document(CComQIPtr<IDispatch>(PagesOf(doc))), S_OK);

  // Without a target, the two import calls report 2101, while AddBlankPage answers with the plain
  // E_POINTER.
  CComPtr<IDocumentImporter> fresh;
  ASSERT_EQ(fresh.CoCreateInstance(L"pagemill.DocumentImporter", nullptr, CLSCTX_INPROC_SERVER), S_OK);
  EXPECT_EQ(fresh->ImportImagesFromFile(CComBSTR(File("one.tif").c_str())), Msg(2101));
  EXPECT_EQ(fresh->ImportElectronicFile(CComBSTR(File("one.tif").c_str())), Msg(2101));
  EXPECT_EQ(fresh->AddBlankPage(), E_POINTER);
  Import_Page_Action action{};
  fresh->get_PageAction(&action);
  EXPECT_EQ(action, IMPORT_PAGE_ACTION_APPEND);
  CComVariant none;
  // An empty VARIANT is no byte array and is refused as an argument, before any image is looked
  // for.
  EXPECT_EQ(importer_->ImportImages(none), E_INVALIDARG);
}

TEST_F(Importer, ClassInformationNamesTheEventsAsDefaultSource) {
  CComQIPtr<IProvideClassInfo2> info(importer_);
  ASSERT_TRUE(info);
  GUID source{};
  // Kind 1 is GUIDKIND_DEFAULT_SOURCE_DISP_IID, which event clients ask for to find the interface
  // their sink must implement. Other kinds, such as 2, are refused.
  ASSERT_EQ(info->GetGUID(1, &source), S_OK);
  EXPECT_EQ(source, IID__IDocumentImporterEvents);
  EXPECT_EQ(info->GetGUID(2, &source), E_INVALIDARG);
  CComPtr<ITypeInfo> coclass;
  ASSERT_EQ(info->GetClassInfo(&coclass), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(coclass->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, CLSID_DocumentImporter);
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  // The attributes belong to the type information and must be given back to the same object that
  // handed them out.
  coclass->ReleaseTypeAttr(attr);
}

TEST_F(Importer, IsAnImageFileTellsImagesFromOtherFiles) {
  ASSERT_NO_FATAL_FAILURE(WriteTiff(dir_ / "one.tif", {301}));
  std::ofstream(dir_ / "note.txt") << "just some words, not an image\n";
  VARIANT_BOOL is = VARIANT_FALSE;
  ASSERT_EQ(importer_->IsAnImageFile(CComBSTR(File("one.tif").c_str()), &is), S_OK) << ErrorDescription();
  EXPECT_EQ(is, VARIANT_TRUE);
  ASSERT_EQ(importer_->IsAnImageFile(CComBSTR(File("note.txt").c_str()), &is), S_OK) << ErrorDescription();
  // The variable still holds VARIANT_TRUE from the previous call, so this also proves that a
  // negative answer is written.
  EXPECT_EQ(is, VARIANT_FALSE);
  EXPECT_EQ(importer_->IsAnImageFile(CComBSTR(File("missing.tif").c_str()), &is), Msg(6721));
  EXPECT_EQ(importer_->IsAnImageFile(CComBSTR(File("one.tif").c_str()), nullptr), E_POINTER);
}

// ---- electronic files ----

struct StoredFile {
  bool empty = false;
  std::string bytes;
  std::wstring extension, mime;
};

StoredFile ReadElectronicFile(IDispatch* repository, const wchar_t* path) {
  StoredFile out;
  CComVariant entry;
  // The document is looked up again by its path, so the result comes from the repository and not
  // from the object the test already holds.
  EXPECT_EQ(Call(repository, L"GetEntryByPath", DISPATCH_METHOD, {CComVariant(path)}, &entry), S_OK);
  CComQIPtr<IHVDocument> doc(entry.pdispVal);
  CComPtr<IDispatch> f;
  EXPECT_EQ(doc->get_ElectFile(&f), S_OK);
  CComQIPtr<IHVElectFile> file(f);
  CComBSTR extension, mime;
  file->get_Extension(&extension);
  file->get_MimeType(&mime);
  out.extension = extension.m_str ? extension.m_str : L"";
  out.mime = mime.m_str ? mime.m_str : L"";
  VARIANT_BOOL empty = VARIANT_FALSE;
  EXPECT_EQ(file->get_IsEmpty(&empty), S_OK);
  out.empty = empty != VARIANT_FALSE;
  if (out.empty) return out;  // the engine keeps no file of 0 bytes
  CComPtr<IDispatch> s;
  EXPECT_EQ(file->get_ReadStream(&s), S_OK);
  CComQIPtr<IHVElectFileReadStream> stream(s);
  EXPECT_EQ(stream->Open(), S_OK) << ErrorDescription();
  for (;;) {
    CComVariant piece;
    EXPECT_EQ(stream->ReadData(100000, &piece), S_OK);
    std::vector<uint8_t> bytes = HeldBytes(piece);
    if (bytes.empty()) break;
    out.bytes.append(bytes.begin(), bytes.end());
  }
  stream->Close();
  return out;
}

// Adds registered MIME types for two extensions, which the importer is expected to find, and
// 300000 bytes of patterned data, enough for a run of three blocks.
class ElectronicFile : public Importer {
 protected:
  void SetUp() override {
    Importer::SetUp();
    ASSERT_EQ(hv::RegWriteText(HKEY_CLASSES_ROOT, L".pdf", L"Content Type", L"application/pdf"), ERROR_SUCCESS);
    ASSERT_EQ(hv::RegWriteText(HKEY_CLASSES_ROOT, L".doc", L"Content Type", L"application/msword"), ERROR_SUCCESS);
    for (size_t i = 0; i < 300000; ++i) data_.push_back(char((i * 7919) >> 3));
  }
  std::string data_;
};

TEST_F(ElectronicFile, FromAFileByteForByteWithItsTypeAndEvents) {
  CComPtr<IHVDocument> doc = DocumentOf(L"efile", 0);
  // The extension is in capitals while the registered key is not. The type is still found, since
  // registry key names ignore case, and the extension is stored as the file spells it.
  std::ofstream(dir_ / "report.PDF", std::ios::binary) << data_;
  ProgressSink sink(IID__IDocumentImporterEvents);
  ASSERT_NO_FATAL_FAILURE(sink.Connect(importer_));
  ASSERT_EQ(importer_->ImportElectronicFile(CComBSTR(File("report.PDF").c_str())), S_OK) << ErrorDescription();
  EXPECT_EQ(sink.calls, (Calls{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  StoredFile stored = ReadElectronicFile(repository_, L"\\efile");
  EXPECT_EQ(stored.extension, L"PDF");
  EXPECT_EQ(stored.mime, L"application/pdf");
  // Compared inside EXPECT_TRUE so that a mismatch prints the size instead of two strings of
  // 300000 bytes.
  EXPECT_TRUE(stored.bytes == data_) << stored.bytes.size();
  // A file without an extension replaces the data only; an empty one
  // fires one event.
  std::ofstream(dir_ / "README", std::ios::binary) << "";
  sink.calls.clear();
  ASSERT_EQ(importer_->ImportElectronicFile(CComBSTR(File("README").c_str())), S_OK) << ErrorDescription();
  EXPECT_EQ(sink.calls, (Calls{{0, 1}}));
  stored = ReadElectronicFile(repository_, L"\\efile");
  EXPECT_EQ(stored.extension, L"PDF");
  EXPECT_EQ(stored.bytes, "");
  EXPECT_EQ(importer_->ImportElectronicFile(CComBSTR(File("missing.pdf").c_str())), Msg(6721));
}

TEST_F(ElectronicFile, FromMemoryByteForByteWithAndWithoutTheDot) {
  CComPtr<IHVDocument> doc = DocumentOf(L"memory", 0);
  ProgressSink sink(IID__IDocumentImporterEvents);
  ASSERT_NO_FATAL_FAILURE(sink.Connect(importer_));
  for (const wchar_t* extension : {L"doc", L".doc"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(extension)));
    sink.calls.clear();
    ASSERT_EQ(importer_->ImportElectronicFileFromMemory(ByteArray(data_.data(), data_.size()), CComBSTR(extension)),
              S_OK)
        << ErrorDescription();
    // The sequence differs from a file import: 0 is reported twice and the last event is (2, 3),
    // so a client cannot wait for done to equal total.
    EXPECT_EQ(sink.calls, (Calls{{0, 3}, {0, 3}, {1, 3}, {2, 3}}));
    StoredFile stored = ReadElectronicFile(repository_, L"\\memory");
    EXPECT_EQ(stored.extension, L"doc");
    EXPECT_EQ(stored.mime, L"application/msword");
    EXPECT_TRUE(stored.bytes == data_) << stored.bytes.size();
  }
  // No type registered, or one that is no string: the general type.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L".num", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD number = 7;
  // The value exists under the right name but is a number, so the lookup has to check the type and
  // not merely whether the value is there.
  ASSERT_EQ(RegSetValueExW(key, L"Content Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(importer_->ImportElectronicFileFromMemory(ByteArray("123", 3), CComBSTR(L"num")), S_OK);
  EXPECT_EQ(ReadElectronicFile(repository_, L"\\memory").mime, L"application/octet-stream");
  ASSERT_EQ(importer_->ImportElectronicFileFromMemory(ByteArray("xyz", 3), CComBSTR(L"unregistered")), S_OK);
  StoredFile stored = ReadElectronicFile(repository_, L"\\memory");
  EXPECT_EQ(stored.mime, L"application/octet-stream");
  EXPECT_EQ(stored.extension, L"unregistered");
  EXPECT_EQ(stored.bytes, "xyz");
  // A cancel at the first block's event: the call fails and the stored
  // file stays whole.
  sink.calls.clear();
  sink.cancelAt = 1;
  EXPECT_EQ(importer_->ImportElectronicFileFromMemory(ByteArray(data_.data(), data_.size()), CComBSTR(L"doc")),
            Msg(6010));
  // The previous import stored "xyz", and that is still what is read back, although a block had
  // already been reported when the cancel came.
  EXPECT_EQ(ReadElectronicFile(repository_, L"\\memory").bytes, "xyz");
  CComVariant none;
  EXPECT_EQ(importer_->ImportElectronicFileFromMemory(none, CComBSTR(L"doc")), E_INVALIDARG);
}

TEST_F(ElectronicFile, CancelledOrUnreadableFileLeavesTheStoredFile) {
  CComPtr<IHVDocument> doc = DocumentOf(L"kept", 0);
  ASSERT_NO_FATAL_FAILURE(PutElectronicFile(doc, "the stored file"));
  std::ofstream(dir_ / "big.pdf", std::ios::binary) << data_;
  {
    ProgressSink sink(IID__IDocumentImporterEvents);
    sink.cancelAt = 1;
    ASSERT_NO_FATAL_FAILURE(sink.Connect(importer_));
    EXPECT_EQ(importer_->ImportElectronicFile(CComBSTR(File("big.pdf").c_str())), Msg(6010));
    StoredFile kept = ReadElectronicFile(repository_, L"\\kept");
    EXPECT_FALSE(kept.empty);
    // Cutting to 40 characters keeps a failure message short if the 300000 bytes were stored after
    // all. The expected text has 15, so any longer content still fails.
    EXPECT_EQ(kept.bytes.substr(0, 40), "the stored file");
  }
  // A file that passes the access test but fails when read: the import
  // fails and the stored bytes stay (a read error is no end of file).
  EXPECT_EQ(importer_->ImportElectronicFile(CComBSTR(L"/proc/self/mem")), Msg(6408));
  EXPECT_EQ(ReadElectronicFile(repository_, L"\\kept").bytes, "the stored file");
}

}  // namespace
}  // namespace pagemill::test
