// The text forms of field values and template-field defaults: how each
// field type's value travels inside a request or reply element, which
// texts are default-value tokens (kept and sent as text, never expanded
// here), and the display text of a held value.
//
// Wire letters: S string, L list, N number (VT_DECIMAL), I long (VT_UI4),
// H short (VT_UI2), D date (VT_DATE at midnight), A date and time
// (VT_DATE), T time (VT_DATE on day 0), B binary (VT_ARRAY|VT_UI1, base64).
// Strings are backslash-hex escaped (text_codec.h).  Dates travel as
// "Tue, 01 Feb 2000 13:45:00 GMT" (date-time), its first 16 characters
// (date) or "13:45:00" (time), without any zone conversion.  Numbers on
// the wire are always in the invariant form ("1234.5"), whatever the
// user's locale; only the display text follows the user's locale.
//
// A date or date-time value of 0 is written as an empty element (the
// value is cleared) rather than left out, so that setting a date to 0
// never silently keeps the old value.
//
// Thread safety: reentrant.  Failures are thrown HRESULTs.
#pragma once

#include "oaidl.h"
#include "wire/prop_val.h"
#include "repoclient.h"

namespace repoclient {

// The wire letter of a field type ("S" ... "B"); null for a type outside
// 1..9.
const wchar_t* FieldTypeLetter(LONG type);

// The value of a reply element's text for the field of wire letter
// `letter`.  *value becomes VT_EMPTY first; *type is written only where
// the letter decides it (a list reads as FIELD_TYPE_STRING).  A text that
// cannot be read gives VT_EMPTY; the only failure is 0x80040400 when a
// binary value cannot be decoded for want of memory.
void ConvertFieldText(const wchar_t* letter, const PropVal& element, VARIANT* value, LONG* type);

// Fills element's value (and declared kind) with the wire form of `value`
// for a field of `type`.  `raw`: strings of string and list fields are
// taken as they stand (template-field defaults).  Returns whether the
// element is to be sent; a value that cannot be converted to the field's
// type throws the conversion's code.
bool FormatFieldValue(const VARIANT& value, PropVal& element, LONG type, bool raw);

// "$name$" or "%(name)", ignoring case, as the whole text.
bool IsFieldToken(const wchar_t* text, const wchar_t* name);
// "$parent$", "%(parent)", or a text beginning "$parent:" or "%(parent:",
// ignoring case.
bool IsParentToken(const wchar_t* text);
// The text holds "$" or "%" (false for null).
bool HasTokenCharacters(const wchar_t* text);

// The text shown to a person for a held field value, in the user's
// locale: empty for VT_EMPTY/VT_NULL, strings as held, numbers and dates
// by the locale's formats, the first element of an array of a
// multi-valued field (empty for an empty array).  A byte array fails with
// the conversion's code, a VT_ERROR value with its stored code.
void FieldDisplayText(const VARIANT& value, BSTR* text);

}  // namespace repoclient
