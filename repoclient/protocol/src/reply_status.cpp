/*
 * Judges a reply by its head. ThrowServerError first checks that a repository server answered,
 * then turns the headers it knows into property records, and last derives an HRESULT from the
 * server's error code or, failing that, from the HTTP status. It returns that result, so callers
 * must test it with FAILED and throw it themselves. The other functions serve the same exchanges:
 * they spot a lost session, read a required number from a reply tree, and turn transport errors
 * into the library's own codes.
 */
#include "protocol/reply_status.h"

#include <cwchar>

#include "wire/date_text.h"
#include "wire/error_codes.h"
#include "wire/error_texts.h"
#include "wire/prop_kinds.h"
#include "wire/property_dictionary.h"
#include "atlbase.h"
#include "winbase.h"

namespace repoclient {

namespace {

// Base 16 reads the digits with or without a 0x prefix. Text that starts with no hex digit gives
// 0, the same as a missing header in ReplyErrorCode.
uint32_t ErrorCodeOf(const std::wstring& text) { return static_cast<uint32_t>(wcstoul(text.c_str(), nullptr, 16)); }

}  // namespace

uint32_t ReplyErrorCode(const HeaderMap& headers) {
  const std::wstring* text = FindHeader(headers, L"X-HV-ErrorCode");
  return text == nullptr ? 0 : ErrorCodeOf(*text);
}

bool IsSessionGoneReply(const HttpReply& reply) {
  return ReplyErrorCode(reply.headers) == static_cast<uint32_t>(kHrSessionGone);
}

// A child of another type is accepted if it converts to VT_I4; a missing or inconvertible one
// makes the whole reply a bad response.
LONG RequiredChildLong(const PropVal& reply, ULONG id) {
  size_t at = 0;
  if (!reply.FindChild(id, &at)) throw kHrBadResponse;
  const VARIANT& value = (*reply.children)[at].value;
  if (value.vt == VT_I4) return value.lVal;
  CComVariant converted;
  if (FAILED(VariantChangeType(&converted, &value, 0, VT_I4))) throw kHrBadResponse;
  return converted.lVal;
}

bool IsRepositoryServerReply(const HttpReply& reply) {
  const std::wstring* server = FindHeader(reply.headers, L"Server");
  return server != nullptr && server->find(L"Halvorn/") != std::wstring::npos;
}

// Reads the thread's last error, so call it before anything that could overwrite it. It returns
// normally for an error it does not list, and the caller must then throw its own fallback.
void MapWinHttpError() {
  switch (GetLastError()) {
    case ERROR_WINHTTP_TIMEOUT:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
      throw kHrNoResponse;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      throw kHrInvalidHostName;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      throw kHrBadResponse;
    default:
      return;
  }
}

namespace {

// The record keeps its id and carries the code in place of a value, so a reader of the list can
// tell a bad header from an absent one.
void SetErrorValue(PropVal& record, uint16_t code) {
  VariantClear(&record.value);
  record.value.vt = VT_ERROR;
  record.value.scode = code;
}

// Tries the three formats in turn, a null FILETIME meaning that the text did not match. With
// `local` set, a time of exactly midnight counts as a plain date and skips FileTimeToLocalDate:
// 2024-03-05 00:00:00 stays 5 March, while 00:00:01 on that day is converted.
void SetDate(PropVal& record, const std::wstring& text, bool local) {
  FILETIME ft = ParseDateTimeText(kDateRfc1123, text.c_str());
  if (IsNullFileTime(ft)) ft = ParseDateTimeText(kDateIso8601, text.c_str());
  if (IsNullFileTime(ft)) ft = ParseDateTimeText(kDateIsoSpace, text.c_str());
  if (IsNullFileTime(ft)) return SetErrorValue(record, kValueMalformed);
  LocalDate converted{};
  SYSTEMTIME st{};
  if (local && FileTimeToSystemTime(&ft, &st) && st.wHour == 0 && st.wMinute == 0 && st.wSecond == 0 &&
      st.wMilliseconds == 0) {
    // A calendar date: taken as it stands.
    SYSTEMTIME s = st;
    double date = 0;
    if (!SystemTimeToVariantTime(&s, &date)) return SetErrorValue(record, kValueMalformed);
    converted.value = date;
  } else {
    converted = FileTimeToLocalDate(ft);
    if (converted.failed) return SetErrorValue(record, kValueMalformed);
  }
  VariantClear(&record.value);
  record.value.vt = VT_DATE;
  record.value.date = converted.value;
}

// The record joins the list only in the last step, so an exception on the way leaves the list as
// it was.
void AppendHeaderRecord(const HeaderDef& def, const std::wstring& text, PropVal::List& list) {
  PropVal record(def.id, def.kind);
  switch (def.kind) {
    case kKindI4:
      if (text.empty()) {
        SetErrorValue(record, kValueEmpty);
      } else {
        record.value.vt = VT_I4;
        // Text without leading digits becomes 0 here, whereas the 64-bit kinds below store
        // kValueMalformed.
        record.value.lVal = static_cast<LONG>(wcstol(text.c_str(), nullptr, 10));
      }
      break;
    case kKindI8:
    case kKindUI8: {
      if (text.empty()) {
        SetErrorValue(record, kValueEmpty);
        break;
      }
      long long v = 0;
      int used = 0;
      // The expected result is 1 because %n does not count as a conversion.
      if (swscanf(text.c_str(), L"%lld%n", &v, &used) != 1) {
        SetErrorValue(record, kValueMalformed);
        break;
      }
      record.value.vt = def.kind == kKindI8 ? VT_I8 : VT_UI8;
      // The members of the VARIANT share storage, so this also sets the value that VT_UI8 readers
      // see.
      record.value.llVal = v;
      break;
    }
    case kKindText: {
      BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      // Thrown before the record is touched; ThrowServerError catches it and leaves this header
      // out.
      if (copy == nullptr) throw std::bad_alloc();
      VariantClear(&record.value);
      record.value.vt = VT_BSTR;
      record.value.bstrVal = copy;  // the record owns it from here
      break;
    }
    case kKindPath: {
      HttpUrlHvso parsed;
      if (text.empty() || !parsed.Parse(text)) {
        SetErrorValue(record, kValueEmpty);
        break;
      }
      record.SetPath(HttpUrlEntryPath(parsed));
      break;
    }
    case kKindDate:
      SetDate(record, text, false);
      break;
    case kKindLocalDate:
      SetDate(record, text, true);
      break;
    default:
      record.value.vt = VT_NULL;
      break;
  }
  list.push_back(std::move(record));
}

}  // namespace

HRESULT ThrowServerError(const HttpReply& reply, uint32_t status, PropVal::List& list, HVAuthData* record,
                         ReplyRoad road) {
  return ThrowServerError(reply, status, &list, record, road);
}

// The order of the checks matters: another server's headers are never recorded or interpreted, and
// an error code that signals a failure outranks the HTTP status. A null `list` skips the records
// but not the judgement.
HRESULT ThrowServerError(const HttpReply& reply, uint32_t status, PropVal::List* list, HVAuthData* record,
                         ReplyRoad road) {
  const HeaderMap& headers = reply.headers;
  if (!IsRepositoryServerReply(reply)) return kHrNotRepositoryServer;
  if (list != nullptr) {
    for (const auto& [name, text] : headers) {
      // Names are HTTP header names: a proxy that changes their letter case
      // must not hide them.
      const HeaderDef* def = FindHeaderByNameAnyCase(name);
      if (def == nullptr) continue;
      try {
        AppendHeaderRecord(*def, text, *list);
      } catch (...) {
        // A header that cannot be kept is left out; the reply still counts.
      }
    }
  }
  if (const std::wstring* errorCode = FindHeader(headers, L"X-HV-ErrorCode")) {
    uint32_t code = ErrorCodeOf(*errorCode);
    if (code == static_cast<uint32_t>(kHrSessionGone)) {
      // WriteRequest tests this flag and refuses further requests on the same record.
      if (record != nullptr) record->sessionLost.store(true);
      return kHrInvalidConnection;
    }
    // Only codes with the top bit set are failures. Code 0 with status 409 therefore falls through
    // to the switch and gives kHrInvalidRequest, and so does kHrMultiStatus with that status.
    if (code != static_cast<uint32_t>(kHrMultiStatus) && (code & 0x80000000u) != 0) {
      const std::wstring* strings = FindHeader(headers, L"X-HV-ErrorStrings");
      if (strings != nullptr && !strings->empty() &&
          FormatServerErrorStrings(*strings, static_cast<HRESULT>(code)))
        return kHrDescriptionSet;
      return static_cast<HRESULT>(code);
    }
  }
  // These statuses fail on every road. A 401 reaches the default branch and gives S_OK, so a
  // caller that cares must handle it separately, as HVSession::Exchange does.
  switch (status) {
    case 400:
    case 405:
    case 409:
      return kHrInvalidRequest;
    case 403:
      return kHrNotPermitted;
    default:
      // On the plain request road a missing resource or a failing server
      // must not be read as a success; the login judges these itself and a
      // streamed exchange hands the status to its caller.
      if (road != ReplyRoad::kRequest) return S_OK;
      if (status == 404) return kHrEntryNotFound;
      if (status >= 500 && status <= 599) return kHrBadResponse;
      return S_OK;
  }
}

}  // namespace repoclient
