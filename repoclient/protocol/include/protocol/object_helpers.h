// Small routines the repository objects share: string lists to and from
// SAFEARRAYs of BSTR, the case-sensitive text comparison of names, and
// unique names made from a name and an id.
//
// Thread safety: reentrant.  Failures are thrown HRESULTs.
#pragma once

#include "oaidl.h"

#include <string>
#include <vector>

namespace repoclient {

// list := the elements of a VT_ARRAY|VT_BSTR VARIANT, from its lower to
// its upper bound.  E_INVALIDARG for a VARIANT of another type.
void SafeArrayToStringList(std::vector<std::wstring>& list, const VARIANT& value);
// A new one-dimensional VT_BSTR array (lower bound 0) of the list; the
// caller owns *array.
void StringListToSafeArray(const std::vector<std::wstring>& list, SAFEARRAY** array);
// Equality under the user's default locale, case-sensitive.
bool CompareBstr(const wchar_t* text, BSTR other);
// name + " (" + id + ")", the name cut so that the result has at most 63
// characters.
std::wstring MakeNameWithId(const std::wstring& name, LONG id);

}  // namespace repoclient
