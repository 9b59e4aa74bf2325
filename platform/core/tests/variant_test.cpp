// VARIANT life cycle: copies own their values, clears free them, by-reference
// values are followed by VariantCopyInd.
#include <gtest/gtest.h>

#include <cstring>

#include "oleauto.h"
#include "test_objects.h"

namespace {
using hv::test::CountedUnknown;

// Builds VARIANTs by hand, runs them through VariantCopy, VariantClear and VariantCopyInd, and
// judges ownership by its visible effects: BSTR pointers that differ, reference counts that rise
// and fall, and the tag left behind. A source gets its tag and the matching union member before
// the call, and owning VARIANTs are cleared at the end. By-reference sources only borrow local
// variables, so those are not cleared.
TEST(Variant, CopyDuplicatesStringsAndReferences) {
  CountedUnknown obj;
  VARIANT s, d, u, du;
  VariantInit(&s);
  VariantInit(&d);
  VariantInit(&u);
  VariantInit(&du);
  s.vt = VT_BSTR;
  s.bstrVal = SysAllocStringByteLen("abcde", 5);  // odd byte length survives
  ASSERT_EQ(VariantCopy(&d, &s), S_OK);
  EXPECT_NE(d.bstrVal, s.bstrVal);
  EXPECT_EQ(SysStringByteLen(d.bstrVal), 5u);
  u.vt = VT_UNKNOWN;
  u.punkVal = &obj;
  // This reference belongs to u. The count goes from 1 to 2 here, to 3 with the copy, and back to
  // 1 once du and u are both cleared.
  obj.AddRef();
  ASSERT_EQ(VariantCopy(&du, &u), S_OK);
  EXPECT_EQ(obj.refs(), 3u);
  EXPECT_EQ(VariantClear(&du), S_OK);
  EXPECT_EQ(VariantClear(&u), S_OK);
  EXPECT_EQ(obj.refs(), 1u);
  EXPECT_EQ(du.vt, VT_EMPTY);
  // Copying into a VARIANT that holds a string frees that string (ASan
  // would report the leak).
  ASSERT_EQ(VariantCopy(&d, &s), S_OK);
  VariantClear(&s);
  VariantClear(&d);
}

TEST(Variant, DecimalTagIsCopiedBytewise) {
  // A raw double carried under tag 14 (bytes 8..15) must come through a copy.
  VARIANT s, d;
  VariantInit(&s);
  VariantInit(&d);
  double x = 1.25;
  s.vt = VT_DECIMAL;
  std::memcpy(reinterpret_cast<char*>(&s) + 8, &x, 8);
  // These bytes lie between the tag and the payload, so a copy that moved only vt and the eight
  // value bytes would fail the memcmp below.
  s.wReserved1 = 0x1234;  // the DECIMAL's scale and sign bytes
  ASSERT_EQ(VariantCopy(&d, &s), S_OK);
  EXPECT_EQ(std::memcmp(&d, &s, 16), 0);
  EXPECT_EQ(d.vt, VT_DECIMAL);
  EXPECT_EQ(d.dblVal, 1.25);
}

TEST(Variant, InvalidTagsAreRefusedBeforeTheDestinationIsTouched) {
  VARIANT s, d;
  VariantInit(&s);
  VariantInit(&d);
  d.vt = VT_BSTR;
  d.bstrVal = SysAllocString(L"kept");
  // VT_VARIANT is legal only together with VT_BYREF, and VT_ARRAY or VT_BYREF needs a real element
  // type, so VT_EMPTY and VT_NULL do not qualify.
  for (VARTYPE bad : {VARTYPE(15), VARTYPE(VT_LPWSTR), VARTYPE(VT_VECTOR | VT_I4), VARTYPE(VT_VARIANT),
                      VARTYPE(VT_ARRAY | VT_EMPTY), VARTYPE(VT_BYREF | VT_NULL), VARTYPE(VT_HRESULT)}) {
    s.vt = bad;
    EXPECT_EQ(VariantCopy(&d, &s), DISP_E_BADVARTYPE) << bad;
    EXPECT_EQ(VariantClear(&s), DISP_E_BADVARTYPE) << bad;
    EXPECT_EQ(d.vt, VT_BSTR);
  }
  VariantClear(&d);
}

TEST(Variant, CopyIndFollowsReferences) {
  LONG n = 42;
  BSTR text = SysAllocString(L"by ref");
  VARIANT inner;
  VariantInit(&inner);
  inner.vt = VT_R8;
  inner.dblVal = 2.5;
  struct Case {
    VARTYPE vt;
    void* ref;
  } cases[] = {{VT_BYREF | VT_I4, &n}, {VT_BYREF | VT_BSTR, &text}, {VT_BYREF | VT_VARIANT, &inner}};
  for (const Case& c : cases) {
    VARIANT s, d;
    VariantInit(&d);
    s.vt = c.vt;
    s.byref = c.ref;
    ASSERT_EQ(VariantCopyInd(&d, &s), S_OK) << c.vt;
    // With VT_BYREF masked off, the VT_VARIANT case lands in default, where the result carries the
    // inner tag VT_R8 and not VT_VARIANT.
    switch (c.vt & ~VT_BYREF) {
      case VT_I4: EXPECT_EQ(d.vt, VT_I4); EXPECT_EQ(d.lVal, 42); break;
      case VT_BSTR:
        EXPECT_EQ(d.vt, VT_BSTR);
        EXPECT_NE(d.bstrVal, text);
        EXPECT_EQ(hv::BstrView(d.bstrVal), L"by ref");
        break;
      default: EXPECT_EQ(d.vt, VT_R8); EXPECT_EQ(d.dblVal, 2.5); break;
    }
    VariantClear(&d);
  }
  // In place: the VARIANT becomes the value.
  VARIANT v;
  v.vt = VT_BYREF | VT_BSTR;
  v.pbstrVal = &text;
  // Source and destination are the same object, so the reference has to be read before v is
  // overwritten. Afterwards v owns a new string, and text still needs its own SysFreeString.
  ASSERT_EQ(VariantCopyInd(&v, &v), S_OK);
  EXPECT_EQ(v.vt, VT_BSTR);
  EXPECT_NE(v.bstrVal, text);
  VariantClear(&v);
  // A plain VariantCopy of a reference copies the pointer only.
  VARIANT r, rc;
  VariantInit(&rc);
  r.vt = VT_BYREF | VT_I4;
  r.plVal = &n;
  ASSERT_EQ(VariantCopy(&rc, &r), S_OK);
  EXPECT_EQ(rc.plVal, &n);
  EXPECT_EQ(VariantClear(&rc), S_OK);
  SysFreeString(text);
}

TEST(Variant, RecordsAreCopiedAndDestroyedThroughTheirRecordInfo) {
  hv::test::PairRecordInfo info;
  VARIANT s, d;
  VariantInit(&d);
  s.vt = VT_RECORD;
  s.pRecInfo = &info;
  s.pvRecord = info.RecordCreate();
  static_cast<hv::test::Pair*>(s.pvRecord)->name = SysAllocString(L"rec");
  // Accounts for the pointer stored in s: 2 references now, 3 after the copy, 1 after both clears.
  // A live() of 0 then shows that both records were destroyed.
  info.AddRef();
  ASSERT_EQ(VariantCopy(&d, &s), S_OK);
  ASSERT_NE(d.pvRecord, s.pvRecord);
  EXPECT_EQ(hv::BstrView(static_cast<hv::test::Pair*>(d.pvRecord)->name), L"rec");
  EXPECT_EQ(info.refs(), 3u);
  VariantClear(&d);
  VariantClear(&s);
  EXPECT_EQ(info.refs(), 1u);
  EXPECT_EQ(info.live(), 0);
}
}  // namespace
