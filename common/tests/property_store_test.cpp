// The process property store: names, accepted values, and its stream form
// read back and read from cut or hostile bytes.
#include <gtest/gtest.h>

#include "hvcommon/ks_exception.h"
#include "hvcommon/memory_stream.h"
#include "hvcommon/process_property_store.h"
#include "objbase.h"

namespace {

CComPtr<IStream> StreamOf(const std::string& bytes) { return hv::common::MemoryStream(bytes); }
std::string BytesOf(IStream* s) { return hv::common::StreamBytes(s); }

// Each cast keeps the low byte of the shifted value, which gives little-endian order: U32(0x700)
// is 00 07 00 00.
std::string U32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string U16(uint16_t v) { return std::string{char(v), char(v >> 8)}; }
// The count is in bytes and includes the terminator. Name(u"A") is the count 1 * 2 + 2 = 4, then
// 41 00 and 00 00.
std::string Name(const std::u16string& s) {
  std::string b = U32(static_cast<uint32_t>(s.size() * 2 + 2));
  for (char16_t c : s) b += U16(c);
  return b + U16(0);
}

// Turns the two exception types the store is expected to throw into their codes, and no exception
// into S_OK. Anything else passes through and fails the test.
HRESULT CodeOf(auto&& f) {
  try {
    f();
    return S_OK;
  } catch (const CKSException& e) {
    return e.code();
  } catch (const _com_error& e) {
    return e.Error();
  }
}

// Names are kept in upper case, as GetAt shows with LANGUAGE. Inserting a name again in another
// case and setting a missing one fail with the same code, while a value of an unsupported type is
// dropped without an error.
TEST(ProcessPropertyStore, NamesIgnoreCaseAndInsertOnlyOnce) {
  ProcessPropertyStore store;
  store.Insert(L"Language", CComVariant(L"English"));
  CComVariant v;
  store.Get(L"LANGUAGE", &v);
  EXPECT_STREQ(v.bstrVal, L"English");
  EXPECT_EQ(CodeOf([&] { store.Insert(L"language", CComVariant(1)); }), static_cast<HRESULT>(0x80040FA7));
  try {
    store.Set(L"Missing", CComVariant(1));
    // Reached only if Set did not throw.
    FAIL();
  } catch (const CKSException& e) {
    EXPECT_EQ(e.code(), static_cast<HRESULT>(0x80040FA7));
    EXPECT_EQ(e.message(), L"Cannot insert \"Missing\" property.");
  }
  EXPECT_FALSE(store.Contains(L"missing"));
  try {
    store.Get(L"other", &v);
    FAIL();
  } catch (const CKSException& e) {
    EXPECT_EQ(e.code(), static_cast<HRESULT>(0x80040FA2));
    EXPECT_EQ(e.message(), L"There is no property with the name \"other\".");
  }
  VARIANT rejected;
  VariantInit(&rejected);
  rejected.vt = VT_FILETIME;
  store.Insert(L"time", rejected);  // skipped without a word
  EXPECT_FALSE(store.Contains(L"TIME"));
  std::wstring name = L"unchanged";
  // Index 1 is past the single entry: GetAt answers false and must leave name alone.
  EXPECT_FALSE(store.GetAt(1, &name, &v));
  EXPECT_EQ(name, L"unchanged");
  ASSERT_TRUE(store.GetAt(0, &name, &v));
  EXPECT_EQ(name, L"LANGUAGE");
}

TEST(ProcessPropertyStore, ValuesComeBackWithTheirTypes) {
  ProcessPropertyStore store;
  CComVariant dec;
  dec.vt = VT_DECIMAL;
  VarDecFromR8(2.5, &dec.decVal);
  // The DECIMAL overlays the whole VARIANT, so writing decVal may have changed vt, and the tag is
  // set again.
  dec.vt = VT_DECIMAL;
  CComVariant i1;
  i1.vt = VT_I1;
  i1.cVal = -3;
  CComVariant cy;
  cy.vt = VT_CY;
  cy.cyVal.int64 = 123456;
  CComVariant null;
  null.vt = VT_NULL;
  CComVariant flag;
  flag.vt = VT_BOOL;
  flag.boolVal = VARIANT_TRUE;
  // Each bound is an element count and a lower bound: 1..2 and -1..1, together 2 * 3 = 6 elements,
  // filled below with 10 to 15 in storage order.
  SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, -1}};  // dimension 1 first
  CComVariant grid;
  grid.vt = VT_ARRAY | VT_I2;
  grid.parray = SafeArrayCreate(VT_I2, 2, bounds);
  for (int i = 0; i < 6; ++i) static_cast<SHORT*>(grid.parray->pvData)[i] = static_cast<SHORT>(10 + i);
  store.Insert(L"decimal", dec);
  store.Insert(L"i1", i1);
  store.Insert(L"cy", cy);
  store.Insert(L"null", null);
  store.Insert(L"flag", flag);
  store.Insert(L"text", CComVariant(L"a \"quoted\" text"));
  store.Insert(L"grid", grid);
  store.Insert(L"empty", CComVariant());
  CComPtr<IStream> s = StreamOf("");
  store.Save(s);
  std::string bytes = BytesOf(s);
  // The stream opens with the version 0x700 and the number of entries.
  EXPECT_EQ(bytes.substr(0, 8), U32(0x700) + U32(8));

  ProcessPropertyStore back;
  back.Load(StreamOf(bytes));
  ASSERT_EQ(back.Count(), 8u);
  struct Case {
    const wchar_t* name;
    VARTYPE vt;
  };
  // Two types change on the way: a decimal comes back as VT_R8, and an array of VT_I2 as an array
  // of VARIANTs. The others keep their tag.
  for (Case c : {Case{L"decimal", VT_R8}, Case{L"i1", VT_I1}, Case{L"cy", VT_CY}, Case{L"null", VT_NULL},
                 Case{L"flag", VT_BOOL}, Case{L"text", VT_BSTR}, Case{L"empty", VT_EMPTY},
                 Case{L"grid", VT_ARRAY | VT_VARIANT}}) {
    CComVariant want, got;
    store.Get(c.name, &want);
    back.Get(c.name, &got);
    EXPECT_EQ(got.vt, c.vt) << c.name;
    if (!(c.vt & VT_ARRAY)) {
      // VarCmp never calls two nulls equal; it answers VARCMP_NULL, so that is the match to expect
      // for VT_NULL.
      EXPECT_EQ(VarCmp(&got, &want, 0, 0), c.vt == VT_NULL ? VARCMP_NULL : VARCMP_EQ) << c.name;
    }
  }
  CComVariant g;
  back.Get(L"grid", &g);
  ASSERT_EQ(SafeArrayGetDim(g.parray), 2u);
  // Both lower bounds are checked, because exchanged dimensions would still hold six elements.
  LONG lower = 0;
  SafeArrayGetLBound(g.parray, 2, &lower);
  EXPECT_EQ(lower, -1);
  SafeArrayGetLBound(g.parray, 1, &lower);
  EXPECT_EQ(lower, 1);
  VARIANT* e = static_cast<VARIANT*>(g.parray->pvData);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(e[i].iVal, 10 + i);
}

// Load merges into what is there: CHANGE is overwritten, NEW is added, and KEEP, which the stream
// does not name, keeps its 1. An entry is written as name, type and value.
TEST(ProcessPropertyStore, LoadSetsNamedEntriesAndAddsNewOnes) {
  ProcessPropertyStore store;
  store.Insert(L"KEEP", CComVariant(1));
  store.Insert(L"CHANGE", CComVariant(1));
  std::string bytes = U32(0x700) + U32(2) + Name(u"CHANGE") + U16(VT_I4) + U32(5) + Name(u"NEW") + U16(VT_BSTR) +
                      Name(u"x");
  store.Load(StreamOf(bytes));
  CComVariant v;
  store.Get(L"change", &v);
  EXPECT_EQ(v.lVal, 5);
  store.Get(L"keep", &v);
  EXPECT_EQ(v.lVal, 1);
  store.Get(L"new", &v);
  EXPECT_STREQ(v.bstrVal, L"x");

  // The older forms: arrays as a count of records, and the nameless 0x300.
  std::string old = U32(0x500) + U32(1) + Name(u"LIST") + U16(VT_ARRAY | VT_VARIANT) + U32(2) + U16(VT_I2) +
                    U16(7) + U16(VT_I2) + U16(8);
  // In the 0x500 form the array has no dimensions or bounds, just the count 2 and then a type and
  // a value for each element, here 7 and 8.
  store.Load(StreamOf(old));
  store.Get(L"list", &v);
  ASSERT_EQ(v.vt, VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(static_cast<VARIANT*>(v.parray->pvData)[1].iVal, 8);
  ProcessPropertyStore two;
  two.Insert(L"A", CComVariant(0));
  two.Insert(L"B", CComVariant(0));
  // The 0x300 form has neither count nor names: its values go to the existing entries in order, so
  // A gets 1 and B gets 2.
  two.Load(StreamOf(U32(0x300) + U16(VT_I4) + U32(1) + U16(VT_I4) + U32(2)));
  two.Get(L"b", &v);
  EXPECT_EQ(v.lVal, 2);
}

TEST(ProcessPropertyStore, BadStreamsFailWithTheirCodes) {
  const GUID foreign = {0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  // The GUID's memory bytes serve as its stream form, which holds on a little-endian machine.
  std::string object = U32(0x700) + U32(1) + Name(u"OBJ") + U16(VT_UNKNOWN) +
                       std::string(reinterpret_cast<const char*>(&foreign), 16) + Name(u"NEXT");
  struct Case {
    const char* what;
    std::string bytes;
    HRESULT code;
  };
  // Each stream breaks one rule. The huge array asks for 0x10000 * 0x10000 = 2^32 elements, one
  // more than a 32-bit count can hold, and must fail before memory is set aside for them.
  Case cases[] = {
      {"newer version", U32(0x701), E_FAIL},
      {"no count", U32(0x700) + U16(1), E_FAIL},
      {"more entries than bytes", U32(0x700) + U32(0x10000000), E_FAIL},
      {"odd name", U32(0x700) + U32(1) + U32(3) + "abc" + U16(VT_I4) + U32(1), E_FAIL},
      {"cut value", U32(0x700) + U32(1) + Name(u"A") + U16(VT_I4) + U16(1), E_FAIL},
      {"no type", U32(0x700) + U32(1) + Name(u"A") + "x", E_FAIL},
      {"huge array", U32(0x700) + U32(1) + Name(u"A") + U16(VT_ARRAY | VT_I4) + U16(2) + U32(0x10000) + U32(0) +
                         U32(0x10000) + U32(0),
       E_FAIL},
      {"an array in the nameless form", U32(0x300) + U16(VT_ARRAY | VT_I4) + U32(0), E_FAIL},
      {"a class the store does not create", object, REGDB_E_CLASSNOTREG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessPropertyStore store;
    // The nameless form fills existing entries, so the store needs one for that case to reach its
    // value.
    store.Insert(L"A", CComVariant(0));
    EXPECT_EQ(CodeOf([&] { store.Load(StreamOf(c.bytes)); }), c.code);
  }
  // Arrays nested without end stop at a fixed depth.
  std::string deep = U32(0x700) + U32(1) + Name(u"A");
  // Each round opens an array of one dimension with one element from lower bound 0, and that
  // element is the next array. The stream ends in a proper VT_I4, so the depth is what makes it
  // fail.
  for (int i = 0; i < 100; ++i) deep += U16(VT_ARRAY | VT_VARIANT) + U16(1) + U32(1) + U32(0);
  deep += U16(VT_I4) + U32(1);
  ProcessPropertyStore store;
  EXPECT_EQ(CodeOf([&] { store.Load(StreamOf(deep)); }), E_FAIL);
}

TEST(KSException, CodesAndMessagesFollowTheStringIds) {
  // A string id becomes the low part of the code: 402 is 0x192, which gives 0x80040192.
  CKSException by_id(static_cast<WORD>(402));
  EXPECT_EQ(by_id.code(), static_cast<HRESULT>(0x80040192));
  EXPECT_EQ(by_id.message(), L"The zone name is invalid.");
  CKSException empty(static_cast<HRESULT>(0x80040FA2), L"");
  EXPECT_EQ(empty.ReportError(IID_IUnknown), static_cast<HRESULT>(0x80040FA2));
  // With an empty message the text belonging to the code is used, and its %s stays unfilled
  // because no name was given.
  EXPECT_EQ(empty.message(), L"There is no property with the name \"%s\".");

  // A bare interface code takes the description the thread holds.
  CKSException(static_cast<HRESULT>(0x80040FA5), L"left on the thread").ReportError(IID_IUnknown);
  CKSException taken = CKSException::FromCode(static_cast<HRESULT>(0x80040FA5));
  EXPECT_EQ(taken.message(), L"left on the thread");
  // The first FromCode took the description away from the thread, so the second one with the same
  // code finds none.
  CKSException none = CKSException::FromCode(static_cast<HRESULT>(0x80040FA5));
  EXPECT_EQ(none.message(), L"");
  // _com_error numbers such codes from 0x80040200, and 0x80040210 is 16 above that.
  EXPECT_EQ(CKSException(_com_error(static_cast<HRESULT>(0x80040210))).message(), L"IDispatch error #16");
}

}  // namespace
