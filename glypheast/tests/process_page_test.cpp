// ProcessPage over the scripted engine: the engine calls in their order,
// each call's failure and its error, the result files and their names,
// and the image conversion.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "cjk_pages.h"
#include "fixture.h"
#include "rasterengine/raster_engine.h"
#include "test_page.h"
#include "windows.h"

namespace glypheast::test {
namespace {

// Gives the tests an image that is not a real TIFF, which is enough while the engine is scripted.
// Conversion replaces it with a real one.
class ProcessPage : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    image_ = Path("p1.tif");
    Write(image_, "an image the scripted engine does not read");
  }
  // A page with items "TEXT" and "LOCFILE" naming the two result files.
  CComPtr<IKSPage> PageWithItems() {
    // The two items differ in kind on purpose, a string for the text and a page object for the
    // locations, so one page takes ProcessPage through both ways of finding a file name.
    CComPtr<IKSPage> page = TestPage::Make(Wide(image_));
    TestPage::SetItem(page, L"TEXT", CComVariant(Wide(Path("out.txt")).c_str()));
    // The client stores page objects that carry the path.
    CComPtr<IKSPage> locItem = TestPage::Make(Wide(Path("out.loc")));
    // The cast picks the CComVariant constructor that makes a VT_DISPATCH variant, the form
    // RetrieveFilename has to ask for a path.
    TestPage::SetItem(page, L"LOCFILE", CComVariant(static_cast<IDispatch*>(locItem.p)));
    return page;
  }
  std::string image_;
};

TEST_F(ProcessPage, CallsTheEngineInOrderAndMakesBothFiles) {
  CComPtr<IKSPage> page = PageWithItems();
  ASSERT_EQ(object_->ProcessPage(page), S_OK);
  std::string text = Path("out.txt");
  // Call 41 comes last, after recognition, and gives the engine its page back. Language, status
  // and orientation are set between loading the image with 15 and preparing it with 42.
  std::vector<std::string> expected = {"10",   "13 1", "31 " + image_, "15", "143 3 1", "133 0 0 0", "63 1",
                                       "42 7", "137 7 " + text, "41 7"};
  std::vector<std::string> calls = EngineCalls();
  // The engine is started by the first page of the process.
  if (!calls.empty() && calls[0] == "2 0") calls.erase(calls.begin());
  EXPECT_EQ(calls, expected);
  static const char written[] = "\xFF\xFEs\0c\0r\0i\0p\0t\0e\0d\0 \0t\0e\0x\0t\0\r\0\n\0";
  // The length is passed because the text holds zero bytes; without it the string would end after
  // the "s".
  EXPECT_EQ(Read(text), std::string(written, sizeof written - 1));
  ASSERT_TRUE(Exists(Path("out.loc")));
  EXPECT_EQ(Read(Path("out.loc")).size(), 0u);  // a location file without records
}

TEST_F(ProcessPage, LanguageAndOrientationReachTheEngine) {
  // Mixed case shows that the language is matched without regard to case: Japanese is index 0,
  // hence "143 0 1" below.
  ASSERT_EQ(Put(L"Language", CComVariant(L"jApAnEsE")), S_OK);
  CComVariant quarter;
  quarter.vt = VT_I2;
  // The engine does not get the number as written. Orientation 2 arrives as 3 in call 63.
  quarter.iVal = 2;
  ASSERT_EQ(Put(L"Orientation", quarter), S_OK);
  ASSERT_EQ(object_->ProcessPage(PageWithItems()), S_OK);
  std::vector<std::string> calls = EngineCalls();
  // Looks for the two calls anywhere in the log, as the full order is checked by the test above.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "143 0 1"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "63 3"), calls.end());
}

// The script names an engine call and the answer it shall give: "15=1" makes call 15 answer 1. The
// other fields say what ProcessPage makes of it.
struct Failure {
  const char* script;
  HRESULT expected;
  const char* text;
  bool releases;  // the engine gets its page back
};

class EngineFailure : public ProcessPage, public ::testing::WithParamInterface<Failure> {};

TEST_P(EngineFailure, FailsWithItsErrorAndMakesNoResultFile) {
  const Failure& f = GetParam();
  setenv("HV_SCRIPTED_ENGINE", f.script, 1);
  // Without items the result files would get the default names p1.txt and p1.loc, so those are the
  // names that must not exist afterwards.
  CComPtr<IKSPage> page = TestPage::Make(Wide(image_));
  EXPECT_EQ(object_->ProcessPage(page), f.expected);
  EXPECT_EQ(ErrorText(), Wide(f.text));
  EXPECT_FALSE(Exists(Path("p1.txt")));
  EXPECT_FALSE(Exists(Path("p1.loc")));
  std::vector<std::string> calls = EngineCalls();
  // back() on an empty list is undefined, so the test has to stop here if nothing was logged.
  ASSERT_FALSE(calls.empty());
  // Checked in both directions: the page must be given back if it was loaded, and must not be if
  // it never was.
  EXPECT_EQ(calls.back() == "41 7", f.releases);
}

// The border lies after call 15: up to and including it there is no loaded page to give back, and
// from 143 on every failure must still end with 41. Calls 10, 133 and 63 share one code and text,
// so the error alone does not tell which of them failed.
INSTANTIATE_TEST_SUITE_P(
    Calls, EngineFailure,
    ::testing::Values(Failure{"10=1", H(0x80040131), "Failed to set Recognition Status", false},
                      Failure{"13=1", H(0x8004012D), "Failed to set image source", false},
                      Failure{"31=1", H(0x8004012E), "Failed to set image file name", false},
                      Failure{"15=1", H(0x8004012F), "Failed to load image", false},
                      Failure{"143=1", H(0x80040130), "Failed to set OCR language", true},
                      Failure{"133=1", H(0x80040131), "Failed to set Recognition Status", true},
                      Failure{"63=1", H(0x80040131), "Failed to set Recognition Status", true},
                      Failure{"42=1", H(0x80040132), "Failed to preprocess image page", true},
                      Failure{"137=1", H(0x80040133), "Failed to recognize", true}));

TEST_F(ProcessPage, NoTextAnswerStillSucceedsWithEmptyFiles) {
  setenv("HV_SCRIPTED_ENGINE", "137=1025", 1);  // recognised, no text written
  // Answer 1025 differs from other non-zero answers such as 1: the page counts as done. The engine
  // wrote nothing, so ProcessPage itself has to make the empty text file.
  ASSERT_EQ(object_->ProcessPage(TestPage::Make(Wide(image_))), S_OK);
  ASSERT_TRUE(Exists(Path("p1.txt")));
  EXPECT_EQ(Read(Path("p1.txt")).size(), 0u);
  EXPECT_TRUE(Exists(Path("p1.loc")));
}

TEST_F(ProcessPage, PageTheEngineKeepsGetsNoLocationFile) {
  setenv("HV_SCRIPTED_ENGINE", "41=1", 1);
  // A failing call 41 does not fail the page, since the text is already there. The location file
  // is made only when that call succeeds.
  ASSERT_EQ(object_->ProcessPage(TestPage::Make(Wide(image_))), S_OK);
  EXPECT_TRUE(Exists(Path("p1.txt")));
  EXPECT_FALSE(Exists(Path("p1.loc")));
}

TEST_F(ProcessPage, ElectronicPagesAreSkippedInThatCaseOnly) {
  ASSERT_EQ(object_->ProcessPage(TestPage::Make(Wide(image_), L"ELECTRONIC")), S_OK);
  // Has to be asked before the second page, because the log keeps growing through the test.
  EXPECT_TRUE(EngineCalls().empty());
  EXPECT_FALSE(Exists(Path("p1.txt")));
  // The comparison minds case: "electronic" in small letters is an ordinary page and goes to the
  // engine.
  ASSERT_EQ(object_->ProcessPage(TestPage::Make(Wide(image_), L"electronic")), S_OK);
  EXPECT_FALSE(EngineCalls().empty());
  EXPECT_TRUE(Exists(Path("p1.txt")));
}

TEST_F(ProcessPage, ExistingResultFilesAreKept) {
  Write(Path("out.txt"), "old text");
  // Eight bytes that must survive. A file named by an item is made if missing but not emptied if
  // present, even though call 41 succeeds here.
  Write(Path("out.loc"), "12345678");
  setenv("HV_SCRIPTED_ENGINE", "137=1025", 1);  // the engine leaves the text file alone
  ASSERT_EQ(object_->ProcessPage(PageWithItems()), S_OK);
  EXPECT_EQ(Read(Path("out.txt")), "old text");
  EXPECT_EQ(Read(Path("out.loc")), "12345678");
}

TEST_F(ProcessPage, TakenDefaultNamesGiveFreshUnguessableFiles) {
  Write(Path("p1.txt"), "someone's text");
  Write(Path("p1.loc"), "someone's");
  // No items on this page, so both names come from the image's, and both are taken.
  ASSERT_EQ(object_->ProcessPage(TestPage::Make(Wide(image_))), S_OK);
  EXPECT_EQ(Read(Path("p1.txt")), "someone's text");
  EXPECT_EQ(Read(Path("p1.loc")), "someone's");
  std::vector<std::string> txt, loc;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    std::string name = e.path().filename().string();
    // A fresh name has 15 characters: the extension, 8 more, then the dot and the extension again,
    // so the ending starts at 11. The length is tested before substr, which throws when the start
    // lies beyond the end.
    if (name.rfind("txt", 0) == 0 && name.size() == 15 && name.substr(11) == ".txt") txt.push_back(name);
    if (name.rfind("loc", 0) == 0 && name.size() == 15 && name.substr(11) == ".loc") loc.push_back(name);
  }
  // Exactly one of each: no further names were tried and left on disk.
  ASSERT_EQ(txt.size(), 1u);
  ASSERT_EQ(loc.size(), 1u);
  std::vector<std::string> calls = EngineCalls();
  // The engine was told the fresh name, so its text cannot land in the file that was there before.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "137 7 " + Path(txt[0])), calls.end());
  EXPECT_EQ(Read(Path(loc[0])).size(), 0u);
}

TEST_F(ProcessPage, ReservedNamesGoAgainWhenThePageFails) {
  Write(Path("p1.txt"), "x");
  Write(Path("p1.loc"), "x");
  // The failure comes in recognition, when the fresh text name has already been chosen and handed
  // to the engine.
  setenv("HV_SCRIPTED_ENGINE", "137=1", 1);
  EXPECT_EQ(object_->ProcessPage(TestPage::Make(Wide(image_))), H(0x80040133));
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) (void)e, ++files;
  // A fresh name left behind would make this 5 or more.
  EXPECT_EQ(files, 4u);  // image, log, the two that were there
}

TEST_F(ProcessPage, DotInAFolderNameIsNotTheExtension) {
  std::filesystem::create_directory(dir_.path() / "v1.2");
  std::vector<std::wstring> reserved;
  // Only the part after the last folder separator is searched for a dot. The name is free, so it
  // is returned as it is.
  EXPECT_EQ(GetDefaultFilename(Wide(Path("v1.2/scan.tif")), L"txt", &reserved), Wide(Path("v1.2/scan.txt")));
  // Without an extension the name is the image's own, which is taken: a
  // fresh name in the image's folder, not "v1.txt" beside it.
  std::string image = Path("v1.2/scan");
  Write(image, "x");
  std::wstring name = GetDefaultFilename(Wide(image), L"txt", &reserved);
  EXPECT_EQ(name.rfind(Wide(Path("v1.2/txt")), 0), 0u);
  // The same list went through both calls. One entry, equal to the second name, shows that a free
  // default name is not recorded and a fresh one is.
  ASSERT_EQ(reserved.size(), 1u);
  EXPECT_EQ(reserved[0], name);
}

TEST_F(ProcessPage, ItemsNameTheirFileByStringOrPageObject) {
  CComPtr<IKSPage> holder = TestPage::Make(L"/r/held.txt");
  CComObject<CKSProcess>* other = nullptr;
  ASSERT_EQ(CComObject<CKSProcess>::CreateInstance(&other), S_OK);
  CComPtr<IKSProcess> notAPage(other);
  BSTR text = SysAllocString(L"/r/by-ref.txt");
  // A variable of its own because the by-reference variant stores the address of a pointer, not
  // the pointer.
  IUnknown* unknown = holder;
  struct Case {
    const char* name;
    VARIANT item;
    const wchar_t* file;
  };
  // Plain VARIANTs that borrow what they point to: they take no reference and must not be cleared.
  // holder, other and text have to outlive the loop.
  VARIANT byString, byRef, byDispatch, byUnknownRef, number, foreign;
  byString.vt = VT_BSTR;
  byString.bstrVal = text;
  byRef.vt = VT_BSTR | VT_BYREF;
  byRef.pbstrVal = &text;
  byDispatch.vt = VT_DISPATCH;
  byDispatch.pdispVal = holder;
  byUnknownRef.vt = VT_UNKNOWN | VT_BYREF;
  byUnknownRef.ppunkVal = &unknown;
  number.vt = VT_I4;
  number.lVal = 5;
  foreign.vt = VT_DISPATCH;
  // An object with IDispatch that is not a page. It yields an empty name, as a number does, and no
  // error.
  foreign.pdispVal = notAPage;
  const Case cases[] = {{"string", byString, L"/r/by-ref.txt"}, {"string by reference", byRef, L"/r/by-ref.txt"},
                        {"page", byDispatch, L"/r/held.txt"},     {"page by reference", byUnknownRef, L"/r/held.txt"},
                        {"number", number, L""},                  {"other object", foreign, L""}};
  for (const Case& c : cases) EXPECT_EQ(RetrieveFilename(c.item), c.file) << c.name;
  // Freed only after the loop, since byString and byRef both point at this string.
  SysFreeString(text);
}

TEST_F(ProcessPage, MissingOrForeignPageFailsWithPointerText) {
  EXPECT_EQ(object_->ProcessPage(nullptr), H(0x80040FA1));
  // Kept to show below that an object of another class fails just as no page at all does, with the
  // same code and text.
  std::wstring pointerText = ErrorText();
  EXPECT_FALSE(pointerText.empty());
  CComPtr<IDispatch> notAPage;
  CComObject<CKSProcess>* other = nullptr;
  ASSERT_EQ(CComObject<CKSProcess>::CreateInstance(&other), S_OK);
  // The cast names one interface of the object, from which the conversion to IDispatch follows;
  // notAPage then holds the only reference.
  notAPage = static_cast<IKSProcess*>(other);
  EXPECT_EQ(object_->ProcessPage(notAPage), H(0x80040FA1));
  EXPECT_EQ(ErrorText(), pointerText);
  EXPECT_TRUE(EngineCalls().empty());
}

TEST_F(ProcessPage, PathsTheAnsiCodePageCannotHoldAreRefused) {
  // "?" for the characters could name another file.
  CComPtr<IKSPage> page = TestPage::Make(Wide(Path("")) + L"\u65E5\u672C.tif");
  TestPage::SetItem(page, L"TEXT", CComVariant(Wide(Path("out.txt")).c_str()));
  TestPage::SetItem(page, L"LOCFILE", CComVariant(Wide(Path("out.loc")).c_str()));
  // The code is the one for a refused image file name, but here ProcessPage gives it by itself,
  // before call 31 is made.
  EXPECT_EQ(object_->ProcessPage(page), H(0x8004012E));
  for (const std::string& call : EngineCalls()) EXPECT_NE(call.rfind("31 ", 0), 0u) << call;

  CComPtr<IKSPage> page2 = TestPage::Make(Wide(image_));
  TestPage::SetItem(page2, L"TEXT", CComVariant((Wide(Path("")) + L"\uD55C.txt").c_str()));
  TestPage::SetItem(page2, L"LOCFILE", CComVariant(Wide(Path("out.loc")).c_str()));
  // The image is fine this time and only the text path cannot be converted. That shows up at the
  // recognition step, hence its code, and the loaded page must still be given back.
  EXPECT_EQ(object_->ProcessPage(page2), H(0x80040133));
  EXPECT_EQ(EngineCalls().back(), "41 7");
}

TEST_F(ProcessPage, TextFileThatCannotBeMadeIsAFailure) {
  setenv("HV_SCRIPTED_ENGINE", "137=1025", 1);  // nothing written by the engine
  CComPtr<IKSPage> page = TestPage::Make(Wide(image_));
  // The folder does not exist, and the engine writes nothing, so the failure comes when
  // ProcessPage tries to make the empty text file.
  TestPage::SetItem(page, L"TEXT", CComVariant(Wide(Path("no/such/folder/out.txt")).c_str()));
  TestPage::SetItem(page, L"LOCFILE", CComVariant(Wide(Path("out.loc")).c_str()));
  EXPECT_EQ(object_->ProcessPage(page), H(0x80040FA1));
  // The location file is not made once the text file has failed, though its own path is fine.
  EXPECT_FALSE(Exists(Path("out.loc")));
  EXPECT_EQ(EngineCalls().back(), "41 7");
}

// A TIFF with JPEG compression reaches the engine as a temporary TIFF,
// which is gone afterwards; one that cannot be converted fails before the
// engine sees it.
class Conversion : public ProcessPage {
 protected:
  // Draws a page, loads it with the raster engine and saves it over image_ as a real TIFF with
  // JPEG compression, the format that makes ProcessPage convert. Each step is an ASSERT, because
  // the later ones use its result.
  void SetUp() override {
    ProcessPage::SetUp();
    tmp_ = Path("tmp");
    std::filesystem::create_directory(tmp_);
    // Sends temporary files to a folder of their own, so that "nothing left behind" can be tested
    // as "the folder is empty".
    setenv("TMPDIR", tmp_.c_str(), 1);
    HMODULE m = LoadLibraryW(hv::raster::kEngineModule);
    ASSERT_NE(m, nullptr);
    // The functions are looked up by ordinal, so nothing checks their signatures: the types in
    // these casts have to agree with the module's functions by hand.
    auto load = reinterpret_cast<int (*)(const char*)>(GetProcAddress(m, MAKEINTRESOURCEA(hv::raster::kOrdLoadFile)));
    auto save = reinterpret_cast<int (*)(int, const char*, int)>(GetProcAddress(m, MAKEINTRESOURCEA(hv::raster::kOrdSaveFile)));
    const auto& sample = hv::ocreast::testpages::Samples()[3];
    std::string png = Path("drawn.png");
    ASSERT_TRUE(hv::ocreast::testpages::RenderPage(png, sample.fontFamily, sample.lines));
    fileFormat_ = reinterpret_cast<int (*)(const char*)>(GetProcAddress(m, MAKEINTRESOURCEA(hv::raster::kOrdFileFormat)));
    loadFile_ = load;
    int img = load(png.c_str());
    // Image handles are above zero; a load that fails gives a negative number, which a test below
    // relies on.
    ASSERT_GT(img, 0);
    std::filesystem::remove(image_);  // a save adds a page to an existing TIFF
    ASSERT_EQ(save(img, image_.c_str(), hv::raster::kFormatTiffJpeg), 0);
  }
  void TearDown() override {
    // TMPDIR is cleared first, or later tests in the same process would go on writing to this
    // test's folder.
    unsetenv("TMPDIR");
    ProcessPage::TearDown();
  }
  std::string tmp_;
  // Kept for the test that needs to probe a file itself. Both are null until SetUp has loaded the
  // module.
  int (*fileFormat_)(const char*) = nullptr;
  int (*loadFile_)(const char*) = nullptr;
};

TEST_F(Conversion, EngineReadsATemporaryLzwCopyThatIsDeletedAfterwards) {
  ASSERT_EQ(object_->ProcessPage(TestPage::Make(Wide(image_))), S_OK);
  std::vector<std::string> calls = EngineCalls();
  // Finds the call that names the image file. Its position is not fixed, as the engine's start may
  // be logged before it.
  auto named = std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("31 ", 0) == 0; });
  ASSERT_NE(named, calls.end());
  // The engine was given a file in the temporary folder whose name begins with "hv", not the path
  // of the page's image.
  EXPECT_EQ(named->rfind("31 " + tmp_ + "/hv", 0), 0u) << *named;
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

TEST_F(Conversion, FailedConversionFailsBeforeTheEngineAndLeavesNoFile) {
  // A file still taken for a JPEG TIFF that no longer reads: the head of one.
  std::string bytes = Read(image_);
  bool found = false;
  // Writes heads of 16, 32, 48 bytes and so on until one is still recognised as a JPEG TIFF but
  // does not load. The loop stops before the next write, so image_ is left holding exactly that
  // head.
  for (size_t cut = 16; cut < bytes.size() && !found; cut += 16) {
    Write(image_, bytes.substr(0, cut));
    found = fileFormat_(image_.c_str()) == hv::raster::kFormatTiffJpeg && loadFile_(image_.c_str()) < 0;
  }
  // Without such a head the rest would test some other failure.
  ASSERT_TRUE(found);
  // The same code as a failing call 15, yet no call at all is logged: conversion comes before the
  // first engine call.
  EXPECT_EQ(object_->ProcessPage(TestPage::Make(Wide(image_))), H(0x8004012F));
  EXPECT_TRUE(EngineCalls().empty());
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
  EXPECT_FALSE(Exists(Path("p1.txt")));
}

TEST_F(Conversion, TemporaryImageGoesAlsoWhenRecognitionFails) {
  setenv("HV_SCRIPTED_ENGINE", "137=1", 1);
  EXPECT_EQ(object_->ProcessPage(TestPage::Make(Wide(image_))), H(0x80040133));
  // The copy is needed until the engine is through with it, so its removal must lie on the failing
  // path as well.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

}  // namespace
}  // namespace glypheast::test
