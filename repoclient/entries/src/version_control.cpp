/*
 * Reports and changes the check-out state of one document through WebDAV requests.
 * CreateForDispatch binds the object to a document and reads the state at once; a read sends one
 * PROPFIND, ReadProperty turns the answer into flags and the holder's SID, and AfterRead
 * reconciles the two. The getters answer from these fields, while the changing methods go through
 * Change, which sends one verb and then either reads the state back or sets a flag. Getters and
 * changes alike refuse an object that is not identified.
 */
#include "entries/version_control.h"

#include "entries/version_history.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "wire/trace.h"

namespace repoclient {

namespace {

bool HasHref(const PropVal& r) { return r.FindChild(kIdHrefProp, nullptr); }

}  // namespace

CHVVersionControlInfo::CHVVersionControlInfo() { TraceA("CHVVersionControlInfo::CHVVersionControlInfo"); }
CHVVersionControlInfo::~CHVVersionControlInfo() { TraceA("CHVVersionControlInfo::~CHVVersionControlInfo"); }

CComPtr<IDispatch> CHVVersionControlInfo::GetSelfDispatch() {
  return CComPtr<IDispatch>(static_cast<IHVVersionControlInfo*>(this));
}

// The document must be an implementation object of this library, not just any IHVDocument, because
// the connection is taken over from its IHVObjectImpl base. A null or foreign document gives
// E_INVALIDARG.
CComPtr<IDispatch> CHVVersionControlInfo::CreateForDispatch(IDispatch* document) {
  TraceA("CHVVersionControlInfo::CreateForDispatch");
  CComQIPtr<IHVDocument> doc(document);
  IHVObjectImpl* owner = dynamic_cast<IHVObjectImpl*>(doc.p);
  if (!doc || owner == nullptr) throw static_cast<HRESULT>(E_INVALIDARG);
  CComObject<CHVVersionControlInfo>* object = nullptr;
  ThrowIfFailed(CComObject<CHVVersionControlInfo>::CreateInstance(&object));
  // ATL creates the object with a reference count of zero, so this pointer takes the first
  // reference and releases the object if a later step throws.
  CComPtr<IDispatch> dispatch(static_cast<IHVVersionControlInfo*>(object));
  object->InheritConnection(*owner);
  // The request address is built from document_, so the document must be set before Read.
  object->document_ = doc;
  HRESULT hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

LONG CHVVersionControlInfo::DocumentId() {
  if (!document_) throw kHrNotIdentified;
  LONG id = 0;
  HRESULT hr = document_->get_ID(&id);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return id;
}

HttpUrlHvso CHVVersionControlInfo::GetObjectUrl() {
  HttpUrlHvso url(L"/+HV/entry");
  url.AppendSegment(std::to_wstring(DocumentId()));
  return url;
}

void CHVVersionControlInfo::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVVersionControlInfo::GetPropertiesFromServer");
  // Cleared for each request, since ReadProperty only ever sets it and AfterRead would otherwise
  // act on an earlier reply.
  readCheckedIn_ = false;
  PropVal::List headers;
  headers.emplace_back(kHeaderDepth, CComBSTR(L"0"));
  auto body = std::make_shared<PropVal>(kIdPropFind, kKindElement);
  PropVal& prop = body->AddChild(PropVal(kIdPropElement, kKindElement));
  prop.AddChild(PropVal(kIdCheckedOutBy, kKindElement));
  prop.AddChild(PropVal(kIdCheckedOut, kKindElement));
  prop.AddChild(PropVal(kIdCheckedIn, kKindElement));
  // The tree carries the request body out and holds the reply afterwards.
  context.tree = body;
  GetSession(false)->SendRequest(L"PROPFIND", GetObjectUrl(), headers, context, 0);
  if (!context.tree || context.tree->id != kIdMultiStatus || context.tree->GetChildCount() != 1) throw kHrBadResponse;
  // The failed properties of the response are judged one by one by the
  // reader (HandlePropertyError): a server without the holder property
  // answers "Field not found." for it, which is no failure of the read.
  // A failure of the response itself is.
  const PropVal& response = (*context.tree->children)[0];
  if (response.value.vt == VT_ERROR && response.value.scode < 0) throw static_cast<HRESULT>(response.value.scode);
  // The copy is made before the assignment drops the old tree, in which response still lives.
  context.tree = std::make_shared<PropVal>(response);
}

// A state counts only when its element holds an href: checked-out with one sets both flags,
// checked-in with one sets the first and clears the second. An element without an href is accepted
// and changes nothing.
bool CHVVersionControlInfo::ReadProperty(const PropVal& r) {
  switch (r.id) {
    case kIdCheckedOutBy:
      checkedOutBy_ = TextOf(r).c_str();
      return true;
    case kIdCheckedOut:
      if (HasHref(r)) {
        versionControlled_ = VARIANT_TRUE;
        checkedOut_ = VARIANT_TRUE;
      }
      return true;
    case kIdCheckedIn:
      if (HasHref(r)) {
        versionControlled_ = VARIANT_TRUE;
        checkedOut_ = VARIANT_FALSE;
        readCheckedIn_ = true;
      }
      return true;
    case kIdReplyRow: return true;
    default: return false;
  }
}

bool CHVVersionControlInfo::HandlePropertyError(const PropVal& r) {
  return r.value.scode == kHrFieldNotFound &&
         (r.id == kIdCheckedOutBy || r.id == kIdCheckedOut || r.id == kIdCheckedIn);
}

// The holder may arrive before or after the checked-in state, so ReadProperty only notes that
// state and the clearing is left to this step.
void CHVVersionControlInfo::AfterRead() {
  // A checked-in document is checked out by nobody, also when the server
  // could not say so ("Field not found." for the holder).
  if (readCheckedIn_) checkedOutBy_.Empty();
}

// Callers test pVal themselves before coming here, as the body writes through it without looking.
template <class Body>
HRESULT CHVVersionControlInfo::Getter(const char* name, Body&& body) {
  TraceA("CHVVersionControlInfo::%s", name);
  return GuardComMethod(IID_IHVVersionControlInfo, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    return body();
  });
}

HRESULT CHVVersionControlInfo::get_Document(IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Getter("get_Document", [&] { return getParent(pVal, document_); });
}

HRESULT CHVVersionControlInfo::get_IsVersionControlled(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return Getter("get_IsVersionControlled", [&] {
    *pVal = versionControlled_;
    return S_OK;
  });
}

HRESULT CHVVersionControlInfo::get_IsCheckedOut(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return Getter("get_IsCheckedOut", [&] {
    *pVal = checkedOut_;
    return S_OK;
  });
}

HRESULT CHVVersionControlInfo::get_VersionHistory(IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Getter("get_VersionHistory", [&] {
    *pVal = CHVVersionHistory::CreateForDispatch(*this).Detach();
    return S_OK;
  });
}

// Sends the verb to the document's address without a body. With readBack the state comes from a
// fresh Read, so effects on the server such as a new holder show up; without it only
// versionControlled_ is set and the other fields stay as they were.
HRESULT CHVVersionControlInfo::Change(const char* name, const wchar_t* verb, bool readBack) {
  return Getter(name, [&]() -> HRESULT {
    RequestContext context;
    PropVal::List headers;
    GetSession(false)->SendRequest(verb, GetObjectUrl(), headers, context, 0);
    if (context.tree) CheckMultiStatusReply(*context.tree);
    if (!readBack) {
      versionControlled_ = VARIANT_TRUE;
      return S_OK;
    }
    HRESULT hr = Read(0);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return hr;
  });
}

HRESULT CHVVersionControlInfo::PutUnderVersionControl() {
  return Change("PutUnderVersionControl", L"VERSION-CONTROL", false);
}
HRESULT CHVVersionControlInfo::CheckOut() { return Change("CheckOut", L"CHECKOUT", true); }
HRESULT CHVVersionControlInfo::CheckIn() { return Change("CheckIn", L"CHECKIN", true); }
HRESULT CHVVersionControlInfo::UndoCheckOut() { return Change("UndoCheckOut", L"UNCHECKOUT", true); }

HRESULT CHVVersionControlInfo::get_CheckedOutUserName(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Getter("get_CheckedOutUserName", [&]() -> HRESULT {
    // Nobody holds the document: the answer is an empty name, without a lookup.
    if (checkedOutBy_.Length() == 0) {
      *pVal = SysAllocString(L"");
      return S_OK;
    }
    CComPtr<IHVDatabase> database = GetDatabase();
    if (!database) throw kHrNoConnectionSet;
    HRESULT hr = database->GetTrusteeNameFromSID(checkedOutBy_, pVal);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return hr;
  });
}

HRESULT CHVVersionControlInfo::get_CheckedOutUserSID(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Getter("get_CheckedOutUserSID", [&]() -> HRESULT {
    *pVal = checkedOutBy_.m_str ? SysAllocStringLen(checkedOutBy_.m_str, checkedOutBy_.Length()) : SysAllocString(L"");
    return *pVal ? S_OK : E_OUTOFMEMORY;
  });
}

// Compares the two SID texts exactly, including case. With no holder the answer is false and the
// session is not asked.
HRESULT CHVVersionControlInfo::get_IsCheckedOutByMe(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_FALSE;
  return Getter("get_IsCheckedOutByMe", [&]() -> HRESULT {
    if (checkedOutBy_.Length() == 0) return S_OK;
    std::wstring mine;
    GetSession(false)->GetUserSid(mine);
    *pVal = mine == std::wstring(checkedOutBy_.m_str, checkedOutBy_.Length()) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVVersionControlInfo, CHVVersionControlInfo)

}  // namespace repoclient
