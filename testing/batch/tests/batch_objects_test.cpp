// The stand-ins of the batch utility objects as the processes use them:
// made by ProgID from a private registry, their elements written into a
// markup object and read back, and outside XML that must be refused.
#include <gtest/gtest.h>

#include <string>

#include "atlbase.h"
#include "hvbatch/registration.h"
#include "hvtesting/scoped_registry.h"
#include "ksinterfaces80.h"
#include "objbase.h"
#include "ole2.h"

namespace {

// The attribute keeps this array although nothing reads it, and with it the reference to the type
// library.
[[gnu::used]] const void* const kLinked[] = {&hv::idl::lib::KSINTERFACES80Lib};

// Sets up COM and registers the module for each test. The registry member is built before SetUp
// and destroyed after TearDown, so it is there for the whole life of the registration.
class BatchObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    module_ = hv::batch::RegisterBatchObjects(HV_BATCH_OBJECTS);
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    // COM is closed before the library is freed, because it may still need the module's code. The
    // module is null when SetUp failed early.
    CoUninitialize();
    if (module_) FreeLibrary(module_);
  }
  template <class I>
  CComPtr<I> Make(const wchar_t* prog_id) {
    CComPtr<I> p;
    // A fatal assertion cannot stand in a function that returns a value, so a failure is recorded
    // and a null pointer comes back.
    EXPECT_EQ(p.CoCreateInstance(prog_id, nullptr, CLSCTX_ALL), S_OK);
    return p;
  }
  // Gives a fresh markup object with its cursor on the root's start, which is where the
  // LoadProperties methods expect it.
  CComPtr<IKSXMLMarkup> Markup(const std::wstring& text) {
    auto m = Make<IKSXMLMarkup>(L"KSObjects.KSXMLMarkup.1");
    CComBSTR t(text.c_str());
    EXPECT_EQ(m->SetDocument(t), S_OK) << std::string(text.begin(), text.end());
    return m;
  }
  static std::wstring Document(IKSXMLMarkup* m) {
    CComBSTR text;
    EXPECT_EQ(m->GetDocument(&text), S_OK);
    return std::wstring(text ? static_cast<const wchar_t*>(text) : L"");
  }

  hv::test::ScopedRegistry registry_;
  HMODULE module_ = nullptr;
};

TEST_F(BatchObjects, EveryObjectIsMadeByItsProgIDs) {
  for (const wchar_t* id : {L"KSObjects.KSXMLMarkup.1", L"KSObjects.KSPropertyBag.1", L"KSObjects.KSPageRange.1",
                            L"KSObjects.KSZoneManager.1", L"KSObjects.KSTextFile", L"KSObjects.KSLocFile"}) {
    CComPtr<IDispatch> p;
    EXPECT_EQ(p.CoCreateInstance(id, nullptr, CLSCTX_ALL), S_OK) << std::wstring(id).size();
    EXPECT_EQ(OleRun(p), S_OK);
  }
  auto text = Make<IKSTextFile>(L"KSObjects.KSTextFile");
  CComBSTR path(L"/x/p1.txt"), back;
  text->SetPath(path);
  text->GetPath(&back);
  EXPECT_STREQ(back, L"/x/p1.txt");
}

TEST_F(BatchObjects, ThePropertyBagKeepsEveryKeptTypeThroughItsElement) {
  auto bag = Make<IKSPropertyBag>(L"KSObjects.KSPropertyBag.1");
  // The first text holds each kind of character that Escape rewrites except the carriage return.
  // The long is the smallest LONG, put as a subtraction because 2147483648 does not fit an int.
  struct Case {
    const wchar_t* name;
    CComVariant value;
  } cases[] = {{L"Text", CComVariant(L"a \"quoted\" <&> text\twith\nbreaks")},
               {L"Empty", CComVariant(L"")},
               {L"Long", CComVariant(static_cast<LONG>(-2147483647 - 1))},
               {L"Short", CComVariant(static_cast<short>(-5))},
               {L"Double", CComVariant(0.1)},
               {L"True", CComVariant(true)},
               {L"False", CComVariant(false)},
               {L"Umlaut", CComVariant(L"Gr\u00fc\u00dfe")}};
  for (auto& c : cases) ASSERT_EQ(bag->AddProperty(CComBSTR(c.name), c.value), S_OK);
  EXPECT_NE(bag->AddProperty(CComBSTR(L"text"), CComVariant(static_cast<LONG>(1))), S_OK) << "names ignore case";
  auto m = Make<IKSXMLMarkup>(L"KSObjects.KSXMLMarkup.1");
  ASSERT_EQ(bag->SaveProperties(m), S_OK);
  auto loaded = Make<IKSPropertyBag>(L"KSObjects.KSPropertyBag.1");
  // Going through the document's text, instead of reading the first markup object directly, puts
  // the escaping and the parser to the test as well.
  auto read = Markup(Document(m));
  ASSERT_EQ(loaded->LoadProperties(read), S_OK);
  for (auto& c : cases) {
    CComVariant v;
    ASSERT_EQ(loaded->GetProperty(CComBSTR(c.name), &v), S_OK);
    // The types are compared separately because VarCmp can find values of different types equal.
    EXPECT_EQ(v.vt, c.value.vt);
    EXPECT_EQ(VarCmp(&v, &c.value, 0, 0), VARCMP_EQ) << std::wstring(c.name).size();
  }
  CComVariant names;
  ASSERT_EQ(loaded->GetPropertyNames(&names), S_OK);
  ASSERT_EQ(names.vt, VT_ARRAY | VT_VARIANT);
  LONG ub = -1;
  SafeArrayGetUBound(names.parray, 1, &ub);
  // The array starts at 0, so its upper bound plus one is the number of names. The starting value
  // of -1 would count as none.
  EXPECT_EQ(ub + 1, static_cast<LONG>(std::size(cases)));
}

TEST_F(BatchObjects, ThePageRangeReadsItsTextAndAnswersForPages) {
  auto range = Make<IKSPageRange>(L"KSObjects.KSPageRange.1");
  // Gives the ranges 1 to 3, 5 alone, and 9 onward. The pages below test their edges, the gaps
  // between them and a page far into the open range.
  ASSERT_EQ(range->SetRange(CComBSTR(L"1-3, 5,9-")), S_OK);
  struct {
    LONG page;
    bool inside;
  } pages[] = {{1, true}, {3, true}, {4, false}, {5, true}, {8, false}, {9, true}, {100000, true}, {0, false}};
  auto m = Make<IKSXMLMarkup>(L"KSObjects.KSXMLMarkup.1");
  ASSERT_EQ(range->SaveProperties(m), S_OK);
  auto loaded = Make<IKSPageRange>(L"KSObjects.KSPageRange.1");
  ASSERT_EQ(loaded->LoadProperties(Markup(Document(m))), S_OK);
  for (auto& p : pages) {
    VARIANT_BOOL in = VARIANT_FALSE;
    loaded->Contains(p.page, &in);
    EXPECT_EQ(in != VARIANT_FALSE, p.inside) << p.page;
  }
  // In turn: a page below 1, an end before its start, no digits, an empty item, a missing start,
  // and more than ten digits.
  for (const wchar_t* bad : {L"0", L"3-1", L"a", L"1,,2", L"-4", L"99999999999"})
    EXPECT_EQ(range->SetRange(CComBSTR(bad)), E_INVALIDARG) << std::wstring(bad).size();
  CComBSTR text;
  // The blank after the first comma comes back too, since the text is kept as it was given and not
  // rebuilt from the ranges.
  range->GetRange(&text);
  EXPECT_STREQ(text, L"1-3, 5,9-") << "a refused text changes nothing";
}

TEST_F(BatchObjects, TheMarkupWalksStartsAndEndsWithTheirDepths) {
  // Four elements make eight steps. An element closed in its own tag, such as PageRange, still has
  // both a start and an end.
  auto m = Markup(L"<Process Name=\"p\"><PageRange Range=\"\"/><X><Y/></X></Process>");
  struct Step {
    const wchar_t* name;
    LONG depth;
    bool start;
  } steps[] = {{L"Process", 1, true}, {L"PageRange", 2, true}, {L"PageRange", 2, false}, {L"X", 2, true},
               {L"Y", 3, true},       {L"Y", 3, false},        {L"X", 2, false},         {L"Process", 1, false}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    // The cursor begins on the root's start, so the first step is checked before any ReadNext.
    if (i) {
      VARIANT_BOOL more = VARIANT_FALSE;
      ASSERT_EQ(m->ReadNext(&more), S_OK);
      ASSERT_TRUE(more);
    }
    CComBSTR name;
    LONG depth = 0;
    VARIANT_BOOL start = VARIANT_FALSE;
    m->GetElementName(&name);
    m->GetDepth(&depth);
    m->IsElementStart(&start);
    EXPECT_STREQ(name, steps[i].name) << i;
    EXPECT_EQ(depth, steps[i].depth) << i;
    EXPECT_EQ(start != VARIANT_FALSE, steps[i].start) << i;
  }
  // Starts as true so that a call that left it untouched would fail the test.
  VARIANT_BOOL more = VARIANT_TRUE;
  m->ReadNext(&more);
  EXPECT_FALSE(more);
}

TEST_F(BatchObjects, HostileOrBrokenDocumentsAreRefusedAndChangeNothing) {
  auto m = Markup(L"<Process Name=\"kept\"/>");
  // The document type is turned down by the search for "<!" before the parser sees the text, so
  // the nested entities are never expanded.
  std::wstring laughs = L"<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
                        L"<Process Name=\"&b;\"/>";
  // A hundred nested elements are well formed; it is the depth limit in Convert that refuses them.
  std::wstring deep;
  for (int i = 0; i < 100; ++i) deep += L"<a>";
  for (int i = 0; i < 100; ++i) deep += L"</a>";
  const std::wstring cases[] = {
      laughs,
      L"<!DOCTYPE p SYSTEM \"file:///etc/passwd\"><Process/>",
      L"<!DOCTYPE p [<!ENTITY x SYSTEM \"http://127.0.0.1:1/x\">]><Process Name=\"&x;\"/>",
      L"<Process Name=\"&undefined;\"/>",
      L"<Process><Unclosed></Process>",
      L"",
      L"<a/><b/>",
      std::wstring(L"<Process Name=\"") + L'\x1' + L"\"/>",
      deep,
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m->SetDocument(CComBSTR(c.c_str())), E_INVALIDARG) << std::string(c.begin(), c.end());
  }
  // SetDocument replaces its tree only after every check has passed, so the first document must
  // still be there after all the refusals.
  EXPECT_EQ(Document(m), L"<Process Name=\"kept\"/>");
}

TEST_F(BatchObjects, ElementsWithBadContentAreRefusedByTheirReaders) {
  // The bag cases are, in turn: a type it does not keep (9 is VT_DISPATCH), trailing characters, a
  // number too large for a short, a missing name, two names differing only in case, an unknown
  // child and a wrong root. Then come a reversed page range, a missing Range and a zone width that
  // is no number.
  struct Case {
    const wchar_t* prog_id;
    const wchar_t* text;
  } cases[] = {
      {L"KSObjects.KSPropertyBag.1", L"<PropertyBag><Property Name=\"a\" Type=\"9\" Value=\"\"/></PropertyBag>"},
      {L"KSObjects.KSPropertyBag.1", L"<PropertyBag><Property Name=\"a\" Type=\"3\" Value=\"12x\"/></PropertyBag>"},
      {L"KSObjects.KSPropertyBag.1", L"<PropertyBag><Property Name=\"a\" Type=\"2\" Value=\"70000\"/></PropertyBag>"},
      {L"KSObjects.KSPropertyBag.1", L"<PropertyBag><Property Type=\"3\" Value=\"1\"/></PropertyBag>"},
      {L"KSObjects.KSPropertyBag.1",
       L"<PropertyBag><Property Name=\"a\" Type=\"3\" Value=\"1\"/><Property Name=\"A\" Type=\"3\" Value=\"2\"/>"
       L"</PropertyBag>"},
      {L"KSObjects.KSPropertyBag.1", L"<PropertyBag><Other/></PropertyBag>"},
      {L"KSObjects.KSPropertyBag.1", L"<NotABag/>"},
      {L"KSObjects.KSPageRange.1", L"<PageRange Range=\"5-2\"/>"},
      {L"KSObjects.KSPageRange.1", L"<PageRange/>"},
      {L"KSObjects.KSZoneManager.1", L"<ZoneManager><Zone Name=\"a\" Left=\"1\" Top=\"2\" Width=\"x\" Height=\"4\"/>"
                                     L"</ZoneManager>"},
  };
  for (const Case& c : cases) {
    CComPtr<IDispatch> object;
    ASSERT_EQ(object.CoCreateInstance(c.prog_id, nullptr, CLSCTX_ALL), S_OK);
    // Each text is well-formed XML and must load into the markup object, so the refusal can only
    // come from the reader.
    auto m = Markup(c.text);
    // Starts as a different error, so an object offering none of the three interfaces fails the
    // test.
    HRESULT hr = E_FAIL;
    // The query gives null for an interface the object does not have, and that branch is skipped.
    if (CComQIPtr<IKSPropertyBag> bag = object) hr = bag->LoadProperties(m);
    if (CComQIPtr<IKSPageRange> range = object) hr = range->LoadProperties(m);
    if (CComQIPtr<IKSZoneManager> zones = object) hr = zones->LoadProperties(m);
    EXPECT_EQ(hr, E_INVALIDARG) << std::wstring(c.text).size();
  }
}

}  // namespace
