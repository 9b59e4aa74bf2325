/*
 * Holds the watermark texts of a trustee, an account or the current session. The three factories
 * set the owner first and then read the list, because the request address depends on it.
 * AddWatermark and RemoveWatermark change texts_ at once and note the difference in additions_ and
 * removals_, which SendPropertiesToServer later turns into one request per text. A session's list
 * has no owner key, so its changes are not sent.
 */
#include "trustees/watermarks.h"

#include <algorithm>

#include "wire/com_errors.h"
#include "protocol/enum_var.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"
#include "security/sid_strings.h"

namespace repoclient {

namespace {

constexpr ULONG kWatermarks = 100484, kWatermark = 210095, kText = 100034, kTextArray = 100202;

// dispatch holds the object's only reference at this point: the raw pointer returned is valid just
// as long as something keeps that reference.
CComObject<CHVGroupWatermarks>* NewList(CComPtr<IDispatch>& dispatch) {
  CComObject<CHVGroupWatermarks>* list = nullptr;
  ThrowIfFailed(CComObject<CHVGroupWatermarks>::CreateInstance(&list));
  dispatch = list->GetSelfDispatch();
  return list;
}

void ReadNow(IHVObjectImpl& list) {
  HRESULT hr = list.Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
}

}  // namespace

CComPtr<IDispatch> CHVGroupWatermarks::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVGroupWatermarks*>(this));
}

CComPtr<IDispatch> CHVGroupWatermarks::ForTrustee(IHVTrusteeImpl& trustee) {
  TraceA("CHVGroupWatermarks::CreateForDispatch");
  CComPtr<IDispatch> dispatch;
  CComObject<CHVGroupWatermarks>* list = NewList(dispatch);
  list->InheritConnection(trustee);
  CComQIPtr<IHVTrustee> owner(trustee.GetSelfDispatch());
  if (!owner) throw static_cast<HRESULT>(E_INVALIDARG);
  // Must come before ReadNow: with no owner set, GetPropertiesFromServer returns without a
  // request.
  list->trustee_ = owner;
  ReadNow(*list);
  return dispatch;
}

CComPtr<IDispatch> CHVGroupWatermarks::ForAccount(IHVObjectImpl& creator, IDispatch* account) {
  TraceA("CHVGroupWatermarks::CreateForDispatch");
  CComPtr<IDispatch> dispatch;
  CComObject<CHVGroupWatermarks>* list = NewList(dispatch);
  list->InheritConnection(creator);
  list->account_ = account;
  ReadNow(*list);
  return dispatch;
}

CComPtr<IDispatch> CHVGroupWatermarks::ForSession(IHVObjectImpl& connection) {
  TraceA("CHVGroupWatermarks::Init");
  CComPtr<IDispatch> dispatch;
  CComObject<CHVGroupWatermarks>* list = NewList(dispatch);
  list->InheritConnection(connection);
  list->session_ = true;
  HttpUrlHvso url(L"/+HV/sess/cur");
  url.AddQueryParam(L"fields", L"watermarks");
  RequestContext context;
  list->GetSession(false)->Send(L"GET", url, context);
  if (!context.tree) throw kHrBadResponse;
  CheckMultiStatusReply(*context.tree);
  size_t at = 0;
  // An empty list is fine, but a reply that lacks the element altogether is an error.
  if (!context.tree->FindChild(kWatermarks, &at)) throw kHrBadResponse;
  list->ReadTexts((*context.tree->children)[at]);
  return dispatch;
}

// Gives the query parameter that names the owner, for instance trusteeid with 42, or sid with the
// account's SID. Without a trustee, account_ must be set; both callers make sure of this first.
std::pair<std::wstring, std::wstring> CHVGroupWatermarks::OwnerKey() {
  if (trustee_) {
    LONG id = 0;
    HRESULT hr = trustee_->get_ID(&id);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // A trustee the server has not numbered yet has no list to address.
    if (id <= 0) throw kHrNotIdentified;
    return {L"trusteeid", std::to_wstring(id)};
  }
  // account_ is known only as an IDispatch, so its Name is read by late binding: first the
  // member's DISPID, then a property get.
  CComVariant name;
  DISPPARAMS none{};
  DISPID dispid = 0;
  OLECHAR member[] = L"Name";
  LPOLESTR names[] = {member};
  HRESULT hr = account_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid);
  if (SUCCEEDED(hr))
    hr = account_->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &name, nullptr, nullptr);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  if (name.vt != VT_BSTR) throw kHrNotIdentified;
  const std::wstring text = BstrText(name.bstrVal);
  // If the text resolves to an account name, it already is a SID and is used as it stands.
  // Otherwise it is taken for an account name and translated.
  std::wstring sid = !SidStringToAccountName(text.c_str()).empty() ? text : AccountNameToSidString(text.c_str());
  // An account whose SID is not known has no list to address: "sid="
  // would name none (or, on a lenient server, the wrong one).
  if (sid.empty()) throw kHrNotIdentified;
  return {L"sid", CaseFolded(sid, true)};
}

void CHVGroupWatermarks::GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) {
  if (!trustee_ && !account_ && !session_) return;
  HttpUrlHvso url(session_ ? L"/+HV/sess/cur" : L"/+HV/watermark");
  if (session_) {
    url.AddQueryParam(L"fields", L"watermarks");
  } else {
    auto [name, value] = OwnerKey();
    url.AddQueryParam(name, value);
  }
  GetSession(false)->Send(L"GET", url, context);
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

void CHVGroupWatermarks::ReadTexts(const PropVal& list) {
  if (!list.children) return;
  for (const PropVal& mark : *list.children) {
    size_t at = 0;
    // The text may come as a property or as a child; a mark with neither, or a row of another
    // kind, makes the reply bad.
    if (mark.id != kWatermark || (!mark.FindProperty(kText, &at) && !mark.FindChild(kText, &at))) throw kHrBadResponse;
    texts_.push_back(RowText(mark, kText));
  }
}

bool CHVGroupWatermarks::ReadProperty(const PropVal& record) {
  if (record.id == kWatermarks || record.id == trustee_ids::kCol) {
    ReadTexts(record);
    return true;
  }
  if (record.id == kTextArray) {
    if (record.value.vt != (VT_ARRAY | VT_BSTR) || record.value.parray == nullptr)
      throw static_cast<HRESULT>(E_INVALIDARG);
    // With these defaults the loop runs zero times if the bounds cannot be read. Bounds are
    // inclusive and need not start at 0: 1 to 3 reads three texts.
    LONG low = 0, high = -1;
    SafeArrayGetLBound(record.value.parray, 1, &low);
    SafeArrayGetUBound(record.value.parray, 1, &high);
    texts_.clear();
    for (LONG i = low; i <= high; ++i) {
      BSTR text = nullptr;
      ThrowIfFailed(SafeArrayGetElement(record.value.parray, &i, &text));
      texts_.push_back(BstrText(text));
      // SafeArrayGetElement hands out a copy of the string, which has to be freed here.
      SysFreeString(text);
    }
    return true;
  }
  return false;
}

void CHVGroupWatermarks::SendPropertiesToServer(const ListPtr&, const ListPtr&, PropVal::List&,
                                                std::shared_ptr<PropVal>&) {
  if (additions_.empty() && removals_.empty()) return;
  if (!trustee_ && !account_) return;
  auto [keyName, keyValue] = OwnerKey();
  CComPtr<IHVSession> session = GetSession(false);
  for (auto* set : {&additions_, &removals_}) {
    for (const std::wstring& text : *set) {
      HttpUrlHvso url(set == &additions_ ? L"/+HV/addwatermark" : L"/+HV/delwatermark");
      url.AddQueryParam(L"watermark", text);
      url.AddQueryParam(keyName, keyValue);
      RequestContext context;
      session->Send(L"POST", url, context);
      if (context.tree) CheckMultiStatusReply(*context.tree);
    }
    // A set is emptied only after each of its texts has been sent. If the second of three fails,
    // all three stay pending and go out again with the next update.
    set->clear();
  }
}

HRESULT CHVGroupWatermarks::get__NewEnum(IUnknown** pVal) {
  TraceA("CHVGroupWatermarks::get__NewEnum");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return HVEnumVar::NewEnum(GetSelfDispatch(), static_cast<LONG>(texts_.size()), pVal);
}

HRESULT CHVGroupWatermarks::get_Count(LONG* pVal) {
  TraceA("CHVGroupWatermarks::get_Count");
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<LONG>(texts_.size());
  return S_OK;
}

HRESULT CHVGroupWatermarks::get_Item(LONG Index, BSTR* pVal) {
  TraceA("CHVGroupWatermarks::get_Item");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVGroupWatermarks, [&]() -> HRESULT {
    // Index counts from 1. The unsigned subtraction turns 0 and negative values into very large
    // ones, so the single test below covers both ends.
    const size_t i = static_cast<ULONG>(Index) - 1u;
    if (i >= texts_.size()) throw kHrIndexOutOfRange;
    *pVal = SysAllocStringLen(texts_[i].data(), static_cast<UINT>(texts_[i].size()));
    return *pVal ? S_OK : E_OUTOFMEMORY;
  });
}

HRESULT CHVGroupWatermarks::AddWatermark(BSTR Text) {
  TraceA("CHVGroupWatermarks::AddWatermark");
  return GuardComMethod(IID_IHVGroupWatermarks, [&]() -> HRESULT {
    const std::wstring text = BstrText(Text);
    // The comparison is exact, so texts that differ only in case count as two watermarks.
    if (std::find(texts_.begin(), texts_.end(), text) != texts_.end()) throw kHrAlreadyInCollection;
    texts_.push_back(text);
    additions_.insert(text);
    // The latest call wins: a text removed and then added again before an update is sent as an
    // addition only, so no text is in both sets.
    removals_.erase(text);
    return S_OK;
  });
}

HRESULT CHVGroupWatermarks::RemoveWatermark(BSTR Text) {
  TraceA("CHVGroupWatermarks::RemoveWatermark");
  return GuardComMethod(IID_IHVGroupWatermarks, [&]() -> HRESULT {
    const std::wstring text = BstrText(Text);
    auto it = std::find(texts_.begin(), texts_.end(), text);
    if (it == texts_.end()) throw kHrNotInCollection;
    texts_.erase(it);
    removals_.insert(text);
    // In the same way, a text added and then removed before an update still goes out as a removal.
    additions_.erase(text);
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVGroupWatermarks, CHVGroupWatermarks)

}  // namespace repoclient
