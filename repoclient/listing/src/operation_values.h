// The request values and reply lookups that the operations of the query
// and the search (started, polled and ended on the server) build and read.
#pragma once

#include <string_view>

#include "atlcom.h"
#include "wire/http_url.h"
#include "wire/prop_val.h"
#include "repoclient.h"

namespace repoclient::operation {

inline PropVal Text(ULONG id, BSTR text) {
  PropVal value(id, static_cast<USHORT>(VT_BSTR));
  value.SetBstr(text);
  return value;
}

inline PropVal Int(ULONG id, LONG v) {
  PropVal value(id, static_cast<USHORT>(VT_I4));
  value.value.vt = VT_I4;
  value.value.lVal = v;
  return value;
}

inline const PropVal* Child(const PropVal& reply, ULONG id) {
  size_t at = 0;
  return reply.FindChild(id, &at) ? &(*reply.children)[at] : nullptr;
}

// A POST to `base` followed by the operation's id (its end, its cancel).
inline void PostToOperation(IHVSession* session, const wchar_t* base, const CComBSTR& id) {
  HttpUrlHvso url(base);
  url.AppendSegment(std::wstring_view(id.m_str, id.Length()));
  session->Send(L"POST", url);
}

}  // namespace repoclient::operation
