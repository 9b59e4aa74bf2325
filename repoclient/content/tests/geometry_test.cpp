// Points and rectangles: the setters' checks, the owner's flags, the
// records through IDispatch, and reference counts shared across threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "content/content_ids.h"
#include "content/geometry.h"
#include "oaidl_typeinfo.h"
#include "wire/property_dictionary.h"

namespace repoclient::content::testing {
namespace {

// Drives rectangle and point objects directly in memory, without the engine fixture. A test
// attaches the single reference that Create hands over, calls setters through the class or through
// IDispatch, and reads the values back. The modified flag is read with TakeModified, which also
// clears it, so the order of those calls matters. The element builders are checked separately,
// from plain structs.
TEST(Geometry, SettersCheckLockThenSignAndChangeNothingOnFailure) {
  CComPtr<CComObject<CHVRectangle>> rect;
  rect.Attach(CHVRectangle::Create({1, 2, 3, 4}));
  struct Case {
    HVRectStruct put;
    HRESULT result;
  } cases[] = {
      {{10, 10, 5, -1}, E_INVALIDARG},
      {{10, 20, 5, 8}, S_OK},  // Right < Left is the annotation's concern, not the rectangle's
  };
  for (const Case& c : cases) {
    // The state is read anew for each case, so a refused value is compared with what the rectangle
    // held just before it.
    HVRectStruct before{};
    rect->get_Dimensions(&before);
    EXPECT_EQ(c.result, rect->put_Dimensions(c.put));
    HVRectStruct after{};
    rect->get_Dimensions(&after);
    const HVRectStruct& expected = c.result == S_OK ? c.put : before;
    EXPECT_EQ(expected.Left, after.Left);
    EXPECT_EQ(expected.Bottom, after.Bottom);
  }
  LONG width = 0, height = 0;
  rect->get_Width(&width);
  rect->get_Height(&height);
  // The sizes are signed differences and may be negative: 5 - 10 = -5 and 8 - 20 = -12.
  EXPECT_EQ(-5, width);
  EXPECT_EQ(-12, height);
  EXPECT_TRUE(rect->TakeModified());
  EXPECT_FALSE(rect->TakeModified());
  EXPECT_EQ(S_OK, rect->put_Top(20));  // the same value still marks it
  EXPECT_TRUE(rect->TakeModified());

  CComPtr<CComObject<CHVPoint>> point;
  point.Attach(CHVPoint::Create(3, 4));
  EXPECT_EQ(E_INVALIDARG, point->put_x(-1));
  // A refused value must not mark the point as changed.
  EXPECT_FALSE(point->TakeModified());
  point->Lock();
  EXPECT_EQ(kHrProtectedAnnotation, point->put_x(-1));  // the lock is tested first
  EXPECT_EQ(kHrProtectedAnnotation, point->put_Coordinates({1, 1}));
  LONG x = 0;
  point->get_x(&x);
  EXPECT_EQ(3, x);
}

TEST(Geometry, WireFormsNameTheirValuesInOrder) {
  PropVal r = BuildRectElement({1, 2, 3, 4});
  ASSERT_EQ(kIdRect, r.id);
  ASSERT_EQ(4u, r.GetPropertyCount());
  std::vector<std::pair<ULONG, LONG>> got;
  for (const PropVal& v : *r.properties) got.emplace_back(v.id, v.value.lVal);
  // Comparing the whole vector checks the order of the ids as well as their values.
  EXPECT_EQ((std::vector<std::pair<ULONG, LONG>>{{kIdX1, 1}, {kIdY1, 2}, {kIdX2, 3}, {kIdY2, 4}}), got);
  PropVal p = BuildPointElement({7, 8});
  ASSERT_EQ(2u, p.GetPropertyCount());
  EXPECT_EQ(kIdX, (*p.properties)[0].id);
  EXPECT_EQ(8, (*p.properties)[1].value.lVal);
}

TEST(Geometry, DimensionsTravelAsRecordsThroughDispatch) {
  CComPtr<CComObject<CHVRectangle>> rect;
  rect.Attach(CHVRectangle::Create({1, 2, 3, 4}));
  CComPtr<IDispatch> dispatch(static_cast<IHVRectangle*>(rect.p));
  DISPID id = 0;
  LPOLESTR name = const_cast<LPOLESTR>(L"Dimensions");
  ASSERT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id));
  DISPPARAMS none{};
  CComVariant got;
  ASSERT_EQ(S_OK, dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &got, nullptr, nullptr));
  ASSERT_EQ(VT_RECORD, got.vt);
  ASSERT_NE(nullptr, got.pRecInfo);
  GUID guid{};
  EXPECT_EQ(S_OK, got.pRecInfo->GetGuid(&guid));
  // The record belongs to got, so this pointer is good as long as got is neither cleared nor
  // reused.
  const auto* value = static_cast<const HVRectStruct*>(got.pvRecord);
  EXPECT_EQ(3, value->Right);

  HVRectStruct wanted{5, 6, 7, 8};
  // A plain VARIANT, not a CComVariant: the record lives on the stack and the record info is
  // borrowed from got, so neither may be released through arg.
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_RECORD;
  arg.pvRecord = &wanted;
  arg.pRecInfo = got.pRecInfo;
  // A property put has to name its new value with this id, hence one argument, and that one named.
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS put{&arg, &named, 1, 1};
  ASSERT_EQ(S_OK, dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr));
  HVRectStruct now{};
  rect->get_Dimensions(&now);
  EXPECT_EQ(8, now.Bottom);
}

// Objects registered "Both" are shared between threads: their counts are
// interlocked.
TEST(Geometry, ReferenceCountsHoldAcrossThreads) {
  CComPtr<CComObject<CHVRectangle>> rect;
  rect.Attach(CHVRectangle::Create({0, 0, 1, 1}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        rect->AddRef();
        rect->Release();
      }
    });
  for (std::thread& t : threads) t.join();
  rect->AddRef();
  // Balanced calls leave the creating reference: AddRef makes it 2 and Release returns 1. A lost
  // update in the threads would show as another number.
  EXPECT_EQ(1u, rect->Release());
}

}  // namespace
}  // namespace repoclient::content::testing
