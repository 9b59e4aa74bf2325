// Internal: exact decimal values and the numeric text forms used by the
// VARIANT conversions.
//
// Dec is sign, 128-bit mantissa and power-of-ten scale; a value that fits
// a DECIMAL has mantissa < 2^96 and scale <= 28.  Num is what a numeric
// source VARIANT holds: an exact Dec (integers, BOOL, CY, DECIMAL) or a
// double (R4, R8, DATE) with the significant digits its type carries.
#pragma once

#include <string>
#include <string_view>

#include "hvlocale_format.h"
#include "oaidl.h"

namespace hv::detail {

using u128 = unsigned __int128;
using i128 = __int128;

constexpr u128 kDecMantissaMax = (u128(1) << 96) - 1;
constexpr int kDecMaxScale = 28;

struct Dec {
  bool neg = false;
  u128 mant = 0;
  int scale = 0;
};

struct Num {
  bool exact = true;
  Dec dec;
  double real = 0;
  int realDigits = 15;  // 7 for VT_R4
  bool beyondDecimal = false;  // text whose exact value does not fit a DECIMAL
};

u128 Pow10(int n);  // n in 0..38

// DECIMAL <-> Dec.  FromDECIMAL fails (E_INVALIDARG) for a scale above 28.
HRESULT DecFromDECIMAL(const DECIMAL& d, Dec* out);
// DISP_E_OVERFLOW when the value does not fit 96 bits even at scale 0.
HRESULT DecToDECIMAL(Dec v, DECIMAL* out);

// Value = digits x 10^exp10 (digits: decimal digits, may be empty = 0).
// Digits beyond 29 significant or a scale beyond 28 are rounded off (half
// to even).  DISP_E_OVERFLOW when the value is 2^96 or more.
HRESULT DecFromDigits(bool neg, std::string_view digits, int exp10, Dec* out);
// The shortest exact value of x rounded to `sigDigits` significant digits
// (15 for doubles, 7 for floats), as VarDecFromR8 / VarDecFromR4 do.
HRESULT DecFromDouble(double x, int sigDigits, Dec* out);
double DecToDouble(const Dec& v);
// Rounds to an integer, half to even.
i128 DecRoundToInteger(const Dec& v);
// Changes the scale (rounding half to even when it drops digits).
// DISP_E_OVERFLOW when the mantissa would exceed 128 bits.
HRESULT DecRescale(Dec& v, int scale);
int DecCompare(const Dec& a, const Dec& b);  // -1, 0, 1
bool DecIsZero(const Dec& v);
Dec DecFromInteger(i128 v);

// Text of a Dec with `decimalSeparator`; trailing fractional zeros trimmed.
std::wstring DecToText(const Dec& v, std::wstring_view decimalSeparator);
// Text of a double as VarBstrFromR8 (15 digits) / VarBstrFromR4 (7 digits)
// writes it: "%G" style, "1E+20", "1E-05".
std::wstring RealToText(double x, int sigDigits, std::wstring_view decimalSeparator);

// A number in text: blanks around it, a leading sign, digits with the
// locale's group separators in the integer part, the locale's decimal
// separator, an exponent (E or D, optional sign).  False when the text is
// no number.
struct ParsedNumber {
  bool neg = false;
  std::string digits;
  int exp10 = 0;
};
bool ParseNumberText(std::wstring_view text, const LocaleFormat& format, ParsedNumber* out);

// Num from a parsed number: exact when it fits a DECIMAL, else a double.
// The value of a numeric VARIANT (EMPTY as 0, BOOL as -1/0, integers, CY,
// DECIMAL, R4, R8, DATE); DISP_E_TYPEMISMATCH for any other type.
HRESULT NumOfValue(const VARIANT& v, Num* n);
HRESULT NumFromParsed(const ParsedNumber& p, Num* out);
double NumToDouble(const Num& n);
// To an integer in [lo, hi], half to even; DISP_E_OVERFLOW outside.
HRESULT NumToInteger(const Num& n, i128 lo, i128 hi, i128* out);
HRESULT NumToDec(const Num& n, Dec* out);
HRESULT NumToCy(const Num& n, LONGLONG* out);
bool NumIsZero(const Num& n);
int NumCompare(const Num& a, const Num& b);

}  // namespace hv::detail
