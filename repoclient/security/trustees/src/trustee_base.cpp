/*
 * Shared core for user, group and account objects that stand for one server-side trustee. Reads
 * start from a COM member, which loads a property on demand through GetPropertiesFromServer; the
 * reply is then taken apart by ReadProperty, ReadTags and ReadAttributes into cached fields.
 * Writes change those fields and leave a pending mark: a recorded property change, a modified
 * flag, or a name in one of the tag and attribute sets. An update turns the marks into requests,
 * with PrepareUpdate adding the audit changes and SendPropertiesToServer sending the properties
 * first, then tags, then attributes. Failures inside the member bodies are thrown as HRESULT
 * values, so those bodies run under GuardComMethod.
 */
#include "trustees/trustee_base.h"

#include "audit/audit_reason.h"
#include "metadata/tag.h"
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "wire/text_codec.h"
#include "wire/trace.h"
#include "rights/flag_property.h"
#include "trustees/domain_account_lists.h"
#include "trustees/group.h"

namespace repoclient {

using namespace trustee_ids;

namespace {

// Lower case in the sense of CaseFolded; used to compare the type word of a reply without regard
// to case.
std::wstring Lower(std::wstring text) { return CaseFolded(std::move(text), false); }

// Empty and null variants give an empty string. Any other type is converted to a BSTR and passed
// back in, so the recursion ends in the first branch on the second call. A failed conversion
// throws.
std::wstring TextOfValue(const VARIANT& value) {
  if (value.vt == VT_BSTR) return value.bstrVal ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal)) : L"";
  if (value.vt == VT_EMPTY || value.vt == VT_NULL) return L"";
  CComVariant converted;
  ThrowIfFailed(VariantChangeType(&converted, &value, 0, VT_BSTR));
  return TextOfValue(converted);
}

// A signed value keeps its bit pattern, so VT_I4 -1 becomes 0xFFFFFFFF. Other types go through a
// 64-bit integer so that text such as "4294967295", too large for a signed 32-bit value, still
// converts; the cast then keeps the low 32 bits.
ULONG UnsignedOf(const VARIANT& value) {
  if (value.vt == VT_UI4) return value.ulVal;
  if (value.vt == VT_I4) return static_cast<ULONG>(value.lVal);
  CComVariant converted;
  if (SUCCEEDED(VariantChangeType(&converted, &value, 0, VT_I8))) return static_cast<ULONG>(converted.llVal);
  throw kHrBadResponse;
}

// Keeps "no value" apart from "empty text": an empty or null variant leaves the field a null BSTR,
// while a zero-length string is stored as an allocated one. TrusteeSid relies on that difference.
void AssignText(CComBSTR& field, const VARIANT& value) {
  if (value.vt == VT_EMPTY || value.vt == VT_NULL || (value.vt == VT_BSTR && value.bstrVal == nullptr)) {
    field.Empty();
    return;
  }
  std::wstring text = TextOfValue(value);
  // Attach hands the new string to the field, which then owns and frees it.
  field.Attach(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
  if (field.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
}

// The caller owns the result and frees it with SysFreeString. Empty text still yields an allocated
// string, so a null result means the allocation failed.
HRESULT CopyText(const std::wstring& text, BSTR* out) {
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

std::wstring TextOf(BSTR text) { return BstrText(text); }

// Traces the call and runs the body under the guard. A body may throw an HRESULT, and a C++
// exception must not cross a COM boundary, so code that can throw belongs inside the body.
template <class Body>
HRESULT Member(IHVTrusteeImpl& self, const char* name, Body&& body) {
  TraceA("IHVTrusteeImpl::%s", name);
  return GuardComMethod(self.GetInterfaceId(), std::forward<Body>(body));
}

// The name a tag object gives.
CComBSTR TagName(IDispatch* object) {
  // The query gives a null pointer both for a null object and for one that does not support
  // IHVTag, so both end as E_INVALIDARG.
  CComQIPtr<IHVTag> tag(object);
  if (!tag) throw static_cast<HRESULT>(E_INVALIDARG);
  CComBSTR name;
  HRESULT hr = tag->get_Name(&name);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return name;
}

}  // namespace

// The length comes from the BSTR itself, not from a terminator, so embedded null characters
// survive. A null BSTR counts as empty text.
std::wstring BstrText(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

// Works in place on its own copy of the text and maps character by character, so the length stays
// the same.
std::wstring CaseFolded(std::wstring text, bool upper) {
  if (!text.empty()) {
    if (upper) CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
    else CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  }
  return text;
}

// Strict ordering that ignores case under the user's locale. Names that differ only in case are
// neither less nor greater than each other, so a container ordered by this treats "Admin" and
// "ADMIN" as one key.
bool NoCaseLess::operator()(const std::wstring& a, const std::wstring& b) const {
  CComBSTR x(static_cast<int>(a.size()), a.data()), y(static_cast<int>(b.size()), b.data());
  return VarBstrCmp(x, y, LOCALE_USER_DEFAULT, NORM_IGNORECASE) == VARCMP_LT;
}

// Reports an unidentified object by return value, not by throwing, so a caller working inside a
// guarded body has to test the result.
HRESULT PutObjectName(IHVObjectImpl& object, BSTR name, BSTR* field, bool asProperty) {
  if (!object.IsIdentified()) return kHrNotIdentified;
  return object.SetBstrProperty(field, name, kName, asProperty);
}

// Queues the overwrite header among the object's pending headers, so it must be called before the
// update it is meant for. Failure is thrown and the return value is S_OK in every other case,
// which is why TrusteeCreate does not test it.
HRESULT SetOverwriteProperty(IHVObjectImpl& object, bool exists, VARIANT_BOOL value) {
  if (exists && !object.IsIdentified()) throw kHrNotIdentified;
  PropVal overwrite(kHeaderOverwrite, kKindBool);
  overwrite.SetBool(value);
  object.AddPendingHeader(overwrite);
  return S_OK;
}

// A child element wins over a property with the same id. A row with neither gives empty text,
// which the caller cannot tell from a value that is present but empty.
std::wstring RowText(const PropVal& row, ULONG id) {
  size_t at = 0;
  if (row.FindChild(id, &at)) return TextOfValue((*row.children)[at].value);
  if (row.FindProperty(id, &at)) return TextOfValue((*row.properties)[at].value);
  return L"";
}

// Same lookup order as RowText. A missing value gives 0, while one that is present but not numeric
// throws kHrBadResponse.
LONG RowLong(const PropVal& row, ULONG id) {
  size_t at = 0;
  const PropVal* found = nullptr;
  if (row.FindChild(id, &at)) found = &(*row.children)[at];
  else if (row.FindProperty(id, &at)) found = &(*row.properties)[at];
  if (found == nullptr) return 0;
  return static_cast<LONG>(UnsignedOf(found->value));
}

IHVTrusteeImpl::IHVTrusteeImpl() { TraceA("IHVTrusteeImpl::IHVTrusteeImpl"); }
IHVTrusteeImpl::~IHVTrusteeImpl() { TraceA("IHVTrusteeImpl::~IHVTrusteeImpl"); }

// Sets the field directly and records no change, so by itself this sends nothing on the next
// update.
void IHVTrusteeImpl::SetInternalName(const std::wstring& name) {
  name_.Attach(SysAllocStringLen(name.data(), static_cast<UINT>(name.size())));
}

void IHVTrusteeImpl::SetSid(const std::wstring& sid) {
  sid_.Attach(SysAllocStringLen(sid.data(), static_cast<UINT>(sid.size())));
}

// A trustee that is not on the server yet has nothing to load; its members then work on local
// values alone.
void IHVTrusteeImpl::LoadIfExists(ULONG id) {
  if (Exists()) EnsurePropertyLoaded(id);
}

void IHVTrusteeImpl::CheckWritable() {
  if (!IsIdentified()) throw kHrNotIdentified;
}

// Rewraps a row of a list reply as a trustee element, so that rows and single-trustee replies go
// through the same reading code.
void IHVTrusteeImpl::ReadRow(const PropVal& row) {
  PropVal element(kTrustee, kKindElement);
  element.children = row.children;
  element.properties = row.properties;
  HRESULT hr = Read(element);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
}

// The id takes precedence over the name: with id_ 42 the address is /+HV/trustee with the query
// parameter id set to 42, and with id_ 0 the name becomes a path segment. Because of this, a
// trustee whose id is known stays reachable while its name is being changed.
HttpUrlHvso IHVTrusteeImpl::GetObjectUrl() {
  if (!IsIdentified()) throw kHrNotIdentified;
  HttpUrlHvso url(L"/+HV/trustee");
  if (id_ > 0) url.AddQueryParam(L"id", std::to_wstring(id_));
  else url.AppendSegment(std::wstring_view(name_.m_str, name_.Length()));
  return url;
}

// Attributes (kRow) are fetched with PROPFIND, everything else with GET. The context carries data
// both ways: its tree holds the request body going out and the reply coming back.
void IHVTrusteeImpl::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  HttpUrlHvso url = GetObjectUrl();
  PropVal::List headers;
  CComPtr<IHVSession> session = GetSession(false);
  if (context.requestedId == kRow) {
    PropVal depth(kHeaderDepth, kKindText);
    // Depth 0 limits PROPFIND to the addressed resource, which is why exactly one response is
    // required below.
    depth.SetString(L"0");
    headers.push_back(depth);
    auto body = std::make_shared<PropVal>(kPropFind, kKindElement);
    body->AddChild(PropVal(kHvProps, kKindList));
    context.tree = body;
    session->SendRequest(L"PROPFIND", url, headers, context, 0);
    if (!context.tree || context.tree->id != kMultiStatus || context.tree->GetChildCount() != 1) throw kHrBadResponse;
    // The one response is read as the trustee's own element.
    auto tree = std::make_shared<PropVal>(*context.tree);
    // The id is changed on a copy, so whoever else holds the reply tree still sees it as a
    // multistatus.
    tree->id = kTrustee;
    context.tree = tree;
    return;
  }
  // Tags and the effective audit mask are asked for by name in the query; any other GET uses the
  // plain address.
  if (context.requestedId == kTags) url.AddQueryParam(L"fields", L"tags");
  else if (context.requestedId == kEffAuditMask) url.AddQueryParam(L"fields", L"effauditmask");
  session->SendRequest(L"GET", url, headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

// Stores one record of a reply in the matching field and returns false for an id it does not
// handle. It records no change, so values read here are not sent back.
bool IHVTrusteeImpl::ReadProperty(const PropVal& record) {
  switch (record.id) {
    case kName: AssignText(name_, record.value); return true;
    case kId: id_ = static_cast<LONG>(UnsignedOf(record.value)); return true;
    case kDescrip: AssignText(description_, record.value); return true;
    case kPriv:
    // The plain and the effective privileges share one field, so if a reply holds both, the one
    // read last stays. Feature rights below work the same way.
    case kEffPriv: privileges_ = UnsignedOf(record.value); return true;
    case kAuditMask:
      auditFlags_.mask = UnsignedOf(record.value);
      auditFlags_.readOnly = false;
      return true;
    case kEffAuditMask:
      effectiveAuditFlags_.mask = UnsignedOf(record.value);
      // Effective flags are marked read-only, unlike the assigned flags above, which a caller may
      // edit.
      effectiveAuditFlags_.readOnly = true;
      return true;
    case kFlags: flags_ = UnsignedOf(record.value); return true;
    case kUif:
    case kEffUif: features_ = UnsignedOf(record.value); return true;
    // Checks the reply against the class of this object instead of storing anything: a record
    // whose type says "group" read into a user object throws. TrusteeCreate sends the same two
    // words.
    case kTt: {
      const std::wstring lowered = Lower(TextOfValue(record.value));
      CComBSTR type(static_cast<int>(lowered.size()), lowered.data());
      CComBSTR expected(IsUserClass() != VARIANT_FALSE ? L"user" : L"group");
      if (VarBstrCmp(type, expected, LOCALE_USER_DEFAULT, 0) != VARCMP_EQ) throw kHrUnknownError;
      return true;
    }
    case kTags: ReadTags(record); return true;
    case kTrustee: return true;
    case kRow: ReadAttributes(record); return true;
    case kLinkedAccts: linkedAccounts_ = record; return true;
    case kSid: AssignText(sid_, record.value); return true;
    case kAuditAssigned:
      // A value that is not a real boolean is accepted but leaves the field as it was; kReadOnly
      // does the same.
      if (record.value.vt == VT_BOOL) auditFlags_.assigned = record.value.boolVal == VARIANT_TRUE;
      return true;
    case kReadOnly:
      if (record.value.vt == VT_BOOL) readOnly_ = record.value.boolVal;
      return true;
    default: return false;
  }
}

// Builds the complete new list before handing it over, so an entry without a name throws and the
// earlier rows stay in place. The whole element is kept beside the name for the tag objects.
void IHVTrusteeImpl::ReadTags(const PropVal& tags) {
  auto rows = std::make_shared<HasTags::Rows>();
  if (tags.children)
    for (const PropVal& child : *tags.children) {
      size_t at = 0;
      if (!child.FindProperty(kName, &at) && !child.FindChild(kName, &at)) throw kHrBadResponse;
      TagRecord record;
      std::wstring name = RowText(child, kName);
      record.name = CComBSTR(static_cast<int>(name.size()), name.data());
      record.tag = child;
      rows->push_back(std::move(record));
    }
  SetRows(rows);
}

// Walks the kHvProps lists of a response and takes attributes from their kProp entries. Values
// arrive in backslash-hex form and are decoded here, the reverse of the escaping in
// SendAttributes.
void IHVTrusteeImpl::ReadAttributes(const PropVal& response) {
  if (!response.children) return;
  for (const PropVal& list : *response.children) {
    if (list.id != kHvProps || !list.children) continue;
    for (const PropVal& prop : *list.children) {
      // An entry with no children and no properties is skipped as blank. Once it has content, both
      // a text name and a kV child are required, otherwise the reply is rejected.
      if (prop.id != kProp || prop.GetChildCount() + prop.GetPropertyCount() == 0) continue;
      size_t at = 0;
      const PropVal* name = nullptr;
      if (prop.FindProperty(kName, &at)) name = &(*prop.properties)[at];
      else if (prop.FindChild(kName, &at)) name = &(*prop.children)[at];
      if (name == nullptr || name->value.vt != VT_BSTR) throw kHrBadResponse;
      if (!prop.FindChild(kV, &at)) throw kHrBadResponse;
      std::wstring decoded;
      if (!UnescapeBackslashHex(TextOfValue((*prop.children)[at].value), decoded)) throw kHrBadResponse;
      // emplace does not replace an existing entry, so if a name comes up twice the value already
      // in the map stays.
      attributes_.emplace(TextOf(name->value.bstrVal), decoded);
    }
  }
}

// Audit flags are edited outside the usual property setters, so their changes are turned into
// recorded ones here. Mask and assigned state go together, which lets a reset send mask 0 along
// with assigned false.
void IHVTrusteeImpl::PrepareUpdate(std::map<ULONG, PendingChange>&, PropVal::List&) {
  if (!auditFlags_.modified) return;
  PropVal mask(kAuditMask, kKindUI4);
  mask.value.vt = VT_UI4;
  mask.value.ulVal = auditFlags_.mask;
  RecordPropValChange(kAuditMask, mask);
  PropVal assigned(kAuditAssigned, kKindBool);
  assigned.SetBool(auditFlags_.assigned ? VARIANT_TRUE : VARIANT_FALSE);
  RecordPropValChange(kAuditAssigned, assigned);
  auditFlags_.modified = false;
}

// The first list becomes the properties of the element and the second its children; with both
// empty no PUT is sent. Tags and attributes have requests of their own, so they are sent even
// then.
void IHVTrusteeImpl::SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                                            std::shared_ptr<PropVal>&) {
  if ((first && !first->empty()) || (second && !second->empty())) {
    auto body = std::make_shared<PropVal>(kTrustee, kKindElement);
    if (second) body->children = second;
    if (first) body->properties = first;
    RequestContext context;
    context.tree = body;
    // The request gets a copy of the headers. That copy is searched for the id afterwards, and the
    // caller's list stays unchanged for SendAttributes.
    PropVal::List sent = headers;
    GetSession(false)->SendRequest(L"PUT", GetObjectUrl(), sent, context, 0);
    // The tree starts out as the request body. If it still points there after the call, there is
    // no reply to check.
    if (context.tree && context.tree != body) CheckMultiStatusReply(*context.tree);
    for (const PropVal& header : sent)
      if (header.id == kHeaderId) {
        if (header.value.vt == VT_I4) {
          id_ = header.value.lVal;
        } else {
          // The id may arrive as text: "17" is converted to 17, and text that is not a number
          // rejects the reply.
          CComVariant number;
          if (header.value.vt != VT_BSTR || FAILED(VariantChangeType(&number, &header.value, 0, VT_I4)))
            throw kHrBadResponse;
          id_ = number.lVal;
        }
        // Marks the id as known so that it need not be fetched again.
        MarkPropertyLoaded(kId);
      }
  }
  // Comes after the PUT because that request may be the one that creates the trustee, and tags and
  // attributes can only be attached to one that exists. If the PUT throws, these pending sets stay
  // untouched.
  SendTags();
  if (!changedAttributes_.empty() || !removedAttributes_.empty()) SendAttributes(headers);
}

void IHVTrusteeImpl::SendTags() {
  CComPtr<IHVSession> session = GetSession(false);
  // Unassignments go first. A tag that was removed and then added again before the update is in
  // both sets, and this order leaves it assigned.
  for (NameSet* set : {&tagsToUnassign_, &tagsToAssign_}) {
    const wchar_t* path = set == &tagsToUnassign_ ? L"/+HV/unassigntag" : L"/+HV/assigntag";
    while (!set->empty()) {
      HttpUrlHvso url(path);
      auto [key, value] = TagOwner();
      url.AddQueryParam(key, value);
      url.AddQueryParam(L"tag", *set->begin());
      RequestContext context;
      session->Send(L"POST", url, context);
      if (context.tree) CheckMultiStatusReply(*context.tree);
      // A name leaves the set only after its request has passed the reply check. If the third of
      // five tags fails, the first two are done and the other three remain for the next update.
      set->erase(set->begin());
    }
  }
}

// Sends one PROPPATCH with up to two parts: names with escaped values to set, and bare names to
// remove. With "a" changed and "b" removed, the body holds a set part with "a" and a remove part
// with "b".
void IHVTrusteeImpl::SendAttributes(PropVal::List& headers) {
  auto root = std::make_shared<PropVal>(kPropertyUpdate, kKindElement);
  PropVal set(kSet, kKindElement), setProp(kDProp, kKindElement);
  for (const std::wstring& name : changedAttributes_) {
    auto it = attributes_.find(name);
    // A changed name can be gone from the map by now: putting a null value erases the attribute
    // but leaves its name in changedAttributes_. Skipping it here means only the removal is sent.
    if (it == attributes_.end()) continue;
    PropVal field(kTemplateField, kKindText);
    field.name = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
    std::wstring escaped;
    EscapeBackslashHex(it->second, escaped);
    field.SetString(escaped.c_str());
    setProp.AddChild(std::move(field));
  }
  PropVal remove(kRemove, kKindElement), removeProp(kDProp, kKindElement);
  for (const std::wstring& name : removedAttributes_) {
    PropVal field(kTemplateField, kKindText);
    field.name = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
    removeProp.AddChild(std::move(field));
  }
  // The parts are moved into their parents, so each must be completely filled before this point. A
  // part with no fields is left out of the body.
  if (setProp.GetChildCount() > 0) {
    set.AddChild(std::move(setProp));
    root->AddChild(std::move(set));
  }
  if (removeProp.GetChildCount() > 0) {
    remove.AddChild(std::move(removeProp));
    root->AddChild(std::move(remove));
  }
  RequestContext context;
  context.tree = root;
  PropVal::List sent = headers;
  GetSession(false)->SendRequest(L"PROPPATCH", GetObjectUrl(), sent, context, 0);
  if (context.tree && context.tree != root) CheckMultiStatusReply(*context.tree);
  // Cleared only after the reply check, so a failed request keeps the changes pending.
  changedAttributes_.clear();
  removedAttributes_.clear();
}

// ---- members ----

HRESULT IHVTrusteeImpl::TrusteeName(BSTR* pVal) {
  TraceA("IHVTrusteeImpl::get_Name");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    // Without an identity there is nothing to ask the server for, and the caller gets whatever
    // name is held locally, possibly empty.
    if (IsIdentified()) EnsurePropertyLoaded(kName);
    return CopyText(TextOf(name_), pVal);
  });
}

HRESULT IHVTrusteeImpl::TrusteeIsUser(VARIANT_BOOL* pVal) {
  TraceA("IHVTrusteeImpl::get_IsUser");
  if (pVal == nullptr) return E_POINTER;
  *pVal = IsUserClass();
  return S_OK;
}

HRESULT IHVTrusteeImpl::TrusteeGetFeatureRight(Feature_Right right, VARIANT_BOOL* pVal) {
  TraceA("IHVTrusteeImpl::get_FeatureRight");
  // Rights count from 1 and bits from 0: right 3 is bit 2, mask 0x4, and right 14 is mask 0x2000.
  // The check also keeps the shift count from going negative.
  if (right < 1 || right > 14) return E_INVALIDARG;
  return GetFlagProperty(pVal, *this, kUif, 1u << (right - 1), features_);
}

HRESULT IHVTrusteeImpl::TrusteePutFeatureRight(Feature_Right right, VARIANT_BOOL value) {
  TraceA("IHVTrusteeImpl::put_FeatureRight");
  if (right < 1 || right > 14) return E_INVALIDARG;
  return SetFlagProperty(&features_, kUif, 1u << (right - 1), value);
}

HRESULT IHVTrusteeImpl::TrusteeGetPrivilege(Privilege priv, VARIANT_BOOL* pVal) {
  TraceA("IHVTrusteeImpl::get_Privilege");
  if (priv < 1 || priv > 26) return E_INVALIDARG;
  // Single privileges map like feature rights, privilege p to bit p - 1, so privilege 5 is tested
  // with mask 0x10.
  return GetFlagProperty(pVal, *this, kPriv, priv == 26 ? 0x3FFFFFFu : 1u << (priv - 1), privileges_);
}

HRESULT IHVTrusteeImpl::TrusteePutPrivilege(Privilege priv, VARIANT_BOOL value) {
  return Member(*this, "put_Privilege", [&]() -> HRESULT {
    if (priv < 1 || priv > 26) throw static_cast<HRESULT>(E_INVALIDARG);
    // PRIVILEGE_ALL: privileges 1 to 25, one after another.
    for (int p = priv == 26 ? 1 : priv; p <= (priv == 26 ? 25 : priv); ++p) {
      HRESULT hr = SetFlagProperty(&privileges_, kPriv, 1u << (p - 1), value);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    }
    return S_OK;
  });
}

HRESULT IHVTrusteeImpl::TrusteeGetGroupNames(IDispatch** pVal) {
  TraceA("IHVTrusteeImpl::GetGroupNames");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    *pVal = CHVGroupNameCollection::ForTrustee(*this).Detach();
    return S_OK;
  });
}

HRESULT IHVTrusteeImpl::TrusteeGetGroups(IDispatch** pVal) {
  TraceA("IHVTrusteeImpl::GetGroups");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (Exists()) EnsurePropertyLoaded(kName);
    *pVal = CHVGroupCollection::ForTrustee(*this).Detach();
    return S_OK;
  });
}

HRESULT IHVTrusteeImpl::TrusteeTagCount(LONG* pVal) {
  return Member(*this, "get_TagCount", [&]() -> HRESULT {
    LoadIfExists(kTags);
    return getCount(pVal);
  });
}

HRESULT IHVTrusteeImpl::TrusteeTag(LONG index, IDispatch** pVal) {
  TraceA("IHVTrusteeImpl::get_Tag");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    LoadIfExists(kTags);
    // The tag object asks for the list of the trustee that is read.
    if (!IsIdentified()) throw kHrNotIdentified;
    return getItem(index, pVal);
  });
}

// Changes the local list at once but only queues the assignment; SendTags sends it with the next
// update. The existing tags are loaded first so that the new one joins the full list.
HRESULT IHVTrusteeImpl::TrusteeAddTag(IDispatch* tag) {
  return Member(*this, "AddTag", [&]() -> HRESULT {
    CComBSTR name = TagName(tag);
    LoadIfExists(kTags);
    TagRecord record;
    record.name = name;
    addChild(std::move(record));
    const std::wstring text = TextOf(name);
    tagsToAssign_.insert(text);
    return S_OK;
  });
}

HRESULT IHVTrusteeImpl::TrusteeRemoveTag(IDispatch* tag) {
  return Member(*this, "RemoveTag", [&]() -> HRESULT {
    CComBSTR name = TagName(tag);
    LoadIfExists(kTags);
    // With no rows there is nothing to take out locally, but the name is still queued below, so
    // the server is asked to unassign it all the same.
    if (RowCount() > 0) {
      TagRecord record;
      record.name = name;
      deleteChildRow(record);
    }
    const std::wstring text = TextOf(name);
    // A tag added since the last update is only taken back: unassigning it
    // after the assignment would leave it assigned.
    if (tagsToAssign_.erase(text) == 0) tagsToUnassign_.insert(text);
    return S_OK;
  });
}

HRESULT IHVTrusteeImpl::TrusteeAssignedReasons(Audit_Event event, IDispatch** pVal) {
  TraceA("IHVTrusteeImpl::get_AssignedReasons");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (!Exists()) throw kHrNotIdentified;
    // A Windows account's reasons are kept by its SID, a trustee's by id.
    if (CComQIPtr<IHVDomainAccount> account(GetSelfDispatch()); account) {
      // The account is asked for its SID through its interface, so the account object can supply
      // it in its own way.
      CComBSTR sid;
      HRESULT hr = account->get_SID(&sid);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      return CHVAuditReasonCollection::ForAccount(*this, BstrText(sid), event).CopyTo(pVal);
    }
    return CHVAuditReasonCollection::ForTrustee(*this, id_, event).CopyTo(pVal);
  });
}

HRESULT IHVTrusteeImpl::TrusteeAuditFlags(IDispatch** pVal) {
  TraceA("IHVTrusteeImpl::get_AuditFlags");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    return CHVAuditFlags::Create(GetSelfDispatch(), auditFlags_).CopyTo(pVal);
  });
}

HRESULT IHVTrusteeImpl::TrusteeEffectiveAuditFlags(IDispatch** pVal) {
  TraceA("IHVTrusteeImpl::get_EffectiveAuditFlags");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    EnsurePropertyLoaded(kEffAuditMask);
    return CHVAuditFlags::Create(GetSelfDispatch(), effectiveAuditFlags_).CopyTo(pVal);
  });
}

// Sends nothing itself. The modified flag makes PrepareUpdate record both values at the next
// update.
HRESULT IHVTrusteeImpl::TrusteeResetAuditFlags() {
  return Member(*this, "ResetAuditFlags", [&]() -> HRESULT {
    if (!Exists()) throw kHrNotIdentified;
    auditFlags_.mask = 0;
    auditFlags_.assigned = false;
    auditFlags_.modified = true;
    return S_OK;
  });
}

HRESULT IHVTrusteeImpl::TrusteeSid(BSTR* pVal) {
  TraceA("IHVTrusteeImpl::get_SID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    EnsurePropertyLoaded(kSid);
    // A trustee without a SID is not an error: the call succeeds and the result stays null.
    if (sid_.m_str != nullptr) return CopyText(TextOf(sid_), pVal);
    return S_OK;
  });
}

HRESULT IHVTrusteeImpl::TrusteeAttributeCount(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return Member(*this, "get_AttributeCount", [&]() -> HRESULT {
    LoadIfExists(kRow);
    *pVal = static_cast<LONG>(attributes_.size());
    return S_OK;
  });
}

HRESULT IHVTrusteeImpl::TrusteeAttributeName(LONG index, BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Member(*this, "get_AttributeName", [&]() -> HRESULT {
    LoadIfExists(kRow);
    // Indexes count from 1, so with three attributes 1 to 3 are valid. The position follows the
    // order of the container, so an index may mean another attribute after one is added or
    // removed.
    if (index < 1 || static_cast<size_t>(index) > attributes_.size()) throw kHrIndexOutOfRange;
    auto it = attributes_.begin();
    std::advance(it, index - 1);
    return CopyText(it->first, pVal);
  });
}

HRESULT IHVTrusteeImpl::TrusteeGetAttribute(BSTR name, BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Member(*this, "get_Attribute", [&]() -> HRESULT {
    LoadIfExists(kRow);
    auto it = attributes_.find(TextOf(name));
    // A missing attribute is an error here; TrusteeHasAttribute answers the same question without
    // one.
    if (it == attributes_.end()) throw kHrAttributeNotFound;
    return CopyText(it->second, pVal);
  });
}

// A null value removes the attribute and fails if there is none, whereas a zero-length string is
// stored as an ordinary value. Either way, the server hears of it only at the next update.
HRESULT IHVTrusteeImpl::TrusteePutAttribute(BSTR name, BSTR value) {
  return Member(*this, "put_Attribute", [&]() -> HRESULT {
    LoadIfExists(kRow);
    const std::wstring key = TextOf(name);
    if (value == nullptr) {
      auto it = attributes_.find(key);
      if (it == attributes_.end()) throw kHrAttributeNotFound;
      attributes_.erase(it);
      removedAttributes_.insert(key);
      return S_OK;
    }
    attributes_[key] = TextOf(value);
    changedAttributes_.insert(key);
    // Takes back a pending removal, so an attribute that is removed and then set again is sent
    // only as a change.
    removedAttributes_.erase(key);
    return S_OK;
  });
}

HRESULT IHVTrusteeImpl::TrusteeRemoveAttribute(BSTR name) {
  return Member(*this, "RemoveAttribute", [&]() -> HRESULT {
    LoadIfExists(kRow);
    const std::wstring key = TextOf(name);
    auto it = attributes_.find(key);
    if (it == attributes_.end()) throw kHrAttributeNotFound;
    attributes_.erase(it);
    removedAttributes_.insert(key);
    // The mirror case: a change not yet sent is dropped, leaving only the removal.
    changedAttributes_.erase(key);
    return S_OK;
  });
}

HRESULT IHVTrusteeImpl::TrusteeHasAttribute(BSTR name, VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_FALSE;
  return Member(*this, "get_HasAttribute", [&]() -> HRESULT {
    LoadIfExists(kRow);
    *pVal = attributes_.count(TextOf(name)) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

HRESULT IHVTrusteeImpl::TrusteeGetReadOnly(VARIANT_BOOL* pVal) {
  TraceA("IHVTrusteeImpl::get_ReadOnlyAccess");
  return GetBoolProperty(pVal, kReadOnly, readOnly_);
}

HRESULT IHVTrusteeImpl::TrusteePutReadOnly(VARIANT_BOOL value) {
  TraceA("IHVTrusteeImpl::put_ReadOnlyAccess");
  return SetBoolProperty(&readOnly_, kReadOnly, value, false);
}

HRESULT IHVTrusteeImpl::TrusteePutName(BSTR name) {
  return Member(*this, "put_Name", [&]() -> HRESULT {
    // Name and id are loaded before the name is replaced. GetObjectUrl falls back to name_ when
    // there is no id, so without the id the rename would be addressed to the new name.
    EnsurePropertyLoaded(kName);
    EnsurePropertyLoaded(kId);
    if (SysStringLen(name) == 0) throw kHrInvalidObjectName;
    HRESULT hr = PutObjectName(*this, name, &name_.m_str, true);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return S_OK;
  });
}

// Unlike the setters, this sends its request at once. The steps build on each other: name, type
// and connection have to be in place before the update, and the id is settled last.
HRESULT IHVTrusteeImpl::TrusteeCreate(IDispatch* database, BSTR name) {
  return Member(*this, "Create", [&]() -> HRESULT {
    if (Exists()) throw kHrTrusteeExists;
    if (SysStringLen(name) == 0) throw kHrCreateBadName;
    // PutObjectName refuses an object that is not identified, so the name is stored first to give
    // it an identity.
    SetInternalName(TextOf(name));
    HRESULT hr = PutObjectName(*this, name, &name_.m_str, false);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    PropVal type(kTt, kKindText);
    type.SetString(IsUserClass() != VARIANT_FALSE ? L"user" : L"group");
    RecordPropValChange(kTt, type);
    hr = put_Connection(database);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    SetOverwriteProperty(*this, Exists(), VARIANT_FALSE);
    // The qualified call runs the base update itself and not an override in a derived class.
    hr = IHVObjectImpl::Update();
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // The reply to the PUT may already have supplied the id in a header; this covers a reply that
    // did not.
    EnsurePropertyLoaded(kId);
    return S_OK;
  });
}

// The address is built from the id or name, so both are cleared only after the request has been
// accepted. If it fails, the object keeps its identity and state.
HRESULT IHVTrusteeImpl::TrusteeDelete() {
  return Member(*this, "Delete", [&]() -> HRESULT {
    if (!Exists()) throw kHrNotIdentified;
    PropVal::List headers;
    RequestContext context;
    GetSession(false)->SendRequest(L"DELETE", GetObjectUrl(), headers, context, 0);
    if (context.tree) CheckMultiStatusReply(*context.tree);
    name_.Empty();
    id_ = 0;
    ResetState();
    return S_OK;
  });
}

HRESULT IHVTrusteeImpl::TrusteeGetDescription(BSTR* pVal) {
  TraceA("IHVTrusteeImpl::get_Description");
  return GetBstrProperty(description_.m_str, pVal, kDescrip);
}

HRESULT IHVTrusteeImpl::TrusteePutDescription(BSTR value) {
  TraceA("IHVTrusteeImpl::put_Description");
  return SetBstrProperty(&description_.m_str, value, kDescrip, false);
}

HRESULT IHVTrusteeImpl::TrusteeId(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return Member(*this, "get_ID", [&]() -> HRESULT {
    // An id of 0 means not known yet, which is also the state after a delete.
    if (id_ == 0) EnsurePropertyLoaded(kId);
    *pVal = id_;
    return S_OK;
  });
}

HRESULT IHVTrusteeImpl::TrusteeLinkedDomainAccounts(IDispatch** pVal) {
  TraceA("IHVTrusteeImpl::get_LinkedDomainAccounts");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    // The collection is built from the record that ReadProperty kept as it arrived.
    if (!Exists()) throw kHrNotIdentified;
    *pVal = CHVLinkedDomainAccountCollection::ForTrustee(*this, linkedAccounts_).Detach();
    return S_OK;
  });
}

}  // namespace repoclient
