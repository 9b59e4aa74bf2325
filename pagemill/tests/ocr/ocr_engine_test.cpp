// The OCR engine by ProgID over the OCR client and the real western host
// (started by COM as a local server from the private registry), against
// the local engine: rendered pages imported with the document importer,
// the marked ones recognised, their text and word locations stored as
// drawn; the languages; events and cancel; a host that fails keeps the
// page's earlier words; the page images go where no one else can name
// them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "event_sink.h"
#include "hvregtext.h"
#include "objbase.h"
#include "hvtesting/module_objects.h"
#include "module_fixture.h"
#include "ocrtestpage/test_page.h"
#include "rasterkit.h"

namespace pagemill::test {
namespace {

namespace fs = std::filesystem;
// Renders pages with known text, imports them into the repository, runs recognition over the
// marked ones and compares the stored text and word boxes with what was drawn. The fixture loads
// and registers the modules and the host program before the repository is opened, and waits at the
// end until the modules' objects are gone. Results are mostly read by opening the document again
// by its path, so the tests see what was stored and not what a page object still holds. The
// settings under kPagemillKey are changed during a test to steer the engine.
constexpr HRESULT Msg(unsigned id) { return HRESULT(0x80040000u + id); }
constexpr wchar_t kPagemillKey[] = L"SOFTWARE\\Halvorn\\Pagemill";

// A character outside ASCII becomes one '?', so a misread letter stays in the text and counts as
// an error instead of vanishing.
std::string Narrow(const std::wstring& s) {
  std::string out;
  for (wchar_t c : s) out.push_back(c < 0x80 ? char(c) : '?');
  return out;
}

// The processes of `program` that this process started and that still run.
std::vector<pid_t> Hosts(const char* program) {
  // Walks the numbered folders of /proc and keeps those whose executable link is the program and
  // whose parent is this process, so hosts started by another test run are left alone.
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // A process may end during the walk, or its link may not be readable; the error code turns
    // both into a skipped entry instead of an exception.
    if (fs::read_symlink(e.path() / "exe", ec) != fs::path(program) || ec) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself contain spaces or ')', so parsing
    // starts after the last one. From "42 (a) b) S 7" the state is S and the parent is 7.
    size_t close = line.rfind(')');
    long ppid = 0;
    char state = 0;
    if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    // A killed process stays listed as a zombie until it is reaped; state Z is therefore not
    // counted as running.
    if (ppid == getpid() && state != 'Z') out.push_back(pid_t(std::stol(name)));
  }
  return out;
}

class OcrEngineTest : public ModuleTest {
 protected:
  void SetUp() override {
    // The environment is set first because a process started later takes over a copy of it at its
    // start; a change made after that would not reach the host.
    setenv("HV_RUNTIME_DIR", runtime_.path().c_str(), 1);
    setenv("OMP_THREAD_LIMIT", "1", 1);  // the host's engine: one thread on a shared machine
    ModuleTest::SetUp();
    for (const char* path : {ZONEBOOK_MODULE, GLYPHCLIENT_MODULE}) {
      HMODULE m = LoadLibraryW(fs::path(path).wstring().c_str());
      ASSERT_NE(m, nullptr) << path;
      modules_.push_back(m);
      auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"));
      ASSERT_EQ(reg(), S_OK) << path;
    }
    // The host program enters itself in the registry. This has to happen before the first engine
    // is used, or COM would have no server to start.
    ASSERT_EQ(std::system((std::string(GLYPHWEST_PROGRAM) + " -RegServer").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(OpenRepository());
  }
  void TearDown() override {
    // The engine goes first: as long as it lives, any references it holds into the loaded modules
    // would keep their objects from ending, and the wait below would fail.
    engine_.Release();
    for (HMODULE m : modules_) EXPECT_TRUE(hv::test::AwaitModuleObjectsEnded(m));
    ModuleTest::TearDown();
    unsetenv("HV_RUNTIME_DIR");
  }
  CComPtr<IOCREngine> NewEngine() {
    CComPtr<IOCREngine> engine;
    EXPECT_EQ(engine.CoCreateInstance(L"pagemill.OCREngine", nullptr, CLSCTX_INPROC_SERVER), S_OK);
    return engine;
  }
  // Imports the rendered pages (one multi-page TIFF) into a new document.
  CComPtr<IHVDocument> ImportPages(const wchar_t* name, const std::vector<hv::ocrtest::RenderedPage>& pages,
                                   const std::vector<std::string>& files) {
    fs::path tiff = dir_ / "pages.tif";
    // The loop writes each file into the same TIFF as a further page, so pages left from an
    // earlier import would end up in the new document.
    fs::remove(tiff);
    for (const std::string& f : files) {
      HVImageHandle h = 0;
      EXPECT_EQ(HVImage_Create(&h), 0);
      EXPECT_EQ(HVImage_ReadFile(h, fs::path(f).wstring().c_str(), 0), 0);
      EXPECT_EQ(HVImage_WriteFile(h, tiff.wstring().c_str(), HVImageFormat(28), 1, 0), 0);
      HVImage_Destroy(h);
    }
    CComPtr<IHVDocument> doc = NewDocument(name);
    CComPtr<IDocumentImporter> importer;
    EXPECT_EQ(importer.CoCreateInstance(L"pagemill.DocumentImporter", nullptr, CLSCTX_INPROC_SERVER), S_OK);
    EXPECT_EQ(importer->put_Document(CComQIPtr<IDispatch>(doc)), S_OK);
    EXPECT_EQ(importer->ImportImagesFromFile(CComBSTR(tiff.wstring().c_str())), S_OK) << ErrorDescription();
    return doc;
  }
  static CComPtr<IHVDocumentPages> PagesOf(IHVDocument* doc) {
    CComPtr<IDispatch> pages;
    EXPECT_EQ(doc->get_Pages(&pages), S_OK);
    // The raw pointer makes a new counted reference for the caller before the temporary gives up
    // its own. The result is null if the object does not offer the interface.
    return CComQIPtr<IHVDocumentPages>(pages).p;
  }
  // The pages of the document as a later reader opens it.
  CComPtr<IHVDocumentPages> StoredPages(const wchar_t* path) {
    // Fetches the document afresh by its path, separate from any collection the test already
    // holds.
    CComVariant stored;
    EXPECT_EQ(Call(repository_, L"GetEntryByPath", DISPATCH_METHOD, {CComVariant(path)}, &stored), S_OK);
    return PagesOf(CComQIPtr<IHVDocument>(stored.pdispVal));
  }
  // Page numbers start at 1, unlike the vectors of drawn pages.
  static CComPtr<IHVPage> PageAt(IHVDocumentPages* pages, LONG i) {
    CComPtr<IDispatch> page;
    EXPECT_EQ(pages->get_Item(i, &page), S_OK);
    return CComQIPtr<IHVPage>(page).p;
  }
  static CComPtr<IHVText> TextObject(IHVPage* page) {
    CComPtr<IDispatch> t;
    EXPECT_EQ(page->get_Text(&t), S_OK);
    return CComQIPtr<IHVText>(t).p;
  }
  static std::wstring PageText(IHVPage* page) {
    CComBSTR text;
    EXPECT_EQ(TextObject(page)->get_Text(&text), S_OK) << ErrorDescription();
    std::wstring out = text.m_str ? std::wstring(text.m_str, text.Length()) : std::wstring();
    // A leading byte-order mark is dropped, so callers can compare with plain text; a null string
    // has already become an empty one.
    if (!out.empty() && out[0] == L'\xFEFF') out.erase(0, 1);
    return out;
  }
  struct StoredWord {
    std::string text;
    LONG left, top, right, bottom;
  };
  static std::vector<StoredWord> Words(IHVPage* page) {
    std::vector<StoredWord> out;
    CComPtr<IHVText> text = TextObject(page);
    LONG count = 0;
    EXPECT_EQ(text->get_WordCount(&count), S_OK) << ErrorDescription();
    // Words are numbered from 1 to the count, inclusive.
    for (LONG i = 1; i <= count; ++i) {
      CComPtr<IDispatch> w;
      EXPECT_EQ(text->get_Word(i, &w), S_OK);
      CComQIPtr<IHVWord> word(w);
      CComBSTR value;
      word->get_Text(&value);
      CComPtr<IDispatch> r;
      word->get_Dimensions(&r);
      CComQIPtr<IHVRectangle> rect(r);
      StoredWord s{Narrow(value.m_str ? value.m_str : L""), 0, 0, 0, 0};
      rect->get_Left(&s.left);
      rect->get_Top(&s.top);
      rect->get_Right(&s.right);
      rect->get_Bottom(&s.bottom);
      out.push_back(s);
    }
    return out;
  }
  // Share of the drawn words (letters and digits only) that a stored word
  // of the same text covers at the drawn place.
  static double WordsInPlace(const hv::ocrtest::RenderedPage& drawn, const std::vector<StoredWord>& stored) {
    // A drawn word counts as found when a stored word with the same letters and digits contains
    // the centre of its box. A box from 300 to 600 and 300 to 350 is tested at (450, 325), so
    // small differences at the edges do not matter.
    size_t total = 0, found = 0;
    // Punctuation is ignored: "4711," and "4711" are equal. The cast is needed because isalnum is
    // undefined for negative char values.
    auto core = [](const std::string& s) {
      std::string out;
      for (char c : s)
        if (std::isalnum(static_cast<unsigned char>(c))) out.push_back(c);
      return out;
    };
    for (const auto& line : drawn.lines) {
      for (const hv::ocrtest::WordBox& box : line) {
        // A drawn item of punctuation alone would match any stored one of that sort, so it is left
        // out of the total too.
        if (core(box.text).empty()) continue;
        ++total;
        int cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
        for (const StoredWord& w : stored) {
          if (core(w.text) == core(box.text) && w.left <= cx && cx <= w.right && w.top <= cy && cy <= w.bottom) {
            ++found;
            break;
          }
        }
      }
    }
    // With nothing to compare the share is 0 and not a division by zero, so an empty page cannot
    // pass a minimum.
    return total ? double(found) / double(total) : 0;
  }

  hv::test::TempDir runtime_{"pm-ocr-run"};
  std::vector<HMODULE> modules_;
  CComPtr<IOCREngine> engine_;
};

TEST_F(OcrEngineTest, MarkedPagesGetTheirTextAndWordLocationsAsDrawn) {
  // The page images go into a folder of the run's own: names another user
  // laid out beforehand in the cache folder are never written through.
  fs::path cache = dir_ / "cache";
  fs::create_directories(cache);
  std::ofstream(dir_ / "victim") << "keep";
  // Lays out a link for each number from 1 to 65535, for instance hpmFF.tif for 255, all pointing
  // to the same file. Writing through any of them would change its "keep".
  for (unsigned n = 1; n <= 0xFFFF; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "hpm%X.tif", n);
    fs::create_symlink(dir_ / "victim", cache / name);
  }
  // Has to be in the registry before the engine runs, or the page images would go elsewhere and
  // the links would prove nothing.
  ASSERT_EQ(hv::RegWriteText(HKEY_CURRENT_USER, kPagemillKey, L"CacheDirectory", cache.wstring()), ERROR_SUCCESS);

  std::vector<hv::ocrtest::RenderedPage> drawn;
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back((dir_ / ("p" + std::to_string(i) + ".tif")).string());
    drawn.push_back(hv::ocrtest::RenderPage(hv::ocrtest::SampleLines(), 2550, 3300, hv::ocrtest::PageKind::kBilevel,
                                            files.back()));
  }
  CComPtr<IHVDocument> doc = ImportPages(L"scanned", drawn, files);
  CComPtr<IHVDocumentPages> pages = PagesOf(doc);
  // Page 2 keeps its own text; a fourth page without an image is marked
  // and skipped.
  ASSERT_NO_FATAL_FAILURE(PutText(PageAt(pages, 2), L"typed by hand"));
  CComPtr<IDispatch> blank;
  ASSERT_EQ(pages->CreateNewPage(4, &blank), S_OK);
  // Three marks, which is the total of 3 in the events below: the page without an image is counted
  // although it is skipped.
  for (LONG i : {1, 3, 4}) ASSERT_EQ(pages->MarkPageByIndex(i), S_OK);

  engine_ = NewEngine();
  ProgressSink sink(IID__IOCREngineEvents);
  ASSERT_NO_FATAL_FAILURE(sink.Connect(engine_));
  ASSERT_EQ(engine_->OCRMarkedPages(pages), S_OK) << ErrorDescription();
  // The exact sequence matters: 0 is reported twice, and the last event is {2, 3}, not {3, 3}.
  EXPECT_EQ(sink.calls, (Calls{{0, 3}, {0, 3}, {1, 3}, {2, 3}}));

  CComPtr<IHVDocumentPages> read = StoredPages(L"\\scanned");
  for (LONG i : {1, 3}) {
    SCOPED_TRACE(i);
    CComPtr<IHVPage> page = PageAt(read, i);
    std::string text = Narrow(PageText(page));
    // Page numbers start at 1 and the drawn pages at 0, so page 3 is compared with drawn[2]. The
    // limits leave room for a few misread characters.
    EXPECT_GE(hv::ocrtest::CharacterAccuracy(drawn[size_t(i - 1)].text, text), 0.98) << text;
    EXPECT_GE(WordsInPlace(drawn[size_t(i - 1)], Words(page)), 0.95);
  }
  EXPECT_EQ(PageText(PageAt(read, 2)), L"typed by hand");
  EXPECT_EQ(PageText(PageAt(read, 4)), L"");
  // Nothing of the run is left, and no name laid out was written through.
  size_t left = 0;
  // symlink_status looks at the entry itself and does not follow the link, so the links laid out
  // above are not counted, but any file or folder left by the run is.
  for (const auto& e : fs::directory_iterator(cache)) left += !fs::is_symlink(e.symlink_status());
  EXPECT_EQ(left, 0u);
  std::ifstream victim(dir_ / "victim");
  std::string kept((std::istreambuf_iterator<char>(victim)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep");
}

TEST_F(OcrEngineTest, FailingRecognitionKeepsThePagesEarlierWords) {
  std::string file = (dir_ / "p.tif").string();
  auto drawn = hv::ocrtest::RenderPage({{200, 300, 14, "Halvorn repository page"}, {200, 500, 14, "second line here"}},
                                       1700, 1100, hv::ocrtest::PageKind::kBilevel, file);
  CComPtr<IHVDocument> doc = ImportPages(L"kept words", {drawn}, {file});
  CComPtr<IHVDocumentPages> pages = PagesOf(doc);
  ASSERT_EQ(pages->MarkAllPages(), S_OK);
  engine_ = NewEngine();
  ASSERT_EQ(engine_->OCRMarkedPages(pages), S_OK) << ErrorDescription();
  std::vector<StoredWord> before = Words(PageAt(StoredPages(L"\\kept words"), 1));
  // Six words are drawn. Asking for at least five makes sure the comparison at the end is not
  // between two empty lists.
  ASSERT_GE(before.size(), 5u);
  // The host dies and cannot be started again: recognition fails after
  // the client's restart.
  CLSID host{};
  ASSERT_EQ(CLSIDFromProgID(L"glyphwest.KSProcess", &host), S_OK);
  wchar_t text[64];
  ASSERT_GT(StringFromGUID2(host, text, 64), 0);
  // /bin/false exits at once, so a new start yields no server. The entry is changed before the
  // kill; otherwise a restart in between could still succeed.
  ASSERT_EQ(hv::RegWriteText(HKEY_CLASSES_ROOT, L"CLSID\\" + std::wstring(text) + L"\\LocalServer32", nullptr,
                             L"/bin/false"),
            ERROR_SUCCESS);
  std::vector<pid_t> running = Hosts(GLYPHWEST_PROGRAM);
  // Without a running host the kill would do nothing, and the test would not cover a host lost
  // between two runs.
  ASSERT_FALSE(running.empty());
  for (pid_t p : running) kill(p, SIGKILL);
  HRESULT hr = engine_->OCRMarkedPages(pages);
  // Any failure code will do; what counts is that the error is reported and the words stay.
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  std::vector<StoredWord> after = Words(PageAt(StoredPages(L"\\kept words"), 1));
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].text, before[i].text);
    EXPECT_EQ(after[i].left, before[i].left);
  }
}

// The image is copied until its stream ends: a size the page object
// reported before the image was replaced does not cut the copy.
TEST_F(OcrEngineTest, PageImageIsCopiedWholeWhateverSizeWasReportedBefore) {
  std::string small = (dir_ / "small.tif").string(), file = (dir_ / "big.tif").string();
  hv::ocrtest::RenderPage({{20, 40, 10, "x"}}, 120, 60, hv::ocrtest::PageKind::kBilevel, small);
  auto drawn = hv::ocrtest::RenderPage(hv::ocrtest::SampleLines(), 2550, 3300, hv::ocrtest::PageKind::kBilevel, file);
  CComPtr<IHVDocument> doc = ImportPages(L"replaced", {}, {small});
  // This collection is opened before the image is replaced and is kept to the end. It is the one
  // that recognition gets.
  CComPtr<IHVDocumentPages> pages = StoredPages(L"\\replaced");
  auto reportedSize = [](IHVPage* page) {
    CComPtr<IDispatch> image, info;
    EXPECT_EQ(page->get_Image(&image), S_OK);
    EXPECT_EQ(CComQIPtr<IHVImage>(image)->get_FileInfo(&info), S_OK);
    LONGLONG size = 0;
    EXPECT_EQ(CComQIPtr<IHVFileInfo>(info)->get_Size(&size), S_OK);
    return size;
  };
  // The result is not needed, only the call: it makes the page object report the small image's
  // size once, before the replacement.
  reportedSize(PageAt(pages, 1));
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The large image is stored through a second, separately opened collection, so the first one is
  // not told of the change.
  ASSERT_NO_FATAL_FAILURE(PutImage(PageAt(StoredPages(L"\\replaced"), 1), bytes));
  // Checks the precondition: the held collection must still report less than the new image's
  // length, or a copy cut to that size could not be told from a whole one.
  ASSERT_LT(reportedSize(PageAt(pages, 1)), LONGLONG(bytes.size())) << "the collection reports the new size";
  ASSERT_EQ(pages->MarkAllPages(), S_OK);
  engine_ = NewEngine();
  ASSERT_EQ(engine_->OCRMarkedPages(pages), S_OK) << ErrorDescription();
  std::string text = Narrow(PageText(PageAt(StoredPages(L"\\replaced"), 1)));
  // The text is spread over the large page, so a copy cut to the small image's size would not
  // reach this accuracy.
  EXPECT_GE(hv::ocrtest::CharacterAccuracy(drawn.text, text), 0.98) << text;
}

TEST_F(OcrEngineTest, LanguagesAvailabilityAndCancel) {
  CComPtr<IOCREngine> engine = NewEngine();
  CComBSTR language;
  ASSERT_EQ(engine->get_Language(&language), S_OK);
  EXPECT_EQ(std::wstring(language), L"ENGLISH");
  VARIANT_BOOL flag = VARIANT_TRUE;
  ASSERT_EQ(engine->get_Decolumnize(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_FALSE);
  ASSERT_EQ(engine->get_OCRIsAvailable(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_TRUE);
  ASSERT_EQ(hv::RegWriteText(HKEY_CURRENT_USER, kPagemillKey, L"OCR Engine", L"nothing.Registered.1"),
            ERROR_SUCCESS);
  // The same engine object changes its answer, so availability is looked up again at each call and
  // not kept from the first.
  ASSERT_EQ(engine->get_OCRIsAvailable(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_FALSE);
  EXPECT_TRUE(FAILED(engine->put_Language(CComBSTR(L"german"))));  // no engine can be made
  ASSERT_EQ(hv::RegWriteText(HKEY_CURRENT_USER, kPagemillKey, L"OCR Engine", L""), ERROR_SUCCESS);

  CComVariant list;
  ASSERT_EQ(engine->get_SupportedLanguages(&list), S_OK) << ErrorDescription();
  EXPECT_EQ(list.vt, VT_ARRAY | VT_VARIANT);
  ASSERT_EQ(engine->put_Language(CComBSTR(L"german")), S_OK) << ErrorDescription();
  // The getter writes straight into the string's pointer, so the old value has to be freed first
  // or it would leak.
  language.Empty();
  engine->get_Language(&language);
  EXPECT_EQ(std::wstring(language), L"GERMAN");
  // The code is 0x80040000 + 6387 = 0x800418F3. The refused name must also leave the earlier
  // choice alone, which the second read of GERMAN confirms.
  EXPECT_EQ(engine->put_Language(CComBSTR(L"klingon")), Msg(6387));
  EXPECT_EQ(ErrorDescription(), L"The language selected for OCR engine is not valid.");
  EXPECT_EQ(ErrorSource(), L"pagemill.OCREngine.1");
  language.Empty();
  engine->get_Language(&language);
  EXPECT_EQ(std::wstring(language), L"GERMAN");
  // The repository is a valid object but not a page collection, and it is refused with an error of
  // its own.
  EXPECT_EQ(engine->OCRMarkedPages(repository_), Msg(2105));

  // A sink that cancels at the first event stops the run before any page.
  std::string file = (dir_ / "c.tif").string();
  auto drawn = hv::ocrtest::RenderPage({{200, 300, 14, "never read"}}, 1700, 1100, hv::ocrtest::PageKind::kBilevel, file);
  CComPtr<IHVDocument> doc = ImportPages(L"cancelled", {drawn}, {file});
  CComPtr<IHVDocumentPages> pages = PagesOf(doc);
  ASSERT_NO_FATAL_FAILURE(PutText(PageAt(pages, 1), L"before"));
  ASSERT_EQ(pages->MarkAllPages(), S_OK);
  ProgressSink sink(IID__IOCREngineEvents);
  // 0 is the progress value of the first event, so the cancel comes before the only page is
  // recognised: one call {0, 1} is recorded and the text put in by hand stays.
  sink.cancelAt = 0;
  ASSERT_NO_FATAL_FAILURE(sink.Connect(engine));
  EXPECT_EQ(engine->OCRMarkedPages(pages), Msg(6010));
  EXPECT_EQ(sink.calls, (Calls{{0, 1}}));
  EXPECT_EQ(PageText(PageAt(StoredPages(L"\\cancelled"), 1)), L"before");
}

}  // namespace
}  // namespace pagemill::test
