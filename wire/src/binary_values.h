// Value decoders shared by the two binary reply readers: they set the
// VARIANT of a reply record from a decoded wire value and turn a value
// that does not convert into the VT_ERROR the record keeps.
//
// Thread safety: reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "oaidl.h"
#include "wire/date_text.h"
#include "wire/prop_val.h"
#include "wintypes.h"

namespace repoclient {

// VT_BSTR copy of `text`; throws E_OUTOFMEMORY.  The VARIANT is cleared.
void SetBstrValue(VARIANT& value, std::wstring_view text);
void SetErrorValue(VARIANT& value, SCODE code);

// How an all-ASCII text is widened into its BSTR.
enum class Widen { kAsIs, kLineFeedsAsCrLf, kSwapSeparators };

// The length of the leading run of bytes that are ASCII and not NUL.
size_t AsciiRun(const unsigned char* bytes, size_t n);
// Widens n ASCII bytes into `out`, "/" and "\" exchanged when `swap`.
void WidenAscii(const unsigned char* bytes, size_t n, bool swap, wchar_t* out);
// `v` set to a VT_BSTR of n ASCII bytes widened (WidenAscii); throws
// E_OUTOFMEMORY.
void SetWidenedBstr(VARIANT& v, const unsigned char* bytes, size_t n, bool swapSeparators);

// Sets `v` to the text as a VT_BSTR made straight from its bytes when they
// are all ASCII (the common case: no wide copy in between) and answers
// true; false, with `v` untouched, for any other text.  Throws
// E_OUTOFMEMORY.
bool SetAsciiBstr(std::string_view text, Widen mode, VARIANT& v);

// Sets `record` from a string by the dictionary kind of its property:
// href (parsed as a URL; text that does not parse stays plain text), path
// (the text's "/"-separated segments as an entry URL), name ("/" and "\"
// exchanged), anything else plain text.  Returns the kind the record gets.
USHORT SetTextByKind(PropVal& record, const std::wstring& text, USHORT dictionaryKind);

// SetTextByKind of a path given as n ASCII bytes; `scratch` receives their
// wide text.
USHORT SetAsciiPath(PropVal& record, const unsigned char* bytes, size_t n, std::wstring& scratch);

// The GUID as the platform's UUID text; VT_ERROR 0x30D when it cannot be
// made.
void SetGuidValue(VARIANT& value, const GUID& guid);

// VT_ARRAY | VT_UI1 holding the bytes; VT_ERROR E_FAIL when the array
// cannot be made, the failing HRESULT when it cannot be filled.
void SetByteArrayValue(VARIANT& value, const uint8_t* bytes, size_t count);

// The text changed to `vt` by the platform's variant conversion (no
// flags); VT_ERROR with the conversion's HRESULT when it fails.
void SetConvertedTextValue(VARIANT& value, const std::wstring& text, VARTYPE vt);

// A wire FILETIME as a DATE, in local time or not.  False when the
// calendar or the zone conversion cannot represent it.
bool WireFileTimeToDate(uint64_t fileTime, bool toLocal, DATE* out, LocalDateCache* cache = nullptr);

// The whole days and the time of day of a DATE.  A DATE before 1899-12-30
// is negative with its time of day counted forward from midnight
// (-1.25 is 1899-12-29 06:00), so the split is by truncation, not floor.
DATE WholeDays(DATE date);
DATE TimeOfDay(DATE date);

}  // namespace repoclient
