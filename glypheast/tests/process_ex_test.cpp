// CKSProcessEx over the scripted engine: what the bag's settings give the
// engine, the text item and the files, results of an earlier run, and the
// failures of a page.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "hvbatch/batch_page.h"
#include "hvbatch/registration.h"
#include "hvtesting/error_text.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "ks_process_ex.h"
#include "objbase.h"
#include "oleauto.h"

namespace glypheast::test {
namespace {

namespace fs = std::filesystem;
// Takes the code unsigned because a failure such as 0x80040133 does not fit a positive HRESULT.
// The cast gives the negative value that FAILED() tests for and that Process returns.
constexpr HRESULT H(uint32_t code) { return static_cast<HRESULT>(code); }
// UTF-16 little endian behind a byte order mark: 2 bytes of mark, 13 characters and CR LF at two
// bytes each, 32 bytes in all. The last \0 written out is the high byte of the line feed. The
// zeros mean that the length has to be passed along, as sizeof - 1, which drops only the
// terminator the compiler adds.
const char kScriptedText[] = "\xFF\xFEs\0c\0r\0i\0p\0t\0e\0d\0 \0t\0e\0x\0t\0\r\0\n\0";

// Binary mode keeps CR LF and zero bytes as they are on disk. A file that does not exist reads as
// "", just like an empty one, so tests that care about the difference ask fs::exists first.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using hv::test::ErrorText;

// "(none)" tells a missing item from an item whose path is empty. Each wide character is cut to
// one char, which is right for ASCII paths only.
template <class Item>
std::string ItemPath(Item* item) {
  if (!item) return "(none)";
  CComBSTR path;
  item->GetPath(&path);
  std::wstring w = path ? std::wstring(path) : std::wstring();
  return std::string(w.begin(), w.end());
}

// A page whose image cannot be asked for without an exception of the
// caller's own.
class ThrowingPage : public hv::batch::CBatchPage {
 public:
  // The exception leaves a COM method that should answer with an HRESULT, so Process has to catch
  // a type it knows nothing about.
  HRESULT GetImage(IKSBatchImage**) override { throw std::runtime_error("the page's own failure"); }
};

// Steers the engine through HV_SCRIPTED_ENGINE and reads back what it was asked through the log
// named in HV_SCRIPTED_ENGINE_LOG. Both are variables of the whole process, so SetUp and TearDown
// have to put them in order around each test.
class ProcessEx : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    batch_ = hv::batch::RegisterBatchObjects(HV_BATCH_OBJECTS);
    ASSERT_NE(batch_, nullptr);
    // The log lies in the test's own folder, so EngineCalls() sees this test's calls and none of
    // an earlier one.
    setenv("HV_SCRIPTED_ENGINE_LOG", Path("engine.log").c_str(), 1);
    unsetenv("HV_SCRIPTED_ENGINE");
    CComObject<CKSProcessEx>* p = nullptr;
    ASSERT_EQ(CComObject<CKSProcessEx>::CreateInstance(&p), S_OK);
    process_ = p;
    // CreateInstance hands out an object with a reference count of zero, and this assignment takes
    // the first reference. process_ stays a plain pointer that is valid only while object_ holds
    // the object.
    object_ = p;
    image_ = Path("p1.tif");
    std::ofstream(image_) << "an image the scripted engine does not read";
  }
  void TearDown() override {
    // Released by hand because members are destroyed after TearDown, when COM is already closed
    // and the batch module unloaded.
    object_.Release();
    CoUninitialize();
    if (batch_) FreeLibrary(batch_);
    unsetenv("HV_SCRIPTED_ENGINE_LOG");
    unsetenv("HV_SCRIPTED_ENGINE");
  }
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  static std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
  // One entry for each log line. Without a log the list is empty, which tests read as "the engine
  // was not called".
  std::vector<std::string> EngineCalls() const {
    std::vector<std::string> lines;
    std::ifstream in(Path("engine.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (!lines.empty() && lines[0] == "2 0") lines.erase(lines.begin());  // the first page starts the engine
    return lines;
  }
  // Files in the test's folder whose names begin with `prefix`.
  size_t FilesNamed(const std::string& prefix) const {
    size_t n = 0;
    // rfind with position 0 can match at the start only, so this is a prefix test; each match adds
    // 1.
    for (const auto& e : fs::directory_iterator(dir_.path())) n += e.path().filename().string().rfind(prefix, 0) == 0;
    return n;
  }
  // A failed ASSERT leaves only this helper, not the test that called it, which goes on with the
  // old setting.
  void Put(const wchar_t* name, const VARIANT& value) {
    ASSERT_EQ(object_->put_Properties(CComBSTR(name), value), S_OK);
  }

  hv::test::ScopedRegistry registry_;
  hv::test::TempDir dir_;
  HMODULE batch_ = nullptr;
  CKSProcessEx* process_ = nullptr;
  CComPtr<IKSProcessEx> object_;
  std::string image_;
};

TEST_F(ProcessEx, SettingsAreTheFiveInTheirOrderWithTheirDefaults) {
  CComVariant names;
  ASSERT_EQ(object_->GetPropertyNames(&names), S_OK);
  std::vector<std::wstring> got;
  // With hi below lo the loop runs zero times if the bounds cannot be read, and the comparison of
  // the names then fails.
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(names.parray, 1, &lo);
  SafeArrayGetUBound(names.parray, 1, &hi);
  for (LONG i = lo; i <= hi; ++i) {
    CComVariant e;
    SafeArrayGetElement(names.parray, &i, &e);
    got.push_back(e.bstrVal);
  }
  EXPECT_EQ(got, (std::vector<std::wstring>{L"CanDecolumnize", L"Decolumnize", L"Language", L"AutoOrientation",
                                            L"FastOcr"}));
  CComVariant language;
  ASSERT_EQ(object_->get_Properties(CComBSTR(L"Language"), &language), S_OK);
  EXPECT_STREQ(language.bstrVal, L"Korean");
  LONG type = 0;
  ASSERT_EQ(object_->get_ProcessType(&type), S_OK);
  EXPECT_EQ(type, 798);
}

// The last two fields are whole log lines expected from the engine, not inputs.
struct SettingCase {
  const wchar_t* language;  // null: the default
  bool automatic;
  const char* language_call;
  const char* orientation_call;
};

class Settings : public ProcessEx, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(Settings, ReachTheEngineAndTheTextIsAttachedBesideTheImage) {
  const SettingCase& c = GetParam();
  if (c.language) Put(L"Language", CComVariant(c.language));
  Put(L"AutoOrientation", CComVariant(c.automatic));
  auto page = hv::batch::MakeBatchPage(Wide(image_));
  // Starts as false so that the true below can only come from Process.
  VARIANT_BOOL result = VARIANT_FALSE;
  ASSERT_EQ(object_->Process(page, &result), S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
  const std::string text = Path("p1.txt");
  // Comparing the whole list pins the order and also that nothing else is called. The text path in
  // call 137 is the image's path with its extension changed, p1.tif to p1.txt.
  EXPECT_EQ(EngineCalls(), (std::vector<std::string>{"10", "13 1", "31 " + image_, "15", c.language_call, "133 0 0 0",
                                                     c.orientation_call, "42 7", "137 7 " + text, "41 7"}));
  EXPECT_EQ(ItemPath(page->text.p), text);
  EXPECT_EQ(Read(text), std::string(kScriptedText, sizeof kScriptedText - 1));
  EXPECT_FALSE(page->loc) << "the location file is never attached";
  ASSERT_TRUE(fs::exists(Path("p1.loc")));
  EXPECT_EQ(fs::file_size(Path("p1.loc")), 0u);
}

// Korean, the default, gives index 3, and so does German, which is not a known language. "chinese
// TRADITIONAL" gives 2, so case does not matter. Automatic orientation turns the argument of call
// 63 from 1 to 0.
INSTANTIATE_TEST_SUITE_P(Bag, Settings,
                         ::testing::Values(SettingCase{nullptr, false, "143 3 1", "63 1"},
                                           SettingCase{L"Japanese", false, "143 0 1", "63 1"},
                                           SettingCase{L"chinese TRADITIONAL", true, "143 2 1", "63 0"},
                                           SettingCase{L"German", true, "143 3 1", "63 0"}));

TEST_F(ProcessEx, EarlierResultsAreReplacedBySuccessAndKeptThroughAFailure) {
  auto page = hv::batch::MakeBatchPage(Wide(image_));
  CComPtr<IKSTextFile> text;
  CComPtr<IKSLocFile> loc;
  ASSERT_EQ(text.CoCreateInstance(L"KSObjects.KSTextFile"), S_OK);
  ASSERT_EQ(loc.CoCreateInstance(L"KSObjects.KSLocFile"), S_OK);
  // The items name out.txt and out.loc, so results go there and not to names made from the
  // image's.
  text->SetPath(CComBSTR(Wide(Path("out.txt")).c_str()));
  loc->SetPath(CComBSTR(Wide(Path("out.loc")).c_str()));
  page->text = text;
  page->loc = loc;
  VARIANT_BOOL result = VARIANT_FALSE;
  // "" succeeds; the others fail in recognition and before it.
  for (const char* script : {"137=1", "", "42=1"}) {
    SCOPED_TRACE(script);
    // Both files are written afresh in each round, so a round cannot pass on what the one before
    // it left behind.
    std::ofstream(Path("out.txt"), std::ios::trunc) << "earlier text";
    std::ofstream(Path("out.loc"), std::ios::trunc) << "earlier locations";
    const bool fails = *script != 0;
    setenv("HV_SCRIPTED_ENGINE", script, 1);
    result = VARIANT_FALSE;
    HRESULT hr = object_->Process(page, &result);
    // The flag is true after a failure too. Callers have to look at the HRESULT to learn how the
    // page went.
    EXPECT_EQ(result, VARIANT_TRUE);
    if (fails) {
      EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
      EXPECT_EQ(Read(Path("out.txt")), "earlier text");
      EXPECT_EQ(Read(Path("out.loc")), "earlier locations");
    } else {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(Read(Path("out.txt")), std::string(kScriptedText, sizeof kScriptedText - 1));
      EXPECT_EQ(Read(Path("out.loc")), "");
    }
    EXPECT_EQ(FilesNamed("kept"), 0u) << "nothing left aside";
    // Compares object pointers: the page keeps the very items it came with, and only the contents
    // of their files change.
    EXPECT_EQ(page->text, text);
    EXPECT_EQ(page->loc, loc);
  }
  // The loop ended with the failure of call 42, so recognition is made to fail once more to check
  // its own code and text.
  setenv("HV_SCRIPTED_ENGINE", "137=1", 1);
  EXPECT_EQ(object_->Process(page, &result), H(0x80040133));
  EXPECT_EQ(ErrorText(), L"Failed to recognize");
}

struct OutcomeCase {
  const char* script;
  bool text_attached;  // the engine wrote the text
  bool loc_made;       // the engine gave the page back
};

class Outcome : public ProcessEx, public ::testing::WithParamInterface<OutcomeCase> {};

// Process succeeds in both cases. With 137=1025 an empty-handed engine still leaves p1.txt on disk
// but no text item on the page; with 41=1 the text is attached and only p1.loc is missing.
TEST_P(Outcome, TextFileAlwaysExistsAndIsAttachedOnlyWhenTheEngineWroteIt) {
  const OutcomeCase& c = GetParam();
  setenv("HV_SCRIPTED_ENGINE", c.script, 1);
  auto page = hv::batch::MakeBatchPage(Wide(image_));
  VARIANT_BOOL result = VARIANT_FALSE;
  ASSERT_EQ(object_->Process(page, &result), S_OK);
  ASSERT_TRUE(fs::exists(Path("p1.txt")));
  // The double negation makes a bool of the smart pointer, for comparison with the expected one.
  EXPECT_EQ(!!page->text, c.text_attached);
  EXPECT_EQ(fs::exists(Path("p1.loc")), c.loc_made);
}

INSTANTIATE_TEST_SUITE_P(Engine, Outcome,
                         ::testing::Values(OutcomeCase{"137=1025", false, true}, OutcomeCase{"41=1", true, false}));

TEST_F(ProcessEx, PagesThatCannotBeRecognised) {
  VARIANT_BOOL result = VARIANT_FALSE;
  // No image: nothing to do.
  auto empty = hv::batch::MakeBatchPage(L"");
  EXPECT_EQ(object_->Process(empty, &result), S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
  EXPECT_FALSE(empty->text);
  EXPECT_TRUE(EngineCalls().empty());
  // No page.
  result = VARIANT_FALSE;
  // Even without a page the flag is set and an error text is left for the caller.
  EXPECT_EQ(object_->Process(nullptr, &result), E_POINTER);
  EXPECT_EQ(result, VARIANT_TRUE);
  EXPECT_NE(ErrorText(), L"(none)");
  // The same page succeeded above, so the missing result pointer alone causes this failure.
  EXPECT_EQ(object_->Process(empty, nullptr), E_POINTER);
  // A failure the process does not know is reported, not taken for success.
  CComObject<ThrowingPage>* throwing = nullptr;
  ASSERT_EQ(CComObject<ThrowingPage>::CreateInstance(&throwing), S_OK);
  // Takes the first reference to the new object, which is deleted when hold goes out of scope.
  CComPtr<IKSBatchPage> hold(throwing);
  result = VARIANT_FALSE;
  // The exception becomes a fixed code and text; its own message does not reach the caller.
  EXPECT_EQ(object_->Process(hold, &result), H(0x800407D1));
  EXPECT_EQ(result, VARIANT_TRUE);
  EXPECT_EQ(ErrorText(), L"Unknown error in CKSProcessEx::Process.");
}

}  // namespace
}  // namespace glypheast::test
