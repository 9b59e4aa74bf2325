/*
 * Reads the activity log as a forward stream of activity objects, for one entry, for a range of
 * sequence numbers or for a single number. A factory function creates the stream, sets its bounds
 * and loads the first page with GetRows. get_Next then takes rows from the page at front_, moves
 * next_ past each one and requests another page from next_ when the page is used up. get_Eof looks
 * at the same front row without taking it. The initializer at the end hands the factories to the
 * other modules.
 */
#include "audit/activity_stream.h"

#include <cstdint>

#include "audit/activity.h"
#include "entries/lock.h"
#include "entries/part_factories.h"
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "protocol/self_dispatch.h"
#include "protocol/session_process.h"
#include "wire/trace.h"
#include "server/audit_factory.h"

namespace repoclient {

namespace {

constexpr ULONG kActivities = 100769, kAsn = 100771, kEvent = 100772;
// Stands for an open upper bound; ForRange maps -1 to it.
constexpr LONGLONG kNewest = INT64_MAX;

// A row's element `id` as a number (a child, else an attribute);
// 0x8004030D when it has none or it is no number.
LONGLONG RowNumber(const PropVal& row, ULONG id) {
  size_t at = 0;
  const PropVal* found = nullptr;
  if (row.FindChild(id, &at)) found = &(*row.children)[at];
  else if (row.FindProperty(id, &at)) found = &(*row.properties)[at];
  if (found == nullptr) throw kHrBadResponse;
  CComVariant number;
  if (FAILED(VariantChangeType(&number, &found->value, 0, VT_I8))) throw kHrBadResponse;
  return number.llVal;
}

}  // namespace

CHVActivityStream::~CHVActivityStream() { TraceA("CHVActivityStream::~CHVActivityStream"); }

CComPtr<IDispatch> CHVActivityStream::GetSelfDispatch() { return SelfDispatch(static_cast<IHVActivityStream*>(this)); }

// CreateInstance returns an object without a reference, so `dispatch` takes the first one at once
// and frees the object if a later step throws. The raw pointer is valid while `dispatch` holds it.
// The connection must be in place before GetRows asks for the session.
CComObject<CHVActivityStream>* CHVActivityStream::New(CComPtr<IDispatch>& dispatch, IHVObjectImpl& source,
                                                      const char* trace) {
  CComObject<CHVActivityStream>* stream = nullptr;
  ThrowIfFailed(CComObject<CHVActivityStream>::CreateInstance(&stream));
  dispatch = stream->GetSelfDispatch();
  TraceA("%s", trace);
  stream->InheritConnection(source);
  return stream;
}

void CHVActivityStream::InitOrdered(const std::wstring& guid, bool ascending) {
  guid_ = guid;
  ascending_ = ascending;
  // Ascending runs from 0 up to the open bound, descending from the open bound down to 0.
  first_ = next_ = ascending ? 0 : kNewest;
  end_ = ascending ? kNewest : 0;
  GetRows();
}

CComPtr<IDispatch> CHVActivityStream::ForEntry(IHVObjectImpl& entry, bool ascending) {
  CComPtr<IDispatch> dispatch;
  CComObject<CHVActivityStream>* stream = New(dispatch, entry, "CHVActivityStream::Init");
  CComQIPtr<IHVEntry> owner(entry.GetSelfDispatch());
  if (!owner) throw static_cast<HRESULT>(E_INVALIDARG);
  CComBSTR guid;
  HRESULT hr = owner->get_EntryGUID(&guid);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  stream->InitOrdered(std::wstring(guid ? guid.m_str : L"", guid.Length()), ascending);
  return dispatch;
}

CComPtr<IDispatch> CHVActivityStream::ForGuid(IHVObjectImpl& repository, const std::wstring& guid, bool ascending) {
  CComPtr<IDispatch> dispatch;
  New(dispatch, repository, "CHVActivityStream::Init")->InitOrdered(guid, ascending);
  return dispatch;
}

CComPtr<IDispatch> CHVActivityStream::ForRange(IHVObjectImpl& repository, LONGLONG begin, LONGLONG last) {
  CComPtr<IDispatch> dispatch;
  CComObject<CHVActivityStream>* stream = New(dispatch, repository, "CHVActivityStream::Init");
  // `last` itself is excluded. From 10 to 13 the stream gives 10, 11 and 12; from 13 to 10 it
  // gives 13, 12 and 11. The bounds are mapped before they are compared, since -1 would otherwise
  // sort below every real number and reverse the direction.
  if (begin == -1) begin = kNewest;
  if (last == -1) last = kNewest;
  stream->ascending_ = begin < last;
  stream->first_ = stream->next_ = begin;
  stream->end_ = last;
  stream->GetRows();
  return dispatch;
}

CComPtr<IDispatch> CHVActivityStream::ForOne(IHVObjectImpl& repository, LONGLONG asn) {
  CComPtr<IDispatch> dispatch;
  CComObject<CHVActivityStream>* stream = New(dispatch, repository, "CHVActivityStream::InitSingle");
  stream->single_ = true;
  stream->first_ = asn;
  // The end lies one beyond the wanted number, as it is excluded; the largest value is kept as it
  // is because adding 1 would overflow.
  stream->end_ = asn == kNewest ? kNewest : asn + 1;
  stream->GetRows();
  return dispatch;
}

void CHVActivityStream::GetRows() {
  TraceA("CHVActivityStream::GetRows");
  // A single stream asks once: its one row, once read, is its end.
  if (single_ && singleFetched_) {
    if (!rows_) rows_ = std::make_shared<PropVal::List>();
    return;
  }
  HttpUrlHvso url(L"/+HV/actlog");
  url.AddQueryParam(L"order", ascending_ ? L"asc" : L"desc");
  if (!guid_.empty()) url.AddQueryParam(L"uuid", guid_);
  url.AddQueryParam(L"maxresults", L"100");
  // Later pages continue from next_, not from first_, so rows already taken are not requested
  // again.
  LONGLONG from = next_;
  if (single_) {
    url.AddQueryParam(L"asn", std::to_wstring(first_));
  } else {
    if (from == -1) from = kNewest;
    url.AddQueryParam(ascending_ ? L"minasn" : L"maxasn", std::to_wstring(from));
  }
  PropVal::List headers;
  RequestContext context;
  GetSession(false)->SendRequest(IsXmlOnly() ? L"GET" : L"XREPORT", url, headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != kActivities) throw kHrBadResponse;
  // The rows are copied because the reply goes with the local context. A reply without children
  // becomes an empty page, which the callers take as the end.
  auto rows = context.tree->children ? std::make_shared<PropVal::List>(*context.tree->children)
                                     : std::make_shared<PropVal::List>();
  // Thrown before any member changes, so a failed request leaves the old page and position intact.
  // For ForOne it means that an unknown number fails at creation.
  if (single_ && rows->empty()) throw kHrNoSuchActivity;
  rows_ = std::move(rows);
  front_ = 0;
  singleFetched_ = single_;
  // The page begins at the bound asked for; each row lies beyond the last.
  lastSeen_ = single_ ? first_ : from;
  seen_ = false;
}

// Gives both the number to continue from and whether `asn` has reached the excluded end. Ascending
// with end 13, number 12 gives next 13 and false, and 13 gives true. The extremes are kept as they
// are to avoid overflow.
bool CHVActivityStream::PastEnd(LONGLONG asn, LONGLONG* next) const {
  if (ascending_) {
    *next = asn == kNewest ? kNewest : asn + 1;
    return asn >= end_;
  }
  *next = asn == INT64_MIN ? INT64_MIN : asn - 1;
  return asn <= end_;
}

void CHVActivityStream::CheckUsable() {
  if (!GetSession(true)) throw kHrNotIdentified;
  // rows_ is set by GetRows, so an object that was created directly, not by one of the factories,
  // stops here.
  if (!rows_) throw static_cast<HRESULT>(E_FAIL);
}

HRESULT CHVActivityStream::get_Next(IDispatch** pVal) {
  TraceA("CHVActivityStream::get_Next");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVActivityStream, [&]() -> HRESULT {
    CheckUsable();
    // Loops because a row without an activity class is passed over, which can lead across several
    // pages in one call.
    for (;;) {
      if (front_ >= rows_->size()) GetRows();
      if (front_ >= rows_->size()) throw kHrActivityStreamEnd;
      const PropVal row = (*rows_)[front_];
      const LONGLONG asn = RowNumber(row, kAsn);
      // A row out of the order asked for would have the stream read the
      // same rows again and again.
      const bool inOrder = single_ ? asn == first_
                           : ascending_ ? (seen_ ? asn > lastSeen_ : asn >= lastSeen_)
                                        : (seen_ ? asn < lastSeen_ : asn <= lastSeen_);
      if (!inOrder) throw kHrBadResponse;
      LONGLONG next = 0;
      const bool past = PastEnd(asn, &next);
      if (!single_) next_ = next;
      // front_ has not moved yet, so later calls meet the same row and report the end again.
      if (past) throw kHrActivityStreamEnd;
      // The row counts as taken before its object is made. If ActivityFromRow throws on a
      // malformed row, the next call goes on with the following one.
      ++front_;
      lastSeen_ = asn;
      seen_ = true;
      const LONGLONG kind = RowNumber(row, kEvent);
      // The range is tested before the cast: 4294967297 cut to 32 bits would pass for kind 1.
      if (kind < 1 || kind > INT32_MAX || !HasActivityClass(static_cast<LONG>(kind))) continue;
      *pVal = ActivityFromRow(*this, row, static_cast<LONG>(kind)).Detach();
      return S_OK;
    }
  });
}

HRESULT CHVActivityStream::get_Eof(VARIANT_BOOL* pVal) {
  TraceA("CHVActivityStream::get_Eof");
  if (pVal == nullptr) return E_POINTER;
  return GuardComMethod(IID_IHVActivityStream, [&]() -> HRESULT {
    CheckUsable();
    // May send a request, but takes no row, so get_Next continues with the page loaded here. After
    // an empty page a range or entry stream asks again on each call, so activities logged
    // meanwhile can still appear.
    if (front_ >= rows_->size()) GetRows();
    if (front_ >= rows_->size()) {
      *pVal = VARIANT_TRUE;
      return S_OK;
    }
    LONGLONG next = 0;
    *pVal = PastEnd(RowNumber((*rows_)[front_], kAsn), &next) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVActivityStream, CHVActivityStream)

namespace {

// Runs when the module's static objects are initialized, so the makers are in place before
// ordinary calls arrive.
const bool registered = [] {
  AuditMakers().activityRange = [](IHVObjectImpl& repository, LONGLONG begin, LONGLONG end) {
    // Equal bounds would be an empty range, as the end is excluded, so they are used to ask for
    // that one activity.
    return begin == end ? CHVActivityStream::ForOne(repository, begin)
                        : CHVActivityStream::ForRange(repository, begin, end);
  };
  AuditMakers().entryActivities = [](IHVObjectImpl& repository, const std::wstring& guid, bool ascending) {
    return CHVActivityStream::ForGuid(repository, guid, ascending);
  };
  PartFactories().activities = [](IHVHasEntryLock& entry, bool ascending) {
    return CHVActivityStream::ForEntry(entry, ascending);
  };
  return true;
}();

}  // namespace

}  // namespace repoclient
