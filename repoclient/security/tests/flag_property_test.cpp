// The flag getter: bits of a local word for an object not bound, a load
// first for one that is.
#include "rights/flag_property.h"

#include <gtest/gtest.h>

#include "wire/error_codes.h"

namespace repoclient {
namespace {

class FlagsObject : public IHVObjectImpl {
 public:
  bool bound = false;
  int reads = 0;
  ULONG flags = 0;
  bool IsConnected() override { return bound; }
  void GetPropertiesFromServer(PropVal::List&, RequestContext&) override {
    ++reads;
    throw kHrBadResponse;
  }
  GUID GetInterfaceId() override { return GUID{}; }
  CComPtr<IDispatch> GetSelfDispatch() override { return nullptr; }
};

TEST(FlagPropertyTest, AnyBitOfTheMask) {
  FlagsObject object;
  object.flags = 0x12;
  struct Case {
    ULONG mask;
    VARIANT_BOOL answer;
  } cases[] = {{0x2, VARIANT_TRUE}, {0x1, VARIANT_FALSE}, {0x3, VARIANT_TRUE}, {0, VARIANT_FALSE},
               {0x10, VARIANT_TRUE}, {0xFFFFFFFF, VARIANT_TRUE}};
  for (const Case& c : cases) {
    VARIANT_BOOL answer = VARIANT_TRUE;
    EXPECT_EQ(S_OK, GetFlagProperty(&answer, object, 100326, c.mask, object.flags)) << c.mask;
    EXPECT_EQ(answer, c.answer) << c.mask;
  }
  EXPECT_EQ(object.reads, 0);  // not bound: no request
  EXPECT_EQ(E_POINTER, GetFlagProperty(nullptr, object, 100326, 1, object.flags));
  // Bound, the property is loaded first; a failing load is the answer.
  object.bound = true;
  VARIANT_BOOL answer = VARIANT_TRUE;
  EXPECT_NE(S_OK, GetFlagProperty(&answer, object, 100326, 0x2, object.flags));
  EXPECT_EQ(answer, VARIANT_FALSE);
}

TEST(FlagPropertyTest, UppercaseInPlace) {
  BSTR text = SysAllocStringLen(L"ab\0c", 4);
  EXPECT_EQ(UppercaseBstr(text), 0);
  EXPECT_EQ(std::wstring(text, SysStringLen(text)), std::wstring(L"AB\0C", 4));
  SysFreeString(text);
  BSTR none = nullptr;
  EXPECT_EQ(UppercaseBstr(none), 0);
}

}  // namespace
}  // namespace repoclient
