// Values as the scripted session hands them to the objects in replies and
// receives them in requests: integer and text values, and a request
// header's text.
#pragma once

#include <string>

#include "hvtesting/scripted_session.h"
#include "wire/prop_kinds.h"
#include "wire/prop_val.h"

namespace repoclient::testing {

inline PropVal I4(ULONG id, LONG value) {
  PropVal v(id, kKindI4);
  v.value.vt = VT_I4;
  v.value.lVal = value;
  return v;
}

inline PropVal Text(ULONG id, const wchar_t* text) {
  PropVal v(id, kKindText);
  v.SetString(text);
  return v;
}

// The text of a request's header `id` ("<none>" when absent); booleans as
// "T"/"F", URLs as their full text.
inline std::wstring HeaderText(const hv::test::ScriptedSession::Request& request, ULONG id) {
  auto it = FindPropVal(request.headers, id);
  if (it == request.headers.end()) return L"<none>";
  if (it->path) return it->path->ToString();
  if (it->href) return it->href->ToString();
  if (it->value.vt == VT_BOOL) return it->value.boolVal ? L"T" : L"F";
  if (it->value.vt == VT_BSTR) return it->value.bstrVal ? it->value.bstrVal : L"";
  if (it->value.vt == VT_I4) return std::to_wstring(it->value.lVal);
  return L"<other>";
}

}  // namespace repoclient::testing
