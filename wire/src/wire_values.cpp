/*
 * Turns property values into the texts, ticks and bytes that a wire writer stores. The functions
 * keep no shared state, and most report failure through an empty or zero result instead of an
 * error.
 */
#include "wire/wire_values.h"

#include "byte_sink.h"
#include "hvutf16.h"
#include "oleauto.h"
#include "wire/date_text.h"
#include "wire/local_date.h"
#include "wire/path_names.h"
#include "wire/prop_kinds.h"
#include "wire/text_convert.h"

namespace repoclient::wireformat {


// Code page 65001 means UTF-8; every other number gives UTF-16LE.
std::string EncodeText(std::wstring_view text, uint16_t codePage) {
  if (codePage == 65001) {
    std::string utf8;
    WideToUtf8(text, utf8);
    return utf8;
  }
  return hv::ToUtf16Le(text);
}

// An href or path object takes precedence over the string value. Without one, a value that is not
// a BSTR counts as empty text.
std::wstring WireText(const PropVal& record, USHORT kind) {
  std::wstring_view value = record.value.vt == VT_BSTR ? hv::BstrView(record.value.bstrVal) : std::wstring_view();
  switch (kind) {
    case kKindHref:
      return record.href ? record.href->ToString() : std::wstring(value);
    case kKindPath:
      return record.path ? record.path->GetPathText() : SwapPathSeparators(value);
    case kKindName:
      return SwapPathSeparators(value);
    default:
      return std::wstring(value);
  }
}

uint64_t DateToWireTicks(DATE date, bool fromLocal) {
  FILETIME ft{};
  bool ok = fromLocal ? LocalDateToFileTime(date, &ft) : DateToFileTime(date, &ft);
  // A date that cannot be converted becomes 0.
  return ok ? FileTimeToU64(ft) : 0;
}

void PutGuid(std::string& out, const GUID& guid) {
  PutU32(out, guid.Data1);
  PutU16(out, guid.Data2);
  PutU16(out, guid.Data3);
  out.append(reinterpret_cast<const char*>(guid.Data4), 8);
}

std::wstring NumberText(const VARIANT& value) {
  VARIANT text;
  VariantInit(&text);
  if (FAILED(VariantChangeType(&text, &value, 0, VT_BSTR))) return {};
  // The text is copied before VariantClear frees the BSTR.
  std::wstring result(hv::BstrView(text.bstrVal));
  VariantClear(&text);
  return result;
}

std::string ArrayBytes(const VARIANT& value) {
  if (value.vt != (VT_ARRAY | VT_UI1) || value.parray == nullptr) return {};
  // These bounds describe an empty array, which has its upper bound below the lower one.
  LONG lower = 0, upper = -1;
  if (FAILED(SafeArrayGetLBound(value.parray, 1, &lower)) || FAILED(SafeArrayGetUBound(value.parray, 1, &upper)) ||
      upper < lower)
    return {};
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(value.parray, &data))) return {};
  // Both bounds count, so 0 to 3 is 4 bytes. The copy must be made before the data is unaccessed.
  std::string bytes(static_cast<const char*>(data), static_cast<size_t>(upper) - static_cast<size_t>(lower) + 1);
  SafeArrayUnaccessData(value.parray);
  return bytes;
}

}  // namespace repoclient::wireformat
