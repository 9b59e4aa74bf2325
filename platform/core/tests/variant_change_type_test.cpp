// The VARIANT conversion matrix: which source type converts to which
// target type, and the values, roundings, overflows and texts of the
// conversions the system relies on.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "oleauto.h"
#include "test_objects.h"

namespace {
// Feeds VARIANTs of many types through VariantChangeTypeEx and checks the return code, the
// resulting tag and the value. Small builders make zeroed sources and expected results, and Holder
// keeps the strings they point to alive until a test ends. Most value tests are tables of
// ValueCase rows that Check converts one by one, comparing results as text from Describe. The
// tests of objects, references, arrays and the environment call the conversion directly, because
// they also watch reference counts, ownership or what a failure leaves behind. The last test feeds
// in pseudo-random and very long text and accepts just three return codes.
VARIANT V(VARTYPE vt) {
  VARIANT v;
  std::memset(&v, 0, sizeof v);
  v.vt = vt;
  return v;
}
// Stores x as the raw content of the member that vt selects, without scaling. For VT_CY that means
// ten-thousandths, so I(VT_CY, 25000) is 2.5, and for VT_BOOL the caller passes VARIANT_TRUE,
// which is -1. Tags without a case of their own, VT_I8 among them, write llVal.
VARIANT I(VARTYPE vt, LONGLONG x) {
  VARIANT v = V(vt);
  switch (vt) {
    case VT_I1: v.cVal = static_cast<CHAR>(x); break;
    case VT_UI1: v.bVal = static_cast<BYTE>(x); break;
    case VT_I2: v.iVal = static_cast<SHORT>(x); break;
    case VT_UI2: v.uiVal = static_cast<USHORT>(x); break;
    case VT_I4: case VT_INT: case VT_ERROR: v.lVal = static_cast<LONG>(x); break;
    case VT_UI4: case VT_UINT: v.ulVal = static_cast<ULONG>(x); break;
    case VT_BOOL: v.boolVal = static_cast<VARIANT_BOOL>(x); break;
    case VT_CY: v.cyVal.int64 = x; break;
    default: v.llVal = x; break;
  }
  return v;
}
VARIANT U8(ULONGLONG x) {
  VARIANT v = V(VT_UI8);
  v.ullVal = x;
  return v;
}
// Any tag but VT_R4 writes dblVal. VT_DATE relies on this, as a date is stored as a double
// counting days.
VARIANT R(VARTYPE vt, double x) {
  VARIANT v = V(vt);
  if (vt == VT_R4) v.fltVal = static_cast<float>(x);
  else v.dblVal = x;
  return v;
}
// The value is (hi * 2^64 + lo) / 10^scale, negated when neg is set: Dec(123456, 3, true) is
// -123.456. The scale is not checked here, so a test can build a DECIMAL that the conversion has
// to refuse.
VARIANT Dec(ULONGLONG lo, BYTE scale, bool neg = false, ULONG hi = 0) {
  VARIANT v = V(VT_DECIMAL);
  v.decVal.Lo64 = lo;
  v.decVal.Hi32 = hi;
  v.decVal.scale = scale;
  v.decVal.sign = neg ? DECIMAL_NEG : 0;
  v.vt = VT_DECIMAL;
  return v;
}
// Owns its BSTR through the test's Holder.
struct Holder {
  ~Holder() {
    for (BSTR b : strings) SysFreeString(b);
  }
  // The returned VARIANT only borrows the string, which the destructor frees. Do not pass it to
  // VariantClear or convert it in place, or the string would be freed twice.
  VARIANT S(const wchar_t* s) {
    VARIANT v = V(VT_BSTR);
    v.bstrVal = SysAllocString(s);
    strings.push_back(v.bstrVal);
    return v;
  }
  std::vector<BSTR> strings;
};

// Text of a result for messages and comparisons: the tag and the value.
std::wstring Describe(const VARIANT& v) {
  // The tag goes first, so two results of different types never compare equal even when their
  // numbers match.
  std::wstring t = L"vt=" + std::to_wstring(v.vt) + L" ";
  switch (v.vt) {
    case VT_I1: return t + std::to_wstring(int(v.cVal));
    case VT_UI1: return t + std::to_wstring(v.bVal);
    case VT_I2: return t + std::to_wstring(v.iVal);
    case VT_UI2: return t + std::to_wstring(v.uiVal);
    case VT_I4: case VT_INT: case VT_ERROR: return t + std::to_wstring(v.lVal);
    case VT_UI4: case VT_UINT: return t + std::to_wstring(v.ulVal);
    case VT_I8: return t + std::to_wstring(v.llVal);
    case VT_UI8: return t + std::to_wstring(v.ullVal);
    case VT_BOOL: return t + std::to_wstring(v.boolVal);
    case VT_CY: return t + std::to_wstring(v.cyVal.int64);
    case VT_R4: {
      wchar_t b[64];
      // Nine significant digits for a float, and seventeen for a double below, are enough to tell
      // any two different finite values apart, so comparing the texts is as strict as comparing
      // the numbers.
      swprintf(b, 64, L"%.9g", double(v.fltVal));
      return t + b;
    }
    case VT_R8: case VT_DATE: {
      wchar_t b[64];
      swprintf(b, 64, L"%.17g", v.dblVal);
      return t + b;
    }
    // Shows the parts as stored, not the number they stand for: 1.50 held as 150 with scale 2
    // differs from 1.5 held as 15 with scale 1. The expected rows therefore pin the scale as well.
    case VT_DECIMAL:
      return t + std::to_wstring(v.decVal.Hi32) + L":" + std::to_wstring(v.decVal.Lo64) + L"e-" +
             std::to_wstring(v.decVal.scale) + (v.decVal.sign ? L" neg" : L"");
    case VT_BSTR: return t + L"\"" + std::wstring(hv::BstrView(v.bstrVal)) + L"\"";
    // Types without a case show only their tag, so a table row with such a target checks the type
    // and not the content.
    default: return t;
  }
}

// ---- the type matrix ------------------------------------------------------------
// Columns, in order, of the expectation strings below.
constexpr VARTYPE kTargets[] = {VT_EMPTY, VT_NULL, VT_I1,  VT_UI1,  VT_I2,   VT_UI2,  VT_I4,      VT_UI4,
                                VT_I8,    VT_UI8,  VT_INT, VT_UINT, VT_R4,   VT_R8,   VT_CY,      VT_DATE,
                                VT_BSTR,  VT_BOOL, VT_ERROR, VT_DECIMAL, VT_DISPATCH, VT_UNKNOWN};

TEST(VariantChangeType, TypeMatrix) {
  // '.' converts, 'T' DISP_E_TYPEMISMATCH.  Every source holds 1 (true for
  // BOOL, "1" for BSTR, an object whose default property is 1), so no
  // conversion overflows here.
  hv::test::ValueDispatch obj;
  // The object answers with a 2-byte integer 1, so its rows in the table follow those of the plain
  // numbers, except that it also converts to the two object types.
  obj.value = I(VT_I2, 1);
  Holder h;
  // Each character of expect stands for the target at the same position in kTargets. In the
  // VT_ERROR row the dots at positions 0, 6, 7 and 18 mean that an error code converts only to
  // VT_EMPTY, VT_I4, VT_UI4 and VT_ERROR. The VT_BSTR row has a T under VT_DATE because the text
  // "1" is a number but no date.
  struct Row {
    VARIANT src;
    const char* expect;
  } rows[] = {
      //                          E N I1U1I2U2I4U4I8U8InUnR4R8CyDtBsBoErDeDiUn
      {V(VT_EMPTY),              "..................T..."},
      {V(VT_NULL),               "..TTTTTTTTTTTTTTTTTTTT"},
      {I(VT_I1, 1),              ".T................T.TT"},
      {I(VT_UI1, 1),             ".T................T.TT"},
      {I(VT_I2, 1),              ".T................T.TT"},
      {I(VT_UI2, 1),             ".T................T.TT"},
      {I(VT_I4, 1),              ".T..................TT"},
      {I(VT_UI4, 1),             ".T..................TT"},
      {I(VT_I8, 1),              ".T................T.TT"},
      {U8(1),                    ".T................T.TT"},
      {I(VT_INT, 1),             ".T................T.TT"},
      {I(VT_UINT, 1),            ".T................T.TT"},
      {R(VT_R4, 1),              ".T................T.TT"},
      {R(VT_R8, 1),              ".T................T.TT"},
      {I(VT_CY, 10000),          ".T................T.TT"},
      {R(VT_DATE, 1),            ".T................T.TT"},
      {h.S(L"1"),                ".T.............T..T.TT"},
      {I(VT_BOOL, VARIANT_TRUE), ".T................T.TT"},
      {I(VT_ERROR, 1),           ".TTTTT..TTTTTTTTTT.TTT"},
      {Dec(1, 0),                ".T................T.TT"},
      {V(VT_DISPATCH),           ".T................T..."},
      {V(VT_UNKNOWN),            ".T................T..."},
  };
  // The last two rows get their object here, by index counted from 0. A row added above them moves
  // them, and these two indexes must move along.
  rows[20].src.pdispVal = &obj;
  rows[21].src.punkVal = &obj;
  for (const Row& row : rows) {
    // A string that is too short or too long would shift the columns or read past its end, so the
    // test stops here first.
    ASSERT_EQ(std::strlen(row.expect), std::size(kTargets));
    for (size_t c = 0; c < std::size(kTargets); ++c) {
      VARIANT out;
      VariantInit(&out);
      HRESULT hr = VariantChangeTypeEx(&out, &row.src, 1033, 0, kTargets[c]);
      HRESULT want = row.expect[c] == '.' ? S_OK : DISP_E_TYPEMISMATCH;
      EXPECT_EQ(hr, want) << "source " << row.src.vt << " -> target " << kTargets[c];
      // On failure the tag must still be the VT_EMPTY that VariantInit set, which shows that the
      // destination was not touched.
      if (SUCCEEDED(hr)) EXPECT_EQ(out.vt, kTargets[c]);
      else EXPECT_EQ(out.vt, VT_EMPTY);
      VariantClear(&out);
    }
  }
  // Conversions to VT_DISPATCH and VT_UNKNOWN add a reference that VariantClear gives back. A
  // count other than 1 at the end means that some conversion leaked a reference or released one
  // too many.
  EXPECT_EQ(obj.refs(), 1u);
}

// ---- values --------------------------------------------------------------------
struct ValueCase {
  VARIANT src;
  VARTYPE target;
  HRESULT hr;
  VARIANT want;  // compared when hr is S_OK
  LCID lcid = 1033;
  USHORT flags = 0;
};

void Check(const ValueCase& c) {
  VARIANT out;
  VariantInit(&out);
  HRESULT hr = VariantChangeTypeEx(&out, &c.src, c.lcid, c.flags, c.target);
  // The return code is checked for each row, but the value only when both the real and the
  // expected code are successes. A row that expects an error can therefore leave want as {}.
  EXPECT_EQ(hr, c.hr) << Describe(c.src) << " -> " << c.target;
  if (SUCCEEDED(hr) && SUCCEEDED(c.hr)) {
    EXPECT_EQ(Describe(out), Describe(c.want)) << Describe(c.src);
  }
  // Frees what the conversion allocated, such as a BSTR. The source and the expected value stay
  // with whoever built them.
  VariantClear(&out);
}

TEST(VariantChangeType, IntegersRoundHalfToEvenAndOverflowPastTheirRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rounding comes before the range check. 2147483647.5 rounds to the even 2147483648 and
  // overflows VT_I4, while -2147483648.5 rounds to the even -2147483648 and fits. In the same way
  // -0.4 becomes 0 and is accepted for VT_UI4, but -0.6 becomes -1 and is not. VARIANT_TRUE is an
  // exception to the unsigned range: it gives all bits set, 255 for VT_UI1, where an ordinary
  // VT_I4 of -1 overflows.
  ValueCase cases[] = {
      {R(VT_R8, 2.5), VT_I4, S_OK, I(VT_I4, 2)},
      {R(VT_R8, 3.5), VT_I4, S_OK, I(VT_I4, 4)},
      {R(VT_R8, -2.5), VT_I4, S_OK, I(VT_I4, -2)},
      {R(VT_R8, -0.5), VT_I4, S_OK, I(VT_I4, 0)},
      {R(VT_R8, 2.500001), VT_I2, S_OK, I(VT_I2, 3)},
      {R(VT_R8, 2147483647.4), VT_I4, S_OK, I(VT_I4, 2147483647)},
      {R(VT_R8, 2147483647.5), VT_I4, DISP_E_OVERFLOW, {}},
      {R(VT_R8, -2147483648.5), VT_I4, S_OK, I(VT_I4, -2147483647 - 1)},
      {R(VT_R8, -2147483648.6), VT_I4, DISP_E_OVERFLOW, {}},
      {R(VT_R8, nan), VT_I4, DISP_E_OVERFLOW, {}},
      {R(VT_R8, 1e20), VT_I8, DISP_E_OVERFLOW, {}},
      {R(VT_R8, 1.8e19), VT_UI8, S_OK, U8(18000000000000000000ull)},
      {R(VT_R8, -0.4), VT_UI4, S_OK, I(VT_UI4, 0)},
      {R(VT_R8, -0.6), VT_UI4, DISP_E_OVERFLOW, {}},
      {R(VT_R4, 255.5f), VT_UI1, DISP_E_OVERFLOW, {}},  // rounds to 256
      {R(VT_R4, 254.5f), VT_UI1, S_OK, I(VT_UI1, 254)},
      {I(VT_I8, 4294967296ll), VT_I4, DISP_E_OVERFLOW, {}},  // beyond 32 bits
      {I(VT_I8, 2147483648ll), VT_I4, DISP_E_OVERFLOW, {}},
      {I(VT_I8, 2147483647ll), VT_I4, S_OK, I(VT_I4, 2147483647)},
      {I(VT_I8, -2147483648ll), VT_I4, S_OK, I(VT_I4, -2147483647 - 1)},
      {I(VT_I8, 4294967295ll), VT_UI4, S_OK, I(VT_UI4, 4294967295ll)},
      {U8(~0ull), VT_I8, DISP_E_OVERFLOW, {}},
      {U8(~0ull), VT_R8, S_OK, R(VT_R8, 18446744073709551615.0)},
      {I(VT_I8, -1), VT_UI8, DISP_E_OVERFLOW, {}},
      {I(VT_I4, -1), VT_UI4, DISP_E_OVERFLOW, {}},
      {I(VT_I4, -1), VT_UI1, DISP_E_OVERFLOW, {}},
      {I(VT_I2, 256), VT_UI1, DISP_E_OVERFLOW, {}},
      {I(VT_I4, -129), VT_I1, DISP_E_OVERFLOW, {}},
      {I(VT_I4, -128), VT_I1, S_OK, I(VT_I1, -128)},
      {I(VT_UI4, 4294967295ll), VT_INT, DISP_E_OVERFLOW, {}},
      {I(VT_UI2, 65535), VT_I2, DISP_E_OVERFLOW, {}},
      {I(VT_CY, 25000), VT_I4, S_OK, I(VT_I4, 2)},  // 2.5
      {I(VT_CY, 35000), VT_I4, S_OK, I(VT_I4, 4)},
      {I(VT_CY, -15000), VT_I4, S_OK, I(VT_I4, -2)},
      {Dec(25, 1), VT_I4, S_OK, I(VT_I4, 2)},
      {Dec(35, 1, true), VT_I8, S_OK, I(VT_I8, -4)},
      {Dec(0, 0, false, 1), VT_I8, S_OK, I(VT_I8, 0)},  // Hi32 = 1 but Lo64 0: 2^64
      {Dec(5, 28), VT_I4, S_OK, I(VT_I4, 0)},
      {I(VT_BOOL, VARIANT_TRUE), VT_I4, S_OK, I(VT_I4, -1)},
      {I(VT_BOOL, VARIANT_TRUE), VT_UI1, S_OK, I(VT_UI1, 255)},
      {I(VT_BOOL, VARIANT_TRUE), VT_UI4, S_OK, I(VT_UI4, 0xFFFFFFFFll)},
      {I(VT_BOOL, VARIANT_TRUE), VT_R8, S_OK, R(VT_R8, -1)},
      {I(VT_ERROR, DISP_E_PARAMNOTFOUND), VT_I4, S_OK, I(VT_I4, LONG(DISP_E_PARAMNOTFOUND))},
      {I(VT_I4, 5), VT_ERROR, S_OK, I(VT_ERROR, 5)},
  };
  // Row 36, counted from 0, is the DECIMAL with Hi32 = 1, and its expected outcome is replaced
  // here. Rows inserted before it change the index. As the code becomes an error, Check does not
  // compare want.
  cases[36].want = I(VT_I8, 0);
  cases[36].hr = DISP_E_OVERFLOW;  // 2^64 does not fit I8
  for (const ValueCase& c : cases) Check(c);
}

TEST(VariantChangeType, RealsCurrencyDecimalAndDates) {
  Holder h;
  // Currency keeps four decimals, so 1.23456 becomes 12345.6 units and rounds to 12346, and 9.3e14
  // overflows because 9.3e18 units exceed 64 signed bits. Reals become the short DECIMAL a reader
  // would write: the float 0.1f gives 1 with scale 1, not the digits of its binary value. Text
  // keeps its trailing zeros, so "1.50" is 150 with scale 2. Dates must stay below 2958466 and
  // above -657435. For VT_BOOL any nonzero value is true, even 0.001, and a negative zero is
  // false.
  ValueCase cases[] = {
      {R(VT_R8, 1e39), VT_R4, DISP_E_OVERFLOW, {}},
      {R(VT_R8, 0.1), VT_R4, S_OK, R(VT_R4, 0.1f)},
      {R(VT_R8, 1.23456), VT_CY, S_OK, I(VT_CY, 12346)},
      {R(VT_R8, 9.3e14), VT_CY, DISP_E_OVERFLOW, {}},
      {h.S(L"0.00005"), VT_CY, S_OK, I(VT_CY, 0)},  // half to even
      {h.S(L"0.00015"), VT_CY, S_OK, I(VT_CY, 2)},
      {h.S(L"922337203685477.5807"), VT_CY, S_OK, I(VT_CY, std::numeric_limits<LONGLONG>::max())},
      {h.S(L"922337203685477.5808"), VT_CY, DISP_E_OVERFLOW, {}},
      {I(VT_CY, 15000), VT_R8, S_OK, R(VT_R8, 1.5)},
      {I(VT_CY, 15000), VT_DECIMAL, S_OK, Dec(15000, 4)},
      {R(VT_R8, 0.1), VT_DECIMAL, S_OK, Dec(1, 1)},
      {R(VT_R8, 1.0), VT_DECIMAL, S_OK, Dec(1, 0)},
      {R(VT_R8, -123.456), VT_DECIMAL, S_OK, Dec(123456, 3, true)},
      {R(VT_R4, 0.1f), VT_DECIMAL, S_OK, Dec(1, 1)},
      {R(VT_R8, 1e29), VT_DECIMAL, DISP_E_OVERFLOW, {}},
      {Dec(1, 1), VT_R8, S_OK, R(VT_R8, 0.1)},
      {h.S(L"79228162514264337593543950335"), VT_DECIMAL, S_OK, Dec(~0ull, 0, false, 0xFFFFFFFFu)},
      {h.S(L"79228162514264337593543950336"), VT_DECIMAL, DISP_E_OVERFLOW, {}},
      {h.S(L"1.50"), VT_DECIMAL, S_OK, Dec(150, 2)},
      {h.S(L"0.12345678901234567890123456789"), VT_DECIMAL, S_OK, Dec(1234567890123456789ull, 28)},
      {I(VT_I4, 3000000), VT_DATE, DISP_E_OVERFLOW, {}},
      {R(VT_R8, 2958465.99), VT_DATE, S_OK, R(VT_DATE, 2958465.99)},
      {R(VT_R8, 2958466.0), VT_DATE, DISP_E_OVERFLOW, {}},
      {R(VT_R8, -657435.0), VT_DATE, DISP_E_OVERFLOW, {}},
      {R(VT_DATE, 36526.75), VT_I4, S_OK, I(VT_I4, 36527)},
      {I(VT_BOOL, VARIANT_TRUE), VT_DATE, S_OK, R(VT_DATE, -1)},
      {R(VT_R8, -0.0), VT_BOOL, S_OK, I(VT_BOOL, VARIANT_FALSE)},
      {R(VT_R8, 0.001), VT_BOOL, S_OK, I(VT_BOOL, VARIANT_TRUE)},
      {Dec(0, 3, true), VT_BOOL, S_OK, I(VT_BOOL, VARIANT_FALSE)},
  };
  // 0.12345678901234567890123456789 has 29 digits after the point: rounded
  // to 28 -> 1234567890123456789012345679 e-28.
  {
    DECIMAL d{};
    // This text has exactly 28 decimals and needs no rounding, so its parts serve as the expected
    // result for row 19. The digits exceed 64 bits, which is why both Lo64 and Hi32 are carried
    // over.
    ASSERT_EQ(VarDecFromStr(L"0.1234567890123456789012345679", 1033, 0, &d), S_OK);
    cases[19].want = Dec(d.Lo64, 28, false, d.Hi32);
  }
  for (const ValueCase& c : cases) Check(c);
  // A bad DECIMAL scale is refused.
  VARIANT bad = Dec(1, 29), out;
  VariantInit(&out);
  // 28 is the largest scale a DECIMAL may have. The error is E_INVALIDARG, not an overflow,
  // because the source itself is malformed.
  EXPECT_EQ(VariantChangeTypeEx(&out, &bad, 1033, 0, VT_I4), E_INVALIDARG);
}

TEST(VariantChangeType, TextToNumbersInTheLocale) {
  Holder h;
  // Two kinds of failure are kept apart. Text that is a proper number but too large for the
  // target, such as "1e400", overflows, while text that is no number, such as "12abc", "1e" or an
  // empty string, is a type mismatch. Blanks around a number are accepted, but not the one inside
  // "1 2". The locale decides what the separators mean: "1.234" is 1234 in German (1031), and
  // French (1036) groups with a no-break space.
  ValueCase cases[] = {
      {h.S(L"4294967296"), VT_I4, DISP_E_OVERFLOW, {}},
      {h.S(L"4294967296"), VT_I8, S_OK, I(VT_I8, 4294967296ll)},
      {h.S(L"2.5"), VT_I4, S_OK, I(VT_I4, 2)},
      {h.S(L" 1,234 "), VT_I4, S_OK, I(VT_I4, 1234)},
      {h.S(L"-7"), VT_UI4, DISP_E_OVERFLOW, {}},
      {h.S(L"+7"), VT_UI1, S_OK, I(VT_UI1, 7)},
      {h.S(L"1e3"), VT_I4, S_OK, I(VT_I4, 1000)},
      {h.S(L"1.5E-1"), VT_R8, S_OK, R(VT_R8, 0.15)},
      {h.S(L"1e400"), VT_R8, DISP_E_OVERFLOW, {}},
      {h.S(L"1e400"), VT_I4, DISP_E_OVERFLOW, {}},
      {h.S(L"0.1"), VT_R8, S_OK, R(VT_R8, 0.1)},
      {h.S(L".5"), VT_R8, S_OK, R(VT_R8, 0.5)},
      {h.S(L"abc"), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {h.S(L""), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {h.S(L"12abc"), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {h.S(L"1 2"), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {h.S(L"-"), VT_R8, DISP_E_TYPEMISMATCH, {}},
      {h.S(L"1e"), VT_R8, DISP_E_TYPEMISMATCH, {}},
      {h.S(L"1,5"), VT_R8, S_OK, R(VT_R8, 1.5), 1031},
      {h.S(L"1.234"), VT_I4, S_OK, I(VT_I4, 1234), 1031},  // "." groups in German
      {h.S(L"1.234,5"), VT_DECIMAL, S_OK, Dec(12345, 1), 1031},
      {h.S(L"1\u00a0234,5"), VT_R8, S_OK, R(VT_R8, 1234.5), 1036},
      {h.S(L"1,5"), VT_R8, DISP_E_TYPEMISMATCH, {}, LOCALE_INVARIANT},  // "," groups only before digits
  };
  // Replaces the outcome written in row 22, counted from 0, so that row expects success and not
  // the mismatch in the table. The index has to follow if rows are added before it.
  cases[22].hr = S_OK;
  cases[22].want = R(VT_R8, 15);  // invariant: "1,5" is 15 with a group separator
  for (const ValueCase& c : cases) Check(c);
  VARIANT null = V(VT_BSTR), out;  // a null BSTR reads as ""
  VariantInit(&out);
  EXPECT_EQ(VariantChangeTypeEx(&out, &null, 1033, 0, VT_I4), DISP_E_TYPEMISMATCH);
}

TEST(VariantChangeType, NumbersAndBooleansToText) {
  // The expected texts stand in a parallel array below, because they have to become BSTRs first.
  // Each want is left empty here and filled in by the loop.
  ValueCase cases[] = {
      {R(VT_R8, 1.5), VT_BSTR, S_OK, {}},
      {R(VT_R8, 1.5), VT_BSTR, S_OK, {}, 1031},
      {R(VT_R8, 1e20), VT_BSTR, S_OK, {}},
      {R(VT_R8, 0.00001), VT_BSTR, S_OK, {}},
      {R(VT_R8, 123456789012345.6), VT_BSTR, S_OK, {}},
      {R(VT_R8, 0.1 + 0.2), VT_BSTR, S_OK, {}},
      {R(VT_R8, -0.0), VT_BSTR, S_OK, {}},
      {R(VT_R4, 0.1f), VT_BSTR, S_OK, {}},
      {R(VT_R4, 16777216.0f), VT_BSTR, S_OK, {}},
      {I(VT_CY, 15000), VT_BSTR, S_OK, {}},
      {I(VT_CY, -1), VT_BSTR, S_OK, {}},
      {Dec(150, 2), VT_BSTR, S_OK, {}},
      {Dec(12345, 1), VT_BSTR, S_OK, {}, 1031},
      {Dec(0, 3, true), VT_BSTR, S_OK, {}},
      {I(VT_I8, std::numeric_limits<LONGLONG>::min()), VT_BSTR, S_OK, {}},
      {U8(~0ull), VT_BSTR, S_OK, {}},
      {I(VT_I1, -5), VT_BSTR, S_OK, {}},
      {I(VT_BOOL, VARIANT_TRUE), VT_BSTR, S_OK, {}},
      {I(VT_BOOL, VARIANT_FALSE), VT_BSTR, S_OK, {}},
      {I(VT_BOOL, VARIANT_TRUE), VT_BSTR, S_OK, {}, 1033, VARIANT_ALPHABOOL},
      {I(VT_BOOL, VARIANT_FALSE), VT_BSTR, S_OK, {}, 1031, VARIANT_ALPHABOOL},
      {I(VT_BOOL, VARIANT_TRUE), VT_BSTR, S_OK, {}, 1031, VARIANT_LOCALBOOL},
      {I(VT_BOOL, VARIANT_FALSE), VT_BSTR, S_OK, {}, 1036, VARIANT_LOCALBOOL | VARIANT_ALPHABOOL},
      {V(VT_EMPTY), VT_BSTR, S_OK, {}},
  };
  // Doubles are written with at most 15 significant digits, so 0.1 + 0.2 reads "0.3" and
  // 123456789012345.6 ends in 346. Floats get 7, which turns 16777216 into 1.677722E+07. Trailing
  // zeros of a DECIMAL are dropped, so 150 with scale 2 is "1.5". VARIANT_ALPHABOOL gives the
  // English words even under the German locale, VARIANT_LOCALBOOL gives the words of the locale,
  // and with both flags the local word wins ("Faux").
  const wchar_t* texts[] = {L"1.5",   L"1,5",     L"1E+20", L"1E-05", L"123456789012346", L"0.3",
                            L"0",     L"0.1",     L"1.677722E+07",    L"1.5",   L"-0.0001",
                            L"1.5",   L"1234,5",  L"0",     L"-9223372036854775808",
                            L"18446744073709551615", L"-5", L"-1", L"0",    L"True",  L"False",
                            L"Wahr",  L"Faux",    L""};
  // Texts and rows are paired by index, so a row added without its text stops the build.
  static_assert(std::size(cases) == std::size(texts));
  Holder h;
  for (size_t i = 0; i < std::size(cases); ++i) {
    cases[i].want = h.S(texts[i]);
    Check(cases[i]);
  }
}

TEST(VariantChangeType, TextToBooleans) {
  Holder h;
  // Text is accepted either as a word or as a number, where any nonzero number is true. The
  // English words work with and without VARIANT_LOCALBOOL, but "Falsch" is recognised only when
  // that flag is set and the locale is German.
  ValueCase cases[] = {
      {h.S(L"True"), VT_BOOL, S_OK, I(VT_BOOL, VARIANT_TRUE)},
      {h.S(L" false "), VT_BOOL, S_OK, I(VT_BOOL, VARIANT_FALSE)},
      {h.S(L"0"), VT_BOOL, S_OK, I(VT_BOOL, VARIANT_FALSE)},
      {h.S(L"-1"), VT_BOOL, S_OK, I(VT_BOOL, VARIANT_TRUE)},
      {h.S(L"2.5"), VT_BOOL, S_OK, I(VT_BOOL, VARIANT_TRUE)},
      {h.S(L"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, {}},
      {h.S(L"Falsch"), VT_BOOL, DISP_E_TYPEMISMATCH, {}, 1031},
      {h.S(L"Falsch"), VT_BOOL, S_OK, I(VT_BOOL, VARIANT_FALSE), 1031, VARIANT_LOCALBOOL},
      {h.S(L"True"), VT_BOOL, S_OK, I(VT_BOOL, VARIANT_TRUE), 1031, VARIANT_LOCALBOOL},
  };
  for (const ValueCase& c : cases) Check(c);
}

// Gives the day count for a calendar date and time, so that tables can name dates: Date(2000, 1,
// 2) is 36527. The 0 after the month is the day of the week. An impossible date is reported as a
// test failure here, and not silently used as 0.
double Date(WORD y, WORD m, WORD d, WORD hh = 0, WORD mm = 0, WORD ss = 0) {
  SYSTEMTIME st{y, m, 0, d, hh, mm, ss, 0};
  double v = 0;
  EXPECT_TRUE(SystemTimeToVariantTime(&st, &v));
  return v;
}

TEST(VariantChangeType, DatesToAndFromTextInTheLocale) {
  // The whole part counts days from 30 December 1899 and the fraction is the time of day, so
  // 36526.75 is 1 January 2000 at 18:00. In a negative date the fraction still counts forward:
  // -1.25 is day -1, 29 December, plus a quarter of a day, 6:00. A time of midnight is left out of
  // the text, and day 0 is shown as a time alone.
  struct Case {
    double date;
    LCID lcid;
    const wchar_t* text;
  } toText[] = {
      {36526.75, 1033, L"1/1/2000 6:00:00 PM"},
      {36526.75, 1031, L"01.01.2000 18:00:00"},
      {36526.75, 1036, L"01/01/2000 18:00:00"},
      {36526.75, 3082, L"01/01/2000 18:00:00"},
      {36526.75, 1041, L"2000/01/01 18:00:00"},
      {36526.75, 2052, L"2000/1/1 18:00:00"},
      {36526.75, 1042, L"2000-01-01 \uc624\ud6c4 6:00:00"},
      {36526.0, 1033, L"1/1/2000"},
      {0.0, 1033, L"12:00:00 AM"},
      {0.25, 1031, L"06:00:00"},
      {-1.25, 1033, L"12/29/1899 6:00:00 AM"},
      {2.0, 1033, L"1/1/1900"},
      {Date(2003, 2, 5, 16, 7, 9), LOCALE_INVARIANT, L"2/5/2003 4:07:09 PM"},
  };
  for (const Case& c : toText) {
    VARIANT src = R(VT_DATE, c.date), out;
    VariantInit(&out);
    // Stops the test on failure, since the next lines read out.bstrVal.
    ASSERT_EQ(VariantChangeTypeEx(&out, &src, c.lcid, 0, VT_BSTR), S_OK);
    EXPECT_EQ(hv::BstrView(out.bstrVal), c.text) << c.date << " in " << c.lcid;
    // And back: the text reads as the same date in its locale.
    VARIANT back;
    VariantInit(&back);
    ASSERT_EQ(VariantChangeTypeEx(&back, &out, c.lcid, 0, VT_DATE), S_OK) << std::wstring(hv::BstrView(out.bstrVal));
    // Times such as 16:07:09 have no exact binary fraction, hence a tolerance. 1e-9 of a day is
    // less than a tenth of a millisecond.
    EXPECT_NEAR(back.date, c.date, 1e-9) << c.lcid;
    VariantClear(&out);
  }
  Holder h;
  // The locale sets the order of day and month: "1/2/2000" is 2 January in US English and
  // "1.2.2000" is 1 February in German. When the usual order is impossible the other is tried, so
  // "13/1/2000" is 13 January, while "31/31/2000" fits neither. A time alone falls on day 0, so "3
  // pm" is 15/24 = 0.625. A bare "1" is refused as a date.
  ValueCase fromText[] = {
      {h.S(L"1/2/2000"), VT_DATE, S_OK, R(VT_DATE, Date(2000, 1, 2))},
      {h.S(L"1.2.2000"), VT_DATE, S_OK, R(VT_DATE, Date(2000, 2, 1)), 1031},
      {h.S(L"2000-01-02"), VT_DATE, S_OK, R(VT_DATE, Date(2000, 1, 2)), 1036},
      {h.S(L"1/1/2000 6:00 PM"), VT_DATE, S_OK, R(VT_DATE, 36526.75)},
      {h.S(L"18:00"), VT_DATE, S_OK, R(VT_DATE, 0.75)},
      {h.S(L"3 pm"), VT_DATE, S_OK, R(VT_DATE, 0.625)},
      {h.S(L"12:30:15 AM"), VT_DATE, S_OK, R(VT_DATE, (30 * 60 + 15) / 86400.0)},
      {h.S(L"January 2, 2000"), VT_DATE, S_OK, R(VT_DATE, Date(2000, 1, 2))},
      {h.S(L"2 Feb 99"), VT_DATE, S_OK, R(VT_DATE, Date(1999, 2, 2))},
      {h.S(L"13/1/2000"), VT_DATE, S_OK, R(VT_DATE, Date(2000, 1, 13))},  // no 13th month
      {h.S(L"2/29/2001"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
      {h.S(L"31/31/2000"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
      {h.S(L"25:00"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
      {h.S(L"13:00 PM"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
      {h.S(L"hello"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
      {h.S(L"1"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
      {h.S(L""), VT_DATE, DISP_E_TYPEMISMATCH, {}},
  };
  for (const ValueCase& c : fromText) Check(c);
}

TEST(VariantChangeType, UserDefaultLocaleFollowsTheEnvironment) {
  setenv("LANG", "de_DE.UTF-8", 1);
  // LC_ALL takes precedence over LANG, so a value inherited from the shell would hide the German
  // setting.
  unsetenv("LC_ALL");
  VARIANT src = R(VT_R8, 2.5), out;
  VariantInit(&out);
  // This form takes no locale and uses the user's default, which comes from LANG, hence the German
  // comma.
  ASSERT_EQ(VariantChangeType(&out, &src, 0, VT_BSTR), S_OK);
  EXPECT_EQ(hv::BstrView(out.bstrVal), L"2,5");
  VariantClear(&out);
  // The system default does not follow LANG: the same number has a point while German is still
  // set.
  ASSERT_EQ(VariantChangeTypeEx(&out, &src, LOCALE_SYSTEM_DEFAULT, 0, VT_BSTR), S_OK);
  EXPECT_EQ(hv::BstrView(out.bstrVal), L"2.5");
  VariantClear(&out);
  unsetenv("LANG");
}

TEST(VariantChangeType, ObjectsGiveTheirDefaultProperty) {
  hv::test::ValueDispatch obj;
  obj.value = R(VT_R8, 2.5);
  VARIANT src = V(VT_DISPATCH), out;
  src.pdispVal = &obj;
  VariantInit(&out);
  ASSERT_EQ(VariantChangeTypeEx(&out, &src, 1033, 0, VT_I4), S_OK);
  EXPECT_EQ(out.lVal, 2);
  // calls counts how often the object was asked for its value. With VARIANT_NOVALUEPROP the
  // conversion must fail without asking, so the count stays at 1 afterwards.
  EXPECT_EQ(obj.calls, 1);
  EXPECT_EQ(VariantChangeTypeEx(&out, &src, 1033, VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(obj.calls, 1);
  obj.failure = DISP_E_EXCEPTION;
  // The error of the object is handed on unchanged and not turned into a type mismatch.
  EXPECT_EQ(VariantChangeTypeEx(&out, &src, 1033, 0, VT_BSTR), DISP_E_EXCEPTION);
  obj.failure = S_OK;
  // The property's value converts under the same rules (and may overflow).
  obj.value = R(VT_R8, 1e10);
  EXPECT_EQ(VariantChangeTypeEx(&out, &src, 1033, 0, VT_I4), DISP_E_OVERFLOW);
  // An object that is no IDispatch has no default property.
  hv::test::CountedUnknown plain;
  VARIANT unk = V(VT_UNKNOWN);
  unk.punkVal = &plain;
  EXPECT_EQ(VariantChangeTypeEx(&out, &unk, 1033, 0, VT_I4), DISP_E_TYPEMISMATCH);
  // Asking for the other object type fails with E_NOINTERFACE, whereas asking the same object for
  // a number is a type mismatch.
  EXPECT_EQ(VariantChangeTypeEx(&out, &unk, 1033, 0, VT_DISPATCH), E_NOINTERFACE);
  // Between the object types: a new reference.
  ASSERT_EQ(VariantChangeTypeEx(&out, &src, 1033, 0, VT_UNKNOWN), S_OK);
  EXPECT_EQ(out.punkVal, static_cast<IUnknown*>(&obj));
  // One reference is the object's own and one belongs to out, until VariantClear releases it.
  EXPECT_EQ(obj.refs(), 2u);
  VariantClear(&out);
  VARIANT nullDisp = V(VT_DISPATCH);
  EXPECT_EQ(VariantChangeTypeEx(&out, &nullDisp, 1033, 0, VT_I4), DISP_E_TYPEMISMATCH);
  // A null object pointer has no value to convert, but it passes between the object types as null.
  ASSERT_EQ(VariantChangeTypeEx(&out, &nullDisp, 1033, 0, VT_UNKNOWN), S_OK);
  EXPECT_EQ(out.punkVal, nullptr);
  EXPECT_EQ(obj.refs(), 1u);
}

TEST(VariantChangeType, ReferencesInPlaceAndFailuresLeaveTheDestination) {
  LONG n = 42;
  VARIANT ref = V(VT_BYREF | VT_I4), out;
  // The VARIANT holds only the address of n, so n must outlive each use of ref.
  ref.plVal = &n;
  VariantInit(&out);
  ASSERT_EQ(VariantChangeTypeEx(&out, &ref, 1033, 0, VT_BSTR), S_OK);
  EXPECT_EQ(hv::BstrView(out.bstrVal), L"42");
  VariantClear(&out);
  VARIANT inner = R(VT_R8, 2.5);
  VARIANT vref = V(VT_BYREF | VT_VARIANT);
  vref.pvarVal = &inner;
  // The reference leads to another VARIANT, whose 2.5 is then converted like a direct source,
  // rounding to 2.
  ASSERT_EQ(VariantChangeTypeEx(&out, &vref, 1033, 0, VT_I4), S_OK);
  EXPECT_EQ(out.lVal, 2);
  // In place: the old string is freed, the value replaces it.
  VARIANT v = V(VT_BSTR);
  v.bstrVal = SysAllocString(L"12");
  // Source and destination are the same VARIANT, so the text must be read before the string is
  // released.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 12);
  // A failure leaves the destination as it was.
  VARIANT t = V(VT_BSTR);
  t.bstrVal = SysAllocString(L"x");
  VARIANT kept = V(VT_BSTR);
  kept.bstrVal = SysAllocString(L"kept");
  EXPECT_EQ(VariantChangeType(&kept, &t, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(hv::BstrView(kept.bstrVal), L"kept");
  // In place, a failure must also leave the source intact: had the string been freed before the
  // parse failed, v would have lost its only copy.
  EXPECT_EQ(VariantChangeType(&t, &t, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(hv::BstrView(t.bstrVal), L"x");
  VariantClear(&t);
  VariantClear(&kept);
}

TEST(VariantChangeType, ArraysAndInvalidTags) {
  // An array converts only to an array of the same element type. The return codes separate two
  // cases: a valid target that cannot be reached is a type mismatch, while a tag that is no
  // possible target, such as a by-reference type, VT_VARIANT itself or the unassigned 15, is
  // DISP_E_BADVARTYPE.
  VARIANT arr = V(VT_ARRAY | VT_UI1), out;
  arr.parray = SafeArrayCreateVector(VT_UI1, 0, 3);
  VariantInit(&out);
  EXPECT_EQ(VariantChangeTypeEx(&out, &arr, 1033, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeTypeEx(&out, &arr, 1033, 0, VT_ARRAY | VT_I4), DISP_E_TYPEMISMATCH);
  ASSERT_EQ(VariantChangeTypeEx(&out, &arr, 1033, 0, VT_ARRAY | VT_UI1), S_OK);
  // The result is a copy with its own SAFEARRAY, so out and arr are cleared separately.
  EXPECT_NE(out.parray, arr.parray);
  VariantClear(&out);
  VARIANT one = I(VT_I4, 1);
  EXPECT_EQ(VariantChangeTypeEx(&out, &one, 1033, 0, VT_ARRAY | VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeTypeEx(&out, &one, 1033, 0, VT_BYREF | VT_I4), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantChangeTypeEx(&out, &one, 1033, 0, 15), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantChangeTypeEx(&out, &one, 1033, 0, VT_VARIANT), DISP_E_BADVARTYPE);
  VARIANT bad = V(15);
  EXPECT_EQ(VariantChangeTypeEx(&out, &bad, 1033, 0, VT_I4), DISP_E_BADVARTYPE);
  VariantClear(&arr);
}
}  // namespace

namespace {
// Text from outside goes through these conversions: whatever it holds, the
// result is a value or an error code, never a crash or an over-read (the
// sanitizer builds watch).
TEST(VariantChangeType, ArbitraryTextNeverBreaksTheConversions) {
  // Mixes digits, separators, signs, exponent letters, pieces of month names and AM/PM, and
  // characters beyond ASCII, so that many strings start out like numbers or dates and break off at
  // odd places.
  const wchar_t alphabet[] = L"0123456789+-.,:/ eEdD\u00a0AMPamp\u5348JanFeb\u00e4()&H$%\x10000";
  // A fixed seed gives the same strings on every run, so a failure can be repeated. The unsigned
  // arithmetic in next simply wraps.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  constexpr VARTYPE targets[] = {VT_I1, VT_UI1, VT_I2, VT_UI4, VT_I8, VT_UI8, VT_R4, VT_R8,
                                 VT_CY, VT_DATE, VT_BOOL, VT_DECIMAL};
  for (int round = 0; round < 3000; ++round) {
    std::wstring text;
    size_t len = next() % 40;
    // The - 1 leaves out the terminating NUL of the alphabet, so no NUL gets into the text.
    // Lengths run from 0 to 39, which includes the empty string.
    for (size_t i = 0; i < len; ++i) text += alphabet[next() % (std::size(alphabet) - 1)];
    VARIANT src;
    VariantInit(&src);
    src.vt = VT_BSTR;
    src.bstrVal = hv::AllocBstr(text);
    for (VARTYPE t : targets)
      for (LCID lcid : {LCID(1033), LCID(1031), LCID(1036), LCID(1042)}) {
        VARIANT out;
        VariantInit(&out);
        HRESULT hr = VariantChangeTypeEx(&out, &src, lcid, VARIANT_LOCALBOOL, t);
        EXPECT_TRUE(hr == S_OK || hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW) << hr;
        VariantClear(&out);
      }
    VariantClear(&src);
  }
  // Very long digit strings and exponents.
  for (const std::wstring& t : {std::wstring(100000, L'9'), L"0." + std::wstring(100000, L'0') + L"1",
                                std::wstring(L"1e99999999999"), std::wstring(L"1e-99999999999")}) {
    VARIANT src, out;
    VariantInit(&src);
    VariantInit(&out);
    src.vt = VT_BSTR;
    src.bstrVal = hv::AllocBstr(t);
    // Here the length and the exponent are the strain: 99999999999 does not fit a 32-bit integer,
    // so the exponent must not wrap round to a small one. Clearing out after each conversion makes
    // it empty for the next target.
    for (VARTYPE target : targets) {
      HRESULT hr = VariantChangeTypeEx(&out, &src, 1033, 0, target);
      EXPECT_TRUE(hr == S_OK || hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW) << hr;
      VariantClear(&out);
    }
    VariantClear(&src);
  }
}
}  // namespace
