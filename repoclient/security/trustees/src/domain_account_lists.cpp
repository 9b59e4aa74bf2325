/*
 * Presents the Windows domain accounts that the server denies, grants, secures or links to a user
 * or group as COM collections. The text lists share one template: a read turns the server's rows
 * into display texts in accounts_, AddAccount and RemoveAccount edit that vector at once and note
 * the difference in additions_ and removals_, and an update posts those two sets. The linked list
 * keeps that machinery but replaces the reading and the sending, because its requests refer to an
 * owning trustee. The secured list stands apart: its factory fills it completely, and it holds
 * account objects instead of texts.
 */
#include "trustees/domain_account_lists.h"

#include "wire/com_errors.h"
#include "protocol/enum_var.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"
#include "security/sid_strings.h"

namespace repoclient {

using namespace trustee_ids;

namespace {

// The text a list shows for the server's `value`.
std::wstring ShownText(const std::wstring& value) {
  // The value is tried as a SID first and shown as an account name. Failing that it is taken for
  // an account name and shown as its SID, and if neither conversion yields text it is shown
  // unchanged, so an unresolvable account still has an entry.
  std::wstring name = SidStringToAccountName(value.c_str());
  if (!name.empty()) return name;
  std::wstring sid = AccountNameToSidString(value.c_str());
  return sid.empty() ? value : sid;
}

// A reply without a tree is passed on as null, and callers that need one test for it. The tree
// also stays in the context, so a caller may drop the return value.
std::shared_ptr<PropVal> GetTree(IHVObjectImpl& list, const HttpUrlHvso& url, RequestContext& context) {
  list.GetSession(false)->Send(L"GET", url, context);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  return context.tree;
}

}  // namespace

template <class Interface, class Kind>
CComPtr<IDispatch> DomainAccountTextList<Interface, Kind>::GetSelfDispatch() {
  return SelfDispatch(static_cast<Interface*>(this));
}

template <class Interface, class Kind>
void DomainAccountTextList<Interface, Kind>::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  HttpUrlHvso url(L"/+HV/winacct");
  url.AddQueryParam(L"type", Kind::kType);
  std::shared_ptr<PropVal> tree = GetTree(*this, url, context);
  // Only kinds with kRootChecked insist on a collection root at this point; for the others a
  // missing tree or a different root is let through.
  if (Kind::kRootChecked && (!tree || tree->id != kCol)) throw kHrBadResponse;
}

template <class Interface, class Kind>
bool DomainAccountTextList<Interface, Kind>::ReadProperty(const PropVal& record) {
  // True means the record was dealt with. A lone account record is claimed but not stored, since
  // accounts are taken only from the rows of a collection record.
  if (record.id == CHVDomainAccount::kWinAcct) return true;
  if (record.id != kCol) return false;
  // A new read replaces the previous texts instead of adding to them, and a collection without
  // children leaves the list empty.
  accounts_.clear();
  if (record.children)
    for (const PropVal& row : *record.children) {
      // The SID may arrive as a property or as a child, so both places are tried; the position in
      // at is not used afterwards. A row of another kind, or one without a SID, fails the read
      // instead of being skipped.
      size_t at = 0;
      if (row.id != CHVDomainAccount::kWinAcct || (!row.FindProperty(kSid, &at) && !row.FindChild(kSid, &at)))
        throw kHrBadResponse;
      accounts_.push_back(ShownText(RowText(row, kSid)));
    }
  return true;
}

// Sends at most one request per set, with the op that Kind names for it. A set is emptied only
// after its request has passed: if the additions succeed and the removals are refused, additions_
// is empty, removals_ is still pending, and the next update repeats only the removals.
template <class Interface, class Kind>
void DomainAccountTextList<Interface, Kind>::SendPropertiesToServer(const ListPtr&, const ListPtr&, PropVal::List&,
                                                                    std::shared_ptr<PropVal>&) {
  CComPtr<IHVSession> session = GetSession(false);
  for (NameSet* set : {&additions_, &removals_}) {
    if (set->empty()) continue;
    HttpUrlHvso url(L"/+HV/winauth");
    url.AddQueryParam(L"op", set == &additions_ ? Kind::kAdd : Kind::kRemove);
    RequestContext context;
    context.tree = BuildWinAccountList(std::vector<std::wstring>(set->begin(), set->end()));
    // The same context field carries the request body out and the reply back. Keeping the body's
    // pointer lets the check below tell a reply from the request still lying there.
    std::shared_ptr<PropVal> body = context.tree;
    session->Send(L"POST", url, context);
    // Each request's statuses are checked before the next is sent: a
    // refused grant is reported even when the revocation after it passes.
    if (context.tree && context.tree != body) CheckMultiStatusReply(*context.tree);
    set->clear();
  }
}

// CComObject needs the concrete class, so Final is the denied collection for DeniedList and the
// granted one otherwise. Linked lists are made by ForTrustee instead, as they need an owner.
template <class Interface, class Kind>
CComPtr<IDispatch> DomainAccountTextList<Interface, Kind>::CreateForDispatch(IHVObjectImpl& repository) {
  using Final = std::conditional_t<std::is_same_v<Kind, DeniedList>, CHVDeniedDomainAccountCollection,
                                   CHVGrantedDomainAccountCollection>;
  CComObject<Final>* list = nullptr;
  ThrowIfFailed(CComObject<Final>::CreateInstance(&list));
  // ATL's CreateInstance returns an object with a reference count of zero. Taking the dispatch
  // pointer at once gives it an owner, so a throw further down releases the list instead of
  // leaking it.
  CComPtr<IDispatch> dispatch = list->GetSelfDispatch();
  list->InheritConnection(repository);
  HRESULT hr = list->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

template <class Interface, class Kind>
HRESULT DomainAccountTextList<Interface, Kind>::get__NewEnum(IUnknown** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return HVEnumVar::NewEnum(GetSelfDispatch(), static_cast<LONG>(accounts_.size()), pVal);
}

template <class Interface, class Kind>
HRESULT DomainAccountTextList<Interface, Kind>::get_Count(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<LONG>(accounts_.size());
  return S_OK;
}

template <class Interface, class Kind>
HRESULT DomainAccountTextList<Interface, Kind>::get_Item(LONG Index, BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    // Index counts from one. Subtracting in unsigned arithmetic lets a single comparison reject
    // both ends: 1 becomes 0, while 0 becomes 4294967295 and -1 becomes 4294967294, both beyond
    // the list.
    const size_t i = static_cast<ULONG>(Index) - 1u;
    if (i >= accounts_.size()) throw kHrIndexOutOfRange;
    *pVal = SysAllocStringLen(accounts_[i].data(), static_cast<UINT>(accounts_[i].size()));
    return *pVal ? S_OK : E_OUTOFMEMORY;
  });
}

template <class Interface, class Kind>
HRESULT DomainAccountTextList<Interface, Kind>::AddAccount(BSTR Account) {
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    const std::wstring text = BstrText(Account);
    // FindDomainAccount reports a miss as the size of the list, so any other result means the
    // account is already there.
    if (FindDomainAccount(text, accounts_) != accounts_.size()) throw kHrAlreadyInCollection;
    accounts_.push_back(text);
    // Adding back an account whose removal is still pending only cancels that removal, because the
    // server has not yet been told of it. Removing and then adding the same text therefore leaves
    // both sets empty and sends nothing.
    if (removals_.erase(text) == 0) additions_.insert(text);
    return S_OK;
  });
}

template <class Interface, class Kind>
HRESULT DomainAccountTextList<Interface, Kind>::RemoveAccount(BSTR Account) {
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    const std::wstring text = BstrText(Account);
    const size_t found = FindDomainAccount(text, accounts_);
    if (found == accounts_.size()) throw kHrNotInCollection;
    accounts_.erase(accounts_.begin() + static_cast<std::ptrdiff_t>(found));
    // The mirror of AddAccount: an account added since the last update is merely forgotten, so the
    // server is not asked to revoke what it was never given.
    if (additions_.erase(text) == 0) removals_.insert(text);
    return S_OK;
  });
}

// The member bodies are defined in this source file, so each kind must be instantiated here; a new
// kind without its own line would fail to link elsewhere.
template class DomainAccountTextList<IHVDeniedDomainAccountCollection, DeniedList>;
template class DomainAccountTextList<IHVGrantedDomainAccountCollection, GrantedList>;
template class DomainAccountTextList<IHVLinkedDomainAccountCollection, LinkedList>;

// ---- the accounts linked to a trustee ----

CComPtr<IDispatch> CHVLinkedDomainAccountCollection::ForTrustee(IHVTrusteeImpl& trustee, const PropVal& linked) {
  CComObject<CHVLinkedDomainAccountCollection>* list = nullptr;
  ThrowIfFailed(CComObject<CHVLinkedDomainAccountCollection>::CreateInstance(&list));
  CComPtr<IDispatch> dispatch = list->GetSelfDispatch();
  list->InheritConnection(trustee);
  // The owner is kept because its ID is asked for when the list is read and its name when changes
  // are sent.
  list->owner_ = CComQIPtr<IHVTrustee>(trustee.GetSelfDispatch());
  if (!list->owner_) throw static_cast<HRESULT>(E_INVALIDARG);
  list->ownerIsUser_ = trustee.IsUserClass() != VARIANT_FALSE;
  // Linked accounts the caller already has are read straight from the record; with any other
  // record the list is read from the server.
  HRESULT hr = linked.id == kLinkedAccts ? list->Read(linked) : list->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

void CHVLinkedDomainAccountCollection::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  LONG id = 0;
  HRESULT hr = owner_->get_ID(&id);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  HttpUrlHvso url(L"/+HV/trustee");
  url.AddQueryParam(L"id", std::to_wstring(id));
  url.AddQueryParam(L"fields", L"linkedaccts");
  GetTree(*this, url, context);
}

bool CHVLinkedDomainAccountCollection::ReadProperty(const PropVal& record) {
  // The enclosing trustee and its name are claimed without being stored; only the linked accounts
  // matter to this list.
  if (record.id == kTrustee || record.id == kName) return true;
  if (record.id != kLinkedAccts) return false;
  if (record.children)
    for (const PropVal& row : *record.children) {
      size_t at = 0;
      // Rows here are identified by a name instead of a SID, and are appended to what accounts_
      // already holds.
      if (!row.FindProperty(kName, &at) && !row.FindChild(kName, &at)) throw kHrBadResponse;
      accounts_.push_back(ShownText(RowText(row, kName)));
    }
  return true;
}

void CHVLinkedDomainAccountCollection::SendPropertiesToServer(const ListPtr&, const ListPtr&, PropVal::List&,
                                                              std::shared_ptr<PropVal>&) {
  // A list without an owner has nothing to link to, so it sends nothing and keeps its pending
  // sets.
  if (!owner_) return;
  CComBSTR name;
  HRESULT hr = owner_->get_Name(&name);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  CComPtr<IHVSession> session = GetSession(false);
  for (NameSet* set : {&additions_, &removals_}) {
    if (set->empty()) continue;
    // Linking and unlinking are separate resources here, not an op parameter, and the owner's kind
    // decides whether its name goes out as user or group.
    HttpUrlHvso url(set == &additions_ ? L"/+HV/linkacct" : L"/+HV/unlinkacct");
    url.AddQueryParam(ownerIsUser_ ? L"user" : L"group", BstrText(name));
    RequestContext context;
    context.tree = BuildWinAccountList(std::vector<std::wstring>(set->begin(), set->end()));
    std::shared_ptr<PropVal> body = context.tree;
    session->Send(L"POST", url, context);
    if (context.tree && context.tree != body) CheckMultiStatusReply(*context.tree);
    set->clear();
  }
}

// ---- the secured accounts ----

CComPtr<IDispatch> CHVSecuredDomainAccountCollection::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVSecuredDomainAccountCollection*>(this));
}

// Fetches and builds the whole list before returning it, so a bad reply fails the creation and no
// half-filled list reaches the caller.
CComPtr<IDispatch> CHVSecuredDomainAccountCollection::CreateForDispatch(IHVObjectImpl& repository) {
  CComObject<CHVSecuredDomainAccountCollection>* list = nullptr;
  ThrowIfFailed(CComObject<CHVSecuredDomainAccountCollection>::CreateInstance(&list));
  CComPtr<IDispatch> dispatch = list->GetSelfDispatch();
  list->InheritConnection(repository);
  HttpUrlHvso url(L"/+HV/winacct");
  url.AddQueryParam(L"type", L"secured");
  url.AddQueryParam(L"fields", L"uif|priv|auditmask|granted|denied|linkedaccts|readonlyaccess");
  RequestContext context;
  std::shared_ptr<PropVal> tree = GetTree(*list, url, context);
  if (!tree || tree->id != kCol) throw kHrBadResponse;
  if (tree->children)
    for (const PropVal& row : *tree->children) {
      size_t at = 0;
      if (row.id != CHVDomainAccount::kWinAcct || (!row.FindProperty(kSid, &at) && !row.FindChild(kSid, &at)))
        throw kHrBadResponse;
      // A row for which no account object comes back is left out, so the count can be lower than
      // the number of rows.
      if (CComPtr<IDispatch> account = CHVDomainAccount::CreateForCollection(*list, row))
        list->accounts_.push_back(account);
    }
  return dispatch;
}

HRESULT CHVSecuredDomainAccountCollection::get__NewEnum(IUnknown** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return HVEnumVar::NewEnum(GetSelfDispatch(), static_cast<LONG>(accounts_.size()), pVal);
}

HRESULT CHVSecuredDomainAccountCollection::get_Count(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<LONG>(accounts_.size());
  return S_OK;
}

HRESULT CHVSecuredDomainAccountCollection::get_Item(LONG Index, IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVSecuredDomainAccountCollection, [&]() -> HRESULT {
    // The same one-based check as in the text lists. The temporary pointer below adds a reference
    // that Detach hands to the caller, while the list keeps its own.
    const size_t i = static_cast<ULONG>(Index) - 1u;
    if (i >= accounts_.size()) throw kHrIndexOutOfRange;
    *pVal = CComPtr<IDispatch>(accounts_[i]).Detach();
    return S_OK;
  });
}

// These entries put the classes into ATL's object map for creation by CLSID. An object created
// that way has not passed through the factory functions, so a linked list then has no owner_.
OBJECT_ENTRY_AUTO(CLSID_HVDeniedDomainAccountCollection, CHVDeniedDomainAccountCollection)
OBJECT_ENTRY_AUTO(CLSID_HVGrantedDomainAccountCollection, CHVGrantedDomainAccountCollection)
OBJECT_ENTRY_AUTO(CLSID_HVSecuredDomainAccountCollection, CHVSecuredDomainAccountCollection)
OBJECT_ENTRY_AUTO(CLSID_HVLinkedDomainAccountCollection, CHVLinkedDomainAccountCollection)

}  // namespace repoclient
