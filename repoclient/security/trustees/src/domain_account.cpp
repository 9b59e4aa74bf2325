/*
 * Represents a Windows account as a repository trustee whose key is its SID. Windows itself turns
 * the caller's text into SID, name and kind (ResolveAccount); the server then supplies the
 * repository's settings for that SID. Both factories therefore resolve first and read afterwards,
 * since the request address is built from the cached SID. Changes collect locally until Update,
 * which posts the settings and then sends tags and attributes through the trustee base. The flag
 * secured_ follows whether the server holds settings for the account: reading, creating and
 * deleting all move it.
 */
#include "trustees/domain_account.h"

#include "sddl.h"

#include "content/variant_property.h"
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"
#include "security/sid_strings.h"
#include "server/database.h"
#include "trustees/group.h"
#include "trustees/user_area.h"
#include "trustees/watermarks.h"

namespace repoclient {

using namespace trustee_ids;

namespace {

constexpr ULONG kGranted = 210096, kDenied = 210097, kIsSecured = 210163, kLastLogon = 100334, kLastLogout = 100460;
constexpr HRESULT kHrAccountNotFound = static_cast<HRESULT>(0x80040460u);
constexpr HRESULT kHrNotAllDeleted = static_cast<HRESULT>(0x80040462u);
constexpr HRESULT kHrWrongKind = static_cast<HRESULT>(0xC0042328u);
// Goes out as the one "fields" value of the ordinary read; tags and the effective audit mask are
// requested separately, through the base class.
constexpr wchar_t kDefaultFields[] = L"uif|priv|auditmask|granted|denied|linkedaccts|readonlyaccess";

// Bodies report failure by throwing an HRESULT, so they have to run inside the guard. Null checks
// on out pointers stay with the callers, ahead of this call.
template <class Body>
HRESULT AccountMember(const char* name, Body&& body) {
  TraceA("CHVDomainAccount::%s", name);
  return GuardComMethod(IID_IHVDomainAccount, std::forward<Body>(body));
}

// Normalises to the two values COM callers compare with: a VT_BOOL holding 1 becomes VARIANT_TRUE
// (-1), and an integer 5 is converted to the same. A value that Windows cannot convert counts as a
// malformed reply and throws.
VARIANT_BOOL BoolOf(const VARIANT& value) {
  if (value.vt == VT_BOOL) return value.boolVal != VARIANT_FALSE ? VARIANT_TRUE : VARIANT_FALSE;
  CComVariant converted;
  if (FAILED(VariantChangeType(&converted, &value, 0, VT_BOOL))) throw kHrBadResponse;
  return converted.boolVal != VARIANT_FALSE ? VARIANT_TRUE : VARIANT_FALSE;
}

// Allocates by length, so embedded nulls survive and an empty text gives a valid zero-length BSTR.
// The caller owns the result.
HRESULT CopyOut(const std::wstring& text, BSTR* out) {
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// Builds a request list with one entry per account, keeping order and duplicates. The SID travels
// in the name property; an empty input gives a root without children.
std::shared_ptr<PropVal> BuildWinAccountList(const std::vector<std::wstring>& accounts) {
  auto root = std::make_shared<PropVal>(kCol, kKindElement);
  for (const std::wstring& account : accounts) {
    std::wstring sid = AccountNameToSidString(account.c_str());
    // Without a SID for it, the text goes out as the caller gave it, so the entry is still sent.
    if (sid.empty()) sid = account;
    PropVal entry(CHVDomainAccount::kWinAcct, kKindElement);
    PropVal name(kName, kKindText);
    name.SetString(sid.c_str());
    entry.AddProperty(std::move(name));
    root->AddChild(std::move(entry));
  }
  return root;
}

CHVDomainAccount::CHVDomainAccount() { TraceA("CHVDomainAccount::CHVDomainAccount"); }
CHVDomainAccount::~CHVDomainAccount() { TraceA("CHVDomainAccount::~CHVDomainAccount"); }

CComPtr<IDispatch> CHVDomainAccount::GetSelfDispatch() { return SelfDispatch(static_cast<IHVDomainAccount*>(this)); }

// Accepts a SID string or an account name. S_OK does not mean the account was found: an unknown
// SID is kept as both SID and name, while an unknown name leaves the cached SID and name as they
// were. In both cases sidType_ stays SidTypeInvalid, which put_ReadOnlyAccess relies on.
HRESULT CHVDomainAccount::ResolveAccount(const std::wstring& account) {
  sidType_ = SidTypeInvalid;
  PSID sid = nullptr;
  // The converted SID is allocated by Windows and must be released with LocalFree, which happens
  // below before any return. Text that fails the conversion falls through to the lookup by name.
  if (IsSidString(account.c_str()) && ConvertStringSidToSidW(account.c_str(), &sid) && sid != nullptr) {
    wchar_t name[48], domain[129];
    DWORD nameSize = 48, domainSize = 129;
    SID_NAME_USE use = SidTypeInvalid;
    const bool found = IsValidSid(sid) && LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use);
    LocalFree(sid);
    // Stored before the lookup result is examined, so an account this machine cannot resolve still
    // has its key. Upper case is the form ReadProperty compares against.
    SetSid(CaseFolded(account, true));
    if (!found) {
      SetName(account);
      return S_OK;
    }
    sidType_ = use;
    // For domain "Corp" and name "Editors" the cached name becomes "CORP\EDITORS".
    SetName(CaseFolded(std::wstring(domain) + L"\\" + name, true));
    // A local group (alias) counts as a user here. Other kinds, such as a computer or a domain,
    // are refused, though SID, name and sidType_ are already set by then; CreateForCollection
    // drops such a row.
    if (use == SidTypeUser || use == SidTypeAlias) isUser_ = VARIANT_TRUE;
    else if (use == SidTypeGroup || use == SidTypeWellKnownGroup) isUser_ = VARIANT_FALSE;
    else return kHrAccountNotFound;
    return S_OK;
  }
  // 68 bytes hold the largest possible SID: 8 bytes of header plus 15 sub-authorities of 4 bytes
  // each.
  BYTE bytes[68];
  wchar_t domain[129];
  DWORD sidSize = sizeof bytes, domainSize = 129;
  SID_NAME_USE use = SidTypeInvalid;
  if (LookupAccountNameW(nullptr, account.c_str(), bytes, &sidSize, domain, &domainSize, &use) && IsValidSid(bytes)) {
    sidType_ = use;
    // On this path no kind is refused: whatever is not a group or well-known group counts as a
    // user.
    isUser_ = (use == SidTypeGroup || use == SidTypeWellKnownGroup) ? VARIANT_FALSE : VARIANT_TRUE;
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(bytes, &text) && text != nullptr) {
      SetSid(CaseFolded(text, true));
      LocalFree(text);
      // Set together with the SID, and in the caller's own spelling, unlike the upper-cased name
      // built from a SID.
      SetName(account);
    }
  }
  return S_OK;
}

CComPtr<IDispatch> CHVDomainAccount::CreateForDispatch(IHVObjectImpl& creator, BSTR account) {
  TraceA("CHVDomainAccount::CreateForDispatch");
  CComObject<CHVDomainAccount>* object = nullptr;
  ThrowIfFailed(CComObject<CHVDomainAccount>::CreateInstance(&object));
  // CreateInstance hands back an object without references. This pointer takes the first one, so a
  // throw further down releases the object.
  CComPtr<IDispatch> dispatch = object->GetSelfDispatch();
  object->InheritConnection(creator);
  object->ResolveAccount(BstrText(account));
  // Starts as unsecured; the read below turns it on once the server answers with an account
  // element.
  object->secured_ = VARIANT_FALSE;
  HRESULT hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

// Fills the object from a reply row. Returns null, not an error, when the row's SID belongs to a
// refused kind, so the caller must be ready to skip it.
CComPtr<IDispatch> CHVDomainAccount::CreateForCollection(IHVObjectImpl& creator, const PropVal& row) {
  CComObject<CHVDomainAccount>* object = nullptr;
  ThrowIfFailed(CComObject<CHVDomainAccount>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch = object->GetSelfDispatch();
  object->InheritConnection(creator);
  if (FAILED(object->ResolveAccount(RowText(row, kSid)))) return nullptr;
  object->secured_ = VARIANT_TRUE;
  // The row's contents are presented under the account's element id, which ReadProperty accepts.
  // The element shares the row's lists instead of copying them.
  PropVal element(kWinAcct, kKindElement);
  element.children = row.children;
  element.properties = row.properties;
  HRESULT hr = object->Read(element);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

HttpUrlHvso CHVDomainAccount::GetObjectUrl() {
  if (!IsIdentified()) throw kHrNotIdentified;
  HttpUrlHvso url(L"/+HV/winacct");
  url.AddQueryParam(L"sid", BstrText(CachedSid()));
  return url;
}

void CHVDomainAccount::GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) {
  // These reads use the base class's requests. A trustee root in the reply is renamed to the
  // account element, so both branches leave the same root id behind.
  if (context.requestedId == kRow || context.requestedId == kTags || context.requestedId == kEffAuditMask) {
    IHVTrusteeImpl::GetPropertiesFromServer(headers, context);
    if (context.tree && context.tree->id == kTrustee) context.tree->id = kWinAcct;
    return;
  }
  HttpUrlHvso url = GetObjectUrl();
  url.AddQueryParam(L"fields", kDefaultFields);
  PropVal::List sent;
  GetSession(false)->SendRequest(L"GET", url, sent, context, 0);
  if (!context.tree) throw kHrBadResponse;
  // Comes before the id test, so that a failure reported in the statuses is not hidden behind the
  // general bad-response code.
  CheckMultiStatusReply(*context.tree);
  if (context.tree->id != kWinAcct) throw kHrBadResponse;
  secured_ = VARIANT_TRUE;
}

bool CHVDomainAccount::ReadProperty(const PropVal& record) {
  // Name, id, description, flags and type from the server are turned away, which keeps the name
  // that came from the Windows lookup. Whatever is not listed here goes to the base class.
  switch (record.id) {
    case kName:
    case kId:
    case kDescrip:
    case kFlags:
    case kTt: return false;
    case kSid: {
      // The SID the account was resolved to comes back: the name stays as
      // the caller wrote it.
      const std::wstring sid = record.value.vt == VT_BSTR ? BstrText(record.value.bstrVal) : std::wstring();
      // Both sides are upper case, so a difference in letter case alone does not cause a new
      // lookup. A different SID replaces SID, name and kind together.
      if (CaseFolded(sid, true) != BstrText(CachedSid())) ResolveAccount(sid);
      return true;
    }
    // Anything but a date resets the field to an empty VARIANT, so an earlier login time does not
    // linger.
    case kLastLogon: lastLogin_ = record.value.vt == VT_DATE ? CComVariant(record.value) : CComVariant(); return true;
    case kLastLogout: lastLogout_ = record.value.vt == VT_DATE ? CComVariant(record.value) : CComVariant(); return true;
    case kWinAcct: return true;
    case kGranted: trusted_ = BoolOf(record.value); return true;
    case kDenied: denied_ = BoolOf(record.value); return true;
    case kIsSecured: secured_ = BoolOf(record.value); return true;
    default: return IHVTrusteeImpl::ReadProperty(record);
  }
}

void CHVDomainAccount::PrepareUpdate(std::map<ULONG, PendingChange>& changes, PropVal::List& headers) {
  // Noted before the base class handles the flags, so that an audit change alone is enough to
  // trigger the settings request.
  if (OwnAuditFlags().modified) settingsChanged_ = true;
  IHVTrusteeImpl::PrepareUpdate(changes, headers);
}

void CHVDomainAccount::SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                                              std::shared_ptr<PropVal>&) {
  TraceA("CHVDomainAccount::SendPropertiesToServer");
  CComPtr<IHVSession> session = GetSession(false);
  // An Update that touches just tags or attributes skips this request. The two change lists become
  // the element's properties (first) and children (second).
  if (first || second || settingsChanged_) {
    auto root = std::make_shared<PropVal>(kCol, kKindElement);
    PropVal account(kWinAcct, kKindElement);
    if (second) account.children = std::make_shared<PropVal::List>(*second);
    // A copy, because the SID is appended below and must not end up in the caller's list.
    account.properties = first ? std::make_shared<PropVal::List>(*first) : std::make_shared<PropVal::List>();
    if (CachedSid().Length() > 0) {
      PropVal sid(kSid, kKindText);
      sid.SetString(CachedSid());
      account.AddProperty(std::move(sid));
    }
    root->AddChild(std::move(account));
    RequestContext context;
    // The context carries the request tree out and the reply tree back. A pointer still equal to
    // root means no reply tree arrived, which is why the check below compares the two.
    context.tree = root;
    session->Send(L"POST", L"/+HV/setacctsec", context);
    // A failure the server reports in the reply's statuses is one: the
    // settings were not saved.
    if (context.tree && context.tree != root) CheckMultiStatusReply(*context.tree);
  }
  SendTags();
  if (HasAttributeChanges()) SendAttributes(headers);
}

// Answers from the cache without a request: the name, else the SID, else E_FAIL.
HRESULT CHVDomainAccount::get_Name(BSTR* pVal) {
  TraceA("CHVDomainAccount::get_Name");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (CachedName().Length() > 0) return CopyOut(BstrText(CachedName()), pVal);
  if (CachedSid().Length() > 0) return CopyOut(BstrText(CachedSid()), pVal);
  return E_FAIL;
}

HRESULT CHVDomainAccount::get_SID(BSTR* pVal) {
  TraceA("CHVDomainAccount::get_SID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (CachedSid().Length() > 0) return CopyOut(BstrText(CachedSid()), pVal);
  return E_FAIL;
}

HRESULT CHVDomainAccount::get_TrusteeType(Trustee_Type* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = TRUSTEE_DOMAIN;
  return S_OK;
}

HRESULT CHVDomainAccount::get_IsUser(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  // The kind was settled by ResolveAccount, so no request is needed, but the account has to exist
  // first.
  return AccountMember("get_IsUser", [&]() -> HRESULT {
    if (!Exists()) throw kHrNotIdentified;
    *pVal = isUser_;
    return S_OK;
  });
}

HRESULT CHVDomainAccount::put_FeatureRight(Feature_Right r, VARIANT_BOOL v) {
  HRESULT hr = TrusteePutFeatureRight(r, v);
  // Set after success alone, so a rejected right does not cause a settings request.
  if (SUCCEEDED(hr)) settingsChanged_ = true;
  return hr;
}

HRESULT CHVDomainAccount::put_ReadOnlyAccess(VARIANT_BOOL v) {
  return AccountMember("put_ReadOnlyAccess", [&]() -> HRESULT {
    // Turning access read-only is limited to users, domain groups and accounts whose kind is
    // unknown. For a well-known group, VARIANT_TRUE throws kHrWrongKind while VARIANT_FALSE
    // passes, so the restriction can be lifted from an account of whatever kind.
    if (v != VARIANT_FALSE && sidType_ != SidTypeUser && sidType_ != SidTypeGroup && sidType_ != SidTypeInvalid)
      throw kHrWrongKind;
    HRESULT hr = SetBoolProperty(&ReadOnly(), kReadOnly, v, false);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return S_OK;
  });
}

HRESULT CHVDomainAccount::GetGroupNames(IDispatch** pVal) {
  TraceA("CHVDomainAccount::GetGroupNames");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDomainAccount, [&]() -> HRESULT {
    if (!Exists()) throw kHrNotIdentified;
    *pVal = CHVGroupNameCollection::ForAccount(*this, BstrText(CachedSid())).Detach();
    return S_OK;
  });
}

HRESULT CHVDomainAccount::Create(IDispatch* Database, BSTR Name) {
  return AccountMember("Create", [&]() -> HRESULT {
    if (Exists()) throw static_cast<HRESULT>(0x80040307u);
    // The connection has to be in place before Update can send anything.
    HRESULT hr = put_Connection(Database);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    ResolveAccount(BstrText(Name));
    // A new account may have no property changes at all. The flag forces the settings request
    // anyway, which then carries little more than the SID.
    settingsChanged_ = true;
    hr = IHVObjectImpl::Update();
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    secured_ = VARIANT_TRUE;
    return S_OK;
  });
}

HRESULT CHVDomainAccount::Delete() {
  return AccountMember("Delete", [&]() -> HRESULT {
    if (!Exists()) throw kHrNotIdentified;
    auto root = std::make_shared<PropVal>(kCol, kKindElement);
    PropVal account(kWinAcct, kKindElement);
    PropVal sid(kSid, kKindText);
    sid.SetString(CachedSid());
    account.AddProperty(std::move(sid));
    root->AddChild(std::move(account));
    HttpUrlHvso url(L"/+HV/delacctsec");
    // One request asks for all four parts to be removed: security settings, tags, watermarks and
    // audit reasons.
    for (const wchar_t* part : {L"security", L"tags", L"watermarks", L"auditreasons"}) url.AddQueryParam(part, L"1");
    RequestContext context;
    context.tree = root;
    GetSession(false)->Send(L"POST", url, context);
    // Here a multi-status reply of whatever content means that some part remained. The throw comes
    // before the local reset, so the object keeps its SID and Delete can be called again.
    if (context.tree && context.tree != root && context.tree->id == kMultiStatus) throw kHrNotAllDeleted;
    secured_ = VARIANT_FALSE;
    // Without name and SID the object is no longer tied to an account: get_Name and get_SID return
    // E_FAIL from here on.
    SetName({});
    SetSid({});
    return S_OK;
  });
}

HRESULT CHVDomainAccount::get_IsSecured(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return AccountMember("get_IsSecured", [&]() -> HRESULT {
    if (!Exists()) throw kHrNotIdentified;
    *pVal = secured_;
    return S_OK;
  });
}

HRESULT CHVDomainAccount::get_IsTrusted(VARIANT_BOOL* pVal) {
  TraceA("CHVDomainAccount::get_IsTrusted");
  // The value comes from the "granted" record, which ReadProperty stores in trusted_.
  return GetBoolProperty(pVal, kGranted, trusted_);
}

HRESULT CHVDomainAccount::get_IsDenied(VARIANT_BOOL* pVal) {
  TraceA("CHVDomainAccount::get_IsDenied");
  return GetBoolProperty(pVal, kDenied, denied_);
}

HRESULT CHVDomainAccount::get_LinkedTrustees(IDispatch** pVal) {
  TraceA("CHVDomainAccount::get_LinkedTrustees");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDomainAccount, [&]() -> HRESULT {
    *pVal = CHVTrusteeCollection::ForAccount(*this, LinkedAccounts(), BstrText(CachedSid())).Detach();
    return S_OK;
  });
}

HRESULT CHVDomainAccount::get_Watermarks(IDispatch** pVal) {
  TraceA("CHVDomainAccount::get_Watermarks");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDomainAccount, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    *pVal = CHVGroupWatermarks::ForAccount(*this, GetSelfDispatch()).Detach();
    return S_OK;
  });
}

HRESULT CHVDomainAccount::GetRecycleBin(IDispatch** pVal) {
  TraceA("CHVDomainAccount::GetRecycleBin");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDomainAccount, [&]() -> HRESULT {
    if (!Exists()) throw kHrNotIdentified;
    // The recycle bin maker is a hook installed from elsewhere; until that has happened the member
    // answers E_NOTIMPL.
    if (g_recycleBinHooks.bin == nullptr) return E_NOTIMPL;
    CComBSTR sid(CachedSid());
    *pVal = g_recycleBinHooks.bin(*this, sid).Detach();
    return S_OK;
  });
}

HRESULT CHVDomainAccount::get_LastLogin(VARIANT* pVal) {
  TraceA("CHVDomainAccount::get_LastLogin");
  return GetVariantProperty(lastLogin_, pVal, *this, kLastLogon);
}

HRESULT CHVDomainAccount::get_LastLogout(VARIANT* pVal) {
  TraceA("CHVDomainAccount::get_LastLogout");
  return GetVariantProperty(lastLogout_, pVal, *this, kLastLogout);
}

namespace {
// Common frame of the three user area members: it clears the result, requires an existing account
// and hands its SID to `make` as the owner of the areas.
template <class Make>
HRESULT AreaMember(CHVDomainAccount& account, const char* name, IDispatch** pVal, Make&& make) {
  TraceA("CHVDomainAccount::%s", name);
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDomainAccount, [&]() -> HRESULT {
    if (!account.Exists()) throw kHrNotIdentified;
    *pVal = make(BstrText(account.CachedSid())).Detach();
    return S_OK;
  });
}
}  // namespace

HRESULT CHVDomainAccount::GetUserAreas(IDispatch** pVal) {
  return AreaMember(*this, "GetUserAreas", pVal,
                    [&](const std::wstring& sid) { return CHVUserAreaCollection::Create(*this, sid); });
}

HRESULT CHVDomainAccount::GetUserAreaByName(BSTR Name, IDispatch** pVal) {
  return AreaMember(*this, "GetUserAreaByName", pVal, [&](const std::wstring& sid) {
    // SysStringLen gives 0 for a null BSTR too, so null and empty names are both refused. The id 0
    // passed below tells the factory to go by name.
    if (SysStringLen(Name) == 0) throw kHrNotIdentified;
    return CHVUserArea::CreateForDispatch(0, *this, sid, BstrText(Name));
  });
}

HRESULT CHVDomainAccount::GetUserAreaByID(LONG ID, IDispatch** pVal) {
  return AreaMember(*this, "GetUserAreaByID", pVal, [&](const std::wstring& sid) {
    // The factory takes an id above 0 as known. With 0 and the empty name passed here, nothing
    // would identify the area.
    if (ID <= 0) throw kHrNotIdentified;
    return CHVUserArea::CreateForDispatch(ID, *this, sid, {});
  });
}

// Enters the class in ATL's object map, so it can be created by CLSID. Such an object has no
// account until Create gives it a connection and a name.
OBJECT_ENTRY_AUTO(CLSID_HVDomainAccount, CHVDomainAccount)

}  // namespace repoclient
