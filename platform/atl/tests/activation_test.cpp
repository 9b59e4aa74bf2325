// End to end: the test server module is registered with hvregsvr in a
// private registry, created by ProgID, called through its vtables and by
// name through IDispatch, aggregated, enumerated, and unregistered.
#include <cstdlib>
#include <cstring>
#include <string>

#include "atlcom.h"
#include "gtest/gtest.h"
#include "hvguid.h"
#include "hvregtext.h"
#include "hvtesting/scoped_registry.h"
#include "objbase.h"
#include "testserver.h"
#include "winbase.h"

namespace {

// Exercises a COM server module from outside, the way a client program would. The fixture sets up
// a registry scope, initializes COM and runs the registration tool as a separate process, after
// which Create goes from ProgID to CLSID to object. The tests then check the registered entries,
// vtable and late-bound calls, error reporting, enumeration and aggregation, and finally when the
// module may unload and what unregistering leaves behind. Reference counts matter throughout,
// since a forgotten interface pointer keeps the module in use.
std::wstring Wide(const char* s) { return std::wstring(s, s + std::strlen(s)); }

// Returns the status of the shell command, which is 0 on success. The single quotes keep paths
// with spaces in one piece.
int RunRegsvr(const char* flags) {
  std::string cmd = std::string("'") + HV_REGSVR + "' /s " + flags + " '" + HV_TEST_SERVER + "'";
  return std::system(cmd.c_str());
}

const wchar_t* kClsidKey = L"CLSID\\{5a9e1d70-3b2c-4e8f-a1d6-7c0b9e2f4010}";

// Each test gets a newly constructed fixture and therefore its own registration, so a test may
// unregister or add classes without affecting the next.
class Activation : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // COM is initialized first, and a failed registration ends the test here, before its body
    // runs.
    ASSERT_EQ(RunRegsvr(""), 0);
  }
  void TearDown() override { CoUninitialize(); }

  // The checks inside are non-fatal, so on failure this returns a null pointer and callers should
  // test it before use.
  CComPtr<IWidget> Create() {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(L"hvtest.Widget", &clsid), S_OK);
    CComPtr<IWidget> w;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IWidget, reinterpret_cast<void**>(&w)),
              S_OK);
    return w;
  }
  // The server module's own DllCanUnloadNow.
  HRESULT CanUnloadNow() {
    // Looks the module up without loading it, so the server must already be in the process through
    // an earlier activation.
    HMODULE m = GetModuleHandleW(Wide(HV_TEST_SERVER).c_str());
    EXPECT_NE(m, nullptr);
    auto fn = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllCanUnloadNow"));
    return fn ? fn() : E_FAIL;
  }

  // As a member it is constructed before SetUp registers anything and destroyed after TearDown.
  hv::test::ScopedRegistry registry_;
};

// Uses plain TEST and its own registry scope, so the fixture's registration does not run and the
// lookups have nothing to find.
TEST(ActivationUnregistered, ClassesAndProgIdsThatAreNotRegistered) {
  hv::test::ScopedRegistry registry;
  // Starts with a real class id so that the check for CLSID_NULL proves the failing call cleared
  // it.
  CLSID clsid = CLSID_Widget;
  EXPECT_EQ(CLSIDFromProgID(L"hvtest.Widget", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(clsid, CLSID_NULL);
  // A non-null start value shows that a failed activation sets the out pointer to null.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
  LPOLESTR prog_id = nullptr;
  EXPECT_EQ(ProgIDFromCLSID(CLSID_Widget, &prog_id), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CLSIDFromString(L"no.such.Class", &clsid), CO_E_CLASSSTRING);
}

TEST_F(Activation, RegistrationWritesTheScriptAndTheTypeLibrary) {
  std::wstring text;
  ASSERT_EQ(hv::RegReadText(HKEY_CLASSES_ROOT, std::wstring(kClsidKey) + L"\\InprocServer32", nullptr, &text),
            ERROR_SUCCESS);
  EXPECT_EQ(text, Wide(HV_TEST_SERVER));
  ASSERT_EQ(hv::RegReadText(HKEY_CLASSES_ROOT, std::wstring(kClsidKey) + L"\\InprocServer32", L"ThreadingModel",
                            &text),
            ERROR_SUCCESS);
  EXPECT_EQ(text, L"Both");
  ASSERT_EQ(hv::RegReadText(HKEY_CLASSES_ROOT, L"hvtest.Widget\\CurVer", nullptr, &text), ERROR_SUCCESS);
  EXPECT_EQ(text, L"hvtest.Widget.1");
  ASSERT_EQ(hv::RegReadText(HKEY_CLASSES_ROOT, L"TypeLib\\{5a9e1d70-3b2c-4e8f-a1d6-7c0b9e2f40ff}\\1.0\\0\\linux64",
                            nullptr, &text),
            ERROR_SUCCESS);
  EXPECT_EQ(text, Wide(HV_TEST_SERVER));
  LPOLESTR prog_id = nullptr;
  // The class maps back to the versioned ProgID, although clients may create it by the
  // version-independent one. The string belongs to the caller.
  ASSERT_EQ(ProgIDFromCLSID(CLSID_Widget, &prog_id), S_OK);
  EXPECT_STREQ(prog_id, L"hvtest.Widget.1");
  CoTaskMemFree(prog_id);
  // The type library is found by its id through the registered module.
  CComPtr<ITypeLib> lib;
  ASSERT_EQ(LoadRegTypeLib(LIBID_WidgetLib, 1, 0, 0, &lib), S_OK);
  CComPtr<ITypeInfo> info;
  EXPECT_EQ(lib->GetTypeInfoOfGuid(IID_IWidgetInfo, &info), S_OK);
}

TEST_F(Activation, CallsThroughTheVtables) {
  CComPtr<IWidget> w = Create();
  ASSERT_TRUE(w);
  LONG sum = 0;
  EXPECT_EQ(w->Add(40, 2, &sum), S_OK);
  EXPECT_EQ(sum, 42);
  CComBSTR name;
  EXPECT_EQ(w->get_Name(&name), S_OK);
  EXPECT_EQ(name.view(), L"widget");
  EXPECT_EQ(w->put_Name(CComBSTR(L"renamed")), S_OK);
  // The getter stores a new string through the pointer, so the old one is freed first.
  name.Empty();
  w->get_Name(&name);
  EXPECT_EQ(name.view(), L"renamed");
  CComBSTR head;
  LONG parts = 0;
  // Split hands back the first word and the number of words, here left and 2.
  EXPECT_EQ(w->Split(CComBSTR(L"left right"), &head, &parts), S_OK);
  EXPECT_EQ(head.view(), L"left");
  EXPECT_EQ(parts, 2);
  // The second dual interface of the same object.
  CComQIPtr<IWidgetInfo> info(w);
  ASSERT_TRUE(info);
  LONG version = 0, live = 0;
  EXPECT_EQ(info->get_Version(&version), S_OK);
  EXPECT_EQ(version, 1);
  info->get_LiveObjects(&live);
  // Two interface pointers refer to one object, so the live count is 1 and not 2.
  EXPECT_EQ(live, 1);
  // The module must refuse to unload while w and info still hold the object.
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
}

TEST_F(Activation, CallsByNameThroughTheDefaultDispatch) {
  CComPtr<IWidget> w = Create();
  CComQIPtr<IDispatch> d(w);
  ASSERT_TRUE(d);
  // Maps a name to its dispid and turns a failed lookup into DISPID_UNKNOWN, so one expression can
  // look up and invoke.
  auto id = [&](const wchar_t* n) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(n)};
    DISPID out = 0;
    return SUCCEEDED(d->GetIDsOfNames(IID_NULL, names, 1, 0x409, &out)) ? out : DISPID_UNKNOWN;
  };
  EXPECT_EQ(id(L"version"), DISPID_UNKNOWN);  // IDispatch answers for IWidget, the default
  // DISPPARAMS lists arguments last to first: args[1] is the first parameter, 40, and args[0] the
  // second. The text 2 has to be converted to a number for the sum to be 42. Only two of the three
  // elements are passed.
  CComVariant args[3];
  args[1] = CComVariant(40);
  args[0] = CComVariant(L"2");
  DISPPARAMS dp{args, nullptr, 2, 0};
  CComVariant result;
  // The name is given in capitals because lookup has to ignore case.
  ASSERT_EQ(d->Invoke(id(L"ADD"), IID_NULL, 0x409, DISPATCH_METHOD, &dp, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.lVal, 42);

  // Put and get of one property, one dispid.
  CComVariant value(L"by name");
  // A property put names its new value with DISPID_PROPERTYPUT, which is why one of the one
  // arguments is counted as named.
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS put_dp{&value, &put, 1, 1};
  ASSERT_EQ(d->Invoke(id(L"Name"), IID_NULL, 0x409, DISPATCH_PROPERTYPUT, &put_dp, nullptr, nullptr, nullptr), S_OK);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  result.Clear();
  ASSERT_EQ(d->Invoke(id(L"Name"), IID_NULL, 0x409, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(std::wstring(hv::BstrView(result.bstrVal)), L"by name");

  // Optional and default arguments.
  CComVariant prefix(L"ab");
  DISPPARAMS one{&prefix, nullptr, 1, 0};
  result.Clear();
  // Passes the method and property-get flags together, as late-bound callers do when the syntax
  // does not tell the two apart. Only the first argument is given, so the result shows the
  // defaults for the others: ab once, then the default suffix.
  ASSERT_EQ(d->Invoke(id(L"Describe"), IID_NULL, 0x409, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &one, &result,
                      nullptr, nullptr),
            S_OK);
  EXPECT_EQ(std::wstring(hv::BstrView(result.bstrVal)), L"ab(no suffix)");
  CComVariant full[3];
  // Again in reverse order: x is the text, ! the suffix and 3 the repeat count, which gives xxx!.
  full[2] = CComVariant(L"x");
  full[1] = CComVariant(L"!");
  full[0] = CComVariant(3);
  DISPPARAMS three{full, nullptr, 3, 0};
  result.Clear();
  ASSERT_EQ(d->Invoke(id(L"Describe"), IID_NULL, 0x409, DISPATCH_METHOD, &three, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(std::wstring(hv::BstrView(result.bstrVal)), L"xxx!");

  // An out argument and the retval.
  CComVariant head, text(L"a b");
  VARIANT split[2];
  split[1] = text;  // a view; text keeps the string
  // The out parameter travels as a reference to head, which the call fills, while the word count
  // comes back in result as the return value. For the text a b these are a and 2.
  split[0].vt = VT_BYREF | VT_VARIANT;
  split[0].pvarVal = &head;
  DISPPARAMS split_dp{split, nullptr, 2, 0};
  result.Clear();
  ASSERT_EQ(d->Invoke(id(L"Split"), IID_NULL, 0x409, DISPATCH_METHOD, &split_dp, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.lVal, 2);
  EXPECT_EQ(std::wstring(hv::BstrView(head.bstrVal)), L"a");
}

// The same failure is seen from both sides: a vtable caller reads the thread's error object, a
// late-bound caller gets the details in EXCEPINFO.
TEST_F(Activation, ErrorsCarryDescriptionAndSource) {
  CComPtr<IWidget> w = Create();
  // The object must be asked and the error object fetched before another call can replace the
  // error that Fail left on this thread.
  EXPECT_EQ(static_cast<uint32_t>(w->Fail(CComBSTR(L"Widgets do fail."))), 0x80040200u);
  CComQIPtr<ISupportErrorInfo> support(w);
  ASSERT_TRUE(support);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IWidget), S_OK);
  // Error support is declared for the default interface only, so the second one answers S_FALSE.
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IWidgetInfo), S_FALSE);
  CComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  CComBSTR description, source;
  info->GetDescription(&description);
  info->GetSource(&source);
  EXPECT_EQ(description.view(), L"Widgets do fail.");
  EXPECT_EQ(source.view(), L"hvtest.Widget.1");
  GUID guid{};
  info->GetGUID(&guid);
  EXPECT_EQ(guid, IID_IWidget);

  CComQIPtr<IDispatch> d(w);
  CComVariant why(L"By name.");
  DISPPARAMS dp{&why, nullptr, 1, 0};
  EXCEPINFO ei{};
  // Invoke reports only that the method failed; the method's own code is in ei.scode.
  ASSERT_EQ(d->Invoke(5, IID_NULL, 0x409, DISPATCH_METHOD, &dp, nullptr, &ei, nullptr), DISP_E_EXCEPTION);
  EXPECT_EQ(static_cast<uint32_t>(ei.scode), 0x80040200u);
  EXPECT_STREQ(ei.bstrDescription, L"By name.");
  EXPECT_STREQ(ei.bstrSource, L"hvtest.Widget.1");
  // The strings in EXCEPINFO pass to the caller. SysFreeString accepts null, so a help file that
  // was not set needs no test.
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrSource);
  SysFreeString(ei.bstrHelpFile);
}

TEST_F(Activation, EnumeratesThroughNewEnumAndItem) {
  CComPtr<IWidget> w = Create();
  CComQIPtr<IDispatch> d(w);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  CComVariant result;
  // DISPID_NEWENUM is the standard member through which a collection hands out its enumerator.
  ASSERT_EQ(d->Invoke(DISPID_NEWENUM, IID_NULL, 0x409, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
  CComQIPtr<IEnumVARIANT> e(result.punkVal);
  ASSERT_TRUE(e);
  // These are raw VARIANTs with no destructor, so whatever Next stores must be cleared by hand
  // before the slot is reused.
  VARIANT got[2];
  ULONG fetched = 0;
  ASSERT_EQ(e->Next(2, got, &fetched), S_OK);
  EXPECT_STREQ(got[0].bstrVal, L"alpha");
  EXPECT_STREQ(got[1].bstrVal, L"beta");
  VariantClear(&got[0]);
  VariantClear(&got[1]);
  CComPtr<IEnumVARIANT> clone;
  // The copy is taken after alpha and beta were read, so it starts at gamma whatever the source
  // does later.
  ASSERT_EQ(e->Clone(&clone), S_OK);
  // Two items are requested but one is left, hence S_FALSE with a count of 1.
  EXPECT_EQ(e->Next(2, got, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  EXPECT_STREQ(got[0].bstrVal, L"gamma");
  VariantClear(&got[0]);
  e->Reset();
  // Skipping exactly three of three items still succeeds; only the read after that finds nothing.
  // A null count is allowed because one item is requested.
  EXPECT_EQ(e->Skip(3), S_OK);
  EXPECT_EQ(e->Next(1, got, nullptr), S_FALSE);
  e.Release();
  ASSERT_EQ(clone->Next(1, got, nullptr), S_OK);  // the clone outlives its source
  EXPECT_STREQ(got[0].bstrVal, L"gamma");
  VariantClear(&got[0]);

  // "Item" by name, property get, one VT_I4: what every collection enumerator does.
  LPOLESTR names[] = {const_cast<LPOLESTR>(L"Item")};
  // The start value 99 shows that the lookup really wrote DISPID_VALUE, which is 0.
  DISPID item = 99;
  ASSERT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0x400, &item), S_OK);
  EXPECT_EQ(item, DISPID_VALUE);
  // Indexes start at 1, so 2 selects beta and 4 lies past the last of the three items.
  CComVariant index(2);
  DISPPARAMS one{&index, nullptr, 1, 0};
  result.Clear();
  ASSERT_EQ(d->Invoke(item, IID_NULL, 0x400, DISPATCH_PROPERTYGET, &one, &result, nullptr, nullptr), S_OK);
  EXPECT_STREQ(result.bstrVal, L"beta");
  CComVariant past(4);
  DISPPARAMS bad{&past, nullptr, 1, 0};
  result.Clear();
  EXPECT_EQ(d->Invoke(item, IID_NULL, 0x400, DISPATCH_PROPERTYGET, &bad, &result, nullptr, nullptr),
            DISP_E_BADINDEX);
}

// An outer object that aggregates a widget and exposes its IWidget as its own.
class Outer : public IUnknown {
 public:
  HRESULT Init() {
    // An aggregated object can only be created through IID_IUnknown. The pointer received is the
    // inner object's own IUnknown, which does not forward to this one.
    return CoCreateInstance(CLSID_Widget, this, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&inner_));
  }
  ~Outer() {
    if (inner_) inner_->Release();
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    // The interface comes from the inner object, but its reference is counted here, so the
    // caller's Release arrives at this class.
    if (riid == IID_IWidget) return inner_->QueryInterface(riid, ppv);
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Does not delete at zero, because the test keeps the object on the stack.
  ULONG Release() override { return --refs; }
  IUnknown* inner_ = nullptr;
  ULONG refs = 1;
};

TEST_F(Activation, AggregatesIntoAnOuterObject) {
  Outer outer;
  ASSERT_EQ(outer.Init(), S_OK);
  // A raw pointer keeps each reference visible, so the exact counts below can be checked.
  IWidget* w = nullptr;
  ASSERT_EQ(outer.QueryInterface(IID_IWidget, reinterpret_cast<void**>(&w)), S_OK);
  EXPECT_EQ(outer.refs, 2u);  // the inner object's references count on the outer one
  IUnknown* identity = nullptr;
  // COM identity requires that IUnknown asked through w is the outer object and not the inner one.
  ASSERT_EQ(w->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
  identity->Release();
  LONG sum = 0;
  EXPECT_EQ(w->Add(1, 2, &sum), S_OK);
  EXPECT_EQ(sum, 3);
  w->Release();
  EXPECT_EQ(outer.refs, 1u);
  // Aggregation asks for IUnknown only.
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_Widget, &outer, CLSCTX_INPROC_SERVER, IID_IWidget, &p), CLASS_E_NOAGGREGATION);
}

// Objects and server locks hold the module, factory pointers do not. The inner scope releases the
// remaining pointers before the unused libraries are freed.
TEST_F(Activation, TheModuleUnloadsOnlyWhenNothingIsLeft) {
  {
    CComPtr<IWidget> w = Create();
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_Widget, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(CanUnloadNow(), S_FALSE);
    w.Release();
    EXPECT_EQ(CanUnloadNow(), S_OK);  // a class factory alone does not hold the module
    factory->LockServer(TRUE);
    EXPECT_EQ(CanUnloadNow(), S_FALSE);
    factory->LockServer(FALSE);
    EXPECT_EQ(CanUnloadNow(), S_OK);
  }
  CoFreeUnusedLibraries();
  // A null handle proves that the module has really left the process, not just that it agreed to.
  EXPECT_EQ(GetModuleHandleW(Wide(HV_TEST_SERVER).c_str()), nullptr);
  // It loads again when asked for.
  EXPECT_TRUE(Create());
}

TEST_F(Activation, AModuleWithoutTheClassAndUnregistration) {
  std::wstring other = L"CLSID\\{5a9e1d70-3b2c-4e8f-a1d6-7c0b9e2f4099}\\InprocServer32";
  // Points a second class id at the same module, which loads but does not implement it. The error
  // therefore comes from the module and not from a failed registry lookup.
  ASSERT_EQ(hv::RegWriteText(HKEY_CLASSES_ROOT, other, nullptr, Wide(HV_TEST_SERVER)), ERROR_SUCCESS);
  GUID missing = *hv::ParseGuid(L"{5a9e1d70-3b2c-4e8f-a1d6-7c0b9e2f4099}");
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(missing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CLASS_E_CLASSNOTAVAILABLE);
  // The class is registered as an in-process server only, so a request for a local server finds no
  // registration.
  EXPECT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);

  // The last part checks that the widget's own entries are gone while the class added by hand
  // survives.
  ASSERT_EQ(RunRegsvr("/u"), 0);
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(L"hvtest.Widget.1", &clsid), CO_E_CLASSSTRING);
  std::wstring text;
  EXPECT_EQ(hv::RegReadText(HKEY_CLASSES_ROOT, kClsidKey, nullptr, &text), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(hv::RegReadText(HKEY_CLASSES_ROOT, L"TypeLib\\{5a9e1d70-3b2c-4e8f-a1d6-7c0b9e2f40ff}", nullptr, &text),
            ERROR_FILE_NOT_FOUND);
  // NoRemove kept CLSID itself, with the other class in it.
  EXPECT_EQ(hv::RegReadText(HKEY_CLASSES_ROOT, other, nullptr, &text), ERROR_SUCCESS);
  EXPECT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
}

}  // namespace
