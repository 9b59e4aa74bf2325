// Byte arrays as COM callers hand them to the streams and get them back.
#pragma once

#include <cstring>
#include <string>

#include "atlbase.h"
#include "oleauto.h"

namespace repoclient::content::testing {

// A VT_ARRAY | VT_UI1 holding `bytes`.
inline CComVariant ByteArray(const std::string& bytes) {
  CComVariant v;
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  void* data = nullptr;
  SafeArrayAccessData(v.parray, &data);
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  SafeArrayUnaccessData(v.parray);
  return v;
}

// The bytes of a one-dimensional byte array (empty for anything else).
inline std::string BytesOf(const VARIANT& v) {
  if (v.vt != (VT_ARRAY | VT_UI1) || v.parray == nullptr) return {};
  LONG lower = 0, upper = -1;
  SafeArrayGetLBound(v.parray, 1, &lower);
  SafeArrayGetUBound(v.parray, 1, &upper);
  void* data = nullptr;
  SafeArrayAccessData(v.parray, &data);
  std::string out(static_cast<const char*>(data), static_cast<size_t>(upper - lower + 1));
  SafeArrayUnaccessData(v.parray);
  return out;
}

}  // namespace repoclient::content::testing
