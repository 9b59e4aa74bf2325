/*
 * Holds the access-control entry and the list that reads, searches, edits and writes entries. Load
 * sends one request and ReadAcl turns the reply into entries; callers then change them through the
 * entry's own methods or add and remove them in the list; RightsUpdate sends the result built by
 * BuildAcl. Entries mark themselves modified, while the list notes removals and changes of its own
 * settings, and Update looks at all of these to decide whether to send. The list casts its stored
 * interface pointers straight to the entry class, so only entries made by Create may go into it.
 */
#include "rights/rights_base.h"

#include <algorithm>
#include <atomic>
#include <string_view>

#include "wire/com_errors.h"
#include "protocol/enum_var.h"
#include "wire/error_codes.h"
#include "protocol/hv_session.h"
#include "wire/multistatus.h"
#include "wire/path_names.h"
#include "wire/prop_kinds.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"
#include "security/sid_strings.h"
#include "wire/privileges.h"

namespace repoclient {

namespace {

namespace wf = wireformat;

constexpr ULONG kIdPropFind = 210014, kIdAcl = 210016, kIdAce = 210017, kIdPrincipal = 210018, kIdWinTrustee = 100358,
                kIdGrant = 210019, kIdDeny = 210020, kIdPrivilege = 210021, kIdInherited = 210040,
                kIdAceFlags = 100429, kIdInheritsRights = 100716;
constexpr ULONG kHeaderDepth = 200051, kHeaderFollowShortcut = 200077;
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
  // The pointer leads into the parent's child list, so it is good only while the parent lives and
  // its children stay unchanged.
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
  // The whole "empty or not hv" test chooses between starting at 0 and at 1. Segments hv, A, B
  // give "\A\B"; hv alone leaves nothing to add and so gives the root.
  for (size_t i = segments.empty() || segments[0] != L"hv" ? 0 : 1; i < segments.size(); ++i) path += L"\\" + segments[i];
  return path.empty() ? L"\\" : path;
}

bool IsRepositoryAuthoritySid(const std::wstring& text) {
  // S-1-9-12246189 and five more sub-authorities.
  if (text.rfind(L"S-1-9-12246189-", 0) != 0) return false;
  // The prefix has four dashes and five sub-authorities are parted by four more, which makes
  // eight: "S-1-9-12246189-1-2-3-4-5" passes, and one number fewer or more fails.
  return std::count(text.begin(), text.end(), L'-') == 8;
}

template <class Out>
HRESULT Guard(const GUID& iid, const char* trace, Out* result, const std::function<HRESULT()>& body) {
  TraceA("%s", trace);
  // The result is cleared before the body runs, so a body that fails early leaves the caller an
  // empty value and not an old one.
  if (result == nullptr) return E_POINTER;
  *result = Out();
  return GuardComMethod(iid, body);
}

}  // namespace

// The "Name" of a trustee object (a user, group or Windows account);
// E_INVALIDARG for none or an object without one.
HRESULT TrusteeNameOf(IDispatch* trustee, CComBSTR& name) {
  if (trustee == nullptr) return E_INVALIDARG;
  LPOLESTR names[] = {const_cast<LPOLESTR>(L"Name")};
  DISPID id = 0;
  // The name is looked up at run time, so users, groups and Windows accounts need no common
  // interface, only a "Name" property.
  if (FAILED(trustee->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) return E_INVALIDARG;
  DISPPARAMS none{};
  CComVariant result;
  HRESULT hr = trustee->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr);
  // A failure of the property itself keeps its own code. The filter setter depends on that: it
  // takes E_INVALIDARG as "no trustee" but reports other failures.
  if (FAILED(hr)) return hr;
  if (result.vt != VT_BSTR) return E_INVALIDARG;
  name = result.bstrVal;
  return S_OK;
}

// ---- CHVAccessControlEntry ----

CComPtr<IHVAccessControlEntry> CHVAccessControlEntry::Create(IHVDatabase* database, int kind,
                                                             CHVAccessControlEntry** made) {
  CComObject<CHVAccessControlEntry>* object = nullptr;
  ThrowIfFailed(CComObject<CHVAccessControlEntry>::CreateInstance(&object));
  CComPtr<IHVAccessControlEntry> ace(object);
  object->database = database;
  object->kind = kind;
  // `made` gets a bare pointer without a reference; it is good only while the returned smart
  // pointer, or a copy of it, is held.
  if (made) *made = object;
  return ace;
}

CHVAccessControlEntry* CHVAccessControlEntry::FromDispatch(IDispatch* object) {
  CComQIPtr<IHVAccessControlEntry> typed(object);
  // The checked cast gives null for an object that answers the interface but is of another class.
  // The result carries no reference, so the caller's own must keep the entry alive.
  return typed ? dynamic_cast<CHVAccessControlEntry*>(typed.p) : nullptr;
}

void CHVAccessControlEntry::SetTrusteeName(const std::wstring& text) {
  trustee = text;
  if (!IsSidString(text.c_str())) {
    std::wstring sid = AccountNameToSidString(text.c_str());
    if (!sid.empty()) {
      trustee = sid;
      trusteeType = kTrusteeDomain;
      // Read back from the SID, so the entry shows the system's form of the name and not the
      // caller's spelling.
      accountName = SidStringToAccountName(sid.c_str());
    } else {
      trusteeType = kTrusteeHv;
    }
    return;
  }
  // Repository trustees can have SIDs too. They must be told apart before the Windows lookup, or
  // they would be taken for domain accounts. The text is upper-cased because the prefix test minds
  // case.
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
  // For a Windows account `trustee` holds the SID, so the lookup by name takes the account name
  // kept beside it.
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
    // Tested before either set is touched, so a refused right leaves the entry as it was and
    // unmodified.
    if (wf::RightToPrivilege(right, kind) == 0) throw kHrRightNotApplicable;
    // The closure holds the rights to move together. `into` is null when a right is only being
    // cleared; then the closure is just erased from `from`.
    for (uint32_t r : grant ? wf::GrantClosure(right, kind) : wf::RevokeClosure(right, kind)) {
      if (into) into->insert(r);
      from.erase(r);
    }
    modified = true;
    return S_OK;
  });
}

HRESULT CHVAccessControlEntry::put_Allow(LONG Right, VARIANT_BOOL newVal) {
  // Allowing also lifts the denial of the same rights, so one right does not stay in both sets. If
  // write implied read, allowing write would allow both and take both out of the denied set.
  if (newVal == VARIANT_TRUE) return ChangeRight("CHVAccessControlEntry::put_Allow", Right, true, &allowed, denied);
  return ChangeRight("CHVAccessControlEntry::put_Allow", Right, false, nullptr, allowed);
}

HRESULT CHVAccessControlEntry::put_Deny(LONG Right, VARIANT_BOOL newVal) {
  // The closures are swapped against put_Allow. Denying a right must also deny those that need it,
  // and lifting a denial must also free what the right implies. If write implied read, denying
  // read would deny write, and no longer denying write would free read.
  if (newVal == VARIANT_TRUE) return ChangeRight("CHVAccessControlEntry::put_Deny", Right, false, &denied, allowed);
  return ChangeRight("CHVAccessControlEntry::put_Deny", Right, true, nullptr, denied);
}

namespace {
void SetAll(std::set<uint32_t>& into, std::set<uint32_t>& from, int kind, VARIANT_BOOL set) {
  if (set == VARIANT_TRUE) {
    // Single bits are stored, not the combined mask, because the getters look up one value at a
    // time.
    const uint32_t all = wf::AllRightsOf(kind);
    for (uint32_t bit = 1; bit != 0; bit <<= 1)
      if (all & bit) {
        into.insert(bit);
        from.erase(bit);
      }
  } else {
    // Clearing empties this side only; what the other side holds stays as it is.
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
  // The object kept at creation or load answers first. Entries inherited from a parent have none,
  // so theirs is fetched by the parent's path.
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
  // Setting the scope it already has does not mark the entry, and so causes no write by itself.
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
  // A Windows account whose name could not be found shows its SID text instead of an empty name.
  const std::wstring& name = trusteeType != kTrusteeHv && !accountName.empty() ? accountName : trustee;
  *pVal = SysAllocString(name.c_str());
  return *pVal ? S_OK : E_OUTOFMEMORY;
}

OBJECT_ENTRY_AUTO(CLSID_HVAccessControlEntry, CHVAccessControlEntry)

// ---- IHVRightsImpl ----

namespace {

// The entries of a list as they stood, for an enumerator: its "Item" is
// the 1-based entry, whatever filter the list holds.
class AceSnapshot final : public IDispatch {
 public:
  // The copied vector holds a reference to each entry, so adding or removing in the list does not
  // disturb a running enumeration. The entries themselves are shared, so a change to their rights
  // is seen.
  explicit AceSnapshot(std::vector<CComPtr<IHVAccessControlEntry>> entries) : entries_(std::move(entries)) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IDispatch)) return E_NOINTERFACE;
    *object = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info != nullptr) *info = nullptr;
    return DISP_E_BADINDEX;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (names == nullptr || ids == nullptr || count != 1) return E_INVALIDARG;
    if (std::wstring_view(names[0]) != L"Item") return DISP_E_UNKNOWNNAME;
    ids[0] = DISPID_VALUE;
    return S_OK;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) override {
    if (id != DISPID_VALUE) return DISP_E_MEMBERNOTFOUND;
    if (params == nullptr || params->cArgs != 1 || result == nullptr) return DISP_E_BADPARAMCOUNT;
    VARIANT index;
    VariantInit(&index);
    // Converted into a local, so the caller may pass any type that turns into a long and its
    // argument stays untouched.
    if (FAILED(VariantChangeType(&index, &params->rgvarg[0], 0, VT_I4))) return DISP_E_TYPEMISMATCH;
    // With three entries, 1 to 3 pass and lead to slots 0 to 2. Zero and negative values are
    // caught first, before the cast to an unsigned type could make them large.
    if (index.lVal < 1 || static_cast<size_t>(index.lVal) > entries_.size()) return kHrIndexOutOfRange;
    IDispatch* item = nullptr;
    // The reference taken here passes to the result variant, which the caller clears.
    HRESULT hr = entries_[index.lVal - 1]->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&item));
    if (FAILED(hr)) return hr;
    VariantInit(result);
    result->vt = VT_DISPATCH;
    result->pdispVal = item;
    return S_OK;
  }

 private:
  ~AceSnapshot() = default;
  // Starts at zero because the smart pointer in AceList takes the first reference; Release deletes
  // the object when the last one goes.
  std::atomic<ULONG> refs_{0};
  std::vector<CComPtr<IHVAccessControlEntry>> entries_;
};

CComPtr<IDispatch> AceList(const std::vector<CComPtr<IHVAccessControlEntry>>& entries) {
  return CComPtr<IDispatch>(new AceSnapshot(entries));
}

}  // namespace

IHVRightsImpl::~IHVRightsImpl() = default;

void IHVRightsImpl::CheckScope(LONG scope) {
  if (scope != 0) throw kHrScopeMismatch;
}

std::wstring IHVRightsImpl::PathOfObject(IDispatch*) { return objectPath_; }

bool IHVRightsImpl::IsConnected() {
  // The path is worked out on first need and then kept, so later calls do not ask the object
  // again.
  if (objectPath_.empty() && object_) {
    // An object whose path cannot be read leaves the list unidentified.
    try {
      objectPath_ = PathOfObject(object_);
    } catch (...) {
      return false;
    }
  }
  return !objectPath_.empty();
}

void IHVRightsImpl::SetObjectPath(const std::wstring& path) {
  // Only a path that begins with "/" is converted: "/A/B" becomes "\A\B", while a field's name or
  // a path already in backslash form is kept.
  objectPath_ = path.rfind(L"/", 0) == 0 ? SwapPathSeparators(path) : path;
  for (const auto& e : entries_) {
    CHVAccessControlEntry* ace = static_cast<CHVAccessControlEntry*>(e.p);
    ace->objectPath = objectPath_;
    // Entries moved to this path count as the list's own from here on, so the next write includes
    // them.
    ace->inherited = false;
  }
}

void IHVRightsImpl::SetObject(const std::wstring& path, IDispatch* object) {
  SetObjectPath(path);
  object_ = object;
  for (const auto& e : entries_) static_cast<CHVAccessControlEntry*>(e.p)->source = object_;
}

HttpUrlHvso IHVRightsImpl::DefinitionListUrl(const wchar_t* path, LONG id) {
  HttpUrlHvso url(path);
  // The default mark goes before any id. Below "/+HV/prop" an id of 7 gives the query id=7; with
  // neither mark nor positive id, the object path becomes the last segment.
  if (default_) {
    url.AddQueryParam(L"id", L"default");
  } else if (id > 0) {
    url.AddQueryParam(L"id", std::to_wstring(id));
  } else {
    url.AppendSegment(objectPath_);
  }
  return url;
}

void IHVRightsImpl::Load() {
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
  // Depth 0 asks about one object, so anything but a single response is refused.
  if (context.tree->id != kIdMultiStatus || context.tree->GetChildCount() != 1) throw kHrBadResponse;
  const PropVal& response = (*context.tree->children)[0];
  // The old entries go only after the reply has passed the checks above, so a failed request
  // leaves the list as it was.
  entries_.clear();
  if (const PropVal* acl = ChildOf(response, kIdAcl)) ReadAcl(*acl);
}

void IHVRightsImpl::ReadAcl(const PropVal& acl) {
  if (!acl.children) return;
  const int kind = RightsKind();
  for (const PropVal& part : *acl.children) {
    if (part.id == kIdInheritsRights) {
      // Only the text "0" turns inheritance off; any other text, even an empty one, turns it on.
      // Without this element the flag keeps its value, which starts as on.
      inheritsRights_ = TextOf(part) == L"0" ? VARIANT_FALSE : VARIANT_TRUE;
      continue;
    }
    if (part.id != kIdAce || !part.children || part.children->empty()) continue;
    // These collect what one element says. Its children may come in any order, so no entry is
    // looked up or made until all have been read.
    std::wstring trustee, from;
    uint32_t flags = 0, grantMask = 0, denyMask = 0;
    bool grant = false, deny = false, inherited = false;
    for (const PropVal& c : *part.children) {
      if (c.id == kIdPrincipal) {
        if (const PropVal* href = ChildOf(c, kIdHref)) {
          std::vector<std::wstring> s = SegmentsOf(*href);
          // Two address forms are known, the same two BuildAcl writes: "/hv/+HV/trustee/" with a
          // name in the fourth segment, and "/hv/sid/" with a SID in the third.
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
        // Each flag element adds its bits; the sum is turned into one scope after the loop, so the
        // order of the flags does not matter.
        for (const PropVal& f : *c.children) flags |= wf::FlagOfElement(f.id);
      } else if ((c.id == kIdGrant || c.id == kIdDeny) && c.children) {
        // Each privilege stands for its single rights: a composite read
        // back never becomes its own bits.
        uint32_t mask = 0;
        for (const PropVal& privilege : *c.children)
          if (privilege.children)
            for (const PropVal& element : *privilege.children) mask |= wf::PrivilegeToRights(element.id, kind);
        (c.id == kIdGrant ? grantMask : denyMask) = mask;
        (c.id == kIdGrant ? grant : deny) = true;
      } else if (c.id == kIdInherited && c.children) {
        if (const PropVal* href = ChildOf(c, kIdHref)) {
          from = EntryPathOf(SegmentsOf(*href));
          // Set only when the element names the parent, since without that path the entry could
          // not be placed.
          inherited = true;
        }
      }
    }
    // An entry without a trustee stops the load and is not skipped: a later Update sends the whole
    // list, and the skipped entry would be lost from the server.
    if (trustee.empty()) throw kHrBadResponse;
    const std::wstring path = inherited ? from : objectPath_;
    const LONG scope = wf::ScopeOfFlags(flags);
    CHVAccessControlEntry* ace = nullptr;
    for (const auto& e : entries_) {
      CHVAccessControlEntry* x = static_cast<CHVAccessControlEntry*>(e.p);
      // Trustee, path and scope together make the key. The same trustee with another scope, or
      // inherited from a parent, gets an entry of its own.
      if (x->trustee == trustee && x->objectPath == path && x->scope == scope) ace = x;
    }
    if (ace == nullptr) {
      entries_.push_back(CHVAccessControlEntry::Create(GetDatabase(), kind, &ace));
      ace->session = GetSession(true);
      ace->objectPath = path;
      ace->inherited = inherited;
      // object_ is the object of this list, not of the parent, so an inherited entry goes without
      // a source and is resolved by its path.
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
    // Only the side this element carried is filled. If a deny element came first, the grant
    // element for the same key adds the allowed rights and leaves the denied ones standing.
    if (grant) fill(ace->allowed, grantMask);
    if (deny) fill(ace->denied, denyMask);
  }
}

PropVal IHVRightsImpl::BuildAcl() {
  PropVal acl(kIdAcl, kKindElement);
  // Pass 0 writes the denials and pass 1 the grants, so every deny element stands before the first
  // grant.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& e : entries_) {
      CHVAccessControlEntry* ace = static_cast<CHVAccessControlEntry*>(e.p);
      const std::set<uint32_t>& set = pass == 0 ? ace->denied : ace->allowed;
      // An entry with rights on both sides gives one element in each pass, and one with no rights
      // gives none. Inherited entries are left out because they belong to the parent's list.
      if (set.empty() || ace->inherited) continue;
      uint32_t mask = 0;
      // A right made of several is broken up first, so the loop below meets plain bits and writes
      // one privilege for each.
      for (uint32_t r : set) mask |= wf::SingleRightsOf(r, ace->kind);
      PropVal element(kIdAce, kKindElement);
      PropVal principal(kIdPrincipal, kKindElement);
      // The type alone does not decide: a repository trustee can be known by a SID as well, and
      // its text must then go under "/hv/sid".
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
      // A scope without flags, such as none at all, sends no flags element instead of an empty
      // one.
      if (uint32_t flags = wf::ScopeFlags(ace->scope)) {
        PropVal f(kIdAceFlags, kKindElement);
        for (ULONG id : wf::FlagElements(flags)) f.AddChild(PropVal(id, kKindElement));
        element.AddChild(std::move(f));
      }
      acl.AddChild(std::move(element));
      ace->isNew = false;
    }
  }
  return acl;
}

HRESULT IHVRightsImpl::RightsUpdate() {
  TraceA("IHVRightsImpl::Update");
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    // A removed entry is no longer in the list to report a change, so removals are noted apart.
    // aclChanged_ does the same for settings that belong to no entry.
    bool changed = !removed_.empty() || aclChanged_;
    for (const auto& e : entries_) {
      CHVAccessControlEntry* ace = static_cast<CHVAccessControlEntry*>(e.p);
      changed = changed || ace->isNew || ace->modified;
      ace->modified = false;
    }
    removed_.clear();
    aclChanged_ = false;
    // Nothing changed means no request, and the call succeeds.
    if (!changed) return S_OK;
    RequestContext context;
    context.tree = std::make_shared<PropVal>(BuildAcl());
    PropVal::List headers;
    // Runs after the entries are built, so a class's own parts follow them in the same element.
    AddToWrite(*context.tree, headers);
    GetSession(false)->SendRequest(L"ACL", GetObjectUrl(), headers, context, 0);
    if (context.tree) CheckMultiStatusReply(*context.tree);
    return S_OK;
  });
}

bool IHVRightsImpl::Shown(const CHVAccessControlEntry& ace) const {
  // An empty filter name shows every entry. Otherwise the name has to equal the stored trustee
  // text, which for a Windows account is its SID.
  return filterName_.empty() || ace.trustee == filterName_;
}

HRESULT IHVRightsImpl::RightsNewEnum(IUnknown** pVal) {
  TraceA("IHVRightsImpl::get__NewEnum");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    // Every entry, whatever the filter: the enumerator walks a list of its
    // own that holds them.
    CComPtr<IDispatch> all = AceList(entries_);
    // The count is that of the unfiltered list, to match the snapshot it walks.
    return HVEnumVar::NewEnum(all, static_cast<LONG>(entries_.size()), pVal);
  });
}

HRESULT IHVRightsImpl::RightsCount(LONG* pVal) {
  TraceA("IHVRightsImpl::get_Count");
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<LONG>(std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) {
    return Shown(*static_cast<CHVAccessControlEntry*>(e.p));
  }));
  return S_OK;
}

HRESULT IHVRightsImpl::RightsItem(LONG Index, IDispatch** pVal) {
  return Guard(GetInterfaceId(), "IHVRightsImpl::get_Item", pVal, [&]() -> HRESULT {
    // Only shown entries are counted, because the second half of the test runs only when the first
    // holds. If slots 0 and 2 are shown, Index 2 gives slot 2; 0 or 3 runs through the loop and
    // throws.
    LONG seen = 0;
    for (const auto& e : entries_)
      if (Shown(*static_cast<CHVAccessControlEntry*>(e.p)) && ++seen == Index)
        return e->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
    throw kHrIndexOutOfRange;
  });
}

HRESULT IHVRightsImpl::FindEntry(const std::wstring& text, LONG scope, IDispatch* object, IDispatch** pVal) {
  // The search text may be a SID or an account name, so both forms are worked out, and a stored
  // trustee may match either. Everything is upper-cased, which makes the match ignore case.
  const std::wstring u = Upper(text);
  std::wstring a = SidStringToAccountName(u.c_str()), s;
  if (!a.empty()) {
    s = u;
  } else {
    a = u;
    s = AccountNameToSidString(u.c_str());
  }
  // No object stands for the list's own path. To find an inherited entry, the caller must pass the
  // parent it came from.
  const std::wstring path = object == nullptr ? objectPath_ : PathOfObject(object);
  for (const auto& e : entries_) {
    CHVAccessControlEntry* ace = static_cast<CHVAccessControlEntry*>(e.p);
    if (ace->objectPath != path || ace->scope != scope) continue;
    const std::wstring id = Upper(ace->trustee);
    // The test for an empty SID keeps a name that did not resolve from matching by its missing
    // SID.
    if (id == u || id == a || (!s.empty() && id == s)) return e->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
  }
  return kHrNoSuchAce;
}

HRESULT IHVRightsImpl::RightsRetrieveByName(BSTR Trustee, LONG Scope, IDispatch* Object, IDispatch** pVal) {
  return Guard(GetInterfaceId(), "IHVRightsImpl::RetrieveAccessControlEntryByName", pVal, [&]() -> HRESULT {
    HRESULT hr = FindEntry(Trustee ? std::wstring(Trustee, SysStringLen(Trustee)) : L"", Scope, Object, pVal);
    // Thrown and not returned, so the miss takes the guard's path for errors as the other failures
    // do.
    if (hr == kHrNoSuchAce) throw kHrNoSuchAce;
    return hr;
  });
}

HRESULT IHVRightsImpl::RightsAddByName(BSTR Trustee, LONG Scope, IDispatch** pVal) {
  return Guard(GetInterfaceId(), "IHVRightsImpl::AddAccessControlEntryByName", pVal, [&]() -> HRESULT {
    CheckScope(Scope);
    const std::wstring text = Trustee ? std::wstring(Trustee, SysStringLen(Trustee)) : L"";
    // An entry already there for this trustee, scope and object is handed back, so adding twice
    // does not make a duplicate.
    if (FindEntry(text, Scope, object_, pVal) != kHrNoSuchAce) return S_OK;
    CHVAccessControlEntry* ace = nullptr;
    entries_.push_back(CHVAccessControlEntry::Create(GetDatabase(), RightsKind(), &ace));
    ace->session = GetSession(true);
    ace->source = object_;
    ace->objectPath = objectPath_;
    // Marks the list as changed for the next Update even if the caller sets no right on the entry.
    ace->isNew = true;
    ace->scope = Scope;
    ace->SetTrusteeName(text);
    removed_.erase({text, Scope});
    return static_cast<IHVAccessControlEntry*>(ace)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
  });
}

HRESULT IHVRightsImpl::RightsAdd(IDispatch* Trustee, LONG Scope, IDispatch** pVal) {
  TraceA("IHVRightsImpl::AddAccessControlEntry");
  CComBSTR name;
  HRESULT hr = TrusteeNameOf(Trustee, name);
  // An object that gives no name stops here, before the list is touched.
  if (FAILED(hr)) return hr;
  return RightsAddByName(name, Scope, pVal);
}

HRESULT IHVRightsImpl::RightsRetrieve(IDispatch* Trustee, LONG Scope, IDispatch* Object, IDispatch** pVal) {
  TraceA("IHVRightsImpl::RetrieveAccessControlEntry");
  CComBSTR name;
  HRESULT hr = TrusteeNameOf(Trustee, name);
  if (FAILED(hr)) return hr;
  return RightsRetrieveByName(name, Scope, Object, pVal);
}

HRESULT IHVRightsImpl::RightsRemove(IDispatch* Ace) {
  TraceA("IHVRightsImpl::RemoveAccessControlEntry");
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    CHVAccessControlEntry* target = CHVAccessControlEntry::FromDispatch(Ace);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      CHVAccessControlEntry* ace = static_cast<CHVAccessControlEntry*>(it->p);
      if (ace != target) continue;
      // An inherited entry carries the parent's path and can only be removed from that parent's
      // list.
      if (ace->objectPath != objectPath_) throw kHrRemoveOthersAce;
      // Noted before the erase, which may drop the last reference to the entry. An object that is
      // not in this list matches nothing, and the call still returns S_OK.
      removed_.insert({ace->trustee, ace->scope});
      entries_.erase(it);
      return S_OK;
    }
    return S_OK;
  });
}

HRESULT IHVRightsImpl::RightsGetFilter(IDispatch** pVal) {
  TraceA("IHVRightsImpl::get_FilterTrustee");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (filter_) return filter_.CopyTo(pVal);
  return S_OK;
}

HRESULT IHVRightsImpl::RightsPutFilter(IDispatch* newVal) {
  TraceA("IHVRightsImpl::put_FilterTrustee");
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    // The old filter goes first, so null or an object without a trustee name leaves the list
    // unfiltered.
    filter_.Release();
    filterName_.clear();
    if (newVal == nullptr) return S_OK;
    CComBSTR name;
    HRESULT hr = TrusteeNameOf(newVal, name);
    // An object with no trustee name sets no filter.
    if (hr == E_INVALIDARG) return S_OK;
    if (FAILED(hr)) return hr;
    filter_ = newVal;
    filterName_.assign(name.m_str ? name.m_str : L"", name.Length());
    return S_OK;
  });
}

HRESULT IHVRightsImpl::RightsObject(IDispatch** pVal) {
  TraceA("IHVRightsImpl::get_Object");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNotIdentified;
    // A list known only by its path, such as a default list, succeeds with a null object.
    return object_ ? object_.CopyTo(pVal) : S_OK;
  });
}

}  // namespace repoclient
