#include "rights/access_rights.h"

#include <algorithm>

#include "entries/lock.h"
#include "entries/part_factories.h"
#include "protocol/com_errors.h"
#include "protocol/error_codes.h"
#include "protocol/hv_session.h"
#include "protocol/multistatus.h"
#include "protocol/path_names.h"
#include "protocol/prop_kinds.h"
#include "protocol/self_dispatch.h"
#include "protocol/trace.h"
#include "security/sid_strings.h"
#include "wireformat/privileges.h"

namespace repoclient {

namespace {

namespace wf = wireformat;

constexpr ULONG kIdPropFind = 210014, kIdAcl = 210016, kIdAce = 210017, kIdPrincipal = 210018, kIdWinTrustee = 100358,
                kIdGrant = 210019, kIdDeny = 210020, kIdPrivilege = 210021, kIdInherited = 210040,
                kIdAceFlags = 100429, kIdInheritsRights = 100716;
constexpr ULONG kHeaderDepth = 200051, kHeaderFollowShortcut = 200077, kHeaderIf = 200052;
constexpr LONG kTrusteeHv = 0, kTrusteeDomain = 1;

std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

PropVal Header(ULONG id, const std::wstring& text) {
  PropVal h(id, kKindText);
  h.SetString(text.c_str());
  return h;
}

std::wstring TextOf(const PropVal& record) {
  if (record.value.vt == VT_BSTR && record.value.bstrVal != nullptr)
    return std::wstring(record.value.bstrVal, SysStringLen(record.value.bstrVal));
  return {};
}

const PropVal* ChildOf(const PropVal& parent, ULONG id) {
  size_t at = 0;
  return parent.FindChild(id, &at) ? &(*parent.children)[at] : nullptr;
}

// The segments of an href's path; empty when it has none.
std::vector<std::wstring> SegmentsOf(const PropVal& href) {
  if (href.href) return href.href->Segments();
  HttpUrlHvso url(TextOf(href));
  return url.Segments();
}

// The repository path ("\A\B") of a folder's href ("/hv/A/B").
std::wstring EntryPathOf(const std::vector<std::wstring>& segments) {
  std::wstring path;
  for (size_t i = segments.empty() || segments[0] != L"hv" ? 0 : 1; i < segments.size(); ++i) path += L"\\" + segments[i];
  return path.empty() ? L"\\" : path;
}

bool IsRepositoryAuthoritySid(const std::wstring& text) {
  // S-1-9-12246189 and five more sub-authorities.
  if (text.rfind(L"S-1-9-12246189-", 0) != 0) return false;
  return std::count(text.begin(), text.end(), L'-') == 8;
}

// The "Name" of a trustee object (a user, group or Windows account);
// E_INVALIDARG for none or an object without one.
HRESULT TrusteeNameOf(IDispatch* trustee, CComBSTR& name) {
  if (trustee == nullptr) return E_INVALIDARG;
  LPOLESTR names[] = {const_cast<LPOLESTR>(L"Name")};
  DISPID id = 0;
  if (FAILED(trustee->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) return E_INVALIDARG;
  DISPPARAMS none{};
  CComVariant result;
  HRESULT hr = trustee->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr);
  if (FAILED(hr)) return hr;
  if (result.vt != VT_BSTR) return E_INVALIDARG;
  name = result.bstrVal;
  return S_OK;
}

template <class Out>
HRESULT Guard(const GUID& iid, const char* trace, Out* result, const std::function<HRESULT()>& body) {
  TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  *result = Out();
  return GuardComMethod(iid, body);
}

}  // namespace

// ---- CHVAccessControlEntry ----

CComPtr<IHVAccessControlEntry> CHVAccessControlEntry::Create(IHVDatabase* database, int kind,
                                                             CHVAccessControlEntry** made) {
  CComObject<CHVAccessControlEntry>* object = nullptr;
  ThrowIfFailed(CComObject<CHVAccessControlEntry>::CreateInstance(&object));
  CComPtr<IHVAccessControlEntry> ace(object);
  object->database = database;
  object->kind = kind;
  if (made) *made = object;
  return ace;
}

CHVAccessControlEntry* CHVAccessControlEntry::FromDispatch(IDispatch* object) {
  CComQIPtr<IHVAccessControlEntry> typed(object);
  return typed ? dynamic_cast<CHVAccessControlEntry*>(typed.p) : nullptr;
}

void CHVAccessControlEntry::SetTrusteeName(const std::wstring& text) {
  trustee = text;
  if (!IsSidString(text.c_str())) {
    std::wstring sid = AccountNameToSidString(text.c_str());
    if (!sid.empty()) {
      trustee = sid;
      trusteeType = kTrusteeDomain;
      accountName = SidStringToAccountName(sid.c_str());
    } else {
      trusteeType = kTrusteeHv;
    }
    return;
  }
  if (IsRepositoryAuthoritySid(Upper(text))) {
    trusteeType = kTrusteeHv;
  } else {
    accountName = SidStringToAccountName(text.c_str());
    trusteeType = kTrusteeDomain;
  }
}

HRESULT CHVAccessControlEntry::get_Trustee(IDispatch** pVal) {
  TraceA("CHVAccessControlEntry::get_Trustee");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (!database) return E_FAIL;
  CComBSTR name((trusteeType == kTrusteeHv ? trustee : accountName).c_str());
  return trusteeType == kTrusteeHv ? database->GetTrusteeByName(name, pVal) : database->LookupDomainAccount(name, pVal);
}

HRESULT CHVAccessControlEntry::get_Allow(LONG Right, VARIANT_BOOL* pVal) {
  TraceA("CHVAccessControlEntry::get_Allow");
  if (pVal == nullptr) return E_POINTER;
  *pVal = allowed.count(static_cast<uint32_t>(Right)) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CHVAccessControlEntry::get_Deny(LONG Right, VARIANT_BOOL* pVal) {
  TraceA("CHVAccessControlEntry::get_Deny");
  if (pVal == nullptr) return E_POINTER;
  *pVal = denied.count(static_cast<uint32_t>(Right)) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// One right with the rights its closure walks: each inserted into
// `into` (when given) and erased from `from`.
HRESULT CHVAccessControlEntry::ChangeRight(const char* trace, LONG Right, bool grant, std::set<uint32_t>* into,
                                           std::set<uint32_t>& from) {
  TraceA("%s", trace);
  return GuardComMethod(IID_IHVAccessControlEntry, [&]() -> HRESULT {
    const uint32_t right = static_cast<uint32_t>(Right);
    if (wf::RightToPrivilege(right, kind) == 0) throw kHrRightNotApplicable;
    for (uint32_t r : grant ? wf::GrantClosure(right, kind) : wf::RevokeClosure(right, kind)) {
      if (into) into->insert(r);
      from.erase(r);
    }
    modified = true;
    return S_OK;
  });
}

HRESULT CHVAccessControlEntry::put_Allow(LONG Right, VARIANT_BOOL newVal) {
  if (newVal == VARIANT_TRUE) return ChangeRight("CHVAccessControlEntry::put_Allow", Right, true, &allowed, denied);
  return ChangeRight("CHVAccessControlEntry::put_Allow", Right, false, nullptr, allowed);
}

HRESULT CHVAccessControlEntry::put_Deny(LONG Right, VARIANT_BOOL newVal) {
  if (newVal == VARIANT_TRUE) return ChangeRight("CHVAccessControlEntry::put_Deny", Right, false, &denied, allowed);
  return ChangeRight("CHVAccessControlEntry::put_Deny", Right, true, nullptr, denied);
}

namespace {
void SetAll(std::set<uint32_t>& into, std::set<uint32_t>& from, int kind, VARIANT_BOOL set) {
  if (set == VARIANT_TRUE) {
    const uint32_t all = wf::AllRightsOf(kind);
    for (uint32_t bit = 1; bit != 0; bit <<= 1)
      if (all & bit) {
        into.insert(bit);
        from.erase(bit);
      }
  } else {
    into.clear();
  }
}
}  // namespace

HRESULT CHVAccessControlEntry::AllowAll(VARIANT_BOOL set) {
  TraceA("CHVAccessControlEntry::AllowAll");
  SetAll(allowed, denied, kind, set);
  modified = true;
  return S_OK;
}

HRESULT CHVAccessControlEntry::DenyAll(VARIANT_BOOL set) {
  TraceA("CHVAccessControlEntry::DenyAll");
  SetAll(denied, allowed, kind, set);
  modified = true;
  return S_OK;
}

HRESULT CHVAccessControlEntry::get_Object(IDispatch** pVal) {
  TraceA("CHVAccessControlEntry::get_Object");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (source) return source.CopyTo(pVal);
  if (objectPath.empty() || !database) return E_FAIL;
  return database->GetEntryByPath(CComBSTR(objectPath.c_str()), pVal);
}

HRESULT CHVAccessControlEntry::get_Scope(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = scope;
  return S_OK;
}

HRESULT CHVAccessControlEntry::put_Scope(LONG newVal) {
  TraceA("CHVAccessControlEntry::put_Scope");
  if (newVal != scope) modified = true;
  scope = newVal;
  return S_OK;
}

HRESULT CHVAccessControlEntry::get_ObjectAsListing(IDispatch* Params, IDispatch** pVal) {
  TraceA("CHVAccessControlEntry::get_ObjectAsListing");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (!database) return E_FAIL;
  if (!objectPath.empty()) return database->GetSingleEntryListingByPath(CComBSTR(objectPath.c_str()), Params, pVal);
  if (!source) return E_FAIL;
  CComQIPtr<IHVEntry> entry(source);
  if (!entry) return E_INVALIDARG;
  LONG id = 0;
  HRESULT hr = entry->get_ID(&id);
  if (FAILED(hr)) return hr;
  return database->GetSingleEntryListingByID(id, Params, pVal);
}

HRESULT CHVAccessControlEntry::get_TrusteeType(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = trusteeType;
  return S_OK;
}

HRESULT CHVAccessControlEntry::get_TrusteeName(BSTR* pVal) {
  TraceA("CHVAccessControlEntry::get_TrusteeName");
  if (pVal == nullptr) return E_POINTER;
  const std::wstring& name = trusteeType != kTrusteeHv && !accountName.empty() ? accountName : trustee;
  *pVal = SysAllocString(name.c_str());
  return *pVal ? S_OK : E_OUTOFMEMORY;
}

OBJECT_ENTRY_AUTO(CLSID_HVAccessControlEntry, CHVAccessControlEntry)

// ---- CHVAccessRights ----

CHVAccessRights::~CHVAccessRights() { TraceA("CHVAccessRights::~CHVAccessRights"); }

CComPtr<IDispatch> CHVAccessRights::GetSelfDispatch() { return SelfDispatch(static_cast<IHVAccessRights*>(this)); }

CComPtr<IDispatch> CHVAccessRights::CreateForDispatch(IHVHasEntryLock& entry, const std::wstring& fullPath) {
  TraceA("CHVAccessRights::CreateForDispatch");
  CComObject<CHVAccessRights>* object = nullptr;
  ThrowIfFailed(CComObject<CHVAccessRights>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  object->InheritConnection(entry);
  object->lock_ = entry.lockObject();
  object->object_ = entry.GetSelfDispatch();
  object->objectPath_ = fullPath.empty() ? object->PathOfObject(object->object_) : fullPath;
  if (object->objectPath_.empty()) object->objectPath_ = L"\\";
  if (object->objectPath_ == L"\\") {
    // The root's own path is where logins go: its list is addressed by id.
    if (CComQIPtr<IHVEntry> root{object->object_}) root->get_ID(&object->rootId_);
  }
  object->Load();
  return dispatch;
}

CComPtr<IDispatch> CHVAccessRights::CreateForDispatch(IHVObjectImpl& creator, const std::wstring& path) {
  TraceA("CHVAccessRights::CreateForDispatch");
  CComObject<CHVAccessRights>* object = nullptr;
  ThrowIfFailed(CComObject<CHVAccessRights>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  object->InheritConnection(creator);
  object->object_ = creator.GetSelfDispatch();
  object->objectPath_ = path.rfind(L"/", 0) == 0 ? SwapPathSeparators(path) : path;
  object->Load();
  return dispatch;
}

HttpUrlHvso CHVAccessRights::GetObjectUrl() {
  if (rootId_ > 0) return HttpUrlHvso((L"/+HV/entry/" + std::to_wstring(rootId_)).c_str());
  return HttpUrlEntryPath(objectPath_.c_str());
}

void CHVAccessRights::Load() {
  PropVal follow(kHeaderFollowShortcut, kKindBool);
  follow.SetBool(VARIANT_FALSE);
  PropVal::List headers{Header(kHeaderDepth, L"0"), follow};
  PropVal body(kIdPropFind, kKindElement);
  PropVal prop(kIdProp, kKindElement);
  prop.AddChild(PropVal(kIdAcl, kKindElement));
  body.AddChild(std::move(prop));
  RequestContext context;
  context.tree = std::make_shared<PropVal>(std::move(body));
  GetSession(false)->SendRequest(L"PROPFIND", GetObjectUrl(), headers, context, 0);
  if (!context.tree) throw kHrBadResponse;
  CheckMultiStatusReply(*context.tree);
  if (context.tree->id != kIdMultiStatus || context.tree->GetChildCount() != 1) throw kHrBadResponse;
  const PropVal& response = (*context.tree->children)[0];
  entries_.clear();
  if (const PropVal* acl = ChildOf(response, kIdAcl)) ReadAcl(*acl);
}

void CHVAccessRights::ReadAcl(const PropVal& acl) {
  if (!acl.children) return;
  for (const PropVal& part : *acl.children) {
    if (part.id == kIdInheritsRights) {
      inheritsRights_ = TextOf(part) == L"0" ? VARIANT_FALSE : VARIANT_TRUE;
      continue;
    }
    if (part.id != kIdAce || !part.children || part.children->empty()) continue;
    std::wstring trustee, from;
    uint32_t flags = 0, grantMask = 0, denyMask = 0;
    bool grant = false, deny = false, inherited = false;
    for (const PropVal& c : *part.children) {
      if (c.id == kIdPrincipal) {
        if (const PropVal* href = ChildOf(c, kIdHref)) {
          std::vector<std::wstring> s = SegmentsOf(*href);
          if (s.size() >= 4 && s[0] == L"hv" && s[1] == L"+HV" && s[2] == L"trustee") {
            trustee = s[3];
          } else if (s.size() >= 3 && s[0] == L"hv" && s[1] == L"sid") {
            trustee = s[2];
          } else {
            throw kHrBadResponse;
          }
        } else if (const PropVal* text = ChildOf(c, kIdWinTrustee)) {
          trustee = TextOf(*text);
        }
      } else if (c.id == kIdAceFlags && c.children) {
        for (const PropVal& f : *c.children) flags |= wf::FlagOfElement(f.id);
      } else if ((c.id == kIdGrant || c.id == kIdDeny) && c.children) {
        // Each privilege stands for its single rights: a composite read
        // back never becomes its own bits.
        uint32_t mask = 0;
        for (const PropVal& privilege : *c.children)
          if (privilege.children)
            for (const PropVal& element : *privilege.children) mask |= wf::PrivilegeToRights(element.id, 0);
        (c.id == kIdGrant ? grantMask : denyMask) = mask;
        (c.id == kIdGrant ? grant : deny) = true;
      } else if (c.id == kIdInherited && c.children) {
        if (const PropVal* href = ChildOf(c, kIdHref)) {
          from = EntryPathOf(SegmentsOf(*href));
          inherited = true;
        }
      }
    }
    if (trustee.empty()) throw kHrBadResponse;
    const std::wstring path = inherited ? from : objectPath_;
    const LONG scope = wf::ScopeOfFlags(flags);
    CHVAccessControlEntry* ace = nullptr;
    for (const auto& e : entries_) {
      CHVAccessControlEntry* x = static_cast<CHVAccessControlEntry*>(e.p);
      if (x->trustee == trustee && x->objectPath == path && x->scope == scope) ace = x;
    }
    if (ace == nullptr) {
      entries_.push_back(CHVAccessControlEntry::Create(GetDatabase(), 0, &ace));
      ace->session = GetSession(true);
      ace->objectPath = path;
      ace->inherited = inherited;
      if (!inherited) ace->source = object_;
      ace->SetTrusteeName(trustee);
      // The text as read: a repository trustee keeps the server's form.
      if (ace->trusteeType == kTrusteeHv) ace->trustee = trustee;
    }
    ace->scope = scope;
    auto fill = [](std::set<uint32_t>& set, uint32_t mask) {
      set.clear();
      for (uint32_t bit = 1; bit != 0; bit <<= 1)
        if (mask & bit) set.insert(bit);
    };
    if (grant) fill(ace->allowed, grantMask);
    if (deny) fill(ace->denied, denyMask);
  }
}

PropVal CHVAccessRights::BuildAcl() {
  PropVal acl(kIdAcl, kKindElement);
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& e : entries_) {
      CHVAccessControlEntry* ace = static_cast<CHVAccessControlEntry*>(e.p);
      const std::set<uint32_t>& set = pass == 0 ? ace->denied : ace->allowed;
      if (set.empty() || ace->inherited) continue;
      uint32_t mask = 0;
      for (uint32_t r : set) mask |= wf::SingleRightsOf(r, ace->kind);
      PropVal element(kIdAce, kKindElement);
      PropVal principal(kIdPrincipal, kKindElement);
      const bool sid = ace->trusteeType == kTrusteeDomain || IsSidString(ace->trustee.c_str());
      HttpUrlHvso href(sid ? L"/hv/sid" : L"/hv/+HV/trustee");
      href.AppendSegment(ace->trustee);
      principal.AddChild(PropVal(kIdHref, href));
      element.AddChild(std::move(principal));
      PropVal rights(pass == 0 ? kIdDeny : kIdGrant, kKindElement);
      for (uint32_t bit = 1; bit != 0; bit <<= 1) {
        if ((mask & bit) == 0) continue;
        PropVal privilege(kIdPrivilege, kKindElement);
        privilege.AddChild(PropVal(wf::RightToPrivilege(bit, ace->kind), kKindElement));
        rights.AddChild(std::move(privilege));
      }
      element.AddChild(std::move(rights));
      if (uint32_t flags = wf::ScopeFlags(ace->scope)) {
        PropVal f(kIdAceFlags, kKindElement);
        for (ULONG id : wf::FlagElements(flags)) f.AddChild(PropVal(id, kKindElement));
        element.AddChild(std::move(f));
      }
      acl.AddChild(std::move(element));
      ace->isNew = false;
    }
  }
  PropVal inherits(kIdInheritsRights, kKindText);
  inherits.SetString(inheritsRights_ == VARIANT_FALSE ? L"0" : L"1");
  acl.AddChild(std::move(inherits));
  return acl;
}

HRESULT CHVAccessRights::Update() {
  TraceA("CHVAccessRights::Update");
  return GuardComMethod(IID_IHVAccessRights, [&]() -> HRESULT {
    bool changed = !removed_.empty() || aclChanged_;
    for (const auto& e : entries_) {
      CHVAccessControlEntry* ace = static_cast<CHVAccessControlEntry*>(e.p);
      changed = changed || ace->isNew || ace->modified;
      ace->modified = false;
    }
    removed_.clear();
    aclChanged_ = false;
    if (!changed) return S_OK;
    RequestContext context;
    context.tree = std::make_shared<PropVal>(BuildAcl());
    PropVal::List headers{Header(kHeaderDepth, applyRecursively_ == VARIANT_TRUE ? L"Infinity" : L"0")};
    if (lock_) {
      CComBSTR token;
      if (SUCCEEDED(lock_->get_Token(&token)) && token.Length() > 0)
        headers.push_back(Header(kHeaderIf, L"(" + std::wstring(token.m_str, token.Length()) + L")"));
    }
    GetSession(false)->SendRequest(L"ACL", GetObjectUrl(), headers, context, 0);
    if (context.tree) CheckMultiStatusReply(*context.tree);
    return S_OK;
  });
}

HRESULT CHVAccessRights::get__NewEnum(IUnknown** pVal) {
  TraceA("CHVAccessRights::get__NewEnum");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVAccessRights::get_Count(LONG* pVal) {
  TraceA("IHVRightsImpl::get_Count");
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<LONG>(entries_.size());
  return S_OK;
}

HRESULT CHVAccessRights::get_Item(LONG Index, IDispatch** pVal) {
  return Guard(IID_IHVAccessRights, "IHVRightsImpl::get_Item", pVal, [&]() -> HRESULT {
    if (Index < 1 || Index > static_cast<LONG>(entries_.size())) throw kHrIndexOutOfRange;
    return entries_[Index - 1]->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
  });
}

std::wstring CHVAccessRights::PathOfObject(IDispatch* object) {
  CComQIPtr<IHVEntry> entry(object);
  if (!entry) return objectPath_;
  CComBSTR path;
  HRESULT hr = entry->get_FullPath(&path);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return path.m_str ? std::wstring(path.m_str, path.Length()) : L"";
}

HRESULT CHVAccessRights::FindEntry(const std::wstring& text, LONG scope, IDispatch* object, IDispatch** pVal) {
  const std::wstring u = Upper(text);
  std::wstring a = SidStringToAccountName(u.c_str()), s;
  if (!a.empty()) {
    s = u;
  } else {
    a = u;
    s = AccountNameToSidString(u.c_str());
  }
  const std::wstring path = PathOfObject(object);
  for (const auto& e : entries_) {
    CHVAccessControlEntry* ace = static_cast<CHVAccessControlEntry*>(e.p);
    if (ace->objectPath != path || ace->scope != scope) continue;
    const std::wstring id = Upper(ace->trustee);
    if (id == u || id == a || (!s.empty() && id == s)) return e->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
  }
  return kHrNoSuchAce;
}

HRESULT CHVAccessRights::RetrieveAccessControlEntryByName(BSTR Trustee, LONG Scope, IDispatch* Object, IDispatch** pVal) {
  return Guard(IID_IHVAccessRights, "IHVRightsImpl::RetrieveAccessControlEntryByName", pVal, [&]() -> HRESULT {
    HRESULT hr = FindEntry(Trustee ? std::wstring(Trustee, SysStringLen(Trustee)) : L"", Scope, Object, pVal);
    if (hr == kHrNoSuchAce) throw kHrNoSuchAce;
    return hr;
  });
}

HRESULT CHVAccessRights::AddAccessControlEntryByName(BSTR Trustee, LONG Scope, IDispatch** pVal) {
  return Guard(IID_IHVAccessRights, "IHVRightsImpl::AddAccessControlEntryByName", pVal, [&]() -> HRESULT {
    if (Scope == 0) throw kHrScopeMismatch;
    const std::wstring text = Trustee ? std::wstring(Trustee, SysStringLen(Trustee)) : L"";
    if (FindEntry(text, Scope, object_, pVal) != kHrNoSuchAce) return S_OK;
    CHVAccessControlEntry* ace = nullptr;
    entries_.push_back(CHVAccessControlEntry::Create(GetDatabase(), 0, &ace));
    ace->session = GetSession(true);
    ace->source = object_;
    ace->objectPath = objectPath_;
    ace->isNew = true;
    ace->scope = Scope;
    ace->SetTrusteeName(text);
    removed_.erase({text, Scope});
    return static_cast<IHVAccessControlEntry*>(ace)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
  });
}

HRESULT CHVAccessRights::AddAccessControlEntry(IDispatch* Trustee, LONG Scope, IDispatch** pVal) {
  TraceA("IHVRightsImpl::AddAccessControlEntry");
  CComBSTR name;
  HRESULT hr = TrusteeNameOf(Trustee, name);
  if (FAILED(hr)) return hr;
  return AddAccessControlEntryByName(name, Scope, pVal);
}

HRESULT CHVAccessRights::RetrieveAccessControlEntry(IDispatch* Trustee, LONG Scope, IDispatch* Object, IDispatch** pVal) {
  TraceA("IHVRightsImpl::RetrieveAccessControlEntry");
  CComBSTR name;
  HRESULT hr = TrusteeNameOf(Trustee, name);
  if (FAILED(hr)) return hr;
  return RetrieveAccessControlEntryByName(name, Scope, Object, pVal);
}

HRESULT CHVAccessRights::RemoveAccessControlEntry(IDispatch* Ace) {
  TraceA("IHVRightsImpl::RemoveAccessControlEntry");
  return GuardComMethod(IID_IHVAccessRights, [&]() -> HRESULT {
    CHVAccessControlEntry* target = CHVAccessControlEntry::FromDispatch(Ace);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      CHVAccessControlEntry* ace = static_cast<CHVAccessControlEntry*>(it->p);
      if (ace != target) continue;
      if (ace->objectPath != objectPath_) throw kHrRemoveOthersAce;
      removed_.insert({ace->trustee, ace->scope});
      entries_.erase(it);
      return S_OK;
    }
    return S_OK;
  });
}

HRESULT CHVAccessRights::get_FilterTrustee(IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVAccessRights::put_FilterTrustee(IDispatch*) { return E_NOTIMPL; }

HRESULT CHVAccessRights::get_Object(IDispatch** pVal) {
  TraceA("CHVAccessRights::get_Object");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (object_) return object_.CopyTo(pVal);
  return E_FAIL;
}

HRESULT CHVAccessRights::put_ApplyRecursively(VARIANT_BOOL newVal) {
  TraceA("CHVAccessRights::put_ApplyRecursively");
  if (newVal != applyRecursively_) aclChanged_ = true;
  applyRecursively_ = newVal;
  return S_OK;
}

HRESULT CHVAccessRights::get_InheritsRights(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = inheritsRights_;
  return S_OK;
}

HRESULT CHVAccessRights::put_InheritsRights(VARIANT_BOOL newVal) {
  TraceA("CHVAccessRights::put_InheritsRights");
  if (newVal != inheritsRights_) aclChanged_ = true;
  inheritsRights_ = newVal;
  return S_OK;
}

HRESULT CHVAccessRights::get_ObjectAsListing(IDispatch* Params, IDispatch** pVal) {
  TraceA("CHVAccessRights::get_ObjectAsListing");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  CComPtr<IHVDatabase> database = GetDatabase();
  if (!database || objectPath_.empty()) return E_FAIL;
  return database->GetSingleEntryListingByPath(CComBSTR(objectPath_.c_str()), Params, pVal);
}

OBJECT_ENTRY_AUTO(CLSID_HVAccessRights, CHVAccessRights)

namespace {

// The entries' lists, installed while this code is loaded.
void InstallAccessRightsFactory() {
  PartFactories().accessRights = [](IHVHasEntryLock& entry, const std::wstring& fullPath) {
    return CHVAccessRights::CreateForDispatch(entry, fullPath);
  };
}

const bool installed = (InstallAccessRightsFactory(), true);

}  // namespace

}  // namespace repoclient
