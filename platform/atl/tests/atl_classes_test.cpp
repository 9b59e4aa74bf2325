// The ATL-style classes in one process, without a module: poly objects
// alone and aggregated, enumerators over STL collections, smart pointers
// and strings, FinalConstruct failures, _com_error.
#include <vector>

#include "atlcom.h"
#include "comdef.h"
#include "gtest/gtest.h"
#include "testserver.h"

namespace {

// Runs ATL-style classes directly in the test process, with no registration and no server module.
// CPoly is created through its creator class, once alone and once inside Outer, and this counter
// records each FinalRelease so the tests can tell when an object really ended. Further tests cover
// an enumerator over a vector and its clone, string and variant conversions, and the path from a
// reported error to a caught _com_error.
int g_final_releases = 0;

// A poly-aggregatable widget that fails FinalConstruct when asked to.
class CPoly : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<IWidgetInfo> {
 public:
  DECLARE_POLY_AGGREGATABLE(CPoly)
  BEGIN_COM_MAP(CPoly)
    COM_INTERFACE_ENTRY(IWidgetInfo)
    COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT FinalConstruct() { return fail_next ? E_ACCESSDENIED : S_OK; }
  void FinalRelease() { ++g_final_releases; }
  HRESULT get_Version(LONG* v) override {
    *v = 7;
    return S_OK;
  }
  HRESULT get_LiveObjects(LONG* n) override {
    *n = 0;
    return S_OK;
  }
  // Shared by all instances and read in FinalConstruct, so a test that sets it must reset it
  // afterwards.
  static bool fail_next;
};
bool CPoly::fail_next = false;

class Outer : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    // Forwards every interface except IUnknown, and copes with a query that arrives before inner
    // is set.
    return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // The test owns the object on its stack, so reaching zero does not delete it.
  ULONG Release() override { return --refs; }
  IUnknown* inner = nullptr;
  ULONG refs = 1;
};

TEST(AtlClasses, PolyObjectsStandAloneAndAggregated) {
  // The counter is global, so it starts from zero here to make the totals below exact.
  g_final_releases = 0;
  CComPtr<IWidgetInfo> alone;
  ASSERT_EQ(CPoly::_CreatorClass::CreateInstance(nullptr, IID_IWidgetInfo, reinterpret_cast<void**>(&alone)), S_OK);
  LONG v = 0;
  alone->get_Version(&v);
  EXPECT_EQ(v, 7);
  CComPtr<IUnknown> identity;
  ASSERT_EQ(alone->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  CComQIPtr<IDispatch> disp(identity);
  EXPECT_TRUE(disp);
  // All three smart pointers refer to one object; FinalRelease runs once, when the last of them
  // lets go.
  alone.Release();
  identity.Release();
  disp.Release();
  EXPECT_EQ(g_final_releases, 1);

  Outer outer;
  ASSERT_EQ(CPoly::_CreatorClass::CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
  IWidgetInfo* info = nullptr;
  ASSERT_EQ(outer.QueryInterface(IID_IWidgetInfo, reinterpret_cast<void**>(&info)), S_OK);
  IUnknown* back = nullptr;
  info->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back));
  // The aggregated object answers IUnknown with the outer one, which keeps a single identity for
  // the pair.
  EXPECT_EQ(back, static_cast<IUnknown*>(&outer));
  back->Release();
  info->Release();
  EXPECT_EQ(outer.refs, 1u);
  // Outer has no destructor that releases inner, so the test does it, and the counter goes from 1
  // to 2.
  outer.inner->Release();
  EXPECT_EQ(g_final_releases, 2);

  CPoly::fail_next = true;
  // A non-null start value shows that a failed FinalConstruct leaves null in the out pointer as
  // well as returning its error.
  IUnknown* none = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(CPoly::_CreatorClass::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&none)),
            E_ACCESSDENIED);
  EXPECT_EQ(none, nullptr);
  CPoly::fail_next = false;
}

TEST(AtlClasses, EnumeratorOverAnStlCollectionKeepsItsOwner) {
  using Enum = CComObject<CComEnumOnSTL<IEnumVARIANT, &IID_IEnumVARIANT, VARIANT, _Copy<VARIANT>,
                                        std::vector<CComVariant>>>;
  std::vector<CComVariant> items{CComVariant(1), CComVariant(L"two"), CComVariant(3.0)};
  Enum* e = nullptr;
  ASSERT_EQ(Enum::CreateInstance(&e), S_OK);
  CComPtr<IEnumVARIANT> en;
  // CreateInstance returns the object with no reference counted, so this query takes the first one
  // and en then owns it.
  e->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&en));
  // No owner object is passed. The vector is declared before the enumerators and so outlives them.
  e->Init(nullptr, items);
  EXPECT_EQ(en->Skip(1), S_OK);
  CComPtr<IEnumVARIANT> clone;
  // The clone copies the position after the skip, so it still delivers two after en has run to the
  // end.
  ASSERT_EQ(en->Clone(&clone), S_OK);
  VARIANT got[3];
  ULONG n = 0;
  // Three items are requested and two remain, so the call returns S_FALSE with a count of 2.
  EXPECT_EQ(en->Next(3, got, &n), S_FALSE);
  ASSERT_EQ(n, 2u);
  EXPECT_STREQ(got[0].bstrVal, L"two");
  EXPECT_EQ(got[1].dblVal, 3.0);
  VariantClear(&got[0]);
  VariantClear(&got[1]);
  EXPECT_EQ(clone->Next(1, got, nullptr), S_OK);
  EXPECT_STREQ(got[0].bstrVal, L"two");
  VariantClear(&got[0]);
  EXPECT_EQ(en->Skip(5), S_FALSE);
}

TEST(AtlClasses, StringsVariantsAndComErrors) {
  CComBSTR a(L"abc");
  CComBSTR b = a;
  // A copy owns a separate string, which lets Append change b without touching a.
  EXPECT_NE(a.m_str, b.m_str);
  b.Append(L"def");
  EXPECT_EQ(b.view(), L"abcdef");
  CComBSTR moved(std::move(b));
  // Moving hands over the string itself and leaves the source null, so it is freed only once.
  EXPECT_EQ(b.m_str, nullptr);
  EXPECT_TRUE(moved == L"abcdef");
  CComVariant v(L"12");
  // Converts in place: the text 12 becomes the integer 12 in the same variant.
  ASSERT_EQ(v.ChangeType(VT_I4), S_OK);
  EXPECT_EQ(v.lVal, 12);
  CComVariant copy(v);
  EXPECT_EQ(copy.vt, VT_I4);
  // A date keeps its value and its fraction of a day; a double asked to
  // be a type it cannot be gives an error variant.
  CComVariant date(45000.75, VT_DATE);
  EXPECT_EQ(date.vt, VT_DATE);
  EXPECT_EQ(date.date, 45000.75);
  CComVariant real(0.5);
  EXPECT_EQ(real.vt, VT_R8);
  EXPECT_EQ(real.dblVal, 0.5);
  CComVariant plainInt(7, VT_INT);
  EXPECT_EQ(plainInt.vt, VT_INT);
  EXPECT_EQ(plainInt.intVal, 7);
  CComVariant wrong(1.5, VT_I4);
  EXPECT_EQ(wrong.vt, VT_ERROR);
  EXPECT_EQ(wrong.scode, E_INVALIDARG);

  // Leaves an error object on the thread, which _com_issue_error picks up and attaches to the
  // exception.
  AtlReportError(CLSID_NULL, L"described", IID_IWidget, static_cast<HRESULT>(0x80040210u));
  try {
    _com_issue_error(static_cast<HRESULT>(0x80040210u));
  } catch (const _com_error& e) {
    EXPECT_EQ(static_cast<uint32_t>(e.Error()), 0x80040210u);
    // The offset from 0x80040200 to 0x80040210 is 0x10.
    EXPECT_EQ(e.WCode(), 0x10);
    BSTR d = e.Description();
    EXPECT_STREQ(d, L"described");
    SysFreeString(d);
    // The copy adds its own reference to the error object, so both exceptions can release it
    // independently.
    _com_error other = e;
    EXPECT_EQ(other.Error(), e.Error());
    EXPECT_NE(e.ErrorMessage(), nullptr);
  }
}

}  // namespace
