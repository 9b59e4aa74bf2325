/*
 * Lists the server's archived audit logs, opens a log as a stream and deletes an archived log by
 * name. The collection fetches its list with one GET and keeps the rows; instantiateChild turns a
 * row into a log object that shares the collection's connection. A log object can also stand for
 * the current log or for a date range, and StreamOpen picks the URL from that state. The
 * initializer at the end registers the collection's maker with AuditMakers.
 */
#include "audit/audit_log.h"

#include <cstdio>

#include "winbase.h"

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "protocol/hv_session.h"
#include "wire/local_date.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"
#include "server/audit_factory.h"

namespace repoclient {

namespace {

constexpr ULONG kList = 100332, kName = 10001, kStartDate = 210285, kEndDate = 210286, kSize = 100190, kUuid = 100415,
                kFirstEvent = 210320, kLastEvent = 210321, kAuditLog = 100513;

// The row's child `id` converted to `type`; false when it is missing or
// does not convert.
bool ValueOf(const PropVal& row, ULONG id, VARTYPE type, VARIANT* out) {
  size_t at = 0;
  if (!row.FindChild(id, &at)) return false;
  // This overwrites the variant without freeing what it held, so callers must pass one that is
  // empty or already cleared.
  VariantInit(out);
  return SUCCEEDED(VariantChangeType(out, &(*row.children)[at].value, 0, type));
}

}  // namespace

// Formats the time as an HTTP date. The name tables keep it in English whatever the user's locale,
// and the time is taken as UTC without a shift. A zero FILETIME gives "Mon, 01 Jan 1601 00:00:00
// GMT"; a time that Windows cannot convert gives an empty string.
std::wstring HttpDateOf(const FILETIME& time) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(&time, &st) || st.wDayOfWeek > 6 || st.wMonth < 1 || st.wMonth > 12) return {};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", kDays[st.wDayOfWeek], st.wDay,
                kMonths[st.wMonth - 1], st.wYear, st.wHour, st.wMinute, st.wSecond);
  return std::wstring(text, text + std::char_traits<char>::length(text));
}

CComPtr<IDispatch> CHVAuditLog::CreateForDispatch(IHVObjectImpl& source, const PropVal& row) {
  TraceA("CHVAuditLog::CreateForDispatch");
  CComObject<CHVAuditLog>* object = nullptr;
  ThrowIfFailed(CComObject<CHVAuditLog>::CreateInstance(&object));
  // A new ATL object starts with no references. This pointer takes the first one, so the object is
  // released if a later step throws.
  CComPtr<IDispatch> result(static_cast<IHVAuditLog*>(object));
  CComVariant v;
  // A value that is missing or does not convert leaves its field at the default, so an incomplete
  // row still gives a log object.
  if (ValueOf(row, kName, VT_BSTR, &v)) object->name_.assign(v.bstrVal, SysStringLen(v.bstrVal));
  // Without this the string of the name would leak, because ValueOf initializes the variant again.
  v.Clear();
  if (ValueOf(row, kUuid, VT_BSTR, &v)) object->guid_ = v.bstrVal;
  for (auto [id, field] : {std::pair<ULONG, FILETIME*>{kStartDate, &object->start_}, {kEndDate, &object->end_}}) {
    v.Clear();
    // A date that converts to VT_DATE but does not fit a FILETIME is stored as zero.
    if (ValueOf(row, id, VT_DATE, &v) && !DateToFileTime(v.date, field)) *field = FILETIME{};
  }
  for (auto [id, field] : {std::pair<ULONG, LONGLONG*>{kSize, &object->fileSize_}, {kFirstEvent, &object->firstEvent_},
                           {kLastEvent, &object->lastEvent_}}) {
    v.Clear();
    if (ValueOf(row, id, VT_I8, &v)) *field = v.llVal;
  }
  object->InheritConnection(source);
  return result;
}

CHVAuditLog* CHVAuditLog::FromDispatch(IDispatch* object) {
  CComQIPtr<IHVAuditLog> log(object);
  // The smart pointer drops its reference on return, so the result is borrowed and the caller must
  // keep the object alive.
  return log ? static_cast<CHVAuditLog*>(log.p) : nullptr;
}

// Turns the object into a request for a time span. It reuses the two fields that hold a listed
// log's own dates, and StreamOpen then ignores the name.
void CHVAuditLog::SetDateRange(const FILETIME& start, const FILETIME& end, bool attemptRecovery) {
  dateRange_ = true;
  start_ = start;
  end_ = end;
  attemptRecovery_ = attemptRecovery;
}

CComPtr<IDispatch> CHVAuditLog::GetSelfDispatch() { return SelfDispatch(static_cast<IHVAuditLog*>(this)); }

void CHVAuditLog::StreamOpen() {
  // The current log wins over a date range, and a date range over the name. Only the last case
  // addresses an archived log.
  const std::wstring which = current_ ? L"GetCurrent" : dateRange_ ? L"DateRange" : name_;
  HttpUrlHvso url(L"/+HV/auditlog/" + which);
  if (current_) {
    url.AddQueryParam(L"current", L"true");
  } else if (dateRange_) {
    url.AddQueryParam(L"startdate", HttpDateOf(start_));
    url.AddQueryParam(L"enddate", HttpDateOf(end_));
    url.AddQueryParam(L"attemptRecovery", attemptRecovery_ ? L"t" : L"f");
  }
  PropVal::List headers;
  SessionStreamOpen(url, headers, L"get");
}

HRESULT CHVAuditLog::get_Name(BSTR* pVal) {
  TraceA("CHVAuditLog::get_Name");
  if (pVal == nullptr) return E_POINTER;
  *pVal = SysAllocStringLen(name_.data(), static_cast<UINT>(name_.size()));
  return *pVal != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CHVAuditLog::get_LogGUID(BSTR* pVal) {
  TraceA("CHVAuditLog::get_LogGUID");
  if (pVal == nullptr) return E_POINTER;
  return guid_.CopyTo(pVal);
}

HRESULT CHVAuditLog::DateOf(const FILETIME& time, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  // The variant is emptied first, so a time that cannot be converted leaves VT_EMPTY and not an
  // undefined value.
  VariantInit(out);
  DATE date = 0;
  if (!FileTimeToDate(time, &date)) return kHrBadResponse;
  out->vt = VT_DATE;
  out->date = date;
  return S_OK;
}

HRESULT CHVAuditLog::NumberOf(LONGLONG value, LONGLONG* out) {
  if (out == nullptr) return E_POINTER;
  *out = value;
  return S_OK;
}

HRESULT CHVAuditLog::Delete() {
  TraceA("CHVAuditLog::Delete");
  return GuardComMethod(IID_IHVAuditLog, [&]() -> HRESULT {
    // Only an archived log can go, and only by its name: a nameless delete
    // would leave the server to guess which log is meant.
    if (name_.empty()) throw kHrNotIdentified;
    auto body = std::make_shared<PropVal>(kAuditLog, kKindElement);
    PropVal name(kName, kKindText);
    name.SetString(name_.c_str());
    body->AddChild(std::move(name));
    RequestContext context;
    context.tree = body;
    PropVal::List headers;
    GetSession(false)->SendRequest(L"DELETE", HttpUrlHvso(L"/+HV/auditlog"), headers, context, 0);
    if (context.tree && context.tree != body) CheckMultiStatusReply(*context.tree);
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVAuditLog, CHVAuditLog)

CComPtr<IDispatch> CHVAuditLogCollection::Create(IHVObjectImpl& repository) {
  TraceA("CHVAuditLogCollection::Init");
  CHVAuditLogCollection* list = CreateCollectionObject<CHVAuditLogCollection>();
  // Takes a reference before the request is sent, so that a throw further down releases the list.
  CComPtr<IDispatch> dispatch = list->GetSelfDispatch();
  list->InheritConnection(repository);
  PropVal::List headers;
  RequestContext context;
  list->GetSession(false)->SendRequest(L"GET", HttpUrlHvso(L"/+HV/auditlog"), headers, context, 0);
  // Checked before the shape of the reply, so that a refusal by the server surfaces as its own
  // error and not as a bad response.
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != kList) throw kHrBadResponse;
  // A list element without children is a valid empty list. The rows are copied because the reply
  // goes away with the context.
  list->SetRows(std::make_shared<Rows>(context.tree->children ? *context.tree->children : Rows()));
  return dispatch;
}

CComPtr<IDispatch> CHVAuditLogCollection::instantiateChild(const PropVal& row, LONG) {
  TraceA("CHVAuditLogCollection::instantiateChild");
  return CHVAuditLog::CreateForDispatch(*this, row);
}

namespace {

// The constant exists only so that its initializer runs at load time and fills in the maker.
const bool registered = [] {
  AuditMakers().archivedLogs = [](IHVObjectImpl& repository) { return CHVAuditLogCollection::Create(repository); };
  return true;
}();

}  // namespace

}  // namespace repoclient
