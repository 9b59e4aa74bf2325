/*
 * Checks the helpers that carry string lists into and out of SAFEARRAYs, fit an id into a name of
 * limited length and compare text with a BSTR.
 */
#include "protocol/object_helpers.h"

#include "oleauto.h"

#include <gtest/gtest.h>

namespace repoclient {
namespace {

TEST(ObjectHelpersTest, StringListsRoundTripThroughSafeArrays) {
  SAFEARRAY* array = nullptr;
  StringListToSafeArray({L"a", L"", L"long text"}, &array);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_BSTR;
  // The variant now owns the array, so VariantClear below frees it together with its strings.
  v.parray = array;
  // The old entry shows that reading replaces the list instead of adding to it.
  std::vector<std::wstring> list{L"old"};
  SafeArrayToStringList(list, v);
  EXPECT_EQ(list, (std::vector<std::wstring>{L"a", L"", L"long text"}));
  VariantClear(&v);

  // An array counted from 1 is read from its first element.
  SAFEARRAY* fromOne = SafeArrayCreateVector(VT_BSTR, 1, 2);
  for (LONG i = 1; i <= 2; ++i) {
    BSTR s = SysAllocString(i == 1 ? L"first" : L"second");
    ASSERT_EQ(SafeArrayPutElement(fromOne, &i, s), S_OK);
    // SafeArrayPutElement stored a copy, so this string is still ours to free.
    SysFreeString(s);
  }
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = fromOne;
  SafeArrayToStringList(list, v);
  EXPECT_EQ(list, (std::vector<std::wstring>{L"first", L"second"}));
  VariantClear(&v);

  v.vt = VT_I4;
  v.lVal = 1;
  // A variant without an array throws, and the two strings read before are gone from the list.
  EXPECT_THROW(SafeArrayToStringList(list, v), HRESULT);
  EXPECT_TRUE(list.empty());
}

TEST(ObjectHelpersTest, NamesWithIdsStayWithin63Characters) {
  EXPECT_EQ(MakeNameWithId(L"Invoice", 12), L"Invoice (12)");
  std::wstring name(70, L'n');
  // The suffix " (12)" takes 5 characters, so 63 - 5 = 58 of the name's 70 remain.
  std::wstring made = MakeNameWithId(name, 12);
  EXPECT_EQ(made.size(), 63u);
  EXPECT_EQ(made, std::wstring(58, L'n') + L" (12)");
}

TEST(ObjectHelpersTest, CompareBstrIsCaseSensitive) {
  BSTR name = SysAllocString(L"Name");
  EXPECT_TRUE(CompareBstr(L"Name", name));
  EXPECT_FALSE(CompareBstr(L"name", name));
  SysFreeString(name);
}

}  // namespace
}  // namespace repoclient
