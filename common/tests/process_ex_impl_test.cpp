// The framework of the processes over IKSProcessEx on two small classes
// of the test's own (a plain process and a zone process with the
// marshaler), over the stand-ins of the batch utility objects.
#include <gtest/gtest.h>

#include <string>

#include "atlbase.h"
#include "atlcom.h"
#include "hvbatch/batch_page.h"
#include "hvbatch/registration.h"
#include "hvcommon/process_ex_impl.h"
#include "hvtesting/error_text.h"
#include "hvtesting/scoped_registry.h"
#include "oleauto.h"

namespace {

// Taking the address makes the linker bring in the type library's definition, and the attribute
// keeps this otherwise unreferenced array from being dropped.
[[gnu::used]] const void* const kLinked[] = {&hv::idl::lib::KSINTERFACES80Lib};

// The id and its name are template arguments of ProcessExImpl. The name is an array of its own
// because a string literal cannot be such an argument; it turns up again in the error text tested
// below.
inline constexpr CLSID CLSID_TestProcessEx = ::hv::GuidLiteral("5b0c53f2-1f0c-4a6f-9d2e-3a41c7e0b911");
inline constexpr char kTestName[] = "CLSID_TestProcessEx";
inline constexpr CLSID CLSID_TestZoneProcessEx = ::hv::GuidLiteral("6c1d64a3-2a1d-4b7a-8e3f-4b52d8f1ca22");
inline constexpr char kTestZoneName[] = "CLSID_TestZoneProcessEx";

// The plain process: it has a name, a range and one property of its own, but no zone manager.
class CTestProcess : public CComObjectRootEx<CComSingleThreadModel>,
                     public ProcessExImpl<&CLSID_TestProcessEx, kTestName> {
 public:
  BEGIN_COM_MAP(CTestProcess)
    COM_INTERFACE_ENTRY(IKSProcessEx)
    COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT FinalConstruct() override {
    // The base goes first, and the property bag is touched only if it succeeded.
    HRESULT hr = ProcessExImpl::FinalConstruct();
    if (SUCCEEDED(hr)) hr = m_pPropertyBag->AddProperty(CComBSTR(L"Language"), CComVariant(L"English"));
    return hr;
  }
  void FinalRelease() override { ProcessExImpl::FinalRelease(); }
  // Answers whether the page is in range; an unexpected exception for a
  // page numbered 13.
  HRESULT Process(IKSBatchPage* page, VARIANT_BOOL* result) override {
    // Guard turns what the body throws into an HRESULT, so no exception crosses the COM call. The
    // int thrown for page 13 belongs to no exception class and so takes the path for the
    // unexpected.
    return Guard("Process", [&]() -> HRESULT {
      if (!result) return E_POINTER;
      LONG n = 0;
      if (page && SUCCEEDED(page->GetPageNumber(&n)) && n == 13) throw 13;
      *result = IsPageInRange(page) ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    });
  }
};

// The process with zones. It uses the multi-threaded model because its free-threaded marshaler
// hands the bare pointer to other threads of the process.
class CTestZoneProcess : public CComObjectRootEx<CComMultiThreadModel>,
                         public ZoneProcessExImpl<&CLSID_TestZoneProcessEx, kTestZoneName>,
                         public MarshalerImpl<&IID_IKSProcessEx, &CLSID_TestZoneProcessEx> {
 public:
  // Goes through one named interface, since a class with several COM bases has more than one
  // IUnknown and a direct conversion would be ambiguous.
  IUnknown* Controlling() { return static_cast<IKSProcessEx*>(this); }
  BEGIN_COM_MAP(CTestZoneProcess)
    COM_INTERFACE_ENTRY(IKSProcessEx)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(IMarshal)
  END_COM_MAP()
  HRESULT FinalConstruct() override {
    HRESULT hr = ZoneProcessExImpl::FinalConstruct();
    if (FAILED(hr)) return hr;
    // The marshaler is aggregated, with this object as its outer unknown; FinalRelease lets go of
    // it.
    hr = CoCreateFreeThreadedMarshaler(Controlling(), &m_pInnerMarshaler);
    m_pOwner = Controlling();
    put_ProcessType(701);
    return hr;
  }
  void FinalRelease() override {
    m_pInnerMarshaler.Release();
    m_pOwner = nullptr;
  }
  HRESULT Process(IKSBatchPage*, VARIANT_BOOL*) override { return S_OK; }
};

// CreateInstance hands out an object with a reference count of 0, and the CComPtr returned takes
// the first reference. If creation fails, p stays null and the result is an empty pointer.
template <class T>
CComPtr<IKSProcessEx> Make() {
  CComObject<T>* p = nullptr;
  EXPECT_EQ(CComObject<T>::CreateInstance(&p), S_OK);
  return CComPtr<IKSProcessEx>(p);
}

using hv::test::ErrorText;

class ProcessEx : public ::testing::Test {
 protected:
  // COM has to be initialised before the batch objects are registered. A failed ASSERT here skips
  // the test body but not TearDown, which therefore checks module_.
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    module_ = hv::batch::RegisterBatchObjects(HV_BATCH_OBJECTS);
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    // COM is shut down before the library is freed, so the library's code is still loaded while
    // COM releases what it holds.
    CoUninitialize();
    if (module_) FreeLibrary(module_);
  }
  // Without text the markup is given no document, which serves as the case of no current element.
  CComPtr<IKSXMLMarkup> Markup(const std::wstring& text = {}) {
    CComPtr<IKSXMLMarkup> m;
    EXPECT_EQ(hv::common::CreateBatchObject(L"KSObjects.KSXMLMarkup.1", IID_IKSXMLMarkup, reinterpret_cast<void**>(&m)),
              S_OK);
    if (!text.empty()) {
      EXPECT_EQ(m->SetDocument(CComBSTR(text.c_str())), S_OK);
    }
    return m;
  }
  static std::wstring Xml(IKSProcessEx* p) {
    CComBSTR x;
    EXPECT_EQ(p->get_XML(&x), S_OK);
    return x ? std::wstring(x) : std::wstring();
  }

  // As a member it is in place before SetUp registers the objects, and it goes after TearDown has
  // finished.
  hv::test::ScopedRegistry registry_;
  HMODULE module_ = nullptr;
};

// The variables start at values other than the expected ones, so a getter that writes nothing
// would show. Type="8" in the saved form is VT_BSTR.
TEST_F(ProcessEx, ANewProcessSavesItsNameRangeAndDefaults) {
  auto p = Make<CTestProcess>();
  LONG type = 0, mode = -1;
  p->get_ProcessType(&type);
  p->get_Mode(&mode);
  EXPECT_EQ(type, 798);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(Xml(p), L"<Process Name=\"\" ProgID=\"\"><PageRange Range=\"\"/><PropertyBag>"
                    L"<Property Name=\"Language\" Type=\"8\" Value=\"English\"/></PropertyBag></Process>");
  CComPtr<IKSZoneManager> zones;
  // A plain process answers S_OK with a null manager, so callers have to test the pointer and not
  // just the result.
  EXPECT_EQ(p->GetZoneManager(&zones), S_OK);
  EXPECT_FALSE(zones);
}

// Mode 5 and type 702 are set on the saved process alone; the loaded one must still show the
// defaults 0 and 798. Equal XML on both sides covers the name, the range and the values.
TEST_F(ProcessEx, SavingAndLoadingKeepsNameRangeAndValuesButNotModeOrType) {
  auto p = Make<CTestProcess>();
  p->put_Name(CComBSTR(L"Recognise"));
  p->put_Properties(CComBSTR(L"Language"), CComVariant(L"German"));
  p->put_Properties(CComBSTR(L"Extra"), CComVariant(static_cast<LONG>(7)));
  CComPtr<IKSPageRange> range;
  ASSERT_EQ(p->GetPageRange(&range), S_OK);
  range->SetRange(CComBSTR(L"2-4"));
  p->put_Mode(5);
  p->put_ProcessType(702);
  auto loaded = Make<CTestProcess>();
  ASSERT_EQ(loaded->LoadProperties(Markup(Xml(p))), S_OK);
  EXPECT_EQ(Xml(loaded), Xml(p));
  CComBSTR name;
  loaded->get_Name(&name);
  EXPECT_STREQ(name, L"Recognise");
  CComVariant v;
  // Asked for in lower case although stored as "Extra", so the lookup must ignore case; the value
  // must come back as a VT_I4 and not as text.
  loaded->get_Properties(CComBSTR(L"extra"), &v);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 7);
  LONG mode = -1, type = 0;
  loaded->get_Mode(&mode);
  loaded->get_ProcessType(&type);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(type, 798);
}

// The root may differ in case ("process"), but another name ("Processes") leaves the object as it
// was and still gives S_OK. The child must match in case: "pagerange" is passed over, while a
// PageRange inside another element is found.
TEST_F(ProcessEx, LoadReadsOnlyAProcessElementAndItsExactlyNamedParts) {
  struct Case {
    const wchar_t* xml;
    const wchar_t* name;  // after the load
    const wchar_t* range;
  } cases[] = {
      {L"<process Name=\"small\"><PageRange Range=\"3\"/></process>", L"small", L"3"},
      {L"<Processes Name=\"longer\"><PageRange Range=\"3\"/></Processes>", L"before", L""},
      {L"<Process Name=\"inner\"><pagerange Range=\"3\"/></Process>", L"inner", L""},
      {L"<Process Name=\"nested\"><Other><PageRange Range=\"4\"/></Other></Process>", L"nested", L"4"},
  };
  for (const Case& c : cases) {
    auto p = Make<CTestProcess>();
    p->put_Name(CComBSTR(L"before"));
    // The length of the XML tells in a failure message which case it was.
    EXPECT_EQ(p->LoadProperties(Markup(c.xml)), S_OK) << std::wstring(c.xml).size();
    CComBSTR name, range_text;
    p->get_Name(&name);
    CComPtr<IKSPageRange> range;
    p->GetPageRange(&range);
    range->GetRange(&range_text);
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(range_text, c.range);
  }
  auto p = Make<CTestProcess>();
  EXPECT_EQ(p->LoadProperties(Markup()), S_OK) << "no current element";
}

// Type 9 is VT_DISPATCH, which cannot be loaded from text. Loading is not all or nothing: the name
// read before the failing bag stays set, so callers cannot count on the old state after an error.
TEST_F(ProcessEx, AFailingPartIsReportedAndWhatWasReadStays) {
  auto p = Make<CTestProcess>();
  HRESULT hr = p->LoadProperties(Markup(L"<Process Name=\"half\"><PageRange Range=\"9\"/>"
                                        L"<PropertyBag><Property Name=\"x\" Type=\"9\" Value=\"\"/></PropertyBag>"
                                        L"</Process>"));
  EXPECT_EQ(hr, E_INVALIDARG);
  CComBSTR name;
  p->get_Name(&name);
  EXPECT_STREQ(name, L"half");
  EXPECT_EQ(p->LoadProperties(nullptr), E_POINTER);
  EXPECT_EQ(p->get_Name(nullptr), E_POINTER);
  // Objects are also refused when set directly, with a different code from the one for loading.
  EXPECT_EQ(p->put_Properties(CComBSTR(L"Obj"), CComVariant(static_cast<IDispatch*>(p.p))), DISP_E_TYPEMISMATCH);
}

// Mode 8 lets a page pass whatever the range says: page 5 is inside "2". Mode 7 does not, so the
// lower bits have no say. An empty range takes in a page without a number but not page 3, and a
// missing page is outside even in mode 8.
TEST_F(ProcessEx, ModeBitsAndTheRangeDecideWhichPagesAreInRange) {
  struct Case {
    LONG mode;
    const wchar_t* range;
    LONG page;  // 0: the page cannot tell its number; -1: no page
    bool inside;
  } cases[] = {
      {8, L"2", 5, true},  {8, L"", -1, false}, {0, L"2", 5, false}, {0, L"2", 2, true},
      {0, L"", 0, true},   {0, L"2", 0, false}, {7, L"2", 5, false}, {0, L"", 3, false},
  };
  for (const Case& c : cases) {
    auto p = Make<CTestProcess>();
    p->put_Mode(c.mode);
    LONG mode = 0;
    p->get_Mode(&mode);
    EXPECT_EQ(mode, c.mode);
    CComPtr<IKSPageRange> range;
    p->GetPageRange(&range);
    range->SetRange(CComBSTR(c.range));
    CComPtr<IKSBatchPage> page;
    // A page value of -1 leaves the pointer null, and Process is then called without a page.
    if (c.page >= 0) page = hv::batch::MakeBatchPage(L"", c.page);
    VARIANT_BOOL inside = VARIANT_FALSE;
    ASSERT_EQ(p->Process(page, &inside), S_OK);
    EXPECT_EQ(inside != VARIANT_FALSE, c.inside) << c.mode << " " << c.page;
  }
}

// Page 13 makes the test class throw an int. The caller must get the fixed code, and the error
// text must name the class, by its template argument, and the method.
TEST_F(ProcessEx, AnUnexpectedExceptionBecomesTheUnknownErrorWithTheMethodsName) {
  auto p = Make<CTestProcess>();
  VARIANT_BOOL r = VARIANT_FALSE;
  EXPECT_EQ(p->Process(hv::batch::MakeBatchPage(L"", 13), &r), static_cast<HRESULT>(0x800407D1u));
  EXPECT_NE(ErrorText().find(L"ProcessExImpl<&struct _GUID const CLSID_TestProcessEx>::Process"), std::wstring::npos)
      << std::string(ErrorText().begin(), ErrorText().end());
}

TEST_F(ProcessEx, TheZoneProcessKeepsItsZoneManagerInTheSavedForm) {
  auto p = Make<CTestZoneProcess>();
  CComPtr<IKSZoneManager> a, b;
  ASSERT_EQ(p->GetZoneManager(&a), S_OK);
  ASSERT_EQ(p->GetZoneManager(&b), S_OK);
  ASSERT_TRUE(a);
  // Both calls must give the same manager; otherwise zones added through one pointer would be
  // missing from the saved form.
  EXPECT_EQ(a.p, b.p);
  a->AddZone(CComBSTR(L"Amount"), 10, 20, 300, 40);
  a->AddZone(CComBSTR(L"Date"), 1, 2, 3, 4);
  p->put_Name(CComBSTR(L"zones"));
  std::wstring xml = Xml(p);
  EXPECT_NE(xml.find(L"<ZoneManager><Zone Name=\"Amount\""), std::wstring::npos);
  auto loaded = Make<CTestZoneProcess>();
  ASSERT_EQ(loaded->LoadProperties(Markup(xml)), S_OK);
  EXPECT_EQ(Xml(loaded), xml);
  std::wstring small = xml;
  // The first find hits the opening tag, and rfind then hits the closing one. Both must change for
  // the XML to stay well formed, and the new name also has 11 characters.
  small.replace(small.find(L"ZoneManager"), 11, L"zonemanager");
  small.replace(small.rfind(L"ZoneManager"), 11, L"zonemanager");
  auto skipped = Make<CTestZoneProcess>();
  ASSERT_EQ(skipped->LoadProperties(Markup(small)), S_OK);
  CComPtr<IKSZoneManager> none;
  skipped->GetZoneManager(&none);
  CComBSTR list;
  // Loading succeeded, and the manager is there but empty: the element in the wrong case was
  // passed over, not reported.
  none->GetZoneList(&list);
  EXPECT_EQ(list.Length(), 0u);
}

// The class id is good only where the class can be created, so contexts beyond the process must
// name another class.
TEST_F(ProcessEx, TheMarshalerNamesItsClassOnlyWithinTheProcess) {
  auto p = Make<CTestZoneProcess>();
  CComQIPtr<IMarshal> marshal(p);
  ASSERT_TRUE(marshal);
  CLSID cid{};
  EXPECT_EQ(marshal->GetUnmarshalClass(IID_IKSProcessEx, p, MSHCTX_INPROC, nullptr, 0, &cid), S_OK);
  EXPECT_EQ(cid, CLSID_TestZoneProcessEx);
  for (DWORD ctx : {MSHCTX_LOCAL, MSHCTX_DIFFERENTMACHINE}) {
    // Reset in each round, so an answer left from the round before cannot decide the check.
    cid = CLSID{};
    marshal->GetUnmarshalClass(IID_IKSProcessEx, p, ctx, nullptr, 0, &cid);
    EXPECT_NE(cid, CLSID_TestZoneProcessEx) << "another program cannot make the class";
  }
  // Within the process the free-threaded marshaler hands the object over.
  CComPtr<IStream> stream;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  ASSERT_EQ(marshal->MarshalInterface(stream, IID_IKSProcessEx, p, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL), S_OK);
  LARGE_INTEGER zero{};
  // Marshalling left the position behind the written data, so the stream must be rewound before it
  // is read.
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  CComPtr<IKSProcessEx> back;
  ASSERT_EQ(marshal->UnmarshalInterface(stream, IID_IKSProcessEx, reinterpret_cast<void**>(&back)), S_OK);
  // The same address means that the object itself came back and not a proxy.
  EXPECT_EQ(back.p, p.p);
}

}  // namespace
