/*
 * Translates field values between the text that travels on the wire and the VARIANT that callers
 * hold. ConvertFieldText reads wire text according to a one-letter type code, FormatFieldValue
 * writes a value back by its numeric type, and FieldDisplayText turns a value into text for
 * showing. Reading lets placeholders such as $parent$ or %(id) through as plain strings where the
 * field's type accepts them, and writing escapes strings holding their marker characters instead
 * of converting them. Failed conversions and allocations are mostly thrown as bare HRESULT values,
 * so callers have to catch them, while unreadable dates and numbers simply leave the result empty.
 */
#include "metadata/field_text.h"

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

#include "atlbase.h"
#include "oleauto.h"
#include "winbase.h"
#include "wire/base64.h"
#include "wire/com_errors.h"
#include "wire/date_text.h"
#include "wire/error_codes.h"
#include "wire/local_date.h"
#include "wire/prop_kinds.h"
#include "wire/text_codec.h"

namespace repoclient {

namespace {

// The order is fixed by SYSTEMTIME::wDayOfWeek, in which Sunday is 0. The names are spelled out
// here because wire dates use English whatever the user's locale is.
const wchar_t* const kDayNames[] = {L"Sun", L"Mon", L"Tue", L"Wed", L"Thu", L"Fri", L"Sat"};
const wchar_t* const kMonthNames[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                      L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};

// The length test comes first because the loop indexes b with a's range.
bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Accepts five counter and id names in either spelling, as well as the parent forms, since a field
// of any type may refer to its parent.
bool IsNumberToken(const wchar_t* text) {
  for (const wchar_t* name : {L"id", L"gcount", L"count", L"parentid", L"pagecount"})
    if (IsFieldToken(text, name)) return true;
  return IsParentToken(text);
}

// Besides the single names, the pair of date and time tokens is accepted, but just with one space
// between them and both in the same spelling.
bool IsDateTimeToken(const wchar_t* text) {
  if (IsFieldToken(text, L"datetime") || IsFieldToken(text, L"date")) return true;
  if (EqualsNoCase(text, L"$date$ $time$") || EqualsNoCase(text, L"%(date) %(time)")) return true;
  return IsParentToken(text);
}

bool IsTokenOf(wchar_t letter, const wchar_t* text) {
  switch (letter) {
    case L'N': case L'I': case L'H': return IsNumberToken(text);
    case L'D': return IsFieldToken(text, L"date") || IsParentToken(text);
    case L'A': return IsDateTimeToken(text);
    case L'T': return IsFieldToken(text, L"time") || IsParentToken(text);
    case L'B': return IsParentToken(text);
    default: return false;
  }
}

// Overwrites the VARIANT without clearing it, so the caller must clear it first or an older string
// leaks. The explicit length keeps embedded null characters, and the new BSTR belongs to the
// VARIANT.
void SetText(VARIANT* value, const std::wstring& text) {
  BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (copy == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  value->vt = VT_BSTR;
  value->bstrVal = copy;
}

// The element's text as the field's wire text: the kind is text, the
// value a copy of `text`.
void SetElementText(PropVal& element, const std::wstring& text) {
  element.type = kKindText;
  VariantClear(&element.value);
  SetText(&element.value, text);
}

// The kind stays text while the value becomes VT_EMPTY, which is how a field without a value is
// expressed.
void SetElementEmpty(PropVal& element) {
  element.type = kKindText;
  VariantClear(&element.value);
}

// The date-time text of calendar fields (the day of the week computed).
std::wstring DateTimeText(const SYSTEMTIME& st) {
  wchar_t buffer[64];
  // wMonth counts from 1, so (wMonth + 11) % 12 gives the table index: January is 12 % 12 = 0 and
  // December is 23 % 12 = 11. The modulo also keeps odd input inside both tables.
  swprintf(buffer, std::size(buffer), L"%ls, %02d %ls %d %02d:%02d:%02d GMT", kDayNames[st.wDayOfWeek % 7],
           st.wDay, kMonthNames[(st.wMonth + 11) % 12], st.wYear, st.wHour, st.wMinute, st.wSecond);
  return buffer;
}

// The value converted to VT_DATE; the conversion's code is thrown.
DATE AsDate(const VARIANT& value) {
  CComVariant converted;
  ThrowIfFailed(VariantChangeTypeEx(&converted, &value, LOCALE_INVARIANT, 0, VT_DATE));
  return converted.date;
}

// The locale decides the decimal separator and similar details, so a value has to be read back
// with the locale it was written in.
std::wstring AsText(const VARIANT& value, LCID locale) {
  CComVariant converted;
  ThrowIfFailed(VariantChangeTypeEx(&converted, &value, locale, 0, VT_BSTR));
  return std::wstring(converted.bstrVal, SysStringLen(converted.bstrVal));
}

std::wstring AsInvariantText(const VARIANT& value) { return AsText(value, LOCALE_INVARIANT); }

// A date or date-time value in its wire form.
std::wstring DateText(DATE date, bool withTime) {
  SYSTEMTIME st{};
  // Whole seconds; the calendar routine gives the day of the week.
  if (!VariantTimeToSystemTime(date, &st)) throw static_cast<HRESULT>(DISP_E_OVERFLOW);
  std::wstring text = DateTimeText(st);
  // The date form is the first 16 characters of the full text: "Tue, 01 Feb 2000 00:00:00 GMT" is
  // cut to "Tue, 01 Feb 2000".
  return withTime ? text : text.substr(0, 16);
}

}  // namespace

// Types run from 1 ("S") to 9 ("B"), and a number outside that range gives null. The returned
// string is static and must not be freed.
const wchar_t* FieldTypeLetter(LONG type) {
  static const wchar_t* const kLetters[] = {L"S", L"L", L"N", L"I", L"H", L"D", L"A", L"T", L"B"};
  if (type < 1 || type > 9) return nullptr;
  return kLetters[type - 1];
}

// The whole text has to match, so "$id$" and "%(ID)" are tokens for id, while "x$id$" is not.
bool IsFieldToken(const wchar_t* text, const wchar_t* name) {
  if (text == nullptr || name == nullptr) return false;
  std::wstring n(name);
  return EqualsNoCase(text, L"$" + n + L"$") || EqualsNoCase(text, L"%(" + n + L")");
}

// The forms with a colon are matched by their beginning alone; what follows the colon is not
// examined here.
bool IsParentToken(const wchar_t* text) {
  if (text == nullptr) return false;
  return EqualsNoCase(text, L"$parent$") || EqualsNoCase(text, L"%(parent)") || StartsWithNoCase(text, L"$parent:") ||
         StartsWithNoCase(text, L"%(parent:");
}

// Much wider than the token tests above: a lone $ or % anywhere is enough, so "50%" counts too.
bool HasTokenCharacters(const wchar_t* text) {
  return text != nullptr && std::wcspbrk(text, L"$%") != nullptr;
}

// The value is cleared first, so it must be an initialised VARIANT and not the element's own. A
// result of VT_EMPTY means there is no usable value. For a known letter and non-empty text the
// type is set even when parsing fails, whereas an unknown letter leaves it as the caller had it.
void ConvertFieldText(const wchar_t* letterText, const PropVal& element, VARIANT* value, LONG* type) {
  VariantClear(value);
  if (element.value.vt != VT_BSTR) return;
  // The code must be exactly one character: "N" is taken, while null, "" and "NN" become 0 and end
  // in the default case.
  const wchar_t letter = letterText != nullptr && letterText[0] != 0 && letterText[1] == 0 ? letterText[0] : 0;
  std::wstring text(element.value.bstrVal == nullptr ? L"" : element.value.bstrVal,
                    SysStringLen(element.value.bstrVal));
  if (text.empty()) {
    // Empty text yields no value for any type, and just the two text types report their type here.
    if (letter == L'S' || letter == L'L') *type = FIELD_TYPE_STRING;
    return;
  }
  switch (letter) {
    case L'S':
    case L'L': {
      std::wstring plain;
      // Text that cannot be unescaped is handed over as it came rather than being refused.
      if (!UnescapeBackslashHex(text, plain)) plain = text;
      SetText(value, plain);
      *type = FIELD_TYPE_STRING;
      return;
    }
    case L'D':
    case L'A':
    case L'T': {
      *type = letter == L'D' ? FIELD_TYPE_DATE : letter == L'A' ? FIELD_TYPE_DATETIME : FIELD_TYPE_TIME;
      // Tokens are tested before parsing, because "$date$" is no date and would otherwise be lost
      // as an empty value.
      if (IsTokenOf(letter, text.c_str())) {
        SetText(value, text);
        return;
      }
      // The parser takes a complete date-time text, so the missing half is supplied: a D value
      // gets midnight appended, and a T value gets an arbitrary fixed day in front, as in "Tue, 01
      // Feb 2000 18:00:00".
      std::wstring full = letter == L'D' ? text + L" 00:00:00 GMT" : letter == L'T' ? L"Tue, 01 Feb 2000 " + text : text;
      FILETIME ft = ParseDateTimeText(kDateRfc1123, full.c_str());
      if (IsNullFileTime(ft)) return;
      DATE date = 0;
      if (!FileTimeToDate(ft, &date)) return;
      if (letter == L'T') {
        SYSTEMTIME st{};
        if (!FileTimeToSystemTime(&ft, &st)) return;
        // Drops the fixed day again and keeps the time as a fraction of a day: 18:00:00 is 64800 /
        // 86400 = 0.75.
        date = (st.wHour * 3600.0 + st.wMinute * 60.0 + st.wSecond) / 86400.0;
      }
      value->vt = VT_DATE;
      value->date = date;
      return;
    }
    case L'N':
    case L'I':
    case L'H': {
      *type = letter == L'N' ? FIELD_TYPE_NUMBER : letter == L'I' ? FIELD_TYPE_LONG : FIELD_TYPE_SHORT;
      if (IsTokenOf(letter, text.c_str())) {
        SetText(value, text);
        return;
      }
      // The target type sets the range. "70000" in an H field does not fit VT_UI2, so the
      // conversion fails and the value stays empty without an error being raised.
      VARTYPE target = letter == L'N' ? VT_DECIMAL : letter == L'I' ? VT_UI4 : VT_UI2;
      // The unsigned types take no sign: "-0" or "-5" is no value of them.
      if (target != VT_DECIMAL && text.find(L'-') != std::wstring::npos) return;
      CComVariant converted;
      // Numbers travel in the user's default locale, as the server's own
      // tools write them.
      if (SUCCEEDED(VariantChangeTypeEx(&converted, &element.value, LOCALE_USER_DEFAULT, 0, target)))
        converted.Detach(value);
      return;
    }
    case L'B': {
      *type = FIELD_TYPE_BLOB;
      if (IsParentToken(text.c_str())) {
        SetText(value, text);
        return;
      }
      uint8_t* bytes = nullptr;
      int count = Base64Decode(text.c_str(), &bytes);
      if (count < 0) throw kHrOutOfMemory;
      SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(count));
      if (array == nullptr) {
        // The decoded buffer is owned by this function, so it has to be released before throwing
        // as well as after the copy.
        free(bytes);
        throw kHrOutOfMemory;
      }
      if (count > 0) {
        void* data = nullptr;
        SafeArrayAccessData(array, &data);
        std::memcpy(data, bytes, static_cast<size_t>(count));
        SafeArrayUnaccessData(array);
      }
      free(bytes);
      value->vt = VT_ARRAY | VT_UI1;
      value->parray = array;
      return;
    }
    default:
      return;
  }
}

// The result tells whether the element should be sent, and the zero date is the one case that
// answers false. The order of the tests matters: tokens come before the type rules, and the empty
// string comes before the conversions that would reject it.
bool FormatFieldValue(const VARIANT& value, PropVal& element, LONG type, bool raw) {
  if (value.vt == VT_EMPTY || value.vt == VT_NULL) {
    SetElementEmpty(element);
    return true;
  }
  const bool isString = value.vt == VT_BSTR;
  // Applies to every type, and even when raw is set, so that "$id$" can be given to a number field
  // without going through a numeric conversion.
  if (isString && value.bstrVal != nullptr && HasTokenCharacters(value.bstrVal)) {
    std::wstring escaped;
    EscapeBackslashHex(std::wstring(value.bstrVal, SysStringLen(value.bstrVal)), escaped);
    SetElementText(element, escaped);
    return true;
  }
  // With raw set, text skips the escaping and reaches the default case, which copies the value
  // unchanged.
  if ((type == FIELD_TYPE_STRING || type == FIELD_TYPE_LIST) && !raw) {
    std::wstring escaped;
    EscapeBackslashHex(AsInvariantText(value), escaped);
    SetElementText(element, escaped);
    return true;
  }
  if (isString && SysStringLen(value.bstrVal) == 0) {
    SetElementEmpty(element);
    return true;
  }
  switch (type) {
    case FIELD_TYPE_TIME: {
      SYSTEMTIME st{};
      if (!VariantTimeToSystemTime(AsDate(value), &st)) throw static_cast<HRESULT>(DISP_E_OVERFLOW);
      wchar_t buffer[16];
      swprintf(buffer, std::size(buffer), L"%02d:%02d:%02d", st.wHour, st.wMinute, st.wSecond);
      SetElementText(element, buffer);
      return true;
    }
    case FIELD_TYPE_DATE:
    case FIELD_TYPE_DATETIME: {
      // A date of 0 is "no date" (an unset script Date): it is not sent,
      // so that the server's value stays, rather than going out empty and
      // erasing it.
      if (value.vt == VT_DATE && value.date == 0) {
        SetElementEmpty(element);
        return false;
      }
      SetElementText(element, DateText(AsDate(value), type == FIELD_TYPE_DATETIME));
      return true;
    }
    case FIELD_TYPE_LONG:
    case FIELD_TYPE_SHORT:
      SetElementText(element, AsText(value, LOCALE_USER_DEFAULT));
      return true;
    case FIELD_TYPE_NUMBER: {
      // Numbers travel in the user's default locale (read back the same way).
      CComVariant number;
      // Going through DECIMAL first makes text that is no number fail here with the conversion's
      // code instead of being sent.
      ThrowIfFailed(VariantChangeTypeEx(&number, &value, LOCALE_USER_DEFAULT, 0, VT_DECIMAL));
      SetElementText(element, AsText(number, LOCALE_USER_DEFAULT));
      return true;
    }
    default:
      VariantClear(&element.value);
      ThrowIfFailed(VariantCopy(&element.value, &value));
      // Byte arrays and strings have kinds of their own; for anything else the VARIANT type number
      // itself serves as the kind.
      element.type = value.vt == (VT_ARRAY | VT_UI1) ? kKindBytes : value.vt == VT_BSTR ? kKindText : value.vt;
      return true;
  }
}

// On success the caller owns the returned BSTR, which is an empty string rather than null when
// there is no value. If the function throws, the output stays null.
void FieldDisplayText(const VARIANT& value, BSTR* text) {
  *text = nullptr;
  if (value.vt == VT_EMPTY || value.vt == VT_NULL) {
    *text = SysAllocString(L"");
    if (*text == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    return;
  }
  // An error value carries its own HRESULT, which is thrown on as the failure.
  if (value.vt == VT_ERROR) throw static_cast<HRESULT>(value.scode);
  // A list is shown by its first element. Byte arrays are left out of this branch and go to the
  // general conversion at the end.
  if ((value.vt & VT_ARRAY) != 0 && value.vt != (VT_ARRAY | VT_UI1)) {
    SAFEARRAY* array = value.parray;
    LONG lower = 0, upper = -1;
    if (array == nullptr || FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
        FAILED(SafeArrayGetUBound(array, 1, &upper)) || upper < lower) {
      *text = SysAllocString(L"");
      if (*text == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
      return;
    }
    CComVariant first;
    VARTYPE element = static_cast<VARTYPE>(value.vt & ~VT_ARRAY);
    if (element == VT_VARIANT) {
      ThrowIfFailed(SafeArrayGetElement(array, &lower, &first));
    } else if (element == VT_DECIMAL) {
      // A DECIMAL fills the whole VARIANT, its tag's place included.
      DECIMAL number{};
      ThrowIfFailed(SafeArrayGetElement(array, &lower, &number));
      // The tag is written after the number because decVal overlaps vt; the other way round, the
      // copy would overwrite the tag.
      first.decVal = number;
      first.vt = VT_DECIMAL;
    } else {
      // A typed array: its first element read into a VARIANT of that type.
      first.vt = element;
      // The plain data members of a VARIANT share one address, so writing at bVal puts an element
      // of any such type in its place. With vt already set, the destructor of first also frees a
      // copied BSTR.
      ThrowIfFailed(SafeArrayGetElement(array, &lower, &first.bVal));
    }
    // An element that is itself an array leads to another round, down to its first plain value.
    FieldDisplayText(first, text);
    return;
  }
  if (value.vt == VT_BSTR) {
    *text = SysAllocStringLen(value.bstrVal, SysStringLen(value.bstrVal));
    if (*text == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    return;
  }
  CComVariant converted;
  ThrowIfFailed(VariantChangeTypeEx(&converted, &value, LOCALE_USER_DEFAULT, 0, VT_BSTR));
  *text = converted.bstrVal;
  // Ownership of the string has moved to the caller; without this the destructor would free it a
  // second time.
  converted.vt = VT_EMPTY;
}

}  // namespace repoclient
