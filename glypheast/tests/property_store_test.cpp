// The property store's names, values and stream form.
#include <gtest/gtest.h>

#include "comdef.h"
#include "ks_exception.h"
#include "objbase.h"
#include "oleauto.h"
#include "property_store.h"

namespace glypheast::test {

// The codes above 0x7FFFFFFF are unsigned literals while HRESULT is signed, so the cast gives both
// sides of EXPECT_EQ the same type and the same negative value.
constexpr HRESULT H(uint32_t code) { return static_cast<HRESULT>(code); }
namespace {

// TRUE hands the memory block to the stream, which frees it on its last release, so the tests have
// nothing else to clean up.
CComPtr<IStream> NewStream() {
  CComPtr<IStream> s;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  return s;
}

// Writing leaves the position at the end of the stream, so a reader that is not rewound first
// would find no data.
void Rewind(IStream* s) {
  LARGE_INTEGER zero{};
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
}

// Turns both error types into a plain code that EXPECT_EQ can compare. S_OK means nothing was
// thrown, and an exception of another type escapes and fails the test.
HRESULT CodeOfCall(const std::function<void()>& f) {
  try {
    f();
    return S_OK;
  } catch (const CKSException& e) {
    return e.Code();
  } catch (const _com_error& e) {
    return e.Error();
  }
}

TEST(PropertyStore, NamesAreUpperCasedAndNeverAddedBySet) {
  ProcessPropertyStore store;
  store.Insert(L"language", CComVariant(L"Korean"));
  EXPECT_STREQ(store.Get(L"LANGUAGE").bstrVal, L"Korean");
  EXPECT_TRUE(store.Contains(L"Language"));
  EXPECT_EQ(CodeOfCall([&] { store.Insert(L"LanGuage", CComVariant(1)); }), H(0x80040FA7));
  EXPECT_EQ(CodeOfCall([&] { store.Set(L"other", CComVariant(1)); }), H(0x80040FA7));
  EXPECT_FALSE(store.Contains(L"other"));
  EXPECT_EQ(CodeOfCall([&] { store.Get(L"other"); }), H(0x80040FA2));
  // A value of a type the store does not take is dropped without an exception, so only Contains
  // shows that it was refused.
  CComVariant rejected;
  rejected.vt = VT_LPWSTR;
  store.Insert(L"skipped", rejected);
  EXPECT_FALSE(store.Contains(L"skipped"));
  std::wstring name;
  CComVariant value;
  // Index 0 holds the first insert under its upper-cased name, and the failure at index 1 proves
  // that none of the refused calls left an entry.
  EXPECT_TRUE(store.GetAt(0, &name, &value));
  EXPECT_EQ(name, L"LANGUAGE");
  EXPECT_FALSE(store.GetAt(1, &name, &value));
}

TEST(PropertyStore, ValuesSurviveTheStream) {
  ProcessPropertyStore store;
  CComVariant i2;
  i2.vt = VT_I2;
  i2.iVal = -2;
  CComVariant ui1;
  ui1.vt = VT_UI1;
  ui1.bVal = 200;
  CComVariant date;
  date.vt = VT_DATE;
  date.date = 45000.25;
  CComVariant dec;
  // DECIMAL covers the whole VARIANT, its reserved word lying over vt, so the type must be set
  // after the conversion has written decVal.
  VarDecFromR8(2.5, &dec.decVal);
  dec.vt = VT_DECIMAL;
  // The lower bound of 1 and the values 10, 20, 30 let the check below see that both bounds and
  // elements survive.
  SAFEARRAY* sa = SafeArrayCreateVector(VT_I4, 1, 3);
  for (LONG i = 0; i < 3; ++i) static_cast<LONG*>(sa->pvData)[i] = 10 * (i + 1);
  CComVariant array;
  array.vt = VT_ARRAY | VT_I4;
  array.parray = sa;
  const std::pair<const wchar_t*, CComVariant> values[] = {
      {L"B", CComVariant(true)}, {L"S", CComVariant(L"\u4E2D\u6587 text")}, {L"I2", i2}, {L"U1", ui1},
      {L"I4", CComVariant(LONG(-70000))}, {L"R8", CComVariant(3.25)}, {L"D", date}, {L"DEC", dec},
      {L"A", array}, {L"E", CComVariant()}};
  for (const auto& [n, v] : values) store.Insert(n, v);

  CComPtr<IStream> s = NewStream();
  store.Save(s);
  Rewind(s);
  ProcessPropertyStore back;
  back.Load(s);  // names the stream holds are added
  for (const auto& [n, v] : values) {
    SCOPED_TRACE(std::string(n, n + wcslen(n)));
    CComVariant got = back.Get(n);
    // Two kinds come back changed: a decimal as a double, and a typed array as an array of
    // variants. Element [2] of the raw data is the third one, 10 * 3 = 30.
    if (v.vt == VT_DECIMAL) {
      EXPECT_EQ(got.vt, VT_R8);
      EXPECT_DOUBLE_EQ(got.dblVal, 2.5);
    } else if (v.vt & VT_ARRAY) {
      ASSERT_EQ(got.vt, VT_ARRAY | VT_VARIANT);
      LONG lb = 0;
      SafeArrayGetLBound(got.parray, 1, &lb);
      EXPECT_EQ(lb, 1);
      ASSERT_EQ(got.parray->rgsabound[0].cElements, 3u);
      EXPECT_EQ(static_cast<VARIANT*>(got.parray->pvData)[2].lVal, 30);
    } else {
      EXPECT_EQ(got.vt, v.vt);
      EXPECT_EQ(VarCmp(&got, const_cast<CComVariant*>(&v), 0, 0), v.vt == VT_EMPTY ? VARCMP_EQ : VARCMP_EQ);
    }
  }
}

TEST(PropertyStore, BadStreamsFailWithoutDamage) {
  ProcessPropertyStore store;
  store.Insert(L"A", CComVariant(LONG(1)));
  CComPtr<IStream> good = NewStream();
  store.Save(good);
  STATSTG st{};
  good->Stat(&st, STATFLAG_NONAME);
  std::string bytes(static_cast<size_t>(st.cbSize.QuadPart), '\0');
  Rewind(good);
  good->Read(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);

  auto load = [&](const std::string& data) {
    CComPtr<IStream> s = NewStream();
    s->Write(data.data(), static_cast<ULONG>(data.size()), nullptr);
    Rewind(s);
    ProcessPropertyStore target;
    return CodeOfCall([&] { target.Load(s); });
  };
  std::string newer = bytes;
  // The stream opens with the bytes 00 07 00 00, a little-endian 0x700, so changing the lowest
  // byte is enough to make 0x701.
  newer[0] = 0x01;  // version 0x701
  struct Case {
    const char* name;
    std::string data;
  };
  // The hand-made streams hold a version, an entry count of 1, a name length in bytes, the name
  // and a type. Length 3 cannot be whole two-byte characters, and type 0x1F is VT_LPWSTR, which
  // Insert refuses too. Their sizes are given explicitly because the literals contain zero bytes.
  const Case cases[] = {
      {"newer version", newer},
      {"truncated", bytes.substr(0, bytes.size() - 1)},
      {"no count", bytes.substr(0, 4)},
      {"huge name", std::string("\0\x07\0\0\x01\0\0\0\xFF\xFF\xFF\x7F", 12)},
      {"odd name", std::string("\0\x07\0\0\x01\0\0\0\x03\0\0\0abc", 15)},
      {"huge array", std::string("\0\x07\0\0\x01\0\0\0\x04\0\0\0A\0\0\0\x0C\x20\x02\0\xFF\xFF\0\0\0\0\0\0\xFF\xFF\0\0\0\0\0\0",
                                 38)},
      {"bad type", std::string("\0\x07\0\0\x01\0\0\0\x04\0\0\0A\0\0\0\x1F\0\0\0\0\0", 22)},
  };
  for (const Case& c : cases) EXPECT_EQ(load(c.data), E_FAIL) << c.name;
}

}  // namespace
}  // namespace glypheast::test
