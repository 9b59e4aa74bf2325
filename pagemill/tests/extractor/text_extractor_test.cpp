// TextExtractor by ProgID: which types it answers for, the list of
// supported formats, and files extracted into a document's pages through
// the converter filter and the mail library.
#include <gtest/gtest.h>

#include <set>

#include "class_events.h"
#include "extractor_fixture.h"
#include "hvtesting/run_tool.h"
#include "ocidl.h"
#include "officedocs/registry_values.h"

namespace pagemill::test {
namespace {

// An event sink for PageTextExtracted that records the events and sets
// Cancel at the event with index `cancelAt`.
class Sink : public IDispatch {
 public:
  // With the default of -1 the sink never cancels, since the index of an event is 0 or more.
  explicit Sink(int cancelAt = -1) : cancelAt_(cancelAt) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID__ITextExtractorEvents) {
      *out = static_cast<IDispatch*>(this);
      // A successful QueryInterface hands out a counted reference, which the caller gives back
      // with Release.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  // Reaching zero deletes nothing: the fixture's sinks_ owns the object, and the count only gives
  // callers plausible return values.
  ULONG Release() override { return --refs_; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    // Only the event with member id 1 and three arguments is recorded; this also guards the fixed
    // indexes used below.
    if (id != 1 || params->cArgs != 3) return DISP_E_MEMBERNOTFOUND;
    // Arguments arrive last one first: index 2 is the amount done, index 1 the total, and index 0
    // the Cancel flag, passed by reference.
    events.emplace_back(params->rgvarg[2].lVal, params->rgvarg[1].lVal);
    // The event has just been added, so its index is size - 1: with cancelAt 0 the first event
    // sets Cancel.
    if (int(events.size()) - 1 == cancelAt_) *params->rgvarg[0].pboolVal = VARIANT_TRUE;
    return S_OK;
  }
  std::vector<std::pair<LONG, LONG>> events;

 private:
  int cancelAt_;
  ULONG refs_ = 1;
};

// Wraps the extractor's calls so that tests can compare plain values. Nothing is registered by
// this class: a test that needs filters, the mail library or a converter asks for them itself,
// which lets other tests see the answers without them.
class TextExtraction : public ExtractorTest {
 protected:
  // A sink that outlives the extractor (which releases its sinks last).
  Sink& NewSink(int cancelAt = -1) {
    // Held through unique_ptr so that a sink keeps its address when the vector grows; the
    // extractor has been given that address.
    sinks_.push_back(std::make_unique<Sink>(cancelAt));
    return *sinks_.back();
  }
  // The ASSERTs leave only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well.
  void Connect(Sink* sink) {
    CComQIPtr<IConnectionPointContainer> container(extractor_);
    ASSERT_TRUE(container);
    CComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IID__ITextExtractorEvents, &point), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(sink, &cookie), S_OK);
  }
  HRESULT FromFile(const std::filesystem::path& file, IHVDocument* doc, LONG index = 1,
                   Import_Page_Action action = IMPORT_PAGE_ACTION_APPEND) {
    // An error object left by an earlier call would otherwise be read as this call's description.
    SetErrorInfo(0, nullptr);
    return extractor_->ExtractTextFromFile(CComBSTR(file.wstring().c_str()), CComQIPtr<IDispatch>(doc), index, action);
  }
  Document_Type_Support Support(const wchar_t* extension) {
    Document_Type_Support answer = Document_Type_Support(0);
    // A null pointer becomes a null BSTR and L"" an allocated empty one, so both kinds of missing
    // extension can be tested.
    EXPECT_EQ(extractor_->CanExtractText(extension ? CComBSTR(extension) : CComBSTR(), &answer), S_OK);
    return answer;
  }
  std::vector<std::wstring> Formats(bool check) {
    CComVariant v;
    EXPECT_EQ(extractor_->get_SupportedFormats(check ? VARIANT_TRUE : VARIANT_FALSE, &v), S_OK);
    std::vector<std::wstring> out;
    EXPECT_EQ(v.vt, VT_ARRAY | VT_VARIANT);
    // The check above only records the failure. Returning here keeps parray from being read out of
    // a variant that holds something else.
    if (v.vt != (VT_ARRAY | VT_VARIANT)) return out;
    // Starting with lo above hi makes the loop run zero times if the bounds cannot be read. An
    // empty array, with upper bound -1, gives an empty list in the same way.
    LONG lo = 1, hi = 0;
    SafeArrayGetLBound(v.parray, 1, &lo);
    SafeArrayGetUBound(v.parray, 1, &hi);
    EXPECT_EQ(lo, 0);
    for (LONG i = lo; i <= hi; ++i) {
      // A new variant in each round, so the string of the previous element is freed before the
      // next is fetched.
      CComVariant item;
      SafeArrayGetElement(v.parray, &i, &item);
      EXPECT_EQ(item.vt, VT_BSTR);
      out.push_back(item.bstrVal);
    }
    return out;
  }

  std::vector<std::unique_ptr<Sink>> sinks_;
};

TEST_F(TextExtraction, SupportWithoutApplicationsFiltersOrMail) {
  struct Case {
    const wchar_t* extension;
    Document_Type_Support answer;
  } cases[] = {
      {L"doc", DOCUMENT_TYPE_SUPPORTED_NO_APP}, {L"docx", DOCUMENT_TYPE_SUPPORTED_NO_APP},
      {L"pdf", DOCUMENT_TYPE_SUPPORTED_NO_APP}, {L"msg", DOCUMENT_TYPE_SUPPORTED_NO_APP},
      {L"wpd", DOCUMENT_TYPE_SUPPORTED_NO_APP}, {L"DOC", DOCUMENT_TYPE_NOT_SUPPORTED},
      {L".doc", DOCUMENT_TYPE_NOT_SUPPORTED},   {L"", DOCUMENT_TYPE_NOT_SUPPORTED},
      {nullptr, DOCUMENT_TYPE_NOT_SUPPORTED},   {L"eml", DOCUMENT_TYPE_NOT_SUPPORTED},
  };
  // Known formats answer that the application is missing, while unlisted ones such as eml are not
  // supported at all. Without any registration the match is exact: "DOC" and ".doc" are refused
  // although "doc" is known.
  for (const Case& c : cases) EXPECT_EQ(Support(c.extension), c.answer) << (c.extension ? c.extension : L"(null)");
  EXPECT_EQ(extractor_->CanExtractText(CComBSTR(L"doc"), nullptr), E_INVALIDARG);
}

// The filters bring pdf and the mail library msg, now in either case. Type eml stays unsupported,
// so registering them does not open up every mail format.
TEST_F(TextExtraction, FiltersAndMailMakeTypesSupported) {
  RegisterFilters();
  RegisterMail();
  EXPECT_EQ(Support(L"pdf"), DOCUMENT_TYPE_SUPPORTED);
  EXPECT_EQ(Support(L"msg"), DOCUMENT_TYPE_SUPPORTED);
  EXPECT_EQ(Support(L"MSG"), DOCUMENT_TYPE_SUPPORTED);
  EXPECT_EQ(Support(L"eml"), DOCUMENT_TYPE_NOT_SUPPORTED);
}

TEST_F(TextExtraction, NullFilterCountsOnlyWithFlagBitZero) {
  // This handler exists only in this test's registry. The lookup goes from the extension to the
  // handler, and from the handler's registered add-ins to the filter class, so both values have to
  // be written.
  const std::wstring handler = L"{0d4e2f61-1c2b-4a5d-8e9f-a0b1c2d3e4f5}";
  ASSERT_TRUE(officedocs::WriteString(HKEY_CLASSES_ROOT, L".nul\\PersistentHandler", nullptr, handler));
  ASSERT_TRUE(officedocs::WriteString(
      HKEY_CLASSES_ROOT, L"CLSID\\" + handler + L"\\PersistentAddinsRegistered\\{89BCB740-6119-101A-BCB7-00DD010655AF}",
      nullptr, L"{C3278E90-BEA7-11CD-B579-08002B30BFEB}"));
  EXPECT_EQ(Support(L"nul"), DOCUMENT_TYPE_NOT_SUPPORTED);
  // The flags are a number stored as text; "1" sets bit zero. The same extractor gives the new
  // answer at once, so no new object is needed after a change.
  SetFilterFlags(L"1");
  EXPECT_EQ(Support(L"nul"), DOCUMENT_TYPE_SUPPORTED);
}

TEST_F(TextExtraction, HandlerFoundThroughTheTypesClass) {
  RegisterFilters();
  ASSERT_TRUE(officedocs::WriteString(HKEY_CLASSES_ROOT, L".viaclass", nullptr, L"Viaclass.File"));
  ASSERT_TRUE(officedocs::WriteString(HKEY_CLASSES_ROOT, L"Viaclass.File\\CLSID", nullptr,
                                      L"{7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}"));
  // The extension leads to a class name and that to a CLSID, but the CLSID has no handler yet.
  // Only the last link, written next, completes the chain, and its handler is one that
  // RegisterFilters has to have set up.
  EXPECT_EQ(Support(L"viaclass"), DOCUMENT_TYPE_NOT_SUPPORTED);
  ASSERT_TRUE(officedocs::WriteString(HKEY_CLASSES_ROOT,
                                      L"CLSID\\{7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}\\PersistentHandler", nullptr,
                                      L"{b4a1f3c2-8e5d-4f7a-a6c9-1d2e3f405162}"));
  EXPECT_EQ(Support(L"viaclass"), DOCUMENT_TYPE_SUPPORTED);
}

TEST_F(TextExtraction, SupportedFormatsSortedOnceEach) {
  std::vector<std::wstring> all = Formats(false);
  std::vector<std::wstring> expected = {L"doc", L"docx", L"dwf", L"dwg", L"htm", L"html", L"msg", L"pdf",
                                        L"ppt", L"pptx", L"rtf", L"wpd", L"xls", L"xlsx", L"xml"};
  // Without checking, the fixed list comes back whole, whether or not anything on the machine can
  // read those formats.
  EXPECT_EQ(all, expected);
  // Without applications, filters or mail nothing is there for real.
  EXPECT_EQ(Formats(true), std::vector<std::wstring>());
  RegisterFilters();
  RegisterMail();
  // Registered in upper case to show that the list keeps the spelling and drops only the dot.
  AddConverter(L".PDFX", L"cat %1");
  std::vector<std::wstring> found = Formats(true);
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
  std::set<std::wstring> set(found.begin(), found.end());
  // A set removes duplicates, so equal sizes mean that no format is listed twice, even one like
  // pdf that is both in the fixed list and registered as a filter.
  EXPECT_EQ(set.size(), found.size());
  EXPECT_TRUE(set.count(L"PDFX")) << "registered as .PDFX";
  EXPECT_TRUE(set.count(L"msg"));
  EXPECT_TRUE(set.count(L"pdf"));
  // The order is by character code, where upper case comes first: 'P' is 0x50 and 'm' is 0x6D. An
  // ordering that ignored case would put msg before PDFX.
  EXPECT_LT(std::find(found.begin(), found.end(), L"PDFX"), std::find(found.begin(), found.end(), L"msg"));
}

TEST_F(TextExtraction, ClassInformationNamesTheEventsAsDefaultSource) {
  CComQIPtr<IProvideClassInfo2> info(extractor_);
  ASSERT_TRUE(info);
  GUID source{};
  // Kind 1 asks for the default source dispatch interface, the one a script host connects to for
  // events.
  ASSERT_EQ(info->GetGUID(1, &source), S_OK);
  EXPECT_EQ(source, IID__ITextExtractorEvents);
  CComPtr<ITypeInfo> coclass;
  ASSERT_EQ(info->GetClassInfo(&coclass), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(coclass->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, CLSID_TextExtractor);
  // Type attributes must go back to the type information that supplied them. The comparison above
  // is an EXPECT, so this line is reached even if it fails.
  coclass->ReleaseTypeAttr(attr);
}

TEST_F(TextExtraction, LinesPerPageRefusesNegative) {
  EXPECT_EQ(extractor_->put_TextLinesPerPage(3), S_OK);
  EXPECT_EQ(extractor_->put_TextLinesPerPage(-1), E_INVALIDARG);
  LONG lines = 0;
  EXPECT_EQ(extractor_->get_TextLinesPerPage(&lines), S_OK);
  // The refused -1 must leave the earlier value of 3 in place.
  EXPECT_EQ(lines, 3);
  EXPECT_EQ(extractor_->get_TextLinesPerPage(nullptr), E_INVALIDARG);
}

TEST_F(TextExtraction, PdfPagesThroughTheFilterWithProgress) {
  if (!hv::test::HaveTool("pdftotext")) GTEST_SKIP() << "pdftotext is not installed";
  RegisterFilters();
  CComPtr<IHVDocument> doc = NewDocument(L"pdf");
  std::filesystem::path file = WriteFile("two.pdf", MakePdf({"Hello page one", "Second page"}));
  Sink& sink = NewSink();
  ASSERT_NO_FATAL_FAILURE(Connect(&sink));
  ASSERT_EQ(FromFile(file, doc), S_OK) << ErrorDescription();
  EXPECT_EQ(PageTexts(doc), (std::vector<std::wstring>{L"Hello page one", L"Second page"}));
  // (characters so far, file size)
  LONG size = LONG(std::filesystem::file_size(file));
  // "Hello page one" has 14 characters and "Second page" 11, hence 14 and then 25. The total is in
  // bytes of the PDF, so the two numbers measure different things and the first need not reach the
  // second.
  EXPECT_EQ(sink.events, (std::vector<std::pair<LONG, LONG>>{{14, size}, {25, size}}));
}

TEST_F(TextExtraction, ConverterFormatsGiveTheirText) {
  RegisterFilters();
  struct Case {
    const char* tool;
    const char* name;
    std::string bytes;
    std::vector<std::wstring> pages;
  } cases[] = {
      {"html2text", "page.html", "<html><body><p>First paragraph</p><p>Second one</p></body></html>",
       {L"First paragraph\r\nSecond one"}},
      {"unrtf", "note.rtf", "{\\rtf1\\ansi{\\fonttbl\\f0 Helvetica;}\\f0 Rich text line\\par Next line\\par}",
       {L"Rich text line\r\nNext line"}},
  };
  for (const Case& c : cases) {
    // Moves on instead of skipping, so that one missing tool does not stop the other format from
    // being tested.
    if (!hv::test::HaveTool(c.tool)) continue;
    CComPtr<IHVDocument> doc = NewDocument(std::wstring(c.name, c.name + std::strlen(c.name)).c_str());
    ASSERT_EQ(FromFile(WriteFile(c.name, c.bytes), doc), S_OK) << c.name << ": " << ErrorDescription();
    // Line ends come out as CR LF and the last one is dropped, whatever the tool wrote.
    EXPECT_EQ(PageTexts(doc), c.pages) << c.name;
  }
}

TEST_F(TextExtraction, LinesPerPageCutsTheFilterTextIntoPages) {
  RegisterFilters();
  AddConverter(L".lines", L"cat %1");
  ASSERT_EQ(extractor_->put_TextLinesPerPage(2), S_OK);
  CComPtr<IHVDocument> doc = NewDocument(L"lines");
  ASSERT_EQ(FromFile(WriteFile("five.lines", "one\ntwo\nthree\nfour\nfive\n"), doc), S_OK) << ErrorDescription();
  // Five lines at two a page give pages of 2, 2 and 1. The full pages keep their final line break;
  // the last page ends without one.
  EXPECT_EQ(PageTexts(doc), (std::vector<std::wstring>{L"one\r\ntwo\r\n", L"three\r\nfour\r\n", L"five"}));
}

TEST_F(TextExtraction, HangingConverterIsKilledAndReported) {
  RegisterFilters();
  AddConverter(L".hang", L"sleep 30");
  SetConversionTimeoutMs(300);
  CComPtr<IHVDocument> doc = NewDocument(L"hang");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(FromFile(WriteFile("x.hang", "data"), doc), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  // The limit lies far above the 300 ms timeout, for slow machines, yet below the 30 seconds of
  // the sleep: passing it means that the extractor did not wait for the converter to end by
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(ErrorSource(), L"pagemill.TextExtractor.1");
  EXPECT_TRUE(PageTexts(doc).empty());
}

TEST_F(TextExtraction, MissingConverterIsReported) {
  RegisterFilters();
  // The registration itself succeeds; the missing program shows only when a file is converted, and
  // then as a file-not-found error.
  AddConverter(L".gone", L"no-such-converter-here %1");
  CComPtr<IHVDocument> doc = NewDocument(L"gone");
  EXPECT_EQ(FromFile(WriteFile("x.gone", "data"), doc), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(PageTexts(doc).empty());
}

TEST_F(TextExtraction, FilterRegistrationSkipsToolsThatAreMissing) {
  // Copied into a string, because setenv may invalidate the pointer that getenv returned.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  RegisterFilters();
  // Restored before the checks, so that later tests in the same process find their tools again.
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(Support(L"pdf"), DOCUMENT_TYPE_SUPPORTED_NO_APP);
  // The answers differ because pdf is in the fixed list of formats, while odt would be known only
  // through a registered filter.
  EXPECT_EQ(Support(L"odt"), DOCUMENT_TYPE_NOT_SUPPORTED);
}

TEST_F(TextExtraction, UnknownTypeAndUnreadableFile) {
  CComPtr<IHVDocument> doc = NewDocument(L"unknown");
  EXPECT_EQ(FromFile(WriteFile("x.unknown", "data"), doc), HRESULT(0x80040834u));
  EXPECT_EQ(ErrorDescription(), L"The format of the file is not supported by Text Extraction.");
  // No filter is registered here, yet the answer is about the file: a missing file is noticed
  // before the lack of anything to read a PDF.
  EXPECT_EQ(FromFile(dir_ / "missing.pdf", doc), HRESULT(0x80041A41u));
  EXPECT_EQ(ErrorDescription(), L"Cannot find file.");
  // The file x.pdf is not made by this test either, so the missing document is reported ahead of
  // the missing file.
  EXPECT_EQ(extractor_->ExtractTextFromFile(CComBSTR(L"x.pdf"), nullptr, 1, IMPORT_PAGE_ACTION_APPEND),
            HRESULT(0x80040835u));
}

TEST_F(TextExtraction, MailBodiesInlineStreamedAndMissing) {
  RegisterMail();
  // At least 40000 characters, so 80000 bytes or more as UTF-16, to go past what is read in one
  // piece. The running number makes every sentence different, so a lost or repeated part would
  // show.
  std::string big;
  while (big.size() < 40000) big += "Long body line " + std::to_string(big.size()) + ". ";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> streams;
    HRESULT result;
    std::wstring text;
  } cases[] = {
      {"body.msg", {{"__substg1.0_1000001F", Utf16("Hello from mail")}}, S_OK, L"Hello from mail"},
      {"narrow.msg", {{"__substg1.0_1000001E", "Plain body"}}, S_OK, L"Plain body"},
      {"big.msg", {{"__substg1.0_1000001F", Utf16(big)}}, S_OK, std::wstring(big.begin(), big.end())},
      {"nobody.msg", {{"__substg1.0_0037001F", Utf16("Subject only")}}, HRESULT(0x8004083Cu), L""},
  };
  for (const Case& c : cases) {
    CComPtr<IHVDocument> doc = NewDocument(std::wstring(c.name, c.name + std::strlen(c.name)).c_str());
    EXPECT_EQ(FromFile(WriteFile(c.name, MakeCompoundFile(c.streams)), doc), c.result) << c.name;
    std::wstring joined;
    // A long body may be spread over several pages, so they are joined before comparing.
    for (const std::wstring& page : PageTexts(doc)) joined += page;
    // Long lines are broken by the writer; compare without the breaks.
    std::wstring plain;
    for (wchar_t ch : joined)
      if (ch != L'\r' && ch != L'\n') plain += ch;
    // Spaces are left out on both sides as well, since one may be lost where a line is broken. The
    // comparison thus covers every other character and its order, but not the spacing.
    std::wstring expected;
    for (wchar_t ch : c.text)
      if (ch != L' ') expected += ch;
    std::wstring got;
    for (wchar_t ch : plain)
      if (ch != L' ') got += ch;
    EXPECT_EQ(got, expected) << c.name;
  }
  CComPtr<IHVDocument> doc = NewDocument(L"not compound");
  // The storage error for a file that is no compound file reaches the caller unchanged, not as a
  // general extraction failure.
  EXPECT_EQ(FromFile(WriteFile("plain.msg", "not a compound file"), doc), HRESULT(0x800300FBu));
}

TEST_F(TextExtraction, MailItemWhoseFilterFailsFallsBackToTheMailLibrary) {
  RegisterFilters();
  RegisterMail();
  // The command false always exits with an error, so the filter is tried and fails. Success
  // together with the body text can then come only from the mail library.
  AddConverter(L".msg", L"false %1");
  CComPtr<IHVDocument> doc = NewDocument(L"fallback");
  ASSERT_EQ(FromFile(WriteFile("m.msg", MakeCompoundFile({{"__substg1.0_1000001F", Utf16("Body text")}})), doc),
            S_OK)
      << ErrorDescription();
  EXPECT_EQ(PageTexts(doc), std::vector<std::wstring>{L"Body text"});
}

TEST_F(TextExtraction, CancelStopsAndIsReported) {
  if (!hv::test::HaveTool("pdftotext")) GTEST_SKIP() << "pdftotext is not installed";
  RegisterFilters();
  CComPtr<IHVDocument> doc = NewDocument(L"cancel");
  Sink& sink = NewSink(0);
  ASSERT_NO_FATAL_FAILURE(Connect(&sink));
  EXPECT_EQ(FromFile(WriteFile("three.pdf", MakePdf({"One", "Two", "Three"})), doc), HRESULT(0x8004177Au));
  EXPECT_EQ(ErrorDescription(), L"Operation cancelled.");
  EXPECT_EQ(sink.events.size(), 1u);
  // The page is stored before its event is raised, so cancelling at the first event leaves "One"
  // in the document. The pages already added are not taken back.
  EXPECT_EQ(PageTexts(doc), std::vector<std::wstring>{L"One"});
}

TEST_F(TextExtraction, ElectronicFileCopiedUnderASafeNameAndRemoved) {
  if (!hv::test::HaveTool("pdftotext")) GTEST_SKIP() << "pdftotext is not installed";
  RegisterFilters();
  // The second extension tries to climb out: a copy named cache/x.pdf/../../escape would end up as
  // escape next to the cache folder.
  for (const wchar_t* extension : {L"pdf", L"pdf/../../escape"}) {
    // The fourth character is the terminating zero in "pdf" and a slash in the longer one, which
    // picks the document's name.
    CComPtr<IHVDocument> doc = NewDocument(extension[3] ? L"tricky" : L"plain");
    PutElectronicFile(doc, MakePdf({"Stored file"}));
    CComPtr<IDispatch> file = Object(CComQIPtr<IDispatch>(doc), L"ElectFile");
    ASSERT_EQ(Call(file, L"Extension", DISPATCH_PROPERTYPUT, {CComVariant(extension)}, nullptr), S_OK);
    ASSERT_EQ(Call(file, L"Update", DISPATCH_METHOD, {}, nullptr), S_OK) << ErrorDescription();
    ASSERT_EQ(extractor_->ExtractText(CComQIPtr<IDispatch>(doc), 1, IMPORT_PAGE_ACTION_APPEND), S_OK)
        << ErrorDescription();
    // Both extensions give the text, so the odd one is still read as a PDF and not merely refused.
    EXPECT_EQ(PageTexts(doc), std::vector<std::wstring>{L"Stored file"});
    // is_empty throws if the folder does not exist, so this also requires the cache folder itself
    // to remain.
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "cache")) << "the copy is removed";
    EXPECT_FALSE(std::filesystem::exists(dir_ / "escape")) << "no file outside the cache folder";
  }
}

}  // namespace
}  // namespace pagemill::test
