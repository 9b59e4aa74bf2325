// SAFEARRAY semantics: bounds and lower bounds, 2-D layout, element
// ownership by type, Redim, Copy, locks and the size limit.
#include <gtest/gtest.h>

#include <cstring>

#include "oleauto.h"
#include "test_objects.h"

namespace {
TEST(SafeArray, VectorBoundsAndBadIndex) {
  // The arguments are lower bound and count, so the upper bound is -2 + 5 - 1 = 2.
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, -2, 5);
  ASSERT_NE(psa, nullptr);
  LONG lb = 0, ub = 0;
  EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lb), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(psa, 1, &ub), S_OK);
  EXPECT_EQ(lb, -2);
  EXPECT_EQ(ub, 2);
  // Dimensions are numbered from 1, which makes both 2 and 0 invalid here.
  EXPECT_EQ(SafeArrayGetLBound(psa, 2, &lb), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetLBound(psa, 0, &lb), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetDim(psa), 1u);
  EXPECT_EQ(SafeArrayGetElemsize(psa), 4u);
  VARTYPE vt;
  EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
  EXPECT_EQ(vt, VT_I4);
  for (LONG i = -2; i <= 2; ++i) {
    LONG v = i * 10;
    EXPECT_EQ(SafeArrayPutElement(psa, &i, &v), S_OK);
  }
  LONG out = 0;
  // Beside the two neighbours of the valid range, the extreme values catch an offset computation
  // that wraps: 0x7FFFFFFF - (-2) does not fit a signed 32-bit LONG.
  for (LONG bad : {-3, 3, LONG(0x7FFFFFFF), LONG(-0x7FFFFFFF - 1)}) {
    EXPECT_EQ(SafeArrayGetElement(psa, &bad, &out), DISP_E_BADINDEX) << bad;
    EXPECT_EQ(SafeArrayPutElement(psa, &bad, &out), DISP_E_BADINDEX) << bad;
  }
  LONG i = -2;
  EXPECT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
  EXPECT_EQ(out, -20);
  LONG* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)), S_OK);
  // Direct access counts from zero whatever the lower bound: index 2 is at 2 - (-2) = 4 and holds
  // 2 * 10.
  EXPECT_EQ(data[4], 20);
  // Accessing the data holds a lock, and a locked array refuses to be destroyed, so this must come
  // before the destroy.
  EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArray, TwoDimensionsStoreDimensionOneFastest) {
  // A bound is written as {count, lower bound}.
  SAFEARRAYBOUND b[2] = {{2, 1}, {3, 10}};  // dimension 1: 1..2, dimension 2: 10..12
  SAFEARRAY* psa = SafeArrayCreate(VT_I2, 2, b);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(psa->rgsabound[0].lLbound, 10);  // stored reversed, as on Windows
  LONG lb, ub;
  SafeArrayGetLBound(psa, 2, &lb);
  SafeArrayGetUBound(psa, 2, &ub);
  EXPECT_EQ(lb, 10);
  EXPECT_EQ(ub, 12);
  // Indices are passed with dimension 1 first, and element (i, j) lies at (i - 1) + (j - 10) * 2.
  // So (2, 12) lands at 1 + 4 = 5 with the value 200 + 12.
  for (LONG j = 10; j <= 12; ++j)
    for (LONG i = 1; i <= 2; ++i) {
      LONG idx[2] = {i, j};
      SHORT v = static_cast<SHORT>(i * 100 + j);
      ASSERT_EQ(SafeArrayPutElement(psa, idx, &v), S_OK);
    }
  auto* data = static_cast<SHORT*>(psa->pvData);
  EXPECT_EQ(data[0], 110);
  EXPECT_EQ(data[1], 210);
  EXPECT_EQ(data[2], 111);
  EXPECT_EQ(data[5], 212);
  // 3 is past dimension 1's upper bound of 2, though the second index is valid.
  LONG bad[2] = {3, 10};
  SHORT v;
  EXPECT_EQ(SafeArrayGetElement(psa, bad, &v), DISP_E_BADINDEX);
  SafeArrayDestroy(psa);
}

TEST(SafeArray, BstrElementsAreCopiedInAndOut) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 2);
  ASSERT_NE(psa, nullptr);
  EXPECT_TRUE(psa->fFeatures & FADF_BSTR);
  BSTR s = SysAllocString(L"one");
  LONG i = 0;
  // A BSTR is passed itself, not by address, while reading one back takes the address of a BSTR
  // that the caller must then free.
  ASSERT_EQ(SafeArrayPutElement(psa, &i, s), S_OK);
  ASSERT_EQ(SafeArrayPutElement(psa, &i, s), S_OK);  // replaces (and frees) the first copy
  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
  EXPECT_NE(out, s);
  EXPECT_EQ(hv::BstrView(out), L"one");
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
  EXPECT_NE(static_cast<BSTR*>(copy->pvData)[0], static_cast<BSTR*>(psa->pvData)[0]);
  // The element never set is null, and copying keeps it null.
  EXPECT_EQ(static_cast<BSTR*>(copy->pvData)[1], nullptr);
  SafeArrayDestroy(copy);
  SafeArrayDestroy(psa);
  SysFreeString(s);
  SysFreeString(out);
}

TEST(SafeArray, VariantAndInterfaceElementsOwnTheirValues) {
  hv::test::CountedUnknown obj;
  SAFEARRAY* vars = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  SAFEARRAY* unks = SafeArrayCreateVector(VT_UNKNOWN, 0, 1);
  ASSERT_TRUE(vars && unks);
  // v only borrows obj and adds no reference, so it must not be cleared; the array takes a
  // reference of its own.
  VARIANT v;
  v.vt = VT_UNKNOWN;
  v.punkVal = &obj;
  LONG i = 0;
  ASSERT_EQ(SafeArrayPutElement(vars, &i, &v), S_OK);
  ASSERT_EQ(SafeArrayPutElement(unks, &i, &obj), S_OK);
  // One reference belongs to obj's creator and one to each array. The two copies below raise 3 to
  // 5, and destroying all four arrays brings it back to 1.
  EXPECT_EQ(obj.refs(), 3u);
  SAFEARRAY *vc = nullptr, *uc = nullptr;
  ASSERT_EQ(SafeArrayCopy(vars, &vc), S_OK);
  ASSERT_EQ(SafeArrayCopy(unks, &uc), S_OK);
  EXPECT_EQ(obj.refs(), 5u);
  VARTYPE vt;
  SafeArrayGetVartype(uc, &vt);
  EXPECT_EQ(vt, VT_UNKNOWN);
  GUID iid;
  EXPECT_EQ(SafeArrayGetIID(uc, &iid), S_OK);
  EXPECT_EQ(iid, IID_IUnknown);
  for (SAFEARRAY* p : {vars, unks, vc, uc}) EXPECT_EQ(SafeArrayDestroy(p), S_OK);
  EXPECT_EQ(obj.refs(), 1u);
}

TEST(SafeArray, RecordElementsUseTheRecordInfo) {
  hv::test::PairRecordInfo info;
  SAFEARRAY* psa = SafeArrayCreateVectorEx(VT_RECORD, 0, 2, &info);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(SafeArrayGetElemsize(psa), sizeof(hv::test::Pair));
  // The array holds its own reference to the record info, on top of the initial one.
  EXPECT_EQ(info.refs(), 2u);
  // The test owns this name. Putting the record copies it, so p.name is still freed at the end,
  // after the arrays are gone.
  hv::test::Pair p{7, SysAllocString(L"seven")};
  LONG i = 1;
  ASSERT_EQ(SafeArrayPutElement(psa, &i, &p), S_OK);
  IRecordInfo* got = nullptr;
  ASSERT_EQ(SafeArrayGetRecordInfo(psa, &got), S_OK);
  EXPECT_EQ(got, &info);
  got->Release();
  VARTYPE vt;
  SafeArrayGetVartype(psa, &vt);
  EXPECT_EQ(vt, VT_RECORD);
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
  auto* elems = static_cast<hv::test::Pair*>(copy->pvData);
  EXPECT_EQ(elems[1].id, 7);
  EXPECT_EQ(hv::BstrView(elems[1].name), L"seven");
  // Different pointers with equal text show that the copy went as deep as the BSTR inside the
  // record.
  EXPECT_NE(elems[1].name, static_cast<hv::test::Pair*>(psa->pvData)[1].name);
  SafeArrayDestroy(copy);
  SafeArrayDestroy(psa);
  // The original and the copy have both dropped their references to the info.
  EXPECT_EQ(info.refs(), 1u);
  SysFreeString(p.name);
  // No record info: no array.
  EXPECT_EQ(SafeArrayCreateVectorEx(VT_RECORD, 0, 2, nullptr), nullptr);
}

TEST(SafeArray, LockedArraysCannotBeDestroyedOrResized) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, 4);
  ASSERT_NE(psa, nullptr);
  ASSERT_EQ(SafeArrayLock(psa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  SAFEARRAYBOUND nb{8, 0};
  EXPECT_EQ(SafeArrayRedim(psa, &nb), DISP_E_ARRAYISLOCKED);
  VARIANT v;
  v.vt = VT_ARRAY | VT_UI1;
  // From here v owns the array: the final VariantClear destroys it, so there is no separate
  // SafeArrayDestroy.
  v.parray = psa;
  EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
  // The failed clear leaves the tag as it was, so v still describes the array and can be cleared
  // after the unlock.
  EXPECT_EQ(v.vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(SafeArrayUnlock(psa), S_OK);
  // The lock count is already zero, so one unlock too many is reported.
  EXPECT_EQ(SafeArrayUnlock(psa), E_UNEXPECTED);
  EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST(SafeArray, RedimChangesTheLastDimensionKeepingElements) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 1, 3);
  ASSERT_NE(psa, nullptr);
  for (LONG i = 1; i <= 3; ++i) {
    BSTR s = SysAllocString(i == 1 ? L"a" : i == 2 ? L"b" : L"c");
    SafeArrayPutElement(psa, &i, s);
    SysFreeString(s);
  }
  // Two elements from lower bound 1 leave indices 1 and 2.
  SAFEARRAYBOUND shrink{2, 1};
  ASSERT_EQ(SafeArrayRedim(psa, &shrink), S_OK);  // "c" is freed (ASan checks)
  SAFEARRAYBOUND grow{4, 1};
  ASSERT_EQ(SafeArrayRedim(psa, &grow), S_OK);
  auto* d = static_cast<BSTR*>(psa->pvData);
  // d counts from zero, so d[1] is the element with index 2. The slots added by growing start as
  // null.
  EXPECT_EQ(hv::BstrView(d[1]), L"b");
  EXPECT_EQ(d[2], nullptr);
  EXPECT_EQ(d[3], nullptr);
  LONG ub;
  SafeArrayGetUBound(psa, 1, &ub);
  EXPECT_EQ(ub, 4);
  SafeArrayDestroy(psa);

  SAFEARRAYBOUND b2[2] = {{2, 0}, {2, 0}};
  SAFEARRAY* m = SafeArrayCreate(VT_I4, 2, b2);
  for (LONG j = 0; j < 2; ++j)
    for (LONG i = 0; i < 2; ++i) {
      LONG idx[2] = {i, j}, v = i + 10 * j;
      SafeArrayPutElement(m, idx, &v);
    }
  // Dimension 2 varies slowest, so a third column is added behind the existing data and nothing
  // moves: (1, 1) stays at 1 + 1 * 2 = 3 with the value 1 + 10.
  SAFEARRAYBOUND more{3, 0};
  ASSERT_EQ(SafeArrayRedim(m, &more), S_OK);
  LONG idx[2] = {1, 1}, v = 0;
  SafeArrayGetElement(m, idx, &v);
  EXPECT_EQ(v, 11);
  LONG ub2;
  SafeArrayGetUBound(m, 2, &ub2);
  EXPECT_EQ(ub2, 2);
  SafeArrayDestroy(m);
}

TEST(SafeArray, CreationPastTwoGibibytesIsRefused) {
  // Exactly 2 GiB is already too much. The next line passes a smaller count and fails on count
  // times element size.
  EXPECT_EQ(SafeArrayCreateVector(VT_UI1, 0, 0x80000000u), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_VARIANT, 0, 0x10000000u), nullptr);
  // 0x10000 * 0x10000 is 2^32, which would wrap to 0 in 32 bits and pass for an empty array.
  SAFEARRAYBOUND b[2] = {{0x10000, 0}, {0x10000, 0}};  // 4 Gi elements
  EXPECT_EQ(SafeArrayCreate(VT_UI1, 2, b), nullptr);
  SAFEARRAY* small = SafeArrayCreateVector(VT_UI1, 0, 16);
  SAFEARRAYBOUND huge{0xFFFFFFFFu, 0};
  EXPECT_EQ(SafeArrayRedim(small, &huge), E_INVALIDARG);
  SafeArrayDestroy(small);
}

TEST(SafeArray, EmptyArraysAndInvalidTypes) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, 0);
  ASSERT_NE(psa, nullptr);
  // No elements is a valid array with a data pointer, and its upper bound falls below the lower: 0
  // + 0 - 1 = -1.
  EXPECT_NE(psa->pvData, nullptr);
  LONG ub = 0;
  SafeArrayGetUBound(psa, 1, &ub);
  EXPECT_EQ(ub, -1);
  SAFEARRAY* copy = nullptr;
  EXPECT_EQ(SafeArrayCopy(psa, &copy), S_OK);
  SafeArrayDestroy(copy);
  SafeArrayDestroy(psa);
  // VT_EMPTY and VT_NULL carry no value to store, and VT_LPSTR is not a type a VARIANT can hold.
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_NULL, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_LPSTR, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, nullptr), nullptr);
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArray, VariantCopyCopiesTheArray) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 3);
  VARIANT s, d;
  VariantInit(&d);
  s.vt = VT_ARRAY | VT_I4;
  s.parray = psa;
  ASSERT_EQ(VariantCopy(&d, &s), S_OK);
  EXPECT_NE(d.parray, psa);
  EXPECT_EQ(d.parray->rgsabound[0].cElements, 3u);
  // Each VARIANT owns its own array, so both are cleared; clearing s destroys psa.
  VariantClear(&d);
  VariantClear(&s);
}
}  // namespace
