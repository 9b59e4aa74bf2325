// The office extractors against the applications' stand-in (LibreOffice
// behind Word, PowerPoint, Excel and WordPerfect's automation objects):
// documents written by hand as flat OpenDocument files and converted by
// LibreOffice into the formats the applications read.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "extractor_fixture.h"
#include "hvtesting/run_tool.h"
#include "ocidl.h"
#include "officedocs/registry_values.h"
#include "winbase.h"

namespace pagemill::test {
namespace {

constexpr const char* kOdfNamespaces =
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
    "xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\" "
    "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
    "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" office:version=\"1.2\"";

// Style B carries the page break, so a new page starts at each paragraph that uses it. The four
// paragraphs therefore make three pages, the first holding two of them.
std::string ThreePages() {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document ") + kOdfNamespaces +
         " office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:automatic-styles>"
         "<style:style style:name=\"B\" style:family=\"paragraph\"><style:paragraph-properties "
         "fo:break-before=\"page\"/></style:style></office:automatic-styles><office:body><office:text>"
         "<text:p>First page</text:p><text:p>Still first</text:p><text:p text:style-name=\"B\">Second page</text:p>"
         "<text:p text:style-name=\"B\">Third page</text:p></office:text></office:body></office:document>";
}

// One frame is one text shape on the slide. The paragraphs go in as raw markup, so the caller
// passes complete text:p elements.
std::string Frame(const std::string& paragraphs) {
  return "<draw:frame svg:x=\"1cm\" svg:y=\"1cm\" svg:width=\"10cm\" svg:height=\"3cm\"><draw:text-box>" +
         paragraphs + "</draw:text-box></draw:frame>";
}

// Slide 1: two text shapes; slide 2: no shapes; slide 3: one.
std::string ThreeSlides() {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document ") + kOdfNamespaces +
         " office:mimetype=\"application/vnd.oasis.opendocument.presentation\"><office:body><office:presentation>"
         "<draw:page draw:name=\"s1\">" +
         Frame("<text:p>Title</text:p>") + Frame("<text:p>Body one</text:p><text:p>Body two</text:p>") +
         "</draw:page><draw:page draw:name=\"s2\"></draw:page><draw:page draw:name=\"s3\">" +
         Frame("<text:p>Last slide</text:p>") + "</draw:page></office:presentation></office:body></office:document>";
}

// The typed value travels in attrs (office:value or office:boolean-value) and the paragraph holds
// only its display form. A string cell needs no attribute, since its paragraph is the value.
// Nothing is escaped.
std::string Cell(const std::string& type, const std::string& attrs, const std::string& text) {
  return "<table:table-cell office:value-type=\"" + type + "\" " + attrs + "><text:p>" + text + "</text:p></table:table-cell>";
}

// Sheet 1: x in A1, true in B1, 5 in A2; sheet 2: 7 alone in A1; sheet 3: y.
std::string ThreeSheets() {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document ") + kOdfNamespaces +
         " office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\"><office:body><office:spreadsheet>"
         "<table:table table:name=\"One\"><table:table-row>" +
         Cell("string", "", "x") + Cell("boolean", "office:boolean-value=\"true\"", "TRUE") +
         "</table:table-row><table:table-row>" + Cell("float", "office:value=\"5\"", "5") +
         "<table:table-cell/></table:table-row></table:table><table:table table:name=\"Two\"><table:table-row>" +
         Cell("float", "office:value=\"7\"", "7") + "</table:table-row></table:table><table:table table:name=\"Three\">"
         "<table:table-row>" + Cell("string", "", "y") +
         "</table:table-row></table:table></office:spreadsheet></office:body></office:document>";
}

// Reference counting is faked: AddRef and Release return constants and nothing is ever deleted,
// because the sink is a plain member of the fixture.
class Sink : public IDispatch {
 public:
  // The event interface is answered with the same pointer as IDispatch, since events arrive
  // through Invoke.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = iid == IID_IUnknown || iid == IID_IDispatch || iid == IID__ITextExtractorEvents ? this : nullptr;
    return *out ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // Automation passes arguments in reverse order, so rgvarg[2] is the event's first argument and
  // rgvarg[1] its second. Neither the member id nor the argument count is looked at, so an event
  // with fewer than three arguments would be read out of bounds.
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
    events.emplace_back(p->rgvarg[2].lVal, p->rgvarg[1].lVal);
    return S_OK;
  }
  std::vector<std::pair<LONG, LONG>> events;
};

class OfficeExtraction : public ExtractorTest {
 protected:
  void SetUp() override {
    if (!hv::test::HaveTool("soffice") || !hv::test::HaveTool("pdftotext")) GTEST_SKIP() << "LibreOffice is missing";
    // A runtime folder of the test's own, so that the applications' server
    // it starts reads this test's registry.
    setenv("HV_RUNTIME_DIR", (runtime_.path() / "run").c_str(), 1);
    // The base SetUp has to come before the lines below, which use extractor_ and connect the sink
    // to it.
    ExtractorTest::SetUp();
    // A temporary folder of its own, to see what the extractor leaves there.
    std::filesystem::create_directories(dir_ / "tmp");
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    std::string out;
    // The program's error output is folded into its normal output, so a failed registration shows
    // its reason in the test log. A failure here also keeps the test body from running.
    ASSERT_EQ(hv::test::RunTool(std::string("'") + OFFICEDOCS_PROGRAM + "' /RegServer 2>&1", &out), 0) << out;
    trace_ = dir_ / "trace.txt";
    // Trace() reads this file back. It is how a test learns which application was started and with
    // which macro setting.
    officedocs::WriteString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\Officedocs", L"TraceFile", trace_.wstring());
    CComQIPtr<IConnectionPointContainer> container(extractor_);
    CComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IID__ITextExtractorEvents, &point), S_OK);
    // Advise requires somewhere to put the cookie; it is dropped because no test here disconnects
    // the sink.
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(&sink_, &cookie), S_OK);
  }
  // `source` (flat OpenDocument) converted by LibreOffice into `extension`.
  std::filesystem::path Document(const std::string& name, const std::string& source, const std::string& extension) {
    std::filesystem::path flat = WriteFile(name, source);
    // A profile inside the test's folder keeps the conversion apart from a LibreOffice already
    // running under the user's own profile, which would otherwise hold the profile's lock.
    std::filesystem::path profile = dir_ / "lo-profile";
    std::string out;
    std::string command = "soffice --headless --norestore '-env:UserInstallation=file://" + profile.string() +
                          "' --convert-to " + extension + " --outdir '" + dir_.path().string() + "' '" + flat.string() +
                          "' 2>&1";
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // After a failed conversion the path is still returned, and the extraction that follows fails
    // as well.
    EXPECT_EQ(hv::test::RunTool(command, &out), 0) << out;
    // LibreOffice keeps the base name and changes the extension, so pages.fodt converted to docx
    // is found as pages.docx beside its source.
    return flat.replace_extension(extension);
  }
  HRESULT Extract(const std::filesystem::path& file, IHVDocument* doc) {
    // Clears the thread's error object, so that ErrorDescription() after the call cannot show the
    // text of an earlier failure.
    SetErrorInfo(0, nullptr);
    return extractor_->ExtractTextFromFile(CComBSTR(file.wstring().c_str()), CComQIPtr<IDispatch>(doc), 1,
                                           IMPORT_PAGE_ACTION_APPEND);
  }
  // Reads the whole file again at each call. A file that does not exist gives an empty string, so
  // a check that some text is absent also passes when nothing was traced.
  std::string Trace() {
    std::ifstream in(trace_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  hv::test::TempDir runtime_{"pm-office-run"};
  Sink sink_;
  std::filesystem::path trace_;
};

TEST_F(OfficeExtraction, WordPagesWithEventsAndMacrosForcedOff) {
  for (const char* format : {"docx", "doc"}) {
    // The fourth character tells the two formats apart: it is 'x' in "docx" and the terminating
    // zero in "doc".
    CComPtr<IHVDocument> doc = NewDocument(format[3] ? L"word docx" : L"word doc");
    // Both formats report to the same sink; without this the second round would compare eight
    // events with four.
    sink_.events.clear();
    std::filesystem::path file = Document("pages.fodt", ThreePages(), format);
    ASSERT_EQ(Extract(file, doc), S_OK) << format << ": " << ErrorDescription();
    EXPECT_EQ(PageTexts(doc), (std::vector<std::wstring>{L"First page\r\nStill first\r\n", L"Second page\r\n",
                                                         L"Third page\r\n"}))
        << format;
    // One event with 0 done comes before the first page, then one after each page: four events for
    // three pages.
    EXPECT_EQ(sink_.events, (std::vector<std::pair<LONG, LONG>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}})) << format;
  }
  // Files from outside are opened with their macros forced off.
  EXPECT_NE(Trace().find("Word AutomationSecurity=3"), std::string::npos) << Trace();
  // This would hold for an empty trace too; the check above it shows that Word really wrote there.
  EXPECT_EQ(Trace().find("AutomationSecurity=1"), std::string::npos) << Trace();
}

// Page count and progress differ on purpose: the empty second slide stores no page but still
// counts as a step, so two pages come with a total of 3.
TEST_F(OfficeExtraction, PresentationSlideWithoutTextGivesNoPage) {
  CComPtr<IHVDocument> doc = NewDocument(L"slides");
  ASSERT_EQ(Extract(Document("slides.fodp", ThreeSlides(), "pptx"), doc), S_OK) << ErrorDescription();
  EXPECT_EQ(PageTexts(doc),
            (std::vector<std::wstring>{L"Title\r\nBody one\r\nBody two\r\n", L"Last slide\r\n"}));
  EXPECT_EQ(sink_.events, (std::vector<std::pair<LONG, LONG>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  EXPECT_NE(Trace().find("PowerPoint AutomationSecurity=3"), std::string::npos) << Trace();
}

// The used ranges hold 4 cells (A1 to B2), 1 and 1, six in all. After the first sheet 4 × 1000 / 6
// = 666.7 is reported as 667, and 5 × 1000 / 6 = 833.3 as 833, so the share is rounded, not cut
// off. No event in the list reaches 1000. Sheet Two has just the number 7 and so leaves no page.
TEST_F(OfficeExtraction, WorkbookCellsColumnByColumnEachSheetAPage) {
  CComPtr<IHVDocument> doc = NewDocument(L"sheets");
  ASSERT_EQ(Extract(Document("sheets.fods", ThreeSheets(), "xlsx"), doc), S_OK) << ErrorDescription();
  // Column A (x, 5) before column B; a lone number gives no text.  (The
  // boolean reaches the stand-in as LibreOffice keeps it, the number 1.)
  EXPECT_EQ(PageTexts(doc), (std::vector<std::wstring>{L"x\r\n5\r\n1\r\n", L"y\r\n"}));
  // Cells done × 1000 / the 6 cells of the used ranges.
  EXPECT_EQ(sink_.events, (std::vector<std::pair<LONG, LONG>>{{0, 1000}, {667, 1000}, {667, 1000}, {833, 1000}}));
  EXPECT_NE(Trace().find("Excel AutomationSecurity=3"), std::string::npos) << Trace();
}

TEST_F(OfficeExtraction, WordPerfectSavesTextAndReportsAFailedSave) {
  CComPtr<IHVDocument> doc = NewDocument(L"wordperfect");
  // LibreOffice tells the format by the content: an RTF file stands in.
  std::filesystem::path file = WriteFile("letter.wpd", "{\\rtf1\\ansi Dear reader\\par}");
  ASSERT_EQ(Extract(file, doc), S_OK) << ErrorDescription();
  std::vector<std::wstring> pages = PageTexts(doc);
  ASSERT_EQ(pages.size(), 1u);
  // Only the first 11 characters, the length of "Dear reader", are compared; line ends added after
  // them do not matter.
  EXPECT_EQ(pages[0].substr(0, 11), L"Dear reader");
  // A document that cannot be saved as text is a failure the caller sees.
  CComPtr<IHVDocument> empty = NewDocument(L"unreadable");
  // A folder has the right extension and exists, yet cannot be opened as a document.
  std::filesystem::path folder = dir_ / "folder.wpd";
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(FAILED(Extract(folder, empty)));
  EXPECT_TRUE(PageTexts(empty).empty());
  wchar_t temp[MAX_PATH] = {};
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  // The slash matters: a path with a trailing separator does not compare equal to one without it.
  // This check also gives the loop below its meaning, as an empty folder proves something only if
  // it is the one in use.
  EXPECT_EQ(std::filesystem::path(temp), dir_ / "tmp/");
  // Runs after a successful and a failed extraction, so temporary files whose names begin with
  // "hvo" must be gone in both cases. rfind with position 0 returns 0 only for a name that starts
  // so.
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "tmp"))
    EXPECT_NE(entry.path().filename().string().rfind("hvo", 0), 0u) << entry.path();
}

TEST_F(OfficeExtraction, FilterFlagTwoReadsThroughTheFilterBeforeWord) {
  if (!hv::test::HaveTool("docx2txt")) GTEST_SKIP() << "docx2txt is not installed";
  RegisterFilters();
  std::filesystem::path file = Document("pages.fodt", ThreePages(), "docx");
  SetFilterFlags(L"2");
  CComPtr<IHVDocument> doc = NewDocument(L"through the filter");
  ASSERT_EQ(Extract(file, doc), S_OK) << ErrorDescription();
  // Must be checked before the second extraction, which does go through Word and writes to the
  // same trace.
  EXPECT_EQ(Trace().find("Word"), std::string::npos) << "Word was not asked";
  std::vector<std::wstring> pages = PageTexts(doc);
  ASSERT_FALSE(pages.empty());
  // The filter's text is not split where Word breaks the page: the second page's words are already
  // in the first stored page. The same file read through Word below gives three pages.
  EXPECT_NE(pages[0].find(L"Second page"), std::wstring::npos);
  SetFilterFlags(L"0");
  CComPtr<IHVDocument> again = NewDocument(L"through Word");
  ASSERT_EQ(Extract(file, again), S_OK) << ErrorDescription();
  EXPECT_NE(Trace().find("Word"), std::string::npos);
  EXPECT_EQ(PageTexts(again).size(), 3u);
}

// Random bytes under an office document's name are refused, by the
// application and by the filter alike, and no page is stored.
TEST_F(OfficeExtraction, FileThatIsNotOfItsExtensionsKindIsRefused) {
  std::string junk(100 * 1024, '\0');
  // A fixed seed gives the same bytes in every run, so a failure can be repeated.
  uint32_t state = 12345;
  for (char& c : junk) {
    state = state * 1103515245u + 12345u;
    // The high byte is taken because the low bits of such a generator repeat after short periods.
    c = char(state >> 24);
  }
  RegisterFilters();
  for (const wchar_t* flags : {L"0", L"2"}) {
    SetFilterFlags(flags);
    for (const char* name : {"garbage.odt", "garbage.docx", "garbage.doc", "garbage.xlsx"}) {
      SCOPED_TRACE(std::string(name) + " with filter flags " + char(flags[0]));
      // The name is widened character by character, which is enough for ASCII, and the flag is
      // added so that each combination has its own document, such as "garbage.doc2".
      CComPtr<IHVDocument> doc = NewDocument((std::wstring(name, name + std::strlen(name)) + flags).c_str());
      EXPECT_TRUE(FAILED(Extract(WriteFile(name, junk), doc)));
      EXPECT_TRUE(PageTexts(doc).empty());
    }
  }
}

TEST_F(OfficeExtraction, CurrentVersionDecidesTheNewFormats) {
  // The lambda turns the out parameter into a value. Asked before the registry is changed, it
  // shows that docx is supported at first, and that upper case is accepted when the application is
  // registered.
  EXPECT_EQ([&] {
    Document_Type_Support s;
    extractor_->CanExtractText(CComBSTR(L"DOCX"), &s);
    return s;
  }(), DOCUMENT_TYPE_SUPPORTED);
  // Names version 11 as the current Word and gives that ProgID a class, so the lookup from CurVer
  // to CLSID succeeds. From then on doc keeps its support and docx is answered as having no
  // application.
  ASSERT_TRUE(officedocs::WriteString(HKEY_CLASSES_ROOT, L"Word.Application\\CurVer", nullptr, L"Word.Application.11"));
  ASSERT_TRUE(officedocs::WriteString(HKEY_CLASSES_ROOT, L"Word.Application.11\\CLSID", nullptr,
                                      L"{e1c3a7d2-5b40-4f6e-9d21-7a8b9c0d1e21}"));
  Document_Type_Support doc, docx;
  extractor_->CanExtractText(CComBSTR(L"doc"), &doc);
  extractor_->CanExtractText(CComBSTR(L"docx"), &docx);
  EXPECT_EQ(doc, DOCUMENT_TYPE_SUPPORTED);
  EXPECT_EQ(docx, DOCUMENT_TYPE_SUPPORTED_NO_APP);
  CComVariant v;
  ASSERT_EQ(extractor_->get_SupportedFormats(VARIANT_TRUE, &v), S_OK);
  std::vector<std::wstring> formats;
  for (LONG i = 0; i < LONG(v.parray->rgsabound[0].cElements); ++i) {
    CComVariant item;
    SafeArrayGetElement(v.parray, &i, &item);
    // Copied into a wstring here, because item frees its string at the end of each round.
    formats.push_back(item.bstrVal);
  }
  for (const wchar_t* present : {L"doc", L"ppt", L"pptx", L"xls", L"xlsx", L"wpd"})
    EXPECT_NE(std::find(formats.begin(), formats.end(), present), formats.end()) << present;
  // The list has to agree with CanExtractText: docx drops out, while pptx and xlsx stay, as only
  // Word's version was changed.
  EXPECT_EQ(std::find(formats.begin(), formats.end(), L"docx"), formats.end());
}

}  // namespace
}  // namespace pagemill::test
