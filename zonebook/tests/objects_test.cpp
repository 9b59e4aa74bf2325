// The objects through their interfaces: registration and the frame every
// object shares, zones and data, pages and documents.
#include <gtest/gtest.h>

#include <thread>

#include "hvguid.h"
#include "hvtesting/module_tls.h"
#include "oaidl_typeinfo.h"
#include "objidl_marshal.h"
#include "object_safety.h"
#include "winreg.h"
#include "zonebook_fixture.h"

namespace zonebook_test {
namespace {

// The tests create objects through the fixture's Make or by class id and then use their COM
// interfaces, checking HRESULTs and out values. Out variables often start with a non-default
// value, so that a call which forgot to write them would be noticed.
class Objects : public Zonebook {};

TEST_F(Objects, EveryClassIsMadeByBothProgIDsAndAnswersTheFrameInterfaces) {
  struct Case {
    const wchar_t* prog_id;
    const CLSID* clsid;
    const IID* iid;
  };
  Case cases[] = {{L"zonebook.KSDocument", &CLSID_KSDocument, &IID_IKSDocument},
                  {L"zonebook.KSPage", &CLSID_KSPage, &IID_IKSPage},
                  {L"zonebook.KSZone", &CLSID_KSZone, &IID_IKSZone},
                  {L"zonebook.KSData", &CLSID_KSData, &IID_IKSData}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prog_id, c.prog_id + wcslen(c.prog_id)));
    // The versionless ProgID and the one ending in ".1" must both resolve to the same class id, so
    // callers may use either.
    for (std::wstring id : {std::wstring(c.prog_id), std::wstring(c.prog_id) + L".1"}) {
      CLSID clsid{};
      ASSERT_EQ(CLSIDFromProgID(id.c_str(), &clsid), S_OK);
      EXPECT_EQ(clsid, *c.clsid);
    }
    auto object = Make<IUnknown>(c.prog_id);
    // The same list runs for all four classes: the class's own interface from the table, then the
    // shared ones. A failed query prints the IID, since the loop would not otherwise show which
    // one was refused.
    for (const IID* iid : {c.iid, &IID_IDispatch, &IID_IPersistStreamInit, &IID_IPersistStream, &IID_IPersist,
                           &IID_ISupportErrorInfo, &IID_IMarshal}) {
      CComPtr<IUnknown> p;
      EXPECT_EQ(object->QueryInterface(*iid, reinterpret_cast<void**>(&p)), S_OK) << hv::FormatGuid(*iid).c_str();
    }
    CComQIPtr<ISupportErrorInfo> sei(object);
    // Error information is promised for the object's own interface. IDispatch is answered by the
    // object too, but gets S_FALSE here.
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(*c.iid), S_OK);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    CComQIPtr<IPersistStreamInit> persist(object);
    CLSID clsid{};
    persist->GetClassID(&clsid);
    EXPECT_EQ(clsid, *c.clsid);
    // A new object is clean until InitNew marks it dirty, so the order of these two checks
    // matters.
    EXPECT_EQ(persist->IsDirty(), S_FALSE);
    persist->InitNew();
    EXPECT_EQ(persist->IsDirty(), S_OK);
  }
  HKEY key = nullptr;
  std::wstring sub = L"CLSID\\" + hv::FormatGuid(CLSID_KSPage) + L"\\InprocServer32";
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, sub.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  // The buffer starts zeroed, so if the query fails the comparison below sees an empty string and
  // fails as well.
  wchar_t model[32] = {};
  DWORD size = sizeof model;
  RegQueryValueExW(key, L"ThreadingModel", nullptr, nullptr, reinterpret_cast<BYTE*>(model), &size);
  RegCloseKey(key);
  EXPECT_STREQ(model, L"Apartment");
  CComPtr<ITypeLib> lib;
  EXPECT_EQ(LoadRegTypeLib(LIBID_ZONEBOOKLib, 1, 0, 0x409, &lib), S_OK);
  CComPtr<ITypeLib> interfaces;
  EXPECT_EQ(LoadRegTypeLib(LIBID_KSINTERFACESLib, 1, 0, 0, &interfaces), S_OK);
}

// Asks the library's own export whether it may be unloaded, before, during and after the life of
// one object. The inner braces matter: the smart pointer gives up its reference there, and the
// last check needs the object gone.
TEST_F(Objects, TheModuleStaysWhileAnObjectLives) {
  auto can_unload = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module_, "DllCanUnloadNow"));
  EXPECT_EQ(can_unload(), S_OK);
  {
    auto data = Make<IKSData>(L"zonebook.KSData");
    EXPECT_EQ(can_unload(), S_FALSE);
  }
  EXPECT_EQ(can_unload(), S_OK);
}

TEST_F(Objects, SafetyOptionsNeverClaimUntrustedCallers) {
  auto page = Make<IUnknown>(L"zonebook.KSPage");
  IObjectSafety* safety = nullptr;
  ASSERT_EQ(page->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety)), S_OK);
  // 9 is neither expected answer, so the checks prove that both values are written. A refused
  // interface also gets its supported options cleared to 0.
  DWORD supported = 9, enabled = 9;
  EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IKSPage, &supported, &enabled), S_OK);
  EXPECT_EQ(supported, 2u);  // untrusted data only
  EXPECT_EQ(enabled, 0u);
  EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IKSZone, &supported, &enabled), E_NOINTERFACE);
  EXPECT_EQ(supported, 0u);
  struct Case {
    DWORD mask, options;
    HRESULT result;
    DWORD enabled_after;
  };
  // The rows run in order on one object, and each starts from the options the row before left. Bit
  // 4 is unsupported and bit 1 may not be switched on, so the first two fail and leave 0. Mask 3
  // with options 2 is accepted because bit 1 is only being cleared. Mask 1 with 0 does not touch
  // bit 2, so 2 stays, and mask 2 with 0 clears it.
  Case cases[] = {{4, 4, E_FAIL, 0}, {3, 1, E_FAIL, 0}, {3, 2, S_OK, 2}, {1, 0, S_OK, 2}, {2, 0, S_OK, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IKSPage, c.mask, c.options), c.result) << c.mask << "/" << c.options;
    safety->GetInterfaceSafetyOptions(IID_IKSPage, &supported, &enabled);
    EXPECT_EQ(enabled, c.enabled_after);
  }
  EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IKSZone, 2, 2), E_NOINTERFACE);
  safety->Release();
}

// Marshals a page into a stream, unmarshals it on a second thread and expects the very same
// pointer, not a proxy. Both threads then change the reference count at once, so a count that is
// not atomic would show up as a wrong final value.
TEST_F(Objects, AnotherThreadGetsTheObjectItselfAndCountsStayExact) {
  auto page = Make<IKSPage>(L"zonebook.KSPage");
  CComQIPtr<IMarshal> marshal(page);
  ASSERT_TRUE(marshal);
  CComPtr<IStream> stream = NewStream();
  ASSERT_EQ(marshal->MarshalInterface(stream, IID_IKSPage, page.p, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL), S_OK);
  LARGE_INTEGER zero{};
  // Marshalling leaves the position behind the written data, so the stream is rewound before the
  // other thread reads from it.
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  // A raw pointer, because the reference taken on the other thread outlives that thread and is
  // released by hand after the join.
  IKSPage* there = nullptr;
  std::thread t([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    CComPtr<IUnknown> ftm;
    CoCreateFreeThreadedMarshaler(nullptr, &ftm);
    CComQIPtr<IMarshal> m(ftm);
    m->UnmarshalInterface(stream, IID_IKSPage, reinterpret_cast<void**>(&there));
    for (int i = 0; i < 10000; ++i) {
      there->AddRef();
      there->Release();
    }
    CoUninitialize();
  });
  for (int i = 0; i < 10000; ++i) {
    page->AddRef();
    page->Release();
  }
  t.join();
  EXPECT_EQ(there, page.p);
  there->Release();
  marshal.Release();
  // The unmarshalled pointer and the IMarshal reference are gone, which leaves the one held by
  // `page`. AddRef makes it 2 and Release must report 1.
  page->AddRef();
  EXPECT_EQ(page->Release(), 1u);
}

TEST_F(Objects, AnAggregatedPageAnswersThroughItsOuterObject) {
  // A minimal controlling object: it answers IUnknown itself and forwards other interfaces to the
  // page. It lives on the stack, so its count is plain bookkeeping and reaching zero deletes
  // nothing.
  struct Outer : IUnknown {
    HRESULT QueryInterface(REFIID iid, void** ppv) override {
      if (iid == IID_IUnknown) {
        *ppv = this;
        AddRef();
        return S_OK;
      }
      return inner->QueryInterface(iid, ppv);
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    IUnknown* inner = nullptr;
    ULONG refs = 1;
  } outer;
  // COM lets an aggregated object be created only with IID_IUnknown. The pointer returned is the
  // page's own inner IUnknown, which does not delegate to the outer object.
  ASSERT_EQ(CoCreateInstance(CLSID_KSPage, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&outer.inner)),
            S_OK);
  CComPtr<IKSPage> page;
  ASSERT_EQ(outer.QueryInterface(IID_IKSPage, reinterpret_cast<void**>(&page)), S_OK);
  CComPtr<IUnknown> identity;
  page->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
  // Asking the page for IUnknown must lead back to the outer object, or the two would look like
  // different objects to a caller comparing identities.
  EXPECT_EQ(identity.p, static_cast<IUnknown*>(&outer));
  identity.Release();
  page.Release();
  // The inner reference owns the page, so it goes last, after the interface pointers obtained from
  // the page have been released.
  outer.inner->Release();
}

TEST_F(Objects, ZonesAndDataKeepWhatTheyAreGiven) {
  auto zone = Make<IKSZone>(L"zonebook.KSZone.1");
  LONG v = 7;
  zone->get_Left(&v);
  EXPECT_EQ(v, 0);
  // Gives `name` a non-null start value, so the check proves that get_Name writes null for a name
  // never set. The string is freed first because the getter overwrites the pointer.
  BSTR name = SysAllocString(L"x");
  SysFreeString(name);
  zone->get_Name(&name);
  EXPECT_EQ(name, nullptr);
  zone->put_Width(-40);
  zone->get_Width(&v);
  EXPECT_EQ(v, -40);
  EXPECT_EQ(zone->get_Height(nullptr), E_POINTER);

  // By name through IDispatch, as script callers reach it.
  CComQIPtr<IDispatch> late(zone);
  LPOLESTR member = const_cast<LPOLESTR>(L"Kind");
  DISPID id = 0;
  ASSERT_EQ(late->GetIDsOfNames(IID_NULL, &member, 1, 0, &id), S_OK);
  VARIANT arg;
  arg.vt = VT_I4;
  arg.lVal = 4;
  // A property put through Invoke has to pass its new value as an argument named
  // DISPID_PROPERTYPUT, hence one argument and one named argument in `params`.
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS params{&arg, &put, 1, 1};
  ASSERT_EQ(late->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr), S_OK);
  zone->get_Kind(&v);
  EXPECT_EQ(v, 4);

  auto data = Make<IKSData>(L"zonebook.KSData.1");
  CComVariant value;
  data->get_Value(&value);
  EXPECT_EQ(value.vt, VT_EMPTY);
  CComVariant object(static_cast<IDispatch*>(late.p));
  data->put_Value(object);
  object.Clear();
  // AddRef followed by Release is used to read the current count, which now includes the reference
  // held by `data`.
  zone.p->AddRef();
  ULONG held = zone.p->Release();
  {
    // The value read out carries its own reference to the zone, and the end of this block drops
    // it. The count must then equal `held`, which shows that get_Value neither leaks a reference
    // nor gives away the stored one.
    CComVariant out;
    data->get_Value(&out);
  }
  zone.p->AddRef();
  EXPECT_EQ(zone.p->Release(), held);

  // A by-reference value is copied as the value it refers to.
  LONG referenced = 42;
  VARIANT byref;
  byref.vt = VT_BYREF | VT_I4;
  byref.plVal = &referenced;
  data->put_Value(byref);
  // Changing the variable after the put shows that the data kept 42 and no pointer to the caller's
  // variable.
  referenced = 0;
  CComVariant out;
  data->get_Value(&out);
  EXPECT_EQ(out.vt, VT_I4);
  EXPECT_EQ(out.lVal, 42);
}

// One put_Data/get_Data pair reaches both built-in parameters and free items. The checks pin down
// how the spelling of the name and the type of the value decide which of the two is meant.
TEST_F(Objects, PageDataNamesOperationsAndParameters) {
  auto page = Make<IKSPage>(L"zonebook.KSPage");
  auto put = [&](const wchar_t* name, const VARIANT& v) { return page->put_Data(CComBSTR(name), v); };
  auto get = [&](const wchar_t* name, CComVariant* v) { return page->get_Data(CComBSTR(name), v); };
  CComVariant v;
  ASSERT_EQ(get(L"FORMAT", &v), S_OK);
  EXPECT_EQ(v.vt, VT_INT);
  EXPECT_EQ(v.intVal, -1);
  v.Clear();
  get(L"ALIGNMENTSET", &v);
  EXPECT_EQ(v.boolVal, VARIANT_FALSE);

  // Names differing in case are separate items when put, while a read ignores case and returns the
  // first match, here "a".
  put(L"Text", CComVariant(L"a"));
  put(L"TEXT", CComVariant(L"b"));
  v.Clear();
  ASSERT_EQ(get(L"text", &v), S_OK);
  EXPECT_STREQ(v.bstrVal, L"a");

  // The explicit VT_INT matters, since a plain CComVariant(5) is VT_I4. Putting accepts the
  // parameter name in lower case, but reading needs it in capitals: "xshift" fails and "XSHIFT"
  // gives 5. Setting the shift also turns ALIGNMENTSET on.
  CComVariant five(5, VT_INT);
  EXPECT_EQ(put(L"xshift", five), S_OK);
  v.Clear();
  EXPECT_EQ(get(L"xshift", &v), E_FAIL);
  v.Clear();
  get(L"XSHIFT", &v);
  EXPECT_EQ(v.intVal, 5);
  v.Clear();
  get(L"ALIGNMENTSET", &v);
  EXPECT_EQ(v.boolVal, VARIANT_TRUE);

  auto fresh = Make<IKSPage>(L"zonebook.KSPage");
  fresh->put_Data(CComBSTR(L"XSHIFT"), CComVariant(5));  // VT_I4: an item
  v.Clear();
  fresh->get_Data(CComBSTR(L"XSHIFT"), &v);
  // The parameter wins over an item of the same name when read, so the VT_I4 value stays hidden
  // and the untouched 0 comes back.
  EXPECT_EQ(v.intVal, 0);

  VARIANT r8;
  VariantInit(&r8);
  r8.vt = VT_R8;
  r8.dblVal = 90.0;
  put(L"ROTATE", r8);
  v.Clear();
  get(L"ROTATE", &v);
  EXPECT_EQ(v.vt, VT_DECIMAL);
  EXPECT_EQ(v.dblVal, 0.0);
  // Only the type tag changes and the bytes of 90.0 stay. As VT_R8 the value left the parameter at
  // 0; tagged VT_DECIMAL it is taken, and the same bytes are read back through dblVal.
  r8.vt = VT_DECIMAL;
  put(L"ROTATE", r8);
  v.Clear();
  get(L"ROTATE", &v);
  EXPECT_EQ(v.vt, VT_DECIMAL);
  EXPECT_EQ(v.dblVal, 90.0);

  // The exact name with VT_EMPTY removes an item; a new name adds an empty one.
  put(L"Text", CComVariant());
  v.Clear();
  get(L"text", &v);
  // With "Text" removed, the case-blind read now finds the remaining "TEXT" item.
  EXPECT_STREQ(v.bstrVal, L"b");
  put(L"empty", CComVariant());
  // A non-empty start value, so VT_EMPTY afterwards proves that the stored empty item was copied
  // out.
  v = 3;
  EXPECT_EQ(get(L"EMPTY", &v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);

  page->AddName(CComBSTR(L"ABC"));
  VARIANT_BOOL has = VARIANT_FALSE;
  page->HasName(CComBSTR(L"abc"), &has);
  EXPECT_EQ(has, VARIANT_TRUE);
  page->HasName(CComBSTR(L"abd"), &has);
  EXPECT_EQ(has, VARIANT_FALSE);
  EXPECT_EQ(page->get_Data(nullptr, &v), E_POINTER);
  EXPECT_EQ(page->get_FileName(nullptr), E_POINTER);
}

TEST_F(Objects, DocumentsHoldPagesPropertiesAndFields) {
  auto doc = Make<IKSDocument>(L"zonebook.KSDocument");
  CComPtr<IKSPage> pages[3];
  for (auto& p : pages) {
    p = Make<IKSPage>(L"zonebook.KSPage");
    ASSERT_EQ(doc->AddPage(p), S_OK);
  }
  LONG number = 0;
  pages[2]->get_PageNumber(&number);
  EXPECT_EQ(number, 3);
  CComPtr<IDispatch> owner;
  pages[0]->get_Document(&owner);
  EXPECT_TRUE(owner.IsEqualObject(doc));
  // This reference must go now: while it is held, the doc.Release() near the end would not be the
  // last one and the document would live on.
  owner.Release();

  // Spells the current page order as letters, A for pages[0] to C for pages[2], by comparing
  // object identity at positions 1 to 3.
  auto order = [&] {
    std::string s;
    for (LONG i = 1; i <= 3; ++i) {
      CComPtr<IDispatch> p;
      doc->get_Page(i, &p);
      for (int k = 0; k < 3; ++k)
        if (p.IsEqualObject(pages[k])) s += char('A' + k);
    }
    return s;
  };
  // The page is taken out and inserted at the target position: moving 1 to 3 turns ABC into BCA,
  // and moving 3 to 1 restores it.
  doc->MovePage(1, 3);
  EXPECT_EQ(order(), "BCA");
  doc->MovePage(3, 1);
  EXPECT_EQ(order(), "ABC");

  CComPtr<IDispatch> none;
  EXPECT_EQ(doc->get_Page(0, &none), static_cast<HRESULT>(0x80040067));
  EXPECT_EQ(ErrorDescription(), L"0 is an invalid page number.");
  // The number is printed as unsigned, so -1 appears as 4294967295.
  EXPECT_EQ(doc->RemovePage(-1), static_cast<HRESULT>(0x80040067));
  EXPECT_EQ(ErrorDescription(), L"4294967295 is an invalid page number.");
  // The target 4 lies beyond the three pages, and the message carries the first argument, 1.
  EXPECT_EQ(doc->MovePage(1, 4), static_cast<HRESULT>(0x80040067));
  EXPECT_EQ(ErrorDescription(), L"1 is an invalid page number.");

  ASSERT_EQ(doc->RemovePage(2), S_OK);
  pages[1]->get_PageNumber(&number);
  // A removed page reads number 0, the same as one whose document has ended.
  EXPECT_EQ(number, 0);

  doc->put_Property(CComBSTR(L"colour"), CComVariant(L"red"));
  CComVariant v;
  ASSERT_EQ(doc->get_Property(CComBSTR(L"COLOUR"), &v), S_OK);
  EXPECT_STREQ(v.bstrVal, L"red");
  // An empty value removes the property, again matching the name without regard to case.
  doc->put_Property(CComBSTR(L"Colour"), CComVariant());
  EXPECT_EQ(doc->get_Property(CComBSTR(L"colour"), &v), static_cast<HRESULT>(0x80092004));

  doc->put_Field(CComBSTR(L"Author"), CComBSTR(L"Ann"));
  // The second put finds the field despite the different case and replaces its value. The first
  // spelling stays, so one name, "Author", is listed.
  doc->put_Field(CComBSTR(L"AUTHOR"), CComBSTR(L"Bo"));
  CComBSTR field;
  ASSERT_EQ(doc->get_Field(CComBSTR(L"author"), &field), S_OK);
  EXPECT_STREQ(field, L"Bo");
  CComVariant names;
  doc->get_FieldNames(&names);
  ASSERT_EQ(names.vt, VT_ARRAY | VT_VARIANT);
  ASSERT_EQ(names.parray->rgsabound[0].cElements, 1u);
  EXPECT_STREQ(static_cast<VARIANT*>(names.parray->pvData)[0].bstrVal, L"Author");
  EXPECT_EQ(doc->get_Field(CComBSTR(L"Title"), &field), static_cast<HRESULT>(0x80040066));
  EXPECT_EQ(ErrorDescription(), L"The field name \"Title\" could not be found.");
  doc->put_TemplateName(CComBSTR(L""));
  names.Clear();
  doc->get_FieldNames(&names);
  // With no fields left, the getter still returns an array, one of zero elements.
  EXPECT_EQ(names.parray->rgsabound[0].cElements, 0u);

  // The page does not keep its document alive, and the document's end
  // clears the pages' back-references.
  IKSPage* first = pages[0];
  doc.Release();
  first->get_PageNumber(&number);
  EXPECT_EQ(number, 0);
  first->get_Document(&owner);
  EXPECT_EQ(owner.p, nullptr);
}

// The modules the program started with, before any test loaded the library.
const std::vector<hv::test::LoadedModule> kAtStart = hv::test::LoadedModules();

// The library brings the imaging library, the raster engine and the codec
// libraries.  None may keep its thread-locals in blocks from malloc (GCC's
// LeakSanitizer crashes on those at exit): ours are built for the static
// TLS block, and AddressSanitizer builds link the system ones (libjpeg)
// into every program ahead.
TEST_F(Zonebook, BringsNoThreadLocalsFromMalloc) {
#ifndef __SANITIZE_ADDRESS__
  // The skip returns from the test, so the comparison below runs only in AddressSanitizer builds.
  GTEST_SKIP() << "only AddressSanitizer builds link the codec libraries into the program";
#endif
  // Comparing with an empty list, instead of testing for emptiness, makes a failure print the
  // modules found.
  EXPECT_EQ(hv::test::DynamicTlsModulesSince(kAtStart), std::vector<std::string>{});
}

}  // namespace
}  // namespace zonebook_test
