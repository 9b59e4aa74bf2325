// Names that callers give and the protocol carries: field names as XML
// element names, repository names in their internationalised-domain-name
// form, and entry paths typed by callers.
//
// Field names become element names of the fields namespace.  A character
// that may not stand in an XML name, or lies above U+00FF, is written as
// "_x" + four lower-case hex digits of its UTF-16 unit + "_"; an underscore
// that is followed by "x" is written as "_x005f_" so that a name which
// itself looks like an escape comes back unchanged.
//
// Thread safety: all functions are reentrant.
#pragma once

#include <string>
#include <string_view>

#include "oleauto.h"
#include "winerror.h"
#include "wintypes.h"

namespace repoclient {

// Element name for a field name of 1 to 255 UTF-16 units.  Throws
// kHrServerInvalidObjectName (as an HRESULT) for an empty or longer name.
std::wstring EscapeXmlName(std::wstring_view fieldName);

// Field name from an element's local name in UTF-8.  Escapes are exactly
// "_x" + four hex digits (either case) + "_"; a surrogate pair of escapes
// gives one code point.  Throws kHrServerInvalidObjectName when the result
// is longer than 255 UTF-16 units or the bytes are not UTF-8.
std::wstring UnescapeXmlName(std::string_view localNameUtf8);

// IDNA ToASCII (STD3 rules) and ToUnicode of one name (a host label or a
// repository name; the whole text up to its first NUL).  Results are at
// most 127 UTF-16 units.  S_OK, or E_FAIL with `out` empty.
HRESULT IdnToAscii(const std::wstring& name, std::wstring& out);
HRESULT IdnToUnicode(const std::wstring& name, std::wstring& out);

// Normalised entry path: "\" alone or "\" before every segment; runs of
// backslashes separate once, "." segments are dropped, ".." removes the
// last kept segment.  For a relative path (not starting with "\") a first
// segment equal to `repositoryName` (with case) is left out, so a relative
// path holding only the repository name gives an empty text.  A null BSTR
// reads as empty.  The caller frees the result; throws E_OUTOFMEMORY.
BSTR ExpandPathTokens(BSTR path, BSTR repositoryName);

}  // namespace repoclient
