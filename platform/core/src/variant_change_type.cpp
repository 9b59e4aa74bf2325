// VariantChangeType(Ex): the conversion matrix between VARIANT types, and
// the Var*From* helpers built on the same code.
//
// Sources are reduced to a numeric value (exact Dec for integers, BOOL, CY
// and DECIMAL; a double for R4, R8 and DATE) and the target is made from
// that value with Windows' rules: rounding half to even into integers and
// currency, DISP_E_OVERFLOW outside the target's range, 15 (R8) or 7 (R4)
// significant digits into DECIMAL and text.  Strings, booleans, dates,
// errors and objects have rules of their own below.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <cwctype>
#include <limits>
#include <string>

#include "hvlocale_format.h"
#include "numeric_value.h"
#include "oleauto.h"
#include "variant_types.h"

using namespace hv::detail;

namespace {
constexpr double kMinDate = -657434.0;           // 0100-01-01
// Exclusive, because the last day still has a time part: 2958465.75 is 18:00 on that day and
// passes, 2958466.0 does not.
constexpr double kMaxDateExclusive = 2958466.0;  // after 9999-12-31

// Convert's branch for VT_BOOL sources relies on this list: a type added here also needs its own
// case in the switch there, or it falls into the default and is written as a 64-bit value.
bool IsUnsignedTarget(VARTYPE vt) {
  return vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 || vt == VT_UINT || vt == VT_UI8;
}

// The bounds come from the type of the field passed in, so the choice of field in FromNum is also
// the choice of range: &out->bVal gives 0..255 and 300 is refused. i128 holds both the lowest
// signed and the highest unsigned 64-bit value, which lets one check serve all widths. On failure
// the field is left as it was.
template <class T>
HRESULT PutInteger(const Num& n, T* field) {
  i128 v;
  HRESULT hr = NumToInteger(n, i128(std::numeric_limits<T>::min()), i128(std::numeric_limits<T>::max()), &v);
  if (SUCCEEDED(hr)) *field = static_cast<T>(v);
  return hr;
}

// Makes a value of numeric type vt (not BSTR) from n.
HRESULT FromNum(const Num& n, VARTYPE vt, VARIANT* out) {
  HRESULT hr = S_OK;
  switch (vt) {
    case VT_I1: hr = PutInteger(n, &out->cVal); break;
    case VT_UI1: hr = PutInteger(n, &out->bVal); break;
    case VT_I2: hr = PutInteger(n, &out->iVal); break;
    case VT_UI2: hr = PutInteger(n, &out->uiVal); break;
    case VT_I4: hr = PutInteger(n, &out->lVal); break;
    case VT_INT: hr = PutInteger(n, &out->intVal); break;
    case VT_UI4: hr = PutInteger(n, &out->ulVal); break;
    case VT_UINT: hr = PutInteger(n, &out->uintVal); break;
    case VT_I8: hr = PutInteger(n, &out->llVal); break;
    case VT_UI8: hr = PutInteger(n, &out->ullVal); break;
    case VT_R4: {
      double d = NumToDouble(n);
      // Only a finite double beyond FLT_MAX (about 3.4e38) overflows, such as 1e39; infinities and
      // NaN pass on to the cast, which keeps them.
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
      out->fltVal = static_cast<float>(d);
      break;
    }
    case VT_R8: out->dblVal = NumToDouble(n); break;
    case VT_DATE: {
      double d = NumToDouble(n);
      // Written as a negated range test so that NaN, for which both comparisons are false, is
      // refused too.
      if (!(d >= kMinDate && d < kMaxDateExclusive)) return DISP_E_OVERFLOW;
      out->date = d;
      break;
    }
    case VT_CY: hr = NumToCy(n, &out->cyVal.int64); break;
    case VT_DECIMAL: {
      Dec d;
      hr = NumToDec(n, &d);
      DECIMAL dec{};
      if (SUCCEEDED(hr)) hr = DecToDECIMAL(d, &dec);
      // In the OLE layout a DECIMAL covers the VARIANT from its start, with its reserved word over
      // vt. This assignment therefore overwrites the tag, which has to be set afterwards, as the
      // end of the function does.
      if (SUCCEEDED(hr)) out->decVal = dec;
      break;
    }
    // The value is tested as it stands, without rounding to an integer first, so 0.4 counts as
    // true.
    case VT_BOOL: out->boolVal = NumIsZero(n) ? VARIANT_FALSE : VARIANT_TRUE; break;
    default: return DISP_E_TYPEMISMATCH;
  }
  // The tag is written last and only on success; after a failure out keeps the tag it came with,
  // and the caller can clear it without freeing a half-made value.
  if (SUCCEEDED(hr)) out->vt = vt;
  return hr;
}

HRESULT PutText(VARIANT* out, const std::wstring& text) {
  out->bstrVal = hv::AllocBstr(text);
  if (!out->bstrVal) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  return S_OK;
}

std::wstring BoolText(VARIANT_BOOL b, LCID lcid, USHORT flags) {
  // VARIANT_LOCALBOOL wins when both flags are set. With neither, the text is the number behind
  // the boolean, and VARIANT_TRUE is -1.
  if (flags & VARIANT_LOCALBOOL) {
    const hv::LocaleFormat& f = hv::LocaleFormatFor(lcid);
    return b ? f.trueName : f.falseName;
  }
  if (flags & VARIANT_ALPHABOOL) return b ? L"True" : L"False";
  return b ? L"-1" : L"0";
}

// Text of a numeric, boolean or date source.
HRESULT ToText(const VARIANT& v, LCID lcid, USHORT flags, VARIANT* out) {
  const hv::LocaleFormat& f = hv::LocaleFormatFor(lcid);
  switch (v.vt) {
    case VT_EMPTY: return PutText(out, L"");
    case VT_BOOL: return PutText(out, BoolText(v.boolVal, lcid, flags));
    // A float widens to a double with a tail, 0.1f to about 0.10000000149; asking for 7 digits
    // instead of 15 keeps that tail out of the text.
    case VT_R4: return PutText(out, RealToText(v.fltVal, 7, f.decimalSeparator));
    case VT_R8: return PutText(out, RealToText(v.dblVal, 15, f.decimalSeparator));
    case VT_DATE: {
      BSTR b = nullptr;
      HRESULT hr = VarBstrFromDate(v.date, lcid, 0, &b);
      // The output pointer passed is not null, so E_INVALIDARG can only mean a date out of range,
      // which a conversion reports as an overflow.
      if (hr == E_INVALIDARG) hr = DISP_E_OVERFLOW;
      if (FAILED(hr)) return hr;
      out->bstrVal = b;
      out->vt = VT_BSTR;
      return S_OK;
    }
    default: {
      Num n;
      HRESULT hr = NumOfValue(v, &n);
      if (FAILED(hr)) return hr;
      // Reading n.dec is right only because R4, R8 and DATE, whose value is a double, have cases
      // of their own above.
      return PutText(out, DecToText(n.dec, f.decimalSeparator));
    }
  }
}

// The result is a view into the caller's characters and must not outlive them.
std::wstring_view Trim(std::wstring_view s) {
  auto blank = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\u00a0'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  // Characters are folded and compared one by one, so texts of different length never match, and
  // case pairs beyond ASCII depend on the C library's current locale.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

HRESULT FromText(std::wstring_view text, LCID lcid, USHORT flags, VARTYPE vt, VARIANT* out) {
  const hv::LocaleFormat& f = hv::LocaleFormatFor(lcid);
  if (vt == VT_DATE) {
    // VarDateFromStr takes a null-terminated pointer, which a view does not promise; the copy
    // supplies the terminator.
    std::wstring s(text);
    DATE d;
    HRESULT hr = VarDateFromStr(s.c_str(), lcid, 0, &d);
    if (FAILED(hr)) return hr;
    out->date = d;
    out->vt = VT_DATE;
    return S_OK;
  }
  // The English words count in every locale, the locale's own only with VARIANT_LOCALBOOL. Text
  // that is neither goes on to the number parser below, so "2" becomes VARIANT_TRUE and "0"
  // VARIANT_FALSE.
  if (vt == VT_BOOL) {
    std::wstring_view t = Trim(text);
    bool isTrue = EqualsNoCase(t, L"True") || ((flags & VARIANT_LOCALBOOL) && EqualsNoCase(t, f.trueName));
    bool isFalse = EqualsNoCase(t, L"False") || ((flags & VARIANT_LOCALBOOL) && EqualsNoCase(t, f.falseName));
    if (isTrue || isFalse) {
      out->boolVal = isTrue ? VARIANT_TRUE : VARIANT_FALSE;
      out->vt = VT_BOOL;
      return S_OK;
    }
  }
  ParsedNumber p;
  if (!ParseNumberText(text, f, &p)) return DISP_E_TYPEMISMATCH;
  Num n;
  HRESULT hr = NumFromParsed(p, &n);
  if (FAILED(hr)) return hr;
  return FromNum(n, vt, out);
}

// Declared ahead because FromObject and Convert call each other.
HRESULT Convert(const VARIANT& src, LCID lcid, USHORT flags, VARTYPE vt, VARIANT* out, int depth);

// The value of an object's default property (DISPID_VALUE), converted.
HRESULT FromObject(const VARIANT& src, LCID lcid, USHORT flags, VARTYPE vt, VARIANT* out, int depth) {
  // The depth test stops the recursion after one step: if the default property is itself an
  // object, Convert comes back here with depth 1 and the conversion fails, so an object that
  // returns itself cannot loop.
  if ((flags & VARIANT_NOVALUEPROP) || !src.punkVal || depth > 0) return DISP_E_TYPEMISMATCH;
  IDispatch* disp = nullptr;
  if (src.vt == VT_DISPATCH) {
    disp = src.pdispVal;
    // Takes a reference to match the one QueryInterface returns in the other branch; the single
    // Release after Invoke then serves both.
    disp->AddRef();
  } else if (FAILED(src.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp))) || !disp) {
    return DISP_E_TYPEMISMATCH;
  }
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = disp->Invoke(DISPID_VALUE, IID_NULL, lcid, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
  disp->Release();
  if (SUCCEEDED(hr)) {
    VARIANT view;
    // The property may come back as VT_BYREF, which Convert does not accept. value must stay alive
    // until Convert has made its own result, so it is cleared only after that.
    hr = ByRefView(value, &view);
    if (SUCCEEDED(hr)) hr = Convert(view, lcid, flags, vt, out, depth + 1);
  }
  VariantClear(&value);
  return hr;
}

// src is not VT_BYREF; out is VT_EMPTY and receives an owned value.
HRESULT Convert(const VARIANT& src, LCID lcid, USHORT flags, VARTYPE vt, VARIANT* out, int depth) {
  VARTYPE s = src.vt;
  // Comes before the refusals below, so arrays, records, VT_NULL and VT_ERROR can still be copied
  // to their own type.
  if (s == vt) return VariantCopy(out, &src);
  // out is VT_EMPTY already, and any source, even VT_NULL or an array, may become empty.
  if (vt == VT_EMPTY) return S_OK;
  if ((s & VT_ARRAY) || (vt & VT_ARRAY) || s == VT_RECORD || vt == VT_RECORD) return DISP_E_TYPEMISMATCH;
  if (vt == VT_NULL) {
    if (s != VT_EMPTY) return DISP_E_TYPEMISMATCH;
    out->vt = VT_NULL;
    return S_OK;
  }
  if (s == VT_NULL) return DISP_E_TYPEMISMATCH;

  if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
    if (s != VT_EMPTY && s != VT_DISPATCH && s != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
    void* p = nullptr;
    // An empty source or a null object pointer skips the query and gives a null pointer of the
    // target type. Otherwise the reference QueryInterface adds passes to out.
    if (s != VT_EMPTY && src.punkVal) {
      HRESULT hr = src.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p);
      if (FAILED(hr)) return hr;
    }
    out->punkVal = static_cast<IUnknown*>(p);
    out->vt = vt;
    return S_OK;
  }
  // Has to follow the block above: object to object is a matter of interfaces, and only the other
  // targets read the default property.
  if (s == VT_DISPATCH || s == VT_UNKNOWN) return FromObject(src, lcid, flags, vt, out, depth);

  // VT_ERROR carries its SCODE to and from the 32-bit integers only.
  if (vt == VT_ERROR || s == VT_ERROR) {
    bool ok = (vt == VT_ERROR && (s == VT_I4 || s == VT_UI4)) || (s == VT_ERROR && (vt == VT_I4 || vt == VT_UI4));
    if (!ok) return DISP_E_TYPEMISMATCH;
    // The same 32 bits are copied with no range check: SCODE 0x80004005 reads as -2147467259 in
    // VT_I4 and as 2147500037 in VT_UI4.
    out->lVal = src.lVal;
    out->vt = vt;
    return S_OK;
  }

  // Text to text was copied at the top, so one side at most is VT_BSTR here, and past these two
  // lines neither is.
  if (vt == VT_BSTR) return ToText(src, lcid, flags, out);
  if (s == VT_BSTR) return FromText(hv::BstrView(src.bstrVal), lcid, flags, vt, out);

  // VARIANT_TRUE into an unsigned type keeps its bits (255, 65535, ...).
  if (s == VT_BOOL && IsUnsignedTarget(vt)) {
    out->ullVal = 0;
    switch (vt) {
      case VT_UI1: out->bVal = static_cast<BYTE>(src.boolVal); break;
      case VT_UI2: out->uiVal = static_cast<USHORT>(src.boolVal); break;
      case VT_UI4: out->ulVal = static_cast<ULONG>(static_cast<LONG>(src.boolVal)); break;
      case VT_UINT: out->uintVal = static_cast<UINT>(static_cast<INT>(src.boolVal)); break;
      // VT_UI8 is what remains of IsUnsignedTarget's list; -1 widens with its sign to
      // 18446744073709551615.
      default: out->ullVal = static_cast<ULONGLONG>(static_cast<LONGLONG>(src.boolVal)); break;
    }
    out->vt = vt;
    return S_OK;
  }

  Num n;
  HRESULT hr = NumOfValue(src, &n);
  if (FAILED(hr)) return hr;
  return FromNum(n, vt, out);
}
}  // namespace

extern "C" HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid, USHORT wFlags,
                                       VARTYPE vt) {
  if (!pvargDest || !pvarSrc) return E_INVALIDARG;
  // The source may be VT_BYREF, as ByRefView resolves it below, but a target may not.
  if (!IsValidVariantTag(pvarSrc->vt) || !IsValidVariantTag(vt) || (vt & VT_BYREF)) return DISP_E_BADVARTYPE;
  VARIANT view;
  HRESULT hr = ByRefView(*pvarSrc, &view);
  if (FAILED(hr)) return hr;
  VARIANT result;
  // All bytes are cleared, not just the tag, because the whole struct is copied to the destination
  // later. Zero is also VT_EMPTY, the state Convert expects.
  std::memset(static_cast<void*>(&result), 0, sizeof result);
  hr = Convert(view, lcid, wFlags, vt, &result, 0);
  // A failed conversion leaves the destination with its old value.
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  // The destination may be the source: the result is complete before the
  // old value goes.
  hr = VariantClear(pvargDest);
  // Clearing can fail, for instance on a locked array; the new value is then freed, as nobody else
  // owns it.
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  // A bitwise move: what result owned now belongs to the destination, so result must not be
  // cleared after this.
  std::memcpy(static_cast<void*>(pvargDest), &result, sizeof result);
  return S_OK;
}

extern "C" HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
  return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}

// ---- Var*From* -------------------------------------------------------------------
namespace {
// Runs one conversion of a prepared source and copies the field out.
template <class T>
HRESULT ConvertField(const VARIANT& src, LCID lcid, VARTYPE vt, T VARIANT::*field, T* out) {
  VARIANT r;
  VariantInit(&r);
  HRESULT hr = VariantChangeTypeEx(&r, &src, lcid, 0, vt);
  if (SUCCEEDED(hr)) {
    *out = r.*field;
    // A BSTR's pointer has just been handed to the caller, who must free it; clearing r would
    // leave that pointer dangling. Another type that owns memory would need the same exception.
    if (vt != VT_BSTR) VariantClear(&r);
  }
  return hr;
}

// Converts the text strIn to type vt and copies the field out.
template <class T>
HRESULT FromString(LPCOLESTR strIn, LCID lcid, VARTYPE vt, T VARIANT::*field, T* out) {
  if (!strIn || !out) return E_INVALIDARG;
  VARIANT src;
  VariantInit(&src);
  src.vt = VT_BSTR;
  src.bstrVal = SysAllocString(strIn);
  if (!src.bstrVal) return E_OUTOFMEMORY;
  HRESULT hr = ConvertField(src, lcid, vt, field, out);
  // ConvertField only reads src, so the temporary string is freed here whether or not the
  // conversion worked.
  SysFreeString(src.bstrVal);
  return hr;
}
}  // namespace

extern "C" HRESULT VarDecFromR8(DOUBLE dblIn, DECIMAL* pdecOut) {
  if (!pdecOut) return E_INVALIDARG;
  Dec d;
  // Fifteen digits drop the binary noise of a double: 0.30000000000000004 becomes 0.3.
  HRESULT hr = DecFromDouble(dblIn, 15, &d);
  if (FAILED(hr)) return hr;
  return DecToDECIMAL(d, pdecOut);
}

extern "C" HRESULT VarR8FromDec(const DECIMAL* pdecIn, DOUBLE* pdblOut) {
  if (!pdecIn || !pdblOut) return E_INVALIDARG;
  Dec d;
  HRESULT hr = DecFromDECIMAL(*pdecIn, &d);
  if (FAILED(hr)) return hr;
  *pdblOut = DecToDouble(d);
  return S_OK;
}

extern "C" HRESULT VarDecFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, DECIMAL* pdecOut) {
  return FromString(strIn, lcid, VT_DECIMAL, &VARIANT::decVal, pdecOut);
}

extern "C" HRESULT VarR8FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, DOUBLE* pdblOut) {
  return FromString(strIn, lcid, VT_R8, &VARIANT::dblVal, pdblOut);
}

extern "C" HRESULT VarBstrFromDec(const DECIMAL* pdecIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut) {
  if (!pdecIn || !pbstrOut) return E_INVALIDARG;
  *pbstrOut = nullptr;
  VARIANT src;
  src.decVal = *pdecIn;
  // Set after decVal, whose reserved word would otherwise overwrite the tag.
  src.vt = VT_DECIMAL;
  return ConvertField(src, lcid, VT_BSTR, &VARIANT::bstrVal, pbstrOut);
}

extern "C" HRESULT VarBstrFromR8(DOUBLE dblIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut) {
  if (!pbstrOut) return E_INVALIDARG;
  *pbstrOut = nullptr;
  VARIANT src;
  VariantInit(&src);
  src.vt = VT_R8;
  src.dblVal = dblIn;
  // The text has up to 15 significant digits and the decimal separator of lcid, so 1.5 reads "1,5"
  // where that is a comma. If this fails, the caller keeps the null set above.
  return ConvertField(src, lcid, VT_BSTR, &VARIANT::bstrVal, pbstrOut);
}
