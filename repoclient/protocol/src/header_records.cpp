/*
 * Turns a list of property records into the headers of an HTTP request. Each record's id selects a
 * header definition, whose kind decides how the value becomes text and whose raw flag, for the
 * text, name, href and path kinds, decides whether percent-encoding is skipped. BSTR text goes
 * directly into the header map, while the other kinds build a string that passes through
 * SetHeader. Records without a definition are skipped; an unknown kind or a date that cannot be
 * converted throws.
 */
#include "protocol/header_records.h"

#include <cwchar>

#include "wire/error_codes.h"
#include "wire/local_date.h"
#include "wire/path_names.h"
#include "wire/prop_kinds.h"
#include "wire/property_dictionary.h"
#include "winbase.h"

namespace repoclient {

namespace {

// The flag picks the conversion that reads the DATE; either way the text ends in Z, as in
// 2024-03-05T07:08:09Z. A wrong variant type throws too, so no empty date is sent.
std::wstring DateText(const PropVal& record, bool fromLocal) {
  if (record.value.vt != VT_DATE) throw kHrUnknownError;
  FILETIME ft;
  bool ok = fromLocal ? LocalDateToFileTime(record.value.date, &ft) : DateToFileTime(record.value.date, &ft);
  SYSTEMTIME st;
  if (!ok || !FileTimeToSystemTime(&ft, &st)) throw kHrUnknownError;
  wchar_t text[64];
  swprintf(text, 64, L"%d-%02d-%02dT%02d:%02d:%02dZ", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
           st.wSecond);
  return text;
}

std::wstring BstrText(const VARIANT& v) {
  if (v.vt != VT_BSTR || v.bstrVal == nullptr) return {};
  // The length comes from the BSTR itself, so embedded NULs survive the copy.
  return std::wstring(v.bstrVal, SysStringLen(v.bstrVal));
}

}  // namespace

void SetRequestHeaders(HttpRequestSpec& spec, const PropVal::List& headers) {
  spec.headers.clear();
  for (const PropVal& record : headers) {
    const HeaderDef* def = FindHeaderById(record.id);
    if (def == nullptr) continue;
    std::wstring text;
    bool raw = false;
    switch (def->kind) {
      case kKindI4:
      case kKindUI4:
        text = std::to_wstring(static_cast<int32_t>(record.value.lVal));
        break;
      case kKindI8:
        text = std::to_wstring(static_cast<int64_t>(record.value.llVal));
        break;
      case kKindUI8:
        text = std::to_wstring(static_cast<uint64_t>(record.value.ullVal));
        break;
      case kKindBool:
        text = record.value.boolVal != 0 ? L"T" : L"F";
        break;
      case kKindText: {
        // Written straight from the BSTR into the header's slot (what
        // SetHeader does with a copy of it: the encoding ends at a NUL).
        const BSTR value = record.value.vt == VT_BSTR ? record.value.bstrVal : nullptr;
        // Indexing creates a missing slot, so a null value still yields a header, with empty text.
        std::wstring& slot = spec.headers[def->name];
        if (!def->raw) {
          EncodeHeaderValue(value, slot);  // a partial text is still sent
        } else if (value != nullptr) {
          slot.assign(value, SysStringLen(value));
        } else {
          slot.clear();
        }
        continue;
      }
      case kKindHref:
      case kKindPath:
        if (record.href) {
          text = record.href->ToString();
        } else if (record.path) {
          text = record.path->ToString();
        } else {
          // A record holding neither object adds no header.
          continue;
        }
        raw = def->raw;
        break;
      case kKindName:
        text = SwapPathSeparators(std::wstring_view(BstrText(record.value)));
        raw = def->raw;
        break;
      case kKindDate:
        text = DateText(record, true);
        break;
      case kKindLocalDate:
        text = DateText(record, false);
        break;
      default:
        // Headers written before the throw stay in the spec.
        throw kHrUnknownError;
    }
    spec.SetHeader(def->name, text, raw);
  }
}

}  // namespace repoclient
