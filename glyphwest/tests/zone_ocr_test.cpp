// Zone recognition: the recogniser's walk over character records (text,
// line and word ends, confidence rules, digit and letter substitutions),
// and the zone OCR process across the process boundary on pages the test
// draws, its text and confidence read back through the data object.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "atlbase.h"
#include "atlcom.h"
#include "objbase.h"
#include "glyphwest.h"
#include "hvrpc.h"
#include "hvtesting/module_objects.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "ksinterfaces.h"
#include "ocrtestpage/test_page.h"
#include "oleauto_activeobject.h"
#include "winbase.h"
#include "winreg.h"
#include "zone_ocr_engine.h"

namespace {

namespace fs = std::filesystem;
using glyphwest::CharacterRecord;
using glyphwest::ZoneOCREngine;
using glyphwest::ZoneResult;

// Nothing reads this array. Its addresses make the program refer to both symbols so that the
// linker brings them in, and the attribute keeps the compiler from dropping the array as unused.
[[gnu::used]] const void* const kLinked[] = {&hv::idl::lib::KSINTERFACESLib,
                                             reinterpret_cast<const void*>(&hv::rpc::QuitApartment)};

// Builds the input of ReadRecords from a short notation. End marks become flags on the character
// before them: "12|34" makes four records, with 0x01 on "2" and 0x08 on "4". A mark with no
// character before it becomes an ordinary record, and an empty text gives no records and so no
// zone end.
std::vector<CharacterRecord> Records(const std::wstring& text, int error_level = 0, int zone = 0) {
  // "|" ends a line, " " a word, the last character ends the zone.
  std::vector<CharacterRecord> out;
  for (wchar_t c : text) {
    if (c == L'|' && !out.empty()) {
      out.back().flags |= 0x01;
    } else if (c == L' ' && !out.empty()) {
      out.back().flags |= 0x04;
    } else {
      CharacterRecord r;
      r.character = c;
      r.error_level = error_level;
      r.zone = zone;
      out.push_back(r);
    }
  }
  if (!out.empty()) out.back().flags |= 0x08;
  return out;
}

// A character's confidence is 100 minus its error level, so level 10 gives 90 and level 30 gives
// 70. Level 120 is not cut off at 0: it gives 108, which is 100 - 120 + 128. With no records the
// lowest rule keeps its starting value of 100, while the mean rule gives 0.
TEST(ZoneRecords, TextAndConfidenceFollowTheRules) {
  struct Case {
    const char* what;
    std::wstring text;
    int error_level;
    bool single_line, mean;
    std::wstring want;
    int confidence;
  } cases[] = {
      {"single line stops at the first line end", L"12|34", 0, true, false, L"12", 100},
      {"all lines with carriage return and line feed", L"12|34", 0, false, false, L"12\r\n34", 100},
      {"words keep one blank", L"ab cd", 10, false, false, L"ab cd", 90},
      {"error level 120 wraps to 108", L"x", 120, false, true, L"x", 108},
      {"mean of the characters read", L"ab", 30, false, true, L"ab", 70},
      {"no records, lowest rule", L"", 0, false, false, L"", 100},
      {"no records, mean rule", L"", 0, false, true, L"", 0},
  };
  for (const Case& c : cases) {
    ZoneOCREngine engine;
    engine.single_line = c.single_line;
    engine.mean_rule = c.mean;
    std::vector<ZoneResult> results = {{L"a", L""}};
    // No case expects -1, so a confidence that ReadRecords leaves unset fails the check.
    int confidence = -1;
    engine.ReadRecords(Records(c.text, c.error_level), results, &confidence);
    EXPECT_EQ(results[0].text, c.want) << c.what;
    EXPECT_EQ(confidence, c.confidence) << c.what;
  }
}

// At confidence 40 the character is replaced, at 50 it is kept. The second alternative is taken
// when the first is of the wrong kind, as with "Q" then "0" under numeric bias. A character
// already of the wanted kind stays even at confidence 10: without numeric bias "O" is not turned
// into "0".
TEST(ZoneRecords, UncertainCharactersTakeTheAlternativeOfTheBiasedKind) {
  struct Case {
    bool numeric_bias;
    wchar_t c, alt1, alt2;
    int confidence;
    wchar_t want;
  } cases[] = {
      {true, L'O', L'0', 0, 40, L'0'},   {true, L'O', L'0', 0, 50, L'O'},  {true, L'O', L'Q', L'0', 40, L'0'},
      {false, L'0', L'O', 0, 40, L'O'},  {false, L'0', L'O', 0, 50, L'0'}, {false, L'O', L'0', 0, 10, L'O'},
  };
  for (const Case& c : cases) {
    ZoneOCREngine engine;
    engine.numeric_bias = c.numeric_bias;
    CharacterRecord r;
    r.character = c.c;
    r.alt1 = c.alt1;
    r.alt2 = c.alt2;
    // Turns the table's confidence back into an error level, so 40 becomes 60.
    r.error_level = 100 - c.confidence;
    // The single record has to end the zone itself, as Records does for its last character.
    r.flags = 0x08;
    std::vector<ZoneResult> results = {{L"a", L""}};
    int confidence = 0;
    engine.single_line = false;
    engine.ReadRecords({r}, results, &confidence);
    EXPECT_EQ(results[0].text, std::wstring(1, c.want)) << c.numeric_bias << " " << c.confidence;
  }
}

// At a resolution of 300, ten units of kind 1 give 118, matching millimetres: 10 / 25.4 * 300 is
// 118.11. A hundred units of kind 2 give 300, matching hundredths of an inch. Kind 4 passes the
// value through whatever the resolution.
TEST(ZoneRecords, UnitsBecomePixels) {
  EXPECT_EQ(ZoneOCREngine::ToPixels(10, 1, 300), 118);
  EXPECT_EQ(ZoneOCREngine::ToPixels(100, 2, 300), 300);
  EXPECT_EQ(ZoneOCREngine::ToPixels(77, 4, 300), 77);
}

// The zone OCR process in its host, with zonebook's page, zone and data
// objects made in this process.
class ZoneHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the host is first started, because a child process takes its environment from
    // this one at the start.
    setenv("HV_RUNTIME_DIR", runtime_.path().c_str(), 1);
    ASSERT_EQ(std::system((std::string(HV_GLYPHWEST) + " -RegServer").c_str()), 0);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    std::string path = ZONEBOOK_MODULE;
    // Loaded here as well as registered, so that TearDown has a handle to wait on and to release.
    zonebook_ = LoadLibraryW(std::wstring(path.begin(), path.end()).c_str());
    ASSERT_NE(zonebook_, nullptr);
    ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(zonebook_, "DllRegisterServer"))(), S_OK);
  }
  // The order matters: wait for the module's objects to end, leave COM, and only then unload the
  // code those objects ran in. TearDown also runs when an assertion in SetUp has failed, so
  // zonebook_ may still be null when it comes to FreeLibrary.
  void TearDown() override {
    // The host gives back the zones it keeps when its process object ends,
    // after the test's last call: the module goes only once they are back.
    EXPECT_TRUE(hv::test::AwaitModuleObjectsEnded(zonebook_));
    CoUninitialize();
    if (zonebook_) FreeLibrary(zonebook_);
    unsetenv("HV_RUNTIME_DIR");
  }
  // A failed creation is recorded but does not stop the test, and the pointer returned is then
  // null. The extraction process is requested with CLSCTX_LOCAL_SERVER so that it runs in the
  // host, while pages, zones and data use the default.
  template <class I>
  CComPtr<I> Make(const wchar_t* prog_id, DWORD ctx = CLSCTX_ALL) {
    CComPtr<I> p;
    EXPECT_EQ(p.CoCreateInstance(prog_id, nullptr, ctx), S_OK);
    return p;
  }
  // Grows the word's box by the margin on all four sides. With the margin of 30, a box from 100 to
  // 300 across becomes left 70 and width 260. The margin is counted twice in the size because the
  // left and top edges have already moved out by one.
  CComPtr<IKSZone> Zone(const wchar_t* name, const hv::ocrtest::WordBox& box, int margin = 30) {
    auto z = Make<IKSZone>(L"zonebook.KSZone.1");
    z->put_Name(CComBSTR(name));
    z->put_Left(box.left - margin);
    z->put_Top(box.top - margin);
    z->put_Width(box.right - box.left + 2 * margin);
    z->put_Height(box.bottom - box.top + 2 * margin);
    z->put_Kind(4);
    return z;
  }

  // Members are built before SetUp and destroyed after TearDown, in reverse order. The
  // registrations made in SetUp thus fall within the lifetime of registry_, and the folders
  // outlast the last call to the host.
  hv::test::ScopedRegistry registry_;
  hv::test::TempDir runtime_{"zwrun"};
  hv::test::TempDir dir_{"zwpage"};
  HMODULE zonebook_ = nullptr;
};

// One process object serves all three zones, and each zone is removed at the end of its pass, so a
// page is read with a single zone present. The property names are written in differing case on
// purpose: the lookup ignores it.
TEST_F(ZoneHost, EachZoneGivesItsWordAndTheConfidenceThroughTheDataObject) {
  std::string file = (dir_.path() / "zones.png").string();
  auto drawn = hv::ocrtest::RenderPage({{150, 250, 28, "INVOICE"}, {150, 600, 28, "Amount 4711"},
                                        {1300, 600, 28, "Halvorn"}},
                                       2000, 900, hv::ocrtest::PageKind::kGrey, file);
  // Guards the indexing below, where lines[1][1] is "4711", the second word of its line.
  ASSERT_EQ(drawn.lines.size(), 3u);
  const std::pair<const wchar_t*, const hv::ocrtest::WordBox*> zones[] = {
      {L"Title", &drawn.lines[0][0]}, {L"Number", &drawn.lines[1][1]}, {L"Company", &drawn.lines[2][0]}};
  auto process = Make<IKSExtractionProcess>(L"glyphwest.KSExtractionProcess.1", CLSCTX_LOCAL_SERVER);
  ASSERT_TRUE(process);
  CComVariant before;
  ASSERT_EQ(process->get_Properties(CComBSTR(L"currentconfidence"), &before), S_OK);
  // -1 stands for "no page processed yet".
  EXPECT_EQ(before.lVal, -1);
  for (const auto& [name, box] : zones) {
    auto zone = Zone(name, *box);
    ASSERT_EQ(process->AddZone(zone), S_OK);
    CComVariant numeric;
    numeric.vt = VT_BOOL;
    // Set on every pass, because the process keeps its options: without the reset, the bias used
    // for "Number" would still apply to "Company".
    numeric.boolVal = std::wstring(name) == L"Number" ? VARIANT_TRUE : VARIANT_FALSE;
    ASSERT_EQ(process->put_Properties(CComBSTR(L"NumericBias"), numeric), S_OK);
    auto page = Make<IKSPage>(L"zonebook.KSPage.1");
    auto data = Make<IKSData>(L"zonebook.KSData.1");
    page->put_FileName(CComBSTR(std::wstring(file.begin(), file.end()).c_str()));
    // The page carries the data object under this name. The host finds it there and writes the
    // zone's name, value and size back across the process boundary.
    page->put_Data(CComBSTR(L"ZoneDataObj"), CComVariant(static_cast<IDispatch*>(data.p)));
    CComVariant result;
    ASSERT_EQ(process->ProcessPage(page, &result), S_OK);
    CComBSTR got_name;
    CComVariant value;
    LONG size = 0;
    data->get_Name(&got_name);
    data->get_Value(&value);
    data->get_Size(&size);
    EXPECT_STREQ(got_name, name);
    ASSERT_EQ(value.vt, VT_BSTR);
    std::wstring want(box->text.begin(), box->text.end());
    EXPECT_EQ(std::wstring(value.bstrVal), want);
    // The size counts bytes at two per character, without a terminator: "INVOICE" gives 14.
    EXPECT_EQ(size, static_cast<LONG>(2 * want.size()));
    CComVariant confidence;
    process->get_Properties(CComBSTR(L"CURRENTCONFIDENCE"), &confidence);
    EXPECT_GT(confidence.lVal, 50);
    EXPECT_LE(confidence.lVal, 100);
    ASSERT_EQ(process->RemoveZone(CComBSTR(name)), S_OK);
  }
  // The loop has already removed "Title", so removing it again must report an error and not
  // succeed silently.
  EXPECT_EQ(process->RemoveZone(CComBSTR(L"title")), static_cast<HRESULT>(0x80040FA5u));
}

TEST_F(ZoneHost, TwoZonesWriteOnlyTheFirstByNameAndAShortfallWithholdsTheValue) {
  std::string file = (dir_.path() / "two.png").string();
  auto drawn = hv::ocrtest::RenderPage({{150, 250, 28, "Alpha"}, {150, 600, 28, "Omega"}}, 1600, 900,
                                       hv::ocrtest::PageKind::kBilevel, file);
  auto process = Make<IKSExtractionProcess>(L"glyphwest.KSExtractionProcess.1", CLSCTX_LOCAL_SERVER);
  // "B" is drawn first but "A" comes first in the recogniser's order.
  ASSERT_EQ(process->AddZone(Zone(L"B", drawn.lines[0][0])), S_OK);
  // Zone "A" lies on the second drawn line, so a result of "Omega" shows that the choice went by
  // name, not by position or by the order of the AddZone calls.
  ASSERT_EQ(process->AddZone(Zone(L"A", drawn.lines[1][0])), S_OK);
  struct Case {
    LONG required;
    bool clear_fields;
    bool written;
  } cases[] = {{0, false, true}, {101, false, true}, {101, true, false}};
  for (const Case& c : cases) {
    // Both options are set on every pass because the process object is shared by the cases. The
    // data object is new each time, so a name left from an earlier pass can't satisfy a check.
    process->put_Properties(CComBSTR(L"CONFIDENCE"), CComVariant(c.required));
    CComVariant clear;
    clear.vt = VT_BOOL;
    clear.boolVal = c.clear_fields ? VARIANT_TRUE : VARIANT_FALSE;
    process->put_Properties(CComBSTR(L"CLEARFIELDS"), clear);
    auto page = Make<IKSPage>(L"zonebook.KSPage.1");
    auto data = Make<IKSData>(L"zonebook.KSData.1");
    page->put_FileName(CComBSTR(std::wstring(file.begin(), file.end()).c_str()));
    page->put_Data(CComBSTR(L"ZoneDataObj"), CComVariant(static_cast<IDispatch*>(data.p)));
    CComVariant result;
    ASSERT_EQ(process->ProcessPage(page, &result), S_OK);
    CComBSTR name;
    CComVariant value;
    data->get_Name(&name);
    data->get_Value(&value);
    if (c.written) {
      EXPECT_STREQ(name, L"A");
      ASSERT_EQ(value.vt, VT_BSTR);
      EXPECT_STREQ(value.bstrVal, L"Omega");
    } else {
      // Withholding is not an error: ProcessPage has returned S_OK, and the only sign of it is the
      // data object's empty name.
      EXPECT_EQ(name.Length(), 0u) << "withheld";
    }
  }
  // Stored options: an unknown name is refused, "SILENT" is accepted and not kept.
  EXPECT_EQ(process->put_Properties(CComBSTR(L"NOSUCH"), CComVariant(1)), static_cast<HRESULT>(0x80040FA7u));
  EXPECT_EQ(process->put_Properties(CComBSTR(L"silent"), CComVariant(1)), S_OK);
  CComVariant silent;
  EXPECT_EQ(process->get_Properties(CComBSTR(L"SILENT"), &silent), static_cast<HRESULT>(0x80040FA2u));
}

TEST_F(ZoneHost, AnElectronicPageIsLeftAlone) {
  auto process = Make<IKSExtractionProcess>(L"glyphwest.KSExtractionProcess.1", CLSCTX_LOCAL_SERVER);
  auto page = Make<IKSPage>(L"zonebook.KSPage.1");
  auto data = Make<IKSData>(L"zonebook.KSData.1");
  page->put_PageType(CComBSTR(L"ELECTRONIC"));
  // The path does not exist, so an attempt to read the page would have no image to work on. S_OK
  // together with a confidence still at -1 shows that the page type is enough to skip recognition.
  page->put_FileName(CComBSTR(L"/nonexistent/page.tif"));
  page->put_Data(CComBSTR(L"ZoneDataObj"), CComVariant(static_cast<IDispatch*>(data.p)));
  CComVariant result;
  EXPECT_EQ(process->ProcessPage(page, &result), S_OK);
  CComVariant confidence;
  process->get_Properties(CComBSTR(L"CURRENTCONFIDENCE"), &confidence);
  EXPECT_EQ(confidence.lVal, -1);
}

}  // namespace

namespace {

TEST_F(ZoneHost, TheStreamFormKeepsOptionsAndZonesAndALoadAppends) {
  auto process = Make<IKSExtractionProcess>(L"glyphwest.KSExtractionProcess.1", CLSCTX_LOCAL_SERVER);
  ASSERT_EQ(process->put_Properties(CComBSTR(L"CONFIDENCE"), CComVariant(static_cast<LONG>(80))), S_OK);
  hv::ocrtest::WordBox box{"", 100, 100, 300, 150};
  ASSERT_EQ(process->AddZone(Zone(L"Amount", box)), S_OK);
  ASSERT_EQ(process->AddZone(Zone(L"Date", box)), S_OK);
  CComQIPtr<IPersistStreamInit> persist(process);
  ASSERT_TRUE(persist);
  CComPtr<IStream> stream;
  // TRUE ties the memory to the stream, so it is freed with the stream's last release.
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  ASSERT_EQ(persist->Save(stream, TRUE), S_OK);
  // Returns the upper bound plus one, which is the number of zones for an array that starts at 0.
  // If the bound can't be read, ub stays -1 and the count is 0.
  auto count = [](IKSExtractionProcess* p) {
    CComVariant zones;
    EXPECT_EQ(p->get_Zones(&zones), S_OK);
    LONG ub = -1;
    SafeArrayGetUBound(zones.parray, 1, &ub);
    return ub + 1;
  };
  // Each pass loads the same stream once or twice into a new process. Loading does not clear what
  // is there: two loads of two zones give four, while the confidence is simply set to 80 again.
  for (int loads : {1, 2}) {
    auto loaded = Make<IKSExtractionProcess>(L"glyphwest.KSExtractionProcess.1", CLSCTX_LOCAL_SERVER);
    CComQIPtr<IPersistStreamInit> in(loaded);
    for (int i = 0; i < loads; ++i) {
      LARGE_INTEGER zero{};
      // Save leaves the position at the end of what it wrote, and a load moves it on as well, so
      // each load needs the stream wound back first.
      stream->Seek(zero, STREAM_SEEK_SET, nullptr);
      ASSERT_EQ(in->Load(stream), S_OK);
    }
    EXPECT_EQ(count(loaded), 2 * loads);
    CComVariant confidence;
    loaded->get_Properties(CComBSTR(L"confidence"), &confidence);
    EXPECT_EQ(confidence.lVal, 80);
    // Finds a zone by its saved name, which shows that the names came through and not just the
    // count.
    EXPECT_EQ(loaded->RemoveZone(CComBSTR(L"Date")), S_OK);
  }
}

}  // namespace

namespace {

// The running forms-capture container: the texts its method 25 receives.
class Container : public CComObjectRootEx<CComMultiThreadModel>, public IDispatch {
 public:
  // Only IDispatch is offered, so callers reach the object through Invoke alone.
  BEGIN_COM_MAP(Container)
    COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // Names can't be looked up here, so a caller has to use the number 25 directly.
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // Records the text of a call to method 25 with exactly one plain string argument. Other calls
  // also return S_OK but leave no trace, so a report in a different form shows up as a missing
  // text and not as a failed call.
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    CComObjectLockT<Container> lock(this);
    if (id == 25 && params && params->cArgs == 1 && params->rgvarg[0].vt == VT_BSTR)
      texts.push_back(params->rgvarg[0].bstrVal);
    return S_OK;
  }
  // Written by Invoke under the object's lock, so readers have to take the same lock.
  std::vector<std::wstring> texts;
};

TEST_F(ZoneHost, AShortfallIsReportedToTheRunningContainer) {
  // Must stay equal to the string written to the registry below: that entry leads from the program
  // name to this class, and the running object is registered under the class.
  const CLSID kContainer = ::hv::GuidLiteral("0e7f3a52-93c4-4d1b-b6a1-2f8d7c5e9a10");
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes\\FCContainer.Document\\CLSID", 0, nullptr, 0,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  std::wstring clsid = L"{0e7f3a52-93c4-4d1b-b6a1-2f8d7c5e9a10}";
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid.c_str()),
                 static_cast<DWORD>((clsid.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  CComObject<Container>* container = nullptr;
  CComObject<Container>::CreateInstance(&container);
  // CreateInstance leaves the reference count at 0. This pointer takes the first reference and
  // keeps the container alive until the end of the test, so the raw pointer is still valid after
  // the registration is revoked.
  CComPtr<IDispatch> hold(container);
  DWORD cookie = 0;
  // The strong registration holds a reference of its own until RevokeActiveObject gives it back by
  // the cookie.
  ASSERT_EQ(RegisterActiveObject(hold, kContainer, ACTIVEOBJECT_STRONG, &cookie), S_OK);

  std::string file = (dir_.path() / "short.png").string();
  auto drawn = hv::ocrtest::RenderPage({{150, 250, 28, "Total"}}, 1200, 500, hv::ocrtest::PageKind::kGrey, file);
  auto process = Make<IKSExtractionProcess>(L"glyphwest.KSExtractionProcess.1", CLSCTX_LOCAL_SERVER);
  ASSERT_EQ(process->AddZone(Zone(L"Total", drawn.lines[0][0])), S_OK);
  process->put_Properties(CComBSTR(L"NAME"), CComVariant(L"InvoiceTotal"));
  // No perfect reading reaches 101, so the shortfall is certain however well the word is read.
  process->put_Properties(CComBSTR(L"CONFIDENCE"), CComVariant(static_cast<LONG>(101)));
  CComVariant on;
  on.vt = VT_BOOL;
  on.boolVal = VARIANT_TRUE;
  process->put_Properties(CComBSTR(L"INVALIDFIELDS"), on);
  auto page = Make<IKSPage>(L"zonebook.KSPage.1");
  page->put_FileName(CComBSTR(std::wstring(file.begin(), file.end()).c_str()));
  CComVariant result;
  ASSERT_EQ(process->ProcessPage(page, &result), S_OK);
  CComVariant confidence;
  process->get_Properties(CComBSTR(L"CURRENTCONFIDENCE"), &confidence);
  // Revoked before the checks, since an assertion that fails leaves the function and would skip
  // it.
  RevokeActiveObject(cookie, nullptr);
  // The host's call ran on a thread of the cross-process layer, which wrote
  // the texts under the object's lock.
  std::vector<std::wstring> texts;
  {
    CComObjectLockT<Container> lock(container);
    texts = container->texts;
  }
  // One page with one shortfall gives one report. The check also guards the index below.
  ASSERT_EQ(texts.size(), 1u);
  // The message takes the NAME option, not the zone's name, followed by the confidence reached and
  // the one required: a reading at 97 would end in "InvoiceTotal (97/101)".
  EXPECT_EQ(texts[0], L"The confidence level was not met for InvoiceTotal (" + std::to_wstring(confidence.lVal) +
                          L"/101)");
}

}  // namespace
