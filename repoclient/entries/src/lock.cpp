/*
 * Takes, counts and releases locks on repository entries with the WebDAV methods LOCK and UNLOCK.
 * CHVLock holds a path, a token, a lock type and a count: the first lock goes to the server,
 * repeated ones of the same type are just counted, and the last unlock of a lock it took itself
 * goes back to the server. If the server reports a persistent lock, CHVLock looks it up with
 * PROPFIND and may adopt it, after which it sends no UNLOCK for it. IHVHasEntryLock lets an entry
 * use such a lock object and keeps its own count, so that it gives back just the locks taken
 * through it.
 */
#include "entries/lock.h"

#include <cwctype>

#include "entries/wire_ids.h"
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "wire/trace.h"

namespace repoclient {

namespace {

// Used both for the Timeout header, as "second-120", and for registering the lock with the
// session. The two must agree, or the session would assume a different lifetime from the one
// requested.
constexpr int kLockSeconds = 120;

// Serves comparisons that must ignore case, such as those of SIDs and of the timeout word.
std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// The length comes from the BSTR itself, so embedded nulls are kept. A value that is not a string
// gives an empty text.
std::wstring BstrOf(const VARIANT& value) {
  if (value.vt != VT_BSTR || value.bstrVal == nullptr) return {};
  return std::wstring(value.bstrVal, SysStringLen(value.bstrVal));
}

// The text of a reply element: its string value, or its URL's text.
std::wstring ElementText(const PropVal& element) {
  if (element.href) return element.href->GetPathText();
  if (element.path) return element.path->GetPathText();
  return BstrOf(element.value);
}

// The pointer leads into the list, so it is good only until the list changes.
const PropVal* FindHeader(const PropVal::List& headers, ULONG id) {
  auto it = FindPropVal(headers, id);
  return it == headers.end() ? nullptr : &*it;
}

// Two children are refused just as none are, so a reply that names several resources or locks is
// not silently cut down to its first. The reference is valid as long as the tree lives.
const PropVal& OnlyChild(const PropVal& element) {
  if (element.GetChildCount() != 1) throw kHrBadResponse;
  return (*element.children)[0];
}

const PropVal& RequiredChild(const PropVal& element, ULONG id) {
  size_t at = 0;
  if (!element.FindChild(id, &at)) throw kHrBadResponse;
  return (*element.children)[at];
}

CComBSTR Bstr(const std::wstring& text) {
  CComBSTR value(static_cast<int>(text.size()), text.data());
  if (value.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  return value;
}

}  // namespace

CHVLock::CHVLock() { TraceA("CHVLock::CHVLock"); }

CHVLock::~CHVLock() {
  TraceA("CHVLock::~CHVLock");
  try {
    // DisposeLock can throw, for want of a session or because the server refuses. An exception
    // leaving a destructor would end the process, so it is dropped here; callers who need the
    // result use Dispose.
    DisposeLock();
  } catch (...) {
  }
}

CComPtr<IHVLock> CHVLock::CreateEntryLock(const wchar_t* path, Lock_Type type, IHVSession* session) {
  CComObject<CHVLock>* object = nullptr;
  ThrowIfFailed(CComObject<CHVLock>::CreateInstance(&object));
  // The first reference is taken before Lock can throw, so that a refused lock also destroys the
  // new object.
  CComPtr<IHVLock> lock(object);
  object->path_ = path ? path : L"";
  object->session_ = session;
  // For LOCK_TYPE_NONE the object just remembers the path and session, and a later LockObject call
  // sends the first request.
  if (type != LOCK_TYPE_NONE) object->Lock(type);
  return lock;
}

// Wraps a lock that already exists on the server, so no LOCK is sent. It is taken to be a write
// lock, and the token is stored as given, without passing through NormalizeToken.
CComPtr<IHVLock> CHVLock::CreateEntryLock(const wchar_t* path, const std::wstring& token, IHVSession* session) {
  CComObject<CHVLock>* object = nullptr;
  ThrowIfFailed(CComObject<CHVLock>::CreateInstance(&object));
  CComPtr<IHVLock> lock(object);
  object->path_ = path ? path : L"";
  object->session_ = session;
  object->type_ = LOCK_TYPE_WRITE;
  object->token_ = token;
  if (!token.empty() && session != nullptr) {
    session->AddHeldLock(Bstr(token), HttpUrlEntryPath(object->path_.c_str()), false, kLockSeconds);
    // The existing lock counts as one, so a single Unlock gives it back to the server.
    object->count_ = 1;
  }
  return lock;
}

// The Lock-Token header needs angle brackets: "abc" becomes "<abc>", while "<abc>" stays as it is.
// An empty token stays empty, because the other methods take that to mean that no lock is held.
std::wstring CHVLock::NormalizeToken(const std::wstring& token) {
  if (!token.empty() && token[0] != L'<') return L"<" + token + L">";
  return token;
}

// Fills the headers and the body but sends nothing. A null session is accepted; the owner is then
// built from an empty repository address and user name.
void CHVLock::BuildLockRequest(Lock_Type type, IHVSession* session, PropVal::List& headers, RequestContext& context) {
  headers.emplace_back(kHeaderTimeout, Bstr(L"second-" + std::to_wstring(kLockSeconds)));
  // Depth 0 limits the lock to the entry itself, without anything below it.
  headers.emplace_back(kHeaderDepth, Bstr(L"0"));
  PropVal headerOnly(kHeaderHeaderOnly, kKindBool);
  headerOnly.SetBool(VARIANT_TRUE);
  headers.push_back(std::move(headerOnly));

  auto body = std::make_shared<PropVal>(kIdLockInfo, kKindElement);
  if (type == LOCK_TYPE_WRITE) {
    PropVal& lockType = body->AddChild(PropVal(kIdLockType, kKindElement));
    lockType.AddChild(PropVal(kIdWrite, kKindElement));
  }
  PropVal& scope = body->AddChild(PropVal(kIdLockScope, kKindElement));
  // A write lock is exclusive and any other type is shared. The shared request also goes out
  // without a lock type element, which is added above for write locks only.
  scope.AddChild(PropVal(type == LOCK_TYPE_WRITE ? kIdExclusive : kIdShared, kKindElement));
  std::wstring repositoryUrl;
  std::wstring userName;
  if (session != nullptr) {
    session->GetRepositoryUrl(repositoryUrl);
    AuthDataPtr record;
    session->GetAuthData(record);
    if (record) {
      // The record has its own mutex, held just long enough to copy the name.
      std::lock_guard<std::recursive_mutex> hold(record->lock);
      userName = record->userName;
    }
  }
  // The owner's URL is made once a thread for the repository and user it
  // names, and shared by the request trees (which only write it).
  struct Owner {
    std::wstring repositoryUrl, userName;
    std::shared_ptr<HttpUrlHvso> url;
  };
  thread_local Owner kept;
  // One owner is kept per thread, so a thread that alternates between two users builds the URL
  // anew at each switch.
  if (!kept.url || kept.repositoryUrl != repositoryUrl || kept.userName != userName) {
    auto owner = std::make_shared<HttpUrlHvso>();
    // An address that cannot be parsed is not an error: the URL is reset, and the owner consists
    // of the trustee path and the user name alone.
    if (!owner->Parse(repositoryUrl)) owner->Reset();
    owner->SetPath(L"/+HV/trustee");
    owner->AppendSegment(userName);
    kept.repositoryUrl = repositoryUrl;
    kept.userName = userName;
    kept.url = std::move(owner);
  }
  PropVal owner(kIdOwner, kKindHref);
  owner.SetHref(kept.url);
  body->AddChild(std::move(owner));
  context.tree = body;
}

std::wstring CHVLock::GetLockTokenFromReply(const PropVal::List& headers, RequestContext& context) {
  // The body is checked first, so a failure reported there is thrown rather than the less telling
  // missing token.
  if (context.tree) CheckMultiStatusReply(*context.tree);
  const PropVal* token = FindHeader(headers, kHeaderLockToken);
  if (token == nullptr) throw kHrBadResponse;
  return NormalizeToken(BstrOf(token->value));
}

void CHVLock::MarkDeleted(IHVLock* lock) {
  // A null pointer or another implementation of IHVLock fails the cast and is left alone.
  if (auto* object = dynamic_cast<CHVLock*>(lock)) object->deleted_ = true;
}

void CHVLock::Lock(Lock_Type type) {
  if (type == LOCK_TYPE_NONE) {
    if (type_ != LOCK_TYPE_NONE) Unlock();
    return;
  }
  // Starting from a count of 0, two write locks in a row send one LOCK and leave the count at 2.
  // The first Unlock then lowers it to 1 and the second sends the UNLOCK.
  if (type == type_ && !token_.empty()) {
    ++count_;
    return;
  }
  if (session_ == nullptr) throw static_cast<HRESULT>(E_FAIL);
  PropVal::List headers;
  RequestContext context;
  BuildLockRequest(type, session_, headers, context);
  headers.emplace_back(kHeaderIf, Bstr(L"([*])"));
  HttpUrlEntryPath url(path_.c_str());
  try {
    session_->SendRequest(L"LOCK", url, headers, context, 0);
    if (context.tree) CheckMultiStatusReply(*context.tree);
  } catch (HRESULT code) {
    // Just this one code leads to a try at adoption. It is passed along so that a lock that cannot
    // be adopted is reported with the original failure.
    if (code != kHrPersistentLock) throw;
    AdoptPersistentLock(code);
    return;
  }
  // The header list goes both ways: it held the request headers before the call and is searched
  // for the reply's token after it.
  const PropVal* reply = FindHeader(headers, kHeaderLockToken);
  if (reply == nullptr) throw kHrBadResponse;
  std::wstring token = NormalizeToken(BstrOf(reply->value));
  session_->AddHeldLock(Bstr(token), url, false, kLockSeconds);
  // The fields change only after the session has accepted the token, so a failure before this
  // point leaves type, token and count as they were.
  token_ = std::move(token);
  ++count_;
  type_ = type;
}

// Asks the server who holds the lock on the path and takes it over if it belongs to the session's
// user and does not expire. Otherwise lockFailure is thrown, so the caller learns why the LOCK was
// refused.
void CHVLock::AdoptPersistentLock(HRESULT lockFailure) {
  PropVal::List headers;
  RequestContext context;
  headers.emplace_back(kHeaderDepth, Bstr(L"0"));
  auto body = std::make_shared<PropVal>(kIdPropFind, kKindElement);
  PropVal& prop = body->AddChild(PropVal(kIdProp, kKindElement));
  prop.AddChild(PropVal(kIdLockDiscovery, kKindElement));
  context.tree = body;
  session_->SendRequest(L"PROPFIND", HttpUrlEntryPath(path_.c_str()), headers, context, 0);
  if (!context.tree) throw kHrBadResponse;
  CheckMultiStatusReply(*context.tree);
  // The converted reply is one row per resource; the row holds the lock
  // discovery, which holds exactly one active lock.
  const PropVal& response = OnlyChild(*context.tree);
  const PropVal& discovery = RequiredChild(response, kIdLockDiscovery);
  const PropVal& active = OnlyChild(discovery);
  if (active.id != kIdActiveLock) throw kHrBadResponse;
  std::wstring ownerSid = ElementText(RequiredChild(active, kIdSid));
  std::wstring userSid;
  session_->GetUserSid(userSid);
  if (Lower(ownerSid) != Lower(userSid)) throw lockFailure;
  const PropVal& tokenElement = RequiredChild(active, kIdLockToken);
  const PropVal& timeout = RequiredChild(active, kIdTimeout);
  // A lock with a finite timeout is a transient one, held by some other object or client.
  // CHVPLockData requests "infinite" for the locks it places, and that is the word tested here.
  if (Lower(ElementText(timeout)) != L"infinite") {
    adopted_ = false;
    throw lockFailure;
  }
  // The lock type and token are checked before the lock counts as
  // adopted, so that a malformed reply leaves the object as it was.
  const PropVal& lockType = OnlyChild(RequiredChild(active, kIdLockType));
  std::wstring token = NormalizeToken(ElementText(RequiredChild(tokenElement, kIdHref)));
  // From now on Unlock and DisposeLock send no UNLOCK for this lock, so the persistent lock
  // outlives the object that borrowed it.
  adopted_ = true;
  type_ = lockType.id == kIdWrite ? LOCK_TYPE_WRITE : LOCK_TYPE_CONSISTENT_READ;
  token_ = std::move(token);
  ++count_;
}

// Leaves the fields alone. The callers clear the token after it returns, so a refused UNLOCK keeps
// the token.
void CHVLock::SendUnlock() {
  PropVal::List headers;
  headers.emplace_back(kHeaderLockToken, Bstr(token_));
  RequestContext context;
  session_->SendRequest(L"UNLOCK", HttpUrlEntryPath(path_.c_str()), headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

void CHVLock::Unlock() {
  // Only the last count of a lock the object took itself reaches the server. With a higher count,
  // or an adopted lock, just the number goes down; at 0 the call does nothing.
  if (count_ == 1 && !adopted_) {
    if (!token_.empty()) {
      if (session_ == nullptr) throw static_cast<HRESULT>(E_FAIL);
      // The session drops the token before the UNLOCK goes out, and SendUnlock names the token in
      // a header of its own.
      session_->RemoveHeldLock(Bstr(token_));
    }
    if (!path_.empty() && !token_.empty()) {
      SendUnlock();
      type_ = LOCK_TYPE_NONE;
      token_.clear();
      count_ = 0;
    }
  } else if (count_ > 0) {
    --count_;
  }
}

// Gives the lock up whatever the count is, unlike Unlock. The path is forgotten too, so put_Path
// must come before the object is used to lock again.
void CHVLock::DisposeLock() {
  if (!token_.empty()) {
    if (session_ == nullptr) throw static_cast<HRESULT>(E_FAIL);
    session_->RemoveHeldLock(Bstr(token_));
  }
  if (!adopted_ && !path_.empty() && !token_.empty()) {
    SendUnlock();
    token_.clear();
  }
  path_.clear();
  type_ = LOCK_TYPE_NONE;
  count_ = 0;
}

HRESULT CHVLock::Dispose() {
  TraceA("CHVLock::Dispose");
  return GuardComMethod(IID_IHVLock, [&]() -> HRESULT {
    DisposeLock();
    return S_OK;
  });
}

HRESULT CHVLock::get_Type(Lock_Type* pVal) {
  TraceA("CHVLock::get_Type");
  if (pVal == nullptr) return E_POINTER;
  *pVal = type_;
  return S_OK;
}

// After MarkDeleted the path no longer names an entry, and the call fails with kHrNotIdentified.
// On success the caller owns the string.
HRESULT CHVLock::get_Path(BSTR* pVal) {
  TraceA("CHVLock::get_Path");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVLock, [&]() -> HRESULT {
    if (deleted_) throw kHrNotIdentified;
    *pVal = Bstr(path_).Detach();
    return S_OK;
  });
}

// Changes the local path and nothing on the server. UNLOCK is sent to whatever path is set at that
// time, so set it while no lock is held, as CHVPLockData does right after Dispose.
HRESULT CHVLock::put_Path(BSTR newVal) {
  TraceA("CHVLock::put_Path");
  return GuardComMethod(IID_IHVLock, [&]() -> HRESULT {
    path_.assign(newVal ? newVal : L"", newVal ? SysStringLen(newVal) : 0);
    return S_OK;
  });
}

HRESULT CHVLock::LockObject(Lock_Type Type) {
  TraceA("CHVLock::LockObject");
  return GuardComMethod(IID_IHVLock, [&]() -> HRESULT {
    Lock(Type);
    return S_OK;
  });
}

HRESULT CHVLock::UnlockObject() {
  TraceA("CHVLock::UnlockObject");
  return GuardComMethod(IID_IHVLock, [&]() -> HRESULT {
    Unlock();
    return S_OK;
  });
}

HRESULT CHVLock::get_Token(BSTR* pVal) {
  TraceA("CHVLock::get_Token");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVLock, [&]() -> HRESULT {
    *pVal = Bstr(token_).Detach();
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVLock, CHVLock)

// ---- the mixin ----

IHVHasEntryLock::~IHVHasEntryLock() {
  // Gives back as many locks as this object took, since others may share the lock object and have
  // counts of their own. The loop stops at the first failure, because the count would not fall and
  // it would not end.
  while (lockCount_ > 0 && lock_ != nullptr) {
    if (FAILED(lock_->UnlockObject())) break;
    --lockCount_;
  }
  lock_.Release();
}

// Does not look at lockCount_, so it can differ from get_IsLocked.
bool IHVHasEntryLock::IsLockHeld() { return lock_ != nullptr && IsLockTrusted(); }

HRESULT IHVHasEntryLock::put_HVSOLock(IHVLock* lock) {
  if (lock != lock_) lock_ = lock;
  return S_OK;
}

HRESULT IHVHasEntryLock::get_HVSOLock(IHVLock** result) {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (lock_ == nullptr) throw kHrActionNotPermitted;
    return lock_->QueryInterface(IID_IHVLock, reinterpret_cast<void**>(result));
  });
}

HRESULT IHVHasEntryLock::LockObject(Lock_Type type) {
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    if (lock_ == nullptr) throw kHrActionNotPermitted;
    // With nothing locked through this object the call fails with kHrMustLock, whereas
    // CHVLock::Lock quietly accepts LOCK_TYPE_NONE when it holds no lock.
    if (type == LOCK_TYPE_NONE) {
      HRESULT hr = UnlockObject();
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      return hr;
    }
    // While this object has locks out, another must be of the same type. A write lock on top of a
    // shared one fails with kHrEntryLocked before any request is made.
    if (lockCount_ != 0) {
      Lock_Type held = LOCK_TYPE_NONE;
      HRESULT hr = lock_->get_Type(&held);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      if (held != type) throw kHrEntryLocked;
    }
    HRESULT hr = lock_->LockObject(type);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // Raised only on success, so the count equals the number of UnlockObject calls still owed to
    // the lock object.
    ++lockCount_;
    return S_OK;
  });
}

HRESULT IHVHasEntryLock::UnlockObject() {
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    if (lock_ == nullptr) throw kHrActionNotPermitted;
    // Stops this object from giving back a lock that was taken through another user of the same
    // lock object.
    if (lockCount_ == 0) throw kHrMustLock;
    HRESULT hr = lock_->UnlockObject();
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    --lockCount_;
    return S_OK;
  });
}

// Tells about locks taken through this object, not about the state of the lock object.
HRESULT IHVHasEntryLock::get_IsLocked(VARIANT_BOOL* result) {
  if (result == nullptr) return E_POINTER;
  *result = lockCount_ > 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// Asks the lock object for its type, so it can be true while get_IsLocked is false, when the write
// lock was taken elsewhere. Having no lock object counts as not writable and is no error.
HRESULT IHVHasEntryLock::get_IsWritable(VARIANT_BOOL* result) {
  if (result == nullptr) return E_POINTER;
  *result = VARIANT_FALSE;
  if (lock_ == nullptr) return S_OK;
  Lock_Type type = LOCK_TYPE_NONE;
  HRESULT hr = lock_->get_Type(&type);
  if (FAILED(hr)) return hr;
  *result = type == LOCK_TYPE_WRITE ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT IHVHasEntryLock::get_LockType(Lock_Type* result) {
  if (result == nullptr) return E_POINTER;
  *result = LOCK_TYPE_NONE;
  if (lock_ == nullptr) return S_OK;
  return lock_->get_Type(result);
}

}  // namespace repoclient
