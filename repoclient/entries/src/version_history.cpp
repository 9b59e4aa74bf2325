/*
 * Provides the version history of a document and the single versions in it. A history is made from
 * a version-control object and reads a set of hrefs as its rows; instantiateChild parses the
 * number out of an href and creates the version, while get_VersionByLabel creates one from a
 * label. Each version reads its own properties with a PROPFIND and can send back one change, its
 * label. A version reaches its history either through a direct pointer or through a shared link
 * that the history clears when it is destroyed.
 */
#include "entries/version_history.h"
#include "entries/document_parts.h"

#include <cwctype>
#include <limits>

#include "entries/version_control.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "wire/trace.h"
#include "sddl.h"
#include "security/sid_strings.h"

namespace repoclient {

namespace {

// The lengths are compared first, so the loop stays within both texts and a mere prefix does not
// match.
bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
  size_t n = std::wcslen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

// The one response of a "PROPFIND" at depth 0 (a reply of another shape is
// a bad response).
void TakeOnlyResponse(RequestContext& context) {
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != kIdMultiStatus || context.tree->GetChildCount() != 1) throw kHrBadResponse;
  context.tree = std::make_shared<PropVal>((*context.tree->children)[0]);
}

// The canonical text of a SID text (0x8004030D when it is none).
std::wstring CanonicalSid(const std::wstring& text) {
  // ConvertStringSidToSidW also accepts SDDL aliases such as BA, so its success alone does not
  // prove that the text was a written-out SID. This check therefore comes first.
  if (!IsSidString(text.c_str())) throw kHrBadResponse;
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(text.c_str(), &sid)) throw kHrBadResponse;
  LPWSTR canonical = nullptr;
  BOOL ok = ConvertSidToStringSidW(sid, &canonical);
  // Windows allocates both results and expects them back through LocalFree. The SID is freed
  // before the outcome is tested, so a failed conversion does not leak it.
  LocalFree(sid);
  if (!ok) throw static_cast<HRESULT>(E_FAIL);
  std::wstring out(canonical);
  LocalFree(canonical);
  return out;
}

// A field without a string yields an empty BSTR, so null comes back only when memory runs out.
HRESULT Copy(const CComBSTR& field, BSTR* result) {
  *result = field.m_str ? SysAllocStringLen(field.m_str, field.Length()) : SysAllocString(L"");
  return *result ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// ---- history ----

CHVVersionHistory::CHVVersionHistory() : link_(std::make_shared<VersionHistoryLink>()) {
  TraceA("CHVVersionHistory::CHVVersionHistory");
  // Versions share this link instead of the history itself. It holds a raw pointer, so it does not
  // keep the history alive, and the destructor has to clear it.
  link_->history = this;
}

CHVVersionHistory::~CHVVersionHistory() {
  TraceA("CHVVersionHistory::~CHVVersionHistory");
  // A version may be reading the pointer on another thread in get_VersionHistory.
  std::lock_guard<std::mutex> hold(link_->lock);
  link_->history = nullptr;
}

CComPtr<IDispatch> CHVVersionHistory::GetSelfDispatch() { return CComPtr<IDispatch>(static_cast<IHVVersionHistory*>(this)); }

CComPtr<IDispatch> CHVVersionHistory::CreateForDispatch(CHVVersionControlInfo& owner) {
  TraceA("CHVVersionHistory::CreateForDispatch");
  CComObject<CHVVersionHistory>* object = nullptr;
  ThrowIfFailed(CComObject<CHVVersionHistory>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVVersionHistory*>(object));
  object->InheritConnection(owner);
  object->parent_ = static_cast<IHVVersionControlInfo*>(&owner);
  HRESULT hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

namespace {
// The id of the document of a version-control object (thrown failures).
LONG DocumentIdOf(IHVVersionControlInfo* control) {
  if (control == nullptr) throw kHrNotIdentified;
  CComPtr<IDispatch> document;
  HRESULT hr = control->get_Document(&document);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  CComQIPtr<IHVDocument> doc(document);
  if (!doc) throw static_cast<HRESULT>(E_NOINTERFACE);
  LONG id = 0;
  hr = doc->get_ID(&id);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return id;
}
}  // namespace

LONG CHVVersionHistory::DocumentId() { return DocumentIdOf(parent_); }

// Document 57 gives /+HV/history/57. Without a parent the bare path remains and no id is looked
// up.
HttpUrlHvso CHVVersionHistory::GetObjectUrl() {
  HttpUrlHvso url(L"/+HV/history");
  if (parent_) url.AppendSegment(std::to_wstring(DocumentId()));
  return url;
}

void CHVVersionHistory::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVVersionHistory::GetPropertiesFromServer");
  auto body = std::make_shared<PropVal>(kIdPropFind, kKindElement);
  // AddChild returns the added element, so the second call nests the version set inside the prop
  // element.
  body->AddChild(PropVal(kIdPropElement, kKindElement)).AddChild(PropVal(kIdVersionSet, kKindElement));
  context.tree = body;
  GetSession(false)->Send(L"PROPFIND", GetObjectUrl(), context);
  TakeOnlyResponse(context);
}

bool CHVVersionHistory::ReadProperty(const PropVal& r) {
  if (r.id == kIdReplyRow) return true;
  if (r.id != kIdVersionSet) return false;
  if (r.GetChildCount() == 0) return true;
  // Every child must be an href, or the whole reply is refused. The rows keep the complete
  // property, because instantiateChild later takes the version number from its address.
  std::vector<PropVal> rows;
  for (const PropVal& child : *r.children) {
    if (child.id != kIdHrefProp || !child.href) throw kHrBadResponse;
    rows.push_back(child);
  }
  SetRows(std::make_shared<Rows>(std::move(rows)));
  return true;
}

// Derives the version number from the href. The fixed names are counted from the end, so a path
// prefix may precede them: /+HV/version/57/12 has four segments, with +HV at n - 4, version at n -
// 3 and 12 last.
CComPtr<IDispatch> CHVVersionHistory::instantiateChild(const PropVal& row, LONG) {
  if (!row.href) throw kHrBadResponse;
  const std::vector<std::wstring>& segments = row.href->Segments();
  size_t n = segments.size();
  if (n < 4 || !EqualsNoCase(segments[n - 4], L"+HV") || !EqualsNoCase(segments[n - 3], L"version"))
    throw kHrBadResponse;
  // A number too large for a version number names no version of ours.
  LONG number = 0;
  // The first character that is no digit ends the number; the text 12 goes from 0 to 1 to 12. With
  // no leading digit the number stays 0, which the version's request takes as no number given.
  for (wchar_t c : segments[n - 1]) {
    if (c < L'0' || c > L'9') break;
    // Tested before multiplying, so the LONG does not overflow. With 214748364 so far, a 7 gives
    // the limit (2147483647 - 7) / 10 = 214748364 and passes, while an 8 gives 214748363 and is
    // refused.
    if (number > (std::numeric_limits<LONG>::max() - (c - L'0')) / 10) throw kHrBadResponse;
    number = number * 10 + (c - L'0');
  }
  return CHVDocumentVersion::CreateForDispatch(*this, number);
}

HRESULT CHVVersionHistory::get__NewEnum(IUnknown** pVal) {
  TraceA("CHVVersionHistory::get__NewEnum");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVVersionHistory, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    return NewEnumOverRows(pVal);
  });
}

HRESULT CHVVersionHistory::get_VersionControlInfo(IDispatch** pVal) {
  TraceA("CHVVersionHistory::get_VersionControlInfo");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVVersionHistory, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    return getParent(pVal, parent_);
  });
}

HRESULT CHVVersionHistory::get_Count(LONG* pVal) {
  TraceA("CHVVersionHistory::get_Count");
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return GuardComMethod(IID_IHVVersionHistory, [&] { return getCount(pVal); });
}

HRESULT CHVVersionHistory::get_Item(LONG Index, IDispatch** pVal) {
  TraceA("CHVVersionHistory::get_Item");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVVersionHistory, [&] { return getItem(Index, pVal); });
}

// Unlike the items of the collection, a version made from a label holds the history directly. A
// null or empty label is not refused here but by the version's own request, with kHrNotIdentified.
HRESULT CHVVersionHistory::get_VersionByLabel(BSTR Label, IDispatch** pVal) {
  TraceA("CHVVersionHistory::get_VersionByLabel");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVVersionHistory, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    *pVal = CHVDocumentVersion::CreateForDispatch(*this, Label).Detach();
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVVersionHistory, CHVVersionHistory)

// ---- version ----

CHVDocumentVersion::CHVDocumentVersion() { TraceA("CHVDocumentVersion::CHVDocumentVersion"); }
CHVDocumentVersion::~CHVDocumentVersion() { TraceA("CHVDocumentVersion::~CHVDocumentVersion"); }

CComPtr<IDispatch> CHVDocumentVersion::GetSelfDispatch() {
  return CComPtr<IDispatch>(static_cast<IHVDocumentVersion*>(this));
}

// Common start of both creators. The caller also gets the raw object, so that it can set number_
// or label_ before Read; that pointer owns nothing and depends on the returned reference.
CComPtr<IDispatch> CHVDocumentVersion::Make(CHVVersionHistory& history, bool held,
                                            CComObject<CHVDocumentVersion>*& object) {
  ThrowIfFailed(CComObject<CHVDocumentVersion>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVDocumentVersion*>(object));
  object->InheritConnection(history);
  // Exactly one of heldHistory_ and link_ is set, and get_VersionHistory uses link_ without a test
  // when the other is missing.
  if (held) {
    object->heldHistory_ = static_cast<IHVVersionHistory*>(&history);
  } else {
    object->link_ = history.Link();
  }
  object->control_ = history.ControlInfo();
  return dispatch;
}

CComPtr<IDispatch> CHVDocumentVersion::CreateForDispatch(CHVVersionHistory& history, LONG number) {
  TraceA("CHVDocumentVersion::CreateForDispatch");
  CComObject<CHVDocumentVersion>* object = nullptr;
  CComPtr<IDispatch> dispatch = Make(history, false, object);
  object->number_ = number;
  HRESULT hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

CComPtr<IDispatch> CHVDocumentVersion::CreateForDispatch(CHVVersionHistory& history, BSTR label) {
  TraceA("CHVDocumentVersion::CreateForDispatch");
  CComObject<CHVDocumentVersion>* object = nullptr;
  CComPtr<IDispatch> dispatch = Make(history, true, object);
  object->label_ = label;
  // A null copy of a label that was given means the allocation failed.
  if (label != nullptr && object->label_.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  HRESULT hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

LONG CHVDocumentVersion::EntryId() { return DocumentIdOf(control_); }

HttpUrlHvso CHVDocumentVersion::GetObjectUrl() {
  // Document 57 and number 12 give /+HV/version/57/12. A version made from a label has no number
  // until a reply delivers kIdVersionName.
  if (!IsIdentified() || number_ == 0) throw kHrNotIdentified;
  HttpUrlHvso url(L"/+HV/version");
  url.AppendSegment(std::to_wstring(EntryId()));
  url.AppendSegment(std::to_wstring(number_));
  return url;
}

// Asks for a fixed set of properties, whatever list the caller passes. With a number the version's
// own address is used; otherwise the document's address and a label header select the version.
// Once a reply has filled number_, later reads go by number and stay with that version even if the
// label moves.
void CHVDocumentVersion::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVDocumentVersion::GetPropertiesFromServer");
  PropVal::List headers;
  headers.emplace_back(kHeaderDepth, CComBSTR(L"0"));
  auto body = std::make_shared<PropVal>(kIdPropFind, kKindElement);
  PropVal& prop = body->AddChild(PropVal(kIdPropElement, kKindElement));
  for (ULONG id : {kIdPset, kIdSid, kIdEntryColor, kIdCreationDate, kIdVersionName, kIdLabelNameSet, kIdComment})
    prop.AddChild(PropVal(id, kKindElement));
  HttpUrlHvso target;
  if (number_ != 0) {
    target = GetObjectUrl();
  } else {
    if (label_.Length() == 0) throw kHrNotIdentified;
    // The label travels in a header: a line break would end it.
    CheckHeaderText(label_);
    target = HttpUrlHvso(L"/+HV/entry");
    target.AppendSegment(std::to_wstring(EntryId()));
    headers.emplace_back(kHeaderLabel, label_.m_str);
  }
  context.tree = body;
  GetSession(false)->SendRequest(L"PROPFIND", target, headers, context, 0);
  TakeOnlyResponse(context);
}

bool CHVDocumentVersion::ReadProperty(const PropVal& r) {
  switch (r.id) {
    case kIdReplyRow: return true;
    case kIdVersionName: number_ = IntegerOf(r); return true;
    case kIdLabelNameSet:
      // The getter asks under kIdLabelName while the reply brings the set, so the single label is
      // marked loaded here, even when the set is empty. Only the first label of the set is kept.
      MarkPropertyLoaded(kIdLabelName);
      if (r.GetChildCount() > 0 && (*r.children)[0].id == kIdLabelName) label_ = TextOf((*r.children)[0]).c_str();
      return true;
    case kIdComment: comment_ = TextOf(r).c_str(); return true;
    case kIdCreationDate: created_ = r.value.vt == VT_DATE ? r.value.date : 0; return true;
    case kIdPset: {
      size_t at = 0;
      // The name travels as a property of this element, not as its text, and its absence makes the
      // reply a bad response.
      if (!r.FindProperty(kIdName, &at)) throw kHrBadResponse;
      templateName_ = TextOf((*r.properties)[at]).c_str();
      return true;
    }
    case kIdSid: {
      std::wstring text = TextOf(r);
      // An empty text is kept as it is, and get_CreatorName then answers with an empty name. Any
      // other text must convert, or the read fails.
      if (!text.empty()) text = CanonicalSid(text);
      creatorSid_ = text.c_str();
      return true;
    }
    case kIdEntryColor: {
      std::wstring text = TextOf(r);
      // The colour arrives as hexadecimal text: 0000FF becomes 255. Text that does not start with
      // a hexadecimal number becomes 0.
      color_ = static_cast<OLE_COLOR>(std::wcstoul(text.c_str(), nullptr, 16));
      return true;
    }
    default: return false;
  }
}

void CHVDocumentVersion::SendPropertiesToServer(const ListPtr&, const ListPtr& second, PropVal::List&,
                                                std::shared_ptr<PropVal>&) {
  TraceA("CHVDocumentVersion::SendPropertiesToServer");
  // Only a single label change is sent; any other list of changes ends here without a request.
  if (!second || second->size() != 1 || (*second)[0].id != kIdLabelName) return;
  auto body = std::make_shared<PropVal>(kIdLabel, kKindElement);
  body->AddChild(PropVal(kIdSet, kKindElement)).AddChild((*second)[0]);
  RequestContext context;
  context.tree = body;
  // The address names the version by number, so the label goes to this version and not to
  // whichever one a label would select.
  GetSession(false)->Send(L"LABEL", GetObjectUrl(), context);
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

HRESULT CHVDocumentVersion::get_VersionHistory(IDispatch** pVal) {
  TraceA("CHVDocumentVersion::get_VersionHistory");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDocumentVersion, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    if (heldHistory_) return getParent(pVal, heldHistory_);
    // The lock below covers only taking a reference. The request for a new history runs after it
    // is released, because the destructor of a history waits for the same lock.
    CComPtr<IDispatch> history;
    {
      std::lock_guard<std::mutex> hold(link_->lock);
      if (link_->history != nullptr) history = link_->history->GetSelfDispatch();
    }
    // The history that made the version is gone: the document's history
    // as it stands now.
    if (!history) {
      HRESULT hr = control_->get_VersionHistory(&history);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    }
    return getParent(pVal, history);
  });
}

HRESULT CHVDocumentVersion::get_EntryID(LONG* pVal) {
  TraceA("CHVDocumentVersion::get_EntryID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return GuardComMethod(IID_IHVDocumentVersion, [&]() -> HRESULT {
    *pVal = EntryId();
    return S_OK;
  });
}

HRESULT CHVDocumentVersion::get_VersionNumber(LONG* pVal) {
  TraceA("CHVDocumentVersion::get_VersionNumber");
  return GetLongProperty(pVal, kIdVersionName, number_);
}

HRESULT CHVDocumentVersion::get_Label(BSTR* pVal) {
  TraceA("CHVDocumentVersion::get_Label");
  return GetBstrProperty(label_.m_str, pVal, kIdLabelName);
}

// Recorded under kIdLabelName, the one id that SendPropertiesToServer lets through.
HRESULT CHVDocumentVersion::put_Label(BSTR newVal) {
  TraceA("CHVDocumentVersion::put_Label");
  return SetStringProperty(&label_.m_str, newVal, kIdLabelName);
}

HRESULT CHVDocumentVersion::get_Comment(BSTR* pVal) {
  TraceA("CHVDocumentVersion::get_Comment");
  return GetBstrProperty(comment_.m_str, pVal, kIdComment);
}

HRESULT CHVDocumentVersion::get_CreateDate(DATE* pVal) {
  TraceA("CHVDocumentVersion::get_CreateDate");
  return GetDateProperty(pVal, kIdCreationDate, created_);
}

HRESULT CHVDocumentVersion::get_CreatorSID(BSTR* pVal) {
  TraceA("CHVDocumentVersion::get_CreatorSID");
  return GetBstrProperty(creatorSid_.m_str, pVal, kIdSid);
}

HRESULT CHVDocumentVersion::get_Color(OLE_COLOR* pVal) {
  TraceA("CHVDocumentVersion::get_Color");
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return GuardComMethod(IID_IHVDocumentVersion, [&]() -> HRESULT {
    // An unidentified version answers with the field as it stands.
    if (IsIdentified()) EnsurePropertyLoaded(kIdEntryColor);
    *pVal = color_;
    return S_OK;
  });
}

HRESULT CHVDocumentVersion::get_CreatorName(BSTR* pVal) {
  TraceA("CHVDocumentVersion::get_CreatorName");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDocumentVersion, [&]() -> HRESULT {
    if (IsIdentified()) EnsurePropertyLoaded(kIdSid);
    if (creatorSid_.Length() == 0) return Copy(CComBSTR(), pVal);
    // Null means not looked up yet, so the database is asked once and the name is kept for later
    // calls.
    if (creatorName_.m_str == nullptr) {
      CComPtr<IHVDatabase> database = GetDatabase();
      if (!database) throw kHrNoConnectionSet;
      CComBSTR name;
      HRESULT hr = database->GetTrusteeNameFromSID(creatorSid_, &name);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      creatorName_.Attach(name.Detach());
      // An empty string replaces a null name, since null would cause the lookup to be repeated.
      if (creatorName_.m_str == nullptr) creatorName_ = L"";
    }
    return Copy(creatorName_, pVal);
  });
}

HRESULT CHVDocumentVersion::Part(const char* name, IDispatch** pVal) {
  TraceA("CHVDocumentVersion::%s", name);
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDocumentVersion, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    // Field data, pages and page statistics of a version arrive with
    // their subsystems.
    return E_NOTIMPL;
  });
}

HRESULT CHVDocumentVersion::get_FieldData(IDispatch** pVal) { return Part("get_FieldData", pVal); }
HRESULT CHVDocumentVersion::get_ElectFile(IDispatch** pVal) {
  auto make = DocumentParts().electFile;
  // Part does its own tracing and pointer check, so this branch comes before both.
  if (make == nullptr) return Part("get_ElectFile", pVal);
  TraceA("CHVDocumentVersion::get_ElectFile");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDocumentVersion, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    *pVal = make(*this, GetSelfDispatch()).Detach();
    return S_OK;
  });
}
HRESULT CHVDocumentVersion::get_Pages(IDispatch** pVal) { return Part("get_Pages", pVal); }
HRESULT CHVDocumentVersion::get_PageStats(IDispatch** pVal) { return Part("get_PageStats", pVal); }

HRESULT CHVDocumentVersion::get_Template(IDispatch** pVal) {
  TraceA("CHVDocumentVersion::get_Template");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDocumentVersion, [&]() -> HRESULT {
    if (IsIdentified()) EnsurePropertyLoaded(kIdPset);
    // Having no template name is a success with a null object.
    if (templateName_.Length() == 0) return S_OK;
    // The template object arrives with the templates subsystem.
    return E_NOTIMPL;
  });
}

HRESULT CHVDocumentVersion::get_FileInfoListing(VARIANT, IDispatch** pVal) {
  TraceA("CHVDocumentVersion::get_FileInfoListing");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

OBJECT_ENTRY_AUTO(CLSID_HVDocumentVersion, CHVDocumentVersion)

}  // namespace repoclient
