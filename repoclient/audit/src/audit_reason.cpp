/*
 * Reads, creates, changes and deletes audit reasons, and lists them for a trustee, an account or
 * the current session. A single reason is addressed by its id or, while it has none, by the
 * trustee id or SID of its owner; GetObjectUrl makes that choice for its GET, PUT and DELETE
 * requests. ReadProperty moves server values into the fields, and SendPropertiesToServer writes
 * changes back and picks up the id of a new reason. A collection keeps the rows of one reply
 * together with their owner, and instantiateChild builds reasons from them.
 */
#include "audit/audit_reason.h"

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"
#include "security/sid_strings.h"
#include "server/audit_factory.h"
#include "server/options.h"
#include "winnls.h"

namespace repoclient {

namespace {

constexpr ULONG kReason = 100511, kId = 10009, kReasonText = 100199, kAeType = 100200, kSid = 100714,
                kDisabled = 100176, kTrusteeId = 100186, kReasons = 100485, kCol = 100332, kOverwrite = 200050;

// The value of a record as a 32-bit integer; 0 when it does not convert.
LONG LongOf(const PropVal& record) {
  CComVariant v;
  if (FAILED(VariantChangeType(&v, &record.value, 0, VT_I4))) return 0;
  return v.lVal;
}

// SysStringLen gives 0 for a null BSTR, so null becomes an empty string. The literal only keeps a
// null pointer away from the constructor.
std::wstring TextOf(BSTR text) { return std::wstring(text ? text : L"", SysStringLen(text)); }

// The row's "HV:id" (a child or an attribute), 0 when it has none.
LONG RowId(const PropVal& row) {
  size_t at = 0;
  // The child wins when both forms are present. If it does not convert, the result is 0 and the
  // attribute is not tried.
  if (row.FindChild(kId, &at)) return LongOf((*row.children)[at]);
  if (row.FindProperty(kId, &at)) return LongOf((*row.properties)[at]);
  return 0;
}

void CheckReply(const RequestContext& context, const std::shared_ptr<PropVal>& body) {
  // A tree that is still the request body is not a reply and must not be checked as one.
  if (context.tree && context.tree != body) CheckMultiStatusReply(*context.tree);
}

}  // namespace

// Hands back two views of one object: dispatch holds the reference that keeps it alive, and the
// raw pointer is only for filling in fields while dispatch exists.
CComObject<CHVAuditReason>* CHVAuditReason::New(CComPtr<IDispatch>& dispatch) {
  TraceA("CHVAuditReason::CreateForDispatch");
  CComObject<CHVAuditReason>* object = nullptr;
  ThrowIfFailed(CComObject<CHVAuditReason>::CreateInstance(&object));
  dispatch = object->GetSelfDispatch();
  return object;
}

CComPtr<IDispatch> CHVAuditReason::CreateForDispatch(IHVObjectImpl& source, LONG id) {
  CComPtr<IDispatch> dispatch;
  CComObject<CHVAuditReason>* object = New(dispatch);
  object->InheritConnection(source);
  object->id_ = id;
  // Reads at once, so an id whose read fails makes the creation fail and the caller gets no
  // object.
  HRESULT hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

void CHVAuditReason::FillFromRow(IHVObjectImpl& source, const PropVal& row) {
  id_ = RowId(row);
  // RowId gives 0 for an id that is missing or does not convert. Letting it through would make
  // GetObjectUrl fall back to the owner, which does not single out this reason.
  if (id_ == 0) throw kHrBadResponse;
  InheritConnection(source);
  HRESULT hr = Read(row);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
}

CComPtr<IDispatch> CHVAuditReason::CreateForDispatch(IHVObjectImpl& source, const PropVal& row, LONG trusteeId) {
  CComPtr<IDispatch> dispatch;
  CComObject<CHVAuditReason>* object = New(dispatch);
  // The owner is set before the row is read, so an owner value found in the row can still replace
  // it.
  object->trusteeId_ = trusteeId;
  object->FillFromRow(source, row);
  return dispatch;
}

CComPtr<IDispatch> CHVAuditReason::CreateForDispatch(IHVObjectImpl& source, const PropVal& row,
                                                     const std::wstring& sid) {
  CComPtr<IDispatch> dispatch;
  CComObject<CHVAuditReason>* object = New(dispatch);
  object->sid_ = sid.c_str();
  object->FillFromRow(source, row);
  return dispatch;
}

CHVAuditReason* CHVAuditReason::FromDispatch(IDispatch* object) {
  CComQIPtr<IHVAuditReason> reason(object);
  // The result is borrowed: the smart pointer releases its reference on return, so the caller must
  // hold the object.
  return reason ? static_cast<CHVAuditReason*>(reason.p) : nullptr;
}

CComPtr<IDispatch> CHVAuditReason::GetSelfDispatch() { return SelfDispatch(static_cast<IHVAuditReason*>(this)); }

HttpUrlHvso CHVAuditReason::GetObjectUrl() {
  HttpUrlHvso url(L"/+HV/auditreason");
  // The most exact key wins. Id 12 with trustee 5 gives id=12, id 0 with trustee 5 gives
  // trusteeid=5, and the SID is used only when both are unset.
  if (id_ >= 1) {
    url.AddQueryParam(L"id", std::to_wstring(id_));
  } else if (trusteeId_ != 0) {
    url.AddQueryParam(L"trusteeid", std::to_wstring(trusteeId_));
  } else {
    // An owner without a key would be "sid=": refused before it is sent.
    if (sid_.Length() == 0) throw kHrNotIdentified;
    url.AddQueryParam(L"sid", TextOf(sid_));
  }
  return url;
}

void CHVAuditReason::GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) {
  TraceA("CHVAuditReason::GetPropertiesFromServer");
  GetSession(false)->SendRequest(L"GET", GetObjectUrl(), headers, context, 0);
  // This request has no body, so a tree found here can only be the reply and needs no comparison
  // with what was sent.
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

bool CHVAuditReason::ReadProperty(const PropVal& r) {
  switch (r.id) {
    case kId: id_ = LongOf(r); return true;
    // A value that is not a string clears the text instead of keeping the old one; the SID below
    // is treated the same way.
    case kReasonText: text_ = r.value.vt == VT_BSTR ? r.value.bstrVal : nullptr; return true;
    case kAeType: eventType_ = LongOf(r); return true;
    case kSid: sid_ = r.value.vt == VT_BSTR ? r.value.bstrVal : nullptr; return true;
    case kDisabled: disabled_ = LongOf(r) != 0 ? VARIANT_TRUE : VARIANT_FALSE; return true;
    case kTrusteeId: trusteeId_ = LongOf(r); return true;
    // The reason element itself coming from the server shows that the reason exists there, so
    // later updates must not be sent as a create.
    case kReason: new_ = false; return true;
    default: return false;
  }
}

// Accepts only the id from the reply to an update. The reason element is recognised but changes
// nothing, and other properties are reported as not handled.
bool CHVAuditReason::ReadUpdatedProperty(const PropVal& r) {
  if (r.id == kId) {
    id_ = LongOf(r);
    return true;
  }
  return r.id == kReason;
}

void CHVAuditReason::SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                                            std::shared_ptr<PropVal>&) {
  TraceA("CHVAuditReason::SendPropertiesToServer");
  const bool noFirst = !first || first->empty(), noSecond = !second || second->empty();
  // A new reason is sent even without pending properties, because its owner and event type are
  // already enough to create it.
  if (!new_ && noFirst && noSecond) return;
  auto body = std::make_shared<PropVal>(kReason, kKindElement);
  // The first list travels as attributes and the second as child elements. Both are copied, so
  // adding the event type below does not change the caller's lists.
  if (!noFirst) body->properties = std::make_shared<PropVal::List>(*first);
  if (!noSecond) body->children = std::make_shared<PropVal::List>(*second);
  // The event type is sent only on creation; later updates carry just the pending properties.
  if (new_) {
    PropVal type(kAeType, kKindI4);
    type.value.vt = VT_I4;
    type.value.lVal = eventType_;
    body->AddChild(std::move(type));
  }
  // Built before anything is sent, so a reason with neither id nor owner is refused here.
  const HttpUrlHvso url = GetObjectUrl();
  RequestContext context;
  context.tree = body;
  GetSession(false)->SendRequest(L"PUT", url, headers, context, 0);
  // Throws on a refusal while new_ is still set, so the next attempt goes out as a create again.
  CheckReply(context, body);
  if (new_) {
    if (context.tree && context.tree != body) {
      size_t at = 0;
      // The new id may be the root of the reply, a child of it or an attribute, and is looked for
      // in that order.
      if (context.tree->id == kId) id_ = LongOf(*context.tree);
      else if (context.tree->FindChild(kId, &at)) id_ = LongOf((*context.tree->children)[at]);
      else if (context.tree->FindProperty(kId, &at)) id_ = LongOf((*context.tree->properties)[at]);
    }
    new_ = false;
  }
}

HRESULT CHVAuditReason::get_ID(LONG* pVal) {
  TraceA("CHVAuditReason::get_ID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return GuardComMethod(IID_IHVAuditReason, [&]() -> HRESULT {
    // The output was set to 0 before this check, so a caller that ignores the error does not read
    // an undefined id.
    if (!IsConnected()) throw kHrNotIdentified;
    *pVal = id_;
    return S_OK;
  });
}

HRESULT CHVAuditReason::get_ReasonText(BSTR* pVal) {
  TraceA("CHVAuditReason::get_ReasonText");
  return GetBstrProperty(text_.m_str, pVal, kReasonText);
}

HRESULT CHVAuditReason::put_ReasonText(BSTR newVal) {
  TraceA("CHVAuditReason::put_ReasonText");
  return SetBstrProperty(&text_.m_str, newVal, kReasonText, false);
}

HRESULT CHVAuditReason::get_EventType(Audit_Event* pVal) {
  TraceA("CHVAuditReason::get_EventType");
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<Audit_Event>(0);
  // The helper fills a plain LONG, and the caller's enum is written only on success; on failure it
  // stays 0.
  LONG type = 0;
  HRESULT hr = GetLongProperty(&type, kAeType, eventType_);
  if (SUCCEEDED(hr)) *pVal = static_cast<Audit_Event>(type);
  return hr;
}

HRESULT CHVAuditReason::get_Trustee(IDispatch** pVal) {
  TraceA("CHVAuditReason::get_Trustee");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVAuditReason, [&]() -> HRESULT {
    CComPtr<IHVDatabase> repository = GetDatabase();
    if (!repository) throw kHrNoConnectionSet;
    // The numeric id is the direct key, so it is tried before the SID. A repository SID is looked
    // up as a trustee, and any other SID is taken as a domain account.
    if (trusteeId_ != 0) return repository->GetTrusteeByID(trusteeId_, pVal);
    if (IsRepositorySidString(sid_)) return repository->GetTrusteeBySID(sid_, pVal);
    // LookupDomainAccount is given an account name, so the SID is translated first. A missing SID
    // is passed on as an empty string.
    CComBSTR account(SidStringToAccountName(sid_ ? sid_.m_str : L"").c_str());
    return repository->LookupDomainAccount(account, pVal);
  });
}

HRESULT CHVAuditReason::Create(Audit_Event EventType, IDispatch* Trustee) {
  TraceA("CHVAuditReason::Create");
  return GuardComMethod(IID_IHVAuditReason, [&]() -> HRESULT {
    // An object that already stands for a reason cannot be reused to create another.
    if (IsConnected()) throw kHrReasonExists;
    LONG trusteeId = 0;
    std::wstring sid;
    CComQIPtr<IHVTrustee> trustee(Trustee);
    CComQIPtr<IHVDomainAccount> account(Trustee);
    // An object that offers both interfaces is treated as a trustee, and one with neither is
    // refused as an invalid argument.
    if (trustee) {
      // The new reason takes its connection from its owner, and this must happen before Update
      // sends anything.
      ThrowIfFailed(put_Connection(Trustee));
      HRESULT hr = trustee->get_ID(&trusteeId);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      // A trustee the server has not numbered yet owns no reasons.
      if (trusteeId == 0) throw kHrNotIdentified;
    } else if (account) {
      ThrowIfFailed(put_Connection(Trustee));
      CComBSTR name;
      HRESULT hr = account->get_Name(&name);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      const std::wstring text = TextOf(name);
      // The account's name may itself be a SID string. If it resolves to an account it is kept as
      // the SID; otherwise it is taken as a name and converted to one.
      sid = !SidStringToAccountName(text.c_str()).empty() ? text : AccountNameToSidString(text.c_str());
      // An account whose SID is not known cannot be addressed.
      if (sid.empty()) throw kHrNotIdentified;
      // Brings the SID to one spelling before it is stored and sent: "s-1-5-18" becomes
      // "S-1-5-18".
      CharUpperBuffW(sid.data(), static_cast<DWORD>(sid.size()));
    } else {
      throw static_cast<HRESULT>(E_INVALIDARG);
    }
    // Set only once the owner is known, so a failed lookup above does not leave the object marked
    // as new.
    new_ = true;
    trusteeId_ = trusteeId;
    sid_ = sid.c_str();
    eventType_ = static_cast<LONG>(EventType);
    PropVal overwrite(kOverwrite, kKindBool);
    overwrite.SetBool(VARIANT_FALSE);
    // Must be queued before Update, whose request is to carry it. The false value says that the
    // PUT is not meant to replace a reason.
    AddPendingHeader(overwrite);
    HRESULT hr = Update();
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return S_OK;
  });
}

HRESULT CHVAuditReason::Delete() {
  TraceA("CHVAuditReason::Delete");
  return GuardComMethod(IID_IHVAuditReason, [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNotIdentified;
    RequestContext context;
    PropVal::List headers;
    GetSession(false)->SendRequest(L"DELETE", GetObjectUrl(), headers, context, 0);
    if (context.tree) CheckMultiStatusReply(*context.tree);
    // Cleared only after the reply was checked, so a refused delete keeps the id and can be tried
    // again.
    id_ = 0;
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVAuditReason, CHVAuditReason)

// ---- the collection ----

CComPtr<IDispatch> CHVAuditReasonCollection::ForTrustee(IHVObjectImpl& source, LONG trusteeId, Audit_Event type) {
  TraceA("CHVAuditReasonCollection::Init");
  CHVAuditReasonCollection* list = CreateCollectionObject<CHVAuditReasonCollection>();
  CComPtr<IDispatch> dispatch = list->GetSelfDispatch();
  list->InheritConnection(source);
  // A trustee the server has not numbered has no reasons to ask for.
  if (trusteeId == 0) throw kHrNotIdentified;
  // Kept for instantiateChild, which gives each reason built from this list its owner.
  list->trusteeId_ = trusteeId;
  HttpUrlHvso url(L"/+HV/auditreason");
  url.AddQueryParam(L"trusteeid", std::to_wstring(trusteeId));
  // The server does the filtering by event type here, whereas ForSession has to do it itself.
  url.AddQueryParam(L"auditevent", std::to_wstring(static_cast<LONG>(type)));
  list->ReadOwnerList(url);
  return dispatch;
}

CComPtr<IDispatch> CHVAuditReasonCollection::ForAccount(IHVObjectImpl& source, const std::wstring& sid,
                                                        Audit_Event type) {
  TraceA("CHVAuditReasonCollection::Init");
  CHVAuditReasonCollection* list = CreateCollectionObject<CHVAuditReasonCollection>();
  CComPtr<IDispatch> dispatch = list->GetSelfDispatch();
  list->InheritConnection(source);
  // "sid=" would name no account (or, on a lenient server, every one).
  if (sid.empty()) throw kHrNotIdentified;
  list->sid_ = sid;
  HttpUrlHvso url(L"/+HV/auditreason");
  url.AddQueryParam(L"sid", sid);
  url.AddQueryParam(L"auditevent", std::to_wstring(static_cast<LONG>(type)));
  list->ReadOwnerList(url);
  return dispatch;
}

void CHVAuditReasonCollection::ReadOwnerList(const HttpUrlHvso& url) {
  PropVal::List headers;
  RequestContext context;
  GetSession(false)->SendRequest(L"GET", url, headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  // A failed status was already thrown above, so this catches a reply that is absent or of another
  // kind. A list element without children is accepted below as an empty list.
  if (!context.tree || context.tree->id != kCol) throw kHrBadResponse;
  SetRows(std::make_shared<Rows>(context.tree->children ? *context.tree->children : Rows()));
}

CComPtr<IDispatch> CHVAuditReasonCollection::ForSession(IHVObjectImpl& connection, Audit_Event type) {
  TraceA("CHVAuditReasonCollection::Init");
  CHVAuditReasonCollection* list = CreateCollectionObject<CHVAuditReasonCollection>();
  CComPtr<IDispatch> dispatch = list->GetSelfDispatch();
  list->InheritConnection(connection);
  // Only a connection object can tell the SID of its user. For another source the SID stays empty,
  // and the reasons are still addressed by the ids in their rows.
  CComQIPtr<IHVConnection> owner(connection.GetSelfDispatch());
  if (owner) {
    CComBSTR sid;
    HRESULT hr = owner->get_SID(&sid);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    list->sid_ = TextOf(sid);
  }
  HttpUrlHvso url(L"/+HV/sess/cur");
  url.AddQueryParam(L"fields", L"auditreasons");
  PropVal::List headers;
  RequestContext context;
  list->GetSession(false)->SendRequest(L"GET", url, headers, context, 0);
  if (!context.tree) throw kHrBadResponse;
  CheckMultiStatusReply(*context.tree);
  size_t at = 0;
  // A session record without the reasons element is a bad reply, while an element with no children
  // gives an empty list.
  if (!context.tree->FindChild(kReasons, &at)) throw kHrBadResponse;
  auto rows = std::make_shared<Rows>();
  const PropVal& reasons = (*context.tree->children)[at];
  if (reasons.children) {
    for (const PropVal& row : *reasons.children) {
      size_t type_at = 0;
      // The request names no event type, so rows are filtered here. For type 4, rows of types 4, 7
      // and 4 leave two, and a row without a type is dropped.
      if (row.FindChild(kAeType, &type_at) && LongOf((*row.children)[type_at]) == static_cast<LONG>(type))
        rows->push_back(row);
    }
  }
  list->SetRows(std::move(rows));
  return dispatch;
}

CComPtr<IDispatch> CHVAuditReasonCollection::instantiateChild(const PropVal& row, LONG) {
  TraceA("CHVAuditReasonCollection::instantiateChild");
  // ForTrustee refuses id 0, so a nonzero id marks a list made for a trustee. Other lists pass on
  // their SID.
  if (trusteeId_ != 0) return CHVAuditReason::CreateForDispatch(*this, row, trusteeId_);
  return CHVAuditReason::CreateForDispatch(*this, row, sid_);
}

namespace {

// Runs at load time to register the makers, through which a reason by id and the session's reasons
// can be had without naming these classes. The constant itself carries no information.
const bool registered = [] {
  AuditMakers().reasonById = [](IHVObjectImpl& source, LONG id) { return CHVAuditReason::CreateForDispatch(source, id); };
  AuditMakers().sessionReasons = [](IHVObjectImpl& connection, Audit_Event type) {
    return CHVAuditReasonCollection::ForSession(connection, type);
  };
  return true;
}();

}  // namespace

}  // namespace repoclient
