/*
 * Represents a server group with its members, and the lists of groups, users, mixed trustees and
 * group names. A group loads its members on demand: LoadMembers requests kMembers,
 * GetPropertiesFromServer fetches them and ReadProperty turns them into rows. AddTrustee and
 * RemoveTrustee edit those rows and note the names in additions_ and removals_, which
 * SendPropertiesToServer posts after the group's own properties. The object lists keep the reply's
 * rows, which instantiateChild turns into user or group objects, while the name list keeps plain
 * texts in two parallel vectors.
 */
#include "trustees/group.h"

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"
#include "security/sid_strings.h"
#include "trustees/user.h"
#include "trustees/watermarks.h"

namespace repoclient {

using namespace trustee_ids;

namespace {

std::wstring Upper(std::wstring text) { return CaseFolded(std::move(text), true); }

std::wstring TextOf(BSTR text) { return BstrText(text); }

// Gives the group's methods a common trace line and guard, so their bodies can report failure by
// throwing an HRESULT as well as by returning one.
template <class Body>
HRESULT GroupMember(const char* name, Body&& body) {
  TraceA("CHVGroup::%s", name);
  return GuardComMethod(IID_IHVGroup, std::forward<Body>(body));
}

// The reply of a "GET" on `url` through `object`'s session, its statuses
// checked; a reply without a tree is an empty element.
std::shared_ptr<PropVal> Get(IHVObjectImpl& object, const HttpUrlHvso& url) {
  RequestContext context;
  object.GetSession(false)->Send(L"GET", url, context);
  // A reply without a tree is refused here, so callers can dereference the result without testing
  // it.
  if (!context.tree) throw kHrBadResponse;
  CheckMultiStatusReply(*context.tree);
  return context.tree;
}

// The trustee of a row whose HV:tt says which: a user or a group.
CComPtr<IDispatch> TrusteeOfRow(IHVObjectImpl& source, const PropVal& row, bool isUser) {
  return isUser ? CHVUser::CreateForDispatch(source, row) : CHVGroup::CreateForDispatch(source, row);
}

}  // namespace

// Both names are folded to one case before the comparison, so "Sales" and "SALES" are the same
// row. isUser takes no part: a user and a group of the same name also count as equal.
bool SameChildRow(const MemberRecord& a, const MemberRecord& b) {
  CComBSTR x(static_cast<int>(Upper(TextOf(a.name)).size()), Upper(TextOf(a.name)).c_str());
  CComBSTR y(static_cast<int>(Upper(TextOf(b.name)).size()), Upper(TextOf(b.name)).c_str());
  return VarBstrCmp(x, y, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
}

CComPtr<IDispatch> HasMembers::instantiateChild(const MemberRecord& record, LONG) {
  TraceA("HasMembers::instantiateChild");
  // A record read from the server carries its full row, and the object is built from that. One
  // made by RecordOf has only a name and a kind, so its row is empty and the object is created by
  // name.
  if (record.row.GetChildCount() + record.row.GetPropertyCount() > 0)
    return TrusteeOfRow(*this, record.row, record.isUser);
  const std::wstring name = TextOf(record.name);
  return record.isUser ? CHVUser::CreateForDispatch(*this, name) : CHVGroup::CreateForDispatch(*this, name);
}

CHVGroup::CHVGroup() { TraceA("CHVGroup::CHVGroup"); }
CHVGroup::~CHVGroup() { TraceA("CHVGroup::~CHVGroup"); }

CComPtr<IDispatch> CHVGroup::GetSelfDispatch() { return SelfDispatch(static_cast<IHVGroup*>(this)); }

// This overload knows only the name and passes no row to MakeTrustee; the next one leaves the name
// empty and lets the row describe the group.
CComPtr<IDispatch> CHVGroup::CreateForDispatch(IHVObjectImpl& source, const std::wstring& name) {
  TraceA("CHVGroup::CreateForDispatch");
  return MakeTrustee<CHVGroup>(source, name, 0, nullptr);
}

CComPtr<IDispatch> CHVGroup::CreateForDispatch(IHVObjectImpl& source, const PropVal& row) {
  TraceA("CHVGroup::CreateForDispatch");
  return MakeTrustee<CHVGroup>(source, {}, 0, &row);
}

void CHVGroup::LoadMembers() {
  // A group that does not exist on the server yet has no members to fetch, so its rows are built
  // from local additions alone.
  if (Exists()) EnsurePropertyLoaded(kMembers);
}

void CHVGroup::GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) {
  // Members travel in a request of their own; a request for any other property is left to the base
  // class.
  if (context.requestedId != kMembers) return IHVTrusteeImpl::GetPropertiesFromServer(headers, context);
  HttpUrlHvso url = GetObjectUrl();
  url.AddQueryParam(L"fields", L"members");
  // The request works on a copy, so whatever is done to the headers while sending does not reach
  // the caller's list.
  PropVal::List sent = headers;
  GetSession(false)->SendRequest(L"GET", url, sent, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

bool CHVGroup::ReadProperty(const PropVal& record) {
  // The base class sees each record first, and only what it does not claim is tested for being the
  // member list.
  if (IHVTrusteeImpl::ReadProperty(record)) return true;
  if (record.id != kMembers) return false;
  // Rows are gathered in a new vector and handed over only after the last one has passed. A
  // malformed member therefore throws with the previous rows still in place.
  auto rows = std::make_shared<HasMembers::Rows>();
  if (record.children)
    for (const PropVal& member : *record.children) {
      size_t at = 0;
      // Type and name may each be a child or a property. Both are required, because later steps
      // need the kind and the name to create or compare a member.
      const bool hasType = member.FindChild(kTt, &at) || member.FindProperty(kTt, &at);
      const bool hasName = member.FindChild(kName, &at) || member.FindProperty(kName, &at);
      if (!hasType || !hasName) throw kHrBadResponse;
      MemberRecord r;
      const std::wstring name = RowText(member, kName);
      r.name = CComBSTR(static_cast<int>(name.size()), name.data());
      CComBSTR type(RowText(member, kTt).c_str()), user(L"user");
      // Only "user" makes the member a user; any other type text makes it a group.
      r.isUser = VarBstrCmp(type, user, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
      // The whole row is kept so that instantiateChild can build the object from it instead of
      // from the bare name.
      r.row = member;
      rows->push_back(std::move(r));
    }
  HasMembers::SetRows(rows);
  return true;
}

void CHVGroup::SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                                      std::shared_ptr<PropVal>& reply) {
  // The group's own properties go first; if that step throws, no member change is sent and both
  // sets stay pending.
  IHVTrusteeImpl::SendPropertiesToServer(first, second, headers, reply);
  if (!HasMembers::IsModified()) return;
  // Removals are posted before additions, and each set is cleared only after its own request has
  // passed. If the additions are refused, the removals are already done and only additions_
  // remains for the next update.
  for (NameSet* set : {&removals_, &additions_}) {
    if (set->empty()) continue;
    // The URL identifies the group by name, so the name must be loaded before CachedName is read.
    EnsurePropertyLoaded(kName);
    HttpUrlHvso url(set == &removals_ ? L"/+HV/delmembers" : L"/+HV/addmembers");
    url.AddQueryParam(L"name", TextOf(CachedName()));
    auto body = std::make_shared<PropVal>(kMembers, kKindElement);
    // The body is one members element with a trustee child per name, each carrying the name as a
    // text property. The member's kind is not sent.
    for (const std::wstring& name : *set) {
      PropVal member(kTrustee, kKindElement);
      PropVal text(kName, kKindText);
      text.SetString(name.c_str());
      member.AddProperty(std::move(text));
      body->AddChild(std::move(member));
    }
    RequestContext context;
    context.tree = body;
    GetSession(false)->Send(L"POST", url, context);
    // An unchanged pointer means the context still holds the request body, which has no statuses
    // to check.
    if (context.tree && context.tree != body) CheckMultiStatusReply(*context.tree);
    set->clear();
  }
}

// Describes a caller's object through IHVTrustee alone, so any object offering that interface can
// be used. The record's row stays empty, which later makes instantiateChild create the member by
// name.
MemberRecord CHVGroup::RecordOf(IDispatch* trustee) {
  CComQIPtr<IHVTrustee> typed(trustee);
  // The query yields null for a null pointer as well as for an object that is no trustee, so both
  // end as E_INVALIDARG.
  if (!typed) throw static_cast<HRESULT>(E_INVALIDARG);
  MemberRecord record;
  HRESULT hr = typed->get_Name(&record.name);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  VARIANT_BOOL isUser = VARIANT_TRUE;
  hr = typed->get_IsUser(&isUser);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  record.isUser = isUser != VARIANT_FALSE;
  // The members must be loaded before the caller edits them. A load that came after the edit would
  // go through SetRows and replace the edited rows with the server's.
  LoadMembers();
  return record;
}

HRESULT CHVGroup::get__NewEnum(IUnknown** pVal) {
  return GroupMember("get__NewEnum", [&]() -> HRESULT {
    LoadMembers();
    return HasMembers::NewEnumOverRows(pVal);
  });
}

HRESULT CHVGroup::get_Count(LONG* pVal) {
  return GroupMember("get_Count", [&]() -> HRESULT {
    LoadMembers();
    return HasMembers::getCount(pVal);
  });
}

HRESULT CHVGroup::get_Item(LONG Index, IDispatch** pVal) {
  // The result is cleared before anything can fail, so the caller does not find a stale pointer
  // after an error.
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GroupMember("get_Item", [&]() -> HRESULT {
    LoadMembers();
    return HasMembers::getItem(Index, pVal);
  });
}

HRESULT CHVGroup::AddTrustee(IDispatch* newVal) {
  return GroupMember("AddTrustee", [&]() -> HRESULT {
    MemberRecord record = RecordOf(newVal);
    // The name is copied out first because the record is moved into the rows on the next line. The
    // pending sets change only after addChild has returned, so a throw there queues nothing.
    const std::wstring name = TextOf(record.name);
    HasMembers::addChild(std::move(record));
    // A name taken out since the last update is put back: sending both
    // would take it out after putting it in.
    if (removals_.erase(name) == 0) additions_.insert(name);
    return S_OK;
  });
}

HRESULT CHVGroup::RemoveTrustee(IDispatch* TrusteeToRemove) {
  return GroupMember("RemoveTrustee", [&]() -> HRESULT {
    MemberRecord record = RecordOf(TrusteeToRemove);
    const std::wstring name = TextOf(record.name);
    HasMembers::deleteChildRow(record);
    // A member added since the last update was never sent, so dropping the pending addition is
    // enough. Adding and then removing "Sales" leaves both sets empty.
    if (additions_.erase(name) == 0) removals_.insert(name);
    return S_OK;
  });
}

HRESULT CHVGroup::get_Watermarks(IDispatch** pVal) {
  TraceA("CHVGroup::get_Watermarks");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVGroup, [&]() -> HRESULT {
    *pVal = CHVGroupWatermarks::ForTrustee(*this).Detach();
    return S_OK;
  });
}

// ---- lists ----

CComPtr<IDispatch> CHVGroupCollection::ForRepository(IHVObjectImpl& repository, VARIANT_BOOL preload) {
  CHVGroupCollection* list = CreateCollectionObject<CHVGroupCollection>();
  // The dispatch pointer owns the new list from here on, so a failed request or a bad reply below
  // releases it.
  CComPtr<IDispatch> dispatch = list->GetSelfDispatch();
  list->InheritConnection(repository);
  HttpUrlHvso url(L"/+HV/trustee");
  url.AddQueryParam(L"tt", L"group");
  // Without preload each row brings only an ID and a description; with it the rows carry the
  // fuller set of fields for the group objects made from them.
  url.AddQueryParam(L"fields", preload != VARIANT_FALSE ? L"id|sid|descrip|linkedaccts|uif|priv|flags|readonlyaccess"
                                                       : L"id|descrip");
  std::shared_ptr<PropVal> tree = Get(*list, url);
  if (tree->id != kCol) throw kHrBadResponse;
  // The list shares the reply's row vector instead of copying it. A collection without children
  // becomes an empty vector, so the rows are never null.
  list->SetRows(tree->children ? tree->children : std::make_shared<PropVal::List>());
  return dispatch;
}

CComPtr<IDispatch> CHVGroupCollection::ForTrustee(IHVTrusteeImpl& trustee) {
  CComBSTR name;
  HRESULT hr = trustee.TrusteeName(&name);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  CHVGroupCollection* list = CreateCollectionObject<CHVGroupCollection>();
  CComPtr<IDispatch> dispatch = list->GetSelfDispatch();
  HttpUrlHvso url(L"/+HV/trustee");
  // The trustee is addressed by a path segment of its own here, whereas the repository lists
  // select by the tt parameter.
  url.AppendSegment(std::wstring_view(name.m_str, name.Length()));
  url.AddQueryParam(L"fields", L"groups");
  list->InheritConnection(trustee);
  std::shared_ptr<PropVal> tree = Get(*list, url);
  size_t at = 0;
  // The reply must be a single trustee with a groups child. FindChild leaves that child's position
  // in at, which the next line uses as an index.
  if (tree->id != kTrustee || tree->GetChildCount() == 0 || !tree->FindChild(kGroups, &at)) throw kHrBadResponse;
  const PropVal& groups = (*tree->children)[at];
  list->SetRows(groups.children ? groups.children : std::make_shared<PropVal::List>());
  return dispatch;
}

CComPtr<IDispatch> CHVGroupCollection::instantiateChild(const PropVal& row, LONG) {
  return CHVGroup::CreateForDispatch(*this, row);
}

CComPtr<IDispatch> CHVUserCollection::ForRepository(IHVObjectImpl& repository, VARIANT_BOOL preload) {
  CHVUserCollection* list = CreateCollectionObject<CHVUserCollection>();
  CComPtr<IDispatch> dispatch = list->GetSelfDispatch();
  list->InheritConnection(repository);
  HttpUrlHvso url(L"/+HV/trustee");
  url.AddQueryParam(L"tt", L"user");
  // Users get the same short form as groups, while their preload adds the logon and password
  // fields that the group list does not ask for.
  url.AddQueryParam(L"fields", preload != VARIANT_FALSE
                                   ? L"id|sid|descrip|linkedaccts|uif|priv|flags|badlogons|lastlogon|lastlogout|"
                                     L"passwdchanged|readonlyaccess"
                                   : L"id|descrip");
  std::shared_ptr<PropVal> tree = Get(*list, url);
  if (tree->id != kCol) throw kHrBadResponse;
  list->SetRows(tree->children ? tree->children : std::make_shared<PropVal::List>());
  return dispatch;
}

CComPtr<IDispatch> CHVUserCollection::instantiateChild(const PropVal& row, LONG) {
  return CHVUser::CreateForDispatch(*this, row);
}

CComPtr<IDispatch> CHVTrusteeCollection::ForAccount(IHVObjectImpl& account, const PropVal& linked,
                                                   const std::wstring& sid) {
  CHVTrusteeCollection* list = CreateCollectionObject<CHVTrusteeCollection>();
  CComPtr<IDispatch> dispatch = list->GetSelfDispatch();
  list->InheritConnection(account);
  // Linked trustees that came with the account are used as they are, with no request; only without
  // them is the server asked, by SID.
  if (linked.id == kLinkedAccts) {
    list->SetRows(linked.children ? linked.children : std::make_shared<PropVal::List>());
    return dispatch;
  }
  HttpUrlHvso url(L"/+HV/winacct");
  url.AddQueryParam(L"sid", sid);
  url.AddQueryParam(L"fields", L"linkedaccts");
  std::shared_ptr<PropVal> tree = Get(*list, url);
  size_t at = 0;
  if (!tree->FindChild(kLinkedAccts, &at)) throw kHrBadResponse;
  const PropVal& rows = (*tree->children)[at];
  // The rows are checked before the list receives them, so a single row that is not a trustee
  // rejects the reply as a whole.
  if (rows.children)
    for (const PropVal& row : *rows.children)
      if (row.id != kTrustee) throw kHrBadResponse;
  list->SetRows(rows.children ? rows.children : std::make_shared<PropVal::List>());
  return dispatch;
}

CComPtr<IDispatch> CHVTrusteeCollection::instantiateChild(const PropVal& row, LONG) {
  size_t at = 0;
  if (!row.FindChild(kTt, &at)) throw kHrBadResponse;
  // The type is case-folded first, so "User" and "user" both match. A type that is neither user
  // nor group is an error here and is not taken for a group.
  CComBSTR type(CaseFolded(RowText(row, kTt), false).c_str()), user(L"user"), group(L"group");
  if (VarBstrCmp(type, user, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ) return CHVUser::CreateForDispatch(*this, row);
  if (VarBstrCmp(type, group, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ) return CHVGroup::CreateForDispatch(*this, row);
  throw kHrUnknownError;
}

// ---- group names ----

CComPtr<IDispatch> CHVGroupNameCollection::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVGroupNameCollection*>(this));
}

CComPtr<IDispatch> CHVGroupNameCollection::ForTrustee(IHVTrusteeImpl& trustee) {
  CComBSTR name;
  HRESULT hr = trustee.TrusteeName(&name);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  CComObject<CHVGroupNameCollection>* list = nullptr;
  ThrowIfFailed(CComObject<CHVGroupNameCollection>::CreateInstance(&list));
  CComPtr<IDispatch> dispatch = list->GetSelfDispatch();
  list->InheritConnection(trustee);
  HttpUrlHvso url(L"/+HV/trustee");
  url.AppendSegment(std::wstring_view(name.m_str, name.Length()));
  // Asks for allgroups, where the list of group objects for a trustee asks for groups; the reply
  // is read from a groups element in both cases.
  url.AddQueryParam(L"fields", L"allgroups");
  list->LoadFromServer(url);
  return dispatch;
}

CComPtr<IDispatch> CHVGroupNameCollection::ForSession(IHVObjectImpl& connection) {
  CComObject<CHVGroupNameCollection>* list = nullptr;
  ThrowIfFailed(CComObject<CHVGroupNameCollection>::CreateInstance(&list));
  CComPtr<IDispatch> dispatch = list->GetSelfDispatch();
  list->InheritConnection(connection);
  // The session's own resource is queried, so no trustee name or SID is needed to say whose groups
  // are meant.
  HttpUrlHvso url(L"/+HV/sess/cur");
  url.AddQueryParam(L"fields", L"groups");
  list->LoadFromServer(url);
  return dispatch;
}

CComPtr<IDispatch> CHVGroupNameCollection::ForAccount(IHVObjectImpl& account, const std::wstring& sid) {
  CComObject<CHVGroupNameCollection>* list = nullptr;
  ThrowIfFailed(CComObject<CHVGroupNameCollection>::CreateInstance(&list));
  CComPtr<IDispatch> dispatch = list->GetSelfDispatch();
  list->InheritConnection(account);
  HttpUrlHvso url(L"/+HV/winacct");
  url.AddQueryParam(L"sid", sid);
  url.AddQueryParam(L"fields", L"groups");
  list->LoadFromServer(url);
  return dispatch;
}

// The common last step of the three factories. It demands a groups child but does not test the
// root's id, which lets it serve replies from three different resources.
void CHVGroupNameCollection::LoadFromServer(const HttpUrlHvso& url) {
  std::shared_ptr<PropVal> tree = Get(*this, url);
  size_t at = 0;
  if (!tree->FindChild(kGroups, &at)) throw kHrBadResponse;
  const PropVal& groups = (*tree->children)[at];
  // A groups element without children is a valid answer and leaves the list empty.
  if (!groups.children) return;
  for (const PropVal& group : *groups.children) {
    if (group.id != kTrustee) throw kHrBadResponse;
    std::wstring name = RowText(group, kName), sid = RowText(group, kSid);
    // A row needs a name or a SID. With only a SID the name is looked up locally, and if that
    // fails the group is left out without an error; with only a name it is kept and its SID stays
    // empty.
    if (name.empty() && sid.empty()) throw kHrBadResponse;
    if (name.empty()) name = SidStringToAccountName(sid.c_str());
    if (name.empty()) continue;
    // Both vectors grow together, empty SIDs included, so that one index refers to the same group
    // in get_Item and get_SID.
    names_.push_back(name);
    sids_.push_back(sid);
  }
}

HRESULT CHVGroupNameCollection::get__NewEnum(IUnknown** pVal) {
  TraceA("CHVGroupNameCollection::get__NewEnum");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return HVEnumVar::NewEnum(GetSelfDispatch(), static_cast<LONG>(names_.size()), pVal);
}

HRESULT CHVGroupNameCollection::get_Count(LONG* pVal) {
  TraceA("CHVGroupNameCollection::get_Count");
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<LONG>(names_.size());
  return S_OK;
}

HRESULT CHVGroupNameCollection::get_Item(LONG Index, BSTR* pVal) {
  TraceA("CHVGroupNameCollection::get_Item");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVGroupNameCollection, [&]() -> HRESULT {
    // Index counts from one; 0 wraps to 4294967295 in unsigned arithmetic and fails the range test
    // along with indexes past the end.
    const size_t i = static_cast<ULONG>(Index) - 1u;
    if (i >= names_.size()) throw kHrIndexOutOfRange;
    *pVal = SysAllocStringLen(names_[i].data(), static_cast<UINT>(names_[i].size()));
    return *pVal ? S_OK : E_OUTOFMEMORY;
  });
}

HRESULT CHVGroupNameCollection::get_SID(LONG Index, BSTR* pVal) {
  TraceA("CHVGroupNameCollection::get_SID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVGroupNameCollection, [&]() -> HRESULT {
    // Takes the same index as get_Item. A group the server sent without a SID gives an empty
    // string and S_OK, not an error.
    const size_t i = static_cast<ULONG>(Index) - 1u;
    if (i >= sids_.size()) throw kHrIndexOutOfRange;
    *pVal = SysAllocStringLen(sids_[i].data(), static_cast<UINT>(sids_[i].size()));
    return *pVal ? S_OK : E_OUTOFMEMORY;
  });
}

// Only the group and the name list are entered in ATL's object map here; the object lists above
// are obtained through their factory functions.
OBJECT_ENTRY_AUTO(CLSID_HVGroup, CHVGroup)
OBJECT_ENTRY_AUTO(CLSID_HVGroupNameCollection, CHVGroupNameCollection)

}  // namespace repoclient
