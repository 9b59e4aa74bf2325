// Exact decimal arithmetic and numeric text for the VARIANT conversions.
#include "numeric_value.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

namespace hv::detail {
namespace {
// Peels digits off from the low end and reverses them. The do-while makes zero come out as "0"
// rather than as empty text.
std::string MantissaDigits(u128 v) {
  std::string s;
  do {
    s.push_back(char('0' + int(v % 10)));
    v /= 10;
  } while (v);
  return std::string(s.rbegin(), s.rend());
}

// Rounds `digits` (significant, no leading zeros) to `keep` digits, half to
// even.  Returns the kept digits, possibly one longer after a carry.
std::string RoundDigits(std::string_view digits, size_t keep) {
  if (digits.size() <= keep) return std::string(digits);
  std::string kept(digits.substr(0, keep));
  std::string_view dropped = digits.substr(keep);
  bool up;
  if (dropped[0] > '5') {
    up = true;
  } else if (dropped[0] < '5') {
    up = false;
  } else {
    // Exactly half goes to the even neighbour: keeping two digits, "125" gives "12" and "135"
    // gives "14". Any nonzero digit after the 5 rounds up, so "1251" gives "13".
    bool rest = dropped.find_first_not_of('0', 1) != std::string_view::npos;
    up = rest || (!kept.empty() && ((kept.back() - '0') & 1));
  }
  if (up) {
    // Nines turn to zeros until a digit can take the carry; if none can, a 1 goes in front, so
    // "999" kept to two digits becomes "100". With keep at 0 the result is "1" or empty.
    int i = int(kept.size()) - 1;
    while (i >= 0 && kept[size_t(i)] == '9') kept[size_t(i--)] = '0';
    if (i < 0) kept.insert(kept.begin(), '1');
    else ++kept[size_t(i)];
  }
  return kept;
}

// An empty separator must not match, or it would be found at every position. The index may not lie
// past the end of text, where substr throws.
bool Matches(std::wstring_view text, size_t at, std::wstring_view what) {
  return !what.empty() && text.substr(at, what.size()) == what;
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\u00a0' || c == L'\u202f'; }
}  // namespace

// Exact up to n = 38; 10^39 no longer fits in 128 bits.
u128 Pow10(int n) {
  u128 p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

HRESULT DecFromDECIMAL(const DECIMAL& d, Dec* out) {
  if (d.scale > kDecMaxScale) return E_INVALIDARG;
  out->neg = (d.sign & DECIMAL_NEG) != 0;
  // The 96-bit mantissa is Hi32 above Lo64.
  out->mant = (u128(d.Hi32) << 64) | d.Lo64;
  out->scale = d.scale;
  return S_OK;
}

HRESULT DecToDECIMAL(Dec v, DECIMAL* out) {
  // Gives up one fractional digit per pass until mantissa and scale both fit. If the mantissa is
  // still too large at scale 0, there is nothing left to drop and the value overflows.
  while (v.mant > kDecMantissaMax || v.scale > kDecMaxScale) {
    if (v.scale == 0) return DISP_E_OVERFLOW;
    HRESULT hr = DecRescale(v, v.scale - 1);
    if (FAILED(hr)) return hr;
  }
  out->wReserved = VT_DECIMAL;
  out->scale = static_cast<BYTE>(v.scale);
  // Zero is stored without a sign.
  out->sign = (v.neg && v.mant) ? DECIMAL_NEG : 0;
  out->Hi32 = static_cast<ULONG>(v.mant >> 64);
  out->Lo64 = static_cast<ULONGLONG>(v.mant);
  return S_OK;
}

// The value is digits times 10^exp10: "15" with -1 is 1.5. Fractional digits that do not fit are
// rounded away, while too large an integer part is an overflow.
HRESULT DecFromDigits(bool neg, std::string_view digits, int exp10, Dec* out) {
  *out = Dec{};
  // Leading zeros must go, because the length tests below count significant digits.
  size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return S_OK;  // zero
  std::string d(digits.substr(first));
  if (exp10 >= 0) {
    // A 96-bit mantissa has at most 29 decimal digits. Testing the length first also keeps a huge
    // exponent from appending that many zeros.
    if (d.size() + size_t(exp10) > 29) return DISP_E_OVERFLOW;
    d.append(size_t(exp10), '0');
    exp10 = 0;
  }
  int scale = -exp10;
  // Drop digits while the scale is too large or the mantissa too long.
  for (;;) {
    size_t drop = 0;
    if (scale > kDecMaxScale) drop = size_t(scale - kDecMaxScale);
    // Takes the larger of the two excesses, so a single rounding step serves both limits.
    if (d.size() > drop + 29) drop = d.size() - 29;
    if (drop == 0) {
      u128 m = 0;
      for (char c : d) m = m * 10 + u128(c - '0');
      // Not every 29-digit number fits 96 bits, so one more digit may have to go while a fraction
      // is left.
      if (m <= kDecMantissaMax) {
        out->neg = neg;
        out->mant = m;
        out->scale = scale;
        return S_OK;
      }
      if (scale == 0) return DISP_E_OVERFLOW;
      drop = 1;
    }
    if (drop > d.size()) {
      // Everything is rounded off; only a half-way-or-more lead digit in
      // the dropped position would round up, and that is d[-1]: zero.
      return S_OK;
    }
    // This may drop every digit: "6" at scale 29 rounds up to "1" at scale 28, while "5" there is
    // exactly half and becomes zero.
    std::string r = RoundDigits(d, d.size() - drop);
    scale -= int(drop);
    if (r.empty() || r.find_first_not_of('0') == std::string::npos) return S_OK;
    d = r;  // may be one digit longer after a carry (999.. -> 1000..)
    // More digits went than the fraction had, so zeros restore the magnitude. A 30-digit integer
    // is cut to 29 digits, regains its zero and is refused as an overflow.
    if (scale < 0) {
      d.append(size_t(-scale), '0');
      scale = 0;
      if (d.size() > 29) return DISP_E_OVERFLOW;
    }
  }
}

HRESULT DecFromDouble(double x, int sigDigits, Dec* out) {
  *out = Dec{};
  if (!std::isfinite(x)) return DISP_E_OVERFLOW;
  if (x == 0) return S_OK;
  char buf[64];
  // The e format puts one digit before the point, hence the precision of sigDigits - 1. The sign
  // is passed on separately.
  std::snprintf(buf, sizeof buf, "%.*e", sigDigits - 1, std::fabs(x));
  // buf: d.ddddde[+-]XX
  std::string digits;
  const char* p = buf;
  for (; *p && *p != 'e'; ++p)
    if (*p != '.') digits.push_back(*p);
  int exp = std::atoi(p + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Moves the point behind the last digit: 1234.5 prints as 1.2345e+03 with trailing zeros gone,
  // and 3 - 5 + 1 = -1 gives 12345 times 10^-1.
  return DecFromDigits(x < 0, digits, exp - int(digits.size()) + 1, out);
}

double DecToDouble(const Dec& v) {
  // Going through text lets strtod round the exact decimal once, while converting the mantissa and
  // then dividing could round twice. 12.5 is passed as "125e-1".
  std::string s = MantissaDigits(v.mant) + "e-" + std::to_string(v.scale);
  double d = std::strtod(s.c_str(), nullptr);
  return v.neg ? -d : d;
}

i128 DecRoundToInteger(const Dec& v) {
  u128 p = Pow10(v.scale);
  u128 q = v.mant / p, r = v.mant % p;
  if (v.scale > 0) {
    u128 twice = r * 2;
    // Compares twice the remainder with the divisor, which avoids fractions. 2.5 has q = 2 and r =
    // 5, an exact half with q even, so it stays 2; 3.5 goes to 4.
    if (twice > p || (twice == p && (q & 1))) ++q;
  }
  return v.neg ? -i128(q) : i128(q);
}

HRESULT DecRescale(Dec& v, int scale) {
  if (scale == v.scale) return S_OK;
  if (scale > v.scale) {
    int k = scale - v.scale;
    if (k > 38) return DISP_E_OVERFLOW;
    u128 p = Pow10(k);
    // Tested by division beforehand, as the product itself would wrap around unnoticed. On failure
    // v is unchanged.
    if (v.mant > ~u128(0) / p) return DISP_E_OVERFLOW;
    v.mant *= p;
  } else {
    // The digits to drop become the fraction of a temporary value, which is then rounded to an
    // integer. 1.25 going to scale 1 is 125 seen as 12.5, giving 12, so 1.2. The sign stays in v.
    Dec t{false, v.mant, v.scale - scale};
    v.mant = u128(DecRoundToInteger(t));
  }
  v.scale = scale;
  return S_OK;
}

bool DecIsZero(const Dec& v) { return v.mant == 0; }

Dec DecFromInteger(i128 v) {
  Dec d;
  d.neg = v < 0;
  d.mant = v < 0 ? u128(-v) : u128(v);
  return d;
}

int DecCompare(const Dec& a, const Dec& b) {
  // A negative zero counts as plain zero, so it equals a positive one.
  bool an = a.neg && a.mant, bn = b.neg && b.mant;
  if (an != bn) return an ? -1 : 1;
  int sign = an ? -1 : 1;
  u128 pa = Pow10(a.scale), pb = Pow10(b.scale);
  // Integer parts are compared first, because bringing whole 96-bit mantissas to a common scale
  // could exceed 128 bits. 1.5 and 1.50 tie here and then have equal fractions.
  u128 qa = a.mant / pa, qb = b.mant / pb;
  if (qa != qb) return qa < qb ? -sign : sign;
  // Fractions at a common scale of 28 stay below 10^28 < 2^94.
  u128 fa = (a.mant % pa) * Pow10(kDecMaxScale - a.scale);
  u128 fb = (b.mant % pb) * Pow10(kDecMaxScale - b.scale);
  if (fa != fb) return fa < fb ? -sign : sign;
  return 0;
}

std::wstring DecToText(const Dec& v, std::wstring_view decimalSeparator) {
  std::string digits = MantissaDigits(v.mant);
  int scale = v.scale;
  // Trim trailing fractional zeros.
  while (scale > 0 && digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
    --scale;
  }
  if (scale > 0 && digits == "0") scale = 0;
  // Leaves at least one digit before the separator: mantissa 5 at scale 3 becomes "0005" and
  // prints as 0.005.
  if (int(digits.size()) <= scale) digits.insert(0, size_t(scale) - digits.size() + 1, '0');
  std::wstring out;
  if (v.neg && v.mant) out += L'-';
  size_t intLen = digits.size() - size_t(scale);
  for (size_t i = 0; i < intLen; ++i) out += wchar_t(digits[i]);
  if (scale > 0) {
    out += decimalSeparator;
    for (size_t i = intLen; i < digits.size(); ++i) out += wchar_t(digits[i]);
  }
  return out;
}

std::wstring RealToText(double x, int sigDigits, std::wstring_view decimalSeparator) {
  if (std::isnan(x)) return L"NaN";
  if (std::isinf(x)) return x < 0 ? L"-Infinity" : L"Infinity";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*G", sigDigits, x);
  std::wstring out;
  for (const char* p = buf; *p; ++p) {
    if (*p == '.') out += decimalSeparator;
    else out += wchar_t(*p);
  }
  if (out == L"-0") out = L"0";
  return out;
}

// Accepts blanks, a sign, digits with separators, an exponent and blanks again, and the whole text
// must be used up. With German separators "-1.234,5" gives the digits 12345, neg set and exp10 =
// -1. After false, out may be partly filled.
bool ParseNumberText(std::wstring_view text, const LocaleFormat& format, ParsedNumber* out) {
  *out = ParsedNumber{};
  std::wstring_view dec = format.decimalSeparator, grp = format.groupSeparator;
  // Where the group separator is a blank, such as the French no-break space, any blank kind is
  // accepted in its place, so an ordinary typed space works.
  bool groupIsBlank = grp.size() == 1 && IsBlank(grp[0]);
  size_t i = 0, n = text.size();
  while (i < n && IsBlank(text[i])) ++i;
  if (i < n && (text[i] == L'+' || text[i] == L'-')) {
    out->neg = text[i] == L'-';
    ++i;
    while (i < n && IsBlank(text[i])) ++i;
  }
  bool anyDigit = false, inFraction = false;
  int fractionDigits = 0;
  while (i < n) {
    wchar_t c = text[i];
    if (c >= L'0' && c <= L'9') {
      out->digits.push_back(char(c));
      anyDigit = true;
      if (inFraction) ++fractionDigits;
      ++i;
    } else if (!inFraction && Matches(text, i, dec)) {
      inFraction = true;
      i += dec.size();
    } else if (size_t g = Matches(text, i, grp) ? grp.size() : (groupIsBlank && IsBlank(c)) ? 1 : 0;
               !inFraction && anyDigit && g && i + g < n && text[i + g] >= L'0' && text[i + g] <= L'9') {
      // A group separator counts only between digits of the integer part.
      i += g;
    } else {
      break;
    }
  }
  if (!anyDigit) return false;
  int exp = 0;
  if (i < n && (text[i] == L'E' || text[i] == L'e' || text[i] == L'D' || text[i] == L'd')) {
    size_t j = i + 1;
    bool eneg = false;
    if (j < n && (text[j] == L'+' || text[j] == L'-')) eneg = text[j++] == L'-';
    // An exponent letter without a digit after it makes the whole text invalid.
    if (j >= n || text[j] < L'0' || text[j] > L'9') return false;
    while (j < n && text[j] >= L'0' && text[j] <= L'9') {
      // Stops growing once it reaches 100000, which keeps int from overflowing; further digits are
      // still consumed.
      if (exp < 100000) exp = exp * 10 + (text[j] - L'0');
      ++j;
    }
    if (eneg) exp = -exp;
    i = j;
  }
  while (i < n && IsBlank(text[i])) ++i;
  if (i != n) return false;
  // Each fraction digit lowers the exponent by one: "1.5E3" has the digits 15 and 3 - 1 = 2, so
  // 1500.
  out->exp10 = exp - fractionDigits;
  return true;
}

HRESULT NumFromParsed(const ParsedNumber& p, Num* out) {
  *out = Num{};
  if (SUCCEEDED(DecFromDigits(p.neg, p.digits, p.exp10, &out->dec))) return S_OK;
  out->exact = false;
  // Lets NumToDec refuse this value outright, since it has already failed to fit a decimal.
  out->beyondDecimal = true;
  std::string s = (p.neg ? "-" : "") + p.digits + "e" + std::to_string(p.exp10);
  out->real = std::strtod(s.c_str(), nullptr);
  return std::isinf(out->real) ? DISP_E_OVERFLOW : S_OK;
}

double NumToDouble(const Num& n) { return n.exact ? DecToDouble(n.dec) : n.real; }

// Both limits are inclusive and give the range of the caller's target type. Whenever the call
// fails, *out is 0.
HRESULT NumToInteger(const Num& n, i128 lo, i128 hi, i128* out) {
  *out = 0;
  i128 v;
  if (n.exact) {
    v = DecRoundToInteger(n.dec);
  } else {
    double r = std::nearbyint(n.real);  // the default rounding mode: half to even
    // Within +-2^64 the value fits the 128-bit intermediate; NaN fails too.
    if (!(r > -1.8446744073709552e19 && r < 1.8446744073709552e19)) return DISP_E_OVERFLOW;
    v = r < 0 ? -i128(u128(-r)) : i128(u128(r));
  }
  if (v < lo || v > hi) return DISP_E_OVERFLOW;
  *out = v;
  return S_OK;
}

HRESULT NumToDec(const Num& n, Dec* out) {
  if (n.exact) {
    *out = n.dec;
    return S_OK;
  }
  if (n.beyondDecimal) return DISP_E_OVERFLOW;
  // realDigits limits how much of the binary value is kept: a float 0.1 at 7 digits becomes
  // exactly 0.1, without the noise of its binary form.
  return DecFromDouble(n.real, n.realDigits, out);
}

HRESULT NumToCy(const Num& n, LONGLONG* out) {
  *out = 0;
  i128 v;
  if (n.exact) {
    Dec d = n.dec;
    HRESULT hr = DecRescale(d, 4);
    // Currency counts ten-thousandths, so the mantissa at scale 4 is the result: 1.23456 becomes
    // 12346.
    if (FAILED(hr)) return hr;
    v = d.neg ? -i128(d.mant) : i128(d.mant);
  } else {
    double r = std::nearbyint(n.real * 10000.0);
    // The upper limit is exclusive because 2^63 itself does not fit a LONGLONG, while -2^63 does.
    // Written as a negated test, it also refuses NaN.
    if (!(r >= -9.2233720368547758e18 && r < 9.2233720368547758e18)) return DISP_E_OVERFLOW;
    v = i128(static_cast<LONGLONG>(r));
  }
  if (v < i128(INT64_MIN) || v > i128(INT64_MAX)) return DISP_E_OVERFLOW;
  *out = static_cast<LONGLONG>(v);
  return S_OK;
}

HRESULT NumOfValue(const VARIANT& v, Num* n) {
  *n = Num{};
  switch (v.vt) {
    case VT_EMPTY: return S_OK;
    case VT_I1: n->dec = DecFromInteger(v.cVal); return S_OK;
    case VT_UI1: n->dec = DecFromInteger(v.bVal); return S_OK;
    case VT_I2: n->dec = DecFromInteger(v.iVal); return S_OK;
    case VT_UI2: n->dec = DecFromInteger(v.uiVal); return S_OK;
    case VT_I4: n->dec = DecFromInteger(v.lVal); return S_OK;
    case VT_INT: n->dec = DecFromInteger(v.intVal); return S_OK;
    case VT_UI4: n->dec = DecFromInteger(v.ulVal); return S_OK;
    case VT_UINT: n->dec = DecFromInteger(v.uintVal); return S_OK;
    case VT_I8: n->dec = DecFromInteger(v.llVal); return S_OK;
    case VT_UI8: n->dec = DecFromInteger(v.ullVal); return S_OK;
    // True is -1, as in VARIANT_TRUE, not 1.
    case VT_BOOL: n->dec = DecFromInteger(v.boolVal ? -1 : 0); return S_OK;
    case VT_CY:
      n->dec = DecFromInteger(v.cyVal.int64);
      // The stored integer counts ten-thousandths, so 15000 is read as 1.5 without any rounding.
      n->dec.scale = 4;
      return S_OK;
    case VT_DECIMAL: return DecFromDECIMAL(v.decVal, &n->dec);
    case VT_R4:
      n->exact = false;
      n->real = v.fltVal;
      n->realDigits = 7;
      return S_OK;
    case VT_R8:
    case VT_DATE:
      n->exact = false;
      n->real = v.dblVal;
      return S_OK;
    // Strings are refused too; their text goes through ParseNumberText and NumFromParsed instead.
    default: return DISP_E_TYPEMISMATCH;
  }
}

bool NumIsZero(const Num& n) { return n.exact ? DecIsZero(n.dec) : n.real == 0; }

int NumCompare(const Num& a, const Num& b) {
  // Two exact values are compared without rounding. As soon as one is a real, both are compared as
  // doubles, so decimals that differ only beyond double precision can come out equal to it.
  if (a.exact && b.exact) return DecCompare(a.dec, b.dec);
  double x = NumToDouble(a), y = NumToDouble(b);
  return x < y ? -1 : x > y ? 1 : 0;
}
}  // namespace hv::detail
