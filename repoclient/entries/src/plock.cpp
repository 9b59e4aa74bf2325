/*
 * Shows and changes the persistent lock of a document, the kind that has no expiry. The state
 * comes from the server resource /+HV/plock/ followed by the entry id, or from a row of a listing,
 * and ReadProperty spreads it over the fields. Setters change the fields and raise changed_;
 * SendPropertiesToServer then compares the wanted state in locked_ with the known token to choose
 * between placing a lock, updating its comment and removing it, and reads the result back.
 * PlaceLock also steps around a transient lock held by the document's own lock object.
 */
#include "entries/plock.h"

#include "entries/entry_impl.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "protocol/session_process.h"
#include "wire/trace.h"

namespace repoclient {

namespace {

PropVal Element(ULONG id) { return PropVal(id, kKindElement); }

// A comment that was not set is sent as an empty text, so the element is present in either case.
PropVal TextElement(ULONG id, const CComBSTR& text) {
  PropVal p(id, kKindText);
  p.SetString(text.m_str ? text.m_str : L"");
  return p;
}

// Turns an unset field into an empty string rather than a null one. It does not test the result
// pointer, so callers must have done that.
HRESULT CopyText(const CComBSTR& field, BSTR* result) {
  *result = field.m_str == nullptr ? SysAllocString(L"") : SysAllocStringLen(field.m_str, field.Length());
  return *result == nullptr ? E_OUTOFMEMORY : S_OK;
}

}  // namespace

CHVPLockData::CHVPLockData() { TraceA("CHVPLockData::CHVPLockData"); }
CHVPLockData::~CHVPLockData() { TraceA("CHVPLockData::~CHVPLockData"); }

CComPtr<IDispatch> CHVPLockData::GetSelfDispatch() { return CComPtr<IDispatch>(static_cast<IHVPLockData*>(this)); }

CComPtr<IDispatch> CHVPLockData::CreateForDispatch(IDispatch* document) {
  TraceA("CHVPLockData::CreateForDispatch");
  IHVEntryImpl* entry = EntryImplOf(document);
  CComQIPtr<IHVDocument> doc(document);
  // Both views of the document are needed: the entry supplies the connection, and the interface
  // supplies the id, lock object and path.
  if (entry == nullptr || !doc) throw static_cast<HRESULT>(E_INVALIDARG);
  CComObject<CHVPLockData>* object = nullptr;
  ThrowIfFailed(CComObject<CHVPLockData>::CreateInstance(&object));
  // Holds the first reference, so that a throw from the steps below releases the object.
  CComPtr<IDispatch> dispatch(static_cast<IHVPLockData*>(object));
  object->InheritConnection(*entry);
  // The id has to be known before the read, because the request address is built from it. The lock
  // object and path fetched next are for PlaceLock and the LOCK and UNLOCK requests.
  HRESULT hr = doc->get_ID(&object->entryId_);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  hr = doc->get_HVSOLock(&object->lock_);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  hr = doc->get_FullPath(&object->entryPath_);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

// Builds the object from the row alone, with no request. No lock object is attached, so a lock
// placed through it has no transient lock to give up first.
CComPtr<IDispatch> CHVPLockData::CreateFromListingRow(IHVObjectImpl& listing, const PropVal& row) {
  TraceA("CHVPLockData::CreateFromListingRow");
  CComObject<CHVPLockData>* object = nullptr;
  ThrowIfFailed(CComObject<CHVPLockData>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVPLockData*>(object));
  object->InheritConnection(listing);
  size_t at = 0;
  // The id may arrive as a property or as a child element of the row. Without it the object could
  // not address its resource, so the row is refused.
  if (row.FindProperty(kIdTocId, &at)) {
    object->entryId_ = IntegerOf((*row.properties)[at]);
  } else if (row.FindChild(kIdTocId, &at)) {
    object->entryId_ = IntegerOf((*row.children)[at]);
  } else {
    throw kHrBadResponse;
  }
  // The row's own values, as if they were a reply (the row element itself
  // is not the lock's element, so a row without a token leaves the state
  // unknown).
  std::wstring message;
  if (row.properties) object->ReadProperties(*row.properties, message, false);
  if (row.children) object->ReadProperties(*row.children, message, false);
  object->AfterRead();
  return dispatch;
}

// For entry 42 the path is /+HV/plock/42. The list of wanted properties is ignored, since the
// reply brings the whole state.
void CHVPLockData::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVPLockData::GetPropertiesFromServer");
  HttpUrlHvso url;
  url.AppendSegment(L"+HV");
  url.AppendSegment(L"plock");
  url.AppendSegment(std::to_wstring(entryId_).c_str());
  GetSession(false)->Send(IsXmlOnly() ? L"GET" : L"XREPORT", url, context);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  // The root element has to be there even for an unlocked document, because ReadProperty learns
  // from an empty one that there is no lock.
  if (!context.tree || context.tree->id != kIdPLock) throw kHrBadResponse;
}

bool CHVPLockData::ReadProperty(const PropVal& r) {
  switch (r.id) {
    case kIdPLock:
      // An empty element says that the document is unlocked. One with content just clears noLock_,
      // and it is the token inside that sets locked_.
      if (r.GetChildCount() == 0 && r.GetPropertyCount() == 0) {
        locked_ = VARIANT_FALSE;
        noLock_ = true;
      } else {
        noLock_ = false;
      }
      return true;
    case kIdPLockToken:
      locked_ = VARIANT_TRUE;
      token_ = TextOf(r).c_str();
      return true;
    case kIdSid:
      if (r.value.vt == VT_BSTR && r.value.bstrVal != nullptr) {
        ownerSid_ = r.value.bstrVal;
      } else {
        ownerSid_.Empty();
      }
      return true;
    case kIdPLockComment: comment_ = TextOf(r).c_str(); return true;
    // A value that is not a date becomes 0, so a date from an earlier lock does not stay behind.
    case kIdPLockCreated: dateLocked_ = r.value.vt == VT_DATE ? r.value.date : 0; return true;
    case kIdPath: entryPath_ = TextOf(r).c_str(); return true;
    case kIdName: entryName_ = TextOf(r).c_str(); return true;
    case kIdMime: entryMime_ = TextOf(r).c_str(); return true;
    case kIdExtension: entryExtension_ = TextOf(r).c_str(); return true;
    default: return false;
  }
}

// Takes just the lock date from the reply to an update. The rest of the state comes from the read
// that follows a change.
bool CHVPLockData::ReadUpdatedProperty(const PropVal& r) {
  if (r.id != kIdPLockCreated) return false;
  dateLocked_ = r.value.vt == VT_DATE ? r.value.date : 0;
  return true;
}

// A bare token "abc" becomes "<opaquelocktoken:abc>", and one that already starts with a bracket
// is sent as it is. An empty result tells SendPropertiesToServer that there is no known lock.
std::wstring CHVPLockData::TokenToSend() const {
  std::wstring token = token_.m_str ? std::wstring(token_.m_str, token_.Length()) : std::wstring();
  if (!token.empty() && token[0] != L'<') return L"<opaquelocktoken:" + token + L">";
  return token;
}

// Returns true if the new state has already been read back here, and false if that is left to the
// caller.
bool CHVPLockData::PlaceLock(IHVSession* session, PropVal::List& headers) {
  // A transient lock of the document's lock object is given up first and
  // taken over again once the persistent lock stands.  A failure to give
  // it up stops the placement before anything is sent.
  Lock_Type held = LOCK_TYPE_NONE;
  if (lock_) {
    HRESULT hr = lock_->get_Type(&held);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    if (held != LOCK_TYPE_NONE) {
      hr = lock_->Dispose();
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      // Dispose made the lock object forget its path, and both LockObject calls further down need
      // it.
      hr = lock_->put_Path(entryPath_);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    }
  }
  auto body = std::make_shared<PropVal>(kIdLockInfo, kKindElement);
  // AddChild returns the child it added, so each line nests the second element inside the first.
  // The request is for an exclusive write lock, with the comment beside it.
  body->AddChild(Element(kIdLockType)).AddChild(Element(kIdWrite));
  body->AddChild(Element(kIdLockScope)).AddChild(Element(kIdExclusive));
  body->AddChild(TextElement(kIdPLockComment, comment_));
  RequestContext context;
  context.tree = body;
  try {
    session->SendRequest(L"LOCK", HttpUrlEntryPath(entryPath_.m_str ? entryPath_.m_str : L""), headers, context, 0);
    if (context.tree) CheckMultiStatusReply(*context.tree);
    // A reply without a lock token does not count as a placed lock, even if it reports no error.
    if (FindPropVal(headers, kHeaderLockToken) == headers.end()) throw kHrBadResponse;
  } catch (...) {
    // The placement failed: the transient lock given up for it is taken
    // again, so the caller keeps the lock it had (the placement's own
    // failure is what is reported).
    if (held != LOCK_TYPE_NONE) lock_->LockObject(held);
    throw;
  }
  // No transient lock was given up, so there is nothing to take over and the caller does the usual
  // read.
  if (held == LOCK_TYPE_NONE) return false;
  // The lock stands on the server from here on: the object reads it back
  // before the takeover's failure, if any, is reported.
  changed_ = false;
  ResetState();
  HRESULT reread = Read(0);
  // Runs even if the read failed, so the lock object gets its lock back in either case. With a
  // CHVLock this can end in AdoptPersistentLock, which accepts the lock just placed because it has
  // the same owner and an infinite timeout.
  HRESULT takeover = lock_->LockObject(held);
  if (FAILED(reread)) ThrowWithCurrentDescription(reread);
  if (FAILED(takeover)) ThrowWithCurrentDescription(takeover);
  return true;
}

// Works from the fields and ignores the lists passed in. Wanted state and token give four cases:
// locked without a token places a lock, locked with one updates its comment, unlocked without one
// has nothing to remove, and unlocked with one sends UNLOCK.
void CHVPLockData::SendPropertiesToServer(const ListPtr&, const ListPtr&, PropVal::List&, std::shared_ptr<PropVal>&) {
  TraceA("CHVPLockData::SendPropertiesToServer");
  if (!changed_) return;
  std::wstring token = TokenToSend();
  PropVal::List headers;
  // The infinite timeout is what sets this lock apart from the transient ones of CHVLock, and
  // AdoptPersistentLock tests for it.
  headers.emplace_back(kHeaderTimeout, CComBSTR(L"infinite"));
  headers.emplace_back(kHeaderDepth, CComBSTR(L"0"));
  CComPtr<IHVSession> session = GetSession(false);
  HttpUrlEntryPath url(entryPath_.m_str ? entryPath_.m_str : L"");
  if (locked_ == VARIANT_TRUE && token.empty()) {
    if (PlaceLock(session, headers)) return;  // read back inside the placement
  } else if (locked_ == VARIANT_TRUE) {
    // Naming the token makes this LOCK apply to the existing lock. The body then holds just the
    // comment.
    headers.emplace_back(kHeaderLockToken, CComBSTR(token.c_str()));
    RequestContext context;
    context.tree = std::make_shared<PropVal>(TextElement(kIdPLockComment, comment_));
    session->SendRequest(L"LOCK", url, headers, context, 0);
    if (context.tree) CheckMultiStatusReply(*context.tree);
  } else if (token.empty()) {
    // No lock to remove: a comment alone cannot be stored on an unlocked
    // document, and a lock switched on and off again asks for nothing.
    PendingChange pending;
    if (GetPendingChange(kIdPLockComment, pending)) throw kHrMustLock;
    changed_ = false;
    return;
  } else {
    // A separate list, because the timeout and depth prepared above belong to LOCK requests.
    PropVal::List unlock;
    unlock.emplace_back(kHeaderLockToken, CComBSTR(token.c_str()));
    RequestContext context;
    session->SendRequest(L"UNLOCK", url, unlock, context, 0);
    if (context.tree) CheckMultiStatusReply(*context.tree);
    // These must be cleared by hand: the read below gets an empty element for an unlocked
    // document, and ReadProperty then touches only locked_ and noLock_.
    comment_.Empty();
    ownerSid_.Empty();
    token_.Empty();
    dateLocked_ = 0;
  }
  // Reached only if the server accepted the request, so after a failure the change stays marked
  // and can be sent again.
  changed_ = false;
  ResetState();
  HRESULT hr = Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
}

HRESULT CHVPLockData::get_IsLocked(VARIANT_BOOL* pVal) {
  TraceA("CHVPLockData::get_IsLocked");
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_FALSE;
  return GuardComMethod(IID_IHVPLockData, [&]() -> HRESULT {
    // If the state is unknown the call fails, as false would wrongly claim that the document is
    // unlocked.
    if (!IsStateKnown()) throw kHrNotIdentified;
    EnsurePropertyLoaded(kIdPLock);
    *pVal = locked_;
    return S_OK;
  });
}

HRESULT CHVPLockData::put_IsLocked(VARIANT_BOOL newVal) {
  TraceA("CHVPLockData::put_IsLocked");
  return GuardComMethod(IID_IHVPLockData, [&]() -> HRESULT {
    // Loads the state first, so the comparison below is made with what the server reported and
    // setting the same value again causes no request.
    if (IsStateKnown()) EnsurePropertyLoaded(kIdPLock);
    // Any nonzero input becomes VARIANT_TRUE, which is -1. A caller's 1 stored as it came would
    // fail the tests for VARIANT_TRUE when the change is sent.
    VARIANT_BOOL value = newVal ? VARIANT_TRUE : VARIANT_FALSE;
    if (value != locked_) {
      locked_ = value;
      changed_ = true;
    }
    return S_OK;
  });
}

HRESULT CHVPLockData::get_IsOwnedByMe(VARIANT_BOOL* pVal) {
  TraceA("CHVPLockData::get_IsOwnedByMe");
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_FALSE;
  return GuardComMethod(IID_IHVPLockData, [&]() -> HRESULT {
    // Without a lock there is no owner to load, and the answer is false.
    if (noLock_) return S_OK;
    EnsurePropertyLoaded(kIdSid);
    std::wstring mine;
    GetSession(false)->GetUserSid(mine);
    // An empty owner does not count as the user, even if the session's own SID came back empty.
    std::wstring owner = ownerSid_.m_str ? std::wstring(ownerSid_.m_str, ownerSid_.Length()) : std::wstring();
    *pVal = !owner.empty() && owner == mine ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

HRESULT CHVPLockData::get_Comment(BSTR* pVal) {
  TraceA("CHVPLockData::get_Comment");
  if (pVal == nullptr) return E_POINTER;
  // With no lock on the server there is nothing to load, so the local text is returned. A comment
  // set before the lock is placed can thus be read back.
  if (noLock_) {
    *pVal = comment_.m_str ? SysAllocStringLen(comment_.m_str, comment_.Length()) : nullptr;
    return S_OK;
  }
  return GetBstrProperty(comment_.m_str, pVal, kIdPLockComment);
}

// Marks a change on each successful call, even for the same text. On an unlocked document, sending
// it fails with kHrMustLock unless the lock is switched on as well.
HRESULT CHVPLockData::put_Comment(BSTR newVal) {
  TraceA("CHVPLockData::put_Comment");
  HRESULT hr = SetBstrProperty(&comment_.m_str, newVal, kIdPLockComment, false);
  if (SUCCEEDED(hr)) changed_ = true;
  return hr;
}

HRESULT CHVPLockData::get_DateLocked(DATE* pVal) {
  TraceA("CHVPLockData::get_DateLocked");
  return GetDateProperty(pVal, kIdPLockCreated, dateLocked_);
}

// The server state holds just the owner's SID, so the name is looked up through the database
// object. Without a lock the result is an empty string, not an error.
HRESULT CHVPLockData::get_OwnerName(BSTR* pVal) {
  TraceA("CHVPLockData::get_OwnerName");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVPLockData, [&]() -> HRESULT {
    if (noLock_) return CopyText(CComBSTR(), pVal);
    EnsurePropertyLoaded(kIdSid);
    CComPtr<IHVDatabase> database = GetDatabase();
    if (!database) throw kHrNoConnectionSet;
    HRESULT hr = database->GetTrusteeNameFromSID(ownerSid_, pVal);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return hr;
  });
}

HRESULT CHVPLockData::get_OwnerSID(BSTR* pVal) {
  TraceA("CHVPLockData::get_OwnerSID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // Answered before the property is asked for, as an unlocked document has no SID to load.
  if (noLock_) return CopyText(CComBSTR(), pVal);
  return GetBstrProperty(ownerSid_.m_str, pVal, kIdSid);
}

HRESULT CHVPLockData::get_Entry(IDispatch** pVal) {
  TraceA("CHVPLockData::get_Entry");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVPLockData, [&]() -> HRESULT {
    // An object without an entry id gives a null entry and success, so callers must test the
    // pointer as well as the result.
    if (entryId_ == 0) return S_OK;
    *pVal = LoadEntryByID(*this, entryId_, nullptr).Detach();
    return S_OK;
  });
}

HRESULT CHVPLockData::get_SingleEntryListing(IDispatch* ListingParams, IDispatch** pVal) {
  TraceA("CHVPLockData::get_SingleEntryListing");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVPLockData, [&]() -> HRESULT {
    if (!IsStateKnown()) throw kHrNotIdentified;
    // The listing is made by a function installed from elsewhere. Until one is set, the property
    // reports E_NOTIMPL.
    if (singleEntryListingHook == nullptr) return E_NOTIMPL;
    *pVal = singleEntryListingHook(*this, entryId_, ListingParams).Detach();
    return S_OK;
  });
}

// This field is also the address for LOCK and UNLOCK, and it can be filled from the document, a
// reply or a listing row. The name, MIME type and extension below come from replies and rows
// alone.
HRESULT CHVPLockData::get_EntryPath(BSTR* pVal) {
  TraceA("CHVPLockData::get_EntryPath");
  return GetBstrProperty(entryPath_.m_str, pVal, kIdPath);
}

HRESULT CHVPLockData::get_EntryName(BSTR* pVal) {
  TraceA("CHVPLockData::get_EntryName");
  return GetBstrProperty(entryName_.m_str, pVal, kIdName);
}

HRESULT CHVPLockData::get_EntryMimetype(BSTR* pVal) {
  TraceA("CHVPLockData::get_EntryMimetype");
  return GetBstrProperty(entryMime_.m_str, pVal, kIdMime);
}

HRESULT CHVPLockData::get_EntryExtension(BSTR* pVal) {
  TraceA("CHVPLockData::get_EntryExtension");
  return GetBstrProperty(entryExtension_.m_str, pVal, kIdExtension);
}

OBJECT_ENTRY_AUTO(CLSID_HVPLockData, CHVPLockData)

}  // namespace repoclient
