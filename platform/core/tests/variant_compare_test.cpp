// String comparison by the locale's rules and VB-style VARIANT comparison.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "oleauto.h"

namespace {
// Checks the order that VarBstrCmp gives strings under a locale's rules, the order VarCmp gives
// VARIANTs of different types, and the joining of strings by VarBstrCat. Strings owns the BSTRs
// made for a test and frees them when it goes out of scope, so comparisons can take them inline.
// Results are VARCMP codes, where VARCMP_NULL means that a null value took part and there is no
// order. One test changes the locale variables of the process and has to put them back.
struct Strings {
  ~Strings() {
    for (BSTR b : all) SysFreeString(b);
  }
  BSTR operator()(const wchar_t* s) {
    all.push_back(SysAllocString(s));
    return all.back();
  }
  std::vector<BSTR> all;
};

TEST(VarBstrCmp, LinguisticOrderWithAndWithoutCase) {
  Strings s;
  struct Case {
    const wchar_t *a, *b;
    ULONG flags;
    HRESULT want;
  } cases[] = {
      {L"a", L"B", 0, VARCMP_LT},  // letters before case: not code-point order
      {L"a", L"A", 0, VARCMP_LT},
      {L"A", L"a", 0, VARCMP_GT},
      {L"a", L"A", NORM_IGNORECASE, VARCMP_EQ},
      {L"M\u00fcller", L"M\u00dcLLER", NORM_IGNORECASE, VARCMP_EQ},
      {L"abc", L"abd", 0, VARCMP_LT},
      {L"abc", L"ab", 0, VARCMP_GT},
      {L"\u00e4", L"b", 0, VARCMP_LT},
      {L"\u00e9", L"e", NORM_IGNORECASE, VARCMP_GT},
      {L"\u00e9", L"E", NORM_IGNORECASE | NORM_IGNORENONSPACE, VARCMP_EQ},
      {L"DOMAIN\\USER", L"domain\\user", NORM_IGNORECASE, VARCMP_EQ},
      {L"a\U0001F600b", L"a\U0001F600c", 0, VARCMP_LT},  // a character beyond U+FFFF is one character
      {L"a\U0001F600B", L"A\U0001F600b", NORM_IGNORECASE, VARCMP_EQ},
      {L"", L"", 0, VARCMP_EQ},
      {L"", L"a", 0, VARCMP_LT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VarBstrCmp(s(c.a), s(c.b), LOCALE_USER_DEFAULT, c.flags), c.want)
        << std::wstring(c.a) << " vs " << std::wstring(c.b);
  }
  // Long texts, and a character beyond U+FFFF where the short form ends.
  const std::wstring x = std::wstring(127, L'x') + L"\U0001F600", y(300, L'y');
  // The only difference comes after the long common part, so a comparison that cut the text short
  // would call these equal.
  EXPECT_EQ(VarBstrCmp(s((x + L"a").c_str()), s((x + L"b").c_str()), LOCALE_USER_DEFAULT, 0), VARCMP_LT);
  EXPECT_EQ(VarBstrCmp(s((y + L"B").c_str()), s((y + L"a").c_str()), LOCALE_USER_DEFAULT, NORM_IGNORECASE), VARCMP_GT);
  EXPECT_EQ(VarBstrCmp(s(y.c_str()), s((y + L"a").c_str()), LOCALE_USER_DEFAULT, 0), VARCMP_LT);
  EXPECT_EQ(VarBstrCmp(nullptr, s(L""), 1033, 0), VARCMP_EQ);  // null reads as empty
  EXPECT_EQ(VarBstrCmp(nullptr, nullptr, 1033, 0), VARCMP_EQ);
  EXPECT_EQ(VarBstrCmp(nullptr, s(L"a"), 1033, 0), VARCMP_LT);
  EXPECT_EQ(VarBstrCmp(s(L"a"), nullptr, 1033, 0), VARCMP_GT);
  // Embedded NULs count.
  BSTR withNul = SysAllocStringLen(L"a\0b", 3);
  // With its stored length of 3 the string is longer than "a". Reading only up to the first NUL
  // would make the two equal.
  EXPECT_EQ(VarBstrCmp(withNul, s(L"a"), 1033, 0), VARCMP_GT);
  SysFreeString(withNul);
}

// The user's default locale follows the environment from one comparison to
// the next: Chinese collates by pinyin (U+554A "a" before U+4E00 "yi"),
// Japanese and the root order by radical and stroke (U+4E00 first).
TEST(VarBstrCmp, UserDefaultFollowsLocaleSettingChanges) {
  Strings s;
  struct Saved {
    const char* name;
    std::string value;
    bool set;
  };
  std::vector<Saved> saved;
  for (const char* name : {"LC_ALL", "LANG"}) {
    const char* v = std::getenv(name);
    // Copies the value, as later setenv calls may invalidate the pointer from getenv. The flag
    // tells an unset variable from an empty one, so the loop at the end can restore either.
    saved.push_back({name, v ? v : "", v != nullptr});
  }
  BSTR a = s(L"\u554a"), yi = s(L"\u4e00");
  unsetenv("LC_ALL");
  setenv("LANG", "zh_CN.UTF-8", 1);
  EXPECT_EQ(VarBstrCmp(a, yi, LOCALE_USER_DEFAULT, 0), VARCMP_LT);
  // Repeats the comparison under an unchanged setting, and the answer must stay the same before
  // the next change reverses it.
  EXPECT_EQ(VarBstrCmp(a, yi, LOCALE_USER_DEFAULT, 0), VARCMP_LT);
  setenv("LANG", "ja_JP.UTF-8", 1);
  EXPECT_EQ(VarBstrCmp(a, yi, LOCALE_USER_DEFAULT, 0), VARCMP_GT);
  setenv("LC_ALL", "zh_CN.UTF-8", 1);  // read before LANG
  EXPECT_EQ(VarBstrCmp(a, yi, LOCALE_USER_DEFAULT, 0), VARCMP_LT);
  EXPECT_EQ(VarBstrCmp(a, yi, 1041, 0), VARCMP_GT);  // a named locale is not the environment's
  unsetenv("LC_ALL");
  // With LC_ALL gone, LANG still names Japanese, so the order turns round once more.
  EXPECT_EQ(VarBstrCmp(a, yi, LOCALE_USER_DEFAULT, 0), VARCMP_GT);
  for (const Saved& v : saved) {
    if (v.set) setenv(v.name, v.value.c_str(), 1);
    else unsetenv(v.name);
  }
}

VARIANT I4(LONG v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I4;
  x.lVal = v;
  return x;
}

TEST(VarCmp, ComparesAcrossTypes) {
  Strings s;
  // The VARIANT borrows a BSTR that s owns, so these values are never passed to VariantClear.
  auto str = [&](const wchar_t* t) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = s(t);
    return v;
  };
  auto r8 = [](double d) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = d;
    return v;
  };
  VARIANT empty, null, boolTrue, dec, ui8, i8;
  VariantInit(&empty);
  VariantInit(&null);
  null.vt = VT_NULL;
  boolTrue.vt = VT_BOOL;
  boolTrue.boolVal = VARIANT_TRUE;
  std::memset(&dec, 0, sizeof dec);
  // 15 with scale 1 is 1.5, the value that the double 1.5 must equal exactly in the table.
  dec.decVal.Lo64 = 15;
  dec.decVal.scale = 1;
  dec.vt = VT_DECIMAL;
  ui8.vt = VT_UI8;
  // The largest unsigned value has the same 64 bits as -1, so comparing both as signed integers
  // would wrongly make it equal to i8.
  ui8.ullVal = std::numeric_limits<ULONGLONG>::max();
  i8.vt = VT_I8;
  i8.llVal = -1;
  // An empty VARIANT counts as 0 against a number and as "" against a string. A number is less
  // than any string whatever the text says, so "0" is greater than 5. Null gives VARCMP_NULL on
  // either side.
  struct Case {
    VARIANT a, b;
    HRESULT want;
  } cases[] = {
      {I4(1), r8(1.0), VARCMP_EQ},
      {I4(2), dec, VARCMP_GT},
      {r8(1.5), dec, VARCMP_EQ},
      {ui8, i8, VARCMP_GT},
      {boolTrue, I4(-1), VARCMP_EQ},
      {empty, I4(0), VARCMP_EQ},
      {empty, empty, VARCMP_EQ},
      {empty, str(L""), VARCMP_EQ},
      {str(L"0"), str(L"0"), VARCMP_EQ},
      {str(L"b"), str(L"A"), VARCMP_GT},
      {I4(0), str(L"0"), VARCMP_LT},  // a number is less than a string
      {str(L"0"), I4(5), VARCMP_GT},
      {null, I4(1), VARCMP_NULL},
      {str(L"x"), null, VARCMP_NULL},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(VarCmp(&cases[i].a, &cases[i].b, LOCALE_USER_DEFAULT, 0), cases[i].want) << "case " << i;
  VARIANT A = str(L"A"), a = str(L"a");
  EXPECT_EQ(VarCmp(&A, &a, 1033, NORM_IGNORECASE), VARCMP_EQ);
  // References are followed; objects and errors do not compare.
  LONG n = 7;
  VARIANT ref;
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &n;
  VARIANT seven = I4(7);
  EXPECT_EQ(VarCmp(&ref, &seven, 1033, 0), VARCMP_EQ);
  VARIANT disp;
  VariantInit(&disp);
  disp.vt = VT_DISPATCH;
  disp.pdispVal = nullptr;
  // The pointer is null, yet the answer is a type mismatch and not a comparison with zero or
  // empty.
  EXPECT_EQ(VarCmp(&disp, &seven, 1033, 0), DISP_E_TYPEMISMATCH);
  VARIANT err;
  err.vt = VT_ERROR;
  err.scode = E_FAIL;
  EXPECT_EQ(VarCmp(&err, &seven, 1033, 0), DISP_E_TYPEMISMATCH);
}

TEST(VarBstrCat, JoinsWithNullAsEmpty) {
  BSTR a = SysAllocString(L"ab"), out = nullptr;
  // The result is a new string even when one side is null. The test frees out and a separately, so
  // returning a itself would free it twice.
  ASSERT_EQ(VarBstrCat(a, nullptr, &out), S_OK);
  EXPECT_EQ(hv::BstrView(out), L"ab");
  SysFreeString(out);
  ASSERT_EQ(VarBstrCat(nullptr, a, &out), S_OK);
  EXPECT_EQ(hv::BstrView(out), L"ab");
  SysFreeString(out);
  SysFreeString(a);
}
}  // namespace
