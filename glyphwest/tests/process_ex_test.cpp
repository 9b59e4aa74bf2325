// The host's processes over IKSProcessEx and the rotation process as the
// batch product reaches them: created by ProgID in the host program, the
// batch utility objects' stand-ins registered in the test's registry, the
// batch page and the markup objects living in this process, pages the test
// draws recognised and turned, the status events received here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "atlbase.h"
#include "atlcom.h"
#include "glyphwest.h"
#include "hvbatch/batch_page.h"
#include "hvbatch/registration.h"
#include "hvrpc.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "ksinterfaces.h"
#include "ksinterfaces80.h"
#include "objbase.h"
#include "ocidl.h"
#include "ocrtestpage/test_page.h"
#include "winbase.h"

namespace {

namespace fs = std::filesystem;
using hv::ocrtest::PageKind;

[[gnu::used]] const void* const kLinked[] = {&hv::idl::lib::KSINTERFACESLib, &hv::idl::lib::KSINTERFACES80Lib,
                                             reinterpret_cast<const void*>(&hv::rpc::QuitApartment)};

std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ASCII of a UTF-16LE text file (byte-order mark skipped).
std::string Text(const fs::path& p) {
  std::string b = Bytes(p), out;
  for (size_t i = (b.size() >= 2 && b[0] == '\xFF' && b[1] == '\xFE') ? 2 : 0; i + 1 < b.size(); i += 2) {
    unsigned u = static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8);
    out.push_back(u < 0x80 ? static_cast<char>(u) : '?');
  }
  return out;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

const std::vector<hv::ocrtest::LineSpec> kLines = {{150, 300, 20, "The quick brown fox jumps"},
                                                   {150, 450, 20, "over the lazy sleeping dog"},
                                                   {150, 600, 20, "near the quiet river bank"}};

class ProcessExHost : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HV_RUNTIME_DIR", runtime_.path().c_str(), 1);
    ASSERT_EQ(std::system((std::string(HV_GLYPHWEST) + " -RegServer").c_str()), 0);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    batch_ = hv::batch::RegisterBatchObjects(HV_BATCH_OBJECTS);
    ASSERT_NE(batch_, nullptr);
  }
  void TearDown() override {
    CoUninitialize();
    if (batch_) FreeLibrary(batch_);
    unsetenv("HV_RUNTIME_DIR");
  }
  template <class I>
  CComPtr<I> Make(const wchar_t* prog_id, DWORD ctx = CLSCTX_ALL) {
    CComPtr<I> p;
    EXPECT_EQ(p.CoCreateInstance(prog_id, nullptr, ctx), S_OK) << Narrow(prog_id);
    return p;
  }
  static std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }
  CComPtr<IKSXMLMarkup> Markup(const std::wstring& text) {
    auto m = Make<IKSXMLMarkup>(L"KSObjects.KSXMLMarkup.1");
    EXPECT_EQ(m->SetDocument(CComBSTR(text.c_str())), S_OK);
    return m;
  }
  static std::wstring Xml(IKSProcessEx* p) {
    CComBSTR x;
    EXPECT_EQ(p->get_XML(&x), S_OK);
    return x ? std::wstring(x) : std::wstring();
  }
  // The recognised text of an image file, by the full-page process.
  std::string Recognised(const fs::path& image) {
    auto ocr = Make<IKSProcessEx>(L"glyphwest.KSProcessEx.1", CLSCTX_LOCAL_SERVER);
    auto page = hv::batch::MakeBatchPage(image.wstring());
    VARIANT_BOOL result = VARIANT_FALSE;
    EXPECT_EQ(ocr->Process(page, &result), S_OK);
    if (!page->text) return {};
    CComBSTR path;
    page->text->GetPath(&path);
    return Text(fs::path(std::wstring(path)));
  }

  hv::test::ScopedRegistry registry_;
  hv::test::TempDir runtime_{"pxrun"};
  hv::test::TempDir dir_{"pxpage"};
  HMODULE batch_ = nullptr;
};

TEST_F(ProcessExHost, EveryProcessSavesAndLoadsItsXmlAcrossTheProcessBoundary) {
  struct Case {
    const wchar_t* prog_id;
    const wchar_t* saved_prog_id;
    LONG type;
    bool zones;
  } cases[] = {{L"glyphwest.KSProcessEx", L"glyphwest.KSProcessEx.1", 798, false},
               {L"KSGlyphturn.KSProcessEx", L"KSGlyphturn.KSProcessEx.1", 702, false},
               {L"Glyphzone.KSProcessEx", L"Glyphzone.KSProcessEx.1", 701, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.prog_id));
    auto p = Make<IKSProcessEx>(c.prog_id, CLSCTX_LOCAL_SERVER);
    ASSERT_TRUE(p);
    LONG type = 0;
    p->get_ProcessType(&type);
    EXPECT_EQ(type, c.type);
    p->put_Name(CComBSTR(L"Step \"one\" & <two>"));
    ASSERT_EQ(p->put_Properties(CComBSTR(L"Language"), CComVariant(L"German")), S_OK);
    CComPtr<IKSPageRange> range;
    ASSERT_EQ(p->GetPageRange(&range), S_OK);
    ASSERT_EQ(range->SetRange(CComBSTR(L"2-5,9")), S_OK);
    CComPtr<IKSZoneManager> zones;
    ASSERT_EQ(p->GetZoneManager(&zones), S_OK);
    EXPECT_EQ(!!zones, c.zones);
    if (zones) {
      ASSERT_EQ(zones->AddZone(CComBSTR(L"Amount"), 10, 20, 300, 40), S_OK);
    }
    std::wstring xml = Xml(p);
    EXPECT_NE(xml.find(std::wstring(L"ProgID=\"") + c.saved_prog_id + L"\""), std::wstring::npos) << Narrow(xml);
    auto loaded = Make<IKSProcessEx>(c.prog_id, CLSCTX_LOCAL_SERVER);
    ASSERT_EQ(loaded->LoadProperties(Markup(xml)), S_OK);
    EXPECT_EQ(Xml(loaded), xml);
    CComVariant language;
    loaded->get_Properties(CComBSTR(L"Language"), &language);
    EXPECT_STREQ(language.bstrVal, L"German");
  }
}

TEST_F(ProcessExHost, HostileXmlIsRefusedAndReportedThroughTheProcess) {
  auto p = Make<IKSProcessEx>(L"glyphwest.KSProcessEx.1", CLSCTX_LOCAL_SERVER);
  auto m = Make<IKSXMLMarkup>(L"KSObjects.KSXMLMarkup.1");
  EXPECT_EQ(m->SetDocument(CComBSTR(L"<!DOCTYPE p [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                                    L"<Process Name=\"&x;\"/>")),
            E_INVALIDARG);
  const wchar_t* bad[] = {
      L"<Process Name=\"x\"><PropertyBag><Property Name=\"Language\" Type=\"13\" Value=\"\"/></PropertyBag></Process>",
      L"<Process Name=\"x\"><PageRange Range=\"9-1\"/></Process>",
  };
  for (const wchar_t* text : bad) {
    EXPECT_EQ(p->LoadProperties(Markup(text)), E_INVALIDARG) << Narrow(text);
  }
  CComVariant language;
  p->get_Properties(CComBSTR(L"Language"), &language);
  EXPECT_STREQ(language.bstrVal, L"English") << "a refused bag keeps its values";
}

TEST_F(ProcessExHost, FullPageOcrAttachesItsResultsAndAFailedPageLeavesNoOldText) {
  fs::path image = dir_.path() / "p1.png";
  auto drawn = hv::ocrtest::RenderPage(kLines, 2000, 900, PageKind::kGrey, image.string());
  auto ocr = Make<IKSProcessEx>(L"glyphwest.KSProcessEx.1", CLSCTX_LOCAL_SERVER);
  auto page = hv::batch::MakeBatchPage(image.wstring());
  VARIANT_BOOL result = VARIANT_FALSE;
  ASSERT_EQ(ocr->Process(page, &result), S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
  ASSERT_TRUE(page->text && page->loc);
  CComBSTR text_path, loc_path;
  page->text->GetPath(&text_path);
  page->loc->GetPath(&loc_path);
  EXPECT_EQ(fs::path(std::wstring(text_path)), dir_.path() / "p1.txt");
  EXPECT_EQ(fs::path(std::wstring(loc_path)), dir_.path() / "p1.loc");
  EXPECT_GT(hv::ocrtest::CharacterAccuracy(drawn.text, Text(dir_.path() / "p1.txt")), 0.9);
  EXPECT_GT(fs::file_size(dir_.path() / "p1.loc"), 0u);

  // A page whose image cannot be recognised is no failure of the host:
  // success, the result flag true, and the files of the earlier page that
  // the items name are gone, so that no one reads them as this page's.
  auto broken = hv::batch::MakeBatchPage((dir_.path() / "missing.png").wstring());
  broken->text = page->text;
  broken->loc = page->loc;
  result = VARIANT_FALSE;
  EXPECT_EQ(ocr->Process(broken, &result), S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
  EXPECT_FALSE(fs::exists(dir_.path() / "p1.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "p1.loc"));
  EXPECT_EQ(broken->text, page->text);  // the items are left as they were
  CComBSTR still;
  broken->text->GetPath(&still);
  EXPECT_EQ(fs::path(std::wstring(still)), dir_.path() / "p1.txt");

  // A page without text: the same, and no item is attached.
  fs::path blank = dir_.path() / "blank.png";
  hv::ocrtest::RenderPage({}, 1200, 600, PageKind::kBilevel, blank.string());
  auto nothing = hv::batch::MakeBatchPage(blank.wstring());
  EXPECT_EQ(ocr->Process(nothing, &result), S_OK);
  EXPECT_FALSE(nothing->text);
  EXPECT_FALSE(nothing->loc);
  EXPECT_FALSE(fs::exists(dir_.path() / "blank.txt"));

  // No image: success, nothing attached.
  auto empty = hv::batch::MakeBatchPage(L"");
  EXPECT_EQ(ocr->Process(empty, &result), S_OK);
  EXPECT_FALSE(empty->text);
}

TEST_F(ProcessExHost, TurnedPagesComeBackUprightAndAnUprightPageIsNotRewritten) {
  // One object keeps the host between the steps (a host that has just
  // lost its last object is ending and refuses new ones).
  auto keep = Make<IKSProcessEx>(L"KSGlyphturn.KSProcessEx.1", CLSCTX_LOCAL_SERVER);
  for (int quads : {1, 2, 3}) {
    SCOPED_TRACE(quads);
    fs::path image = dir_.path() / ("turned" + std::to_string(quads) + ".png");
    auto drawn = hv::ocrtest::RenderPage(kLines, 1800, 1000, PageKind::kGrey, image.string(), 300, quads);
    auto turn = Make<IKSProcessEx>(L"KSGlyphturn.KSProcessEx.1", CLSCTX_LOCAL_SERVER);
    turn->put_Mode(0);
    CComPtr<IKSPageRange> range;
    turn->GetPageRange(&range);
    range->SetRange(CComBSTR(L"7"));  // the range does not stop a rotation
    auto page = hv::batch::MakeBatchPage(image.wstring());
    VARIANT_BOOL result = VARIANT_FALSE;
    ASSERT_EQ(turn->Process(page, &result), S_OK);
    EXPECT_EQ(result, VARIANT_TRUE);
    EXPECT_GT(hv::ocrtest::CharacterAccuracy(drawn.text, Recognised(image)), 0.9);
    for (const auto& e : fs::directory_iterator(dir_.path()))
      EXPECT_EQ(e.path().filename().string().find(".hvturn"), std::string::npos) << "no replacement left behind";
  }
  fs::path upright = dir_.path() / "upright.png";
  hv::ocrtest::RenderPage(kLines, 1800, 1000, PageKind::kGrey, upright.string());
  std::string before = Bytes(upright);
  auto turn = Make<IKSProcessEx>(L"KSGlyphturn.KSProcessEx.1", CLSCTX_LOCAL_SERVER);
  VARIANT_BOOL result = VARIANT_FALSE;
  ASSERT_EQ(turn->Process(hv::batch::MakeBatchPage(upright.wstring()), &result), S_OK);
  EXPECT_EQ(Bytes(upright), before);
  CComVariant names;
  ASSERT_EQ(turn->GetPropertyNames(&names), S_OK);
  LONG ub = 0;
  SafeArrayGetUBound(names.parray, 1, &ub);
  EXPECT_EQ(ub, -1) << "no default properties";
}

// A sink of _IKSStatusEvents in this process: the calls it receives.
class StatusSink : public CComObjectRootEx<CComMultiThreadModel>, public IDispatch {
 public:
  BEGIN_COM_MAP(StatusSink)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY_IID(IID__IKSStatusEvents, IDispatch)
  END_COM_MAP()
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    CComObjectLockT<StatusSink> lock(this);
    std::string e = std::to_string(id);
    if (params && params->cArgs == 1) {
      CComVariant v;
      v.Copy(&params->rgvarg[0]);
      v.ChangeType(VT_BSTR);
      e += ":" + Narrow(std::wstring(v.bstrVal));
    }
    events.push_back(e);
    return S_OK;
  }
  static std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }
  std::vector<std::string> events;
};

// zonebook's page objects registered for the rotation process's pages.
HMODULE RegisterZonebook() {
  std::string path = ZONEBOOK_MODULE;
  HMODULE zonebook = LoadLibraryW(Wide(path).c_str());
  if (zonebook && FAILED(reinterpret_cast<HRESULT (*)()>(GetProcAddress(zonebook, "DllRegisterServer"))())) {
    FreeLibrary(zonebook);
    return nullptr;
  }
  return zonebook;
}

TEST_F(ProcessExHost, TheRotationProcessRaisesItsStatusEventsInAnotherProcess) {
  HMODULE zonebook = RegisterZonebook();
  ASSERT_NE(zonebook, nullptr);
  {
    auto keep = Make<IKSProcessEx>(L"KSGlyphturn.KSProcessEx.1", CLSCTX_LOCAL_SERVER);
    fs::path image = dir_.path() / "events.png";
    auto drawn = hv::ocrtest::RenderPage(kLines, 1800, 1000, PageKind::kBilevel, image.string(), 300, 2);
    auto turn = Make<IKSProcess>(L"Glyphturn80.KSProcess.1", CLSCTX_LOCAL_SERVER);
    CComQIPtr<IConnectionPointContainer> container(turn);
    ASSERT_TRUE(container);
    CComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IID__IKSStatusEvents, &point), S_OK);
    CComObject<StatusSink>* sink = nullptr;
    CComObject<StatusSink>::CreateInstance(&sink);
    CComPtr<IDispatch> hold(sink);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(hold, &cookie), S_OK);
    auto page = Make<IKSPage>(L"zonebook.KSPage.1");
    page->put_FileName(CComBSTR(image.wstring().c_str()));
    ASSERT_EQ(turn->ProcessPage(page), S_OK);
    EXPECT_EQ(sink->events, (std::vector<std::string>{"6:Rotate", "5:0", "7"}));
    EXPECT_GT(hv::ocrtest::CharacterAccuracy(drawn.text, Recognised(image)), 0.9);
    CComVariant updated;
    turn->get_Properties(CComBSTR(L"updated_file"), &updated);
    EXPECT_EQ(updated.lVal, 1);
    sink->events.clear();
    EXPECT_EQ(turn->ProcessPage(nullptr), static_cast<HRESULT>(0x80040FA1u));
    EXPECT_EQ(sink->events.back(), "7") << "Finished also after a failure";
    point->Unadvise(cookie);
  }
  FreeLibrary(zonebook);
}

TEST_F(ProcessExHost, TheRotationProcessTurnsByAFixedAmountOnlyWhenAskedTo) {
  HMODULE zonebook = RegisterZonebook();
  ASSERT_NE(zonebook, nullptr);
  {
    auto keep = Make<IKSProcessEx>(L"KSGlyphturn.KSProcessEx.1", CLSCTX_LOCAL_SERVER);
    struct Case {
      LONG autoportrait, turnafter;
      int drawn_quads;
      bool rewritten;
    } cases[] = {{0, 2, 2, true}, {0, 1, 3, true}, {-1, 0, 2, false}, {0, 4, 2, false}, {0, -1, 2, false}};
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(n);
      fs::path image = dir_.path() / ("fixed" + std::to_string(n++) + ".png");
      auto drawn = hv::ocrtest::RenderPage(kLines, 1800, 1000, PageKind::kGrey, image.string(), 300, c.drawn_quads);
      std::string before = Bytes(image);
      auto turn = Make<IKSProcess>(L"Glyphturn80.KSProcess.1", CLSCTX_LOCAL_SERVER);
      ASSERT_EQ(turn->put_Properties(CComBSTR(L"AUTOPORTRAIT"), CComVariant(c.autoportrait)), S_OK);
      ASSERT_EQ(turn->put_Properties(CComBSTR(L"TURNAFTER"), CComVariant(c.turnafter)), S_OK);
      auto page = Make<IKSPage>(L"zonebook.KSPage.1");
      page->put_FileName(CComBSTR(image.wstring().c_str()));
      ASSERT_EQ(turn->ProcessPage(page), S_OK);
      if (c.rewritten) {
        EXPECT_GT(hv::ocrtest::CharacterAccuracy(drawn.text, Recognised(image)), 0.9);
      } else {
        EXPECT_EQ(Bytes(image), before);
      }
    }
  }
  FreeLibrary(zonebook);
}

}  // namespace
