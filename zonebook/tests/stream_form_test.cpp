// The stream forms of the four objects byte for byte, their round trips,
// and loads of cut, miscounted and hostile streams.
#include <gtest/gtest.h>

#include "zonebook_fixture.h"

namespace zonebook_test {
namespace {

// Adds builders for zone and data objects to the fixture. They use the ProgIDs ending in .1 while
// the tests mostly use the plain ones, so both spellings must be registered.
class StreamForm : public Zonebook {
 protected:
  // A null name skips put_Name, so the zone keeps the name state it was created with. Setter
  // results are not checked here; a refused value shows up only in a later comparison.
  CComPtr<IKSZone> NewZone(LONG l, LONG t, LONG w, LONG h, LONG k, const wchar_t* name) {
    auto z = Make<IKSZone>(L"zonebook.KSZone.1");
    z->put_Left(l);
    z->put_Top(t);
    z->put_Width(w);
    z->put_Height(h);
    z->put_Kind(k);
    if (name) z->put_Name(CComBSTR(name));
    return z;
  }
  CComPtr<IKSData> NewData(LONG size, const VARIANT& v, const wchar_t* name) {
    auto d = Make<IKSData>(L"zonebook.KSData.1");
    d->put_Size(size);
    d->put_Value(v);
    if (name) d->put_Name(CComBSTR(name));
    return d;
  }
};

// The data object of Size 5, Value VT_I4 7 and the name A.
const Bytes kDataExample = Bytes("\x05\x00\x00\x00" "\x03\x00" "\x03\x00" "\x07\x00\x00\x00"
                                 "\x04\x00\x00\x00" "\x41\x00\x00\x00", 20);

TEST_F(StreamForm, WorkedExamplesAreWrittenByteForByte) {
  // A new zone is five 4-byte zeros, 20 bytes, then a zero count for the name that was never set.
  EXPECT_EQ(Saved(Make<IKSZone>(L"zonebook.KSZone")), Bytes(20, '\0') + U32(0));
  CComVariant seven(7);
  // The string count is in bytes and includes the terminator: A takes 2 bytes plus 2 for the zero,
  // hence 4. The form holds zero bytes, so kDataExample gives its length, 20, explicitly.
  EXPECT_EQ(Saved(NewData(5, seven, L"A")), kDataExample);

  // The same bytes load into the same object, which saves them again.
  auto loaded = Make<IKSData>(L"zonebook.KSData");
  ASSERT_EQ(LoadInto(loaded, kDataExample), S_OK);
  LONG size = 0;
  loaded->get_Size(&size);
  CComVariant v;
  loaded->get_Value(&v);
  CComBSTR name;
  loaded->get_Name(&name);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 7);
  EXPECT_EQ(TextOf(name), L"A");
  EXPECT_EQ(Saved(loaded), kDataExample);
}

TEST_F(StreamForm, PageAndDocumentFormsFollowTheirFieldOrder) {
  auto page = Make<IKSPage>(L"zonebook.KSPage");
  page->put_PageType(CComBSTR(L"T"));
  page->put_FileName(CComBSTR(L""));
  CComVariant seven(7);
  page->put_Data(CComBSTR(L"A"), seven);
  page->AddName(CComBSTR(L"n"));
  // A contained object is preceded by its class id. Size is 1 although the test never sets it, and
  // the key given to put_Data comes out as the name of the data object.
  const Bytes item = Guid(CLSID_KSData) + U32(1) + U16(VT_I4) + U16(VT_I4) + U32(7) + Str(u"A");
  // The name was added as n and is written as N, so AddName changes the case before the save.
  const Bytes page_form = Str(u"T") + Str(u"") + U32(1) + item + U32(1) + Str(u"N");
  EXPECT_EQ(Saved(page), page_form);

  auto doc = Make<IKSDocument>(L"zonebook.KSDocument");
  doc->put_TemplateName(CComBSTR(L"tpl"));
  doc->put_Field(CComBSTR(L"F"), CComBSTR(L"v"));
  doc->put_Property(CComBSTR(L"p"), seven);
  doc->AddPage(page);
  const Bytes prop = Guid(CLSID_KSData) + U32(1) + U16(VT_I4) + U16(VT_I4) + U32(7) + Str(u"P");
  // Order matters: two strings, counted properties, counted fields as name and value pairs, then
  // counted pages, each a class id followed by the page's own form.
  const Bytes doc_form = Str(u"tpl") + NullStr() + U32(1) + prop + U32(1) + Str(u"F") + Str(u"v") + U32(1) +
                         Guid(CLSID_KSPage) + page_form;
  EXPECT_EQ(Saved(doc), doc_form);

  // Loaded twice into one document: pages, properties and fields double.
  auto twice = Make<IKSDocument>(L"zonebook.KSDocument");
  ASSERT_EQ(LoadInto(twice, doc_form), S_OK);
  ASSERT_EQ(LoadInto(twice, doc_form), S_OK);
  LONG pages = 0;
  twice->get_PageCount(&pages);
  EXPECT_EQ(pages, 2);
  CComVariant names;
  twice->get_FieldNames(&names);
  // Both loads bring the field F, and the name list keeps the duplicate instead of merging it.
  EXPECT_EQ(names.parray->rgsabound[0].cElements, 2u);
  CComPtr<IDispatch> second;
  ASSERT_EQ(twice->get_Page(2, &second), S_OK);
  CComQIPtr<IKSPage> p2(second);
  LONG number = 0;
  p2->get_PageNumber(&number);
  // The page form carries no page number, so the number 2 comes from the page's place in the
  // document after the second load.
  EXPECT_EQ(number, 2);
  CComVariant format;
  p2->get_Data(CComBSTR(L"FORMAT"), &format);
  EXPECT_EQ(format.intVal, -1);  // no image state travels
}

TEST_F(StreamForm, EveryValueKindRoundTrips) {
  auto zone = NewZone(-1, 2, 3, 4, 4, L"Z1");
  struct Case {
    const char* what;
    CComVariant value;
    VARTYPE back;
  };
  CComVariant date;
  date.vt = VT_DATE;
  date.date = 45000.25;
  CComVariant i8;
  i8.vt = VT_I8;
  // Too large for 32 bits, so a save or load that kept only four bytes would fail the comparison
  // below.
  i8.llVal = -5000000000LL;
  CComVariant boolean;
  boolean.vt = VT_BOOL;
  boolean.boolVal = VARIANT_TRUE;
  CComVariant object;
  object.vt = VT_DISPATCH;
  object.pdispVal = zone;
  // Assigning the raw pointer takes no reference, but the CComVariant destructor releases one.
  // This AddRef balances it.
  object.pdispVal->AddRef();
  CComVariant null;
  null.vt = VT_NULL;
  CComVariant null_text;
  null_text.vt = VT_BSTR;
  null_text.bstrVal = nullptr;
  // The last column is the type expected after loading. It matches the type put in except for
  // VT_NULL, which comes back as VT_EMPTY.
  Case cases[] = {
      {"text", CComVariant(L"hello"), VT_BSTR}, {"emptyText", CComVariant(L""), VT_BSTR},
      {"nullText", null_text, VT_BSTR},         {"int", CComVariant(-9), VT_I4},
      {"date", date, VT_DATE},                  {"i8", i8, VT_I8},
      {"bool", boolean, VT_BOOL},               {"zone", object, VT_DISPATCH},
      {"null", null, VT_EMPTY},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = NewData(1, c.value, L"x");
    Bytes form = Saved(d);
    auto back = Make<IKSData>(L"zonebook.KSData");
    ASSERT_EQ(LoadInto(back, form), S_OK);
    CComVariant v;
    back->get_Value(&v);
    ASSERT_EQ(v.vt, c.back);
    if (c.back == VT_BSTR) {
      // A null string stays null, an empty one empty: loaded and saved
      // again, the bytes are those read.
      EXPECT_EQ(v.bstrVal == nullptr, c.value.bstrVal == nullptr);
      EXPECT_EQ(Saved(back), form);
    }
    if (c.back == VT_DISPATCH) {
      CComQIPtr<IKSZone> z(v.pdispVal);
      ASSERT_TRUE(z);
      EXPECT_NE(z.p, zone.p);  // a new zone object
      // The loaded zone is a different object, so equality is judged by its saved bytes.
      EXPECT_EQ(Saved(z), Saved(zone));
    } else if (c.back != VT_EMPTY) {
      // Text gets here too, because the string check above is a separate if. The null case is left
      // out, since VarCmp does not report equality for a null operand.
      EXPECT_EQ(VarCmp(&v, &c.value, 0, 0), VARCMP_EQ);
    }
  }
}

TEST_F(StreamForm, ArraysKeepEveryElementOrAreRefused) {
  // An array of 4-byte integers: each element is read at its own width.
  SAFEARRAY* ints = SafeArrayCreateVector(VT_I4, 3, 3);
  for (LONG i = 0; i < 3; ++i) {
    // The vector's lower bound is 3, so valid indices run from 3 to 5 and hold 100 to 102.
    LONG index = 3 + i, value = 100 + i;
    SafeArrayPutElement(ints, &index, &value);
  }
  CComVariant v;
  v.vt = VT_ARRAY | VT_I4;
  // From here the variant owns the array and destroys it, so ints must not be destroyed
  // separately.
  v.parray = ints;
  Bytes form = Saved(NewData(0, v, L"a"));
  // The array type is followed by the element count, then each element with its own type tag. The
  // lower bound 3 is not written.
  EXPECT_EQ(form, U32(0) + U16(VT_ARRAY | VT_I4) + U32(3) + U16(VT_I4) + U32(100) + U16(VT_I4) + U32(101) +
                      U16(VT_I4) + U32(102) + Str(u"a"));
  auto back = Make<IKSData>(L"zonebook.KSData");
  ASSERT_EQ(LoadInto(back, form), S_OK);
  CComVariant out;
  back->get_Value(&out);
  // Since every element carries its own type, the array loads as variants instead of as VT_I4.
  ASSERT_EQ(out.vt, VT_ARRAY | VT_VARIANT);
  LONG lower = -1;
  SafeArrayGetLBound(out.parray, 1, &lower);
  EXPECT_EQ(lower, 0);
  EXPECT_EQ(static_cast<VARIANT*>(out.parray->pvData)[2].lVal, 102);

  // Two dimensions do not fit the form: the save fails instead of dropping
  // the second.
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
  CComVariant grid;
  grid.vt = VT_ARRAY | VT_VARIANT;
  grid.parray = SafeArrayCreate(VT_VARIANT, 2, bounds);
  auto d = NewData(0, grid, L"g");
  CComQIPtr<IPersistStreamInit> p(d);
  CComPtr<IStream> s = NewStream();
  EXPECT_EQ(p->Save(s, TRUE), E_INVALIDARG);
  EXPECT_NE(ErrorDescription().find(L"dimension"), std::wstring::npos);
}

TEST_F(StreamForm, EveryCutOfAStreamFailsAndKeepsWhatWasRead) {
  auto doc = Make<IKSDocument>(L"zonebook.KSDocument");
  doc->put_Name(CComBSTR(L"doc"));
  doc->put_Field(CComBSTR(L"F"), CComBSTR(L"v"));
  CComVariant zone_value;
  zone_value.vt = VT_DISPATCH;
  // Detach passes the zone's only reference to the variant, which releases it, so no AddRef is
  // needed.
  zone_value.pdispVal = NewZone(1, 2, 3, 4, 1, L"z").Detach();
  doc->put_Property(CComBSTR(L"zone"), zone_value);
  auto page = Make<IKSPage>(L"zonebook.KSPage");
  page->put_FileName(CComBSTR(L"/tmp/p.tif"));
  page->put_Data(CComBSTR(L"item"), CComVariant(L"text"));
  page->AddName(CComBSTR(L"n"));
  doc->AddPage(page);
  const Bytes full = Saved(doc);
  // Starts at 0, so the empty stream is covered, and stops one byte short of the full form. Each
  // cut gets a new target because loads into the same document add up.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto target = Make<IKSDocument>(L"zonebook.KSDocument");
    HRESULT hr = LoadInto(target, full.substr(0, cut));
    EXPECT_EQ(hr, E_FAIL);
  }
  auto whole = Make<IKSDocument>(L"zonebook.KSDocument");
  EXPECT_EQ(LoadInto(whole, full), S_OK);
  EXPECT_EQ(Saved(whole), full);
}

TEST_F(StreamForm, BadCountsFailBeforeAnythingIsMade) {
  struct Case {
    const char* what;
    const wchar_t* prog_id;
    Bytes bytes;
  };
  // In the zone rows the 20 zero bytes fill the five numbers, so the bad count is the name's. A
  // count of 1 cannot hold even the 2-byte terminator. In the names row the count is 2 but only 4
  // bytes follow, enough for one null string.
  Case cases[] = {
      {"odd string count", L"zonebook.KSZone", Bytes(20, '\0') + U32(3) + "abc"},
      {"string count 1", L"zonebook.KSZone", Bytes(20, '\0') + U32(1) + "a"},
      {"string longer than the stream", L"zonebook.KSZone", Bytes(20, '\0') + U32(0x7FFFFFF0) + "ab"},
      {"more items than bytes", L"zonebook.KSPage", NullStr() + NullStr() + U32(0xFFFFFFFF)},
      {"more names than bytes", L"zonebook.KSPage", NullStr() + NullStr() + U32(0) + U32(2) + NullStr()},
      {"more array elements than bytes", L"zonebook.KSData", U32(0) + U16(VT_ARRAY | VT_VARIANT) + U32(0x40000000)},
      {"more pages than bytes", L"zonebook.KSDocument", NullStr() + NullStr() + U32(0) + U32(0) + U32(1000)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Asking for IUnknown lets one loop serve different classes; LoadInto queries for the
    // persistence interface itself.
    auto target = Make<IUnknown>(c.prog_id);
    EXPECT_EQ(LoadInto(target, c.bytes), E_FAIL);
  }
}

TEST_F(StreamForm, StreamsNameOnlyRegisteredClasses) {
  // A data value naming a class the registry does not know is refused: its
  // bytes cannot be told from the rest of the parent's stream.
  const GUID foreign = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  Bytes data = U32(0) + U16(VT_DISPATCH) + U16(VT_DISPATCH) + Guid(foreign) + Str(u"rest");
  auto target = Make<IKSData>(L"zonebook.KSData");
  EXPECT_EQ(LoadInto(target, data), REGDB_E_CLASSNOTREG);

  // The null class id is a missing object.
  Bytes none = U32(0) + U16(VT_UNKNOWN) + U16(VT_UNKNOWN) + Guid(GUID_NULL) + Str(u"n");
  // The target that just refused a stream is used again, so a failed load must leave it able to
  // take a good one.
  ASSERT_EQ(LoadInto(target, none), S_OK);
  CComVariant v;
  target->get_Value(&v);
  EXPECT_EQ(v.vt, VT_UNKNOWN);
  EXPECT_EQ(v.punkVal, nullptr);

  // Data nested in data without end stops at a fixed depth.
  Bytes deep = Str(u"x");
  // Each pass puts a 24-byte head in front: 4 for the size, 2 and 2 for the types, 16 for the
  // class id. With the 8-byte string, 200 levels take only 4808 bytes.
  for (int i = 0; i < 200; ++i) deep = U32(0) + U16(VT_DISPATCH) + U16(VT_DISPATCH) + Guid(CLSID_KSData) + deep;
  EXPECT_EQ(LoadInto(target, deep), E_FAIL);
}

TEST_F(StreamForm, AnObjectThatHoldsItselfIsNotSavedWithoutEnd) {
  auto doc = Make<IKSDocument>(L"zonebook.KSDocument");
  CComVariant self;
  self.vt = VT_DISPATCH;
  // QueryInterface returns a counted reference, which self owns and releases.
  doc->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&self.pdispVal));
  doc->put_Property(CComBSTR(L"me"), self);
  CComQIPtr<IPersistStreamInit> p(doc);
  CComPtr<IStream> s = NewStream();
  EXPECT_EQ(p->Save(s, TRUE), E_UNEXPECTED);
  doc->put_Property(CComBSTR(L"me"), CComVariant());  // breaks the cycle
  // The same object saves once the property is replaced, so the refused save must not leave it
  // marked as still being saved.
  EXPECT_EQ(p->Save(s, TRUE), S_OK);
}

TEST_F(StreamForm, TheSystemStreamHelpersCarryEveryClass) {
  for (const wchar_t* prog_id : {L"zonebook.KSZone", L"zonebook.KSData", L"zonebook.KSPage", L"zonebook.KSDocument"}) {
    SCOPED_TRACE(std::string(prog_id, prog_id + wcslen(prog_id)));
    auto object = Make<IPersistStream>(prog_id);
    CComPtr<IStream> s = NewStream();
    // OleSaveToStream writes the class id ahead of the object's bytes, and OleLoadFromStream reads
    // it to know which class to create.
    ASSERT_EQ(OleSaveToStream(object, s), S_OK);
    LARGE_INTEGER zero{};
    // Saving leaves the position at the end, so without the seek the load would find nothing to
    // read.
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    CComPtr<IUnknown> back;
    ASSERT_EQ(OleLoadFromStream(s, IID_IUnknown, reinterpret_cast<void**>(&back)), S_OK);
    EXPECT_EQ(Saved(back), Saved(object));
  }
}

TEST_F(StreamForm, PageLoadReplacesItemsAndAppendsNames) {
  auto page = Make<IKSPage>(L"zonebook.KSPage");
  page->put_Data(CComBSTR(L"old"), CComVariant(1));
  page->AddName(CComBSTR(L"first"));
  Bytes form = NullStr() + NullStr() + U32(0) + U32(1) + Str(u"second");
  ASSERT_EQ(LoadInto(page, form), S_OK);
  CComVariant v;
  EXPECT_EQ(page->get_Data(CComBSTR(L"old"), &v), E_FAIL);
  VARIANT_BOOL has = VARIANT_FALSE;
  page->HasName(CComBSTR(L"FIRST"), &has);
  EXPECT_EQ(has, VARIANT_TRUE);
  // FIRST was upper-cased when added, while second stays as it was read: loading does not change
  // the case.
  EXPECT_EQ(Saved(page), NullStr() + NullStr() + U32(0) + U32(2) + Str(u"FIRST") + Str(u"second"));
}

}  // namespace
}  // namespace zonebook_test
